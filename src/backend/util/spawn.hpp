#pragma once
// Starting a helper program (the browser, the file manager) that the caller
// does not wait for.
#include <string>
#include <vector>

namespace vx {

// Starts `program` (looked up on PATH) with `args`, standard input from
// /dev/null, and standard output and error to /dev/null when `quiet`. The
// child starts with an empty signal mask, since ours blocks the stop
// signals, and a detached thread reaps it. Returns 0, or the errno of the
// failed start.
[[nodiscard]] int spawn_detached(const std::string& program, const std::vector<std::string>& args, bool quiet);

}  // namespace vx
