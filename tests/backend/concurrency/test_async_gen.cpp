#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/concurrency/async_gen.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "support/sync.hpp"

namespace {

using vx::merge;
using vx::StreamPtr;
using vx::test::Gate;
using vx::test::LogLines;
using vx::test::Tally;

// A source that yields its items, then ends or fails, and reports its first
// pull and its end to a shared log. `before_first` runs before the first item.
class ScriptedSource final : public vx::Stream<int> {
 public:
  ScriptedSource(int index, std::vector<int> items, LogLines* events, std::function<void()> before_first = {},
                 std::optional<std::string> error = std::nullopt, std::function<void()> before_error = {})
      : index_(index),
        items_(std::move(items)),
        events_(events),
        before_first_(std::move(before_first)),
        error_(std::move(error)),
        before_error_(std::move(before_error)) {}

  std::optional<int> next() override {
    if (pos_ == 0 && !started_) {
      started_ = true;
      log("start");
      if (before_first_) {
        before_first_();
      }
    }
    if (pos_ < items_.size()) {
      return items_[pos_++];
    }
    if (error_) {
      if (before_error_) {
        before_error_();
      }
      log("fail");
      throw vx::RuntimeError(*error_);
    }
    log("end");
    return std::nullopt;
  }

 private:
  void log(const char* what) {
    if (events_ != nullptr) {
      events_->add(std::string(what) + " " + std::to_string(index_));
    }
  }

  int index_;
  std::vector<int> items_;
  LogLines* events_;
  std::function<void()> before_first_;
  std::optional<std::string> error_;
  std::function<void()> before_error_;
  std::size_t pos_ = 0;
  bool started_ = false;
};

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int x = from; x < to; ++x) {
    out.push_back(x);
  }
  return out;
}

std::vector<int> drain(vx::Stream<int>& stream) { return vx::collect(stream); }

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::ptrdiff_t position(const std::vector<std::string>& events, const std::string& event) {
  const auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

TEST(Merge, NoSourcesEndsAtOnce) {
  auto merged = merge(std::vector<StreamPtr<int>>{});
  EXPECT_EQ(merged->next(), std::nullopt);
}

TEST(Merge, WithoutALimitAllSourcesArePulledAtOnce) {
  // Each source waits on its first pull until all three have started, which
  // only happens when they are pulled concurrently.
  for (std::optional<int> limit : {std::optional<int>{}, std::optional<int>{0}}) {
    SCOPED_TRACE(limit ? "0" : "none");
    Tally started;
    std::vector<StreamPtr<int>> sources;
    for (int i = 0; i < 3; ++i) {
      sources.push_back(std::make_unique<ScriptedSource>(i, range(i * 100, i * 100 + 50), nullptr, [&] {
        started.add(1);
        EXPECT_TRUE(started.wait_for_at_least(3));
      }));
    }
    auto merged = merge(std::move(sources), limit);
    const std::vector<int> got = drain(*merged);
    std::vector<int> expected = range(0, 50);
    for (int i = 1; i < 3; ++i) {
      const auto more = range(i * 100, i * 100 + 50);
      expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_EQ(sorted(got), expected);
    // Items of one source keep their order.
    for (int i = 0; i < 3; ++i) {
      std::vector<int> of_source;
      std::copy_if(got.begin(), got.end(), std::back_inserter(of_source),
                   [&](int x) { return x / 100 == i; });
      EXPECT_EQ(of_source, range(i * 100, i * 100 + 50));
    }
  }
}

TEST(Merge, LimitOfOneDrainsTheSourcesOneAfterAnother) {
  std::vector<StreamPtr<int>> sources;
  sources.push_back(vx::from_vector(std::vector<int>{1, 2, 3}));
  sources.push_back(vx::from_vector(std::vector<int>{10, 11}));
  sources.push_back(vx::from_vector(std::vector<int>{20, 21, 22}));
  auto merged = merge(std::move(sources), 1);
  EXPECT_EQ(drain(*merged), (std::vector<int>{1, 2, 3, 10, 11, 20, 21, 22}));
}

TEST(Merge, LimitOfTwoStartsTheThirdSourceOnlyAfterOneHasEnded) {
  LogLines events;
  std::vector<StreamPtr<int>> sources;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(std::make_unique<ScriptedSource>(i, range(i * 10, i * 10 + 5), &events));
  }
  auto merged = merge(std::move(sources), 2);
  EXPECT_EQ(sorted(drain(*merged)), (std::vector<int>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24}));
  const auto log = events.lines();
  const auto start_2 = position(log, "start 2");
  const auto end_0 = position(log, "end 0");
  const auto end_1 = position(log, "end 1");
  ASSERT_GE(start_2, 0);
  EXPECT_TRUE((end_0 >= 0 && end_0 < start_2) || (end_1 >= 0 && end_1 < start_2));
}

TEST(Merge, FailingSourceErrorComesAfterEveryOtherItem) {
  for (std::optional<int> limit : {std::optional<int>{}, std::optional<int>{1}, std::optional<int>{2}}) {
    SCOPED_TRACE(limit ? std::to_string(*limit) : "none");
    std::vector<StreamPtr<int>> sources;
    sources.push_back(std::make_unique<ScriptedSource>(0, std::vector<int>{1}, nullptr, nullptr, "source 0 broke"));
    sources.push_back(std::make_unique<ScriptedSource>(1, range(10, 20), nullptr));
    auto merged = merge(std::move(sources), limit);
    std::vector<int> got;
    try {
      while (auto v = merged->next()) {
        got.push_back(*v);
      }
      ADD_FAILURE() << "no error";
    } catch (const vx::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "source 0 broke");
    }
    auto expected = range(10, 20);
    expected.push_back(1);
    EXPECT_EQ(sorted(got), sorted(expected));
    EXPECT_EQ(merged->next(), std::nullopt);
  }
}

TEST(Merge, FirstFailingSourceInArgumentOrderWins) {
  Gate source_1_failed;
  std::vector<StreamPtr<int>> sources;
  sources.push_back(std::make_unique<ScriptedSource>(
      0, std::vector<int>{}, nullptr, nullptr, "source 0 broke", [&] { EXPECT_TRUE(source_1_failed.wait()); }));
  sources.push_back(std::make_unique<ScriptedSource>(1, std::vector<int>{}, nullptr, nullptr, "source 1 broke",
                                                     [&] { source_1_failed.open(); }));
  auto merged = merge(std::move(sources));
  try {
    (void)merged->next();
    ADD_FAILURE() << "no error";
  } catch (const vx::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "source 0 broke");
  }
}

// An endless source that counts how often it is read and, once cancelled,
// ends; `block` makes each read after the first wait for the cancellation.
class EndlessSource final : public vx::Stream<int> {
 public:
  explicit EndlessSource(bool block) : block_(block) {}

  std::optional<int> next() override {
    ++inside_;
    std::unique_lock lock(mu_);
    const int n = ++pulls_;
    if (block_ && n > 1) {
      cv_.wait_for(lock, vx::test::kHangGuard, [&] { return cancelled_; });
    }
    --inside_;
    if (cancelled_) {
      return std::nullopt;
    }
    return n;
  }

  void cancel() noexcept override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  [[nodiscard]] int inside() const { return inside_.load(); }
  [[nodiscard]] int pulls() const {
    std::lock_guard lock(mu_);
    return pulls_;
  }

 private:
  bool block_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  int pulls_ = 0;
  std::atomic<int> inside_{0};
};

TEST(Merge, ClosingAfterTheFirstItemStopsAndJoinsEveryProducer) {
  auto busy = std::make_unique<EndlessSource>(false);
  auto blocked = std::make_unique<EndlessSource>(true);
  EndlessSource* busy_view = busy.get();
  EndlessSource* blocked_view = blocked.get();
  std::vector<StreamPtr<int>> sources;
  sources.push_back(std::move(busy));
  sources.push_back(std::move(blocked));
  auto merged = merge(std::move(sources));
  EXPECT_TRUE(merged->next().has_value());
  // The sources live as long as the merged stream: cancel it and read it to
  // its end, then look at them before destroying it.
  merged->cancel();
  EXPECT_EQ(merged->next(), std::nullopt);
  EXPECT_EQ(busy_view->inside(), 0);
  EXPECT_EQ(blocked_view->inside(), 0);
  const int busy_pulls = busy_view->pulls();
  const int blocked_pulls = blocked_view->pulls();
  EXPECT_EQ(merged->next(), std::nullopt);
  EXPECT_EQ(busy_view->pulls(), busy_pulls);
  EXPECT_EQ(blocked_view->pulls(), blocked_pulls);
  merged.reset();  // and the destructor returns although a source blocks
}

TEST(Merge, DestroyingBeforeTheEndCancelsABlockedSource) {
  auto blocked = std::make_unique<EndlessSource>(true);
  std::vector<StreamPtr<int>> sources;
  sources.push_back(std::move(blocked));
  auto merged = merge(std::move(sources));
  EXPECT_EQ(merged->next(), 1);
  merged.reset();  // hangs unless the blocked read is cancelled
  SUCCEED();
}

TEST(Merge, CancelFromAnotherThreadEndsAWaitingConsumer) {
  auto blocked = std::make_unique<EndlessSource>(true);
  std::vector<StreamPtr<int>> sources;
  sources.push_back(std::move(blocked));
  auto merged = merge(std::move(sources));
  EXPECT_EQ(merged->next(), 1);
  Gate about_to_wait;
  std::thread canceller([&] {
    EXPECT_TRUE(about_to_wait.wait());
    merged->cancel();
  });
  about_to_wait.open();
  EXPECT_EQ(merged->next(), std::nullopt);  // returns whether cancel came before or during the wait
  canceller.join();
}

TEST(Merge, PoolsAsSourcesAreDrainedOrCancelled) {
  using Pool = vx::AsyncTask<int, int>;
  const auto pool_over = [](int from, int to) -> StreamPtr<int> {
    return std::make_unique<Pool>(
        [](int x, std::stop_token token) {
          if (x == -1) {
            // Blocks until the pool is stopped, as a request watching its
            // stop token would.
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            cv.wait_for(lock, token, vx::test::kHangGuard, [] { return false; });
          }
          return vx::AsyncResponse<int>{x};
        },
        from < to ? range(from, to) : std::vector<int>{from}, 3, vx::AsyncTaskOptions{.max_size = 2});
  };
  {
    std::vector<StreamPtr<int>> sources;
    sources.push_back(pool_over(0, 100));
    sources.push_back(pool_over(100, 200));
    auto merged = merge(std::move(sources), 2);
    EXPECT_EQ(sorted(drain(*merged)), range(0, 200));
  }
  {
    std::vector<StreamPtr<int>> sources;
    sources.push_back(pool_over(0, 100));
    sources.push_back(pool_over(-1, -1));  // one item that never finishes by itself
    auto merged = merge(std::move(sources));
    EXPECT_TRUE(merged->next().has_value());
    merged.reset();  // cancels both pools and joins their threads
  }
}

TEST(Merge, MergedStreamFeedsAPool) {
  using Pool = vx::AsyncTask<int, int>;
  {
    std::vector<StreamPtr<int>> sources;
    sources.push_back(vx::from_vector(range(0, 50)));
    sources.push_back(vx::from_vector(range(50, 100)));
    Pool pool([](int x) { return vx::AsyncResponse<int>{x}; }, merge(std::move(sources)), 4);
    EXPECT_EQ(sorted(pool.all()), range(0, 100));
  }
  {
    // The pool's reader waits inside the merge for a source that blocks; the
    // pool, destroyed, must cancel it through the merge.
    std::vector<StreamPtr<int>> sources;
    sources.push_back(std::make_unique<EndlessSource>(true));
    Pool pool([](int x) { return vx::AsyncResponse<int>{x}; }, merge(std::move(sources)), 2);
    EXPECT_EQ(pool.next(), 1);
  }
}

TEST(Merge, EmptyLookingItemsPassThrough) {
  std::vector<StreamPtr<std::optional<int>>> sources;
  sources.push_back(vx::from_vector(std::vector<std::optional<int>>{std::nullopt, 0}));
  sources.push_back(vx::from_vector(std::vector<std::optional<int>>{std::nullopt}));
  auto merged = merge(std::move(sources), 1);
  EXPECT_EQ(vx::collect(*merged), (std::vector<std::optional<int>>{std::nullopt, 0, std::nullopt}));
}

TEST(Merge, BadArgumentsAreRejected) {
  {
    std::atomic<int> pulls{0};
    std::vector<StreamPtr<int>> sources;
    sources.push_back(vx::from_generator<int>([&]() -> std::optional<int> {
      ++pulls;
      return std::nullopt;
    }));
    auto merged = merge(std::move(sources), -1);
    try {
      (void)merged->next();
      ADD_FAILURE() << "no error";
    } catch (const vx::ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid max_concurrency '-1' for merge: it must not be negative.");
    }
    EXPECT_EQ(pulls.load(), 0);
    EXPECT_EQ(merged->next(), std::nullopt);
  }
  {
    std::vector<StreamPtr<int>> sources;
    sources.push_back(vx::from_vector(std::vector<int>{1}));
    sources.push_back(nullptr);
    try {
      (void)merge(std::move(sources));
      ADD_FAILURE() << "no error";
    } catch (const vx::ValueError& e) {
      EXPECT_STREQ(e.what(), "No stream given as source 1 of merge.");
    }
  }
}

TEST(Merge, SlowConsumerHoldsTheProducersBack) {
  // Queue of one entry per producer, plus one item in each producer's hand
  // and the one the consumer has just taken.
  constexpr int kSources = 4;
  std::atomic<int> pulled{0};
  std::atomic<int> consumed{0};
  std::atomic<int> violations{0};
  std::vector<StreamPtr<int>> sources;
  for (int i = 0; i < kSources; ++i) {
    auto count = std::make_shared<int>(0);
    sources.push_back(vx::from_generator<int>([&, count]() -> std::optional<int> {
      if (*count == 2000) {
        return std::nullopt;
      }
      ++*count;
      if (++pulled > consumed.load() + 2 * kSources + 1) {
        ++violations;
      }
      return *count;
    }));
  }
  auto merged = merge(std::move(sources));
  while (merged->next()) {
    ++consumed;
  }
  EXPECT_EQ(consumed.load(), kSources * 2000);
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
