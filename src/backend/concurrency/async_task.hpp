#pragma once
// AsyncTask: an ordered parallel map over a bounded set of worker threads.
//
// A pool applies one task function to every item of its input (a vector, a
// pull stream, or another pool) with at most `workers` calls in progress at
// once, and hands the results to its consumer one at a time and in input
// order: a slow item holds back the delivery, never the execution, of the
// items behind it. The pool is itself a pull stream, so pools chain.
//
//   AsyncTask<Record, Record> insert(
//       [&](Record r) { return AsyncResponse<Record>{target.insert(std::move(r))}; },
//       std::move(records), max_threads, {.stop_check = stop_check, .max_size = 8});
//   while (auto written = insert.next()) { ... }   // or insert.all()
//
// Three bounds keep memory flat on long inputs:
//  - at most `workers` task functions run at once (one thread each, started
//    only as items arrive, so a pool over three items costs three threads; a
//    stream input adds one thread that reads it);
//  - items are taken from the input only while fewer than `max_size` + 2
//    (3 for a stream with `max_size` 0) are taken and not yet released by the
//    consumer; a vector, or an upstream pool, with `max_size` 0 is taken
//    whole, as it comes;
//  - with `max_size` N > 0 at most N items have started their task function
//    without their value having been consumed (in a chain: without the
//    downstream pool having finished them).
//
// The task function is called concurrently from the worker threads. It takes
// the item, and optionally a std::stop_token that is signalled when the pool
// is force-stopped or its consumer goes away; a long task should watch it.
// It returns an AsyncResponse (its `break_flag` ends the intake of further
// items once the consumer has taken the value and asks for the next), or an
// empty optional to deliver nothing for the item.
//
// `stop_check` is called on a worker thread before each item; it signals a
// stop by throwing, which force-stops the pool and later reaches the
// consumer. The first failing item in input order fails the consumer's
// `next()`, after the values of every earlier item; an error of the input
// stream reaches the consumer after the values of the items taken before it.
// Threads are always joined before `next()` reports the end or an error, and
// by the destructor when the consumer stops early.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/concurrency/stream.hpp"

namespace vx {

template <class T>
struct AsyncResponse {
  T value{};
  bool break_flag = false;
};

// Signals a stop by throwing; what it returns is ignored. Called from worker
// threads, so it must be safe to call concurrently (read an atomic flag).
using StopCheck = std::function<void()>;
// Receives every message of a pool (debug level). Called from any thread.
using PoolLogger = std::function<void(const std::string&)>;

struct AsyncTaskOptions {
  StopCheck stop_check{};
  std::size_t max_size = 0;  // 0: no bound on output slots
  PoolLogger logger{};       // none: messages are dropped
  std::string target_name = "task";
};

namespace detail {

// `workers`, checked: none becomes 1; zero or less throws ValueError.
[[nodiscard]] int checked_worker_count(std::optional<int> workers, const std::string& target_name);
// The two log lines of a failing item: the error's message, then its kind and
// message (C++ exceptions carry no stack to show).
[[nodiscard]] std::string error_message(const std::exception_ptr& error);
[[nodiscard]] std::string error_trace(const std::exception_ptr& error);

// A pause for spin-waiting that leaves the core to a sibling hyper-thread.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// A mutex that tries for a moment before it sleeps. The pool's critical
// sections are a few instructions long, and a thread put to sleep on a busy
// lock costs a wake-up that is far dearer than the wait it saves.
class SpinMutex {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mu_.try_lock()) {
        return;
      }
      cpu_relax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kTries = 200;
  std::mutex mu_;
};

// How a downstream pool reaches its upstream: it frees the upstream's output
// slots itself, once it has finished the items, rather than on delivery.
class PoolChainLink {
 public:
  virtual void attach_downstream() = 0;
  virtual void release_output_slot() = 0;

 protected:
  ~PoolChainLink() = default;
};

}  // namespace detail

template <class In, class Out>
class AsyncTask final : public Stream<Out>, public detail::PoolChainLink {
 public:
  using Response = AsyncResponse<Out>;
  using Result = std::optional<Response>;

  template <class F>
  AsyncTask(F&& task_function, std::vector<In> arguments, std::optional<int> workers,
            AsyncTaskOptions options = {})
      : AsyncTask(wrap(std::forward<F>(task_function)), workers, std::move(options)) {
    items_ = std::move(arguments);
    has_items_ = true;
    // The whole vector is already in memory, so with no bound every item is
    // taken at once.
    window_cap_ = max_size_ == 0 ? 0 : max_size_ + 2;
  }

  template <class F>
  AsyncTask(F&& task_function, StreamPtr<In> arguments, std::optional<int> workers,
            AsyncTaskOptions options = {})
      : AsyncTask(wrap(std::forward<F>(task_function)), workers, std::move(options)) {
    if (!arguments) {
      throw ValueError("No input given for async task " + target_name_ + ".");
    }
    input_ = std::shared_ptr<Stream<In>>(std::move(arguments));
    upstream_ = dynamic_cast<detail::PoolChainLink*>(input_.get());
    if (upstream_ != nullptr) {
      upstream_->attach_downstream();
    }
    // An upstream pool bounds itself; any other stream may be endless, so
    // without a bound we still read at most three items ahead.
    const bool finite = upstream_ != nullptr;
    window_cap_ = max_size_ == 0 ? (finite ? 0 : 3) : max_size_ + 2;
  }

  ~AsyncTask() override {
    std::unique_lock lock(mu_);
    finish_locked(lock);
  }

  // The next value in input order, or nothing at the end. The first call
  // starts the run; a pool serves one run.
  std::optional<Out> next() override {
    std::unique_lock lock(mu_);
    if (finished_) {
      return std::nullopt;
    }
    if (!started_) {
      start_locked();
    }
    if (front_delivered_) {
      release_front_locked(lock);
    }
    for (;;) {
      if (break_flag_) {
        return end_locked(lock, nullptr);
      }
      if (!window_.empty()) {
        Slot& front = window_.front();
        if (front.state == SlotState::Done) {
          front_delivered_ = true;
          Out value = std::move(*front.value);
          front.value.reset();
          return value;
        }
        if (front.state == SlotState::Empty) {
          pop_front_locked();
          continue;
        }
        if (front.state == SlotState::Failed) {
          return end_locked(lock, front.error);
        }
      } else if (populated_) {
        return end_locked(lock, nullptr);
      }
      await_locked(lock, consumer_wait_, [&] { return consumer_ready_locked(); });
    }
  }

  // Starts the run before the first next(), so that the first items are
  // worked on while the caller does something else first.
  void start() {
    std::lock_guard lock(mu_);
    if (!started_ && !finished_) start_locked();
  }

  // A downstream pool or merge calls this when it stops reading us.
  void cancel() noexcept override { force_stop(); }

  // Every value, in input order.
  [[nodiscard]] std::vector<Out> all() { return collect(*this); }

  // Gentle stop: take no further items; the ones already taken are still
  // delivered.
  void stop() {
    std::shared_ptr<Stream<In>> input;
    {
      std::lock_guard lock(mu_);
      input = stop_locked();
    }
    if (input) {
      input->cancel();
    }
  }

  // Forced stop: take no further items and deliver nothing more; running
  // tasks see their stop token signalled.
  void force_stop() {
    std::shared_ptr<Stream<In>> input;
    {
      std::lock_guard lock(mu_);
      input = force_stop_locked();
    }
    if (input) {
      input->cancel();
    }
  }

  [[nodiscard]] bool is_stopping() const {
    std::lock_guard lock(mu_);
    return stop_populating_ || break_flag_;
  }

  [[nodiscard]] const std::string& target_name() const noexcept { return target_name_; }
  [[nodiscard]] int workers() const noexcept { return workers_; }
  [[nodiscard]] std::size_t max_size() const noexcept { return max_size_; }

  void attach_downstream() override {
    std::lock_guard lock(mu_);
    auto_free_queue_ = false;
  }

  void release_output_slot() override {
    std::lock_guard lock(mu_);
    if (max_size_ > 0 && outstanding_ > 0) {
      free_output_slot_locked();
    }
  }

 private:
  using TaskFn = std::function<Result(In, std::stop_token)>;

  enum class SlotState : std::uint8_t { Waiting, Running, Done, Empty, Failed };

  // One taken item, from intake until the consumer has moved past it.
  struct Slot {
    explicit Slot(In taken) : item(std::move(taken)) {}

    std::optional<In> item;
    SlotState state = SlotState::Waiting;
    std::optional<Out> value;
    bool break_after = false;
    std::exception_ptr error;
  };

  AsyncTask(TaskFn task_function, std::optional<int> workers, AsyncTaskOptions options)
      : task_function_(std::move(task_function)),
        stop_check_(std::move(options.stop_check)),
        logger_(std::move(options.logger)),
        target_name_(std::move(options.target_name)),
        workers_(detail::checked_worker_count(workers, target_name_)),
        max_size_(options.max_size) {}

  template <class F>
  static TaskFn wrap(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_invocable_v<const Fn&, In, std::stop_token>) {
      return [fn = Fn(std::forward<F>(f))](In item, std::stop_token token) -> Result {
        return fn(std::move(item), std::move(token));
      };
    } else {
      static_assert(std::is_invocable_v<const Fn&, In>,
                    "the task function takes the item (and optionally a std::stop_token)");
      return [fn = Fn(std::forward<F>(f))](In item, std::stop_token) -> Result { return fn(std::move(item)); };
    }
  }

  // A log that fails must not take the pool down with it (nor throw out of
  // cancel(), which must not throw).
  void log(const std::string& message) const noexcept {
    if (!logger_) {
      return;
    }
    try {
      logger_(message);
    } catch (...) {
    }
  }

  [[nodiscard]] std::size_t taken_locked() const { return window_base_ + window_.size(); }
  [[nodiscard]] bool has_room_locked() const { return window_cap_ == 0 || window_.size() < window_cap_; }
  [[nodiscard]] bool intake_closed_locked() const { return stop_populating_ || break_flag_ || finished_; }
  [[nodiscard]] bool cancelled_locked() const { return break_flag_ || finished_; }
  Slot& slot_at(std::size_t seq) { return window_[seq - window_base_]; }

  void start_locked() {
    started_ = true;
    log("Running async task on " + target_name_ + " with " + std::to_string(workers_) + " worker(s) and max size " +
        std::to_string(max_size_) + ".");
    if (!input_) {
      take_from_items_locked();
      return;
    }
    try {
      feeder_ = std::thread([this, input = input_.get()] { feed(*input); });
      feeding_ = true;
    } catch (...) {
      populated_ = true;
      throw;
    }
  }

  // Moves vector items into the window while it has room.
  void take_from_items_locked() {
    if (!has_items_) {
      // Wake the intake only once the window is half empty, so that it reads
      // a run of items per wake-up instead of one item per delivered value.
      if (window_.size() <= window_cap_ / 2) {
        wake_one_locked(intake_wait_);
      }
      return;
    }
    const std::size_t before = taken_locked();
    while (!intake_closed_locked() && items_pos_ < items_.size() && has_room_locked()) {
      window_.emplace_back(std::move(items_[items_pos_++]));
    }
    if (items_pos_ == items_.size()) {
      populated_ = true;
      items_.clear();
      items_.shrink_to_fit();
    }
    const std::size_t added = taken_locked() - before;
    if (added > 0) {
      ensure_workers_locked();
      added == 1 ? wake_one_locked(work_wait_) : wake_all_locked(work_wait_);
    }
  }

  // The intake of a stream input, on a thread of its own so that reading
  // ahead overlaps with the work.
  void feed(Stream<In>& input) {
    std::unique_lock lock(mu_);
    for (;;) {
      await_locked(lock, intake_wait_, [&] { return intake_closed_locked() || has_room_locked(); });
      if (intake_closed_locked()) {
        break;
      }
      lock.unlock();
      std::optional<In> item;
      std::exception_ptr error;
      try {
        item = input.next();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error) {
        input_error_ = error;
        log("Error reading the input of async task " + target_name_ + ": " + detail::error_message(error));
        break;
      }
      if (!item || intake_closed_locked()) {
        break;  // an item read after a stop is dropped unprocessed
      }
      window_.emplace_back(std::move(*item));
      ensure_workers_locked();
      if (progress_for_one_locked(work_wait_)) {
        // Notify with the lock released, so the woken worker does not
        // start by blocking on it.
        lock.unlock();
        work_wait_.cv.notify_one();
        lock.lock();
      }
    }
    populated_ = true;
    feeding_ = false;
    wake_all_locked(work_wait_);
    wake_all_locked(consumer_wait_);
  }

  // Starts threads lazily, one per item waiting for a worker, up to `workers`.
  void ensure_workers_locked() {
    const std::size_t unclaimed = taken_locked() - next_claim_;
    while (!finished_ && threads_.size() < static_cast<std::size_t>(workers_) && free_workers_ < unclaimed) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        if (threads_.empty()) {
          // Nothing could ever run the items: end the run with the reason.
          worker_exception_ = std::current_exception();
          force_stop_locked();
        }
        return;
      }
      ++free_workers_;
    }
  }

  // A worker claims items in input order, and with `max_size` an output slot
  // together with the item: were slots taken after claiming, a later item
  // could take the last slot while the earlier one that the consumer waits
  // for is left without.
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      await_locked(lock, work_wait_,
                   [&] { return cancelled_locked() || can_claim_locked() || populated_all_claimed_locked(); });
      if (cancelled_locked() || !can_claim_locked()) {
        --free_workers_;
        return;
      }
      const std::size_t seq = next_claim_++;
      Slot& slot = slot_at(seq);
      --free_workers_;
      if (max_size_ > 0) {
        ++outstanding_;
      }
      slot.state = SlotState::Running;
      if (can_claim_locked()) {
        // Items that arrived while nobody was woken for them: pass the
        // wake-up on, so a burst spreads over the sleeping workers.
        wake_one_locked(work_wait_);
      }
      process_locked(lock, slot);
      ++free_workers_;
      if (seq == window_base_) {
        wake_all_locked(consumer_wait_);  // the consumer only ever waits for the front
      }
    }
  }

  [[nodiscard]] bool can_claim_locked() const {
    return next_claim_ < taken_locked() && (max_size_ == 0 || outstanding_ < max_size_);
  }
  [[nodiscard]] bool populated_all_claimed_locked() const { return populated_ && next_claim_ == taken_locked(); }

  // Runs one claimed item; the lock is held on entry and on return.
  void process_locked(std::unique_lock<detail::SpinMutex>& lock, Slot& slot) {
    const bool holds_slot = max_size_ > 0;
    if (stop_check_) {
      lock.unlock();
      std::exception_ptr error;
      try {
        stop_check_();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error) {
        worker_exception_ = error;
        auto input = force_stop_locked();
        settle_empty_locked(slot, holds_slot);
        release_upstream_unlocked(lock, std::move(input));
        return;
      }
    }
    if (cancelled_locked()) {
      log("Task cancelled in " + target_name_);
      settle_empty_locked(slot, holds_slot);
      release_upstream_unlocked(lock, nullptr);
      return;
    }
    In item = std::move(*slot.item);
    slot.item.reset();
    std::stop_token token = stop_source_.get_token();
    lock.unlock();

    Result result;
    std::exception_ptr error;
    try {
      result = task_function_(std::move(item), std::move(token));
    } catch (...) {
      error = std::current_exception();
    }
    if (upstream_ != nullptr) {
      upstream_->release_output_slot();
    }

    lock.lock();
    if (cancelled_locked()) {
      log("Worker task cancelled in " + target_name_);
      settle_empty_locked(slot, holds_slot);
    } else if (error) {
      log("Error processing task in " + target_name_ + ": " + detail::error_message(error));
      log(detail::error_trace(error));
      slot.state = SlotState::Failed;
      slot.error = error;
    } else if (!result) {
      // Nothing to deliver: give the output slot back now, or a run of such
      // items would starve the pool of slots.
      settle_empty_locked(slot, holds_slot);
    } else {
      slot.value.emplace(std::move(result->value));
      slot.break_after = result->break_flag;
      slot.state = SlotState::Done;
    }
  }

  void settle_empty_locked(Slot& slot, bool holds_slot) {
    slot.state = SlotState::Empty;
    slot.item.reset();
    if (holds_slot) {
      free_output_slot_locked();
    }
  }

  // Workers waiting for a slot are woken once half the slots are free, not
  // for every freed slot: with a fast consumer one wake-up then starts a run
  // of items instead of one (further sleepers are woken along the way, see
  // work()). Nothing can wait on the other half: while the consumer waits
  // for an item that has no slot yet, every earlier item has released its.
  void free_output_slot_locked() {
    --outstanding_;
    if (outstanding_ <= max_size_ / 2) {
      wake_one_locked(work_wait_);
    }
  }

  // Frees the upstream slot of an item that never reached the task function,
  // and cancels the input, both without holding our lock.
  void release_upstream_unlocked(std::unique_lock<detail::SpinMutex>& lock, std::shared_ptr<Stream<In>> input) {
    lock.unlock();
    if (upstream_ != nullptr) {
      upstream_->release_output_slot();
    }
    if (input) {
      input->cancel();
    }
    lock.lock();
  }

  // The consumer asked for the value after the delivered one.
  void release_front_locked(std::unique_lock<detail::SpinMutex>& lock) {
    front_delivered_ = false;
    if (auto_free_queue_ && max_size_ > 0) {
      free_output_slot_locked();
    }
    // Stop before the window gets room, so that not one more item is taken.
    auto input = window_.front().break_after ? stop_locked() : nullptr;
    pop_front_locked();
    if (input) {
      lock.unlock();
      input->cancel();
      lock.lock();
    }
  }

  void pop_front_locked() {
    window_.pop_front();
    ++window_base_;
    take_from_items_locked();
  }

  std::shared_ptr<Stream<In>> stop_locked() {
    if (finished_) {
      return nullptr;
    }
    log("Stopping async task " + target_name_ + " - gentle stop (draining queue)");
    stop_populating_ = true;
    populated_ = true;
    notify_all_locked();
    return feeding_ ? input_ : nullptr;
  }

  std::shared_ptr<Stream<In>> force_stop_locked() {
    if (finished_) {
      return nullptr;
    }
    log("Force stopping async task " + target_name_);
    stop_populating_ = true;
    break_flag_ = true;
    stop_source_.request_stop();
    notify_all_locked();
    return feeding_ ? input_ : nullptr;
  }

  void notify_all_locked() {
    wake_all_locked(work_wait_);
    wake_all_locked(intake_wait_);
    wake_all_locked(consumer_wait_);
  }

  [[nodiscard]] bool consumer_ready_locked() const {
    if (break_flag_) {
      return true;
    }
    if (window_.empty()) {
      return populated_;
    }
    const SlotState state = window_.front().state;
    return state != SlotState::Waiting && state != SlotState::Running;
  }

  // A condition variable and the number of threads asleep on it, so that
  // the many state changes nobody waits for cost no notification.
  // One of them may be spinning instead: see await_locked.
  struct Waiter {
    std::condition_variable_any cv;
    std::size_t sleepers = 0;
    bool spinning = false;
  };

  // Records progress; true when a sleeper must be woken to take it, that is
  // when nobody of that kind is spinning and somebody sleeps.
  [[nodiscard]] bool progress_for_one_locked(const Waiter& waiter) {
    progress_.fetch_add(1, std::memory_order_release);
    return !waiter.spinning && waiter.sleepers > 0;
  }

  void wake_one_locked(Waiter& waiter) {
    if (progress_for_one_locked(waiter)) {
      waiter.cv.notify_one();
    }
  }

  void wake_all_locked(Waiter& waiter) {
    progress_.fetch_add(1, std::memory_order_release);
    if (waiter.sleepers > 0) {
      waiter.cv.notify_all();
    }
  }

  // Waits until `ready` holds. Waking a sleeping thread costs far more than
  // a small item, so one waiter of each kind first spins on the progress
  // count for a short while (one only, so that spinners do not crowd the
  // lock), and sleeps when nothing moves; the others sleep at once.
  template <class Ready>
  void await_locked(std::unique_lock<detail::SpinMutex>& lock, Waiter& waiter, Ready ready) {
    if (!waiter.spinning) {
      waiter.spinning = true;
      for (int round = 0; round < kSpinRounds && !ready(); ++round) {
        const std::uint64_t seen = progress_.load(std::memory_order_acquire);
        lock.unlock();
        int spins = 0;
        while (spins < kSpinChecks && progress_.load(std::memory_order_acquire) == seen) {
          detail::cpu_relax();
          ++spins;
        }
        lock.lock();
        if (spins == kSpinChecks) {
          break;
        }
      }
      waiter.spinning = false;
    }
    ++waiter.sleepers;
    waiter.cv.wait(lock, ready);
    --waiter.sleepers;
  }

  static constexpr int kSpinRounds = 8;
  static constexpr int kSpinChecks = 2000;

  // Ends the run: cleans up, then reports the first error that applies.
  std::optional<Out> end_locked(std::unique_lock<detail::SpinMutex>& lock, std::exception_ptr item_error) {
    finish_locked(lock);
    std::exception_ptr error = item_error ? item_error : worker_exception_ ? worker_exception_ : input_error_;
    lock.unlock();
    if (error) {
      std::rethrow_exception(error);
    }
    return std::nullopt;
  }

  // Stops the intake and the workers, joins every thread and closes the
  // input; the lock is held on entry and on return.
  void finish_locked(std::unique_lock<detail::SpinMutex>& lock) {
    if (finished_) {
      return;
    }
    finished_ = true;
    if (started_) {
      log("Cleaning up async task " + target_name_);
    }
    stop_source_.request_stop();
    notify_all_locked();
    auto blocked_input = feeding_ ? input_ : nullptr;
    std::thread feeder = std::move(feeder_);
    std::vector<std::thread> threads = std::move(threads_);
    lock.unlock();
    if (blocked_input) {
      blocked_input->cancel();
    }
    if (feeder.joinable()) {
      feeder.join();
    }
    for (auto& thread : threads) {
      thread.join();
    }
    lock.lock();
    // Closing the input now lets an upstream pool join its own threads,
    // instead of leaving them until this pool is destroyed.
    auto input = std::move(input_);
    upstream_ = nullptr;
    window_.clear();
    lock.unlock();
    input.reset();
    lock.lock();
  }

  const TaskFn task_function_;
  const StopCheck stop_check_;
  const PoolLogger logger_;
  const std::string target_name_;
  const int workers_;
  const std::size_t max_size_;
  std::size_t window_cap_ = 0;  // 0: no bound

  std::vector<In> items_;
  std::size_t items_pos_ = 0;
  bool has_items_ = false;
  std::shared_ptr<Stream<In>> input_;
  detail::PoolChainLink* upstream_ = nullptr;

  mutable detail::SpinMutex mu_;
  Waiter work_wait_;      // workers: an item (and slot) to claim, or the end
  Waiter intake_wait_;    // intake: room in the window
  Waiter consumer_wait_;  // consumer: the front item settled
  std::atomic<std::uint64_t> progress_{0};

  // Taken items in input order. The front is the next to deliver, or the
  // delivered one until the consumer asks again (so it still counts against
  // the look-ahead). Sequence numbers are absolute: window_[seq - window_base_].
  std::deque<Slot> window_;
  std::size_t window_base_ = 0;
  std::size_t next_claim_ = 0;
  bool front_delivered_ = false;
  std::size_t outstanding_ = 0;  // output slots in use
  bool auto_free_queue_ = true;

  bool started_ = false;
  bool finished_ = false;
  bool populated_ = false;
  bool stop_populating_ = false;
  bool break_flag_ = false;
  bool feeding_ = false;
  std::exception_ptr worker_exception_;
  std::exception_ptr input_error_;
  std::stop_source stop_source_;

  std::vector<std::thread> threads_;
  std::size_t free_workers_ = 0;  // started threads not holding an item
  std::thread feeder_;
};

}  // namespace vx
