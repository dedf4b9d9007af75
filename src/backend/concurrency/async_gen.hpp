#pragma once
// merge: one pull stream of the items of several sources, pulled
// concurrently by at most `max_concurrency` threads (none or 0: one per
// source). Items come out as soon as a source produces them; the items of
// one source keep their order.
//
//   auto merged = merge(std::move(per_batch_streams), max_threads);
//   while (auto chunk = merged->next()) { ... }
//
// Each producer thread drains one source after another, in argument order,
// so with `max_concurrency` 1 the sources follow each other whole. Items pass
// through one bounded queue (one entry per producer), so a slow consumer
// holds the producers back instead of letting items pile up. A failing
// source counts as ended and the others go on; once every source has ended
// and every item has been delivered, `next()` throws the error of the first
// failing source in argument order. Destroying the merged stream before its
// end cancels the sources being read and joins every producer: when the
// destructor returns, nothing more is pulled from any source.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/concurrency/stream.hpp"

namespace vx {

template <class T>
class MergedStream final : public Stream<T> {
 public:
  MergedStream(std::vector<StreamPtr<T>> generators, std::optional<int> max_concurrency)
      : sources_(std::move(generators)),
        max_concurrency_(max_concurrency.value_or(0)),
        errors_(sources_.size()),
        active_(sources_.size(), false) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (!sources_[i]) {
        throw ValueError("No stream given as source " + std::to_string(i) + " of merge.");
      }
    }
  }

  ~MergedStream() override {
    std::unique_lock lock(mu_);
    shutdown_locked(lock);
  }

  // Nothing is pulled from any source before the first call.
  std::optional<T> next() override {
    std::unique_lock lock(mu_);
    if (ended_) {
      return std::nullopt;
    }
    if (!started_) {
      start_locked();
    }
    for (;;) {
      if (closed_) {
        shutdown_locked(lock);  // items still queued are dropped
        return std::nullopt;
      }
      if (!queue_.empty()) {
        T item = std::move(queue_.front());
        queue_.pop_front();
        room_cv_.notify_one();
        return item;
      }
      if (completed_ == sources_.size()) {
        shutdown_locked(lock);
        for (const auto& error : errors_) {
          if (error) {
            std::rethrow_exception(error);
          }
        }
        return std::nullopt;
      }
      item_cv_.wait(lock);
    }
  }

  // From any thread: stop pulling; a waiting `next()` returns nothing.
  void cancel() noexcept override {
    std::unique_lock lock(mu_);
    close_locked(lock);
  }

 private:
  void start_locked() {
    started_ = true;
    if (max_concurrency_ < 0) {
      ended_ = true;
      throw ValueError("Invalid max_concurrency '" + std::to_string(max_concurrency_) +
                       "' for merge: it must not be negative.");
    }
    std::size_t producers = sources_.size();
    if (max_concurrency_ > 0 && static_cast<std::size_t>(max_concurrency_) < producers) {
      producers = static_cast<std::size_t>(max_concurrency_);
    }
    capacity_ = producers == 0 ? 1 : producers;
    for (std::size_t i = 0; i < producers; ++i) {
      try {
        threads_.emplace_back([this] { produce(); });
      } catch (...) {
        if (threads_.empty()) {
          ended_ = true;
          throw;
        }
        break;  // fewer producers only means less concurrency
      }
    }
  }

  struct Pulled {
    std::optional<T> item;
    std::exception_ptr error;
  };

  static Pulled pull(Stream<T>& source) {
    try {
      return {source.next(), nullptr};
    } catch (...) {
      return {std::nullopt, std::current_exception()};
    }
  }

  // One producer: takes the next source not yet started and drains it, until
  // none is left or the stream is closed.
  void produce() {
    std::unique_lock lock(mu_);
    while (!closed_ && next_source_ < sources_.size()) {
      const std::size_t index = next_source_++;
      Stream<T>& source = *sources_[index];
      active_[index] = true;
      std::exception_ptr error;
      for (;;) {
        lock.unlock();
        Pulled pulled = pull(source);
        lock.lock();
        error = pulled.error;
        if (error || !pulled.item || closed_) {
          break;
        }
        room_cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
        if (closed_) {
          break;
        }
        queue_.push_back(std::move(*pulled.item));
        item_cv_.notify_one();
      }
      active_[index] = false;
      errors_[index] = error;
      ++completed_;
      item_cv_.notify_one();
    }
  }

  // Stops the producers and cancels the sources they are reading, without
  // waiting for them; the lock is held on entry and on return.
  void close_locked(std::unique_lock<std::mutex>& lock) {
    if (closed_) {
      return;
    }
    closed_ = true;
    room_cv_.notify_all();
    item_cv_.notify_all();
    std::vector<Stream<T>*> reading;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (active_[i]) {
        reading.push_back(sources_[i].get());
      }
    }
    lock.unlock();
    for (auto* source : reading) {
      source->cancel();
    }
    lock.lock();
  }

  // Closes the stream and joins every producer.
  void shutdown_locked(std::unique_lock<std::mutex>& lock) {
    ended_ = true;
    close_locked(lock);
    std::vector<std::thread> threads = std::move(threads_);
    lock.unlock();
    for (auto& thread : threads) {
      thread.join();
    }
    lock.lock();
    queue_.clear();
  }

  std::vector<StreamPtr<T>> sources_;
  const int max_concurrency_;

  std::mutex mu_;
  std::condition_variable item_cv_;  // consumer: an item, or a source ended
  std::condition_variable room_cv_;  // producers: room in the queue
  std::deque<T> queue_;
  std::size_t capacity_ = 1;
  std::size_t next_source_ = 0;
  std::size_t completed_ = 0;
  std::vector<std::exception_ptr> errors_;
  std::vector<bool> active_;
  bool started_ = false;
  bool closed_ = false;
  bool ended_ = false;
  std::vector<std::thread> threads_;
};

template <class T>
[[nodiscard]] StreamPtr<T> merge(std::vector<StreamPtr<T>> generators,
                                 std::optional<int> max_concurrency = std::nullopt) {
  return std::make_unique<MergedStream<T>>(std::move(generators), max_concurrency);
}

}  // namespace vx
