// The preferences routes over real HTTP: the record with the process's own
// folders, what a save accepts and refuses, and the compact ASCII file.
#include <string>
#include <vector>

#include "workspace_fixture.hpp"

namespace vx::test {
namespace {

// Settings are shared by the whole process, so each test begins from default preferences and hands
// back the ones it found, in memory and in the file.
class PreferencesApi : public WorkspaceApi {
 protected:
  void SetUp() override {
    WorkspaceApi::SetUp();
    saved_ = settings().preferences();
    // Default-constructed preferences, so the expected defaults hold whatever an earlier test or
    // the base setup left behind.
    settings().set_preferences({});
  }
  void TearDown() override {
    settings().set_preferences(saved_);
    // A successful post also rewrites the preferences file, so restoring memory alone would leave
    // a test's values on disk.
    settings().save();
    WorkspaceApi::TearDown();
  }

 private:
  vx::Preferences saved_;
};

TEST_F(PreferencesApi, LoadReportsDefaultsAndFolders) {
  const Answer a = get("/api/preferences");
  ASSERT_EQ(a.status, 200) << a.body;
  // The whole object is compared, so a key added to the answer fails here as surely as a missing
  // one. Folders come from the live settings because they depend on where the process runs.
  const Json expected = {{"project_directory", settings().PROJECTS.string()},
                         {"template_directory", settings().TEMPLATES.string()},
                         {"log_directory", settings().LOG.string()},
                         {"adaptors_directory", settings().ADAPTORS.string()},
                         {"connections_directory", settings().CONNECTIONS.string()},
                         {"csv_chunk_size", 1000},
                         {"csv_row_load_limit", 10000},
                         {"database_chunk_size", 1000},
                         {"debug_mode", false},
                         {"local_port", 55000},
                         {"multiple_executions", false},
                         {"allow_execute_with_validation_errors", false},
                         {"background_style", nullptr},
                         {"sidebar_style", nullptr},
                         {"header_style", nullptr},
                         {"display_timezone", "UTC"},
                         {"is_docker", false}};
  EXPECT_EQ(a.json(), expected);
}

TEST_F(PreferencesApi, SaveAcceptsAndRefuses) {
  // Read once before any post: every case changes a copy of this record, so an accepted case does
  // not leak into the next.
  const Json current = get("/api/preferences").json();
  struct Case {
    const char* what;
    Json change;  // null values remove the key
    int status;
  };
  // A refused case breaks one thing in an otherwise complete body, so the 422 can only come from
  // that key. The accepted one shows that is_docker may be absent and an unknown key does no harm,
  // while debug_mode is required.
  const std::vector<Case> cases = {
      {"no project folder", {{"project_directory", nullptr}}, 422},
      {"no connections folder", {{"connections_directory", nullptr}}, 422},
      {"no debug flag", {{"debug_mode", nullptr}}, 422},
      {"chunk size 0", {{"csv_chunk_size", 0}}, 422},
      {"database chunk size -5", {{"database_chunk_size", -5}}, 422},
      {"row limit 0", {{"csv_row_load_limit", 0}}, 422},
      {"unknown time zone", {{"display_timezone", "Mars/Olympus"}}, 422},
      {"chunk size as fraction", {{"csv_chunk_size", 10.5}}, 422},
      {"no is_docker, unknown key", {{"is_docker", nullptr}, {"surprise", 1}}, 200},
      {"another zone", {{"display_timezone", "Europe/Zurich"}}, 200},
  };
  for (const auto& c : cases) {
    Json body = current;
    for (auto& [k, v] : c.change.items()) {
      // A null in the table erases the key, so these cases test an absent key and cannot send an
      // explicit null.
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    const Answer a = post("/api/preferences", body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "null");
    }
  }
  EXPECT_EQ(settings().preferences().CSV_CHUNK_SIZE, 1000);
}

TEST_F(PreferencesApi, SavedValuesAndFile) {
  Json body = get("/api/preferences").json();
  body["csv_chunk_size"] = 250;
  body["csv_row_load_limit"] = 500;
  body["database_chunk_size"] = 2000;
  body["debug_mode"] = true;
  body["local_port"] = 8080;
  body["multiple_executions"] = true;
  body["header_style"] = "Dünkel";
  body["sidebar_style"] = "blue";
  body.erase("display_timezone");  // the default, "UTC"
  // The folder and is_docker are sent with values a save must ignore: the next read still reports
  // the process's own folder and false.
  body["project_directory"] = "/elsewhere";
  body["is_docker"] = true;
  ASSERT_EQ(post("/api/preferences", body).status, 200);

  const Json after = get("/api/preferences").json();
  EXPECT_EQ(after["project_directory"], settings().PROJECTS.string());
  EXPECT_EQ(after["is_docker"], false);
  EXPECT_EQ(after["local_port"], 8080);
  EXPECT_EQ(after["header_style"], "Dünkel");
  EXPECT_TRUE(after["background_style"].is_null());
  EXPECT_EQ(settings().preferences().DATABASE_CHUNK_SIZE, 2000);
  EXPECT_EQ(read_file(settings().PREFERENCES),
            R"({"database_chunk_size": 2000, "csv_chunk_size": 250, "csv_row_load_limit": 500, "debug": true, )"
            R"("port": 8080, "allow_multi_execute": true, "allow_execute_with_validation_errors": false, )"
            R"("background_style": null, "sidebar_style": "blue", "header_style": "D\u00fcnkel", )"
            R"("display_timezone": "UTC"})");
}

}  // namespace
}  // namespace vx::test
