#pragma once
// Fetching an object's memory ahead of its use, for a loop over objects
// that other threads made: each first touch is a cache miss, and where the
// loop body waits for its loads (a clock read does), the misses are waited
// for one at a time unless the objects a few iterations on were asked for
// beforehand. A hint only: nothing is read, nothing changes.
#include <cstddef>

namespace vx {

// Every cache line `object` spans.
template <typename T>
inline void prefetch_object(const T& object) {
  constexpr std::size_t kLine = 64;
  const auto* first = reinterpret_cast<const char*>(&object);
  for (std::size_t at = 0; at < sizeof(T); at += kLine) __builtin_prefetch(first + at);
  if constexpr (sizeof(T) % kLine != 0) __builtin_prefetch(first + sizeof(T) - 1);
}

// How far ahead a loop over records asks: far enough for the misses to
// overlap, near enough that the lines are still there when used.
inline constexpr std::size_t kPrefetchAhead = 8;

}  // namespace vx
