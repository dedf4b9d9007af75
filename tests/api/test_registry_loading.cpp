// After a restart the project and connection registries are empty until a
// listing fills them from disk. A project or connection created or imported
// before that first listing must not hide the stored ones: the lists hold
// them all, and the stored ones can be run and exported. Each case against
// a server started on a data root that already holds projects and
// connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/executions_http.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Writes projects or connections to disk, starts the server on them, makes one more over HTTP and
// then checks that the listing names old and new together. The test parameter picks the route that
// makes the new one, so each route gets a server of its own. Files must be in place before
// start(), and the creating request must come before any listing, or the case under test is not
// reached. After the listing, one stored item is used by its id to show that it can be found as
// well as named.
class StoredDataServer : public ExecutionsServer {
 protected:
  fs::path connections() const { return server.data_root() / "Connections"; }
  fs::path csv_folder() const { return server.home() / "csv"; }

  // A CSV connection stored the way a save leaves it.
  void store_connection(const std::string& id, const std::string& name) const {
    const OJson stored = {{"type", "CSVConnection"},
                          {"id", id},
                          {"name", name},
                          {"adaptor_id", "csv"},
                          {"connection_details", {{"path", csv_folder().string()}}}};
    // The folder carries the name and the id stands only inside the file, so "Old A" is the folder
    // of conn-a.
    spit(connections() / name / "connection.json", stored.dump(4));
  }

  HttpAnswer post_json(const std::string& target, const OJson& body) const {
    auto cli = server.client();
    cli.set_read_timeout(30, 0);
    auto res = cli.Post(target, server.own_host(), body.dump(), "application/json");
    // No response at all leaves res empty, and reading through it would be invalid, so a default
    // HttpAnswer is returned.
    if (!res) return {};
    return {res->status, res->body};
  }

  // Takes a copy and leaves duplicates in, so listing order does not matter but an item listed
  // twice still fails the comparison.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The parameter becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores; hence "save_as" although the route says save-as.
std::string case_name(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// --- projects ---------------------------------------------------------------

class ProjectsCreatedFirst : public StoredDataServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProjectsCreatedFirst, TheListHoldsTheStoredProjectsAndTheyRun) {
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    std::string id = name;
    // Gives ids such as "beta01" for "Beta"; the run at the end of the test asks for that one.
    std::transform(id.begin(), id.end(), id.begin(), ::tolower);
    (void)make_project(name, id + "01", OJson::array());
  }
  start();

  // As a std::string, so that == compares the text and not two pointers.
  const std::string how = GetParam();
  const std::string location = url_encode(projects().string());
  HttpAnswer created;
  if (how == "new") {
    created = post("/api/projects/new?name=Fresh&location=" + location);
  } else if (how == "save_as") {
    // The body's path ends in Draft, but the new project must be listed as Fresh and no Draft may
    // appear.
    const OJson body = {{"id", "draft01"}, {"path", (projects() / "Draft").string()}, {"procedures", OJson::array()}};
    created = post_json("/api/projects/save-as?new_name=Fresh&new_location=" + location, body);
  } else {
    const OJson file = {{"id", "other01"}, {"name", "Fresh"}, {"procedures", OJson::array()}};
    created = upload("/api/projects/import", "fresh.json", file.dump());
  }
  ASSERT_EQ(created.status, 200) << created.text;

  const HttpAnswer all = get("/api/projects/all");
  ASSERT_EQ(all.status, 200) << all.text;
  std::vector<std::string> names;
  // The name compared is the last component of the listed path, not a name field.
  for (const auto& p : all.json()) names.push_back(fs::path(p["path"].get<std::string>()).filename().string());
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"Alpha", "Beta", "Fresh", "Gamma"}));

  // A stored project is found by id and runs.
  const HttpAnswer run = execute("beta01");
  ASSERT_EQ(run.status, 200) << run.text;
  EXPECT_EQ(final_status(run.json()["execution_path"].get<std::string>()), "COMPLETED");
}

// Any value other than "new" and "save_as" would fall through to the import branch, so a new route
// needs its own branch too.
INSTANTIATE_TEST_SUITE_P(Creates, ProjectsCreatedFirst, ::testing::Values("new", "save_as", "import"), case_name);

// --- connections ------------------------------------------------------------

class ConnectionsCreatedFirst : public StoredDataServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConnectionsCreatedFirst, TheListHoldsTheStoredConnectionsAndTheyExport) {
  // The stored connections and the new one all point at this folder.
  fs::create_directories(csv_folder());
  store_connection("conn-a", "Old A");
  store_connection("conn-b", "Old B");
  start();

  const std::string how = GetParam();
  // Sent without an id, unlike the stored ones, and the same body serves both the save and the
  // import route.
  const OJson fresh = {{"type", "CSVConnection"},
                       {"adaptor_id", "csv"},
                       {"name", "Fresh"},
                       {"connection_details", {{"path", csv_folder().string()}}}};
  const HttpAnswer created = how == "save" ? post_json("/api/connections/save", fresh)
                                           : upload("/api/connections/import", "fresh.json", fresh.dump());
  ASSERT_EQ(created.status, 200) << created.text;

  const HttpAnswer listed = get("/api/connections");
  ASSERT_EQ(listed.status, 200) << listed.text;
  // Kept in a local so that the array the loop walks through outlives the range expression.
  const OJson listing = listed.json();
  std::vector<std::string> names;
  for (const auto& c : listing["connections"]) names.push_back(c["name"]);
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"Fresh", "Old A", "Old B"}));
  // A stored connection set aside as invalid would fail here, not just go missing from the names.
  EXPECT_TRUE(listing["invalid_connections"].empty()) << listed.text;

  // Asks by id, which differs from the folder name "Old A", so the server has to have linked the
  // two.
  const HttpAnswer exported = get("/api/connections/conn-a/export");
  EXPECT_EQ(exported.status, 200) << exported.text;
}

INSTANTIATE_TEST_SUITE_P(Creates, ConnectionsCreatedFirst, ::testing::Values("save", "import"), case_name);

}  // namespace
}  // namespace vx::test
