#pragma once
// Tools for tests that control how threads interleave. Waits carry a long
// guard so that a broken interleaving fails the test instead of hanging it;
// the guard is never what a test relies on to pass.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vx::test {

inline constexpr std::chrono::seconds kHangGuard{30};

// A door that opens once and stays open.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when the gate did not open within the hang guard.
  [[nodiscard]] bool wait() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return open_; });
  }
  [[nodiscard]] bool is_open() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

// A count that threads change and others wait on; it also remembers the
// highest value it reached (items in progress at once, for example).
class Tally {
 public:
  int add(int delta = 1) {
    int now = 0;
    {
      std::lock_guard lock(mu_);
      now = value_ += delta;
      peak_ = std::max(peak_, value_);
    }
    cv_.notify_all();
    return now;
  }
  [[nodiscard]] int value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  [[nodiscard]] int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  // False when the count did not reach `n` within the hang guard.
  [[nodiscard]] bool wait_for_at_least(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return value_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int value_ = 0;
  int peak_ = 0;
};

// Collects log lines from any thread.
class LogLines {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  [[nodiscard]] bool contains(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vx::test
