#pragma once
// Taking and giving up Python's global interpreter lock (GIL).
//
// The rule every piece of code that touches Python follows:
//
//   Never wait on a C++ lock (mutex, condition variable, future, queue,
//   thread join) while holding the GIL.
//
// Taking the GIL while holding a C++ lock is fine; the reverse order is what
// deadlocks: thread A holds mutex M and waits for the GIL, thread B holds
// the GIL and waits for M. Code that runs with the GIL held and must wait
// for something opens a `GilRelease` around the wait. Native functions
// called from Python (see call.hpp) already run without the GIL.
//
// Keep GIL blocks to Python work; convert a whole chunk of values inside one
// block rather than taking the GIL per value. A thread keeps its Python
// thread state from its first Python work until it ends, so taking the GIL
// again later on the same thread stays cheap.
//
//   {
//     vx::python::Gil gil;
//     ... Python work ...
//   }
namespace vx::python {

// Holds the GIL for its lifetime, starting the interpreter first when this
// is the first Python work of the process. Nested use on one thread is
// allowed and cheap. Throws vx::RuntimeError when the interpreter cannot
// start.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  int state_;  // PyGILState_STATE
};

// Gives the GIL up for its lifetime when the calling thread holds it, and
// takes it back at the end. Without the GIL it does nothing.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  void* saved_ = nullptr;  // PyThreadState*
};

// True when the calling thread holds the GIL.
[[nodiscard]] bool holds_gil() noexcept;

}  // namespace vx::python
