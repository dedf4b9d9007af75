#include "backend/projects/steps/failure_trace.hpp"

#include "backend/concurrency/async_task.hpp"
#include "backend/python/python_error.hpp"

namespace vx::projects {

std::string failure_trace(const std::exception& e) {
  static const std::string heading = "Traceback (most recent call last):\n";
  std::string trace;
  if (const auto* info = python::python_error_info(e)) {
    trace = info->traceback();
    while (!trace.empty() && trace.back() == '\n') trace.pop_back();
  } else {
    trace = detail::error_trace(std::current_exception());
  }
  // An error raised with no Python frames has no heading of its own.
  return trace.rfind(heading, 0) == 0 ? trace : heading + trace;
}

}  // namespace vx::projects
