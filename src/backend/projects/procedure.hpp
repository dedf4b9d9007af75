#pragma once
// A procedure: an ordered list of steps over the connections of one
// project, with its input variables (two system variables always among
// them), an optional return variable and its run settings. It lives inside
// its project and is written inside "project.json".
//
// Procedures are shared (`std::shared_ptr<Procedure>`) and never copied or
// moved, so their steps' back-references stay valid.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/projects/validation.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Table;
}  // namespace vx

namespace vx::projects {

class Execution;
class StepGroup;

// The values `adaptor_action` may take: the adaptor's twelve action slots,
// then "execution_setup".
[[nodiscard]] const std::vector<std::string>& adaptor_action_values();

class Procedure {
 public:
  Procedure();
  ~Procedure();
  Procedure(const Procedure&) = delete;
  Procedure& operator=(const Procedure&) = delete;

  // --- fields, in the JSON key order ----------------------------------------
  std::string id;  // 12 lower-case hexadecimal characters unless given
  Project* project = nullptr;  // the owner; never written
  std::string name;             // 1 to 100 characters
  std::string description;      // at most 10,000 characters
  VariableListPtr variables = std::make_shared<VariableList>();
  VariablePtr return_variable;
  std::vector<StepPtr> steps;
  // The run settings, shared by reference with the runs that take them
  // ({"log_level": 2, "report_level": 1, "step_multithreading": false} by
  // default).
  ExecutionSettingsPtr execution_settings;
  bool valid = true;                         // never written
  std::vector<std::string> invalid_reasons;  // never written
  std::optional<std::string> adaptor_action;
  std::vector<ValidationIssue> validation_issues;

  static const model::SchemaBase& model_schema();
  // Reads a procedure on its own (ModelValidationError naming the fields)
  // and finishes it; inside a project the project does both.
  [[nodiscard]] static std::shared_ptr<Procedure> from_value(const Value& v);
  [[nodiscard]] Value to_value() const;

  // After every construction: steps point back here, system variables present.
  void model_post_init();

  // The project's connections (the same list); empty without a project.
  [[nodiscard]] const ConnectionList& connections() const;
  // <project>/executions/<name>; ValueError without a project or for a name
  // that leads outside the executions folder.
  [[nodiscard]] std::filesystem::path executions_folder() const;

  // --- editing (saves the project when it has one) ------------------------------
  // ValueError for a name outside 1-100 characters or a description over
  // 10,000, nothing changed.
  void update(const std::string& new_name, const std::string& new_description);
  StepPtr add_step(StepPtr step, bool auto_save = true);
  // The first step whose identifier or id is `step_identifier`.
  [[nodiscard]] StepPtr get_step(std::string_view step_identifier) const;
  void delete_step(const Step& step);
  void move_above(const Procedure& target_procedure);
  void move_below(const Procedure& target_procedure);

  // --- variables (never save) ----------------------------------------------------
  VariablePtr add_empty_variable();
  void set_variables(VariableListPtr new_variables);
  [[nodiscard]] VariablePtr get_variable(std::string_view variable_name) const;
  void update_variable(const std::string& variable_name, const Value& value,
                       std::string_view data_type_name = "string");
  void initialize_system_variables();
  void remove_variable(const Variable& variable);
  [[nodiscard]] VariableList resulting_variables() const;
  [[nodiscard]] std::vector<StepPtr> variable_used_in_steps(const Variable& variable) const;
  [[nodiscard]] ConnectionPtr get_connection(std::string_view _id, const ConnectionList& registry) const;

  // --- run planning --------------------------------------------------------------
  // Adjacent enabled steps that may run together; Call Procedure and
  // Iterate steps stand alone.
  [[nodiscard]] std::vector<std::shared_ptr<StepGroup>> independent_step_groups();
  // The connections the enabled steps use (heavily only, by default), over
  // called procedures too; a procedure met again on the walk counts nothing.
  [[nodiscard]] ConnectionSet connection_usage(bool heavy_only = true, ProcedureIdSet* visited = nullptr) const;
  // The tables of `connection` that the enabled steps read records from /
  // write records to, over called procedures too; names the connection's
  // tables do not hold are dropped. ValueError when a step's connection id
  // names no connection.
  [[nodiscard]] std::vector<std::shared_ptr<Table>> source_tables(const adaptors::Connection& connection,
                                                                  ProcedureIdSet* visited = nullptr) const;
  [[nodiscard]] std::vector<std::shared_ptr<Table>> target_tables(const adaptors::Connection& connection,
                                                                  ProcedureIdSet* visited = nullptr) const;

  // --- the run -----------------------------------------------------------------------
  // Tests every connection the enabled steps use (each on its own thread,
  // all joined) and validates every enabled step; fills `valid` and
  // `invalid_reasons` (connection failures first) and returns `valid`. A
  // test that raises, or `stop_check`, ends it with that error.
  bool validate(const std::function<void()>& stop_check = {});
  // Runs the procedure inside `execution`: validation (unless skipped),
  // input values (`variable_values` is the caller's map, filled and changed
  // in place; nullptr: a map of its own), every used connection entered once
  // for the run and exited in reverse order, the enabled steps in series or,
  // with step multithreading, group by group. Returns the return variable's
  // value (None without one). A stop seen before the first step raises
  // ExecutionCancelled; step failures end up in the record, never here.
  Value execute(Execution& execution, ValueMap* variable_values = nullptr, bool skip_validation = false);
  // Runs one step of a run: stop flag, input values, condition, times, the
  // merge of its results into `variable_values`, progress 100 or the run's
  // failure. Never raises for the step's own errors. `allocation` nullptr:
  // every project connection with its `max_threads`. Safe to call from
  // several threads of one run: what they share is changed under the run's
  // lock.
  static void execute_step(const StepPtr& step, Execution& execution, const VariableListPtr& variables,
                           ValueMap& variable_values, const ConnectionThreads* allocation = nullptr);

 private:
  void save_project();
};

using ProcedurePtr = std::shared_ptr<Procedure>;

// The two variables every procedure has.
inline constexpr std::string_view CURRENT_EXECUTION_TIMESTAMP = "CURRENT_EXECUTION_TIMESTAMP";
inline constexpr std::string_view LAST_EXECUTION_TIMESTAMP = "LAST_EXECUTION_TIMESTAMP";

}  // namespace vx::projects
