#include "backend/python/gil.hpp"

#include <Python.h>

#include "backend/python/interpreter.hpp"

namespace vx::python {

Gil::Gil() {
  ensure_started();
  state_ = static_cast<int>(PyGILState_Ensure());
}

Gil::~Gil() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

GilRelease::GilRelease() {
  if (holds_gil()) saved_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  if (saved_ != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(saved_));
}

bool holds_gil() noexcept { return is_started() && PyGILState_Check() != 0; }

}  // namespace vx::python
