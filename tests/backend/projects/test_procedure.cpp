/*
 * Exercises editing of a procedure: how variables flow from step to step, lookups, removals,
 * limits on its texts, moves within a project, and the folder its runs go to. Cases that need no
 * disk build a lone procedure from a small JSON text. Cases that save build a project on a real
 * temporary folder, make the edit, then parse project.json into a second project and compare that
 * with memory, because an edit can change the list in memory without reaching the file. Refusals
 * are checked by exception type, by message where the wording matters, and by what stayed
 * unchanged afterwards.
 */
#include "backend/projects/procedure.hpp"

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/projects/probe_step.hpp"
#include "support/temp_dir.hpp"

namespace {

using vx::Value;
using vx::projects::Procedure;
using vx::projects::Project;
using vx::projects::VariableList;
using vx::test::make_variable;
using vx::test::ProbeStep;
using vx::test::TempDir;

// The name is pasted into the JSON text without escaping, so it must hold no quote or backslash.
// The result belongs to no project.
std::shared_ptr<Procedure> procedure_named(const std::string& name) {
  return Procedure::from_value(vx::json::parse(R"({"name": ")" + name + R"("})"));
}

std::vector<std::string> names_of(const VariableList& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v->name);
  return out;
}

// A project in a real folder, so edits can save.
struct SavedProject {
  // Declared before the project, so it is destroyed after it: members go in reverse order.
  TempDir tmp;
  std::shared_ptr<Project> project;
  SavedProject(const std::vector<std::string>& procedure_names) {
    // The folder must exist before the first edit, because saving into a missing folder raises
    // FileNotFound.
    std::filesystem::create_directories(tmp / "P");
    std::string procedures;
    for (const auto& n : procedure_names) {
      // The name serves as the id too, so a lookup by either finds the same procedure.
      procedures += (procedures.empty() ? "" : ", ") + std::string(R"({"id": ")") + n + R"(", "name": ")" + n + "\"}";
    }
    project = Project::from_json(R"({"path": ")" + (tmp / "P").string() + R"(", "procedures": [)" + procedures + "]}",
                                 {});
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& p : project->procedures) out.push_back(p->name);
    return out;
  }
  // Builds a fresh project from the file, so it shows what was saved, not what is in memory. It
  // needs project.json to exist, so call it after an edit that saves.
  std::vector<std::string> saved_order() const {
    auto reread = Project::from_value(vx::json::parse_file(tmp / "P" / "project.json"), {});
    std::vector<std::string> out;
    for (const auto& p : reread->procedures) out.push_back(p->name);
    return out;
  }
};

TEST(ProcedureEditing, InputVariableWiring) {
  auto p = procedure_named("P");
  auto first = ProbeStep::make("first");
  p->add_step(first);
  // The first step shares the procedure's list itself.
  EXPECT_EQ(first->input_variables, p->variables);
  // No rewiring happens between these two lines: the step sees the new variable because both hold
  // the same list.
  auto added = p->add_empty_variable();
  EXPECT_EQ(first->input_variables->back(), added);

  auto out = make_variable("x");
  auto disabled = ProbeStep::make("disabled");
  disabled->enabled = false;
  disabled->output_variables = {out};
  p->add_step(disabled);
  auto third = ProbeStep::make("third");
  p->add_step(third);
  EXPECT_EQ(third->input_variables->size(), p->variables->size());  // a disabled step hands on its inputs only

  // The flag is set before set_variables, which works out the steps' inputs again from the new
  // list; this time the step's output counts.
  disabled->enabled = true;
  p->set_variables(std::make_shared<VariableList>(VariableList{make_variable("x"), make_variable("y")}));
  EXPECT_EQ(first->input_variables, p->variables);
  // x replaced by the output of the same name, which goes to the end.
  EXPECT_EQ(names_of(*third->input_variables), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(third->input_variables->back(), out);
  // The same flow taken past the last step: the list is x, y, the output x drops the first x, and
  // y, x remains.
  EXPECT_EQ(names_of(p->resulting_variables()), (std::vector<std::string>{"y", "x"}));
  // Without steps the result is the procedure's own list, here the two system variables it was
  // given on reading.
  EXPECT_EQ(names_of(procedure_named("Q")->resulting_variables()),
            (std::vector<std::string>{"CURRENT_EXECUTION_TIMESTAMP", "LAST_EXECUTION_TIMESTAMP"}));
}

TEST(ProcedureEditing, GetStepAndVariables) {
  auto p = procedure_named("P");
  auto a = ProbeStep::make("alpha");
  // The id of one step equals the identifier of the other, so a lookup of "shared" could match
  // both.
  a->id = "shared";
  auto b = ProbeStep::make("shared");
  p->add_step(a, false);
  p->add_step(b, false);
  EXPECT_EQ(p->get_step("shared"), a);  // an id on an earlier step wins
  EXPECT_EQ(p->get_step("alpha"), a);
  // A try block rather than EXPECT_THROW, because the message is compared too; FAIL() is reached
  // when nothing was thrown.
  try {
    (void)p->get_step("gamma");
    FAIL();
  } catch (const vx::NotFound& e) {
    EXPECT_STREQ(e.what(), "No step exists with identifier 'gamma'.");
  }
  try {
    (void)p->get_variable("nope");
    FAIL();
  } catch (const vx::NotFound& e) {
    EXPECT_STREQ(e.what(), "No variable exists with name 'nope'.");
  }

  // update_variable: existing (override kept), and new (always date-time).
  auto last = p->get_variable("LAST_EXECUTION_TIMESTAMP");
  last->override_enabled = true;
  last->value = Value("kept");
  // With the override on, the new timestamp goes to default_value and value stays as the user set
  // it.
  p->update_variable("LAST_EXECUTION_TIMESTAMP", Value("2025-01-01"));
  EXPECT_EQ(last->value, Value("kept"));
  EXPECT_EQ(last->default_value, Value("2025-01-01"));
  // An unknown name creates the variable. Its id is the name in lower case with hyphens for
  // underscores: RUN_MARK_X gives run-mark-x.
  p->update_variable("RUN_MARK_X", Value(7));
  auto mark = p->get_variable("RUN_MARK_X");
  EXPECT_EQ(mark->id, "run-mark-x");
  EXPECT_EQ(mark->data_type->name(), "datetime");
  EXPECT_EQ(mark->value, Value(7));  // stored as given
  EXPECT_TRUE(mark->is_system);
}

TEST(ProcedureEditing, SystemVariablesKeepAStoredOne) {
  auto p = Procedure::from_value(vx::json::parse(R"({"name": "P", "variables": [
      {"id": "mine", "name": "LAST_EXECUTION_TIMESTAMP", "data_type": {"name": "string"}, "value": "v"}]})"));
  // One of the two system variables was stored, so one is appended, giving 2 and not 3. The stored
  // one keeps its id, type and first place, and is marked as system although the JSON does not say
  // so.
  ASSERT_EQ(p->variables->size(), 2u);
  EXPECT_EQ((*p->variables)[0]->id, "mine");
  EXPECT_TRUE((*p->variables)[0]->is_system);
  EXPECT_EQ((*p->variables)[0]->data_type->name(), "string");
  EXPECT_EQ((*p->variables)[1]->name, "CURRENT_EXECUTION_TIMESTAMP");
}

TEST(ProcedureEditing, RemoveVariable) {
  auto p = procedure_named("P");
  auto used = make_variable("used");
  p->variables->push_back(used);
  auto a = ProbeStep::make("A");
  auto b = ProbeStep::make("B");
  a->uses.insert(used);
  b->uses.insert(used);
  p->add_step(a, false);
  p->add_step(b, false);
  // Both steps claim the variable, so the refusal lists them in step order.
  try {
    p->remove_variable(*used);
    FAIL();
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Variable 'used' is used in step(s): A, B. Please remove it from these steps before deleting it.");
  }
  // A refused removal leaves the list as it was.
  EXPECT_EQ(p->variables->back(), used);
  auto empty = p->add_empty_variable();
  b->uses.insert(empty);  // an unnamed variable is removed without asking the steps
  p->remove_variable(*empty);
  EXPECT_EQ(p->variables->back(), used);
  EXPECT_THROW(p->remove_variable(*make_variable("stranger")), vx::NotFound);
}

TEST(ProcedureEditing, UpdateKeepsTheStoredLimits) {
  auto p = procedure_named("P");
  struct Case {
    std::string name;
    std::string description;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(100, 'n'), std::string(10000, 'd'), true},
      {"\xC3\xA9" + std::string(99, 'n'), "", true},  // characters, not bytes
      {"", "", false},
      {std::string(101, 'n'), "", false},
      {"ok", std::string(10001, 'd'), false},
  };
  for (const auto& c : cases) {
    // Both fields are set back for each case, so an accepted update cannot hide a later refusal
    // that changed something.
    p->name = "before";
    p->description = "kept";
    if (c.accepted) {
      p->update(c.name, c.description);
      EXPECT_EQ(p->name, c.name);
    } else {
      // Both texts are checked before either is stored: with "ok" and 10001 characters the name is
      // fine, yet it stays "before".
      EXPECT_THROW(p->update(c.name, c.description), vx::ValueError);
      EXPECT_EQ(p->name, "before");
      EXPECT_EQ(p->description, "kept");
    }
  }
}

TEST(ProcedureEditing, MovesSaveTheProject) {
  struct Case {
    std::string moving;
    bool below;
    std::string target;
    std::vector<std::string> expected;
  };
  // From A, B, C: A moved below C gives B, C, A, and C moved above A gives C, A, B. The last case
  // moves B below itself, which keeps the order.
  const std::vector<Case> cases = {
      {"A", false, "C", {"B", "A", "C"}}, {"C", false, "A", {"C", "A", "B"}}, {"A", true, "B", {"B", "A", "C"}},
      {"C", true, "A", {"A", "C", "B"}},  {"A", true, "C", {"B", "C", "A"}},  {"B", true, "B", {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    SavedProject saved({"A", "B", "C"});
    auto moving = saved.project->get_procedure(c.moving);
    auto target = saved.project->get_procedure(c.target);
    if (c.below) {
      moving->move_below(*target);
    } else {
      moving->move_above(*target);
    }
    EXPECT_EQ(saved.order(), c.expected) << c.moving << (c.below ? " below " : " above ") << c.target;
    // For a move onto itself no save is expected here, so there may be no project.json to read.
    if (c.moving != c.target) {
      EXPECT_EQ(saved.saved_order(), c.expected);
    }
  }
  SavedProject saved({"A"});
  auto outsider = procedure_named("Z");
  EXPECT_THROW(saved.project->procedures[0]->move_above(*outsider), vx::NotFound);
}

TEST(ProcedureEditing, StepEditsSaveAndAVanishedFolderIsReported) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "P");
  auto project = Project::from_json(R"({"path": ")" + (tmp / "P").string() + R"(", "procedures": [{"name": "A",
      "steps": [{"type_name": "Run Script", "id": "s1", "identifier": "Old"}, {"type_name": "Run Script", "id": "s2", "identifier": "Gone"}]}]})",
                                    {});
  auto p = project->procedures[0];
  auto saved_steps = [&] {
    auto reread = Project::from_value(vx::json::parse_file(tmp / "P" / "project.json"), {});
    std::vector<std::string> out;
    for (const auto& s : reread->procedures[0]->steps) out.push_back(s->identifier);
    return out;
  };
  p->steps[0]->update(std::nullopt);  // nothing changed, nothing saved
  // The project was built from text, so the file does not exist until the first save; its absence
  // shows that none took place.
  EXPECT_FALSE(std::filesystem::exists(tmp / "P" / "project.json"));
  p->steps[0]->update(std::string("New"));
  EXPECT_EQ(saved_steps(), (std::vector<std::string>{"New", "Gone"}));
  p->delete_step(*p->steps[1]);
  EXPECT_EQ(saved_steps(), (std::vector<std::string>{"New"}));

  std::filesystem::remove_all(tmp / "P");
  try {
    // The rename is applied first and the save fails after it, so the exception does not mean that
    // nothing changed.
    p->update("Renamed", "");
    FAIL();
  } catch (const vx::FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Project directory does not exist: " + (tmp / "P").string() +
                                         ". The project may have been renamed or moved — reload the project list "
                                         "and try again.");
  }
  EXPECT_EQ(p->name, "Renamed");  // the change stays in memory
  // A failed save must not bring the folder back.
  EXPECT_FALSE(std::filesystem::exists(tmp / "P"));
}

TEST(ProcedureModel, ExecutionsFolder) {
  SavedProject saved({"Load accounts"});
  const auto base = saved.tmp / "P" / "executions";
  // No expected path means that the name is refused. The name is resolved below the executions
  // folder: a/../b stays inside as b, while a/../../escape climbs out and raises.
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"Load accounts", base / "Load accounts"},
      {"Region/North", base / "Region" / "North"},
      {"a/../b", base / "b"},
      {"../escape", std::nullopt},
      {"a/../../escape", std::nullopt},
      {"/etc", std::nullopt},
      {"..", std::nullopt},
  };
  auto p = saved.project->procedures[0];
  for (const auto& c : cases) {
    // Assigned directly, so the check under test is the one in executions_folder and not one made
    // by update.
    p->name = c.name;
    if (c.expected) {
      EXPECT_EQ(p->executions_folder(), *c.expected) << c.name;
    } else {
      EXPECT_THROW((void)p->executions_folder(), vx::ValueError) << c.name;
    }
  }
  // Without a project there is no folder to start from.
  EXPECT_THROW((void)procedure_named("alone")->executions_folder(), vx::ValueError);
  EXPECT_TRUE(procedure_named("alone")->connections().empty());
}

}  // namespace
