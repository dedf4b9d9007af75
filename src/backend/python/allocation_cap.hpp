#pragma once
// A cap on the single blocks of memory the interpreter asks for on one
// thread. Python computes a value in one go once asked ('a' * 4000000000
// allocates its four gigabytes before anything can stop it), so whoever
// evaluates untrusted code inside this process opens a cap around it: a
// block above the cap is refused as the system would refuse it, Python
// raises MemoryError, and the memory is never taken.
//
//   {
//     vx::python::AllocationCap cap(100'000'000);
//     ... Python work ...
//     if (cap.refused() != 0) ... the work asked for more than the cap
//   }
#include <cstddef>

namespace vx::python {

// Open on the thread that creates it, for its lifetime. Caps nest: an inner
// cap applies until it closes, then the outer one again.
class AllocationCap {
 public:
  explicit AllocationCap(std::size_t bytes) noexcept;
  ~AllocationCap();
  AllocationCap(const AllocationCap&) = delete;
  AllocationCap& operator=(const AllocationCap&) = delete;

  [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }
  // The largest block refused on this thread since this cap opened; 0 when
  // none was.
  [[nodiscard]] std::size_t refused() const noexcept;

 private:
  std::size_t bytes_;
  std::size_t outer_bytes_;
  std::size_t outer_refused_;
};

namespace detail {
// Puts the cap's check in front of the interpreter's raw allocator. Called
// once, while the interpreter starts and no other thread uses it.
void install_allocation_cap();
}  // namespace detail

}  // namespace vx::python
