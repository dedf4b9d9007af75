// Run Script steps read from a project file and run from start to end: a
// value set by one script reaches the next, what a script left is saved
// with the run, a failed script fails the run before the steps after it,
// and a stop during a script cancels it.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/projects/run_support.hpp"
#include "backend/projects/steps/run_script.hpp"

namespace vx::projects {
namespace {

std::string run_script_step(const std::string& id, const std::string& identifier, const std::string& script,
                            const std::string& output) {
  return R"({"type_name": "Run Script", "id": ")" + id + R"(", "identifier": ")" + identifier +
         R"(", "script": )" + json::dump(Value(script)) + R"(, "timeout_seconds": 30, "output_variables": [)" +
         R"({"name": ")" + output + R"(", "data_type": {"name": "integer"}}]})";
}

std::string procedures(const std::string& first_script, const std::string& second_script) {
  return R"([{"id": "main", "name": "Main", "steps": [)" + run_script_step("s1", "First", first_script, "n") + ", " +
         run_script_step("s2", "Second", second_script, "m") + "]}]";
}

TEST(RunScriptInAProcedure, OutputsFlowToTheNextScriptAndTheRecordIsSaved) {
  test::RunProject p(procedures(
      "print('hi')\nvx.log('made n')\n"
      "open(vx.artifact_path('out/n.txt'), 'w').write('41')\n"
      "open(vx.shared_artifact_path('all.txt'), 'w').write('a')\n"
      "vx.set_output('n', 41)",
      "open(vx.shared_artifact_path('all.txt'), 'a').write('bc')\n"
      "vx.set_output('m', vx.inputs['n'] + 1)"));
  auto& procedure = *p.procedure();
  ASSERT_EQ(procedure.steps.size(), 2u);
  auto second = std::dynamic_pointer_cast<RunScript>(procedure.steps[1]);
  ASSERT_NE(second, nullptr);
  procedure.set_variables(procedure.variables);  // wire each step's inputs to the outputs before it
  ASSERT_EQ(second->uses_variables().size(), 1u);
  EXPECT_EQ(second->uses_variables().items()[0]->name, "n");

  auto run = p.run();
  ValueMap values;
  run->execute(&values);
  EXPECT_EQ(run->status(), ExecutionStatus::COMPLETED) << run->error_message().value_or("");
  ASSERT_NE(values.find("m"), nullptr);
  EXPECT_EQ(*values.find("m"), Value(42));

  // The saved record: each step's streams, log and files, the shared file
  // listed once with its last size.
  auto saved = Execution::load(run->json_path());
  const auto& records = saved->step_executions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->progress(), Value(100));
  EXPECT_EQ(records[0]->activity_message(), "Script completed.");
  EXPECT_EQ(records[0]->script_stdout(), "hi\n");
  EXPECT_EQ(records[0]->script_log(), "made n");
  EXPECT_EQ(records[0]->artifact_files(), (std::vector<ArtifactFile>{{"out/n.txt", 2}}));
  EXPECT_EQ(records[1]->script_stdout(), std::nullopt);
  EXPECT_EQ(records[1]->progress(), Value(100));
  EXPECT_EQ(saved->shared_artifact_files(), (std::vector<ArtifactFile>{{"all.txt", 3}}));
}

TEST(RunScriptInAProcedure, AFailedScriptFailsTheRun) {
  test::RunProject p(procedures("raise RuntimeError('no data')", "vx.set_output('m', 1)"));
  auto run = p.run();
  run->execute();
  EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
  const auto& records = run->step_executions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->error_message(), "RuntimeError: no data");
  EXPECT_EQ(records[1]->progress(), Value(0));  // never started
  const auto messages = test::RunProject::messages(*run);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Stopping execution due to error in step 'First'."),
            messages.end());
}

TEST(RunScriptInAProcedure, AStopDuringAScriptCancelsTheRun) {
  test::RunProject p(procedures("import time\ntime.sleep(600)", "vx.set_output('m', 1)"));
  auto run = p.run();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run->stop();
  });
  const auto start = std::chrono::steady_clock::now();
  run->execute();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(run->status(), ExecutionStatus::CANCELLED);
  const auto& records = run->step_executions();
  EXPECT_EQ(records[0]->error_message(), "Failed to run script: Execution stopped by user.");
  EXPECT_EQ(records[1]->progress(), Value(0));
}

}  // namespace
}  // namespace vx::projects
