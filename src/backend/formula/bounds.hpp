#pragma once
// Bounds on the formulas this process evaluates while it serves requests.
//
// The process has one interpreter, and a formula holds it for as long as it
// computes: pow(10, pow(10, 9)) would hold it for hours and 'a' * 4000000000
// takes gigabytes before anything can stop it, and every other request that
// needs Python waits meanwhile. A run's worker needs no bounds (cancelling
// the run ends its process), so they are off until a process turns them on.
//
// With bounds on, a formula that would make an integer, text or list past
// its bound, or that runs past its time, ends with a ValueError naming the
// bound, and the interpreter is free again at once.
#include <chrono>
#include <cstddef>
#include <string>

#include "backend/core/errors.hpp"

namespace vx::formula {

struct FormulaBounds {
  // Decimal digits of one integer.
  std::size_t max_integer_digits = 1'000'000;
  // Bytes of one text or bytes value, and of any one block of memory the
  // interpreter asks for while a formula runs.
  std::size_t max_value_bytes = 100'000'000;
  // Items of one list, tuple or range.
  std::size_t max_items = 10'000'000;
  // One evaluation's time, from its start.
  std::chrono::milliseconds max_time{10'000};
};

// Turns the bounds on for every formula this process evaluates from now on.
void bound_formulas(const FormulaBounds& bounds = {});
// Turns them off again (for tests that turned them on).
void unbound_formulas();

// A formula reached a bound; the message says which ("pow(10, 1000000000)
// would make an integer of about 1000000001 digits, ...").
class FormulaBoundReached : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace vx::formula
