// The shipped script worker, run by python3 directly: its exit statuses, the
// helper module `vx` and the result file it writes.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/steps/script_runner.hpp"
#include "backend/python/interpreter.hpp"
#include "backend/util/spawn.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vx::Value;
using vx::projects::steps::worker_path;
using vx::test::TempDir;

// What one worker process left behind. The status stays -1 until run_args fills it, and result is
// a default Value when has_result is false, so check the flag before looking up keys.
struct WorkerRun {
  int status = -1;
  std::string err;
  bool has_result = false;
  Value result;
};

class ScriptWorker : public ::testing::Test {
 protected:
  // The directory must exist before the first run, because it is the child's working directory and
  // the place where the result file goes.
  void SetUp() override { fs::create_directories(art()); }

  [[nodiscard]] fs::path art() const { return dir_.path() / "art"; }
  [[nodiscard]] fs::path result_path() const { return art() / "result.json"; }

  // Starts the worker with args placed after its path and gathers what it leaves. With -I Python
  // ignores the PYTHON* variables and the user's site directory, and with -S it does not import
  // site, so a PYTHONPATH in the environment copied below has no effect.
  WorkerRun run_args(const std::vector<std::string>& args) const {
    vx::CaptureOptions o;
    o.argv = {vx::python::executable(), "-I", "-S", worker_path().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) o.environment.emplace_back(*e);
    o.working_directory = art();
    o.timeout = std::chrono::seconds(30);
    const vx::CapturedProcess p = vx::run_captured(o);
    WorkerRun run;
    run.status = p.returncode;
    run.err = p.err.data;
    run.has_result = fs::exists(result_path());
    if (run.has_result) run.result = vx::json::parse_file(result_path());
    return run;
  }

  // The control file the runner would write for `script`, changed by `edit`.
  WorkerRun run_script(const std::string& script, const std::function<void(vx::ValueMap&)>& edit = {}) const {
    Value control = Value::map();
    vx::ValueMap& m = control.as_map();
    m.set("script", script);
    m.set("input_bindings", Value::map());
    // An empty list lets a script set outputs of any name and requires none; the rows that set 'a'
    // and 'b' without an edit rely on this.
    m.set("declared_outputs", Value::list());
    m.set("artifact_dir", art().string());
    m.set("shared_artifact_dir", Value());
    m.set("batch", Value());
    m.set("step_id", "s1");
    m.set("step_identifier", "Step 1");
    m.set("result_path", result_path().string());
    // Runs after the defaults are in place, so it can replace a key or erase one to test its
    // absence. An empty function is skipped, which lets a table row pass {}.
    if (edit) edit(m);
    vx::test::write_file(dir_.path() / "control.json", vx::json::dump(control));
    return run_args({(dir_.path() / "control.json").string()});
  }

  TempDir dir_;
};

// Gives the JSON text stored under a key. A missing key yields <absent>, which is not JSON and so
// cannot be mistaken for a stored value, while a key holding null yields null. The batch rows
// depend on this difference.
std::string field(const Value& result, const char* key) {
  const Value* v = result.as_map().find(key);
  return v == nullptr ? "<absent>" : vx::json::dump(*v);
}

// Status 2 means a wrong number of arguments, 3 a control file that cannot be used: missing, not a
// map, cut off, or lacking result_path. The worker then has no path for a result, so the reason
// shows on stderr.
TEST_F(ScriptWorker, CommandLineAndControlFileFailuresWriteNoResult) {
  vx::test::write_file(dir_.path() / "list.json", "[1, 2]");
  vx::test::write_file(dir_.path() / "broken.json", "{\"result_path\": ");
  vx::test::write_file(dir_.path() / "no_result_path.json", "{\"script\": \"pass\"}");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_part;
  };
  const std::vector<Case> cases = {
      {{}, 2, "worker: expected exactly one argument (control.json path)\n"},
      {{"a.json", "b.json"}, 2, "worker: expected exactly one argument (control.json path)\n"},
      {{(dir_.path() / "missing.json").string()}, 3, "FileNotFoundError"},
      {{(dir_.path() / "list.json").string()}, 3, "TypeError"},
      {{(dir_.path() / "broken.json").string()}, 3, "JSONDecodeError"},
      {{(dir_.path() / "no_result_path.json").string()}, 3, "KeyError: 'result_path'"},
  };
  // The cases share one art directory, so a row that wrote result.json would also fail the
  // has_result check of the rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args.front());
    const WorkerRun run = run_args(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.stderr_part), std::string::npos) << run.err;
    EXPECT_FALSE(run.has_result);
  }
}

// A script that fails gives status 1 and still leaves a result file, unlike statuses 2 and 3
// above. A row checks just the keys it lists, so a key left out of expected goes untested.
TEST_F(ScriptWorker, HelperModuleTable) {
  const std::string outside = (dir_.path() / "outside").string();
  fs::create_directories(outside);
  // The link lies inside art but points outside it. As text, 'link/x.txt' is a path under art, so
  // its row passes only if links are resolved before the path is checked.
  fs::create_directory_symlink(outside, art() / "link");
  struct Case {
    const char* name;
    std::string script;
    std::function<void(vx::ValueMap&)> edit;
    int status;
    // Values are compared as dumped JSON, so a string carries its quotes: "\"0\"" is the text 0,
    // while "0" would be the number.
    std::vector<std::pair<const char*, std::string>> expected;  // result key -> its JSON
  };
  // The message goes between quotes without escaping, so it must not contain a double quote or a
  // backslash. Single quotes, as in ['a', 'b'], are fine.
  auto refused = [](const char* type, const std::string& message) {
    return std::vector<std::pair<const char*, std::string>>{
        {"ok", "false"}, {"error_type", std::string("\"") + type + "\""}, {"error_message", "\"" + message + "\""}};
  };
  // 'a/..' resolves to the artifact directory itself, which is refused like a path outside it.
  // Without a shared folder the refusal comes before the name is judged, hence RuntimeError for an
  // empty name. Outputs declared as b, a are listed sorted in the message. The set {1} has no JSON
  // form, so partial_outputs keeps its text. sys.exit(0) counts as a failure, and its code becomes
  // the message.
  const std::vector<Case> cases = {
      {"empty name", "vx.artifact_path('')", {}, 1,
       refused("ValueError", "artifact_path() requires a non-empty string filename")},
      {"name not text", "vx.artifact_path(3)", {}, 1,
       refused("ValueError", "artifact_path() requires a non-empty string filename")},
      {"NUL in name", "vx.artifact_path('a\\x00b')", {}, 1,
       refused("ValueError", "artifact_path() filename contains an invalid character")},
      {"absolute name", "vx.artifact_path('/etc/passwd')", {}, 1,
       refused("ValueError", "artifact_path() filename must be relative, not absolute")},
      {"climbing out", "vx.artifact_path('../x.txt')", {}, 1,
       refused("ValueError", "artifact_path() filename resolves outside the artifact directory")},
      {"the directory itself", "vx.artifact_path('a/..')", {}, 1,
       refused("ValueError", "artifact_path() filename resolves outside the artifact directory")},
      {"through a link out", "vx.artifact_path('link/x.txt')", {}, 1,
       refused("ValueError", "artifact_path() filename resolves outside the artifact directory")},
      {"no shared folder, even for a bad name", "vx.shared_artifact_path('')", {}, 1,
       refused("RuntimeError", "vx.shared_artifact_path() is not available in this context.")},
      {"output name not text", "vx.set_output(1, 2)", {}, 1,
       refused("TypeError", "vx.set_output() name must be a string")},
      {"undeclared output", "vx.set_output('c', 1)",
       [](vx::ValueMap& m) { m.set("declared_outputs", Value::list({"b", "a"})); }, 1,
       refused("ValueError", "vx.set_output(): 'c' is not a declared output. Declared outputs: ['a', 'b']")},
      {"declared output missing", "vx.set_output('b', 1)",
       [](vx::ValueMap& m) { m.set("declared_outputs", Value::list({"a", "b"})); }, 1,
       {{"error_type", "\"RuntimeError\""},
        {"error_message",
         "\"Script did not set declared output(s): ['a']. Call vx.set_output(name, value) for each declared "
         "output.\""},
        {"partial_outputs", "{\"b\": 1}"}}},
      {"output without a JSON form", "vx.set_output('s', {1})", {}, 1,
       {{"error_message", "\"Output values are not JSON-serialisable: Object of type set is not JSON serializable\""},
        {"partial_outputs", "{\"s\": \"{1}\"}"}}},
      {"batch without a JSON form", "vx.set_batch(object)", {}, 1,
       {{"error_message", "\"Batch payload is not JSON-serialisable: Object of type type is not JSON serializable\""},
        {"batch", "<absent>"}}},
      {"exit(0) still fails", "import sys\nsys.exit(0)", {}, 1,
       {{"error_type", "\"SystemExit\""}, {"error_message", "\"0\""}}},
      {"syntax error", "def (", {}, 1, {{"error_type", "\"SyntaxError\""}}},
      {"script missing", "", [](vx::ValueMap& m) { m.erase(Value("script")); }, 1,
       {{"error_type", "\"KeyError\""}, {"error_message", "\"'script'\""}}},
      {"artifact_dir missing", "pass", [](vx::ValueMap& m) { m.erase(Value("artifact_dir")); }, 1,
       {{"error_type", "\"KeyError\""}, {"error_message", "\"'artifact_dir'\""}}},
      {"null declared outputs", "pass", [](vx::ValueMap& m) { m.set("declared_outputs", Value()); }, 1,
       {{"error_type", "\"TypeError\""}}},
      {"no declared outputs: any name, none required", "vx.set_output('anything', 1)",
       [](vx::ValueMap& m) { m.erase(Value("declared_outputs")); }, 0, {{"outputs", "{\"anything\": 1}"}}},
      {"log and set_batch(None)", "vx.log(42)\nvx.log('two')\nvx.set_batch(None)", {}, 0,
       {{"ok", "true"}, {"log", "\"42\\ntwo\""}, {"batch", "null"}}},
      {"set_batch never called", "pass", {}, 0, {{"log", "\"\""}, {"batch", "<absent>"}}},
      {"set_batch keeps vx.batch", "vx.set_batch([2])\nvx.set_output('seen', vx.batch)",
       [](vx::ValueMap& m) { m.set("batch", Value::list({1})); }, 0,
       {{"outputs", "{\"seen\": [1]}"}, {"batch", "[2]"}}},
      {"same output twice keeps its place", "vx.set_output('a', 1)\nvx.set_output('b', 2)\nvx.set_output('a', 3)", {},
       0, {{"outputs", "{\"a\": 3, \"b\": 2}"}}},
      {"NaN is written as the word", "vx.set_output('n', float('nan'))", {}, 0, {{"outputs", "{\"n\": NaN}"}}},
      {"__main__ block runs and vx imports",
       "import vx as helper\nif __name__ == '__main__':\n    helper.set_output('ran', True)", {}, 0,
       {{"outputs", "{\"ran\": true}"}}},
      {"identity and inputs",
       "vx.inputs['x'] = 0\nvx.set_output('id', [vx.step_id, vx.step_identifier, vx.batch])",
       [](vx::ValueMap& m) { m.erase(Value("input_bindings")); }, 0,
       {{"outputs", "{\"id\": [\"s1\", \"Step 1\", null]}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerRun run = run_script(c.script, c.edit);
    EXPECT_EQ(run.status, c.status) << run.err;
    ASSERT_TRUE(run.has_result);
    for (const auto& [key, json] : c.expected) EXPECT_EQ(field(run.result, key), json) << key;
  }
}

TEST_F(ScriptWorker, FailureKeepsPathsOutputsAndTraceback) {
  const WorkerRun run = run_script(
      "import os\n"
      "p = vx.artifact_path('a/b/one.txt')\n"
      "assert p == vx.artifact_path('a/b/one.txt')\n"
      "assert os.path.isdir(os.path.dirname(p))\n"
      "open(p, 'w').write('1')\n"
      "open(vx.artifact_path('two.txt'), 'w').write('22')\n"
      "vx.shared_artifact_path('s.txt')\n"
      "vx.set_output('done', 1)\n"
      "vx.log('before')\n"
      "raise RuntimeError('broke')\n",
      [&](vx::ValueMap& m) { m.set("shared_artifact_dir", (dir_.path() / "shared").string()); });
  EXPECT_EQ(run.status, 1);
  ASSERT_TRUE(run.has_result);
  // The worker reports resolved paths, so the expected roots are resolved too; the temporary
  // directory may itself be reached through a link.
  const std::string root = fs::canonical(art()).string();
  // canonical throws for a path that does not exist. The test does not create this directory, so
  // the worker must have done it by now.
  const std::string shared = fs::canonical(dir_.path() / "shared").string();
  // a/b/one.txt was requested twice but is listed once, and the order is that of the first
  // requests.
  EXPECT_EQ(field(run.result, "artifact_paths"),
            vx::json::dump(Value::list({root + "/a/b/one.txt", root + "/two.txt"})));
  // s.txt is listed although the script never writes it: asking for a path is enough to record it.
  EXPECT_EQ(field(run.result, "shared_artifact_paths"), vx::json::dump(Value::list({shared + "/s.txt"})));
  EXPECT_EQ(field(run.result, "partial_outputs"), "{\"done\": 1}");
  EXPECT_EQ(field(run.result, "log"), "\"before\"");
  const std::string tb = run.result.as_map().find("traceback")->as_string();
  EXPECT_NE(tb.find("File \"<run-script>\", line 10"), std::string::npos) << tb;
  EXPECT_EQ(tb.back(), '\n');
  // The key order of the failure shape, no temporary file left behind.
  std::vector<std::string> keys;
  // Comparing vectors compares order as well, so a result with the same keys in another order
  // fails here.
  for (const auto& [k, v] : run.result.as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error_type", "error_message", "traceback", "log",
                                            "partial_outputs", "artifact_paths", "shared_artifact_paths"}));
  EXPECT_FALSE(fs::exists(art() / "result.json.tmp"));
}

}  // namespace
