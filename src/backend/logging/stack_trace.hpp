#pragma once
// The current thread's call stack as text, for the debug line that follows
// an error line in the application log.
#include <string>

namespace vx {

[[nodiscard]] std::string stack_trace();

}  // namespace vx
