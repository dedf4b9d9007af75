#pragma once
// A one-shot event: set once, never cleared, waited on with a time-out.
// The process's stop signal is one; streams wait on it between polls so a
// stop ends them at once instead of at their next poll.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vx::api::http {

class Event {
 public:
  // Notifies under the lock, so no waiter can return (and perhaps destroy
  // the event) while the notification is still under way.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True when the event is set (now or within `timeout`).
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vx::api::http
