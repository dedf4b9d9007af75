// Project versions, rename and delete, folder browsing, export and import,
// and step moves, on the real router with a throw-away data root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/services/projects.hpp"
#include "api/services/projects_archive.hpp"
#include "api/services/steps.hpp"
#include "backend/core/json.hpp"
#include "backend/util/recent_projects.hpp"
#include "projects_fixture.hpp"
#include "support/zip_builder.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Hidden entries of a folder (staged imports, temporary files).
bool has_hidden_entries(const fs::path& folder) {
  // Opening a missing or unreadable folder through the error code gives an empty walk instead of
  // an exception, so the answer is false. A caller that needs the folder to exist has to check
  // that separately.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(".")) return true;
  }
  return false;
}

// The search resumes one character after each hit, so overlapping hits count: "aaa" holds "aa"
// twice. An empty part would match at each position and once at the end, giving the text length
// plus one.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// --- versions -------------------------------------------------------------------

TEST_F(ProjectsApi, VersionsAreSavedOnceListedRestoredAndDeleted) {
  make_project(projects() / "Alpha", "a1");
  const std::string path = (projects() / "Alpha").string();
  const std::string p = "?project_path=" + enc(path);
  Answer a = get("/api/projects/versions" + p);
  ASSERT_EQ(a.status, 200) << a.body;
  // A project without saved versions answers with an empty list, not with an error.
  EXPECT_EQ(a.json(), Json::array());

  // The request body is a complete project with the version fields added, so the loaded JSON is
  // the base. The created time and the path are set to false values on purpose: the checks below
  // expect the server to replace both.
  Json version = get("/api/projects/load" + p).json();
  version["version_name"] = "v1";
  version["version_description"] = "first";
  version["created"] = "2000-01-01T00:00:00Z";
  version["path"] = "/another/folder";
  // Names that cannot be one portable file name: reserved Windows device names in any letter case
  // and also with a suffix, path separators, blanks, a colon, control characters, and 256
  // characters, one more than the 255 that common file systems take. One shared message covers
  // them all.
  for (const std::string& bad : std::vector<std::string>{"CON", "con.txt", "Lpt1", "a/b", "../x", "   ", "", std::string(256, 'n'), "a:b",
                                                         "tab\there", "v\x01", "esc\x1B[1m"}) {
    Json v = version;
    v["version_name"] = bad;
    a = post("/api/projects/save-as-version" + p, v);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.detail(), "Error saving project as version: Version name is not a valid filename.") << bad;
  }
  EXPECT_FALSE(fs::exists(projects() / "x.json"));
  a = post("/api/projects/save-as-version" + p, version);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "null");
  const fs::path file = projects() / "Alpha" / "versions" / "v1.json";
  // The exact text is kept so that the refused second save can be compared byte for byte, not just
  // by its fields.
  const std::string stored = read_file(file);
  EXPECT_NE(Json::parse(stored)["created"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(Json::parse(stored)["version_description"], "first");

  // An existing name is never overwritten.
  version["version_description"] = "second";
  a = post("/api/projects/save-as-version" + p, version);
  EXPECT_EQ(a.detail(), "Error saving project as version: A version with the name 'v1' already exists.");
  EXPECT_EQ(read_file(file), stored);
  // The refused save must also clean up after itself: a temporary file left in the versions folder
  // would show up here as a hidden entry.
  EXPECT_FALSE(has_hidden_entries(file.parent_path()));

  // A bad file is logged and left out; other suffixes are not versions.
  write_file(file.parent_path() / "bad.json", "{oops");
  // The content is a valid version, so its suffix alone can keep it out of the list. The suffix
  // match is therefore case-sensitive.
  write_file(file.parent_path() / "upper.JSON", stored);
  a = get("/api/projects/versions" + p);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json().size(), 1u);
  EXPECT_EQ(a.json()[0]["version_name"], "v1");
  // The saved request carried "/another/folder", so this value shows that the listing does not
  // pass on a path sent by the client.
  EXPECT_EQ(a.json()[0]["path"], path);  // the requesting project's folder
  EXPECT_NE(log_text().find("Error loading version 'bad.json': "), std::string::npos);

  // Restoring registers and saves the version's state.
  Json changed = get("/api/projects/load" + p).json();
  // The file on disk now says "changed" while the version still says "about a1". Without this
  // difference the restore checks below would pass even if nothing were restored.
  changed["description"] = "changed";
  ASSERT_EQ(post("/api/projects/save", changed).status, 200);
  // With the registry emptied, the restore has to work for a project that is not registered. The
  // single entry found afterwards can then only come from the restore itself.
  api::PROJECTS.clear();
  a = post("/api/projects/revert-to-version" + p + "&version_name=v1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["description"], "about a1");
  EXPECT_EQ(a.json()["path"], path);
  EXPECT_EQ(Json::parse(read_file(projects() / "Alpha" / "project.json"))["description"], "about a1");
  ASSERT_EQ(api::PROJECTS.size(), 1u);
  EXPECT_EQ(api::PROJECTS.snapshot()[0]->description, "about a1");
  // Restoring does not use the version up; it can be restored again.
  EXPECT_TRUE(fs::exists(file));

  struct Case {
    std::string route, name, detail;
  };
  const std::string missing = "Version 'nope' does not exist for project '" + path + "'.";
  // Both routes get an unknown name and a name with path parts. Seen from the versions folder,
  // "../../Alpha/project" plus ".json" leads to the existing project.json of Alpha, so that
  // refusal has to come from the name check and not from a missing file.
  for (const Case& c : std::vector<Case>{
           {"POST revert", "nope", "Error reverting project to version: " + missing},
           {"POST revert", "../../Alpha/project", "Error reverting project to version: Version name is not a valid filename."},
           {"DELETE", "nope", "Error deleting project version: " + missing},
           {"DELETE", "../v1", "Error deleting project version: Version name is not a valid filename."},
       }) {
    const std::string q = p + "&version_name=" + enc(c.name);
    a = c.route == "DELETE" ? del("/api/projects/delete-version" + q) : post("/api/projects/revert-to-version" + q);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.detail(), c.detail);
  }
  a = del("/api/projects/delete-version" + p + "&version_name=v1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(fs::exists(file));
  // Deleting a version removes its file and leaves the versions folder in place.
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_EQ(get("/api/projects/versions?project_path=" + enc((projects() / "None").string())).detail(),
            "Error fetching project versions: Project file not found: " + (projects() / "None" / "project.json").string());
}

// --- rename -----------------------------------------------------------------------

TEST(ProjectPathRewrite, MovesWholeLeadingComponentsOnly) {
  const std::string old_path = "/w/Alpha";
  const std::string new_path = "/w/Beta";
  struct Case {
    std::string in, out;
  };
  // The old path must start the string and be followed by the end, a slash or a backslash.
  // "/w/Alphabet/x" has a "b" after the match and stays, "/W/alpha/x" differs in case and stays,
  // and "x/w/Alpha/y" has the match in the middle and stays. A trailing slash survives the change.
  for (const Case& c : std::vector<Case>{
           {"/w/Alpha", "/w/Beta"},
           {"/w/Alpha/executions/Load/Run 1", "/w/Beta/executions/Load/Run 1"},
           {"/w/Alpha\\artifacts", "/w/Beta\\artifacts"},
           {"/w/Alphabet/x", "/w/Alphabet/x"},
           {"/W/alpha/x", "/W/alpha/x"},
           {"x/w/Alpha/y", "x/w/Alpha/y"},
           {"/w/Alpha/", "/w/Beta/"},
       }) {
    // The flag starts as false for each case, because a true left over from the case before would
    // hide a missing update.
    bool changed = false;
    EXPECT_EQ(api::rewrite_paths_in_value(Value(c.in), old_path, new_path, &changed), Value(c.out)) << c.in;
    // The flag has to be exact in both directions: the caller learns from it whether anything was
    // rewritten, and an untouched value must not report a change.
    EXPECT_EQ(changed, c.in != c.out) << c.in;
  }
  // Strings are rewritten at any depth of arrays and objects, while keys keep the old path.
  // Comparing the dumped text also covers the member order and the values that are not strings.
  const Value doc = json::parse(R"({"/w/Alpha": ["/w/Alpha/a", 5, null, true, {"k": "/w/Alpha"}]})");
  EXPECT_EQ(json::dump(api::rewrite_paths_in_value(doc, old_path, new_path)),
            R"({"/w/Alpha": ["/w/Beta/a", 5, null, true, {"k": "/w/Beta"}]})");
}

TEST_F(ProjectsApi, RenameMovesTheFolderAndRewritesItsRunRecords) {
  make_project(projects() / "Alpha", "a1");
  const std::string alpha = (projects() / "Alpha").string();
  const std::string beta = (projects() / "Beta").string();
  (void)get("/api/projects/all");
  const fs::path runs = projects() / "Alpha" / "executions" / "Load";
  // One record mixes the cases that matter: paths at and below the project, a neighbour whose name
  // merely starts alike, a path used as a key, a number and a character outside ASCII.
  const Json record = {{"execution_path", alpha + "/executions/Load/Run 1"},
                       {"project_path", alpha},
                       {"other", (projects() / "Alphabet").string() + "/x"},
                       {alpha, alpha},
                       {"n", 5},
                       {"text", "caf\u00e9"}};
  // Written with an indent of 4 and with the accented letter as plain UTF-8. The rewritten file
  // uses an indent of 2 and an escape, so the two forms can be told apart below.
  write_file(runs / "Run 1" / "execution.json", record.dump(4));
  // This record is valid but mentions no path, so the rename has no reason to write it. The next
  // one cannot be parsed and must not stop the rename.
  write_file(runs / "Run 2" / "execution.json", R"({"nothing": "here"})");
  write_file(runs / "Run 3" / "execution.json", "{broken");
  // A full day back is far beyond the resolution of file times. Moving a parent folder leaves the
  // times of the files in it alone, so a newer time after the rename would mean that the record
  // was written again.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(runs / "Run 2" / "execution.json", old_time);

  Answer a = post("/api/projects/rename?project_path=" + enc(alpha) + "&new_name=Beta");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["path"], beta);
  EXPECT_EQ(a.json()["name"], "Beta");
  EXPECT_EQ(a.json()["id"], "a1");
  EXPECT_FALSE(fs::exists(alpha));
  EXPECT_EQ(Json::parse(read_file(projects() / "Beta" / "project.json"))["path"], beta);
  // The registry entry has to follow the move as well, since later requests look projects up by
  // their path.
  EXPECT_EQ(api::PROJECTS.snapshot()[0]->path, beta);

  const fs::path moved = projects() / "Beta" / "executions" / "Load";
  const std::string text = read_file(moved / "Run 1" / "execution.json");
  const Json rewritten = Json::parse(text);
  EXPECT_EQ(rewritten["execution_path"], beta + "/executions/Load/Run 1");
  EXPECT_EQ(rewritten["project_path"], beta);
  EXPECT_EQ(rewritten["other"], (projects() / "Alphabet").string() + "/x");
  EXPECT_EQ(rewritten[alpha], beta);  // the key stays, its value moves
  EXPECT_EQ(rewritten["n"], 5);
  // The pattern wants the quote straight after two blanks. With the original indent of 4 there
  // would be two more blanks before it, so a file that was merely moved fails here.
  EXPECT_NE(text.find("\n  \"execution_path\""), std::string::npos);  // indented by 2
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
  EXPECT_EQ(fs::last_write_time(moved / "Run 2" / "execution.json"), old_time);
  // The unreadable record moves along byte for byte. The rename reports success all the same, and
  // the trouble shows up as one log line.
  EXPECT_EQ(read_file(moved / "Run 3" / "execution.json"), "{broken");
  EXPECT_EQ(count_of(log_text(), "Failed to rewrite paths in "), 1u);
  // Rewriting a record must not leave a temporary file beside it.
  EXPECT_FALSE(has_hidden_entries(moved / "Run 1"));
}

TEST_F(ProjectsApi, RenameRefusesNamesTakenOrNotOneFolderName) {
  make_project(projects() / "Alpha", "a1");
  make_project(projects() / "Taken", "t1");
  // A bare folder without a project.json takes its name too, as the "Empty" case below expects.
  fs::create_directories(projects() / "Empty");
  const std::string alpha = (projects() / "Alpha").string();
  // The listing is taken before the loop and compared once after it, so a change made by any of
  // the refused names is caught.
  const auto before = entries(projects());
  struct Case {
    std::string name, detail;
  };
  // An empty detail means that just the start of the message is compared. The first row renames
  // the project to the name it already has, which is refused like any other taken name.
  for (const Case& c : std::vector<Case>{
           {"Alpha", "A project named 'Alpha' already exists at this location."},
           {"Taken", "A project named 'Taken' already exists at this location."},
           {"Empty", "A project named 'Empty' already exists at this location."},
           {"../x", ""}, {"a/b", ""}, {"", ""}, {".", ""}, {"..", ""}, {"a\\b", ""},
       }) {
    const Answer a = post("/api/projects/rename?project_path=" + enc(alpha) + "&new_name=" + enc(c.name));
    EXPECT_EQ(a.status, 400) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.detail(), "Error renaming project: " + c.detail);
    } else {
      EXPECT_TRUE(a.detail().starts_with("Error renaming project: The project name")) << a.detail();
    }
  }
  EXPECT_EQ(entries(projects()), before);
  // If "../x" were joined to the projects folder, the new folder would appear here, one level
  // above it, where the listing comparison cannot see it.
  EXPECT_EQ(entries(projects().parent_path() / "x"), std::vector<std::string>{});
  // The new name is fine here, so the refusal is due to the project itself, which has no
  // project.json.
  const std::string gone = (projects() / "Gone").string();
  EXPECT_EQ(post("/api/projects/rename?project_path=" + enc(gone) + "&new_name=New").detail(),
            "Error renaming project: Project file not found: " + gone + "/project.json");
}

TEST_F(ProjectsApi, RenameAndDeleteWaitForALiveRun) {
  make_project(projects() / "Alpha", "a1");
  const std::string alpha = (projects() / "Alpha").string();
  // The query stands in for the running executions and returns their folders. It refers to the
  // local path by reference, so it must be removed before this test ends.
  api::set_live_runs_query([&] { return std::vector<std::string>{alpha + "/executions/Load/Run 1"}; });
  Answer a = post("/api/projects/rename?project_path=" + enc(alpha) + "&new_name=Beta");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.detail().find("is in progress"), std::string::npos) << a.detail();
  // Deletion asks the same question as renaming, and the project file must still be there after
  // both refusals.
  a = del("/api/projects/delete?project_path=" + enc(alpha));
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.detail().find("is in progress"), std::string::npos) << a.detail();
  EXPECT_TRUE(fs::exists(projects() / "Alpha" / "project.json"));
  // A run of another project, whose folder only starts alike, is no reason.
  api::set_live_runs_query([&] { return std::vector<std::string>{alpha + "bet/executions/Load/Run 1"}; });
  EXPECT_EQ(post("/api/projects/rename?project_path=" + enc(alpha) + "&new_name=Beta").status, 200);
  // Without this reset the lambda would stay registered while the string it refers to is gone, and
  // a later rename or delete would call it.
  api::set_live_runs_query(nullptr);
}

// --- delete -----------------------------------------------------------------------

TEST_F(ProjectsApi, DeleteRemovesOnlyARealProjectFolder) {
  // A second temporary folder holds what a deletion must not reach: a plain file behind a link
  // inside the project, and a real project behind a link in the data folder.
  TempDir outside;
  write_file(outside.path() / "keep.txt", "kept");
  make_project(projects() / "Alpha", "a1");
  // A recursive deletion has to remove this link itself. Following it would take away keep.txt,
  // which is read back below.
  fs::create_symlink(outside.path(), projects() / "Alpha" / "link-out");
  make_project(outside.path() / "Real", "r1");
  fs::create_symlink(outside.path() / "Real", projects() / "Linked");
  // This file makes the data folder look like a project. The refusal below therefore cannot be
  // explained by a missing project.json and has to come from the rule about data folders.
  write_file(projects() / "project.json", Json({{"id", "root"}}).dump());
  const std::string alpha = (projects() / "Alpha").string();
  (void)get("/api/projects/load?project_path=" + enc(alpha));
  // The lookup goes by id straight into the registry, so it shows what is registered without a
  // request that might fill or refresh it.
  auto registered = [](const std::string& id) {
    return api::PROJECTS.find_first([&](const projects::Project& p) { return p.id == id; }) != nullptr;
  };
  ASSERT_TRUE(registered("a1"));

  Answer a = del("/api/projects/delete?project_path=" + enc(alpha));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "null");
  EXPECT_FALSE(fs::exists(alpha));
  EXPECT_EQ(read_file(outside.path() / "keep.txt"), "kept");
  EXPECT_FALSE(registered("a1"));
  // The recent list must drop the project too, otherwise it would offer a folder that no longer
  // exists.
  for (const auto& id : recent_projects().ids()) EXPECT_NE(id, "a1");
  // On the second call the project is neither on disk nor registered, which is a 404 with the bare
  // message. Refusals of an existing target answer 400 with a prefix instead.
  a = del("/api/projects/delete?project_path=" + enc(alpha));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.detail(), "Project file not found: " + alpha + "/project.json");

  // A link to a project and the data folders themselves are refused.
  for (const fs::path& refused : {projects() / "Linked", projects()}) {
    a = del("/api/projects/delete?project_path=" + enc(refused.string()));
    EXPECT_EQ(a.status, 400) << refused;
    EXPECT_TRUE(a.detail().starts_with("Error deleting project: Refusing to delete")) << a.detail();
  }
  // Refusing must leave both ends alone: the link, and the project that it leads to.
  EXPECT_TRUE(fs::is_symlink(projects() / "Linked"));
  EXPECT_TRUE(fs::exists(outside.path() / "Real" / "project.json"));
  EXPECT_TRUE(fs::exists(projects() / "project.json"));

  // A registered project whose folder is gone is forgotten.
  make_project(projects() / "Beta", "b1");
  (void)get("/api/projects/all?force_fetch=true");
  // The folder is removed behind the server's back, after the listing has registered it. The
  // registry entry is then all that is left, and deleting it counts as a success rather than a
  // 404.
  fs::remove_all(projects() / "Beta");
  ASSERT_TRUE(registered("b1"));
  EXPECT_EQ(del("/api/projects/delete?project_path=" + enc((projects() / "Beta").string())).status, 200);
  EXPECT_FALSE(registered("b1"));
}

// --- browsing -----------------------------------------------------------------------

TEST_F(ProjectsApi, BrowsesOneLevelInsideTheDataFolderOnly) {
  make_project(projects() / "beta", "b");
  // The names mix upper case, lower case and an underscore to pin the order, a dot folder to be
  // left out, and a subfolder that the top level must not show.
  for (const char* plain : {"Alpha", "Zeta", "_archive", ".git", "Zeta/inner"}) fs::create_directories(projects() / plain);
  make_project(projects() / "Zeta" / "P", "p");
  // Here project.json is a folder, and D is still shown like a project, with null children. The
  // full project listing is stricter and skips such a folder.
  fs::create_directories(projects() / "Zeta" / "D" / "project.json");
  write_file(projects() / "R", "file");
  TempDir outside;
  fs::create_directories(outside.path() / "secret");
  fs::create_symlink(outside.path(), projects() / "link-out");

  Answer a = get("/api/projects/list-project-directories-lazy");
  ASSERT_EQ(a.status, 200) << a.body;
  // Null children mark a project, which is not opened further; an empty array marks a folder that
  // can be browsed. Zeta has an empty array although it has contents, because one level is read
  // per request. The order ignores case: "_" has code 95, after "Z" (90) but before "a" (97), so
  // "_archive" comes first only when names are compared in lower case.
  const Json expected = Json::parse(R"([
      {"name": "_archive", "path": "_archive", "children": []},
      {"name": "Alpha", "path": "Alpha", "children": []},
      {"name": "beta", "path": "beta", "children": null},
      {"name": "link-out", "path": "link-out", "children": []},
      {"name": "Zeta", "path": "Zeta", "children": []}])");
  EXPECT_EQ(a.json(), expected);

  a = get("/api/projects/list-project-directories-lazy?path=Zeta");
  // Returned paths start at the data folder and not at the requested folder, so a client can send
  // them back unchanged for the next level.
  EXPECT_EQ(a.json(), Json::parse(R"([
      {"name": "D", "path": "Zeta/D", "children": null},
      {"name": "inner", "path": "Zeta/inner", "children": []},
      {"name": "P", "path": "Zeta/P", "children": null}])"));
  // A file and a missing folder both give an empty list, so a client with an outdated tree gets no
  // error.
  EXPECT_EQ(get("/api/projects/list-project-directories-lazy?path=R").json(), Json::array());
  EXPECT_EQ(get("/api/projects/list-project-directories-lazy?path=None").json(), Json::array());
  EXPECT_EQ(get("/api/projects/list-template-directories-lazy").json(), Json::array());

  // "Zeta/../.." starts in an existing folder and then climbs out. "link-out" looks like an inside
  // path as text, so refusing it requires the link to be resolved first. The link is listed above,
  // yet it cannot be opened.
  for (const std::string& bad : std::vector<std::string>{"..", "../x", "Zeta/../..", "/etc", outside.path().string(),
                                                        "link-out", "link-out/secret"}) {
    a = get("/api/projects/list-project-directories-lazy?path=" + enc(bad));
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_TRUE(a.detail().starts_with("Error listing project directories: Path '" + bad + "' lies outside"))
        << a.detail();
  }
}

// --- export and import -------------------------------------------------------------

Answer import_file(const std::string& filename, const std::string& content, const std::string& query = "") {
  // The content goes out as one form part named "file". The query is appended as it stands, so it
  // has to bring its own question mark.
  return ProjectsApi::upload("/api/projects/import" + query, {{"file", content, filename, "application/octet-stream"}});
}

TEST_F(ProjectsApi, ExportCarriesTheStoredFileUnderASafeName) {
  // The ampersand and the parentheses are valid in a folder name but awkward elsewhere: in the
  // query the name has to be encoded, and in the download header it has to be replaced.
  make_project(projects() / "Q&A (old)", "q1");
  const std::string path = (projects() / "Q&A (old)").string();
  Answer a = get("/api/projects/export?project_path=" + enc(path));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.find("Content-Type")->second, "application/zip");
  // The ampersand and both parentheses each become an underscore while the blank stays, so "Q&A
  // (old)" turns into "Q_A _old_".
  EXPECT_EQ(a.headers.find("Content-Disposition")->second, "attachment; filename=\"Q_A _old_.zip\"");
  const auto members = zip_members(a.body);
  ASSERT_EQ(members.size(), 1u);
  // The member equals the stored file byte for byte, so the export does not format the project
  // anew while its file exists.
  EXPECT_EQ(members.at("project.json"), read_file(projects() / "Q&A (old)" / "project.json"));

  // A registered project whose file is gone is exported from memory.
  (void)get("/api/projects/all");
  // The listing just before has registered the project, so the copy in memory can stand in for the
  // removed file. A project that is neither registered nor on disk is refused, as shown further
  // below.
  fs::remove(projects() / "Q&A (old)" / "project.json");
  a = get("/api/projects/export?project_path=" + enc(path));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(zip_members(a.body).at("project.json"))["id"], "q1");

  const std::string gone = (projects() / "Gone").string();
  a = get("/api/projects/export?project_path=" + enc(gone));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.detail(), "Error exporting project: Project file not found: " + gone + "/project.json");
}

TEST_F(ProjectsApi, ExportThenImportKeepsAllButIdAndPath) {
  make_project(projects() / "Sales", "s1", false, {{"description", "Umsätze"}});
  const std::string path = (projects() / "Sales").string();
  const std::string archive = get("/api/projects/export?project_path=" + enc(path)).body;
  // "Sales" is taken by the original and "Sales (1)" by this bare folder, so the import has to
  // count on to "Sales (2)".
  fs::create_directories(projects() / "Sales (1)");

  // The upper-case suffix is accepted, and the archive's own name "Backup" has no influence on the
  // project's name.
  Answer a = import_file("Backup.ZIP", archive);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json result = a.json();
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["entity_type"], "project");
  EXPECT_EQ(result["entity_name"], "Sales (2)");
  EXPECT_EQ(result["message"], "Project 'Sales (2)' imported successfully");
  EXPECT_EQ(result["warnings"], Json::array({"Project renamed to 'Sales (2)' to avoid conflict"}));
  const std::string text = read_file(projects() / "Sales (2)" / "project.json");
  EXPECT_NE(text.find("Ums\\u00e4tze"), std::string::npos);
  Json imported = Json::parse(text);
  Json original = Json::parse(read_file(projects() / "Sales" / "project.json"));
  // The response has to name the id that was really stored, and that id must differ from the
  // original's, since both projects now exist side by side.
  EXPECT_EQ(imported["id"], result["entity_id"]);
  EXPECT_NE(imported["id"], "s1");
  EXPECT_EQ(imported["path"], (projects() / "Sales (2)").string());
  // With the two fields that may differ removed, whole documents are compared. A field that the
  // round trip loses or alters fails here without being listed by name.
  for (Json* j : {&imported, &original}) {
    j->erase("id");
    j->erase("path");
  }
  EXPECT_EQ(imported, original);
  EXPECT_EQ(api::PROJECTS.snapshot().back()->name(), "Sales (2)");
  EXPECT_EQ(recent_projects().fetch_recent(1)[0].name, "Sales (2)");

  // Into a new folder given by the caller, with the plain name.
  const fs::path elsewhere = projects().parent_path() / "Imports" / "deep";
  a = import_file("sales.json", read_file(projects() / "Sales" / "project.json"), "?location=" + enc(elsewhere.string()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json()["warnings"].is_null());
  EXPECT_TRUE(fs::exists(elsewhere / "Sales" / "project.json"));
}

TEST_F(ProjectsApi, ImportNamesTheFolderFromItsData) {
  struct Case {
    Json data;
    std::string folder;
  };
  // The rows build on each other, so their order matters. Without a name, the last part of the
  // path is used, with either kind of separator. The default name is taken after the third row,
  // hence "(1)" and "(2)" for the next two. In the last row a name that is present but null still
  // leads to the default, and the path is not consulted.
  for (const Case& c : std::vector<Case>{
           {{{"path", "D:\\Old\\Billing"}}, "Billing"},
           {{{"path", "/old/place/Orders"}}, "Orders"},
           {Json::object(), "Imported Project"},
           {{{"name", ""}}, "Imported Project (1)"},
           {{{"name", nullptr}, {"path", "/x/Ignored"}}, "Imported Project (2)"},
       }) {
    const Answer a = import_file("p.json", c.data.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["entity_name"], c.folder);
    EXPECT_TRUE(fs::is_regular_file(projects() / c.folder / "project.json")) << c.folder;
  }
  // A UTF-16 member with its byte-order mark.
  const std::string json = R"({"name": "Ümlaut"})";
  // These two bytes are the byte-order mark for UTF-16 with the low byte first, and the loop below
  // writes its characters in that order.
  std::string utf16 = "\xFF\xFE";
  // Each character here fits into one 16-bit unit, so no surrogate pairs are needed. For example,
  // U+00DC becomes the bytes DC 00.
  for (char32_t ch : std::u32string(U"{\"name\": \"\u00DCmlaut\"}")) {
    utf16 += static_cast<char>(ch & 0xFF);
    utf16 += static_cast<char>(ch >> 8);
  }
  Answer a = import_file("u.zip", make_zip({{"project.json", utf16}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["entity_name"], "\u00DCmlaut");
  // The converter drops a UTF-8 mark and returns the remaining text unchanged.
  EXPECT_EQ(api::json_bytes_to_utf8("\xEF\xBB\xBF" + json), json);
}

TEST_F(ProjectsApi, FailedImportsLeaveNothing) {
  std::string oversized = make_zip({{"project.json", R"({"name": "Big"})"}}, true);
  // The archive really holds a few bytes, but its stated size is raised in both places where the
  // ZIP format keeps it: the uncompressed size is at byte 22 of the local header and at byte 24 of
  // the central directory entry. Changing both keeps the two records in agreement.
  for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
    const std::size_t at = oversized.find(sig);
    const std::size_t field = at + (sig[2] == 3 ? 22 : 24);
    const std::uint32_t huge = 0x7FFFFFFF;
    std::memcpy(oversized.data() + field, &huge, 4);
  }
  struct Case {
    std::string filename, content, detail;
    bool exact;
  };
  // Exact rows compare the whole message, the others just its start. A name that is nothing but a
  // suffix is refused, and project.json must lie at the top of the archive. "invalid.json" parses
  // but has the wrong type for its procedures, and a plain JSON upload that begins with a
  // byte-order mark is refused.
  for (const Case& c : std::vector<Case>{
           {"project.txt", "{}", "Invalid file type. Must be .zip or .json", true},
           {".json", "{}", "Invalid file type. Must be .zip or .json", true},
           {"nested.zip", make_zip({{"export/project.json", "{}"}}), "ZIP file must contain project.json", true},
           {"out.json", R"({"name": "../outside"})", "Error importing project: The project name", false},
           {"slash.json", R"({"name": "a/b"})", "Error importing project: The project name", false},
           {"dots.json", R"({"name": ".."})", "Error importing project: The project name", false},
           {"list.json", "[1, 2]", "Error importing project: ", false},
           {"broken.json", "{oops", "Error importing project: ", false},
           {"notzip.zip", "not a zip", "Error importing project: ", false},
           {"big.zip", oversized, "Error importing project: The archive member project.json is larger than", false},
           {"invalid.json", R"({"name": "Invalid", "procedures": "x"})", "Error importing project: ", false},
           {"bom.json", "\xEF\xBB\xBF{}", "Error importing project: ", false},
       }) {
    const Answer a = import_file(c.filename, c.content);
    EXPECT_EQ(a.status, 400) << c.filename << ": " << a.body;
    if (c.exact) {
      EXPECT_EQ(a.detail(), c.detail) << c.filename;
    } else {
      EXPECT_TRUE(a.detail().starts_with(c.detail)) << c.filename << ": " << a.detail();
    }
  }
  // Checked once after all the rows: no folder, no stray file and no registry entry may remain, so
  // a refused import has to undo whatever it had started.
  EXPECT_EQ(entries(projects()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(projects().parent_path() / "outside"));
  EXPECT_EQ(api::PROJECTS.size(), 0u);

  // Other members, however named, are never read or extracted.
  const Answer a = import_file("many.zip", make_zip({{"../evil.txt", "x"}, {"project.json", R"({"name": "Many"})"},
                                                     {"sub/../../evil2", "y"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  // Listing the whole folder shows that just the one expected member was written, even though the
  // archive holds three.
  EXPECT_EQ(entries(projects() / "Many"), std::vector<std::string>{"project.json"});
  EXPECT_FALSE(fs::exists(projects().parent_path() / "evil.txt"));
}

// --- step moves ---------------------------------------------------------------------

TEST_F(ProjectsApi, StepMovesKeepDependencies) {
  // The steps form a small dependency graph: s1 makes "a" for s2 and s4, and s3 makes "c" for s4.
  // So s1 must stay above s2 and s4, and s3 above s4, while s3 may pass s1 and s2 freely because
  // it uses just "x".
  const Json steps = Json::parse(R"([
      {"type_name": "Assign Variables", "id": "s1", "identifier": "Make a",
       "output_variables": [{"id": "v-a", "name": "a", "data_type": {"name": "integer"}, "calculation": "x + 1"}]},
      {"type_name": "Call Procedure", "id": "s2", "identifier": "Use a",
       "procedure_inputs": {"p": {"assignment": "a + 1"}}},
      {"type_name": "Assign Variables", "id": "s3", "identifier": "Make c",
       "output_variables": [{"id": "v-c", "name": "c", "data_type": {"name": "integer"}, "calculation": "x"}]},
      {"type_name": "Call Procedure", "id": "s4", "identifier": "Use a and c",
       "procedure_inputs": {"p": {"assignment": "a + c"}}}])");
  // The id and the name differ on purpose, because the messages checked below use one or the
  // other.
  const Json procedure = {{"id", "proc"},
                          {"name", "Load"},
                          {"variables", Json::parse(R"([{"id": "v-x", "name": "x", "data_type": {"name": "integer"}}])")},
                          {"steps", steps}};
  make_project(projects() / "Alpha", "a1", false, {{"procedures", Json::array({procedure})}});
  const std::string path = (projects() / "Alpha").string();
  // The service looks in the registry and does not read the project from disk, so the listing
  // below has to run before any step can be found.
  EXPECT_THROW(api::StepService(path, "proc", "s1"), ValueError);  // nothing is loaded for it
  (void)api::ProjectService::all();
  auto project = api::PROJECTS.snapshot()[0];
  auto proc = project->procedures[0];
  proc->set_variables(proc->variables);
  // The ids are read from the live procedure on each call, each followed by a blank. The test
  // holds the registered object, so it sees the moves made by the services.
  auto order = [&] {
    std::string out;
    for (const auto& s : proc->steps) out += s->id + " ";
    return out;
  };

  api::StepService s4(path, "proc", "s4");
  // On its way up s4 would pass s3, s2 and s1. Both steps that make a variable it needs are
  // reported, in their order in the procedure, and s2 causes no error. A refusal is returned as a
  // result and not thrown.
  auto refused = s4.move_above("s1");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.errors, (std::vector<std::string>{
                                "Cannot move step 'Use a and c' above step 'Make a' as there is a dependency on the variable 'a'.",
                                "Cannot move step 'Use a and c' above step 'Make c' as there is a dependency on the variable 'c'."}));
  EXPECT_EQ(order(), "s1 s2 s3 s4 ");
  api::StepService s1(path, "proc", "s1");
  // The opposite direction: here the moved step makes the variable and the step it would pass uses
  // it.
  refused = s1.move_below("s2");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.errors, (std::vector<std::string>{
                                "Cannot move step 'Make a' below step 'Use a' as there is a dependency on the variable 'a'."}));

  api::StepService s3(path, "proc", "s3");
  EXPECT_TRUE(s3.move_above("s1").success);
  EXPECT_EQ(order(), "s3 s1 s2 s4 ");
  // s3 is now first, not third as when the service was made. The move still works, so a service
  // must not rely on the position it first found.
  EXPECT_TRUE(s3.move_below("s2").success);  // the same service moves it again
  EXPECT_EQ(order(), "s1 s2 s3 s4 ");
  // s2 needs just "a", and s1 stays above it, so passing s3 breaks nothing.
  EXPECT_TRUE(api::StepService(path, "proc", "s2").move_below("s3").success);
  EXPECT_EQ(order(), "s1 s3 s2 s4 ");

  // The precondition failures and unknown names change nothing.
  EXPECT_THROW((void)s3.move_above("s3"), ValueError);
  EXPECT_THROW((void)s3.move_below("s1"), ValueError);
  EXPECT_THROW((void)s1.move_above("s4"), ValueError);
  try {
    (void)s3.move_above("zz");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Step with id 'zz' not found in procedure 'proc'.");
  }
  EXPECT_EQ(order(), "s1 s3 s2 s4 ");
  struct Case {
    std::string path, procedure, step, message;
  };
  // The path is matched as text, so a trailing slash is enough to miss the project. Procedures are
  // found by id and not by name, which is why "Load" fails. The last message shows the procedure's
  // name, whereas the move above shows its id for the same mistake.
  for (const Case& c : std::vector<Case>{
           {path + "/", "proc", "s1", "Project with path '" + path + "/' not found."},
           {path, "nope", "s1", "Procedure with id 'nope' not found in project 'Alpha'."},
           {path, "Load", "s1", "Procedure with id 'Load' not found in project 'Alpha'."},
           {path, "proc", "zz", "Step with id 'zz' not found in procedure 'Load'."},
       }) {
    try {
      api::StepService(c.path, c.procedure, c.step);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(projects() / "Alpha" / "versions"));
}

}  // namespace
}  // namespace vx::test
