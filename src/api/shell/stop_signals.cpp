/*
 * A detached thread takes the stop signals through sigwait, while a process-wide handler forwards
 * those that land on another thread, using the handle and ready flag kept here.
 */
#include "api/shell/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

namespace vx::shell {

namespace {

std::atomic<bool> g_signal_thread_ready{false};
pthread_t g_signal_thread;

void pass_on_stop_signal(int signum) {
  const int saved = errno;
  if (g_signal_thread_ready.load()) pthread_kill(g_signal_thread, signum);
  errno = saved;
}

}  // namespace

void take_stop_signals(std::function<void(int signum)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the thread starts, because it inherits this mask and a forwarded signal must
  // stay pending there until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([set, on_signal = std::move(on_signal)] {
    while (true) {
      int signum = 0;
      if (sigwait(&set, &signum) == 0) on_signal(signum);
    }
  });
  // The handle is stored before the flag, so a handler that sees the flag true reads a complete
  // handle.
  g_signal_thread = waiter.native_handle();
  g_signal_thread_ready = true;
  waiter.detach();
  struct sigaction action {};
  action.sa_handler = pass_on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace vx::shell
