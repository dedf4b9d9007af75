#pragma once
// The validation settings of a Migrate Records step: the count and sampling
// checks a run makes of the target after writing, and the custom rules,
// formulas that every built target record must satisfy before it is
// written. A record failing a rule is skipped, failed or only warned about,
// as the rule says; each rule's outcome on a chunk is summed up in one
// ValidationResult.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/record.hpp"
#include "backend/projects/validation_result.hpp"

namespace vx {
class Logging;
}  // namespace vx

namespace vx::formula {
class Expression;
}  // namespace vx::formula

namespace vx::projects {

// What happens to a record that fails a rule; stored as its value.
enum class ValidationFailureAction { SKIP_RECORD, LOG_WARNING, LOG_ERROR };

// "Skip Record", "Log Warning", "Log Error".
[[nodiscard]] std::string_view failure_action_value(ValidationFailureAction action);

struct CustomValidation {
  std::string id;  // a new identifier unless stored
  std::string name;
  std::string formula;
  ValidationFailureAction on_failure_action = ValidationFailureAction::LOG_ERROR;

  CustomValidation();

  // (true, none) when the record passes (the formula's value is true by
  // Python's rules); otherwise false and the failure text. A formula that
  // cannot be analysed or evaluated fails the record with "Error evaluating
  // custom validation '<name>': <error>", logged at error level.
  [[nodiscard]] std::pair<bool, std::optional<std::string>> validate_record(const Record& target_record,
                                                                          const ValueMap& variables,
                                                                          Logging* logger) const;

  static const model::SchemaBase& model_schema();

  // validate_record with the formula already built (one per chunk).
  [[nodiscard]] std::pair<bool, std::optional<std::string>> validate_record(const formula::Expression& expression,
                                                                          const Record& target_record,
                                                                          const ValueMap& variables,
                                                                          Logging* logger) const;
};

struct ValidationSettings {
  bool enable_count_check = false;
  bool enable_sampling_check = false;
  std::int64_t sampling_percentage = 5;  // 0 to 100
  bool treat_null_as_empty = true;
  std::vector<CustomValidation> custom_validations;

  // Applies every rule, in order, to the chunk's target records and marks
  // the reports of the source records that fail; one result per rule that
  // checked at least one record. A record skipped or failed by an earlier
  // rule is not checked by the later ones. `variables` is shared by all
  // records (never changed); a record's mapping variables stand over it.
  [[nodiscard]] std::vector<ValidationResult> apply_custom_validations(const std::vector<RecordPtr>& target_records,
                                                                       const ValueMap& variables,
                                                                       Logging* logger) const;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
