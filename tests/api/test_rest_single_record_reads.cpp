// Explorer pages of a REST table that reads each record by its identifier
// (an Extract Single endpoint `one/<id>`), over HTTP against the fixture
// service: the list endpoint gives every row at once (without paging, or
// paged by offsets that the service ignores), and the read asks the service
// for the records of the rows it returns only, not for every row of the
// page.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
const std::string kAdaptorId = "singles-" + kSuffix;
constexpr int kRows = 2000;

// The list endpoint of each table: "plain" has no pagination, "paged" asks
// for 100 rows by offsets and is given the whole list all the same;
// "overlap" asks for pages of 10 by offsets and is given the rows asked for,
// its second page starting 3 ids back into the first.
std::string extract_endpoint(const std::string& id, const std::string& pagination, const std::string& url = "items") {
  return R"({"name": "Extract", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": ")" + url + R"(", "inherit_headers": true,)"
         R"( "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null},)" +
         (pagination.empty() ? std::string() : R"( "pagination_id": ")" + pagination + R"(",)") +
         R"( "record_list_path": {"value": "$", "assignment": null}})";
}

std::string table(const std::string& name, const std::string& extract) {
  return "\"" + name + R"(": {"type": "APITable", "name": ")" + name + R"(", "primary_key_field_name": "id",)"
         R"( "fields": {"id": {"name": "id", "type_name": "Integer"}, "name": {"name": "name", "type_name": "String"}},)"
         R"( "specific_action_set": {"adaptor_id": ")" + kAdaptorId + R"(", "extract": {"action_type": "endpoint",)"
         R"( "endpoint_id": ")" + extract + R"("}, "extract_single": {"action_type": "endpoint", "endpoint_id": "one"}}})";
}

class RestSingleRecordReads : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    adaptor_dir = settings().ADAPTORS / ("Singles " + kSuffix);
    fs::create_directories(adaptor_dir);
    write_file(adaptor_dir / ("Singles " + kSuffix + ".json"),
               R"({"type_name": "API Adaptor", "name": "Singles )" + kSuffix + R"(", "id": ")" + kAdaptorId +
                   R"(", "auth_schemes": [{"type_name": "None", "id": "none"}],)"
                   R"( "pagination_schemes": [{"id": "offsets", "name": "Offsets", "per_page_value": 100,)"
                   R"( "per_page_parameter": "limit", "offset_parameter": "start"},)"
                   R"( {"id": "tens", "name": "Tens", "per_page_value": 10, "per_page_parameter": "limit",)"
                   R"( "offset_parameter": "start"}],)"
                   R"( "endpoints": [)" +
                   extract_endpoint("list", "") + ", " + extract_endpoint("list_paged", "offsets") + ", " +
                   extract_endpoint("list_overlap", "tens", "overlap") +
                   R"(, {"name": "Extract Single", "id": "one", "identifier": "one", "method": "GET", "url": "one/<id>",)"
                   R"( "inherit_headers": true, "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null},)"
                   R"( "record_path": "$"}],)"
                   R"( "tables": {)" + table("plain", "list") + ", " + table("paged", "list_paged") + ", " +
                   table("overlap", "list_overlap") + "}}");
    (void)api::AdaptorService::all(true);
    // Every row from the offset asked for on, whatever size was asked; a
    // row names itself "row <id>", its own record "record <id>".
    service.route(FixtureHost::primary, "GET", "/api/items", [](const FixtureRequest& r) {
      const auto at = r.target.find("start=");
      const int start = at == std::string::npos ? 0 : std::stoi(r.target.substr(at + 6));
      Json rows = Json::array();
      for (int i = start + 1; i <= kRows; ++i) rows.push_back({{"id", i}, {"name", "row " + std::to_string(i)}});
      return FixtureAnswer::json(rows.dump());
    });
    // Rows `start` + 1 on, as many as asked for, of ids 1-10 and then 8 on.
    service.route(FixtureHost::primary, "GET", "/api/overlap", [](const FixtureRequest& r) {
      auto number = [&r](const std::string& name) {
        return std::stoi(r.target.substr(r.target.find(name + "=") + name.size() + 1));
      };
      const int start = number("start");
      Json rows = Json::array();
      for (int i = start + 1; i <= std::min(kRows, start + number("limit")); ++i) {
        const int row = i > 10 ? i - 3 : i;
        rows.push_back({{"id", row}, {"name", "row " + std::to_string(row)}});
      }
      return FixtureAnswer::json(rows.dump());
    });
    service.fallback(FixtureHost::primary, [](const FixtureRequest& r) {
      const std::string prefix = "/api/one/";
      if (r.target.rfind(prefix, 0) != 0) return FixtureAnswer::json("{}", 404);
      const std::string id = r.target.substr(prefix.size());
      return FixtureAnswer::json(R"({"id": )" + id + R"(, "name": "record )" + id + R"("})");
    });
    Answer saved = post("/api/connections/save",
                        Json{{"type", "APIConnection"},
                             {"adaptor_id", kAdaptorId},
                             {"name", "Singles API " + kSuffix},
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

  // The single requests the service was sent, by the ids they asked for.
  std::vector<std::string> single_requests() const {
    std::vector<std::string> ids;
    for (const auto& r : service.journal(FixtureHost::primary)) {
      if (r.target.rfind("/api/one/", 0) == 0) ids.push_back(r.target.substr(9));
    }
    return ids;
  }

  FixtureService service;
  fs::path adaptor_dir;
  std::string id;
};

TEST_F(RestSingleRecordReads, AReadWithALimitAsksForTheRecordsItReturnsOnly) {
  struct Case {
    std::string table;
    int offset;
    int limit;
  };
  const std::vector<Case> cases = {
      {"plain", 0, 5}, {"plain", 3, 5}, {"plain", 0, 1}, {"paged", 0, 5}, {"paged", 250, 5}, {"paged", 0, 120},
      // The last page asked for is cut to the rows the limit still needs
      // and holds only ids the first page gave: the read goes on past it.
      {"overlap", 0, 11}, {"overlap", 0, 13}, {"overlap", 0, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + ": offset " + std::to_string(c.offset) + ", limit " + std::to_string(c.limit));
    const std::size_t before = single_requests().size();
    Answer a = post("/api/connections/" + id + "/query-data",
                    Json{{"table_name", c.table}, {"offset", c.offset}, {"limit", c.limit}});
    ASSERT_EQ(a.status, 200) << a.body;
    // The records of the rows offset + 1 to offset + limit, each from its
    // own read.
    std::vector<std::string> names, expected;
    const Json page = a.json();
    for (const auto& record : page["records"]) names.push_back(record["name"].get<std::string>());
    for (int i = c.offset + 1; i <= c.offset + c.limit; ++i) expected.push_back("record " + std::to_string(i));
    EXPECT_EQ(names, expected) << a.body.substr(0, 400);
    // Only those records were asked for, each once. Without paging the one
    // request answers from the first row and the page is cut from what was
    // read, so the rows before the offset are read too.
    std::vector<std::string> asked = single_requests();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> wanted;
    const int first = c.table == "paged" ? c.offset + 1 : 1;
    for (int i = first; i <= c.offset + c.limit; ++i) wanted.push_back(std::to_string(i));
    std::sort(asked.begin(), asked.end(), [](const std::string& x, const std::string& y) {
      return std::stoi(x) < std::stoi(y);
    });
    EXPECT_EQ(asked, wanted);
  }
}

}  // namespace
}  // namespace vx::test
