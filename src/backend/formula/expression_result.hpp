#pragma once
// The result of evaluating a formula or a piece of it, the findings of a
// validation, and the error kinds the evaluator raises. Values and types
// are Python objects; whoever touches them holds the GIL.
#include <memory>
#include <string>

#include "backend/core/errors.hpp"
#include "backend/formula/formula_issue.hpp"
#include "backend/python/pybind.hpp"

namespace vx::formula {


namespace py = pybind11;

// A malformed part list or call raises vx::AssertionError, in both modes.
using vx::AssertionError;

// The evaluation nested deeper than the evaluator allows.
class RecursionLimitExceeded : public RecursionError {
 public:
  RecursionLimitExceeded() : RecursionError("maximum recursion depth exceeded while evaluating a formula") {}
};

// The parts open at once hold more text than one evaluation may: each open
// part keeps its own text's analysis, so a long formula nested deep would
// cost memory in proportion to its depth times its length. The message
// says where, and is the whole failure.
class NestingTooDeep : public RecursionError {
 public:
  using RecursionError::RecursionError;
};

// Python objects live in these types; pybind11 keeps its own types hidden.
#pragma GCC visibility push(hidden)

struct ExpressionResult;

// The values of a comprehension, produced one at a time (evaluation mode).
class ResultSequence {
 public:
  virtual ~ResultSequence() = default;
  // The next element's result; false when there is none left.
  virtual bool next(ExpressionResult& out) = 0;
};

struct ExpressionResult {
  py::object value;  // evaluation mode: the value (None, never null, once built)
  bool valid = true;
  py::object type;  // validation mode: a type object; null means no type
  std::shared_ptr<ResultSequence> sequence;  // a comprehension, not yet expanded

  [[nodiscard]] static ExpressionResult of_value(py::object v) {
    ExpressionResult r;
    r.value = std::move(v);
    return r;
  }
  [[nodiscard]] static ExpressionResult of_type(py::object t, bool valid = true) {
    ExpressionResult r;
    r.valid = valid;
    r.type = std::move(t);
    return r;
  }
  [[nodiscard]] static ExpressionResult invalid() {
    ExpressionResult r;
    r.valid = false;
    return r;
  }
};

#pragma GCC visibility pop

}  // namespace vx::formula
