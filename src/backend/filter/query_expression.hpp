#pragma once
// The formula a filter holds: its text and the findings of its last
// validation, stored as {"expression_string": ..., "validation_issues": [...]}.
// Filters evaluate it over variables only, never over the record under test.
// The evaluator behind it is built on first use and shared by copies.
#include <memory>
#include <string>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/validation.hpp"

namespace vx {
class Record;
}  // namespace vx

namespace vx::formula {
class Expression;
}  // namespace vx::formula

namespace vx::projects {
class Variable;
class VariableSet;
}  // namespace vx::projects

namespace vx::filter {

class QueryExpression {
 public:
  QueryExpression() = default;
  explicit QueryExpression(std::string expression_string);

  [[nodiscard]] const std::string& expression_string() const noexcept { return expression_string_; }
  [[nodiscard]] const std::vector<projects::ValidationIssue>& validation_issues() const noexcept {
    return validation_issues_;
  }
  void set_validation_issues(std::vector<projects::ValidationIssue> issues) { validation_issues_ = std::move(issues); }

  // The formula's value over `variables` (name to value), without a source
  // record. Errors of the formula reach the caller with their own kind.
  [[nodiscard]] Value evaluate(const ValueMap& variables) const;
  // Checks the formula against `source_record` (a sample record) and the
  // variables; the findings replace validation_issues(). Never throws for a
  // fault of the formula.
  bool validate(const Record* source_record, const ValueMap& variables);
  // Those of `possible_variables` whose name is a whole word of the text.
  [[nodiscard]] projects::VariableSet uses_variables(
      const std::vector<std::shared_ptr<projects::Variable>>& possible_variables) const;
  // True when the text holds no call of a function or method, so that one
  // set of variables always gives the same value.
  [[nodiscard]] bool calls_nothing() const;

  // The stored form, and back (the text is required; a missing issue list
  // reads as empty). Throws ModelValidationError.
  [[nodiscard]] Value to_value() const;
  [[nodiscard]] static QueryExpression from_value(const Value& stored);

  friend bool operator==(const QueryExpression& a, const QueryExpression& b) {
    return a.expression_string_ == b.expression_string_ && a.validation_issues_ == b.validation_issues_;
  }

 private:
  [[nodiscard]] const formula::Expression& compiled() const;

  std::string expression_string_;
  std::vector<projects::ValidationIssue> validation_issues_;
  mutable std::shared_ptr<const formula::Expression> compiled_;
};

// Each variable's name to its value, in list order: a later variable of the
// same name replaces an earlier one.
[[nodiscard]] ValueMap variable_dict(const std::vector<std::shared_ptr<projects::Variable>>& variables);

}  // namespace vx::filter
