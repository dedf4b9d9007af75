#pragma once
// What the formula evaluator reads of a source record: its values by raw
// field name, which fields its table declares, the table's safe-name map and
// the record's mapping variables. Records of the data model are read through
// RecordView (record_view.hpp); PlainRecord holds plain data.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value_map.hpp"

namespace vx::formula {

class FormulaRecord {
 public:
  virtual ~FormulaRecord() = default;
  // The value under a raw field name, or nullptr.
  [[nodiscard]] virtual const Value* field_value(std::string_view name) const = 0;
  // The same for a field reference the evaluator keeps: `key` stands for
  // that reference (0: none), so a record bound to its chunk's layout reads
  // the field by slot rather than by name.
  [[nodiscard]] virtual const Value* bound_field_value(std::uint32_t /*key*/, std::string_view name) const {
    return field_value(name);
  }
  // Every field value in the record's order.
  virtual void for_each_field(const std::function<void(std::string_view, const Value&)>& visit) const = 0;
  // True when the record's table declares a field of this name.
  [[nodiscard]] virtual bool table_has_field(std::string_view name) const = 0;
  // The raw field name behind a safe field name.
  [[nodiscard]] virtual std::optional<std::string> raw_field_for_safe_name(std::string_view safe_name) const = 0;
  // A mapping variable computed for this record, or nullptr.
  [[nodiscard]] virtual const Value* mapping_variable(std::string_view name) const = 0;
};

// The variables a formula reads by name beside the record's. Callers whose
// variables are one map use ValueMapVariables; a chunk's formulas read each
// record's own list beside the procedure's without merging them per record.
class FormulaVariables {
 public:
  virtual ~FormulaVariables() = default;
  // The value of `name`, or nullptr. `key` stands for the reading term (0:
  // none); one key always stands for one name, so a caller may bind it to
  // where the name was found and look there first next time.
  [[nodiscard]] virtual const Value* find(std::uint32_t key, std::string_view name) const = 0;
  // True when no variable at all is defined.
  [[nodiscard]] virtual bool empty() const = 0;
  // Every variable, in the order one map of them would hold.
  virtual void for_each(const std::function<void(std::string_view, const Value&)>& visit) const = 0;
};

// A map's string keys as variables.
class ValueMapVariables final : public FormulaVariables {
 public:
  explicit ValueMapVariables(const ValueMap* variables) : variables_(variables) {}

  [[nodiscard]] const Value* find(std::uint32_t /*key*/, std::string_view name) const override {
    return variables_ != nullptr ? variables_->find(name) : nullptr;
  }
  [[nodiscard]] bool empty() const override { return variables_ == nullptr || variables_->empty(); }
  void for_each(const std::function<void(std::string_view, const Value&)>& visit) const override {
    if (variables_ == nullptr) return;
    for (const auto& [key, value] : *variables_)
      if (key.is_string()) visit(key.as_string(), value);
  }

 private:
  const ValueMap* variables_;
};

// A record held by value, for callers that have plain data (tests, previews).
class PlainRecord final : public FormulaRecord {
 public:
  explicit PlainRecord(ValueMap data, std::vector<std::string> table_fields = {}, ValueMap mapping_variables = {});

  [[nodiscard]] const Value* field_value(std::string_view name) const override { return data_.find(name); }
  void for_each_field(const std::function<void(std::string_view, const Value&)>& visit) const override;
  [[nodiscard]] bool table_has_field(std::string_view name) const override;
  [[nodiscard]] std::optional<std::string> raw_field_for_safe_name(std::string_view safe_name) const override;
  [[nodiscard]] const Value* mapping_variable(std::string_view name) const override {
    return mapping_variables_.find(name);
  }

 private:
  ValueMap data_;
  std::vector<std::string> fields_;
  std::vector<std::pair<std::string, std::string>> safe_to_raw_;
  ValueMap mapping_variables_;
};

}  // namespace vx::formula
