#include "backend/formula/record_view.hpp"

#include <array>
#include <memory>
#include <string>

namespace vx::formula {

namespace {

// The slots of the field names this thread read last, by layout: a formula
// run over a chunk reads the same few names from records that share one
// layout, so the name is looked up in the layout once rather than per read.
// Each entry keeps its layout alive, so an address is never mistaken for a
// newer layout's.
struct SlotMemo {
  std::shared_ptr<const FieldLayout> layout;
  std::string name;
  std::int32_t slot = -1;
};
constexpr std::size_t kSlotMemoSize = 16;

}  // namespace

const Value* RecordView::field_value(std::string_view name) const {
  const RecordData& data = record_.data();
  const std::shared_ptr<const FieldLayout>& layout = data.layout();
  if (!layout) return data.find(name);
  thread_local std::array<SlotMemo, kSlotMemoSize> memo;
  thread_local std::size_t next = 0;
  const SlotMemo* hit = nullptr;
  for (const SlotMemo& entry : memo) {
    if (entry.layout.get() == layout.get() && entry.name == name) {
      hit = &entry;
      break;
    }
  }
  if (hit == nullptr) {
    SlotMemo& entry = memo[next];
    next = (next + 1) % kSlotMemoSize;
    entry.layout = layout;
    entry.name.assign(name);
    entry.slot = layout->slot_of(name);
    hit = &entry;
  }
  // A name outside the layout may still be among the record's extra keys.
  return hit->slot >= 0 ? data.slot(static_cast<std::size_t>(hit->slot)) : data.find(name);
}

std::int32_t LayoutSlots::slot(std::uint32_t key, std::string_view name) {
  for (const auto& [bound, slot] : slots_)
    if (bound == key) return slot;
  const std::int32_t slot = layout_->slot_of(name);
  slots_.emplace_back(key, slot);
  return slot;
}

const Value* RecordView::bound_field_value(std::uint32_t key, std::string_view name) const {
  if (slots_ == nullptr || key == 0) return field_value(name);
  const std::int32_t slot = slots_->slot(key, name);
  // A name outside the layout may still be among the record's extra keys.
  const RecordData& data = record_.data();
  return slot >= 0 ? data.slot(static_cast<std::size_t>(slot)) : data.find(name);
}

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
