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
namespace vx::filter {
class Query;
}

namespace vx::adaptors::api::script_python {

namespace py = pybind11;

// The namespace (a dict), made on first use.
[[nodiscard]] const py::dict& runtime();
[[nodiscard]] py::object runtime_item(const char* name);

// The loader's Python helpers, composed into the runtime after the
// context's classes (script_loader.cpp).
[[nodiscard]] const char* loader_source();
// `_mask_output(text, masks, whole)` of the loader's helpers
// (script_loader.cpp): UTF-8 bytes masked with the credentials of every
// mask a run made, whole or in part (what to write, what to hold back).
[[nodiscard]] py::object output_masker();

// The uses of one operation call's native parts (requests being sent, log
// lines, stop checks) that are under way. When a run ends, requests it no
// longer waits for are told to give up and the run waits for them; when
// the call ends it is closed, so a context a script kept past its call
// fails cleanly instead of reaching objects that are gone.
class RequestsInFlight {
 public:
  // False once closed.
  [[nodiscard]] bool begin();
  void end();
  [[nodiscard]] bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
  // Marks the rest abandoned and waits for them, then starts afresh.
  // Call without the GIL.
  void abandon_and_wait();
  // Refuses later uses and waits for those under way. Call without the GIL.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
  bool closed_ = false;
  std::atomic<bool> abandoned_{false};
};

// `context.connection`: connection details and variables copied in, and a
// `request` coroutine sending through `connection`; `stop_check` is watched
// by a request the loop thread sends itself.
[[nodiscard]] py::object make_connection(ScriptConnection& connection, std::shared_ptr<RequestsInFlight> in_flight,
                                         const StopCheck& stop_check = {});
// `context.query`: none without a filter, else a Query object of the
// filter's kind (BasicQuery, ..., CombinedStandardQuery) with the
// attributes of its stored form.
[[nodiscard]] py::object make_query(const filter::Query* query);
// `context.logger`: none without a log. Each line has the credentials of
// `connection` masked before it reaches the log (and the console).
[[nodiscard]] py::object make_logger(Logging* logger, const ScriptConnection& connection,
                                     std::shared_ptr<RequestsInFlight> uses);
// `context.stop_check`: none without a check.
[[nodiscard]] py::object make_stop_check(const StopCheck& stop_check, std::shared_ptr<RequestsInFlight> uses);
// `context.execution`: none without an execution; its
// `shared_artifact_dir()` is the execution's own.
[[nodiscard]] py::object make_execution(const projects::Execution* execution,
                                        std::shared_ptr<RequestsInFlight> uses);

}  // namespace vx::adaptors::api::script_python
