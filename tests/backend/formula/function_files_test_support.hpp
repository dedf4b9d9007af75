#pragma once
// Helpers shared by the formula function-library tests.
#include <string>
#include <string_view>

#include <pybind11/eval.h>

#include "backend/formula/function_files.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::formula::testing {

namespace py = pybind11;
using python::object_of;
using python::ref_of;

// The built-ins the function library runs over in these tests: the formula
// built-in functions and the exception classes function files use.
inline PyRef test_safe_builtins() {
  python::Gil gil;
  py::module_ b = py::module_::import("builtins");
  py::module_ dt = py::module_::import("datetime");
  py::dict table;
  table["print"] = b.attr("print");
  table["open"] = b.attr("open");
  table["__build_class__"] = b.attr("__build_class__");
  table["__name__"] = "__name__";
  for (const char* name : {"Exception", "ValueError", "TypeError", "KeyError", "IndexError", "ZeroDivisionError",
                           "AttributeError", "NameError", "RuntimeError", "StopIteration"}) {
    table[name] = b.attr(name);
  }
  for (const char* name : {"str", "bool", "int", "float", "abs", "min", "max", "pow", "round", "range", "list",
                           "tuple", "dict", "set", "len", "sum", "zip", "type", "isinstance", "sorted", "reversed",
                           "enumerate", "all", "any", "filter", "map", "next", "iter", "hasattr", "slice", "chr",
                           "ord", "callable", "getattr", "issubclass"}) {
    table[name] = b.attr(name);
  }
  for (const char* name : {"datetime", "date", "time", "timedelta"}) table[name] = dt.attr(name);
  return ref_of(table);
}

// The built-in functions formulas call, in the tests' table order.
inline PyRef test_python_functions() {
  python::Gil gil;
  py::dict all = object_of(test_safe_builtins());
  py::dict out;
  bool started = false;
  for (auto [k, v] : all) {
    if (py::str(k).cast<std::string>() == "str") started = true;
    if (started) out[k] = v;
  }
  return ref_of(out);
}

// Configures the process-wide library once for the test binary.
inline void configure_for_tests() {
  static const bool done = [] {
    PyRef vxn;
    {
      python::Gil gil;
      vxn = ref_of(py::dict());
    }
    configure_function_library(test_safe_builtins(), vxn, test_python_functions());
    return true;
  }();
  (void)done;
}

inline std::shared_ptr<const FunctionEnvironment> test_environment() {
  configure_for_tests();
  auto env = std::make_shared<FunctionEnvironment>();
  env->safe_builtins = test_safe_builtins();
  python::Gil gil;
  env->vxn_functions = ref_of(py::dict());
  env->model_classes = function_file_model_classes();
  return env;
}

// The object `name` after running `source` with the complete built-ins, in
// a module called "snippet". GIL held.
inline py::object define(std::string_view source, const char* name) {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = "snippet";
  ns["Optional"] = py::module_::import("typing").attr("Optional");
  ns["SupportsIndex"] = py::module_::import("typing").attr("SupportsIndex");
  py::exec(py::str(std::string(source)), ns);
  return ns[name];
}

// repr() of a resolved type; "None" for unresolved. GIL held.
inline std::string show(const PyRef& type) {
  if (!type) return "unresolved";
  return py::repr(object_of(type)).cast<std::string>();
}

}  // namespace vx::formula::testing
