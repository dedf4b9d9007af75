// Explorer pages of a REST table whose Extract endpoint has neither a
// pagination scheme nor a query language, over HTTP against the fixture
// service: its one request answers the whole table, so the page is cut from
// what it read (offset and limit as asked), and a filter the request cannot
// carry is refused instead of being dropped.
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

// The process id goes into the adaptor's id, its folder and the connection's name, so two runs of
// these tests at the same time don't claim the same ones.
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "pages-" + kSuffix;
// Seven names in the order the service lists them; the one at index i gets id i + 1. The expected
// pages below are slices of this order, so a name added or moved here changes them.
const std::vector<std::string> kNames = {"Ada", "Bo", "Cy", "Di", "Ed", "Flo", "Gus"};

class RestExplorerPages : public ConnectionsApi {
 protected:
  // An ASSERT that fails in here ends SetUp and skips the test body, but GoogleTest still calls
  // TearDown, which therefore has to cope with a half-made fixture.
  void SetUp() override {
    ConnectionsApi::SetUp();
    adaptor_dir = settings().ADAPTORS / ("Pages " + kSuffix);
    fs::create_directories(adaptor_dir);
    // The "list" endpoint is declared with no pagination and no query language, the case both
    // tests are about. The "$" path takes the reply itself as the list of records.
    write_file(adaptor_dir / ("Pages " + kSuffix + ".json"),
               R"({"type_name": "API Adaptor", "name": "Pages )" + kSuffix + R"(", "id": ")" + kAdaptorId +
                   R"(", "auth_schemes": [{"type_name": "None", "id": "none"}], "endpoints": [)"
                   R"({"name": "Extract", "id": "list", "identifier": "list", "method": "GET", "url": "people",)"
                   R"( "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null},)"
                   R"( "inherit_headers": true, "record_list_path": {"value": "$", "assignment": null}}],)"
                   R"( "tables": {"people": {"type": "APITable", "name": "people", "primary_key_field_name": "id",)"
                   R"( "fields": {"id": {"name": "id", "type_name": "Integer"}, "name": {"name": "name", "type_name": "String"}},)"
                   R"( "specific_action_set": {"adaptor_id": ")" + kAdaptorId +
                   R"(", "extract": {"action_type": "endpoint", "endpoint_id": "list"}}}}})");
    (void)api::AdaptorService::all(true);
    Json people = Json::array();
    for (std::size_t i = 0; i < kNames.size(); ++i) people.push_back({{"id", i + 1}, {"name", kNames[i]}});
    // One fixed answer with all seven people, whatever the request asks for, so a shorter page
    // can't be the service's doing.
    service.route(FixtureHost::primary, "GET", "/api/people", {FixtureAnswer::json(people.dump())});
    Answer saved = post("/api/connections/save",
                        Json{{"type", "APIConnection"},
                             {"adaptor_id", kAdaptorId},
                             {"name", "Pages API " + kSuffix},
                             {"auth_scheme_id", "none"},
                             {"connection_details", {{"api_root", service.url(FixtureHost::primary, "/api/")}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.json()["id"].get<std::string>();
  }
  void TearDown() override {
    // An empty id means the connection was never saved and there is nothing to delete. The delete
    // goes over the API, so it comes before the base class's TearDown.
    if (!id.empty()) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }

  // The body is taken by value: the table's name is added to this copy and the caller's JSON stays
  // as it was.
  Answer query(Json body) {
    body["table_name"] = "people";
    return post("/api/connections/" + id + "/query-data", body);
  }

  FixtureService service;
  fs::path adaptor_dir;
  std::string id;
};

TEST_F(RestExplorerPages, ThePageIsCutFromTheOneAnswer) {
  struct Case {
    int offset;
    int limit;
    std::vector<std::string> names;
  };
  // Offsets count records from 0. Offset 6 with limit 3 reaches just index 6, so "Gus" comes
  // alone; offset 9 lies past the seven records and gives an empty page with status 200, not an
  // error; limit 1000 gives all seven.
  const std::vector<Case> cases = {
      {0, 3, {"Ada", "Bo", "Cy"}},
      {3, 3, {"Di", "Ed", "Flo"}},
      {6, 3, {"Gus"}},
      {9, 3, {}},
      {0, 1000, kNames},
      {5, 1, {"Flo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", limit " + std::to_string(c.limit));
    Answer a = query(Json{{"offset", c.offset}, {"limit", c.limit}});
    ASSERT_EQ(a.status, 200) << a.body;
    const Json page = a.json();
    std::vector<std::string> names;
    for (const auto& record : page["records"]) names.push_back(record["name"].get<std::string>());
    EXPECT_EQ(names, c.names) << a.body;
    // The total is null even where the page holds the whole table.
    EXPECT_TRUE(page["total_count"].is_null());
    // Offset and limit come back as asked, not cut to what was found: the empty page still says 9
    // and 3.
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["limit"], c.limit);
  }
}

TEST_F(RestExplorerPages, AFilterTheRequestCannotCarryIsRefused) {
  const std::string refusal = "Cannot filter records of table 'people' - no query language configured for this endpoint.";
  // Requests up to here are counted first, so the check after the loop sees just those the refused
  // queries cause.
  const std::size_t asked = service.journal(FixtureHost::primary).size();
  // The same condition in both forms a query can take, a text and a dictionary of fields; both
  // must give the same refusal.
  for (const Json& filter : {Json{{"type_name", "standard"}, {"query_string", "[name] = 'Bo'"}},
                             Json{{"type_name", "basic"}, {"query_dict", {{"name", {{"value", "Bo"}}}}}}}) {
    SCOPED_TRACE(filter.dump());
    Answer a = query(Json{{"limit", 10}, {"query", filter}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.detail(), refusal);
  }
  // Nothing was read for the refused pages.
  EXPECT_EQ(service.journal(FixtureHost::primary).size(), asked);
  // A basic query without conditions selects everything: no filter to carry.
  Answer all = query(Json{{"limit", 10}, {"query", {{"type_name", "basic"}, {"query_dict", Json::object()}}}});
  // Limit 10 is above the seven records, so a full count shows that nothing was filtered out.
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["records"].size(), kNames.size());
}

}  // namespace
}  // namespace vx::test
