// A project carried to another data folder names its connections by their
// ids there, and the connections carried with it get new ids when they are
// imported. An import whose project names a connection the data folder
// does not hold says so in its warnings, naming each, and points the slot
// at the one connection of the slot's label as name and of its adaptor
// when there is exactly one; the run then reaches the connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Both data folders encrypt with one key, as two folders of one user do:
// credentials exported from one are read in the other.
constexpr const char* kSharedKey = "00112233445566778899aabbccddeeff";

// Anything but GET goes out as a POST with a JSON body; for a GET the body is ignored. A request
// that gets no reply at all comes back as a default HttpAnswer instead of throwing, so the caller
// has to assert on the status.
HttpAnswer send(const testing::NativeProcess& server, const std::string& method, const std::string& target,
                const std::string& body = "") {
  auto cli = server.client();
  cli.set_read_timeout(60, 0);
  httplib::Result res = method == "GET" ? cli.Get(target, server.own_host())
                                        : cli.Post(target, server.own_host(), body, "application/json");
  if (!res) return {};
  return {res->status, res->body};
}

// The content travels as the multipart field named "file". Its string may hold raw bytes: an
// exported zip is passed on here just as the other server answered it.
HttpAnswer upload(const testing::NativeProcess& server, const std::string& target, const std::string& filename,
                  const std::string& content) {
  auto cli = server.client();
  cli.set_read_timeout(60, 0);
  httplib::MultipartFormDataItems items = {{"file", content, filename, "application/octet-stream"}};
  auto res = cli.Post(target, server.own_host(), items);
  if (!res) return {};
  return {res->status, res->body};
}

// The key goes into the environment before the start, as a running process would not see a later
// change. A failed ASSERT in a helper returns from the helper alone, so the tests wrap this call
// in ASSERT_NO_FATAL_FAILURE to stop there too.
void start(testing::NativeProcess& server) {
  server.set_env("VX_ENCRYPTION_KEY", kSharedKey);
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
}

// Polls the run until its status is one of the four final ones and returns the last status read.
// When time runs out, that is whatever was seen last, such as RUNNING, or an empty string if no
// load was answered with 200; the caller's comparison then fails and shows where the run stood.
std::string final_status(const testing::NativeProcess& server, const std::string& run) {
  std::string status;
  eventually([&] {
    const HttpAnswer a = send(server, "GET", "/api/executions/load?execution_path=" + url_encode(run));
    // An answer other than 200 counts as not there yet and is asked for again.
    if (a.status != 200) return false;
    status = a.json().at("status").get<std::string>();
    return status == "COMPLETED" || status == "FAILED" || status == "CANCELLED" || status == "CRASHED";
  }, std::chrono::seconds(90), std::chrono::milliseconds(200));
  return status;
}

// The exported project and connections, made in one data folder, imported
// into another: connections first (they get new ids), then the project.
TEST(MovedProject, FindsItsConnectionsImportedUnderNewIdsAndRuns) {
  testing::NativeProcess first;
  testing::NativeProcess second;
  ASSERT_NO_FATAL_FAILURE(start(first));
  ASSERT_NO_FATAL_FAILURE(start(second));
  const fs::path work = first.home() / "work";
  // The file's name without its extension is the table name the step below gives as its source.
  // The third name is not ASCII, so the final comparison also covers how the run carries such
  // text.
  spit(work / "people" / "people.csv", "id,name\n1,Ada\n2,Grace\n3,Jürgen\n");
  const fs::path crm = work / "crm.db";
  // One script serves both ends of the test: "make" creates an empty people table, and another
  // first argument prints the rows as a list. Reading them through Python's sqlite3 checks the
  // target without asking the server under test.
  spit(work / "make.py",
       "import sqlite3, sys\n"
       "db = sqlite3.connect(sys.argv[2])\n"
       "if sys.argv[1] == 'make':\n"
       "    db.execute('CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)')\n"
       "    db.commit()\n"
       "else:\n"
       "    print([list(r) for r in db.execute('SELECT id, name FROM people ORDER BY id')])\n");
  ASSERT_TRUE(python_output(work / "make.py", {"make", crm.string()}));

  // The connections name their files by path, so once imported they lead the second server to
  // these same files under the first one's home.
  const HttpAnswer people = send(first, "POST", "/api/connections/save",
                                 OJson({{"type", "CSVConnection"}, {"adaptor_id", "csv"}, {"name", "People files"},
                                        {"connection_details", {{"path", (work / "people").string()}}}})
                                     .dump());
  ASSERT_EQ(people.status, 200) << people.text;
  const HttpAnswer target = send(first, "POST", "/api/connections/save",
                                 OJson({{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", "CRM"},
                                        {"db_type", "SQLITE"}, {"connection_details", {{"file_path", crm.string()}}}})
                                     .dump());
  ASSERT_EQ(target.status, 200) << target.text;
  const std::string old_people = people.json()["id"];
  const std::string old_crm = target.json()["id"];

  const fs::path projects = first.data_root() / "Projects";
  const HttpAnswer made =
      send(first, "POST", "/api/projects/new?name=Contacts&location=" + url_encode(projects.string()));
  ASSERT_EQ(made.status, 200) << made.text;
  const OJson simple = {{"type_name", "Simple"}, {"simple_mapping_type", "Source Field"}};
  // Both mappings start as copies of one base; update then adds the two fields in which they
  // differ.
  OJson id_mapping = simple, name_mapping = simple;
  id_mapping.update({{"target_field", "id"}, {"source_field", "id"}});
  name_mapping.update({{"target_field", "name"}, {"source_field", "name"}});
  // Two kinds of id meet here. A slot in connection_dict has an id of its own ("src", "crm") and a
  // connection_id naming a stored connection, and the step refers to the slots by their own ids.
  // Linking a slot to another connection therefore changes connection_id alone, and the step stays
  // as it is.
  const OJson project = {
      {"id", made.json()["id"]},
      {"path", (projects / "Contacts").string()},
      {"connection_dict",
       {{"People files", {{"id", "src"}, {"connection_id", old_people}}}, {"CRM", {{"id", "crm"}, {"connection_id", old_crm}}}}},
      {"procedures",
       OJson::array({{{"id", "load"},
                      {"name", "Load"},
                      {"steps", OJson::array({{{"type_name", "Migrate Records"},
                                               {"id", "copy-people"},
                                               {"identifier", "Copy people"},
                                               {"source_connection_id", "src"},
                                               {"source_table_name", "people"},
                                               {"target_connection_id", "crm"},
                                               {"target_table_name", "people"},
                                               {"field_mappings", {{"id", id_mapping}, {"name", name_mapping}}},
                                               {"options",
                                                {{"key_mapping", {"id"}},
                                                 {"record_exists_action", "Update"},
                                                 {"record_does_not_exist_action", "Create"}}}}})}}})}};
  const HttpAnswer saved = send(first, "POST", "/api/projects/save", project.dump());
  ASSERT_EQ(saved.status, 200) << saved.text;

  const HttpAnswer project_zip =
      send(first, "GET", "/api/projects/export?project_path=" + url_encode((projects / "Contacts").string()));
  ASSERT_EQ(project_zip.status, 200) << project_zip.text;
  std::vector<std::string> new_ids;
  // The order of this loop fixes new_ids: index 0 is the people connection and index 1 the CRM
  // one, which the checks on the warnings and the stored project rely on.
  for (const std::string& id : {old_people, old_crm}) {
    const HttpAnswer zip = send(first, "GET", "/api/connections/" + id + "/export?include_credentials=true");
    ASSERT_EQ(zip.status, 200) << zip.text;
    const HttpAnswer imported = upload(second, "/api/connections/import", "connection.zip", zip.text);
    ASSERT_EQ(imported.status, 200) << imported.text;
    // Having no warnings is told by a null, not by an empty array.
    EXPECT_TRUE(imported.json()["warnings"].is_null()) << imported.text;
    new_ids.push_back(imported.json()["entity_id"]);
    // Were an id kept, the project would find that connection directly and the linking would go
    // untested.
    EXPECT_NE(new_ids.back(), id);
  }

  // Linking takes place during this import, among the connections the folder already holds, so it
  // has to follow the loop above. The other way round, the slots would have nothing to link to.
  const HttpAnswer imported = upload(second, "/api/projects/import", "Contacts.zip", project_zip.text);
  ASSERT_EQ(imported.status, 200) << imported.text;
  EXPECT_EQ(imported.json()["message"], "Project 'Contacts' imported successfully");
  // Arrays compare in order, so this also holds the warnings to the order of the slots in
  // connection_dict.
  EXPECT_EQ(imported.json()["warnings"],
            OJson::array({"Connection 'People files' (id '" + old_people +
                              "') is not in this data folder: linked to the connection 'People files' (id '" +
                              new_ids[0] + "') of the same name and adaptor",
                          "Connection 'CRM' (id '" + old_crm +
                              "') is not in this data folder: linked to the connection 'CRM' (id '" + new_ids[1] +
                              "') of the same name and adaptor"}))
      << imported.text;
  // Read from disk, to see what the import stored rather than what it answered.
  const OJson stored = OJson::parse(slurp(second.data_root() / "Projects" / "Contacts" / "project.json"));
  EXPECT_EQ(stored["connection_dict"]["People files"]["connection_id"], new_ids[0]);
  EXPECT_EQ(stored["connection_dict"]["CRM"]["connection_id"], new_ids[1]);
  // The slot's own id has to survive the linking, since the step's target_connection_id still says
  // "crm".
  EXPECT_EQ(stored["connection_dict"]["CRM"]["id"], "crm");

  const HttpAnswer run = send(second, "POST",
                              "/api/projects/execute?project_id=" + url_encode(imported.json()["entity_id"]) +
                                  "&procedure_id=load");
  ASSERT_EQ(run.status, 200) << run.text;
  const std::string run_path = run.json()["execution_path"];
  EXPECT_EQ(final_status(second, run_path), "COMPLETED") << slurp(fs::path(run_path) / "execution.log");
  // The table was created empty, so these rows come from the second server's run. If the script
  // fails, value_or turns the missing output into an empty string, which cannot match.
  EXPECT_EQ(python_output(work / "make.py", {"read", crm.string()}).value_or(""),
            "[[1, 'Ada'], [2, 'Grace'], [3, 'J\u00fcrgen']]\n");
}

// Each slot whose connection is not here, by what the data folder holds of
// its label's name and its adaptor.
TEST(MovedProject, LinksOnlyTheOneConnectionOfItsNameAndAdaptor) {
  testing::NativeProcess server;
  const fs::path files = server.home() / "files";
  fs::create_directories(files);
  // Stored as a save leaves them; "Pair copy" is a copied folder that kept
  // its connection's name.
  struct Stored {
    std::string folder, id, name;
  };
  // Each entry sets up one outcome for the slots below. The folder "Pair copy" counts for "Pair"
  // because its stored name says so, which makes two candidates. "Elsewhere" is a csv connection
  // while its slot asks for database. Nothing is stored for "Nowhere" and "Legacy".
  for (const Stored& s : std::vector<Stored>{{"Single", "single-1", "Single"},
                                             {"Pair", "pair-1", "Pair"},
                                             {"Pair copy", "pair-2", "Pair"},
                                             {"Elsewhere", "else-1", "Elsewhere"},
                                             {"Unrecorded", "unrec-1", "Unrecorded"},
                                             {"Kept", "kept-1", "Kept"}}) {
    spit(server.data_root() / "Connections" / s.folder / "connection.json",
         OJson({{"type", "CSVConnection"}, {"id", s.id}, {"name", s.name}, {"adaptor_id", "csv"},
                {"connection_details", {{"path", files.string()}}}})
             .dump(4));
  }
  // Started after the files are written, so the connections are in place before the server first
  // looks for them.
  ASSERT_NO_FATAL_FAILURE(start(server));

  struct Slot {
    std::string label, old_id, adaptor;  // adaptor "" : not recorded
    std::string linked_to;               // "" : left as it was
    std::string warning;                 // "" : none
    bool older_form = false;             // stored before slots had a version: only its id
  };
  // The order matters twice: the warnings are expected in it, and slots[2] is used by index
  // further down. "Unrecorded" shows that a name alone does not link: one connection has that
  // name, but the slot records no adaptor to match. "Kept" names an id that is held, so it is
  // neither changed nor warned about.
  const std::vector<Slot> slots = {
      {"Single", "gone-1", "csv", "single-1",
       "Connection 'Single' (id 'gone-1') is not in this data folder: linked to the connection 'Single' (id "
       "'single-1') of the same name and adaptor"},
      {"Pair", "gone-2", "csv", "",
       "Connection 'Pair' (id 'gone-2') is not in this data folder, and 2 connections of that name and adaptor "
       "('csv') are: point the project at one of them"},
      {"Nowhere", "gone-3", "csv", "",
       "Connection 'Nowhere' (id 'gone-3') is not in this data folder, and no connection of that name and adaptor "
       "('csv') is: import it, or point the project at another connection"},
      {"Elsewhere", "gone-4", "database", "",
       "Connection 'Elsewhere' (id 'gone-4') is not in this data folder, and no connection of that name and adaptor "
       "('database') is: import it, or point the project at another connection"},
      {"Unrecorded", "gone-5", "", "",
       "Connection 'Unrecorded' (id 'gone-5') is not in this data folder, and its adaptor is not recorded: point the "
       "project at a connection"},
      {"Legacy", "gone-6", "", "",
       "Connection 'Legacy' (id 'gone-6') is not in this data folder, and its adaptor is not recorded: point the "
       "project at a connection",
       true},
      {"Kept", "kept-1", "csv", "", ""},
  };
  OJson dict = OJson::object();
  for (const Slot& s : slots) {
    if (s.older_form) {
      // In this form the slot's id is itself the connection's id, which is why the warning for
      // "Legacy" quotes 'gone-6'.
      dict[s.label] = {{"id", s.old_id}};
      continue;
    }
    // The slot's id is made different from its connection_id, "slot-gone-1" against "gone-1", so a
    // warning quoting the wrong one of the two would not match.
    dict[s.label] = {{"id", "slot-" + s.old_id},
                     {"connection_id", s.old_id},
                     {"adaptor_name", nullptr},
                     {"adaptor_id", s.adaptor.empty() ? OJson() : OJson(s.adaptor)},
                     {"is_project_default_source", s.label == "Single"},
                     {"is_project_default_target", false},
                     {"warning", nullptr},
                     {"schema_version", 1}};
  }
  const OJson project = {{"name", "Moved"}, {"connection_dict", dict}, {"procedures", OJson::array()}};
  const HttpAnswer imported = upload(server, "/api/projects/import", "moved.json", project.dump());
  ASSERT_EQ(imported.status, 200) << imported.text;
  // Seven slots give six warnings, as "Kept" adds none.
  OJson expected_warnings = OJson::array();
  for (const Slot& s : slots) {
    if (!s.warning.empty()) expected_warnings.push_back(s.warning);
  }
  EXPECT_EQ(imported.json()["warnings"], expected_warnings) << imported.text;

  // Only the linked slot's connection_id changed; every key is kept, and
  // the older slot is stored as it came.
  const OJson stored = OJson::parse(slurp(server.data_root() / "Projects" / "Moved" / "project.json"));
  // Starts from the slots as they were sent and changes just what linking should change, here
  // "Single" from "gone-1" to "single-1". Comparing whole objects then also catches a key that was
  // dropped or added, nulls included.
  OJson expected_dict = dict;
  for (const Slot& s : slots) {
    if (!s.linked_to.empty()) expected_dict[s.label]["connection_id"] = s.linked_to;
  }
  EXPECT_EQ(stored["connection_dict"], expected_dict);

  // Under a name taken, the rename is said first; an adaptor's own project
  // names its connection otherwise and is not looked at.
  const HttpAnswer again = upload(server, "/api/projects/import", "moved.json",
                                  OJson({{"name", "Moved"}, {"connection_dict", {{"Nowhere", dict["Nowhere"]}}}}).dump());
  ASSERT_EQ(again.status, 200) << again.text;
  // The first import took the name "Moved", so this one is stored as "Moved (1)". slots[2] is
  // "Nowhere", the one slot sent this time.
  EXPECT_EQ(again.json()["warnings"], OJson::array({"Project renamed to 'Moved (1)' to avoid conflict", slots[2].warning}));
  const HttpAnswer adaptor_project =
      upload(server, "/api/projects/import", "held.json",
             OJson({{"name", "Held"}, {"is_adaptor_project", true}, {"connection_dict", {{"Nowhere", dict["Nowhere"]}}}})
                 .dump());
  ASSERT_EQ(adaptor_project.status, 200) << adaptor_project.text;
  // The same slot gave a warning in the import just before, so the null here is down to
  // is_adaptor_project.
  EXPECT_TRUE(adaptor_project.json()["warnings"].is_null()) << adaptor_project.text;
}

}  // namespace
}  // namespace vx::test
