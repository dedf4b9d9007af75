#include "backend/data_model/record_value.hpp"

#include <functional>
#include <utility>

namespace vx {

std::string RecordValue::repr() const { return record ? record->to_string() : std::string("None"); }

bool RecordValue::equals(const ObjectBase& other) const {
  const auto* o = dynamic_cast<const RecordValue*>(&other);
  return o != nullptr && o->record == record;
}

std::size_t RecordValue::hash() const { return std::hash<const Record*>{}(record.get()); }

Value record_value(RecordPtr record) {
  return Value(std::static_pointer_cast<ObjectBase>(std::make_shared<RecordValue>(std::move(record))));
}

RecordPtr value_record(const Value& v) {
  if (!v.is_object()) return nullptr;
  const auto* r = dynamic_cast<const RecordValue*>(v.as_object().get());
  return r != nullptr ? r->record : nullptr;
}

}  // namespace vx
