// The connection explorer over HTTP: table listing and fields, saving a
// table, source counts and pages of records, on SQLite files and CSV
// folders.
#include <sqlite3.h>
#include <unistd.h>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/adaptors/registries.hpp"
#include "connections_fixture.hpp"
#include "support/services.hpp"
#include "support/sqlite_file.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

Json sqlite_body(const std::string& name, const fs::path& file) {
  return Json{{"type", "DatabaseConnection"},
              {"adaptor_id", "database"},
              {"name", name},
              {"db_type", "SQLITE"},
              {"connection_details", {{"file_path", file.string()}}}};
}

Json csv_body(const std::string& name, const fs::path& folder) {
  return Json{{"type", "CSVConnection"},
              {"adaptor_id", "csv"},
              {"name", name},
              {"connection_details", {{"path", folder.string()}}}};
}

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["name"].get<std::string>());
  return out;
}

class Explorer : public ConnectionsApi {
 protected:
  std::string save(const Json& body) {
    Answer saved = post("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    return saved.json()["id"].get<std::string>();
  }
  // A SQLite file with the tables Beta, Zeta and alpha; Beta holds three
  // people.
  std::string sqlite_connection(const std::string& name = "Shop") {
    db = dir.path() / (name + ".sqlite");
    sqlite_exec(db,
                "CREATE TABLE Zeta (id INTEGER PRIMARY KEY, note TEXT);"
                "CREATE TABLE alpha (id INTEGER PRIMARY KEY);"
                "CREATE TABLE Beta (id INTEGER PRIMARY KEY, name TEXT, score INTEGER);"
                "INSERT INTO Beta VALUES (1, 'Ann', 10), (2, 'Bob', 20), (3, 'Cy', 30);");
    return save(sqlite_body(name, db));
  }
  fs::path db;
};

TEST_F(Explorer, SqliteTablesFieldsAndSaveTable) {
  const std::string id = sqlite_connection();
  const std::string base = "/api/connections/" + id;

  Answer listed = get(base + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(names_of(listed.json()), (std::vector<std::string>{"Beta", "Zeta", "alpha"}));
  const Json beta = listed.json()[0];
  EXPECT_EQ(beta["type"], "Table");
  EXPECT_TRUE(beta["field_data"].is_null());
  EXPECT_TRUE(beta["encoding"].is_null());
  EXPECT_TRUE(beta["table_metadata_endpoint_id"].is_null());
  EXPECT_EQ(beta["supported_actions"]["source_count"], true);
  EXPECT_NE(log_text().find("Returning 3 tables for connection " + id), std::string::npos);

  Answer table = get(base + "/tables/Beta");
  ASSERT_EQ(table.status, 200) << table.body;
  EXPECT_EQ(table.json()["name"], "Beta");
  EXPECT_TRUE(table.json()["fields"].contains("score")) << table.body;

  Answer fields = get(base + "/tables/Beta/fields");
  ASSERT_EQ(fields.status, 200) << fields.body;
  EXPECT_EQ(names_of(fields.json()["fields"]), (std::vector<std::string>{"id", "name", "score"}));
  EXPECT_EQ(fields.json()["queryable_parameters"].size(), 3u);
  EXPECT_EQ(fields.json()["queryable_parameters"][0]["type"], "field");
  EXPECT_EQ(fields.json()["disable_native_queries"], false);
  EXPECT_EQ(fields.json()["disable_list_queries"], false);

  // Failure rows: 400 with each route's prefix.
  Answer missing = get(base + "/tables/Nope");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.detail(), "Error getting table Nope for connection " + id +
                                  ": Table Nope not found on connection Shop.");
  Answer missing_fields = get(base + "/tables/Nope/fields");
  EXPECT_EQ(missing_fields.status, 400);
  EXPECT_EQ(missing_fields.detail(), "Error getting fields for table Nope: Table Nope not found on connection Shop.");
  Answer unknown = get("/api/connections/nothere/tables");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.detail(), "Connection nothere not found.");
  Answer endpoints = get(base + "/endpoints");
  EXPECT_EQ(endpoints.status, 400);
  EXPECT_EQ(endpoints.detail().rfind("Error getting endpoints for connection " + id + ": ", 0), 0u)
      << endpoints.detail();

  // Saving adds a table under the body's name and writes the cache.
  Answer saved = post(base + "/save-table", Json{{"type", "Table"}, {"name", "Extra"}, {"label", "Added"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "null");
  EXPECT_EQ(names_of(get(base + "/tables").json()), (std::vector<std::string>{"Beta", "Extra", "Zeta", "alpha"}));
  EXPECT_NE(read_file(root() / "Shop" / "cache.json").find("\"Extra\""), std::string::npos);
  Answer replaced = post(base + "/save-table", Json{{"type", "Table"}, {"name", "Extra"}, {"label", "Changed"}});
  ASSERT_EQ(replaced.status, 200);
  EXPECT_EQ(get(base + "/tables").json()[1]["label"], "Changed");
  EXPECT_EQ(post(base + "/save-table", Json{{"name", "NoType"}}).status, 422);
}

TEST_F(Explorer, FirstLoadTestsAnUntestedConnectionAndReportsItsErrors) {
  const std::string id = sqlite_connection();
  // Stored as untested, then its file replaced by a folder: the first load
  // tests and fails with the recorded error, and loads nothing.
  auto connection = adaptors::find_loaded_connection(id);
  ASSERT_TRUE(connection);
  connection->valid = std::nullopt;
  connection->set_tables(std::nullopt);
  fs::remove(root() / "Shop" / "cache.json");
  fs::remove(db);
  fs::create_directories(db);
  Answer failed = get("/api/connections/" + id + "/tables");
  EXPECT_EQ(failed.status, 400);
  EXPECT_FALSE(failed.detail().empty());
  EXPECT_EQ(connection->valid, false);
  EXPECT_NE(log_text().find("Fetching tables for connection Shop"), std::string::npos);
}

TEST_F(Explorer, SourceCountOnSqlite) {
  const std::string id = sqlite_connection();
  const std::string path = "/api/connections/" + id + "/source-count";

  Answer all = post(path, {{"table_name", "Beta"}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["count"], 3);
  EXPECT_TRUE(all.json()["validation_issues"].empty());
  EXPECT_TRUE(all.json()["query_string"].is_null());
  EXPECT_TRUE(all.json()["native_query_string"].is_null());

  Answer filtered = post(path, {{"table_name", "Beta"}, {"query", {{"type_name", "standard"}, {"query_string", "[score] > 15"}}}});
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(filtered.json()["count"], 2);
  EXPECT_FALSE(filtered.json()["query_string"].is_null());
  // The native text is the condition with its value inline.
  const std::string native = filtered.json()["native_query_string"].get<std::string>();
  EXPECT_NE(native.find("score"), std::string::npos) << native;
  EXPECT_NE(native.find("15"), std::string::npos) << native;
  EXPECT_EQ(native.find('?'), std::string::npos) << native;

  Answer bad = post(path, {{"table_name", "Beta"}, {"query", {{"type_name", "standard"}, {"query_string", "[nope] = 1"}}}});
  ASSERT_EQ(bad.status, 200) << bad.body;
  EXPECT_TRUE(bad.json()["count"].is_null());
  ASSERT_EQ(bad.json()["validation_issues"].size(), 1u);
  EXPECT_EQ(bad.json()["validation_issues"][0]["key"], "query-conversion-error");
  EXPECT_EQ(bad.json()["validation_issues"][0]["severity"], "error");
  EXPECT_EQ(bad.json()["validation_issues"][0]["message"].get<std::string>().rfind("Error converting query: ", 0), 0u);

  // The database refuses the count: a refusal, not an error.
  sqlite_exec(db, "DROP TABLE Zeta;");
  (void)get("/api/connections/" + id + "/tables/Zeta");  // fields loaded before the table goes
  Answer gone = post(path, {{"table_name", "Zeta"}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  ASSERT_EQ(gone.json()["validation_issues"].size(), 1u) << gone.body;
  EXPECT_EQ(gone.json()["validation_issues"][0]["key"], "source-count-fetch-error");

  Answer no_table = post(path, {{"table_name", "Nope"}});
  EXPECT_EQ(no_table.status, 400);
  EXPECT_EQ(no_table.detail(), "Error getting source count for connection " + id +
                                   ": Table Nope not found on connection Shop.");
  Answer no_connection = post("/api/connections/nothere/source-count", {{"table_name", "Beta"}});
  EXPECT_EQ(no_connection.status, 400);
  EXPECT_EQ(no_connection.detail(),
            "Error getting source count for connection nothere: Connection nothere not found.");
  EXPECT_EQ(post(path, Json::object()).status, 422);
}

TEST_F(Explorer, CsvTablesAndSourceCount) {
  const fs::path folder = dir.path() / "csv";
  write_file(folder / "people.csv", "id,name\n1,Ann\n2,Bob\n3,Ann\n");
  const std::string id = save(csv_body("Files", folder));
  Answer listed = get("/api/connections/" + id + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(listed.json()[0]["type"], "CSVTable");
  EXPECT_FALSE(listed.json()[0]["encoding"].is_null());

  Answer counted = post("/api/connections/" + id + "/source-count",
                        {{"table_name", "people"}, {"query", {{"type_name", "standard"}, {"query_string", "[name] = 'Ann'"}}}});
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.json()["count"], 2);
  EXPECT_TRUE(counted.json()["native_query_string"].is_null());
  EXPECT_FALSE(counted.json()["query_string"].is_null());
}

TEST_F(Explorer, CsvFolderGoneAnswersTheRecordedErrors) {
  const fs::path folder = dir.path() / "csv";
  write_file(folder / "people.csv", "id,name\n1,Ann\n");
  const std::string id = save(csv_body("Files", folder));
  fs::remove(root() / "Files" / "cache.json");
  fs::remove_all(folder);
  Answer failed = get("/api/connections/" + id + "/tables");
  EXPECT_EQ(failed.status, 400);
  EXPECT_FALSE(failed.detail().empty());
}

TEST_F(Explorer, QueryDataPages) {
  const std::string id = sqlite_connection();
  const std::string path = "/api/connections/" + id + "/query-data";

  Answer page = post(path, {{"table_name", "Beta"}, {"limit", 2}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["total_count"], 3);
  EXPECT_EQ(page.json()["offset"], 0);
  EXPECT_EQ(page.json()["limit"], 2);
  ASSERT_EQ(page.json()["records"].size(), 2u);
  EXPECT_EQ(page.json()["records"][0]["name"], "Ann");
  EXPECT_EQ(page.json()["records"][0]["score"], 10);

  Answer rest = post(path, {{"table_name", "Beta"}, {"limit", 2}, {"offset", 2}});
  ASSERT_EQ(rest.json()["records"].size(), 1u);
  Answer beyond = post(path, {{"table_name", "Beta"}, {"limit", 2}, {"offset", 9}});
  EXPECT_TRUE(beyond.json()["records"].empty());
  EXPECT_EQ(beyond.json()["total_count"], 3);

  // A text filter, and a filter that selects nothing.
  Answer filtered =
      post(path, {{"table_name", "Beta"}, {"limit", 10}, {"query", {{"type_name", "standard"}, {"query_string", "[name] = 'Bob'"}}}});
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(filtered.json()["total_count"], 1);
  EXPECT_EQ(filtered.json()["records"][0]["id"], 2);
  Answer none =
      post(path, {{"table_name", "Beta"}, {"limit", 10}, {"query", {{"type_name", "standard"}, {"query_string", "[score] > 100"}}}});
  EXPECT_EQ(none.json()["total_count"], 0);
  EXPECT_TRUE(none.json()["records"].empty());

  // Request validation.
  for (const Json& body : {Json{{"table_name", "Beta"}, {"limit", 0}}, Json{{"table_name", "Beta"}, {"limit", 1001}},
                           Json{{"table_name", "Beta"}}, Json{{"table_name", "Beta"}, {"limit", 1}, {"offset", -1}},
                           Json{{"table_name", "Beta"}, {"limit", 1}, {"truncate_values", 0}}}) {
    EXPECT_EQ(post(path, body).status, 422) << body.dump();
  }
  EXPECT_EQ(post(path, {{"table_name", "Beta"}, {"limit", 1000}}).status, 200);

  // Failure rows.
  Answer no_table = post(path, {{"table_name", "Nope"}, {"limit", 1}});
  EXPECT_EQ(no_table.status, 500);
  EXPECT_EQ(no_table.detail(), "Error querying data: Table Nope not found on connection Shop.");
  Answer no_connection = post("/api/connections/nothere/query-data", {{"table_name", "Beta"}, {"limit", 1}});
  EXPECT_EQ(no_connection.status, 400);
  EXPECT_EQ(no_connection.detail(), "Connection nothere not found.");
  EXPECT_NE(log_text().find("Validation error querying data for connection nothere: Connection nothere not found."),
            std::string::npos);
}

TEST_F(Explorer, QueryDataTruncatesByCodePoints) {
  const std::string id = sqlite_connection();
  // Five characters, two of them outside the Basic Multilingual Plane.
  sqlite_exec(db, "UPDATE Beta SET name = 'a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x81" "c' WHERE id = 1;"
                  "UPDATE Beta SET name = 'abcd' WHERE id = 2;");
  const std::string path = "/api/connections/" + id + "/query-data";
  Answer cut = post(path, {{"table_name", "Beta"}, {"limit", 2}, {"truncate_values", 4}});
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(cut.json()["records"][0]["name"],
            "a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x81" "\xE2\x80\xA6[truncated, original length: 5]");
  EXPECT_EQ(cut.json()["records"][1]["name"], "abcd");  // exactly N stays whole
  EXPECT_EQ(cut.json()["records"][0]["score"], 10);     // numbers untouched
  Answer whole = post(path, {{"table_name", "Beta"}, {"limit", 1}});
  EXPECT_EQ(whole.json()["records"][0]["name"], "a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x81" "c");
}

TEST_F(Explorer, ParseQuery) {
  const std::string id = sqlite_connection();
  const std::string path = "/api/connections/" + id + "/parse-query";
  const auto parse = [&](const std::string& text) {
    return post(path, {{"table_name", "Beta"}, {"query", {{"type_name", "standard"}, {"query_string", text}}}});
  };
  Answer atomic = parse("[name] = 'Ann'");
  ASSERT_EQ(atomic.status, 200) << atomic.body;
  EXPECT_EQ(atomic.json()["query"]["type_name"], "atomic_standard");
  EXPECT_EQ(atomic.json()["query_string"], "[name] = 'Ann'");
  EXPECT_TRUE(atomic.json()["validation_issues"].empty());

  Answer combined = parse("[name] = 'Ann' AND [score] > 5");
  ASSERT_EQ(combined.status, 200) << combined.body;
  EXPECT_EQ(combined.json()["query"]["type_name"], "combined_standard");

  Answer two_ins = parse("[name] IN ('Ann', 'Bob') AND [score] IN (1, 2)");
  ASSERT_EQ(two_ins.status, 200) << two_ins.body;
  EXPECT_TRUE(two_ins.json()["query"].is_null());
  ASSERT_EQ(two_ins.json()["validation_issues"].size(), 1u);
  EXPECT_EQ(two_ins.json()["validation_issues"][0]["key"], "query-parse-error");
  EXPECT_EQ(two_ins.json()["validation_issues"][0]["message"], "Query contains more than one IN connective.");
  EXPECT_EQ(two_ins.json()["query_string"], "[name] IN ('Ann', 'Bob') AND [score] IN (1, 2)");

  Answer unknown = post("/api/connections/nothere/parse-query", {{"table_name", "Beta"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.detail(), "Error parsing query for connection nothere: Connection nothere not found.");
}

TEST_F(Explorer, FormulaValidation) {
  const std::string id = sqlite_connection();
  const std::string base = "/api/connections/" + id + "/validate-formula";
  Answer on_table = get(base + "?formula=%5Bscore%5D%20%2B%201&table_name=Beta");
  ASSERT_EQ(on_table.status, 200) << on_table.body;
  EXPECT_EQ(on_table.json()["valid"], true) << on_table.body;
  EXPECT_TRUE(on_table.json()["validation_issues"].empty());

  // Too long: one issue, nothing added; exactly the limit is validated.
  const std::string limit(100000, '1');
  const std::string over(100001, '1');
  Answer too_long = post("/api/formula/validate", {{"formula", {{"expression_string", over}}}});
  ASSERT_EQ(too_long.status, 200) << too_long.body;
  EXPECT_EQ(too_long.json()["valid"], false);
  ASSERT_EQ(too_long.json()["validation_issues"].size(), 1u);
  EXPECT_EQ(too_long.json()["validation_issues"][0]["key"], "formula-too-long");
  EXPECT_EQ(too_long.json()["validation_issues"][0]["message"],
            "Formula is too long (100001 characters; max 100000).");
  Answer at_limit = post("/api/formula/validate",
                         {{"formula", {{"expression_string", limit}}}, {"connection_id", id}, {"table_name", "Beta"}});
  ASSERT_EQ(at_limit.status, 200) << at_limit.body.substr(0, 300);
  EXPECT_EQ(at_limit.json()["valid"], true);

  // Typed variables on the free-standing route.
  Answer typed = post("/api/formula/validate",
                      {{"formula", {{"expression_string", "n + 1"}}},
                       {"variables", Json::array({{{"name", "n"}, {"data_type", {{"name", "integer"}}}, {"value", 3}}})}});
  ASSERT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(typed.json()["valid"], true) << typed.body;
  EXPECT_EQ(post("/api/formula/validate", {{"formula", "1 + 1"}}).status, 422);

  Answer unknown = get("/api/connections/nothere/validate-formula?formula=1");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.detail(), "Error validating formula for connection nothere: Connection nothere not found.");
}

// Decimals as text, dates and times as ISO 8601, a text filter and the
// counts, on a server database.
void server_values(const std::string& address, const std::string& db_type) {
  namespace db = adaptors::database;
  const db::DbUrl url = db::DbUrl::parse(address);
  const std::string table = "vx_explorer_" + std::to_string(::getpid());
  db::DbUrl session_url = url;
  if (db_type == "MARIADB") session_url.drivername = "mariadb+asyncmy";
  auto session = db::open_session(session_url);
  session->exec("DROP TABLE IF EXISTS " + table);
  session->exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(50), price NUMERIC(10,2), "
                "born DATE, seen TIMESTAMP NULL)");
  session->exec("INSERT INTO " + table + " VALUES (1, 'Ann', 12.50, '2024-01-31', '2024-01-31 12:30:00'), "
                "(2, 'Bob', 3.00, '2023-05-01', NULL)");
  if (session->in_transaction()) session->commit();
  Json body = {{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", "Server"}, {"db_type", db_type},
               {"connection_details", {{"host", url.host.value_or("")}, {"port", url.port.value_or(0)},
                                       {"username", url.username.value_or("")},
                                       {"password", url.password.value_or("")},
                                       {"database", url.database.value_or("")}}}};
  Answer saved = ConnectionsApi::post("/api/connections/save", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string base = "/api/connections/" + saved.json()["id"].get<std::string>();
  // Server tables may be listed under their schema ("public.<name>").
  Answer listed = ConnectionsApi::get(base + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::string listed_name;
  for (const auto& t : listed.json()) {
    const std::string n = t["name"];
    if (n == table || n.ends_with("." + table)) listed_name = n;
  }
  ASSERT_FALSE(listed_name.empty()) << listed.body.substr(0, 500);

  Answer page = ConnectionsApi::post(base + "/query-data", {{"table_name", listed_name}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["total_count"], 2);
  ASSERT_EQ(page.json()["records"].size(), 2u);
  const Json ann = page.json()["records"][0]["id"] == 1 ? page.json()["records"][0] : page.json()["records"][1];
  EXPECT_EQ(ann["price"], "12.50");
  EXPECT_EQ(ann["born"], "2024-01-31");
  EXPECT_EQ(ann["seen"], "2024-01-31T12:30:00");

  Answer counted = ConnectionsApi::post(
      base + "/source-count",
      {{"table_name", listed_name}, {"query", {{"type_name", "standard"}, {"query_string", "[name] = 'Bob'"}}}});
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.json()["count"], 1);
  const std::string native = counted.json()["native_query_string"].get<std::string>();
  EXPECT_NE(native.find("'Bob'"), std::string::npos) << native;
  Answer filtered = ConnectionsApi::post(
      base + "/query-data",
      {{"table_name", listed_name}, {"limit", 5}, {"query", {{"type_name", "standard"}, {"query_string", "[name] = 'Bob'"}}}});
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  ASSERT_EQ(filtered.json()["records"].size(), 1u);
  EXPECT_EQ(filtered.json()["records"][0]["price"], "3.00");
  EXPECT_TRUE(filtered.json()["records"][0]["seen"].is_null());
  session->exec("DROP TABLE " + table);
  if (session->in_transaction()) session->commit();
}

TEST_F(Explorer, PostgresValuesAndCounts) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  server_values(address, "POSTGRESQL");
}

TEST_F(Explorer, MariaDbValuesAndCounts) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  server_values(address, "MARIADB");
}

TEST(ExplorerSerialisation, TruncateString) {
  EXPECT_EQ(api::truncate_string("abc", 3), "abc");
  EXPECT_EQ(api::truncate_string("abcd", 3), "abc\xE2\x80\xA6[truncated, original length: 4]");
  EXPECT_EQ(api::truncate_string("", 1), "");
}

}  // namespace
}  // namespace vx::test
