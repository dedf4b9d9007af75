#pragma once
// A formula: its text, evaluated over an optional source record and a set of
// variables, or validated into coded issues for the frontend.
//
//   vx::formula::Expression e("[Price] * 1.2");
//   vx::Value v = e.evaluate(&record, &variables);
//   if (!e.validate(&record, &variables)) show(e.validation_issues());
//
// Values and operators are Python's (the embedded interpreter's objects);
// the text is scanned and split by the evaluator itself, and everything that
// depends only on the text is remembered across evaluations. This header
// names no Python type: its includers need not compile the interpreter's.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/formula/formula_issue.hpp"
#include "backend/formula/formula_record.hpp"
#include "backend/formula/part.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::formula {

#pragma GCC visibility push(hidden)
class Scope;
#pragma GCC visibility pop

// The stored form of a formula, as records that hold one nest it:
// {"expression_string": ..., "validation_issues": [...]}.
struct ExpressionRecord {
  std::string expression_string;
  std::vector<projects::ValidationIssue> validation_issues;

  static const model::SchemaBase& model_schema();
};

class Expression {
 public:
  static constexpr std::size_t MAX_EXPRESSION_LENGTH = 100000;

  explicit Expression(std::string expression_string) : root_(std::move(expression_string)) {}

  [[nodiscard]] const std::string& expression_string() const noexcept { return root_.text; }
  // From and to the stored form (a missing issue list reads as empty; the
  // text is required).
  [[nodiscard]] static Expression from_value(const Value& stored);
  [[nodiscard]] Value to_value() const;

  // The findings of the last validate().
  [[nodiscard]] const std::vector<FormulaIssue>& validation_issues() const noexcept { return validation_issues_; }

  // The formula's value. Neither argument is changed. Errors of the formula
  // and of the operations it runs reach the caller with their own kind and
  // text; nesting beyond the evaluator's limit raises ValueError "Failed to
  // evaluate expression '<formula>' - maximum recursion limit exceeded.".
  // Takes the GIL (cheap when the caller already holds it for a chunk).
  [[nodiscard]] Value evaluate(const FormulaRecord* source_record = nullptr,
                               const ValueMap* variable_dict = nullptr) const;
  // The same for a caller that holds the GIL and evaluates several formulas
  // on one record: the scope (scope.hpp) is made once for the record and
  // its variables, and each formula converts the values it reads afresh.
  [[nodiscard]] Value evaluate(const Scope& scope, const FormulaRecord* source_record) const;
  // The same, giving the Python object itself.
  [[nodiscard]] python::PyRef evaluate_python(const FormulaRecord* source_record = nullptr,
                                              const ValueMap* variable_dict = nullptr) const;

  // True when the formula is sound; the findings replace validation_issues().
  // Never throws for a fault of the formula.
  bool validate(const FormulaRecord* source_record = nullptr, const ValueMap* variable_dict = nullptr);

  // Those of `names` that stand in the text as whole words.
  [[nodiscard]] std::vector<std::string> uses_variables(const std::vector<std::string>& names) const;

 private:
  Part root_;  // the text, and its analysis once known
  std::vector<FormulaIssue> validation_issues_;
};

}  // namespace vx::formula
