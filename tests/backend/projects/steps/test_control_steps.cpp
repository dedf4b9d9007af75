// The stored forms and the configuration side of the Assign Variables, Call
// Procedure and Iterate steps: reading and writing, validation, the
// variables they use, their targets and inputs, and connection usage.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/core/json.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/probe_step.hpp"
#include "backend/projects/steps/assign_variables.hpp"
#include "backend/projects/steps/call_procedure.hpp"
#include "backend/projects/steps/iterate.hpp"
#include "backend/projects/steps/list.hpp"
#include "support/in_memory_connection.hpp"

namespace {

using vx::Value;
using vx::projects::AssignVariables;
using vx::projects::CallProcedure;
using vx::projects::Iterate;
using vx::projects::Procedure;
using vx::projects::Project;
using vx::projects::StepPtr;
using vx::projects::ValueOrFormula;
using vx::projects::VariablePtr;
using vx::projects::VariableSet;
using vx::test::make_variable;
using vx::test::ProbeStep;

Value parse(const std::string& text) { return vx::json::parse(text); }

// Opened in binary mode so that line ends arrive unchanged, since the round trip compares the
// whole text. A file that cannot be opened gives an empty text here, not an error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/projects/steps/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The layout the fixture is stored in: four blanks of indent and letters beyond ASCII written as
// they are. With escaping on, the "naïve" in the fixture would be written as an escape and the
// comparison would fail.
std::string project_style(const Value& v) {
  vx::json::WriteOptions options;
  options.indent = 4;
  options.ensure_ascii = false;
  return vx::json::dump(v, options);
}

// Keeps the order of the map, so callers check where a field is written as well as that it is
// there.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, item] : v.as_map()) out.push_back(k.as_string());
  return out;
}

// Keeps the order of the set. The tests on used variables rely on that order.
std::vector<std::string> names_of(const VariableSet& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v->name);
  return out;
}

template <class K>
std::shared_ptr<K> read_as(const std::string& text) {
  // Gives null, after recording a failure with the JSON text, when the step is of another kind. A
  // fatal assertion cannot be used because the function returns a value.
  auto step = std::dynamic_pointer_cast<K>(vx::projects::read_step(parse(text)));
  EXPECT_TRUE(step) << text;
  return step;
}

VariablePtr variable(const std::string& name, const std::string& id, Value value) {
  auto v = make_variable(name, id);
  v->value = std::move(value);
  return v;
}

// Formulas evaluated by the real formula language.
class ControlSteps : public ::testing::Test {
 protected:
  // The expression factory is shared by the whole process, so it is installed before each test and
  // taken out afterwards. Without it the formulas in these tests would not be evaluated by the
  // formula language.
  void SetUp() override { vx::formula::install_formula_expressions(); }
  void TearDown() override { vx::projects::install_expression_factory(nullptr); }
};

TEST_F(ControlSteps, StoredFormsRoundTripByteForByte) {
  const std::string text = fixture("control_steps.json");
  const Value stored = parse(text);
  std::vector<Value> written;
  std::vector<std::string> kinds;
  // Each stored step is read on its own, without a procedure around it, so reading and writing
  // must not depend on one.
  for (const auto& item : stored.as_list().items) {
    const StepPtr step = vx::projects::read_step(item);
    kinds.emplace_back(step->class_name());
    written.push_back(step->to_value());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"AssignVariables", "CallProcedure", "Iterate", "RunScript"}));
  // Compares the text itself, not the parsed values, so the fixture must be laid out exactly as
  // project_style writes it. An added blank or a reordered member fails here.
  EXPECT_EQ(project_style(Value::list(written)), text);

  // The kinds carry the stored fields.
  const auto& items = stored.as_list().items;
  auto assign = std::dynamic_pointer_cast<AssignVariables>(vx::projects::read_step(items[0]));
  ASSERT_TRUE(assign);
  ASSERT_EQ(assign->variable_assignments.size(), 3u);
  // The assignments are held as a sequence of pairs, name first, so the stored order can be
  // checked by index.
  EXPECT_EQ(assign->variable_assignments[0].first, "count");
  EXPECT_EQ(assign->variable_assignments[0].second.assignment, std::optional<std::string>("count + 1"));
  // A constant may contain a name in angle brackets. Reading the step leaves it as plain text in
  // the value.
  EXPECT_EQ(assign->variable_assignments[1].second.value, Value("naïve <count>"));
  auto loop = std::dynamic_pointer_cast<Iterate>(vx::projects::read_step(items[2]));
  ASSERT_TRUE(loop);
  // The stored loop has no target yet. Such a step still reads, and the lack of a target is left
  // to validation.
  EXPECT_EQ(loop->target_procedure_id, std::nullopt);
  EXPECT_EQ(loop->loop_variable_id, std::optional<std::string>("v-orders"));
  EXPECT_EQ(loop->procedure_inputs.at(0).second.assignment, std::optional<std::string>("loop_value"));
}

TEST_F(ControlSteps, DefaultsAndWrittenKeys) {
  const std::vector<std::string> base = {"type_name",        "id",         "identifier",
                                         "description",      "condition",  "enabled",
                                         "output_variables", "variables_used", "validation_issues"};
  struct Case {
    std::string type_name;
    std::vector<std::string> own_keys;
    std::string text_form;
  };
  // The percent sign marks where the id goes. These steps are stored without one, so the id is
  // known only after reading.
  const std::vector<Case> cases = {
      {"Assign Variables", {"variable_assignments"}, "AssignVariables(identifier=S, id=%, enabled=True)"},
      {"Call Procedure", {"target_procedure_id", "procedure_inputs"}, "CallProcedure(identifier=S, id=%, enabled=True)"},
      {"Iterate",
       {"target_procedure_id", "loop_variable_id", "procedure_inputs"},
       "Iterate(identifier=S, id=%, enabled=True)"},
  };
  for (const auto& c : cases) {
    // Besides the type name and identifier, the JSON carries members that are not part of the
    // stored form. They must neither cause an error nor reach the step or its written keys.
    const StepPtr step = vx::projects::read_step(parse(R"({"type_name": ")" + c.type_name + R"(", "identifier": "S",
        "procedure": "x", "input_variables": [], "valid": false, "invalid_reasons": ["r"], "other": 1})"));
    EXPECT_EQ(step->type_name(), c.type_name);
    // A step stored without an id is given one of twelve lower-case hexadecimal digits.
    EXPECT_EQ(step->id.size(), 12u);
    EXPECT_EQ(step->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(step->enabled);
    // The JSON above says false, so a true here shows that the stored validity is ignored.
    EXPECT_TRUE(step->valid);
    EXPECT_EQ(step->condition.expression_string, "");
    EXPECT_TRUE(step->advanced());
    std::string form = c.text_form;
    form.replace(form.find('%'), 1, step->id);
    EXPECT_EQ(step->to_string(), form);

    const Value written = step->to_value();
    std::vector<std::string> expected = base;
    // A kind's own fields come after the shared ones, in the order listed in the case.
    expected.insert(expected.end(), c.own_keys.begin(), c.own_keys.end());
    EXPECT_EQ(keys_of(written), expected) << c.type_name;
    for (const auto& key : c.own_keys) {
      const Value& v = *written.as_map().find(std::string_view(key));
      // The inputs and assignments are written as an empty map when there are none, while an unset
      // id is written as null. The keys are present either way.
      if (key == "procedure_inputs" || key == "variable_assignments") {
        EXPECT_TRUE(v.is_map() && v.as_map().empty()) << key;
      } else {
        EXPECT_TRUE(v.is_none()) << key;
      }
    }
  }

  // An id that is stored is kept as it is, and the text form spells the flag as True or False.
  auto disabled = read_as<Iterate>(R"({"type_name": "Iterate", "identifier": "Each", "id": "0a1b2c3d4e5f",
      "enabled": false})");
  EXPECT_EQ(disabled->to_string(), "Iterate(identifier=Each, id=0a1b2c3d4e5f, enabled=False)");
  EXPECT_EQ(disabled->type_description(), "Trigger multiple executions of another procedure.");
  EXPECT_EQ(read_as<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "x"})")->type_description(),
            "Trigger execution of another procedure in the project.");
}

TEST_F(ControlSteps, LimitsAndRefusedTypeNames) {
  for (const std::string type_name : {"Assign Variables", "Call Procedure", "Iterate"}) {
    struct Case {
      std::string identifier;
      std::string description;
      bool accepted;
    };
    // The cases sit on both sides of the limits: an identifier needs 1 to 100 characters and a
    // description may have up to 1000, so 100 and 1000 pass while 0, 101 and 1001 fail.
    const std::vector<Case> cases = {
        {"x", std::string(1000, 'd'), true},
        {std::string(100, 'i'), "", true},
        {"", "", false},
        {std::string(101, 'i'), "", false},
        {"x", std::string(1001, 'd'), false},
    };
    for (const auto& c : cases) {
      // The texts are put into the JSON unescaped, which works because the cases consist of plain
      // letters.
      const Value v = parse(R"({"type_name": ")" + type_name + R"(", "identifier": ")" + c.identifier +
                            R"(", "description": ")" + c.description + "\"}");
      if (c.accepted) {
        EXPECT_NO_THROW((void)vx::projects::read_step(v)) << type_name;
      } else {
        EXPECT_THROW((void)vx::projects::read_step(v), vx::model::ModelValidationError) << type_name;
      }
    }
  }
  // A stored step may not use an older name, nor lack one: the procedure
  // does not load, and the error names the step.
  for (const std::string step : {R"({"type_name": "Trigger Procedure Loop", "identifier": "x"})",
                                 R"({"type_name": "Trigger Flow", "identifier": "x"})",
                                 R"({"identifier": "x"})"}) {
    try {
      (void)Procedure::from_value(parse(R"({"name": "P", "steps": [)" + step + "]}"));
      // Reached only when reading did not throw, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << step;
    } catch (const vx::model::ModelValidationError& e) {
      ASSERT_FALSE(e.issues().empty());
      // The location must begin with the position of the step in the procedure's list. That is why
      // the step is wrapped in a procedure here instead of being read alone.
      EXPECT_EQ(e.issues().front().loc_text().rfind("steps.0", 0), 0u) << e.issues().front().loc_text();
    }
  }
  // A kind's fields of the wrong type are refused, naming the field.
  try {
    (void)vx::projects::read_step(parse(R"({"type_name": "Iterate", "identifier": "x", "loop_variable_id": 5})"));
    ADD_FAILURE();
  } catch (const vx::model::ModelValidationError& e) {
    // Looks only for the field's name in the message and leaves the rest of the wording open.
    EXPECT_NE(std::string(e.what()).find("loop_variable_id"), std::string::npos) << e.what();
  }
}

// Two procedures, Main and Child, in a project.
struct TwoProcedures {
  // Declared before the two procedures because members are initialised in the order of their
  // declaration, and both of the next ones read it.
  std::shared_ptr<Project> project = Project::from_json(R"({"path": "/nowhere/P", "procedures": [
      {"id": "p-main", "name": "Main"}, {"id": "p-child", "name": "Child"}]})",
                                                         {});
  // The indexes follow the order of the JSON above, Main first.
  std::shared_ptr<Procedure> main = project->procedures[0];
  std::shared_ptr<Procedure> child = project->procedures[1];

  template <class K>
  std::shared_ptr<K> add(const std::string& text) {
    auto step = read_as<K>(text);
    // A plain pointer that owns nothing, so the fixture object must outlive the use of its steps.
    // Through it a step reaches the procedure and, from there, the project in which targets are
    // looked up.
    step->procedure = main.get();
    main->add_step(step, false);
    return step;
  }
};

TEST_F(ControlSteps, Validation) {
  TwoProcedures f;
  struct Case {
    // Holds raw JSON, so that a case can be null as well as a quoted text.
    std::string target;  // JSON
    std::vector<std::string> reasons;
  };
  // Null, an empty text and an unknown name all give the same reason. A target may be given by id
  // or by name, as the last two cases show.
  const std::vector<Case> cases = {
      {"null", {"No target procedure set."}},    {R"("")", {"No target procedure set."}},
      {R"("nope")", {"No target procedure set."}}, {R"("p-child")", {}},
      {R"("Child")", {}},
  };
  for (const auto& c : cases) {
    auto call = f.add<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "c", "target_procedure_id": )" +
                                     c.target + "}");
    EXPECT_EQ(call->validate(), c.reasons.empty()) << c.target;
    EXPECT_EQ(call->invalid_reasons, c.reasons) << c.target;
    EXPECT_EQ(call->valid, c.reasons.empty());
    // The loop variable id is filled in so that only the target can fail. No variable with that id
    // exists, and the step is still valid with a good target: validation does not look the
    // variable up.
    auto loop = f.add<Iterate>(R"({"type_name": "Iterate", "identifier": "i", "loop_variable_id": "v",
        "target_procedure_id": )" + c.target + "}");
    EXPECT_EQ(loop->validate(), c.reasons.empty()) << c.target;
    EXPECT_EQ(loop->invalid_reasons, c.reasons) << c.target;
  }

  // A target found by name is the procedure itself.
  auto by_name = f.add<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "n", "target_procedure_id": "Child"})");
  EXPECT_EQ(by_name->target_procedure(), f.child);
  // Without a procedure (so without a project) no target is found.
  auto loose = read_as<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "n", "target_procedure_id": "p-child"})");
  // The id is a real one in the project above, but this step has no procedure to start the lookup
  // from.
  EXPECT_EQ(loose->target_procedure(), nullptr);
  EXPECT_FALSE(loose->validate());

  // Iterate: both reasons at once; an empty loop variable id passes here.
  auto bare = f.add<Iterate>(R"({"type_name": "Iterate", "identifier": "b"})");
  EXPECT_FALSE(bare->validate());
  // Validation does not stop at the first problem, and the reason for the target comes first.
  EXPECT_EQ(bare->invalid_reasons,
            (std::vector<std::string>{"No target procedure set.", "No loop variable specified."}));
  auto empty_loop = f.add<Iterate>(R"({"type_name": "Iterate", "identifier": "e", "target_procedure_id": "p-child",
      "loop_variable_id": ""})");
  EXPECT_TRUE(empty_loop->validate());
  // The step passed validation, yet there is no variable behind the empty id. Code that uses
  // loop_variable() has to expect null even from a valid step.
  EXPECT_EQ(empty_loop->loop_variable(), nullptr);

  // Assign Variables is always valid, and a new validation forgets old reasons.
  auto assign = f.add<AssignVariables>(R"({"type_name": "Assign Variables", "identifier": "a",
      "variable_assignments": {"nobody": {"assignment": "1 +"}}})");
  // The assignment above names an unknown variable and holds an incomplete formula, and neither is
  // looked at by validation. The planted state shows that the reasons are cleared and not added
  // to.
  assign->valid = false;
  assign->invalid_reasons = {"old"};
  EXPECT_TRUE(assign->validate());
  EXPECT_TRUE(assign->invalid_reasons.empty());
}

TEST_F(ControlSteps, LoopVariableAndProcedureInputs) {
  auto loop = read_as<Iterate>(R"({"type_name": "Iterate", "identifier": "i", "loop_variable_id": "v-list",
      "procedure_inputs": {
          "item": {"assignment": "loop_value"},
          "copy": {"assignment": "a"},
          "sum": {"assignment": "a + 1"},
          "missing": {"assignment": "nothing"},
          "zero": {"value": 0},
          "no": {"value": false},
          "blank": {"value": ""},
          "null": {"value": null}}})");
  // Has the same name as the loop value, so that the inputs can show which of the two a formula
  // reads.
  auto shadow = variable("loop_value", "v-shadow", Value("from the step"));
  auto list_a = variable("list", "v-list", Value::list({Value(1)}));
  auto list_b = variable("list", "v-list", Value::list({Value(2)}));
  *loop->input_variables = {variable("a", "v-a", Value(5)), variable("nothing", "v-n", Value()), shadow, list_a, list_b};
  EXPECT_EQ(loop->loop_variable(), list_a);  // the first with the id

  // The loop value is one variable shared by all Iterate steps, so its mutex is held from setting
  // the value until the last input is read. generate_procedure_inputs runs under this lock and
  // must not take the same mutex again.
  std::lock_guard<std::mutex> hold(Iterate::loop_value_mutex());
  Iterate::loop_value_variable()->set(Value("item 1"));
  const vx::ValueMap inputs = loop->generate_procedure_inputs();
  std::vector<std::string> keys;
  // The inputs come out in their stored order. "missing" is dropped because its formula reads a
  // variable without a value, and "null" because its constant is null, so the rule covers both
  // forms.
  for (const auto& [k, v] : inputs) keys.push_back(k.as_string());
  // Null results are left out; 0, false and "" are passed.
  EXPECT_EQ(keys, (std::vector<std::string>{"item", "copy", "sum", "zero", "no", "blank"}));
  EXPECT_EQ(*inputs.find(std::string_view("item")), Value("item 1"));  // the loop value wins over the step's
  EXPECT_EQ(*inputs.find(std::string_view("copy")), Value(5));
  // The formula "a + 1" with a holding 5.
  EXPECT_EQ(*inputs.find(std::string_view("sum")), Value(6));
  // The value must still be a boolean and not have become a number on the way.
  EXPECT_EQ(inputs.find(std::string_view("no"))->kind(), vx::ValueKind::Bool);

  // None and the empty text leave the loop value without a value, so an
  // input reading it is left out.
  for (const Value& item : {Value(), Value("")}) {
    // The same step is used again with only the shared variable changed, which shows that its
    // value is read anew on each call.
    Iterate::loop_value_variable()->set(item);
    EXPECT_EQ(loop->generate_procedure_inputs().find(std::string_view("item")), nullptr);
  }
  // The shared variable has a fixed id and name. Formulas refer to it by that name, and its type
  // "other" goes with items of differing kinds.
  EXPECT_EQ(Iterate::loop_value_variable()->id, "loop");
  EXPECT_EQ(Iterate::loop_value_variable()->name, "loop_value");
  EXPECT_EQ(Iterate::loop_value_variable()->data_type->name(), "other");

  // Call Procedure fetches over its input variables only.
  auto call = read_as<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "c",
      "procedure_inputs": {"x": {"assignment": "a * 2"}, "y": {"assignment": "1 / 0"}}})");
  *call->input_variables = {variable("a", "v-a", Value(4))};
  // Removes "y", whose formula divides by zero, so that "x" can be checked alone: 4 * 2 gives 8.
  call->procedure_inputs.pop_back();
  EXPECT_EQ(*call->generate_procedure_inputs().find(std::string_view("x")), Value(8));
  call->procedure_inputs.emplace_back("y", ValueOrFormula::formula("1 / 0"));
  // With "y" back, the whole call throws although "x" can still be worked out. There is no partial
  // result.
  EXPECT_THROW((void)call->generate_procedure_inputs(), vx::Error);
}

TEST_F(ControlSteps, ProcedureInputsJsonAndResultName) {
  auto call = read_as<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "c"})");
  // No inputs give an empty JSON object, and no output variables give an empty name rather than an
  // error.
  EXPECT_EQ(call->procedure_inputs_json(), "{}");
  EXPECT_EQ(call->result_variable_name(), "");
  call->procedure_inputs = {{"a", ValueOrFormula::formula("x + 1")},
                            {"b", ValueOrFormula::constant(Value("café 😀"))},
                            {"c", ValueOrFormula::constant(Value::list({Value(1), Value()}))}};
  // The inputs are written as stored and not evaluated: "x + 1" appears as text although there is
  // no x. Letters beyond ASCII are escaped, the emoji as a pair of escapes, and a null inside a
  // list is kept.
  EXPECT_EQ(call->procedure_inputs_json(),
            R"({"a": {"assignment": "x + 1"}, "b": {"value": "caf\u00e9 \ud83d\ude00"}, "c": {"value": [1, null]}})");
  call->output_variables = {make_variable("first"), make_variable("second")};
  // Only the first output variable receives the result, whatever follows it.
  EXPECT_EQ(call->result_variable_name(), "first");
  // A constant without a JSON form fails.
  call->procedure_inputs.emplace_back("d", ValueOrFormula::constant(Value(vx::Date{2024, 1, 31})));
  // A date has no JSON form, and one such input makes the whole text fail instead of being left
  // out.
  EXPECT_THROW((void)call->procedure_inputs_json(), vx::TypeError);

  auto loop = read_as<Iterate>(R"({"type_name": "Iterate", "identifier": "i",
      "procedure_inputs": {"n": {"assignment": "loop_value"}}})");
  // The formula is only written out, so neither a loop value nor its mutex is needed here.
  EXPECT_EQ(loop->procedure_inputs_json(), R"({"n": {"assignment": "loop_value"}})");
}

TEST_F(ControlSteps, AddEmptyVariable) {
  auto assign = read_as<AssignVariables>(R"({"type_name": "Assign Variables", "identifier": "a"})");
  assign->add_empty_variable();
  assign->add_empty_variable();
  ASSERT_EQ(assign->output_variables.size(), 2u);
  const auto& v = assign->output_variables[0];
  EXPECT_EQ(v->name, "");
  EXPECT_EQ(v->data_type->name(), "string");
  // The calculation is set to an empty text, which is not the same as having none.
  EXPECT_EQ(v->calculation, std::optional<std::string>(""));
  EXPECT_EQ(v->id.size(), 12u);
  // The two variables share the empty name, so the id is what tells them apart.
  EXPECT_NE(v->id, assign->output_variables[1]->id);
}

TEST_F(ControlSteps, UsesVariablesFeedTheGuards) {
  auto procedure = Procedure::from_value(parse(R"({"name": "P", "variables": [
      {"id": "v-a", "name": "a", "data_type": {"name": "integer"}},
      {"id": "v-b", "name": "b", "data_type": {"name": "integer"}},
      {"id": "v-c", "name": "c", "data_type": {"name": "string"}},
      {"id": "v-d", "name": "d", "data_type": {"name": "integer"}}]})"));
  auto producer = ProbeStep::make("Produce x");
  // Makes x the output of an earlier step instead of a variable of the procedure. The refused move
  // further down depends on this.
  producer->output_variables = {make_variable("x", "v-x")};
  const auto add = [&](const StepPtr& step) {
    step->procedure = procedure.get();
    procedure->add_step(step, false);
  };
  add(producer);

  // The names come from several places: x from a formula, c from the angle brackets in a constant
  // text, d and a from the calculations of n1 and n2. Being the target of an assignment does not
  // count as use, so b is not reported.
  auto assign = read_as<AssignVariables>(R"({"type_name": "Assign Variables", "identifier": "Assign",
      "variable_assignments": {"a": {"assignment": "x * 2"}, "b": {"value": "<c> items"}, "c": {"value": 3}},
      "output_variables": [
          {"id": "v-n1", "name": "n1", "data_type": {"name": "integer"}, "calculation": "d + 1"},
          {"id": "v-n2", "name": "n2", "data_type": {"name": "integer"}, "calculation": "n1 + a"},
          {"id": "v-n3", "name": "n3", "data_type": {"name": "integer"}, "calculation": ""}]})");
  add(assign);
  auto call = read_as<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "Call",
      "procedure_inputs": {"p": {"assignment": "x + a"}, "q": {"value": 7}}})");
  add(call);
  // The name loop_value belongs to the loop itself, so the first input adds nothing and the second
  // adds only n2, an output of the step before.
  auto loop = read_as<Iterate>(R"({"type_name": "Iterate", "identifier": "Loop",
      "procedure_inputs": {"p": {"assignment": "loop_value"}, "q": {"assignment": "n2 + loop_value"}}})");
  add(loop);

  // Output variables are never reported, even when a later calculation reads one.
  EXPECT_EQ(names_of(assign->uses_variables()), (std::vector<std::string>{"x", "c", "d", "a"}));
  EXPECT_EQ(names_of(call->uses_variables()), (std::vector<std::string>{"a", "x"}));  // in the variables' order
  EXPECT_EQ(names_of(loop->uses_variables()), (std::vector<std::string>{"n2"}));

  // The moves and the removal of a variable see them.
  const auto refused = call->move_above(*producer);
  // Call reads x, which Produce x supplies, so moving it above would leave its formula without the
  // variable.
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.errors, (std::vector<std::string>{"Cannot move step 'Call' above step 'Produce x' as there is a "
                                                      "dependency on the variable 'x'."}));
  const auto below = assign->move_below(*loop);
  // The opposite direction: here the step being moved supplies n2, and the one it would pass reads
  // it.
  EXPECT_FALSE(below.success);
  EXPECT_EQ(below.errors, (std::vector<std::string>{"Cannot move step 'Assign' below step 'Loop' as there is a "
                                                    "dependency on the variable 'n2'."}));
  try {
    // Assign uses a only in the calculation of n2, and that is enough to block the removal. Loop
    // reads n2 but not a, so the message does not name it.
    procedure->remove_variable(*procedure->get_variable("a"));
    ADD_FAILURE();
  } catch (const vx::Error& e) {
    EXPECT_STREQ(e.what(), "Variable 'a' is used in step(s): Assign, Call. Please remove it from these steps before "
                           "deleting it.");
  }
}

TEST_F(ControlSteps, ConnectionUsageFollowsTheTarget) {
  TwoProcedures f;
  auto heavy = vx::test::InMemoryConnection::bare("c-db", "db", "DB");
  auto worker = ProbeStep::make("Work");
  // Puts the connection among those the probe step reports. The steps in Main can reach it only by
  // following their target into Child.
  worker->heavy.insert(heavy);
  worker->procedure = f.child.get();
  f.child->add_step(worker, false);

  auto none = f.add<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "none"})");
  EXPECT_TRUE(none->connection_usage().empty());
  auto call = f.add<CallProcedure>(R"({"type_name": "Call Procedure", "identifier": "c", "target_procedure_id": "Child"})");
  // This step gives its target by name and the next one by id, and both lead to the same
  // connection.
  EXPECT_EQ(call->connection_usage().to_string(), "{Connection(name=DB, adaptor=None, id=c-db)}");
  auto loop = f.add<Iterate>(R"({"type_name": "Iterate", "identifier": "i", "target_procedure_id": "p-child"})");
  EXPECT_EQ(loop->connection_usage().to_string(), "{Connection(name=DB, adaptor=None, id=c-db)}");
  // A procedure calling itself: the walk ends at the procedure already seen.
  auto self = f.add<Iterate>(R"({"type_name": "Iterate", "identifier": "self", "target_procedure_id": "Main"})");
  // Main now holds two steps that reach the connection and one that leads back to Main. The walk
  // must end, and the set holds the connection once.
  EXPECT_EQ(f.main->connection_usage().to_string(), "{Connection(name=DB, adaptor=None, id=c-db)}");
  // The visited set is shared along the walk: a target already seen adds nothing.
  vx::projects::ProcedureIdSet visited{"p-child"};
  // The set holds the id while the step names its target as "Child", so the target is resolved
  // first and then compared by id.
  EXPECT_TRUE(call->connection_usage(true, &visited).empty());
  // Started without a visited set, the walk enters Main and finds the connection through the other
  // steps there.
  EXPECT_FALSE(self->connection_usage().empty());
  auto assign = f.add<AssignVariables>(R"({"type_name": "Assign Variables", "identifier": "a"})");
  EXPECT_TRUE(assign->connection_usage().empty());
}

}  // namespace
