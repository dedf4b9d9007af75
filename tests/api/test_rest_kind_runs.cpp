// A REST connection to json-server as a full connection kind, over the
// HTTP API of a running program: saved and tested, its tables and
// endpoints listed, its records counted with the filter in the service's
// own query language, written by a Migrate Records run from a CSV folder
// (each record CREATED with the id the service gave it), and refused as
// the target of Create Tables.
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/pg_statements.hpp"
#include "support/python_service.hpp"
#include "support/services.hpp"
#include "support/zip_builder.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Notes " + kSuffix;
const std::string kAdaptorId = "notes-" + kSuffix;

// The notes of one tag: read 50 at a time with the service's totals,
// filtered by json-server's own "field=value" parameters; created one by
// one, each taking the id the service answers with.
OJson notes_adaptor(const std::string& issuer) {
  OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}, {"tag", field("tag", "String")}};
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "notes?_limit=1"), tagged_notes_list(), note_create(),
                                  endpoint("Basic", "raw", "GET", "notes")});
  OJson schemes = OJson::array();
  if (!issuer.empty()) {
    // Client credentials at the token issuer; the token goes with every
    // request to the service.
    OJson token = endpoint("OAuth 2.0", "token", "POST", issuer + "/token");
    auto pair = [](const std::string& k, const std::string& v) { return OJson::array({constant(k), constant(v)}); };
    token["endpoint_info"]["data"] = OJson::array({pair("grant_type", "<grant_type>"), pair("client_id", "<client_id>"),
                                                   pair("client_secret", "<client_secret>"), pair("scope", "<scope>")});
    token["endpoint_info"]["headers"] = OJson::array({pair("Content-Type", "application/x-www-form-urlencoded")});
    token["access_token_path"] = constant("access_token");
    token["refresh_token_path"] = constant("");
    token["expires_in_path"] = constant("expires_in");
    token["expires_in_units"] = "seconds";
    endpoints.push_back(token);
    schemes.push_back({{"type_name", "OAuth 2.0"},
                       {"id", "oauth"},
                       {"connection_fields", {"client_id", "client_secret", "grant_type", "scope"}},
                       {"access_token_endpoint_id", "token"}});
  }
  OJson parts = tagged_notes_parts();
  parts["auth_schemes"] = schemes;
  parts["endpoints"] = endpoints;
  parts["tables"] = {{"notes", api_table(kAdaptorId, "notes", fields,
                                         {{"extract", endpoint_action("list")}, {"insert", endpoint_action("create")}})}};
  return api_adaptor(kAdaptorName, kAdaptorId, parts);
}

// json-server drops every filter parameter that no record of the
// collection holds: while "notes" holds only other tests' notes without a
// tag, a count of this test's tag would count them all. One note of this
// process holding each field the tests filter on keeps the filters in force.
void keep_filters_in_force(const std::string& json_server) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const OJson anchor = {{"name", ""}, {"email", ""}, {"tag", "rest-kind-" + kSuffix + "-anchor"}};
    const auto res = httplib::Client(json_server).Post("/notes", anchor.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 201) << "json-server refused the anchor note";
  });
}

class RestKindRuns : public JsonApiServer {
 protected:
  HttpAnswer del(const std::string& target) const {
    auto cli = server.client();
    auto res = cli.Delete(target, server.own_host());
    if (!res) return {};
    return {res->status, res->body};
  }

  // The program started with the notes adaptor installed, a saved (and so
  // tested) connection to json-server and a CSV connection holding
  // people.csv.
  void start_with_connections(const std::string& json_server, const std::string& issuer = "",
                              const OJson& credentials = OJson::object(), OJson adaptor = nullptr,
                              const OJson& saved_fields = OJson::object()) {
    if (adaptor.is_null()) adaptor = notes_adaptor(issuer);
    if (const char* shared = std::getenv("VX_TEST_JSON_SERVER"); shared != nullptr && json_server == shared) {
      keep_filters_in_force(json_server);
    }
    write_adaptor_file(server.data_root(), adaptor);
    start();
    // The adaptors are read on first use; this one must have loaded.
    const HttpAnswer listed = get("/api/adaptors/");
    ASSERT_NE(listed.text.find(kAdaptorId), std::string::npos) << listed.text << "\n" << slurp(server.log_file());
    OJson details = {{"api_root", json_server + "/"}, {"tag", tag}};
    details.update(credentials);
    OJson saved = rest_connection_body(kAdaptorId, "Notes API", details);
    saved.update(saved_fields);
    const HttpAnswer rest = post_json("/api/connections/save", saved);
    ASSERT_EQ(rest.status, 200) << rest.text;
    rest_id = rest.json()["id"];
    EXPECT_EQ(rest.json()["valid"], true) << rest.text;

    const fs::path folder = server.home() / "csv";
    fs::create_directories(folder);
    const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder));
    ASSERT_EQ(csv.status, 200) << csv.text;
    csv_id = csv.json()["id"];
    const std::string people = "name,tag\nAda," + tag + "\nBruno," + tag + "\nChloé," + tag + "\n";
    ASSERT_EQ(upload_csv(csv_id, "people.csv", people).status, 200);
  }

  // The CSV table "docs" keyed on "id", so its attachments can be found,
  // and a step that migrates its names and tags into the notes with their
  // attachments.
  void attachments_step(OJson& step) const {
    const HttpAnswer docs = get("/api/connections/" + csv_id + "/tables/docs");
    ASSERT_EQ(docs.status, 200) << docs.text;
    OJson keyed = docs.json();
    keyed["primary_key_field_name"] = "id";
    ASSERT_EQ(post_json("/api/connections/" + csv_id + "/save-table", keyed).status, 200);
    step = migrate_records("docs", "notes", {{"name", simple_mapping("name")}, {"tag", simple_mapping("tag")}});
    step["options"] = {{"migrate_attachments", true}};
  }

  // A project of one procedure "main" of `steps`, by default between the
  // CSV folder ("src") and the REST connection ("dst"), saved and started:
  // the run's folder.
  fs::path run(const std::string& name, const OJson& steps, OJson connections = nullptr) const {
    OJson project = new_project(name);
    if (connections.is_null()) {
      connections = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                     {"Notes", {{"id", "dst"}, {"connection_id", rest_id}}}};
    }
    project["connection_dict"] = connections;
    project["procedures"] = main_procedure(steps);
    return save_and_start(project);
  }

  HttpAnswer count(const OJson& query = nullptr) const {
    OJson body = {{"table_name", "notes"}};
    if (!query.is_null()) body["query"] = query;
    return post_json("/api/connections/" + rest_id + "/source-count", body);
  }

  std::string rest_id;
  std::string csv_id;
  // Every note a test writes carries its own tag, and its connection sees
  // only those: json-server's "notes" are shared by the tests that run
  // beside this one.
  const std::string tag =
      "rest-kind-" + kSuffix + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// The CSV folder's people copied into the notes, each with its tag.
OJson people_into_notes() {
  return migrate_records("people", "notes", {{"name", simple_mapping("name")}, {"tag", simple_mapping("tag")}});
}

TEST_F(RestKindRuns, RecordsMigratedFromCsvAreCreatedOnTheServiceAndCounted) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  start_with_connections(json_server);
  if (HasFatalFailure()) return;

  // What the explorer shows of the connection before anything is written.
  const HttpAnswer tables = get("/api/connections/" + rest_id + "/tables");
  ASSERT_EQ(tables.status, 200) << tables.text;
  ASSERT_EQ(tables.json().size(), 1U) << tables.text;
  EXPECT_EQ(tables.json()[0]["name"], "notes");
  const HttpAnswer endpoints = get("/api/connections/" + rest_id + "/endpoints");
  ASSERT_EQ(endpoints.status, 200) << endpoints.text;
  EXPECT_EQ(endpoints.json().size(), 4U) << endpoints.text;
  const HttpAnswer before = count();
  ASSERT_EQ(before.status, 200) << before.text;
  EXPECT_EQ(before.json()["count"], 0) << before.text;

  // The migration, then two waits on what the service holds: its count,
  // and the records a filter reads.
  auto wait = [](const std::string& id, OJson check, const std::string& until) {
    return OJson{{"type_name", "Wait For Condition"},
                 {"id", id},
                 {"identifier", id},
                 {"check", std::move(check)},
                 {"until", {{"expression_string", until}}},
                 {"poll_interval_seconds", 0.5},
                 {"max_wait_seconds", 30},
                 {"on_timeout", "fail"},
                 {"on_fetch_error", "fail"}};
  };
  const OJson counted_check = {{"check_type", "record_count"}, {"connection_id", "dst"}, {"table_name", "notes"}};
  const OJson queried_check = {
      {"check_type", "record_query"},
      {"connection_id", "dst"},
      {"table_name", "notes"},
      {"query", {{"type_name", "basic"}, {"table_name", "notes"}, {"query_dict", {{"name", constant("Chloé")}}}}}};
  const fs::path copied = run(
      "Into notes",
      OJson::array({people_into_notes(),
                    wait("counted", counted_check, "count >= 3"),
                    wait("queried", queried_check, "count == 1 and records[0]['name'] == 'Chloé'")}));
  ASSERT_FALSE(copied.empty());
  ASSERT_EQ(final_status(copied), "COMPLETED") << load(copied).text << "\n" << slurp(copied / "execution.log");

  const HttpAnswer report = record_report(copied);
  ASSERT_EQ(report.status, 200) << report.text;
  EXPECT_EQ(report.json()["created"], 3) << report.text;
  EXPECT_EQ(report.json()["errors"], 0) << report.text;
  const OJson rows = report.json()["record_reports"];
  ASSERT_EQ(rows.size(), 3U);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    EXPECT_EQ(row["status"], "CREATED") << row.dump();
    ids.insert(row["target_id"].get<std::string>());
  }
  // Each carries the id the service gave it.
  EXPECT_EQ(ids.size(), 3U);
  EXPECT_FALSE(ids.contains("None"));

  // The service holds them, each with the id it gave; the counts agree,
  // filtered too, with the filter in the service's own parameters.
  const HttpAnswer after = count();
  ASSERT_EQ(after.status, 200) << after.text;
  EXPECT_EQ(after.json()["count"], 3) << after.text;
  const HttpAnswer one = count({{"type_name", "standard"}, {"query_string", "[name] = 'Bruno'"}});
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.json()["count"], 1) << one.text;
  EXPECT_EQ(one.json()["native_query_string"], "name=Bruno") << one.text;
  EXPECT_EQ(one.json()["query_string"], "[name] = 'Bruno'") << one.text;
  const HttpAnswer basic = count({{"type_name", "basic"}, {"query_dict", {{"name", constant("Ada")}, {"tag", constant(tag)}}}});
  ASSERT_EQ(basic.status, 200) << basic.text;
  EXPECT_EQ(basic.json()["count"], 1) << basic.text;
  EXPECT_EQ(basic.json()["native_query_string"], "name=Ada&tag=" + tag) << basic.text;

  // Exported with its (encrypted) details and imported as a second
  // connection, it reaches the same records.
  const HttpAnswer exported = get("/api/connections/" + rest_id + "/export?include_credentials=true");
  ASSERT_EQ(exported.status, 200) << exported.text;
  auto cli = server.client();
  const httplib::MultipartFormDataItems items = {{"file", exported.text, "Notes API.zip", "application/zip"}};
  const auto imported = cli.Post("/api/connections/import", server.own_host(), items);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  const OJson result = OJson::parse(imported->body);
  EXPECT_EQ(result["entity_name"], "Notes API (1)") << imported->body;
  const HttpAnswer again = post_json("/api/connections/" + result["entity_id"].get<std::string>() + "/source-count",
                                     {{"table_name", "notes"}});
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.json()["count"], 3) << again.text;
}

// Attachments carried from a CSV folder elsewhere on the disk: the notes
// are created on json-server and each file is uploaded as a part of its
// own multipart request to the in-process service, which shows what came.
// An empty file has no content to carry, so the upload reads it from its
// file, inside the CSV folder the run reads from.
TEST_F(RestKindRuns, AttachmentsFromACsvFolderOutsideTheDataDirectoryAreUploaded) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  FixtureService uploads;
  uploads.fallback(FixtureHost::primary, [](const FixtureRequest&) { return FixtureAnswer::json(R"({"ok": true})"); });
  OJson adaptor = notes_adaptor("");
  OJson upload = endpoint("Insert Attachment", "upload", "POST",
                          uploads.url(FixtureHost::primary, "/uploads/<record_id>"));
  upload["send_attachment_in_data"] = false;
  upload["endpoint_info"]["data"] =
      OJson::array({OJson::array({constant("file"), {{"value", nullptr}, {"assignment", "attachment"}}})});
  adaptor["endpoints"].push_back(upload);
  adaptor["tables"]["notes"]["specific_action_set"]["insert_attachment"] = endpoint_action("upload");

  // The folder is the home's, not the data directory's.
  const fs::path folder = server.home() / "csv";
  ASSERT_TRUE(fs::relative(folder, server.data_root()).begin()->string() == "..");
  const fs::path files = folder / "attachments" / "docs";
  spit(folder / "docs.csv", "id,name,tag\n1,Ada," + tag + "\n2,Bruno," + tag + "\n");
  spit(files / "1" / "a.txt", "alpha");
  spit(files / "2" / "empty.txt", "");
  spit(folder / "attachments.csv", "table_name,entry_id,file_name,file_type,file_size,file_path\n"
                                   "docs,1,a.txt,text/plain,5,\"" + (files / "1" / "a.txt").string() + "\"\n"
                                   "docs,2,empty.txt,text/plain,0,\"" + (files / "2" / "empty.txt").string() + "\"\n");
  start_with_connections(json_server, "", OJson::object(), adaptor);
  if (HasFatalFailure()) return;
  OJson step;
  attachments_step(step);
  if (HasFatalFailure()) return;
  const fs::path moved = run("Notes with files", OJson::array({step}));
  ASSERT_FALSE(moved.empty());
  ASSERT_EQ(final_status(moved), "COMPLETED") << load(moved).text << "\n" << slurp(moved / "execution.log");
  const HttpAnswer report = record_report(moved);
  ASSERT_EQ(report.status, 200) << report.text;
  EXPECT_EQ(report.json()["created"], 2) << report.text;
  EXPECT_EQ(report.json()["attachments_created"], 2) << report.text << "\n" << slurp(moved / "execution.log");
  EXPECT_EQ(report.json()["attachments_errors"], 0) << report.text;

  // Each note's file went to that note, with the bytes on the disk.
  std::map<std::string, std::string> note_of;  // CSV id to the service's id
  const OJson rows = report.json()["record_reports"];
  for (const auto& row : rows) {
    note_of[row["source_id"].get<std::string>()] = row["target_id"].get<std::string>();
  }
  std::map<std::string, std::pair<std::string, std::string>> sent;  // target to (part name, content)
  for (const auto& request : uploads.journal()) {
    ASSERT_EQ(request.parts.size(), 1U) << request.target;
    sent[request.target] = {request.parts[0].filename, request.parts[0].content};
  }
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"/uploads/" + note_of["1"], {"a.txt", "alpha"}},
      {"/uploads/" + note_of["2"], {"file", ""}}};
  EXPECT_EQ(sent, expected) << report.text;
}

TEST_F(RestKindRuns, CreateTablesRefusesARestTarget) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  start_with_connections(json_server);
  if (HasFatalFailure()) return;
  OJson create = {{"type_name", "Create Tables"},
                  {"id", "ct1"},
                  {"identifier", "Create"},
                  {"source_connection_id", "src"},
                  {"target_connection_id", "dst"},
                  {"table_names", {"people"}}};
  const fs::path refused = run("Create on REST", OJson::array({create}));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(final_status(refused), "FAILED");
  const std::string record = load(refused).text + slurp(refused / "execution.log");
  EXPECT_NE(record.find("Table creation is not supported for '" + kAdaptorName + "' connections."), std::string::npos)
      << record;
}

TEST_F(RestKindRuns, RecordsReadFromTheServiceArriveInPostgresql) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  const std::string table = "vx_rest_notes_" + kSuffix;
  pg(address, {"DROP TABLE IF EXISTS " + table, "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name TEXT, tag TEXT)"});
  start_with_connections(json_server);
  if (HasFatalFailure()) return;
  const fs::path written = run("Into notes", OJson::array({people_into_notes()}));
  ASSERT_EQ(final_status(written), "COMPLETED") << slurp(written / "execution.log");

  // Pages of the service's records through the explorer.
  const HttpAnswer page = post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "notes"}, {"limit", 2}});
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.json()["records"].size(), 2U) << page.text;
  const HttpAnswer rest = post_json("/api/connections/" + rest_id + "/query-data",
                                    {{"table_name", "notes"}, {"offset", 2}, {"limit", 2}});
  ASSERT_EQ(rest.status, 200) << rest.text;
  EXPECT_EQ(rest.json()["records"].size(), 1U) << rest.text;

  const HttpAnswer target = post_json("/api/connections/save", postgresql_connection_body("Target", address));
  ASSERT_EQ(target.status, 200) << target.text;
  const OJson connections = {{"Notes", {{"id", "src"}, {"connection_id", rest_id}}},
                             {"Target", {{"id", "dst"}, {"connection_id", target.json()["id"]}}}};
  // One filtered read, then the whole table into PostgreSQL.
  const OJson read = {{"type_name", "Extract Records"},
                      {"id", "er1"},
                      {"identifier", "Read"},
                      {"connection_id", "src"},
                      {"table_name", "notes"},
                      {"query", {{"type_name", "basic"}, {"table_name", "notes"}, {"query_dict", {{"name", constant("Ada")}}}}}};
  const fs::path copied = run(
      "Out of notes",
      OJson::array({read, migrate_records("notes", table,
                                          {{"id", simple_mapping("id")},
                                           {"name", simple_mapping("name")},
                                           {"tag", simple_mapping("tag")}})}),
      connections);
  ASSERT_FALSE(copied.empty());
  ASSERT_EQ(final_status(copied), "COMPLETED") << load(copied).text << "\n" << slurp(copied / "execution.log");
  EXPECT_NE(load(copied).text.find("Extracted 1 records from table 'notes'."), std::string::npos) << load(copied).text;
  const HttpAnswer report = record_report(copied);
  ASSERT_EQ(report.status, 200) << report.text;
  EXPECT_EQ(report.json()["created"], 3) << report.text;

  // Both sides hold the same records.
  EXPECT_EQ(count().json()["count"], 3);
  EXPECT_EQ(pg(address, {"SELECT name, tag FROM " + table + " ORDER BY name"}),
            (std::vector<std::vector<std::string>>{{"Ada", tag}, {"Bruno", tag}, {"Chloé", tag}}));
  pg(address, {"DROP TABLE IF EXISTS " + table});
}

// Amounts the service holds as JSON numbers, read through a Numeric field,
// reach a PostgreSQL NUMERIC column and a SQLite TEXT column as the
// numbers they show, not as their binary expansions. The expected texts
// are python3's format(Decimal(repr(f)), "f") and str(Decimal(repr(f))).
TEST_F(RestKindRuns, AmountsReadAsJsonNumbersArriveAsTheirShortestDecimals) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  const std::string table = "vx_rest_amounts_" + kSuffix;
  pg(address, {"DROP TABLE IF EXISTS " + table,
               "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name TEXT, credit_limit NUMERIC)"});
  OJson adaptor = notes_adaptor("");
  adaptor["tables"]["notes"]["fields"]["credit_limit"] = field("credit_limit", "Numeric");
  start_with_connections(json_server, "", OJson::object(), adaptor);
  if (HasFatalFailure()) return;
  // name, the amount as the service's JSON holds it, its NUMERIC text, its Decimal text.
  const std::vector<std::array<std::string, 4>> amounts = {{"a", "0.1", "0.1", "0.1"},
                                                           {"b", "1234567.89", "1234567.89", "1234567.89"},
                                                           {"c", "17195.83", "17195.83", "17195.83"},
                                                           {"d", "1e-07", "0.0000001", "1E-7"},
                                                           {"e", "19.99", "19.99", "19.99"}};
  for (const auto& a : amounts) {
    const std::string note = R"({"name": ")" + a[0] + R"(", "tag": ")" + tag + R"(", "credit_limit": )" + a[1] + "}";
    const auto res = httplib::Client(json_server).Post("/notes", note, "application/json");
    ASSERT_TRUE(res && res->status == 201) << "json-server refused " << note;
  }
  const HttpAnswer target = post_json("/api/connections/save", postgresql_connection_body("Target", address));
  ASSERT_EQ(target.status, 200) << target.text;
  const fs::path lite_file = server.home() / "amounts.db";
  const HttpAnswer lite = post_json("/api/connections/save", {{"type", "DatabaseConnection"},
                                                              {"adaptor_id", "database"},
                                                              {"name", "Lite"},
                                                              {"db_type", "SQLITE"},
                                                              {"connection_details", {{"file_path", lite_file.string()}}}});
  ASSERT_EQ(lite.status, 200) << lite.text;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(lite_file.c_str(), &db), SQLITE_OK);
    const int made = sqlite3_exec(db, "CREATE TABLE amounts (id INTEGER PRIMARY KEY, name TEXT, credit_limit TEXT)",
                                  nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(made, SQLITE_OK);
  }
  const OJson mappings = {{"id", simple_mapping("id")},
                          {"name", simple_mapping("name")},
                          {"credit_limit", simple_mapping("credit_limit")}};
  OJson into_lite = migrate_records("notes", "amounts", mappings, "Copy to file");
  into_lite["id"] = "mr2";
  into_lite["target_connection_id"] = "lite";
  const OJson connections = {{"Notes", {{"id", "src"}, {"connection_id", rest_id}}},
                             {"Target", {{"id", "dst"}, {"connection_id", target.json()["id"]}}},
                             {"Lite", {{"id", "lite"}, {"connection_id", lite.json()["id"]}}}};
  const fs::path copied =
      run("Amounts", OJson::array({migrate_records("notes", table, mappings), into_lite}), connections);
  ASSERT_FALSE(copied.empty());
  ASSERT_EQ(final_status(copied), "COMPLETED") << load(copied).text << "\n" << slurp(copied / "execution.log");

  std::vector<std::vector<std::string>> numeric;
  for (const auto& a : amounts) numeric.push_back({a[0], a[2]});
  EXPECT_EQ(pg(address, {"SELECT name, credit_limit::text FROM " + table + " ORDER BY name"}), numeric);
  std::vector<std::vector<std::string>> texts;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(lite_file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name, credit_limit FROM amounts ORDER BY name", -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      texts.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  std::vector<std::vector<std::string>> decimals;
  for (const auto& a : amounts) decimals.push_back({a[0], a[3]});
  EXPECT_EQ(texts, decimals);
  pg(address, {"DROP TABLE IF EXISTS " + table});
}

// An OAuth 2.0 token is a JSON web token: its text starts with the encoded
// header "eyJ".
bool holds_token(const std::string& text) { return text.find("eyJ") != std::string::npos; }

TEST_F(RestKindRuns, AnOAuthTokenIsInNoLogReportAnswerOrExport) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  VX_REQUIRE_SERVICE("VX_TEST_OAUTH2", issuer);
  const std::string secret = "vx-secret-" + kSuffix;
  start_with_connections(json_server, issuer,
                         {{"client_id", "vx-client"}, {"client_secret", secret}, {"grant_type", "client_credentials"},
                          {"scope", "notes"}});
  if (HasFatalFailure()) return;
  const fs::path copied = run("Into notes", OJson::array({people_into_notes()}));
  ASSERT_FALSE(copied.empty());
  ASSERT_EQ(final_status(copied), "COMPLETED") << slurp(copied / "execution.log");
  const HttpAnswer counted = count();
  EXPECT_EQ(counted.json()["count"], 3) << counted.text;
  // A token was fetched and used.
  EXPECT_TRUE(app_log_has("Got OAuth 2.0 access token")) << slurp(server.log_file());

  std::vector<std::pair<std::string, std::string>> seen = {
      {"application log", slurp(server.log_file())},
      {"run log", slurp(copied / "execution.log")},
      {"run record", load(copied).text},
      {"record report", record_report(copied).text},
      {"count answer", counted.text},
      {"connection answer", get("/api/connections/" + rest_id).text},
      {"connection list", get("/api/connections/").text},
      {"stored connection", slurp(server.data_root() / "Connections" / "Notes API" / "connection.json")},
      {"export", [&] {
         std::string members;
         for (const auto& [name, text] : zip_members(get("/api/connections/" + rest_id + "/export").text)) members += text;
         return members;
       }()}};
  for (const auto& [where, text] : seen) {
    SCOPED_TRACE(where);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(holds_token(text)) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// Notes behind tokens of the service's own, fetched at POST /token with the
// client's credentials: each token lets `uses` requests in and answers 401
// to every later one, and the token requests that come after the first such
// refusal answer 500, `failing` of them (none: every one). A request
// without a token the service issued is refused too, and counted.
class TokenLimitedNotes {
 public:
  TokenLimitedNotes(FixtureService& service, int uses, std::optional<int> failing)
      : state_(std::make_shared<State>()) {
    state_->uses = uses;
    state_->failing = failing;
    const auto state = state_;
    service.route(FixtureHost::primary, "POST", "/token", [state](const FixtureRequest&) {
      std::lock_guard lock(state->mutex);
      if (state->refused && (!state->failing || *state->failing > 0)) {
        if (state->failing) --*state->failing;
        ++state->failed_fetches;
        return FixtureAnswer::json(R"({"error": "token service busy"})", 500);
      }
      const std::string token = "notes-token-" + std::to_string(++state->issued);
      state->uses_of[token] = 0;
      return FixtureAnswer::json(OJson{{"access_token", token}, {"expires_in", 3600}}.dump());
    });
    const auto guarded = [state](const FixtureRequest& r, const std::function<FixtureAnswer()>& answer) {
      std::lock_guard lock(state->mutex);
      const std::string header = r.header("Authorization");
      const auto used = header.starts_with("Bearer ") ? state->uses_of.find(header.substr(7)) : state->uses_of.end();
      if (used == state->uses_of.end()) {
        ++state->without_token;
        return FixtureAnswer::json(R"({"error": "no token of ours"})", 401);
      }
      if (++used->second > state->uses) {
        if (!state->refused) state->first_refusal = std::chrono::system_clock::now();
        state->refused = true;
        return FixtureAnswer::json(R"({"error": "token used up"})", 401);
      }
      return answer();
    };
    service.route(FixtureHost::primary, "GET", "/notes", [guarded](const FixtureRequest& r) {
      return guarded(r, [] { return FixtureAnswer::json("[]"); });
    });
    service.route(FixtureHost::primary, "POST", "/notes", [guarded, state](const FixtureRequest& r) {
      return guarded(r, [&] {
        const std::string name = OJson::parse(r.body).value("name", "");
        ++state->held[name];
        return FixtureAnswer::json(OJson{{"id", ++state->next_id}}.dump(), 201);
      });
    });
  }

  // The notes held, by name: how many times each was created.
  std::map<std::string, int> held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
  }
  int without_token() const {
    std::lock_guard lock(state_->mutex);
    return state_->without_token;
  }
  int failed_fetches() const {
    std::lock_guard lock(state_->mutex);
    return state_->failed_fetches;
  }
  // When the first used-up token was refused.
  std::optional<std::chrono::system_clock::time_point> first_refusal() const {
    std::lock_guard lock(state_->mutex);
    return state_->first_refusal;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    int uses = 0;
    std::optional<int> failing;
    bool refused = false;
    std::optional<std::chrono::system_clock::time_point> first_refusal;
    int issued = 0;
    int failed_fetches = 0;
    int without_token = 0;
    int next_id = 0;
    std::map<std::string, int> uses_of;
    std::map<std::string, int> held;
  };
  std::shared_ptr<State> state_;
};

// The notes adaptor against the token-limited service: the OAuth 2.0
// client credentials go to its /token, and every data request whose token
// is refused with 401 is tried again, with a new token, within a time-out
// of `timeout` seconds.
OJson token_limited_adaptor(const FixtureService& service, int timeout) {
  OJson adaptor = notes_adaptor(service.url(FixtureHost::primary, ""));
  adaptor["retry_strategies"] = OJson::array({{{"id", "renewing"},
                                               {"name", "Renewing"},
                                               {"total", 3},
                                               {"status_forcelist", {401}},
                                               {"backoff_max", 0},
                                               {"backoff_factor", 0},
                                               {"timeout", timeout}}});
  for (auto& e : adaptor["endpoints"]) {
    if (e["id"] != "token") e["retry_strategy_id"] = "renewing";
  }
  return adaptor;
}

// A CSV of `rows` notes of the tag, named "Note 001", "Note 002", ...
std::string numbered_notes(int rows, const std::string& tag) {
  std::string csv = "name,tag\n";
  for (int i = 1; i <= rows; ++i) {
    std::string number = std::to_string(i);
    csv += "Note " + std::string(3 - std::min<std::size_t>(3, number.size()), '0') + number + "," + tag + "\n";
  }
  return csv;
}

const OJson kClientCredentials = {{"client_id", "vx-client"},
                                  {"client_secret", "vx-secret"},
                                  {"grant_type", "client_credentials"},
                                  {"scope", "notes"}};

// A token that serves 100 requests, whose renewal is refused once: the
// records that come while the next fetch waits its pause wait for it and
// are sent with the new token, so every row is created once.
TEST_F(RestKindRuns, ARenewalRefusedOnceLosesNoRecordOfTheMigration) {
  FixtureService service;
  const TokenLimitedNotes notes(service, 100, 1);
  start_with_connections(service.url(FixtureHost::primary, ""), service.url(FixtureHost::primary, ""),
                         kClientCredentials, token_limited_adaptor(service, 30), {{"max_threads", 4}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(upload_csv(csv_id, "many.csv", numbered_notes(150, tag)).status, 200);
  const OJson mappings = {{"name", simple_mapping("name")}, {"tag", simple_mapping("tag")}};
  const fs::path copied = run("Many notes", OJson::array({migrate_records("many", "notes", mappings)}));
  ASSERT_FALSE(copied.empty());
  EXPECT_EQ(final_status(copied), "COMPLETED") << slurp(copied / "execution.log");

  const HttpAnswer report = record_report(copied);
  ASSERT_EQ(report.status, 200) << report.text;
  EXPECT_EQ(report.json()["created"], 150) << report.text;
  EXPECT_EQ(report.json()["errors"], 0) << report.text;
  const auto held = notes.held();
  EXPECT_EQ(held.size(), 150U);
  for (const auto& [name, times] : held) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(notes.failed_fetches(), 1);
  EXPECT_EQ(notes.without_token(), 0);
}

// A renewal that keeps failing: the records that need the new token wait
// for the fetches after each pause until their own time-out, then fail with
// the fetch's failure; none goes without a token.
TEST_F(RestKindRuns, ARenewalThatKeepsFailingFailsTheWaitingRecordsAfterTheirTimeOut) {
  FixtureService service;
  const TokenLimitedNotes notes(service, 4, std::nullopt);
  constexpr int kTimeout = 2;
  start_with_connections(service.url(FixtureHost::primary, ""), service.url(FixtureHost::primary, ""),
                         kClientCredentials, token_limited_adaptor(service, kTimeout), {{"max_threads", 1}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(upload_csv(csv_id, "few.csv", numbered_notes(6, tag)).status, 200);
  const OJson mappings = {{"name", simple_mapping("name")}, {"tag", simple_mapping("tag")}};
  const fs::path copied = run("Few notes", OJson::array({migrate_records("few", "notes", mappings)}));
  ASSERT_FALSE(copied.empty());
  (void)final_status(copied);
  const auto ended_by = std::chrono::system_clock::now();
  const std::string log = slurp(copied / "execution.log");

  const HttpAnswer report = record_report(copied);
  ASSERT_EQ(report.status, 200) << report.text;
  const auto held = notes.held();
  std::size_t created = 0;
  std::size_t failed = 0;
  const OJson rows = report.json()["record_reports"];
  for (const auto& row : rows) {
    const std::string message = row["error_message"].is_string() ? row["error_message"].get<std::string>() : "";
    if (row["status"] == "CREATED") {
      ++created;
      continue;
    }
    ++failed;
    EXPECT_TRUE(message.starts_with("Failed to get access token: Error making endpoint request: ")) << message;
    EXPECT_NE(message.find("token service busy"), std::string::npos) << message;
  }
  EXPECT_GE(failed, 1U) << report.text;
  EXPECT_EQ(created + failed, 6U) << report.text;
  EXPECT_EQ(held.size(), created) << report.text;
  for (const auto& [name, times] : held) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(notes.without_token(), 0);
  // The first waiting record saw the fetch after the first pause (1 s)
  // fail too before its time-out (2 s) ended its wait; each one that failed
  // waited out its whole time-out, one after the other, from the first
  // refusal of the used-up token on.
  EXPECT_GE(notes.failed_fetches(), 2) << log;
  const auto refused = notes.first_refusal();
  ASSERT_TRUE(refused);
  EXPECT_GE(ended_by - *refused, std::chrono::seconds(kTimeout) * static_cast<int>(failed)) << log;
}

TEST_F(RestKindRuns, AStopDuringARetryAfterPauseCancelsTheRunAtOnce) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/notes", [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  // Every write is asked to come back in a minute.
  service.route(FixtureHost::primary, "POST", "/notes",
                [](const FixtureRequest&) { return FixtureAnswer::retry_after(429, "60"); });
  OJson adaptor = notes_adaptor("");
  adaptor["retry_strategies"] = OJson::array({{{"id", "patient"},
                                               {"name", "Patient"},
                                               {"total", 3},
                                               {"status_forcelist", {429}},
                                               {"backoff_max", 120},
                                               {"backoff_factor", 0},
                                               {"timeout", 30}}});
  for (auto& e : adaptor["endpoints"]) {
    if (e["id"] == "create") e["retry_strategy_id"] = "patient";
  }
  // Without the stop reaching the pause, only the worker's end after this
  // grace would end the run.
  server.set_env("VX_CANCEL_GRACE_SECONDS", "600");
  start_with_connections(service.url(FixtureHost::primary, ""), "", OJson::object(), adaptor);
  if (HasFatalFailure()) return;
  const fs::path waiting = run("Into notes", OJson::array({people_into_notes()}));
  ASSERT_FALSE(waiting.empty());
  auto posts = [&] {
    std::size_t n = 0;
    for (const auto& r : service.journal()) n += r.method == "POST" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return posts() > 0; }, std::chrono::seconds(60))) << slurp(waiting / "execution.log");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(cancel(waiting).status, 200);
  EXPECT_EQ(final_status(waiting), "CANCELLED") << load(waiting).text << "\n" << slurp(waiting / "execution.log");
  // Well before the minute the service asked for, and nothing sent again.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  EXPECT_EQ(posts(), 1U);
}

// A JSON empty list of `bytes` bytes: "[", spaces, "]".
std::string padded_empty_list(std::size_t bytes) { return "[" + std::string(bytes - 2, ' ') + "]"; }

// `body` sent one byte a second after the headers: a request that is
// never quiet for long, and takes a minute for sixty bytes.
FixtureAnswer one_byte_a_second(std::string body, int status = 200) {
  FixtureAnswer answer = FixtureAnswer::json(std::move(body), status);
  answer.chunk_size = 1;
  answer.chunk_delay = std::chrono::milliseconds(1000);
  return answer;
}

// A run cancelled while one of its REST requests waits on the in-process
// service (a slow answer, a long Retry-After), with the worker's grace for
// a stop so long that only the stop reaching the request ends the run.
class RestKindCancels : public RestKindRuns {
 protected:
  void extract_cancelled(bool paged);

  void start_against(FixtureService& service, OJson adaptor, const std::string& write_strategy = "") {
    if (!write_strategy.empty()) {
      adaptor["retry_strategies"] = OJson::array({{{"id", write_strategy},
                                                   {"name", "Patient"},
                                                   {"total", 3},
                                                   {"status_forcelist", {503}},
                                                   {"backoff_max", 600},
                                                   {"backoff_factor", 0},
                                                   {"timeout", 30}}});
      for (auto& e : adaptor["endpoints"]) {
        if (e["id"] == "create") e["retry_strategy_id"] = write_strategy;
      }
    }
    server.set_env("VX_CANCEL_GRACE_SECONDS", "600");
    start_with_connections(service.url(FixtureHost::primary, ""), "", OJson::object(), adaptor);
  }

  // Once the service has begun a request that `waited_on` picks, the run is
  // cancelled: it ends CANCELLED long before the service would have let
  // the request finish (a minute or more), and the service sees no
  // request begun after the cancel.
  void cancel_while_waiting(const fs::path& waiting, const FixtureService& service,
                            const std::function<bool(const FixtureRequest&)>& waited_on) const {
    ASSERT_FALSE(waiting.empty());
    auto begun = [&] {
      const auto journal = service.journal();
      return std::any_of(journal.begin(), journal.end(), waited_on);
    };
    ASSERT_TRUE(eventually(begun, std::chrono::seconds(60))) << slurp(waiting / "execution.log");
    const auto asked_at = std::chrono::system_clock::now();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(cancel(waiting).status, 200);
    EXPECT_EQ(final_status(waiting), "CANCELLED") << load(waiting).text << "\n" << slurp(waiting / "execution.log");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15)) << slurp(waiting / "execution.log");
    for (const auto& r : service.journal()) {
      EXPECT_LT(r.time, asked_at) << r.request_line << " was sent after the cancel";
    }
  }
};

// The connection test asks for one note; the read asks for the tag's.
bool is_read(const FixtureRequest& r) { return r.method == "GET" && r.target.find("tag=") != std::string::npos; }
bool is_write(const FixtureRequest& r) { return r.method == "POST"; }

// An Extract Records run over the notes, whose every page arrives one byte a
// second: read page by page through the paging scheme, or (`paged` false)
// in the one request of an endpoint without one.
void RestKindCancels::extract_cancelled(bool paged) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/notes", [paged](const FixtureRequest& r) {
    if (!is_read(r)) return FixtureAnswer::json("[]");
    FixtureAnswer page = one_byte_a_second(padded_empty_list(60));
    // Ten pages in all, asked for side by side.
    if (paged) page.headers = {{"X-Total-Count", "500"}};
    return page;
  });
  OJson adaptor = notes_adaptor("");
  if (!paged) {
    for (auto& e : adaptor["endpoints"]) {
      if (e["id"] == "list") e.erase("pagination_id");
    }
  }
  start_against(service, adaptor);
  if (HasFatalFailure()) return;
  const OJson read = {{"type_name", "Extract Records"}, {"id", "er1"},         {"identifier", "Read"},
                      {"connection_id", "src"},         {"table_name", "notes"}};
  cancel_while_waiting(run("Out of notes", OJson::array({read}),
                           {{"Notes", {{"id", "src"}, {"connection_id", rest_id}}}}),
                       service, is_read);
}

TEST_F(RestKindCancels, AStopReachesAnExtractPageArrivingOneByteASecond) { extract_cancelled(true); }

TEST_F(RestKindCancels, AStopReachesTheOneRequestOfAnUnpagedExtract) { extract_cancelled(false); }

TEST_F(RestKindCancels, AStopReachesAMigrationWriteArrivingOneByteASecond) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/notes", [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  service.route(FixtureHost::primary, "POST", "/notes",
                [](const FixtureRequest&) { return one_byte_a_second(R"({"id": 1})" + std::string(60, ' '), 201); });
  start_against(service, notes_adaptor(""));
  if (HasFatalFailure()) return;
  cancel_while_waiting(run("Into notes", OJson::array({people_into_notes()})), service, is_write);
}

TEST_F(RestKindCancels, AStopReachesAMigrationWriteToldToRetryMuchLater) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/notes", [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  service.route(FixtureHost::primary, "POST", "/notes",
                [](const FixtureRequest&) { return FixtureAnswer::retry_after(503, "600"); });
  start_against(service, notes_adaptor(""), "patient");
  if (HasFatalFailure()) return;
  cancel_while_waiting(run("Into notes", OJson::array({people_into_notes()})), service, is_write);
}

// A write whose token ran out while the renewal keeps failing waits for the
// next fetch within its time-out (a minute here): a stop ends that wait at
// once, and no fetch goes out after it.
TEST_F(RestKindCancels, AStopReachesAWriteWaitingForTheNextTokenFetch) {
  FixtureService service;
  const TokenLimitedNotes notes(service, 2, std::nullopt);
  server.set_env("VX_CANCEL_GRACE_SECONDS", "600");
  start_with_connections(service.url(FixtureHost::primary, ""), service.url(FixtureHost::primary, ""),
                         kClientCredentials, token_limited_adaptor(service, 60), {{"max_threads", 1}});
  if (HasFatalFailure()) return;
  cancel_while_waiting(run("Into notes", OJson::array({people_into_notes()})), service,
                       [&notes](const FixtureRequest&) { return notes.failed_fetches() >= 1; });
  EXPECT_EQ(notes.without_token(), 0);
}

// A stop while a migration's write is out and never answered: the service
// holds every record whose request it took, and the report must not call
// any of them unwritten. The answered ones are created; the unanswered
// ones are named as possibly held; only those never sent are not written.
TEST_F(RestKindCancels, AStopWhileAMigrationWriteIsOutLeavesTheReportMatchingTheService) {
  FixtureService service;
  std::atomic<int> posts{0};
  service.route(FixtureHost::primary, "GET", "/notes", [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  service.route(FixtureHost::primary, "POST", "/notes", [&posts](const FixtureRequest&) {
    // The first note is answered at once, every later one long after the run.
    FixtureAnswer created = FixtureAnswer::json(R"({"id": )" + std::to_string(++posts) + "}", 201);
    if (posts > 1) created.header_delay = std::chrono::minutes(5);
    return created;
  });
  start_against(service, notes_adaptor(""));
  if (HasFatalFailure()) return;
  const fs::path copied = run("Into notes", OJson::array({people_into_notes()}));
  cancel_while_waiting(copied, service, [&posts](const FixtureRequest& r) { return is_write(r) && posts >= 2; });
  if (HasFatalFailure()) return;

  std::size_t held = 0;
  for (const auto& r : service.journal()) held += is_write(r) ? 1 : 0;
  const HttpAnswer report = record_report(copied);
  ASSERT_EQ(report.status, 200) << report.text;
  std::size_t created = 0;
  std::size_t may_hold = 0;
  const OJson rows = report.json()["record_reports"];
  for (const auto& row : rows) {
    const std::string message = row["error_message"].is_string() ? row["error_message"].get<std::string>() : "";
    if (row["status"] == "CREATED") ++created;
    if (message.find("the service may hold the record") != std::string::npos) ++may_hold;
  }
  EXPECT_EQ(created, 1U) << report.text;
  EXPECT_EQ(created + may_hold, held) << report.text << "\n" << slurp(copied / "execution.log");
}

// The notes of the tag as one page of one note (id 1), every other read an
// empty list.
void one_note_to_read(FixtureService& service, const std::string& tag) {
  service.route(FixtureHost::primary, "GET", "/notes", [tag](const FixtureRequest& r) {
    if (!is_read(r)) return FixtureAnswer::json("[]");
    FixtureAnswer page = FixtureAnswer::json(R"([{"id": 1, "name": "Ada", "tag": ")" + tag + R"("}])");
    page.headers = {{"X-Total-Count", "1"}};
    return page;
  });
}

bool is_download(const FixtureRequest& r) { return r.target.starts_with("/files/"); }
bool is_upload(const FixtureRequest& r) { return r.target.starts_with("/uploads/"); }

TEST_F(RestKindCancels, AStopReachesAnAttachmentDownloadArrivingOneByteASecond) {
  FixtureService service;
  one_note_to_read(service, tag);
  service.route(FixtureHost::primary, "GET", "/notes/1/files",
                {FixtureAnswer::json(R"({"files": [{"name": "a.bin", "url": ")" +
                                     service.url(FixtureHost::primary, "/files/a.bin") + R"("}]})")});
  FixtureAnswer slow = one_byte_a_second(std::string(120, 'x'));
  slow.content_type = "application/octet-stream";
  service.route(FixtureHost::primary, "GET", "/files/a.bin", {slow});
  OJson adaptor = notes_adaptor("");
  OJson meta = endpoint("Extract Attachment Metadata", "meta", "GET", "notes/<id>/files");
  meta["record_list_path"] = constant("files");
  meta["attachment_file_name_path"] = constant("name");
  meta["attachment_url_path"] = constant("url");
  OJson down = endpoint("Extract Attachment", "down", "GET", "<attachment_url>");
  down["attachment_response_format"] = "binary";
  adaptor["endpoints"].push_back(meta);
  adaptor["endpoints"].push_back(down);
  adaptor["tables"]["notes"]["specific_action_set"]["extract_attachment_metadata"] = endpoint_action("meta");
  adaptor["tables"]["notes"]["specific_action_set"]["extract_attachment"] = endpoint_action("down");
  start_against(service, adaptor);
  if (HasFatalFailure()) return;
  const OJson read = {{"type_name", "Extract Records"}, {"id", "er1"},         {"identifier", "Read"},
                      {"connection_id", "src"},         {"table_name", "notes"}, {"extract_attachments", true}};
  cancel_while_waiting(run("Notes and files", OJson::array({read}),
                           {{"Notes", {{"id", "src"}, {"connection_id", rest_id}}}}),
                       service, is_download);
}

TEST_F(RestKindCancels, AStopReachesAnAttachmentUploadThatIsNeverAnswered) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/notes", [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  service.route(FixtureHost::primary, "POST", "/notes", {FixtureAnswer::json(R"({"id": 1})", 201)});
  FixtureAnswer never = FixtureAnswer::json(R"({"ok": true})");
  never.header_delay = std::chrono::minutes(10);
  service.route(FixtureHost::primary, "POST", "/uploads/1", {never});
  OJson adaptor = notes_adaptor("");
  OJson upload = endpoint("Insert Attachment", "upload", "POST", "uploads/<record_id>");
  upload["send_attachment_in_data"] = false;
  upload["endpoint_info"]["data"] =
      OJson::array({OJson::array({constant("file"), {{"value", nullptr}, {"assignment", "attachment"}}})});
  adaptor["endpoints"].push_back(upload);
  adaptor["tables"]["notes"]["specific_action_set"]["insert_attachment"] = endpoint_action("upload");

  const fs::path folder = server.home() / "csv";
  const fs::path file = folder / "attachments" / "docs" / "1" / "a.txt";
  spit(folder / "docs.csv", "id,name,tag\n1,Ada," + tag + "\n");
  spit(file, "alpha");
  spit(folder / "attachments.csv", "table_name,entry_id,file_name,file_type,file_size,file_path\n"
                                   "docs,1,a.txt,text/plain,5,\"" + file.string() + "\"\n");
  start_against(service, adaptor);
  if (HasFatalFailure()) return;
  OJson step;
  attachments_step(step);
  if (HasFatalFailure()) return;
  cancel_while_waiting(run("Notes with files", OJson::array({step})), service, is_upload);
}

// A migration out of a table read whole into memory: the source count fills
// the table's cache first, and that read is the one the stop must reach.
TEST_F(RestKindCancels, AStopReachesTheSourceCountsFillOfATableKeptInMemory) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/notes", [](const FixtureRequest& r) {
    if (!is_read(r)) return FixtureAnswer::json("[]");
    FixtureAnswer page = one_byte_a_second(padded_empty_list(60));
    page.headers = {{"X-Total-Count", "1"}};
    return page;
  });
  OJson adaptor = notes_adaptor("");
  adaptor["tables"]["notes"]["fetch_in_memory"] = true;
  spit(server.home() / "csv" / "copy.csv", "name,tag\n");
  start_against(service, adaptor);
  if (HasFatalFailure()) return;
  const OJson out = migrate_records("notes", "copy", {{"name", simple_mapping("name")}, {"tag", simple_mapping("tag")}});
  cancel_while_waiting(run("Out of memory", OJson::array({out}),
                           {{"Notes", {{"id", "src"}, {"connection_id", rest_id}}},
                            {"Files", {{"id", "dst"}, {"connection_id", csv_id}}}}),
                       service, is_read);
}

TEST_F(RestKindRuns, AFailingSetupProcedureEndsTheRunFailedBeforeItsSteps) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  OJson adaptor = notes_adaptor("");
  adaptor["execution_setup_procedure_id"] = "setup";
  adaptor["project"] = {{"id", "notes-project"},
                        {"path", ""},
                        {"procedures", OJson::array({{{"id", "setup"},
                                                      {"name", "Setup"},
                                                      {"steps", OJson::array({script_step(
                                                                    "refuse", "raise RuntimeError('no session today')")})}}})}};
  start_with_connections(json_server, "", OJson::object(), adaptor);
  if (HasFatalFailure()) return;
  const fs::path refused = run("Into notes", OJson::array({people_into_notes()}));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(final_status(refused), "FAILED");
  const OJson record = load(refused).json();
  EXPECT_EQ(record.value("error_message", ""), "Execution setup failed for connection(s): Notes API") << record.dump();
  // The setup ran as a child of the run, and no step wrote anything.
  const OJson stored = OJson::parse(slurp(refused / "execution.json"));
  ASSERT_EQ(stored.at("connection_setup_executions").size(), 1U) << stored.dump();
  EXPECT_EQ(count().json()["count"], 0);
}

// A service that keeps its connection alive, takes the third note's POST
// (the fourth request on that connection, after the test) and closes the
// connection without a word: the note is sent once, never again on a new
// connection, so the service holds one record for each row, and the report
// names the unanswered one as possibly held instead of created.
TEST_F(RestKindRuns, AWriteWhoseConnectionClosesUnansweredIsSentOnce) {
  const PythonService service("closing_service.py", {"3"});
  ASSERT_NE(service.port(), 0) << service.log();
  start_with_connections("http://127.0.0.1:" + std::to_string(service.port()), "", OJson::object(), nullptr,
                         {{"max_threads", 1}});
  if (HasFatalFailure()) return;
  std::string five = "name,tag\n";
  for (const char* name : {"Ada", "Bruno", "Chloe", "Dmitri", "Eun"}) five += std::string(name) + "," + tag + "\n";
  ASSERT_EQ(upload_csv(csv_id, "five.csv", five).status, 200);

  const OJson mappings = {{"name", simple_mapping("name")}, {"tag", simple_mapping("tag")}};
  const fs::path copied = run("Five notes", OJson::array({migrate_records("five", "notes", mappings)}));
  ASSERT_FALSE(copied.empty());
  (void)final_status(copied);
  const std::string posted = service.log();
  std::size_t held = 0;
  for (auto at = posted.find("\nposted "); at != std::string::npos; at = posted.find("\nposted ", at + 1)) ++held;
  EXPECT_EQ(held, 5U) << posted;

  const HttpAnswer report = record_report(copied);
  ASSERT_EQ(report.status, 200) << report.text;
  EXPECT_EQ(report.json()["created"], 4) << report.text;
  EXPECT_EQ(report.json()["errors"], 1) << report.text;
  std::size_t may_hold = 0;
  const OJson rows = report.json()["record_reports"];
  for (const auto& row : rows) {
    const std::string message = row["error_message"].is_string() ? row["error_message"].get<std::string>() : "";
    if (message.find("the service may hold the record") != std::string::npos) ++may_hold;
  }
  EXPECT_EQ(may_hold, 1U) << report.text << "\n" << slurp(copied / "execution.log");
}

TEST_F(RestKindRuns, CallApiEndpointDeletesThroughAnOverriddenUrlAndReportsARefusal) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  start_with_connections(json_server);
  if (HasFatalFailure()) return;
  const fs::path written = run("Into notes", OJson::array({people_into_notes()}));
  ASSERT_EQ(final_status(written), "COMPLETED") << slurp(written / "execution.log");
  const HttpAnswer page = post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "notes"}, {"limit", 1}});
  ASSERT_EQ(page.json()["records"].size(), 1U) << page.text;
  const std::string doomed = "notes/" + std::to_string(page.json()["records"][0]["id"].get<int>());

  // The GET endpoint sent as a DELETE to one note's own address.
  const OJson call = {{"type_name", "Call API Endpoint"},
                      {"id", "call"},
                      {"identifier", "Delete"},
                      {"connection_id", "dst"},
                      {"endpoint_id", "raw"},
                      {"method", "DELETE"},
                      {"url", constant(doomed)}};
  const fs::path deleted = run("Delete a note", OJson::array({call}));
  ASSERT_FALSE(deleted.empty());
  EXPECT_EQ(final_status(deleted), "COMPLETED") << load(deleted).text << "\n" << slurp(deleted / "execution.log");
  EXPECT_EQ(count().json()["count"], 2);

  // Sent again, the service answers 404: the step fails with its reason.
  const fs::path refused = run("Delete it again", OJson::array({call}));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(final_status(refused), "FAILED");
  const OJson record = load(refused).json();
  const std::string message = record.at("step_executions").at(0).value("error_message", "");
  EXPECT_TRUE(message.starts_with("Error calling endpoint: Error making endpoint request: ")) << record.dump();
}

TEST_F(RestKindRuns, AnAdaptorExportedAndUploadedBackStillReadsTheService) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  start_with_connections(json_server);
  if (HasFatalFailure()) return;
  const fs::path written = run("Into notes", OJson::array({people_into_notes()}));
  ASSERT_EQ(final_status(written), "COMPLETED") << slurp(written / "execution.log");

  const HttpAnswer exported = get("/api/adaptors/" + kAdaptorId + "/export");
  ASSERT_EQ(exported.status, 200) << exported.text;
  fs::remove_all(adaptor_folder(server.data_root(), kAdaptorName));
  auto cli = server.client();
  const httplib::MultipartFormDataItems items = {{"file", exported.text, kAdaptorName + ".zip", "application/zip"}};
  const auto uploaded = cli.Post("/api/adaptors/upload", server.own_host(), items);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;

  // The connection reads through the adaptor as it came back.
  const HttpAnswer page = post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "notes"}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.json()["records"].size(), 3U) << page.text;
  const OJson read = {{"type_name", "Extract Records"}, {"id", "er1"}, {"identifier", "Read"},
                      {"connection_id", "dst"},          {"table_name", "notes"}};
  const fs::path extracted = run("Read notes", OJson::array({read}));
  ASSERT_FALSE(extracted.empty());
  ASSERT_EQ(final_status(extracted), "COMPLETED") << slurp(extracted / "execution.log");
  EXPECT_NE(load(extracted).text.find("Extracted 3 records from table 'notes'."), std::string::npos) << load(extracted).text;
}

TEST_F(RestKindRuns, ALookupFindsServiceRecordsByAFilterInTheEndpointsLanguage) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  const std::string table = "vx_rest_looked_" + kSuffix;
  pg(address, {"DROP TABLE IF EXISTS " + table, "CREATE TABLE " + table + " (name TEXT PRIMARY KEY, note_id INTEGER)"});
  start_with_connections(json_server);
  if (HasFatalFailure()) return;
  const fs::path written = run("Into notes", OJson::array({people_into_notes()}));
  ASSERT_EQ(final_status(written), "COMPLETED") << slurp(written / "execution.log");
  const HttpAnswer target = post_json("/api/connections/save", postgresql_connection_body("Target", address));
  ASSERT_EQ(target.status, 200) << target.text;

  // Each person's note, found on the service by a filter on the person's
  // name written in the extract endpoint's language.
  OJson step = migrate_records("people", table,
                               {{"name", simple_mapping("name")},
                                {"note_id", {{"type_name", "Lookup"}, {"target_field", "note_id"},
                                             {"lookup_id", "by-name"}, {"lookup_field", "id"}}}});
  step["mapping_variable_mappings"] = OJson::array(
      {{{"name", "person"},
        {"data_type", {{"name", "string"}}},
        {"field_mapping", {{"type_name", "Formula"}, {"target_field", "person"}, {"expression", "[name]"}}}}});
  step["lookups"] = OJson::array({{{"id", "by-name"},
                                   {"name", "Notes by name"},
                                   {"connection_id", "notes"},
                                   {"table_name", "notes"},
                                   {"query", {{"type_name", "atomic_standard"},
                                              {"table_name", "notes"},
                                              {"field", "name"},
                                              {"connective", "Is Equal To"},
                                              {"expression", {{"expression_string", "person"}}}}}}});
  const OJson connections = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                             {"Notes", {{"id", "notes"}, {"connection_id", rest_id}}},
                             {"Target", {{"id", "dst"}, {"connection_id", target.json()["id"]}}}};
  const fs::path looked = run("Looked up", OJson::array({step}), connections);
  ASSERT_FALSE(looked.empty());
  ASSERT_EQ(final_status(looked), "COMPLETED") << load(looked).text << "\n" << slurp(looked / "execution.log");

  std::map<std::string, std::string> ids;
  const HttpAnswer page = post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "notes"}, {"limit", 10}});
  const OJson records = page.json()["records"];
  for (const auto& r : records) ids[r["name"].get<std::string>()] = std::to_string(r["id"].get<int>());
  ASSERT_EQ(ids.size(), 3U) << page.text;
  EXPECT_EQ(pg(address, {"SELECT name, note_id::text FROM " + table + " ORDER BY name"}),
            (std::vector<std::vector<std::string>>{{"Ada", ids["Ada"]}, {"Bruno", ids["Bruno"]}, {"Chloé", ids["Chloé"]}}));
  pg(address, {"DROP TABLE IF EXISTS " + table});
}

// A Basic endpoint that answers with the service's total of the tag's
// notes (a header) and the first note's name (a path into the body) as
// response parameters.
OJson tally_endpoint(const std::string& id, const std::string& url) {
  OJson e = endpoint("Basic", id, "GET", url);
  e["response_parameters"] = {{"total", "X-Total-Count"}, {"first", "$[0].name"}};
  return e;
}

OJson call_step(const std::string& id, const std::string& endpoint_id, const std::string& url = "") {
  OJson step = {{"type_name", "Call API Endpoint"},
                {"id", id},
                {"identifier", id},
                {"connection_id", "dst"},
                {"endpoint_id", endpoint_id}};
  if (!url.empty()) step["url"] = constant(url);
  return step;
}

TEST_F(RestKindRuns, CallApiEndpointAssignsOutputVariablesAndAnExtractEndpointReturnsItsFailure) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  OJson adaptor = notes_adaptor("");
  adaptor["endpoints"].push_back(tally_endpoint("tally", "notes?tag=<tag>&_sort=name&_limit=1"));
  start_with_connections(json_server, "", OJson::object(), adaptor);
  if (HasFatalFailure()) return;
  OJson tally = call_step("tally", "tally");
  auto output = [](const std::string& name) {
    return OJson{{"id", "v-" + name}, {"name", name}, {"data_type", {{"name", "string"}}}, {"calculation", name}};
  };
  tally["output_variables"] = OJson::array({output("total"), output("first"), output("absent")});
  const fs::path called = run("Tally notes", OJson::array({people_into_notes(), tally}));
  ASSERT_FALSE(called.empty());
  ASSERT_EQ(final_status(called), "COMPLETED") << load(called).text << "\n" << slurp(called / "execution.log");
  const OJson steps = load(called).json().at("step_executions");
  ASSERT_EQ(steps.size(), 2U) << steps.dump();
  // Each parameter the response holds is assigned; one it does not hold is
  // named in the log and left alone.
  EXPECT_EQ(steps[1].value("progress_message", ""),
            "Assigned variable 'total' the value '3'.\nAssigned variable 'first' the value 'Ada'.")
      << steps[1].dump();
  EXPECT_NE(slurp(called / "execution.log").find("Could not find parameter 'absent' returned by the endpoint."),
            std::string::npos);

  // The extract endpoint sent to a note that is not there: its kind hands
  // the failed response back, and the step fails with the response's text,
  // not the request error of the plain kind.
  const fs::path refused = run("Read a missing note", OJson::array({call_step("missing", "list", "notes/987654321")}));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(final_status(refused), "FAILED");
  const OJson record = load(refused).json();
  EXPECT_EQ(record.at("step_executions").at(0).value("error_message", ""), "Error calling endpoint: {}") << record.dump();
}

TEST_F(RestKindRuns, CallApiEndpointSendsNoCredentialsToAnOverriddenUrlOnAnotherHost) {
  const std::string token = "tok-" + kSuffix + "-5d1e";
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/notes", [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  service.route(FixtureHost::other, "GET", "/elsewhere",
                [](const FixtureRequest&) { return FixtureAnswer::json(R"({"ok": true})"); });
  OJson adaptor = notes_adaptor("");
  adaptor["auth_schemes"] = OJson::array({{{"type_name", "Bearer Token"}, {"id", "bearer"}}});
  start_with_connections(service.url(FixtureHost::primary, ""), "", {{"bearer_token", token}}, adaptor,
                         {{"auth_scheme_id", "bearer"}});
  if (HasFatalFailure()) return;
  const fs::path called = run("Call elsewhere", OJson::array({call_step("own", "raw"),
                                                              call_step("away", "raw",
                                                                        service.url(FixtureHost::other, "/elsewhere"))}));
  ASSERT_FALSE(called.empty());
  ASSERT_EQ(final_status(called), "COMPLETED") << load(called).text << "\n" << slurp(called / "execution.log");
  // The connection's own host gets the token; the other host gets the
  // request without it.
  const auto own = service.journal(FixtureHost::primary);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back().header("Authorization"), "Bearer " + token);
  const auto away = service.journal(FixtureHost::other);
  ASSERT_EQ(away.size(), 1U);
  EXPECT_EQ(away[0].target, "/elsewhere");
  EXPECT_EQ(away[0].header("Authorization"), "");
  for (const auto& [name, value] : away[0].headers) EXPECT_EQ(value.find(token), std::string::npos) << name;
}

TEST_F(RestKindRuns, WaitForConditionMeetsAnApiCheckOnceAnotherWriterPostsTheRecord) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  OJson adaptor = notes_adaptor("");
  adaptor["endpoints"].push_back(tally_endpoint("late", "notes?tag=<tag>&name=Late&_limit=1"));
  start_with_connections(json_server, "", OJson::object(), adaptor);
  if (HasFatalFailure()) return;
  const OJson wait = {{"type_name", "Wait For Condition"},
                      {"id", "wait"},
                      {"identifier", "wait"},
                      {"check", {{"check_type", "api_endpoint"}, {"connection_id", "dst"}, {"endpoint_id", "late"}}},
                      {"until", {{"expression_string", "status_code == 200 and parameters['total'] == '1'"}}},
                      {"poll_interval_seconds", 0.5},
                      {"max_wait_seconds", 60},
                      {"on_timeout", "fail"},
                      {"on_fetch_error", "fail"}};
  // The record arrives from elsewhere while the step polls.
  const std::string body = OJson{{"name", "Late"}, {"tag", tag}}.dump();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)httplib::Client(json_server).Post("/notes", body, "application/json");
  });
  const fs::path waited = run("Wait for a note", OJson::array({wait}));
  writer.join();
  ASSERT_FALSE(waited.empty());
  ASSERT_EQ(final_status(waited), "COMPLETED") << load(waited).text << "\n" << slurp(waited / "execution.log");
  EXPECT_EQ(count().json()["count"], 1);
  // It was not met at once: the service was asked again until it was.
  const std::string met = load(waited).json().at("step_executions").at(0).value("progress_message", "");
  EXPECT_TRUE(met.starts_with("Condition met on attempt ")) << met;
  EXPECT_FALSE(met.starts_with("Condition met on attempt 1 ")) << met;
}

TEST_F(RestKindRuns, ASecondMigrationKeyedOnEmailUpdatesTheEditedCustomersAndCreatesNone) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  OJson adaptor = notes_adaptor("");
  adaptor["endpoints"].push_back(write_endpoint("Update", "update", "PUT", "notes/<id>"));
  OJson& table = adaptor["tables"]["notes"];
  table["fields"]["email"] = field("email", "String");
  table["specific_action_set"]["update"] = endpoint_action("update");
  start_with_connections(json_server, "", OJson::object(), adaptor);
  if (HasFatalFailure()) return;

  constexpr int kCustomers = 1000;
  auto customers = [&](int from, int to, const std::string& prefix) {
    std::string csv = "name,email,tag\n";
    for (int i = from; i < to; ++i) {
      const std::string n = std::to_string(i);
      csv += prefix + n + ",c" + n + "@example.test," + tag + "\n";
    }
    return csv;
  };
  const fs::path folder = server.home() / "csv";
  spit(folder / "customers.csv", customers(0, kCustomers, "Customer "));
  auto keyed = [](const std::string& source) {
    OJson step = migrate_records(
        source, "notes",
        {{"name", simple_mapping("name")}, {"email", simple_mapping("email")}, {"tag", simple_mapping("tag")}});
    step["options"] = {{"key_mapping", {"email"}}};
    return step;
  };
  auto report_of = [&](const fs::path& run_folder) {
    const HttpAnswer a = record_report(run_folder);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.json();
  };

  const fs::path first = run("Customers in", OJson::array({keyed("customers")}));
  ASSERT_FALSE(first.empty());
  // json-server rewrites its whole file for each record posted, and the
  // server is shared by the suite's other tests: a thousand posts into it
  // take minutes while they run.
  ASSERT_EQ(final_status(first, std::chrono::seconds(300)), "COMPLETED") << load(first).text << "\n" << slurp(first / "execution.log");
  const OJson created = report_of(first);
  EXPECT_EQ(created["created"], kCustomers) << created.dump().substr(0, 2000);
  EXPECT_EQ(created["errors"], 0);
  EXPECT_EQ(count().json()["count"], kCustomers);

  // Ten customers edited since: each is found by its email among the
  // thousand and updated in place.
  ASSERT_EQ(upload_csv(csv_id, "edits.csv", customers(0, 10, "Edited ")).status, 200);
  const fs::path second = run("Customers again", OJson::array({keyed("edits")}));
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(final_status(second), "COMPLETED") << load(second).text << "\n" << slurp(second / "execution.log");
  const OJson updated = report_of(second);
  EXPECT_EQ(updated["created"], 0) << updated.dump().substr(0, 2000);
  EXPECT_EQ(updated["updated"], 10) << updated.dump().substr(0, 2000);
  EXPECT_EQ(updated["errors"], 0);
  EXPECT_EQ(count().json()["count"], kCustomers);
  // The edits reached the service, each on its customer's record.
  const HttpAnswer edited = count({{"type_name", "standard"}, {"query_string", "[name] = 'Edited 7'"}});
  EXPECT_EQ(edited.json()["count"], 1) << edited.text;
  const HttpAnswer page = post_json("/api/connections/" + rest_id + "/query-data",
                                    {{"table_name", "notes"},
                                     {"limit", 5},
                                     {"query", {{"type_name", "standard"}, {"query_string", "[email] = 'c7@example.test'"}}}});
  ASSERT_EQ(page.status, 200) << page.text;
  ASSERT_EQ(page.json()["records"].size(), 1U) << page.text;
  EXPECT_EQ(page.json()["records"][0]["name"], "Edited 7");
}

// The seed's read-only customers and their orders, each order naming its
// customer in a reference field.
OJson shop_adaptor() {
  OJson adaptor = notes_adaptor("");
  OJson customers = endpoint("Extract", "customers", "GET", "customers?<extract_query>");
  OJson orders = endpoint("Extract", "orders", "GET", "orders?<extract_query>");
  for (OJson* e : {&customers, &orders}) {
    (*e)["pagination_id"] = "offsets";
    (*e)["query_language_id"] = "params";
    (*e)["record_list_path"] = constant("$[*]");
  }
  adaptor["endpoints"] = OJson::array({endpoint("Test", "ping", "GET", "customers?_limit=1"), customers, orders});
  auto table = [](const std::string& name, const OJson& fields) {
    return api_table(kAdaptorId, name, fields, {{"extract", endpoint_action(name)}});
  };
  adaptor["tables"] = {
      {"customers", table("customers", {{"id", field("id", "Integer")}, {"name", field("name", "String")}})},
      {"orders", table("orders", {{"id", field("id", "Integer")},
                                  {"customerId", {{"name", "customerId"}, {"type_name", "Reference"},
                                                  {"reference_to", "customers"}}},
                                  {"status", field("status", "String")}})}};
  return adaptor;
}

TEST_F(RestKindRuns, RelationshipsAreDiscoveredCachedAndFollowedBothWays) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  start_with_connections(json_server, "", OJson::object(), shop_adaptor());
  if (HasFatalFailure()) return;
  const std::string base = "/api/connections/" + rest_id;

  const HttpAnswer orders = post_json(base + "/discover-relationships", {{"table_name", "orders"}});
  ASSERT_EQ(orders.status, 200) << orders.text;
  EXPECT_EQ(orders.json()["outgoing"]["customerId"]["target_table"], "customers") << orders.text;
  const HttpAnswer customers = post_json(base + "/discover-relationships", {{"table_name", "customers"}});
  ASSERT_EQ(customers.status, 200) << customers.text;
  ASSERT_EQ(customers.json()["incoming"]["orders"].size(), 1U) << customers.text;
  EXPECT_EQ(customers.json()["incoming"]["orders"][0]["field"], "customerId") << customers.text;
  const HttpAnswer cached = get(base + "/relationships");
  ASSERT_EQ(cached.status, 200) << cached.text;
  EXPECT_TRUE(cached.json().contains("orders") && cached.json().contains("customers")) << cached.text;

  // From an order to its customer, and from a customer to its orders.
  struct Follow {
    std::string path;
    OJson body;
    std::vector<int> ids;
  };
  for (const auto& f : std::vector<Follow>{
           {"orders/101", {{"field_name", "customerId"}, {"relationship_type", "outgoing"}}, {1}},
           {"customers/1",
            {{"field_name", "customerId"}, {"relationship_type", "incoming"}, {"source_table", "orders"}},
            {101, 103}},
           {"customers/2",
            {{"field_name", "customerId"}, {"relationship_type", "incoming"}, {"source_table", "orders"}},
            {}}}) {
    SCOPED_TRACE(f.path);
    const HttpAnswer related = post_json(base + "/relationships/" + f.path + "/query", f.body);
    ASSERT_EQ(related.status, 200) << related.text;
    const OJson records = related.json()["records"];
    std::vector<int> ids;
    for (const auto& r : records) ids.push_back(r["id"].get<int>());
    EXPECT_EQ(ids, f.ids) << related.text;
  }

  ASSERT_EQ(del(base + "/relationships").status, 200);
  EXPECT_EQ(get(base + "/relationships").json(), OJson::object());
}

}  // namespace
}  // namespace vx::test
