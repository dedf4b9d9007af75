#pragma once
// Helpers of the formula tests: variables written as a Python dict literal,
// results compared by their Python repr, errors by kind and text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <pybind11/eval.h>

#include "backend/formula/evaluation.hpp"
#include "backend/formula/expression.hpp"
#include "backend/python/conversion.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::formula::testing {

namespace py = pybind11;

// Variables from a Python dict literal; Decimal, datetime, date, time and
// timedelta are known names there.
inline ValueMap variables(std::string_view python_dict) {
  if (python_dict.empty()) return {};
  python::Gil gil;
  py::dict ns;
  py::exec("from decimal import Decimal\nfrom datetime import datetime, date, time, timedelta\n", ns);
  py::object d = py::eval(std::string(python_dict), ns);
  return python::from_py(d).as_map();
}

inline std::string repr_of(const python::PyRef& value) {
  python::Gil gil;
  return py::repr(python::object_of(value)).cast<std::string>();
}

// "repr" of the value, or "!<Kind>: <message>" for an error.
inline std::string outcome(const std::string& formula, const ValueMap& vars, const FormulaRecord* record = nullptr) {
  try {
    Expression e(formula);
    return repr_of(e.evaluate_python(record, &vars));
  } catch (const vx::Error& err) {
    return std::string("!") + err.kind() + ": " + err.what();
  }
}

// Validation of `formula` straight through the evaluator: "<type name>",
// "-" (no type) or "invalid", then " | key|message" for each issue;
// "!Kind: message" when validation raises.
// Internal linkage: the lambda below captures types of hidden visibility.
[[maybe_unused]] static std::string validated(const std::string& formula, const ValueMap& vars) {
  python::Gil gil;
  std::vector<FormulaIssue> issues;
  std::string out;
  try {
    Scope scope(&vars, nullptr);
    Evaluation evaluation(formula, nullptr, true, &issues);
    ExpressionResult r = python::translate_errors([&] { return evaluation.evaluate_recursive(formula, scope); });
    out = !r.valid ? "invalid" : !r.type ? "-" : r.type.attr("__name__").cast<std::string>();
  } catch (const vx::Error& e) {
    return std::string("!") + e.kind() + ": " + e.what();
  }
  for (const auto& i : issues) out += " | " + i.key.value_or("") + "|" + i.message;
  return out;
}

// `expected` may hold "{e}", standing for "Error evaluating expression '<formula>' - ".
inline std::string expand(const std::string& expected, const std::string& formula) {
  std::string out = expected;
  const std::string prefix = "Error evaluating expression '" + formula + "' - ";
  for (std::size_t at; (at = out.find("{e}")) != std::string::npos;) out.replace(at, 3, prefix);
  return out;
}

}  // namespace vx::formula::testing
