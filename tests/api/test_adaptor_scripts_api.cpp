// The script routes of the adaptors router over HTTP: a script's life from
// its template to its deletion, the listings and descriptions, and the
// refusals in the order a caller meets them (adaptor, path, existence),
// which leave every file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/adaptors_fixture.hpp"
#include "backend/adaptors/api/script_templates.hpp"
#include "support/url_encode.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

class AdaptorScripts : public AdaptorsApi {
 protected:
  void SetUp() override {
    AdaptorsApi::SetUp();
    Json sales = definition("Sales", "sales-1");
    sales["auth_schemes"] = Json::array({
        {{"type_name", "Basic"}, {"id", "basic"}, {"name", "Basic"}, {"connection_fields", {"username", "password"}}},
        {{"type_name", "Bearer Token"}, {"id", "bearer"}, {"name", "Bearer"}, {"connection_fields", {"token"}}},
    });
    sales["variables"] = Json::array({{{"id", "v1"}, {"name", "region"}, {"data_type", {{"name", "string"}}}}});
    put_adaptor(adaptors(), sales);
    put_adaptor(adaptors(), definition("Plain", "plain-1"));
    ASSERT_EQ(get("/api/adaptors/").status, 200);
  }

  [[nodiscard]] fs::path scripts() const { return adaptors() / "Sales" / "scripts"; }
  static std::string route(const std::string& rest, const std::string& id = "sales-1") {
    return "/api/adaptors/" + id + "/scripts" + rest;
  }
  static Json errors_of(const Answer& a) { return a.json()["errors"]; }
};

TEST_F(AdaptorScripts, AScriptLivesFromItsTemplateToItsDeletion) {
  // No scripts folder yet: empty listings; the first script makes it.
  EXPECT_EQ(get(route("")).json(), Json::array());
  EXPECT_EQ(get(route("-info")).json(), Json::array());

  const Answer made = post(route("?name=extract&action_name=extract"));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(made.body.starts_with(R"({"script_file")")) << made.body;
  EXPECT_EQ(made.json()["script_file"], "scripts/extract.py");
  // Only the first authentication scheme counts; the variables come along.
  const std::string expected = adaptors::api::generate_script(
      "extract", "Sales", std::string("Basic"), std::vector<std::string>{"username", "password"},
      std::vector<std::string>{"region"});
  EXPECT_EQ(made.json()["code"], expected);
  EXPECT_EQ(read_file(scripts() / "extract.py"), expected);

  // An adaptor without schemes gets the template's plain connection block;
  // an action without a template of its own the generic one.
  const Answer plain = post(route("?name=mine.py&action_name=no_such_action", "plain-1"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.json()["script_file"], "scripts/mine.py");
  EXPECT_EQ(plain.json()["code"], adaptors::api::generate_script("no_such_action", "Plain"));

  EXPECT_EQ(get(route("")).json(), Json::array({"extract.py"}));
  EXPECT_EQ(get(route("-info")).json(),
            Json::parse(R"([{"filename": "extract.py", "action_type": "extract", "valid": true, "errors": []}])"));

  const Answer read = get(route("/extract.py"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_TRUE(read.body.starts_with(R"({"filename")")) << read.body;
  EXPECT_EQ(read.json(), (Json{{"filename", "extract.py"}, {"code", expected}}));

  // A broken source is saved all the same, and its findings answered.
  const std::string broken = "def execute(context:\n    return []\n";
  const Answer saved = put(route("/extract.py"), Json{{"code", broken}, {"unused", 1}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["filename"], "extract.py");
  ASSERT_EQ(errors_of(saved).size(), 1U) << saved.body;
  EXPECT_TRUE(errors_of(saved)[0].get<std::string>().starts_with("Syntax error: ")) << saved.body;
  EXPECT_EQ(read_file(scripts() / "extract.py"), broken);
  const Answer checked = post(route("/extract.py/validate"));
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json(), (Json{{"filename", "extract.py"}, {"errors", errors_of(saved)}, {"valid", false}}));

  const std::string clean = "import json\n\ndef execute(context):\n    return []\n";
  const Answer mended = put(route("/extract.py"), Json{{"code", clean}});
  EXPECT_EQ(mended.json(), (Json{{"filename", "extract.py"}, {"errors", Json::array()}}));
  EXPECT_EQ(post(route("/extract.py/validate")).json(),
            (Json{{"filename", "extract.py"}, {"errors", Json::array()}, {"valid", true}}));
  for (const auto& [rel, content] : tree(scripts())) EXPECT_FALSE(rel.ends_with(".tmp")) << rel;

  // Line ends read back as "\n", as the loader reads them.
  write_file(scripts() / "windows.py", "a = 1\r\nb = 2\rc = 3\n");
  EXPECT_EQ(get(route("/windows.py")).json()["code"], "a = 1\nb = 2\nc = 3\n");

  const Answer gone = del(route("/extract.py"));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json(), (Json{{"deleted", "extract.py"}}));
  EXPECT_EQ(get(route("/extract.py")).status, 404);
  EXPECT_EQ(get(route("")).json(), Json::array({"windows.py"}));
  EXPECT_EQ(log_text().find("Error creating script"), std::string::npos);
}

TEST_F(AdaptorScripts, TheDescriptionsRouteAnswersForAnyIdAndNeverReadsAFile) {
  fs::create_directories(scripts());
  write_file(scripts() / "descriptions", "not the descriptions\n");
  Json expected = Json::object();
  for (const auto& [action, text] : adaptors::api::action_descriptions()) expected[action] = text;
  ASSERT_FALSE(expected.empty());
  for (const std::string id : {"sales-1", "csv", "nope"}) {
    const Answer a = get(route("/descriptions", id));
    EXPECT_EQ(a.status, 200) << id << ": " << a.body;
    EXPECT_EQ(a.json(), expected) << id;
  }
}

TEST_F(AdaptorScripts, RefusalsComeInOrderAndChangeNothing) {
  write_file(scripts() / "a.py", "a = 1\n");
  fs::create_directories(scripts() / "nested");
  write_file(dir.path() / "outside.py", "secret = 1\n");
  fs::create_symlink(dir.path() / "outside.py", scripts() / "peek.py");
  fs::create_directory_symlink(dir.path(), scripts() / "out");
  const Json update = Json{{"code", "x = 2\n"}};

  struct Case {
    std::string what;
    std::string method;
    std::string path;
    int status;
    std::string detail;  // empty: not checked
  };
  std::vector<Case> cases;
  // Every file route, and create, in the same order of checks.
  for (const std::string method : {"GET", "PUT", "DELETE", "VALIDATE"}) {
    cases.push_back({"unknown adaptor before the escape", method, route("/..", "nope"), 404, "Adaptor nope not found"});
    cases.push_back({"a CSV adaptor", method, route("/a.py", "csv"), 400,
                     "Script actions are only supported for API adaptors"});
    cases.push_back({"climbing out", method, route("/.."), 400, "Invalid script filename"});
    cases.push_back({"a link leading out", method, route("/peek.py"), 400, "Invalid script filename"});
    cases.push_back({"a folder link leading out", method, route("/out"), 400, "Invalid script filename"});
    cases.push_back({"missing", method, route("/missing.py"), 404, "Script file not found: missing.py"});
    // A name that is a folder is no script, the scripts folder least of all.
    cases.push_back({"a folder", method, route("/nested"), 400, "Invalid script filename"});
    cases.push_back({"the scripts folder", method, route("/."), 400, "Invalid script filename"});
    // No script of ours carries such a name; it is not echoed back either.
    cases.push_back({"bytes that are not UTF-8", method, route("/%FF.py"), 400, "Invalid script filename"});
    cases.push_back({"an escape character", method, route("/a%1Bb.py"), 400, "Invalid script filename"});
  }
  for (const std::string id : {"nope", "csv"}) {
    for (const std::string rest : {"", "-info"}) {
      cases.push_back({"listing", "GET", route(rest, id), id == "nope" ? 404 : 400,
                       id == "nope" ? "Adaptor nope not found" : "Script actions are only supported for API adaptors"});
    }
  }
  // A name that could escape is no plain name: refused as a bad parameter,
  // before the adaptor is looked up.
  const std::vector<std::string> escaping_names = {"..%2FSales", "..%2F..%2FPlain%2Fx", "%2Ftmp%2Fx", "out%2Fx", ".."};
  cases.push_back({"create, unknown adaptor", "POST", route("?name=x&action_name=extract", "nope"), 404,
                   "Adaptor nope not found"});
  cases.push_back({"create, a bad name first", "POST", route("?name=..%2Fx&action_name=extract", "nope"), 422, ""});
  for (const auto& name : escaping_names) {
    cases.push_back({"create " + name, "POST", route("?name=" + name + "&action_name=extract"), 422, ""});
  }
  cases.push_back({"create over a script", "POST", route("?name=a&action_name=insert"), 409,
                   "Script file already exists: scripts/a.py"});
  cases.push_back({"create over a link", "POST", route("?name=peek&action_name=insert"), 409,
                   "Script file already exists: scripts/peek.py"});
  cases.push_back({"create without an action", "POST", route("?name=b"), 422, ""});

  const auto before = tree(adaptors());
  for (const auto& c : cases) {
    Answer a;
    if (c.method == "GET") a = get(c.path);
    if (c.method == "PUT") a = put(c.path, update);
    if (c.method == "DELETE") a = del(c.path);
    if (c.method == "VALIDATE") a = post(c.path + "/validate");
    if (c.method == "POST") a = post(c.path);
    EXPECT_EQ(a.status, c.status) << c.what << " " << c.method << " " << c.path << ": " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.detail(), c.detail) << c.what << " " << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(put(route("/a.py"), Json{{"source", "x"}}).status, 422);
  EXPECT_EQ(put(route("/a.py"), Json{{"code", 5}}).status, 422);
  EXPECT_EQ(tree(adaptors()), before);
  EXPECT_EQ(read_file(dir.path() / "outside.py"), "secret = 1\n");
  EXPECT_EQ(log_text().find("Error creating script"), std::string::npos);
}

TEST_F(AdaptorScripts, CodeTheInterpreterCannotReadIsRefusedAndNotWritten) {
  write_file(scripts() / "a.py", "a = 1\n");
  struct Case {
    const char* what;
    std::string body;  // as the client sends it
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"a NUL", R"({"code": "a\u0000b"})", "Value error, the script cannot contain a NUL character"},
      {"a lone surrogate escape", R"({"code": "x = '\ud800'"})", "Value error, the script is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = from(client().Put(route("/a.py"), c.body, "application/json"));
    ASSERT_EQ(a.status, 422) << a.body;
    EXPECT_EQ(a.json()["detail"][0]["loc"], Json::parse(R"(["body", "code"])")) << a.body;
    EXPECT_EQ(a.json()["detail"][0]["msg"], c.msg) << a.body;
  }
  EXPECT_EQ(read_file(scripts() / "a.py"), "a = 1\n");
  // Text beyond ASCII is code like any other.
  ASSERT_EQ(put(route("/a.py"), Json{{"code", "x = '\u00ff'\n"}}).status, 200);
  EXPECT_EQ(read_file(scripts() / "a.py"), "x = '\xc3\xbf'\n");
}

TEST_F(AdaptorScripts, OtherCreateFailuresAreLoggedAndAnswered400) {
  // A plain file where the scripts folder belongs: the folder cannot be made.
  write_file(scripts(), "not a folder\n");
  const Answer a = post(route("?name=x&action_name=extract"));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_TRUE(a.detail().starts_with("Error creating script: ")) << a.detail();
  EXPECT_NE(log_text().find("Error creating script for adaptor sales-1: "), std::string::npos);
  EXPECT_EQ(read_file(scripts()), "not a folder\n");
}

TEST_F(AdaptorScripts, ANestedNameIsRefusedEvenWhereItsFolderExists) {
  fs::create_directories(scripts() / "sub");
  const auto before = tree(adaptors());
  const Answer nested = post(route("?name=sub%2Fx&action_name=extract"));
  EXPECT_EQ(nested.status, 422) << nested.body;
  EXPECT_EQ(tree(adaptors()), before);
}

// Script names become file names: they follow the rule of every name that
// becomes a file or folder of ours. Each refused name answers 422 for the
// parameter and leaves the adaptor's folder as it was; plain names, letters
// outside ASCII among them, still make their script.
TEST_F(AdaptorScripts, ScriptNamesFollowTheFileNameRule) {
  struct Bad {
    std::string what;
    std::string name;  // raw bytes, encoded for the query below
  };
  const std::vector<Bad> bad = {
      {"CR LF and a header", "a\r\nX-Inj: 1"},
      {"a line feed", "a\nb"},
      {"a tab", "a\tb"},
      {"an escape sequence", "a\x1b[31m"},
      {"DEL", "a\x7f"},
      {"a C1 control (U+0085)", "a\xc2\x85" "b"},
      {"NUL", std::string("a\0b", 3)},
      {"a lone continuation byte", "a\x80" "b"},
      {"bytes that start nothing", "\xff\xfe\xc0\xaf"},
      {"an overlong slash", "\xc0\xaf"},
      {"an encoded surrogate", "\xed\xa0\x80"},
      {"a cut sequence", "caf\xc3"},
      {"a slash", "a/b"},
      {"a lone slash", "/"},
      {"an absolute path", "/tmp/x"},
      {"a backslash", "a\\b"},
      {"a lone backslash", "\\"},
      {"dot", "."},
      {"dot dot", ".."},
      {"empty", ""},
  };
  fs::create_directories(scripts());
  write_file(scripts() / "keep.py", "k = 1\n");
  const auto before = tree(adaptors());
  for (const auto& b : bad) {
    const Answer a = post(route("?name=" + url_encode(b.name) + "&action_name=extract"));
    EXPECT_EQ(a.status, 422) << b.what << ": " << a.body;
    if (a.status == 422) {
      const Json issue = a.json()["detail"][0];
      EXPECT_EQ(issue["loc"], Json::array({"query", "name"})) << b.what << ": " << a.body;
      EXPECT_EQ(issue["type"], "value_error") << b.what;
    }
  }
  EXPECT_EQ(tree(adaptors()), before);

  struct Good {
    std::string name;
    std::string file;
  };
  const std::vector<Good> good = {
      {"donn\xc3\xa9" "es", "donn\xc3\xa9" "es.py"},
      {"\xe6\x97\xa5\xe6\x9c\xac.py", "\xe6\x97\xa5\xe6\x9c\xac.py"},
      {"with space", "with space.py"},
      {"x.py", "x.py"},
      {"..hidden", "..hidden.py"},
  };
  for (const auto& g : good) {
    const Answer a = post(route("?name=" + url_encode(g.name) + "&action_name=extract"));
    ASSERT_EQ(a.status, 200) << g.name << ": " << a.body;
    EXPECT_EQ(a.json()["script_file"], "scripts/" + g.file);
    EXPECT_EQ(read_file(scripts() / g.file), a.json()["code"].get<std::string>()) << g.file;
  }
}

// A script whose bytes are not UTF-8 text: its check says so, as the
// listing does; its text cannot be answered, which is refused, not failed.
TEST_F(AdaptorScripts, AScriptThatIsNotTextIsReportedNotFailed) {
  const std::string bytes = "x = '\xff\xfe'\n";
  write_file(scripts() / "latin.py", bytes);
  const Answer checked = post(route("/latin.py/validate"));
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json(), (Json{{"filename", "latin.py"},
                                 {"errors", Json::array({"The script file is not UTF-8 text"})},
                                 {"valid", false}}));
  const Answer read = get(route("/latin.py"));
  EXPECT_EQ(read.status, 400) << read.body;
  EXPECT_EQ(read.detail(), "The script file is not UTF-8 text: latin.py");
  const Json info = get(route("-info")).json();
  ASSERT_EQ(info.size(), 1U) << info.dump();
  EXPECT_EQ(info[0]["valid"], false);
  EXPECT_EQ(read_file(scripts() / "latin.py"), bytes);
}

// A script file holding a NUL (placed there by hand) cannot be parsed:
// its check says so, as the listing does, and nothing fails.
TEST_F(AdaptorScripts, AScriptFileWithANulIsAFindingNotAFailure) {
  write_file(scripts() / "nul.py", std::string("a\0b\n", 4));
  const Answer checked = post(route("/nul.py/validate"));
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json(), (Json{{"filename", "nul.py"},
                                 {"errors", Json::array({"Syntax error: source code string cannot contain null bytes"})},
                                 {"valid", false}}));
  const Json info = get(route("-info")).json();
  ASSERT_EQ(info.size(), 1U) << info.dump();
  EXPECT_EQ(info[0]["errors"], Json::array({"Syntax error: source code string cannot contain null bytes"}));
}

}  // namespace
}  // namespace vx::test
