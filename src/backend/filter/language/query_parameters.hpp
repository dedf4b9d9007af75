#pragma once
// What a filter on a table may name when the table is read through a query
// language: the table's own fields, parameters the language's author
// declares, or both.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"

namespace vx {
class Table;
}  // namespace vx

namespace vx::filter {

// A name the target accepts in a query although no field of the table
// carries it.
struct CustomParameter {
  std::string name;
  std::string data_type;  // handed on unchanged as the entry's type_name
  bool required = false;
  std::int64_t schema_version = 1;

  static const model::SchemaBase& model_schema();
};

struct QueryParameters {
  bool include_table_fields = true;
  std::vector<CustomParameter> custom_parameters;
  // Kept and written back; nothing in the system reads it.
  bool send_in_request_params = false;
  std::int64_t schema_version = 1;

  // One {"type", "name", "required", "type_name"} map per custom parameter,
  // then per table field when included, sorted by name (code point order,
  // stable: a custom parameter stays before a field of the same name).
  [[nodiscard]] std::vector<Value> generate(const Table& table) const;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::filter
