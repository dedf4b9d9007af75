#pragma once
// The one place that knows every kind of step: the nine kinds in their fixed
// order, their type names, and the reading of a stored step as the kind its
// `type_name` names (exactly: letter case and spaces count). A look-up by
// name also understands the older names of three kinds, which stored steps
// may not use.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/projects/steps/step.hpp"

namespace vx::projects {

struct StepKind {
  std::string_view class_name;  // "AssignVariables"
  std::string_view type_name;   // "Assign Variables"
  std::string_view type_description;
  bool advanced = false;
};

// The nine kinds in registry order (Migrate Records before Call Procedure).
[[nodiscard]] const std::vector<StepKind>& step_classes();
// The kind whose type name is exactly `type_name`, or nullptr.
[[nodiscard]] const StepKind* find_step_class(std::string_view type_name);
// As find_step_class, then the older names ("Trigger Flow", "Trigger
// Procedure", "Trigger Flow Loop", "Trigger Procedure Loop", "Form
// Mapping"); ValueError "No step class with name '<type_name>'." otherwise.
[[nodiscard]] const StepKind& get_step_class_by_type_name(std::string_view type_name);

// A stored step read through the union; ModelValidationError when its
// `type_name` is missing or not one of the nine.
[[nodiscard]] StepPtr read_step(const Value& v);

}  // namespace vx::projects
