#pragma once
// A data-model record as the formula evaluator reads it.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/data_model/record.hpp"
#include "backend/formula/formula_record.hpp"

namespace vx::formula {

// The slots, in one record layout, of the fields a chunk's formulas read:
// each field reference is bound the first time a formula meets it, and read
// by its key from then on. One binding serves one thread at a time.
class LayoutSlots {
 public:
  explicit LayoutSlots(std::shared_ptr<const FieldLayout> layout) : layout_(std::move(layout)) {}

  [[nodiscard]] const FieldLayout* layout() const noexcept { return layout_.get(); }
  // The slot of the field `key` stands for (named `name`), -1 when the
  // layout has none.
  [[nodiscard]] std::int32_t slot(std::uint32_t key, std::string_view name);

 private:
  std::shared_ptr<const FieldLayout> layout_;
  std::vector<std::pair<std::uint32_t, std::int32_t>> slots_;
};

class RecordView final : public FormulaRecord {
 public:
  // The record must not change while it is viewed (a view lives for one
  // evaluation): whether it has mapping variables is read once here, since
  // the evaluator asks for one by almost every term it meets. With `slots`,
  // a record of that binding's layout reads the formula's fields by slot;
  // a record of another layout reads them by name.
  explicit RecordView(const Record& record, LayoutSlots* slots = nullptr)
      : record_(record),
        mapping_variables_(record.mapping_variables().empty() ? nullptr : &record.mapping_variables()),
        slots_(slots != nullptr && slots->layout() != nullptr && record.data().layout().get() == slots->layout()
                   ? slots
                   : nullptr) {}

  [[nodiscard]] const Value* field_value(std::string_view name) const override;
  [[nodiscard]] const Value* bound_field_value(std::uint32_t key, std::string_view name) const override;
  void for_each_field(const std::function<void(std::string_view, const Value&)>& visit) const override;
  [[nodiscard]] bool table_has_field(std::string_view name) const override;
  [[nodiscard]] std::optional<std::string> raw_field_for_safe_name(std::string_view safe_name) const override;
  [[nodiscard]] const Value* mapping_variable(std::string_view name) const override;

 private:
  const Record& record_;
  const ValueMap* mapping_variables_;
  LayoutSlots* slots_;  // none: the record is not of the binding's layout
};

}  // namespace vx::formula
