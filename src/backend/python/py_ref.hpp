#pragma once
// PyRef: an owned reference to a Python object that C++ code may keep in
// any data structure and drop on any thread.
//
// Python reference counts may only change while the GIL is held, and a C++
// destructor runs wherever the last owner happens to be (a task pool thread,
// a cache being cleared, an exception unwinding). So every operation that
// touches the count takes the GIL itself; moving does not touch it and is
// free. The header stays free of Python.h: holders of Python objects are
// included widely, and CPython's headers are heavy and leak macros.
#include <cstddef>

struct _object;  // CPython's PyObject

namespace vx::python {

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(std::nullptr_t) noexcept {}

  // Takes over a new (owned) reference. Needs no GIL.
  [[nodiscard]] static PyRef steal(_object* object) noexcept;
  // Adds a reference to a borrowed one. The caller must hold the GIL.
  [[nodiscard]] static PyRef borrow(_object* object) noexcept;

  PyRef(const PyRef& other);
  PyRef& operator=(const PyRef& other);
  PyRef(PyRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept;
  ~PyRef();

  [[nodiscard]] _object* get() const noexcept { return object_; }
  // Gives up ownership without touching the count.
  [[nodiscard]] _object* release() noexcept {
    _object* o = object_;
    object_ = nullptr;
    return o;
  }
  void reset() noexcept;
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Identity, as Python's `is`.
  friend bool operator==(const PyRef& a, const PyRef& b) noexcept { return a.object_ == b.object_; }

 private:
  _object* object_ = nullptr;
};

}  // namespace vx::python
