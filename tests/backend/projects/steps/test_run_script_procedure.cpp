// Run Script steps read from a project file and run by their procedure: a
// value set by one script reaches the next, and a failed script fails the
// run before the steps after it.
#include <memory>
#include <string>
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

TEST(RunScriptInAProcedure, OutputsFlowToTheNextScript) {
  test::RunProject p(procedures("vx.set_output('n', 41)", "vx.set_output('m', vx.inputs['n'] + 1)"));
  auto& procedure = *p.procedure();
  ASSERT_EQ(procedure.steps.size(), 2u);
  auto second = std::dynamic_pointer_cast<RunScript>(procedure.steps[1]);
  ASSERT_NE(second, nullptr);
  procedure.set_variables(procedure.variables);  // wire each step's inputs to the outputs before it
  ASSERT_EQ(second->uses_variables().size(), 1u);
  EXPECT_EQ(second->uses_variables().items()[0]->name, "n");

  auto run = p.run();
  ValueMap values;
  (void)procedure.execute(*run, &values);
  EXPECT_EQ(run->status(), ExecutionStatus::RUNNING) << run->error_message().value_or("");
  ASSERT_NE(values.find("m"), nullptr);
  EXPECT_EQ(*values.find("m"), Value(42));
  for (const auto& record : run->step_executions()) {
    EXPECT_EQ(record->progress(), Value(100));
    EXPECT_EQ(record->error_message(), std::nullopt);
  }
}

TEST(RunScriptInAProcedure, AFailedScriptFailsTheRun) {
  test::RunProject p(procedures("raise RuntimeError('no data')", "vx.set_output('m', 1)"));
  auto run = p.run();
  (void)p.procedure()->execute(*run);
  EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
  const auto& records = run->step_executions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->error_message(), "RuntimeError: no data");
  EXPECT_EQ(records[1]->progress(), Value(0));  // never started
  const auto messages = test::RunProject::messages(*run);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Stopping execution due to error in step 'First'."),
            messages.end());
}

}  // namespace
}  // namespace vx::projects
