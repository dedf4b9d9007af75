// The data-volume routes over real HTTP: target paths (traversal, absolute
// paths, sibling folders, links inside and out), file checks, uploads and
// the export of the whole data root.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/url_encode.hpp"
#include "support/zip_builder.hpp"
#include "workspace_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Exercises the volume routes against a `vol-test` folder under the data root, comparing each
// answer with the files on disk and the lines the server logs. SetUp empties that folder, and
// TearDown removes it together with the sibling folder that carries the root's name plus "2". The
// two request helpers encode the target into the query, so a case can send `..`, a leading slash
// or an empty string unchanged. Refusals are listed in tables, and the successful uploads and the
// export are then followed step by step, since later checks count on the files made before them.
class VolumeApi : public WorkspaceApi {
 protected:
  void SetUp() override {
    WorkspaceApi::SetUp();
    // Throws if remains of an aborted run cannot be deleted, so the test stops here and does not
    // run on a dirty folder. A folder that is not there is no error.
    fs::remove_all(area());
    fs::create_directories(area());
  }
  void TearDown() override {
    // The error code keeps a failed removal from throwing, so the base class's TearDown still
    // runs.
    std::error_code ec;
    fs::remove_all(area(), ec);
    fs::remove_all(settings().ROOT.parent_path() / (settings().ROOT.filename().string() + "2"), ec);
    WorkspaceApi::TearDown();
  }
  // This suite's own corner of the data root.
  static fs::path area() { return settings().ROOT / "vol-test"; }
  static std::string q(const std::string& s) { return url_encode(s); }
  static Answer check(const std::string& target) { return get("/api/volume/check-file?target_path=" + q(target)); }
  static Answer put_file(const std::string& target, const std::string& content, bool overwrite = false,
                         const std::string& filename = "f.txt") {
    // `overwrite` is sent only when true; the other uploads leave it out and so also check the
    // route's default.
    return upload_file("/api/volume/upload-file?target_path=" + q(target) + (overwrite ? "&overwrite=true" : ""),
                       filename, content);
  }
};

TEST_F(VolumeApi, TargetPaths) {
  const std::string root_name = settings().ROOT.filename().string();
  // The sibling's path begins with the root's own text: for a root `/d/vx` it is `/d/vx2`. A check
  // comparing plain string prefixes would take `/d/vx2/a.txt` for a path inside the root.
  const fs::path outside = settings().ROOT.parent_path() / (root_name + "2");
  write_file(outside / "a.txt", "outside");
  // Five bytes, the `file_size` expected below for both targets that exist.
  write_file(area() / "real" / "inside.txt", "12345");
  fs::create_directory_symlink(area() / "real", area() / "link-in");
  fs::create_directory_symlink(outside, area() / "link-out");
  // The link's target is not created, so the path cannot be resolved to a place inside or outside
  // the root; it is expected to be refused as a link.
  fs::create_symlink(area() / "nowhere", area() / "dangling");
  const std::string outside_detail = "Invalid target path: path must be within the data volume";
  const std::string link_detail = "Invalid target path: symlinks are not allowed";
  struct Case {
    std::string target;
    int status;
    std::string detail_or_name;  // the refusal, or the answered file_name
    bool exists = false;
  };
  // A link is judged by where it leads: `link-in` ends inside the root and is accepted, while
  // `link-out` gets the same refusal as `..`. A folder is answered with `exists` false, because
  // only regular files count, and the empty target is the root itself, answered under the root's
  // folder name.
  const std::vector<Case> cases = {
      {"../outside.txt", 400, outside_detail},
      {"/etc/hosts", 400, outside_detail},
      {"../" + root_name + "2/a.txt", 400, outside_detail},
      {"vol-test/link-out/a.txt", 400, outside_detail},
      {"vol-test/dangling", 400, link_detail},
      {"vol-test/link-in/inside.txt", 200, "inside.txt", true},
      {"vol-test/real/../real/inside.txt", 200, "inside.txt", true},
      {"vol-test/real", 200, "real"},
      {"vol-test/missing/x.txt", 200, "x.txt"},
      {"", 200, root_name},
  };
  for (const auto& c : cases) {
    // The log is read before each request and only what was added is searched, so a line from an
    // earlier refusal cannot satisfy a later case. This relies on the log only growing meanwhile.
    const std::string before = log_text();
    const Answer a = check(c.target);
    ASSERT_EQ(a.status, c.status) << c.target << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.detail(), c.detail_or_name) << c.target;
      const std::string added = log_text().substr(before.size());
      // The traversal line must repeat the target as it was sent; of the symlink line only the
      // fixed beginning is compared.
      const std::string line = c.detail_or_name == outside_detail ? "Directory traversal attempt blocked: " + c.target
                                                                  : "Symlink detected in path chain: ";
      EXPECT_NE(added.find(line), std::string::npos) << added;
      continue;
    }
    const Json j = a.json();
    EXPECT_EQ(j["file_name"], c.detail_or_name) << c.target;
    EXPECT_EQ(j["exists"], c.exists) << c.target;
    // `directory_exists` is about the parent folder, and `vol-test/missing` is the one parent in
    // the table that does not exist.
    EXPECT_EQ(j["directory_exists"], c.target != "vol-test/missing/x.txt") << c.target;
    if (c.exists) {
      EXPECT_EQ(j["file_size"], 5);
      // The whole string must match: fractional seconds are optional, but a zone suffix such as
      // `Z` would fail.
      EXPECT_TRUE(std::regex_match(j["modified_at"].get<std::string>(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?)")))
          << j;
    } else {
      EXPECT_TRUE(j["file_size"].is_null());
      EXPECT_TRUE(j["modified_at"].is_null());
    }
  }
  // Leaving the parameter out is a request error, unlike the empty value in the table, which means
  // the root.
  EXPECT_EQ(get("/api/volume/check-file").status, 422);
}

TEST_F(VolumeApi, Uploads) {
  write_file(area() / "a.txt", "old");
  fs::create_directories(area() / "folder");
  struct Case {
    const char* what;
    std::string target, content;
    bool overwrite;
    std::string filename;
    int status;
    std::string detail;  // for 400
  };
  // The first case is wrong in two ways, so its answer shows which check comes first. The last one
  // is allowed to overwrite, yet a folder still cannot be replaced by a file.
  const std::vector<Case> cases = {
      {"no file name beats the path", "../outside.txt", "x", false, "", 400, "Filename is required"},
      {"outside", "../outside.txt", "x", false, "f.txt", 400,
       "Invalid target path: path must be within the data volume"},
      {"existing file", "vol-test/a.txt", "new", false, "f.txt", 400,
       "File already exists at vol-test/a.txt. Set overwrite=true to replace."},
      {"the data root", "", "new", false, "f.txt", 400, "File already exists at . Set overwrite=true to replace."},
      {"onto a folder", "vol-test/folder", "new", false, "f.txt", 400,
       "File already exists at vol-test/folder. Set overwrite=true to replace."},
      {"onto a folder, overwriting", "vol-test/folder", "new", true, "f.txt", 400, "Error uploading file: "},
  };
  for (const auto& c : cases) {
    const Answer a = put_file(c.target, c.content, c.overwrite, c.filename);
    EXPECT_EQ(a.status, c.status) << c.what << a.body;
    // `rfind` with position 0 tests for a prefix, which lets the last case give only the fixed
    // start of a message that goes on with the error itself.
    EXPECT_EQ(a.detail().rfind(c.detail, 0), 0u) << c.what << ": " << a.detail();
  }
  // None of the refused uploads may have touched what was there.
  EXPECT_EQ(read_file(area() / "a.txt"), "old");
  EXPECT_TRUE(fs::is_directory(area() / "folder"));

  Answer a = put_file("vol-test/a.txt", "replaced", true);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["overwritten"], true);
  EXPECT_EQ(a.json()["message"], "File replaced successfully");
  EXPECT_EQ(read_file(area() / "a.txt"), "replaced");

  // Neither `new` nor `sub` exists, so the upload has to create both, and empty content must still
  // produce a file.
  a = put_file("vol-test/new/sub/f.py", "");
  ASSERT_EQ(a.status, 200) << a.body;
  // Compared as text, so the order of the keys and the spacing are checked as well as the values.
  EXPECT_EQ(a.body, R"({"success":true,"file_path":"vol-test/new/sub/f.py","file_name":"f.py","file_size":0,)"
                    R"("overwritten":false,"message":"File uploaded successfully"})");
  EXPECT_TRUE(fs::is_regular_file(area() / "new" / "sub" / "f.py"));
  EXPECT_NE(log_text().find("File uploaded: vol-test/new/sub/f.py (0 bytes, overwritten=False)"), std::string::npos);
  // Large uploads arrive through a spilled file; nothing stays beside the
  // target or in the temporary folder.
  a = put_file("vol-test/big.bin", std::string(3 << 20, 'b'));
  EXPECT_EQ(a.json()["file_size"], 3 << 20);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(area())) names.push_back(e.path().filename().string());
  // `directory_iterator` gives its entries in no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "big.bin", "folder", "new"}));
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_EQ(upload_file("/api/volume/upload-file", "f.txt", "x").status, 422);
}

TEST_F(VolumeApi, InfoAndExport) {
  const Answer info = get("/api/volume/info");
  ASSERT_EQ(info.status, 200);
  std::vector<std::string> paths;
  const Json directories = info.json()["directories"];
  for (const auto& d : directories) paths.push_back(d["path"]);
  // The order is checked too, and the next check takes index 3, the custom functions, from it.
  EXPECT_EQ(paths, (std::vector<std::string>{"Projects/", "Templates/", "Connections/", "Custom Functions/",
                                             "config/Adaptors/", "config/Proxies/"}));
  EXPECT_EQ(info.json()["directories"][3].dump(),
            R"({"path":"Custom Functions/","label":"Custom Functions","description":"User-defined Python functions"})");

  write_file(area() / "kept" / "data.csv", "a,b\n1,2\n");
  write_file(area() / ".hidden", "h");
  fs::create_directories(area() / "empty");
  fs::create_symlink(area() / ".hidden", area() / "link");
  // Opening a pipe for reading blocks while nothing writes to it, so an export that tried to read
  // this one would hang.
  ASSERT_EQ(::mkfifo((area() / "pipe").c_str(), 0600), 0);
  const Answer a = get("/api/volume/export");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.find("Content-Type")->second, "application/zip");
  EXPECT_TRUE(std::regex_match(a.headers.find("Content-Disposition")->second,
                               std::regex(R"(attachment; filename="vx-backup-\d{4}-\d\d-\d\d-\d{6}\.zip")")))
      << a.headers.find("Content-Disposition")->second;
  // Another reader takes the archive too, every member's CRC checked.
  const fs::path copy = area() / "export-copy.zip.bin";
  write_file(copy, a.body);
  // `testzip` gives None when every member is intact; `is not None` is then False, which
  // `sys.exit` turns into status 0. A damaged member gives status 1, and an archive that cannot be
  // opened raises, which is nonzero too.
  EXPECT_EQ(std::system(("/usr/bin/python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() "
                         "is not None)' '" + copy.string() + "'").c_str()),
            0);
  fs::remove(copy);
  const auto members = zip_members(a.body);
  EXPECT_EQ(members.at("vol-test/kept/data.csv"), "a,b\n1,2\n");
  EXPECT_EQ(members.at("vol-test/.hidden"), "h");
  // The empty folder is looked up with and without the trailing slash that ZIP archives use for
  // folder entries.
  for (const char* absent : {"vol-test/empty/", "vol-test/empty", "vol-test/link", "vol-test/pipe"}) {
    EXPECT_EQ(members.count(absent), 0u) << absent;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("Skipping symlink: " + (area() / "link").string()), std::string::npos);
  // The logged count must equal the number of members, so skipped entries are not counted.
  EXPECT_NE(log.find("Volume export complete: " + std::to_string(members.size()) + " files"), std::string::npos);
  EXPECT_TRUE(temp_leftovers().empty());
}

}  // namespace
}  // namespace vx::test
