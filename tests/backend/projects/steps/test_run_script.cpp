// The Run Script step: its stored form through the step registry, the
// model's bounds, validation, the input variables it reads, and runs with a
// real python3 child on a run record: outputs, streams, artifacts, the
// control file and each failure's message.
#include "backend/projects/steps/run_script.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "backend/projects/probe_step.hpp"
#include "backend/projects/steps/list.hpp"
#include "support/temp_dir.hpp"

namespace vx::projects {
namespace {

namespace fs = std::filesystem;
using test::FakeProject;
using test::TempDir;

Value parse(const std::string& text) { return json::parse(text); }

// A step of another kind makes the cast null. Throwing here ends the test with a clear message,
// where a returned null would be dereferenced by the callers, which use the pointer without
// checking it.
std::shared_ptr<RunScript> read_run_script(const std::string& text) {
  auto step = std::dynamic_pointer_cast<RunScript>(read_step(parse(text)));
  if (!step) throw RuntimeError("not read as a Run Script step");
  return step;
}

// Gives the variable a declared data type as well as a name, so that a test can hold the stored
// value against that type after a run. Without a third argument the value is an empty Value.
VariablePtr typed_variable(const std::string& name, const std::string& type, Value value = Value()) {
  VariableInit init;
  init.name = name;
  init.data_type = variable_type(type);
  init.value = std::move(value);
  return Variable::make(std::move(init));
}

// --- the stored form --------------------------------------------------------------------

TEST(RunScriptModel, ReadsAsItsKindAndWritesBackAsStored) {
  // The keys stand in the order in which to_value() writes them. The comparisons below are of
  // dumped text, so a moved, added or missing key fails the test just as a changed value does.
  const std::string stored =
      R"({"type_name": "Run Script", "id": "a1b2c3d4e5f6", "identifier": "Export", "description": "", )"
      R"("condition": {"expression_string": "", "validation_issues": []}, "enabled": true, )"
      R"("output_variables": [], "variables_used": [], "validation_issues": [], )"
      R"("script": "vx.set_output('n', 1)\n", "timeout_seconds": 120})";
  auto step = read_run_script(stored);
  EXPECT_EQ(step->script, "vx.set_output('n', 1)\n");
  EXPECT_EQ(step->timeout_seconds, 120);
  EXPECT_EQ(step->identifier, "Export");
  EXPECT_EQ(json::dump(step->to_value()), json::dump(parse(stored)));
  // A second trip through read_step feeds the step its own output, which shows that the written
  // form can be read again and no longer changes.
  EXPECT_EQ(json::dump(read_step(step->to_value())->to_value()), json::dump(parse(stored)));

  // Defaults: an empty script and a minute.
  auto bare = read_run_script(R"({"type_name": "Run Script", "identifier": "Bare"})");
  EXPECT_EQ(bare->script, "");
  EXPECT_EQ(bare->timeout_seconds, 60);

  EXPECT_TRUE(bare->advanced());
  EXPECT_EQ(bare->class_name(), "RunScript");
  EXPECT_EQ(bare->type_description(),
            "Run a custom Python script for bespoke processing or to write an artifact file (for example, a custom "
            "JSON export for a platform upload).");
  EXPECT_TRUE(find_step_class("Run Script")->advanced);
  EXPECT_TRUE(bare->connection_usage(false).empty());
}

// Both ends of a bound are inside it: 1 and 3600 seconds are accepted, 0 and 3601 refused, and a
// script of 200000 characters passes where one more fails. Each error is matched as a part of the
// message, since what() may hold more text around it.
TEST(RunScriptModel, BoundsOfScriptAndTimeLimit) {
  struct Case {
    std::string fields;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"("timeout_seconds": 1)", ""},
      {R"("timeout_seconds": 3600)", ""},
      {R"("timeout_seconds": 0)", "Input should be greater than or equal to 1"},
      {R"("timeout_seconds": 3601)", "Input should be less than or equal to 3600"},
      {R"("script": ")" + std::string(200000, 'x') + R"(")", ""},
      {R"("script": ")" + std::string(200001, 'x') + R"(")", "String should have at most 200000 characters"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, because the script cases would otherwise print some 200000 letters
    // with a failure.
    SCOPED_TRACE(c.fields.substr(0, 40));
    const std::string text = R"({"type_name": "Run Script", "identifier": "S", )" + c.fields + "}";
    if (c.error.empty()) {
      EXPECT_NO_THROW((void)read_run_script(text));
      continue;
    }
    try {
      (void)read_run_script(text);
      // Reached when the read did not throw. ADD_FAILURE records the failure without throwing, so
      // the handler below does not catch it; an exception of another type leaves the test and
      // fails it.
      ADD_FAILURE() << "accepted";
    } catch (const model::ModelValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // Characters, not bytes: 200,000 two-byte letters fit.
  std::string wide;
  // Two bytes make one letter here, so the script is 400000 bytes long, twice the limit if bytes
  // were counted, and exactly at the limit in characters.
  for (int i = 0; i < 200000; ++i) wide += "\xc3\xa9";
  EXPECT_NO_THROW((void)read_run_script(R"({"type_name": "Run Script", "identifier": "S", "script": ")" + wide + "\"}"));
}

// --- validation and variables used ---------------------------------------------------------

TEST(RunScriptValidation, Reasons) {
  struct Case {
    std::string script;
    std::vector<std::string> outputs;
    std::vector<std::string> reasons;
  };
  // The script's own reason comes first, then the names in their order. Each repeat after the
  // first use is reported, so three times "a" gives two reasons. Two empty names count as two
  // empty names and not as duplicates of each other.
  const std::vector<Case> cases = {
      {"vx.log(1)", {"a", "b"}, {}},
      {"", {}, {"Script is empty."}},
      {" \n\t\r\n ", {}, {"Script is empty."}},
      {"pass", {"a", "a", ""}, {"Duplicate output variable name: 'a'.", "Output variable names must be non-empty."}},
      {"pass", {"a", "a", "a"}, {"Duplicate output variable name: 'a'.", "Duplicate output variable name: 'a'."}},
      {"", {"", ""}, {"Script is empty.", "Output variable names must be non-empty.",
                      "Output variable names must be non-empty."}},
  };
  for (const auto& c : cases) {
    RunScript step;
    step.identifier = "S";
    step.script = c.script;
    for (const auto& name : c.outputs) step.output_variables.push_back(test::make_variable(name));
    SCOPED_TRACE(c.script);
    // The return value, the valid flag and the list of reasons have to agree: a step is valid
    // exactly when the list is empty, and the list must match in order and number.
    EXPECT_EQ(step.validate(), c.reasons.empty());
    EXPECT_EQ(step.valid, c.reasons.empty());
    EXPECT_EQ(step.invalid_reasons, c.reasons);
  }
}

TEST(RunScriptVariables, ScriptReferencesPickInputVariables) {
  RunScript step;
  const auto region = test::make_variable("region");
  const auto limit = test::make_variable("limit");
  const auto unused = test::make_variable("unused");
  *step.input_variables = {region, limit, unused};
  // The first two keys are plain literals that name input variables, so they are found.
  // 'not_a_variable' matches no variable, the joined key is not one literal, and get() is not a
  // subscript. "unused" is therefore left out, although the last two lines would look it up at run
  // time.
  step.script =
      "a = vx.inputs['region']\n"
      "b = vx.inputs[ \"limit\" ]\n"
      "c = vx.inputs['not_a_variable']\n"
      "d = vx.inputs['un' + 'used']\n"
      "e = vx.inputs.get('unused')\n";
  // Shared pointers compare by address, so the step has to hand back the very variables it was
  // given and not equal copies.
  EXPECT_EQ(step.uses_variables().items(), (std::vector<VariablePtr>{region, limit}));
  step.script = "print(1)";
  EXPECT_TRUE(step.uses_variables().empty());
}

// --- running ---------------------------------------------------------------------------------

class RunScriptExecution : public ::testing::Test {
 protected:
  // The project needs its path and its procedure before the run is created from them. The step
  // under test is a separate object, tied to the procedure's step by the id "s1".
  void SetUp() override {
    project_->path = dir_.path() / "Orders";
    project_->add_procedure("proc00000001", "Nightly", {{"s1", "Run Script", "Export", true}});
    run_ = Execution::create({.project = project_, .procedure_id = "proc00000001", .execution_name = "E1"});
    // Has to equal the id given to add_procedure, since record() looks the step's record up by id
    // and kind, and artifacts() uses the id as the folder name.
    step_->id = "s1";
    step_->identifier = "Export";
    step_->timeout_seconds = 30;
  }

  [[nodiscard]] StepExecutionPtr record() const { return run_->find_step_execution("s1", "Run Script"); }
  [[nodiscard]] fs::path artifacts() const { return fs::path(*run_->execution_path()) / "artifacts" / "s1"; }
  [[nodiscard]] std::vector<LogRow> log_rows() { return run_->get_logger().rows(LogLevel::DEBUG, std::nullopt, std::nullopt); }

  // validate() brings the step's verdict up to date with the new script before execute() relies on
  // it. Its result is dropped on purpose, so that an invalid script also gets as far as execute()
  // and its refusal can be tested.
  ValueMap run(const std::string& script) {
    step_->script = script;
    step_->validate();
    return step_->execute(*run_, nullptr);
  }

  TempDir dir_;
  std::shared_ptr<FakeProject> project_ = std::make_shared<FakeProject>();
  ExecutionPtr run_;
  std::shared_ptr<RunScript> step_ = std::make_shared<RunScript>();
};

// Two input variables are both called "region". The script sees one value for the name, that of
// the later variable, which is why "south" and not the first text comes back in the note.
TEST_F(RunScriptExecution, SuccessStoresOutputsRawAndRecordsArtifacts) {
  *step_->input_variables = {typed_variable("region", "string", Value("north \xc3\xa9")),
                             typed_variable("region", "string", Value("south")),
                             typed_variable("limit", "integer", Value(7))};
  // Kept in local pointers because the step writes the outputs into these same variables, whose
  // values are read after the run.
  const auto count = typed_variable("count", "integer", Value(1));
  const auto note = typed_variable("note", "string");
  step_->output_variables = {count, note};
  const ValueMap updates = run(
      "import json\n"
      "vx.set_output('count', 'twelve')\n"
      "vx.set_output('note', {'region': vx.inputs['region'], 'limit': vx.inputs['limit']})\n"
      "open(vx.artifact_path('export.json'), 'w').write('{}')\n"
      "open(vx.artifact_path('sub/data.csv'), 'w').write('a,b\\n')\n"
      "vx.artifact_path('never_written.txt')\n"
      "open(vx.shared_artifact_path('shared.txt'), 'w').write('xyz')\n"
      "vx.log('done')\n");

  // Outputs exactly as set: text in an integer variable, an object in a text one.
  EXPECT_EQ(count->value, Value("twelve"));
  EXPECT_EQ(json::dump(note->value), R"({"region": "south", "limit": 7})");
  // The returned map holds the two declared outputs under their names, with the same values as the
  // variables.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(*updates.find("count"), Value("twelve"));

  const auto r = record();
  EXPECT_EQ(r->error_message(), std::nullopt);
  EXPECT_EQ(r->progress(), Value(100));
  EXPECT_EQ(r->activity_message(), "Script completed.");
  // The script prints nothing, and a silent stream is recorded as no value, not as an empty
  // string. The text given to vx.log is kept apart from both streams.
  EXPECT_EQ(r->script_stdout(), std::nullopt);
  EXPECT_EQ(r->script_stderr(), std::nullopt);
  EXPECT_EQ(r->script_log(), "done");
  // The names are relative to the step's folder and the sizes are in bytes: '{}' is 2 and 'a,b'
  // with its newline is 4. never_written.txt is missing because asking for a path creates no file,
  // and shared files have a list of their own.
  EXPECT_EQ(r->artifact_files(), (std::vector<ArtifactFile>{{"export.json", 2}, {"sub/data.csv", 4}}));
  EXPECT_EQ(run_->shared_artifact_files(), (std::vector<ArtifactFile>{{"shared.txt", 3}}));

  // The control file is removed after a success, while a failed run keeps it, as the failure cases
  // below check. The result file stays.
  EXPECT_FALSE(fs::exists(artifacts() / "control.json"));
  EXPECT_TRUE(fs::exists(artifacts() / "result.json"));
}

TEST_F(RunScriptExecution, OutputsWithoutAVariableAreDroppedAndNoOutputsGiveAnEmptyMap) {
  // The step declares no output variables, so a name the script sets on its own has nowhere to go
  // and is not an error.
  const ValueMap updates = run("print('hello')\nvx.set_output('anything', 1)\n");
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(record()->script_stdout(), "hello\n");
  EXPECT_EQ(record()->error_message(), std::nullopt);
}

TEST_F(RunScriptExecution, FailuresSetTheErrorMessage) {
  struct Case {
    std::string script;
    std::int64_t timeout_seconds;
    std::string error_message;
    bool traceback_logged;
    bool reported;  // the worker wrote a result: its log and the flushed output are kept
  };
  // A Python exception is recorded as its type and text, and one without text gets "Script
  // failed." as its reason. The "pass" case fails through the line put before each script: it sets
  // "total" but not "other", which is declared too.
  const std::vector<Case> cases = {
      {"raise RuntimeError('boom')", 30, "RuntimeError: boom", true, true},
      {"pass", 30,
       "RuntimeError: Script did not set declared output(s): ['other']. Call vx.set_output(name, value) for each "
       "declared output.",
       true, true},
      {"raise KeyError('x')", 30, "KeyError: 'x'", true, true},
      {"raise RuntimeError()", 30, "RuntimeError: Script failed.", true, true},
      // os._exit drops what print() left in its buffer.
      {"import os\nos._exit(5)", 30, "WorkerError: Script subprocess did not produce a result file. Exit code: 5.",
       false, false},
      {"import time\ntime.sleep(30)", 1, "TimeoutError: Script timed out after 1 seconds.", false, false},
  };
  const auto total = typed_variable("total", "integer", Value(3));
  step_->output_variables = {total, typed_variable("other", "string")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    step_->timeout_seconds = c.timeout_seconds;
    // The cases share one run and one log. Counting the rows first keeps a traceback logged by an
    // earlier case from being taken for this one's.
    const std::size_t logged_before = log_rows().size();
    // Each script sets "total" to 9 before it fails. The empty map and the unchanged 3 show that
    // outputs are applied as a whole after a success, not one by one as they are set.
    const ValueMap updates = run("print('before')\nvx.set_output('total', 9)\nvx.log('a line')\n" + c.script);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(total->value, Value(3));  // the old value stays
    const auto r = record();
    EXPECT_EQ(r->error_message(), c.error_message);
    // Progress and activity stay at what was set when the script was started; 100 and "Script
    // completed." belong to a success.
    EXPECT_EQ(r->progress(), Value(10));
    EXPECT_EQ(r->activity_message(), "Running script...");
    EXPECT_TRUE(fs::exists(artifacts() / "control.json"));

    const auto rows = log_rows();
    ASSERT_GT(rows.size(), logged_before);
    EXPECT_EQ(rows.back().log_level, "ERROR");
    // The error is the last row written, so a traceback, logged at INFO, comes before it.
    EXPECT_EQ(rows.back().message, c.error_message);
    bool traceback = false;
    for (std::size_t i = logged_before; i < rows.size(); ++i) {
      traceback = traceback || (rows[i].log_level == "INFO" && rows[i].message.value_or("").starts_with("Traceback"));
    }
    EXPECT_EQ(traceback, c.traceback_logged);
    // print() to a pipe is buffered, and lines from vx.log travel in the result file. A child that
    // is killed or leaves through os._exit delivers neither, so both are recorded as no value.
    EXPECT_EQ(r->script_stdout(), c.reported ? std::optional<std::string>("before\n") : std::nullopt);
    EXPECT_EQ(r->script_log(), c.reported ? std::optional<std::string>("a line") : std::nullopt);
  }
}

TEST_F(RunScriptExecution, FilesWrittenBeforeAFailureAreStillRecorded) {
  (void)run(
      "open(vx.artifact_path('early.txt'), 'w').write('12345')\n"
      "open(vx.shared_artifact_path('s.txt'), 'w').write('1')\n"
      "raise ValueError('late')\n");
  // A raised exception still lets the worker write its result with the paths handed out so far,
  // and the files are recorded from there even though the step failed.
  EXPECT_EQ(record()->error_message(), "ValueError: late");
  EXPECT_EQ(record()->artifact_files(), (std::vector<ArtifactFile>{{"early.txt", 5}}));
  EXPECT_EQ(run_->shared_artifact_files(), (std::vector<ArtifactFile>{{"s.txt", 1}}));
}

TEST_F(RunScriptExecution, ForgedResultPathsOutsideTheFoldersAreSkipped) {
  // The script rewrites the result the worker is about to write: its
  // paths are not to be trusted.
  const fs::path outside = dir_.path() / "secret.txt";
  // The file really exists, so it is left out because of where it lies and not because it is
  // missing.
  test::write_file(outside, "secret");
  (void)run(
      "import json, os, sys\n"
      "real = open(vx.artifact_path('real.txt'), 'w'); real.write('ok'); real.close()\n"
      "worker = sys.modules['__main__']\n"
      "orig = worker._write_result\n"
      "def forged(path, payload):\n"
      "    payload['artifact_paths'] = payload['artifact_paths'] + [" + json::dump(Value(outside.string())) + "]\n"
      "    payload['shared_artifact_paths'] = [" + json::dump(Value(outside.string())) + "]\n"
      "    orig(path, payload)\n"
      "worker._write_result = forged\n");
  // The script runs inside the worker's process, so replacing the function in __main__ changes
  // what the worker writes afterwards. A skipped path does not fail the step, and the genuine file
  // next to it in the list is still recorded.
  EXPECT_EQ(record()->error_message(), std::nullopt);
  EXPECT_EQ(record()->artifact_files(), (std::vector<ArtifactFile>{{"real.txt", 2}}));
  EXPECT_TRUE(run_->shared_artifact_files().empty());
  int warnings = 0;
  for (const auto& row : run_->get_logger().rows(LogLevel::WARNING)) {
    warnings += row.message.value_or("") == "Skipping artifact outside its artifact folder: '" + outside.string() + "'";
  }
  // The same path is put in both lists, and each list is checked by itself: one warning for the
  // artifacts and one for the shared artifacts.
  EXPECT_EQ(warnings, 2);
}

TEST_F(RunScriptExecution, RunnerErrorsAreRecordedAsFailedToRun) {
  // A folder where the control file goes: it cannot be written.
  fs::create_directories(artifacts() / "control.json");
  const ValueMap updates = run("pass");
  EXPECT_TRUE(updates.empty());
  const auto message = record()->error_message();
  ASSERT_TRUE(message.has_value());
  // Errno 21 is EISDIR. The check is of the start alone, because the path that follows depends on
  // the temporary folder. The prefix tells a runner's error from one raised by the script, which
  // begins with the exception's type.
  EXPECT_TRUE(message->starts_with("Failed to run script: [Errno 21] Is a directory: ")) << *message;
  const auto rows = log_rows();
  // The last two rows are read by index below, so a shorter log has to end the test here.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.back().log_level, "ERROR");
  EXPECT_EQ(rows.back().message, *message);
  EXPECT_EQ(rows[rows.size() - 2].log_level, "INFO");  // where it happened
}

TEST_F(RunScriptExecution, StopDuringTheScriptEndsTheWaitPromptly) {
  // Limit and sleep are both ten minutes, so an end within 60 seconds can come from the stop
  // alone.
  step_->timeout_seconds = 600;
  // execute() blocks this thread, so the flag has to be set from another one. The delay gives the
  // child time to start, which puts the stop in the middle of the script.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run_->set_stop_flag();
  });
  const auto start = std::chrono::steady_clock::now();
  const ValueMap updates = run("import time\ntime.sleep(600)\n");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(updates.empty());
  // The step takes the stop as its own failure and returns an empty map; the exception does not
  // leave execute().
  EXPECT_EQ(record()->error_message(), "Failed to run script: Execution stopped by user.");
}

TEST_F(RunScriptExecution, InvalidStepIsRefusedBeforeAnythingRuns) {
  try {
    (void)run(" ");
    ADD_FAILURE() << "ran";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot execute invalid step:\nScript is empty.");
  }
  // The control file is written before the child starts and kept when a run fails, so its absence
  // shows that the runner was not reached.
  EXPECT_FALSE(fs::exists(artifacts() / "control.json"));
}

}  // namespace
}  // namespace vx::projects
