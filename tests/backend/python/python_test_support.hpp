#pragma once
// Helpers shared by the Python host tests.
#include <string>
#include <string_view>

#include <pybind11/eval.h>

#include "backend/python/gil.hpp"
#include "backend/python/lookup.hpp"
#include "backend/python/pybind.hpp"
#include "backend/python/restricted_exec.hpp"

namespace vx::python::testing {

// Every built-in of the interpreter, as a table for RestrictedScope.
inline NameTable all_builtins() {
  Gil gil;
  NameTable table;
  py::dict names = py::module_::import("builtins").attr("__dict__");
  for (auto [name, object] : names) table.emplace_back(py::str(name).cast<std::string>(), ref_of(object));
  return table;
}

// Runs `source` with the complete built-ins and the interpreter's own import.
inline PyRef run(std::string_view source, std::string_view filename = "snippet.py") {
  RestrictedScope scope;
  scope.builtins = all_builtins();
  return exec_restricted(source, filename, scope);
}

// The value of `expression` after running `source`, as text (str()).
inline std::string eval_text(std::string_view source, std::string_view expression) {
  PyRef ns = run(std::string(source) + "\n__result__ = str((" + std::string(expression) + "))\n");
  Gil gil;
  return py::str(object_of(ns)["__result__"]).cast<std::string>();
}

}  // namespace vx::python::testing
