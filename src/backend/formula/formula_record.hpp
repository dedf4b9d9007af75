#pragma once
// What the formula evaluator reads of a source record: its data by raw field
// name, which fields its table declares, the safe-name map of the table and
// the record's mapping variables. The data model's records reach formulas
// through this view, so the evaluator does not depend on how records store
// their values.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/core/value_map.hpp"

namespace vx::formula {

class FormulaRecord {
 public:
  virtual ~FormulaRecord() = default;
  // Field values by raw field name.
  [[nodiscard]] virtual const ValueMap& data() const = 0;
  // True when the record's table declares a field of this name.
  [[nodiscard]] virtual bool table_has_field(std::string_view name) const = 0;
  // The raw field name behind a safe field name, or nullptr.
  [[nodiscard]] virtual const std::string* raw_field_for_safe_name(std::string_view safe_name) const = 0;
  // Mapping variables computed for this record (may be empty).
  [[nodiscard]] virtual const ValueMap& mapping_variables() const = 0;
};

// Safe name of each field in declared order: every character other than an
// ASCII letter, digit or "_" becomes "_"; a taken name gets "_2", "_3", ...
[[nodiscard]] std::vector<std::pair<std::string, std::string>> build_safe_field_name_map(
    const std::vector<std::string>& field_names);

// A record held by value, for callers that have plain data (tests, previews).
class PlainRecord final : public FormulaRecord {
 public:
  PlainRecord(ValueMap data, std::vector<std::string> table_fields = {}, ValueMap mapping_variables = {});

  [[nodiscard]] const ValueMap& data() const override { return data_; }
  [[nodiscard]] ValueMap& mutable_data() { return data_; }
  [[nodiscard]] bool table_has_field(std::string_view name) const override;
  [[nodiscard]] const std::string* raw_field_for_safe_name(std::string_view safe_name) const override;
  [[nodiscard]] const ValueMap& mapping_variables() const override { return mapping_variables_; }

 private:
  ValueMap data_;
  std::vector<std::string> fields_;
  std::unordered_map<std::string, std::string> safe_to_raw_;
  ValueMap mapping_variables_;
};

}  // namespace vx::formula
