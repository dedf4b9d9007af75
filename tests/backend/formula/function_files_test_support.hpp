#pragma once
// Helpers shared by the formula function-library tests.
#include <string>
#include <string_view>

#include <pybind11/eval.h>

#include "backend/formula/function_files.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/formula/safe_builtins.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::formula::testing {

namespace py = pybind11;
using python::object_of;
using python::ref_of;

// The formula built-in tables the function library runs over.
inline PyRef test_safe_builtins() { return builtin_tables().safe_builtins; }
inline PyRef test_python_functions() { return builtin_tables().python_functions; }

inline void configure_for_tests() {
  const BuiltinTables& t = builtin_tables();
  configure_function_library(t.safe_builtins, t.vxn_functions, t.python_functions);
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
