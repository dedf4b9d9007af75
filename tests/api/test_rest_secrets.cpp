// Secrets of a REST connection over the HTTP API of a running program: a
// password written into the API root's user information, and a connection
// input the adaptor declares secret whatever its name. Neither shows in an
// answer, a stored or exported file, the application log or a run's log and
// record; both still reach the service they belong to, and only it.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/zip_builder.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Vault " + kSuffix;
const std::string kAdaptorId = "vault-" + kSuffix;

// The root's password, and what HTTP Basic makes of "bob:" and it
// (python3: base64.b64encode(b"bob:Pw-Url-4471")).
const std::string kUrlPassword = "Pw-Url-4471";
const std::string kBasic = "Basic Ym9iOlB3LVVybC00NDcx";
// The value of the secret input "auth", sent as a query parameter.
const std::string kAuthValue = "AUTHVAR-" + kSuffix + "-7c2e";

// A GET endpoint tried again by the retry strategy "again".
OJson retried_endpoint(const std::string& kind, const std::string& id, const std::string& url) {
  OJson e = endpoint(kind, id, "GET", url);
  e["retry_strategy_id"] = "again";
  return e;
}

// Items read page by page through the "next" address each page gives;
// every request carries the input "auth" in its query and is tried twice
// when the service answers 503. `declared`: the adaptor names "auth"
// among its secret inputs; its name alone makes it a credential too.
OJson vault_adaptor(bool declared) {
  OJson list = retried_endpoint("Extract", "list", "items?auth=<auth>");
  // The input goes along in a header of its own too, which the next page's
  // other host must not get either.
  list["endpoint_info"]["headers"] = OJson::array({OJson::array({constant("X-Vault-Auth"), constant("<auth>")})});
  list["pagination_id"] = "pages";
  list["record_list_path"] = constant("$.items[*]");
  OJson parts = {
      {"variables", OJson::array({string_variable("auth")})},
       {"retry_strategies", OJson::array({{{"id", "again"},
                                           {"name", "Again"},
                                           {"total", 2},
                                           {"status_forcelist", OJson::array({503})},
                                           {"backoff_factor", 0},
                                           {"backoff_max", 0}}})},
       {"pagination_schemes", OJson::array({{{"id", "pages"},
                                             {"name", "Pages"},
                                             {"per_page_value", 1},
                                             {"per_page_parameter", "limit"},
                                             {"offset_parameter", "start"},
                                             {"next_url_path", "next"}}})},
       {"endpoints", OJson::array({retried_endpoint("Test", "ping", "ping?auth=<auth>"), list})},
       {"tables", {{"items", api_table(kAdaptorId, "items", {{"id", field("id", "Integer")}},
                                       {{"extract", endpoint_action("list")}})}}}};
  if (declared) parts["secret_connection_inputs"] = OJson::array({"auth"});
  return api_adaptor(kAdaptorName, kAdaptorId, parts);
}

// "http://bob:<password>@127.0.0.1:<port>/" for the service's primary host.
std::string root_with_password(const FixtureService& service) {
  const std::string plain = service.url(FixtureHost::primary, "/");
  return "http://bob:" + kUrlPassword + "@" + plain.substr(std::string("http://").size());
}

class RestSecrets : public JsonApiServer {
 protected:
  void SetUp() override {
    // The first page sends the reader on to the other host, which must get
    // no credential; the test endpoint and the first page are refused once.
    service.route(FixtureHost::primary, "GET", "/ping", {FixtureAnswer::json("{}", 503), FixtureAnswer::json("{}")});
    service.route(FixtureHost::primary, "GET", "/items",
                  {FixtureAnswer::json("{}", 503),
                   FixtureAnswer::json(R"({"items": [{"id": 1}], "next": ")" +
                                       service.url(FixtureHost::other, "/more") + R"("})")});
    service.route(FixtureHost::other, "GET", "/more", {FixtureAnswer::json(R"({"items": [{"id": 2}], "next": null})")});
  }

  void install_adaptor(bool declared = true) const {
    write_adaptor_file(server.data_root(), vault_adaptor(declared));
  }

  // The program started with the adaptor installed and, when `saved` is
  // set, the connection saved (and so tested) through the API.
  void start_with_connection(bool saved = true, bool declared = true) {
    install_adaptor(declared);
    start();
    const HttpAnswer listed = get("/api/adaptors/");
    ASSERT_NE(listed.text.find(kAdaptorId), std::string::npos) << listed.text << "\n" << slurp(server.log_file());
    if (!saved) return;
    const HttpAnswer answer =
        send_json("POST", "/api/connections/save",
                  rest_connection_body(kAdaptorId, "Vault API",
                                       {{"api_root", root_with_password(service)}, {"auth", kAuthValue}}));
    ASSERT_EQ(answer.status, 200) << answer.text;
    rest_id = answer.json()["id"];
    EXPECT_EQ(answer.json()["valid"], true) << answer.text << "\n" << slurp(server.log_file());
  }

  // One Extract Records run over the items table, in a project named
  // `name`: its folder.
  fs::path read_items(const std::string& name = "Read vault") const {
    OJson project = new_project(name);
    project["connection_dict"] = {{"Vault", {{"id", "src"}, {"connection_id", rest_id}}}};
    const OJson read = {{"type_name", "Extract Records"}, {"id", "er1"},          {"identifier", "Read"},
                        {"connection_id", "src"},         {"table_name", "items"}};
    project["procedures"] = main_procedure(OJson::array({read}));
    return save_and_start(project);
  }

  std::string exported(bool include_credentials) const {
    const HttpAnswer answer = get("/api/connections/" + rest_id +
                                  "/export?include_credentials=" + (include_credentials ? "true" : "false"));
    EXPECT_EQ(answer.status, 200) << answer.text;
    const auto members = zip_members(answer.text);
    const auto it = members.find("connection.json");
    EXPECT_NE(it, members.end());
    return it == members.end() ? std::string() : it->second;
  }

  fs::path stored_file() const { return server.data_root() / "Connections" / "Vault API" / "connection.json"; }

  // Every request of the primary host carried the root's credential; the
  // other host got the next page without any.
  void expect_credential_on_its_own_host_only() const {
    const auto own = service.journal(FixtureHost::primary);
    ASSERT_FALSE(own.empty());
    for (const auto& r : own) EXPECT_EQ(r.header("Authorization"), kBasic) << r.request_line;
    EXPECT_EQ(own.back().header("X-Vault-Auth"), kAuthValue);
    const auto away = service.journal(FixtureHost::other);
    ASSERT_EQ(away.size(), 1U);
    EXPECT_EQ(away[0].target.rfind("/more?", 0), 0U) << away[0].target;
    EXPECT_EQ(away[0].target.find(kAuthValue), std::string::npos) << away[0].target;
    EXPECT_EQ(away[0].header("Authorization"), "");
    for (const auto& [name, value] : away[0].headers) {
      EXPECT_EQ(value.find(kUrlPassword), std::string::npos) << name;
      EXPECT_EQ(value.find(kAuthValue), std::string::npos) << name;
    }
  }

  FixtureService service;
  std::string rest_id;

  // A saved connection read once and looked at everywhere: neither the
  // root's password nor the input "auth" is shown or written anywhere.
  void expect_secrets_kept(bool declared) {
    start_with_connection(true, declared);
    if (HasFatalFailure()) return;
    // The test went to the service with the root's credential and the input,
    // once refused and once answered.
    const auto pinged = service.journal(FixtureHost::primary);
    ASSERT_EQ(pinged.size(), 2U);
    EXPECT_EQ(pinged[1].header("Authorization"), kBasic);
    EXPECT_EQ(pinged[1].target, "/ping?auth=" + kAuthValue);

    const fs::path run = read_items();
    ASSERT_FALSE(run.empty());
    ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
    EXPECT_NE(load(run).text.find("Extracted 2 records from table 'items'."), std::string::npos) << load(run).text;
    expect_credential_on_its_own_host_only();

    const HttpAnswer listed = get("/api/connections");
    ASSERT_EQ(listed.status, 200) << listed.text;
    OJson light;
    const OJson all = listed.json();
    for (const auto& c : all["connections"]) {
      if (c["id"] == rest_id) light = c;
    }
    ASSERT_FALSE(light.is_null()) << listed.text;
    const std::string shown_root = "http://bob:***@" + service.url(FixtureHost::primary, "/").substr(7);
    EXPECT_EQ(light["server"], shown_root);
    EXPECT_EQ(light["connection_details"]["api_root"], shown_root);
    EXPECT_EQ(light["connection_details"]["auth"], "***REDACTED***");

    const std::string stored = slurp(stored_file());
    const OJson stored_json = OJson::parse(stored);
    EXPECT_TRUE(stored_json["encrypted_connection_details"].is_string()) << stored;
    EXPECT_FALSE(stored_json.contains("connection_details")) << stored;
    EXPECT_EQ(stored_json["api_root"], shown_root);

    const std::string without = exported(false);
    const std::string with = exported(true);
    EXPECT_FALSE(OJson::parse(without).contains("encrypted_connection_details")) << without;
    EXPECT_TRUE(OJson::parse(with)["encrypted_connection_details"].is_string()) << with;

    const std::vector<std::pair<std::string, std::string>> seen = {
        {"connection list", listed.text},
        {"stored connection", stored},
        {"export without credentials", without},
        {"export with credentials", with},
        {"application log", slurp(server.log_file())},
        {"run log", slurp(run / "execution.log")},
        {"run record", load(run).text},
        {"stored run record", slurp(run / "execution.json")},
    };
    for (const auto& [where, text] : seen) {
      SCOPED_TRACE(where);
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find(kUrlPassword), std::string::npos) << text;
      EXPECT_EQ(text.find(kAuthValue), std::string::npos) << text;
    }
    // The lines that named the root and the retried requests are there, masked.
    const std::string app_log = slurp(server.log_file());
    EXPECT_NE(app_log.find("Testing connection to " + shown_root + "..."), std::string::npos) << app_log;
    EXPECT_NE(app_log.find("Status 503 triggered retry 1/2 for request ("), std::string::npos) << app_log;
    const std::string run_log = slurp(run / "execution.log");
    EXPECT_NE(run_log.find("Status 503 triggered retry 1/2 for request ("), std::string::npos) << run_log;
  }
};

TEST_F(RestSecrets, ARootPasswordAndASecretInputStayOutOfAnswersFilesLogsAndExports) { expect_secrets_kept(true); }

// "auth" is a credential by its name, as "password" or "token" are: not
// declared secret by the adaptor, it is kept out all the same.
TEST_F(RestSecrets, AnInputNamedAuthIsACredentialWithoutBeingDeclared) { expect_secrets_kept(false); }

// A connection.json of an earlier version, its root with the password in
// clear at the top level and its details in clear: it loads, works, is
// shown masked, and the next save keeps the password only in the
// encrypted details, from which a run still sends it.
TEST_F(RestSecrets, AnOlderFileWithTheRootPasswordInClearLoadsAndIsWrittenEncrypted) {
  install_adaptor();
  const OJson legacy = {{"type", "APIConnection"},
                        {"id", "0123456789ab"},
                        {"name", "Vault API"},
                        {"adaptor_id", kAdaptorId},
                        {"api_root", root_with_password(service)},
                        {"connection_details", {{"auth", kAuthValue}}}};
  spit(stored_file(), legacy.dump(4));
  start_with_connection(false);
  if (HasFatalFailure()) return;
  rest_id = "0123456789ab";

  const HttpAnswer listed = get("/api/connections");
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_EQ(listed.text.find(kUrlPassword), std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find(rest_id), std::string::npos) << listed.text;
  const HttpAnswer tested = post("/api/connections/" + rest_id + "/test");
  EXPECT_EQ(tested.json()["valid"], true) << tested.text;

  EXPECT_EQ(tested.text.find(kUrlPassword), std::string::npos) << tested.text;
  // The light model sent back unchanged keeps the stored secrets.
  const OJson light = tested.json();
  const OJson body = {{"id", rest_id},
                      {"name", light["name"]},
                      {"connection_details", light["connection_details"]},
                      {"max_threads", light["max_threads"]},
                      {"metadata_cache_enabled", light["metadata_cache_enabled"]}};
  const HttpAnswer updated = send_json("PUT", "/api/connections/x/update", body);
  ASSERT_EQ(updated.status, 200) << updated.text;
  const std::string stored = slurp(stored_file());
  EXPECT_EQ(stored.find(kUrlPassword), std::string::npos) << stored;
  EXPECT_EQ(stored.find(kAuthValue), std::string::npos) << stored;
  EXPECT_TRUE(OJson::parse(stored)["encrypted_connection_details"].is_string()) << stored;

  // The worker loads the rewritten file and still sends both secrets.
  const fs::path run = read_items();
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
  expect_credential_on_its_own_host_only();
  const auto own = service.journal(FixtureHost::primary);
  EXPECT_EQ(own.back().target.rfind("/items?auth=" + kAuthValue, 0), 0U) << own.back().target;
}

// The root edited as the list shows it, its password masked: another host
// name for the same service keeps the stored password; a root given a new
// password takes the new one. Each shows in the next read's requests.
TEST_F(RestSecrets, AnEditedRootWithItsPasswordMaskedKeepsTheStoredPassword) {
  start_with_connection();
  if (HasFatalFailure()) return;
  const std::string port_and_path = service.url(FixtureHost::primary, "/").substr(std::string("http://127.0.0.1").size());
  struct Case {
    const char* what;
    std::string password;       // as the edited root gives it
    std::string authorization;  // what the service then gets (python3's base64 of "bob:<password>")
    std::string project;        // the run's project
  } cases[] = {
      {"the password left masked", "***", kBasic, "Read vault again"},
      // A client that builds the URL percent-encodes the mask (python3:
      // urllib.parse.quote("***", safe="")).
      {"the password left masked, percent-encoded", "%2A%2A%2A", kBasic, "Read vault encoded"},
      {"a new password", "Pw-New-5820", "Basic Ym9iOlB3LU5ldy01ODIw", "Read vault anew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer listed = get("/api/connections");
    ASSERT_EQ(listed.status, 200) << listed.text;
    OJson light;
    const OJson all = listed.json();
    for (const auto& conn : all["connections"]) {
      if (conn["id"] == rest_id) light = conn;
    }
    ASSERT_FALSE(light.is_null()) << listed.text;
    OJson details = light["connection_details"];
    details["api_root"] = "http://bob:" + c.password + "@localhost" + port_and_path;
    const OJson body = {{"id", rest_id},
                        {"name", light["name"]},
                        {"connection_details", details},
                        {"max_threads", light["max_threads"]},
                        {"metadata_cache_enabled", light["metadata_cache_enabled"]}};
    const HttpAnswer updated = send_json("PUT", "/api/connections/x/update", body);
    ASSERT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(updated.text.find(c.authorization == kBasic ? kUrlPassword : c.password), std::string::npos)
        << updated.text;

    const std::size_t before = service.journal(FixtureHost::primary).size();
    const fs::path run = read_items(c.project);
    ASSERT_FALSE(run.empty());
    ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
    const auto own = service.journal(FixtureHost::primary);
    ASSERT_GT(own.size(), before);
    for (std::size_t i = before; i < own.size(); ++i) {
      EXPECT_EQ(own[i].header("Authorization"), c.authorization) << own[i].request_line;
    }
    const std::string stored = slurp(stored_file());
    EXPECT_EQ(stored.find(kUrlPassword), std::string::npos) << stored;
    EXPECT_EQ(stored.find("Pw-New-5820"), std::string::npos) << stored;
  }
  // Neither password, nor the Basic header either became, shows in a file
  // of the program's home (data folder, runs, logs) or its console.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& entry : fs::recursive_directory_iterator(server.home())) {
    if (entry.is_regular_file()) seen.emplace_back(entry.path().string(), slurp(entry.path()));
  }
  seen.emplace_back("console", server.console());
  EXPECT_GT(seen.size(), 5U);
  for (const auto& [where, text] : seen) {
    SCOPED_TRACE(where);
    for (const std::string& secret : {kUrlPassword, std::string("Pw-New-5820"), kBasic.substr(6),
                                      std::string("Ym9iOlB3LU5ldy01ODIw")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace vx::test
