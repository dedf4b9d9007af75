#include "backend/python/gil.hpp"

#include <Python.h>

#include "backend/python/interpreter.hpp"
#include "backend/python/pybind.hpp"

namespace vx::python {
namespace {

// Python gives each thread a thread state. PyGILState_Ensure makes one when
// the thread has none and PyGILState_Release drops it again when the
// outermost hold ends, which costs about 10 microseconds each time: a pool
// thread that calls into Python per record, or drops references, would pay
// that per call. So a thread keeps its state from its first use until it
// ends.
class ThreadStateKeeper {
 public:
  ThreadStateKeeper() {
    PyGILState_Ensure();  // makes the state, and holds it until the thread ends
    PyEval_SaveThread();
  }
  ~ThreadStateKeeper() {
    if (detail::process_exiting()) return;  // the process goes; leave Python alone
    PyEval_RestoreThread(PyGILState_GetThisThreadState());
    PyGILState_Release(PyGILState_UNLOCKED);  // last hold: drops the state and the GIL
  }
  ThreadStateKeeper(const ThreadStateKeeper&) = delete;
  ThreadStateKeeper& operator=(const ThreadStateKeeper&) = delete;
};

thread_local bool t_state_kept = false;

}  // namespace

namespace detail {

void keep_thread_state() {
  if (t_state_kept) return;
  t_state_kept = true;
  // The thread that started Python has its state already, and so does a
  // thread that is inside Python some other way.
  if (PyGILState_GetThisThreadState() != nullptr) return;
  thread_local ThreadStateKeeper keeper;
}

}  // namespace detail

Gil::Gil() {
  ensure_started();
  detail::keep_thread_state();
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
