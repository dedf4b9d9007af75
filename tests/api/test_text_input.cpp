// Text that is not UTF-8, over real HTTP: bodies, names and paths that
// would become files or folders, and every answer, read back by python3's
// strict decoders.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "workspace_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Runs text cases against the shared settings and puts back what they change. SetUp keeps the
// preferences, a test lists in made_ the folders it makes under the data root, and TearDown
// restores the first and deletes the second. The two static helpers look at the results from
// outside the API: everything_stored() as names on disk, unreadable() through a separate Python
// process.
class TextInput : public WorkspaceApi {
 protected:
  void SetUp() override {
    WorkspaceApi::SetUp();
    // Taken after the base SetUp and before the test body, so it holds the preferences as they
    // were before the test's requests.
    saved_ = settings().preferences();
  }
  void TearDown() override {
    settings().set_preferences(saved_);
    settings().save();
    // The error_code overload keeps a failed removal from throwing, so the remaining folders and
    // the base TearDown still get their turn. A folder that was never made counts as no error.
    for (const auto& name : made_) {
      std::error_code ec;
      fs::remove_all(settings().ROOT / fs::path(name), ec);
    }
    WorkspaceApi::TearDown();
  }
  // Every file and folder under the data root but the logs, which each
  // request adds to.
  static std::set<std::string> everything_stored() {
    std::set<std::string> out;
    const fs::path logs = settings().LOG;
    // Collects paths only, not contents: a file rewritten in place leaves the set equal, which is
    // why the test compares the preferences file's text separately.
    for (auto it = fs::recursive_directory_iterator(settings().ROOT); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == logs) {
        // Without this, continue would skip only the folder's own entry and the walk would still
        // go down into the logs.
        it.disable_recursion_pending();
        continue;
      }
      out.insert(it->path().string());
    }
    return out;
  }
  // Whether python3 reads each answer as bytes.decode("utf-8") (strict)
  // and then json.loads; the reason for each one it cannot read.
  static std::vector<std::string> unreadable(const std::vector<std::string>& answers) {
    TempDir dir(fs::temp_directory_path());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
      // before python3 starts. Files are named by index, which is how the script finds them and
      // names them in its report.
      std::ofstream(dir.path() / std::to_string(i), std::ios::binary) << answers[i];
    }
    const fs::path report = dir.path() / "report";
    const std::string script =
        "import json, sys, os\n"
        "d, n = sys.argv[1], int(sys.argv[2])\n"
        "with open(os.path.join(d, 'report'), 'w') as out:\n"
        "    for i in range(n):\n"
        "        try:\n"
        "            json.loads(open(os.path.join(d, str(i)), 'rb').read().decode('utf-8'))\n"
        "        except Exception as e:\n"
        "            out.write(str(i) + ': ' + repr(e) + '\\n')\n";
    std::ofstream(dir.path() / "check.py") << script;
    const std::string cmd = "python3 " + (dir.path() / "check.py").string() + " " + dir.path().string() + " " +
                            std::to_string(answers.size());
    // The script catches the error of each answer, so a non-zero status means the check itself did
    // not run. An absent report would otherwise read as an empty list, the same as success.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> out;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Relative to the data root; TearDown removes each with all it contains.
  std::vector<std::string> made_;

 private:
  vx::Preferences saved_;
};

Json loc(std::initializer_list<const char*> parts) {
  Json out = Json::array();
  for (const char* p : parts) out.push_back(p);
  return out;
}

TEST_F(TextInput, TextThatIsNotUtf8IsRefusedAndNeverAnswered) {
  // A proxy whose name is text beyond ASCII is kept as it is.
  const std::string fine_name = "Proxy \xC3\xAB \xF0\x9F\x98\x80";
  const Answer made = post("/api/proxies", {{"name", fine_name}, {"host", "127.0.0.1"}, {"port", 3128}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["name"], fine_name);
  EXPECT_TRUE(fs::is_directory(settings().PROXIES / fine_name));
  const std::string id = made.json()["id"];
  // Listed before the upload, so the folder is removed even when the ASSERT below ends the test
  // early.
  made_.push_back("vx-text-\xC3\xAB");
  const Answer uploaded = upload_file("/api/volume/upload-file?target_path=vx-text-%C3%AB/%F0%9F%98%80.txt",
                                      "f.txt", "content");
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_TRUE(fs::is_regular_file(settings().ROOT / "vx-text-\xC3\xAB" / "\xF0\x9F\x98\x80.txt"));

  Json prefs = get("/api/preferences").json();
  prefs["header_style"] = "@style@";
  const std::string prefs_text = prefs.dump();
  // The raw bytes are put into the finished JSON text, because dump() throws on a string that is
  // not UTF-8. The 7 is the length of the marker @style@.
  auto with_style = [&](const std::string& raw) {
    std::string body = prefs_text;
    body.replace(body.find("@style@"), 7, raw);
    return body;
  };
  const std::string proxy = R"(,"host":"127.0.0.1","port":3128})";
  std::string root;  // the data root, as a query value
  // Unsigned, so that a byte of 0x80 or more gives indexes within 0 to 15 below and a valid
  // argument to isalnum. A slash, 0x2F, becomes %2F.
  for (unsigned char ch : settings().ROOT.string()) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      root += static_cast<char>(ch);
    } else {
      root += {'%', hex[ch >> 4], hex[ch & 15]};
    }
  }
  // The server's own file for a valid proxy, kept as the template for the folder placed by hand at
  // the end.
  std::string stored = read_file(settings().PROXIES / fine_name / "proxy.json");
  // Taken after the valid proxy and upload, so any difference later comes from the refused
  // requests.
  const std::set<std::string> stored_before = everything_stored();
  const std::string preferences_before = read_file(settings().PREFERENCES);

  // UPLOAD and ZIP are not HTTP methods: the loop below sends both through upload_file, with
  // different file contents.
  struct Case {
    std::string what, method, path, body;
    Json loc;          // where the refusal points
    std::string type;  // the refusal's type
  };
  const std::vector<Case> cases = {
      {"a proxy name of bytes that are not UTF-8", "POST", "/api/proxies",
       "{\"name\":\"\xFF\xFE\xC3\"" + proxy, loc({"body"}), "json_invalid"},
      {"a proxy name with an encoded surrogate", "POST", "/api/proxies",
       "{\"name\":\"a\xED\xA0\x80\"" + proxy, loc({"body"}), "json_invalid"},
      {"a proxy name with a lone surrogate escape", "POST", "/api/proxies", R"({"name":"a\ud800")" + proxy,
       loc({"body", "name"}), "value_error"},
      {"a proxy name with a NUL", "POST", "/api/proxies", R"({"name":"a\u0000b")" + proxy, loc({"body", "name"}),
       "value_error"},
      {"a proxy renamed to a lone surrogate", "PUT", "/api/proxies/" + id,
       R"({"id":")" + id + R"(","name":"\udfff"})", loc({"body", "name"}), "value_error"},
      {"preferences with bytes that are not UTF-8", "POST", "/api/preferences", with_style("\xC3"),
       loc({"body"}), "json_invalid"},
      {"an upload target of bytes that are not UTF-8", "UPLOAD", "/api/volume/upload-file?target_path=%FF%FE", "",
       loc({"query", "target_path"}), "value_error"},
      {"an upload target with a NUL", "UPLOAD", "/api/volume/upload-file?target_path=a%00b", "",
       loc({"query", "target_path"}), "value_error"},
      {"an upload target with an encoded surrogate", "UPLOAD",
       "/api/volume/upload-file?target_path=vx-text-%ED%A0%80.txt", "", loc({"query", "target_path"}),
       "value_error"},
      {"a ZIP target with bytes that are not UTF-8", "ZIP", "/api/volume/upload-zip/extract?target_path=%C0%AF",
       "", loc({"query", "target_path"}), "value_error"},
      {"a project location with a NUL", "POST", "/api/projects/new?name=P&location=" + root + "%00x", "{}",
       loc({"query", "location"}), "value_error"},
      {"a project location of bytes that are not UTF-8", "POST",
       "/api/projects/new?name=P&location=" + root + "%2F%FF%FE", "{}", loc({"query", "location"}), "value_error"},
      {"an import location with a NUL", "UPLOAD", "/api/projects/import?location=" + root + "%00x", "",
       loc({"query", "location"}), "value_error"},
      {"a project path with a NUL", "GET", "/api/projects/load?project_path=" + root + "%00x", "",
       loc({"query", "project_path"}), "value_error"},
      {"a table type of bytes that are not UTF-8", "POST", "/api/connections/none/save-table",
       "{\"type\":\"\xFF\xFE\",\"name\":\"T\"}", loc({"body"}), "json_invalid"},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a;
    if (c.method == "POST") a = from(client().Post(c.path, c.body, "application/json"));
    if (c.method == "GET") a = get(c.path);
    if (c.method == "PUT") a = from(client().Put(c.path, c.body, "application/json"));
    if (c.method == "UPLOAD") a = upload_file(c.path, "f.txt", "content");
    // The 4-byte signature and 18 zero bytes form the 22-byte end record of an empty ZIP archive,
    // so the file is well formed and the target path is what is left to refuse.
    if (c.method == "ZIP") a = upload_file(c.path, "a.zip", "PK\x05\x06" + std::string(18, '\0'));
    // Kept before the checks, so an answer of the wrong shape still goes to the strict reader.
    answers.push_back(a.body);
    EXPECT_EQ(a.status, 422) << a.body;
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object and is reported below while the other cases go on.
    const Json detail = Json::parse(a.body, nullptr, false);
    if (!detail.is_object() || !detail["detail"].is_array()) {
      ADD_FAILURE() << "not a list of refusals: " << a.body;
      continue;
    }
    EXPECT_EQ(detail["detail"][0]["loc"], c.loc) << a.body;
    EXPECT_EQ(detail["detail"][0]["type"], c.type) << a.body;
  }
  EXPECT_EQ(everything_stored(), stored_before);
  EXPECT_EQ(read_file(settings().PREFERENCES), preferences_before);

  // Text a client sent escaped, or a folder placed by hand, comes back in
  // answers any strict reader takes.
  answers.push_back(from(client().Post("/api/connections/none/save-table", R"({"type":"\ud800","name":"T"})",
                                       "application/json")).body);
  // Made only after the comparison of stored paths, which this folder would change.
  const fs::path by_hand = settings().PROXIES / "\xFF\xFE\xC3";
  fs::create_directories(by_hand);
  // An ASCII id lets the listing be searched for this proxy without settling how its undecodable
  // name is shown. replace() throws if find() comes back empty, so the file must hold both the id
  // and the name literally.
  stored.replace(stored.find(id), id.size(), "by-hand");
  stored.replace(stored.find(fine_name), fine_name.size(), "\xFF\xFE\xC3");
  std::ofstream(by_hand / "proxy.json", std::ios::binary) << stored;
  const Answer listed = get("/api/proxies?force_fetch=true");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("by-hand"), std::string::npos) << listed.body;
  answers.push_back(listed.body);
  // The status is left open here; only the answer's readability is checked.
  answers.push_back(get("/api/proxies/%FF%FE").body);
  // Comparing with an empty list makes a failure print the index and Python error of each
  // unreadable answer.
  EXPECT_EQ(unreadable(answers), std::vector<std::string>{});
}

}  // namespace
}  // namespace vx::test
