#include "backend/python/py_ref.hpp"

#include <Python.h>

#include "backend/python/pybind.hpp"

namespace vx::python {
namespace {

// Reference counts change only under the GIL. Once the process exits,
// counts are left alone: a thread may still sit in Python, and waiting for
// it from an exit handler could hang the exit. The interpreter is never
// finalised, so leaving them is harmless.
void add_ref(PyObject* object) noexcept {
  if (object == nullptr || detail::process_exiting()) return;
  detail::keep_thread_state();
  PyGILState_STATE state = PyGILState_Ensure();
  Py_INCREF(object);
  PyGILState_Release(state);
}

void drop_ref(PyObject* object) noexcept {
  if (object == nullptr || detail::process_exiting()) return;
  detail::keep_thread_state();
  PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(object);
  PyGILState_Release(state);
}

}  // namespace

PyRef PyRef::steal(PyObject* object) noexcept {
  PyRef ref;
  ref.object_ = object;
  return ref;
}

PyRef PyRef::borrow(PyObject* object) noexcept {
  Py_XINCREF(object);
  return steal(object);
}

PyRef::PyRef(const PyRef& other) : object_(other.object_) { add_ref(object_); }

PyRef& PyRef::operator=(const PyRef& other) {
  if (this != &other) {
    add_ref(other.object_);
    PyObject* old = object_;
    object_ = other.object_;
    drop_ref(old);
  }
  return *this;
}

PyRef& PyRef::operator=(PyRef&& other) noexcept {
  if (this != &other) {
    PyObject* old = object_;
    object_ = other.object_;
    other.object_ = nullptr;
    drop_ref(old);
  }
  return *this;
}

PyRef::~PyRef() { drop_ref(object_); }

void PyRef::reset() noexcept {
  PyObject* old = object_;
  object_ = nullptr;
  drop_ref(old);
}

}  // namespace vx::python
