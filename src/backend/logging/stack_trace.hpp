#pragma once
// The current thread's call stack as text, for the line that follows an
// error line in a log: a header line, then one frame per line, innermost
// first, each a demangled function name and the offset into it.
#include <string>
#include <string_view>

namespace vx {

inline constexpr std::string_view kStackTraceHeader = "Traceback (most recent call first):";

[[nodiscard]] std::string stack_trace();

// Whether a log message is a call stack made by stack_trace().
[[nodiscard]] bool is_stack_trace(std::string_view message);

}  // namespace vx
