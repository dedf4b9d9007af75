// ZIP preview and extraction over real HTTP: common roots, system files,
// conflicts, stripping, names that climb out, links, and hostile archives
// (too many entries, too many bytes, a bomb, a lying size, a bad CRC after
// good members), each refused with the volume left as it was.
#include <filesystem>
#include <string>
#include <vector>

#include "api/http/http.hpp"
#include "api/services/volume.hpp"
#include "support/url_encode.hpp"
#include "support/zip_builder.hpp"
#include "workspace_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Posts zip archives to the preview and extract routes and compares the reply, the log and the
// files on disk with what is expected. SetUp gives each test an empty scratch folder under the
// data root. A test builds an archive with make_zip_members, passes it to send with a query from
// target, and then usually compares tree() with the full expected contents, so a stray file or
// folder shows up as well as a missing one. expect_no_leftovers looks outside that folder, in the
// data root. The limit cases call the service functions directly, because there the limits are an
// argument.
class VolumeZip : public WorkspaceApi {
 protected:
  // The folder is wiped before it is made, so files from an interrupted run cannot enter tree() or
  // cause conflicts.
  void SetUp() override {
    WorkspaceApi::SetUp();
    fs::remove_all(area());
    fs::create_directories(area());
  }
  // The error_code overload keeps a failed removal from throwing, so the base TearDown still runs.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(area(), ec);
    WorkspaceApi::TearDown();
  }
  static fs::path area() { return settings().ROOT / "zip-test"; }
  // The query is appended as given, so callers encode values themselves, which target() does for
  // the path. The content type stays application/zip even when a case passes a bad file name.
  static Answer send(const std::string& route, const std::string& zip, const std::string& query,
                     const std::string& filename = "a.zip") {
    return upload_file("/api/volume/upload-zip/" + route + "?" + query, filename, zip, "application/zip");
  }
  static std::string target(const std::string& rel) { return "target_path=" + url_encode(rel); }
  // Every path under the area with its content ("/" for a folder).
  static std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(area())) {
      // Folders are recorded too, so an empty one created by mistake breaks a comparison.
      // generic_string gives forward slashes, and the map sorts the paths, since the iterator
      // promises no order.
      out[e.path().lexically_relative(area()).generic_string()] = e.is_directory() ? "/" : read_file(e.path());
    }
    return out;
  }
  // Nothing staged in the data root and no temporary copy left.
  void expect_no_leftovers() const {
    // Looks at direct children of the data root only, not recursively.
    for (const auto& e : fs::directory_iterator(settings().ROOT)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".vx-extract-")) << e.path();
    }
    EXPECT_TRUE(temp_leftovers().empty());
  }
};

TEST_F(VolumeZip, Preview) {
  // The two existing files tell the plain and stripped conflict checks apart. With
  // zip-test/Adaptors as target, the member Adaptors/b.json lands on Adaptors/Adaptors/b.json when
  // kept whole, while Adaptors/a.json hits Adaptors/a.json only once its root is stripped.
  write_file(area() / "Adaptors" / "Adaptors" / "b.json", "old");
  write_file(area() / "Adaptors" / "a.json", "old");
  // Only two of the six members count as files, which gives 4 + 2 = 6 bytes. The folder entry
  // Other/ must not spoil the common root Adaptors, and neither must the __MACOSX member.
  const std::string adaptors = make_zip_members(std::vector<ZipMember>{{"Adaptors/", ""},
                                                               {"Other/", ""},
                                                               {"Adaptors/a.json", "aaaa"},
                                                               {"Adaptors/b.json", "bb"},
                                                               {"__MACOSX/Adaptors/._a.json", "junk"},
                                                               {"Adaptors/.DS_Store", "junk"}});
  // The trailing slash on the target must not stop root_matches_target from being true.
  Answer a = send("preview", adaptors, target("zip-test/Adaptors/"));
  ASSERT_EQ(a.status, 200) << a.body;
  // Compared as text rather than as parsed JSON, so the order of the keys and the spacing are
  // fixed too.
  EXPECT_EQ(a.body,
            R"({"total_files":2,"total_size":6,"files":[)"
            R"({"path":"Adaptors/a.json","size":4,"is_directory":false,"will_overwrite":false,"will_overwrite_stripped":true},)"
            R"({"path":"Adaptors/b.json","size":2,"is_directory":false,"will_overwrite":true,"will_overwrite_stripped":false}],)"
            R"("conflicts":["Adaptors/b.json"],"has_conflicts":true,"common_root":"Adaptors","root_matches_target":true,)"
            R"("stripped_conflicts":["Adaptors/a.json"],"stripped_has_conflicts":true})");
  // Same archive without a target: the data root has no folder name for the common root to match.
  EXPECT_EQ(send("preview", adaptors, "").json()["root_matches_target"], false);

  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    // A Json value, so one field can expect either a root name or null.
    Json common_root;
    std::vector<std::string> listed;
  };
  // A top-level file rules out a common root wherever it stands in the archive. System files are
  // told by the exact last part of the name: R/.DS_Store/inner.txt, R/.ds_store and
  // R/has.DS_Store.txt are listed, while R/sub/._hidden is dropped.
  const std::vector<Case> cases = {
      {"top-level file first", {{"top.txt", "t"}, {"Adaptors/a.json", "a"}}, nullptr, {"top.txt", "Adaptors/a.json"}},
      {"top-level file last", {{"Adaptors/a.json", "a"}, {"top.txt", "t"}}, nullptr, {"Adaptors/a.json", "top.txt"}},
      {"folders and mac files only", {{"x/", ""}, {"__MACOSX/", ""}, {"__MACOSX/._x", "j"}}, nullptr, {}},
      {"names like system files",
       {{"R/has.DS_Store.txt", "1"}, {"R/.ds_store", "2"}, {"R/.DS_Store/inner.txt", "3"}, {"R/sub/._hidden", "4"}},
       "R",
       {"R/has.DS_Store.txt", "R/.ds_store", "R/.DS_Store/inner.txt"}},
      {"one file in a folder", {{"Only/one.txt", "1"}}, "Only", {"Only/one.txt"}},
  };
  for (const auto& c : cases) {
    const Answer p = send("preview", make_zip_members(c.members), target("zip-test"));
    ASSERT_EQ(p.status, 200) << c.what << p.body;
    const Json j = p.json();
    EXPECT_EQ(j["common_root"], c.common_root) << c.what;
    std::vector<std::string> listed;
    for (const auto& f : j["files"]) listed.push_back(f["path"]);
    // Vectors compare in order, so files must be listed in archive order.
    EXPECT_EQ(listed, c.listed) << c.what;
    EXPECT_EQ(j["total_files"], c.listed.size());
    // With no files left the common root is null, even though the archive has a folder entry x/.
    if (c.listed.empty()) {
      EXPECT_EQ(p.body, R"({"total_files":0,"total_size":0,"files":[],"conflicts":[],"has_conflicts":false,)"
                        R"("common_root":null,"root_matches_target":false,"stripped_conflicts":[],)"
                        R"("stripped_has_conflicts":false})");
    }
  }
  EXPECT_TRUE(fs::exists(area() / "Adaptors" / "a.json"));
  expect_no_leftovers();
}

TEST_F(VolumeZip, Refusals) {
  write_file(area() / "keep.txt", "keep");
  // This sibling's path begins with the same characters as the target's, so a check that merely
  // compared string prefixes would let ../zip-test2/x.txt through.
  fs::create_directories(settings().ROOT / "zip-test2");
  const std::string good = make_zip_members(std::vector<ZipMember>{{"a.txt", "a"}});
  struct Case {
    const char* what;
    std::string zip, query, filename;
    std::string detail;  // for both routes
    std::string warning;  // logged, when any
  };
  // A.ZIP gets past the extension check, which therefore ignores case, and is refused for its
  // content. Where ok.txt comes first, a valid member precedes the bad one, so writing members as
  // they are read would show in tree(). Modes 0120777 and 0010644 carry the Unix file types for a
  // symlink and a FIFO.
  const std::vector<Case> cases = {
      {"no file name", good, target("zip-test"), "", "Filename is required", ""},
      {"other extension", good, target("zip-test"), "a.zip.txt", "File must be a .zip file", ""},
      {"only an extension", good, target("zip-test"), ".zip", "File must be a .zip file", ""},
      {"target outside", good, target("../x"), "a.zip", "Invalid target path: path must be within the data volume", ""},
      {"empty upload", "", target("zip-test"), "a.zip", "Invalid or corrupted ZIP file", ""},
      {"not an archive", "PK\x03\x04 junk", target("zip-test"), "A.ZIP", "Invalid or corrupted ZIP file", ""},
      {"climbing out", make_zip_members(std::vector<ZipMember>{{"ok.txt", "o"}, {"../../evil.txt", "e"}}), target("zip-test"),
       "a.zip", "Unsafe path in ZIP file: ../../evil.txt", "Zip Slip attempt blocked: ../../evil.txt"},
      {"absolute name", make_zip_members(std::vector<ZipMember>{{"/tmp/evil.txt", "e"}}), target("zip-test"), "a.zip",
       "Unsafe path in ZIP file: /tmp/evil.txt", "Zip Slip attempt blocked: /tmp/evil.txt"},
      {"sibling folder", make_zip_members(std::vector<ZipMember>{{"../zip-test2/x.txt", "e"}}), target("zip-test"), "a.zip",
       "Unsafe path in ZIP file: ../zip-test2/x.txt", "Zip Slip attempt blocked: ../zip-test2/x.txt"},
      {"a link", make_zip_members(std::vector<ZipMember>{{"ok.txt", "o"}, {"link", "/etc/passwd", 0120777}}), target("zip-test"),
       "a.zip", "Symlinks are not allowed in ZIP files: link", "Symlink in ZIP blocked: link"},
      {"a FIFO", make_zip_members(std::vector<ZipMember>{{"pipe", "", 0010644}}), target("zip-test"), "a.zip",
       "Unsupported entry type in ZIP file: pipe", ""},
  };
  for (const char* route : {"preview", "extract"}) {
    for (const auto& c : cases) {
      // Both routes log the same warning, so the search below starts at the old end of the log.
      // Otherwise the line from the preview pass would satisfy the extract pass.
      const std::string before = log_text();
      const Answer a = send(route, c.zip, c.query, c.filename);
      EXPECT_EQ(a.status, 400) << route << " " << c.what << a.body;
      EXPECT_EQ(a.detail(), c.detail) << route << " " << c.what;
      if (!c.warning.empty()) {
        EXPECT_NE(log_text().find(c.warning, before.size()), std::string::npos) << c.what;
      }
      EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"keep.txt", "keep"}})) << route << " " << c.what;
      expect_no_leftovers();
    }
  }
  // The absolute member name would land here if it were joined to the target without a check.
  EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
  // This folder lies outside area(), so wiping that in TearDown would not remove it.
  fs::remove_all(settings().ROOT / "zip-test2");
}

TEST_F(VolumeZip, Extraction) {
  const std::string adaptors = make_zip_members(std::vector<ZipMember>{{"Adaptors/", ""},
                                                               {"Adaptors/a.json", "aaaa"},
                                                               {"Adaptors/run.sh", "#!/bin/sh", 0100755},
                                                               {"Adaptors/RUN.SH", "x"},
                                                               {"Adaptors/sub/../up.txt", "u"},
                                                               {"Adaptors/empty/", ""},
                                                               {"__MACOSX/Adaptors/._a.json", "junk"}});
  // The target already ends in Adaptors, so stripping puts Adaptors/a.json at
  // zip-test/Adaptors/a.json instead of one level deeper.
  Answer a = send("extract", adaptors, target("zip-test/Adaptors") + "&strip_root=true");
  ASSERT_EQ(a.status, 200) << a.body;
  // Four files of 4 + 9 + 1 + 1 = 15 bytes; folder entries and the __MACOSX member are not
  // counted. The warning gives the name as it stands in the archive, root included.
  EXPECT_EQ(a.body, R"({"success":true,"extracted_count":4,"overwritten_count":0,"total_size":15,)"
                    R"("target_path":"zip-test/Adaptors","message":"Successfully extracted 4 files",)"
                    R"("warnings":["Executable file detected: Adaptors/run.sh"]})");
  // sub/../up.txt resolves to up.txt without creating sub, and the entry empty/ creates no folder.
  // run.sh and RUN.SH stay two files, which needs a file system that tells case apart.
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"Adaptors", "/"},
                                                         {"Adaptors/a.json", "aaaa"},
                                                         {"Adaptors/run.sh", "#!/bin/sh"},
                                                         {"Adaptors/RUN.SH", "x"},
                                                         {"Adaptors/up.txt", "u"}}));
  EXPECT_NE(log_text().find("ZIP extracted to zip-test/Adaptors: 4 files, 0 overwritten"), std::string::npos);

  // Without overwrite, one existing destination (the last) refuses all.
  const std::string three = make_zip_members(std::vector<ZipMember>{{"n1.txt", "1"}, {"n2.txt", "2"}, {"Adaptors/up.txt", "U"}});
  a = send("extract", three, target("zip-test"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.detail(), "File already exists: Adaptors/up.txt. Set overwrite=true to replace existing files.");
  // n1.txt comes before the clashing member, so its absence shows that conflicts are looked for
  // before writing.
  EXPECT_FALSE(fs::exists(area() / "n1.txt"));
  a = send("extract", three, target("zip-test") + "&overwrite=true");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["overwritten_count"], 1);
  // With nothing to warn about the field is null, not an empty list.
  EXPECT_TRUE(a.json()["warnings"].is_null());
  EXPECT_EQ(read_file(area() / "Adaptors" / "up.txt"), "U");

  // Stripping a root whose rest climbs out is refused before any write.
  a = send("extract", make_zip_members(std::vector<ZipMember>{{"R/ok.txt", "o"}, {"R/../../../x.txt", "x"}}),
           target("zip-test") + "&strip_root=true");
  EXPECT_EQ(a.status, 400);
  // The message shows the full member name, not the stripped rest ../../../x.txt.
  EXPECT_EQ(a.detail(), "Unsafe path in ZIP file: R/../../../x.txt");
  EXPECT_FALSE(fs::exists(area() / "ok.txt"));

  // A destination that is a folder fails the whole extraction.
  fs::create_directories(area() / "dir.txt");
  // overwrite=true gets past the conflict refusal, so the folder itself causes the error.
  a = send("extract", make_zip_members(std::vector<ZipMember>{{"first.txt", "f"}, {"dir.txt", "d"}}),
           target("zip-test") + "&overwrite=true");
  EXPECT_EQ(a.status, 400);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(a.detail().rfind("Error extracting ZIP: [Errno 21] Is a directory", 0), 0u) << a.detail();
  EXPECT_FALSE(fs::exists(area() / "first.txt"));

  // An empty target is the data root itself.
  a = send("extract", make_zip_members(std::vector<ZipMember>{{"zip-test/at-root.txt", "r"}}), "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["target_path"], "/");
  // The member name carries zip-test/ itself, so the file lands in the scratch folder and TearDown
  // removes it.
  EXPECT_EQ(read_file(area() / "at-root.txt"), "r");
  expect_no_leftovers();
}

TEST_F(VolumeZip, HostileArchives) {
  write_file(area() / "victim.txt", "original");
  // 3 MiB of zeros deflates to a few kilobytes, while a ratio of 200 would need at least 15,729
  // bytes.
  const std::string zeros(3 << 20, '\0');
  std::string lying = make_zip_members(std::vector<ZipMember>{{"small.txt", std::string(1000, 'x')}});
  // The member really holds 1000 bytes but now claims 10, so the declared size cannot be relied on
  // when unpacking.
  set_declared_size(lying, "small.txt", 10);
  std::string bad_crc = make_zip_members(std::vector<ZipMember>{
      {"good1.txt", "good one", 0, true}, {"good2.txt", "good two", 0, true}, {"victim.txt", "CORRUPTED", 0, true}});
  // Changes one content byte after the checksum was computed, leaving the length alone. The search
  // finds the text only if the member is held uncompressed.
  bad_crc[bad_crc.find("CORRUPTED")] = 'X';
  struct Case {
    const char* what;
    std::string zip;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"ratio bomb", make_zip_members(std::vector<ZipMember>{{"bomb.bin", zeros}}),
       "The archive member bomb.bin expands more than 200 times its compressed size."},
      {"lying size", lying, "Invalid or corrupted ZIP file"},
      {"bad CRC after good members", bad_crc, "Invalid or corrupted ZIP file"},
  };
  for (const auto& c : cases) {
    // Without overwrite=true the existing victim.txt would be refused as a conflict, and the bad
    // checksum would not be what is tested.
    const Answer a = send("extract", c.zip, target("zip-test") + "&overwrite=true");
    EXPECT_EQ(a.status, 400) << c.what << a.body;
    EXPECT_EQ(a.detail(), c.detail) << c.what;
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"victim.txt", "original"}})) << c.what;
    expect_no_leftovers();
  }

  // The count and byte limits, set low: refused before anything is written.
  api::ExtractLimits limits;
  // Each case can trip only one limit: four empty members exceed 3 entries with 0 bytes, and two
  // members of 60 bytes make 120, over 100, though each alone would fit.
  limits.max_entries = 3;
  limits.max_bytes = 100;
  struct LimitCase {
    const char* what;
    std::string zip;
    std::string detail;
  };
  const std::vector<LimitCase> limit_cases = {
      {"count", make_zip_members(std::vector<ZipMember>{{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}}),
       "The archive holds more than 3 entries (the limit VX_MAX_EXTRACT_ENTRIES)."},
      {"total", make_zip_members(std::vector<ZipMember>{{"1", std::string(60, 'a')}, {"2", std::string(60, 'b')}}),
       "The archive unpacks to more than 100 bytes (the limit VX_MAX_EXTRACT_BYTES)."},
  };
  for (const auto& c : limit_cases) {
    for (const bool preview : {true, false}) {
      api::http::UploadedFile file("file", "limits.zip", "application/zip");
      file.append(c.zip.data(), c.zip.size());
      try {
        if (preview) {
          (void)api::preview_zip(file, "zip-test", limits);
        } else {
          (void)api::extract_zip(file, "zip-test", true, false, limits);
        }
        // Reached only when the call returns normally. Another exception type is not caught here
        // and fails the test by itself.
        ADD_FAILURE() << c.what << " was not refused";
      } catch (const api::http::HttpError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.detail(), c.detail) << c.what;
      }
      EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"victim.txt", "original"}})) << c.what;
    }
  }
  expect_no_leftovers();
}

}  // namespace
}  // namespace vx::test
