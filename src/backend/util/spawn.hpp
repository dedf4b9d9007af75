#pragma once
// Starting child programs: helpers the caller does not wait for (the
// browser, the file manager), and children run to their end with their
// output captured (user scripts).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vx {

// Starts `program` (looked up on PATH) with `args`, standard input from
// /dev/null, and standard output and error to /dev/null when `quiet`. The
// child starts with an empty signal mask, since ours blocks the stop
// signals, and a detached thread reaps it. Returns 0, or the errno of the
// failed start.
[[nodiscard]] int spawn_detached(const std::string& program, const std::vector<std::string>& args, bool quiet);

// A child run to its end with both output streams captured.
struct CaptureOptions {
  std::vector<std::string> argv;         // argv[0] is run as given: no PATH lookup
  std::vector<std::string> environment;  // "NAME=value": the child's whole environment
  std::filesystem::path working_directory;  // empty: ours
  std::chrono::milliseconds timeout{0};  // the time limit (0: killed at once)
  std::size_t capture_limit = std::numeric_limits<std::size_t>::max();  // bytes kept per stream
  // Called every ~100 ms while waiting. Whatever it throws ends the wait:
  // the child's process group is killed and reaped, then the exception goes
  // on to the caller.
  std::function<void()> stop_check;
};

struct CapturedStream {
  std::string data;              // the first `capture_limit` bytes
  std::uint64_t total_bytes = 0; // everything the child wrote
};

struct CapturedProcess {
  int returncode = -1;  // exit status; minus the signal number; -1 when unknown
  bool timed_out = false;
  CapturedStream out;
  CapturedStream err;
};

// Starts the child (vfork, then exec) in a process group of its own, with an
// empty signal mask, killed should this thread die first, standard input
// inherited, standard output and error to pipes and every other descriptor
// closed. Waits until it has exited and both pipes are at their end.
//
// At the time limit the whole group gets SIGKILL, so helpers the child
// started in its group die with it; the child is reaped and the pipes are
// read at most a second more (a process in another session may hold them
// open), then `timed_out` is set. Throws vx::OSError when the child cannot
// be started (the program is missing, the folder cannot be entered).
[[nodiscard]] CapturedProcess run_captured(const CaptureOptions& options);

// In a child between fork and exec: every handled signal, SIGPIPE and
// SIGXFSZ back to their defaults and nothing blocked, as a freshly started
// program expects (our threads block the stop signals). Async-signal-safe.
void reset_signals_for_exec() noexcept;

}  // namespace vx
