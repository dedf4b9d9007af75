/*
 * Implements a source record held as plain maps and lists, with linear searches over its declared
 * fields.
 */
#include "backend/formula/formula_record.hpp"

#include <algorithm>

#include "backend/data_model/table.hpp"

namespace vx::formula {

// The safe-name map reads the member fields_, not the parameter already moved from, so fields_
// must stay declared before safe_to_raw_.
PlainRecord::PlainRecord(ValueMap data, std::vector<std::string> table_fields, ValueMap mapping_variables)
    : data_(std::move(data)),
      fields_(std::move(table_fields)),
      safe_to_raw_(vx::build_safe_field_name_map(fields_)),
      mapping_variables_(std::move(mapping_variables)) {}

void PlainRecord::for_each_field(const std::function<void(std::string_view, const Value&)>& visit) const {
  for (const auto& [key, value] : data_)
    if (key.is_string()) visit(key.as_string(), value);
}

bool PlainRecord::table_has_field(std::string_view name) const {
  return std::find(fields_.begin(), fields_.end(), name) != fields_.end();
}

std::optional<std::string> PlainRecord::raw_field_for_safe_name(std::string_view safe_name) const {
  // The first pair with this safe name wins.
  for (const auto& [safe, raw] : safe_to_raw_)
    if (safe == safe_name) return raw;
  return std::nullopt;
}

}  // namespace vx::formula
