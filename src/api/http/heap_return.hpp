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

// Held across one request. When the request ends, the heap is trimmed if
// the request left the process much larger than it found it, or than the
// last trim left it; otherwise the cost is one read of the resident set at
// each end. A trim made while other requests were still at work keeps
// what they held, so the next request to end with none other at work
// trims once more.
class FreedMemoryReturn {
 public:
  FreedMemoryReturn();
  ~FreedMemoryReturn();
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;

 private:
  std::size_t resident_before_;
};

}  // namespace vx::api::http
