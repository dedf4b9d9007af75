#include "backend/python/allocation_cap.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdint>

namespace vx::python {
namespace {

// Zero: no cap on this thread.
thread_local std::size_t t_cap = 0;
thread_local std::size_t t_refused = 0;

// The allocator the interpreter had. The blocks the object and memory
// allocators hand out beyond their small-block pools come from the raw
// one, so this one check sees every large block. Nothing here reads the
// context pointer: a thread that read the allocator while it was being
// replaced works with either half.
PyMemAllocatorEx g_raw{};

bool refuse(std::size_t n) noexcept {
  if (t_cap == 0 || n <= t_cap) return false;
  t_refused = std::max(t_refused, n);
  return true;
}

void* capped_malloc(void* /*ctx*/, std::size_t n) {
  if (refuse(n)) return nullptr;
  return g_raw.malloc(g_raw.ctx, n);
}

void* capped_calloc(void* /*ctx*/, std::size_t count, std::size_t size) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) n = SIZE_MAX;
  if (refuse(n)) return nullptr;
  return g_raw.calloc(g_raw.ctx, count, size);
}

void* capped_realloc(void* /*ctx*/, void* p, std::size_t n) {
  if (refuse(n)) return nullptr;
  return g_raw.realloc(g_raw.ctx, p, n);
}

void capped_free(void* /*ctx*/, void* p) { g_raw.free(g_raw.ctx, p); }

}  // namespace

AllocationCap::AllocationCap(std::size_t bytes) noexcept
    : bytes_(bytes), outer_bytes_(t_cap), outer_refused_(t_refused) {
  t_cap = bytes;
  t_refused = 0;
}

AllocationCap::~AllocationCap() {
  t_cap = outer_bytes_;
  t_refused = std::max(outer_refused_, t_refused);
}

std::size_t AllocationCap::refused() const noexcept { return t_refused; }

namespace detail {

void install_allocation_cap() {
  PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &g_raw);
  PyMemAllocatorEx capped{nullptr, capped_malloc, capped_calloc, capped_realloc, capped_free};
  PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &capped);
}

}  // namespace detail

}  // namespace vx::python
