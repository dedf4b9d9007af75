// Paged reads of an Extract endpoint over a table served by the in-process
// fixture service: the planned route (first batch alone, batches in
// parallel, limits and offsets, page numbers with one page size), batch
// halving after time-outs, the ordered route, the page checks that end a
// read when the service repeats itself, and the counts read from totals.
#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <map>
#include <mutex>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/adaptors/api/inflight_budget.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/language/vxn_query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/expression.hpp"
#include "backend/filter/filter_test_support.hpp"
#include "paging_fixture.hpp"
#include "support/services.hpp"

namespace vx::adaptors::api {
namespace {

using test_support::ids_of;
using test_support::PagedTable;
using test_support::PagedTableOptions;
using test_support::range;
using Variables = std::vector<projects::VariablePtr>;

// Positions are row offsets, and the total of rows comes in a header, so a read knows from its
// first answer where the table ends. kPages below differs in counting pages from 1: rows 101 to
// 200 at size 100 are start=100 here and page=2 there.
const char* kOffsets = R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
    "offset_parameter": "start", "total_entries_header": "X-Total-Count"})";
const char* kPages = R"({"name": "p", "per_page_value": 100, "per_page_parameter": "size",
    "page_number_parameter": "page", "page_number_start_index": 1, "total_entries_header": "X-Total-Count"})";
// Gives no total: the address of the next page is read from the field "next" of each answer, so
// the requests have to follow one another. The tests of the ordered route use this scheme.
const char* kNextAddress = R"({"name": "n", "per_page_value": 100, "per_page_parameter": "limit",
    "offset_parameter": "start", "next_url_path": "next"})";

// The value of this variable is also the key under which a learnt batch size is kept: the halving
// test passes "t" here and then reads table_batch_size_cache.get("t").
projects::VariablePtr table_variable(const std::string& name) { return make_variable("table_name", "string", Value(name)); }

// Looks for a part of the message, so a test names the words that matter and leaves out what
// varies, such as an address. The lines come from take_held(), which empties the log, so a test
// that needs several checks keeps the result in a variable first.
bool logged(const std::vector<Logging::HeldLine>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Holds what a test needs once. Tests that run several cases build their own FixtureService for
// each, since the journal of a service and the windows of a table add up over their lives, and
// counts of one case would include those of the case before.
class ExtractPaging : public ::testing::Test {
 protected:
  test::FixtureService service;
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
};

TEST_F(ExtractPaging, APlannedReadHandsOnEveryRecordOnceInOrder) {
  struct Case {
    const char* name;
    const char* scheme;
    PagedTableOptions table;
    int threads;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> batch;
    std::vector<int> ids;
  };
  // The default table has 1234 rows, so pages of 100 end in a short page of 34. Batches of 7 over
  // 130 rows make 18 full ones and a last one of 4. With the cap of 40 a batch of 100 comes back
  // 60 rows short, and the missing rows have to be asked for before the next batch's rows are
  // handed on.
  const std::vector<Case> cases{
      {"offsets, one thread", kOffsets, {}, 1, {}, {}, {}, range(1, 1234)},
      {"offsets, four threads", kOffsets, {}, 4, {}, {}, {}, range(1, 1234)},
      {"page numbers, one thread", kPages, {.rows = 130}, 1, {}, {}, {}, range(1, 130)},
      {"page numbers, four threads", kPages, {.rows = 130}, 4, {}, {}, {}, range(1, 130)},
      {"limit 250", kOffsets, {}, 4, 250, {}, {}, range(1, 250)},
      {"limit 30", kOffsets, {}, 4, 30, {}, {}, range(1, 30)},
      {"limit 0", kOffsets, {}, 4, 0, {}, {}, {}},
      {"offset 200", kOffsets, {}, 4, {}, 200, {}, range(201, 1234)},
      {"batch size 7", kOffsets, {.rows = 130}, 4, {}, {}, 7, range(1, 130)},
      {"page numbers trim to a limit", kPages, {.rows = 130}, 4, 130 - 25, {}, {}, range(1, 105)},
      {"a service capping its pages at 40", kOffsets, {.cap = 40}, 4, {}, {}, {}, range(1, 1234)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FixtureService fresh;
    PagedTableOptions options = c.table;
    PagedTable table(fresh, options);
    auto endpoint = table.endpoint(c.scheme);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = c.threads, .send = table.sender(*endpoint)};
    auto pages = paginated_requests(reader, {.batch_size = c.batch, .logger = log.get(), .limit = c.limit, .offset = c.offset});
    EXPECT_EQ(ids_of(*pages), c.ids);
    // The highest number of requests the table saw at once. It is an upper bound and not an
    // equality, because how far the workers overlap depends on the machine.
    EXPECT_LE(table.peak(), c.threads);
    // An empty optional does not equal 0, so the cases without a limit pass over this block. A
    // limit of 0 has to end the read before a request goes out, which an empty list of ids alone
    // would not show.
    if (c.limit == 0) {
      EXPECT_TRUE(table.windows().empty());
    }
    // Every request of a page-numbered read asks for one page size.
    if (c.scheme == kPages) {
      // Page n starts at row (n - 1) * size, so another size would make the same number name other
      // rows. With the limit of 105, page 2 is still asked for at size 100; it brings rows 101 to
      // 130, and the read drops the last 25 of them.
      for (const auto& [start, size] : table.windows()) EXPECT_EQ(size, 100) << start;
    }
  }
}

TEST_F(ExtractPaging, NoBatchIsSentWhoseRecordsTheLimitLeavesOut) {
  // The windows are left empty for the capped service, whose follow-up requests are not pinned
  // down one by one; that case checks the ids and that no request starts at or past the limit.
  struct Case {
    const char* name;
    const char* scheme;
    PagedTableOptions table;
    int threads;
    std::int64_t batch;
    std::int64_t limit;
    std::vector<int> ids;
    // The requests, by start, when they are known exactly.
    std::optional<std::vector<std::pair<int, int>>> windows;
  };
  std::vector<std::pair<int, int>> tenths;
  // Ten windows of 50, starting at 0, 50 and so on up to 450, which together are exactly the limit
  // of 500. An eleventh request at 500 would bring rows that the limit throws away, though the
  // table has 5000.
  for (int start = 0; start < 500; start += 50) tenths.emplace_back(start, 50);
  const std::vector<Case> cases{
      {"ten threads, ten pages' worth", kOffsets, {.rows = 5000}, 10, 50, 500, range(1, 500), tenths},
      {"the last batch asks for what is left", kOffsets, {}, 4, 100, 250, range(1, 250),
       std::vector<std::pair<int, int>>{{0, 100}, {100, 100}, {200, 50}}},
      {"page numbers keep their size", kPages, {}, 4, 100, 250, range(1, 250),
       std::vector<std::pair<int, int>>{{0, 100}, {100, 100}, {200, 100}}},
      // Short batches are completed before they are handed on; a planner
      // that stopped at the limit's worth of planned batches would still
      // read every record.
      {"a service capping its pages at 40", kOffsets, {.cap = 40}, 4, 100, 250, range(1, 250), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FixtureService fresh;
    PagedTable table(fresh, c.table);
    auto endpoint = table.endpoint(c.scheme);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = c.threads, .send = table.sender(*endpoint)};
    auto pages = paginated_requests(reader, {.batch_size = c.batch, .logger = log.get(), .limit = c.limit});
    EXPECT_EQ(ids_of(*pages), c.ids);
    auto windows = table.windows();
    // Batches run in parallel and reach the service in varying order, so the windows are sorted by
    // start before they are compared with the expected list.
    std::sort(windows.begin(), windows.end());
    for (const auto& [start, size] : windows) EXPECT_LT(start, c.limit) << "a batch past the limit at " << start;
    if (c.windows) {
      EXPECT_EQ(windows, *c.windows);
    }
  }
}

TEST_F(ExtractPaging, TheFirstBatchGoesAloneAndNothingIsSentBeforeTheFirstPage) {
  // The first answer is held back for 300 ms. If a second request went out beside the first one,
  // the journal would show the two less than 300 ms apart, and the check on the times below would
  // fail.
  PagedTable table(service, {.rows = 1234, .first_delay = std::chrono::milliseconds(300)});
  auto endpoint = table.endpoint(kOffsets);
  PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 4, .send = table.sender(*endpoint)};
  auto pages = paginated_requests(reader, {.logger = log.get()});
  // paginated_requests only sets the read up; the first request goes out when the first page is
  // asked for. This check has to stand before ids_of, which pulls the pages.
  EXPECT_TRUE(service.journal().empty());
  EXPECT_EQ(ids_of(*pages).size(), 1234u);
  const auto journal = service.journal();
  ASSERT_GE(journal.size(), 2u);
  EXPECT_GE(journal[1].time - journal[0].time, std::chrono::milliseconds(300));
  EXPECT_LE(table.peak(), 4);
}

TEST_F(ExtractPaging, ATimedOutBatchIsFetchedInHalvesAndTheSizeIsLearnt) {
  struct Case {
    const char* name;
    PagedTableOptions table;
  };
  for (const Case& c : {Case{"client time-out", {.rows = 500, .slow_over = 4}},
                        Case{"server time-out", {.rows = 500, .gateway_over = 4}}}) {
    SCOPED_TRACE(c.name);
    test::FixtureService fresh;
    PagedTable table(fresh, c.table);
    auto endpoint = table.endpoint(kOffsets);
    // The slow pages answer after 3 s; a second of time-out leaves the quick
    // ones room on a loaded machine or under a checker's slowdown.
    PageReader reader{.endpoint = endpoint.get(), .send = table.sender(*endpoint, 1000)};
    // Seven rows are over the threshold of 4 and time out. The halves are 7 / 2 = 3 rows from
    // offset 100 and the remaining 4 from offset 103; neither is over 4, so both answer and two
    // pages come back.
    BatchRequest batch;
    batch.variables = {table_variable("t")};
    batch.max_batch_size = 7;
    batch.offset = 100;
    batch.logger = log.get();
    // Unlike paginated_requests, this call does its work at once and returns all pages of the
    // batch, in order of their offsets. It is tested directly here so that one batch can be
    // followed without a planner around it.
    const auto pages = recursive_adaptive_batches(reader, batch);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(table.windows(), (std::vector<std::pair<int, int>>{{100, 7}, {100, 3}, {103, 4}}));
    // The size kept is that of the larger half that answered, 4, and not the smaller 3. Later
    // batches of the same table start from it, so they need not time out again to find it.
    EXPECT_EQ(endpoint->table_batch_size_cache.get("t"), 4);
    // Taken before the second part of the case, and emptied by the taking, so the messages checked
    // below belong to this split and not to one of the case before.
    const auto lines = log->take_held();
    // The first letter of the case name picks the expected word: "client time-out" gives "Client"
    // and "server time-out" gives "Server". Renaming a case therefore changes what is checked
    // here.
    EXPECT_TRUE(logged(lines, std::string(c.name[0] == 'c' ? "Client" : "Server") + " timeout detected - splitting batches"));
    EXPECT_TRUE(logged(lines, "Split into batches of sizes: 3 and 4"));

    // A learnt size cuts later batches before they are sent.
    endpoint->table_batch_size_cache.set("t", 25);
    // Takes the slowness away, so no request can time out from here on. The four requests of 25
    // can then come only from the size set in the cache, 100 / 25 = 4, and not from another round
    // of halving.
    table.reconfigure({.rows = 500});
    batch.max_batch_size = 100;
    batch.offset = 0;
    // The table goes on collecting windows after reconfigure, and the first part has left three.
    // Their number is kept so that the comparison below sees the later requests alone.
    const auto before = table.windows().size();
    EXPECT_EQ(recursive_adaptive_batches(reader, batch).size(), 4u);
    const auto after = table.windows();
    const std::vector<std::pair<int, int>> later(after.begin() + static_cast<long>(before), after.end());
    const std::vector<std::pair<int, int>> quarters{{0, 25}, {25, 25}, {50, 25}, {75, 25}};
    EXPECT_EQ(later, quarters);
    // Cutting a batch ahead of time must leave the learnt size as it was. Had each cut stored a
    // smaller value, the batches of a long read would shrink without a time-out to justify it.
    EXPECT_EQ(endpoint->table_batch_size_cache.get("t"), 25);
  }

  // A one-row batch that times out cannot be split.
  test::FixtureService fresh;
  // A threshold of 0 makes every page time out, even a page of one row, which is where halving has
  // to stop: 1 / 2 would be an empty batch followed by the same batch again.
  PagedTable table(fresh, {.rows = 10, .gateway_over = 0});
  auto endpoint = table.endpoint(kOffsets);
  PageReader reader{.endpoint = endpoint.get(), .send = table.sender(*endpoint)};
  BatchRequest one;
  one.max_batch_size = 1;
  one.logger = log.get();
  try {
    (void)recursive_adaptive_batches(reader, one);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Batch size too small");
  }
  EXPECT_TRUE(logged(log->take_held(), "Hit minimum batch size 1 during timeout - cannot split further"));
}

// Of the client's time-outs only those of a service that went quiet or
// took long to connect are halved: a request that waited its time-out for a
// free connection of the client was never sent, and one past the deadline
// of a whole exchange was answering all along, so a half would wait as long
// again and the read ends with the time-out after that one request.
TEST_F(ExtractPaging, OnlyATimeOutOfTheServiceIsHalved) {
  struct Case {
    TimeoutPhase phase;
    bool halved;
  };
  for (const Case c : {Case{TimeoutPhase::inactivity, true}, Case{TimeoutPhase::connect, true},
                       Case{TimeoutPhase::pool, false}, Case{TimeoutPhase::deadline, false}}) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    test::FixtureService fresh;
    PagedTable table(fresh, {.rows = 10});
    auto endpoint = table.endpoint(kOffsets);
    // Records the size of each request in the order sent, including those that throw, since the
    // size is pushed before the time-out is raised. A request without a limit would show up as -1
    // and fail the comparison.
    std::vector<std::int64_t> sizes;
    // The real sender, which the lambda below captures by reference and uses once a batch is down
    // to one row. It has to outlive the reader, so it is declared before it.
    const PageSender quick = table.sender(*endpoint);
    // Batches above one row time out in the phase of the case.
    PageReader reader{.endpoint = endpoint.get(), .send = [&](const PageRequest& r) -> PagePtr {
                        sizes.push_back(r.options.limit.value_or(-1));
                        if (r.options.limit.value_or(0) > 1) throw HttpTimeoutError("timed out", c.phase);
                        return quick(r);
                      }};
    BatchRequest batch;
    batch.max_batch_size = 2;
    batch.logger = log.get();
    if (c.halved) {
      // The batch of 2 times out once and is replaced by two batches of 1, which gives the sizes
      // 2, 1, 1. In the phases that are not halved the list ends after the 2, and the error keeps
      // the phase it was thrown with.
      EXPECT_EQ(recursive_adaptive_batches(reader, batch).size(), 2u);
      EXPECT_EQ(sizes, (std::vector<std::int64_t>{2, 1, 1}));
    } else {
      try {
        (void)recursive_adaptive_batches(reader, batch);
        ADD_FAILURE() << "no error";
      } catch (const HttpTimeoutError& e) {
        EXPECT_EQ(e.phase(), c.phase);
      }
      EXPECT_EQ(sizes, (std::vector<std::int64_t>{2}));
    }
  }
}

TEST_F(ExtractPaging, APageNumberedPageIsHalvedOnlyOnPageBoundaries) {
  // 100 rows at page 2 split into pages of 50 (pages 3 and 4); a page of 7
  // cannot be split and its time-out reaches the caller.
  PagedTable table(service, {.rows = 500, .gateway_over = 50});
  auto endpoint = table.endpoint(kPages);
  PageReader reader{.endpoint = endpoint.get(), .send = table.sender(*endpoint)};
  BatchRequest batch;
  batch.max_batch_size = 100;
  batch.offset = 100;
  batch.logger = log.get();
  EXPECT_EQ(recursive_adaptive_batches(reader, batch).size(), 2u);
  EXPECT_EQ(table.windows(), (std::vector<std::pair<int, int>>{{100, 100}, {100, 50}, {150, 50}}));

  // Has its own path in the same service, so its requests are answered by its own options and are
  // not counted among the windows checked above.
  PagedTable odd(service, {.rows = 500, .path = "/odd", .gateway_over = 0});
  auto odd_endpoint = odd.endpoint(kPages);
  PageReader odd_reader{.endpoint = odd_endpoint.get(), .send = odd.sender(*odd_endpoint)};
  // Halving 7 gives 3 and 4, but a page of 3 starts at 0, 3, 6 or 9 and not at 7. No page number
  // would name the first half, so asking for it would bring the wrong rows.
  batch.max_batch_size = 7;
  batch.offset = 7;
  EXPECT_THROW((void)recursive_adaptive_batches(odd_reader, batch), ServerTimeoutException);
}

TEST_F(ExtractPaging, AFailedPageInTheThirdBatchEndsTheReadAfterTheFirstTwo) {
  for (const PagedTableOptions& options : {PagedTableOptions{.fail_at = 200}, PagedTableOptions{.malformed_at = 200}}) {
    test::FixtureService fresh;
    PagedTable table(fresh, options);
    auto endpoint = table.endpoint(kOffsets);
    // One thread makes the order fixed: the batches at 0 and 100 have been handed on before the
    // one at 200 is sent. With more threads the failure could overtake a page before it.
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 1, .send = table.sender(*endpoint)};
    auto pages = paginated_requests(reader, {.logger = log.get()});
    // Declared outside the try block, so the rows collected before the error are still there to be
    // checked after it. They must be exactly 1 to 200: nothing before the failed batch is lost and
    // nothing of it is handed on.
    std::vector<int> ids;
    try {
      while (auto page = pages->next()) {
        for (const auto& row : (*page)->data_list.as_list().items) ids.push_back(static_cast<int>(row.as_map().find(Value("id"))->as_int()));
      }
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Which request failed, and the start of its answer.
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("A response failure was encountered in this batch: ")) << message;
      EXPECT_NE(message.find("GET " + fresh.url(test::FixtureHost::primary, "/rows?start=200&")), std::string::npos)
          << message;
      // Only the case that sets fail_at answers with status 500 and this body. The malformed case
      // leaves fail_at at its default, which this test takes to be negative, and is checked by the
      // start of the message and the address alone.
      if (options.fail_at >= 0) {
        EXPECT_TRUE(message.ends_with(R"( answered 500: {"error": "boom"})")) << message;
      }
    }
    EXPECT_EQ(ids, range(1, 200));
    const auto lines = log->take_held();
    EXPECT_TRUE(logged(lines, "Error in response: "));
    EXPECT_TRUE(logged(lines, "Error making async request: A response failure was encountered in this batch"));
  }
}

TEST_F(ExtractPaging, AServiceThatRepeatsItselfEndsTheReadWithAWarning) {
  {
    // The position is ignored: the second page equals the first.
    PagedTable table(service, {.rows = 1234, .ignore_position = true});
    // The scheme names no total, so the read cannot tell from a header that it is going past the
    // end. What ends it has to be the comparison of a page with the one before it.
    auto endpoint = table.endpoint(R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
        "offset_parameter": "start"})");
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 1, .send = table.sender(*endpoint)};
    // Shared between the test and the read: the read leaves its reason there, and the test looks
    // at it after the pages are gone through. The read itself ends as if complete, without an
    // error, so this and the log are how a caller learns that rows may be absent.
    auto ended = std::make_shared<adaptors::api::EarlyEnd>();
    auto pages = paginated_requests(reader, {.logger = log.get(), .early_end = ended});
    EXPECT_EQ(ids_of(*pages), range(1, 100));
    EXPECT_TRUE(logged(log->take_held(), "The page at offset 100 repeats the previous page"));
    // The reader is told why, in the warning's words.
    EXPECT_EQ(ended->first(), std::optional<std::string>("The page at offset 100 repeats the previous page - the "
                                                         "service ignores or clamps the position; paging of this "
                                                         "query ends"));
  }
  {
    // The third page names the second page's address again.
    PagedTable table(service, {.rows = 1234, .path = "/linked", .next_links = true, .repeat_next = true});
    auto endpoint = table.endpoint(kNextAddress);
    PageReader reader{.endpoint = endpoint.get(), .send = table.sender(*endpoint)};
    auto ended = std::make_shared<adaptors::api::EarlyEnd>();
    auto pages = paginated_requests(reader, {.logger = log.get(), .early_end = ended});
    // The third page is itself new, so its rows count and the read gives 300. Only the address it
    // names was requested before; following it would go round pages two and three without end.
    EXPECT_EQ(ids_of(*pages), range(1, 300));
    EXPECT_TRUE(logged(log->take_held(), "was requested before - paging ends"));
    ASSERT_TRUE(ended->first().has_value());
    EXPECT_TRUE(ended->first()->ends_with("was requested before - paging ends")) << *ended->first();
  }
}

TEST_F(ExtractPaging, PagesInFlightStayWithinTheConnectionsBound) {
  // Every page answers late, so the pool's four threads would overlap.
  const PagedTableOptions slow{.rows = 1234, .slow_over = 0, .slow_delay = std::chrono::milliseconds(40)};
  // Measured in the block below and used for the bounds of the cases, so that the test does not
  // depend on how many bytes a page is counted as.
  std::uint64_t page = 0;
  {
    // The size one page holds, as the read counts it.
    test::FixtureService fresh;
    PagedTable table(fresh, {.rows = 1234});
    auto endpoint = table.endpoint(kOffsets);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 1, .send = table.sender(*endpoint),
                      .budget = std::make_shared<InflightBudget>(1ull << 30)};
    auto pages = paginated_requests(reader, {.logger = log.get(), .limit = 100});
    auto first = pages->next();
    // inflight is the page's hold on the budget: bytes() tells how much it takes, and the room
    // comes back when the page goes. The budget of 1 << 30 here is roomy enough not to affect the
    // measurement.
    ASSERT_TRUE(first && (*first)->inflight);
    page = (*first)->inflight->bytes();
    ASSERT_GT(page, 0u);
  }
  struct Case {
    const char* name;
    std::uint64_t bound;
    int most;  // requests at once
  };
  // A bound of 1 is smaller than any page, yet one page must still be let through or the read
  // would stand still. For the second case, if a page counted 1000 bytes the bound would be 2500:
  // two pages make 2000 and fit, a third would make 3000 and has to wait.
  for (const Case& c : {Case{"below one page: one page at a time", 1, 1},
                        // The reader's page, one on the way, and no room for a third.
                        Case{"two pages and a half", page * 5 / 2, 2}}) {
    SCOPED_TRACE(c.name);
    test::FixtureService fresh;
    PagedTable table(fresh, slow);
    auto endpoint = table.endpoint(kOffsets);
    auto budget = std::make_shared<InflightBudget>(c.bound);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 4, .send = table.sender(*endpoint),
                      .budget = budget};
    {
      // The pages live in a block of their own, so the read and its workers are gone before the
      // budget is looked at. Checked earlier, held() could still count a page on its way.
      auto pages = paginated_requests(reader, {.logger = log.get()});
      EXPECT_EQ(ids_of(*pages), range(1, 1234));
    }
    EXPECT_LE(table.peak(), c.most);
    EXPECT_EQ(budget->held(), 0u);  // every page gave its room back
  }

  // A reader that goes away while the read waits for room leaves at once.
  test::FixtureService fresh;
  PagedTable table(fresh, slow);
  auto endpoint = table.endpoint(kOffsets);
  auto budget = std::make_shared<InflightBudget>(1);
  PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 4, .send = table.sender(*endpoint),
                    .budget = budget};
  auto pages = paginated_requests(reader, {.logger = log.get()});
  // Both pages are kept in variables, and with a bound of 1 they leave no room for another. That
  // puts the pool into the wait that this part is about.
  auto first = pages->next();
  auto second = pages->next();  // the first page of the pool
  ASSERT_TRUE(first && second);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its planner is waiting now
  // The read is destroyed while first and second are still held. In the other order, letting the
  // pages go would make room and end the wait by itself, and the test would not show that a
  // waiting read can be left. If the wait did not notice, this line would hang.
  pages.reset();
  first.reset();
  second.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST_F(ExtractPaging, AReaderThatKeepsItsPagesStillReadsThemAllAndCanStop) {
  // Kept pages count against the bound, but never hold up their own read:
  // it goes on one page at a time.
  PagedTable table(service, {.rows = 1234, .slow_over = 0, .slow_delay = std::chrono::milliseconds(20)});
  auto endpoint = table.endpoint(kOffsets);
  auto budget = std::make_shared<InflightBudget>(1);
  PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 4, .send = table.sender(*endpoint),
                    .budget = budget};
  // Declared before the read because the check captures it by reference and may be called for as
  // long as the read lives. It is atomic since the check can run on a worker's thread while the
  // test sets it.
  std::atomic<bool> stop{false};
  auto pages = paginated_requests(reader, {.logger = log.get(), .stop_check = [&] {
                                             if (stop.load()) throw ExecutionCancelled();
                                           }});
  std::vector<PagePtr> kept;
  std::vector<int> ids;
  // Eight pages of 100 rows give the ids 1 to 800. Every page is put into kept, so none gives its
  // room back, and the budget stays over its bound of 1 from the first page on.
  while (kept.size() < 8) {
    auto page = pages->next();
    ASSERT_TRUE(page);
    for (const auto& row : (*page)->data_list.as_list().items) ids.push_back(static_cast<int>(row.as_map().find(Value("id"))->as_int()));
    kept.push_back(*page);
  }
  EXPECT_EQ(ids, range(1, 800));
  EXPECT_GT(budget->held(), 0u);
  // With the bound used up by the kept pages, the four threads must not overlap: the read sends
  // one request at a time. Going on at all is what keeps a reader that collects every page from
  // waiting on itself.
  EXPECT_EQ(table.peak(), 1);
  stop = true;
  // Pages finished before the flag was set may still be handed on, so the loop reads until the
  // check throws instead of expecting the very next call to do it.
  EXPECT_THROW(
      {
        while (pages->next()) {
        }
      },
      ExecutionCancelled);
  // Both steps are needed before the budget can be empty: the reset drops what the read still
  // holds, and the clear drops the eight pages of the test.
  pages.reset();
  kept.clear();
  EXPECT_EQ(budget->held(), 0u);
}

// Sets one environment variable for the scope of a test, then removes it.
class ScopedEnvironment {
 public:
  // The parameter name has been moved from when the body runs, so the body uses the member name_
  // instead.
  ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
    set_environment(name_, value);
  }
  ~ScopedEnvironment() { set_environment(name_, std::nullopt); }
  // A copy would remove the variable at the end of its own scope while the first object still
  // counts on it, so copying is ruled out.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
};

TEST_F(ExtractPaging, AServiceThatNeverEndsIsStoppedAtThePageBound) {
  // Every page is full and new: no total, and a next address every time.
  const char* no_total = R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
      "offset_parameter": "start"})";
  // Has to be in place before the reads begin and stays until the end of the test, so that all
  // three cases run under the bound of 5 pages.
  const ScopedEnvironment bound("VX_MAX_REST_PAGES", "5");
  struct Case {
    const char* name;
    const char* scheme;
    bool next_links;
    int threads;
  };
  for (const Case& c : {Case{"offsets in line", no_total, false, 1}, Case{"offsets in parallel", no_total, false, 4},
                        Case{"next addresses", kNextAddress, true, 1}}) {
    SCOPED_TRACE(c.name);
    test::FixtureService fresh;
    // Two billion rows still fit an int and are far more than the read can reach, so every page is
    // full and new. The page checks for repeats then have nothing to find, and the bound alone
    // ends the read.
    PagedTable table(fresh, {.rows = 2'000'000'000, .next_links = c.next_links});
    auto endpoint = table.endpoint(c.scheme);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = c.threads, .send = table.sender(*endpoint)};
    auto pages = paginated_requests(reader, {.logger = log.get()});
    std::size_t handed_on = 0;
    try {
      while (pages->next()) ++handed_on;
      ADD_FAILURE() << "the read ended without an error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(),
                   "Paging of endpoint 'rows' stopped after 5 pages (VX_MAX_REST_PAGES): the service kept answering "
                   "with more pages, and no answer gave a total of records, a page count or a last-page flag.");
    }
    pages.reset();  // every worker joined before the requests are counted
    // Exactly five requests, also with four threads: the bound counts requests as they are
    // planned, not pages as they arrive, so workers cannot run past it together.
    EXPECT_EQ(table.windows().size(), 5u);
    // Fewer than five are allowed, because in the parallel case the error can reach the reader
    // before the last pages do.
    EXPECT_LE(handed_on, 5u);
  }
}

TEST_F(ExtractPaging, AReadWithinThePageBoundIsUnaffected) {
  const ScopedEnvironment bound("VX_MAX_REST_PAGES", "5");
  struct Case {
    const char* name;
    const char* scheme;
    int rows;
    bool next_links;
    std::size_t requests;
  };
  // 250 rows take three pages, the last of 50. 500 rows take exactly five, which is the bound
  // itself and must not count as going over it: the total, or a page without a next address, ends
  // the read before a sixth request is wanted.
  for (const Case& c : {Case{"offsets, a short last page", kOffsets, 250, false, 3},
                        Case{"offsets, five pages by the total", kOffsets, 500, false, 5},
                        Case{"next addresses, five pages", kNextAddress, 500, true, 5}}) {
    SCOPED_TRACE(c.name);
    test::FixtureService fresh;
    PagedTable table(fresh, {.rows = c.rows, .next_links = c.next_links});
    auto endpoint = table.endpoint(c.scheme);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 1, .send = table.sender(*endpoint)};
    auto pages = paginated_requests(reader, {.logger = log.get()});
    EXPECT_EQ(ids_of(*pages), range(1, c.rows));
    EXPECT_EQ(table.windows().size(), c.requests);
  }
}

TEST_F(ExtractPaging, AMalformedPageBoundIsAnErrorOfTheRead) {
  // "0" and "-3" are numbers but not positive, "ten" is no number, and "5 pages" starts with one,
  // so a parser that stopped at the first letter would wrongly take it as 5.
  for (const char* text : {"0", "-3", "ten", "5 pages"}) {
    SCOPED_TRACE(text);
    const ScopedEnvironment bound("VX_MAX_REST_PAGES", text);
    test::FixtureService fresh;
    PagedTable table(fresh, {.rows = 10});
    auto endpoint = table.endpoint(kOffsets);
    PageReader reader{.endpoint = endpoint.get(), .send = table.sender(*endpoint)};
    // Setting up the read does not raise the error; it comes with the first call of next(), inside
    // the try block. The check after it shows that the setting is read before a request is sent.
    auto pages = paginated_requests(reader, {.logger = log.get()});
    try {
      (void)pages->next();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("VX_MAX_REST_PAGES must be a positive whole number of pages, got '") + text + "'");
    }
    EXPECT_TRUE(table.windows().empty());
  }
}

TEST_F(ExtractPaging, TheOrderedRouteFollowsNextAddressesAndRaisesOnAFailedPage) {
  PagedTable table(service, {.rows = 250, .next_links = true});
  auto endpoint = table.endpoint(kNextAddress);
  PageReader reader{.endpoint = endpoint.get(), .send = table.sender(*endpoint)};
  auto pages = paginated_requests(reader, {.logger = log.get(), .limit = 230});
  EXPECT_EQ(ids_of(*pages), range(1, 230));
  // The last request asks for 230 - 200 = 30 rows. This scheme has an offset parameter, so a
  // smaller last page still starts at the right row, which the scheme with next addresses alone in
  // the next test cannot rely on.
  EXPECT_EQ(table.windows(), (std::vector<std::pair<int, int>>{{0, 100}, {100, 100}, {200, 30}}));

  PagedTable failing(service, {.rows = 250, .path = "/failing", .fail_at = 100, .next_links = true});
  auto failing_endpoint = failing.endpoint(kNextAddress);
  PageReader failing_reader{.endpoint = failing_endpoint.get(), .send = failing.sender(*failing_endpoint)};
  auto failing_pages = paginated_requests(failing_reader, {.logger = log.get()});
  // The first page, at offset 0, must come through; the failure is set for offset 100. Here the
  // message starts with other words than on the planned route and closes with a full stop after
  // the answer's body.
  ASSERT_TRUE(failing_pages->next());
  try {
    (void)failing_pages->next();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("Error making paginated requests: GET " +
                                    service.url(test::FixtureHost::primary, "/failing?")))
        << message;
    EXPECT_TRUE(message.ends_with(R"( answered 500: {"error": "boom"}.)")) << message;
  }
}

// A service whose next address holds a page number worked out for the size
// asked: a scheme with no position parameter of its own cannot ask for an
// offset, and a request that asked for another size would land elsewhere.
TEST_F(ExtractPaging, AReadByNextAddressesAloneStartsAtItsOffsetAndKeepsItsPageSize) {
  PagedTable table(service, {.rows = 250, .next_links = true, .page_links = true});
  auto endpoint = table.endpoint(R"({"name": "l", "per_page_value": 100, "per_page_parameter": "limit",
      "next_url_path": "next"})");
  PageReader reader{.endpoint = endpoint.get(), .send = table.sender(*endpoint)};
  struct Case {
    std::int64_t offset;
    std::int64_t limit;
  };
  // With offset 130 and limit 100 the ids are 131 to 230. The read has to start at the first page,
  // drop it whole, take 70 rows of the second and 30 of the third, with each page asked for at
  // size 100. With 30 and 40 the rows 31 to 70 all lie in the first page.
  for (const Case c : {Case{0, 150}, Case{130, 100}, Case{30, 40}}) {
    auto pages = paginated_requests(reader, {.logger = log.get(), .limit = c.limit, .offset = c.offset});
    EXPECT_EQ(ids_of(*pages), range(static_cast<int>(c.offset) + 1, static_cast<int>(c.offset + c.limit)))
        << "offset " << c.offset << ", limit " << c.limit;
  }
}

TEST_F(ExtractPaging, CountsComeFromTheTotalsOfFirstPages) {
  // A count reads the total, not the rows: its one page asks for a single
  // record, by offset or by page number alike, whatever the scheme's size.
  for (const char* scheme : {kOffsets, kPages}) {
    SCOPED_TRACE(scheme);
    PagedTable table(service, {.rows = 1234});
    auto endpoint = table.endpoint(scheme);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 4, .send = table.sender(*endpoint)};
    EXPECT_EQ(source_count(reader, {.logger = log.get()}), 1234);
    // One window starting at 0 with size 1, although both schemes give 100 as their page size. For
    // kPages this is page 1 at size 1, which also starts at the first row, so the change of size
    // does no harm here.
    EXPECT_EQ(table.windows(), (std::vector<std::pair<int, int>>{{0, 1}}));
  }

  PagedTable table(service, {.rows = 1234});

  // The scheme can page but names no place for a total. The count is then refused with an error
  // and not worked out by reading all the rows.
  auto no_total = table.endpoint(R"({"name": "x", "per_page_parameter": "limit", "offset_parameter": "start"})");
  PageReader bare{.endpoint = no_total.get(), .send = table.sender(*no_total)};
  try {
    (void)source_count(bare, {});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Source counts are not supported for this endpoint.");
  }
}

// --- the JSON REST server ------------------------------------------------------------------

const char* kStartLimit = R"({"name": "sl", "per_page_value": 100, "per_page_parameter": "_limit",
    "offset_parameter": "_start", "total_entries_header": "X-Total-Count"})";
const char* kPageLimit = R"({"name": "pl", "per_page_value": 100, "per_page_parameter": "_limit",
    "page_number_parameter": "_page", "page_number_start_index": 1, "total_entries_header": "X-Total-Count"})";
// The first request goes by page number, the later ones follow the entry marked "next" in the Link
// header of each answer. There is no total here, so a page without such an entry is what ends the
// read.
const char* kLinkNext = R"({"name": "ln", "per_page_value": 100, "per_page_parameter": "_limit",
    "page_number_parameter": "_page", "page_number_start_index": 1, "next_url_link_header": "next"})";

// A registered connection "c1" with a table, as filters look their fields up.
class ExtractPagingWithFilters : public ::testing::Test {
 protected:
  // CONNECTIONS is global to the process, so it is emptied first in case a test before left
  // something in it. The expressions have to be installed before a filter text is evaluated, and
  // the table "people" gives the filters their fields.
  void SetUp() override {
    formula::install_formula_expressions();
    adaptors::CONNECTIONS.clear();
    auto connection = vx::test::InMemoryConnection::bare("c1", "a1", "Conn One");
    connection->set_tables(adaptors::TableMap{{"people", filter::testing::people_table()}});
    adaptors::CONNECTIONS.append(connection);
  }
  void TearDown() override { adaptors::CONNECTIONS.clear(); }

  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
  // The endpoint built by collection() points to this object without owning it. One endpoint is in
  // use at a time: the next call of collection() replaces the scheme, and the earlier endpoint
  // must not be used after that.
  std::unique_ptr<Pagination> scheme;
  filter::QueryLanguage language;

  std::shared_ptr<ExtractEndpoint> collection(const std::string& base, const std::string& path, const char* paging) {
    scheme = std::make_unique<Pagination>(model::from_json<Pagination>(paging));
    auto e = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(
        R"({"name": "Extract", "identifier": "c", "method": "GET", "url": ")" + base + path +
        R"(", "endpoint_info": {}, "inherit_headers": true, "record_list_path": {"value": "$", "assignment": null}})")));
    e->pagination = scheme.get();
    return e;
  }

  // A language whose filters are the given texts, one query instance each.
  void filter_texts(const std::string& list) {
    // The text is a formula, hence the quotes inside it: "'a'" gives one instance, "['a', 'b']"
    // two, "[]" none, and "''" one instance with an empty text. An endpoint that points to
    // language sees the change with its next request.
    auto record = std::make_shared<formula::ExpressionRecord>();
    record->expression_string = list;
    language.custom_query_build = record;
  }
};

filter::QueryPtr country_filter() {
  // The comparison itself does not reach the service in most tests here, since filter_texts sets
  // the rendered text on its own. What counts is that a filter is present, and that its field
  // "status" can fill an address placeholder of that name.
  return filter::AtomicStandardQuery::create("c1", "people", "status", filter::Connective::IsEqualTo, std::nullopt,
                                             Value("DE"));
}

// The service's own total (it sends one for sliced reads only).
int total_count(const std::string& url) {
  // Adds the slice with "?" or "&" depending on whether the address already has a query. std::stoi
  // throws when the header is absent, so a service that sends no total fails the test instead of
  // counting as 0.
  const auto answer = test::curl_request({.url = url + (url.find('?') == std::string::npos ? "?" : "&") + "_start=0&_limit=1"});
  return std::stoi(answer.header("X-Total-Count"));
}

TEST_F(ExtractPagingWithFilters, EveryRecordOnceInOrderByEachScheme) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", base);
  struct Case {
    const char* name;
    const char* path;
    const char* paging;
    int threads;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> batch;
    std::vector<int> ids;
  };
  const std::vector<Case> cases{
      {"_start, one thread", "/typed", kStartLimit, 1, {}, {}, {}, range(1, 1234)},
      {"_start, four threads", "/typed", kStartLimit, 4, {}, {}, {}, range(1, 1234)},
      {"_page, one thread", "/typed", kPageLimit, 1, {}, {}, {}, range(1, 1234)},
      {"_page, four threads", "/typed", kPageLimit, 4, {}, {}, {}, range(1, 1234)},
      {"Link next, one thread", "/typed", kLinkNext, 1, {}, {}, {}, range(1, 1234)},
      {"Link next, four threads", "/typed", kLinkNext, 4, {}, {}, {}, range(1, 1234)},
      {"limit 250", "/typed", kStartLimit, 4, 250, {}, {}, range(1, 250)},
      {"limit 30", "/typed", kStartLimit, 4, 30, {}, {}, range(1, 30)},
      {"limit 0", "/typed", kStartLimit, 4, 0, {}, {}, {}},
      {"offset 200", "/typed", kStartLimit, 4, {}, 200, {}, range(201, 1234)},
      {"batch size 7", "/pages130", kStartLimit, 4, {}, {}, 7, range(1, 130)},
      {"130 records by _page", "/pages130", kPageLimit, 4, {}, {}, {}, range(1, 130)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = collection(base, c.path, c.paging);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = c.threads,
                      .send = test_support::loopback_sender(*endpoint, 5000)};
    auto pages = paginated_requests(reader, {.batch_size = c.batch, .logger = log.get(), .limit = c.limit, .offset = c.offset});
    EXPECT_EQ(ids_of(*pages), c.ids);
  }
}

TEST_F(ExtractPagingWithFilters, FiltersRunAsQueryInstancesAndCountAsTheServiceDoes) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", base);
  // The placeholder in the address is replaced by the rendered text of the filter, so 'country=DE'
  // asks for /typed?country=DE, with the paging parameters added to it. The expected numbers come
  // from the same address asked directly.
  auto endpoint = collection(base + "/typed?<extract_query>", "", kStartLimit);
  endpoint->query_language = &language;
  PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 8,
                    .send = test_support::loopback_sender(*endpoint, 5000)};
  const Variables table{table_variable("people")};

  filter_texts("'country=DE'");
  auto filtered = paginated_requests(reader, {.variables = table, .logger = log.get(), .query = country_filter()});
  const auto de = ids_of(*filtered);
  EXPECT_EQ(static_cast<int>(de.size()), total_count(base + "/typed?country=DE"));
  EXPECT_TRUE(std::is_sorted(de.begin(), de.end()));
  EXPECT_EQ(source_count(reader, {.variables = table, .logger = log.get(), .query = country_filter()}),
            total_count(base + "/typed?country=DE"));
  filter_texts("''");
  EXPECT_EQ(source_count(reader, {.variables = table, .logger = log.get(), .query = country_filter()}), 1234);

  // Three instances over eight threads: 3, 3 and 2 workers, merged; each
  // instance's pages keep their order.
  filter_texts("['country=DE', 'country=FR', 'country=PT']");
  auto merged = paginated_requests(reader, {.variables = table, .logger = log.get(), .query = country_filter()});
  // The pages of the three instances arrive mixed, and how they mix differs from run to run.
  // Sorting the rows by country makes each instance comparable by itself, with its ids still in
  // the order they arrived.
  std::map<std::string, std::vector<int>> by_country;
  while (auto page = merged->next()) {
    for (const auto& row : (*page)->data_list.as_list().items) {
      by_country[row.as_map().find(Value("country"))->as_string()].push_back(
          static_cast<int>(row.as_map().find(Value("id"))->as_int()));
    }
  }
  ASSERT_EQ(by_country.size(), 3u);
  for (const auto& [country, ids] : by_country) {
    EXPECT_EQ(static_cast<int>(ids.size()), total_count(base + "/typed?country=" + country)) << country;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << country;
  }
  EXPECT_TRUE(logged(log->take_held(), "Running 3 query instances in parallel, with thread allocation [3, 3, 2]."));
}

TEST_F(ExtractPagingWithFilters, KeysetPagesAskForTheRowsBeyondTheLastKey) {
  test::FixtureService service;
  PagedTable table(service, {.rows = 250, .path = "/keyset"});
  auto endpoint = table.endpoint(R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
      "offset_parameter": "start"})");
  endpoint->endpoint_info.add_param(Value("q"), Value("<extract_query>"));
  // Turns the condition on the key into the text the fixture understands: the field id, the
  // connective Greater Than and the value 100 become "id>100" by the atomic format. The formats
  // for values are taken from another language on the next line, as this text has none.
  language = filter::QueryLanguage::from_json(json::parse(
      R"({"name": "Keys", "connectives_map": {"Greater Than": ">"}, "query_parameters": {},
          "atomic_query_format": {"value": "<field><connective><value>", "assignment": null},
          "and_format": {"value": "<A>&<B>", "assignment": null}, "or_format": {"value": "<A>|<B>", "assignment": null},
          "not_format": {"value": null, "assignment": null}, "list_query_format": null,
          "final_format": {"value": "<query>", "assignment": null}})"));
  language.data_format_set = filter::vxn_query_language().data_format_set;
  endpoint->query_language = &language;
  PageReader reader{.endpoint = endpoint.get(), .connection_id = "c1", .send = table.sender(*endpoint)};
  auto pages = paginated_requests(reader, {.variables = {table_variable("people")}, .logger = log.get(),
                                           .use_keyset_pagination = true, .keyset_field = "id"});
  EXPECT_EQ(ids_of(*pages), range(1, 250));
  const auto journal = service.journal();
  // 250 rows take three requests: the first without a condition, the second beyond key 100, the
  // third beyond key 200. The third page holds 50 rows and, being short, ends the read.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(test_support::query_of(journal[1].target)["q"], "id>100");
  EXPECT_EQ(test_support::query_of(journal[2].target)["q"], "id>200");
  // The offset stays at 0 because the condition already leaves out the rows read before. With
  // start=200 on top of id>200 the service would skip 200 of the 50 rows left and send nothing.
  EXPECT_EQ(test_support::query_of(journal[2].target)["start"], "0");

  // A service that answers the keyset page with the same last key ends the
  // read there, with nothing of the repeat handed on.
  auto rows = [](const char* name) {
    // Both answers have the ids 1 to 100 but different names. The pages are therefore not equal,
    // so the check for a repeated page does not apply, and it is the key that failed to move on
    // that ends the read.
    std::string items;
    for (int id = 1; id <= 100; ++id) {
      items += (items.empty() ? "" : ", ") + std::string(R"({"id": )") + std::to_string(id) + R"(, "name": ")" + name + "\"}";
    }
    return test::FixtureAnswer::json(R"({"items": [)" + items + "]}");
  };
  service.route("GET", "/stuck", {rows("a"), rows("b")});
  endpoint->url = projects::ValueOrFormula::constant(Value(service.url(test::FixtureHost::primary, "/stuck")));
  auto ended = std::make_shared<adaptors::api::EarlyEnd>();
  auto stuck = paginated_requests(reader, {.variables = {table_variable("people")}, .logger = log.get(),
                                           .use_keyset_pagination = true, .keyset_field = "id", .early_end = ended});
  EXPECT_EQ(ids_of(*stuck), range(1, 100));
  EXPECT_TRUE(logged(log->take_held(), "The keyset value 100 of field 'id' does not advance past 100 - paging ends"));
  EXPECT_EQ(ended->first(),
            std::optional<std::string>("The keyset value 100 of field 'id' does not advance past 100 - paging ends"));
}

TEST_F(ExtractPagingWithFilters, EachQueryInstanceIsOneFilteredRequestAndNoInstanceOneUnfiltered) {
  test::FixtureService service;
  PagedTable table(service, {.rows = 5, .path = "/instances"});
  struct Case {
    const char* texts;  // what the language renders the filter into
    bool paged;         // false: the endpoint has no pagination scheme
    std::vector<std::string> filters;  // the q of each request, in order
  };
  // An empty list still sends one request, with an empty q, on both routes: no instance means no
  // filter and not no read. The table has 5 rows, less than a page, so each instance takes one
  // request even when it is paged.
  const std::vector<Case> cases{
      {"[]", false, {""}},          {"'a'", false, {"a"}},        {"['a', 'b']", false, {"a", "b"}},
      {"[]", true, {""}},           {"'a'", true, {"a"}},         {"['a', 'b']", true, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.texts) + (c.paged ? ", paged" : ", unpaged"));
    filter_texts(c.texts);
    auto endpoint = table.endpoint(kOffsets);
    endpoint->endpoint_info.add_param(Value("q"), Value("<extract_query>"));
    endpoint->query_language = &language;
    if (!c.paged) endpoint->pagination = nullptr;
    // One thread runs the instances one after the other, so the filters can be compared in order
    // of sending.
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 1, .send = table.sender(*endpoint)};
    // All cases share one service, and its journal keeps growing. The loop below starts from this
    // index to look at the requests of the present case alone.
    const std::size_t before = service.journal().size();
    auto pages = paginated_requests(reader, {.variables = {table_variable("people")}, .logger = log.get(),
                                             .query = country_filter()});
    std::size_t yielded = 0;
    while (auto page = pages->next()) {
      EXPECT_TRUE((*page)->is_success);
      ++yielded;
    }
    const auto journal = service.journal();
    std::vector<std::string> filters;
    for (std::size_t i = before; i < journal.size(); ++i) {
      filters.push_back(test_support::query_of(journal[i].target)["q"]);
    }
    EXPECT_EQ(filters, c.filters);
    EXPECT_EQ(yielded, c.filters.size());
  }
}

TEST_F(ExtractPagingWithFilters, AFilterMustRenderIntoOneInstanceWithEveryAddressPlaceholderFilled) {
  ExtractEndpoint endpoint;
  // The filter gives a value for "status" and none for "id", so this placeholder stays open. That
  // matters in the third case only: the first two fail earlier, on the number of instances.
  endpoint.url = projects::ValueOrFormula::constant(Value("items/<id>"));
  endpoint.query_language = &language;
  const Variables table{table_variable("people")};
  const ExtractRequestOptions options{.query = country_filter()};
  struct Case {
    const char* texts;
    const char* debug;  // none: nothing logged
    const char* message;
  };
  const std::vector<Case> cases{
      {"[]", "Query strings: ", "Invalid number of query instances returned from query language. Expected 1, got 0."},
      {"['a', 'b']", "Query strings: a, b",
       "Invalid number of query instances returned from query language. Expected 1, got 2."},
      {"'a'", nullptr, "No context provided for URL variable 'id'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts);
    filter_texts(c.texts);
    try {
      (void)prepare_extract_request(endpoint, nullptr, table, options, log.get());
      ADD_FAILURE() << "no error";
    } catch (const AssertionError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // Taking the lines empties the log, so each case sees its own. The list of query strings is
    // logged when the number is wrong, even as an empty list, and not when there is exactly one.
    const auto lines = log->take_held();
    if (c.debug != nullptr) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.debug);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // The filter's context fills the placeholder; a query_string option is
  // then ignored.
  ExtractRequestOptions with_text = options;
  with_text.query_string = Value("ignored");
  filter_texts("'a'");
  // Now the placeholder has the name of the filter's field, so the request can be prepared. The
  // value checked below is "a", the text rendered from the filter, and not the "ignored" of the
  // option.
  endpoint.url = projects::ValueOrFormula::constant(Value("items/<status>"));
  const auto prepared = prepare_extract_request(endpoint, nullptr, table, with_text, log.get());
  ASSERT_TRUE(prepared.query_variable);
  EXPECT_EQ(prepared.query_variable->value, Value("a"));
}

// The Extract endpoint of the route `name` of `service`, its rows at `path`,
// paged by `scheme`.
std::shared_ptr<ExtractEndpoint> route_endpoint(test::FixtureService& service, const std::string& name,
                                                const std::string& path, const Pagination& scheme) {
  auto endpoint = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(
      R"({"name": "Extract", "identifier": ")" + name + R"(", "method": "GET", "url": ")" +
      service.url(test::FixtureHost::primary, "/" + name) +
      R"(", "endpoint_info": {}, "inherit_headers": true, "record_list_path": {"value": ")" + path +
      R"(", "assignment": null}})")));
  // Keeps the address of the caller's scheme, not a copy, so the scheme has to live as long as the
  // endpoint. A temporary passed here would be gone after the call.
  endpoint->pagination = &scheme;
  return endpoint;
}

TEST_F(ExtractPaging, AReadWithALimitMakesOnlyTheRowsItTakesFromALargePage) {
  // A service that ignores the page size asked for: every request gets one
  // page of all its small rows, as a top-level array.
  constexpr int kRows = 30'000;
  std::string body = "[";
  for (int id = 1; id <= kRows; ++id) {
    if (id > 1) body += ',';
    body += R"({"id":)" + std::to_string(id) + R"(,"a":"abcdefgh","b":12345,"c":true})";
  }
  body += "]";
  service.route(test::FixtureHost::primary, "GET", "/small", [&body](const test::FixtureRequest&) {
    auto answer = test::FixtureAnswer::json(body);
    answer.headers.emplace_back("X-Total-Count", std::to_string(kRows));
    return answer;
  });
  auto scheme = model::from_json<Pagination>(kOffsets);
  auto endpoint = route_endpoint(service, "small", "$", scheme);
  auto table = std::make_shared<Table>("small");
  // Only id and a are declared as fields, while each row also carries b and c. The records are
  // made for this table from the page's rows further down.
  for (const char* field : {R"({"type_name": "Integer", "name": "id"})", R"({"type_name": "String", "name": "a"})"}) {
    table->fields.add(Field::from_json(json::parse(field)));
  }
  auto budget = std::make_shared<InflightBudget>(1ull << 30);
  PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 4,
                    .send = test_support::loopback_sender(*endpoint), .budget = budget};
  auto pages = paginated_requests(reader, {.logger = log.get(), .limit = 500});
  auto page = pages->next();
  ASSERT_TRUE(page && (*page)->is_success);
  // The answer has 30,000 rows, of which the limit takes 500. The body is about 1.4 MB, and the
  // page may count for less than twice that; a value built for each row would add the weight of
  // all the rows nobody asked for.
  EXPECT_EQ((*page)->data_list.size(), 500u);
  // The page holds its body, not a value of every row it brought.
  EXPECT_LT(budget->held(), 2 * body.size());
  // Checked before make_records so that it shows the state after the read alone: the 500 rows were
  // taken from the body without building the whole answer as one value.
  EXPECT_FALSE((*page)->json_object.built());
  const auto records = (*page)->make_records(table);
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(records.front()->data().find("id")->as_int(), 1);
  EXPECT_EQ(records.back()->data().find("id")->as_int(), 500);
  EXPECT_EQ(*records.back()->data().find("a"), Value("abcdefgh"));
  EXPECT_FALSE(pages->next());
  // The total in the header says 30,000, which would be 300 pages, but the first page already met
  // the limit. Nothing more may be planned for the four threads.
  EXPECT_EQ(service.journal().size(), 1u);
}

TEST_F(ExtractPaging, AShortBatchHandsOnEachPageBeforeTheNextIsSent) {
  // The service ignores the page size asked for and sends its rows from
  // the offset on; the record list path takes a part of each page (or the
  // service caps its pages), so a batch of 500 takes five pages. A batch
  // made on the reader's thread (the first, or every one at one thread)
  // hands each page to the reader before the next is asked for, and so
  // does a pool's batch once the connection has no room for another page:
  // a reader that lets its pages go holds one at a time.
  static constexpr int kRows = 3'000;
  struct Case {
    const char* name;
    const char* path;
    int cap;  // rows a page holds; 0: every row from the offset on
    int threads;
    std::optional<std::int64_t> limit;
    std::uint64_t bound;
    // 0 means that the reader's last page is gone before the next request leaves. The last case
    // allows 1, since there the pool may have a page ready while the reader lets go of another.
    std::size_t most;  // pages given out and not gone when a request is sent
  };
  constexpr std::uint64_t kRoomy = 1ull << 30;
  for (const Case& c : {Case{"a slice of every page, four threads", "$.results[0:100]", 0, 4, 500, kRoomy, 0},
                        Case{"a slice of every page, one thread", "$.results[0:100]", 0, 1, 500, kRoomy, 0},
                        Case{"pages capped at 100, four threads", "$.results", 100, 4, 500, kRoomy, 0},
                        Case{"pages capped at 100, one thread", "$.results", 100, 1, 500, kRoomy, 0},
                        // The pool's one batch in flight, and no room for a second page.
                        Case{"a slice of every page, the whole table, a bound below one page", "$.results[0:100]", 0, 4,
                             std::nullopt, 1, 1}}) {
    SCOPED_TRACE(c.name);
    test::FixtureService fresh;
    fresh.route(test::FixtureHost::primary, "GET", "/results", [&c](const test::FixtureRequest& r) {
      const auto at = r.target.find("start=");
      // The number begins 6 characters after the match, the length of "start=", and std::atoi
      // stops at the next "&". A request without the parameter is answered from the first row.
      const int start = at == std::string::npos ? 0 : std::atoi(r.target.c_str() + at + 6);
      const int last = c.cap > 0 ? std::min(kRows, start + c.cap) : kRows;
      std::string body = R"({"results": [)";
      for (int id = start + 1; id <= last; ++id) {
        if (id > start + 1) body += ',';
        body += R"({"id":)" + std::to_string(id) + "}";
      }
      auto answer = test::FixtureAnswer::json(body + "]}");
      answer.headers.emplace_back("X-Total-Count", std::to_string(kRows));
      return answer;
    });
    auto scheme = model::from_json<Pagination>(kOffsets);
    auto endpoint = route_endpoint(fresh, "results", c.path, scheme);
    // The pages given out and not yet gone, counted as each request is sent.
    std::mutex mu;
    // Weak pointers, because counting must not keep a page alive: a shared one here would hold
    // every page to the end, and the count would grow with each request.
    std::vector<std::weak_ptr<ExtractEndpointResponse>> given;
    std::size_t most_alive = 0;
    const PageSender loopback = test_support::loopback_sender(*endpoint);
    PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = c.threads,
                      .send = [&](const PageRequest& r) {
                        {
                          // The lock covers the counting alone and is given up before the request
                          // goes out. Held across the call, it would force the workers to send one
                          // at a time, and a read with too many pages at once would go unnoticed.
                          std::lock_guard lock(mu);
                          std::size_t alive = 0;
                          for (const auto& page : given) alive += page.expired() ? 0 : 1;
                          most_alive = std::max(most_alive, alive);
                        }
                        PagePtr page = loopback(r);
                        std::lock_guard lock(mu);
                        given.push_back(page);
                        return page;
                      },
                      .budget = std::make_shared<InflightBudget>(c.bound)};
    // The batch of 500 overrides the 100 of the scheme. Each answer yields 100 rows, so the batch
    // is completed by requests starting at 0, 100, 200, 300 and 400.
    auto pages = paginated_requests(reader, {.batch_size = 500, .logger = log.get(), .limit = c.limit});
    const int rows = c.limit ? static_cast<int>(*c.limit) : kRows;
    EXPECT_EQ(ids_of(*pages), range(1, rows));
    // A page of 100 rows a request; the whole table may take one more to see its end.
    if (c.limit) {
      // 500 / 100 = 5 requests, no more, as the limit tells the read when it is done. For the
      // whole table the lower bound is 3000 / 100 = 30.
      EXPECT_EQ(fresh.journal().size(), static_cast<std::size_t>(rows / 100));
    } else {
      EXPECT_GE(fresh.journal().size(), static_cast<std::size_t>(rows / 100));
    }
    EXPECT_LE(most_alive, c.most);
  }
}

TEST(CountValues, AFoundCountIsReadAsAWholeNumber) {
  struct Case {
    Value value;
    std::optional<std::int64_t> count;
  };
  // Numbers are cut towards zero, so -7.9 gives -7 and not -8. Texts may have a sign and blanks
  // around them but must otherwise be all digits: "42.0" and "4e2" give no count although both are
  // numbers. NaN, lists and maps give none either, which keeps "no count" apart from a count of 0.
  const std::vector<Case> cases{
      {Value(42), 42},          {Value(" 42 "), 42},       {Value("-7"), -7},         {Value("+3"), 3},
      {Value(7.9), 7},          {Value(-7.9), -7},         {Value(true), 1},          {Value(false), 0},
      {Value("forty"), {}},     {Value("42.0"), {}},       {Value("4e2"), {}},        {Value(""), {}},
      {Value(std::nan("")), {}}, {Value::list({Value(1)}), {}}, {Value::map(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(count_value_as_integer(c.value), c.count) << py_repr(c.value);
}

}  // namespace
}  // namespace vx::adaptors::api
