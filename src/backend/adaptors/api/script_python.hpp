#pragma once
// The Python side of adaptor scripts, for the modules that build and run
// them (script_context, script_loader, action_script): one namespace per
// interpreter holding the data-model classes, ScriptContext, the
// script-facing connection, HTTPResponse, the logger and the loader's own
// Python helpers. Every function expects the caller to hold the GIL.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "backend/adaptors/api/script_context.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/python/pybind.hpp"

namespace vx {
class Logging;
}
namespace vx::projects {
class Execution;
}

namespace vx::adaptors::api::script_python {

namespace py = pybind11;

// The namespace (a dict), made on first use.
[[nodiscard]] const py::dict& runtime();
[[nodiscard]] py::object runtime_item(const char* name);

// The loader's Python helpers, composed into the runtime after the
// context's classes (script_loader.cpp).
[[nodiscard]] const char* loader_source();

// The requests of one script call that are still being sent. When the call
// ends, those it no longer waits for are told to give up, and the call
// waits for them before its connection may go away.
class RequestsInFlight {
 public:
  void begin();
  void end();
  [[nodiscard]] bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
  // Marks the rest abandoned and waits for them, then starts afresh.
  // Call without the GIL.
  void abandon_and_wait();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
  std::atomic<bool> abandoned_{false};
};

// `context.connection`: connection details and variables copied in, and a
// `request` coroutine sending through `connection`.
[[nodiscard]] py::object make_connection(ScriptConnection& connection, std::shared_ptr<RequestsInFlight> in_flight);
// `context.logger`: none without a log.
[[nodiscard]] py::object make_logger(Logging* logger);
// `context.stop_check`: none without a check.
[[nodiscard]] py::object make_stop_check(const StopCheck& stop_check);
// `context.execution`: none without an execution; its
// `shared_artifact_dir()` is the execution's own.
[[nodiscard]] py::object make_execution(const projects::Execution* execution);

}  // namespace vx::adaptors::api::script_python
