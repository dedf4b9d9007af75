// The connections API over HTTP: life cycle, listing, failure rows and
// request validation, with SQLite, PostgreSQL, MariaDB and CSV connections.
#include <fstream>
#include <functional>

#include "backend/adaptors/database/url.hpp"
#include "connections_fixture.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Shared by the save and test-temporary requests, which take the same body. It sets no db_type, so
// the callers that need one add it at the top level afterwards. It checks nothing, which lets
// RequestValidation pass a type such as "FTPConnection" through it.
Json create_body(const std::string& type, const std::string& adaptor_id, const std::string& name, Json details) {
  return Json{{"type", type}, {"adaptor_id", adaptor_id}, {"name", name}, {"connection_details", std::move(details)}};
}

// The kind goes beside connection_details, not inside it. The file need not exist yet:
// SqliteLifeCycle saves with a path it has not created and still expects a valid connection.
Json sqlite_body(const std::string& name, const fs::path& file) {
  Json body = create_body("DatabaseConnection", "database", name, {{"file_path", file.string()}});
  body["db_type"] = "SQLITE";
  return body;
}

Json csv_body(const std::string& name, const fs::path& folder) {
  return create_body("CSVConnection", "csv", name, {{"path", folder.string()}});
}

// host/port/username/password/database of a service address.
Json server_details(const std::string& address, const std::optional<std::string>& password = std::nullopt) {
  const auto url = adaptors::database::DbUrl::parse(address);
  return Json{{"host", url.host.value_or("")},
              {"port", url.port.value_or(0)},
              {"username", url.username.value_or("")},
              {"password", password.value_or(url.password.value_or(""))},
              {"database", url.database.value_or("")}};
}

// The update body that sends a light model back unchanged.
Json update_body(const Json& light) {
  // The details are copied as the light model shows them, so a masked secret travels as
  // "***REDACTED***" and asks the update to keep the stored value. The light model is const, so
  // each key read here has to be present in it.
  Json body = {{"id", light["id"]},
               {"name", light["name"]},
               {"connection_details", light["connection_details"]},
               {"max_threads", light["max_threads"]},
               {"metadata_cache_enabled", light["metadata_cache_enabled"]}};
  // A null db_type is left out of the body altogether instead of being sent as null.
  if (!light["db_type"].is_null()) body["db_type"] = light["db_type"];
  return body;
}

// Keeps the order of the list, so comparing the result with a vector checks the sort order as well
// as the names.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["name"].get<std::string>());
  return out;
}

// The steps build on each other: one id is followed through save, listing, test, rename, change of
// details and delete, and each step expects the files the step before it left. Moving a block
// changes what the later checks see.
TEST_F(ConnectionsApi, SqliteLifeCycle) {
  const fs::path db = dir.path() / "life.sqlite";
  Answer saved = post("/api/connections/save", sqlite_body("Life", db));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json light = saved.json();
  const std::string id = light["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(light["valid"], true);
  EXPECT_EQ(light["db_type"], "SQLITE");
  EXPECT_EQ(light["server"], db.string());
  EXPECT_EQ(light["redirect_localhost"], false);
  // The folder carries the connection's name, not its id, which is why a rename has to move files
  // on disk.
  EXPECT_TRUE(fs::exists(root() / "Life" / "connection.json"));

  // Listed from the registry; tested once, then the outcome is reused.
  Answer listed = get("/api/connections");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(names_of(listed.json()["connections"]), std::vector<std::string>{"Life"});
  EXPECT_TRUE(listed.json()["invalid_connections"].empty());
  EXPECT_FALSE(listed.json()["adaptors"].empty());
  Answer again = post("/api/connections/" + id + "/test");
  EXPECT_EQ(again.status, 200);
  // The status alone would be the same for a fresh test. This log line is the evidence that the
  // earlier outcome was reused.
  EXPECT_NE(log_text().find("Connection 'Life (" + id + ")' already tested with result: True"), std::string::npos);
  // The file has to go first, because a folder cannot be created where a file has that name. The
  // request then needs force_fetch=true, as a plain test would answer with the remembered success.
  // A failed test is still a 200, with the outcome in "valid".
  fs::remove(db);
  fs::create_directories(db);  // a folder is no database: a fresh test fails
  Answer forced = post("/api/connections/" + id + "/test?force_fetch=true");
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(forced.json()["valid"], false);
  // Frees the path again. The rename below still sends this file_path, and a folder left there
  // would keep the database from opening.
  fs::remove(db);

  // Rename: only cache.json travels (tables loaded, caching on).
  write_file(root() / "Life" / "cache.json", R"({"tables": {}})");
  // Written only to be left behind: after the rename cache.json must be in the new folder and this
  // file must not.
  write_file(root() / "Life" / "relationships.json", "{}");
  ASSERT_EQ(post("/api/connections/" + id + "/load-table-cache").status, 200);
  Json body = update_body(light);
  body["name"] = "Life 2.0";
  // The id in the path is a dummy. The update finds its connection by the id in the body, and
  // other tests send "x" or "a" here for the same reason.
  Answer updated = put("/api/connections/ignored/update", body);
  ASSERT_EQ(updated.status, 200) << updated.body;
  // An update answers with the encrypted details and not the readable ones, so later bodies are
  // still built from the light model that the save returned.
  EXPECT_FALSE(updated.json().contains("connection_details"));
  EXPECT_TRUE(updated.json().contains("encrypted_connection_details"));
  EXPECT_FALSE(fs::exists(root() / "Life"));
  EXPECT_TRUE(fs::exists(root() / "Life 2.0" / "connection.json"));
  EXPECT_TRUE(fs::exists(root() / "Life 2.0" / "cache.json"));
  EXPECT_FALSE(fs::exists(root() / "Life 2.0" / "relationships.json"));

  // A name with a dot survives a restart: folders are taken whole.
  Answer reloaded = get("/api/connections?force_fetch=true");
  // Were the folder's name handled like a file name with an extension, "Life 2.0" would be cut to
  // "Life 2" and the connection would be lost or renamed on reload.
  EXPECT_EQ(names_of(reloaded.json()["connections"]), std::vector<std::string>{"Life 2.0"});
  EXPECT_TRUE(reloaded.json()["invalid_connections"].empty());

  // New details drop both caches.
  write_file(root() / "Life 2.0" / "relationships.json", "{}");
  body["name"] = "Life 2.0";
  // The name stays as it is, so this update is no rename, and a connection may keep its own name
  // without a conflict. The changed file_path is the only reason for the caches to go, including
  // the cache.json that survived the rename.
  body["connection_details"]["file_path"] = (dir.path() / "other.sqlite").string();
  ASSERT_EQ(put("/api/connections/x/update", body).status, 200);
  EXPECT_FALSE(fs::exists(root() / "Life 2.0" / "cache.json"));
  EXPECT_FALSE(fs::exists(root() / "Life 2.0" / "relationships.json"));

  Answer deleted = del("/api/connections/" + id + "/delete");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "null");
  EXPECT_FALSE(fs::exists(root() / "Life 2.0"));
  // A second delete is an error and not a silent success. It answers 400 with the id both in the
  // prefix and in the inner message.
  Answer twice = del("/api/connections/" + id + "/delete");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.detail(), "Error deleting connection " + id + ": Connection " + id + " not found.");
}

// After a restart nothing has listed the connections yet: each route that
// takes a connection's id still finds the stored connection, as a listing
// would show it.
TEST_F(ConnectionsApi, AStoredConnectionIsFoundByItsIdBeforeAnyListing) {
  fs::create_directories(dir.path() / "csv");
  write_file(dir.path() / "csv" / "people.csv", "id,name\n1,Ada\n");
  const Json light = post("/api/connections/save", csv_body("Kept", dir.path() / "csv")).json();
  const std::string id = light["id"];
  // The request is held as a function so that it is sent inside the loop, after the registries are
  // cleared. Storing an Answer would send all the requests while the table is being built, with
  // the connection still in memory.
  struct Case {
    std::string route;
    std::function<Answer()> send;
  };
  // Delete has to stay last, since it removes the stored connection that the other two routes look
  // up.
  const std::vector<Case> cases = {
      {"update", [&] { return put("/api/connections/" + id + "/update", update_body(light)); }},
      {"test", [&] { return post("/api/connections/" + id + "/test"); }},
      {"delete", [&] { return del("/api/connections/" + id + "/delete"); }},
  };
  for (const Case& c : cases) {
    // Both registries are globals of the process, and the request of the case before may have
    // filled them again. Clearing them per case makes each route find the connection on disk by
    // itself.
    api::CONNECTIONS.clear();  // as a new process starts
    api::ADAPTORS.clear();
    const Answer a = c.send();
    EXPECT_EQ(a.status, 200) << c.route << ": " << a.body;
  }
}

TEST_F(ConnectionsApi, UpdateRefusesConflictsAndChangesNothingOnFailure) {
  const Json a = post("/api/connections/save", sqlite_body("A", dir.path() / "a.sqlite")).json();
  ASSERT_EQ(post("/api/connections/save", sqlite_body("B", dir.path() / "b.sqlite")).status, 200);
  // A folder without a connection.json belongs to no connection, so this name is taken on disk
  // only. It checks that a conflict is looked for there and not just among the registered names.
  fs::create_directories(root() / "Stray");
  // The whole text of the file is kept, so that even a rewrite with a small difference counts as a
  // change after a refused update.
  const std::string before = read_file(root() / "A" / "connection.json");

  struct Case {
    std::string what;
    Json body;
    std::string detail_part;
  };
  Json onto_b = update_body(a);
  onto_b["name"] = "B";
  Json onto_folder = update_body(a);
  onto_folder["name"] = "Stray";
  Json bad_name = update_body(a);
  bad_name["name"] = "x/y";
  Json control_name = update_body(a);
  control_name["name"] = "Renamed\tagain";
  Json no_kind = update_body(a);
  // The cases that fail for a reason other than their name ask for the free name "Renamed". If the
  // update moved or created the folder before it found the error, the check for that folder in the
  // loop would show it.
  no_kind["name"] = "Renamed";
  no_kind.erase("db_type");
  Json unknown_mask = update_body(a);
  unknown_mask["name"] = "Renamed";
  // The details of a SQLite connection hold only file_path, so this mask stands for no stored
  // value and has to be refused instead of being saved as a literal password.
  unknown_mask["connection_details"]["password"] = "***REDACTED***";
  for (const auto& c : std::vector<Case>{{"another connection's name", onto_b, "already exists"},
                                         {"an existing folder", onto_folder, "already exists"},
                                         {"a path", bad_name, "cannot be used as a folder name"},
                                         {"a control character", control_name, "cannot be used as a folder name"},
                                         {"no db_type", no_kind, "db_type"},
                                         {"a mask for a missing key", unknown_mask, "No stored value to keep"}}) {
    Answer r = put("/api/connections/" + a["id"].get<std::string>() + "/update", c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_NE(r.detail().find(c.detail_part), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(read_file(root() / "A" / "connection.json"), before) << c.what;
    EXPECT_FALSE(fs::exists(root() / "Renamed")) << c.what;
  }
  const Json list = get("/api/connections").json();
  // The extra parentheses keep the comma between "A" and "B" from splitting the macro's arguments,
  // because the preprocessor does not treat braces as grouping.
  EXPECT_EQ(names_of(list["connections"]), (std::vector<std::string>{"A", "B"}));
  // Saving onto a taken name is refused too; nothing is written.
  Answer dup = post("/api/connections/save", sqlite_body("B", dir.path() / "c.sqlite"));
  EXPECT_EQ(dup.status, 400);
  // The name is used as a folder name, so ".." would point to the parent of the connections root.
  Answer slash = post("/api/connections/save", sqlite_body("..", dir.path() / "c.sqlite"));
  EXPECT_EQ(slash.status, 400);
  // The last name holds the bytes C2 9B, which are U+009B in UTF-8. That is a control character
  // too, but a check for bytes below 0x20 would let it pass.
  for (const std::string name : {"line\nbreak", "bell\x07", "c1\xC2\x9B"}) {
    Answer control = post("/api/connections/save", sqlite_body(name, dir.path() / "c.sqlite"));
    EXPECT_EQ(control.status, 400) << control.body;
  }
  // Only A and B are left: the five refused saves registered nothing.
  EXPECT_EQ(api::CONNECTIONS.size(), 2u);
}

TEST_F(ConnectionsApi, ListingOrderFailedEntriesAndCheckForMissing) {
  // Saved out of order, so the expected listing cannot come from the order of saving. "Alpha" and
  // "alpha" are separate connections with separate folders, which needs a file system that tells
  // upper from lower case.
  for (const char* name : {"beta", "Alpha", "alpha"}) {
    ASSERT_EQ(post("/api/connections/save", csv_body(name, dir.path())).status, 200);
  }
  // A: adaptor not loaded; B: loading fails on a readable file; C: not JSON;
  // D: legacy file whose adaptor is missing; E: a broken legacy file.
  write_file(root() / "A-gone" / "connection.json",
             R"({"id": "aaaaaaaaaaaa", "name": "A-gone", "adaptor_id": "nope", "adaptor_name": "Gone"})");
  // The JSON itself is sound and only the number in db_type stops the load. The folder and the
  // stored name differ on purpose: the failed entry must show "B stored", the name read from the
  // file, and not "B-bad".
  write_file(root() / "B-bad" / "connection.json",
             R"({"id": "bbbbbbbbbbbb", "name": "B stored", "adaptor_id": "database", "db_type": 12})");
  write_file(root() / "C-broken" / "connection.json", "{not json");
  write_file(root() / "D-legacy.xml",
             R"(<Connection id="d" name="D-legacy" adaptor_id="nope" adaptor_name="Gone" connection_details="{}" metadata_cache_enabled="True"/>)");
  write_file(root() / "E-legacy.xml", "<Connection");
  // Neither this plain file nor the hidden folder below is a connection. They must turn up in no
  // list, so the counts stay at three loaded and five failed.
  write_file(root() / "notes.txt", "x");
  write_file(root() / ".hidden" / "connection.json", "{}");

  // The files were written past the API, so the listing has to be forced to read the root again.
  const Json listed = get("/api/connections?force_fetch=true").json();
  EXPECT_EQ(names_of(listed["connections"]), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  const Json& invalid = listed["invalid_connections"];
  ASSERT_EQ(invalid.size(), 5u) << invalid.dump();
  // Keyed by name so that the checks do not depend on the order of the failed entries. A name that
  // is missing gives a null value here, so its checks fail one by one and the test goes on.
  std::map<std::string, Json> by_name;
  for (const auto& e : invalid) by_name[e["name"]] = e;
  EXPECT_EQ(by_name["A-gone"]["errors"], Json::array({"Adaptor 'Gone' not found"}));
  EXPECT_EQ(by_name["A-gone"]["id"], "aaaaaaaaaaaa");
  EXPECT_EQ(by_name["A-gone"]["adaptor_id"], "nope");
  EXPECT_EQ(by_name["B stored"]["id"], "bbbbbbbbbbbb");
  EXPECT_EQ(by_name["B stored"]["adaptor_id"], "database");
  EXPECT_EQ(by_name["C-broken"]["adaptor_id"], "unknown");
  // A file that tells no id goes by its folder's name.
  EXPECT_EQ(by_name["C-broken"]["id"], "C-broken");
  EXPECT_EQ(by_name["D-legacy"]["errors"], Json::array({"Failed to load connection from XML"}));
  EXPECT_EQ(by_name["E-legacy"]["adaptor_id"], "unknown");
  for (const auto& e : invalid) EXPECT_EQ(e["is_invalid"], true);
  EXPECT_NE(log_text().find("Failed to load connection 'C-broken' from JSON: "), std::string::npos);
  // A legacy file that fails to load stays where it is. Only a successful load turns it into a
  // folder and removes the XML, as Orders shows below.
  EXPECT_TRUE(fs::exists(root() / "D-legacy.xml"));

  // From memory: the failed entries too, read again. check_for_missing
  // loads only the new one.
  EXPECT_EQ(get("/api/connections").json()["invalid_connections"], invalid);
  write_file(root() / "Orders.xml",
             "<Connection id=\"0123456789ab\" name=\"Orders\" adaptor_id=\"csv\" adaptor_name=\"CSV\" "
             "connection_details='{\"path\": \"" + dir.path().string() + "\"}' metadata_cache_enabled=\"True\"/>");
  // The service is called directly to see what a check for missing entries returns. It hands back
  // just the newly loaded connection, while the registry keeps the earlier ones too.
  auto [lights, failed] = api::ConnectionService::all(false, true);
  ASSERT_EQ(lights.size(), 1u);
  EXPECT_EQ(lights[0].name, "Orders");
  // Three saved connections plus Orders. The failed entries are not counted in this registry.
  EXPECT_EQ(api::CONNECTIONS.size(), 4u);
  EXPECT_TRUE(fs::exists(root() / "Orders" / "connection.json"));
  EXPECT_FALSE(fs::exists(root() / "Orders.xml"));

  // Each failed entry is deleted by the id it is listed with.
  for (const char* id : {"C-broken", "E-legacy"}) {
    EXPECT_EQ(del(std::string("/api/connections/") + id + "/delete").status, 200) << id;
  }
  EXPECT_FALSE(fs::exists(root() / "C-broken"));
  EXPECT_FALSE(fs::exists(root() / "E-legacy.xml"));
}

TEST_F(ConnectionsApi, FailureRows) {
  (void)get("/api/connections");
  // An empty log_line means that no log check is made for that row.
  struct Case {
    std::string method, path;
    int status;
    std::string detail, log_line;
  };
  const std::string x = "nosuchid";
  // The inner message that most routes pass on. The routes wrap it differently: /test answers it
  // bare with 400, /load-table-cache puts a prefix before it and answers 404, and /export has a
  // text of its own without the final full stop. Details are compared whole, so a change of
  // wording fails here.
  const std::string nf = "Connection nosuchid not found.";
  const std::vector<Case> cases = {
      {"POST", "/load-table-cache", 404, "Connection nosuchid not found: " + nf, "Error getting connection nosuchid: " + nf},
      {"POST", "/test", 400, nf, "Error testing connection nosuchid: " + nf},
      {"POST", "/clear-cache", 400, "Error clearing cache for connection nosuchid: " + nf,
       "Error clearing cache for connection nosuchid: " + nf},
      {"GET", "/in-memory-cache", 400, nf, "Error getting in-memory cache status for nosuchid: " + nf},
      {"POST", "/in-memory-cache/clear", 400, nf, "Error clearing in-memory cache for nosuchid: " + nf},
      {"POST", "/in-memory-cache/fetch/T", 400, nf, "Error fetching in-memory table 'T' for nosuchid: " + nf},
      {"DELETE", "/delete", 400, "Error deleting connection nosuchid: " + nf, "Error deleting connection nosuchid: " + nf},
      {"GET", "/export", 404, "Connection nosuchid not found", ""},
      {"GET", "/csv-files", 400, nf, ""},
      {"DELETE", "/csv-files/a.csv", 400, nf, ""},
  };
  for (const auto& c : cases) {
    const std::string path = "/api/connections/" + x + c.path;
    // A method other than GET or POST is sent as DELETE, so a row with a new method needs a new
    // branch here.
    Answer r = c.method == "GET" ? get(path) : c.method == "POST" ? post(path) : del(path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.method << " " << c.path;
    if (!c.log_line.empty()) {
      EXPECT_NE(log_text().find(c.log_line), std::string::npos) << c.log_line;
    }
  }
  // The path says "a" but the error has to name "nosuchid", the id from the body.
  Answer upd = put("/api/connections/a/update", {{"id", x}, {"name", "n"}, {"connection_details", Json::object()},
                                                  {"max_threads", 1}, {"metadata_cache_enabled", true}});
  EXPECT_EQ(upd.status, 400);
  EXPECT_EQ(upd.detail(), nf);
  EXPECT_NE(log_text().find("Error updating connection nosuchid: " + nf), std::string::npos);
  Answer no_adaptor = post("/api/connections/test-temporary", create_body("CSVConnection", "missing", "n", Json::object()));
  EXPECT_EQ(no_adaptor.status, 400);
  EXPECT_EQ(no_adaptor.detail(), "Adaptor with id 'missing' not found.");

  // The CSV routes on a database connection.
  const std::string db_id =
      post("/api/connections/save", sqlite_body("Db", dir.path() / "f.sqlite")).json()["id"].get<std::string>();
  for (const auto& path : {"/csv-files", "/csv-files/a.csv"}) {
    // The loop variable is a plain character pointer, so it is made a std::string to compare the
    // text and not the addresses.
    Answer r = std::string(path) == "/csv-files" ? get("/api/connections/" + db_id + path)
                                                 : del("/api/connections/" + db_id + path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "This operation is only available for CSV connections");
  }
  Answer fetch = post("/api/connections/" + db_id + "/in-memory-cache/fetch/T");
  EXPECT_EQ(fetch.detail(), "In-memory table fetching is only supported for API connections.");
  // A database connection has no in-memory tables to report, and that is an empty list and not an
  // error. Clearing also succeeds, even with an empty table_name.
  EXPECT_EQ(get("/api/connections/" + db_id + "/in-memory-cache").body, "[]");
  EXPECT_EQ(post("/api/connections/" + db_id + "/in-memory-cache/clear?table_name=").body, "null");
  EXPECT_EQ(post("/api/connections/" + db_id + "/clear-cache").body, "null");
}

TEST_F(ConnectionsApi, RequestValidation) {
  struct Case {
    std::string what;
    Answer answer;
  };
  Json bad_type = create_body("FTPConnection", "csv", "n", Json::object());
  Json bad_kind = sqlite_body("n", dir.path() / "x.sqlite");
  bad_kind["db_type"] = "DB2";
  Json bad_detail = csv_body("n", dir.path());
  // The values in connection_details have to be plain, so a nested object is refused.
  bad_detail["connection_details"]["nested"] = Json::object();
  Json missing = {{"type", "CSVConnection"}, {"name", "n"}};
  // The requests are sent while this table is built, before the first check. The update and the
  // CSV upload name connections that do not exist, yet 422 is expected and not the 400 of an
  // unknown id, so the body must be checked before the connection is looked up.
  const std::vector<Case> cases = {
      {"type", post("/api/connections/save", bad_type)},
      {"db_type", post("/api/connections/test-temporary", bad_kind)},
      {"details", post("/api/connections/save", bad_detail)},
      {"missing", post("/api/connections/save", missing)},
      {"update body", put("/api/connections/a/update", Json{{"id", "a"}})},
      {"force_fetch", get("/api/connections?force_fetch=maybe")},
      {"import file", upload("/api/connections/import", {{"other", "x", "a.json", "application/json"}})},
      {"upload files", upload("/api/connections/x/csv-files/upload", {{"other", "x", "a.csv", "text/csv"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 422) << c.what << ": " << c.answer.body;
    // Validation errors carry a list in "detail", whereas the 400 and 404 answers in the other
    // tests carry a single string.
    EXPECT_TRUE(c.answer.json()["detail"].is_array()) << c.what;
  }
  EXPECT_TRUE(api::CONNECTIONS.empty());
  EXPECT_FALSE(fs::exists(root() / "n"));
}

// PostgreSQL and MariaDB: save, test with the real server, keep a masked
// password across an update, and a temporary test of a closed port.
void server_life_cycle(const std::string& address, const std::string& kind, const fs::path& root) {
  // The name, for example "POSTGRESQL conn", is also the folder that the check of the stored file
  // reads.
  Json body = create_body("DatabaseConnection", "database", kind + " conn", server_details(address));
  body["db_type"] = kind;
  Answer saved = ConnectionsApi::post("/api/connections/save", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json light = saved.json();
  EXPECT_EQ(light["valid"], true) << saved.body;
  EXPECT_EQ(light["connection_details"]["password"], "***REDACTED***");
  EXPECT_TRUE(light["connection_details"]["port"].is_number_integer());
  EXPECT_EQ(light["connection_details"]["username"], body["connection_details"]["username"]);
  const std::string stored = read_file(root / (kind + " conn") / "connection.json");
  // The quotes are part of the search. A key such as "encrypted_connection_details" contains the
  // same words, but not with a quote directly before them, so it does not match.
  EXPECT_EQ(stored.find("\"connection_details\""), std::string::npos);

  // The mask sent back keeps the stored password; the next test still works.
  Answer updated = ConnectionsApi::put("/api/connections/x/update", update_body(light));
  ASSERT_EQ(updated.status, 200) << updated.body;
  Answer tested = ConnectionsApi::post("/api/connections/" + light["id"].get<std::string>() + "/test");
  EXPECT_EQ(tested.json()["valid"], true) << tested.body;

  // Taken after the save, so that the comparison at the end shows the temporary test added nothing
  // to the registry, although its answer does carry a connection_id of the usual 12 characters.
  const std::size_t before = api::CONNECTIONS.size();
  Json closed = body;
  // Only the port differs from the body that worked, so the failure comes from the server not
  // being reachable. The request itself still succeeds with 200 and reports the failure in
  // "success" and "errors".
  closed["connection_details"]["port"] = 1;
  Answer temp = ConnectionsApi::post("/api/connections/test-temporary", closed);
  ASSERT_EQ(temp.status, 200) << temp.body;
  EXPECT_EQ(temp.json()["success"], false);
  EXPECT_FALSE(temp.json()["errors"].empty());
  EXPECT_EQ(temp.json()["connection_id"].get<std::string>().size(), 12u);
  EXPECT_EQ(api::CONNECTIONS.size(), before);
}

TEST_F(ConnectionsApi, PostgresLifeCycle) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  server_life_cycle(address, "POSTGRESQL", root());
}

TEST_F(ConnectionsApi, MariaDbLifeCycle) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  server_life_cycle(address, "MARIADB", root());
}

TEST_F(ConnectionsApi, NoSecretInAnswersOrLog) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  const std::string secret = "Wr0ng-Secret-Value";
  const std::string url_secret = "Url-Secret-9876";
  // A wrong password against the real server, a saved URL holding another.
  Json temp = create_body("DatabaseConnection", "database", "T", server_details(address, secret));
  temp["db_type"] = "POSTGRESQL";
  Answer tested = post("/api/connections/test-temporary", temp);
  EXPECT_EQ(tested.status, 200);
  // Puts secrets in two places, inside a connection string and under a key of its own, since each
  // has to be masked. Port 1 makes the forced test below fail, so the error texts are searched as
  // well.
  Json saved = create_body("DatabaseConnection", "database", "U",
                           {{"connection_string", "postgresql://vx:" + url_secret + "@127.0.0.1:1/x"},
                            {"api_key", "Key-Secret-5555"}});
  saved["db_type"] = "POSTGRESQL";
  Answer s = post("/api/connections/save", saved);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json()["connection_details"]["connection_string"], "***REDACTED***");
  EXPECT_EQ(s.json()["connection_details"]["api_key"], "***REDACTED***");
  const std::string id = s.json()["id"];
  Answer forced = post("/api/connections/" + id + "/test?force_fetch=true");
  Answer listed = get("/api/connections");
  Answer exported = get("/api/connections/" + id + "/export");
  Json bad = update_body(s.json());
  bad["db_type"] = "POSTGRESQL";
  // The host's bracket is never closed, so the URL cannot be parsed. An error about a bad URL
  // could easily quote it, password included.
  bad["connection_details"]["connection_string"] = "postgresql://vx:" + url_secret + "@[bad";
  Answer failed_update = put("/api/connections/x/update", bad);
  for (const auto* a : {&tested, &s, &forced, &listed, &exported, &failed_update}) {
    for (const auto& text : {secret, url_secret, std::string("Key-Secret-5555")}) {
      EXPECT_EQ(a->body.find(text), std::string::npos) << text << " in " << a->body;
    }
  }
  // Read after the last request, so that it covers the lines of all of them.
  const std::string log = log_text();
  for (const auto& text : {secret, url_secret, std::string("Key-Secret-5555")}) {
    EXPECT_EQ(log.find(text), std::string::npos) << text << " in the log";
  }
}

// Connection strings in each form the drivers take, saved, loaded again
// and listed: their passwords reach neither the answers nor the
// application log (its file, what /api/logs/app serves, stderr).
TEST_F(ConnectionsApi, ConnectionStringPasswordsStayOutOfTheLog) {
  // Each pair holds a connection string and the password as it is written there, so the URL form
  // is searched for with its %40 left encoded. Quotes and braces let a password contain a space or
  // a semicolon, which a mask that ends at the first separator would cut short.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"vx:Pw-NoScheme-1@127.0.0.1:1/x", "Pw-NoScheme-1"},
      {"host=127.0.0.1 port=1 password=Pw-KeyValue-2 dbname=x", "Pw-KeyValue-2"},
      {"host=127.0.0.1 password='Pw Quoted-3' dbname=x", "Pw Quoted-3"},
      {"Server=127.0.0.1;UID=vx;PWD={Pw;Odbc-4};", "Pw;Odbc-4"},
      {"postgresql://vx:Pw%40Url-5@[bad/x", "Pw%40Url-5"},
  };
  // Googletest allows one capture of stderr at a time, and it lasts until the text is fetched. No
  // ASSERT may stand between the two calls, because its early return would leave the capture open.
  testing::internal::CaptureStderr();
  std::vector<Answer> answers;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    Json body = create_body("DatabaseConnection", "database", "S" + std::to_string(i),
                            {{"connection_string", forms[i].first}});
    body["db_type"] = "POSTGRESQL";
    answers.push_back(post("/api/connections/save", body));
  }
  // The forced listing loads the strings from disk again, a second chance for them to be logged.
  // The plain one after it shows what is kept in memory.
  answers.push_back(get("/api/connections?force_fetch=true"));
  answers.push_back(get("/api/connections"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(answers.back().status, 200) << answers.back().body;
  // A string that cannot be parsed does not make the connection invalid: all five are listed as
  // ordinary connections.
  EXPECT_EQ(answers.back().json()["connections"].size(), forms.size()) << answers.back().body;
  const std::string served = get("/api/logs/app?last_n=100000").body;
  const std::string log = log_text();
  // The lines were written, with the password masked.
  EXPECT_NE(log.find("Could not parse connection string 'host=127.0.0.1 port=1 password=*** dbname=x'"),
            std::string::npos);
  // These two checks give the searches below their meaning. Without a logged line about the
  // strings, finding no password would prove nothing.
  EXPECT_NE(log.find("Could not parse database URL from string 'vx:***@127.0.0.1:1/x'"), std::string::npos);
  for (const auto& [text, password] : forms) {
    for (const auto& a : answers) EXPECT_EQ(a.body.find(password), std::string::npos) << password << " in " << a.body;
    EXPECT_EQ(log.find(password), std::string::npos) << password << " in log.csv";
    EXPECT_EQ(served.find(password), std::string::npos) << password << " in /api/logs/app";
    EXPECT_EQ(err.find(password), std::string::npos) << password << " on stderr";
  }
}

}  // namespace
}  // namespace vx::test

namespace vx::test {
namespace {

TEST_F(ConnectionsApi, ListingFailureAnswersItsRow) {
  write_file(dir.path() / "not-a-folder", "x");
  // The connections root is now a regular file, so it cannot be read as a folder. The override is
  // a named local so that it lasts through the request.
  adaptors::ConnectionsRootOverride broken(dir.path() / "not-a-folder");
  Answer r = get("/api/connections");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.detail().starts_with("Error fetching all adaptors and connections: ")) << r.body;
  EXPECT_NE(log_text().find(r.detail()), std::string::npos);
}

TEST_F(ConnectionsApi, ContainerModeCsvDataFolders) {
  adaptors::ContainerModeOverride container(true);
  const fs::path data_root = settings().CSV_DATA;
  // Both names are cleared first, because folders left by a run that stopped early would take the
  // names that the save and the rename need.
  fs::remove_all(data_root / "Sales");
  fs::remove_all(data_root / "Sales EU");
  // In container mode the path that was sent is not used: the connection gets a folder named after
  // it under CSV_DATA, and the save creates that folder.
  Answer saved = post("/api/connections/save", csv_body("Sales", "/somewhere/else"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json light = saved.json();
  EXPECT_EQ(light["connection_details"]["path"], (data_root / "Sales").string());
  EXPECT_EQ(light["redirect_localhost"], true);
  EXPECT_TRUE(fs::is_directory(data_root / "Sales"));
  write_file(data_root / "Sales" / "a.csv", "x\n1\n");

  // A rename moves the data folder when the new name is free.
  Json body = {{"id", light["id"]},
               {"name", "Sales EU"},
               {"connection_details", light["connection_details"]},
               {"max_threads", 1},
               {"metadata_cache_enabled", true}};
  Answer updated = put("/api/connections/x/update", body);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(fs::exists(data_root / "Sales EU" / "a.csv"));
  EXPECT_FALSE(fs::exists(data_root / "Sales"));
  // The listing goes through the connection and not the disk, so it shows that the stored path
  // followed the folder to its new name.
  const Json files = get("/api/connections/" + light["id"].get<std::string>() + "/csv-files").json();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "a.csv");

  // Deleting keeps the data folder.
  EXPECT_EQ(del("/api/connections/" + light["id"].get<std::string>() + "/delete").status, 200);
  EXPECT_TRUE(fs::exists(data_root / "Sales EU" / "a.csv"));
  // The delete leaves the data in place, so the test has to remove the folder itself.
  fs::remove_all(data_root / "Sales EU");
}

}  // namespace
}  // namespace vx::test
