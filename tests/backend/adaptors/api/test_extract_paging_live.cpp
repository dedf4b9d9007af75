// Paged reads and counts over a live REST connection (its HTTP client and
// retry strategy): time-outs are retried as the strategy says, then halve
// a batch, a stop
// abandons the pages in flight, a next address on another host goes
// without credentials, and Source Count endpoints read their count path.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/core/errors.hpp"
#include "live_connection.hpp"
#include "paging_fixture.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using adaptors::api::APIConnection;
using adaptors::api::BatchRequest;
using adaptors::api::CountOptions;
using adaptors::api::make_variable;
using adaptors::api::page_reader;
using adaptors::api::paginated_requests;
using adaptors::api::RetryStrategy;
using adaptors::api::test_support::ids_of;
using adaptors::api::test_support::PagedTable;
using adaptors::api::test_support::PagedTableOptions;
using adaptors::api::test_support::range;

const char* kOffsets = R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
    "offset_parameter": "start", "total_entries_header": "X-Total-Count"})";

class ExtractPagingLive : public LiveConnectionTest {
 protected:
  FixtureService service;
};

TEST_F(ExtractPagingLive, TimeOutsAreRetriedAsTheStrategySaysThenHalveTheBatch) {
  (void)fake_clock();
  for (const bool retried : {true, false}) {
    const auto strategy_of = strategy(R"("total": 3, "status_forcelist": [504], "backoff_max": 0, "backoff_factor": 0, )"
                                      R"("timeout": 1, "retry_timeouts": )" +
                                      std::string(retried ? "true" : "false") +
                                      R"(, "is_server_timeout": {"expression_string": "status_code == 504"})");
    // Three attempts of the whole batch where time-outs are retried, one
    // where they are not; then the halves.
    std::vector<std::pair<int, int>> windows(retried ? 3 : 1, {100, 7});
    windows.insert(windows.end(), {{100, 3}, {103, 4}});
    for (const PagedTableOptions& options :
         {PagedTableOptions{.rows = 500, .path = retried ? "/client" : "/client-once", .slow_over = 4},
          PagedTableOptions{.rows = 500, .path = retried ? "/server" : "/server-once", .gateway_over = 4}}) {
      SCOPED_TRACE(options.path);
      PagedTable table(service, options);
      auto endpoint = table.endpoint(kOffsets);
      endpoint->retry_strategy = strategy_of.get();
      auto connection = connect(service.url());
      APIConnection::Entry entry(*connection);
      BatchRequest batch;
      batch.variables = {make_variable("table_name", "string", Value("t"))};
      batch.max_batch_size = 7;
      batch.offset = 100;
      batch.logger = log.get();
      EXPECT_EQ(adaptors::api::recursive_adaptive_batches(page_reader(*endpoint, *connection), batch).size(), 2u);
      EXPECT_EQ(table.windows(), windows);
      EXPECT_EQ(endpoint->table_batch_size_cache.get("t"), 4);
    }
  }
}

TEST_F(ExtractPagingLive, AStopAmongSlowPagesEndsTheReadAndSendsNothingMore) {
  // The first page is quick; the eight after it hang far longer than the test.
  std::atomic<int> requests{0};
  service.route(FixtureHost::primary, "GET", "/slow", [&](const FixtureRequest& r) {
    const auto q = adaptors::api::test_support::query_of(r.target);
    const int start = std::stoi(q.at("start"));
    ++requests;
    std::string items;
    for (int id = start + 1; id <= start + 100; ++id) items += (items.empty() ? "" : ", ") + std::string(R"({"id": )") + std::to_string(id) + "}";
    auto answer = FixtureAnswer::json(R"({"items": [)" + items + "]}");
    if (start > 0) answer.header_delay = std::chrono::seconds(60);
    return answer;
  });
  PagedTable table(service, {.path = "/unused"});
  auto endpoint = table.endpoint(R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
      "offset_parameter": "start"})");
  endpoint->url = projects::ValueOrFormula::constant(Value(service.url(FixtureHost::primary, "/slow")));
  auto connection = connect(service.url());
  APIConnection::Entry entry(*connection);
  std::atomic<bool> stop{false};
  auto pages = paginated_requests(page_reader(*endpoint, *connection),
                                  {.max_threads = 8, .logger = log.get(), .stop_check = [&] {
                                     if (stop.load()) throw ExecutionCancelled();
                                   }});
  ASSERT_TRUE(pages->next());
  // The stop comes while the consumer waits for the second page.
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    for (int i = 0; i < 500 && requests.load() < 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopped = std::chrono::steady_clock::now();
    stop.store(true);
  });
  EXPECT_THROW((void)pages->next(), ExecutionCancelled);
  stopper.join();
  EXPECT_EQ(requests.load(), 9);
  pages.reset();  // every thread joined
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_EQ(requests.load(), 9);
}

TEST_F(ExtractPagingLive, ANextAddressOnAnotherHostGoesWithoutCredentials) {
  const std::string other = service.url(FixtureHost::other, "/more");
  service.route(FixtureHost::primary, "GET", "/first",
                {FixtureAnswer::json(R"({"items": [{"id": 1}], "next": ")" + other + R"("})")});
  service.route(FixtureHost::other, "GET", "/more", {FixtureAnswer::json(R"({"items": [{"id": 2}], "next": null})")});
  PagedTable table(service, {.path = "/unused2"});
  auto endpoint = table.endpoint(R"({"name": "n", "per_page_value": 1, "per_page_parameter": "limit",
      "offset_parameter": "start", "next_url_path": "next"})");
  endpoint->endpoint_info.add_header(Value("Authorization"), Value("Bearer s3cret"));
  endpoint->url = projects::ValueOrFormula::constant(Value(service.url(FixtureHost::primary, "/first")));
  auto connection = connect(service.url());
  connection->credentials().add("s3cret");
  APIConnection::Entry entry(*connection);
  auto pages = paginated_requests(page_reader(*endpoint, *connection), {.logger = log.get()});
  EXPECT_EQ(ids_of(*pages), (std::vector<int>{1, 2}));
  ASSERT_EQ(service.journal(FixtureHost::other).size(), 1u);
  EXPECT_EQ(service.journal(FixtureHost::primary).front().header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(service.journal(FixtureHost::other).front().header("Authorization"), "");
}

TEST_F(ExtractPagingLive, ASourceCountEndpointReadsItsCountPathElseTheTotal) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> count;  // none: "Could not determine source count from response."
    bool with_total;
    bool warns;
  };
  const std::vector<Case> cases{
      {R"({"n": 42})", 42, false, false},   {R"({"n": " 42 "})", 42, false, false},
      {R"({"n": 7.9})", 7, false, false},   {R"({"n": "forty"})", 99, true, true},
      {R"({"n": "forty"})", {}, false, true}, {R"({"n": null})", 99, true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string path = "/count" + std::to_string(i++);
    auto answer = FixtureAnswer::json(c.body);
    answer.headers.emplace_back("X-Total", "99");
    service.route("GET", path, {answer});
    auto endpoint = std::dynamic_pointer_cast<adaptors::api::SourceCountEndpoint>(adaptors::api::endpoint_from_json(
        json::parse(R"({"name": "Source Count", "identifier": "n", "method": "GET", "url": ")" +
                    service.url(FixtureHost::primary, path) + R"(", "endpoint_info": {}, "inherit_headers": true,
                    "count_path": {"value": "n", "assignment": null}})")));
    const auto scheme = model::from_json<adaptors::api::Pagination>(
        R"({"name": "t", "per_page_parameter": "limit", "offset_parameter": "start", "total_entries_header": "X-Total"})");
    if (c.with_total) endpoint->pagination = &scheme;
    auto connection = connect(service.url());
    APIConnection::Entry entry(*connection);
    CountOptions options;
    options.logger = log.get();
    if (c.count) {
      EXPECT_EQ(adaptors::api::get_count(*endpoint, *connection, options), *c.count);
    } else {
      try {
        (void)adaptors::api::get_count(*endpoint, *connection, options);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Could not determine source count from response.");
      }
    }
    EXPECT_EQ(lines_with(log->take_held(), "Could not convert count value 'forty' to integer, falling back to pagination.")
                  .size(),
              c.warns ? 1u : 0u);
    // A scheme's count request asks for pages of one record.
    if (c.with_total) {
      EXPECT_NE(service.journal().back().target.find("limit=1"), std::string::npos);
    }
  }
}

TEST_F(ExtractPagingLive, AnExtractEndpointCountsFromOnePageOfOneRecord) {
  PagedTable table(service, {.rows = 1234, .path = "/counted"});
  auto endpoint = table.endpoint(kOffsets);
  auto connection = connect(service.url());
  APIConnection::Entry entry(*connection);
  EXPECT_EQ(adaptors::api::source_count(page_reader(*endpoint, *connection), {.logger = log.get()}), 1234);
  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/counted?start=0&limit=1");
}

TEST_F(ExtractPagingLive, TheJsonServerReadsAndCountsThroughTheConnection) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", base);
  for (const char* paging : {R"({"name": "sl", "per_page_value": 100, "per_page_parameter": "_limit",
                                "offset_parameter": "_start", "total_entries_header": "X-Total-Count"})",
                             R"({"name": "ln", "per_page_value": 100, "per_page_parameter": "_limit",
                                "page_number_parameter": "_page", "page_number_start_index": 1,
                                "next_url_link_header": "next"})"}) {
    SCOPED_TRACE(paging);
    const auto scheme = model::from_json<adaptors::api::Pagination>(paging);
    auto endpoint = std::dynamic_pointer_cast<adaptors::api::ExtractEndpoint>(adaptors::api::endpoint_from_json(
        json::parse(R"({"name": "Extract", "identifier": "t", "method": "GET", "url": "/typed", "endpoint_info": {},
                    "inherit_headers": true, "record_list_path": {"value": "$", "assignment": null}})")));
    endpoint->pagination = &scheme;
    auto connection = connect(base);
    APIConnection::Entry entry(*connection);
    auto pages = paginated_requests(page_reader(*endpoint, *connection), {.max_threads = 4, .logger = log.get()});
    EXPECT_EQ(ids_of(*pages), range(1, 1234));
  }

  // A Source Count endpoint over the server's total asks for one record.
  const auto scheme = model::from_json<adaptors::api::Pagination>(
      R"({"name": "sl", "per_page_parameter": "_limit", "offset_parameter": "_start", "total_entries_header": "X-Total-Count"})");
  auto count = std::dynamic_pointer_cast<adaptors::api::SourceCountEndpoint>(adaptors::api::endpoint_from_json(json::parse(
      R"({"name": "Source Count", "identifier": "n", "method": "GET", "url": "/typed?_start=0", "endpoint_info": {},
          "inherit_headers": true})")));
  count->pagination = &scheme;
  auto connection = connect(base);
  APIConnection::Entry entry(*connection);
  CountOptions options;
  options.logger = log.get();
  EXPECT_EQ(adaptors::api::get_count(*count, *connection, options), 1234);
}

}  // namespace
}  // namespace vx::test
