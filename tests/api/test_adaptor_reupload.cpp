// An adaptor file uploaded again over an installed adaptor, over HTTP: the
// connections already made through it read its tables as the new file
// defines them, as a connection made afterwards does.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Uploads an adaptor file, makes a connection through it, uploads a second file under the same id
// and name, and compares the tables that the old and a new connection list over HTTP. Table lists
// have one shape throughout, the table name followed by its field names: adaptor_file turns it
// into JSON and tables_of reads it back, so results compare directly with the input. The process
// id in the names keeps test processes running side by side from using the same adaptor.
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "reupload-" + kSuffix;
const std::string kAdaptorName = "Reupload " + kSuffix;

// The adaptor file: one Extract endpoint and a table per entry of `tables`
// (name, then its field names), each read by that endpoint.
std::string adaptor_file(const std::vector<std::vector<std::string>>& tables) {
  Json t = Json::object();
  for (const auto& entry : tables) {
    Json fields = Json::object();
    // Starts at 1 because entry[0] is the table name: {"people", "id", "name"} gives table
    // "people" with the fields "id" and "name".
    for (std::size_t i = 1; i < entry.size(); ++i) fields[entry[i]] = {{"name", entry[i]}, {"type_name", "String"}};
    t[entry[0]] = {{"type", "APITable"},
                   {"name", entry[0]},
                   {"fields", fields},
                   {"specific_action_set",
                    {{"adaptor_id", kAdaptorId}, {"extract", {{"action_type", "endpoint"}, {"endpoint_id", "list"}}}}}};
  }
  // The id "list" has to match the endpoint_id in each table's extract action above.
  Json endpoint = {{"name", "Extract"},
                   {"id", "list"},
                   {"identifier", "list"},
                   {"method", "GET"},
                   {"url", "items"},
                   {"endpoint_info", {{"params", Json::array()}, {"data", Json::array()}, {"headers", Json::array()}}},
                   {"inherit_headers", true},
                   {"record_list_path", {{"value", "$"}}}};
  Json ping = {{"name", "Test"},
               {"id", "ping"},
               {"identifier", "Ping"},
               {"method", "GET"},
               {"url", "ping"},
               {"endpoint_info", {{"params", Json::array()}, {"data", Json::array()}, {"headers", Json::array()}}},
               {"inherit_headers", true}};
  return Json{{"type_name", "API Adaptor"},
              {"name", kAdaptorName},
              {"id", kAdaptorId},
              {"auth_schemes", Json::array({{{"type_name", "None"}, {"id", "none"}}})},
              {"endpoints", Json::array({ping, endpoint})},
              {"tables", t}}
      .dump();
}

class AdaptorReupload : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    // Answers the adaptor's "ping" endpoint, whose url is resolved against the api_root "/api/"
    // set in make_connection. "items" gets no answer here, as the test compares table definitions
    // and not records.
    service.route(FixtureHost::primary, "GET", "/api/ping", {FixtureAnswer::json("{}")});
  }
  void TearDown() override {
    // The answer is dropped so that one failed deletion does not keep the others, or the adaptor
    // folder, from being removed.
    for (const auto& id : connections) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(settings().ADAPTORS / kAdaptorName);
    ConnectionsApi::TearDown();
  }

  // A failed ASSERT leaves only this function; the calling test goes on.
  static void upload_adaptor(const std::string& content) {
    const Answer a = upload("/api/adaptors/upload", {{"file", content, "adaptor.json", "application/json"}});
    ASSERT_EQ(a.status, 200) << a.body;
  }

  // Returns the new connection's id and also records it, so TearDown can delete it. The scheme id
  // "none" is the one adaptor_file defines.
  std::string make_connection(const std::string& name) {
    const Answer saved = post("/api/connections/save",
                              Json{{"type", "APIConnection"},
                                   {"adaptor_id", kAdaptorId},
                                   {"name", name + " " + kSuffix},
                                   {"auth_scheme_id", "none"},
                                   {"connection_details", {{"api_root", service.url(FixtureHost::primary, "/api/")}}}});
    EXPECT_EQ(saved.status, 200) << saved.body;
    connections.push_back(saved.json()["id"].get<std::string>());
    return connections.back();
  }

  // Each table of the connection with its field names, as the explorer
  // lists them.
  static std::vector<std::vector<std::string>> tables_of(const std::string& id) {
    const Answer listed = get("/api/connections/" + id + "/tables");
    EXPECT_EQ(listed.status, 200) << listed.body;
    std::vector<std::vector<std::string>> out;
    if (listed.status != 200) return out;
    const Json tables = listed.json();
    for (const auto& table : tables) {
      const Answer one = get("/api/connections/" + id + "/tables/" + table["name"].get<std::string>());
      EXPECT_EQ(one.status, 200) << one.body;
      // A table that cannot be read is left out, so the returned list is shorter as well as the
      // status check failing.
      if (one.status != 200) continue;
      const Json fields = one.json()["fields"];
      std::vector<std::string> entry = {table["name"].get<std::string>()};
      // Field order is part of the comparison: the test expects "id", "name", "email", which is
      // the file's order and not the alphabetical one.
      for (auto it = fields.begin(); it != fields.end(); ++it) entry.push_back(it.key());
      out.push_back(std::move(entry));
    }
    return out;
  }

  FixtureService service;
  std::vector<std::string> connections;
};

TEST_F(AdaptorReupload, ConnectionsMadeBeforeReadTheNewDefinition) {
  const std::vector<std::vector<std::string>> before = {{"people", "id", "name"}};
  const std::vector<std::vector<std::string>> after = {{"people", "id", "name", "email"}, {"pets", "id", "kind"}};
  upload_adaptor(adaptor_file(before));
  const std::string old_connection = make_connection("Before");
  // Reading the tables before the second upload matters: the old connection has then already
  // served the first definition, so the last check would notice if it still did.
  ASSERT_EQ(tables_of(old_connection), before);

  upload_adaptor(adaptor_file(after));
  EXPECT_EQ(tables_of(make_connection("After")), after);
  EXPECT_EQ(tables_of(old_connection), after);
}

}  // namespace
}  // namespace vx::test
