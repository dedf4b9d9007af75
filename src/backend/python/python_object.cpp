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

std::optional<std::string> lone_surrogate_text(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto* python = dynamic_cast<const PythonObject*>(value.as_object().get());
  if (python == nullptr) return std::nullopt;
  Gil gil;
  PyObject* object = python->object().get();
  if (!PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(object, &size) != nullptr) return std::nullopt;
  PyErr_Clear();
  PyObject* encoded = PyUnicode_AsEncodedString(object, "utf-8", "surrogatepass");
  if (encoded == nullptr) throw_python_error();
  std::string text(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return text;
}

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
