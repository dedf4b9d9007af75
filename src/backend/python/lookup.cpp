/*
 * Each lookup takes the GIL, runs the Python call inside translate_errors and hands back an owned
 * PyRef.
 */
#include "backend/python/lookup.hpp"

#include <Python.h>

#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::python {

PyRef import_module(std::string_view name) {
  Gil gil;
  return translate_errors([&] { return ref_of(py::module_::import(std::string(name).c_str())); });
}

PyRef get_attr(const PyRef& object, std::string_view name) {
  Gil gil;
  return translate_errors([&] { return ref_of(object_of(object).attr(text_of(name))); });
}

PyRef get_item(const PyRef& mapping, std::string_view key) {
  Gil gil;
  return translate_errors([&] {
    py::str text = text_of(key);
    if (PyDict_Check(mapping.get())) {
      // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup, so
      // the error indicator tells them apart. The result is borrowed, hence borrow().
      PyObject* found = PyDict_GetItemWithError(mapping.get(), text.ptr());
      if (found == nullptr && PyErr_Occurred()) throw_python_error();
      return PyRef::borrow(found);
    }
    PyObject* found = PyObject_GetItem(mapping.get(), text.ptr());
    if (found == nullptr) {
      // For other mappings a KeyError means absent and becomes an empty PyRef.
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_python_error();
      PyErr_Clear();
    }
    return PyRef::steal(found);
  });
}

PyRef builtin(std::string_view name) { return get_attr(import_module("builtins"), name); }

}  // namespace vx::python
