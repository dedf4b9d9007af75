#pragma once
// Polls a condition until it holds or the time-out passes; true when it
// held. For tests that wait on another process or thread without a signal
// to wait on.
#include <chrono>
#include <functional>
#include <thread>

namespace vx::test {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace vx::test
