// Explorer pages of REST tables whose records are each read in full by
// their identifier, over HTTP against the fixture service: a read where
// every record failed answers the first failure as an error, a read where
// some failed answers the others, and each failure reaches the application
// log.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/services/adaptors.hpp"
#include "backend/adaptors/registries.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "reads-" + kSuffix;

// Builds one endpoint of the adaptor as JSON text. The arguments go in unescaped, so they must
// hold no quotes or backslashes. `extra` is one or more whole JSON members; it can't be empty,
// because the text before it ends in a comma.
std::string endpoint(const std::string& kind, const std::string& id, const std::string& url, const std::string& extra) {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": ")" + url +
         R"(", "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, "inherit_headers": true, )" +
         extra + "}";
}

// A table listed by the "list" endpoint and read record by record through
// `single`.
std::string table(const std::string& name, const std::string& single) {
  // Both tables list their records through the same endpoint and differ just in `single`, so a
  // different outcome comes from the single read.
  return R"({"type": "APITable", "name": ")" + name + R"(", "primary_key_field_name": "id", )"
         R"("fields": {"id": {"name": "id", "type_name": "Integer"}, "name": {"name": "name", "type_name": "String"}}, )"
         R"("specific_action_set": {"adaptor_id": ")" + kAdaptorId + R"(", )"
         R"("extract": {"action_type": "endpoint", "endpoint_id": "list"}, )"
         R"("extract_single": {"action_type": "endpoint", "endpoint_id": ")" + single + R"("}}})";
}

class RestExplorerReads : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    adaptor_dir = settings().ADAPTORS / ("Reads " + kSuffix);
    fs::create_directories(adaptor_dir);
    write_file(adaptor_dir / ("Reads " + kSuffix + ".json"),
               R"({"type_name": "API Adaptor", "name": "Reads )" + kSuffix + R"(", "id": ")" + kAdaptorId +
                   R"(", "auth_schemes": [{"type_name": "None", "id": "none"}], "endpoints": [)" +
                   endpoint("Extract", "list", "items", R"("record_list_path": {"value": "$", "assignment": null})") +
                   ", " + endpoint("Extract Single", "one", "items/<id>", R"("record_path": "record")") +
                   // The service holds each record under "record": nothing is at "data".
                   ", " + endpoint("Extract Single", "bad", "items/<id>", R"("record_path": "data")") +
                   R"(], "tables": {"broken": )" + table("broken", "bad") + R"(, "partial": )" +
                   table("partial", "one") + "}}");
    (void)api::AdaptorService::all(true);
    // The list gives ids without names, so a name in an answered record can only come from its
    // single read.
    service.route(FixtureHost::primary, "GET", "/api/items",
                  {FixtureAnswer::json(R"([{"id": 1}, {"id": 2}, {"id": 3}])")});
    // Single reads ask for items/<id>, which has no route of its own, and are answered here.
    service.fallback(FixtureHost::primary, [](const FixtureRequest& r) {
      // The id is what follows the last slash: "/api/items/3" gives 3. std::stoi throws on a
      // target that doesn't end this way, so other requests need their own route.
      const int id = std::stoi(r.target.substr(r.target.rfind('/') + 1));
      // The first record's read ends last, so "first" cannot mean "first to end".
      if (id == 1) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // Record 2 fails for both tables. In "partial" it is the one failure between two good
      // records.
      if (id == 2) return FixtureAnswer::json(R"({"error": "gone"})", 404);
      // The endpoint "one" looks under "record" and finds this; "bad" looks under "data" and finds
      // nothing, so with it records 1 and 3 fail too, despite their status 200.
      return FixtureAnswer::json(R"({"record": {"id": )" + std::to_string(id) + R"(, "name": "full )" +
                                 std::to_string(id) + R"("}})");
    });
    // Four threads for three records let the single reads overlap, which the delay of record 1
    // needs to have an effect: 2 and 3 can then end before it.
    Answer saved = post("/api/connections/save",
                        Json{{"type", "APIConnection"},
                             {"adaptor_id", kAdaptorId},
                             {"name", "Reads API " + kSuffix},
                             {"auth_scheme_id", "none"},
                             {"max_threads", 4},
                             {"connection_details", {{"api_root", service.url(FixtureHost::primary, "/api/")}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.json()["id"].get<std::string>();
  }
  void TearDown() override {
    // Skipped when SetUp stopped before the connection was saved.
    if (!id.empty()) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }

  FixtureService service;
  fs::path adaptor_dir;
  std::string id;
};

TEST_F(RestExplorerReads, FailedSingleReadsAreAnsweredAndLogged) {
  // One read and what it must leave behind. The status decides which field is compared: `records`
  // for 200, `detail` otherwise; the other one is ignored.
  struct Case {
    std::string table;
    int status;
    std::string detail;              // for an error answer
    Json records;                    // for a page
    std::vector<std::string> logged;  // lines the application log gains
  };
  // For "partial", record 2 drops out and 1 comes before 3, the order of the list, though 1 ends
  // last. For "broken", the error names id 1, the first in the list and not the first to fail,
  // while the log must name all three and the error as answered.
  const std::vector<Case> cases = {
      {"partial", 200, "", Json::parse(R"([{"id": 1, "name": "full 1"}, {"id": 3, "name": "full 3"}])"),
       {"Failed to extract record with id '2' from table 'partial'."}},
      {"broken", 400, "Error extracting records: Failed to extract record with id '1' from table 'broken'.", nullptr,
       {"Failed to extract record with id '1' from table 'broken'.",
        "Failed to extract record with id '2' from table 'broken'.",
        "Failed to extract record with id '3' from table 'broken'.",
        "Error extracting records: Failed to extract record with id '1' from table 'broken'."}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.table);
    // The log's length before the request marks where this case's lines begin, so lines of an
    // earlier case don't count.
    const std::size_t before = log_text().size();
    Answer a = post("/api/connections/" + id + "/query-data", Json{{"table_name", tc.table}, {"limit", 50}});
    ASSERT_EQ(a.status, tc.status) << a.body;
    if (tc.status == 200) {
      // Compares the whole array, so the order of the records and their names matter too.
      EXPECT_EQ(a.json()["records"], tc.records);
    } else {
      EXPECT_EQ(a.detail(), tc.detail);
    }
    // Relies on the log only growing: substr throws if the text has become shorter than `before`.
    const std::string gained = log_text().substr(before);
    // Each line is looked for by itself, in no set order, since reads that overlap may log in a
    // different order from run to run. Other lines in between are allowed.
    for (const auto& line : tc.logged) EXPECT_NE(gained.find(line), std::string::npos) << line << "\n" << gained;
  }
}

}  // namespace
}  // namespace vx::test
