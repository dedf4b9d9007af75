/*
 * Folds the counters of one validation result into another and describes the result to the model
 * layer. Type and message are derived from the summed counters at each merge, so whatever either
 * side held in them before is dropped and the outcome does not depend on how the records were
 * split into chunks.
 */
#include "backend/projects/validation_result.hpp"

#include <vector>

#include "backend/core/model_schema.hpp"

namespace vx::model {
template <>
struct EnumTraits<projects::ValidationResultType> {
  using E = projects::ValidationResultType;
  static constexpr EnumEntry<E> entries[] = {
      {E::Success, "Success", "success"}, {E::Warning, "Warning", "warning"}, {E::Error, "Error", "error"}};
  static constexpr bool literal = true;
};
}  // namespace vx::model

namespace vx::projects {

void ValidationResult::merge(const ValidationResult& other) {
  total_checked += other.total_checked;
  total_failures += other.total_failures;
  errors += other.errors;
  warnings += other.warnings;
  skipped += other.skipped;

  // The kind goes by the errors first; the message by the failures alone,
  // so counters that do not add up show as they are.
  if (errors > 0) {
    type = ValidationResultType::Error;
  } else if (total_failures > 0) {
    // Reached with no errors, so warned or skipped records alone give a warning: 4 failures that
    // are all skipped end here.
    type = ValidationResultType::Warning;
  } else {
    type = ValidationResultType::Success;
  }

  // Nothing checked counts as passed too: two empty results merge into "All 0 records passed".
  if (total_failures == 0) {
    message = "All " + std::to_string(total_checked) + " records passed";
    return;
  }
  std::vector<std::string> parts;
  // Zero counters are left out. With 100 checked, 5 failures, 2 errors and 3 warnings the text
  // becomes "5 of 100 records failed: 2 errors, 3 warnings".
  if (errors > 0) parts.push_back(std::to_string(errors) + " errors");
  if (warnings > 0) parts.push_back(std::to_string(warnings) + " warnings");
  if (skipped > 0) parts.push_back(std::to_string(skipped) + " skipped");
  message = std::to_string(total_failures) + " of " + std::to_string(total_checked) + " records failed: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) message += ", ";
    message += parts[i];
  }
}

const model::SchemaBase& ValidationResult::model_schema() {
  using R = ValidationResult;
  // Only type and message are required; the title and the counters are not.
  static const auto& schema = model::Schema<R>::define("ValidationResult")
                                  .field("type", &R::type)
                                  .required()
                                  .field("title", &R::title)
                                  .field("message", &R::message)
                                  .required()
                                  .field("total_checked", &R::total_checked)
                                  .field("total_failures", &R::total_failures)
                                  .field("errors", &R::errors)
                                  .field("warnings", &R::warnings)
                                  .field("skipped", &R::skipped);
  return schema;
}

}  // namespace vx::projects
