#include "backend/python/python_object.hpp"

#include <Python.h>

#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::python {
namespace {

std::string text_by(PyObject* (*function)(PyObject*), PyObject* object) {
  PyObject* text = function(object);
  if (text == nullptr) throw_python_error();
  return utf8_of(py::reinterpret_steal<py::object>(text));
}

}  // namespace

std::string PythonObject::type_name() const {
  Gil gil;
  PyObject* name = PyType_GetName(Py_TYPE(object_.get()));
  if (name == nullptr) throw_python_error();
  return utf8_of(py::reinterpret_steal<py::object>(name));
}

std::string PythonObject::repr() const {
  Gil gil;
  return text_by(PyObject_Repr, object_.get());
}

std::string PythonObject::str() const {
  Gil gil;
  return text_by(PyObject_Str, object_.get());
}

bool PythonObject::equals(const ObjectBase& other) const {
  const auto* python = dynamic_cast<const PythonObject*>(&other);
  if (python == nullptr) return false;
  if (python->object_ == object_) return true;
  Gil gil;
  const int equal = PyObject_RichCompareBool(object_.get(), python->object_.get(), Py_EQ);
  if (equal < 0) throw_python_error();
  return equal == 1;
}

std::size_t PythonObject::hash() const {
  Gil gil;
  const Py_hash_t hash = PyObject_Hash(object_.get());
  if (hash == -1 && PyErr_Occurred()) throw_python_error();
  return static_cast<std::size_t>(hash);
}

bool PythonObject::truthy() const {
  Gil gil;
  const int truth = PyObject_IsTrue(object_.get());
  if (truth < 0) throw_python_error();
  return truth == 1;
}

}  // namespace vx::python
