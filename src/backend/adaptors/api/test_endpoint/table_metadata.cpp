/*
 * Finds a table by exact name among the tables the connection has already loaded, and reads a
 * field's type name through that same lookup, so each missing step ends as null or none instead of
 * an error.
 */
#include "backend/adaptors/api/test_endpoint/table_metadata.hpp"

#include "backend/adaptors/api/connection.hpp"
#include "backend/data_model/table.hpp"

namespace vx::adaptors::api::test_endpoint {

std::shared_ptr<const Table> loaded_table(const APIConnection& connection,
                                          const std::optional<std::string>& table_name) {
  if (!table_name || table_name->empty()) return nullptr;
  const auto tables = connection.tables();
  if (!tables) return nullptr;
  for (const auto& [name, table] : *tables) {
    if (name == *table_name) return table;
  }
  return nullptr;
}

std::optional<std::string> resolve_connection_field_type(const APIConnection& connection,
                                                         const std::optional<std::string>& table_name,
                                                         std::string_view field_name) {
  const auto table = loaded_table(connection, table_name);
  if (!table) return std::nullopt;
  const Field* field = table->fields.find(field_name);
  if (field == nullptr) return std::nullopt;
  // The text is copied out, so the result does not depend on the table pointer, which is released
  // on return.
  return std::string(field->type_name());
}

}  // namespace vx::adaptors::api::test_endpoint
