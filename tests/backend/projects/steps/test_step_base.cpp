/*
 * Checks how steps are found by type name, read from JSON, ordered inside a procedure and run. The
 * flow tests build procedures of probe steps, mostly through Chain, which hands out one variable
 * object per name and so ties the step that outputs a variable to the steps that use it. The run
 * tests add their steps to a RunProject before calling run(), because execute() needs the run to
 * hold a record of the step. All but the last of them then call execute() directly and read
 * progress and log messages from the run.
 */
#include "backend/projects/steps/step.hpp"

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/steps/list.hpp"
#include "backend/projects/probe_step.hpp"
#include "backend/projects/run_support.hpp"

namespace {

using vx::Value;
using vx::projects::MoveResult;
using vx::projects::Procedure;
using vx::projects::StepPtr;
using vx::test::make_variable;
using vx::test::ProbeStep;

Value parse(const std::string& text) { return vx::json::parse(text); }

// Names must match exactly: a lower-case first letter or a trailing space is refused. Several
// names can lead to one kind, as Trigger Flow and Trigger Procedure both give CallProcedure.
TEST(StepRegistry, LookUpByTypeName) {
  struct Case {
    std::string name;
    std::string kind;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"Assign Variables", "AssignVariables"},   {"Call API Endpoint", "CallAPIEndpoint"},
      {"Migrate Records", "MigrateRecords"},     {"Wait For Condition", "WaitForCondition"},
      {"Trigger Flow", "CallProcedure"},         {"Trigger Procedure", "CallProcedure"},
      {"Trigger Flow Loop", "Iterate"},          {"Trigger Procedure Loop", "Iterate"},
      {"Form Mapping", "MigrateRecords"},        {"assign variables", ""},
      {"Assign Variables ", ""},                 {"", ""},
  };
  for (const auto& c : cases) {
    if (!c.kind.empty()) {
      EXPECT_EQ(vx::projects::get_step_class_by_type_name(c.name).class_name, c.kind) << c.name;
      continue;
    }
    try {
      (void)vx::projects::get_step_class_by_type_name(c.name);
      ADD_FAILURE() << c.name;
    } catch (const vx::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "No step class with name '" + c.name + "'.");
    }
  }
  // The list holds each kind once, under a single name and in a fixed order. Other names that the
  // lookup accepts, such as Trigger Flow or Form Mapping, do not appear in it.
  std::vector<std::string_view> order;
  for (const auto& k : vx::projects::step_classes()) order.push_back(k.type_name);
  EXPECT_EQ(order, (std::vector<std::string_view>{"Assign Variables", "Call API Endpoint", "Create Tables",
                                                  "Extract Records", "Migrate Records", "Call Procedure", "Iterate",
                                                  "Run Script", "Wait For Condition"}));
}

// The stored step has no id, so reading makes one of 12 lower-case hex digits. Repeated names in
// variables_used are dropped and the first place is kept: a, b, a becomes a, b.
TEST(StepRegistry, ReadingFillsTheBaseFields) {
  auto step = vx::projects::read_step(parse(R"({"type_name": "Assign Variables", "identifier": "Loop",
      "variables_used": ["a", "b", "a"]})"));
  EXPECT_EQ(step->type_name(), "Assign Variables");
  EXPECT_EQ(step->id.size(), 12u);
  EXPECT_EQ(step->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(step->enabled);
  EXPECT_EQ(step->condition.expression_string, "");
  EXPECT_EQ(step->variables_used, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(step->connection_usage().empty());
  // Read back it is the same step.
  EXPECT_EQ(vx::projects::read_step(step->to_value())->id, step->id);
}

// An identifier takes 1 to 100 characters and a description up to 1000. The rows test the limits
// and one character beyond: 100 and 1000 pass, 101 and 1001 fail.
TEST(StepRegistry, StoredStepLimits) {
  struct Case {
    std::string identifier;
    std::string description;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"x", "", true},
      {std::string(100, 'i'), std::string(1000, 'd'), true},
      {"", "", false},
      {std::string(101, 'i'), "", false},
      {"x", std::string(1001, 'd'), false},
  };
  for (const auto& c : cases) {
    const Value v = parse(R"({"type_name": "Run Script", "identifier": ")" + c.identifier + R"(", "description": ")" +
                          c.description + "\"}");
    if (c.accepted) {
      EXPECT_NO_THROW((void)vx::projects::read_step(v));
    } else {
      EXPECT_THROW((void)vx::projects::read_step(v), vx::model::ModelValidationError);
    }
  }
  EXPECT_THROW((void)vx::projects::read_step(parse(R"({"type_name": "Run Script"})")), vx::model::ModelValidationError);
}

// Two steps are equal when kind and id agree, whatever their identifiers; the same id with another
// kind is not enough. Equal steps must also hash alike.
TEST(StepBase, IdentityTextFormAndInputValues) {
  auto a = ProbeStep::make("Set flags");
  a->id = "0a1b2c3d4e5f";
  auto same = ProbeStep::make("Other name");
  same->id = a->id;
  auto other_kind = ProbeStep::make("Set flags", "Other");
  other_kind->id = a->id;
  EXPECT_TRUE(*a == *same);
  EXPECT_EQ(a->hash(), same->hash());
  EXPECT_FALSE(*a == *other_kind);
  EXPECT_EQ(a->to_string(), "ProbeStep(identifier=Set flags, id=0a1b2c3d4e5f, enabled=True)");
  a->enabled = false;
  EXPECT_EQ(a->to_string(), "ProbeStep(identifier=Set flags, id=0a1b2c3d4e5f, enabled=False)");

  auto x1 = make_variable("x");
  auto x2 = make_variable("x");
  auto y = make_variable("y");
  y->value = Value("kept");
  a->input_variables->assign({x1, x2, y});
  a->output_variables = {make_variable("Z")};
  // Values are matched by name: 1 goes to both variables named x, "nobody" matches no variable and
  // is ignored, and y, which has no entry, keeps its value.
  a->set_input_variable_values(vx::ValueMap{{Value("x"), Value(1)}, {Value("nobody"), Value(2)}});
  EXPECT_EQ(x1->value, Value(1));
  EXPECT_EQ(x2->value, Value(1));
  EXPECT_EQ(y->value, Value("kept"));
  // With two variables of one name, the first in the list is found.
  EXPECT_EQ(a->find_variable("x"), x1);
  EXPECT_TRUE(a->has_variable("y"));
  EXPECT_FALSE(a->has_variable("Y"));
  EXPECT_FALSE(a->has_variable("Z"));  // output variables are not searched
  EXPECT_THROW((void)a->find_variable("Z"), vx::NotFound);
}

// A procedure of probe steps; `out` and `uses` name the variables each
// step outputs and uses.
struct Chain {
  // The steps get a plain pointer to this procedure, so the Chain must stay alive while their
  // dependencies or moves are asked for.
  std::shared_ptr<Procedure> procedure = Procedure::from_value(parse(R"({"name": "P"})"));
  std::map<std::string, vx::projects::VariablePtr> vars;
  std::vector<std::shared_ptr<ProbeStep>> steps;

  // The first request for a name stores a new variable and later ones return the same object. For
  // a new name operator[] leaves an empty pointer, which the check then fills.
  vx::projects::VariablePtr var(const std::string& name) {
    auto& v = vars[name];
    if (!v) v = make_variable(name);
    return v;
  }
  // A used name is recorded twice, as an object in uses and as a name in variables_used, so both
  // views of what the step uses agree.
  std::shared_ptr<ProbeStep> add(const std::string& identifier, std::vector<std::string> out,
                                 std::vector<std::string> uses, bool enabled = true) {
    auto s = ProbeStep::make(identifier);
    for (const auto& n : out) s->output_variables.push_back(var(n));
    for (const auto& n : uses) {
      s->uses.insert(var(n));
      s->variables_used.push_back(n);
    }
    s->enabled = enabled;
    s->procedure = procedure.get();
    procedure->add_step(s, false);
    steps.push_back(s);
    return s;
  }
  // Reads the procedure's own list, which a move rearranges; the steps member keeps the order of
  // adding.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& s : procedure->steps) out.push_back(s->identifier);
    return out;
  }
};

std::vector<std::string> identifiers(const std::vector<StepPtr>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s->identifier);
  return out;
}

// The result follows the order in which D uses the names, not the order of the steps: b gives B
// first, then a gives A and Off. zzz has no producer and adds nothing.
TEST(StepFlow, Dependencies) {
  Chain c;
  c.add("A", {"a"}, {});
  c.add("Off", {"a"}, {}, false);  // disabled producers still count
  c.add("B", {"b"}, {"b"});        // its own output is no dependency
  auto d = c.add("D", {}, {"b", "a", "zzz"});
  EXPECT_TRUE(c.steps[0]->dependencies().empty());
  EXPECT_TRUE(c.steps[2]->dependencies().empty());
  EXPECT_EQ(identifiers(d->dependencies()), (std::vector<std::string>{"B", "A", "Off"}));
  ProbeStep loose;
  EXPECT_THROW((void)loose.dependencies(), vx::ValueError);  // no procedure
}

// An output takes out the input variable of the same name and goes at the end: inputs a, b, c with
// outputs b and d give a, c, b, d.
TEST(StepFlow, ResultingVariables) {
  auto step = ProbeStep::make("S");
  auto a = make_variable("a");
  auto b = make_variable("b");
  auto c = make_variable("c");
  step->input_variables->assign({a, b, c});
  EXPECT_EQ(step->resulting_variables(), (vx::projects::VariableList{a, b, c}));
  auto new_b = make_variable("b");
  auto d = make_variable("d");
  step->output_variables = {new_b, d};
  EXPECT_EQ(step->resulting_variables(), (vx::projects::VariableList{a, c, new_b, d}));
  // Two outputs of one name: the second has nothing left to replace.
  auto newer_b = make_variable("b");
  step->output_variables = {new_b, newer_b};
  EXPECT_EQ(step->resulting_variables(), (vx::projects::VariableList{a, c, new_b, newer_b}));
  // A disabled step changes nothing: its inputs come through as they are, although its outputs are
  // still set.
  step->enabled = false;
  EXPECT_EQ(step->resulting_variables(), (vx::projects::VariableList{a, b, c}));
}

// A move past a dependency returns success false with one message per blocking step and leaves the
// order as it was. A target on the wrong side throws ValueError instead.
TEST(StepFlow, Moves) {
  struct Case {
    std::string what;
    std::string moving;
    bool below;
    std::string target;
    // An empty order marks the row whose call throws, as D is asked to move below itself; there is
    // no result to compare then.
    std::vector<std::string> order;   // after the call
    std::vector<std::string> errors;  // a refused move
  };
  // A outputs a; B outputs b and uses a; C uses a and b; D uses nothing.
  const std::vector<Case> cases = {
      {"above a producer", "C", false, "B", {"A", "B", "C", "D"},
       {"Cannot move step 'C' above step 'B' as there is a dependency on the variable 'b'."}},
      {"above two producers", "C", false, "A", {"A", "B", "C", "D"},
       {"Cannot move step 'C' above step 'A' as there is a dependency on the variable 'a'.",
        "Cannot move step 'C' above step 'B' as there is a dependency on the variable 'b'."}},
      {"above, free", "D", false, "A", {"D", "A", "B", "C"}, {}},
      {"below a user", "A", true, "B", {"A", "B", "C", "D"},
       {"Cannot move step 'A' below step 'B' as there is a dependency on the variable 'a'."}},
      {"below, free", "C", true, "D", {"A", "B", "D", "C"}, {}},
      {"below, past free steps", "D", true, "D", {}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Built anew for each row, since a successful move rearranges the procedure.
    Chain c;
    c.add("A", {"a"}, {});
    c.add("B", {"b"}, {"a"});
    c.add("C", {}, {"a", "b"});
    c.add("D", {}, {});
    auto moving = c.procedure->get_step(k.moving);
    auto target = c.procedure->get_step(k.target);
    if (k.order.empty()) {
      EXPECT_THROW((void)moving->move_below(*target), vx::ValueError);
      continue;
    }
    const MoveResult r = k.below ? moving->move_below(*target) : moving->move_above(*target);
    EXPECT_EQ(r.success, k.errors.empty());
    EXPECT_EQ(r.errors, k.errors);
    EXPECT_EQ(c.order(), k.order);
  }
  // These steps share no variables, so the exceptions below come from position alone.
  Chain c;
  auto a = c.add("A", {}, {});
  auto b = c.add("B", {}, {});
  try {
    (void)a->move_above(*b);
    FAIL();
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Target step must precede this step in order to move 'above'.");
  }
  try {
    (void)b->move_below(*a);
    FAIL();
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Target step must follow this step in order to move 'below'.");
  }
  EXPECT_THROW((void)a->move_above(*a), vx::ValueError);
}

}  // namespace

namespace {

using vx::LogLevel;
using vx::test::RunProject;

// execute() logs its line, sets progress to 5 and then runs the probe's action; a probe without
// one gives an empty map. Records follow the order of the steps, so index 1 is Second, which has
// not run yet and stays at 0.
TEST(StepRun, BasePartLogsAndSetsProgress) {
  RunProject p;
  auto first = p.add_probe("First");
  auto second = p.add_probe("Second");
  auto run = p.run();
  EXPECT_TRUE(first->execute(*run, nullptr).empty());
  EXPECT_EQ(run->step_executions()[0]->progress(), Value(5));
  EXPECT_EQ(run->step_executions()[1]->progress(), Value(0));
  EXPECT_EQ(RunProject::messages(*run), (std::vector<std::string>{"Executing step 'First'"}));
  // The kind's part runs after it and gives the result.
  second->action = [](ProbeStep&, vx::projects::Execution&, const vx::projects::ConnectionThreads*) {
    return vx::ValueMap{{Value("x"), Value(1)}};
  };
  EXPECT_EQ(second->execute(*run, nullptr).size(), 1u);
}

// The listed problems make validate() false, and execute() then throws with the reasons joined by
// line breaks. Progress has reached 5 by then, but the action must not run.
TEST(StepRun, InvalidStepIsRefusedWithItsReasons) {
  RunProject p;
  auto step = p.add_probe("Bad");
  step->problems = {"first reason", "second reason"};
  EXPECT_FALSE(step->validate());
  bool kind_ran = false;
  step->action = [&](ProbeStep&, vx::projects::Execution&, const vx::projects::ConnectionThreads*) {
    kind_ran = true;
    return vx::ValueMap{};
  };
  auto run = p.run();
  try {
    (void)step->execute(*run, nullptr);
    FAIL();
  } catch (const vx::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Cannot execute invalid step:\nfirst reason\nsecond reason");
  }
  EXPECT_FALSE(kind_ran);
  EXPECT_EQ(run->step_executions()[0]->progress(), Value(5));
  EXPECT_EQ(RunProject::messages(*run, LogLevel::ERROR),
            // The log writes a line break inside a message as the two characters \n.
            (std::vector<std::string>{"Error executing step: first reason\\nsecond reason"}));
}

// The stop flag is looked at before anything is recorded: once it is set, execute() throws without
// a log line and progress stays at 0.
TEST(StepRun, StopLeavesNoLineAndNoProgress) {
  RunProject p;
  auto step = p.add_probe("Any");
  auto run = p.run();
  run->set_stop_flag();
  EXPECT_THROW((void)step->execute(*run, nullptr), vx::ExecutionCancelled);
  EXPECT_EQ(run->step_executions()[0]->progress(), Value(0));
  EXPECT_TRUE(RunProject::messages(*run).empty());
}

// The run belongs to main and the step to other, so the run has no record of it. The log line is
// written before that matters, which is why it is there although the call throws.
TEST(StepRun, StepOfAnotherRunHasNoRecord) {
  RunProject p(R"([{"id": "main", "name": "Main"}, {"id": "other", "name": "Other"}])");
  auto step = p.add_probe("Elsewhere", "other");
  auto run = p.run("main");
  EXPECT_THROW((void)step->execute(*run, nullptr), vx::ValueError);
  EXPECT_EQ(RunProject::messages(*run), (std::vector<std::string>{"Executing step 'Elsewhere'"}));
}

TEST(StepRun, RunRecordsReachTheirProject) {
  RunProject p;
  // A stored kind, so the snapshot reads back.
  p.procedure()->add_step(vx::projects::read_step(parse(R"({"type_name": "Iterate", "identifier": "One"})")), false);
  auto run = p.run();
  EXPECT_EQ(vx::projects::project_of(run->project()), p.project);
  // The procedure's settings are shared with its runs.
  EXPECT_EQ(run->settings(), p.procedure()->execution_settings);
  // The folder takes the procedure's name, Main, and not its id, main; the first run is numbered
  // 1.
  EXPECT_EQ(*run->execution_path(), (p.tmp / "P" / "executions" / "Main" / "Execution 1").string());
  // The snapshot reads back as a project of its own.
  run->save_json();
  run->save_project_json();
  // Both saves must come first: the run is rebuilt from its file here, and load_project() then
  // needs the stored snapshot.
  auto restored = vx::projects::Execution::load(run->json_path());
  auto project = vx::projects::project_of(restored->load_project());
  ASSERT_NE(project, nullptr);
  EXPECT_NE(project, p.project);
  EXPECT_EQ(project->get_procedure("main")->steps.size(), 1u);
  EXPECT_EQ(restored->procedure()->name, "Main");
}

}  // namespace
