// A data volume brought back into an installation through the ZIP
// extraction, as a user restores a backup: the running server's own log and
// recent-projects list are neither refused nor replaced, and every restored
// object is listed at once, also by listings that had already loaded what
// was there before.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "api/globals.hpp"
#include "api/services/projects.hpp"
#include "backend/util/ssl_certs.hpp"
#include "support/temp_dir.hpp"
#include "support/url_encode.hpp"
#include "support/zip_builder.hpp"
#include "workspace_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Every file and folder under the data root.
std::set<fs::path> volume_entries() {
  // Returned as a set of its own, so callers can delete files while looping over it. Paths sort
  // with a folder ahead of its contents, and links to folders are listed but not entered.
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(settings().ROOT)) out.insert(e.path());
  return out;
}

// A self-signed certificate made by the openssl command, as PEM text.
std::string make_certificate(const std::string& subject) {
  const TempDir dir;
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj '" + subject + "' -keyout " + (dir / "key.pem").string() + " -out " +
                          (dir / "cert.pem").string() + " 2>/dev/null";
  // EXPECT is used because ASSERT returns without a value, which a function returning a string
  // does not allow. After a failed command the reading below still runs.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(dir / "cert.pem");
}

// Collects one string member of each object in a listing. Each item must hold that member, as the
// lookup on a const object does not add a missing one. An empty or null list gives an empty
// result, so a search in it simply finds nothing.
std::vector<std::string> names_in(const Json& list, const char* member) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[member]);
  return out;
}

struct RestoreCase {
  // Also becomes the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* what;
  bool fresh;      // the installation holds nothing of its own yet
  bool overwrite;  // the extraction's `overwrite`
};

// GoogleTest finds this by argument type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.what; }

// Takes a snapshot of the data root before each test and afterwards deletes whatever is not in it.
// The same comparison tells the backup helper which files the API calls made.
class VolumeRestore : public WorkspaceApi, public ::testing::WithParamInterface<RestoreCase> {
 protected:
  void SetUp() override {
    WorkspaceApi::SetUp();
    api::PROJECTS.clear();
    // Taken after the base class's SetUp, so files made there count as already present and are
    // left out of both the backup and the cleanup.
    before_ = volume_entries();
  }
  void TearDown() override {
    std::error_code ec;
    for (const fs::path& p : volume_entries()) {
      // The running server's log is spared even if it appeared after the snapshot. Entries below a
      // folder already removed are gone by their turn, which `remove_all` does not treat as an
      // error.
      if (!before_.contains(p) && p != settings().log_file()) fs::remove_all(p, ec);
    }
    api::PROJECTS.clear();
    // Done after the files are deleted, so the reload no longer finds the restored certificate.
    ssl_certs::reload_custom_certificates();
    WorkspaceApi::TearDown();
  }

  // Objects of every kind saved through the API, then taken away again with
  // their files as members of an archive: the backup of another
  // installation, with that installation's log.
  std::vector<ZipMember> backup_of_another_installation() {
    expect_saved(post("/api/connections/save", Json{{"type", "CSVConnection"},
                                                    {"adaptor_id", "csv"},
                                                    {"name", "Restored Csv"},
                                                    {"connection_details", {{"path", csv_dir_.path().string()}}}}));
    expect_saved(post("/api/adaptors/new?name=" + url_encode("Restored Adaptor")));
    expect_saved(post("/api/proxies", Json{{"name", "Restored Proxy"}, {"host", "127.0.0.1"}, {"port", 3128}}));
    expect_saved(post("/api/projects/new?name=" + url_encode("Restored Project") +
                      "&location=" + url_encode(settings().PROJECTS.string())));
    expect_saved(upload("/api/certificates", {{"file", make_certificate("/CN=Restored Root"), "restored.pem",
                                               "application/x-pem-file"}}));
    // The foreign log is added by hand, because the loop below skips this server's own log. It
    // goes under the log's path in the data root, where the extraction would meet the running one.
    std::vector<ZipMember> members{{"config/Logs/log.csv", kOtherLog}};
    std::vector<fs::path> made;
    for (const fs::path& p : volume_entries()) {
      if (before_.contains(p) || p == settings().log_file()) continue;
      made.push_back(p);
      // Folders are noted for removal but get no archive entry, so the extraction has to create
      // them from the paths of the files.
      if (fs::is_regular_file(p)) {
        // Member names are relative to the data root and use forward slashes, for example
        // `Projects/Restored Project/project.json`.
        members.push_back({p.lexically_relative(settings().ROOT).generic_string(), read_file(p)});
      }
    }
    std::error_code ec;
    // A folder comes before its contents here, so one call often removes several later entries;
    // the error code keeps the loop going.
    for (const fs::path& p : made) fs::remove_all(p, ec);
    // What this server loaded of them is gone with them.
    api::CONNECTIONS.clear();
    // If these stayed loaded, a listing could show the restored objects from memory and the test
    // would pass without the restore.
    api::ADAPTORS.clear();
    api::PROXIES.clear();
    api::PROJECTS.clear();
    ssl_certs::reload_custom_certificates();
    return members;
  }

  static void expect_saved(const Answer& a) { EXPECT_EQ(a.status, 200) << a.body; }

  // Every listing, so each has loaded what the installation holds.
  static void list_everything() {
    // A failing ASSERT leaves only this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(get("/api/connections").status, 200);
    ASSERT_EQ(get("/api/adaptors/").status, 200);
    ASSERT_EQ(get("/api/proxies").status, 200);
    ASSERT_EQ(get("/api/projects/all").status, 200);
    ASSERT_EQ(get("/api/certificates").status, 200);
  }

  // The test searches the running log for the words "the installation that made the backup", which
  // would show that this line got in.
  static constexpr const char* kOtherLog =
      "2024-01-01 00:00:00.000,INFO,a line of the installation that made the backup,MainThread\n";
  TempDir csv_dir_;
  // Connections are read from the data root's own folder, where the
  // restore puts them.
  adaptors::ConnectionsRootOverride restored_root_{settings().CONNECTIONS};
  // The entries under the data root when the test began.
  std::set<fs::path> before_;
};

TEST_P(VolumeRestore, KeepsTheRunningLogAndListsEveryRestoredObject) {
  const RestoreCase& c = GetParam();
  std::vector<ZipMember> members = backup_of_another_installation();
  // A lock file this server holds, and the other installation's copy of it.
  const fs::path lock = settings().PROJECTS / "held.json.lock";
  write_file(lock, "");
  // The descriptor stays open across the extraction: it keeps the lock held and, later, still
  // refers to the original file whatever the name then points to.
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The copy has different content from the empty lock file, so writing over the file in place
  // would show as well as replacing it.
  members.push_back({lock.lexically_relative(settings().ROOT).generic_string(), "theirs"});
  // Built before the "Own" objects are saved, so the archive knows nothing of them.
  const std::string archive = make_zip_members(members);
  if (!c.fresh) {
    expect_saved(post("/api/connections/save", Json{{"type", "CSVConnection"},
                                                    {"adaptor_id", "csv"},
                                                    {"name", "Own Csv"},
                                                    {"connection_details", {{"path", csv_dir_.path().string()}}}}));
    expect_saved(post("/api/proxies", Json{{"name", "Own Proxy"}, {"host", "127.0.0.1"}, {"port", 3129}}));
  }
  // Loads the listings before the restore; without this, the first request afterwards would read
  // the disk anyway and stale lists would go unnoticed.
  list_everything();
  const std::string running_log = log_text();
  ASSERT_FALSE(running_log.empty());

  const Answer a = upload_file(std::string("/api/volume/upload-zip/extract?overwrite=") +
                                   (c.overwrite ? "true" : "false"),
                               "backup.zip", archive, "application/zip");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string log_after = log_text();
  // The earlier log must be an exact beginning of the later one: lines may be added, but the file
  // may not be emptied or replaced.
  EXPECT_TRUE(log_after.starts_with(running_log)) << log_after.substr(0, 400);
  EXPECT_EQ(log_after.find("the installation that made the backup"), std::string::npos);
  // `fstat` follows the open descriptor and `stat` the name. A new file moved over the old one
  // gives two different inode numbers, while a rewrite in place keeps the number, which is why the
  // content is compared as well.
  struct stat open_one {}, named {};
  ASSERT_EQ(::fstat(held, &open_one), 0);
  ASSERT_EQ(::stat(lock.c_str(), &named), 0);
  EXPECT_EQ(open_one.st_ino, named.st_ino) << "the held lock file was replaced";
  EXPECT_EQ(read_file(lock), "");
  ::close(held);

  // Connections come wrapped in an object; the other listings are plain arrays.
  const Json listing = get("/api/connections").json();
  std::vector<std::string> connections = names_in(listing["connections"], "name");
  std::vector<std::string> adaptors = names_in(get("/api/adaptors/").json(), "name");
  std::vector<std::string> proxies = names_in(get("/api/proxies").json(), "name");
  std::vector<std::string> projects = names_in(get("/api/projects/all").json(), "name");
  std::vector<std::string> certificates = names_in(get("/api/certificates").json(), "filename");
  // Holds pointers to the vectors above, so one loop can check the five kinds and name the kind
  // that is missing.
  const std::map<std::string, std::pair<std::vector<std::string>*, std::string>> restored = {
      {"connection", {&connections, "Restored Csv"}}, {"adaptor", {&adaptors, "Restored Adaptor"}},
      {"proxy", {&proxies, "Restored Proxy"}},        {"project", {&projects, "Restored Project"}},
      {"certificate", {&certificates, "restored.pem"}}};
  for (const auto& [kind, wanted] : restored) {
    const auto& [names, name] = wanted;
    EXPECT_NE(std::find(names->begin(), names->end(), name), names->end()) << kind << " " << name << " not listed";
  }
  if (!c.fresh) {
    // Holds with `overwrite` too: it replaces files of the same path and does not clear out what
    // the archive lacks.
    EXPECT_NE(std::find(connections.begin(), connections.end(), "Own Csv"), connections.end());
    EXPECT_NE(std::find(proxies.begin(), proxies.end(), "Own Proxy"), proxies.end());
  }
}

// The four combinations of a fresh or used installation with and without `overwrite`; what is
// expected of the restored objects is the same in each.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeRestore,
                         ::testing::Values(RestoreCase{"fresh_keep", true, false},
                                           RestoreCase{"fresh_overwrite", true, true},
                                           RestoreCase{"used_keep", false, false},
                                           RestoreCase{"used_overwrite", false, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// A restore that would bring a second stored object under an id another
// one has: every kind a listing finds by id, the clash with a stored object
// or within the archive, and a replacement of the object's own file, which
// is no clash.
struct IdCase {
  const char* what;
  const char* kind;   // "connection", "proxy", "adaptor", "project", "template"
  const char* clash;  // "stored": with the stored object; "archive": two entries; "own_file": its own file
  bool overwrite;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.what; }

// Saves one object through the API, then offers archives with copies of its document under other
// names or ids. `save` returns the file's path in the data root, `renamed` derives an archive
// entry from it, and `listed_ids` shows what the server holds afterwards.
class RestoreIds : public WorkspaceApi, public ::testing::WithParamInterface<IdCase> {
 protected:
  void SetUp() override {
    WorkspaceApi::SetUp();
    api::PROJECTS.clear();
    before_ = volume_entries();
  }
  void TearDown() override {
    std::error_code ec;
    // Goes by the snapshot and not by name, so it also removes files that a wrongly accepted
    // archive would have written.
    for (const fs::path& p : volume_entries()) {
      if (!before_.contains(p) && p != settings().log_file()) fs::remove_all(p, ec);
    }
    // Cleared after the files are gone, so the next test does not see ids of deleted objects.
    api::CONNECTIONS.clear();
    api::ADAPTORS.clear();
    api::PROJECTS.clear();
    WorkspaceApi::TearDown();
  }

  // Saves one object of the kind through the API; its file relative to the
  // data root.
  std::string save(const std::string& kind, const std::string& name) {
    const Settings& s = settings();
    Answer a;
    fs::path file;
    if (kind == "connection") {
      a = post("/api/connections/save", Json{{"type", "CSVConnection"}, {"adaptor_id", "csv"}, {"name", name},
                                             {"connection_details", {{"path", csv_dir_.path().string()}}}});
      file = s.CONNECTIONS / name / "connection.json";
    } else if (kind == "proxy") {
      a = post("/api/proxies", Json{{"name", name}, {"host", "127.0.0.1"}, {"port", 3128}});
      file = s.PROXIES / name / "proxy.json";
    } else if (kind == "adaptor") {
      a = post("/api/adaptors/new?name=" + url_encode(name));
      // The adaptor's file bears the adaptor's name, unlike the fixed file names of the other
      // kinds, so `renamed` has to change it along with the folder.
      file = s.ADAPTORS / name / (name + ".json");
    } else {
      // A template is saved as a project whose location is the templates folder; the route and the
      // file name are the same.
      const fs::path folder = kind == "project" ? s.PROJECTS : s.TEMPLATES;
      a = post("/api/projects/new?name=" + url_encode(name) + "&location=" + url_encode(folder.string()));
      file = folder / name / "project.json";
    }
    EXPECT_EQ(a.status, 200) << a.body;
    // Confirms the path built above, on which every later step relies: a wrong one would fail here
    // and not as a puzzling clash result.
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    return file.lexically_relative(s.ROOT).generic_string();
  }

  // The same document under another name, in the folder that name gives.
  static ZipMember renamed(const std::string& file, const std::string& kind, const std::string& name,
                           const std::optional<std::string>& id = std::nullopt) {
    Json doc = Json::parse(read_file(settings().ROOT / file));
    doc["name"] = name;
    // Without a given id the copy keeps the one it was read with, which is what makes it clash
    // with the stored object.
    if (id) doc["id"] = *id;
    // Going up twice drops the file and its folder: `Projects/First/project.json` gives
    // `Projects`, and the new name makes `Projects/Second`.
    const fs::path folder = fs::path(file).parent_path().parent_path() / name;
    // For an adaptor `First/First.json` becomes `Second/Second.json`; other kinds keep their file
    // name.
    const std::string leaf = kind == "adaptor" ? name + ".json" : fs::path(file).filename().string();
    return {(folder / leaf).generic_string(), doc.dump(4)};
  }

  // The ids of the kind's objects as its listing answers them.
  static std::vector<std::string> listed_ids(const std::string& kind) {
    Json list;
    if (kind == "connection") list = get("/api/connections").json()["connections"];
    if (kind == "proxy") list = get("/api/proxies").json();
    if (kind == "adaptor") list = get("/api/adaptors/").json();
    // Templates are answered by the same listing as projects.
    if (kind == "project" || kind == "template") list = get("/api/projects/all").json();
    return names_in(list, "id");
  }

  TempDir csv_dir_;
  adaptors::ConnectionsRootOverride restored_root_{settings().CONNECTIONS};
  std::set<fs::path> before_;
};

TEST_P(RestoreIds, AnIdAlreadyHeldIsRefusedBeforeAnythingIsWritten) {
  const IdCase& c = GetParam();
  const std::string kind = c.kind;
  const std::string stored = save(kind, "First");
  const std::string id = Json::parse(read_file(settings().ROOT / stored))["id"];
  // A harmless member placed ahead of the clash. An extraction that wrote entries as it went would
  // already have put this one on disk when it met the duplicate.
  std::vector<ZipMember> members{{"Custom Functions/restored_alongside.py", "def f():\n    return 1\n"}};
  std::string clashing;
  std::string holder;
  if (c.clash == std::string("stored")) {
    members.push_back(renamed(stored, kind, "Second"));
    clashing = members.back().name;
    holder = stored;
  } else if (c.clash == std::string("archive")) {
    // Two entries share an id that no stored object has, so only a comparison within the archive
    // can find the clash. The earlier entry is expected to be named as the holder and the later
    // one as the clash.
    members.push_back(renamed(stored, kind, "Second", "a1b2c3d4e5f6"));
    holder = members.back().name;
    members.push_back(renamed(stored, kind, "Third", "a1b2c3d4e5f6"));
    clashing = members.back().name;
  } else {
    // Same name and same id, so the entry's path is the stored file's own path and the extraction
    // replaces that file.
    members.push_back(renamed(stored, kind, "First"));
  }
  // Taken after the first object is saved, so the comparison below covers only what the upload
  // does.
  const std::set<fs::path> volume_before = volume_entries();
  const Answer a = upload_file(std::string("/api/volume/upload-zip/extract?overwrite=") +
                                   (c.overwrite ? "true" : "false"),
                               "backup.zip", make_zip_members(members), "application/zip");
  const std::vector<std::string> ids = listed_ids(kind);
  if (c.clash == std::string("own_file")) {
    ASSERT_EQ(a.status, 200) << a.body;
    // One entry, not two: replacing the file must not leave the old object listed beside the new
    // one.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
    return;
  }
  ASSERT_EQ(a.status, 400) << a.body;
  const std::string held_id = c.clash == std::string("stored") ? id : "a1b2c3d4e5f6";
  // The message calls a template a project, since both are the same kind of document.
  const std::string kind_word = kind == "template" ? "project" : kind;
  // For a project clashing with the stored one it starts "Projects/Second/project.json holds the
  // project id" and names `Projects/First/project.json` as the holder.
  EXPECT_EQ(a.json()["detail"], "Duplicate id in ZIP file: " + clashing + " holds the " + kind_word + " id '" +
                                    held_id + "' that " + holder + " holds already. Nothing was extracted.");
  std::set<fs::path> volume_after = volume_entries();
  // The log is taken out of both sets, because the server may write it at any time. The sets hold
  // paths, so this finds added or missing entries, not changed content.
  volume_after.erase(settings().log_file());
  std::set<fs::path> expected = volume_before;
  expected.erase(settings().log_file());
  EXPECT_EQ(volume_after, expected) << "something was written";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
  // The shared id must not appear in the listing either, in case an entry was loaded without being
  // written.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "a1b2c3d4e5f6"), 0);
}

// Builds 25 cases: for each of the five kinds, two with a stored clash, two with a clash in the
// archive and one replacing its own file.
std::vector<IdCase> id_cases() {
  static const char* const kinds[] = {"connection", "proxy", "adaptor", "project", "template"};
  // Static because the cases keep only `const char*` pointers into these strings, which have to
  // remain valid until the tests run.
  static std::vector<std::string> names;
  std::vector<IdCase> out;
  // Growing the vector would move the strings and leave earlier pointers dangling, since short
  // strings are stored inside the string object. Raise this if the cases ever exceed 64.
  names.reserve(64);
  for (const char* kind : kinds) {
    for (const char* clash : {"stored", "archive", "own_file"}) {
      for (bool overwrite : {false, true}) {
        // Its own file is replaced only when asked to.
        if (clash == std::string("own_file") && !overwrite) continue;
        // For example `proxy_archive_keep`.
        names.push_back(std::string(kind) + "_" + clash + (overwrite ? "_overwrite" : "_keep"));
        out.push_back({names.back().c_str(), kind, clash, overwrite});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreIds, ::testing::ValuesIn(id_cases()),
                         [](const auto& info) { return std::string(info.param.what); });

// A restored preferences file: the server answers and works with its
// values at once, as every run it starts reads them from the file; one it
// could not read (which would stop the next start) is refused unwritten.
struct PreferencesCase {
  const char* what;
  // Put into the archive as it stands and, when accepted, compared with the saved file.
  const char* document;
  // Also decides `overwrite`, as an existing file has to be replaced.
  bool own_file;  // this installation has saved preferences of its own
  bool readable;
};

void PrintTo(const PreferencesCase& c, std::ostream* os) { *os << c.what; }

// Sets aside both the preferences in memory and their file, because a restore changes the two
// together and later tests need both back.
class RestorePreferences : public WorkspaceApi, public ::testing::WithParamInterface<PreferencesCase> {
 protected:
  void SetUp() override {
    WorkspaceApi::SetUp();
    saved_ = settings().preferences();
    std::error_code ec;
    // Left empty if there was no file, so TearDown can tell "no file" from an empty one and does
    // not create one.
    if (fs::exists(settings().PREFERENCES, ec)) saved_file_ = read_file(settings().PREFERENCES);
    fs::remove(settings().PREFERENCES, ec);
  }
  void TearDown() override {
    // Putting the file back alone would leave the restored values in the running server.
    settings().set_preferences(saved_);
    std::error_code ec;
    fs::remove(settings().CUSTOM_FUNCTIONS / "restored_alongside.py", ec);
    fs::remove(settings().PREFERENCES, ec);
    if (saved_file_) write_file(settings().PREFERENCES, *saved_file_);
    WorkspaceApi::TearDown();
  }
  Preferences saved_;
  std::optional<std::string> saved_file_;
};

TEST_P(RestorePreferences, AreTakenAtOnceOrRefusedUnwritten) {
  const PreferencesCase& c = GetParam();
  if (c.own_file) {
    Json own = get("/api/preferences").json();
    // These values differ from those in each archive, so an answer that still shows them after a
    // restore is recognisably the old one.
    own["csv_chunk_size"] = 555;
    own["display_timezone"] = "Asia/Tokyo";
    ASSERT_EQ(post("/api/preferences", own).status, 200);
  }
  const Json before = get("/api/preferences").json();
  // Without a value here, the refused case must leave no preferences file behind.
  std::optional<std::string> file_before;
  if (fs::exists(settings().PREFERENCES)) file_before = read_file(settings().PREFERENCES);
  const Answer a = upload_file(std::string("/api/volume/upload-zip/extract?overwrite=") +
                                   (c.own_file ? "true" : "false"),
                               "backup.zip",
                               make_zip_members({{"config/preferences.json", c.document},
                                                 {"Custom Functions/restored_alongside.py", "x = 1\n"}}),
                               "application/zip");
  const Json after = get("/api/preferences").json();
  if (!c.readable) {
    ASSERT_EQ(a.status, 400) << a.body;
    EXPECT_TRUE(a.json()["detail"].get<std::string>().starts_with(
        "Unreadable preferences in ZIP file: config/preferences.json: "))
        << a.body;
    // The refused document must not have changed the values in memory, not even in part.
    EXPECT_EQ(after, before);
    if (file_before) {
      EXPECT_EQ(read_file(settings().PREFERENCES), *file_before);
    } else {
      EXPECT_FALSE(fs::exists(settings().PREFERENCES));
    }
    // The valid member beside the bad preferences must be left out too: the archive is refused as
    // a whole.
    EXPECT_FALSE(fs::exists(settings().CUSTOM_FUNCTIONS / "restored_alongside.py"));
    return;
  }
  ASSERT_EQ(a.status, 200) << a.body;
  // The restored document's values, and the defaults for what it leaves out.
  const Json restored = Json::parse(c.document);
  EXPECT_EQ(after["csv_chunk_size"], restored["csv_chunk_size"]);
  EXPECT_EQ(after["display_timezone"], restored["display_timezone"]);
  // In `over_own` this is an explicit null, which has to be answered as null.
  EXPECT_EQ(after["header_style"], restored["header_style"]);
  EXPECT_EQ(after["database_chunk_size"], 1000);
  EXPECT_EQ(after["multiple_executions"], false);
  // The file must hold the archive's text byte for byte, not a version written out again with the
  // defaults filled in.
  EXPECT_EQ(read_file(settings().PREFERENCES), c.document);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestorePreferences,
    ::testing::Values(
        PreferencesCase{"fresh", R"({"csv_chunk_size": 77, "display_timezone": "Europe/Berlin", "header_style": "dark"})",
                        false, true},
        PreferencesCase{"over_own", R"({"csv_chunk_size": 78, "display_timezone": "America/Lima", "header_style": null})",
                        true, true},
        PreferencesCase{"wrong_type_fresh", R"({"csv_chunk_size": "many"})", false, false},
        PreferencesCase{"wrong_type_over_own", R"({"debug": "yes"})", true, false},
        PreferencesCase{"not_json", R"({"csv_chunk_size": 7)", false, false},
        PreferencesCase{"not_an_object", R"([1, 2])", true, false}),
    [](const auto& info) { return std::string(info.param.what); });

// A restore over the folder of a run in progress: its worker writes those
// files while it runs (its record, its log, its report and artifacts), so
// the archive's copies are left out and named among the warnings; the same
// files of a run that has ended are restored like any other.
struct RunFileCase {
  // Gives the file's role and whether the run is live, and serves as the test's name.
  const char* what;
  const char* file;  // inside the run's folder
  bool live;
};

void PrintTo(const RunFileCase& c, std::ostream* os) { *os << c.what; }

// No worker is started: the run is a folder with one file in it, and whether it counts as live
// depends on the query the test installs.
class RestoreOverRun : public WorkspaceApi, public ::testing::WithParamInterface<RunFileCase> {
 protected:
  void SetUp() override {
    WorkspaceApi::SetUp();
    run_ = settings().PROJECTS / "Running" / "executions" / "Main" / "Execution 1";
  }
  void TearDown() override {
    // The query is set outside the fixture, so without this a later test would still find the run
    // in progress.
    api::set_live_runs_query(nullptr);
    std::error_code ec;
    fs::remove_all(settings().PROJECTS / "Running", ec);
    fs::remove(settings().CUSTOM_FUNCTIONS / "restored_alongside.py", ec);
    WorkspaceApi::TearDown();
  }
  fs::path run_;
};

TEST_P(RestoreOverRun, LeavesTheFilesOfARunInProgressAsItsWorkerWritesThem) {
  const RunFileCase& c = GetParam();
  const fs::path file = run_ / c.file;
  write_file(file, "the worker's own");
  const std::string run_text = run_.string();
  // The path is captured by value, so the query does not depend on the test's local variables. For
  // an ended run no query is set.
  if (c.live) api::set_live_runs_query([run_text] { return std::vector<std::string>{run_text}; });
  const std::string entry = file.lexically_relative(settings().ROOT).generic_string();
  // With `overwrite` on, a file that stays unchanged was left out because of the run and not
  // merely because it already existed.
  const Answer a = upload_file("/api/volume/upload-zip/extract?overwrite=true", "backup.zip",
                               make_zip_members({{entry, "the backup's copy"},
                                                 {"Custom Functions/restored_alongside.py", "x = 1\n"}}),
                               "application/zip");
  ASSERT_EQ(a.status, 200) << a.body;
  // Restored in both cases: a live run holds back its own files, not the rest of the archive.
  EXPECT_EQ(read_file(settings().CUSTOM_FUNCTIONS / "restored_alongside.py"), "x = 1\n");
  const Json body = a.json();
  if (c.live) {
    EXPECT_EQ(read_file(file), "the worker's own");
    // Two members went in and the one left out is not counted.
    EXPECT_EQ(body["extracted_count"], 1);
    ASSERT_TRUE(body["warnings"].is_array()) << a.body;
    EXPECT_EQ(body["warnings"], Json::array({"Left out, a run in progress keeps this file: " + entry}));
  } else {
    EXPECT_EQ(read_file(file), "the backup's copy");
    EXPECT_EQ(body["extracted_count"], 2);
    // With nothing left out the answer is null, not an empty array.
    EXPECT_TRUE(body["warnings"].is_null()) << a.body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreOverRun,
    ::testing::Values(RunFileCase{"record_live", "execution.json", true},
                      RunFileCase{"record_ended", "execution.json", false},
                      RunFileCase{"log_live", "execution.log", true},
                      RunFileCase{"log_ended", "execution.log", false},
                      RunFileCase{"cancel_flag_live", ".cancel", true},
                      RunFileCase{"snapshot_live", "project.json", true},
                      RunFileCase{"report_live", "Run__s1.csv", true},
                      RunFileCase{"artifact_live", "artifacts/s1/out.txt", true},
                      RunFileCase{"artifact_ended", "artifacts/s1/out.txt", false}),
    [](const auto& info) { return std::string(info.param.what); });

// The recent-projects list of the installation that made the backup names
// that installation's folders: the running server keeps its own, as it
// keeps its log, and says so.
class RestoreRecentProjects : public WorkspaceApi {};

TEST_F(RestoreRecentProjects, AreTheServersOwn) {
  const fs::path file = settings().RECENT_PROJECTS;
  // A missing file reads as an empty string, here and in the comparison below, so a list wrongly
  // created from the archive shows up as a difference.
  const std::string own = fs::exists(file) ? read_file(file) : "";
  const std::string theirs =
      R"({"0123456789ab": {"path": "/home/another/.vexilon/Projects/Theirs", "timestamp": "2026-01-02T03:04:05"}})";
  const std::string entry = file.lexically_relative(settings().ROOT).generic_string();
  const Answer a = upload_file("/api/volume/upload-zip/extract?overwrite=true", "backup.zip",
                               make_zip_members({{entry, theirs}, {"Custom Functions/restored_beside.py", "y = 2\n"}}),
                               "application/zip");
  std::error_code ec;
  // Removed before the first ASSERT, so a failed request does not leave the file to later tests;
  // the class has no TearDown of its own.
  fs::remove(settings().CUSTOM_FUNCTIONS / "restored_beside.py", ec);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(fs::exists(file) ? read_file(file) : "", own);
  // Only the Python file counts; the list is left out even though `overwrite` is on.
  EXPECT_EQ(a.json()["extracted_count"], 1) << a.body;
  EXPECT_EQ(a.json()["warnings"], Json::array({"Left out, the running server keeps this file: " + entry})) << a.body;
}

}  // namespace
}  // namespace vx::test
