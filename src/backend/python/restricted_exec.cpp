#include "backend/python/restricted_exec.hpp"

#include <Python.h>

#include <memory>
#include <set>

#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::python {
namespace {

[[noreturn]] void refuse_import(const std::string& message, py::handle name) {
  py::str text = text_of(message);
  PyErr_SetImportError(text.ptr(), name.ptr(), nullptr);
  throw py::error_already_set();
}

// __import__ that lets through the listed top-level modules only. Modules
// that an allowed module imports in turn are not affected: they run with
// their own, complete built-ins.
py::object import_guard(const std::vector<std::string>& allowed) {
  auto allowed_set = std::make_shared<const std::set<std::string, std::less<>>>(allowed.begin(), allowed.end());
  py::object real_import = py::module_::import("builtins").attr("__import__");
  return py::cpp_function(
      [allowed_set, real_import](py::str name, py::object globals, py::object locals, py::object fromlist,
                                 int level) -> py::object {
        if (level > 0) refuse_import("Relative imports are not allowed.", name);
        const std::string full = utf8_of(name);
        const std::string_view top = std::string_view(full).substr(0, full.find('.'));
        if (allowed_set->find(top) == allowed_set->end()) {
          refuse_import("Importing '" + full + "' is not allowed.", name);
        }
        return real_import(name, globals, locals, fromlist, level);
      },
      py::name("__import__"), py::arg("name"), py::arg("globals") = py::none(), py::arg("locals") = py::none(),
      py::arg("fromlist") = py::tuple(), py::arg("level") = 0);
}

py::dict make_namespace(const RestrictedScope& scope) {
  py::dict builtins;
  for (const auto& [name, object] : scope.builtins) builtins[text_of(name)] = object_of(object);
  builtins["__import__"] = scope.allowed_imports ? import_guard(*scope.allowed_imports)
                                                 : py::module_::import("builtins").attr("__import__");
  py::dict ns;
  // Always set: without __builtins__, Python would hand the code the
  // interpreter's complete built-ins.
  ns["__builtins__"] = builtins;
  for (const auto& [name, object] : scope.globals) ns[text_of(name)] = object_of(object);
  return ns;
}

}  // namespace

PyRef restricted_namespace(const RestrictedScope& scope) {
  Gil gil;
  return translate_errors([&] { return ref_of(make_namespace(scope)); });
}

PyRef exec_restricted(std::string_view source, std::string_view filename, const RestrictedScope& scope) {
  Gil gil;
  return translate_errors([&] {
    py::dict ns = make_namespace(scope);
    // compile() rather than Py_CompileString: the source may hold NUL
    // characters, which must fail as Python fails them, not cut the text.
    py::object code = py::module_::import("builtins")
                          .attr("compile")(text_of(source), text_of(filename), "exec", 0, true);
    PyObject* result = PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr());
    if (result == nullptr) throw_python_error();
    Py_DECREF(result);
    return ref_of(ns);
  });
}

}  // namespace vx::python
