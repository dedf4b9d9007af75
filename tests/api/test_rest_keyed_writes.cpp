// Key-mapped Migrate Records runs into a REST table, over the HTTP API of a
// running program, against json-server. The table's Extract endpoint reads
// through a query language with a data format set, so every key condition
// the run looks its matches up with is written through its field's type:
// the run must find the target table it writes to, in its worker, to do so.
// A first run creates every row once; a second run of edited rows updates
// exactly those and creates nothing. Keys of one field and of two, and the
// table's reads paged by offsets (each page planned ahead) or by the next
// address of json-server's `Link` header (each page read after the one
// before, so a key lookup's values are written chunk by chunk on that road).
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Keyed notes " + kSuffix;
const std::string kAdaptorId = "keyed-notes-" + kSuffix;

// json-server's `_page` and `_limit`, pages counted from 1, 50 notes a
// page; each answer names the next page in its `Link` header.
OJson link_header_pagination() {
  return {{"id", "links"},
          {"name", "Links"},
          {"per_page_value", 50},
          {"per_page_parameter", "_limit"},
          {"page_number_parameter", "_page"},
          {"page_number_start_index", 1},
          {"next_url_link_header", "next"}};
}

enum class Paging { offsets, link_header };

// The notes of one tag, read through a language that writes each value by
// its data format set, created, and updated in place by id.
OJson keyed_adaptor(Paging paging) {
  const OJson update = write_endpoint("Update", "update", "PUT", "notes/<id>");
  const OJson fields = {{"id", field("id", "Integer")},      {"name", field("name", "String")},
                        {"email", field("email", "String")}, {"region", field("region", "String")},
                        {"seat", field("seat", "Integer")},  {"tag", field("tag", "String")}};
  OJson parts = tagged_notes_parts();
  parts["auth_schemes"] = OJson::array();
  OJson list = tagged_notes_list();
  if (paging == Paging::link_header) {
    parts["pagination_schemes"].push_back(link_header_pagination());
    list["pagination_id"] = "links";
  }
  parts["endpoints"] = OJson::array({endpoint("Test", "ping", "GET", "notes?_limit=1"), list, note_create(), update});
  parts["tables"] = {{"notes", api_table(kAdaptorId, "notes", fields,
                                         {{"extract", endpoint_action("list")},
                                          {"insert", endpoint_action("create")},
                                          {"update", endpoint_action("update")}})}};
  return api_adaptor(kAdaptorName, kAdaptorId, parts);
}

// One row of the source file, and of what the service should hold.
struct Customer {
  std::string name;
  std::string email;
  std::string region;
  int seat = 0;
};

std::vector<Customer> customers(int count) {
  std::vector<Customer> out;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // Two regions share every seat number, so neither key field alone
    // tells the customers apart.
    out.push_back({"Customer " + n, "c" + n + "@example.test", i % 2 == 0 ? "north" : "south", i / 2});
  }
  return out;
}

std::string csv_of(const std::vector<Customer>& rows, const std::string& tag) {
  std::string csv = "name,email,region,seat,tag\n";
  for (const auto& c : rows) csv += c.name + "," + c.email + "," + c.region + "," + std::to_string(c.seat) + "," + tag + "\n";
  return csv;
}

class RestKeyedWrites : public JsonApiServer {
 protected:

  // The program with the adaptor installed, a saved connection to
  // json-server seeing this test's tag only, and an empty CSV folder.
  void start_with_connections(Paging paging) {
    // json-server drops a filter on a field that none of its notes holds;
    // one note of another tag holding every field keeps the key filters in
    // force before this test's notes exist.
    const OJson anchor = {{"name", ""}, {"email", ""}, {"region", ""}, {"seat", -1}, {"tag", tag + "-anchor"}};
    const auto posted = httplib::Client(json_server).Post("/notes", anchor.dump(), "application/json");
    ASSERT_TRUE(posted && posted->status == 201) << "json-server refused the anchor note";

    write_adaptor_file(server.data_root(), keyed_adaptor(paging));
    start();
    const HttpAnswer listed = get("/api/adaptors/");
    ASSERT_NE(listed.text.find(kAdaptorId), std::string::npos) << listed.text << "\n" << slurp(server.log_file());
    const HttpAnswer rest =
        post_json("/api/connections/save",
                  rest_connection_body(kAdaptorId, "Keyed notes", {{"api_root", json_server + "/"}, {"tag", tag}}));
    ASSERT_EQ(rest.status, 200) << rest.text;
    rest_id = rest.json()["id"];
    ASSERT_EQ(rest.json()["valid"], true) << rest.text;
    const fs::path folder = server.home() / "csv";
    fs::create_directories(folder);
    const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder));
    ASSERT_EQ(csv.status, 200) << csv.text;
    csv_id = csv.json()["id"];
  }

  // A Migrate Records step from the CSV table `source` into the notes,
  // keyed on `key`, updating what exists and creating what does not.
  static OJson keyed_step(const std::string& source, const std::vector<std::string>& key) {
    OJson mappings = OJson::object();
    for (const char* name : {"name", "email", "region", "seat", "tag"}) mappings[name] = simple_mapping(name);
    OJson step = migrate_records(source, "notes", mappings);
    step["options"] = {{"key_mapping", key},
                       {"record_exists_action", "Update"},
                       {"record_does_not_exist_action", "Create"}};
    return step;
  }

  // The project saved with `step` and run to its end: the run's folder.
  fs::path run(const std::string& name, const OJson& step) const {
    OJson project = new_project(name);
    project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                                  {"Notes", {{"id", "dst"}, {"connection_id", rest_id}}}};
    project["procedures"] = main_procedure(OJson::array({step}));
    return save_and_start(project);
  }

  OJson report_of(const fs::path& run_folder) const {
    const HttpAnswer a = record_report(run_folder);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? a.json() : OJson::object();
  }

  // How many rows of each status the report holds.
  static std::map<std::string, int> statuses(const OJson& report) {
    std::map<std::string, int> out;
    for (const auto& row : report.value("record_reports", OJson::array())) ++out[row.value("status", "")];
    return out;
  }

  // What json-server itself holds under this test's tag, by email.
  std::map<std::string, std::vector<OJson>> stored() const {
    std::map<std::string, std::vector<OJson>> out;
    const auto res = httplib::Client(json_server).Get("/notes?tag=" + url_encode(tag));
    EXPECT_TRUE(res && res->status == 200) << "json-server did not answer";
    if (!res || res->status != 200) return out;
    for (const auto& note : OJson::parse(res->body)) out[note.value("email", "")].push_back(note);
    return out;
  }

  // 250 customers in, then ten of them edited and migrated again.
  void migrate_twice(const std::vector<std::string>& key, Paging paging = Paging::offsets) {
    start_with_connections(paging);
    if (HasFatalFailure()) return;
    constexpr int kCustomers = 250;
    const std::vector<Customer> all = customers(kCustomers);
    ASSERT_EQ(upload_csv(csv_id, "customers.csv", csv_of(all, tag)).status, 200);

    const fs::path first = run("Customers in", keyed_step("customers", key));
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(final_status(first), "COMPLETED") << load(first).text << "\n" << slurp(first / "execution.log");
    const OJson created = report_of(first);
    EXPECT_EQ(created["created"], kCustomers) << created.dump().substr(0, 2000);
    EXPECT_EQ(created["updated"], 0);
    EXPECT_EQ(created["errors"], 0);
    EXPECT_EQ(statuses(created), (std::map<std::string, int>{{"CREATED", kCustomers}}));
    auto held = stored();
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kCustomers));
    std::map<std::string, int> ids_before;
    for (const auto& c : all) {
      ASSERT_EQ(held[c.email].size(), 1U) << c.email;
      const OJson& note = held[c.email].front();
      EXPECT_EQ(note["name"], c.name);
      ids_before[c.email] = note["id"].get<int>();
    }

    // Ten customers renamed since; their keys stay.
    std::vector<Customer> edited(all.begin() + 100, all.begin() + 110);
    for (auto& c : edited) c.name = "Edited " + c.name;
    ASSERT_EQ(upload_csv(csv_id, "edits.csv", csv_of(edited, tag)).status, 200);
    const fs::path second = run("Customers again", keyed_step("edits", key));
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(final_status(second), "COMPLETED") << load(second).text << "\n" << slurp(second / "execution.log");
    const OJson updated = report_of(second);
    EXPECT_EQ(updated["created"], 0) << updated.dump().substr(0, 2000);
    EXPECT_EQ(updated["updated"], 10) << updated.dump().substr(0, 2000);
    EXPECT_EQ(updated["errors"], 0);
    EXPECT_EQ(statuses(updated), (std::map<std::string, int>{{"UPDATED", 10}}));

    // The service holds the same customers, each once under its own id,
    // the ten edited ones renamed.
    held = stored();
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kCustomers));
    std::map<std::string, std::string> names;
    for (const auto& c : all) names[c.email] = c.name;
    for (const auto& c : edited) names[c.email] = c.name;
    for (const auto& [email, name] : names) {
      ASSERT_EQ(held[email].size(), 1U) << email;
      EXPECT_EQ(held[email].front()["name"], name) << email;
      EXPECT_EQ(held[email].front()["id"], ids_before[email]) << email;
    }
  }

  std::string json_server = service_address("VX_TEST_JSON_SERVER");
  std::string rest_id;
  std::string csv_id;
  // json-server's notes are shared with the tests that run beside this
  // one: this test's notes carry a tag of their own, and its connection
  // reads only those.
  const std::string tag =
      "rest-keyed-" + kSuffix + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(RestKeyedWrites, KeyedOnEmailCreatesEachCustomerOnceThenUpdatesTheTenEdited) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", address);
  migrate_twice({"email"});
}

TEST_F(RestKeyedWrites, KeyedOnRegionAndSeatCreatesEachCustomerOnceThenUpdatesTheTenEdited) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", address);
  migrate_twice({"region", "seat"});
}

TEST_F(RestKeyedWrites, KeyedOnEmailThroughLinkHeaderPagesCreatesEachCustomerOnceThenUpdatesTheTenEdited) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", address);
  migrate_twice({"email"}, Paging::link_header);
}

TEST_F(RestKeyedWrites, KeyedOnRegionAndSeatThroughLinkHeaderPagesCreatesEachCustomerOnceThenUpdatesTheTenEdited) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", address);
  migrate_twice({"region", "seat"}, Paging::link_header);
}

// Two rows of one file with a key the service has no note of: the first
// creates the note, the second updates it (counted as updated), and the
// run warns once, naming the key. Keys of one field and of two.
TEST_F(RestKeyedWrites, RowsThatShareANewKeyMakeOneNote) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", address);
  start_with_connections(Paging::offsets);
  if (HasFatalFailure()) return;
  struct Shape {
    std::vector<std::string> key;
    std::vector<Customer> rows;
    std::string email;
    std::string first_key;
  };
  const std::vector<Shape> shapes = {
      {{"email"},
       {{"First", "dupkey+1@example.test", "north", 1}, {"Second", "dupkey+1@example.test", "south", 2}},
       "dupkey+1@example.test",
       "email = 'dupkey+1@example.test'"},
      {{"region", "seat"},
       {{"Third", "dupkey+2@example.test", "west", 7}, {"Fourth", "dupkey+2@example.test", "west", 7}},
       "dupkey+2@example.test",
       "region = 'west', seat = '7'"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.email);
    const std::string file = "dups" + std::to_string(shape.key.size());
    ASSERT_EQ(upload_csv(csv_id, file + ".csv", csv_of(shape.rows, tag)).status, 200);
    const fs::path folder = run("Duplicates " + file, keyed_step(file, shape.key));
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(final_status(folder), "COMPLETED") << load(folder).text << "\n" << slurp(folder / "execution.log");
    const OJson report = report_of(folder);
    EXPECT_EQ(report["created"], 1) << report.dump().substr(0, 2000);
    EXPECT_EQ(report["updated"], 1);
    EXPECT_EQ(report["errors"], 0);
    auto held = stored();
    ASSERT_EQ(held[shape.email].size(), 1U) << shape.email;
    EXPECT_EQ(held[shape.email].front()["name"], shape.rows.back().name);
    const std::string warning = "Key mapping: 1 records repeated a key that an earlier record of the same chunk "
                                "created; they were applied to that record instead of creating another. First "
                                "repeated key: " + shape.first_key + ".";
    const OJson record = load(folder).json();
    EXPECT_EQ(record.value("warning_message", OJson()), warning) << load(folder).text;
    const std::string log = slurp(folder / "execution.log");
    EXPECT_NE(log.find(warning), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vx::test
