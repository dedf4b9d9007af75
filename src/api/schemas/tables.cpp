#include "api/schemas/tables.hpp"

#include "backend/adaptors/csv/table.hpp"
#include "backend/core/model.hpp"

namespace vx::api::schemas {
namespace {

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

TableLight TableLight::of(const Table& table) {
  TableLight light;
  light.id = table.id;
  light.type = std::string(table.type());
  light.name = table.name;
  light.label = table.label;
  light.description = table.description;
  light.parent = table.parent_table_name;
  light.primary_key_field_name = table.primary_key_field_name;
  light.supported_actions = table.supported_actions();
  light.appearance = table.appearance;
  if (const auto* csv = dynamic_cast<const CSVTable*>(&table)) light.encoding = csv->encoding;
  return light;
}

Value TableLight::to_value() const {
  Value out = Value::map();
  ValueMap& m = out.as_map();
  m.set("id", opt(id));
  m.set("type", type);
  m.set("name", name);
  m.set("label", opt(label));
  m.set("description", opt(description));
  m.set("parent", opt(parent));
  m.set("field_data", field_data);
  m.set("primary_key_field_name", opt(primary_key_field_name));
  m.set("supported_actions", model::to_value(supported_actions));
  m.set("appearance", model::to_value(appearance));
  m.set("encoding", opt(encoding));
  m.set("table_metadata_endpoint_id", opt(table_metadata_endpoint_id));
  return out;
}

Value FieldData::to_value() const {
  Value out = Value::map();
  ValueMap& m = out.as_map();
  m.set("table_name", table_name);
  m.set("fields", Value::list(fields));
  m.set("queryable_parameters", queryable_parameters);
  m.set("disable_native_queries", disable_native_queries);
  m.set("disable_list_queries", disable_list_queries);
  return out;
}

}  // namespace vx::api::schemas
