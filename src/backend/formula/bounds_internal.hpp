#pragma once
// The evaluator's side of the bounds (bounds.hpp). Everything here runs with
// the GIL held.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "backend/formula/bounds.hpp"
#include "backend/python/allocation_cap.hpp"
#include "backend/python/pybind.hpp"

namespace vx::formula::bounds {

#pragma GCC visibility push(hidden)

namespace py = pybind11;

// Open around one evaluation of a formula. Only the outermost one on a
// thread counts (a formula function may evaluate formulas of its own); it
// does nothing while the bounds are off.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // What ended the evaluation when it was a bound that Python itself ran
  // into (a block of memory refused, the time checked inside Python code);
  // empty otherwise. Read it while handling the evaluation's error.
  [[nodiscard]] std::optional<std::string> reached() const;
  // True for the scope that counts (the outermost, with bounds on).
  [[nodiscard]] bool owner() const noexcept { return state_ != nullptr; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Throws FormulaBoundReached when the time of the evaluation on this thread
// has run out. Cheap: the clock is read every few calls.
void check_time();

// Before "*" is applied to two values: throws
// FormulaBoundReached when the result would be past a bound.
void check_product(py::handle left, py::handle right);

// Before and after a call of a built-in function or method.
void check_call(py::handle function, py::handle args, py::handle kwargs);
void check_result(py::handle result);

#pragma GCC visibility pop

}  // namespace vx::formula::bounds
