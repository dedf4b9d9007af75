#include "backend/adaptors/api/endpoint_response/table_metadata_response.hpp"

#include <algorithm>
#include <utility>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/table_schema.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/projects/variables.hpp"
#include "backend/util/json_path_lookup.hpp"

namespace vx::adaptors::api {

namespace metadata {

std::optional<std::string> optional_text(const Value& v, const char* what) {
  if (v.is_none()) return std::nullopt;
  if (v.is_string()) return v.as_string();
  throw TypeError(std::string(what) + ": Input should be a valid string, not " + py_repr(v) + ".");
}

std::string id_text(const Value& v) {
  if (v.is_string()) return v.as_string();
  return py_str(v);
}

std::string lower_name(std::string_view name) { return unicode::lower(name); }

}  // namespace metadata

namespace {

bool configured(const std::optional<std::string>& path) { return path && !path->empty(); }

bool without_elements(const Value& v) {
  if (v.is_none()) return true;
  if (v.is_list()) return v.as_list().items.empty();
  if (v.is_map()) return v.as_map().empty();
  if (v.is_string()) return v.as_string().empty();
  return false;
}

std::string table_name_of(const Value& v) {
  if (!v.is_string()) throw TypeError("A table name must be text, not " + py_repr(v) + ".");
  if (auto failure = table_name_check(v)) throw ValueError("Table name " + py_repr(v) + ": " + failure->msg);
  return v.as_string();
}

}  // namespace

TableMetadataEndpointResponse::TableMetadataEndpointResponse(
    const TablesEndpoint& endpoint_in, Connection* connection_in, std::shared_ptr<const HTTPResponse> http_response_in,
    std::optional<std::int64_t> pagination_offset_value_in, std::optional<CustomFieldTypes> custom_field_types_in,
    const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : ExtractEndpointResponse(endpoint_in, connection_in, std::move(http_response_in), pagination_offset_value_in,
                              variables),
      tables_endpoint(&endpoint_in),
      custom_field_types(std::move(custom_field_types_in)) {
  if (!is_success) return;
  try {
    table_list = get_tables();
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    table_list.clear();
    fail_with(e);
  }
}

std::shared_ptr<APITable> TableMetadataEndpointResponse::new_table(std::string name) const {
  auto table = std::make_shared<APITable>(std::move(name));
  table->primary_key_field_name = tables_endpoint->primary_key_field_name;
  table->table_metadata_endpoint_id = tables_endpoint->id;
  if (connection) {
    table->adaptor_id = connection->adaptor_id;
    table->connection_id = connection->id;
  }
  return table;
}

std::vector<std::shared_ptr<APITable>> TableMetadataEndpointResponse::get_tables() const {
  std::vector<std::shared_ptr<APITable>> tables;
  if (without_elements(data_list)) return tables;
  auto by_name = [](const std::shared_ptr<APITable>& t) -> const std::string& { return t->name; };
  if (data_list.is_list()) {
    const auto& items = data_list.as_list().items;
    if (items.front().is_string()) {
      std::vector<std::string> names;
      names.reserve(items.size());
      for (const Value& item : items) {
        if (!item.is_string()) throw TypeError("Expected a table name, not " + py_repr(item) + ".");
        names.push_back(item.as_string());
      }
      metadata::sort_by_lower_name(names, [](const std::string& n) -> const std::string& { return n; });
      for (auto& name : names) tables.push_back(new_table(table_name_of(Value(std::move(name)))));
      return tables;
    }
    if (!items.front().is_map()) throw ValueError("Expected to find a table metadata dictionary");
    for (const Value& item : items) tables.push_back(build_table_from_dict(item, std::nullopt));
    metadata::sort_by_lower_name(tables, by_name);
    return tables;
  }
  if (!data_list.is_map()) throw ValueError("Expected to find a dictionary of tables.");
  for (const auto& [key, value] : data_list.as_map()) {
    tables.push_back(build_table_from_dict(value, table_name_of(key)));
  }
  metadata::sort_by_lower_name(tables, by_name);
  return tables;
}

FieldMap TableMetadataEndpointResponse::load_fields(const Value& table_obj) const {
  FieldMap fields;
  const TablesEndpoint& e = *tables_endpoint;
  if (!configured(e.field_list_path)) return fields;
  const Value list = find_by_json_path(table_obj, *e.field_list_path);
  if (!list.is_list()) throw TypeError("Expected a list of fields at '" + *e.field_list_path + "', not " + py_repr(list) + ".");
  if (!configured(e.field_name_path)) throw ValueError("A field list needs a field name path.");
  for (const Value& field_obj : list.as_list().items) {
    FieldData data;
    const Value name = find_by_json_path(field_obj, *e.field_name_path);
    if (!name.is_string()) throw TypeError("A field name must be text, not " + py_repr(name) + ".");
    data.name = name.as_string();
    if (configured(e.field_label_path)) data.label = metadata::optional_text(find_by_json_path(field_obj, *e.field_label_path), "label");
    if (configured(e.field_description_path)) {
      data.description = metadata::optional_text(find_by_json_path(field_obj, *e.field_description_path), "description");
    }
    if (configured(e.field_type_path)) {
      const Value type = find_by_json_path(field_obj, *e.field_type_path);
      if (type.is_string()) data.field_type_name = type.as_string();
    }
    data.custom_types = custom_field_types;
    auto field = load_field_from_data(data);
    const std::string key = field->name;
    // A repeated name keeps the first one's place and the last one's field.
    fields.set(key, std::move(field));
  }
  return fields;
}

std::shared_ptr<APITable> TableMetadataEndpointResponse::build_table_from_dict(
    const Value& table_dict, const std::optional<std::string>& table_name) const {
  const TablesEndpoint& e = *tables_endpoint;
  FieldMap fields = load_fields(table_dict);
  const std::string name = table_name ? *table_name : table_name_of(find_by_json_path(table_dict, e.table_name_path));
  auto table = new_table(name);
  table->fields = std::move(fields);
  if (configured(e.table_label_path)) {
    Value label(name);  // a label that cannot be found: the name serves
    try {
      label = find_by_json_path(table_dict, *e.table_label_path);
    } catch (const Error&) {
    }
    table->label = metadata::optional_text(label, "label");
  }
  if (e.display_field.assignment ? !e.display_field.assignment->empty() : e.display_field.value.truthy()) {
    try {
      const Value found = get_value_by_path(e.display_field, false, table_dict);
      if (found.is_string()) table->display_field = found.as_string();
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      // A display field that cannot be resolved is simply not known.
    }
  }
  if (configured(e.table_id_path)) table->id = metadata::id_text(find_by_json_path(table_dict, *e.table_id_path));
  if (configured(e.table_description_path)) {
    table->description = metadata::optional_text(find_by_json_path(table_dict, *e.table_description_path), "description");
  }
  if (configured(e.parent_table_name_path)) {
    table->parent_table_name =
        metadata::optional_text(find_by_json_path(table_dict, *e.parent_table_name_path), "parent_table_name");
  }
  if (configured(e.parent_table_id_path)) {
    const Value parent = find_by_json_path(table_dict, *e.parent_table_id_path);
    if (!parent.is_none()) table->parent_table_id = metadata::id_text(parent);
  }
  table->appearance = e.appearance;
  return table;
}

}  // namespace vx::adaptors::api
