/*
 * Wraps a record pointer as an object value and unwraps it again, and answers attribute reads with
 * copies of what the record holds.
 */
#include "backend/data_model/record_value.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vx {

std::string RecordValue::repr() const { return record ? record->to_string() : std::string("None"); }

// Compares the same address that hash() hashes, so equal values hash alike; two wrappers of a null
// record are equal too.
bool RecordValue::equals(const ObjectBase& other) const {
  const auto* o = dynamic_cast<const RecordValue*>(&other);
  return o != nullptr && o->record == record;
}

std::size_t RecordValue::hash() const { return std::hash<const Record*>{}(record.get()); }

std::span<const std::string_view> RecordValue::python_attributes() const {
  static constexpr std::string_view kNames[] = {"data", "primary_key_value", "attachments"};
  return kNames;
}

// A null record reads as an empty value under every name. Names other than the two tested fall
// through to the attachments, so a name added to python_attributes() needs its own branch before
// them.
Value RecordValue::python_attribute(std::string_view name) const {
  if (!record) return Value();
  const Record& r = *record;  // reading must not make the record's extras
  if (name == "data") {
    Value data = Value::map();
    data.as_map() = r.data().to_map();
    return data;
  }
  if (name == "primary_key_value") return r.primary_key_value();
  // Copies, so an attachment handed out stays valid whatever happens to the
  // record's list afterwards.
  std::vector<Value> attachments;
  attachments.reserve(r.attachments().size());
  for (const Attachment& a : r.attachments()) {
    attachments.emplace_back(std::static_pointer_cast<ObjectBase>(std::make_shared<Attachment>(a)));
  }
  return Value::list(std::move(attachments));
}

Value record_value(RecordPtr record) {
  return Value(std::static_pointer_cast<ObjectBase>(std::make_shared<RecordValue>(std::move(record))));
}

// A wrapper that holds a null record also gives nullptr, just as a value of another type does.
RecordPtr value_record(const Value& v) {
  if (!v.is_object()) return nullptr;
  const auto* r = dynamic_cast<const RecordValue*>(v.as_object().get());
  return r != nullptr ? r->record : nullptr;
}

}  // namespace vx
