#pragma once
// A flat hash index over the caller's own vector of entries: it files each
// entry's position under the entry's hash, and finds positions by hash,
// asking the caller whether the entry there is the one sought. One table of
// (hash, position) slots, open addressing with linear probing, at most half
// full: a look-up reads a slot or two and no list nodes, which is what hot
// per-chunk maps keyed by text or values need. Positions are never removed;
// clear() forgets them all.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

class HashPositions {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return count_; }

  // Files `position` under `hash` (entries of equal hash may share it).
  void insert(std::size_t hash, std::size_t position) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(slots_, hash, position);
    ++count_;
  }

  // The first filed position under `hash` for which `is(position)` holds.
  template <class Is>
  [[nodiscard]] std::optional<std::size_t> find(std::size_t hash, Is&& is) const {
    std::optional<std::size_t> found;
    for_each(hash, [&](std::size_t position) {
      if (!is(position)) return true;
      found = position;
      return false;
    });
    return found;
  }

  // Calls `visit(position)` for every position filed under `hash`, in no
  // particular order, while it returns true.
  template <class Visit>
  void for_each(std::size_t hash, Visit&& visit) const {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = spot(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position == 0) return;
      if (slot.hash == hash && !visit(static_cast<std::size_t>(slot.position - 1))) return;
    }
  }

  // Asks for the slot where a look-up of `hash` begins: a caller with many
  // look-ups into a table larger than the caches names a few ahead, so
  // their memory reads overlap.
  void prefetch(std::size_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[spot(hash) & (slots_.size() - 1)]);
  }

  // Room for `count` positions without growing on the way: a caller that
  // knows how many it will file spares the rehashes.
  void reserve(std::size_t count) {
    std::size_t size = slots_.empty() ? 64 : slots_.size();
    while (size < 2 * count) size *= 2;
    if (size != slots_.size()) rehash(size);
  }

  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = 0;  // + 1; 0 is an empty slot
  };

  // Hashes of numbers are often the numbers themselves: mixed, so that keys
  // with a common stride do not crowd one run of slots.
  static std::size_t spot(std::size_t hash) {
    std::uint64_t h = hash;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }

  static void place(std::vector<Slot>& slots, std::size_t hash, std::size_t position) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = spot(hash) & mask;
    while (slots[i].position != 0) i = (i + 1) & mask;
    slots[i] = Slot{hash, position + 1};
  }

  void grow() { rehash(slots_.empty() ? 64 : 2 * slots_.size()); }

  void rehash(std::size_t size) {
    std::vector<Slot> grown(size);
    for (const Slot& slot : slots_) {
      if (slot.position != 0) place(grown, slot.hash, slot.position - 1);
    }
    slots_ = std::move(grown);
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace vx
