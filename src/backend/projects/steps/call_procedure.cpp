#include "backend/projects/steps/call_procedure.hpp"

#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"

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

ValueMap ProcedureCallingStep::fetch_procedure_inputs(const VariableList& variables) const {
  ValueMap values;
  for (const auto& [name, input] : procedure_inputs) {
    Value value = input.fetch(variables);
    if (!value.is_none()) values.set(Value(name), std::move(value));
  }
  return values;
}

VariableSet ProcedureCallingStep::inputs_use(const VariableList& variables) const {
  VariableSet used;
  for (const auto& [name, input] : procedure_inputs) used.merge(input.uses_variables(variables));
  return used;
}

// ---- CallProcedure ------------------------------------------------------------------

const model::SchemaBase& CallProcedure::model_schema() {
  static const auto& schema = model::Schema<CallProcedure>::define("CallProcedure")
      .constant("type_name", Value(std::string(TYPE_NAME)))
      .inherit<Step>(Step::base_schema())
      .field("target_procedure_id", &CallProcedure::target_procedure_id)
      .field("procedure_inputs", &CallProcedure::procedure_inputs);
  return schema;
}

Value CallProcedure::to_value() const { return model_schema().write(this); }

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

ValueMap CallProcedure::generate_procedure_inputs() const { return fetch_procedure_inputs(*input_variables); }

}  // namespace vx::projects
