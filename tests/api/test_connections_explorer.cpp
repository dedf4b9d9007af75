// The connection explorer over HTTP: table listing and fields, saving a
// table, source counts and pages of records, relationships, related records
// and attachments, on SQLite files, CSV folders and server databases.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/record_data.hpp"
#include "connections_fixture.hpp"
#include "support/services.hpp"
#include "support/sqlite_file.hpp"
#include "support/url_encode.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Builds the body that the save route expects for a SQLite file. The doubled braces around
// file_path matter: one inner pair makes the JSON object {"file_path": ...}, while a single pair
// of braces would give the array ["file_path", ...]. Nothing is opened here, so the file may be
// created, changed or removed independently of the body.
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

// Collects the names in the order of the answer, without sorting, so a comparison with a vector
// checks the order of a listing as well as its content. An entry whose name is not text makes get
// throw, which fails the test.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["name"].get<std::string>());
  return out;
}

// Shared fixture for the explorer tests. It saves a connection through the HTTP route, as a client
// would, and hands back the id from which the tests build their paths. The member db remembers the
// SQLite file, so a test can change or remove the data behind the connection's back and then see
// what the routes answer.
class Explorer : public ConnectionsApi {
 protected:
  // Uses EXPECT and not ASSERT because an ASSERT macro returns without a value and so needs a void
  // function. A refused save is therefore reported with its body first, and then reading the id
  // from that answer is still attempted.
  std::string save(const Json& body) {
    Answer saved = post("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    return saved.json()["id"].get<std::string>();
  }
  // A SQLite file with the tables Beta, Zeta and alpha; Beta holds three
  // people.
  std::string sqlite_connection(const std::string& name = "Shop") {
    // One name serves twice: for the file here and for the connection below. With the default it
    // is also the "Shop" that the tests look for in messages, in log lines and as the folder under
    // root() that holds the connection's cache.json.
    db = dir.path() / (name + ".sqlite");
    // The tables are created out of order and with mixed case so that the listing's sort can be
    // seen. Beta's scores are spaced for the filters used later: [score] > 15 leaves 20 and 30, so
    // two rows, and [score] > 100 leaves none.
    sqlite_exec(db,
                "CREATE TABLE Zeta (id INTEGER PRIMARY KEY, note TEXT);"
                "CREATE TABLE alpha (id INTEGER PRIMARY KEY);"
                "CREATE TABLE Beta (id INTEGER PRIMARY KEY, name TEXT, score INTEGER);"
                "INSERT INTO Beta VALUES (1, 'Ann', 10), (2, 'Bob', 20), (3, 'Cy', 30);");
    return save(sqlite_body(name, db));
  }
  // Path of the SQLite file behind the connection saved last, empty until a helper sets it. Tests
  // for server databases and CSV folders do not use it.
  fs::path db;
};

// Walks from the table list to one table, to its fields and on to saving a table, then checks that
// the saved table shows up in the next listing. The order counts: the listing of three tables has
// to be read before Extra is added.
TEST_F(Explorer, SqliteTablesFieldsAndSaveTable) {
  const std::string id = sqlite_connection();
  const std::string base = "/api/connections/" + id;

  Answer listed = get(base + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The order is by byte value, so capitals come before small letters: B is 0x42, Z is 0x5A and a
  // is 0x61, which puts alpha last. A listing that ignored case would give alpha, Beta, Zeta and
  // fail here.
  EXPECT_EQ(names_of(listed.json()), (std::vector<std::string>{"Beta", "Zeta", "alpha"}));
  const Json beta = listed.json()[0];
  EXPECT_EQ(beta["type"], "Table");
  // A listing entry for a database table carries these keys with null values instead of leaving
  // them out. The encoding is filled for CSV tables, as CsvTablesAndSourceCount checks.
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
  // One parameter per column: id, name and score make three, and the first is of the type field.
  // The two disable flags below are false, so a SQLite table offers both native and list queries.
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
  // For an unknown connection the tables route gives the bare message, without a prefix such as
  // the one the single-table route adds for a missing table above.
  Answer unknown = get("/api/connections/nothere/tables");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.detail(), "Connection nothere not found.");
  Answer endpoints = get(base + "/endpoints");
  EXPECT_EQ(endpoints.status, 400);
  // The call rfind(prefix, 0) can match at position 0 only, so comparing its result with 0 means
  // "starts with". The rest of the message is left open and is printed when the check fails. The
  // same idiom is used throughout these tests.
  EXPECT_EQ(endpoints.detail().rfind("Error getting endpoints for connection " + id + ": ", 0), 0u)
      << endpoints.detail();

  // Saving adds a table under the body's name and writes the cache.
  Answer saved = post(base + "/save-table", Json{{"type", "Table"}, {"name", "Extra"}, {"label", "Added"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "null");
  // Extra takes its sorted place between Beta and Zeta instead of being appended, which is why the
  // label is read from index 1 after the second save.
  EXPECT_EQ(names_of(get(base + "/tables").json()), (std::vector<std::string>{"Beta", "Extra", "Zeta", "alpha"}));
  // The search text includes the JSON quotes, so it matches Extra as a whole string and not as
  // part of a longer word.
  EXPECT_NE(read_file(root() / "Shop" / "cache.json").find("\"Extra\""), std::string::npos);
  // Saving under a name that exists replaces the table. If it added a second entry, or kept the
  // first, the entry at index 1 would still carry the label "Added".
  Answer replaced = post(base + "/save-table", Json{{"type", "Table"}, {"name", "Extra"}, {"label", "Changed"}});
  ASSERT_EQ(replaced.status, 200);
  EXPECT_EQ(get(base + "/tables").json()[1]["label"], "Changed");
  // A body without a type is turned away by request validation with 422, before the name matters.
  // The 400 answers above come from requests that were well formed.
  EXPECT_EQ(post(base + "/save-table", Json{{"name", "NoType"}}).status, 422);
}

// An untested connection is tested as part of its first load. The test prepares that state by
// hand, since saving has already gone through with a good file.
TEST_F(Explorer, FirstLoadTestsAnUntestedConnectionAndReportsItsErrors) {
  const std::string id = sqlite_connection();
  // Stored as untested, then its file replaced by a folder: the first load
  // tests and fails with the recorded error, and loads nothing.
  auto connection = adaptors::find_loaded_connection(id);
  ASSERT_TRUE(connection);
  // Loaded tables and the cache file would both let the request be answered without touching the
  // database, so both are cleared along with the verdict. The folder made at the same path then
  // leaves SQLite something that exists but cannot be opened as a database.
  connection->valid = std::nullopt;
  connection->set_tables(std::nullopt);
  fs::remove(root() / "Shop" / "cache.json");
  fs::remove(db);
  fs::create_directories(db);
  Answer failed = get("/api/connections/" + id + "/tables");
  EXPECT_EQ(failed.status, 400);
  EXPECT_FALSE(failed.detail().empty());
  // The pointer refers to the object that the server itself uses, so the verdict of the request is
  // visible here. An empty optional does not compare equal to false, so this tells "tested and
  // failed" from "still untested".
  EXPECT_EQ(connection->valid, false);
  EXPECT_NE(log_text().find("Fetching tables for connection Shop"), std::string::npos);
}

// Covers the three ways a count can end: a number, a 200 answer with a null count and a validation
// issue, and an HTTP error. Problems with the query or the data come back as issues, while an
// unknown table or connection is a 400.
TEST_F(Explorer, SourceCountOnSqlite) {
  const std::string id = sqlite_connection();
  const std::string path = "/api/connections/" + id + "/source-count";

  Answer all = post(path, {{"table_name", "Beta"}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["count"], 3);
  EXPECT_TRUE(all.json()["validation_issues"].empty());
  // Without a query there is no text to echo, so both query strings are null, and the count is
  // that of the whole table.
  EXPECT_TRUE(all.json()["query_string"].is_null());
  EXPECT_TRUE(all.json()["native_query_string"].is_null());

  // Of the scores 10, 20 and 30 two are above 15, so the count is 2. With a query present the
  // answer also carries its text and the condition sent to the database.
  Answer filtered = post(path, {{"table_name", "Beta"}, {"query", {{"type_name", "standard"}, {"query_string", "[score] > 15"}}}});
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(filtered.json()["count"], 2);
  EXPECT_FALSE(filtered.json()["query_string"].is_null());
  // The native text is the condition with its value inline.
  const std::string native = filtered.json()["native_query_string"].get<std::string>();
  EXPECT_NE(native.find("score"), std::string::npos) << native;
  EXPECT_NE(native.find("15"), std::string::npos) << native;
  // A question mark would mean that the text still shows a bind placeholder in place of the value
  // 15.
  EXPECT_EQ(native.find('?'), std::string::npos) << native;

  // A query naming a column that Beta lacks is still answered with 200: the request was
  // understood, and the fault lies in the query text. The client finds it as an issue with the key
  // query-conversion-error and a null count.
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
  // The connection still knows Zeta by name, so the request gets past the lookup that stops Nope
  // below with a 400. The failure then comes from the database and is reported as an issue in a
  // 200 answer.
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

// The same two routes on a CSV folder. The name Ann stands in rows 1 and 3, so the filter counts 2
// of the 3 rows. There is no database to hand a condition to, hence the null native text beside a
// filled query_string.
TEST_F(Explorer, CsvTablesAndSourceCount) {
  const fs::path folder = dir.path() / "csv";
  write_file(folder / "people.csv", "id,name\n1,Ann\n2,Bob\n3,Ann\n");
  const std::string id = save(csv_body("Files", folder));
  Answer listed = get("/api/connections/" + id + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(listed.json()[0]["type"], "CSVTable");
  // The reverse of the SQLite listing, where the encoding is null: a CSV table reports the one its
  // file is read with.
  EXPECT_FALSE(listed.json()[0]["encoding"].is_null());

  Answer counted = post("/api/connections/" + id + "/source-count",
                        {{"table_name", "people"}, {"query", {{"type_name", "standard"}, {"query_string", "[name] = 'Ann'"}}}});
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.json()["count"], 2);
  EXPECT_TRUE(counted.json()["native_query_string"].is_null());
  EXPECT_FALSE(counted.json()["query_string"].is_null());
}

// Sends very long filter texts through parse-query, source-count and query-data. What counts is
// nesting and not length: 15,000 brackets are refused with a message, while a flat chain of 20,000
// comparisons is parsed and run. A parser or evaluator that recursed once per term could run out
// of stack on such input and take the test process with it.
TEST_F(Explorer, DeepFilterTextIsRefusedAndLongChainsAnswered) {
  const fs::path folder = dir.path() / "csv";
  write_file(folder / "people.csv", "id,name\n1,Ann\n2,Bob\n3,Ann\n");
  const std::string base = "/api/connections/" + save(csv_body("Files", folder));
  const auto repeated = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string ann = "[name] = 'Ann'";
  const std::string too_deep = "Query is nested too deeply: brackets, NOT, AND and OR may nest at most 200 levels.";
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // empty: the text parses and selects both Anns
  };
  // The chains are 19,999 repeated pieces plus one last comparison, so 20,000 terms. In the OR
  // chain only that last term can match a row; in the AND chain all terms are alike. Both
  // therefore select the two rows named Ann, which is the count expected below.
  const Case cases[] = {
      {"15,000 brackets", repeated("(", 15000) + ann + repeated(")", 15000), too_deep},
      {"20,000 NOT", repeated("NOT ", 20000) + ann, too_deep},
      {"20,000 AND", repeated(ann + " AND ", 19999) + ann, ""},
      {"20,000 OR", repeated("[name] = 'Nobody' OR ", 19999) + ann, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json query = {{"type_name", "standard"}, {"query_string", c.text}};
    Answer parsed = post(base + "/parse-query", {{"table_name", "people"}, {"query", query}});
    // The request text is echoed in some answers and can be several hundred thousand characters
    // long, so failure messages print no more than the first 300.
    ASSERT_EQ(parsed.status, 200) << parsed.body.substr(0, 300);
    Answer counted = post(base + "/source-count", {{"table_name", "people"}, {"query", query}});
    ASSERT_EQ(counted.status, 200) << counted.body.substr(0, 300);
    Answer page = post(base + "/query-data", {{"table_name", "people"}, {"query", query}, {"limit", 10}});
    // One refusal takes three forms. The parse route gives a null query and the bare message, the
    // count route gives a null count and the message behind "Error converting query: ", and
    // query-data, which has no place for issues, answers 400 with that prefixed text as its
    // detail.
    if (!c.error.empty()) {
      EXPECT_TRUE(parsed.json()["query"].is_null());
      ASSERT_EQ(parsed.json()["validation_issues"].size(), 1u);
      EXPECT_EQ(parsed.json()["validation_issues"][0]["key"], "query-parse-error");
      EXPECT_EQ(parsed.json()["validation_issues"][0]["message"], c.error);
      EXPECT_TRUE(counted.json()["count"].is_null());
      ASSERT_EQ(counted.json()["validation_issues"].size(), 1u);
      EXPECT_EQ(counted.json()["validation_issues"][0]["message"], "Error converting query: " + c.error);
      EXPECT_EQ(page.status, 400);
      EXPECT_EQ(page.detail(), "Error converting query: " + c.error);
    } else {
      // The chain is kept flat, as one combined query with 20,000 direct children. Pairs nested
      // inside each other would show 2 here and a depth of thousands.
      EXPECT_EQ(parsed.json()["query"]["sub_queries"].size(), 20000u);
      EXPECT_EQ(counted.json()["count"], 2) << counted.body.substr(0, 300);
      ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
      EXPECT_EQ(page.json()["total_count"], 2);
      EXPECT_EQ(page.json()["records"].size(), 2u);
    }
  }
  // The server is still there for the next request.
  Answer listed = get(base + "/tables");
  EXPECT_EQ(listed.status, 200) << listed.body;
}

// A CSV connection whose folder has vanished. The cache file is removed as well, because tables
// stored there could otherwise be used in place of the missing folder. The wording of the error is
// left open; it just must not be empty.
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

// Checks paging, filtering, the bounds of the request and the failure answers of query-data. The
// total_count is the number of rows the query selects, whatever page is asked for.
TEST_F(Explorer, QueryDataPages) {
  const std::string id = sqlite_connection();
  const std::string path = "/api/connections/" + id + "/query-data";

  // Three rows with a limit of 2 give a first page of Ann and Bob. The offset was not sent and is
  // answered as its default, 0.
  Answer page = post(path, {{"table_name", "Beta"}, {"limit", 2}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["total_count"], 3);
  EXPECT_EQ(page.json()["offset"], 0);
  EXPECT_EQ(page.json()["limit"], 2);
  ASSERT_EQ(page.json()["records"].size(), 2u);
  EXPECT_EQ(page.json()["records"][0]["name"], "Ann");
  EXPECT_EQ(page.json()["records"][0]["score"], 10);

  // Offset 2 leaves one of the three rows. Offset 9 lies past the end, which is no error: the page
  // is empty and total_count still says 3, so a client can find its way back.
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
    // The bodies stand for a limit below 1, a limit above 1000, a missing limit, a negative offset
    // and a truncation length of 0. Each is refused with 422 before the table is read.
    EXPECT_EQ(post(path, body).status, 422) << body.dump();
  }
  // The upper bound itself is accepted, which together with the refused 1001 fixes the range of
  // limit at 1 to 1000.
  EXPECT_EQ(post(path, {{"table_name", "Beta"}, {"limit", 1000}}).status, 200);

  // Failure rows.
  Answer no_table = post(path, {{"table_name", "Nope"}, {"limit", 1}});
  // An unknown table is a 404 on this route, where source-count answers 400 for the same mistake.
  // An unknown connection is a 400 on both, so the status cannot be changed for all routes at
  // once.
  EXPECT_EQ(no_table.status, 404);
  EXPECT_EQ(no_table.detail(), "Table Nope not found on connection Shop.");
  Answer no_connection = post("/api/connections/nothere/query-data", {{"table_name", "Beta"}, {"limit", 1}});
  EXPECT_EQ(no_connection.status, 400);
  EXPECT_EQ(no_connection.detail(), "Connection nothere not found.");
  EXPECT_NE(log_text().find("Validation error querying data for connection nothere: Connection nothere not found."),
            std::string::npos);
}

// Reading records must not rewrite the metadata cache when nothing about the tables has changed.
// The first query lets any write that belongs to the first use happen before the file is measured.
TEST_F(Explorer, UnchangedTablesLeaveTheCacheFileAlone) {
  const std::string id = sqlite_connection();
  const std::string path = "/api/connections/" + id + "/query-data";
  ASSERT_EQ(post(path, {{"table_name", "Beta"}, {"limit", 1}}).status, 200);
  const fs::path cache = root() / "Shop" / "cache.json";
  ASSERT_TRUE(fs::exists(cache));
  // The word struct is needed, because stat is also the name of the function called on the next
  // line. The inode number is compared instead of the modification time, since a time stamp could
  // be too coarse to show a rewrite within the same instant.
  struct stat before {};
  ASSERT_EQ(::stat(cache.c_str(), &before), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(path, {{"table_name", "Beta"}, {"limit", 1}}).status, 200);
  struct stat after {};
  ASSERT_EQ(::stat(cache.c_str(), &after), 0);
  // A rewrite goes through a new file renamed into place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A change is still written.
  ASSERT_EQ(post("/api/connections/" + id + "/save-table", Json{{"type", "Table"}, {"name", "Extra"}}).status, 200);
  // Shows that the file stayed the same above because there was nothing to write, and not because
  // writing had stopped altogether.
  EXPECT_NE(read_file(cache).find("\"Extra\""), std::string::npos);
}

// Only text is shortened, a price by its text form; dates, times, decimals
// and values inside lists come back whole though their answer form is text.
TEST(RecordSerialisation, ShortensTextValuesOnly) {
  DateTime at;
  at.date = {2024, 1, 2};
  at.hour = 3;
  // The literal is split in two because a hex escape takes in as many hex digits as follow.
  // Written in one piece, \xA3 would swallow the digits 12345 and no longer be a single byte.
  const auto price = NormalisedPrice::shared_fromstring("\xC2\xA3" "12345.00");
  RecordData data;
  data.set("note", Value("abcdef"));
  data.set("day", Value(Date{2024, 1, 2}));
  data.set("at", Value(at));
  data.set("amount", Value(Decimal::parse("12345.67")));
  data.set("price", Value(price));
  data.set("tags", Value::list({Value("abcdef")}));
  data.set("n", Value(123456));
  // With a limit of 3 every value here has a text or digit form longer than the limit, so a value
  // that comes back whole was spared because of its type and not its length.
  const Value out = api::serialize_record_data(data, 3);
  const ValueMap& m = out.as_map();
  // The text keeps its first 3 characters, then an ellipsis and a note with the length before the
  // cut: "abcdef" has 6.
  EXPECT_EQ(m.at("note").as_string(), "abc\xE2\x80\xA6[truncated, original length: 6]");
  EXPECT_EQ(m.at("day").as_string(), "2024-01-02");
  EXPECT_EQ(m.at("at").as_string(), "2024-01-02T03:00:00");
  EXPECT_EQ(m.at("amount").as_string(), "12345.67");
  // The expected text is derived from the price's own to_string, so the test does not depend on
  // how a price is formatted. The check on the next line makes sure that the text was really
  // shortened; without it, a limit that cut nothing would pass as well.
  EXPECT_EQ(m.at("price").as_string(), api::truncate_string(price->to_string(), 3));
  EXPECT_NE(m.at("price").as_string(), price->to_string());
  // The same text "abcdef" is cut as a direct value but stays whole inside the list, since
  // shortening does not go down into lists.
  EXPECT_EQ(m.at("tags").as_list().items.at(0).as_string(), "abcdef");
  EXPECT_EQ(m.at("n").as_int(), 123456);
}

// The length is counted in code points. The first name has 5 of them, but 7 UTF-16 units and 11
// UTF-8 bytes, so a limit of 4 tells the three ways of counting apart.
TEST_F(Explorer, QueryDataTruncatesByCodePoints) {
  const std::string id = sqlite_connection();
  // Five characters, two of them outside the Basic Multilingual Plane.
  sqlite_exec(db, "UPDATE Beta SET name = 'a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x81" "c' WHERE id = 1;"
                  "UPDATE Beta SET name = 'abcd' WHERE id = 2;");
  const std::string path = "/api/connections/" + id + "/query-data";
  Answer cut = post(path, {{"table_name", "Beta"}, {"limit", 2}, {"truncate_values", 4}});
  ASSERT_EQ(cut.status, 200) << cut.body;
  // The first four code points are a, an emoji, b and an emoji, and the note gives 5 as the full
  // length. The literals are broken before b because b is itself a hex digit and would otherwise
  // be read as part of the escape \x80.
  EXPECT_EQ(cut.json()["records"][0]["name"],
            "a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x81" "\xE2\x80\xA6[truncated, original length: 5]");
  EXPECT_EQ(cut.json()["records"][1]["name"], "abcd");  // exactly N stays whole
  EXPECT_EQ(cut.json()["records"][0]["score"], 10);     // numbers untouched
  // Without truncate_values nothing is shortened, so the cut above happened on the way out and
  // left the stored row as it was.
  Answer whole = post(path, {{"table_name", "Beta"}, {"limit", 1}});
  EXPECT_EQ(whole.json()["records"][0]["name"], "a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x81" "c");
}

// The parse route turns filter text into a structured query without running it. One comparison
// becomes an atomic query and several joined by AND a combined one. Text that cannot be accepted
// is answered with 200, a null query and one issue.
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

  // Each IN would be fine alone; it is the second one that is refused. The text is handed back
  // unchanged, so a client can keep showing what was typed beside the message.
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

// Covers the two routes for checking a formula: the one under a connection, with the formula in
// the URL, and the free-standing one, which takes a JSON body and optional variables. A formula
// that is wrong gives valid = false with status 200; 422 is kept for requests of the wrong shape.
TEST_F(Explorer, FormulaValidation) {
  const std::string id = sqlite_connection();
  const std::string base = "/api/connections/" + id + "/validate-formula";
  // Decoded, the formula is [score] + 1. The plus sign has to be sent as %2B, because a bare + in
  // a query string is commonly read as a space.
  Answer on_table = get(base + "?formula=%5Bscore%5D%20%2B%201&table_name=Beta");
  ASSERT_EQ(on_table.status, 200) << on_table.body;
  EXPECT_EQ(on_table.json()["valid"], true) << on_table.body;
  EXPECT_TRUE(on_table.json()["validation_issues"].empty());

  // Too long: one issue, nothing added; exactly the limit is validated.
  const std::string limit(100000, '1');
  const std::string over(100001, '1');
  // One character over the limit of 100,000 is enough. Exactly one issue is expected, so the text
  // is not also parsed and reported for something else.
  Answer too_long = post("/api/formula/validate", {{"formula", {{"expression_string", over}}}});
  ASSERT_EQ(too_long.status, 200) << too_long.body;
  EXPECT_EQ(too_long.json()["valid"], false);
  ASSERT_EQ(too_long.json()["validation_issues"].size(), 1u);
  EXPECT_EQ(too_long.json()["validation_issues"][0]["key"], "formula-too-long");
  EXPECT_EQ(too_long.json()["validation_issues"][0]["message"],
            "Formula is too long (100001 characters; max 100000).");
  // The longest accepted formula is a single number of 100,000 digits. It has to be validated and
  // found valid, not merely let past the length check.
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
  // The formula must be an object with an expression_string; plain text in its place is a
  // malformed request, even though 1 + 1 would be a valid expression.
  EXPECT_EQ(post("/api/formula/validate", {{"formula", "1 + 1"}}).status, 422);

  // The variable names come as the body of the GET, a JSON array of texts.
  const std::string uses_n = base + "?formula=n&table_name=Beta";
  // A GET with a body is unusual, so the request is put together by hand and sent through the
  // client, and from turns the result into the same Answer type that the other helpers return.
  auto with_body = [&](const std::string& body) {
    httplib::Request r;
    r.method = "GET";
    r.path = uses_n;
    r.body = body;
    r.set_header("Content-Type", "application/json");
    return from(client().send(r));
  };
  Answer named = with_body(R"(["n"])");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["valid"], true) << named.body;
  // The same URL without the body. Nothing declares n now, so the formula is invalid, which shows
  // that the result above came from the names in the body and not from the table's columns.
  Answer unnamed = get(uses_n);
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ(unnamed.json()["valid"], false) << unnamed.body;
  // The body must be an array of names. An object is refused with 422 even though it contains the
  // name n.
  EXPECT_EQ(with_body(R"({"n": 1})").status, 422);

  Answer unknown = get("/api/connections/nothere/validate-formula?formula=1");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.detail(), "Error validating formula for connection nothere: Connection nothere not found.");
}

// Takes the save body for a server database from a parsed address. Parts missing from the address
// become empty text, and a missing port becomes 0. The driver name of the URL is not passed on;
// db_type says which kind of server it is.
Json server_body(const adaptors::database::DbUrl& url, const std::string& db_type) {
  return Json{{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", "Server"}, {"db_type", db_type},
              {"connection_details", {{"host", url.host.value_or("")}, {"port", url.port.value_or(0)},
                                      {"username", url.username.value_or("")},
                                      {"password", url.password.value_or("")},
                                      {"database", url.database.value_or("")}}}};
}

// Decimals as text, dates and times as ISO 8601, a text filter and the
// counts, on a server database.
void server_values(const std::string& address, const std::string& db_type) {
  namespace db = adaptors::database;
  const db::DbUrl url = db::DbUrl::parse(address);
  // The process id in the name keeps test runs on the same server from dropping or filling each
  // other's table.
  const std::string table = "vx_explorer_" + std::to_string(::getpid());
  // The test opens its own session to set up the data, apart from the connection under test. For
  // MariaDB that session needs a specific driver name, which is set on a copy so that the url used
  // for the save body stays as it was given.
  db::DbUrl session_url = url;
  if (db_type == "MARIADB") session_url.drivername = "mariadb+asyncmy";
  auto session = db::open_session(session_url);
  session->exec("DROP TABLE IF EXISTS " + table);
  session->exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(50), price NUMERIC(10,2), "
                "born DATE, seen TIMESTAMP NULL)");
  session->exec("INSERT INTO " + table + " VALUES (1, 'Ann', 12.50, '2024-01-31', '2024-01-31 12:30:00'), "
                "(2, 'Bob', 3.00, '2023-05-01', NULL)");
  // The rows have to be committed before the connection under test can see them, since it reads
  // through a session of its own. The guard skips the commit when the statements have left no
  // transaction open.
  if (session->in_transaction()) session->commit();
  Answer saved = ConnectionsApi::post("/api/connections/save", server_body(url, db_type));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string base = "/api/connections/" + saved.json()["id"].get<std::string>();
  // Server tables may be listed under their schema ("public.<name>").
  Answer listed = ConnectionsApi::get(base + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::string listed_name;
  for (const auto& t : listed.json()) {
    // Accepts the bare name or the name behind a schema. The dot is part of the suffix, so a table
    // whose name merely ends in the same letters does not match. The name as listed is then used
    // in the later requests.
    const std::string n = t["name"];
    if (n == table || n.ends_with("." + table)) listed_name = n;
  }
  ASSERT_FALSE(listed_name.empty()) << listed.body.substr(0, 500);

  Answer page = ConnectionsApi::post(base + "/query-data", {{"table_name", listed_name}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["total_count"], 2);
  ASSERT_EQ(page.json()["records"].size(), 2u);
  // The request asks for no sort order, so Ann's row is found by its id instead of by its
  // position.
  const Json ann = page.json()["records"][0]["id"] == 1 ? page.json()["records"][0] : page.json()["records"][1];
  // The price keeps the two decimal places of NUMERIC(10,2), because it travels as text. As a JSON
  // number 12.50 would lose its last zero, and larger amounts could lose precision.
  EXPECT_EQ(ann["price"], "12.50");
  EXPECT_EQ(ann["born"], "2024-01-31");
  EXPECT_EQ(ann["seen"], "2024-01-31T12:30:00");

  Answer counted = ConnectionsApi::post(
      base + "/source-count",
      {{"table_name", listed_name}, {"query", {{"type_name", "standard"}, {"query_string", "[name] = 'Bob'"}}}});
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.json()["count"], 1);
  const std::string native = counted.json()["native_query_string"].get<std::string>();
  // The text shown to the user has the value in place and quoted, as the SQLite test checks for a
  // number.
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

// Runs the common server checks against PostgreSQL. The macro takes the name of the environment
// variable and the name under which the address is then passed on.
TEST_F(Explorer, PostgresValuesAndCounts) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  server_values(address, "POSTGRESQL");
}

// A table of the user's named like a catalog table (PostgreSQL looks in
// its catalog first for an unqualified name) is listed, read and counted as
// itself.
TEST_F(Explorer, PostgresTableNamedLikeACatalogTable) {
  namespace db = adaptors::database;
  const char* address = std::getenv("VX_TEST_PG");
  ASSERT_NE(address, nullptr) << "VX_TEST_PG is not set: start the test services";
  const db::DbUrl url = db::DbUrl::parse(address);
  auto session = db::open_session(url);
  // The schema is written out in every statement of the set-up. An unqualified pg_class would mean
  // the catalog table of that name.
  session->exec("DROP TABLE IF EXISTS public.pg_class");
  session->exec("CREATE TABLE public.pg_class (id int PRIMARY KEY, mine text)");
  session->exec("INSERT INTO public.pg_class VALUES (1, 'a'), (2, 'b')");
  if (session->in_transaction()) session->commit();
  // Removes the table when the test ends, also when an ASSERT returns early. That matters more
  // here than elsewhere, because the name is fixed and a leftover table would meet the next run.
  // The session is declared first and so outlives this object, whose destructor still uses it.
  struct Drop {
    db::Session& s;
    ~Drop() {
      s.exec("DROP TABLE IF EXISTS public.pg_class");
      if (s.in_transaction()) s.commit();
    }
  } drop{*session};
  Answer saved = ConnectionsApi::post("/api/connections/save", server_body(url, "POSTGRESQL"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string base = "/api/connections/" + saved.json()["id"].get<std::string>();
  // The requests use the bare name pg_class, as a user would pick it from the list. If a generated
  // statement left out the schema, the catalog's columns and rows would appear in place of id and
  // mine.
  Answer fields = ConnectionsApi::get(base + "/tables/pg_class/fields");
  ASSERT_EQ(fields.status, 200) << fields.body;
  Answer page = ConnectionsApi::post(base + "/query-data", {{"table_name", "pg_class"}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["total_count"], 2) << page.body;
  ASSERT_EQ(page.json()["records"].size(), 2u) << page.body;
  // Gathered in a set because the order of the rows is not fixed. The catalog table has no column
  // mine, so reading that text also shows which table answered.
  std::set<std::string> mine;
  const Json records = page.json()["records"];
  for (const auto& r : records) mine.insert(r["mine"].get<std::string>());
  EXPECT_EQ(mine, (std::set<std::string>{"a", "b"}));
  Answer counted = ConnectionsApi::post(
      base + "/source-count",
      {{"table_name", "pg_class"}, {"query", {{"type_name", "standard"}, {"query_string", "[mine] = 'b'"}}}});
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.json()["count"], 1) << counted.body;
}

// A table's fields say what an insert may and must give: a column the table
// computes itself cannot be given, a NOT NULL column that the table does not
// fill (no default, identity, AUTO_INCREMENT or rowid) must be.
struct ColumnFlags {
  const char* column;
  // Whether an insert may give a value for the column. It is false for columns the table works out
  // itself, such as generated columns and GENERATED ALWAYS identities.
  bool creatable;
  // Whether an insert has to give a value. In the cases below this is true just for NOT NULL
  // columns and plain keys that nothing else fills, and in none of them together with creatable =
  // false.
  bool required_on_create;
};

// One CREATE TABLE and the flags its columns should be listed with. To cover a new kind of column,
// add a row to kFlagsCases; the test body does not need to change.
struct FlagsCase {
  // Used both as the test's name and, in small letters, as part of the table's name. It must
  // therefore be unique and made of letters and digits alone.
  const char* name;
  const char* db_type;  // POSTGRESQL, MARIADB or SQLITE
  const char* columns;  // the CREATE TABLE's column list
  const char* options;  // what follows the column list
  // Has to list all columns of the table, since their number is compared with the number of listed
  // fields.
  std::vector<ColumnFlags> expected;
};

// Some rows differ in a single detail that decides the flags. An identity BY DEFAULT accepts a
// given value and ALWAYS does not. In SQLite an INTEGER PRIMARY KEY stands for the rowid and is
// filled when left out, even when declared NOT NULL; with WITHOUT ROWID there is nothing to fill
// it, so the same column becomes required.
const FlagsCase kFlagsCases[] = {
    {"PostgresIdentityAlways", "POSTGRESQL",
     "id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, note text", "",
     {{"id", false, false}, {"note", true, false}}},
    {"PostgresIdentityByDefault", "POSTGRESQL",
     "id integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, note text", "",
     {{"id", true, false}, {"note", true, false}}},
    {"PostgresSerialAndGenerated", "POSTGRESQL",
     "id serial PRIMARY KEY, n integer NOT NULL, d integer NOT NULL DEFAULT 0, "
     "twice integer GENERATED ALWAYS AS (n * 2) STORED, note text", "",
     {{"id", true, false}, {"n", true, true}, {"d", true, false}, {"twice", false, false}, {"note", true, false}}},
    {"PostgresPlainKey", "POSTGRESQL", "id integer PRIMARY KEY, note text NOT NULL", "",
     {{"id", true, true}, {"note", true, true}}},
    {"MariaDbAutoIncrementAndGenerated", "MARIADB",
     "id int AUTO_INCREMENT PRIMARY KEY, n int NOT NULL, d int NOT NULL DEFAULT 0, "
     "v int AS (n * 2) VIRTUAL, s int AS (n * 3) STORED, note text", "",
     {{"id", true, false}, {"n", true, true}, {"d", true, false}, {"v", false, false}, {"s", false, false},
      {"note", true, false}}},
    {"MariaDbPlainKey", "MARIADB", "id int PRIMARY KEY, note varchar(20) NOT NULL", "",
     {{"id", true, true}, {"note", true, true}}},
    {"SqliteRowidAndGenerated", "SQLITE",
     "id INTEGER PRIMARY KEY, n TEXT NOT NULL, d TEXT NOT NULL DEFAULT 'x', "
     "v INTEGER GENERATED ALWAYS AS (length(n)) VIRTUAL, s INTEGER GENERATED ALWAYS AS (length(n) + 1) STORED, "
     "note TEXT", "",
     {{"id", true, false}, {"n", true, true}, {"d", true, false}, {"v", false, false}, {"s", false, false},
      {"note", true, false}}},
    {"SqliteNotNullRowid", "SQLITE", "id INTEGER NOT NULL PRIMARY KEY, note TEXT", "",
     {{"id", true, false}, {"note", true, false}}},
    {"SqliteKeyWithoutRowid", "SQLITE", "id INTEGER NOT NULL PRIMARY KEY, note TEXT", " WITHOUT ROWID",
     {{"id", true, true}, {"note", true, false}}},
};

// Adds the parameter to the Explorer fixture, so that each case runs as a test of its own, with a
// fresh fixture and a name that shows which kind failed.
class FieldFlags : public Explorer, public ::testing::WithParamInterface<FlagsCase> {};

// Creates the table of the case, either in a new SQLite file or on a server, saves a connection to
// it and compares the flags from two routes: the field list and the table's own schema. Both have
// to agree with the case.
TEST_P(FieldFlags, ListedFieldsSayWhatAnInsertMayAndMustGive) {
  namespace ad = adaptors::database;
  const FlagsCase& c = GetParam();
  const std::string kind = c.db_type;
  std::string table = "vx_flags_" + std::string(c.name) + "_" + std::to_string(::getpid());
  // PostgreSQL folds unquoted names to small letters, so a name with capitals would be stored
  // differently from the one put in the request path. The cast to unsigned char is there because
  // tolower is undefined for negative values, which a plain char can hold.
  for (auto& ch : table) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string id;
  // Stays null for SQLite, where the table lives in a file of the test's own folder. The clean-up
  // below relies on that null to know that there is nothing to drop.
  std::unique_ptr<ad::Session> session;
  if (kind == "SQLITE") {
    db = dir.path() / "flags.sqlite";
    sqlite_exec(db, "CREATE TABLE " + table + " (" + c.columns + ")" + c.options + ";");
    id = save(sqlite_body("Flags", db));
  } else {
    const char* env = kind == "POSTGRESQL" ? "VX_TEST_PG" : "VX_TEST_MARIADB";
    const char* address = std::getenv(env);
    ASSERT_NE(address, nullptr) << env << " is not set: start the test services";
    const ad::DbUrl url = ad::DbUrl::parse(address);
    ad::DbUrl session_url = url;
    if (kind == "MARIADB") session_url.drivername = "mariadb+asyncmy";
    session = ad::open_session(session_url);
    session->exec("DROP TABLE IF EXISTS " + table);
    session->exec("CREATE TABLE " + table + " (" + c.columns + ")" + c.options);
    if (session->in_transaction()) session->commit();
    id = save(server_body(url, kind));
  }
  // Drops the server table on the way out, including when an ASSERT below returns early. The
  // session is declared before this object and is therefore destroyed after it, so the raw pointer
  // remains usable in the destructor.
  struct Drop {
    ad::Session* s;
    std::string table;
    ~Drop() {
      if (s == nullptr) return;
      s->exec("DROP TABLE IF EXISTS " + table);
      if (s->in_transaction()) s->commit();
    }
  } drop{session.get(), table};
  Answer fields = get("/api/connections/" + id + "/tables/" + table + "/fields");
  ASSERT_EQ(fields.status, 200) << fields.body;
  Answer schema = get("/api/connections/" + id + "/tables/" + table);
  ASSERT_EQ(schema.status, 200) << schema.body;
  std::map<std::string, Json> listed;
  // Keeps the parsed answer alive for the loop below: a range-for over a part of a temporary would
  // not extend the life of the whole.
  const Json body = fields.json();
  for (const auto& f : body["fields"]) listed[f["name"].get<std::string>()] = f;
  ASSERT_EQ(listed.size(), c.expected.size()) << fields.body;
  for (const auto& e : c.expected) {
    // Checks that the column is there before it is read, because operator[] on the map would
    // quietly insert a null entry for a missing name and the flags would then be compared with
    // null.
    ASSERT_TRUE(listed.count(e.column)) << e.column << "\n" << fields.body;
    EXPECT_EQ(listed[e.column]["creatable"], e.creatable) << e.column;
    EXPECT_EQ(listed[e.column]["required_on_create"], e.required_on_create) << e.column;
    // In the table's schema the fields are an object keyed by column name, whereas the fields
    // route gives a list; hence the two ways of looking up the same column.
    const Json in_schema = schema.json()["fields"][std::string(e.column)];
    EXPECT_EQ(in_schema["creatable"], e.creatable) << e.column << " in the table's schema";
    EXPECT_EQ(in_schema["required_on_create"], e.required_on_create) << e.column << " in the table's schema";
  }
}

// Names the tests after the cases instead of by number, so a failure reads as, for example,
// SqliteKeyWithoutRowid.
INSTANTIATE_TEST_SUITE_P(Kinds, FieldFlags, ::testing::ValuesIn(kFlagsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Explorer, MariaDbValuesAndCounts) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  server_values(address, "MARIADB");
}

// A query that refers to a variable is not counted, even though the request supplies n with the
// value 15. The answer is a 200 with a null count and a single issue, a warning and not an error,
// since nothing is wrong with the query itself.
TEST_F(Explorer, SourceCountRefusesQueriesUsingVariables) {
  const std::string id = sqlite_connection();
  const Json variables = Json::array({{{"name", "n"}, {"data_type", {{"name", "integer"}}}, {"value", 15}}});
  Answer refused = post("/api/connections/" + id + "/source-count",
                        {{"table_name", "Beta"},
                         {"query", {{"type_name", "basic"}, {"query_dict", {{"score", {{"assignment", "n"}}}}}}},
                         {"variables", variables}});
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_TRUE(refused.json()["count"].is_null());
  ASSERT_EQ(refused.json()["validation_issues"].size(), 1u) << refused.body;
  EXPECT_EQ(refused.json()["validation_issues"][0]["key"], "source-count-variables");
  EXPECT_EQ(refused.json()["validation_issues"][0]["severity"], "warning");
  EXPECT_EQ(refused.json()["validation_issues"][0]["message"], "Source count not available for queries using variables.");
}

// A price from a CSV file is sent as text once its column is marked as a currency. The column's
// type is changed by reading the table, editing one field and saving the whole table back, so the
// other fields keep their settings.
TEST_F(Explorer, PricesInRecordsAreText) {
  const fs::path folder = dir.path() / "csv";
  write_file(folder / "prices.csv", "id,amount\n1,12.50\n2,3\n");
  const std::string id = save(csv_body("Files", folder));
  const std::string base = "/api/connections/" + id;
  Answer got = get(base + "/tables/prices");
  ASSERT_EQ(got.status, 200) << got.body;
  Json table = got.json();
  table["fields"]["amount"]["type_name"] = "Currency";
  ASSERT_EQ(post(base + "/save-table", table).status, 200);
  Answer page = post(base + "/query-data", {{"table_name", "prices"}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(page.json()["records"].size(), 2u) << page.body;
  const Json amount = page.json()["records"][0]["amount"];
  ASSERT_TRUE(amount.is_string()) << page.body;
  // Looks for 12.5 inside the text instead of comparing all of it, which leaves room for a
  // currency sign or a trailing zero.
  EXPECT_NE(amount.get<std::string>().find("12.5"), std::string::npos) << page.body;
}

// Eight clients ask for the tables at once while none are loaded. All must get the full list, yet
// the log may show a single load, so the requests that come second have to wait for the first and
// use its result.
TEST_F(Explorer, ConcurrentFirstLoadsRunOnce) {
  const std::string id = sqlite_connection();
  auto connection = adaptors::find_loaded_connection(id);
  ASSERT_TRUE(connection);
  // Clears both places from which tables could be answered without a load, the memory and the
  // cache file. If either were left, the log might show no load at all and the count of 1 below
  // would fail.
  connection->set_tables(std::nullopt);
  fs::remove(root() / "Shop" / "cache.json");
  const std::string line = "Fetching tables for connection Shop";
  const std::string log_before = log_text();
  // Sized before the threads start, so that each writes to an element of its own and the vector
  // never moves its storage meanwhile. The index is captured by value for the same reason: the
  // loop variable goes on changing.
  std::vector<Answer> answers(8);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = get("/api/connections/" + id + "/tables"); });
  }
  // The answers are read after every thread has been joined, so no further locking is needed here.
  for (auto& t : clients) t.join();
  for (const Answer& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(names_of(a.json()), (std::vector<std::string>{"Beta", "Zeta", "alpha"}));
  }
  // Looks just at the text logged since the threads began, because saving the connection may have
  // written the same line before. The loop then steps from one match to the next and counts them.
  const std::string added = log_text().substr(log_before.size());
  std::size_t loads = 0;
  for (std::size_t at = added.find(line); at != std::string::npos; at = added.find(line, at + 1)) ++loads;
  EXPECT_EQ(loads, 1u) << added;
}

// ------------------------------------------------------------ relationships

class Relations : public Explorer {
 protected:
  // customers <- orders.customer_id (a foreign key), and a loose table.
  std::string shop_with_keys() {
    db = dir.path() / "rel.sqlite";
    // The rows are chosen for the related-record tests: Ann has the orders 10 and 11, Bob has 12,
    // Cy has none, and order 13 has no customer. The notes table neither refers to another table
    // nor is referred to.
    sqlite_exec(db,
                "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
                "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), "
                "total NUMERIC);"
                "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                "INSERT INTO customers VALUES (1, 'Ann'), (2, 'Bob'), (3, 'Cy');"
                "INSERT INTO orders VALUES (10, 1, 5.5), (11, 1, 7), (12, 2, 1), (13, NULL, 2);");
    return save(sqlite_body("Rel", db));
  }
  // Counts occurrences so that a test can compare a log line's number before and after a request.
  // The log still holds the lines of earlier requests, so merely finding the text would prove
  // nothing.
  static int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// Follows the relationship cache through its life: empty, filled table by table, reused, refreshed
// after a reload and deleted. The steps build on each other, so their order cannot be changed
// freely.
TEST_F(Relations, DiscoveryFromForeignKeysCacheAndDelete) {
  const std::string id = shop_with_keys();
  const std::string base = "/api/connections/" + id;

  // Nothing discovered yet is a normal state: the answer is 200 with an empty object, plus a line
  // in the log.
  Answer empty = get(base + "/relationships");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), Json::object());
  EXPECT_NE(log_text().find("No cached relationships found for connection 'Rel'"), std::string::npos);

  Answer orders = post(base + "/discover-relationships", {{"table_name", "orders"}});
  ASSERT_EQ(orders.status, 200) << orders.body;
  EXPECT_EQ(orders.json()["table_name"], "orders");
  EXPECT_EQ(orders.json()["outgoing"]["customer_id"]["target_table"], "customers") << orders.body;
  // The loaded map follows the discovery.
  Answer after_one = get(base + "/relationships");
  ASSERT_EQ(after_one.status, 200);
  EXPECT_TRUE(after_one.json().contains("orders")) << after_one.body;

  // The foreign key is declared on orders, so seeing it from customers means looking at the other
  // tables too. Incoming links are grouped by the table they come from, each group being a list,
  // since one table can refer to another through several columns.
  Answer customers = post(base + "/discover-relationships", {{"table_name", "customers"}});
  ASSERT_EQ(customers.status, 200) << customers.body;
  ASSERT_TRUE(customers.json()["incoming"].contains("orders")) << customers.body;
  EXPECT_EQ(customers.json()["incoming"]["orders"][0]["field"], "customer_id");
  // Both tables in the file, merged.
  const Json file = Json::parse(read_file(root() / "Rel" / "relationships.json"));
  EXPECT_TRUE(file["relationships"].contains("orders")) << file.dump();
  EXPECT_TRUE(file["relationships"].contains("customers")) << file.dump();
  Answer both = get(base + "/relationships");
  EXPECT_EQ(both.json().size(), 2u) << both.body;

  // Again without force: from the file, still announced by the service.
  const int announced = count_of(log_text(), "Discovered relationships for table 'orders' in connection 'Rel'");
  // The content equals the first answer and the log line appears once more, so a result taken from
  // the cache is announced like a fresh one. The count therefore says nothing about whether the
  // database was read.
  Answer again = post(base + "/discover-relationships", {{"table_name", "orders"}, {"force_refresh", false}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json(), orders.json());
  EXPECT_EQ(count_of(log_text(), "Discovered relationships for table 'orders' in connection 'Rel'"), announced + 1);
  EXPECT_EQ(post(base + "/discover-relationships", {{"table_name", "orders"}, {"force_refresh", true}}).status, 200);

  // A connection whose tables come from its metadata cache still sees its
  // foreign keys.
  const std::string reloaded_id = id;
  // Throws away the loaded connections, which stands in for a restart. The listing request on the
  // next line brings them back from disk, so the tables now come from the metadata cache instead
  // of the database.
  api::CONNECTIONS.clear();
  (void)get("/api/connections");
  // Discovery for a table without any foreign keys succeeds as well. With force_refresh both
  // requests here bypass relationships.json, so the incoming link found for customers must have
  // been read anew.
  Answer fresh = post("/api/connections/" + reloaded_id + "/discover-relationships",
                      {{"table_name", "notes"}, {"force_refresh", true}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  Answer refreshed = post("/api/connections/" + reloaded_id + "/discover-relationships",
                          {{"table_name", "customers"}, {"force_refresh", true}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_TRUE(refreshed.json()["incoming"].contains("orders")) << refreshed.body;

  Answer deleted = del(base + "/relationships");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json(), (Json{{"message", "Relationship cache deleted for connection " + id}}));
  EXPECT_FALSE(fs::exists(root() / "Rel" / "relationships.json"));
  EXPECT_EQ(get(base + "/relationships").json(), Json::object());
  // Deleting when nothing is cached answers the same.
  EXPECT_EQ(del(base + "/relationships").status, 200);
  EXPECT_NE(log_text().find("Deleted relationship cache for connection 'Rel'"), std::string::npos);

  // Failure rows.
  Answer no_table = post(base + "/discover-relationships", {{"table_name", "Nope"}});
  EXPECT_EQ(no_table.status, 404);
  EXPECT_EQ(no_table.detail(), "Table 'Nope' not found in connection 'Rel'");
  EXPECT_NE(log_text().find("Validation error discovering relationships for table 'Nope' in connection " + id +
                            ": Table 'Nope' not found in connection 'Rel'"),
            std::string::npos);
  // The three requests are sent while the list is being built, before the first check runs. All
  // relationship routes answer 404 for an unknown connection, where the table routes answer 400;
  // the label in each pair tells which request failed.
  for (const auto& [answer, what] : {std::pair{post("/api/connections/nothere/discover-relationships",
                                                    {{"table_name", "orders"}}), "discover"},
                                     std::pair{get("/api/connections/nothere/relationships"), "get"},
                                     std::pair{del("/api/connections/nothere/relationships"), "delete"}}) {
    EXPECT_EQ(answer.status, 404) << what;
    EXPECT_EQ(answer.detail(), "Connection nothere not found.") << what;
  }
  // An empty table name counts as malformed, with 422, while a name that just does not exist
  // reaches the lookup and gives the 404 above.
  EXPECT_EQ(post(base + "/discover-relationships", {{"table_name", ""}}).status, 422);
  EXPECT_EQ(post(base + "/discover-relationships", Json::object()).status, 422);
  EXPECT_EQ(post(base + "/discover-relationships", {{"table_name", "orders"}, {"force_refresh", "maybe"}}).status, 422);
}

// With the metadata cache switched off, discovery still answers, but it leaves neither a file nor
// anything for the relationships route to return afterwards. The flag is set on the live object,
// so it applies to the very next request.
TEST_F(Relations, DisabledMetadataCacheWritesNoFile) {
  const std::string id = shop_with_keys();
  auto connection = adaptors::find_loaded_connection(id);
  ASSERT_TRUE(connection);
  connection->metadata_cache_enabled = false;
  Answer found = post("/api/connections/" + id + "/discover-relationships", {{"table_name", "orders"}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_FALSE(fs::exists(root() / "Rel" / "relationships.json"));
  EXPECT_EQ(get("/api/connections/" + id + "/relationships").json(), Json::object());
}

// Marks `field` of `table` as a reference (or list) to `target` through the
// save-table route, as the table editor does.
void make_reference(const std::string& base, const std::string& table, const std::string& field,
                    const std::string& target, bool list) {
  Answer got = ConnectionsApi::get(base + "/tables/" + table);
  ASSERT_EQ(got.status, 200) << got.body;
  // The whole table is read, changed in one field and sent back, because saving replaces the
  // table: a body with just the changed field would lose the others. The reference f below points
  // into this copy, so editing it edits what is saved.
  Json t = got.json();
  ASSERT_TRUE(t["fields"].contains(field)) << got.body;
  Json& f = t["fields"][field];
  f["type_name"] = list ? "List" : "Reference";
  f["reference_to"] = target;
  // Names the key in the same save, since the query route addresses a record of this table by the
  // id in its path.
  t["primary_key_field_name"] = "id";
  Answer saved = ConnectionsApi::post(base + "/save-table", t);
  ASSERT_EQ(saved.status, 200) << saved.body;
}

// Follows the link between orders and customers in both directions. Outgoing starts at the record
// that holds the reference, incoming at the one referred to, and in that case source_table says
// where the referring records are.
TEST_F(Relations, RelatedRecordsOnSqlite) {
  const std::string id = shop_with_keys();
  const std::string base = "/api/connections/" + id;
  make_reference(base, "orders", "customer_id", "customers", false);
  const auto query = [&](const std::string& table, const std::string& record, const Json& body) {
    return post(base + "/relationships/" + table + "/" + record + "/query", body);
  };

  // Order 10 holds customer_id 1, which leads to Ann. Neither offset nor limit is sent, so the 0
  // and 10 in the answer are the defaults.
  Answer customer = query("orders", "10", {{"field_name", "customer_id"}, {"relationship_type", "outgoing"}});
  ASSERT_EQ(customer.status, 200) << customer.body;
  EXPECT_EQ(customer.json()["total_count"], 1);
  EXPECT_EQ(customer.json()["offset"], 0);
  EXPECT_EQ(customer.json()["limit"], 10);
  ASSERT_EQ(customer.json()["records"].size(), 1u);
  EXPECT_EQ(customer.json()["records"][0]["name"], "Ann");

  // Incoming: Ann's orders, paged; the totals are sent as text.
  const Json incoming = {{"field_name", "customer_id"}, {"relationship_type", "incoming"}, {"source_table", "orders"},
                         {"limit", 1}};
  Answer first = query("customers", "1", incoming);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["total_count"], 2);
  ASSERT_EQ(first.json()["records"].size(), 1u);
  // Asks for the second of Ann's two orders by changing just the offset. The ids of both pages are
  // compared with each other and not with 10 and 11, as the order of the records is not laid down.
  Json second_body = incoming;
  second_body["offset"] = 1;
  Answer second = query("customers", "1", second_body);
  ASSERT_EQ(second.json()["records"].size(), 1u);
  EXPECT_NE(first.json()["records"][0]["id"], second.json()["records"][0]["id"]);
  // Nobody refers to Cy: the empty page.
  Answer none = query("customers", "3", incoming);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json()["total_count"], 0);
  EXPECT_TRUE(none.json()["records"].empty());

  // A null reference answers the empty page, even for a name that is no field.
  Answer null_key = query("orders", "13", {{"field_name", "customer_id"}, {"relationship_type", "outgoing"}});
  ASSERT_EQ(null_key.status, 200) << null_key.body;
  EXPECT_EQ(null_key.json()["total_count"], 0);
  EXPECT_TRUE(null_key.json()["records"].empty());
  // Order 13 has no field ghost, and a missing value is treated like a null reference, so the
  // answer is an empty page and not an error. The limit of 3 is still echoed.
  Answer no_field = query("orders", "13", {{"field_name", "ghost"}, {"relationship_type", "outgoing"}, {"limit", 3}});
  EXPECT_EQ(no_field.status, 200);
  EXPECT_EQ(no_field.json()["limit"], 3);

  // Status table; a detail ending in ": " is a prefix.
  struct Row {
    std::string table, record;
    Json body;
    int status;
    std::string detail;
  };
  // The field total exists but refers to nothing, so it is refused, unlike the missing field
  // ghost. An empty source_table is handled like one that was left out, and a source_table that is
  // unknown is a 404, as is an unknown table in the path.
  const std::vector<Row> rows = {
      {"orders", "99", {{"field_name", "customer_id"}, {"relationship_type", "outgoing"}}, 400,
       "Source record not found: orders/99"},
      {"orders", "10", {{"field_name", "total"}, {"relationship_type", "outgoing"}}, 400,
       "Field total is not a reference or list field"},
      {"customers", "1", {{"field_name", "customer_id"}, {"relationship_type", "incoming"}}, 400,
       "source_table is required for incoming relationships"},
      {"customers", "1", {{"field_name", "customer_id"}, {"relationship_type", "incoming"}, {"source_table", ""}}, 400,
       "source_table is required for incoming relationships"},
      {"customers", "1", {{"field_name", "customer_id"}, {"relationship_type", "incoming"}, {"source_table", "gone"}},
       404, "Source table gone not found"},
      {"customers", "1", {{"field_name", "nope"}, {"relationship_type", "incoming"}, {"source_table", "orders"}}, 400,
       "Error extracting relationship records: "},
      {"Nope", "1", {{"field_name", "x"}, {"relationship_type", "outgoing"}}, 404,
       "Table Nope not found on connection Rel."},
  };
  for (const Row& row : rows) {
    Answer a = query(row.table, row.record, row.body);
    EXPECT_EQ(a.status, row.status) << row.body.dump() << " " << a.body;
    if (row.detail.ends_with(": ")) {
      EXPECT_EQ(a.detail().rfind(row.detail, 0), 0u) << a.body;
    } else {
      EXPECT_EQ(a.detail(), row.detail) << row.body.dump();
    }
  }
  Answer unknown = post("/api/connections/nothere/relationships/orders/10/query",
                        {{"field_name", "customer_id"}, {"relationship_type", "outgoing"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.detail(), "Connection nothere not found.");
  EXPECT_NE(log_text().find("Validation error querying relationship records: Connection nothere not found."),
            std::string::npos);
  for (const Json& body : {Json{{"field_name", "x"}, {"relationship_type", "Outgoing"}},
                           Json{{"field_name", "x"}, {"relationship_type", "outgoing"}, {"limit", 0}},
                           Json{{"field_name", "x"}, {"relationship_type", "outgoing"}, {"limit", 101}},
                           Json{{"field_name", "x"}, {"relationship_type", "outgoing"}, {"offset", -1}},
                           Json{{"relationship_type", "outgoing"}}}) {
    // The bodies are a relationship type in the wrong case, a limit of 0, a limit of 101, an
    // offset of -1 and a missing field_name. The limit of 100 is accepted below, so its range here
    // is 1 to 100, narrower than the 1000 of query-data.
    EXPECT_EQ(query("orders", "10", body).status, 422) << body.dump();
  }
  EXPECT_EQ(query("orders", "10", {{"field_name", "customer_id"}, {"relationship_type", "outgoing"}, {"limit", 100}})
                .status,
            200);
}

// A list field on a CSV folder: three identifiers paged two at a time, null
// elements skipped, an empty list, and an integer key matched by its text.
TEST_F(Relations, RelatedRecordsThroughAListOnCsv) {
  const fs::path folder = dir.path() / "csv";
  write_file(folder / "products.csv", "id,name\n1,Pen\n2,Ink\n3,Pad\n4,Cap\n");
  // The lists are JSON text in a quoted cell, since their commas would otherwise split the row.
  // Basket 1 holds three products, basket 2 none, and basket 3 one product and a null; the owner
  // of basket 1 is product 4.
  write_file(folder / "baskets.csv", "id,items,owner\n1,\"[1, 2, 3]\",4\n2,[],\n3,\"[2, null]\",1\n");
  const std::string id = save(csv_body("Files", folder));
  const std::string base = "/api/connections/" + id;
  ASSERT_EQ(get(base + "/tables").status, 200);
  key_on_id(id, "products");
  // The flag makes items a list of references and owner a single one, both to products. The two
  // calls save the same table one after the other, which works because each starts from the table
  // as it is then stored.
  make_reference(base, "baskets", "items", "products", true);
  make_reference(base, "baskets", "owner", "products", false);
  const auto query = [&](const std::string& record, const Json& body) {
    return post(base + "/relationships/baskets/" + record + "/query", body);
  };
  Answer page = query("1", {{"field_name", "items"}, {"relationship_type", "outgoing"}, {"limit", 2}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["total_count"], 3);
  EXPECT_EQ(page.json()["records"].size(), 2u);
  // The list [1, 2, 3] at offset 2 leaves one identifier, and total_count stays at 3, the length
  // of the list and not of the page.
  Answer rest = query("1", {{"field_name", "items"}, {"relationship_type", "outgoing"}, {"limit", 2}, {"offset", 2}});
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(rest.json()["total_count"], 3);
  ASSERT_EQ(rest.json()["records"].size(), 1u);

  // The cell [2, null] yields the single product Ink: the null does not produce an empty record.
  Answer nulls = query("3", {{"field_name", "items"}, {"relationship_type", "outgoing"}});
  ASSERT_EQ(nulls.status, 200) << nulls.body;
  ASSERT_EQ(nulls.json()["records"].size(), 1u);
  EXPECT_EQ(nulls.json()["records"][0]["name"], "Ink");
  Answer empty = query("2", {{"field_name", "items"}, {"relationship_type", "outgoing"}});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json()["total_count"], 0);

  Answer owner = query("1", {{"field_name", "owner"}, {"relationship_type", "outgoing"}});
  ASSERT_EQ(owner.status, 200) << owner.body;
  ASSERT_EQ(owner.json()["records"].size(), 1u);
  EXPECT_EQ(owner.json()["records"][0]["name"], "Cap");
}

// ------------------------------------------------------------- attachments

TEST_F(Relations, CsvAttachmentsListAndDownload) {
  const fs::path folder = dir.path() / "csv";
  // Files are kept under attachments, then the table's name, then the record's id. The index
  // written below points to them by their full path.
  const fs::path files = folder / "attachments" / "people" / "1";
  write_file(folder / "people.csv", "id,name\n1,Ann\n2,Bob\n");
  const std::string odd = "r\xC3\xA9sum\xC3\xA9 \"final\".txt";
  write_file(files / "a.txt", "first");
  // Stored under another file name but listed as a.txt too, so that one record has two attachments
  // of the same name with different content.
  write_file(files / "a-again.txt", "second");
  write_file(files / "odd.txt", "odd");
  write_file(files / "empty.bin", "");
  write_file(dir.path() / "secret.txt", "TOP-SECRET");
  // Makes one index line for record 1 of people. The name goes in as it is, so a caller has to
  // double any quotes in it first, as done just below. The size is written as 5 for all files,
  // whatever their content.
  const auto row = [](const std::string& name, const fs::path& path) {
    return "people,1,\"" + std::string(name) + "\",text/plain,5,\"" + path.string() + "\"\n";
  };
  std::string escaped_odd;
  for (const char ch : odd) {
    if (ch == '"') escaped_odd += "\"\"";
    else escaped_odd += ch;
  }
  // Six rows for record 1: the doubled a.txt, the name with quotes and accents, an empty file
  // without a type, a file outside the attachments folder and a name with capitals. The listing
  // returns all six; whether a file may be served is decided at the download.
  write_file(folder / "attachments.csv",
             "table_name,entry_id,file_name,file_type,file_size,file_path\n" + row("a.txt", files / "a.txt") +
                 row("a.txt", files / "a-again.txt") + row(escaped_odd, files / "odd.txt") +
                 "people,1,empty.bin,,0,\"" + (files / "empty.bin").string() + "\"\n" +
                 row("outside.txt", dir.path() / "secret.txt") + row("Upper.TXT", files / "a.txt"));
  const std::string id = save(csv_body("Files", folder));
  key_on_id(id, "people");
  const std::string base = "/api/connections/" + id + "/records/people/";

  Answer listed = get(base + "1/attachments");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 6u) << listed.body;
  const Json first = listed.json()[0];
  // Comparing the dumped text is stricter than comparing the values: a size of 5.0 would be equal
  // to 5 as a JSON value but not as text.
  EXPECT_EQ(first.dump(), Json({{"record_id", nullptr}, {"file_name", "a.txt"}, {"file_type", "text/plain"},
                                {"file_size", 5}, {"url", (files / "a.txt").string()}, {"schema_version", 1}})
                              .dump());
  Answer none = get(base + "2/attachments");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json(), Json::array());

  // Of two with one name the first is taken; the header names the stored file.
  Answer a = get(base + "1/attachments/a.txt/download");
  ASSERT_EQ(a.status, 200) << a.body;
  // The content tells the two files named a.txt apart: "second" would mean that the later row had
  // won.
  EXPECT_EQ(a.body, "first");
  EXPECT_EQ(a.headers.find("Content-Disposition")->second, "attachment; filename=\"a.txt\"");
  EXPECT_EQ(a.headers.find("Content-Type")->second.rfind("text/plain", 0), 0u);

  // Quotes and non-Latin letters never reach the header raw.
  const std::string encoded_odd = url_encode(odd);
  // Asked for by its listed name, percent-encoded in the path, while the file on disk is called
  // odd.txt. The header uses the name on disk, so here it needs no special encoding.
  Answer odd_file = get(base + "1/attachments/" + encoded_odd + "/download");
  ASSERT_EQ(odd_file.status, 200) << odd_file.body;
  EXPECT_EQ(odd_file.body, "odd");
  const std::string disposition = odd_file.headers.find("Content-Disposition")->second;
  EXPECT_EQ(disposition, "attachment; filename=\"odd.txt\"");  // the stored file's own name

  // An empty file is a successful download with an empty body, not a missing attachment, even
  // though its row has no type either.
  Answer empty = get(base + "1/attachments/empty.bin/download");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(empty.body.empty());

  // Exact names only.
  for (const std::string name : {"A.TXT", "a.txt%20", "upper.txt"}) {
    // The names differ from listed ones just by case or by a trailing space, which %20 stands for.
    // None may match, so names are compared without folding or trimming.
    Answer miss = get(base + "1/attachments/" + name + "/download");
    EXPECT_EQ(miss.status, 404) << name;
    EXPECT_EQ(miss.detail().rfind("Error downloading attachment: Attachment '", 0), 0u) << miss.body;
  }
  Answer nothing = get(base + "2/attachments/a.txt/download");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.detail(), "Error downloading attachment: Attachment 'a.txt' not found for record 2");

  // A stored path outside the connection's attachments folder is refused.
  Answer outside = get(base + "1/attachments/outside.txt/download");
  EXPECT_EQ(outside.status, 404) << outside.body;
  // The refusal must not quote the file either, so the whole body is searched for its content and
  // not just the status checked.
  EXPECT_EQ(outside.body.find("TOP-SECRET"), std::string::npos);

  Answer no_table = get("/api/connections/" + id + "/records/Nope/1/attachments");
  EXPECT_EQ(no_table.status, 404);
  EXPECT_EQ(no_table.detail(), "Table Nope not found on connection Files.");
  Answer no_connection = get("/api/connections/nothere/records/people/1/attachments");
  EXPECT_EQ(no_connection.status, 404);
  EXPECT_EQ(no_connection.detail(), "Connection nothere not found.");
  Answer no_connection_download = get("/api/connections/nothere/records/people/1/attachments/a.txt/download");
  EXPECT_EQ(no_connection_download.status, 404);
}

// A database without an attachment table is a 404 whose message names the connection. The log line
// adds the record and the table, which the answer leaves out.
TEST_F(Relations, SqliteWithoutAttachmentTable) {
  const std::string id = shop_with_keys();
  Answer listed = get("/api/connections/" + id + "/records/customers/1/attachments");
  EXPECT_EQ(listed.status, 404);
  EXPECT_EQ(listed.detail(), "Error getting attachments: No attachment table exists on database 'Rel'.");
  EXPECT_NE(log_text().find("Error getting attachments for record 1 in table customers: "), std::string::npos);
}

// Foreign keys, related records and stored attachments on a server
// database; the attachment table is the connection's own, named per run.
void server_relations(const std::string& address, const std::string& db_type) {
  namespace db = adaptors::database;
  const db::DbUrl url = db::DbUrl::parse(address);
  const std::string suffix = std::to_string(::getpid());
  const std::string people = "vx_rp_" + suffix, orders = "vx_ro_" + suffix, files = "vx_ra_" + suffix;
  db::DbUrl session_url = url;
  if (db_type == "MARIADB") session_url.drivername = "mariadb+asyncmy";
  auto session = db::open_session(session_url);
  // The orders table comes first because its foreign key refers to people, and the server refuses
  // to drop a table that is still referred to. The clean-up at the end keeps the same order.
  for (const auto& t : {orders, people, files}) session->exec("DROP TABLE IF EXISTS " + t);
  session->exec("CREATE TABLE " + people + " (id INTEGER PRIMARY KEY, name VARCHAR(50), price NUMERIC(10,2))");
  session->exec("CREATE TABLE " + orders + " (id INTEGER PRIMARY KEY, person_id INTEGER, "
                "FOREIGN KEY (person_id) REFERENCES " + people + " (id))");
  // This table has both a path and a base64 column for the content. The rows inserted further down
  // leave the path null and carry the file itself in base64_data.
  session->exec("CREATE TABLE " + files + " (vexilon_id VARCHAR(32) PRIMARY KEY, entry_id VARCHAR(128), "
                "table_name VARCHAR(128), file_name VARCHAR(512), file_size INTEGER, file_type VARCHAR(128), "
                "file_path VARCHAR(1024), base64_data TEXT)");
  session->exec("INSERT INTO " + people + " VALUES (1, 'Ann', 12.50), (2, 'Bob', 3.00)");
  session->exec("INSERT INTO " + orders + " VALUES (10, 1), (11, 1), (12, 2)");
  if (session->in_transaction()) session->commit();

  Answer saved = ConnectionsApi::post("/api/connections/save", server_body(url, db_type));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string base = "/api/connections/" + saved.json()["id"].get<std::string>();
  Answer listed = ConnectionsApi::get(base + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::string people_name, orders_name;
  for (const auto& t : listed.json()) {
    // Takes each table's name as the server lists it, with or without a schema, for use in the
    // requests and, in the case of people, in the attachment rows.
    const std::string n = t["name"];
    if (n == people || n.ends_with("." + people)) people_name = n;
    if (n == orders || n.ends_with("." + orders)) orders_name = n;
  }
  ASSERT_FALSE(people_name.empty() || orders_name.empty()) << listed.body.substr(0, 500);
  // The kind's attachment table under a name of this run, so parallel runs
  // never share one.
  std::string files_name;
  for (const auto& t : listed.json()) {
    const std::string n = t["name"];
    if (n == files || n.ends_with("." + files)) files_name = n;
  }
  ASSERT_FALSE(files_name.empty()) << listed.body.substr(0, 500);
  // Fetches the object the server is using and casts it to the database type, which has the
  // setting for the attachment table. Changing it here affects the requests that follow; the
  // ASSERT catches a connection of another type, for which the cast gives null.
  auto live = std::dynamic_pointer_cast<db::DatabaseConnection>(
      adaptors::find_loaded_connection(saved.json()["id"].get<std::string>()));
  ASSERT_TRUE(live);
  live->attachment_table_name = files_name;
  // Each attachment row holds its file's content as base64: "first" is
  // "Zmlyc3Q=", "odd" is "b2Rk".
  const std::string odd = "r\xC3\xA9sum\xC3\xA9 \"final\".txt";
  const std::string broken = "two\r\nlines.txt";
  // These rows are inserted now and not with the others, because table_name has to hold people's
  // name as listed, which was not known before. The second and third rows have no file_type.
  session->exec("INSERT INTO " + files + " VALUES ('a1', '1', '" + people_name + "', 'a.txt', 5, 'text/plain', "
                "NULL, 'Zmlyc3Q='), ('a2', '1', '" + people_name + "', '" + odd + "', 3, NULL, NULL, 'b2Rk'), "
                "('a3', '1', '" + people_name + "', '" + broken + "', 3, NULL, NULL, 'b2Rk')");
  if (session->in_transaction()) session->commit();

  // Relationships from the foreign key.
  Answer discovered = ConnectionsApi::post(base + "/discover-relationships", {{"table_name", people_name}});
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  ASSERT_EQ(discovered.json()["incoming"].size(), 1u) << discovered.body;
  // The key may carry a schema, so it is read from the answer instead of being assumed. Taking the
  // first entry is allowed because the size was checked to be 1.
  const std::string referring = discovered.json()["incoming"].begin().key();
  EXPECT_TRUE(referring == orders || referring.ends_with("." + orders)) << discovered.body;
  EXPECT_EQ(discovered.json()["incoming"][referring][0]["field"], "person_id");

  // Ann's orders, and the prices of a related record as text.
  Answer related = ConnectionsApi::post(base + "/relationships/" + people_name + "/1/query",
                                        {{"field_name", "person_id"}, {"relationship_type", "incoming"},
                                         {"source_table", orders_name}, {"limit", 1}});
  // Ann has the orders 10 and 11, so a limit of 1 gives one record and a total of 2. The foreign
  // key is enough here; no field was marked as a reference through save-table.
  ASSERT_EQ(related.status, 200) << related.body;
  EXPECT_EQ(related.json()["total_count"], 2);
  EXPECT_EQ(related.json()["records"].size(), 1u);
  Answer page = ConnectionsApi::post(base + "/query-data", {{"table_name", people_name}, {"limit", 5}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["records"][0]["price"], "12.50");

  Answer attachments = ConnectionsApi::get(base + "/records/" + people_name + "/1/attachments");
  ASSERT_EQ(attachments.status, 200) << attachments.body;
  ASSERT_EQ(attachments.json().size(), 3u) << attachments.body;
  EXPECT_EQ(attachments.json()[1]["file_name"], odd);
  EXPECT_EQ(attachments.json()[2]["file_name"], broken);
  Answer a = ConnectionsApi::get(base + "/records/" + people_name + "/1/attachments/a.txt/download");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "first");
  // The path spells the name out by hand: %C3%A9 is the accented e, %20 the space and %22 the
  // double quote. Finding the row requires the decoded text to equal the stored name exactly.
  Answer o = ConnectionsApi::get(base + "/records/" + people_name + "/1/attachments/"
                                 "r%C3%A9sum%C3%A9%20%22final%22.txt/download");
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(o.body, "odd");
  // The name travels percent-encoded in the extended form (the test client
  // decodes header values as it reads them).
  EXPECT_EQ(o.headers.find("Content-Disposition")->second, "attachment; filename*=utf-8''" + odd);
  EXPECT_EQ(o.headers.find("Content-Type")->second.rfind("text/plain", 0), 0u);  // guessed from the name
  // A line break cannot travel in a request path: refused, never written
  // into a header.
  Answer b = ConnectionsApi::get(base + "/records/" + people_name + "/1/attachments/two%0D%0Alines.txt/download");
  EXPECT_NE(b.status, 200) << b.body;
  Answer none = ConnectionsApi::get(base + "/records/" + people_name + "/2/attachments");
  EXPECT_EQ(none.json(), Json::array());

  // Referring table first, as in the set-up. The commit after it is needed for the drop to last
  // when the session has a transaction open.
  for (const auto& t : {orders, people, files}) session->exec("DROP TABLE " + t);
  if (session->in_transaction()) session->commit();
}

// A name of printable ASCII without a quote or backslash travels plainly
// quoted; any other in the percent-encoded form.
TEST_F(Relations, AttachmentNamesInTheDownloadHeader) {
  const fs::path folder = dir.path() / "csv";
  const fs::path files = folder / "attachments" / "people" / "1";
  write_file(folder / "people.csv", "id,name\n1,Ann\n");
  struct Case {
    std::string name;
    // Whether the name fits the simple quoted form. The second case shows that a plus sign,
    // brackets and a tilde do not force the encoded form; a double quote or a letter outside ASCII
    // does.
    bool plain;
  } cases[] = {{"my file.txt", true}, {"a+b (1)~.txt", true}, {"say \"hi\".txt", false},
               {"caf\xC3\xA9.txt", false}};
  std::string index = "table_name,entry_id,file_name,file_type,file_size,file_path\n";
  for (const Case& c : cases) {
    // Each file contains its own name, so the body of a download shows which file was served.
    write_file(files / c.name, c.name);
    std::string quoted;
    // The name is part of the path, so both cells need their quotes doubled: say "hi".txt is
    // written as say ""hi"".txt inside the quoted cell. Left single, the quotes would end the cell
    // early.
    for (const char ch : (files / c.name).string()) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    std::string listed;
    for (const char ch : c.name) listed += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    index += "people,1,\"" + listed + "\",text/plain,1,\"" + quoted + "\"\n";
  }
  write_file(folder / "attachments.csv", index);
  const std::string id = save(csv_body("Files", folder));
  key_on_id(id, "people");
  for (const Case& c : cases) {
    Answer a = get("/api/connections/" + id + "/records/people/1/attachments/" + url_encode(c.name) + "/download");
    ASSERT_EQ(a.status, 200) << c.name << " " << a.body;
    EXPECT_EQ(a.body, c.name);
    const std::string disposition = a.headers.find("Content-Disposition")->second;
    if (c.plain) {
      EXPECT_EQ(disposition, "attachment; filename=\"" + c.name + "\"");
    } else {
      // Just the start of the header is compared, which is enough to tell the extended form from
      // the plain quoted one.
      EXPECT_EQ(disposition.rfind("attachment; filename*=utf-8''", 0), 0u) << disposition;
    }
  }
}

// Runs the shared relation and attachment checks on PostgreSQL, with tables made for this process.
TEST_F(Explorer, PostgresRelationsAndAttachments) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  server_relations(address, "POSTGRESQL");
}

TEST_F(Explorer, MariaDbRelationsAndAttachments) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  server_relations(address, "MARIADB");
}

// The limit is inclusive: 3 characters with a limit of 3 stay whole, and 4 are cut to 3 plus the
// note with the old length. The result can be longer than the input, because the note is not
// counted in the limit. Empty text comes back empty.
TEST(ExplorerSerialisation, TruncateString) {
  EXPECT_EQ(api::truncate_string("abc", 3), "abc");
  EXPECT_EQ(api::truncate_string("abcd", 3), "abc\xE2\x80\xA6[truncated, original length: 4]");
  EXPECT_EQ(api::truncate_string("", 1), "");
}

}  // namespace
}  // namespace vx::test
