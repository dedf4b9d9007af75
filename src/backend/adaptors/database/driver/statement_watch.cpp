#include "backend/adaptors/database/driver/statement_watch.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::adaptors::database {

struct StatementWatch::Entry {
  // Held while the statement is checked or cancelled, and to end the watch,
  // so a cancel never reaches the statement the session runs next.
  std::mutex mutex;
  Session* session;
  std::function<void()> stop_check;
  std::exception_ptr stopped;
  bool ended = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

namespace {

constexpr auto kInterval = std::chrono::milliseconds(100);

// The process's one watcher. Never destroyed: its thread may still wait
// when the process ends.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher* watcher = new Watcher();
    return *watcher;
  }

  void add(std::shared_ptr<StatementWatch::Entry> entry) {
    std::lock_guard lock(mutex_);
    const bool was_idle = entries_.empty();
    entries_.push_back(std::move(entry));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (was_idle) changed_.notify_all();
  }

  void remove(const StatementWatch::Entry* entry) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e.get() == entry; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !entries_.empty(); });
      // A look every interval while statements run.
      changed_.wait_for(lock, kInterval);
      const std::vector<std::shared_ptr<StatementWatch::Entry>> entries = entries_;
      lock.unlock();
      for (const auto& entry : entries) look_at(*entry);
      lock.lock();
    }
  }

  static void look_at(StatementWatch::Entry& entry) {
    std::lock_guard lock(entry.mutex);
    if (entry.ended || entry.stopped) return;
    // A statement is looked at once it has run for an interval: most end
    // sooner and cost no check at all, and their callers' own checks
    // between statements keep their rhythm.
    if (std::chrono::steady_clock::now() - entry.started < kInterval) return;
    try {
      entry.stop_check();
    } catch (...) {
      entry.stopped = std::current_exception();
      entry.session->cancel();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<StatementWatch::Entry>> entries_;
  bool started_ = false;
};

}  // namespace

StatementWatch::StatementWatch(Session& session, std::function<void()> stop_check)
    : entry_(std::make_shared<Entry>()) {
  entry_->session = &session;
  entry_->stop_check = std::move(stop_check);
  Watcher::get().add(entry_);
}

StatementWatch::~StatementWatch() { (void)stop(); }

std::exception_ptr StatementWatch::stop() {
  if (!entry_) return nullptr;
  Watcher::get().remove(entry_.get());
  std::lock_guard lock(entry_->mutex);
  entry_->ended = true;
  return entry_->stopped;
}

}  // namespace vx::adaptors::database
