/*
 * Runs another procedure as a child of the current run and passes its result back to the calling
 * step. The shared base looks up the target, turns the stored inputs into values by name and hands
 * both to the free child runner, which checks the nesting depth, builds a child run linked to its
 * parent, and executes the target in it. A child that ends badly is turned into an exception
 * there, so a calling step needs only one failure path. The single-call step catches that
 * exception, and writes the outcome to its step record and, on failure, to the run as well.
 */
#include "backend/projects/steps/call_procedure.hpp"

#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/stop_cause.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/failure_trace.hpp"

namespace vx::projects {

// ---- ProcedureCallingStep ---------------------------------------------------------

std::shared_ptr<Procedure> ProcedureCallingStep::target_procedure() const {
  if (!target_procedure_id || target_procedure_id->empty()) return nullptr;
  const Project* owner = project();
  return owner ? owner->get_procedure(*target_procedure_id) : nullptr;
}

std::string ProcedureCallingStep::result_variable_name() const {
  return output_variables.empty() ? std::string() : output_variables.front()->name;
}

std::string ProcedureCallingStep::procedure_inputs_json() const {
  Value inputs = Value::map();
  for (const auto& [name, input] : procedure_inputs) {
    inputs.as_map().set(Value(name), Value(std::make_shared<ValueMap>(input.to_dictionary())));
  }
  return json::dump(inputs);  // one line, ", " and ": ", non-ASCII escaped
}

ConnectionSet ProcedureCallingStep::connection_usage(bool heavy_only, ProcedureIdSet* visited) const {
  const auto target = target_procedure();
  return target ? target->connection_usage(heavy_only, visited) : ConnectionSet();
}

ValueMap ProcedureCallingStep::scope_of(const VariableList& variables) {
  ValueMap scope;
  for (const auto& v : variables) scope.set(Value(v->name), v->value);
  return scope;
}

std::shared_ptr<Procedure> ProcedureCallingStep::require_target() const {
  auto target = target_procedure();
  if (!target) {
    throw NotFound("No procedure exists with id or name '" + target_procedure_id.value_or("") + "'.");
  }
  return target;
}

ValueMap ProcedureCallingStep::fetch_procedure_inputs(const ValueMap& scope) const {
  ValueMap values;
  for (const auto& [name, input] : procedure_inputs) {
    // A null is dropped here instead of being stored, so the map given to the target has no entry
    // at all for that input.
    Value value = input.fetch_in(scope);
    if (!value.is_none()) values.set(Value(name), std::move(value));
  }
  return values;
}

namespace {

// Why a child run that returned did not succeed.
std::string child_failure(const Execution& child) {
  // The child run's own message comes first, then the first step record with a non-empty one.
  // Empty messages are passed over at both levels, so the stop text is used only when nothing in
  // the child says why it ended.
  if (auto message = child.error_message(); message && !message->empty()) return *message;
  for (const auto& record : child.step_executions()) {
    if (auto message = record->error_message(); message && !message->empty()) return *message;
  }
  return execution_stopped_text();
}

}  // namespace

Value ProcedureCallingStep::run_child(Execution& execution, Procedure& target,
                                      const std::function<ValueMap()>& inputs, bool skip_validation) const {
  return run_child_procedure(execution, target, inputs, skip_validation);
}

Value run_child_procedure(Execution& execution, Procedure& target, const std::function<ValueMap()>& inputs,
                          bool skip_validation) {
  constexpr std::size_t kMaxNesting = ProcedureCallingStep::MAX_NESTING;
  std::size_t depth = 0;
  // The count includes the calling run itself: a top-level run gives 1, its child 2. With the
  // limit at 64, a run at depth 64 may still start a child, and that child, at depth 65, is
  // refused one. This holds because every child gets its parent link below.
  for (const Execution* e = &execution; e != nullptr; e = e->parent()) ++depth;
  if (depth > kMaxNesting) {
    throw RecursionError("Procedure '" + target.name + "' cannot run: sub-procedures nest at most " +
                         std::to_string(kMaxNesting) + " deep.");
  }
  ExecutionInit init;
  init.project = execution.project();
  init.procedure_id = target.id;
  init.settings = execution.settings();
  init.parent = &execution;
  init.is_setup_execution = execution.is_setup_execution();
  const ExecutionPtr child = Execution::create(std::move(init));
  // The inputs are asked for only now, after the child was created, so no formula is evaluated for
  // a child that could not be built.
  ValueMap values = inputs();
  Value result = target.execute(*child, &values, skip_validation);
  // A child that failed or was stopped returns normally; its caller must not
  // carry on as if it had succeeded.
  if (child->status() == ExecutionStatus::FAILED || child->stop_flag()) throw RuntimeError(child_failure(*child));
  return result;
}

VariableSet ProcedureCallingStep::inputs_use(const VariableList& variables) const {
  VariableSet used;
  for (const auto& [name, input] : procedure_inputs) used.merge(input.uses_variables(variables));
  return used;
}

// ---- CallProcedure ------------------------------------------------------------------

const model::SchemaBase& CallProcedure::model_schema() {
  static const auto& schema = model::Schema<CallProcedure>::define("CallProcedure")
      .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
      .inherit<Step>(Step::base_schema())
      .field("target_procedure_id", &CallProcedure::target_procedure_id).describe("The id or name of the project's procedure to run.")
      .field("procedure_inputs", &CallProcedure::procedure_inputs).describe("By input variable of that procedure, the value or formula that gives it.");
  return schema;
}

Value CallProcedure::to_value() const { return model_schema().write(this); }

// Only the target lookup is checked; the inputs are not looked at. Earlier reasons are cleared
// first, so repeated calls do not pile them up.
bool CallProcedure::validate() {
  invalid_reasons.clear();
  valid = true;
  if (!target_procedure()) {
    invalid_reasons.emplace_back("No target procedure set.");
    valid = false;
  }
  return valid;
}

VariableSet CallProcedure::uses_variables() const { return inputs_use(*input_variables); }

// Works from the values the variables hold at the moment of the call, whereas a run takes its
// scope from the execution.
ValueMap CallProcedure::generate_procedure_inputs() const { return fetch_procedure_inputs(scope_of(*input_variables)); }

// The base part and the record lookup stand outside the try, so what they throw reaches the caller
// instead of becoming a sub-procedure error.
ValueMap CallProcedure::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  const auto record = step_execution(execution);
  Logging& log = execution.get_logger();
  try {
    record->set_progress(std::int64_t{5});
    // The shared pointer is kept for the whole call, so the target outlives its child run even if
    // the project lets go of it meanwhile.
    const auto target = require_target();
    const std::string started = "Executing procedure '" + target->name + "'...";
    log.info(started);
    record->set_activity_message(started);
    // The lambda captures by reference, which holds because the child runner calls it before
    // returning. Validation of the target is skipped by the final argument.
    const Value result =
        run_child(execution, *target, [&] { return fetch_procedure_inputs(input_values(execution)); }, true);

    const std::string completed = "Completed execution of procedure '" + target->name + "'.";
    record->set_progress(std::int64_t{95});
    record->set_progress_message(completed);
    // Without an output variable the result is dropped and the map stays empty, yet the step still
    // counts as completed.
    ValueMap out;
    if (!output_variables.empty()) {
      const VariablePtr& variable = output_variables.front();
      {
        // The run's lock covers just the assignment and is released before the logging below.
        auto lock = execution.lock();
        variable->set(result);
      }
      const std::string assigned = "Assigned new variable '" + variable->name + "' the result value '" +
                                   utf8::shortened(py_str(result), 100) + "'";
      log.info(assigned);
      record->set_progress_message(completed + "\n" + assigned + ".");
      out.set(Value(variable->name), result);  // as returned, not as the variable stored it
    }
    record->set_progress(std::int64_t{100});
    return out;
  } catch (const std::exception& e) {  // a stop request inside the call too
    // The text is kept without the prefix because the run gets it bare, while the log and the step
    // record get it with the prefix.
    const std::string message = e.what();
    log.info(failure_trace(e));
    log.error("Error calling sub-procedure: " + message);
    record->set_error_message("Error calling sub-procedure: " + message);
    execution.set_error_message(message);
    return {};
  }
}

}  // namespace vx::projects
