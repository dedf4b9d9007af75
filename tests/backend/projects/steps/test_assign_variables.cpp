// Running the Assign Variables step inside a real run record: which
// assignment applies, the order of effects, messages, progress and the
// handled failure of a formula.
#include "backend/projects/steps/assign_variables.hpp"

#include <gtest/gtest.h>

#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/run_support.hpp"
#include "backend/projects/steps/list.hpp"

namespace {

using vx::Value;
using vx::ValueMap;
using vx::projects::AssignVariables;
using vx::projects::ExecutionPtr;
using vx::projects::VariablePtr;
using vx::test::RunProject;

VariablePtr variable(const std::string& name, Value value, const std::string& type = "string") {
  vx::projects::VariableInit init;
  init.id = "v-" + name;
  init.name = name;
  init.data_type = vx::projects::variable_type(type);
  auto v = vx::projects::Variable::make(std::move(init));
  v->value = std::move(value);
  return v;
}

std::vector<std::string> keys_of(const ValueMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k.as_string());
  return out;
}

class AssignVariablesRun : public ::testing::Test {
 protected:
  void SetUp() override { vx::formula::install_formula_expressions(); }
  void TearDown() override { vx::projects::install_expression_factory(nullptr); }

  // The step read from `json` (its "type_name" and "identifier" added),
  // given `inputs`, added to the procedure before the run record is made.
  std::shared_ptr<AssignVariables> step(const std::string& json, std::vector<VariablePtr> inputs) {
    auto s = std::dynamic_pointer_cast<AssignVariables>(vx::projects::read_step(
        vx::json::parse(R"({"type_name": "Assign Variables", "identifier": "Assign", )" + json + "}")));
    project.procedure()->add_step(s, false);
    *s->input_variables = std::move(inputs);
    return s;
  }
  std::vector<std::string> log(vx::LogLevel level = vx::LogLevel::INFO) { return RunProject::messages(*run, level); }

  RunProject project;
  ExecutionPtr run;
};

TEST_F(AssignVariablesRun, NameBeforeIdEmptyEntriesAndInputOrder) {
  auto a = variable("a", Value(2), "integer");
  auto b = variable("b", Value(3), "integer");
  auto c = variable("c", Value("keep"));
  auto d = variable("d", Value("keep too"));
  // Entries in another order than the input variables: each input variable
  // is dealt with in its own order, so "a" reads the old "b" and "b" the new "a".
  auto s = step(R"("variable_assignments": {
      "b": {"assignment": "a + 1"},
      "v-a": {"value": 99},
      "a": {"assignment": "b * 10"},
      "c": {"value": ""},
      "v-d": {"assignment": ""}})",
                {a, b, c, d});
  run = project.run();
  const ValueMap out = s->execute(*run, nullptr);

  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a->value, Value(30));
  EXPECT_EQ(b->value, Value(31));
  EXPECT_EQ(c->value, Value("keep"));
  EXPECT_EQ(d->value, Value("keep too"));
  const auto record = run->step_executions()[0];
  EXPECT_EQ(record->progress_message(), "Variable 'a' set to '30'.\nVariable 'b' set to '31'.\n");
  EXPECT_EQ(record->activity_message(), "Processing assignments for new variables...");
  EXPECT_EQ(record->progress(), Value(100));
  EXPECT_EQ(record->error_message(), std::nullopt);
  EXPECT_EQ(log(), (std::vector<std::string>{"Executing step 'Assign'", "Variable 'a' set to '30'.",
                                             "Variable 'b' set to '31'."}));
}

TEST_F(AssignVariablesRun, NewVariablesValuesUnconvertedAndTheCut) {
  const std::string eighty(80, 'x');
  auto text = variable("text", Value("old"));
  auto name = variable("name", Value("é"));
  auto s = step(R"("variable_assignments": {"text": {"value": 7}}, "output_variables": [
      {"id": "n1", "name": "exact", "data_type": {"name": "string"}, "calculation": "'x' * 80"},
      {"id": "n2", "name": "long", "data_type": {"name": "string"}, "calculation": "name * 81"},
      {"id": "n3", "name": "plain", "data_type": {"name": "integer"}, "calculation": "", "default": "12"},
      {"id": "n4", "name": "twice", "data_type": {"name": "integer"}, "calculation": "text * 2"},
      {"id": "n5", "name": "sum", "data_type": {"name": "integer"}, "calculation": "twice + text"}])",
                {text, name});
  run = project.run();
  const ValueMap out = s->execute(*run, nullptr);

  EXPECT_EQ(text->value, Value(7));                       // a number in a text variable, as given
  EXPECT_EQ(s->output_variables[2]->value, Value("12"));  // the default as stored
  EXPECT_EQ(*out.find("sum"), Value(21));                 // sees the new "text" and the earlier new variable
  // Cut at 80 characters, not bytes: 81 two-byte characters show 80 and "...".
  std::string long_shown;
  for (int i = 0; i < 80; ++i) long_shown += "é";
  EXPECT_EQ(run->step_executions()[0]->progress_message(),
            "Variable 'text' set to '7'.\n"
            "New variable 'exact' created with value: '" + eighty + "'.\n"
            "New variable 'long' created with value: '" + long_shown + "...'.\n"
            "New variable 'plain' created with value: '12'.\n"
            "New variable 'twice' created with value: '14'.\n"
            "New variable 'sum' created with value: '21'.\n");
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"text", "exact", "long", "plain", "twice", "sum"}));
  EXPECT_EQ(run->step_executions()[0]->progress(), Value(100));
}

TEST_F(AssignVariablesRun, NothingToDo) {
  auto s = step(R"("variable_assignments": {})", {variable("a", Value(1), "integer")});
  run = project.run();
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  const auto record = run->step_executions()[0];
  EXPECT_EQ(record->progress_message(), "No changes made.");
  EXPECT_EQ(record->progress(), Value(100));
  EXPECT_EQ(log(vx::LogLevel::DEBUG), (std::vector<std::string>{"Executing step 'Assign'"}));
}

TEST_F(AssignVariablesRun, FailuresStopTheStepAndKeepWhatWasDone) {
  // Four entries, two matching no input variable: after the first applied
  // one the progress is 5 + 95 / 4; the failing second one leaves it there.
  auto a = variable("a", Value(1), "integer");
  auto b = variable("b", Value(2), "integer");
  auto c = variable("c", Value(3), "integer");
  auto s = step(R"("variable_assignments": {"a": {"value": 10}, "b": {"assignment": "a / 0"},
      "c": {"value": 30}, "nobody": {"value": 1}})",
                {a, b, c});
  run = project.run();
  EXPECT_TRUE(s->execute(*run, nullptr).empty());

  const auto record = run->step_executions()[0];
  EXPECT_EQ(record->progress(), Value(28.75));
  EXPECT_EQ(record->progress_message(), "Variable 'a' set to '10'.\n");
  EXPECT_EQ(record->error_message(), std::optional<std::string>("division by zero"));
  EXPECT_EQ(a->value, Value(10));  // kept in memory
  EXPECT_EQ(b->value, Value(2));
  EXPECT_EQ(c->value, Value(3));  // never reached
  const auto lines = log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].rfind("Traceback (most recent call last):", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("ZeroDivisionError: division by zero"), std::string::npos) << lines[2];
  EXPECT_EQ(log(vx::LogLevel::ERROR), (std::vector<std::string>{"Error: division by zero"}));
  EXPECT_FALSE(run->stop_flag());  // the procedure stops the run, not the step
}

TEST_F(AssignVariablesRun, BasePartFailuresPassThrough) {
  auto s = step(R"("variable_assignments": {"a": {"value": 10}})", {variable("a", Value(1), "integer")});
  run = project.run();
  run->set_stop_flag();
  EXPECT_THROW((void)s->execute(*run, nullptr), vx::ExecutionCancelled);
  EXPECT_EQ(run->step_executions()[0]->progress(), Value(0));
  EXPECT_EQ(s->input_variables->front()->value, Value(1));
}

}  // namespace
