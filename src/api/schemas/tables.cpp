/*
 * Flattens a data model table into the explorer's light record and describes that record and the
 * field record as schemas. A TableLight is filled by of() and then turned into a Value by
 * to_value(), which goes through the shared model layer, so a new member must be added to the
 * struct, to of() and to the schema to show up filled.
 */
#include "api/schemas/tables.hpp"

#include "backend/adaptors/csv/table.hpp"
#include "backend/core/model.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {
// field_data and table_metadata_endpoint_id are not set here and keep their initial values.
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
  // The cast gives null for a table that is not a CSVTable, and encoding then stays unset. It
  // needs the full CSVTable type, hence the csv include.
  if (const auto* csv = dynamic_cast<const CSVTable*>(&table)) light.encoding = csv->encoding;
  return light;
}

Value TableLight::to_value() const { return model::to_value(*this); }

const model::SchemaBase& TableLight::model_schema() {
  using C = TableLight;
  // Required is about the key, not the value: members such as label and parent are optional and
  // may be null, yet their keys are still marked required.
  static const auto& schema = model::Schema<C>::define("TableLight")
                                  .field("id", &C::id).required()
                                  .field("type", &C::type).required()
                                  .field("name", &C::name).required()
                                  .field("label", &C::label).required()
                                  .field("description", &C::description).required()
                                  .field("parent", &C::parent).required()
                                  .field("field_data", &C::field_data).required()
                                  .field("primary_key_field_name", &C::primary_key_field_name).required()
                                  .field("supported_actions", &C::supported_actions).required()
                                  .field("appearance", &C::appearance).required()
                                  .field("encoding", &C::encoding).required()
                                  .field("table_metadata_endpoint_id", &C::table_metadata_endpoint_id).required();
  return schema;
}

Value FieldData::to_value() const { return model::to_value(*this); }

const model::SchemaBase& FieldData::model_schema() {
  using C = FieldData;
  // The elements of fields are plain Values, so this schema does not spell out the keys inside a
  // field record.
  static const auto& schema = model::Schema<C>::define("FieldData")
                                  .field("table_name", &C::table_name).required()
                                  .field("fields", &C::fields).required()
                                  .field("queryable_parameters", &C::queryable_parameters).required()
                                  .field("disable_native_queries", &C::disable_native_queries).required()
                                  .field("disable_list_queries", &C::disable_list_queries).required();
  return schema;
}

}  // namespace vx::api::schemas
