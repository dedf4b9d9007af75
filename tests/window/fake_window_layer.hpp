#pragma once
// A web-view layer without a display: windows are records, events are fired
// by the test, scripts are answered by a function the test gives. The
// layer's loop (`start`) waits until no window is left, as the real one does.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "window/window_layer.hpp"

namespace vx::testing {

using window::ScriptError;
using window::WindowEvents;
using window::WindowOptions;

// What happened, in order, across windows and services.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  [[nodiscard]] std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  [[nodiscard]] size_t count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeLayer;

class FakeWindow : public window::WebWindow {
 public:
  FakeWindow(FakeLayer& layer, WindowOptions options, WindowEvents events, std::string name, Journal& journal)
      : options(std::move(options)), events(std::move(events)), layer_(layer), name_(std::move(name)),
        journal_(journal) {}

  std::string evaluate_js(const std::string& script) override;
  void destroy() override;
  // Closes without asking `closing` (the layer's stop).
  void close_now();

  // The user closes the window (its close button): asks `closing` first.
  void user_close() { destroy(); }
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  [[nodiscard]] std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  // The page's answer to a script; "null" when unset. May throw ScriptError.
  void answer_with(std::function<std::string(const std::string&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  const WindowOptions options;
  const WindowEvents events;

 private:
  FakeLayer& layer_;
  const std::string name_;
  Journal& journal_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::string> scripts_;
  std::function<std::string(const std::string&)> answer_;
};

class FakeLayer : public window::WindowLayer {
 public:
  explicit FakeLayer(Journal& journal) : journal_(journal) {}

  std::shared_ptr<window::WebWindow> create_window(const WindowOptions& options, WindowEvents events) override {
    std::lock_guard lock(mutex_);
    if (ended_ || stopping_) throw ScriptError("the window loop has ended");
    const std::string name = windows_.empty() ? "splash" : "main";
    auto w = std::make_shared<FakeWindow>(*this, options, std::move(events), name, journal_);
    windows_.push_back(w);
    ++open_;
    journal_.add("create " + name);
    changed_.notify_all();
    return w;
  }

  void start(const std::filesystem::path& storage_path, const std::optional<std::filesystem::path>& icon,
             bool private_mode) override {
    std::unique_lock lock(mutex_);
    storage_path_ = storage_path;
    icon_ = icon;
    private_mode_ = private_mode;
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ == 0; });
    ended_ = true;
  }

  // Closes what is open without asking, as the real layer does.
  void stop() override {
    std::vector<std::shared_ptr<FakeWindow>> open;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      stopping_ = true;
      open = windows_;
    }
    journal_.add("stop");
    for (auto& w : open) w->close_now();
  }
  [[nodiscard]] bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void window_closed() {
    std::lock_guard lock(mutex_);
    --open_;
    changed_.notify_all();
  }

  // The n-th window created (0: splash, 1: main), waiting for it a while.
  std::shared_ptr<FakeWindow> window(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return windows_.size() > n && started_; });
    return windows_.size() > n ? windows_[n] : nullptr;
  }
  [[nodiscard]] size_t window_count() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
  }
  [[nodiscard]] std::filesystem::path storage_path() const {
    std::lock_guard lock(mutex_);
    return storage_path_;
  }
  [[nodiscard]] std::optional<std::filesystem::path> icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
  }
  [[nodiscard]] bool private_mode() const {
    std::lock_guard lock(mutex_);
    return private_mode_;
  }
  // Ends the loop whatever is open (a failed test must not hang).
  void end_loop() {
    std::lock_guard lock(mutex_);
    open_ = 0;
    changed_.notify_all();
  }

 private:
  Journal& journal_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  int open_ = 0;
  bool started_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  std::filesystem::path storage_path_;
  std::optional<std::filesystem::path> icon_;
  bool private_mode_ = true;
};

inline std::string FakeWindow::evaluate_js(const std::string& script) {
  std::function<std::string(const std::string&)> answer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw ScriptError("the window is closed");
    scripts_.push_back(script);
    answer = answer_;
  }
  const std::string status_prefix = "document.getElementById('status').textContent = '";
  if (script.starts_with(status_prefix)) {
    journal_.add("status " + script.substr(status_prefix.size(), script.size() - status_prefix.size() - 1));
  } else if (script.find("Failed to start") != std::string::npos) {
    journal_.add("error on " + name_);
  } else {
    journal_.add("eval " + name_ + ": " + script);
  }
  return answer ? answer(script) : "null";
}

inline void FakeWindow::destroy() {
  if (events.closing && !events.closing()) {
    journal_.add("close refused " + name_);
    return;
  }
  close_now();
}

inline void FakeWindow::close_now() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  journal_.add("closed " + name_);
  if (events.closed) events.closed();
  layer_.window_closed();
}

// Threads started as "daemons" by the code under test, joined by the test.
class DaemonThreads {
 public:
  ~DaemonThreads() { join(); }
  void spawn(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
  }
  // Until none is left: a daemon may start another.
  void join() {
    while (true) {
      std::vector<std::thread> mine;
      {
        std::lock_guard lock(mutex_);
        mine.swap(threads_);
      }
      if (mine.empty()) return;
      for (auto& t : mine) t.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace vx::testing
