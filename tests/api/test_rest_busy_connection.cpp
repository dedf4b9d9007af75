// A REST connection whose requests to one table hang, read through the
// explorer of a running program. While fewer requests hang than the
// connection's client has connections, a read of another table of the same
// connection is answered at once; while all of them hang, that read waits
// for a free connection no longer than its own time-out, however it pages,
// and its answer says what it waited for. It never waits for a hanging
// request to give up.
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/eventually.hpp"
#include "support/python_service.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Busy " + kSuffix;
const std::string kAdaptorId = "busy-" + kSuffix;

// How the tables of the other endpoint page: none of a scheme, or a
// scheme by `scheme` (its id, none: no scheme).
struct PagingKind {
  std::string table;
  OJson scheme;
};

const std::vector<PagingKind>& paging_kinds() {
  static const std::vector<PagingKind> kinds = {
      {"unpaged", nullptr},
      {"by_offsets",
       {{"id", "offsets"}, {"name", "offsets"}, {"per_page_value", 50}, {"per_page_parameter", "_limit"},
        {"offset_parameter", "_start"}}},
      {"by_page_numbers",
       {{"id", "page_numbers"}, {"name", "page numbers"}, {"per_page_value", 50}, {"per_page_parameter", "size"},
        {"page_number_parameter", "page"}, {"page_number_start_index", 1}}},
      {"by_link_headers",
       {{"id", "link_headers"}, {"name", "Link headers"}, {"per_page_value", 50}, {"per_page_parameter", "size"},
        {"next_url_link_header", "next"}}},
      {"by_next_address_in_body",
       {{"id", "next_in_body"}, {"name", "next address in the body"}, {"per_page_value", 50},
        {"per_page_parameter", "size"}, {"next_url_path", "$.next"}}},
      {"by_next_address_header",
       {{"id", "next_header"}, {"name", "next address header"}, {"per_page_value", 50},
        {"per_page_parameter", "size"}, {"next_url_header", "X-Next"}}},
      {"by_page_count",
       {{"id", "page_count"}, {"name", "page count"}, {"per_page_value", 50}, {"per_page_parameter", "size"},
        {"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"total_pages_header", "X-Total-Pages"}}},
      {"by_total_entries",
       {{"id", "total_entries"}, {"name", "total entries"}, {"per_page_value", 50}, {"per_page_parameter", "_limit"},
        {"offset_parameter", "_start"}, {"total_entries_header", "X-Total-Count"}}},
      {"by_more_pages_flag",
       {{"id", "more_flag"}, {"name", "more pages flag"}, {"per_page_value", 50}, {"per_page_parameter", "_limit"},
        {"offset_parameter", "_start"}, {"has_more_pages_header", "X-Has-More"}}},
  };
  return kinds;
}

// A retry strategy `id` that sends once and waits `timeout` seconds.
OJson once(const std::string& id, int timeout) {
  return {{"id", id},           {"name", id},     {"total", 1},           {"status_forcelist", OJson::array()},
          {"backoff_max", 0},   {"backoff_factor", 0}, {"timeout", timeout}, {"retry_timeouts", false}};
}

// The table "stuck", whose requests wait a minute, and a table of each
// paging kind on the path "items", whose requests wait 3 seconds.
OJson busy_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}};
  OJson stuck = endpoint("Extract", "stuck", "GET", "stuck");
  stuck["record_list_path"] = constant("$[*]");
  stuck["retry_strategy_id"] = "minute";
  OJson endpoints = OJson::array({stuck});
  OJson schemes = OJson::array();
  OJson tables = {{"stuck", api_table(kAdaptorId, "stuck", fields, {{"extract", endpoint_action("stuck")}})}};
  for (const auto& kind : paging_kinds()) {
    OJson items = endpoint("Extract", kind.table, "GET", "items");
    items["record_list_path"] = constant("$[*]");
    items["retry_strategy_id"] = "short";
    if (!kind.scheme.is_null()) {
      items["pagination_id"] = kind.scheme["id"];
      schemes.push_back(kind.scheme);
    }
    endpoints.push_back(items);
    tables[kind.table] = api_table(kAdaptorId, kind.table, fields, {{"extract", endpoint_action(kind.table)}});
  }
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"retry_strategies", OJson::array({once("minute", 60), once("short", 3)})},
                      {"pagination_schemes", schemes},
                      {"endpoints", endpoints},
                      {"tables", tables}});
}

std::size_t lines_starting(const std::string& log, const std::string& word) {
  std::size_t n = 0;
  for (auto at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) {
    if (at == 0 || log[at - 1] == '\n') ++n;
  }
  return n;
}

class RestBusyConnection : public RestExplorerServer {};

TEST_F(RestBusyConnection, AReadOfAnotherTableIsNotHeldBehindHangingRequests) {
  write_adaptor_file(server.data_root(), busy_adaptor());
  start();
  if (HasFatalFailure()) return;
  struct Case {
    int hanging;
    int threads;    // the connection's reading threads
    bool answered;  // else: refused for want of a free connection
  };
  // The client of a connection has 100 connections.
  for (const Case c : {Case{30, 1, true}, Case{100, 1, false}, Case{30, 4, true}, Case{100, 4, false}}) {
    SCOPED_TRACE("hanging requests: " + std::to_string(c.hanging) + ", threads: " + std::to_string(c.threads));
    // The reads still hanging end when the service goes, before they are
    // waited for.
    std::vector<std::future<HttpAnswer>> stuck;
    const PythonService service("hanging_service.py", {"/stuck"});
    ASSERT_NE(service.port(), 0) << service.log();
    const std::string connection =
        save_connection(kAdaptorId, "busy " + std::to_string(c.hanging) + " by " + std::to_string(c.threads),
                        "http://127.0.0.1:" + std::to_string(service.port()) + "/", c.threads);
    ASSERT_FALSE(connection.empty());
    for (int i = 0; i < c.hanging; ++i) {
      stuck.push_back(
          std::async(std::launch::async, [this, connection] { return query(connection, "stuck", 0, 10); }));
    }
    const bool all_hanging = eventually(
        [&] { return lines_starting(service.log(), "hanging ") >= static_cast<std::size_t>(c.hanging); },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    if (!all_hanging && stuck.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      FAIL() << "a read of \"stuck\" answered: " << stuck.front().get().text;
    }
    ASSERT_TRUE(all_hanging) << service.log();

    for (const auto& kind : paging_kinds()) {
      SCOPED_TRACE("table " + kind.table);
      const std::size_t answered_before = lines_starting(service.log(), "answered /items");
      const HttpAnswer page = query(connection, kind.table, 0, 10);
      if (c.answered) {
        ASSERT_EQ(page.status, 200) << page.text;
        EXPECT_EQ(page.json().at("records").size(), 2U) << page.text;
      } else {
        EXPECT_EQ(page.status, 400) << page.text;
        EXPECT_EQ(page.detail(), "Error extracting records: Timed out after 3.0 s waiting for a free connection "
                                 "of the pool.")
            << page.text;
        EXPECT_EQ(lines_starting(service.log(), "answered /items"), answered_before) << service.log();
      }
      // Every hanging request still waits for its answer.
      EXPECT_EQ(lines_starting(service.log(), "released "), 0U) << service.log();
    }
  }
}

}  // namespace
}  // namespace vx::test
