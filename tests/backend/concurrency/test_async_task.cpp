/*
 * Drives a worker pool through its public calls and checks what reaches the consumer: order,
 * errors, stops, limits and log lines. A typical test builds a pool from a vector, a
 * generator-like stream or another pool, then pulls values with next() or all() on the test thread
 * while the item function runs on the workers. Item functions and callbacks report back through
 * atomics, tallies, gates and a log collector that they capture by reference, so these are
 * declared before the pool and outlive it. Gates and tallies force a particular interleaving where
 * a test needs one; elsewhere the assertions are bounds that hold whatever the timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "support/sync.hpp"

namespace {

using vx::AsyncResponse;
using vx::AsyncTask;
using vx::AsyncTaskOptions;
using vx::test::Gate;
using vx::test::LogLines;
using vx::test::Tally;
using IntPool = AsyncTask<int, int>;
using IntResult = std::optional<AsyncResponse<int>>;

// How the items reach the pool under test.
enum class Input { Vector, Stream, Pool };

// The switch has no default, so the "?" after it covers a value outside the enumerators and keeps
// every path returning a string.
const char* input_name(Input input) {
  switch (input) {
    case Input::Vector:
      return "vector";
    case Input::Stream:
      return "stream";
    case Input::Pool:
      return "pool";
  }
  return "?";
}

// Serves both as input and as the expected prefix of a result. n must not be negative, because the
// cast would turn it into a huge size; 0 gives an empty vector, which the empty-input cases use.
std::vector<int> one_to(int n) {
  std::vector<int> items(static_cast<std::size_t>(n));
  std::iota(items.begin(), items.end(), 1);
  return items;
}

// Builds the pool under test over `items`. Input::Pool feeds it through an
// unbounded identity pool, so the chain itself is what is exercised.
template <class F>
std::unique_ptr<IntPool> make_pool(Input input, std::vector<int> items, F fn, std::optional<int> workers,
                                   AsyncTaskOptions options = {}) {
  // workers and options go only to the returned pool. In the Pool case the upstream has its own
  // two workers and options, so stop checks, limits and log lines seen by a test belong to the
  // pool under test alone.
  switch (input) {
    case Input::Vector:
      return std::make_unique<IntPool>(fn, std::move(items), workers, std::move(options));
    case Input::Stream:
      return std::make_unique<IntPool>(fn, vx::from_vector(std::move(items)), workers, std::move(options));
    case Input::Pool: {
      auto upstream = std::make_unique<IntPool>([](int x) { return AsyncResponse<int>{x}; }, std::move(items), 2,
                                                AsyncTaskOptions{.target_name = "identity"});
      // Ownership of the upstream moves into the returned pool, so a caller holds one pointer
      // whatever the input kind.
      return std::make_unique<IntPool>(fn, std::move(upstream), workers, std::move(options));
    }
  }
  return nullptr;
}

std::vector<int> times(const std::vector<int>& items, int factor) {
  std::vector<int> out;
  for (int x : items) {
    out.push_back(x * factor);
  }
  return out;
}

// --- Order ------------------------------------------------------------------

struct OrderCase {
  Input input;
  int workers;
  // 0 means no limit on the output slots, not a limit of zero items.
  std::size_t max_size;
  int items;
};

// The rows pair each input kind with unbounded and bounded slots. The rows with 0 items check that
// an empty input simply ends: all() must then equal an empty vector.
TEST(AsyncTaskOrder, DeliversEveryValueInInputOrder) {
  const OrderCase cases[] = {
      {Input::Vector, 1, 0, 50},  {Input::Vector, 4, 0, 300}, {Input::Vector, 16, 3, 300},
      {Input::Stream, 1, 0, 50},  {Input::Stream, 4, 0, 300}, {Input::Stream, 16, 5, 300},
      {Input::Pool, 4, 0, 300},   {Input::Pool, 3, 2, 300},   {Input::Vector, 2, 0, 0},
      {Input::Stream, 3, 0, 0},   {Input::Pool, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(input_name(c.input)) + " workers " + std::to_string(c.workers) + " max_size " +
                 std::to_string(c.max_size) + " items " + std::to_string(c.items));
    auto pool = make_pool(
        c.input, one_to(c.items),
        [](int x) {
          if (x % 3 == 0) {
            std::this_thread::yield();  // vary the finishing order a little
          }
          return AsyncResponse<int>{x * 3};
        },
        c.workers, {.max_size = c.max_size});
    EXPECT_EQ(pool->all(), times(one_to(c.items), 3));
    // all() has already drained the pool here, so this request goes past the end and must neither
    // block nor throw.
    EXPECT_EQ(pool->next(), std::nullopt) << "an ended pool stays ended";
  }
}

TEST(AsyncTaskOrder, ItemsFinishingInReverseAreDeliveredInInputOrder) {
  for (Input input : {Input::Vector, Input::Stream, Input::Pool}) {
    SCOPED_TRACE(input_name(input));
    // Indexed by item number, so slot 0 stays unused and item x can wait on done[x + 1] without an
    // offset.
    Gate done[4];
    std::mutex mu;
    std::vector<int> finished;
    // Item 3 finishes first; each earlier item waits for the one after it.
    auto pool = make_pool(
        input, {1, 2, 3},
        [&](int x) {
          // All three items must be in progress together for this chain to resolve, which is why
          // the pool gets three workers. Item 3 skips the wait and starts the chain 3, 2, 1.
          if (x < 3) {
            EXPECT_TRUE(done[x + 1].wait());
          }
          {
            std::lock_guard lock(mu);
            // The push has to come before the gate opens. Otherwise the item waiting on this gate
            // could record itself first, and finished would not show the true order.
            finished.push_back(x);
          }
          done[x].open();
          return AsyncResponse<int>{x};
        },
        3);
    EXPECT_EQ(pool->all(), (std::vector<int>{1, 2, 3}));
    // Proves that the reversal really took place; without it, the order check on the delivered
    // values could pass on a run that happened to finish in order.
    EXPECT_EQ(finished, (std::vector<int>{3, 2, 1}));
  }
}

// Item x becomes a string of x letters and then its length, so 4 becomes "aaaa" and then 4 again.
// Since each length is unique, a swap in either pool shows up in the result.
TEST(AsyncTaskOrder, ChainedPoolsOfDifferentTypesKeepTheUpstreamOrder) {
  auto names = std::make_unique<AsyncTask<int, std::string>>(
      [](int x) { return AsyncResponse<std::string>{std::string(static_cast<std::size_t>(x), 'a')}; }, one_to(40), 4,
      AsyncTaskOptions{.max_size = 3});
  AsyncTask<std::string, std::size_t> lengths([](std::string s) { return AsyncResponse<std::size_t>{s.size()}; },
                                              std::move(names), 3, {.max_size = 2});
  std::vector<std::size_t> expected(40);
  std::iota(expected.begin(), expected.end(), std::size_t{1});
  EXPECT_EQ(lengths.all(), expected);
}

// --- Responses that deliver nothing -----------------------------------------

TEST(AsyncTaskResponses, NoneValueIsDeliveredButNoResponseDeliversNothing) {
  AsyncTask<int, std::optional<int>> pool(
      [](int x) -> std::optional<AsyncResponse<std::optional<int>>> {
        if (x == 2) {
          return AsyncResponse<std::optional<int>>{std::nullopt};  // a value that is none
        }
        if (x == 3) {
          return std::nullopt;  // no response at all
        }
        return AsyncResponse<std::optional<int>>{x};
      },
      std::vector<int>{1, 2, 3, 4}, 2);
  // Four items give three entries: item 2 keeps its place as an empty optional, while item 3
  // leaves no entry at all.
  EXPECT_EQ(pool.all(), (std::vector<std::optional<int>>{1, std::nullopt, 4}));
}

TEST(AsyncTaskResponses, ItemsWithoutResponseGiveTheirOutputSlotBack) {
  // With bounded output slots, a long run of items that deliver nothing must
  // not use the slots up.
  for (Input input : {Input::Vector, Input::Stream, Input::Pool}) {
    for (std::size_t max_size : {0U, 1U, 2U}) {
      SCOPED_TRACE(std::string(input_name(input)) + " max_size " + std::to_string(max_size));
      auto pool = make_pool(
          input, one_to(200),
          [](int x) -> IntResult {
            // Nine items in a row deliver nothing before each value. With max_size 1 or 2, a slot
            // kept by even a few of them would stall the pool before it reached item 10.
            if (x % 10 != 0) {
              return std::nullopt;
            }
            return AsyncResponse<int>{x};
          },
          3, {.max_size = max_size});
      // Twenty values are left from 200 items: 10, 20 and so on up to 200.
      std::vector<int> expected;
      for (int x = 10; x <= 200; x += 10) {
        expected.push_back(x);
      }
      EXPECT_EQ(pool->all(), expected);
    }
  }
}

// --- Construction -----------------------------------------------------------

TEST(AsyncTaskConstruction, RejectsWorkerCountsBelowOne) {
  // 0 is the value just below the smallest accepted count, and -3 checks that the sign is kept in
  // the message. The error must come from the constructor, before any request is made.
  for (int workers : {0, -3}) {
    try {
      IntPool pool([](int x) { return AsyncResponse<int>{x}; }, std::vector<int>{1}, workers,
                   {.target_name = "fetch_page"});
      ADD_FAILURE() << "no error for " << workers;
    } catch (const vx::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid number of workers '" + std::to_string(workers) +
                                            "' specified for async task fetch_page.");
    }
  }
}

TEST(AsyncTaskConstruction, MissingWorkerCountMeansOneWorker) {
  Tally in_progress;
  IntPool pool(
      [&](int x) {
        // The tally goes up and down within one call, so its peak is the largest number of calls
        // that overlapped. A peak of 1 over 20 items confirms that they ran one at a time.
        in_progress.add(1);
        in_progress.add(-1);
        return AsyncResponse<int>{x};
      },
      one_to(20), std::nullopt);
  EXPECT_EQ(pool.workers(), 1);
  EXPECT_EQ(pool.all(), one_to(20));
  EXPECT_EQ(in_progress.peak(), 1);
}

TEST(AsyncTaskConstruction, RejectsAMissingStream) {
  try {
    // The worker count is valid here, so the empty stream pointer is the only thing left for the
    // constructor to reject.
    IntPool pool([](int x) { return AsyncResponse<int>{x}; }, vx::StreamPtr<int>{}, 1, {.target_name = "t"});
    ADD_FAILURE() << "no error";
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "No input given for async task t.");
  }
}

TEST(AsyncTaskConstruction, NothingRunsBeforeTheFirstRequest) {
  std::atomic<int> calls{0};
  std::atomic<int> pulls{0};
  {
    IntPool pool(
        [&](int x) {
          ++calls;
          return AsyncResponse<int>{x};
        },
        vx::from_generator<int>([&]() -> std::optional<int> {
          // This source has no end. The pool must therefore neither read it on construction nor
          // try to drain it on destruction.
          ++pulls;
          return 1;
        }),
        4);
  }
  // Checked after the inner scope has destroyed the pool, so the counts also cover anything the
  // destructor might have run.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(pulls.load(), 0);
}

TEST(AsyncTaskConstruction, StartRunsTheFirstItemsBeforeTheFirstRequest) {
  for (const Input input : {Input::Vector, Input::Stream}) {
    SCOPED_TRACE(input_name(input));
    Gate first_ran;
    auto pool = make_pool(
        input, one_to(5),
        [&](int x) {
          if (x == 1) first_ran.open();
          return AsyncResponse<int>{x * 10};
        },
        2, AsyncTaskOptions{.max_size = 2});
    pool->start();
    // No value has been requested yet, so only start() can have caused item 1 to run.
    EXPECT_TRUE(first_ran.wait());
    pool->start();  // a second call changes nothing
    std::vector<int> got;
    while (auto v = pool->next()) got.push_back(*v);
    // A second start() that launched the items again would show up here as repeated or extra
    // values.
    EXPECT_EQ(got, (std::vector<int>{10, 20, 30, 40, 50}));
  }
}

// --- break_flag -------------------------------------------------------------

AsyncResponse<int> respond(int x, int break_at) { return AsyncResponse<int>{x, x == break_at}; }

TEST(AsyncTaskBreakFlag, StreamStopsTakingItemsOnceTheConsumerMovesOn) {
  // max_size 2: at most four items are taken and not released, so when the
  // consumer asks for the value after item 5, at most items 5..8 are taken
  // (an item read after the stop is dropped).
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    std::atomic<int> pulls{0};
    // A plain int, unlike pulls, because only the generator touches it. This relies on the pool
    // not calling the generator from two threads at once.
    int next = 0;
    IntPool pool([](int x) { return respond(x, 5); },
                 vx::from_generator<int>([&]() -> std::optional<int> {
                   ++pulls;
                   // Ending after 100 items lets a pool that ignores the flag fail the size check
                   // below instead of running forever.
                   return ++next <= 100 ? std::optional<int>(next) : std::nullopt;
                 }),
                 workers, {.max_size = 2});
    const std::vector<int> got = pool.all();
    // Item 5 carries the flag and still counts as delivered, so 5 is the lower bound. The upper
    // bound follows from four unreleased items starting at item 5: 5 + 4 - 1 = 8.
    ASSERT_GE(got.size(), 5U);
    EXPECT_LE(got.size(), 8U);
    EXPECT_EQ(got, one_to(static_cast<int>(got.size())));
    EXPECT_LE(pulls.load(), 8);
    EXPECT_TRUE(pool.is_stopping());
  }
}

TEST(AsyncTaskBreakFlag, VectorStopsWithinItsLookAhead) {
  struct Case {
    std::size_t max_size;
    std::size_t most_delivered;  // 20: a whole vector is taken at once
  };
  // The flag is on item 3 and a bounded pool holds at most max_size + 2 unreleased items, so the
  // last one that can be delivered is 3 + (max_size + 2) - 1. That gives 5 for max_size 1 and 7
  // for max_size 3.
  for (const Case& c : {Case{0, 20}, Case{1, 5}, Case{3, 7}}) {
    SCOPED_TRACE(c.max_size);
    IntPool pool([](int x) { return respond(x, 3); }, one_to(20), 2, {.max_size = c.max_size});
    const std::vector<int> got = pool.all();
    ASSERT_GE(got.size(), 3U);
    EXPECT_LE(got.size(), c.most_delivered);
    EXPECT_EQ(got, one_to(static_cast<int>(got.size())));
    // Unbounded vectors need an exact check: a flag raised at item 3 must not drop items that were
    // already taken, and the upper bound alone would not notice a loss.
    if (c.max_size == 0) {
      EXPECT_EQ(got.size(), 20U);
    }
    EXPECT_TRUE(pool.is_stopping());
  }
}

// --- Errors -----------------------------------------------------------------

struct ErrorCase {
  Input input;
  int workers;
  std::size_t max_size;
};

// Shared by the item error test and the stop_check test, so a row added here runs in both. Each
// input kind appears once without a limit and once with one.
const ErrorCase kErrorCases[] = {
    {Input::Vector, 1, 0}, {Input::Vector, 4, 2}, {Input::Stream, 1, 0},
    {Input::Stream, 4, 3}, {Input::Pool, 3, 0},   {Input::Pool, 2, 1},
};

std::string describe(const ErrorCase& c) {
  return std::string(input_name(c.input)) + " workers " + std::to_string(c.workers) + " max_size " +
         std::to_string(c.max_size);
}

TEST(AsyncTaskErrors, FailingItemComesAfterTheValuesBeforeIt) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(describe(c));
    LogLines log;
    auto pool = make_pool(
        c.input, one_to(30),
        [](int x) {
          if (x == 7) {
            throw vx::ValueError("boom 7");
          }
          return AsyncResponse<int>{x};
        },
        c.workers,
        {.max_size = c.max_size, .logger = [&](const std::string& m) { log.add(m); }, .target_name = "load"});
    std::vector<int> got;
    try {
      // Values are pulled one by one because all() would throw and leave the test without the six
      // values delivered before the error.
      while (auto v = pool->next()) {
        got.push_back(*v);
      }
      ADD_FAILURE() << "no error";
    } catch (const vx::ValueError& e) {
      EXPECT_STREQ(e.what(), "boom 7");
    }
    EXPECT_EQ(got, one_to(6));
    // The error reaches the consumer once. After that the pool counts as ended, and a further
    // request gives no value rather than the same error again.
    EXPECT_EQ(pool->next(), std::nullopt);
    EXPECT_TRUE(log.contains("Error processing task in load: boom 7"));
    EXPECT_TRUE(log.contains("ValueError: boom 7"));
    EXPECT_TRUE(log.contains("Cleaning up async task load"));
  }
}

TEST(AsyncTaskErrors, EarliestFailingItemInInputOrderWins) {
  for (Input input : {Input::Vector, Input::Stream}) {
    SCOPED_TRACE(input_name(input));
    Gate later_failed;
    auto pool = make_pool(
        input, one_to(6),
        [&](int x) -> IntResult {
          if (x == 5) {
            // The gate opens just before the throw, so item 3 cannot fail until item 5 has reached
            // its own failure. The error that occurs later must still be the one reported, because
            // item 3 comes first in the input.
            later_failed.open();
            throw vx::ValueError("boom 5");
          }
          if (x == 3) {
            EXPECT_TRUE(later_failed.wait());
            throw vx::ValueError("boom 3");
          }
          return AsyncResponse<int>{x};
        },
        6, {.max_size = 8});
    // Six workers and max_size 8 leave room for item 5 to start while item 3 is blocked; with too
    // little room, the wait in item 3 would time out.
    try {
      (void)pool->all();
      ADD_FAILURE() << "no error";
    } catch (const vx::ValueError& e) {
      EXPECT_STREQ(e.what(), "boom 3");
    }
  }
}

TEST(AsyncTaskErrors, InputErrorEndsThePoolAfterTheItemsTakenBeforeIt) {
  for (int workers : {1, 3}) {
    for (std::size_t max_size : {0U, 2U}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + " max_size " + std::to_string(max_size));
      int n = 0;
      IntPool pool([](int x) { return AsyncResponse<int>{x * 2}; },
                   vx::from_generator<int>([&]() -> std::optional<int> {
                     // n stays at 4 once the source breaks, so any further read would throw again.
                     // The first four reads return 1 to 4, which become 2, 4, 6 and 8 and must be
                     // delivered ahead of the error.
                     if (n == 4) {
                       throw vx::RuntimeError("source broke");
                     }
                     return ++n;
                   }),
                   workers, {.max_size = max_size});
      std::vector<int> got;
      try {
        while (auto v = pool.next()) {
          got.push_back(*v);
        }
        ADD_FAILURE() << "no error";
      } catch (const vx::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "source broke");
      }
      EXPECT_EQ(got, (std::vector<int>{2, 4, 6, 8}));
    }
  }
}

// --- stop_check -------------------------------------------------------------

TEST(AsyncTaskStopCheck, IsConsultedOncePerItem) {
  for (Input input : {Input::Vector, Input::Stream, Input::Pool}) {
    SCOPED_TRACE(input_name(input));
    std::atomic<int> checks{0};
    auto pool = make_pool(input, one_to(40), [](int x) { return AsyncResponse<int>{x}; }, 4,
                          {.stop_check = [&] { ++checks; }});
    EXPECT_EQ(pool->all(), one_to(40));
    // The count is 40 for the chained case too, since the check is set only on the downstream pool
    // and the upstream's own 40 items do not consult it.
    EXPECT_EQ(checks.load(), 40);
  }
}

TEST(AsyncTaskStopCheck, RaisingStopsThePoolWithThatError) {
  // Two checks pass, the third raises: only items whose check passed can be
  // delivered, and the stop's error then reaches the consumer.
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(describe(c));
    std::atomic<int> checks{0};
    std::atomic<int> ran{0};
    auto pool = make_pool(
        c.input, one_to(50),
        [&](int x) {
          ++ran;
          return AsyncResponse<int>{x};
        },
        c.workers,
        {.stop_check =
             [&] {
               // Every check from the third on throws, not just the third, so workers that reach
               // their check at about the same time cannot slip an item through.
               if (++checks >= 3) {
                 throw vx::ExecutionCancelled();
               }
             },
         .max_size = c.max_size});
    std::vector<int> got;
    try {
      while (auto v = pool->next()) {
        got.push_back(*v);
      }
      ADD_FAILURE() << "no error";
    } catch (const vx::ExecutionCancelled& e) {
      EXPECT_STREQ(e.what(), "Execution stopped by user.");
    }
    // Both limits are upper bounds: the stop may overtake an item whose check passed, so fewer
    // than two values may arrive. Those that do must still be a prefix of the input.
    EXPECT_LE(got.size(), 2U);
    EXPECT_EQ(got, one_to(static_cast<int>(got.size())));
    EXPECT_LE(ran.load(), 2);
    EXPECT_TRUE(pool->is_stopping());
  }
}

// --- Bounds -----------------------------------------------------------------

TEST(AsyncTaskBounds, RunsExactlyUpToWorkersItemsAtOnce) {
  // The first `workers` items wait until all of them are in progress, which
  // proves the pool runs that many at once; the peak proves it never runs more.
  struct Case {
    Input input;
    int workers;
    std::size_t max_size;
  };
  // The stream and chained rows set max_size to the worker count because an unbounded stream reads
  // only three items ahead. With max_size 0, four items could not be in progress together and the
  // wait below would fail.
  for (const Case& c : {Case{Input::Vector, 1, 0}, Case{Input::Vector, 4, 0}, Case{Input::Vector, 16, 0},
                        Case{Input::Stream, 4, 4}, Case{Input::Stream, 16, 16}, Case{Input::Pool, 8, 8}}) {
    SCOPED_TRACE(std::string(input_name(c.input)) + " workers " + std::to_string(c.workers));
    Tally started;
    Tally in_progress;
    auto pool = make_pool(
        c.input, one_to(100),
        [&](int x) {
          // in_progress must rise before started. In the other order, the last starter could
          // release the waiting items before being counted itself, and the peak could stay below
          // the worker count.
          in_progress.add(1);
          started.add(1);
          if (x <= c.workers) {
            EXPECT_TRUE(started.wait_for_at_least(c.workers));
          }
          in_progress.add(-1);
          return AsyncResponse<int>{x};
        },
        c.workers, {.max_size = c.max_size});
    EXPECT_EQ(pool->all(), one_to(100));
    EXPECT_EQ(in_progress.peak(), c.workers);
  }
}

TEST(AsyncTaskBounds, UnboundedStreamReadsAtMostThreeItemsAhead) {
  Tally in_progress;
  IntPool pool(
      [&](int x) {
        in_progress.add(1);
        std::this_thread::yield();
        in_progress.add(-1);
        return AsyncResponse<int>{x};
      },
      vx::from_vector(one_to(300)), 10);
  EXPECT_EQ(pool.all(), one_to(300));
  // Ten workers are available, so it is the read-ahead, not the worker count, that keeps the peak
  // at 3 or less. How close it gets depends on timing, hence only an upper bound.
  EXPECT_LE(in_progress.peak(), 3);
}

TEST(AsyncTaskBounds, SlowConsumerHoldsBackTheStartOfFurtherItems) {
  // max_size 2: an item may start only while fewer than two started items
  // wait for the consumer. The consumer's n-th request frees the slot of
  // value n-1, so item k may start once the consumer has made k-2 requests.
  for (Input input : {Input::Vector, Input::Stream, Input::Pool}) {
    SCOPED_TRACE(input_name(input));
    std::atomic<int> requests{0};
    std::atomic<int> violations{0};
    Tally started;
    auto pool = make_pool(
        input, one_to(40),
        [&](int x) {
          const int now = started.add(1);
          // With n requests made, n - 1 values have been released and two more items may be
          // started. The first request allows 2 starts, the second 3. The start is counted before
          // requests is read, so a request made in between can only loosen the limit, not cause a
          // false violation.
          if (now > requests.load() - 1 + 2) {
            ++violations;
          }
          return AsyncResponse<int>{x};
        },
        5, {.max_size = 2});
    // Raised before next(), because the call itself frees the previous slot and an item may start
    // before it returns. Raising it afterwards would report violations that are not real.
    ++requests;
    EXPECT_EQ(pool->next(), 1);
    ASSERT_TRUE(started.wait_for_at_least(2));
    // The consumer holds value 1: a third item may not start yet.
    EXPECT_EQ(started.value(), 2);
    ++requests;
    EXPECT_EQ(pool->next(), 2);
    ASSERT_TRUE(started.wait_for_at_least(3));
    std::vector<int> rest;
    for (;;) {
      ++requests;
      auto v = pool->next();
      if (!v) {
        break;
      }
      rest.push_back(*v);
    }
    // Values 1 and 2 were taken above, which leaves 38 of the 40.
    EXPECT_EQ(rest.size(), 38U);
    EXPECT_EQ(violations.load(), 0);
  }
}

TEST(AsyncTaskBounds, LongStreamKeepsItsLookAheadFlat) {
  // 100,000 items through a generator: at the p-th read the consumer has made
  // at least p - (max_size + 2) - 1 requests, however fast the workers are.
  constexpr int kItems = 100'000;
  struct Case {
    int workers;
    std::size_t max_size;
    int look_ahead;  // items taken and not released: max_size + 2, or 3 unbounded
  };
  for (const Case& c : {Case{4, 0, 3}, Case{4, 8, 10}, Case{16, 2, 4}}) {
    SCOPED_TRACE("workers " + std::to_string(c.workers) + " max_size " + std::to_string(c.max_size));
    std::atomic<int> requests{0};
    std::atomic<int> violations{0};
    int pulled = 0;
    IntPool pool([](int x) { return AsyncResponse<int>{x % 7}; },
                 vx::from_generator<int>([&]() -> std::optional<int> {
                   if (pulled == kItems) {
                     return std::nullopt;
                   }
                   ++pulled;
                   // The consumer has released requests - 1 items, so the read count may be at
                   // most that plus look_ahead. With max_size 2 the look-ahead is 4: during the
                   // first request up to 4 reads are allowed, during the second up to 5.
                   if (pulled > requests.load() + c.look_ahead - 1) {
                     ++violations;
                   }
                   return pulled;
                 }),
                 c.workers, {.max_size = c.max_size});
    long long sum = 0;
    int count = 0;
    int expected_next = 1;
    bool in_order = true;
    for (;;) {
      ++requests;
      auto v = pool.next();
      if (!v) {
        break;
      }
      // Neighbouring items have different remainders, so a swap or a single lost item breaks the
      // sequence. A loss of exactly seven items in a row would not, which is what the count check
      // covers.
      in_order = in_order && *v == expected_next % 7;
      ++expected_next;
      sum += *v;
      ++count;
    }
    EXPECT_EQ(count, kItems);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(violations.load(), 0);
    long long expected_sum = 0;
    for (int x = 1; x <= kItems; ++x) {
      expected_sum += x % 7;
    }
    // The 100,000 items make 14,285 full cycles that add up to 21 each, plus a rest of 1 + 2 + 3 +
    // 4 + 5, so the sum is 300,000.
    EXPECT_EQ(sum, expected_sum);
  }
}

TEST(AsyncTaskBounds, UpstreamSlotsAreFreedWhenTheDownstreamFinishes) {
  // Upstream max_size 3: at most three upstream items have started and are
  // not yet finished downstream.
  Tally up_started;
  Tally down_finished;
  std::atomic<int> violations{0};
  auto upstream = std::make_unique<IntPool>(
      [&](int x) {
        // The limit moves with the downstream: 3 starts while nothing has finished there, 13 once
        // ten items have.
        if (up_started.add(1) > down_finished.value() + 3) {
          ++violations;
        }
        return AsyncResponse<int>{x};
      },
      one_to(60), 4, AsyncTaskOptions{.max_size = 3});
  IntPool downstream(
      [&](int x) {
        std::this_thread::yield();
        // Counted before the function returns, so a finish is visible here before the pool can
        // treat the item as done and free its upstream slot.
        down_finished.add(1);
        return AsyncResponse<int>{-x};
      },
      std::move(upstream), 2);
  EXPECT_EQ(downstream.all(), times(one_to(60), -1));
  EXPECT_EQ(violations.load(), 0);
}

// --- Stops ------------------------------------------------------------------

TEST(AsyncTaskStops, IsStoppingOnlyAfterAStop) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "force_stop" : "stop");
    IntPool pool([](int x) { return AsyncResponse<int>{x}; }, one_to(5), 2);
    EXPECT_FALSE(pool.is_stopping());
    // Delivering a value must not count as stopping, so the flag is read once before and once
    // after a normal request.
    EXPECT_EQ(pool.next(), 1);
    EXPECT_FALSE(pool.is_stopping());
    forced ? pool.force_stop() : pool.stop();
    EXPECT_TRUE(pool.is_stopping());
  }
}

TEST(AsyncTaskStops, GentleStopDeliversTheItemsAlreadyTaken) {
  for (Input input : {Input::Vector, Input::Stream}) {
    SCOPED_TRACE(input_name(input));
    auto pool = make_pool(input, one_to(50), [](int x) { return AsyncResponse<int>{x}; }, 1, {.max_size = 1});
    EXPECT_EQ(pool->next(), 1);
    pool->stop();
    std::vector<int> rest;
    while (auto v = pool->next()) {
      rest.push_back(*v);
    }
    // Taken at most: the delivered item and two behind it.
    EXPECT_LE(rest.size(), 2U);
    // The number of remaining values depends on timing and may be 0, so the loop checks whatever
    // arrived: rest[0] must be 2 and rest[1] must be 3.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      EXPECT_EQ(rest[i], static_cast<int>(i) + 2);
    }
  }
}

TEST(AsyncTaskStops, ForcedStopDeliversNothingMoreAndEndsWithoutError) {
  for (Input input : {Input::Vector, Input::Stream, Input::Pool}) {
    SCOPED_TRACE(input_name(input));
    LogLines log;
    auto pool = make_pool(input, one_to(10), [](int x) { return AsyncResponse<int>{x}; }, 2,
                          {.logger = [&](const std::string& m) { log.add(m); }, .target_name = "copy"});
    EXPECT_EQ(pool->next(), 1);
    EXPECT_EQ(pool->next(), 2);
    pool->force_stop();
    // Items beyond the second may already have finished, but a forced stop discards their values,
    // whereas stop() would still deliver them.
    EXPECT_EQ(pool->next(), std::nullopt);
    EXPECT_TRUE(log.contains("Force stopping async task copy"));
    EXPECT_TRUE(log.contains("Cleaning up async task copy"));
  }
}

// A task that blocks until its stop token is signalled, as a long request that
// watches the token would.
bool wait_for_stop(const std::stop_token& token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate is constantly false, so only the stop token or the time
  // limit ends the wait. wait_for then returns false in both cases, and stop_requested() tells
  // them apart: true for a stop, false for a timeout.
  return cv.wait_for(lock, token, vx::test::kHangGuard, [] { return false; }) || token.stop_requested();
}

TEST(AsyncTaskStops, ConsumerLeavingEarlyCancelsAndJoinsRunningTasks) {
  struct Case {
    const char* name;
    bool force_stop_first;  // else the pool is simply destroyed
  };
  for (const Case& c : {Case{"destroyed", false}, Case{"force_stop", true}}) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner scope because it is read after the pool is gone, and the running
    // task writes to it while the pool is being destroyed.
    std::atomic<bool> saw_stop{false};
    Gate blocking;
    {
      IntPool pool(
          [&](int x, std::stop_token token) {
            if (x == 2) {
              blocking.open();
              saw_stop = wait_for_stop(token);
            }
            return AsyncResponse<int>{x};
          },
          one_to(5), 2);
      EXPECT_EQ(pool.next(), 1);
      // The stop must find item 2 already running. Without this wait, the pool could be stopped
      // before the item started, and saw_stop would stay false.
      ASSERT_TRUE(blocking.wait());
      if (c.force_stop_first) {
        pool.force_stop();
        EXPECT_EQ(pool.next(), std::nullopt);
        EXPECT_TRUE(saw_stop.load()) << "next() ends only after the running task was joined";
      }
    }
    // Reading the flag right after the scope is valid only if destruction waits for the running
    // task; this is the check for the case without force_stop().
    EXPECT_TRUE(saw_stop.load());
  }
}

TEST(AsyncTaskStops, ClosingADownstreamPoolCancelsItsUpstream) {
  std::atomic<bool> upstream_saw_stop{false};
  Gate blocking;
  {
    auto upstream = std::make_unique<IntPool>(
        [&](int x, std::stop_token token) {
          // Item 3 can start although the consumer asks for only one value: once the downstream
          // finishes item 1, one of the two upstream slots is free again.
          if (x == 3) {
            blocking.open();
            upstream_saw_stop = wait_for_stop(token);
          }
          return AsyncResponse<int>{x};
        },
        one_to(10), 2, AsyncTaskOptions{.max_size = 2});
    // The downstream pool takes ownership of the upstream, so leaving the scope closes both, and
    // the blocked upstream task must see its token signalled.
    IntPool downstream([](int x) { return AsyncResponse<int>{x}; }, std::move(upstream), 1);
    EXPECT_EQ(downstream.next(), 1);
    ASSERT_TRUE(blocking.wait());
  }
  EXPECT_TRUE(upstream_saw_stop.load());
}

// --- Messages ---------------------------------------------------------------

TEST(AsyncTaskMessages, RunLogsItsStartAndCleanUp) {
  struct Case {
    std::vector<int> items;
    std::optional<int> workers;
    std::size_t max_size;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, 2, 0, {"Running async task on sync with 2 worker(s) and max size 0.", "Cleaning up async task sync"}},
      {{1, 2}, std::nullopt, 5,
       {"Running async task on sync with 1 worker(s) and max size 5.", "Cleaning up async task sync"}},
  };
  for (const auto& c : cases) {
    LogLines log;
    IntPool pool([](int x) { return AsyncResponse<int>{x}; }, c.items, c.workers,
                 {.max_size = c.max_size, .logger = [&](const std::string& m) { log.add(m); }, .target_name = "sync"});
    EXPECT_EQ(pool.all(), c.items);
    // Compares the whole log, so an extra, missing or reordered line fails. The first row shows
    // that an empty input still logs its start and clean-up, the second that a missing worker
    // count is reported as 1.
    EXPECT_EQ(log.lines(), c.expected);
  }
}

TEST(AsyncTaskMessages, GentleStopIsLogged) {
  LogLines log;
  IntPool pool([](int x) { return respond(x, 1); }, one_to(3), 1,
               {.logger = [&](const std::string& m) { log.add(m); }, .target_name = "page"});
  // The flag is set on the very first item, yet all three values arrive: no max_size is given, so
  // the whole vector has been taken before the stop.
  EXPECT_EQ(pool.all(), one_to(3));
  EXPECT_TRUE(log.contains("Stopping async task page - gentle stop (draining queue)"));
}

}  // namespace
