#pragma once
// Fetching an object's memory ahead of its use, for a loop over objects
// that other threads made or that lie spread over the heap: each first
// touch is a cache miss, and where the loop body waits for its loads, the
// misses are waited for one at a time unless the objects a few iterations
// on were asked for beforehand. A hint only: nothing is read, nothing
// changes.
#include <cstddef>

namespace vx {

inline constexpr std::size_t kCacheLine = 64;

// Every cache line of the `bytes` from `at` on (an object need not start a
// line, so its last byte is asked for too).
inline void prefetch_lines(const void* at, std::size_t bytes) {
  const auto* first = static_cast<const char*>(at);
  for (std::size_t offset = 0; offset < bytes; offset += kCacheLine) __builtin_prefetch(first + offset);
  if (bytes % kCacheLine != 0) __builtin_prefetch(first + bytes - 1);
}

// Every cache line `object` spans.
template <typename T>
inline void prefetch_object(const T& object) {
  prefetch_lines(&object, sizeof(T));
}

// How far ahead a loop over records asks: far enough for the misses to
// overlap, near enough that the lines are still there when used.
inline constexpr std::size_t kPrefetchAhead = 8;

}  // namespace vx
