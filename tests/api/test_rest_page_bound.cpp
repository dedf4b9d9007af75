// The bound on the pages of one REST read (VX_MAX_REST_PAGES), through
// the explorer of a running program: it stops only a read whose end no
// answer states. One whose answers carry a total reads to that total,
// however many pages it takes; one whose total keeps growing still meets
// the bound past the pages its first answer stated; one that states
// nothing is stopped at the bound, and each message says which.
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Page bound " + kSuffix;
const std::string kAdaptorId = "page-bound-" + kSuffix;

// Pages of two records by json-server's "_start" and "_limit"; `extra`
// adds how the service tells the end.
OJson pairs(const std::string& id, const OJson& extra) {
  OJson scheme = {{"id", id}, {"name", id}, {"per_page_value", 2}, {"per_page_parameter", "_limit"},
                  {"offset_parameter", "_start"}};
  scheme.update(extra);
  return scheme;
}

// The Extract endpoint `id` of `url` in pages of two by `scheme`.
OJson pairs_list(const std::string& id, const std::string& url, const std::string& scheme) {
  OJson list = endpoint("Extract", id, "GET", url);
  list["pagination_id"] = scheme;
  list["record_list_path"] = constant("$[*]");
  return list;
}

// Tables read two records a page: json-server's customers "counted" by
// X-Total-Count and "endless" with nothing that tells their end; a
// service's "growing" records whose total grows with every page, and
// "growing_pages" whose page count does; its ten "flagged" records whose
// every page says whether it is the last, and ten "numbered" ones whose
// every page gives the page count.
OJson bounded_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}};
  OJson tables = OJson::object();
  for (const std::string name : {"counted", "endless", "growing", "growing_pages", "flagged", "numbered"}) {
    tables[name] = api_table(kAdaptorId, name, fields, {{"extract", endpoint_action(name)}});
  }
  OJson flagged = pairs_list("flagged", "flagged", "flagged_pairs");
  flagged["record_list_path"] = constant("items");
  return api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"pagination_schemes",
        OJson::array({pairs("counted_pairs", {{"total_entries_header", "X-Total-Count"}}), pairs("pairs", OJson::object()),
                      pairs("numbered_pairs", {{"total_pages_header", "X-Total-Pages"}}),
                      pairs("flagged_pairs", {{"is_last_page_path", "last"}})})},
       {"endpoints", OJson::array({pairs_list("counted", "customers", "counted_pairs"),
                                   pairs_list("endless", "customers", "pairs"),
                                   pairs_list("growing", "growing", "counted_pairs"),
                                   pairs_list("growing_pages", "growing", "numbered_pairs"),
                                   pairs_list("numbered", "numbered", "numbered_pairs"), flagged})},
       {"tables", tables}});
}

// The records of the services whose every page tells its end.
constexpr long kTen = 10;

class RestPageBound : public RestExplorerServer {
 protected:
  // A connection of this file's adaptor `name` to `root` with `threads`
  // requests at a time: its id.
  std::string save_connection(const std::string& name, const std::string& root, int threads) const {
    return RestExplorerServer::save_connection(kAdaptorId, name, root, threads);
  }
};

TEST_F(RestPageBound, ThePageBoundStopsOnlyReadsWhoseEndNoAnswerStates) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  const auto all = httplib::Client(json_server).Get("/customers");
  ASSERT_TRUE(all && all->status == 200) << "json-server answered no customers";
  std::vector<long> customers;
  for (const auto& r : OJson::parse(all->body)) customers.push_back(r.at("id").get<long>());
  ASSERT_GT(customers.size(), 6U);  // more than three pages of two
  // Every page full and new, its total always two pages ahead.
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/growing", [](const FixtureRequest& r) {
    const long start = std::stol(query_parameter(r.target, "_start").value_or("0"));
    const long size = std::stol(query_parameter(r.target, "_limit").value_or("2"));
    OJson rows = OJson::array();
    for (long id = start + 1; id <= start + size; ++id) rows.push_back({{"id", id}, {"name", "row " + std::to_string(id)}});
    FixtureAnswer answer = FixtureAnswer::json(rows.dump());
    answer.headers.emplace_back("X-Total-Count", std::to_string(start + 2 * size));
    answer.headers.emplace_back("X-Total-Pages", std::to_string(start / size + 2));
    return answer;
  });
  // Ten records, five pages of two: more pages than the bound, and each
  // page tells its end, by a flag in the body or by the page count.
  const auto ten = [](const FixtureRequest& r) {
    const long start = std::stol(query_parameter(r.target, "_start").value_or("0"));
    const long size = std::stol(query_parameter(r.target, "_limit").value_or("2"));
    OJson rows = OJson::array();
    for (long id = start + 1; id <= std::min(start + size, kTen); ++id) {
      rows.push_back({{"id", id}, {"name", "row " + std::to_string(id)}});
    }
    return rows;
  };
  service.route(FixtureHost::primary, "GET", "/flagged", [ten](const FixtureRequest& r) {
    const long start = std::stol(query_parameter(r.target, "_start").value_or("0"));
    const long size = std::stol(query_parameter(r.target, "_limit").value_or("2"));
    return FixtureAnswer::json(OJson{{"items", ten(r)}, {"last", start + size >= kTen}}.dump());
  });
  service.route(FixtureHost::primary, "GET", "/numbered", [ten](const FixtureRequest& r) {
    FixtureAnswer answer = FixtureAnswer::json(ten(r).dump());
    answer.headers.emplace_back("X-Total-Pages", "5");
    return answer;
  });
  server.set_env("VX_MAX_REST_PAGES", "3");
  write_adaptor_file(server.data_root(), bounded_adaptor());
  start();
  if (HasFatalFailure()) return;
  const std::string json = save_connection("json-server", json_server + "/", 1);
  const std::string growing = save_connection("growing", service.url(FixtureHost::primary, "/"), 1);
  ASSERT_FALSE(json.empty() || growing.empty());

  EXPECT_EQ(explored(json, "counted", 0, 1000), customers);
  // Five pages past a bound of three: each page says whether more follow.
  const std::vector<long> ten_ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(explored(growing, "flagged", 0, 1000), ten_ids);
  EXPECT_EQ(explored(growing, "numbered", 0, 1000), ten_ids);

  const HttpAnswer endless = query(json, "endless", 0, 1000);
  EXPECT_EQ(endless.status, 400) << endless.text;
  EXPECT_EQ(endless.detail(),
            "Error extracting records: Paging of endpoint 'endless' stopped after 3 pages (VX_MAX_REST_PAGES): the "
            "service kept answering with more pages, and no answer gave a total of records, a page count or a "
            "last-page flag.");

  const HttpAnswer grown = query(growing, "growing", 0, 1000);
  EXPECT_EQ(grown.status, 400) << grown.text;
  EXPECT_EQ(grown.detail(),
            "Error extracting records: Paging of endpoint 'growing' stopped after 5 pages, 3 (VX_MAX_REST_PAGES) past "
            "the 2 that the service's first total of records stated: the service kept answering with more pages.");

  const HttpAnswer grown_pages = query(growing, "growing_pages", 0, 1000);
  EXPECT_EQ(grown_pages.status, 400) << grown_pages.text;
  EXPECT_EQ(grown_pages.detail(),
            "Error extracting records: Paging of endpoint 'growing_pages' stopped after 5 pages, 3 (VX_MAX_REST_PAGES) "
            "past the 2 that the service's first page count stated: the service kept answering with more pages.");
}

}  // namespace
}  // namespace vx::test
