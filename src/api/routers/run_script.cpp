#include "api/routers/run_script.hpp"
#include "api/http/route_doc.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "api/http/model_body.hpp"
#include "api/schemas/run_script.hpp"
#include "backend/core/errors.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/script_runner.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::api {
namespace fs = std::filesystem;
namespace py = pybind11;
using namespace schemas;

namespace {

std::optional<std::int64_t> int_attr(const py::object& o, const char* name) {
  if (!py::hasattr(o, name)) return std::nullopt;
  py::object v = o.attr(name);
  if (v.is_none()) return std::nullopt;
  return v.cast<std::int64_t>();
}

// What the parser's MemoryError says where it says nothing (the interpreter
// raises it bare when the text nests past the parser's own stack).
constexpr const char* TOO_DEEP_TO_PARSE = "source nested too deeply to parse";

// Parses the body as a module with the interpreter the scripts run on;
// nothing of it is compiled further or run. Only the first syntax error
// is reported. Text nested deeper than the parser goes ("-" * 10000 + "1",
// a chain of 100,000 additions) is refused by the parser itself, with a
// RecursionError or, past its own stack, a MemoryError: that is a finding
// about the text as a syntax error is, without a position.
ValidateScriptResponse check_syntax(const std::string& script) {
  ValidateScriptResponse out;
  if (script.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return out;
  std::string failure;
  {
    python::Gil gil;
    try {
      py::module_::import("ast").attr("parse")(py::str(script.data(), script.size()));
      return out;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_RecursionError) || e.matches(PyExc_MemoryError)) {
        ValidateScriptIssue issue;
        issue.message = py::str(e.value()).cast<std::string>();
        if (issue.message.empty()) issue.message = TOO_DEEP_TO_PARSE;
        out.errors.push_back(std::move(issue));
        return out;
      }
      if (!e.matches(PyExc_SyntaxError)) {
        failure = e.what();
      } else {
        const py::object error = e.value();
        ValidateScriptIssue issue;
        issue.line = int_attr(error, "lineno");
        issue.col = int_attr(error, "offset");
        py::object msg = py::none();
        if (py::hasattr(error, "msg")) msg = error.attr("msg");
        issue.message = msg.is_none() ? "" : py::str(msg).cast<std::string>();
        if (issue.message.empty()) issue.message = py::str(error).cast<std::string>();
        out.errors.push_back(std::move(issue));
        return out;
      }
    }
  }
  throw RuntimeError(failure);
}

// A fresh "vx-script-test-XXXXXX" folder in the temporary location, removed
// with everything in it when the request ends.
class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (fs::temp_directory_path() / "vx-script-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw OSError("Could not create a temporary folder for the test run");
    path_ = pattern;
  }
  ~TestFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TestScriptResponse test_run(const TestScriptRequest& req) {
  TestFolder folder;
  Value resolved = Value::map();
  std::vector<std::string> input_errors;
  for (const auto& [name, input] : req.inputs) {
    try {
      resolved.as_map().set(Value(name), input.fetch({}));
    } catch (const std::exception& e) {
      input_errors.push_back("Input '" + name + "': " + e.what());
    }
  }
  TestScriptResponse out;
  if (!input_errors.empty()) {
    out.error_type = "InputResolutionError";
    std::string message = "Could not resolve test inputs:";
    for (const auto& text : input_errors) message += "\n" + text;
    out.error_message = std::move(message);
    return out;
  }
  projects::steps::ScriptRunArgs args;
  args.script = req.script;
  args.inputs = resolved;
  args.declared_outputs = req.declared_outputs;
  args.artifact_dir = folder.path();
  args.timeout_seconds = static_cast<int>(req.timeout_seconds);
  args.step_identifier = "<test>";
  projects::steps::ScriptRunResult result = projects::steps::run_script_subprocess(args);

  std::vector<std::string> first = result.artifact_paths;
  if (first.size() > TEST_ARTIFACT_LIST_LIMIT) first.resize(TEST_ARTIFACT_LIST_LIMIT);
  for (const auto& file : projects::steps::artifact_files_in(folder.path(), first)) {
    out.artifacts.push_back({file.name, file.size_bytes});
  }
  out.ok = result.ok;
  out.outputs = result.outputs;
  out.log = result.log;
  out.stdout_text = result.stdout_text;
  out.stderr_text = result.stderr_text;
  out.timeout = result.timeout;
  out.error_type = result.error_type;
  out.error_message = result.error_message;
  out.traceback = result.traceback;
  return out;
}

}  // namespace

http::Router run_script_router() {
  http::Router router("/run-script", "run-script");

  router.post("/validate", [](http::Request& req) {
    const auto body =
        http::read_body_with(req, [](const Value& b) { return model::from_value<ValidateScriptRequest>(b); });
    return http::Response::json(model::to_value(check_syntax(body.script)));
  }, {.summary = "Check a Run Script body's Python syntax without running it.",
.body = http::model_of<ValidateScriptRequest>,
.answer = http::model_of<ValidateScriptResponse>});

  router.post("/test", [](http::Request& req) {
    const auto body = http::read_body_with(req, [](const Value& b) { return model::from_value<TestScriptRequest>(b); });
    return http::Response::json(model::to_value(test_run(body)));
  }, {.summary = "Run a Run Script body once with test inputs.",
.body = http::model_of<TestScriptRequest>,
.answer = http::model_of<TestScriptResponse>});

  return router;
}

}  // namespace vx::api
