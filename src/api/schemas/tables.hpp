#pragma once
// The table records of the connection explorer: the light view of a table
// in a connection's table listing, and a table's fields with the query
// options the table allows.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/table.hpp"

namespace vx::api::schemas {

struct TableLight {
  std::optional<std::string> id;
  std::string type;
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> parent;
  Value field_data;  // never filled in the listing
  std::optional<std::string> primary_key_field_name;
  SupportedTableActions supported_actions;
  TableAppearance appearance;
  std::optional<std::string> encoding;
  std::optional<std::string> table_metadata_endpoint_id;

  // The light view of `table`, for any table kind.
  [[nodiscard]] static TableLight of(const Table& table);
  [[nodiscard]] Value to_value() const;
  static const model::SchemaBase& model_schema();
};

struct FieldData {
  std::string table_name;
  std::vector<Value> fields;  // field records, ordered by name
  Value queryable_parameters;
  bool disable_native_queries = false;
  bool disable_list_queries = false;

  [[nodiscard]] Value to_value() const;
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
