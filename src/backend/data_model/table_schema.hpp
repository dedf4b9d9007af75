#pragma once
// The declared form of a table kind. Include only in the .cpp that declares
// a kind's schema:
//
//   const vx::model::SchemaBase& CSVTable::kind_schema() const {
//     static const auto& schema = vx::table_schema<CSVTable>("CSVTable", "CSVTable")
//         .field("delimiter", &CSVTable::delimiter);
//     return schema;
//   }
#include <optional>
#include <string>

#include "backend/core/model_schema.hpp"
#include "backend/data_model/table.hpp"

namespace vx {

// 1 to 255 characters (code points).
[[nodiscard]] std::optional<model::CheckFailure> table_name_check(const Value& v);

// `type` fixed to the kind's value, then Table's fields in their declared
// order; `queryable_parameters` and `supported_actions` are written after
// every field the kind adds.
template <class K>
model::Schema<K>& table_schema(std::string name, std::string type) {
  return model::Schema<K>::define(std::move(name))
      .constant("type", Value(std::move(type))).describe("The kind of table; table kinds are told apart by it.")
      .field("adaptor_id", &K::adaptor_id).describe("The adaptor of the table's connection. Read, never written.").never_written()
      .field("connection_id", &K::connection_id).describe("The table's connection. Read, never written.").never_written()
      .field("name", &K::name).describe("The table's name, as steps and requests name it.").required().check(model::Check{table_name_check})
      .field("fields", &K::fields).describe("The table's fields by name.")
      .field("label", &K::label).describe("The label shown for the table.")
      .field("description", &K::description).describe("Free text about the table.")
      .field("primary_key_field_name", &K::primary_key_field_name).describe("The name of the field that holds each record's key.")
      .field("display_field", &K::display_field).describe("The name of the field that names a record to users.")
      .field("parent_table_name", &K::parent_table_name).describe("A table whose fields this table takes over.")
      .field("parent_table_id", &K::parent_table_id).describe("The same table by its id, when the name is empty.")
      .field("appearance", &K::appearance).describe("How the table is shown.")
      .field("fetch_in_memory", &K::fetch_in_memory).describe("Whether the table's records are read once and then served from memory.")
      .field("id", &K::id).describe("The table's id in its data source.")
      .field("schema_version", &K::schema_version).describe("The form the table is stored in.")
      .computed("queryable_parameters", [](const K& t) { return t.queryable_parameters(); }).describe("The fields a filter may name, with their types. Worked out, not read.")
      .computed("supported_actions", [](const K& t) { return t.supported_actions().to_json(); }).describe("What can be done with the table's records (read, count, create, update, ...). Worked out, not read.");
}

}  // namespace vx
