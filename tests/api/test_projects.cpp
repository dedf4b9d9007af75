// The project store over HTTP: listing, loading, saving, creating and
// copying projects, on the real router with a throw-away data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/services/projects.hpp"
#include "backend/util/recent_projects.hpp"
#include "projects_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The order of the list is kept, so a comparison of the result checks the sorting too. An item
// without a text name makes the conversion throw and fails the test.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["name"].get<std::string>());
  return out;
}

TEST_F(ProjectsApi, ListsByCharacterCodeAndSkipsWhatIsNoProject) {
  // Each project's id equals its folder name, so the checks below can tell which folder an entry
  // came from.
  for (const char* name : {"beta", "Alpha", "alpha", "Zeta", "_archive"}) make_project(projects() / name, name);
  // From here on, each folder or file is left out for its own reason: a hidden name, no
  // project.json, a file directly in the data folder, a project.json that is a folder, a project
  // one level too deep, and content that cannot be parsed.
  make_project(projects() / ".hidden", "hidden");
  fs::create_directories(projects() / "plain");
  write_file(projects() / "loose.json", "{}");
  fs::create_directories(projects() / "dir-file" / "project.json");
  make_project(projects() / "plain" / "Deeper", "deeper");
  fs::create_directories(projects() / "Broken");
  write_file(projects() / "Broken" / "project.json", "{not json");

  const Answer a = get("/api/projects/all");
  ASSERT_EQ(a.status, 200) << a.body;
  // Upper-case letters have codes 65 to 90, the underscore 95 and lower-case letters 97 to 122.
  // That puts "Zeta" before "_archive" and "_archive" before "alpha". The folder browser sorts
  // differently, ignoring case.
  EXPECT_EQ(names_of(a.json()), (std::vector<std::string>{"Alpha", "Zeta", "_archive", "alpha", "beta"}));
  EXPECT_EQ(a.json()[0]["id"], "Alpha");
  EXPECT_EQ(a.json()[0]["path"], (projects() / "Alpha").string());
  EXPECT_EQ(a.json()[0]["description"], "about Alpha");
  // This pins the number of fields in a listed entry, so adding or removing one has to be matched
  // here.
  EXPECT_EQ(a.json()[0].size(), 8u);
  EXPECT_EQ(api::PROJECTS.size(), 5u);

  // The corrupt project leaves two error lines: the folder, then the error.
  const std::string log = log_text();
  const auto at = log.find("Error loading project: " + (projects() / "Broken").string());
  ASSERT_NE(at, std::string::npos) << log;
  // The search starts at the first hit, so it also proves that the parser's message comes after
  // the line naming the folder.
  EXPECT_NE(log.find("Expecting property name enclosed in double quotes", at), std::string::npos);

  // A filled registry answers without the disk; a forced listing re-reads.
  make_project(projects() / "Later", "later");
  EXPECT_EQ(get("/api/projects/all").json().size(), 5u);
  EXPECT_EQ(get("/api/projects/all?force_fetch=true").json().size(), 6u);
}

TEST_F(ProjectsApi, ProjectAndTemplateOfOneNameAreBothListedProjectFirst) {
  make_project(projects() / "Same", "p1");
  make_project(templates() / "Same", "t1", true);
  // The shared name cannot decide the order, so the ids show that the project comes before the
  // template.
  const Json list = get("/api/projects/all").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "p1");
  EXPECT_EQ(list[1]["id"], "t1");
  EXPECT_EQ(list[1]["is_template"], true);
}

TEST_F(ProjectsApi, LoadsByIdOrPathWithItsOwnRefusals) {
  make_project(projects() / "Alpha", "a1");
  make_project(projects() / "Beta", "b1");
  const std::string alpha = (projects() / "Alpha").string();

  // No listing has run before this, so a lookup by id has to fill the empty registry on its own.
  Answer a = get("/api/projects/load?project_id=a1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["path"], alpha);
  EXPECT_EQ(a.json()["name"], "Alpha");

  // An empty id counts as not given, and the path decides.
  a = get("/api/projects/load?project_id=&project_path=" + enc((projects() / "Beta").string()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["id"], "b1");

  struct Case {
    std::string query;
    int status;
    std::string detail;
  };
  const std::string missing = (projects() / "Nothing").string();
  // A given id wins over the path: the third row fails with 404 although its path leads to a valid
  // project. The id is repeated in the message unchanged, quote included. A bad path answers 400
  // with a prefix instead.
  for (const Case& c : std::vector<Case>{
           {"", 400, "Either project_id or project_path is required"},
           {"?project_id=&project_path=", 400, "Either project_id or project_path is required"},
           {"?project_id=zz'9&project_path=" + enc(alpha), 404, "Project with id 'zz'9' not found"},
           {"?project_path=" + enc(missing), 400,
            "Error loading project: Project file not found: " + missing + "/project.json"},
       }) {
    a = get("/api/projects/load" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.detail(), c.detail) << c.query;
  }

  // A folder added after the registry was filled is found by id only after a refill.
  make_project(projects() / "Gamma", "g1");
  // A lookup by id does not read the disk again once the registry is filled, so a new folder stays
  // unknown until a forced listing.
  EXPECT_EQ(get("/api/projects/load?project_id=g1").status, 404);
  (void)get("/api/projects/all?force_fetch=true");
  EXPECT_EQ(get("/api/projects/load?project_id=g1").status, 200);

  // Loading records the project among the recent ones.
  a = get("/api/projects/recent?count=1");
  ASSERT_EQ(a.status, 200) << a.body;
  // Gamma was loaded last, so it must be the one entry returned for a count of 1. The count itself
  // is required, and leaving it out gives 422.
  ASSERT_EQ(a.json().size(), 1u);
  EXPECT_EQ(a.json()[0]["id"], "g1");
  EXPECT_EQ(a.json()[0]["name"], "Gamma");
  EXPECT_EQ(get("/api/projects/recent").status, 422);
}

TEST_F(ProjectsApi, ServiceSharesTheRegistryObjectUnlessForced) {
  make_project(projects() / "Alpha", "a1");
  (void)api::ProjectService::all();
  const auto registered = api::PROJECTS.snapshot().front();
  // This compares pointers, not contents: the service works on the registered object itself, so
  // changes made through it are visible to the other users of the registry.
  EXPECT_EQ(api::ProjectService(registered->path).project, registered);
  // The second argument asks for a fresh read, which gives a separate object for the same path.
  const auto fresh = api::ProjectService(registered->path, true).project;
  EXPECT_NE(fresh, registered);
  EXPECT_EQ(fresh->path, registered->path);
}

TEST_F(ProjectsApi, SaveWritesTheFileAndReplacesTheRegistryEntry) {
  make_project(projects() / "Alpha", "a1");
  Json project = get("/api/projects/load?project_id=a1").json();
  project["description"] = "changed";
  Answer a = post("/api/projects/save", project);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "null");
  EXPECT_EQ(Json::parse(read_file(projects() / "Alpha" / "project.json"))["description"], "changed");
  EXPECT_EQ(get("/api/projects/all").json()[0]["description"], "changed");
  EXPECT_EQ(api::PROJECTS.snapshot().front()->description, "changed");
  // The exact listing also shows that saving leaves no temporary file behind.
  EXPECT_TRUE(entries(projects() / "Alpha") == std::vector<std::string>{"project.json"});

  // Into a removed folder: refused, nothing created.
  fs::remove_all(projects() / "Alpha");
  a = post("/api/projects/save", project);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.detail(), "Error saving project: Project directory does not exist: " + (projects() / "Alpha").string() +
                            ". The project may have been renamed or moved — reload the project list and try again.");
  EXPECT_FALSE(fs::exists(projects() / "Alpha"));
  // A body without the required fields is rejected as malformed with 422, whereas a valid project
  // that cannot be saved gives 400.
  EXPECT_EQ(post("/api/projects/save", Json::object()).status, 422);
}

TEST_F(ProjectsApi, NewAndSaveAsRefuseNamesThatAreNotOneFolderName) {
  make_project(projects() / "Alpha", "a1");
  const Json project = get("/api/projects/load?project_id=a1").json();
  const std::string loc = enc(projects().string());
  // The folder above is recorded as well, because "../x" would end up there and not among the
  // projects.
  const auto before_root = entries(projects().parent_path());
  // The length passed for "a\0b" keeps the zero byte, which would otherwise end the name after
  // "a". The bytes C2 85 are the control character U+0085 in UTF-8, FF and FE cannot occur in
  // UTF-8, and C3 begins a two-byte character that is never finished.
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "", ".", "..", "a\\b", std::string("a\0b", 3), "/abs",
                                                          "tab\there", "line\nbreak", "bell\x07", "del\x7F",
                                                          "next\xC2\x85line", "bytes\xFF\xFE", "half\xC3"}) {
    Answer a = post("/api/projects/new?name=" + enc(name) + "&location=" + loc);
    EXPECT_EQ(a.status, 400) << name;
    // Creating has its own message for an empty name, while saving a copy treats it like any other
    // bad name.
    if (name.empty()) {
      EXPECT_EQ(a.detail(), "Error creating new project: 400: Project name is required");
    } else {
      EXPECT_TRUE(a.detail().starts_with("Error creating new project: 400: The project name")) << a.detail();
    }
    a = post("/api/projects/save-as?new_name=" + enc(name) + "&new_location=" + loc, project);
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_TRUE(a.detail().starts_with("Error saving project as: 400: The project name")) << a.detail();
  }
  EXPECT_EQ(entries(projects()), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(entries(projects().parent_path()), before_root);
  EXPECT_EQ(api::PROJECTS.size(), 1u);
}

TEST_F(ProjectsApi, NewChecksInOrderAndCreatesFromATemplate) {
  make_project(projects() / "Alpha", "a1");
  make_project(templates() / "Starter", "t1", true);
  const std::string loc = enc(projects().string());
  struct Case {
    std::string query;
    std::string detail;
  };
  // The first row has both an empty name and a bad location, and the answer about the name shows
  // which check runs first. The last row names an existing project that is not a template, which
  // gets a message of its own.
  for (const Case& c : std::vector<Case>{
           {"name=&location=" + enc("/no/such/place"), "Project name is required"},
           {"name=X&location=", "The specified location does not exist."},
           {"name=X&location=" + enc("/no/such/place"), "The specified location does not exist."},
           {"name=Alpha&location=" + loc, "A project with this name already exists in the specified location."},
           {"name=X&location=" + loc + "&template_path=" + enc((templates() / "None").string()),
            "The selected template does not exist."},
           {"name=X&location=" + loc + "&template_path=" + enc((projects() / "Alpha").string()),
            "The selected template directory is a project, not a template."},
       }) {
    const Answer a = post("/api/projects/new?" + c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.detail(), "Error creating new project: 400: " + c.detail) << c.query;
  }
  // The template checks fail before the new folder is made, otherwise X would be left behind.
  EXPECT_FALSE(fs::exists(projects() / "X"));

  // An empty template path means no template, and the result is a project without description or
  // procedures.
  Answer a = post("/api/projects/new?name=Empty&location=" + loc + "&template_path=");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["description"], "");
  EXPECT_EQ(a.json()["procedures"].size(), 0u);

  a = post("/api/projects/new?name=Fresh&location=" + loc + "&template_path=" +
           enc((templates() / "Starter").string()));
  ASSERT_EQ(a.status, 200) << a.body;
  const Json made = a.json();
  // The copy gets a new id and is no longer a template, but the description and the ids of its
  // procedures come over unchanged.
  EXPECT_NE(made["id"], "t1");
  EXPECT_EQ(made["is_template"], false);
  EXPECT_EQ(made["description"], "about t1");
  EXPECT_EQ(made["procedures"][0]["id"], "proc-t1");
  EXPECT_EQ(entries(projects() / "Fresh"), std::vector<std::string>{"project.json"});
  EXPECT_EQ(api::PROJECTS.snapshot().back()->path, (projects() / "Fresh").string());

  // A location that is a file passes its check and fails at the folder.
  write_file(projects() / "file", "x");
  a = post("/api/projects/new?name=X&location=" + enc((projects() / "file").string()));
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.detail().starts_with("Error creating new project: ")) << a.detail();
}

TEST_F(ProjectsApi, SaveAsCopiesWithANewIdAsProjectOrTemplate) {
  // The adaptor fields are filled in so that the checks below can see them cleared in the copy.
  make_project(projects() / "Alpha", "a1", false,
               {{"is_adaptor_project", true}, {"adaptor_id", "ad"}, {"adaptor_name", "Ad"}});
  const Json project = get("/api/projects/load?project_id=a1").json();
  // The "nested" folder does not exist yet, so saving a copy has to create it.
  const std::string loc = enc((templates() / "nested").string());
  Answer a = post("/api/projects/save-as?new_name=Copy&as_template=true&new_location=" + loc, project);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json copy = a.json();
  EXPECT_NE(copy["id"], "a1");
  EXPECT_EQ(copy["is_template"], true);
  EXPECT_EQ(copy["is_adaptor_project"], false);
  EXPECT_TRUE(copy["adaptor_id"].is_null());
  EXPECT_EQ(copy["procedures"][0]["id"], "proc-a1");
  EXPECT_EQ(copy["path"], (templates() / "nested" / "Copy").string());
  EXPECT_TRUE(fs::is_regular_file(templates() / "nested" / "Copy" / "project.json"));

  a = post("/api/projects/save-as?new_name=Copy&new_location=" + loc, project);
  EXPECT_EQ(a.detail(), "Error saving project as: 400: A project with this name already exists in the specified location.");
  // A plain file takes the name just as a folder does, and it must keep its content after the
  // refusal.
  write_file(projects() / "AFile", "x");
  a = post("/api/projects/save-as?new_name=AFile&new_location=" + enc(projects().string()), project);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(read_file(projects() / "AFile"), "x");
}

TEST_F(ProjectsApi, ConcurrentCreationsOfOneFolderHaveOneWinner) {
  const std::string loc = enc(projects().string());
  // The vector has its full size from the start, so each thread writes its own element and no lock
  // is needed.
  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. The other
    // variables are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] { statuses[i] = post("/api/projects/new?name=Race&location=" + loc).status; });
  }
  for (auto& t : threads) t.join();
  // Checking for the folder and creating it must act as one step. If they could interleave, two
  // requests might both find the name free and both report success.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(api::PROJECTS.size(), 1u);
}

TEST_F(ProjectsApi, RelativeLocationsAreRefused) {
  make_project(projects() / "Alpha", "a1");
  const Json project = get("/api/projects/load?project_id=a1").json();
  // The server's working folder for this test, with each location present
  // in it, so that nothing but the check refuses them.
  const TempDir work;
  // The working folder lies one level down, so that "../rel" still stays inside the temporary
  // folder.
  const fs::path cwd = work / "cwd";
  // The working folder belongs to the whole process, so it is remembered here and put back at the
  // end. Otherwise later tests would start in a folder that has been removed.
  const fs::path before = fs::current_path();
  fs::create_directories(cwd);
  fs::current_path(cwd);
  for (const std::string location : {"rel", "./rel", "../rel", "Projects"}) {
    const std::string problem =
        "The location '" + location + "' is not an absolute path: give the full path of a folder.";
    // Since the location exists, a check for existence would let it pass, and the refusal has to
    // come from the rule about absolute paths.
    fs::create_directories(cwd / location);
    Answer a = post("/api/projects/new?name=X&location=" + enc(location));
    EXPECT_EQ(a.status, 400) << location;
    EXPECT_EQ(a.detail(), "Error creating new project: 400: " + problem);
    a = post("/api/projects/save-as?new_name=X&new_location=" + enc(location), project);
    EXPECT_EQ(a.status, 400) << location;
    EXPECT_EQ(a.detail(), "Error saving project as: 400: " + problem);
    a = upload("/api/projects/import?location=" + enc(location),
               {{"file", R"({"name": "X"})", "x.json", "application/octet-stream"}});
    EXPECT_EQ(a.status, 400) << location;
    // The import gives the bare message, without the prefix that the other two routes put in
    // front.
    EXPECT_EQ(a.detail(), problem);
    EXPECT_TRUE(fs::is_empty(cwd / location)) << location;
  }
  // An empty new location is the working folder too.
  const Answer a = post("/api/projects/save-as?new_name=X&new_location=", project);
  EXPECT_EQ(a.detail(),
            "Error saving project as: 400: The location '' is not an absolute path: give the full path of a folder.");
  EXPECT_FALSE(fs::exists(cwd / "X"));
  // The checks above do not end the test when they fail, so this line is reached even after a
  // failed check.
  fs::current_path(before);
  EXPECT_EQ(entries(projects()), std::vector<std::string>{"Alpha"});
}

}  // namespace
}  // namespace vx::test
