#pragma once
// Freed heap memory given back to the system after a request. The
// allocator keeps what a request freed in its arenas (one for each pool
// thread that ever allocated much), so a request that parsed a long script
// or a deeply nested formula would otherwise leave the process that much
// larger for good, once for every thread that served such a request.
#include <cstddef>

namespace vx::api::http {

// The process's resident set in bytes; 0 when it cannot be read.
[[nodiscard]] std::size_t resident_bytes();

// Called after each request with the resident set read before it. Trims
// the heap when the request left the process much larger than it found
// it, or than the last trim left it; otherwise costs one read of the
// resident set.
void give_back_freed_memory(std::size_t resident_before);

}  // namespace vx::api::http
