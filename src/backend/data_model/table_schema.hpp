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
      .constant("type", Value(std::move(type)))
      .field("adaptor_id", &K::adaptor_id).never_written()
      .field("connection_id", &K::connection_id).never_written()
      .field("name", &K::name).required().check(model::Check{table_name_check})
      .field("fields", &K::fields)
      .field("label", &K::label)
      .field("description", &K::description)
      .field("primary_key_field_name", &K::primary_key_field_name)
      .field("display_field", &K::display_field)
      .field("parent_table_name", &K::parent_table_name)
      .field("parent_table_id", &K::parent_table_id)
      .field("appearance", &K::appearance)
      .field("fetch_in_memory", &K::fetch_in_memory)
      .field("id", &K::id)
      .field("schema_version", &K::schema_version)
      .computed("queryable_parameters", [](const K& t) { return t.queryable_parameters(); })
      .computed("supported_actions", [](const K& t) { return t.supported_actions().to_json(); });
}

}  // namespace vx
