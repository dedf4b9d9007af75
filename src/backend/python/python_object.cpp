#include "backend/python/python_object.hpp"

#include <Python.h>

#include <algorithm>
#include <span>
#include <vector>

#include "backend/core/utf8.hpp"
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

namespace {

// A list, tuple, set or dict (of its own type or a subclass), or a dict's
// keys, values or items: what it holds is searched.
bool is_searched_container(PyObject* object) {
  return PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object) ||
         PyDictKeys_Check(object) || PyDictValues_Check(object) || PyDictItems_Check(object);
}

// What an exception's or a slice's str() shows through their repr(): its
// arguments, its ends. Searched as a container's items are.
std::span<const char* const> shown_parts(PyObject* object) {
  static constexpr const char* kExceptionParts[] = {"args"};
  static constexpr const char* kSliceParts[] = {"start", "stop", "step"};
  if (PyExceptionInstance_Check(object)) return kExceptionParts;
  if (PySlice_Check(object)) return kSliceParts;
  return {};
}

// The first object in `object` that `leaf` takes, as a new reference:
// `object` itself, or, for a list, tuple, set or dict (of its own type or a
// subclass) and a dict's keys, values or items, what it holds, a dict's keys
// before their values, at any depth, and an exception's arguments and a
// slice's ends. Such a container stays a Python object when it is no plain
// list or dict, and its str() shows what it holds by their repr(). `leaf` gives a new reference to an object it takes, null
// for any other. `open` holds the containers being walked, so one that
// holds itself is walked once. With the GIL held.
template <class Leaf>
PyObject* first_held(PyObject* object, std::vector<PyObject*>& open, const Leaf& leaf) {
  if (PyObject* found = leaf(object)) return found;
  const std::span<const char* const> parts = shown_parts(object);
  if (!is_searched_container(object) && parts.empty()) return nullptr;
  const bool dict = PyDict_Check(object);
  if (std::find(open.begin(), open.end(), object) != open.end()) return nullptr;
  // A value nested past the interpreter's recursion limit is refused as
  // Python refuses to print it, instead of overrunning the stack.
  if (Py_EnterRecursiveCall(" while looking inside a value") != 0) throw_python_error();
  struct Leave {
    std::vector<PyObject*>& open;
    ~Leave() {
      open.pop_back();
      Py_LeaveRecursiveCall();
    }
  };
  open.push_back(object);
  const Leave leave{open};
  PyObject* found = nullptr;
  for (const char* part : parts) {
    PyObject* held = PyObject_GetAttrString(object, part);
    if (held == nullptr) {
      PyErr_Clear();
      continue;
    }
    found = first_held(held, open, leaf);
    Py_DECREF(held);
    if (found != nullptr) return found;
  }
  if (!parts.empty()) return nullptr;
  if (dict) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (found == nullptr && PyDict_Next(object, &position, &key, &item)) {
      found = first_held(key, open, leaf);
      if (found == nullptr) found = first_held(item, open, leaf);
    }
    return found;
  }
  PyObject* iterator_object = PyObject_GetIter(object);
  if (iterator_object == nullptr) throw_python_error();
  const py::object iterator = py::reinterpret_steal<py::object>(iterator_object);
  while (found == nullptr) {
    PyObject* next = PyIter_Next(iterator.ptr());
    if (next == nullptr) break;
    // A dict's items are pairs made for the walk: what is found in one is
    // held by a reference of its own, so the pair may go.
    const py::object item = py::reinterpret_steal<py::object>(next);
    found = first_held(item.ptr(), open, leaf);
  }
  if (found == nullptr && PyErr_Occurred() != nullptr) throw_python_error();
  return found;
}

PyObject* taken(PyObject* object) {
  Py_INCREF(object);
  return object;
}

// A str that has no UTF-8 form.
PyObject* lone_surrogate_leaf(PyObject* object) {
  if (!PyUnicode_Check(object)) return nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(object, &size) != nullptr) return nullptr;
  PyErr_Clear();
  return taken(object);
}

// Bytes that are not UTF-8.
PyObject* undecodable_bytes_leaf(PyObject* object) {
  if (!PyBytes_Check(object)) return nullptr;
  const std::string_view data(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  return utf8::is_strict(data) ? nullptr : taken(object);
}

// An iterator (it has a __next__) or a function, method or class: objects
// that are no value.
PyObject* valueless_leaf(PyObject* object) {
  return PyIter_Check(object) != 0 || PyCallable_Check(object) != 0 ? taken(object) : nullptr;
}

PyObject* lone_surrogate_in(PyObject* object, std::vector<PyObject*>& open) {
  return first_held(object, open, lone_surrogate_leaf);
}

}  // namespace

std::optional<std::string> bytes_without_text_in(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto* python = dynamic_cast<const PythonObject*>(value.as_object().get());
  if (python == nullptr) return std::nullopt;
  Gil gil;
  std::vector<PyObject*> open;
  PyObject* found = first_held(python->object().get(), open, undecodable_bytes_leaf);
  if (found == nullptr) return std::nullopt;
  return text_by(PyObject_Repr, py::reinterpret_steal<py::object>(found).ptr());
}

std::optional<std::string> lone_surrogate_text(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto* python = dynamic_cast<const PythonObject*>(value.as_object().get());
  if (python == nullptr) return std::nullopt;
  Gil gil;
  std::vector<PyObject*> open;
  PyObject* object = python->object().get();
  PyObject* found = lone_surrogate_in(object, open);
  if (found == nullptr && !PyUnicode_Check(object) && !is_searched_container(object)) {
    // Any other object is written as its str(), which may hold what the
    // object holds (an exception's one argument) or make such text of its
    // own: that fails too. A str() that fails is left to the writer, which
    // tells it.
    PyObject* shown = PyObject_Str(object);
    if (shown == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    found = lone_surrogate_in(shown, open);
    Py_DECREF(shown);
  }
  if (found == nullptr) return std::nullopt;
  const py::object text = py::reinterpret_steal<py::object>(found);
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (encoded == nullptr) throw_python_error();
  std::string out(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return out;
}

std::optional<Valueless> valueless_in(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto* python = dynamic_cast<const PythonObject*>(value.as_object().get());
  if (python == nullptr) return std::nullopt;
  Gil gil;
  std::vector<PyObject*> open;
  PyObject* found = first_held(python->object().get(), open, valueless_leaf);
  if (found == nullptr) return std::nullopt;
  const py::object held = py::reinterpret_steal<py::object>(found);
  return Valueless{PyIter_Check(held.ptr()) != 0,
                   text_by(+[](PyObject* o) { return PyType_GetName(Py_TYPE(o)); }, held.ptr())};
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
