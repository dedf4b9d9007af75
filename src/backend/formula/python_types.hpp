#pragma once
// The Python type objects and helpers the evaluator compares against, looked
// up once per process. The caller holds the GIL.
#include "backend/python/pybind.hpp"

namespace vx::formula {

// Python objects live in these types; pybind11 keeps its own types hidden.
#pragma GCC visibility push(hidden)

namespace py = pybind11;

struct PythonTypes {
  py::object none_type, bool_, int_, float_, str, list, tuple, dict, set, decimal;
  py::object ast_parse, ast_listcomp;
};

[[nodiscard]] const PythonTypes& python_types();

#pragma GCC visibility pop

}  // namespace vx::formula
