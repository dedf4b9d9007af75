/*
 * Tells the model layer how a ValidationIssue is described, field by field, and which text stands
 * for each severity. The severity table comes first because a specialization must be declared
 * before the first use that would instantiate it, and the schema below names the severity field.
 */
#include "backend/projects/validation.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::model {
template <>
struct EnumTraits<projects::Severity> {
  static constexpr EnumEntry<projects::Severity> entries[] = {
      {projects::Severity::Error, "Error", "error"},
      {projects::Severity::Warning, "Warning", "warning"},
      {projects::Severity::Message, "Message", "message"},
  };
  // Exactly these three lower-case texts; "Error" is refused.
  static constexpr bool literal = true;
};
}  // namespace vx::model

namespace vx::projects {

const model::SchemaBase& ValidationIssue::model_schema() {
  using VI = ValidationIssue;
  // Built on the first call and shared by later ones, since a local static is initialised once.
  // Only severity and message are required.
  static const auto& schema = model::Schema<VI>::define("ValidationIssue")
      .field("severity", &VI::severity).required().describe("The severity of the validation issue")
      .field("message", &VI::message).required().describe("A descriptive message about the validation issue")
      .field("suggestion", &VI::suggestion).describe("An optional suggestion for resolving the issue")
      .field("key", &VI::key).describe("A unique identifier per issue type within component")
      .field("location", &VI::location).describe("A frontend navigation path for the issue location")
      .field("external", &VI::external).describe("Whether the issue originates outside the component");
  return schema;
}

}  // namespace vx::projects
