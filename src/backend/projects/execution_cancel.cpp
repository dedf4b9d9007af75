// Cancellation of a run: the stop checks that every long operation makes,
// a user's stop request, and the poller that brings a request from another
// process into the running worker.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/execution_engine/execution_engine.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/stop_cause.hpp"

namespace vx::projects {

struct Execution::Poller {
  CancellationPollerOptions options;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
};

namespace {

// Wakes the waits of every run of the process when any flag is set: stops
// are rare, and a waiting child run must also wake for a flag set above it.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
};

StopSignal& stop_signal() {
  static StopSignal signal;
  return signal;
}

std::atomic<bool>& application_stop() {
  static std::atomic<bool> stopping{false};
  return stopping;
}

struct Chunks {
  std::mutex mutex;
  int in_progress = 0;
  std::function<void()> stop;  // waiting for the chunks in progress
};

Chunks& chunks() {
  // Never destroyed: a chunk may end while the process exits.
  static Chunks* c = new Chunks;
  return *c;
}

}  // namespace

ChunkInProgress::ChunkInProgress() {
  std::lock_guard lock(chunks().mutex);
  ++chunks().in_progress;
}

ChunkInProgress::~ChunkInProgress() {
  std::function<void()> stop;
  {
    std::lock_guard lock(chunks().mutex);
    if (--chunks().in_progress == 0) stop.swap(chunks().stop);
  }
  if (stop) stop();
}

void stop_after_chunks(std::function<void()> stop) {
  {
    std::lock_guard lock(chunks().mutex);
    if (chunks().in_progress > 0) {
      chunks().stop = std::move(stop);
      return;
    }
  }
  stop();
}

void set_application_stopping() noexcept { application_stop().store(true); }

bool application_stopping() noexcept { return application_stop().load(); }

std::string execution_stopped_text() {
  return application_stopping() ? "Execution stopped because the application was closed."
                                : "Execution stopped by user.";
}

std::string execution_cancelled_text() {
  return application_stopping() ? "Execution cancelled because the application was closed."
                                : "Execution cancelled by user.";
}

void Execution::set_stop_flag() noexcept {
  stop_flag_.store(true);
  StopSignal& signal = stop_signal();
  // Taking the mutex orders the store before a waiter's test of the flag, so
  // no waiter misses the wake-up.
  { std::lock_guard lock(signal.mutex); }
  signal.cv.notify_all();
}

bool Execution::wait_for_stop(std::chrono::duration<double> timeout) const {
  auto requested = [this] {
    for (const Execution* run = this; run != nullptr; run = run->parent_) {
      if (run->stop_flag_.load()) return true;
    }
    return false;
  };
  StopSignal& signal = stop_signal();
  std::unique_lock lock(signal.mutex);
  return signal.cv.wait_for(lock, timeout, requested);
}

void Execution::stop_check() const {
  // Any run above this one may have been stopped; the flag of a run two
  // levels up is set by nobody in between, so each check walks the chain.
  if (!stop_flag_.load()) {
    for (const Execution* above = parent_; above != nullptr; above = above->parent_) {
      if (above->stop_flag_.load()) {
        stop_flag_.store(true);
        break;
      }
    }
  }
  if (stop_flag_.load()) throw ExecutionCancelled(execution_stopped_text());
}

std::function<void()> Execution::stop_check_fn() const {
  return [self = shared_from_this()] { self->stop_check(); };
}

void Execution::stop() {
  set_stop_flag();
  {
    auto l = lock();
    if (is_final(status_)) return;
    status_ = ExecutionStatus::CANCELLING;
  }
  if (parent_ == nullptr) {
    try {
      execution_engine::request_cancel(execution_path_.value_or(""), flow_run_id());
    } catch (const std::exception& e) {
      logger.warning(std::string("Failed to signal cancellation: ") + e.what());
    }
  }
  get_logger().info("Execution stopped by user.");
}

bool Execution::stop_requested() const {
  std::function<bool(const std::string&, const std::optional<std::string>&)> check;
  {
    auto l = lock();
    check = stop_request_check_;
  }
  const std::string path = execution_path_.value_or("");
  if (!check) {
    // A record that never ran a poller (a test's, say) has a flag only in
    // a folder of its own.
    if (path.empty()) return false;
    check = execution_engine::check_cancel;
  }
  return check(path, flow_run_id());
}

void Execution::take_stop_request() {
  std::lock_guard guard(stop_request_mutex_);
  // Taken already, or stopped for another reason (a step's failure keeps
  // its FAILED).
  if (stop_flag_.load()) return;
  Logging& log = get_logger();
  Logging::Scope scope(log);
  log.info("Detected cancellation request");
  set_stop_flag();
  set_status(ExecutionStatus::CANCELLING);
}

void Execution::ask_for_stop_request() {
  Execution* top = this;
  while (top->parent_ != nullptr) top = top->parent_;
  if (!top->stop_flag_.load()) {
    try {
      if (top->stop_requested()) top->take_stop_request();
    } catch (const std::exception& e) {
      logger.debug(std::string("Could not check cancellation state: ") + e.what());
    }
  }
  // This record follows the runs above it, as its stop checks would.
  for (const Execution* above = parent_; above != nullptr && !stop_flag_.load(); above = above->parent_) {
    if (above->stop_flag_.load()) stop_flag_.store(true);
  }
}

void Execution::sync_prefect_status() const {
  execution_engine::sync_execution_status(flow_run_id(), projects::to_string(status()), error_message(),
                                          duration_seconds());
}

void Execution::start_cancellation_poller(CancellationPollerOptions options) {
  stop_cancellation_poller();
  if (!options.check) options.check = execution_engine::check_cancel;
  if (!options.wait) {
    options.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      std::chrono::duration<double> interval, const std::function<bool()>& stopping) {
      cv.wait_for(lock, interval, stopping);
    };
  }
  {
    auto l = lock();
    stop_request_check_ = options.check;
  }
  auto poller = std::make_unique<Poller>();
  poller->options = std::move(options);
  Poller& p = *poller;
  poller_ = std::move(poller);
  p.thread = std::thread([this, &p] { poll_cancellation(p); });
}

void Execution::stop_cancellation_poller() {
  if (!poller_) return;
  {
    std::lock_guard lock(poller_->mutex);
    poller_->stopping = true;
  }
  poller_->cv.notify_all();
  if (poller_->thread.joinable()) poller_->thread.join();
  poller_.reset();
}

Execution::Execution() : mutex_(std::make_shared<std::recursive_mutex>()) {}

Execution::~Execution() { stop_cancellation_poller(); }

void Execution::poll_cancellation(Poller& p) {
  auto stopping = [&p] {
    std::lock_guard lock(p.mutex);
    return p.stopping;
  };
  while (!stop_flag_.load() && !stopping()) {
    try {
      const bool requested = p.options.check(execution_path_.value_or(""), flow_run_id());
      // Stopped while the check ran: its answer no longer matters.
      if (stopping()) return;
      if (requested) {
        take_stop_request();
        return;
      }
    } catch (const std::exception& e) {
      logger.debug(std::string("Could not check cancellation state: ") + e.what());
    }
    std::unique_lock lock(p.mutex);
    p.options.wait(lock, p.cv, p.options.interval, [&p] { return p.stopping; });
    if (p.stopping) return;
  }
}

}  // namespace vx::projects
