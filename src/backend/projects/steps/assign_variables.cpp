#include "backend/projects/steps/assign_variables.hpp"

#include "backend/core/model_schema.hpp"
#include "backend/projects/expression.hpp"

namespace vx::projects {

const model::SchemaBase& AssignVariables::model_schema() {
  static const auto& schema = model::Schema<AssignVariables>::define("AssignVariables")
      .constant("type_name", Value(std::string(TYPE_NAME)))
      .inherit<Step>(Step::base_schema())
      .field("variable_assignments", &AssignVariables::variable_assignments);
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
    if (output->calculation && !output->calculation->empty()) {
      used.merge(make_expression(*output->calculation)->uses_variables(*input_variables));
    }
  }
  return used;
}

void AssignVariables::add_empty_variable() {
  VariableInit init;
  init.data_type = variable_type("string");
  init.calculation = std::string();
  output_variables.push_back(Variable::make(std::move(init)));
}

const ValueOrFormula* AssignVariables::find_assignment(std::string_view key) const {
  for (const auto& [k, assignment] : variable_assignments) {
    if (k == key) return &assignment;
  }
  return nullptr;
}

}  // namespace vx::projects
