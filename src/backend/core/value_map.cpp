/*
 * Holds the entries in a vector in insertion order and finds a key in one of two ways: a linear
 * scan while index_ is empty, or a probe through index_, a table of positions into the vector.
 * Both const find overloads branch on that emptiness, and the other lookups go through them.
 * Insertion looks the key up first, then appends and records the new position, while erasing
 * shifts positions and so builds the table anew.
 */
#include "backend/core/value_map.hpp"

#include <functional>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"

namespace vx {

namespace {

// Up to this many entries a linear scan beats hashing the key.
constexpr std::size_t kIndexThreshold = 16;

// Must give the same number as Value::hash does for a string: slots are filled from that hash but
// probed from this one, so a difference would make indexed string lookups miss.
std::size_t string_hash(std::string_view s) { return std::hash<std::string_view>()(s); }

// Lists, dicts and prices cannot be keys, as in Python; checking only those
// kinds keeps string keys free of a hash on small maps.
void ensure_hashable(const Value& key) {
  // The hash is computed only for the TypeError it may throw; its result is dropped.
  switch (key.kind()) {
    case ValueKind::List:
    case ValueKind::Map:
    case ValueKind::Price: (void)key.hash(); break;
    default: break;
  }
}

bool same_string_key(const Value& k, std::string_view s) { return k.is_string() && k.as_string() == s; }

}  // namespace

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  for (const auto& [k, v] : entries) set(k, v);
}

ValueMap ValueMap::from_entries(std::vector<Entry> entries) {
  ValueMap m;
  // Most callers (the JSON reader) pass distinct string keys: check that
  // cheaply (a 64-bit filter on length and end characters, a full compare
  // only on a filter hit) and take the vector as it is.
  bool distinct = entries.size() <= kIndexThreshold;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; distinct && i < entries.size(); ++i) {
    const Value& k = entries[i].first;
    if (!k.is_string()) {
      distinct = false;
      break;
    }
    const std::string& ks = k.as_string();
    // Equal keys share a bit, so a clear bit proves the key new. "id" gives (14 + 315 + 100) & 63
    // = 45 and "name" gives (28 + 330 + 101) & 63 = 11, so no compare is needed.
    const unsigned bit = ks.empty() ? 0 : (ks.size() * 7 + static_cast<unsigned char>(ks.front()) * 3 +
                                           static_cast<unsigned char>(ks.back())) & 63u;
    if (seen & (std::uint64_t{1} << bit)) {
      for (std::size_t j = 0; j < i; ++j) {
        if (same_string_key(entries[j].first, ks)) {
          distinct = false;
          break;
        }
      }
    }
    seen |= std::uint64_t{1} << bit;
  }
  if (distinct) {
    m.entries_ = std::move(entries);
    return m;
  }
  // Longer input, a non-string key or a repeat goes through set, which refuses unhashable keys and
  // merges equal ones.
  m.entries_.reserve(entries.size());
  for (auto& [k, v] : entries) m.set(std::move(k), std::move(v));
  return m;
}

void ValueMap::rebuild_index() const {
  index_.clear();
  if (entries_.size() <= kIndexThreshold) return;
  // The capacity is a power of two, so the mask can replace a modulo, and at least twice the entry
  // count, so a probe is sure to reach a -1 slot. 17 entries need 34 slots and get 64.
  std::size_t cap = 16;
  while (cap < entries_.size() * 2) cap <<= 1;
  index_.assign(cap, -1);
  const std::size_t mask = cap - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = entries_[i].first.hash() & mask;
    while (index_[slot] >= 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::int32_t>(i);
  }
}

const Value* ValueMap::find(const Value& key) const {
  if (index_.empty()) {
    if (key.is_string()) return find(std::string_view(key.as_string()));
    ensure_hashable(key);
    for (const auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = key.hash() & mask; index_[slot] >= 0; slot = (slot + 1) & mask) {
    const Entry& e = entries_[static_cast<std::size_t>(index_[slot])];
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* ValueMap::find(const Value& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value* ValueMap::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

const Value* ValueMap::find(std::string_view key) const {
  if (index_.empty()) {
    for (const auto& e : entries_) {
      if (same_string_key(e.first, key)) return &e.second;
    }
    return nullptr;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = string_hash(key) & mask; index_[slot] >= 0; slot = (slot + 1) & mask) {
    const Entry& e = entries_[static_cast<std::size_t>(index_[slot])];
    if (same_string_key(e.first, key)) return &e.second;
  }
  return nullptr;
}

const Value& ValueMap::at(const Value& key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(py_repr(key));
}

void ValueMap::set(Value key, Value value) {
  // An equal key keeps its old key object too: setting 1.0 over 1 changes the value but the key
  // stays 1.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (entries_.size() <= kIndexThreshold) return;
  // Keeps the table at most half full: with 64 slots, the 33rd entry triggers a rebuild to 128.
  if (index_.empty() || entries_.size() * 2 > index_.size()) {
    rebuild_index();
    return;
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = entries_.back().first.hash() & mask;
  while (index_[slot] >= 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::int32_t>(entries_.size() - 1);
}

bool ValueMap::erase(const Value& key) {
  const Value* v = find(key);
  if (v == nullptr) return false;
  // The position is found by comparing addresses, since find returned a pointer into this same
  // vector.
  std::size_t pos = 0;
  while (&entries_[pos].second != v) ++pos;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  rebuild_index();
  return true;
}

void ValueMap::clear() {
  entries_.clear();
  index_.clear();
}

bool operator==(const ValueMap& a, const ValueMap& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes and unique keys on both sides, checking one direction is enough.
  for (const auto& [k, v] : a.entries_) {
    const Value* other = b.find(k);
    if (other == nullptr || !(*other == v)) return false;
  }
  return true;
}

}  // namespace vx
