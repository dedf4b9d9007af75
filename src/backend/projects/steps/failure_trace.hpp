#pragma once
// The trace a step logs at info level before the error line of a failure it
// handles itself: the Python traceback of an error raised in a formula, else
// the error's kind and message under the usual heading (C++ errors carry no
// call stack).
#include <exception>
#include <string>

namespace vx::projects {

// Call it inside the handler of `e`.
[[nodiscard]] std::string failure_trace(const std::exception& e);

}  // namespace vx::projects
