// A REST connection over the connections API: saved and tested against the
// fixture service, updated to another authentication scheme (the next test
// sends the new credentials), and updates that leave a REST field out keep
// its stored value.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/services/adaptors.hpp"
#include "api/services/connections.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/base64.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Drives a REST connection through save, update, test, in-memory fetch and delete, and compares
// three views of it: the HTTP answer, the connection.json on disk and the connection object loaded
// in this process. The fixture service's journal adds a fourth, showing which path and credentials
// were really sent. SetUp writes an adaptor with two authentication schemes, a ping endpoint and
// two tables; a test then saves a connection and keeps its id, which the later requests and
// TearDown depend on. The connection's name is the same throughout, because the stored file is
// found by name.
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "kind-" + kSuffix;
const std::string kToken = "tok-8e21d0";

class RestConnectionApi : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    adaptor_dir = settings().ADAPTORS / ("Kind " + kSuffix);
    fs::create_directories(adaptor_dir);
    // The bearer scheme and the basic scheme let an update switch between them. Table small is
    // marked for in-memory fetching and filled by a script, while plain has neither, so that a
    // fetch of it can be refused.
    write_file(adaptor_dir / ("Kind " + kSuffix + ".json"),
               R"({"type_name": "API Adaptor", "name": "Kind )" + kSuffix + R"(", "id": ")" + kAdaptorId +
                   R"(", "auth_schemes": [{"type_name": "Bearer Token", "id": "bearer"}, )"
                   R"({"type_name": "Basic", "id": "basic", "connection_fields": ["username", "password"]}], )"
                   R"("endpoints": [{"name": "Test", "id": "ping", "identifier": "Ping", "method": "GET", "url": "ping", )"
                   R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, "inherit_headers": true}], )"
                   R"("tables": {"small": {"type": "APITable", "name": "small", "fetch_in_memory": true, )"
                   R"("specific_action_set": {"adaptor_id": ")" + kAdaptorId + R"(", )"
                   R"("extract": {"action_type": "script", "script_file": "rows.py"}}}, )"
                   R"("plain": {"type": "APITable", "name": "plain"}}})");
    // The script asks for "rows" relative to the connection's root, which reaches /api/rows, and
    // makes one record of each item in the answer. The route below answers three items, hence the
    // record count of 3 expected later.
    write_file(adaptor_dir / "rows.py", R"PY(
async def execute(context):
    r = await context.connection.request("GET", "rows")
    return [Record(table=context.table, data=item) for item in r.json()]
)PY");
    (void)api::AdaptorService::all(true);
    // Saving and testing a connection both send the ping, so this route is asked several times
    // within one test; a function builds the answer from the request.
    service.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
    service.route(FixtureHost::primary, "GET", "/api/rows",
                  [](const FixtureRequest&) { return FixtureAnswer::json(R"([{"id": 1}, {"id": 2}, {"id": 3}])"); });
  }
  // Sets `id` for the test and for TearDown. When the save is refused, the ASSERT returns before
  // that and `id` stays empty.
  void save_bearer() {
    Answer saved = post("/api/connections/save",
                        Json{{"type", "APIConnection"},
                             {"adaptor_id", kAdaptorId},
                             {"name", "Kind API " + kSuffix},
                             {"auth_scheme_id", "bearer"},
                             {"connection_details",
                              {{"api_root", service.url(FixtureHost::primary, "/api/")}, {"bearer_token", kToken}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.json()["id"].get<std::string>();
  }
  void TearDown() override {
    // Tests that delete their connection themselves clear `id`, so it is not deleted a second time
    // here.
    if (!id.empty()) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }
  // The directory is named after the connection, not its id, so a test that used another name
  // would find no file. The file is read anew on each call; a value taken before a request does
  // not follow later changes.
  Json stored() const {
    return Json::parse(read_file(adaptors::connections_root() / ("Kind API " + kSuffix) / "connection.json"));
  }
  // Sends the members the tests keep constant, with the given details as the whole of
  // connection_details. Callers repeat the root and credentials each time, since details left out
  // are not filled in from the stored ones.
  Json update(Json details, Json extra = Json::object()) {
    Json body = {{"id", id},
                 {"name", "Kind API " + kSuffix},
                 {"connection_details", std::move(details)},
                 {"max_threads", 1},
                 {"metadata_cache_enabled", true}};
    // `extra` goes to the top level of the body, beside connection_details, and replaces a member
    // of the same name: {"max_threads", 3} would override the 1 above.
    for (auto& [k, v] : extra.items()) body[k] = v;
    Answer a = put("/api/connections/" + id + "/update", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }

  FixtureService service;
  fs::path adaptor_dir;
  std::string id;
};

TEST_F(RestConnectionApi, SavedTestedAndUpdatedToAnotherScheme) {
  const std::string root = service.url(FixtureHost::primary, "/api/");
  Answer saved = post("/api/connections/save", Json{{"type", "APIConnection"},
                                                     {"adaptor_id", kAdaptorId},
                                                     {"name", "Kind API " + kSuffix},
                                                     {"auth_scheme_id", "bearer"},
                                                     {"connection_details", {{"api_root", root}, {"bearer_token", kToken}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  id = saved.json()["id"].get<std::string>();
  // No test has been asked for yet, so a request in the journal shows that the save itself tries
  // the connection, with the new token.
  ASSERT_FALSE(service.journal().empty());
  EXPECT_EQ(service.journal().back().header("Authorization"), "Bearer " + kToken);
  Json file = stored();
  // The root is stored under two names, and both must agree.
  EXPECT_EQ(file["server"], root);
  EXPECT_EQ(file["api_root"], root);
  EXPECT_EQ(file["supports_create_tables"], false);
  // The retry strategy's id is derived from the connection's: connection "abc" would get
  // "default-abc".
  EXPECT_EQ(file["default_retry_strategy"]["id"], "default-" + id);
  // The search runs over the whole file as text, so the token may not appear in clear under any
  // member.
  EXPECT_EQ(file.dump().find(kToken), std::string::npos);

  // Another scheme and details: the next test carries the new credentials.
  update({{"api_root", root}, {"username", "ann"}, {"password", "pw-3c9f"}},
         {{"auth_scheme_id", "basic"}, {"verify_ssl", false}, {"default_timeout_seconds", 9}});
  // A test is requested explicitly so that the journal's last entry was sent after the update. The
  // basic header is the base64 of user name, colon and password.
  Answer tested = post("/api/connections/" + id + "/test");
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(service.journal().back().header("Authorization"), "Basic " + base64_encode("ann:pw-3c9f"));

  // An update that leaves the REST fields out keeps them.
  update({{"api_root", root}, {"username", "ann"}, {"password", "pw-3c9f"}});
  // Read again, since `file` still holds the state before both updates. The expected values are
  // those the first update set, as the second one sent no REST members besides the details.
  file = stored();
  EXPECT_EQ(file["auth_scheme_id"], "basic");
  EXPECT_EQ(file["verify_ssl"], false);
  EXPECT_EQ(file["default_timeout_seconds"], 9);
  EXPECT_EQ(file.dump().find("pw-3c9f"), std::string::npos);
}

// A connection saved to an HTTPS service whose certificate no authority
// signed, with certificate verification off, keeps it off: the save's test
// reaches the service, and the answer and the stored file say false.
TEST_F(RestConnectionApi, ASavedConnectionKeepsVerificationOffForASelfSignedService) {
  // A separate HTTPS service, local to this test. It is destroyed when the test body ends, before
  // TearDown deletes the connection.
  FixtureService secure(FixtureService::Options{.https = true});
  secure.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
  Answer saved = post("/api/connections/save",
                      Json{{"type", "APIConnection"},
                           {"adaptor_id", kAdaptorId},
                           {"name", "Kind API " + kSuffix},
                           {"auth_scheme_id", "bearer"},
                           {"verify_ssl", false},
                           {"connection_details", {{"api_root", secure.https_url("/api/")}, {"bearer_token", kToken}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  id = saved.json()["id"].get<std::string>();
  EXPECT_EQ(saved.json()["verify_ssl"], false) << saved.body;
  // The save is answered with 200 whether or not this flag is checked, so the flag and the journal
  // below are what show that the ping got through the TLS handshake.
  EXPECT_EQ(saved.json()["valid"], true) << saved.body;
  ASSERT_FALSE(secure.journal().empty());
  EXPECT_EQ(secure.journal().back().scheme, "https");
  EXPECT_EQ(stored()["verify_ssl"], false);
}

// Each member an update sets, given to a save: the answer and the stored
// file hold it, as they do after an update.
TEST_F(RestConnectionApi, ASaveKeepsEveryMemberAnUpdateKeeps) {
  // Created before the cases because one of them needs the id of an existing proxy.
  const Answer proxy = post("/api/proxies", Json{{"name", "Office " + kSuffix}, {"host", "127.0.0.1"}, {"port", 3128}});
  ASSERT_EQ(proxy.status, 200) << proxy.body;
  const std::string proxy_id = proxy.json()["id"].get<std::string>();
  struct Case {
    const char* member;
    Json value;
  } cases[] = {
      {"max_threads", 3},
      {"metadata_cache_enabled", false},
      {"is_production", true},
      {"small_table_max_records", 77},
      {"proxy_id", proxy_id},
      {"redirect_localhost", false},
      {"adaptor_version", 3},
      {"verify_ssl", false},
      {"default_timeout_seconds", 9},
      {"auth_scheme_id", "basic"},
  };
  // Each round saves a fresh connection under the same name with a single member added, so a
  // member that is dropped shows up under its own trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The details hold both a token and a user name with password, so the basic scheme finds its
    // credentials in the one case that selects it.
    Json body = {{"type", "APIConnection"},
                 {"adaptor_id", kAdaptorId},
                 {"name", "Kind API " + kSuffix},
                 {"connection_details",
                  {{"api_root", service.url(FixtureHost::primary, "/api/")},
                   {"bearer_token", kToken},
                   {"username", "ann"},
                   {"password", "pw-3c9f"}}}};
    body[c.member] = c.value;
    Answer saved = post("/api/connections/save", body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.json()["id"].get<std::string>();
    EXPECT_EQ(saved.json()[c.member], c.value) << saved.body;
    EXPECT_EQ(stored()[c.member], c.value) << stored().dump();
    // Deleting here frees the name for the next round. If an earlier ASSERT ends the test, `id` is
    // still set and TearDown removes the connection instead.
    ASSERT_EQ(del("/api/connections/" + id + "/delete").status, 200);
    id.clear();
  }
  (void)del("/api/proxies/" + proxy_id);
}

// An edited root is kept as a new connection gets it: trimmed, ending in
// "/" ("/" when none is given) and first among the details; the next test
// reaches the service under it. A root that is not text is refused and
// changes nothing.
TEST_F(RestConnectionApi, UpdatedRootIsKeptAsANewConnectionGetsIt) {
  save_bearer();
  const std::string root = service.url(FixtureHost::primary, "/api/");
  // The same address as `root` without its final slash; the cases vary this one and expect `root`
  // back.
  const std::string bare = service.url(FixtureHost::primary, "/api");
  struct Case {
    std::string what;
    Json details;
    std::string stored_root;  // "" when refused
    std::string pinged;       // the path the next test sends
  };
  // Traced for the second case: two blanks, the address ending in /api, a tab and a blank are
  // trimmed to the bare address, which then gains its slash and equals `root`.
  const std::vector<Case> cases = {
      {"no final slash", {{"bearer_token", kToken}, {"api_root", bare}}, root, "/api/ping"},
      {"blanks around", {{"bearer_token", kToken}, {"api_root", "  " + bare + "\t "}}, root, "/api/ping"},
      {"already ending in a slash", {{"api_root", " " + root}, {"bearer_token", kToken}}, root, "/api/ping"},
      {"not text", {{"api_root", 5}, {"bearer_token", kToken}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept as text rather than parsed, so that after a refusal the file must match byte for byte.
    const std::string file_before = read_file(adaptors::connections_root() / ("Kind API " + kSuffix) / "connection.json");
    Answer a = put("/api/connections/" + id + "/update", {{"id", id},
                                                          {"name", "Kind API " + kSuffix},
                                                          {"connection_details", c.details},
                                                          {"max_threads", 1},
                                                          {"metadata_cache_enabled", true}});
    // Looks up the connection in this process, which shows whether an update reached the object in
    // use and not just the file. The cast gives null for any other kind of connection, and the
    // ASSERT stops there.
    auto rest = std::dynamic_pointer_cast<adaptors::api::APIConnection>(adaptors::find_loaded_connection(id));
    ASSERT_TRUE(rest);
    if (c.stored_root.empty()) {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.detail(), "api_root must be text, not int");
      EXPECT_EQ(read_file(adaptors::connections_root() / ("Kind API " + kSuffix) / "connection.json"), file_before);
      // The accepted cases all store this same root, so it is the value a refused update must
      // leave in place.
      EXPECT_EQ(rest->api_root(), root);
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["api_root"], c.stored_root);
    EXPECT_EQ(stored()["api_root"], c.stored_root);
    // Guards the begin() below, which may not be dereferenced on empty details.
    ASSERT_FALSE(rest->connection_details.empty());
    EXPECT_EQ(rest->connection_details.begin()->first, Value("api_root"));
    EXPECT_EQ(rest->api_root(), c.stored_root);
    ASSERT_EQ(post("/api/connections/" + id + "/test").status, 200);
    ASSERT_FALSE(service.journal().empty());
    // The endpoint's "ping" joined to a root ending in /api/ gives /api/ping.
    EXPECT_EQ(service.journal().back().target, c.pinged);
  }

  // No root at all: "/", as a new connection without one gets.
  Answer a = put("/api/connections/" + id + "/update", {{"id", id},
                                                        {"name", "Kind API " + kSuffix},
                                                        {"connection_details", {{"bearer_token", kToken}}},
                                                        {"max_threads", 1},
                                                        {"metadata_cache_enabled", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  // A full root was stored before this update, so "/" shows that the details sent replace the old
  // ones instead of being merged into them. It names no host, and no test is sent to it.
  EXPECT_EQ(a.json()["api_root"], "/");
}

TEST_F(RestConnectionApi, InMemoryRoutesFetchReportAndClear) {
  save_bearer();
  const std::string base = "/api/connections/" + id + "/in-memory-cache";
  EXPECT_EQ(get(base).json(), Json::array());
  Answer fetched = post(base + "/fetch/small");
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.json()["table_name"], "small");
  EXPECT_EQ(fetched.json()["record_count"], 3);
  // Fetched once: a second fetch answers from memory.
  const auto sent = service.journal().size();
  ASSERT_EQ(post(base + "/fetch/small").status, 200);
  // An unchanged journal is the proof: a fetch that went back to the service would have added a
  // request for the rows.
  EXPECT_EQ(service.journal().size(), sent);
  EXPECT_EQ(get(base).json().size(), 1U);

  struct Refusal {
    std::string table;
    std::string detail;
  };
  // Both refusals are a 400 with their own message: one table exists but is not marked for
  // in-memory fetching, the other is unknown to the connection.
  for (const auto& r : std::vector<Refusal>{
           {"plain", "Table 'plain' is not marked for in-memory fetching. Enable 'Fetch in memory' on this table in "
                     "the adaptor editor first."},
           {"nowhere", "Table 'nowhere' not found on connection 'Kind API " + kSuffix + "'."}}) {
    Answer refused = post(base + "/fetch/" + r.table);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["detail"], r.detail);
  }

  ASSERT_EQ(post(base + "/clear?table_name=small").status, 200);
  EXPECT_EQ(get(base).json(), Json::array());
  // The table is fetched again so that the second way of clearing has something to remove;
  // otherwise the empty list below would prove nothing.
  ASSERT_EQ(post(base + "/fetch/small").status, 200);
  ASSERT_EQ(post("/api/connections/" + id + "/clear-cache").status, 200);
  EXPECT_EQ(get(base).json(), Json::array());
}

// Two kinds of secret are covered: the token given in the connection's details, and one added to
// its credentials while it is loaded.
TEST_F(RestConnectionApi, MessagesMaskTheTokensAConnectionFetched) {
  save_bearer();
  auto rest = std::dynamic_pointer_cast<adaptors::api::APIConnection>(adaptors::find_loaded_connection(id));
  ASSERT_TRUE(rest);
  rest->credentials().add("fetched-91c2ab");  // as a token applier adds its token
  // scrub() is given the text alone and no connection, so it has to find the secrets to mask by
  // itself.
  const std::string scrubbed = api::ConnectionService::scrub("refused fetched-91c2ab and " + kToken);
  EXPECT_EQ(scrubbed.find("fetched-91c2ab"), std::string::npos) << scrubbed;
  EXPECT_EQ(scrubbed.find(kToken), std::string::npos) << scrubbed;
}

}  // namespace
}  // namespace vx::test
