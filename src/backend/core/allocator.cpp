#include "backend/core/allocator.hpp"

#include <malloc.h>

namespace vx {

void configure_allocator_for_bulk_data() noexcept {
#if defined(__GLIBC__)
  // Setting both also turns off glibc's dynamic adjustment of the two
  // thresholds, which otherwise drifts back towards returning memory.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
}

}  // namespace vx
