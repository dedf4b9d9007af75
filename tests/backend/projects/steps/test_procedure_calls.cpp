// Call Procedure and Iterate steps running real child runs in-process: the
// target procedures are made of Assign Variables steps (and probe steps
// where a test must look inside a child run).
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/run_support.hpp"
#include "backend/projects/steps/call_procedure.hpp"
#include "backend/projects/steps/iterate.hpp"

namespace {

using vx::Value;
using vx::ValueMap;
using vx::projects::CallProcedure;
using vx::projects::Execution;
using vx::projects::ExecutionPtr;
using vx::projects::ExecutionStatus;
using vx::projects::Iterate;
using vx::projects::Procedure;
using vx::projects::StepExecutionPtr;
using vx::test::ProbeStep;
using vx::test::RunProject;

// Child doubles its input n (default 1); Echo returns its input v as given;
// Broken fails in its only step; Self calls itself.
constexpr const char* kTargets = R"(
  {"id": "child", "name": "Child",
   "variables": [{"id": "c-n", "name": "n", "data_type": {"name": "integer"}, "default": 1}],
   "return_variable": {"id": "c-out", "name": "out", "data_type": {"name": "other"}},
   "steps": [{"type_name": "Assign Variables", "identifier": "Double", "output_variables": [
       {"id": "c-out", "name": "out", "data_type": {"name": "other"}, "calculation": "n * 2"}]}]},
  {"id": "echo", "name": "Echo",
   "variables": [{"id": "e-v", "name": "v", "data_type": {"name": "other"}, "default": "unset"}],
   "return_variable": {"id": "e-v", "name": "v", "data_type": {"name": "other"}}},
  {"id": "broken", "name": "Broken",
   "variables": [{"id": "b-n", "name": "n", "data_type": {"name": "integer"}}],
   "steps": [{"type_name": "Assign Variables", "identifier": "Break",
              "variable_assignments": {"n": {"assignment": "undefined_name + 1"}}}]},
  {"id": "self", "name": "Self",
   "steps": [{"type_name": "Call Procedure", "identifier": "Again", "target_procedure_id": "Self"}]})";

// Main's variables: x (integer), nothing (no value), items (any value).
std::string main_with(const std::string& steps_json) {
  // Main comes first and the shared targets follow, so "main" and "self" can be run from the same
  // project. An empty `steps_json` gives an empty step list, which is still valid JSON; several
  // steps are passed as objects separated by commas. The text ends in the array's bracket, and
  // make_loop relies on that when it takes the last character off.
  return R"([{"id": "main", "name": "Main", "variables": [
      {"id": "m-x", "name": "x", "data_type": {"name": "integer"}, "default": 4},
      {"id": "m-nothing", "name": "nothing", "data_type": {"name": "other"}},
      {"id": "m-items", "name": "items", "data_type": {"name": "other"}}],
      "steps": [)" + steps_json + "]}, " + kTargets + "]";
}

// The lines of `all` that start with one of `prefixes`, in order.
std::vector<std::string> lines_starting(const std::vector<std::string>& all, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& line : all) {
    for (const auto& p : prefixes) {
      // rfind with position 0 can match just at the start of the line, so it works as a prefix
      // test without searching the rest.
      if (line.rfind(p, 0) == 0) {
        out.push_back(line);
        // Without the break, a line that matches two prefixes would be listed twice.
        break;
      }
    }
  }
  return out;
}

// Fixture for runs of Main. A test calls make() first, then run_step() or project->run(); both
// paths store the new run in `run`, which record() and log() read. They therefore show the latest
// run, not the ones before it.
class ProcedureCalls : public ::testing::Test {
 protected:
  // Assignments and calculations in the procedures, such as "x + 1", are evaluated as formulas, so
  // the formula expressions have to be installed before a step runs. TearDown takes the factory
  // out again so that it does not carry over into other tests.
  void SetUp() override { vx::formula::install_formula_expressions(); }
  void TearDown() override { vx::projects::install_expression_factory(nullptr); }

  // A project whose Main holds `steps_json`; its run record is made.
  void make(const std::string& steps_json) {
    project = std::make_unique<RunProject>(main_with(steps_json));
  }
  std::shared_ptr<Procedure> main() const { return project->procedure("main"); }
  // Runs Main's step `index` alone (its inputs: Main's variables with `items`).
  ValueMap run_step(std::size_t index, const Value& items = Value()) {
    // A new run for each call gives the step fresh records and a fresh log. Error messages and
    // lines of an earlier run_step cannot satisfy the checks of a later one.
    run = project->run();
    auto step = main()->steps.at(index);
    *step->input_variables = *main()->variables;
    // Assigned on each call, also when `items` is left at its default: this clears a list set by
    // an earlier run_step, which the tests of "no value" depend on.
    main()->get_variable("items")->value = items;
    // The step is executed directly, so neighbouring steps do not run. Tests that check the final
    // status or the skipped steps use run->execute() instead.
    return step->execute(*run, nullptr);
  }
  // Records are found by the step's position in the procedure, not by order of execution: after
  // run_step(1) the record is at index 1, although step 0 never ran.
  StepExecutionPtr record(std::size_t index = 0) const { return run->step_executions().at(index); }
  std::vector<std::string> log(vx::LogLevel level = vx::LogLevel::INFO) const {
    return RunProject::messages(*run, level);
  }

  std::unique_ptr<RunProject> project;
  // Declared after `project`, so it is destroyed before it: the run is let go while its project
  // still exists.
  ExecutionPtr run;
};

// ---- Call Procedure ---------------------------------------------------------------------------

TEST_F(ProcedureCalls, CallRunsTheTargetAndKeepsTheResult) {
  // The first and third steps name their target "Child" and the second uses the id "child"; both
  // find the same procedure. The third passes 0, which must give 0 * 2 = 0; were 0 treated as
  // missing, the default 1 would give 2.
  make(R"({"type_name": "Call Procedure", "identifier": "Call", "target_procedure_id": "Child",
           "procedure_inputs": {"n": {"assignment": "x + 1"}},
           "output_variables": [{"id": "r1", "name": "result", "data_type": {"name": "integer"}},
                                {"id": "r2", "name": "second", "data_type": {"name": "integer"}}]},
          {"type_name": "Call Procedure", "identifier": "Default", "target_procedure_id": "child",
           "procedure_inputs": {"n": {"assignment": "nothing"}}},
          {"type_name": "Call Procedure", "identifier": "Zero", "target_procedure_id": "Child",
           "procedure_inputs": {"n": {"value": 0}},
           "output_variables": [{"id": "r3", "name": "zero", "data_type": {"name": "integer"}}]})");
  // x has the default 4, so n becomes 4 + 1 = 5 and the child returns 5 * 2 = 10.
  const ValueMap out = run_step(0);
  // One entry, although the step declares two output variables: the second gets neither an entry
  // here nor a value below.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out.find("result"), Value(10));
  const auto step = main()->steps[0];
  EXPECT_EQ(step->output_variables[0]->value, Value(10));
  EXPECT_EQ(step->output_variables[1]->value, Value());  // only the first output variable
  EXPECT_EQ(record()->progress(), Value(100));
  EXPECT_EQ(record()->activity_message(), "Executing procedure 'Child'...");
  // The record joins both messages with a line break and ends the second with a full stop. The log
  // line for the same assignment, checked below, has no full stop.
  EXPECT_EQ(record()->progress_message(),
            "Completed execution of procedure 'Child'.\nAssigned new variable 'result' the result value '10'.");
  EXPECT_EQ(record()->error_message(), std::nullopt);
  // The child writes to the run's log, between the call's own lines.
  EXPECT_EQ(lines_starting(log(), {"Executing", "New variable", "Assigned"}),
            (std::vector<std::string>{"Executing step 'Call'", "Executing procedure 'Child'...",
                                      "Executing step 'Double'", "New variable 'out' created with value: '10'.",
                                      "Assigned new variable 'result' the result value '10'"}));

  // An input that fetches null is left out: the target keeps its default.
  // Without an output variable the result is dropped.
  EXPECT_TRUE(run_step(1).empty());
  // `nothing` is null, so n stays at its default 1 and the child computes 1 * 2 = 2. With no
  // output variable to hold the result, the child's log line is where the 2 can be seen.
  EXPECT_EQ(record(1)->progress_message(), "Completed execution of procedure 'Child'.");
  const auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "New variable 'out' created with value: '2'."), lines.end());
  // A constant 0 is passed.
  EXPECT_EQ(*run_step(2).find("zero"), Value(0));
}

TEST_F(ProcedureCalls, CallReturnsTheResultAsReturnedAndCutsItsText) {
  // Echo's v has the type "other", so the text "7" passes through the target unchanged and it is
  // the caller's integer variable that turns it into the number 7.
  make(R"({"type_name": "Call Procedure", "identifier": "Typed", "target_procedure_id": "Echo",
           "procedure_inputs": {"v": {"value": "7"}},
           "output_variables": [{"id": "r1", "name": "result", "data_type": {"name": "integer"}}]},
          {"type_name": "Call Procedure", "identifier": "Long", "target_procedure_id": "Echo",
           "procedure_inputs": {"v": {"assignment": "items"}},
           "output_variables": [{"id": "r2", "name": "text", "data_type": {"name": "string"}}]})");
  // The variable stores the decoded form; the map holds what the target returned.
  const ValueMap out = run_step(0);
  EXPECT_EQ(*out.find("result"), Value("7"));
  EXPECT_EQ(main()->steps[0]->output_variables[0]->value, Value(7));

  // The two lengths on either side of the limit: 100 characters are shown whole, 101 are cut to
  // 100 and followed by "...".
  for (const std::size_t n : {100, 101}) {
    std::string text;
    // "ü" takes two bytes in UTF-8, so 100 of them are 200 bytes. This shows that the limit counts
    // characters: a limit of 100 bytes would already cut the text after 50.
    for (std::size_t i = 0; i < n; ++i) text += "ü";
    (void)run_step(1, Value(text));
    std::string shown;
    for (std::size_t i = 0; i < 100; ++i) shown += "ü";
    if (n > 100) shown += "...";
    EXPECT_EQ(record(1)->progress_message(), "Completed execution of procedure 'Echo'.\nAssigned new variable 'text' "
                                             "the result value '" + shown + "'.");
  }
}

TEST_F(ProcedureCalls, CallFailures) {
  // The four calls fail at different points: while evaluating an input, inside the child run,
  // while looking up the target, and while storing the input in the target's variable.
  make(R"({"type_name": "Call Procedure", "identifier": "Bad input", "target_procedure_id": "Child",
           "procedure_inputs": {"n": {"assignment": "1 / 0"}}},
          {"type_name": "Call Procedure", "identifier": "Broken", "target_procedure_id": "Broken"},
          {"type_name": "Call Procedure", "identifier": "Gone", "target_procedure_id": "Gone"},
          {"type_name": "Call Procedure", "identifier": "Refused", "target_procedure_id": "Child",
           "procedure_inputs": {"n": {"value": "many"}}})");
  struct Case {
    std::size_t step;
    // The message without a prefix, as the run reports it. The step's record puts "Error calling
    // sub-procedure: " before it.
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, "division by zero"},
      // The target's own step failed: the call fails too, with its message.
      {1, "Error evaluating expression 'undefined_name + 1' - could not parse value 'undefined_name'."},
      {2, "No procedure exists with id or name 'Gone'."},
      {3, "invalid literal for int() with base 10: 'many'"},  // the target's variable refuses it
  };
  for (const auto& c : cases) {
    // A failed call returns an empty map. This differs from Iterate, which returns an entry
    // holding none when it fails.
    EXPECT_TRUE(run_step(c.step).empty()) << c.message;
    EXPECT_EQ(record(c.step)->error_message(), "Error calling sub-procedure: " + c.message);
    EXPECT_EQ(run->error_message(), c.message);
    // Progress stays at 5 for all four cases, including the one where the child run had already
    // begun.
    EXPECT_EQ(record(c.step)->progress(), Value(5));
    const auto lines = log();
    // The next line indexes size() - 2. The sizes are unsigned, so with fewer than two lines the
    // subtraction would wrap round to a huge index; the assertion ends the test first.
    ASSERT_GE(lines.size(), 2u);
    // The traceback is one log entry of several lines, so its beginning is compared. It stands
    // just before the last entry of the log.
    EXPECT_EQ(lines[lines.size() - 2].rfind("Traceback (most recent call last):", 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(log(vx::LogLevel::ERROR).back(), "Error calling sub-procedure: " + c.message);
  }
}

TEST_F(ProcedureCalls, FailedCallFailsTheRun) {
  make(R"({"type_name": "Call Procedure", "identifier": "Call broken", "target_procedure_id": "Broken"},
          {"type_name": "Assign Variables", "identifier": "Never",
           "variable_assignments": {"x": {"value": 1}}})");
  run = project->run();
  ValueMap values;
  // Unlike run_step, this goes through the run's own handling of a failed step, which sets the
  // status and keeps the later steps from running.
  run->execute(&values);  // the whole run, to its final status
  EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
  const std::string broken = "Error evaluating expression 'undefined_name + 1' - could not parse value 'undefined_name'.";
  EXPECT_EQ(run->error_message(), broken);
  EXPECT_EQ(record(0)->error_message(), "Error calling sub-procedure: " + broken);
  // Progress 0 means that the step was never started, although its record exists.
  EXPECT_EQ(record(1)->progress(), Value(0));
  const auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stopping execution due to error in step 'Call broken'."),
            lines.end());
}

TEST_F(ProcedureCalls, AStopDuringTheCallFailsTheStepAndCancelsTheRun) {
  make(R"({"type_name": "Call Procedure", "identifier": "Call", "target_procedure_id": "Child",
           "output_variables": [{"id": "r1", "name": "result", "data_type": {"name": "integer"}}]},
          {"type_name": "Assign Variables", "identifier": "After", "variable_assignments": {"x": {"value": 1}}})");
  // The user stops the run while the child's first step runs; its second
  // step never starts.
  auto child = project->procedure("child");
  auto stopper = ProbeStep::make("Stopper");
  stopper->procedure = child.get();
  // Inserted at the front so that the stop comes before "Double". Its `procedure` pointer is set
  // by hand above because the step does not come from the project's JSON.
  child->steps.insert(child->steps.begin(), stopper);
  stopper->action = [](ProbeStep&, Execution& running, const vx::projects::ConnectionThreads*) {
    // `running` is the child's run and its parent is Main's run, so the stop is given to the
    // caller. The child must notice it too, or "Double" would still start.
    running.parent()->stop();
    return ValueMap{};
  };
  run = project->run();
  ValueMap values;
  run->execute(&values);
  EXPECT_EQ(record(0)->error_message(), "Error calling sub-procedure: Execution stopped by user.");
  // The child was cut short before it had a result, so the call's output variable must not appear
  // among the values.
  EXPECT_FALSE(values.find("result"));
  EXPECT_EQ(record(1)->progress(), Value(0));
  // Cancelled by the user, not failed by the step.
  EXPECT_EQ(run->status(), ExecutionStatus::CANCELLED);
  const auto lines = log();
  // A stopped call puts an error on its record just as a failed one does. The missing log line
  // shows that the run tells the two apart and does not report the stop as a failure of the step.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Stopping execution due to error in step 'Call'."), lines.end());
  EXPECT_EQ(lines_starting(lines, {"Executing step"}),
            (std::vector<std::string>{"Executing step 'Call'", "Executing step 'Stopper'"}));
}

TEST_F(ProcedureCalls, AProcedureCallingItselfStopsAtTheNestingLimit) {
  // Main needs no steps here, since the run is started on Self.
  make("");
  // In series, and with every call on a step-group thread of its own.
  for (const bool threads : {false, true}) {
    // Both modes must end at the same depth with the same messages, so the nesting has to be
    // counted across threads as well.
    project->procedure("self")->execution_settings->step_multithreading = threads;
    run = project->run("self");
    ValueMap values;
    (void)project->procedure("self")->execute(*run, &values, true);
    const std::string limit = "Procedure 'Self' cannot run: sub-procedures nest at most 64 deep.";
    EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
    EXPECT_EQ(run->error_message(), limit);
    // The prefix appears once, although the error came up through 64 nested calls: each level
    // hands on the bare message and adds the prefix just to its own record.
    EXPECT_EQ(record()->error_message(), "Error calling sub-procedure: " + limit);
    const auto starts = lines_starting(log(), {"Executing procedure 'Self'"});
    // A call logs its start before the target is refused. The top run and the 64 nested runs each
    // log one, which makes 65; the call made by the deepest run is the one refused. All these
    // lines reach the top run's log.
    EXPECT_EQ(starts.size(), 65u);  // the top run's call and 64 nested ones
  }
}

// ---- Iterate -------------------------------------------------------------------------------------

// Collect returns its input v; a probe step in it notes what the calling
// Iterate step's record shows while each child runs.
struct Seen {
  // The three lists grow together, so index i in each belongs to the i-th child run since `seen`
  // was last cleared.
  std::vector<Value> progress;
  std::vector<std::string> activity;
  std::vector<Value> v;
};

// Adds the procedure Collect and its probe to the fixture. Tests call make_loop() in place of
// make(); run_step, record and log work as before.
class IterateRuns : public ProcedureCalls {
 protected:
  void make_loop(const std::string& iterate_json, const std::string& extra_procedures = "") {
    std::string procedures = main_with(iterate_json);
    // Reopens the array so that Collect and `extra_procedures` can be appended before it is closed
    // again. `extra_procedures` has to begin with a comma, as it follows Collect's object
    // directly.
    procedures.pop_back();  // the closing bracket
    procedures += R"(, {"id": "collect", "name": "Collect",
        "variables": [{"id": "k-v", "name": "v", "data_type": {"name": "other"}, "default": "default"}],
        "return_variable": {"id": "k-v", "name": "v", "data_type": {"name": "other"}}})";
    project = std::make_unique<RunProject>(procedures + extra_procedures + "]");
    auto collect = project->procedure("collect");
    peek = ProbeStep::make("Peek");
    peek->procedure = collect.get();
    collect->add_step(peek, false);
    // The action captures the fixture, not copies of its members, so a test may clear `seen` or
    // set `on_peek` after make_loop and the next child run uses the new state.
    peek->action = [this](ProbeStep& self, Execution& child, const vx::projects::ConnectionThreads*) {
      // Reads the caller's record at index 0, so the notes are about the Iterate step only if it
      // is Main's first step.
      const StepExecutionPtr calling = child.parent()->step_executions().at(0);
      seen.progress.push_back(calling->progress());
      seen.activity.push_back(calling->activity_message());
      seen.v.push_back(self.find_variable("v")->value);
      // Called after the values are noted, so `seen.v.size()` already counts the current child. An
      // empty function is skipped.
      if (on_peek) on_peek(child);
      return ValueMap{};
    };
  }

  std::shared_ptr<ProbeStep> peek;
  Seen seen;
  std::function<void(Execution&)> on_peek;
};

// The loop variable is given by its id, "m-items", while the input expression reads the current
// item under the name loop_value.
constexpr const char* kLoop = R"({"type_name": "Iterate", "identifier": "Loop", "target_procedure_id": "Collect",
    "loop_variable_id": "m-items", "procedure_inputs": {"v": {"assignment": "loop_value"}},
    "output_variables": [{"id": "r", "name": "results", "data_type": {"name": "list"}}]})";

TEST_F(IterateRuns, ThreeItems) {
  make_loop(kLoop);
  // Text, a number and a nested list: Collect returns its input as given, so the result must equal
  // the input item by item, with the inner list kept as one item.
  const ValueMap out = run_step(0, Value::list({Value("a"), Value(2), Value::list({Value(1)})}));
  const Value expected = Value::list({Value("a"), Value(2), Value::list({Value(1)})});
  EXPECT_EQ(*out.find("results"), expected);
  EXPECT_EQ(main()->steps[0]->output_variables[0]->value, expected);
  // Progress after each child run: 5, 35, 65 (seen by the next one), then 95.
  EXPECT_EQ(seen.progress, (std::vector<Value>{Value(5), Value(5.0), Value(35.0)}));
  // The values fit 5 + 90 * i / 3 with i counted from 0: 5 after the first child, 35 after the
  // second, 65 after the third. So the first child to finish does not move the number, and the
  // step ends at 95, not at 100.
  EXPECT_EQ(record()->progress(), Value(95));
  // The activity message counts finished iterations and starts at 0/3; the log lines below count
  // the current one and start at 1/3.
  EXPECT_EQ(seen.activity, (std::vector<std::string>{"Executing procedure 'Collect' 0/3 with iteration value a...",
                                                      "Executing procedure 'Collect' 1/3 with iteration value 2...",
                                                      "Executing procedure 'Collect' 2/3 with iteration value [1]..."}));
  EXPECT_EQ(lines_starting(log(), {"Executing procedure", "Completed", "Set new"}),
            (std::vector<std::string>{
                "Executing procedure 'Collect' 1/3 with iteration value a...",
                "Executing procedure 'Collect' 2/3 with iteration value 2...",
                "Executing procedure 'Collect' 3/3 with iteration value [1]...",
                "Completed 3 iterations of procedure 'Collect'.",
                "Set new variable 'results' to the result list '['a', 2, [1]]', with a total of 3 items."}));
  EXPECT_EQ(record()->progress_message(),
            "Completed 3 iterations of procedure 'Collect'.\n"
            "Set new variable 'results' to the result list '['a', 2, [1]]', with a total of 3 items.");
}

TEST_F(IterateRuns, ItemsTuplesAndWhatIsNotAList) {
  make_loop(kLoop);
  // A tuple is a list; none and "" leave the input out (its default comes in).
  const ValueMap out = run_step(0, Value::list({Value(), Value(""), Value(3)}, vx::SeqKind::Tuple));
  EXPECT_EQ(seen.v, (std::vector<Value>{Value("default"), Value("default"), Value(3)}));
  EXPECT_EQ(*out.find("results"), Value::list({Value("default"), Value("default"), Value(3)}));

  // No value: no child run, an empty list.
  seen = {};
  EXPECT_EQ(*run_step(0).find("results"), Value::list());
  EXPECT_TRUE(seen.v.empty());
  EXPECT_EQ(record()->progress_message(), "Completed 0 iterations of procedure 'Collect'.\n"
                                          "Set new variable 'results' to the result list '[]', with a total of 0 items.");

  // Text (even JSON list text) and mappings are refused.
  const std::string check = "Error: The value of the iterate loop variable must be a list, where each item is a value "
                            "to be used as input to the target procedure.\nAn object of type '";
  for (const auto& [value, type] : std::vector<std::pair<Value, std::string>>{
           {Value("[1, 2]"), "str"}, {vx::json::parse(R"({"a": 1})"), "dict"}}) {
    const ValueMap failed = run_step(0, value);
    // The failed step still returns its output variable, with none as the value, so a result of an
    // earlier run is not taken for this one.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed.find("results")->is_none());
    EXPECT_EQ(record()->error_message(), check + type + "' was provided instead.");
    // The run's message carries the "Error: " prefix here, the same text as the record's. For Call
    // Procedure the run has the bare message.
    EXPECT_EQ(run->error_message(), check + type + "' was provided instead.");
    EXPECT_EQ(record()->progress(), Value(5));
  }
  EXPECT_TRUE(seen.v.empty());
}

TEST_F(IterateRuns, WithoutOutputVariablesAndWithoutALoopVariable) {
  make_loop(R"({"type_name": "Iterate", "identifier": "Loop", "target_procedure_id": "Collect",
                "loop_variable_id": "m-items"},
               {"type_name": "Iterate", "identifier": "Lost", "target_procedure_id": "Collect",
                "loop_variable_id": ""})");
  // With no output variable the collected list is dropped and the map is empty. The step has no
  // inputs either, so Collect runs with its default.
  EXPECT_TRUE(run_step(0, Value::list({Value(1)})).empty());
  const ValueMap failed = run_step(1, Value::list({Value(1)}));
  // A failure returns one entry holding none even for a step without output variables, where
  // success returned an empty map.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed.find("")->is_none());
  EXPECT_EQ(record(1)->error_message(), "Error: No input variable exists with id '' to iterate over.");
}

TEST_F(IterateRuns, ChildFailureAndStopEndTheLoopAtThatItem) {
  make_loop(kLoop, R"(, {"id": "inverse", "name": "Inverse",
      "variables": [{"id": "i-v", "name": "v", "data_type": {"name": "other"}}],
      "return_variable": {"id": "i-out", "name": "out", "data_type": {"name": "other"}},
      "steps": [{"type_name": "Assign Variables", "identifier": "Invert", "output_variables": [
          {"id": "i-out", "name": "out", "data_type": {"name": "other"}, "calculation": "1 / v"}]}]})");
  // The second child fails: the step fails there, the third never runs.
  std::static_pointer_cast<Iterate>(main()->steps[0])->target_procedure_id = "Inverse";
  // Inverse computes 1 / v: the first item gives a result, the second divides by zero.
  const ValueMap out = run_step(0, Value::list({Value(1), Value(0), Value(2)}));
  // The result of the first item is not handed out as a partial list.
  EXPECT_TRUE(out.find("results")->is_none());
  EXPECT_EQ(record()->error_message(), "Error: division by zero");
  EXPECT_EQ(run->error_message(), "Error: division by zero");
  // Two start lines, for items 1 and 0; a third would mean that the loop went on after the
  // failure.
  EXPECT_EQ(lines_starting(log(), {"Executing procedure"}).size(), 2u);
  // Left by the first child, which finished; the failed second one did not advance it.
  EXPECT_EQ(record()->progress(), Value(5.0));

  // A stop during the second child run: the third never starts.
  std::static_pointer_cast<Iterate>(main()->steps[0])->target_procedure_id = "Collect";
  on_peek = [&](Execution& child) {
    // Inverse has no probe, so `seen.v` is still empty when this run begins and size 2 means the
    // second child. The flag is set on the caller's run while that child is running.
    if (seen.v.size() == 2) child.parent()->set_stop_flag();
  };
  const ValueMap stopped = run_step(0, Value::list({Value(1), Value(2), Value(3)}));
  EXPECT_TRUE(stopped.find("results")->is_none());
  // The second child had begun and is noted, but its result is lost with the first one's, since
  // the step returns none.
  EXPECT_EQ(seen.v, (std::vector<Value>{Value(1), Value(2)}));
  EXPECT_EQ(record()->error_message(), "Error: Execution stopped by user.");
}

TEST_F(IterateRuns, NestedIterateKeepsTheOuterItems) {
  // Both inputs of Inner take the same outer item: `inner` is looped over by the nested step, and
  // `tag` is read after that loop to show that the item is unchanged.
  make_loop(R"({"type_name": "Iterate", "identifier": "Outer", "target_procedure_id": "Inner",
                "loop_variable_id": "m-items", "procedure_inputs": {"inner": {"assignment": "loop_value"},
                                                                    "tag": {"assignment": "loop_value"}},
                "output_variables": [{"id": "r", "name": "results", "data_type": {"name": "other"}}]})",
            R"(, {"id": "inner", "name": "Inner",
      "variables": [{"id": "n-inner", "name": "inner", "data_type": {"name": "other"}},
                    {"id": "n-tag", "name": "tag", "data_type": {"name": "other"}}],
      "return_variable": {"id": "n-pair", "name": "pair", "data_type": {"name": "other"}},
      "steps": [{"type_name": "Iterate", "identifier": "Each", "target_procedure_id": "Times10",
                 "loop_variable_id": "n-inner", "procedure_inputs": {"v": {"assignment": "loop_value"}},
                 "output_variables": [{"id": "n-out", "name": "collected", "data_type": {"name": "other"}}]},
                {"type_name": "Assign Variables", "identifier": "Pair", "output_variables": [
                    {"id": "n-pair", "name": "pair", "data_type": {"name": "other"},
                     "calculation": "[tag, collected]"}]}]},
     {"id": "times10", "name": "Times10",
      "variables": [{"id": "t-v", "name": "v", "data_type": {"name": "integer"}}],
      "return_variable": {"id": "t-out", "name": "out", "data_type": {"name": "other"}},
      "steps": [{"type_name": "Assign Variables", "identifier": "Mul", "output_variables": [
          {"id": "t-out", "name": "out", "data_type": {"name": "other"}, "calculation": "v * 10"}]}]})");
  const Value a = Value::list({Value(1), Value(2)});
  const Value b = Value::list({Value(3)});
  // For [1, 2] the nested loop collects [10, 20] and Inner returns [[1, 2], [10, 20]]; for [3] it
  // returns [[3], [30]]. If the nested loop value leaked out, the second outer item would be
  // wrong.
  const ValueMap out = run_step(0, Value::list({a, b}));
  // Each outer item reached the inner procedure whole, although the nested
  // step set the loop value to its own items meanwhile.
  EXPECT_EQ(*out.find("results"),
            Value::list({Value::list({a, Value::list({Value(10), Value(20)})}),
                         Value::list({b, Value::list({Value(30)})})}));
  EXPECT_EQ(record()->error_message(), std::nullopt);
}

}  // namespace
