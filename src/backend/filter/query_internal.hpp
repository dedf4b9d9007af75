#pragma once
// Helpers shared by the filter kinds' implementations.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/filter/query.hpp"

namespace vx {
class DataType;
class Field;
}  // namespace vx

namespace vx::filter::detail {

// "None" for an absent text, as messages show it.
[[nodiscard]] std::string text_or_none(const std::optional<std::string>& text);
// The data type of a field's kind, the string type for kinds without one.
[[nodiscard]] const DataType& field_data_type(const Field& field);
// The table's field of that name; KeyError naming it when the table lacks it.
[[nodiscard]] const Field& field_of(const Table& table, const std::string& field_name);
// The entry `key` of `obj`; KeyError naming the key when absent.
[[nodiscard]] const Value& entry(const ValueMap& obj, std::string_view key);
// The entry as text; KeyError when absent, ValueError when not text.
[[nodiscard]] const std::string& text_entry(const ValueMap& obj, std::string_view key);
// The table a strict loader checks against: the first loaded connection
// with the id, and its table when its tables are loaded (the connection's
// error when they lack it); nullptr otherwise.
[[nodiscard]] std::shared_ptr<Table> loader_table(const std::optional<std::string>& connection_id,
                                                  const std::optional<std::string>& table_name);
// loader_table, or ValueError "Table '<table>' not found in connection '<id>'."
[[nodiscard]] std::shared_ptr<Table> strict_loader_table(const std::optional<std::string>& connection_id,
                                                         const std::optional<std::string>& table_name);
// Validates the formula against a sample record of `table` and the
// variables; ValueError "<prefix><issue messages, one per line>" when invalid.
void validate_on_sample(QueryExpression& expression, const std::shared_ptr<Table>& table, const Variables& variables,
                        const std::string& prefix);
// A record of `table` holding each field's sample value.
[[nodiscard]] std::shared_ptr<Record> sample_record(const std::shared_ptr<Table>& table);
// The value as a typed variable of the field (settled by the data type).
[[nodiscard]] projects::VariablePtr field_variable(const std::string& name, const Value& value, const DataType& type);
// Iterates a formula's result into a set as Python's set() does.
[[nodiscard]] ValueSetPtr to_value_set(const Value& result);

}  // namespace vx::filter::detail
