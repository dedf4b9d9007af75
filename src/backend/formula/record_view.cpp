#include "backend/formula/record_view.hpp"

namespace vx::formula {

const Value* RecordView::field_value(std::string_view name) const { return record_.data().find(name); }

void RecordView::for_each_field(const std::function<void(std::string_view, const Value&)>& visit) const {
  record_.data().for_each([&](const std::string& name, const Value& value) { visit(name, value); });
}

bool RecordView::table_has_field(std::string_view name) const {
  return record_.table() != nullptr && record_.table()->fields.contains(name);
}

std::optional<std::string> RecordView::raw_field_for_safe_name(std::string_view safe_name) const {
  if (record_.table() == nullptr) return std::nullopt;
  const auto names = record_.table()->safe_field_names();
  const auto it = names->raw_by_safe.find(safe_name);
  if (it == names->raw_by_safe.end()) return std::nullopt;
  return it->second;
}

const Value* RecordView::mapping_variable(std::string_view name) const {
  return mapping_variables_ != nullptr ? mapping_variables_->find(name) : nullptr;
}

}  // namespace vx::formula
