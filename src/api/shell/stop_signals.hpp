#pragma once
// SIGINT and SIGTERM taken by one thread of their own with sigwait, so the
// reaction may log and take locks like any code.
#include <functional>

namespace vx::shell {

// Blocks SIGINT and SIGTERM in the calling thread (and so in the threads it
// starts from now on) and calls `on_signal` on a detached thread for each
// one that arrives. A thread that a library started earlier, with every
// signal open, may be handed a stop signal by the kernel: a real handler
// passes it on to that thread, so no stop ends the process unasked.
void take_stop_signals(std::function<void(int signum)> on_signal);

}  // namespace vx::shell
