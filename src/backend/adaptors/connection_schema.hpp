#pragma once
// The declared form of a connection kind. Include only in the .cpp that
// declares a kind's schema:
//
//   const vx::model::SchemaBase& CSVConnection::kind_schema() const {
//     static const auto& schema =
//         vx::adaptors::connection_schema<CSVConnection>("CSVConnection", "CSVConnection");
//     return schema;
//   }
//
// Fields the kind adds follow with `.field(...)`; its derived values with
// `.computed(...)` (written after the base's).
#include <optional>
#include <string>

#include "backend/adaptors/connection.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/json_form.hpp"

namespace vx::adaptors {

// A name usable as one folder directly inside the connections root.
[[nodiscard]] std::optional<model::CheckFailure> connection_name_check(const Value& v);
// Detail values are texts or whole numbers.
[[nodiscard]] std::optional<model::CheckFailure> connection_details_check(const Value& v);
// The base's derived values, in their order.
[[nodiscard]] Value derived_value(const Connection& c, std::string_view key);

template <class K>
model::Schema<K>& connection_schema(std::string name, std::string type) {
  auto& schema = model::Schema<K>::define(std::move(name))
                     .constant("type", Value(std::move(type)))
                     .field("id", &K::id)
                     .field("name", &K::name).required().check(model::Check{connection_name_check})
                     .field("adaptor_id", &K::adaptor_id).required()
                     .field("connection_details", &K::connection_details).required().never_written()
                     .check(model::Check{connection_details_check})
                     .field("proxy_id", &K::proxy_id)
                     .field("max_threads", &K::max_threads)
                     .field("metadata_cache_enabled", &K::metadata_cache_enabled)
                     .field("small_table_max_records", &K::small_table_max_records)
                     .field("valid", &K::valid)
                     .field("warnings", &K::warnings)
                     .field("errors", &K::errors)
                     .field("is_production", &K::is_production)
                     .field("redirect_localhost", &K::redirect_localhost)
                     .field("created_at", &K::created_at).made_per_object()
                     .field("updated_at", &K::updated_at).made_per_object();
  for (const char* key : {"encrypted_connection_details", "adaptor_name", "proxy", "table_count", "directory",
                          "json_filepath", "cache_filepath", "relationships_cache_filepath", "filepath", "server",
                          "supports_create_tables"}) {
    schema.computed(key, [key](const K& c) { return derived_value(c, key); });
  }
  return schema;
}

}  // namespace vx::adaptors
