#include "backend/projects/steps/iterate.hpp"

#include <algorithm>

#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/steps/failure_trace.hpp"

namespace vx::projects {

const model::SchemaBase& Iterate::model_schema() {
  static const auto& schema = model::Schema<Iterate>::define("Iterate")
      .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
      .inherit<Step>(Step::base_schema())
      .field("target_procedure_id", &Iterate::target_procedure_id).describe("The id or name of the project's procedure run for each item.")
      .field("loop_variable_id", &Iterate::loop_variable_id).describe("The id of the input variable whose value is the list of items.")
      .field("procedure_inputs", &Iterate::procedure_inputs).describe("By input variable of that procedure, the value or formula that gives it.");
  return schema;
}

Value Iterate::to_value() const { return model_schema().write(this); }

const VariablePtr& Iterate::loop_value_variable() {
  static const VariablePtr variable = [] {
    VariableInit init;
    init.id = "loop";
    init.name = "loop_value";
    init.data_type = variable_type("other");
    return Variable::make(std::move(init));
  }();
  return variable;
}

std::mutex& Iterate::loop_value_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool Iterate::validate() {
  invalid_reasons.clear();
  valid = true;
  if (!target_procedure()) {
    invalid_reasons.emplace_back("No target procedure set.");
    valid = false;
  }
  if (!loop_variable_id) {
    invalid_reasons.emplace_back("No loop variable specified.");
    valid = false;
  }
  return valid;
}

namespace {

// The step's inputs with the loop value variable last, so it wins over an
// input variable of the same name.
VariableList with_loop_value(const VariableList& inputs) {
  VariableList variables(inputs.begin(), inputs.end());
  variables.push_back(Iterate::loop_value_variable());
  return variables;
}

}  // namespace

VariableSet Iterate::uses_variables() const {
  VariableSet used;
  for (const auto& v : inputs_use(with_loop_value(*input_variables))) {
    if (v->id != loop_value_variable()->id) used.insert(v);
  }
  return used;
}

VariablePtr Iterate::loop_variable() const {
  if (!loop_variable_id || loop_variable_id->empty()) return nullptr;
  const auto& inputs = *input_variables;
  const auto it = std::find_if(inputs.begin(), inputs.end(),
                               [&](const VariablePtr& v) { return v->id == *loop_variable_id; });
  return it == inputs.end() ? nullptr : *it;
}

ValueMap Iterate::generate_procedure_inputs() const {
  return fetch_procedure_inputs(scope_of(with_loop_value(*input_variables)));
}

namespace {

// Only lists and tuples are iterated: text holding a JSON list is decoded by
// the variable's data type, never here.
void check_is_list(const Value& items) {
  const bool sequence =
      items.is_list() && (items.as_list().kind == SeqKind::List || items.as_list().kind == SeqKind::Tuple);
  if (sequence) return;
  throw TypeError(
      "The value of the iterate loop variable must be a list, where each item is a value to be used as input to "
      "the target procedure.\nAn object of type '" +
      items.type_name() + "' was provided instead.");
}

}  // namespace

ValueMap Iterate::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  const auto record = step_execution(execution);
  Logging& log = execution.get_logger();
  try {
    const VariablePtr loop = loop_variable();
    if (!loop) {
      throw NotFound("No input variable exists with id '" + loop_variable_id.value_or("") + "' to iterate over.");
    }
    Value items;
    {
      auto lock = execution.lock();
      items = loop->value;
    }
    if (items.is_none()) items = Value::list();
    check_is_list(items);
    const auto target = require_target();
    const std::vector<Value> elements = items.as_list().items;  // a copy: the variable may change meanwhile
    const std::string count = std::to_string(elements.size());

    std::vector<Value> results;
    results.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Value& item = elements[i];
      const std::string rest =
          "/" + count + " with iteration value " + std::string(utf8::first_code_points(py_str(item), 200)) + "...";
      log.info("Executing procedure '" + target->name + "' " + std::to_string(i + 1) + rest);
      record->set_activity_message("Executing procedure '" + target->name + "' " + std::to_string(i) + rest);
      const auto inputs = [&] {
        // A nested Iterate in the child sets the same variable; what this
        // run passes on is fixed before the lock is let go.
        std::lock_guard<std::mutex> hold(loop_value_mutex());
        loop_value_variable()->set(item);
        ValueMap scope = input_values(execution);
        scope.set(Value(loop_value_variable()->name), loop_value_variable()->value);
        return fetch_procedure_inputs(scope);
      };
      results.push_back(run_child(execution, *target, inputs, /*skip_validation=*/i > 0));
      record->set_progress(5.0 + 90.0 * static_cast<double>(i) / static_cast<double>(elements.size()));
    }

    const std::string completed = "Completed " + count + " iterations of procedure '" + target->name + "'.";
    log.info(completed);
    record->set_progress_message(completed);
    record->set_progress(std::int64_t{95});
    if (output_variables.empty()) return {};
    const VariablePtr& variable = output_variables.front();
    const Value result_list = Value::list(std::move(results));
    {
      auto lock = execution.lock();
      variable->set(result_list);
    }
    const std::string assigned = "Set new variable '" + variable->name + "' to the result list '" +
                                 std::string(utf8::first_code_points(py_str(result_list), 100)) + "', with a total of " +
                                 std::to_string(result_list.as_list().items.size()) + " items.";
    log.info(assigned);
    record->set_progress_message(completed + "\n" + assigned);
    ValueMap out;
    out.set(Value(variable->name), result_list);
    return out;
  } catch (const std::exception& e) {  // a stop request inside a child run too
    const std::string message = std::string("Error: ") + e.what();
    log.info(failure_trace(e));
    log.error(message);
    record->set_error_message(message);
    execution.set_error_message(message);
    ValueMap out;
    out.set(Value(result_variable_name()), Value());
    return out;
  }
}

}  // namespace vx::projects
