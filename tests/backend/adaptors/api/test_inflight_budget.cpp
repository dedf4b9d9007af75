// The memory a REST connection's reads hold in pages in flight: who waits
// for room and who never does (a read with nothing of its own on the way,
// so a page over the bound is still read and two reads never wait for each
// other), what frees room (a page reaching its reader, a page let go), the
// stop of a waiting read, and the setting.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/inflight_budget.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::api {
namespace {

using namespace std::chrono_literals;

// Long enough for a waiting reserve to have gone wrong if it was going to.
constexpr auto kSettle = 200ms;

TEST(InflightBudget, ReservesTheLargestPageSeenAndGivesEverythingBack) {
  InflightBudget budget(1000);
  auto read = budget.start_read();
  {
    auto first = read->reserve(false);
    EXPECT_EQ(budget.held(), 0u);  // nothing seen yet: nothing to reserve
    first->settle(300);
    EXPECT_EQ(budget.held(), 300u);
    auto second = read->reserve(false);
    EXPECT_EQ(budget.held(), 600u);  // the reserve of a page as large as the first
    second->settle(120);
    EXPECT_EQ(budget.held(), 420u);
    first->delivered();
    first->delivered();  // once only
    EXPECT_EQ(budget.held(), 420u);  // in the reader's hands it still counts
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(InflightBudget, AReadWithNothingOfItsOwnOnTheWayNeverWaits) {
  struct Case {
    const char* name;
    std::uint64_t other_reads_bytes;  // held by another read of the connection
    std::uint64_t own_delivered;      // this read's page in its reader's hands
  };
  for (const Case& c : {Case{"a page larger than the bound", 0, 5000},
                        Case{"another read fills the bound", 5000, 0},
                        Case{"both", 5000, 5000}}) {
    SCOPED_TRACE(c.name);
    InflightBudget budget(1000);
    auto other = budget.start_read();
    auto held = other->reserve(false);
    held->settle(c.other_reads_bytes);
    auto read = budget.start_read();
    auto mine = read->reserve(false);
    mine->settle(c.own_delivered);
    mine->delivered();
    auto next = std::async(std::launch::async, [&] { return read->reserve(true, [] { return false; }); });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_NE(next.get(), nullptr);
  }
}

TEST(InflightBudget, AReadWaitsForRoomWhileItsOwnPageIsOnTheWay) {
  // What frees the room: the page reaching its reader, or the page let go.
  for (const bool deliver : {true, false}) {
    SCOPED_TRACE(deliver ? "delivered" : "let go");
    InflightBudget budget(1000);
    auto read = budget.start_read();
    auto on_the_way = read->reserve(false);
    on_the_way->settle(600);  // another page of 600 would pass 1000
    std::atomic<bool> freed{false};
    auto next = std::async(std::launch::async, [&] {
      auto charge = read->reserve(true, [] { return false; });
      return freed.load();
    });
    EXPECT_EQ(next.wait_for(kSettle), std::future_status::timeout);
    freed = true;
    if (deliver) {
      on_the_way->delivered();
    } else {
      on_the_way.reset();
    }
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(next.get()) << "the reserve came before the room";
  }

  // Room enough for a second page: no wait.
  InflightBudget roomy(1300);
  auto read = roomy.start_read();
  auto on_the_way = read->reserve(false);
  on_the_way->settle(600);
  EXPECT_NE(read->reserve(true, [] { return false; }), nullptr);
}

TEST(InflightBudget, AWaitingReadEndsWhenItsStopSaysSo) {
  InflightBudget budget(10);
  auto read = budget.start_read();
  auto on_the_way = read->reserve(false);
  on_the_way->settle(100);

  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] { return read->reserve(true, [&] { return stop.load(); }); });
  EXPECT_EQ(waiting.wait_for(kSettle), std::future_status::timeout);
  stop = true;
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), nullptr);

  // A stop check that raises ends the wait with its error.
  auto raising = std::async(std::launch::async, [&] {
    return read->reserve(true, []() -> bool { throw ExecutionCancelled(); });
  });
  ASSERT_EQ(raising.wait_for(10s), std::future_status::ready);
  EXPECT_THROW((void)raising.get(), ExecutionCancelled);
  EXPECT_EQ(budget.held(), 100u);  // a wait that ended reserved nothing
}

TEST(InflightBudget, TheBoundComesFromTheSetting) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> bound;  // none: refused
  };
  for (const Case& c : {Case{std::nullopt, 512ull << 20}, Case{"", 512ull << 20}, Case{"1048576", 1048576},
                        Case{"1", 1}, Case{"0", std::nullopt}, Case{"-5", std::nullopt}, Case{"12MB", std::nullopt},
                        Case{" 100", std::nullopt}}) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    set_environment("VX_MAX_REST_INFLIGHT_BYTES", c.text);
    if (c.bound) {
      EXPECT_EQ(InflightBudget::configured_bound(), *c.bound);
    } else {
      try {
        (void)InflightBudget::configured_bound();
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "VX_MAX_REST_INFLIGHT_BYTES must be a positive whole number of bytes, got '" + *c.text + "'");
      }
    }
  }
  set_environment("VX_MAX_REST_INFLIGHT_BYTES", std::nullopt);
}

}  // namespace
}  // namespace vx::adaptors::api
