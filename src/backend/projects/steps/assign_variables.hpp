#pragma once
// The Assign Variables step: gives the variables handed to it new values
// (constants or formulas, keyed by a variable's name or id) and creates new
// variables for the steps after it. It touches no connection.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/projects/steps/step.hpp"
#include "backend/projects/variables.hpp"

namespace vx::projects {

class AssignVariables final : public Step {
 public:
  static constexpr std::string_view TYPE_NAME = "Assign Variables";

  // One entry per existing variable to change, keyed by its name or its id,
  // in the order stored.
  std::vector<std::pair<std::string, ValueOrFormula>> variable_assignments;

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "AssignVariables"; }
  [[nodiscard]] std::string_view type_description() const override {
    return "Re-assign the values of the procedure variables for use in later steps.";
  }
  [[nodiscard]] bool advanced() const override { return true; }

  // Always valid: any assignment can be attempted.
  bool validate() override;
  // The input variables that the assignments' constants and formulas and the
  // new variables' calculations refer to; never an output variable.
  [[nodiscard]] VariableSet uses_variables() const override;
  [[nodiscard]] Value to_value() const override;

  // After the base part: each input variable that has an assignment (by
  // name, else by id) takes its new value in the order of the input
  // variables, then each new variable takes its calculation's result (or its
  // default). Returns the new values by name. A failing assignment or
  // calculation becomes the record's error message and nothing is returned;
  // values set before it stay on the variables.
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;

  // Appends a new text variable with an empty name and calculation.
  void add_empty_variable();

  // The assignment keyed by `key`, or nullptr.
  [[nodiscard]] const ValueOrFormula* find_assignment(std::string_view key) const;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
