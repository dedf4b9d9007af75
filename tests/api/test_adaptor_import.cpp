// Installing adaptors from a path (a JSON file, a folder, a ZIP archive),
// from an upload, and exporting them: what each source installs, what a
// refusal leaves (nothing), hostile archives, the upload's suffix rule and
// temporary folder, and an export that uploads back to the same adaptor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/adaptors_fixture.hpp"
#include "api/native_process.hpp"
#include "api/routers/adaptors.hpp"
#include "support/url_encode.hpp"
#include "support/zip_builder.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The tests bring an adaptor in by two routes: load() names a path that the server opens itself,
// and upload_bytes() sends the content over HTTP. Most checks then compare tree(adaptors()), the
// files on disk, and registry_ids(), the adaptors in memory, with copies taken before the request,
// so a refusal that left half its work behind shows up in one or the other.
class AdaptorImport : public AdaptorsApi {
 protected:
  // Sources are kept outside adaptors(); a test can write many of them and still expect the
  // adaptors folder to be empty.
  [[nodiscard]] fs::path src() const { return dir.path() / "src"; }
  static Answer load(const fs::path& path) { return post("/api/adaptors/load?file_path=" + url_encode(path.string())); }
  // The part's content type is the same for every upload, so the file name is the only label that
  // tells a JSON file from an archive.
  static Answer upload_bytes(const std::string& filename, const std::string& bytes) {
    return upload("/api/adaptors/upload", {{"file", bytes, filename, "application/octet-stream"}});
  }
  // The temporary file the last upload was written to, from its log line.
  static fs::path last_upload_path() {
    // The log keeps growing during a test, so the search runs from its end to find the latest
    // upload. With no such line yet the path is empty.
    const std::string log = log_text();
    const std::string marker = "saved to temporary location: ";
    const auto at = log.rfind(marker);
    if (at == std::string::npos) return {};
    // The path runs up to the first quote, comma or line end after the marker, which holds none of
    // these itself. If none follows, `end` is npos and substr takes the rest of the log.
    const auto end = log.find_first_of("\",\r\n", at);
    return log.substr(at + marker.size(), end - at - marker.size());
  }
  // The adaptors folder holds nothing hidden: no staging folder is left.
  void expect_no_staging() const {
    // Only the top level is looked at, so a hidden file inside an installed adaptor does not
    // count.
    for (const auto& e : fs::directory_iterator(adaptors())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
};

TEST_F(AdaptorImport, RefusalsAnswerTheirTextsAndWriteNothing) {
  // The content of a.xml and a.JSON is a sound definition, so nothing but the suffix can cause
  // their refusal. For a path the suffix's case matters: a.JSON is refused here, while an upload
  // named ADAPTOR.JSON is accepted.
  write_file(src() / "a.xml", definition("Xml", "xml-1").dump());
  write_file(src() / "a.JSON", definition("Upper", "upper-1").dump());
  write_file(src() / "a.zip", "plain text, no archive");
  // The folder "two" has two adaptor folders inside and no JSON file of its own. Going down a
  // level is for a folder that holds just one folder, so neither A nor B is picked.
  put_adaptor(src() / "two", definition("A", "a-1"));
  put_adaptor(src() / "two", definition("B", "b-1"));
  Json invalid = definition("SalesBad", "bad-1");
  invalid["endpoints"] = "not a list";
  put_adaptor(src(), invalid);
  write_file(src() / "SalesBad" / "other.json", definition("Other", "other-1").dump());
  // This is a readable archive without a definition in it, and so gets another message than a.zip,
  // which is no archive at all.
  write_file(src() / "junk.zip", make_zip({{"junk/readme.txt", "nothing here"}}));
  // The listing is requested before the ids are noted, so that anything it loads is already in the
  // copy that the end of the test compares with.
  ASSERT_EQ(get("/api/adaptors/").status, 200);
  const auto ids = registry_ids();

  auto p = [&](const std::string& rel) { return (src() / rel).string(); };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {p("missing"), "Adaptor file or directory '" + p("missing") + "' does not exist."},
      {p("a.xml"), "Unsupported file format. Please provide a .json or .xml file."},
      {p("a.JSON"), "Unsupported file format. Please provide a .json or .xml file."},
      {p("a.zip"), "File '" + p("a.zip") + "' is not a valid zip file."},
      {p("two"), "No valid adaptor file found in directory '" + p("two") + "'."},
      {p("junk.zip"), "Failed to load adaptor from '" + p("junk.zip") + "'."},
  };
  for (const auto& [path, message] : cases) {
    const Answer a = load(path);
    EXPECT_EQ(a.status, 400) << path;
    // The path appears twice in most answers: once in the prefix that the endpoint adds, and again
    // inside the message of the step that refused.
    EXPECT_EQ(a.detail(), "Error loading adaptor from " + path + ": " + message);
  }
  // A folder's own definition that does not validate: its error, although a
  // valid JSON file lies beside it.
  const Answer bad = load(src() / "SalesBad");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.detail().find("endpoints"), std::string::npos) << bad.detail();

  // The tree can be entirely empty because the built-in adaptors are listed without having folders
  // here.
  EXPECT_EQ(tree(adaptors()), (std::map<std::string, std::string>{}));
  EXPECT_EQ(registry_ids(), ids);
}

TEST_F(AdaptorImport, FilesAndFoldersBringTheirCompanions) {
  // The file is called definition.json but its adaptor is named Sales: it must be installed as
  // Sales/Sales.json, so the name comes from the content and not from the source file.
  write_file(src() / "export" / "definition.json", definition("Sales", "sales-1").dump());
  write_file(src() / "export" / "scripts" / "a.py", "a = 1\n");
  // A file that shares the loaded definition's file name is left out even in a subfolder. The next
  // two sources, a hidden folder and a link to a folder, must not be copied either.
  write_file(src() / "export" / "scripts" / "definition.json", "never copied");
  write_file(src() / "export" / ".cache" / "x", "never copied");
  fs::create_directory_symlink("/etc", src() / "export" / "outside");
  ASSERT_EQ(load(src() / "export" / "definition.json").status, 200);
  auto sales = tree(adaptors() / "Sales");
  EXPECT_EQ(Json::parse(sales["Sales.json"])["id"], "sales-1");
  // The definition is checked by its id and then taken out, because its text need not match the
  // source byte for byte. What remains must match exactly, so an extra file fails the test as much
  // as a missing one.
  sales.erase("Sales.json");
  EXPECT_EQ(sales, (std::map<std::string, std::string>{{"scripts", "<dir>"}, {"scripts/a.py", "a = 1\n"}}));

  // No file named after the folder: the first JSON file that reads; JSON
  // files travel with the folder.
  write_file(src() / "pick" / "a.json", "{broken");
  // a.json comes before b.json and cannot be parsed, so it is logged and passed over, and b.json
  // supplies the definition.
  write_file(src() / "pick" / "b.json", definition("Picked", "picked-1").dump());
  const Answer picked = load(src() / "pick");
  ASSERT_EQ(picked.status, 200) << picked.body;
  EXPECT_EQ(picked.json()["name"], "Picked");
  // The broken a.json is still copied as a companion, while b.json arrives under the adaptor's
  // name, as Picked.json.
  EXPECT_TRUE(fs::exists(adaptors() / "Picked" / "a.json") && fs::exists(adaptors() / "Picked" / "Picked.json"));
  EXPECT_NE(log_text().find("/pick/a.json' is not a valid adaptor JSON: "), std::string::npos);

  // One folder inside: only its content.
  put_adaptor(src() / "wrap", definition("Inner", "inner-1"), {{"scripts/s.py", "s = 1\n"}});
  // A loose file beside the single inner folder does not stop the server from going into that
  // folder, and it is not installed.
  write_file(src() / "wrap" / "readme.txt", "stays outside");
  ASSERT_EQ(load(src() / "wrap").status, 200);
  EXPECT_EQ(read_file(adaptors() / "Inner" / "scripts" / "s.py"), "s = 1\n");
  EXPECT_FALSE(fs::exists(adaptors() / "Inner" / "readme.txt"));

  // The installed adaptor's own folder again: the same id, updated in
  // place, its scripts as they were.
  const auto count = registry_ids().size();
  ASSERT_EQ(load(adaptors() / "Sales").status, 200);
  EXPECT_EQ(read_file(adaptors() / "Sales" / "scripts" / "a.py"), "a = 1\n");
  EXPECT_NE(log_text().find("Adaptor with id sales-1 already exists. Updating it."), std::string::npos);
  EXPECT_EQ(registry_ids().size(), count);
  // Picked and Inner were installed after Sales, so finding sales-1 last, with the count
  // unchanged, shows that an update moves the adaptor to the end instead of adding a second entry.
  EXPECT_EQ(registry_ids().back(), "sales-1");

  // Re-importing keeps installed files the import lacks.
  write_file(adaptors() / "Sales" / "scripts" / "mine.py", "mine = 1\n");
  ASSERT_EQ(load(src() / "export" / "definition.json").status, 200);
  EXPECT_EQ(read_file(adaptors() / "Sales" / "scripts" / "mine.py"), "mine = 1\n");

  // Refused: a definition directly in the adaptors folder (the copy would
  // hold itself), and another adaptor's folder.
  write_file(adaptors() / "loose.json", definition("Loose", "loose-1").dump());
  // The companions of loose.json would be everything in the adaptors folder, including the new
  // folder Loose that they are to be copied into.
  const Answer loose = load(adaptors() / "loose.json");
  EXPECT_EQ(loose.status, 400);
  EXPECT_NE(loose.detail().find("lies inside it"), std::string::npos) << loose.detail();
  EXPECT_FALSE(fs::exists(adaptors() / "Loose"));
  // The file is removed before the tree is copied, so that the comparison after the clash covers
  // installed adaptors only.
  fs::remove(adaptors() / "loose.json");
  const auto installed = tree(adaptors());
  // The folder is found by the adaptor's name. A second id under the name Sales would have to
  // write into the folder that sales-1 already uses.
  write_file(src() / "clash" / "Sales.json", definition("Sales", "someone-else").dump());
  const Answer clash = load(src() / "clash" / "Sales.json");
  EXPECT_EQ(clash.status, 400);
  EXPECT_NE(clash.detail().find("An adaptor named 'Sales' is already installed with another id."), std::string::npos);
  EXPECT_EQ(tree(adaptors()), installed);
  expect_no_staging();
}

TEST_F(AdaptorImport, AnArchiveInstallsTheAdaptorsFolderAndNothingElse) {
  const std::string def = definition("Sales", "sales-1").dump();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    std::map<std::string, std::string> companions;  // of the installed folder, its definition aside
  };
  const std::vector<Case> cases = {
      {"a folder of the adaptor's name",
       {{"Sales/Sales.json", def}, {"Sales/scripts/a.py", "a\n"}},
       {{"scripts", "<dir>"}, {"scripts/a.py", "a\n"}}},
      {"a root definition with its neighbours", {{"Sales.json", def}, {"notes.txt", "n\n"}}, {{"notes.txt", "n\n"}}},
      {"a folder of another name, scripts and all",
       {{"Export/Sales.json", def}, {"Export/scripts/a.py", "a\n"}},
       {{"scripts", "<dir>"}, {"scripts/a.py", "a\n"}}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh install. With the folder kept, files of the case before would stay,
    // since an import keeps what it lacks; with the registry kept, the same id would be treated as
    // an update. Clearing ADAPTORS directly works because this server shares the test's process.
    fs::remove_all(adaptors());
    fs::create_directories(adaptors());
    api::ADAPTORS.clear();
    write_file(src() / "sales.zip", make_zip(c.members));
    const Answer a = load(src() / "sales.zip");
    ASSERT_EQ(a.status, 200) << c.what << ": " << a.body;
    auto installed = tree(adaptors());
    EXPECT_EQ(Json::parse(installed["Sales/Sales.json"])["id"], "sales-1") << c.what;
    std::map<std::string, std::string> companions;
    for (const auto& [rel, content] : installed) {
      // The six characters dropped are "Sales/", so "Sales/scripts/a.py" is compared as
      // "scripts/a.py".
      if (rel.starts_with("Sales/") && rel != "Sales/Sales.json") companions[rel.substr(6)] = content;
      // This is the "nothing else" half of the test: an archive folder named Export must not
      // appear beside Sales.
      EXPECT_TRUE(rel == "Sales" || rel.starts_with("Sales/")) << c.what << ": " << rel;
    }
    EXPECT_EQ(companions, c.companions) << c.what;
  }
}

TEST_F(AdaptorImport, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
  // The archives below carry the same id as this installed adaptor. An entry written before the
  // refusal would therefore change or add to a folder whose content is known.
  put_adaptor(adaptors(), definition("Sales", "sales-1"), {{"scripts/a.py", "a = 1\n"}});
  ASSERT_EQ(get("/api/adaptors/").status, 200);
  const auto before = tree(adaptors());
  const auto ids = registry_ids();
  const std::string def = definition("Sales", "sales-1").dump();

  // The members must be stored without compression, or the text CORRUPTED could not be found in
  // the archive's bytes. Changing its first letter afterwards leaves the recorded checksum
  // belonging to the old text.
  std::string bad_crc = make_zip_members({{"Sales/Sales.json", def, 0, true}, {"Sales/scripts/a.py", "CORRUPTED", 0, true}});
  bad_crc[bad_crc.find("CORRUPTED")] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    std::string refusal;
  };
  // Every archive starts with a valid definition, so it is the second entry that gets it refused,
  // and the check has to reach that entry before the first is installed. For the bomb, 2 MiB of
  // zeros is 2,097,152 bytes; at 200 times it would need about 10,486 compressed bytes, and
  // deflate makes it far smaller.
  const std::vector<Case> cases = {
      {"climbing", make_zip({{"Sales/Sales.json", def}, {"../x", "x"}}),
       "Unsafe entry name in ZIP file: '../x' climbs out with '..'."},
      {"absolute", make_zip({{"Sales/Sales.json", def}, {"/abs", "x"}}),
       "Unsafe entry name in ZIP file: '/abs' is absolute."},
      {"drive", make_zip({{"Sales/Sales.json", def}, {"C:x", "x"}}), "Unsafe entry name in ZIP file: 'C:x' holds a drive."},
      {"backslashes", make_zip({{"Sales/Sales.json", def}, {"a\\..\\b", "x"}}),
       "Unsafe entry name in ZIP file: 'a\\..\\b' holds a backslash."},
      {"control character", make_zip({{"Sales/Sales.json", def}, {"Sales/a\x01.py", "x"}}),
       "Unsafe entry name in ZIP file: 'Sales/a?.py' holds a control character."},
      {"link", make_zip_members({{"Sales/Sales.json", def}, {"Sales/scripts/a.py", "/etc/passwd", 0120777}}),
       "Unsupported entry type in ZIP file: Sales/scripts/a.py"},
      {"bomb", make_zip({{"Sales/Sales.json", def}, {"Sales/big.bin", std::string(std::size_t{2} << 20, '\0')}}),
       "The archive member Sales/big.bin expands more than 200 times its compressed size."},
      {"encrypted", make_zip_members({{"Sales/Sales.json", def}, {"Sales/scripts/a.py", "a = 2\n", 0, false, "pw"}}),
       "Encrypted entries are not supported in ZIP files: Sales/scripts/a.py"},
      {"bad CRC", bad_crc, "Invalid or corrupted ZIP file: Sales/scripts/a.py: CRC error"},
  };
  for (const auto& c : cases) {
    const Answer a = upload_bytes("hostile.zip", c.bytes);
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.body;
    EXPECT_EQ(a.detail(), "Error uploading and loading adaptor: " + c.refusal) << c.what;
    EXPECT_EQ(tree(adaptors()), before) << c.what;
    EXPECT_EQ(registry_ids(), ids) << c.what;
    // The upload did reach a temporary folder before it was refused, and that folder has to go on
    // this path as well.
    EXPECT_FALSE(fs::exists(last_upload_path().parent_path())) << c.what;
  }
}

// The extraction limits are settings of the server process: a server of
// its own with both set low.
TEST(AdaptorImportLimits, ArchivesPastTheExtractionLimitsAreRefused) {
  testing::NativeProcess server;
  // Both variables are set before start(), because a process gets its environment when it is
  // launched.
  server.set_env("VX_MAX_EXTRACT_ENTRIES", "3");
  server.set_env("VX_MAX_EXTRACT_BYTES", "100");
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  const fs::path adaptors = server.data_root() / "config" / "Adaptors";
  const auto before = AdaptorsApi::tree(adaptors);
  // The length of this text counts: it is 34 bytes. With the 80 bytes of big.txt the archive
  // unpacks to 114, over the limit of 100 although each member is below it. The other archive has
  // four entries against a limit of 3 and stays at 34 bytes, so each case meets one limit only.
  const std::string def = R"({"name": "Sales", "id": "sales-1"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {make_zip({{"Sales/Sales.json", def}, {"Sales/a", ""}, {"Sales/b", ""}, {"Sales/c", ""}}),
       "The archive holds more than 3 entries (the limit VX_MAX_EXTRACT_ENTRIES)."},
      {make_zip({{"Sales/Sales.json", def}, {"Sales/big.txt", std::string(80, 'a')}}),
       "The archive unpacks to more than 100 bytes (the limit VX_MAX_EXTRACT_BYTES)."},
  };
  for (const auto& [bytes, message] : cases) {
    auto cli = server.client();
    const auto res = cli.Post("/api/adaptors/upload", server.own_host(),
                              httplib::MultipartFormDataItems{{"file", bytes, "sales.zip", "application/zip"}});
    // A result without a response converts to false, and reading its status would then be invalid,
    // so the test stops here.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(Json::parse(res->body)["detail"], "Error uploading and loading adaptor: " + message);
    EXPECT_EQ(AdaptorsApi::tree(adaptors), before);
  }
}

// --- upload and export ----------------------------------------------------------------

TEST_F(AdaptorImport, UploadsAreJudgedByTheirLastSuffixAndLeaveNoTemporaryFile) {
  const std::string def = definition("Uploaded", "uploaded-1").dump();
  struct Case {
    std::string filename;
    std::string content;
    int status;
    std::string detail;  // empty for a success
  };
  // The quotes are empty because these names have no suffix: "adaptor" has no dot, "adaptor." has
  // nothing after it, and the dot of ".json" begins the name.
  const std::string refused = "Invalid file type ''. Only .zip and .json files are supported.";
  // Only the last suffix counts, in lower case: orders.tar.zip is read as .zip, and notes.TXT is
  // reported as .txt. The two accepted cases install the same id, so the second updates the first.
  const std::vector<Case> cases = {
      {"ADAPTOR.JSON", def, 200, ""},
      {"orders.tar.zip", make_zip({{"Uploaded/Uploaded.json", def}}), 200, ""},
      {"adaptor", def, 400, refused},
      {"adaptor.", def, 400, refused},
      {".json", def, 400, refused},
      {"notes.TXT", def, 400, "Invalid file type '.txt'. Only .zip and .json files are supported."},
  };
  for (const auto& c : cases) {
    // Noted before the request, so that a refused upload can be shown to have logged no new
    // location: a bad suffix is turned down before anything goes to a temporary file.
    const fs::path previous = last_upload_path();
    const Answer a = upload_bytes(c.filename, c.content);
    EXPECT_EQ(a.status, c.status) << c.filename << ": " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.detail(), c.detail) << c.filename;
      EXPECT_EQ(last_upload_path(), previous) << c.filename;
      continue;
    }
    const fs::path temp = last_upload_path();
    // The temporary file keeps the kind of the upload but with its suffix in lower case, so
    // ADAPTOR.JSON is stored with .json. Loading from a path would refuse the upper-case form.
    EXPECT_EQ(temp.extension(), c.filename.ends_with("JSON") ? ".json" : ".zip") << c.filename;
    EXPECT_FALSE(fs::exists(temp.parent_path())) << temp;
    // Nothing from the temporary folder reaches the adaptor's folder.
    EXPECT_EQ(tree(adaptors() / "Uploaded").size(), 1u) << c.filename;
  }
  const Answer broken = upload_bytes("broken.zip", "no archive");
  EXPECT_EQ(broken.status, 400);
  // The suffix was acceptable here, so the bytes were stored and refused only when opened. The
  // message quotes the temporary path, which the test can learn only from the log.
  const fs::path temp = last_upload_path();
  EXPECT_EQ(broken.detail(), "Error uploading and loading adaptor: File '" + temp.string() + "' is not a valid zip file.");
  EXPECT_FALSE(fs::exists(temp.parent_path()));
}

// Maps each member's name to its modification time. An archive that cannot be opened gives an
// empty map, as the loop and the close both depend on `za`.
std::map<std::string, std::time_t> member_times(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: the bytes still belong to the caller's string and
  // must outlive the open archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  std::map<std::string, std::time_t> out;
  for (zip_int64_t i = 0; za && i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The name points into memory of the open archive, so it is copied into the map's key before
    // zip_close releases it.
    out[st.name] = st.mtime;
  }
  if (za) zip_close(za);
  zip_error_fini(&error);
  return out;
}

TEST_F(AdaptorImport, AnExportUploadsBackToTheSameAdaptor) {
  put_adaptor(adaptors(), definition("Sales", "sales-1", 4),
              {{"scripts/a.py", "a = 1\n"}, {".hidden", "h"}, {"sub/deep.txt", "deep"}});
  const fs::path script = adaptors() / "Sales" / "scripts" / "a.py";
  struct stat st {};
  ::stat(script.c_str(), &st);
  // Thirty days back, 2,592,000 seconds, is far enough from now that a member stamped with the
  // time of the export could not pass the two-second check.
  const std::time_t dated = st.st_mtime - 86400 * 30;
  ::timespec times[2] = {{dated, 0}, {dated, 0}};
  ::utimensat(AT_FDCWD, script.c_str(), times, 0);
  ASSERT_EQ(get("/api/adaptors/").status, 200);
  const auto installed = tree(adaptors() / "Sales");

  const Answer exported = get("/api/adaptors/sales-1/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.headers.find("Content-Type")->second, "application/zip");
  EXPECT_EQ(exported.headers.find("Content-Disposition")->second, "attachment; filename=\"Sales-v4.zip\"");
  const auto members = zip_members(exported.body);
  std::vector<std::string> names;
  for (const auto& [name, data] : members) names.push_back(name);
  // Folders get no entries of their own; scripts and sub are made again from the paths of their
  // files on import. The hidden file is part of the export and has to survive the way back too.
  EXPECT_EQ(names, (std::vector<std::string>{"Sales/.hidden", "Sales/Sales.json", "Sales/scripts/a.py",
                                             "Sales/sub/deep.txt"}));
  // ZIP times count in two-second steps, in local time.
  EXPECT_LE(std::abs(member_times(exported.body)["Sales/scripts/a.py"] - dated), 2);

  fs::remove_all(adaptors() / "Sales");
  // With both the folder and the registry entry gone, the upload has to rebuild the adaptor from
  // the archive alone, and nothing left over can hide a missing file.
  api::ADAPTORS.clear();
  const Answer back = upload_bytes("Sales-v4.zip", exported.body);
  ASSERT_EQ(back.status, 200) << back.body;
  auto reinstalled = tree(adaptors() / "Sales");
  EXPECT_EQ(Json::parse(reinstalled["Sales.json"])["id"], "sales-1");
  reinstalled.erase("Sales.json");
  auto expected = installed;
  expected.erase("Sales.json");
  EXPECT_EQ(reinstalled, expected);
  // Importing keeps the version in the definition and does not count it up.
  EXPECT_EQ(get("/api/adaptors/sales-1").json()["version"], 4);

  // An adaptor without a folder: its JSON alone; no version reads as 1.
  const Answer db = get("/api/adaptors/database/export");
  ASSERT_EQ(db.status, 200);
  EXPECT_EQ(db.headers.find("Content-Disposition")->second, "attachment; filename=\"Database-v1.zip\"");
  const auto db_members = zip_members(db.body);
  ASSERT_EQ(db_members.size(), 1u);
  EXPECT_EQ(Json::parse(db_members.at("Database.json"))["type_name"], "Database Adaptor");

  // A folder with nothing in it: an archive without entries.
  fs::remove_all(adaptors() / "Sales");
  // The registry still knows sales-1, so the export finds the adaptor and meets an empty folder,
  // which is answered with 200 and not as a missing adaptor.
  fs::create_directories(adaptors() / "Sales");
  const Answer empty = get("/api/adaptors/sales-1/export");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(zip_members(empty.body).empty());

  const Answer missing = get("/api/adaptors/nope/export");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Adaptor nope not found");

  // A name beyond Latin-1 still downloads, under the encoded file name.
  ASSERT_EQ(post("/api/adaptors/new?name=" + url_encode("東京")).status, 200);
  // The server chose the id, so it is read from the listing, where the newest adaptor comes last.
  const std::string id = get("/api/adaptors/").json().back()["id"];
  const Answer tokyo = get("/api/adaptors/" + id + "/export");
  ASSERT_EQ(tokyo.status, 200) << tokyo.body;
  // (The client decodes the header; on the wire it is percent-encoded.)
  EXPECT_TRUE(tokyo.headers.find("Content-Disposition")->second.starts_with("attachment; filename*=utf-8''"));
}

// The list of secret connection inputs came after files were already
// written without it: an adaptor that declares none keeps the layout it had
// everywhere it is written, and one that declares some carries its list.
TEST_F(AdaptorImport, SecretInputsAreWrittenOnlyWhenTheAdaptorDeclaresSome) {
  struct Case {
    std::string name;
    Json secrets;  // null: the key is left out of the upload
  };
  const std::vector<Case> cases = {
      {"Plain", nullptr},
      {"Declared", Json::array({"auth"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "secrets-" + c.name;
    Json def = definition(c.name, id);
    // Both cases have this variable, so the list of secret inputs is the only difference between
    // them.
    def["variables"] = Json::array({{{"id", "auth"}, {"name", "auth"}, {"data_type", {{"name", "string"}}}}});
    // For Plain the key is absent from the upload, which is not the same as sending it with a null
    // value.
    if (!c.secrets.is_null()) def["secret_connection_inputs"] = c.secrets;
    const Answer uploaded = upload_bytes(c.name + ".json", def.dump());
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const Answer fetched = get("/api/adaptors/" + id);
    ASSERT_EQ(fetched.status, 200) << fetched.body;
    const Answer exported = get("/api/adaptors/" + id + "/export");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const auto members = zip_members(exported.body);
    const auto in_archive = members.find(c.name + "/" + c.name + ".json");
    ASSERT_NE(in_archive, members.end());
    // The four places an adaptor's JSON can be seen: two answers of the API, the file on disk and
    // the file in the export. Each is checked, so a difference in just one of them is named by
    // `where`.
    const std::vector<std::pair<std::string, Json>> forms = {
        {"upload answer", uploaded.json()},
        {"adaptor answer", fetched.json()},
        {"stored file", Json::parse(read_file(adaptors() / c.name / (c.name + ".json")))},
        {"exported file", Json::parse(in_archive->second)},
    };
    for (const auto& [where, form] : forms) {
      if (c.secrets.is_null()) {
        EXPECT_FALSE(form.contains("secret_connection_inputs")) << where << ": " << form.dump();
      } else {
        // The default of null makes a missing key fail the comparison with a readable message
        // instead of throwing.
        EXPECT_EQ(form.value("secret_connection_inputs", Json()), c.secrets) << where;
      }
      // Without this check an empty object would pass for Plain, since it lacks the key as well.
      EXPECT_EQ(form.value("id", ""), id) << where;
    }
  }
}

TEST(AdaptorDownloadName, EveryCharacterButLettersNumbersAndFourOthersBecomesAnUnderscore) {
  // The four others are space, dot, underscore and hyphen. The rule counts characters and not
  // bytes: the dash in the Zürich name takes three bytes in UTF-8 but becomes one underscore,
  // while ü, the fraction, the Arabic digit and the Roman numeral stay as letters or numbers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sales API", "Sales API"},
      {"a/b\\c\"d[e]f:g", "a_b_c_d_e_f_g"},
      {"v1.2_beta-3", "v1.2_beta-3"},
      {"Zürich – ½ ٣ Ⅻ", "Zürich _ ½ ٣ Ⅻ"},
      {"東京", "東京"},
      {"tab\there", "tab_here"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(api::safe_download_name(name), safe) << name;
}

}  // namespace
}  // namespace vx::test
