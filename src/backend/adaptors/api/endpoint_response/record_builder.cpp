#include "backend/adaptors/api/endpoint_response/record_builder.hpp"

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "backend/util/json_path_lookup.hpp"

namespace vx::adaptors::api {

RecordDictBuilder::RecordDictBuilder(const Table& table, std::vector<std::string> field_dict_paths)
    : paths_(std::move(field_dict_paths)) {
  decoders_.reserve(table.fields.size());
  for (const auto& [name, field] : table.fields) {
    Decoder d;
    // Choice and Reference fields have no data type of their own: text.
    d.type = DataTypes::fetch_by_field_class(field->kind().id, &DataTypes::String());
    d.choice = dynamic_cast<const ChoiceField*>(field.get());
    decoders_.emplace(name, d);
  }
}

Value RecordDictBuilder::decode_with(const Decoder& decoder, const Value& value) const {
  Value decoded = decoder.type->str_decode(value);
  // Some services send a choice's label instead of its value.
  if (decoder.choice && decoded.is_string()) return Value(decoder.choice->parse_value(decoded.as_string()));
  return decoded;
}

Value RecordDictBuilder::decode(std::string_view field_name, const Value& value) const {
  auto it = decoders_.find(field_name);
  if (it == decoders_.end()) throw KeyError(py_repr(Value(field_name)));
  return decode_with(it->second, value);
}

void RecordDictBuilder::read_object(const ValueMap& object, ValueMap& out, bool wrap_failures) const {
  for (const auto& [key, raw] : object) {
    if (!key.is_string()) continue;
    const std::string& name = key.as_string();
    auto it = decoders_.find(name);
    if (it == decoders_.end()) continue;
    if (!wrap_failures) {
      if (out.find(name)) continue;  // the first path that supplies a key wins
      out.set(key, decode_with(it->second, raw));
      continue;
    }
    try {
      out.set(key, decode_with(it->second, raw));
    } catch (const ValueError& e) {
      throw ValueError("Failed to decode value for field '" + name + "': " + e.what());
    }
  }
}

ValueMap RecordDictBuilder::build(const Value& data_row) const {
  ValueMap out;
  out.reserve(decoders_.size());
  if (paths_.empty()) {
    if (!data_row.is_map()) throw TypeError("A record row must be an object, not " + py_repr(data_row) + ".");
    read_object(data_row.as_map(), out, true);
    return out;
  }
  for (const std::string& path : paths_) {
    Value found;
    try {
      found = find_by_json_path(data_row, path);
    } catch (const Error&) {
      continue;  // a path that leads nowhere supplies nothing
    }
    if (found.is_map()) read_object(found.as_map(), out, false);
  }
  return out;
}

ValueMap build_record_dict(const Value& data_row, const Table& table, const std::vector<std::string>* field_dict_paths) {
  return RecordDictBuilder(table, field_dict_paths ? *field_dict_paths : std::vector<std::string>{}).build(data_row);
}

}  // namespace vx::adaptors::api
