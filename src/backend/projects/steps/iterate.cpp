#include "backend/projects/steps/iterate.hpp"

#include <algorithm>

#include "backend/core/model_schema.hpp"

namespace vx::projects {

const model::SchemaBase& Iterate::model_schema() {
  static const auto& schema = model::Schema<Iterate>::define("Iterate")
      .constant("type_name", Value(std::string(TYPE_NAME)))
      .inherit<Step>(Step::base_schema())
      .field("target_procedure_id", &Iterate::target_procedure_id)
      .field("loop_variable_id", &Iterate::loop_variable_id)
      .field("procedure_inputs", &Iterate::procedure_inputs);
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
  return fetch_procedure_inputs(with_loop_value(*input_variables));
}

}  // namespace vx::projects
