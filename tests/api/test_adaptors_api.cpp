// The adaptor administration routes over HTTP: route order and refusals,
// the registry's listing from the adaptors folder, creating and saving
// (renames keep the scripts; another adaptor's folder is never written),
// the light records, and upgrades from a shipped-adaptors folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "api/adaptors_fixture.hpp"
#include "api/routers/adaptors.hpp"
#include "api/schemas/adaptor.hpp"
#include "backend/core/json.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using AdaptorAdministration = AdaptorsApi;

// Starts with an adaptors folder that holds no files, so a refused request that still wrote
// something shows up in the tree check near the end.
TEST_F(AdaptorAdministration, RoutesAnswerInTheirOrderAndRefuseWithTheirTexts) {
  // The fixed words stand before "/{adaptor_id}".
  const Answer types = get("/api/adaptors/database-types");
  ASSERT_EQ(types.status, 200) << types.body;
  std::vector<std::string> keys;
  for (const auto& t : types.json()) keys.push_back(t["key"].get<std::string>());
  // Compared as a list, so the order of the database types is pinned as well as the set.
  EXPECT_EQ(keys, (std::vector<std::string>{"POSTGRESQL", "MYSQL", "MARIADB", "SQL_SERVER", "ORACLE", "SQLITE",
                                            "COCKROACHDB"}));
  // Were "upgrades" taken for an adaptor id, the answer would be a 400 like the one for "save"
  // below; an empty list shows that the fixed route took the request.
  EXPECT_EQ(get("/api/adaptors/upgrades").body, "[]");

  struct Case {
    const char* what;
    Answer answer;
    int status;
    std::string detail;
  };
  // The requests are sent while this list is being built, from top to bottom, so they have all
  // been answered before the first check runs. In the query, "..%2Fescape" is decoded before the
  // name is judged, which is why the expected text shows '../escape', the same as for the name in
  // the save body.
  const std::vector<Case> cases = {
      {"a word no route owns is an adaptor id", get("/api/adaptors/save"), 400,
       "Error fetching adaptor save: Adaptor with id 'save' not found."},
      {"an unknown id is 400, not 404", get("/api/adaptors/nope"), 400,
       "Error fetching adaptor nope: Adaptor with id 'nope' not found."},
      {"a missing path", post("/api/adaptors/load?file_path=" + (dir.path() / "missing.json").string()), 400,
       "Error loading adaptor from " + (dir.path() / "missing.json").string() + ": Adaptor file or directory '" +
           (dir.path() / "missing.json").string() + "' does not exist."},
      {"upgrading the CSV adaptor: the bare message", post("/api/adaptors/csv/upgrade"), 400,
       "Only API adaptors can be upgraded."},
      {"upgrading an unknown id", post("/api/adaptors/nope/upgrade"), 400, "Adaptor with id 'nope' not found."},
      {"a name that is no folder name", post("/api/adaptors/new?name=..%2Fescape"), 400,
       "Error creating new adaptor: Invalid adaptor name '../escape': the name cannot contain '/' or '\\'."},
      {"a saved name that is no folder name", post("/api/adaptors/save", Json{{"name", "../escape"}}), 400,
       "Error saving adaptor: Invalid adaptor name '../escape': the name cannot contain '/' or '\\'."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what << ": " << c.answer.body;
    EXPECT_EQ(c.answer.detail(), c.detail) << c.what;
  }
  // The CSV upgrade is refused with its bare message, and the refusal must not appear in the log
  // as an upgrade error either.
  EXPECT_EQ(log_text().find("Error upgrading adaptor csv"), std::string::npos);
  // Joined to the adaptors folder, "../escape" would name a folder one level up, outside what the
  // tree check below covers, so it is looked for separately.
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));

  // These fail on the shape of the request: no name, no file_path, a force_fetch that is not a
  // boolean, and a list where the body must be an object. They answer 422, unlike the 400 of a
  // well-formed request that the registry turns down.
  for (const Answer& refused : {post("/api/adaptors/new"), post("/api/adaptors/load"),
                                get("/api/adaptors/?force_fetch=maybe"), post("/api/adaptors/save", Json::array())}) {
    EXPECT_EQ(refused.status, 422) << refused.body;
  }
  EXPECT_EQ(tree(adaptors()), (std::map<std::string, std::string>{}));
  // Without the trailing slash no API route matches.
  const Answer bare = get("/api/adaptors");
  // Leaves open what does answer this path; it must just not be a 200 that carries the adaptor
  // list.
  EXPECT_FALSE(bare.status == 200 && bare.body.starts_with("[")) << bare.body;
}

// Six entries are put in the folder and two of them, Sales and the REST adaptor named CSV, reach
// the listing beside the built-in CSV and Database.
TEST_F(AdaptorAdministration, TheListingReadsTheFolderOnceSkippingWhatIsNoAdaptor) {
  put_adaptor(adaptors(), definition("Sales", "sales-1"));
  // An explicit null picture must come back as null and not be filled in with a picture path.
  Json pictureless = definition("CSV", "rest-csv");
  pictureless["image_url"] = nullptr;
  put_adaptor(adaptors(), pictureless);
  // The definition file must carry the folder's exact name: orders.json in the folder Orders does
  // not count, and the log says that no file was found.
  write_file(adaptors() / "Orders" / "orders.json", definition("Orders", "orders-1").dump());
  // A definition that cannot be parsed is logged and skipped; it must not make the whole listing
  // fail.
  write_file(adaptors() / "Broken" / "Broken.json", "{not json");
  write_file(adaptors() / "loose.json", definition("Loose", "loose-1").dump());
  // This definition is well formed, but its folder name begins with a dot, which keeps it out of
  // the listing. An upgrade keeps the folder it replaced under such a name.
  put_adaptor(adaptors(), definition(".Hidden", "hidden-1"));

  const Answer first = get("/api/adaptors/");
  ASSERT_EQ(first.status, 200) << first.body;
  // The built-in CSV adaptor before the REST adaptor of the same name.
  EXPECT_EQ(listed_names(first), (std::vector<std::string>{"CSV", "CSV", "Database", "Sales"}));
  // Both entries are named CSV, so the type name and the id are what tell them apart.
  EXPECT_EQ(first.json()[0]["type_name"], "CSV Adaptor");
  EXPECT_EQ(first.json()[1]["id"], "rest-csv");
  EXPECT_TRUE(first.json()[1]["image_url"].is_null());
  EXPECT_EQ(first.json()[3]["image_url"], "/static/images/platforms/database.svg");
  EXPECT_EQ(first.json()[3]["version"], 1);
  const std::string log = log_text();
  EXPECT_NE(log.find("Could not find an adaptor file for 'Orders'."), std::string::npos);
  EXPECT_NE(log.find("Failed to load adaptor 'Broken': "), std::string::npos);
  // The quote is left open after "loose" so that the search would match a complaint about 'loose'
  // as well as one about 'loose.json'. A plain file beside the folders is passed over without a
  // word.
  EXPECT_EQ(log.find("adaptor file for 'loose"), std::string::npos);

  // Answered from memory until a forced listing.
  put_adaptor(adaptors(), definition("Added", "added-1"));
  EXPECT_EQ(listed_names(get("/api/adaptors/")), listed_names(first));
  // A forced listing reads the folder again and sorts by name, so Added comes first and the
  // built-in adaptors take their places among the rest.
  EXPECT_EQ(listed_names(get("/api/adaptors/?force_fetch=true")),
            (std::vector<std::string>{"Added", "CSV", "CSV", "Database", "Sales"}));

  // The light record: exactly its fourteen keys.
  const Json db = get("/api/adaptors/").json()[3];
  std::vector<std::string> names;
  for (const auto& [k, v] : db.items()) names.push_back(k);
  // The expected order is not alphabetical, so this pins the order in which the keys are sent as
  // well as which keys there are.
  EXPECT_EQ(names, (std::vector<std::string>{"type_name", "name", "id", "description", "image_url",
                                             "multithreading_enabled", "schema_version", "connection_inputs",
                                             "connection_field_help", "version", "sample_connection_id", "status",
                                             "created_at", "updated_at"}));
  // Index 3 was Sales in the first listing; with Added now in front, it is Database.
  EXPECT_EQ(db["name"], "Database");
  // A built-in adaptor has an empty object for its field help but null for its version and sample
  // connection, whereas Sales above reported version 1.
  EXPECT_EQ(db["connection_field_help"], Json::object());
  EXPECT_TRUE(db["version"].is_null() && db["sample_connection_id"].is_null());
}

TEST_F(AdaptorAdministration, NewAdaptorsAreAppendedAndAnInstalledNameIsRefused) {
  // Loads the registry first, so that the creations below append to a filled list. The case of an
  // empty registry comes at the end of the test.
  ASSERT_EQ(get("/api/adaptors/").status, 200);
  const Answer zeta = post("/api/adaptors/new?name=zeta");
  ASSERT_EQ(zeta.status, 200) << zeta.body;
  EXPECT_EQ(zeta.json()["image_url"], "/static/images/platforms/database.svg");
  ASSERT_EQ(post("/api/adaptors/new?name=Alpha").status, 200);
  // From memory the new adaptors stand in the order of their creation, zeta before Alpha; the
  // forced listing that follows sorts them by name.
  EXPECT_EQ(listed_names(get("/api/adaptors/")), (std::vector<std::string>{"CSV", "Database", "zeta", "Alpha"}));
  EXPECT_EQ(listed_names(get("/api/adaptors/?force_fetch=true")),
            (std::vector<std::string>{"Alpha", "CSV", "Database", "zeta"}));
  EXPECT_TRUE(fs::is_regular_file(adaptors() / "zeta" / "zeta.json"));

  // The file's text is kept so that the refused second creation can be shown not to have rewritten
  // it.
  const std::string before = read_file(adaptors() / "zeta" / "zeta.json");
  const Answer again = post("/api/adaptors/new?name=zeta");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.detail(), "Error creating new adaptor: An adaptor named 'zeta' is already installed.");
  EXPECT_EQ(read_file(adaptors() / "zeta" / "zeta.json"), before);
  // Two built-in adaptors plus zeta and Alpha; the refused creation added no entry.
  EXPECT_EQ(registry_ids().size(), 4u);

  // Racing creations of one name: one wins, the others are refused.
  std::vector<std::thread> racers;
  // Sized before the threads start and not resized while they run: each thread writes its own
  // element, so no lock is needed, and the joins below come before the first read.
  std::vector<int> statuses(6);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    racers.emplace_back([&statuses, i] { statuses[i] = post("/api/adaptors/new?name=Raced").status; });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  const auto listed = listed_names(get("/api/adaptors/"));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Raced"), 1);

  // On an empty registry the reload after the save already reads the new
  // file: still one entry.
  api::ADAPTORS.clear();
  const Answer fresh = post("/api/adaptors/new?name=Fresh");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const std::string id = fresh.json()["id"];
  // Counted by id, since an entry that was both read from the folder and appended would appear
  // twice with the same id.
  const auto ids = registry_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
}

TEST_F(AdaptorAdministration, SavingUnderANewNameMovesTheWholeFolder) {
  put_adaptor(adaptors(), definition("Sales", "sales-1"), {{"scripts/extract.py", "def execute(context):\n    pass\n"}});
  put_adaptor(adaptors(), definition("Other", "other-1"), {{"scripts/keep.py", "x = 1\n"}});
  ASSERT_EQ(get("/api/adaptors/").status, 200);

  // The saved body is the full adaptor as the API returned it, with its id unchanged. That id is
  // what makes the save a rename of Sales and not a new adaptor.
  Json renamed = get("/api/adaptors/sales-1").json();
  renamed["name"] = "Revenue";
  const Answer saved = post("/api/adaptors/save", renamed);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "null");
  EXPECT_FALSE(fs::exists(adaptors() / "Sales"));
  // The script must travel with the folder, and the definition file must take the new name too: a
  // listing looks for Revenue.json in Revenue, and a leftover Sales.json would be a second
  // definition.
  const auto moved = tree(adaptors() / "Revenue");
  EXPECT_EQ(moved.at("scripts/extract.py"), "def execute(context):\n    pass\n");
  EXPECT_EQ(Json::parse(moved.at("Revenue.json"))["name"], "Revenue");
  EXPECT_FALSE(moved.contains("Sales.json"));
  // Read without a forced listing, so the entry in memory must have been updated by the save
  // itself.
  EXPECT_EQ(get("/api/adaptors/sales-1").json()["name"], "Revenue");

  // Into another adaptor's folder: refused, nothing of it touched.
  const auto other = tree(adaptors() / "Other");
  // The body still carries the id sales-1, while the folder Other belongs to other-1, so the name
  // is taken by a different adaptor.
  renamed["name"] = "Other";
  const Answer clash = post("/api/adaptors/save", renamed);
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.detail(), "Error saving adaptor: An adaptor named 'Other' is already installed with another id.");
  EXPECT_EQ(tree(adaptors() / "Other"), other);
  // A refused rename must also leave the adaptor's own folder where it was, under Revenue.
  EXPECT_TRUE(fs::exists(adaptors() / "Revenue" / "scripts" / "extract.py"));

  // An id the registry does not hold: written, the registry unchanged.
  const auto ids = registry_ids();
  ASSERT_EQ(post("/api/adaptors/save", definition("Stray", "stray-1")).status, 200);
  EXPECT_TRUE(fs::is_regular_file(adaptors() / "Stray" / "Stray.json"));
  EXPECT_EQ(registry_ids(), ids);
}

// --- upgrades -------------------------------------------------------------------

TEST_F(AdaptorAdministration, UpgradesFollowTheShippedVersions) {
  // installed version, shipped definition (null: the folder holds text)
  put_adaptor(adaptors(), definition("Sales", "sales-1", 2), {{"scripts/mine.py", "user = True\n"}});
  // Sales, at 2 with 3 shipped, is the one upgrade on offer. The others each give a reason for
  // none: an equal version, a newer one installed (5 against 4), no shipped version, an unreadable
  // shipped file, a name in another case, and a shipped adaptor that is not installed.
  put_adaptor(adaptors(), definition("Equal", "equal-1", 2));
  put_adaptor(adaptors(), definition("Newer", "newer-1", 5));
  put_adaptor(adaptors(), definition("NoVersion", "nov-1", 1));
  put_adaptor(adaptors(), definition("Garbled", "garbled-1", 1));
  put_adaptor(adaptors(), definition("Cased", "cased-1", 1));
  put_adaptor(bundled(), definition("Sales", "sales-1", 3), {{"scripts/shipped.py", "shipped = True\n"}});
  put_adaptor(bundled(), definition("Equal", "equal-1", 2));
  put_adaptor(bundled(), definition("Newer", "newer-1", 4));
  // A shipped definition without a version counts as no bundled version; it is not compared as if
  // it were some default number.
  put_adaptor(bundled(), Json{{"name", "NoVersion"}, {"id", "nov-1"}});
  // The text is cut off after a version higher than the installed one, so picking the number out
  // of a file that does not parse would wrongly produce an offer.
  write_file(bundled() / "Garbled" / "Garbled.json", "{\"version\": 9,");
  // The ids are equal and 9 is higher than 1, yet nothing is offered: the shipped adaptor is
  // matched by its exact name, and the id alone is not enough.
  put_adaptor(bundled(), definition("cased", "cased-1", 9));
  put_adaptor(bundled(), definition("Unknown", "unknown-1", 9));

  const Answer offers = get("/api/adaptors/upgrades");
  ASSERT_EQ(offers.status, 200) << offers.body;
  EXPECT_EQ(offers.json(), Json::parse(R"([{"adaptor_id": "sales-1", "name": "Sales", "current_version": 2,
                                            "available_version": 3}])"));

  // Asking for the upgrade directly must refuse the same adaptors that the offers left out, so the
  // route makes its own check and does not rely on the caller having read the offers.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"equal-1", "Adaptor 'Equal' is already at version 2 (bundled: 2). No upgrade needed."},
      {"newer-1", "Adaptor 'Newer' is already at version 5 (bundled: 4). No upgrade needed."},
      {"nov-1", "No bundled version found for adaptor 'NoVersion'."},
      {"garbled-1", "No bundled version found for adaptor 'Garbled'."},
      {"cased-1", "No bundled version found for adaptor 'Cased'."},
      {"database", "Only API adaptors can be upgraded."},
  };
  for (const auto& [id, detail] : refusals) {
    const Answer a = post("/api/adaptors/" + id + "/upgrade");
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.detail(), detail) << id;
  }

  const Answer upgraded = post("/api/adaptors/sales-1/upgrade");
  ASSERT_EQ(upgraded.status, 200) << upgraded.body;
  EXPECT_EQ(upgraded.json()["version"], 3);
  // The shipped folder replaces the installed one as a whole and is not merged into it: shipped.py
  // arrives and mine.py is gone.
  EXPECT_EQ(read_file(adaptors() / "Sales" / "scripts" / "shipped.py"), "shipped = True\n");
  EXPECT_FALSE(fs::exists(adaptors() / "Sales" / "scripts" / "mine.py"));
  // The replaced folder is kept, hidden, with the user's own script.
  EXPECT_EQ(read_file(adaptors() / ".Sales.previous" / "scripts" / "mine.py"), "user = True\n");
  const std::string log = log_text();
  EXPECT_NE(log.find("Upgrading adaptor 'Sales' from version 2 to version 3"), std::string::npos);
  EXPECT_NE(log.find("Successfully upgraded adaptor 'Sales' to version 3"), std::string::npos);
  EXPECT_EQ(listed_names(get("/api/adaptors/")).back(), "Sales");
  // Installed and shipped are now both at version 3, so the offer disappears.
  EXPECT_EQ(get("/api/adaptors/upgrades").body, "[]");
  // Looks through the hidden entries too, for a working folder that the upgrade might have left
  // behind.
  for (const auto& e : fs::directory_iterator(adaptors())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".upgrade")) << e.path();
  }
}

TEST_F(AdaptorAdministration, AFailedUpgradeLeavesTheInstalledAdaptorAsItWas) {
  put_adaptor(adaptors(), definition("Sales", "sales-1", 1), {{"scripts/mine.py", "user = True\n"}});
  // Version 2 against the installed 1 gets past the version check and the file is valid JSON, so
  // the upgrade fails on the definition's content: endpoints is text where a list is needed.
  Json broken = definition("Sales", "sales-1", 2);
  broken["endpoints"] = "not a list";
  put_adaptor(bundled(), broken, {{"scripts/shipped.py", "shipped = True\n"}});
  ASSERT_EQ(get("/api/adaptors/").status, 200);
  // Covers the whole adaptors folder, so files left in a half-finished working folder or in a kept
  // previous folder would show up as a difference as well.
  const auto before = tree(adaptors());

  const Answer a = post("/api/adaptors/sales-1/upgrade");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.detail().find("endpoints"), std::string::npos) << a.detail();
  EXPECT_EQ(tree(adaptors()), before);
  // The entry in memory must still be the old one too, not just the files on disk.
  EXPECT_EQ(get("/api/adaptors/sales-1").json()["version"], 1);
}

// --- what the script routes stand on ---------------------------------------------

TEST_F(AdaptorAdministration, ScriptsAreFoundOnlyInsideTheScriptsFolder) {
  put_adaptor(adaptors(), definition("Sales", "sales-1"), {{"scripts/a.py", "a = 1\n"}, {"secret.txt", "s"}});
  fs::create_directories(dir.path() / "elsewhere");
  // Both links have paths inside the scripts folder but lead out of it, one to a folder elsewhere
  // and one to a file beside scripts. A check on the text of the path alone would accept them, so
  // links have to be followed.
  fs::create_directory_symlink(dir.path() / "elsewhere", adaptors() / "Sales" / "scripts" / "out");
  fs::create_symlink(adaptors() / "Sales" / "secret.txt", adaptors() / "Sales" / "scripts" / "peek.py");
  ASSERT_EQ(get("/api/adaptors/").status, 200);

  const fs::path folder = adaptors() / "Sales";
  const fs::path scripts = folder / "scripts";
  struct Case {
    std::string filename;
    std::string resolved;  // empty: refused
  };
  // "sub/../b.py" comes down to scripts/b.py and is accepted though neither sub nor b.py exists,
  // while "sub/.." comes down to the scripts folder itself and is refused like "." and "". A lone
  // byte 80 is not UTF-8 and a line break is refused, but the two bytes c3 a9 are valid. That
  // literal is split because the "e" after it would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"a.py", (scripts / "a.py").string()},
      {"sub/../b.py", (scripts / "b.py").string()},
      {"nested/c.py", (scripts / "nested" / "c.py").string()},
      {".", ""},
      {"", ""},
      {"sub/..", ""},
      {"a\x80.py", ""},
      {"a\nb.py", ""},
      {"donn\xc3\xa9" "es.py", (scripts / "donn\xc3\xa9" "es.py").string()},
      {"../Sales.json", ""},
      {"../../Other/scripts/x.py", ""},
      {"/etc/passwd", ""},
      {"out/x.py", ""},
      {"peek.py", ""},
  };
  for (const auto& c : cases) {
    // Both kinds of mistake are caught: a path returned for a refused name differs from the empty
    // string, and an exception for an accepted name finds its expected path not empty.
    try {
      EXPECT_EQ(api::safe_script_path(folder, c.filename).string(), c.resolved) << c.filename;
    } catch (const api::http::HttpError& e) {
      EXPECT_TRUE(c.resolved.empty()) << c.filename;
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), "Invalid script filename");
    }
  }

  // Here an unknown id is a 404, whereas the adaptor routes answer 400 for one.
  const std::vector<std::tuple<std::string, int, std::string>> lookups = {
      {"nope", 404, "Adaptor nope not found"},
      {"csv", 400, "Script actions are only supported for API adaptors"},
  };
  for (const auto& [id, status, detail] : lookups) {
    try {
      (void)api::script_adaptor(id);
      // Reached when no exception was thrown, which would otherwise let the case pass unchecked.
      ADD_FAILURE() << id;
    } catch (const api::http::HttpError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.detail(), detail);
    }
  }
  EXPECT_EQ(api::script_adaptor("sales-1")->name, "Sales");

  // An update's body: its `code` is required and must be text.
  EXPECT_EQ(model::from_value<api::schemas::UpdateScriptRequest>(json::parse(R"({"code": "x = 1", "more": 1})")).code,
            "x = 1");
  // A missing code and a number in its place are both rejected; 5 is not turned into the text "5".
  // The unknown key "more" above is ignored.
  for (const char* body : {"{}", R"({"code": 5})"}) {
    EXPECT_THROW((void)model::from_value<api::schemas::UpdateScriptRequest>(json::parse(body)),
                 model::ModelValidationError)
        << body;
  }

  // Replaces the text of a script that already exists; the loop below then makes sure that no
  // temporary file stays behind in the scripts folder.
  api::replace_script(scripts / "a.py", "a = 2\n");
  EXPECT_EQ(tree(scripts).at("a.py"), "a = 2\n");
  for (const auto& [rel, content] : tree(scripts)) EXPECT_FALSE(rel.ends_with(".tmp")) << rel;
}

}  // namespace
}  // namespace vx::test
