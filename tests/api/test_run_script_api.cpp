// The Run Script editor's routes over real HTTP: the syntax check (parsed
// by the embedded interpreter, nothing run) and test runs through the real
// child-process runner and python3, each in a temporary folder that is gone
// when the answer arrives.
#include <filesystem>
#include <string>
#include <vector>

#include "workspace_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

class RunScriptApi : public WorkspaceApi {
 protected:
  static Json test_run(const Json& body) {
    const Answer a = post("/api/run-script/test", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
};

TEST_F(RunScriptApi, SyntaxCheck) {
  struct Case {
    const char* what;
    Json body;
    std::string errors;  // the answer's "errors" as JSON
  };
  const std::vector<Case> cases = {
      {"empty body", Json::object(), "[]"},
      {"white space", {{"script", "  \n\t\n"}}, "[]"},
      {"unknown module and name", {{"script", "import no_such_module\nprint(undefined_name)\n"}}, "[]"},
      {"first of two errors", {{"script", "x = 1\ndef f(:\n    pass\ny = (\n"}},
       R"([{"line":2,"col":7,"message":"invalid syntax"}])"},
      {"bad indentation", {{"script", "if True:\nprint(1)\n"}},
       R"([{"line":2,"col":1,"message":"expected an indented block after 'if' statement on line 1"}])"},
      {"200,000 characters", {{"script", "#" + std::string(199999, 'x')}}, "[]"},
  };
  for (const auto& c : cases) {
    const Answer a = post("/api/run-script/validate", c.body);
    ASSERT_EQ(a.status, 200) << c.what << a.body;
    EXPECT_EQ(a.json()["errors"].dump(), c.errors) << c.what;
  }
  for (const char* route : {"/api/run-script/validate", "/api/run-script/test"}) {
    EXPECT_EQ(post(route, {{"script", std::string(200001, '#')}}).status, 422) << route;
  }
}

TEST_F(RunScriptApi, TestRunLimitsAndInputs) {
  struct Case {
    Json timeout;
    int status;
  };
  for (const auto& c : std::vector<Case>{{0, 422}, {601, 422}, {1, 200}, {600, 200}, {"ten", 422}}) {
    EXPECT_EQ(post("/api/run-script/test", {{"script", "pass"}, {"timeout_seconds", c.timeout}}).status, c.status)
        << c.timeout;
  }
  EXPECT_EQ(post("/api/run-script/test", {{"inputs", {{"a", 5}}}}).status, 422);

  const Json empty = test_run(Json::object());
  EXPECT_EQ(empty["ok"], true) << empty;
  std::vector<std::string> keys;
  for (auto& [k, v] : empty.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "outputs", "artifacts", "log", "stdout", "stderr", "timeout",
                                            "error_type", "error_message", "traceback"}));

  const Json failed = test_run({{"script", "open('/tmp/should-not-run', 'w')"},
                                {"inputs",
                                 {{"first", {{"assignment", "1 / 0"}}},
                                  {"fine", {{"value", 3}}},
                                  {"second", {{"assignment", "'a' + 1"}}}}}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error_type"], "InputResolutionError");
  const std::string message = failed["error_message"];
  EXPECT_EQ(message.rfind("Could not resolve test inputs:\nInput 'first': ", 0), 0u) << message;
  EXPECT_NE(message.find("\nInput 'second': "), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2);

  const Json resolved = test_run({{"script", "vx.set_output('sum', vx.inputs['a'] + vx.inputs['b'])\nvx.log('done')"},
                                  {"inputs", {{"a", {{"value", 2}}}, {"b", {{"assignment", "3 * 4"}}}}},
                                  {"declared_outputs", {"sum"}}});
  EXPECT_EQ(resolved["ok"], true) << resolved;
  EXPECT_EQ(resolved["outputs"], Json({{"sum", 14}}));
  EXPECT_EQ(resolved["log"], "done");
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(RunScriptApi, ArtifactsAndFailures) {
  const Json many = test_run(
      {{"script",
        "for i in range(60):\n"
        "    p = vx.artifact_path('f%02d.txt' % i)\n"
        "    if i != 3:\n"
        "        open(p, 'w').write('x' * i)\n"
        "open(vx.artifact_path('sub/inner.txt'), 'w').write('abc')\n"}});
  EXPECT_EQ(many["ok"], true) << many;
  const Json& artifacts = many["artifacts"];
  ASSERT_EQ(artifacts.size(), 49u);  // the first fifty asked for, less the one never written
  EXPECT_EQ(artifacts[0], Json({{"name", "f00.txt"}, {"size_bytes", 0}}));
  EXPECT_EQ(artifacts[3], Json({{"name", "f04.txt"}, {"size_bytes", 4}}));

  const Json nested = test_run({{"script", "open(vx.artifact_path('sub/inner.txt'), 'w').write('abc')"}});
  EXPECT_EQ(nested["artifacts"], Json::parse(R"([{"name":"sub/inner.txt","size_bytes":3}])"));

  const Json timed_out = test_run({{"script", "open(vx.artifact_path('a.txt'), 'w').write('x')\nimport time\ntime.sleep(30)"},
                                   {"timeout_seconds", 1}});
  EXPECT_EQ(timed_out["ok"], false);
  EXPECT_EQ(timed_out["timeout"], true);
  EXPECT_EQ(timed_out["error_type"], "TimeoutError");
  EXPECT_EQ(timed_out["artifacts"], Json::array());

  const Json shared = test_run({{"script", "vx.shared_artifact_path('x.txt')"}});
  EXPECT_EQ(shared["ok"], false);
  EXPECT_EQ(shared["error_message"], "vx.shared_artifact_path() is not available in this context.");
  EXPECT_NE(shared["traceback"].get<std::string>().find("RuntimeError"), std::string::npos);

  const Json missing_output = test_run({{"script", "pass"}, {"declared_outputs", {"result"}}});
  EXPECT_EQ(missing_output["ok"], false);
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(RunScriptApi, ScriptThatIsNotTextIsRefused) {
  // Bodies as a client sends them, byte for byte: a script with bytes that
  // are not UTF-8, and one with a lone surrogate escape, which the JSON
  // parser stores in its three-byte form. Each script would first write a
  // marker file, were it started.
  const fs::path marker = settings().ROOT / "not-text-marker";
  const std::string first_line = Json("open(" + Json(marker.string()).dump() + ", 'w').write('ran')\n").dump();
  struct Case {
    const char* what;
    std::string rest;  // the rest of the script, as it stands in the JSON text
  };
  const std::vector<Case> cases = {
      {"a byte that starts no character", "a = 1\\nx = '\xff'\\n"},
      {"an encoded surrogate", "x = '\xed\xa0\x80'"},
      {"a lone surrogate escape", "x = '\\ud800'"},
      {"a NUL escape", "x = 'a\\u0000b'"},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"script": )" + first_line.substr(0, first_line.size() - 1) + c.rest + "\"}";
    for (const char* route : {"/api/run-script/validate", "/api/run-script/test"}) {
      const Answer a = from(client().Post(route, body, "application/json"));
      EXPECT_EQ(a.status, 422) << c.what << " " << route << ": " << a.body;
      const Json answer = Json::parse(a.body, nullptr, false);
      ASSERT_FALSE(answer.is_discarded()) << c.what << " " << route << ": the answer is not JSON";
      EXPECT_TRUE(answer["detail"].is_array()) << a.body;
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(temp_leftovers().empty());
  // Named at the script, with the reason.
  const std::string escaped_body = R"({"script": "x = '\ud800'"})";
  const Answer escaped = from(client().Post("/api/run-script/validate", escaped_body, "application/json"));
  ASSERT_EQ(escaped.status, 422) << escaped.body;
  EXPECT_EQ(escaped.json()["detail"][0]["loc"], Json::parse(R"(["body", "script"])")) << escaped.body;
  EXPECT_EQ(escaped.json()["detail"][0]["msg"], "Value error, the script is not valid UTF-8 text");
  const Answer nul = from(client().Post("/api/run-script/test", R"({"script": "a\u0000b"})", "application/json"));
  ASSERT_EQ(nul.status, 422) << nul.body;
  EXPECT_EQ(nul.json()["detail"][0]["loc"], Json::parse(R"(["body", "script"])")) << nul.body;
  EXPECT_EQ(nul.json()["detail"][0]["msg"], "Value error, the script cannot contain a NUL character");
  // The same script, text again, checks and runs.
  EXPECT_EQ(post("/api/run-script/validate", {{"script", "x = '\u00ff'"}}).json()["errors"], Json::array());
  EXPECT_EQ(test_run({{"script", "x = '\u00ff'"}})["ok"], true);
}

TEST_F(RunScriptApi, ForeignOriginRunsNothing) {
  const fs::path marker = settings().ROOT / "foreign-origin-marker";
  const Json body = {{"script", "open(" + Json(marker.string()).dump() + ", 'w').write('ran')"}};
  auto c = client();
  const auto res = c.Post("/api/run-script/test", {{"Origin", "http://evil.example"}}, body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(temp_leftovers().empty());
  // The same body from the server's own page runs.
  EXPECT_EQ(test_run(body)["ok"], true);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
}

}  // namespace
}  // namespace vx::test
