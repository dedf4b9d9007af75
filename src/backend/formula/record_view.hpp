#pragma once
// A data-model record as the formula evaluator reads it.
#include "backend/data_model/record.hpp"
#include "backend/formula/formula_record.hpp"

namespace vx::formula {

class RecordView final : public FormulaRecord {
 public:
  // The record must not change while it is viewed (a view lives for one
  // evaluation): whether it has mapping variables is read once here, since
  // the evaluator asks for one by almost every term it meets.
  explicit RecordView(const Record& record)
      : record_(record),
        mapping_variables_(record.mapping_variables().empty() ? nullptr : &record.mapping_variables()) {}

  [[nodiscard]] const Value* field_value(std::string_view name) const override;
  void for_each_field(const std::function<void(std::string_view, const Value&)>& visit) const override;
  [[nodiscard]] bool table_has_field(std::string_view name) const override;
  [[nodiscard]] std::optional<std::string> raw_field_for_safe_name(std::string_view safe_name) const override;
  [[nodiscard]] const Value* mapping_variable(std::string_view name) const override;

 private:
  const Record& record_;
  const ValueMap* mapping_variables_;
};

}  // namespace vx::formula
