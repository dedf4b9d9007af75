// Explorer pages of REST tables whose service positions its pages by
// number, through a running program: the service answers whole pages, and
// a page asked for from an offset inside one of them holds the records
// from that offset on, read on into the following pages as far as the
// limit goes. Against json-server's "_page" (counted from 1), by its
// totals in parallel and by its "next" links one page after another, and
// against a service of the test's own that counts its pages from 0.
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
const std::string kAdaptorName = "Page numbers " + kSuffix;
const std::string kAdaptorId = "page-numbers-" + kSuffix;

// Pages of 100 records positioned by their number (`page` from `first`)
// and sized by `size`; `extra` adds how the service tells the end.
OJson page_numbers(const std::string& id, const std::string& page, const std::string& size, int first,
                   const OJson& extra) {
  OJson scheme = {{"id", id},
                  {"name", id},
                  {"per_page_value", 100},
                  {"per_page_parameter", size},
                  {"page_number_parameter", page},
                  {"page_number_start_index", first}};
  scheme.update(extra);
  return scheme;
}

// The Extract endpoint `id` of the service's "typed" records, paged by
// `scheme`.
OJson typed_list(const std::string& id, const std::string& scheme) {
  OJson list = endpoint("Extract", id, "GET", "typed");
  list["pagination_id"] = scheme;
  list["record_list_path"] = constant("$[*]");
  return list;
}

// Three tables of the same records: "numbered" by json-server's pages and
// its X-Total-Count, "linked" by the "next" entry of its Link header, and
// "zero" by pages counted from 0 with the total in the same header.
OJson numbered_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}, {"code", field("code", "String")}};
  OJson tables = OJson::object();
  for (const std::string name : {"numbered", "linked", "zero"}) {
    tables[name] = api_table(kAdaptorId, name, fields, {{"extract", endpoint_action(name)}});
  }
  const OJson total = {{"total_entries_header", "X-Total-Count"}};
  return api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"pagination_schemes",
        OJson::array({page_numbers("json_pages", "_page", "_limit", 1, total),
                      page_numbers("json_links", "_page", "_limit", 1, {{"next_url_link_header", "next"}}),
                      page_numbers("zero_pages", "page", "per_page", 0, total)})},
       {"endpoints", OJson::array({typed_list("numbered", "json_pages"), typed_list("linked", "json_links"),
                                   typed_list("zero", "zero_pages")})},
       {"tables", tables}});
}

// `records` served in pages counted from 0 ("page" and "per_page", both
// required), the total in X-Total-Count.
FixtureAnswer zero_based_page(const OJson& records, const FixtureRequest& request) {
  const auto page = query_parameter(request.target, "page");
  const auto size = query_parameter(request.target, "per_page");
  if (!page || !size) return FixtureAnswer::json(R"({"error": "page and per_page are required"})", 400);
  const long first = std::stol(*page) * std::stol(*size);
  OJson slice = OJson::array();
  for (long i = first; i < first + std::stol(*size) && i < static_cast<long>(records.size()); ++i) {
    slice.push_back(records[static_cast<std::size_t>(i)]);
  }
  FixtureAnswer answer = FixtureAnswer::json(slice.dump());
  answer.headers.emplace_back("X-Total-Count", std::to_string(records.size()));
  return answer;
}

class RestPageNumbers : public RestExplorerServer {
 protected:
  // A connection of this file's adaptor `name` to `root` with `threads`
  // requests at a time: its id.
  std::string save_connection(const std::string& name, const std::string& root, int threads) const {
    return RestExplorerServer::save_connection(kAdaptorId, name, root, threads);
  }
};

TEST_F(RestPageNumbers, APageFromAnOffsetInsideAServicePageStartsAtThatOffset) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  const auto all = httplib::Client(json_server).Get("/typed");
  ASSERT_TRUE(all && all->status == 200) << "json-server answered no typed records";
  const OJson records = OJson::parse(all->body);
  ASSERT_GT(records.size(), 1000U);
  FixtureService zero_based;
  zero_based.route(FixtureHost::primary, "GET", "/typed",
                   [&records](const FixtureRequest& r) { return zero_based_page(records, r); });
  write_adaptor_file(server.data_root(), numbered_adaptor());
  start();
  if (HasFatalFailure()) return;

  struct Reader {
    std::string name;
    std::string root;
    int threads;
    std::string table;
  };
  const std::string zero_root = zero_based.url(FixtureHost::primary, "/");
  const std::vector<Reader> readers = {
      {"json-server, one at a time", json_server + "/", 1, "numbered"},
      {"json-server, four at a time", json_server + "/", 4, "numbered"},
      {"json-server by links", json_server + "/", 4, "linked"},
      {"from 0, one at a time", zero_root, 1, "zero"},
      {"from 0, four at a time", zero_root, 4, "zero"},
  };
  const long n = static_cast<long>(records.size());
  const std::vector<std::pair<long, long>> windows = {
      {0, 5}, {95, 10}, {100, 5}, {150, 5}, {199, 3}, {150, 250}, {n - 44, 60}, {n - 1, 5}};
  for (const auto& reader : readers) {
    const std::string connection = save_connection(reader.name, reader.root, reader.threads);
    ASSERT_FALSE(connection.empty());
    for (const auto& [offset, limit] : windows) {
      SCOPED_TRACE(reader.name + ": offset " + std::to_string(offset) + ", limit " + std::to_string(limit));
      std::vector<long> expected;
      for (long i = offset; i < std::min(offset + limit, n); ++i) {
        expected.push_back(records[static_cast<std::size_t>(i)].at("id").get<long>());
      }
      EXPECT_EQ(explored(connection, reader.table, offset, limit), expected);
    }
  }
}

}  // namespace
}  // namespace vx::test
