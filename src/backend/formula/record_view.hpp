#pragma once
// A data-model record as the formula evaluator reads it.
#include "backend/data_model/record.hpp"
#include "backend/formula/formula_record.hpp"

namespace vx::formula {

class RecordView final : public FormulaRecord {
 public:
  explicit RecordView(const Record& record) : record_(record) {}

  [[nodiscard]] const Value* field_value(std::string_view name) const override;
  void for_each_field(const std::function<void(std::string_view, const Value&)>& visit) const override;
  [[nodiscard]] bool table_has_field(std::string_view name) const override;
  [[nodiscard]] std::optional<std::string> raw_field_for_safe_name(std::string_view safe_name) const override;
  [[nodiscard]] const Value* mapping_variable(std::string_view name) const override;

 private:
  const Record& record_;
};

}  // namespace vx::formula
