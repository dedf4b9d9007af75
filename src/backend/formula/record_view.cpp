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
  for (const auto& [safe, raw] : record_.table()->safe_to_raw_field_map())
    if (safe == safe_name) return raw;
  return std::nullopt;
}

const Value* RecordView::mapping_variable(std::string_view name) const {
  return record_.mapping_variables().find(name);
}

}  // namespace vx::formula
