#pragma once
// The `data` of a record: an insertion-ordered mapping from field name to
// value, stored so that a chunk's thousands of records are cheap. Records of
// one chunk share one `FieldLayout` (name -> slot); each keeps its values in
// one vector by slot, and only keys outside the layout go to a per-record
// overflow list. Reading by name behaves like an ordered mapping: keys come
// back in the order they were first set.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/core/string_hash.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

class FieldLayout {
 public:
  explicit FieldLayout(std::vector<std::string> names);
  [[nodiscard]] static std::shared_ptr<const FieldLayout> make(std::vector<std::string> names);

  [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }
  [[nodiscard]] const std::string& name(std::size_t slot) const { return names_[slot]; }
  [[nodiscard]] const std::vector<std::string>& names() const noexcept { return names_; }
  // -1 when the name has no slot.
  [[nodiscard]] std::int32_t slot_of(std::string_view name) const;

 private:
  std::vector<std::string> names_;
  StringMap<std::int32_t> index_;
};

class RecordData {
 public:
  RecordData();
  explicit RecordData(std::shared_ptr<const FieldLayout> layout);
  // Values given by slot, all present, in layout order.
  RecordData(std::shared_ptr<const FieldLayout> layout, std::vector<Value> values);
  // Every entry of `map`, in its order; keys must be text (TypeError).
  static RecordData from_map(const ValueMap& map, std::shared_ptr<const FieldLayout> layout = nullptr);

  RecordData(const RecordData& other);
  RecordData& operator=(const RecordData& other);
  RecordData(RecordData&&) noexcept = default;
  RecordData& operator=(RecordData&&) noexcept = default;
  ~RecordData();

  [[nodiscard]] const std::shared_ptr<const FieldLayout>& layout() const noexcept { return layout_; }
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws KeyError with the key's repr.
  [[nodiscard]] const Value& at(std::string_view key) const;
  // Insert or replace; a replaced key keeps its position.
  void set(std::string_view key, Value value);
  bool erase(std::string_view key);
  void clear();

  // Slot access for readers that resolved a name once per chunk.
  [[nodiscard]] const Value* slot(std::size_t index) const {
    return index < values_.size() && present(index) ? &values_[index] : nullptr;
  }
  void set_slot(std::size_t index, Value value) {
    // The commonest case, a record filled in its fields' order: the slot
    // comes after every slot set so far and nothing else is kept, so the
    // order stays the slots' own.
    if (index < 64 && index < values_.size() && (bits_ >> index) == 0 && !tail_ && more_bits_.empty()) {
      values_[index] = std::move(value);
      bits_ |= std::uint64_t{1} << index;
      return;
    }
    // Otherwise the order the slots were set in is written down apart.
    set_slot_noting_order(index, std::move(value));
  }

  // Visits entries in mapping order.
  template <class F>
  void for_each(F&& f) const {
    if (!tail_ || tail_->order.empty()) {
      for (std::size_t i = 0; i < values_.size(); ++i) {
        if (present(i)) f(layout_->name(i), values_[i]);
      }
      if (tail_) {
        for (const auto& [k, v] : tail_->overflow) f(k, v);
      }
      return;
    }
    for (std::uint32_t ref : tail_->order) {
      if (ref < values_.size()) {
        f(layout_->name(ref), values_[ref]);
      } else {
        const auto& e = tail_->overflow[ref - values_.size()];
        f(e.first, e.second);
      }
    }
  }

  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] ValueMap to_map() const;
  // Same keys and equal values (Python's dict ==, order-insensitive).
  friend bool operator==(const RecordData& a, const RecordData& b);

 private:
  struct Tail {
    std::vector<std::pair<std::string, Value>> overflow;
    // Empty while the order is "present slots ascending, then overflow";
    // otherwise every entry, as slot (< layout size) or layout size + overflow index.
    std::vector<std::uint32_t> order;
  };

  [[nodiscard]] bool present(std::size_t i) const noexcept {
    return i < 64 ? ((bits_ >> i) & 1U) != 0 : (more_bits_[(i - 64) / 64] >> ((i - 64) % 64) & 1U) != 0;
  }
  void mark(std::size_t i, bool on);
  void set_slot_noting_order(std::size_t index, Value value);
  [[nodiscard]] std::int64_t highest_present() const noexcept;
  void materialise_order();
  Tail& tail();

  std::shared_ptr<const FieldLayout> layout_;
  std::vector<Value> values_;
  std::uint64_t bits_ = 0;
  std::vector<std::uint64_t> more_bits_;
  std::unique_ptr<Tail> tail_;
};

}  // namespace vx
