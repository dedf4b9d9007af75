#pragma once
// Insertion-ordered map with Python dict semantics: any hashable Value is a
// key, keys that are equal in Python (1, 1.0, True) are the same key, and
// iteration follows insertion order. Small maps are scanned linearly; larger
// ones keep a hash index.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"

namespace vx {

class ValueMap {
 public:
  using Entry = std::pair<Value, Value>;

  ValueMap() = default;
  ValueMap(std::initializer_list<Entry> entries);
  // dict(pairs): a repeated key keeps its first position and its last value.
  [[nodiscard]] static ValueMap from_entries(std::vector<Entry> entries);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

  // nullptr when absent.
  [[nodiscard]] const Value* find(const Value& key) const;
  [[nodiscard]] Value* find(const Value& key);
  [[nodiscard]] const Value* find(std::string_view key) const;  // string key fast path
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] const Value* find(const char* key) const { return find(std::string_view(key)); }
  [[nodiscard]] Value* find(const char* key) { return find(std::string_view(key)); }
  [[nodiscard]] const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  [[nodiscard]] Value* find(const std::string& key) { return find(std::string_view(key)); }
  [[nodiscard]] bool contains(const Value& key) const { return find(key) != nullptr; }
  // Throws vx::KeyError with Python's repr of the key.
  [[nodiscard]] const Value& at(const Value& key) const;

  // Insert or replace; a replaced key keeps its position (as dict does).
  void set(Value key, Value value);
  // Removes the key; returns false when absent. Order of the rest is kept.
  bool erase(const Value& key);
  void clear();
  void reserve(std::size_t n) { entries_.reserve(n); }

  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }

  friend bool operator==(const ValueMap& a, const ValueMap& b);  // order-insensitive, as dict

 private:
  void rebuild_index() const;
  std::vector<Entry> entries_;
  mutable std::vector<std::int32_t> index_;  // open addressing over entries_, built past a threshold
};

}  // namespace vx
