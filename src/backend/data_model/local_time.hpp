#pragma once
// The computer's local wall-clock time as a naive date-time, the form in
// which reports and samples show "now".
#include <chrono>

#include "backend/core/temporal.hpp"

namespace vx {

[[nodiscard]] DateTime local_datetime(std::chrono::system_clock::time_point tp);
[[nodiscard]] inline DateTime local_now() { return local_datetime(std::chrono::system_clock::now()); }

}  // namespace vx
