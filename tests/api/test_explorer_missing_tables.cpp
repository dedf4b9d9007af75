// A table that a connection does not have, named to the explorer's record
// routes: paged records, related records, attachments and their downloads
// answer 404 with the table's own message, on a SQLite file, a CSV folder
// and a REST service, never an internal error; the tables the connection
// has still answer beside them.
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/services/adaptors.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/services.hpp"
#include "support/sqlite_file.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The process id keeps the adaptor id, adaptor folder and connection name apart when several test
// processes run at once: process 4321 uses "people-4321" and the folder "People 4321".
const std::string kSuffix = std::to_string(::getpid());
// Must stay below kSuffix: both are built at start-up, in the order they stand in the file, and
// this one reads the other.
const std::string kAdaptorId = "people-" + kSuffix;

// The tests fill this by position, as in {"GET", route, nullptr, 404, detail}, so a field moved or
// inserted here changes the meaning of every row.
struct Row {
  std::string method;  // GET or POST
  std::string route;   // below /api/connections/<id>
  // Sent for POST rows only. GET rows pass nullptr, which becomes JSON null and shows up just in
  // the failure text.
  Json body;
  int status;
  std::string detail;  // empty: not compared
};

// Each test saves one connection, then hands its id and a table of requests to run(), which sends
// them in order and compares the status and, where given, the message.
class MissingTables : public ConnectionsApi {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value. A
  // failed save therefore comes back as an empty id, and the caller has to check for it before
  // building routes with it.
  std::string save(const Json& body) {
    Answer saved = post("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    return saved.status == 200 ? saved.json()["id"].get<std::string>() : std::string();
  }

  // Makes `field` of `table` a reference to `target`, keyed on `id`.
  void make_reference(const std::string& id, const std::string& table, const std::string& field,
                      const std::string& target) {
    // The whole table definition is fetched, changed in place and posted back, so the parts not
    // touched here are sent as they were read.
    Answer got = get("/api/connections/" + id + "/tables/" + table);
    ASSERT_EQ(got.status, 200) << got.body;
    Json t = got.json();
    // Checked first because indexing a missing key of a JSON object creates it, so a misspelled
    // field would otherwise be added without notice.
    ASSERT_TRUE(t["fields"].contains(field)) << got.body;
    t["fields"][field]["type_name"] = "Reference";
    // The target is not checked here, which lets a test point a field at a table that does not
    // exist.
    t["fields"][field]["reference_to"] = target;
    t["primary_key_field_name"] = "id";
    ASSERT_EQ(post("/api/connections/" + id + "/save-table", t).status, 200);
  }

  // The checks are EXPECTs, so one failing row does not hide the rows after it; the route in each
  // message tells which row failed.
  static void run(const std::string& id, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const std::string path = "/api/connections/" + id + row.route;
      // Any method other than the exact text "GET" is sent as a POST.
      const Answer a = row.method == "GET" ? get(path) : post(path, row.body);
      EXPECT_EQ(a.status, row.status) << row.method << " " << row.route << " " << row.body.dump() << ": " << a.body;
      EXPECT_NE(a.status, 500) << row.route;
      // The match is exact, down to the full stop and the connection's name.
      if (!row.detail.empty()) {
        EXPECT_EQ(a.detail(), row.detail) << row.route;
      }
    }
  }
};

TEST_F(MissingTables, OnASqliteFile) {
  const fs::path db = dir.path() / "shop.sqlite";
  // Order 10 points at customer 1, which exists. Orphan 1 holds ghost_id 7, and no table here
  // could hold that record.
  sqlite_exec(db,
              "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
              "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));"
              "CREATE TABLE orphans (id INTEGER PRIMARY KEY, ghost_id INTEGER);"
              "INSERT INTO customers VALUES (1, 'Ann'), (2, 'Bob');"
              "INSERT INTO orders VALUES (10, 1);"
              "INSERT INTO orphans VALUES (1, 7);");
  // The name "Shop" comes back in the expected messages below, so the two change together.
  const std::string id = save({{"type", "DatabaseConnection"},
                               {"adaptor_id", "database"},
                               {"name", "Shop"},
                               {"db_type", "SQLITE"},
                               {"connection_details", {{"file_path", db.string()}}}});
  ASSERT_FALSE(id.empty());
  make_reference(id, "orders", "customer_id", "customers");
  // orphans.ghost_id refers to a table the connection does not have.
  make_reference(id, "orphans", "ghost_id", "ghost");
  // Shared by the row for Nope and the row for orders, so those two requests differ only in the
  // table named in the route.
  const Json outgoing = {{"field_name", "customer_id"}, {"relationship_type", "outgoing"}};
  // A table can be missing in three places, each with its own message: the table asked for, the
  // source_table of an incoming relationship, and the target of an outgoing one. The empty name
  // leaves two spaces in "Table  not found", which is the expected text.
  run(id, {
              {"POST", "/query-data", {{"table_name", "Nope"}, {"limit", 1}}, 404,
               "Table Nope not found on connection Shop."},
              {"POST", "/query-data", {{"table_name", "."}, {"limit", 1}}, 404,
               "Table . not found on connection Shop."},
              {"POST", "/query-data", {{"table_name", ""}, {"limit", 1}}, 404,
               "Table  not found on connection Shop."},
              {"POST", "/query-data", {{"table_name", "customers"}, {"limit", 1}}, 200, ""},
              {"POST", "/relationships/Nope/10/query", outgoing, 404, "Table Nope not found on connection Shop."},
              {"POST", "/relationships/orders/10/query", outgoing, 200, ""},
              {"POST", "/relationships/customers/1/query",
               {{"field_name", "customer_id"}, {"relationship_type", "incoming"}, {"source_table", "gone"}}, 404,
               "Source table gone not found"},
              {"POST", "/relationships/orphans/1/query",
               {{"field_name", "ghost_id"}, {"relationship_type", "outgoing"}}, 404, "Target table ghost not found"},
              {"GET", "/records/Nope/1/attachments", nullptr, 404, "Table Nope not found on connection Shop."},
              {"GET", "/records/Nope/1/attachments/a.txt/download", nullptr, 404,
               "Table Nope not found on connection Shop."},
          });
}

TEST_F(MissingTables, OnACsvFolder) {
  const fs::path folder = dir.path() / "csv";
  const fs::path files = folder / "attachments" / "people" / "1";
  write_file(folder / "people.csv", "id,name\n1,Ann\n2,Bob\n");
  // Five bytes, the same as the file_size given in attachments.csv below.
  write_file(files / "a.txt", "first");
  // The path is quoted so that a comma in the folder's name would not split the column.
  write_file(folder / "attachments.csv", "table_name,entry_id,file_name,file_type,file_size,file_path\npeople,1,a.txt,"
                                         "text/plain,5,\"" + (files / "a.txt").string() + "\"\n");
  const std::string id = save({{"type", "CSVConnection"},
                               {"adaptor_id", "csv"},
                               {"name", "Files"},
                               {"connection_details", {{"path", folder.string()}}}});
  ASSERT_FALSE(id.empty());
  key_on_id(id, "people");
  // Taken after key_on_id, so the comparison at the end covers only what the requests below do.
  const auto before = read_file(folder / "people.csv");
  // The "." has to reach the route as a table name: were the "/./" collapsed on the way, the path
  // would have one segment fewer.
  run(id, {
              {"GET", "/records/./1/attachments", nullptr, 404, "Table . not found on connection Files."},
              {"GET", "/records/Nope/1/attachments", nullptr, 404, "Table Nope not found on connection Files."},
              {"GET", "/records/Nope/1/attachments/a.txt/download", nullptr, 404,
               "Table Nope not found on connection Files."},
              {"GET", "/records/people/1/attachments", nullptr, 200, ""},
              {"GET", "/records/people/1/attachments/a.txt/download", nullptr, 200, ""},
              {"POST", "/query-data", {{"table_name", "Nope"}, {"limit", 5}}, 404,
               "Table Nope not found on connection Files."},
              {"POST", "/query-data", {{"table_name", "people"}, {"limit", 5}}, 200, ""},
              {"POST", "/relationships/Nope/1/query", {{"field_name", "x"}, {"relationship_type", "outgoing"}}, 404,
               "Table Nope not found on connection Files."},
          });
  // Neither the reads nor the refused requests may alter the table's file.
  EXPECT_EQ(read_file(folder / "people.csv"), before);
}

// A REST connection whose one table reads json-server's customers; the
// service is only read, so parallel runs share it safely.
TEST_F(MissingTables, OnARestService) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  const fs::path adaptor_dir = settings().ADAPTORS / ("People " + kSuffix);
  // The table's extract action finds its endpoint by the id "list", so the two must agree. The
  // path "$[*]" takes each element of the array the service answers with as one record.
  write_file(adaptor_dir / ("People " + kSuffix + ".json"),
             R"({"type_name": "API Adaptor", "name": "People )" + kSuffix + R"(", "id": ")" + kAdaptorId +
                 R"(", "auth_schemes": [{"type_name": "Bearer Token", "id": "bearer"}], "endpoints": [)"
                 R"({"name": "Extract", "id": "list", "identifier": "list", "method": "GET", "url": "customers", )"
                 R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, )"
                 R"("inherit_headers": true, "record_list_path": {"value": "$[*]", "assignment": null}}], )"
                 R"("tables": {"customers": {"type": "APITable", "name": "customers", "primary_key_field_name": "id", )"
                 R"("fields": {"id": {"name": "id", "type_name": "Integer"}, "name": {"name": "name", "type_name": "String"}}, )"
                 R"("specific_action_set": {"adaptor_id": ")" + kAdaptorId +
                 R"(", "extract": {"action_type": "endpoint", "endpoint_id": "list"}}}}})");
  (void)api::AdaptorService::all(true);
  // Kept in a variable because the expected messages repeat it, process id included.
  const std::string name = "People API " + kSuffix;
  const std::string id = save({{"type", "APIConnection"},
                               {"adaptor_id", kAdaptorId},
                               {"name", name},
                               {"auth_scheme_id", "bearer"},
                               {"connection_details", {{"api_root", json_server + "/"}, {"bearer_token", "t"}}}});
  // A plain if, not an ASSERT, so that a failed save still reaches the removal of the adaptor
  // folder below.
  if (!id.empty()) {
    // What the service itself holds: the first customer's name.
    const auto res = httplib::Client(json_server).Get("/customers/1");
    // res is false when no answer came at all, so it is tested before its status is read.
    ASSERT_TRUE(res && res->status == 200);
    // Read from the service itself, so the test does not depend on a particular name in its data.
    const std::string first_name = Json::parse(res->body)["name"].get<std::string>();

    run(id, {
                {"POST", "/query-data", {{"table_name", "Nope"}, {"limit", 2}}, 404,
                 "Table Nope not found on connection " + name + "."},
                {"POST", "/query-data", {{"table_name", "."}, {"limit", 2}}, 404,
                 "Table . not found on connection " + name + "."},
                {"POST", "/query-data", {{"table_name", "customers"}, {"limit", 2}}, 200, ""},
            });
    // Asked once more because run() compares the status and drops the records.
    const Answer page = post("/api/connections/" + id + "/query-data", {{"table_name", "customers"}, {"limit", 2}});
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_FALSE(page.json()["records"].empty()) << page.body;
    // Relies on the service listing customer 1 first.
    EXPECT_EQ(page.json()["records"][0]["name"], first_name) << page.body;
    (void)del("/api/connections/" + id + "/delete");
  }
  // The folder lies under the configured adaptors directory, not under dir, so it is removed here
  // by hand.
  fs::remove_all(adaptor_dir);
}

}  // namespace
}  // namespace vx::test
