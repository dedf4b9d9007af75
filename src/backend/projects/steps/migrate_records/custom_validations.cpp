// GCC 12 reports the list index of a read location (a std::variant of text
// and index) as maybe-uninitialized once the model kit's list reader is
// inlined here; it is always set. The report is tied to the standard
// headers, so it is silenced for this file before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "backend/projects/steps/migrate_records/custom_validations.hpp"

#include <exception>

#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/record_view.hpp"
#include "backend/projects/steps/field_mappings/mapping_support.hpp"
#include "backend/util/utils.hpp"

namespace vx::model {

template <>
struct EnumTraits<projects::ValidationFailureAction> {
  using E = projects::ValidationFailureAction;
  static constexpr EnumEntry<E> entries[] = {{E::SKIP_RECORD, "SKIP_RECORD", "Skip Record"},
                                             {E::LOG_WARNING, "LOG_WARNING", "Log Warning"},
                                             {E::LOG_ERROR, "LOG_ERROR", "Log Error"}};
};

}  // namespace vx::model

namespace vx::projects {

namespace {

bool dropped(const RecordReport& report) {
  return report.status == RecordStatus::ERROR || report.status == RecordStatus::SKIPPED;
}

// The shared variables with one record's mapping variables standing over
// them. The shared map is copied once per chunk; each record's entries are
// laid over the copy and taken back afterwards, so no record sees another's.
class RecordVariables {
 public:
  explicit RecordVariables(const ValueMap& shared) : shared_(shared), values_(shared) {}

  const ValueMap& lay_over(const Record& record) {
    for (const auto& [name, value] : record.mapping_variables()) {
      if (!name.is_string()) continue;
      if (values_.find(name.as_string()) == nullptr) added_.push_back(name);
      values_.set(name, value);
      changed_.push_back(name);
    }
    return values_;
  }

  void take_back() {
    for (const auto& name : added_) values_.erase(name);
    for (const auto& name : changed_) {
      if (const Value* original = shared_.find(name)) values_.set(name, *original);
    }
    added_.clear();
    changed_.clear();
  }

 private:
  const ValueMap& shared_;
  ValueMap values_;
  std::vector<Value> added_;
  std::vector<Value> changed_;
};

ValidationResult summary(const std::string& name, std::int64_t checked, std::int64_t errors, std::int64_t warnings,
                         std::int64_t skipped) {
  ValidationResult result;
  result.title = "Custom Validation: " + name;
  result.total_checked = checked;
  result.errors = errors;
  result.warnings = warnings;
  result.skipped = skipped;
  result.total_failures = errors + warnings + skipped;
  if (result.total_failures == 0) {
    result.type = ValidationResultType::Success;
    result.message = "All " + std::to_string(checked) + " records passed";
    return result;
  }
  result.type = errors > 0 ? ValidationResultType::Error : ValidationResultType::Warning;
  std::string parts;
  auto add = [&parts](std::int64_t n, const char* what) {
    if (n <= 0) return;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(n) + " " + what;
  };
  add(errors, "errors");
  add(warnings, "warnings");
  add(skipped, "skipped");
  result.message =
      std::to_string(result.total_failures) + " of " + std::to_string(checked) + " records failed: " + parts;
  return result;
}

}  // namespace

std::string_view failure_action_value(ValidationFailureAction action) {
  for (const auto& e : model::EnumTraits<ValidationFailureAction>::entries) {
    if (e.value == action) return e.label;
  }
  return {};
}

CustomValidation::CustomValidation() : id(id_generator()) {}

const model::SchemaBase& CustomValidation::model_schema() {
  using C = CustomValidation;
  static const auto& schema = model::Schema<C>::define("CustomValidation")
      .field("id", &C::id).describe("The rule's id; a new one is made when it is left out.")
      .field("name", &C::name).describe("The rule's name, used in the texts of its failures.").required()
      .field("formula", &C::formula).describe("The formula worked out on each target record after mapping; a value that counts as false (null, false, zero, empty) fails the record.").required()
      .field("on_failure_action", &C::on_failure_action).describe("What happens to a record that fails the rule.");
  return schema;
}

std::pair<bool, std::optional<std::string>> CustomValidation::validate_record(const Record& target_record,
                                                                              const ValueMap& variables,
                                                                              Logging* logger) const {
  python::Gil gil;
  const formula::Expression expression(formula);
  return validate_record(expression, target_record, variables, logger);
}

std::pair<bool, std::optional<std::string>> CustomValidation::validate_record(const formula::Expression& expression,
                                                                              const Record& target_record,
                                                                              const ValueMap& variables,
                                                                              Logging* logger) const {
  try {
    const formula::RecordView view(target_record);
    if (expression.evaluate(&view, &variables).truthy()) return {true, std::nullopt};
    return {false, "Custom validation '" + name + "' failed"};
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    std::string message = "Error evaluating custom validation '" + name + "': " + e.what();
    log_line(logger, LogLevel::ERROR, message);
    return {false, std::move(message)};
  }
}

const model::SchemaBase& ValidationSettings::model_schema() {
  using S = ValidationSettings;
  static const auto& schema = model::Schema<S>::define("ValidationSettings")
      .field("enable_count_check", &S::enable_count_check).describe("Count the target table's records before and after the migration and compare the growth with the number of records created.")
      .field("enable_sampling_check", &S::enable_sampling_check).describe("After each chunk is written, read a sample of the written records back from the target and compare it with what was sent.")
      .field("sampling_percentage", &S::sampling_percentage).describe("The share of a chunk's records the sampling check reads back, 0 to 100.").check(model::ge(0)).check(model::le(100))
      .field("treat_null_as_empty", &S::treat_null_as_empty).describe("Whether the sampling check counts null and empty text as equal.")
      .field("custom_validations", &S::custom_validations).describe("The rules every record is checked against before it is written, in this order.");
  return schema;
}

std::vector<ValidationResult> ValidationSettings::apply_custom_validations(
    const std::vector<RecordPtr>& target_records, const ValueMap& variables, Logging* logger) const {
  std::vector<ValidationResult> results;
  if (custom_validations.empty()) return results;
  // The interpreter is taken once for the chunk; log lines give it up while
  // they write.
  python::Gil gil;
  log_line(logger, LogLevel::DEBUG, "Applying custom validation rules...");
  RecordVariables record_variables(variables);
  for (const auto& rule : custom_validations) {
    const formula::Expression expression(rule.formula);
    std::int64_t checked = 0;
    std::int64_t errors = 0;
    std::int64_t warnings = 0;
    std::int64_t skipped = 0;
    for (const auto& target : target_records) {
      const RecordPtr source = target->source_record();
      // A target without its source has no report to mark; it is its own.
      Record& owner = source ? *source : *target;
      RecordReport& report = owner.record_report();
      if (dropped(report)) continue;
      ++checked;
      const ValueMap& values = record_variables.lay_over(*target);
      auto [is_valid, failure] = [&] {
        struct TakeBack {
          RecordVariables& r;
          ~TakeBack() { r.take_back(); }
        } restore{record_variables};
        return rule.validate_record(expression, *target, values, logger);
      }();
      if (is_valid) continue;
      const std::string text = failure.value_or("");
      switch (rule.on_failure_action) {
        case ValidationFailureAction::SKIP_RECORD:
          report.skipped(text);
          log_line(logger, LogLevel::DEBUG, "Record skipped: " + text);
          ++skipped;
          break;
        case ValidationFailureAction::LOG_WARNING:
          report.warning(text);
          log_line(logger, LogLevel::WARNING, "Validation warning: " + text);
          ++warnings;
          break;
        case ValidationFailureAction::LOG_ERROR:
          report.error(text);
          log_line(logger, LogLevel::ERROR, "Validation error: " + text);
          ++errors;
          break;
      }
    }
    if (checked == 0) continue;
    results.push_back(summary(rule.name, checked, errors, warnings, skipped));
  }
  return results;
}

}  // namespace vx::projects
