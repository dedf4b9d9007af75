// Values that a query language writes into a REST table's Extract URL reach
// json-server exactly as they are, over the HTTP API of a running program.
// The language writes "<field>=<value>" pieces joined by "&" into the URL's
// query, which is read back as form text before it is sent: a key or a
// filter value holding "+", "&", "%41", "#", "=", "?", "/", a blank or
// non-ASCII text must still arrive as one parameter of that value. Keyed
// Migrate Records runs find each record they wrote before (every row
// updated, none created twice), and explorer filters answer the one record
// of each value.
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
const std::string kAdaptorName = "Url value notes " + kSuffix;
const std::string kAdaptorId = "url-value-notes-" + kSuffix;

// The emails of the table: each holds a character the URL's query would
// otherwise read as something else, and some stand beside the text such a
// misreading gives ("a+1" read as "a 1", "f%41" as "fA"), so a lookup that
// asks for the misread value finds the wrong record.
const std::vector<std::string> kEmails = {
    "a+1@example.test", "a 1@example.test", "b&c@example.test",   "f%41@example.test", "fA@example.test",
    "g#h@example.test", "d=e@example.test", "a&b=c@example.test", "q?r@example.test",  "s/t@example.test",
    "zo\xC3\xAB@example.test",  // U+00EB
    "\xF0\x9F\x98\x80@example.test",  // U+1F600, outside the BMP
};

// The notes of one tag, read through json-server's "field=value" language,
// created, and updated in place by id.
OJson notes_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")},
                        {"name", field("name", "String")},
                        {"email", field("email", "String")},
                        {"tag", field("tag", "String")}};
  OJson parts = tagged_notes_parts();
  parts["auth_schemes"] = OJson::array();
  parts["endpoints"] = OJson::array({endpoint("Test", "ping", "GET", "notes?_limit=1"), tagged_notes_list(),
                                     note_create(), write_endpoint("Update", "update", "PUT", "notes/<id>")});
  parts["tables"] = {{"notes", api_table(kAdaptorId, "notes", fields,
                                         {{"extract", endpoint_action("list")},
                                          {"insert", endpoint_action("create")},
                                          {"update", endpoint_action("update")}})}};
  return api_adaptor(kAdaptorName, kAdaptorId, parts);
}

class RestUrlValues : public JsonApiServer {
 protected:
  // The program with the adaptor installed, a saved connection to
  // json-server seeing this test's tag only, and an empty CSV folder.
  void start_with_connections() {
    // json-server drops a filter on a field that none of its notes holds;
    // one note of another tag holding every field keeps the filters in
    // force before this test's notes exist.
    const OJson anchor = {{"name", ""}, {"email", ""}, {"tag", tag + "-anchor"}};
    const auto posted = httplib::Client(json_server).Post("/notes", anchor.dump(), "application/json");
    ASSERT_TRUE(posted && posted->status == 201) << "json-server refused the anchor note";

    write_adaptor_file(server.data_root(), notes_adaptor());
    start();
    const HttpAnswer rest =
        post_json("/api/connections/save",
                  rest_connection_body(kAdaptorId, "Url value notes", {{"api_root", json_server + "/"}, {"tag", tag}}));
    ASSERT_EQ(rest.status, 200) << rest.text;
    rest_id = rest.json()["id"];
    ASSERT_EQ(rest.json()["valid"], true) << rest.text;
    const fs::path folder = server.home() / "csv";
    fs::create_directories(folder);
    const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder));
    ASSERT_EQ(csv.status, 200) << csv.text;
    csv_id = csv.json()["id"];
  }

  // The CSV table `source` migrated into the notes keyed on email, updating
  // what exists and creating what does not: the run's record report.
  OJson keyed_run(const std::string& source, const std::string& project_name) const {
    OJson mappings = OJson::object();
    for (const char* name : {"name", "email", "tag"}) mappings[name] = simple_mapping(name);
    OJson step = migrate_records(source, "notes", mappings);
    step["options"] = {{"key_mapping", {"email"}},
                       {"record_exists_action", "Update"},
                       {"record_does_not_exist_action", "Create"}};
    return migrated_report(project_name, step, csv_id, rest_id);
  }

  // The status of each row of a record report, by the target's id.
  static std::map<std::string, std::string> statuses(const OJson& report) {
    std::map<std::string, std::string> out;
    for (const auto& row : report.value("record_reports", OJson::array())) {
      const OJson& target = row.value("target_id", OJson());
      out[target.is_string() ? target.get<std::string>() : target.dump()] = row.value("status", "");
    }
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

  static std::string csv_of(const std::string& name_prefix, const std::string& tag_text) {
    std::string csv = "name,email,tag\n";
    for (std::size_t i = 0; i < kEmails.size(); ++i) {
      csv += name_prefix + std::to_string(i) + "," + kEmails[i] + "," + tag_text + "\n";
    }
    return csv;
  }

  std::string json_server = service_address("VX_TEST_JSON_SERVER");
  std::string rest_id;
  std::string csv_id;
  // json-server's notes are shared with the tests that run beside this
  // one: this test's notes carry a tag of their own, and its connection
  // reads only those.
  const std::string tag =
      "rest-url-values-" + kSuffix + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(RestUrlValues, KeyedRunsFindEachValueAsItIsAndExplorerFiltersAnswerItsRecord) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", address);
  start_with_connections();
  if (HasFatalFailure()) return;

  ASSERT_EQ(upload_csv(csv_id, "customers.csv", csv_of("Customer ", tag)).status, 200);
  const OJson first = keyed_run("customers", "Values in");
  EXPECT_EQ(first["created"], kEmails.size()) << first.dump().substr(0, 3000);
  EXPECT_EQ(first["updated"], 0);
  EXPECT_EQ(first["errors"], 0);
  std::map<std::string, std::vector<OJson>> held = stored();
  std::map<std::string, int> ids;
  for (const auto& email : kEmails) {
    ASSERT_EQ(held[email].size(), 1U) << email;
    ids[email] = held[email].front()["id"].get<int>();
  }
  ASSERT_EQ(held.size(), kEmails.size());

  // Every row again, renamed: each one is found under its own email.
  ASSERT_EQ(upload_csv(csv_id, "edits.csv", csv_of("Edited ", tag)).status, 200);
  const OJson second = keyed_run("edits", "Values again");
  EXPECT_EQ(second["created"], 0) << second.dump().substr(0, 3000);
  EXPECT_EQ(second["updated"], kEmails.size());
  EXPECT_EQ(second["errors"], 0);
  const auto by_target = statuses(second);
  for (const auto& email : kEmails) {
    const auto it = by_target.find(std::to_string(ids[email]));
    EXPECT_TRUE(it != by_target.end() && it->second == "UPDATED") << email;
  }
  held = stored();
  EXPECT_EQ(held.size(), kEmails.size());
  for (std::size_t i = 0; i < kEmails.size(); ++i) {
    const std::string& email = kEmails[i];
    ASSERT_EQ(held[email].size(), 1U) << email;
    EXPECT_EQ(held[email].front()["name"], "Edited " + std::to_string(i)) << email;
    EXPECT_EQ(held[email].front()["id"], ids[email]) << email;
  }

  // A filter on each value answers that value's record alone.
  const std::string path = "/api/connections/" + rest_id + "/query-data";
  for (const auto& email : kEmails) {
    SCOPED_TRACE(email);
    const OJson query = {{"type_name", "standard"}, {"query_string", "[email] = '" + email + "'"}};
    const HttpAnswer page = post_json(path, {{"table_name", "notes"}, {"query", query}, {"limit", 10}});
    ASSERT_EQ(page.status, 200) << page.text;
    const OJson records = page.json().value("records", OJson::array());
    ASSERT_EQ(records.size(), 1U) << page.text.substr(0, 2000);
    EXPECT_EQ(records[0]["email"], email);
    EXPECT_EQ(records[0]["id"], ids[email]);
  }
}

}  // namespace
}  // namespace vx::test
