/*
 * Assigns values to existing variables and then creates the new ones, in a single pass over a
 * shared scope of values. Each result is written to its variable under the run's lock and also put
 * into the scope, so later formulas see earlier results. The same results are collected by name
 * and returned, while progress and messages go to the step's record.
 */
#include "backend/projects/steps/assign_variables.hpp"

#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/steps/failure_trace.hpp"

namespace vx::projects {

const model::SchemaBase& AssignVariables::model_schema() {
  // The schema is built once, on the first call, and shared by all later ones.
  static const auto& schema = model::Schema<AssignVariables>::define("AssignVariables")
      .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
      .inherit<Step>(Step::base_schema())
      .field("variable_assignments", &AssignVariables::variable_assignments).describe("By variable name, the value or formula the variable gets.");
  return schema;
}

Value AssignVariables::to_value() const { return model_schema().write(this); }

bool AssignVariables::validate() {
  invalid_reasons.clear();
  valid = true;
  return valid;
}

VariableSet AssignVariables::uses_variables() const {
  VariableSet used;
  for (const auto& [key, assignment] : variable_assignments) used.merge(assignment.uses_variables(*input_variables));
  for (const auto& output : output_variables) {
    // The same test as in execute(): a variable with an absent or empty calculation takes its
    // default and refers to nothing.
    if (output->calculation && !output->calculation->empty()) {
      used.merge(make_expression(*output->calculation)->uses_variables(*input_variables));
    }
  }
  return used;
}

ValueMap AssignVariables::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  Logging& log = execution.get_logger();
  const auto record = step_execution(execution);
  std::string messages;
  try {
    ValueMap updates;
    // The values formulas see: every input variable's, then each value as
    // it is assigned or created.
    ValueMap scope = input_values(execution);
    // A double, so the progress is not cut to whole steps: with four items the first one done
    // gives 5 + 95 * 1 / 4 = 28.75. It is used only when an item is applied, so it is not 0 then.
    const double total = static_cast<double>(variable_assignments.size() + output_variables.size());
    std::size_t completed = 0;
    // The one place where a value takes effect. The lock covers only the write to the variable;
    // scope and updates belong to this call.
    const auto apply = [&](const VariablePtr& variable, const Value& value, const std::string& message) {
      {
        auto lock = execution.lock();
        variable->value = value;
      }
      log.info(message);
      messages += message + "\n";
      record->set_progress_message(messages);
      scope.set(Value(variable->name), value);
      updates.set(Value(variable->name), value);
      ++completed;
      record->set_progress(5.0 + 95.0 * static_cast<double>(completed) / total);
    };
    const auto shown = [](const Value& value) { return utf8::shortened(py_str(value), 80); };

    record->set_progress(std::int64_t{5});
    record->set_progress_message("");
    record->set_activity_message("Processing assignments for existing variables...");
    const VariableList inputs = *input_variables;
    for (const auto& variable : inputs) {
      // An entry under the name wins; one stored under the id of the same variable is then
      // ignored.
      const ValueOrFormula* assignment = find_assignment(variable->name);
      if (assignment == nullptr) assignment = find_assignment(variable->id);
      if (assignment == nullptr) continue;
      if (assignment->is_empty()) {
        ++completed;  // counted, but nothing changes and no progress of its own
        continue;
      }
      // Evaluated against the current scope: if an earlier variable was just set to 2, a formula
      // adding 1 to it gives 3.
      const Value value = assignment->fetch_in(scope);
      apply(variable, value, "Variable '" + variable->name + "' set to '" + shown(value) + "'.");
    }

    record->set_activity_message("Processing assignments for new variables...");
    for (const auto& variable : output_variables) {
      const bool calculated = variable->calculation && !variable->calculation->empty();
      const Value value =
          calculated ? make_expression(*variable->calculation)->evaluate(nullptr, &scope) : variable->default_value;
      apply(variable, value, "New variable '" + variable->name + "' created with value: '" + shown(value) + "'.");
    }

    if (messages.empty()) record->set_progress_message("No changes made.");
    record->set_progress(std::int64_t{100});
    // Reached only when everything succeeded.
    return updates;
  } catch (const ExecutionCancelled&) {
    // Passes a cancellation on to the caller instead of recording it as the step's error. Handlers
    // are tried in order, so this one stays ahead of the general one.
    throw;
  } catch (const std::exception& e) {
    log.info(failure_trace(e));
    log.error(std::string("Error: ") + e.what());
    record->set_error_message(std::string(e.what()));
    return {};
  }
}

void AssignVariables::add_empty_variable() {
  VariableInit init;
  init.data_type = variable_type("string");
  // An empty calculation counts as none, so until one is entered execute() gives the variable its
  // default value.
  init.calculation = std::string();
  output_variables.push_back(Variable::make(std::move(init)));
}

// The first entry with the key wins. The pointer leads into variable_assignments and is valid only
// until that list changes.
const ValueOrFormula* AssignVariables::find_assignment(std::string_view key) const {
  for (const auto& [k, assignment] : variable_assignments) {
    if (k == key) return &assignment;
  }
  return nullptr;
}

}  // namespace vx::projects
