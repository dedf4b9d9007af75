#pragma once
// What the lookup's own files share: the state its mutex guards and the
// small helpers of its fetches.
#include <mutex>
#include <string>

#include "backend/lookup/lookup.hpp"
#include "backend/lookup/lookup_cache.hpp"

namespace vx::lookup {

struct Lookup::Guarded {
  std::mutex mutex;  // variables_used, fields and the cache
  LookupCache cache{static_cast<std::size_t>(Lookup::kMaxCacheSize)};
};

namespace detail {

// The cache key of a source record: its variables' values, in order.
[[nodiscard]] CacheKey cache_key(const Variables& variables);

// `lists` with every key once: its first position, its last variables.
[[nodiscard]] VariableLists distinct_keys(const VariableLists& lists);

// Whether some key of `lists` is given more than once.
[[nodiscard]] bool has_repeated_keys(const VariableLists& lists);

}  // namespace detail

}  // namespace vx::lookup
