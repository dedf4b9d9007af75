// Explorer reads of REST tables whose service sends whole pages of its own
// size, whatever page size it is asked for, and names the next page by an
// address only (in a Link header, or in the body): every row a page holds
// is read up to the limit, in order, and none twice.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/services/adaptors.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "whole-pages-" + kSuffix;

constexpr long kPageRows = 1000;  // what the service sends, asked for 100
constexpr long kPages = 3;

Json constant(const Json& value) { return {{"value", value}, {"assignment", nullptr}}; }

Json extract(const std::string& id, const std::string& url, const std::string& scheme, const std::string& path) {
  return {{"name", "Extract"},
          {"id", id},
          {"identifier", id},
          {"method", "GET"},
          {"url", url},
          {"endpoint_info", {{"params", Json::array()}, {"data", Json::array()}, {"headers", Json::array()},
                             {"custom_data", nullptr}}},
          {"inherit_headers", true},
          {"pagination_id", scheme},
          {"record_list_path", constant(path)}};
}

Json table(const std::string& name, const std::string& endpoint_id) {
  return {{"type", "APITable"},
          {"name", name},
          {"primary_key_field_name", "id"},
          {"fields", {{"id", {{"name", "id"}, {"type_name", "Integer"}}},
                      {"name", {{"name", "name"}, {"type_name", "String"}}}}},
          {"specific_action_set",
           {{"adaptor_id", kAdaptorId}, {"extract", {{"action_type", "endpoint"}, {"endpoint_id", endpoint_id}}}}}};
}

// The value of query parameter `name` of a request target; none when absent.
std::optional<std::string> parameter(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  const std::string query = "&" + target.substr(q + 1);
  const auto at = query.find("&" + name + "=");
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + name.size() + 2;
  return query.substr(begin, query.find('&', begin) - begin);
}

// Page `page` (from 0) of the service's rows: ids page x 1000 on.
Json rows_of(long page) {
  Json rows = Json::array();
  for (long id = page * kPageRows; id < (page + 1) * kPageRows; ++id) {
    rows.push_back({{"id", id}, {"name", "row " + std::to_string(id)}});
  }
  return rows;
}

class RestWholePages : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    // The service ignores "per_page": each page is 1,000 rows, the next
    // one named by its cursor.
    for (const std::string path : {"/api/linked", "/api/boxed"}) {
      service.route(FixtureHost::primary, "GET", path, [this, path](const FixtureRequest& r) {
        const long page = std::stol(parameter(r.target, "cursor").value_or("0"));
        const bool more = page + 1 < kPages;
        const std::string next = service.url(FixtureHost::primary, path + "?cursor=" + std::to_string(page + 1));
        if (path == "/api/linked") {
          FixtureAnswer answer = FixtureAnswer::json(rows_of(page).dump());
          if (more) answer.headers.emplace_back("Link", "<" + next + ">; rel=\"next\"");
          return answer;
        }
        return FixtureAnswer::json(Json{{"items", rows_of(page)}, {"next", more ? Json(next) : Json()}}.dump());
      });
    }
    const std::string name = "Whole pages " + kSuffix;
    adaptor_dir = settings().ADAPTORS / name;
    fs::create_directories(adaptor_dir);
    const Json adaptor = {
        {"type_name", "API Adaptor"},
        {"name", name},
        {"id", kAdaptorId},
        {"auth_schemes", {{{"type_name", "None"}, {"id", "none"}}}},
        {"pagination_schemes",
         {{{"id", "link_header"}, {"name", "Link header"}, {"per_page_value", 100}, {"per_page_parameter", "per_page"},
           {"next_url_link_header", "next"}},
          {{"id", "body_next"}, {"name", "Next in body"}, {"per_page_value", 100}, {"per_page_parameter", "per_page"},
           {"next_url_path", "next"}}}},
        {"endpoints",
         {extract("linked", "linked", "link_header", "$[*]"), extract("boxed", "boxed", "body_next", "items")}},
        {"tables", {{"linked", table("linked", "linked")}, {"boxed", table("boxed", "boxed")}}}};
    write_file(adaptor_dir / (name + ".json"), adaptor.dump());
    (void)api::AdaptorService::all(true);
    Answer saved = post("/api/connections/save",
                        Json{{"type", "APIConnection"},
                             {"adaptor_id", kAdaptorId},
                             {"name", "Whole pages API " + kSuffix},
                             {"auth_scheme_id", "none"},
                             {"connection_details", {{"api_root", service.url(FixtureHost::primary, "/api/")}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.json()["id"].get<std::string>();
  }
  void TearDown() override {
    if (!id.empty()) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }

  // The ids the explorer answers for `limit` records of `table_name` from
  // `offset` on.
  std::vector<long> explored(const std::string& table_name, long offset, long limit) {
    const Answer a = post("/api/connections/" + id + "/query-data",
                          Json{{"table_name", table_name}, {"offset", offset}, {"limit", limit}});
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 2000);
    std::vector<long> ids;
    if (a.status != 200) return ids;
    const Json answer = a.json();
    for (const auto& r : answer.at("records")) ids.push_back(r.at("id").get<long>());
    return ids;
  }

  FixtureService service;
  fs::path adaptor_dir;
  std::string id;
};

// The service's ids from `offset` on, at most `limit` of them.
std::vector<long> ids_from(long offset, long limit) {
  std::vector<long> ids;
  for (long i = offset; i < std::min(offset + limit, kPages * kPageRows); ++i) ids.push_back(i);
  return ids;
}

TEST_F(RestWholePages, EveryRowOfAPageIsReadUpToTheLimit) {
  struct Case {
    long offset;
    long limit;
  };
  // Inside the first page, the whole of it, across two pages, and past the
  // last row.
  const std::vector<Case> cases = {{0, 500}, {0, 1000}, {500, 1000}, {1500, 1000}, {2500, 1000}};
  for (const std::string t : {"linked", "boxed"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(t + ", offset " + std::to_string(c.offset) + ", limit " + std::to_string(c.limit));
      EXPECT_EQ(explored(t, c.offset, c.limit), ids_from(c.offset, c.limit));
    }
  }
}

}  // namespace
}  // namespace vx::test
