#include "backend/formula/expression.hpp"

#include "backend/core/utf8.hpp"
#include "backend/formula/evaluation.hpp"
#include "backend/formula/scope.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "backend/utils.hpp"

namespace vx::formula {

namespace {

std::string recursion_message(const std::string& expression) {
  return "Failed to evaluate expression '" + expression + "' - maximum recursion limit exceeded.";
}

}  // namespace

python::PyRef Expression::evaluate_python(const FormulaRecord* source_record, const ValueMap* variable_dict) const {
  python::Gil gil;
  try {
    return python::translate_errors([&] {
      Scope scope(variable_dict, source_record);
      Evaluation evaluation(expression_string_, source_record, false, nullptr);
      ExpressionResult result = evaluation.evaluate_recursive(expression_string_, scope);
      return python::ref_of(Evaluation::value_of(result));
    });
  } catch (const RecursionError&) {
    throw ValueError(recursion_message(expression_string_));
  }
}

Value Expression::evaluate(const FormulaRecord* source_record, const ValueMap* variable_dict) const {
  python::Gil gil;
  python::PyRef result = evaluate_python(source_record, variable_dict);
  return python::translate_errors([&] { return python::from_py(result.get()); });
}

bool Expression::validate(const FormulaRecord* source_record, const ValueMap* variable_dict) {
  validation_issues_.clear();
  const std::size_t length =
      vx::utf8::count_code_points(expression_string_.data(), expression_string_.data() + expression_string_.size());
  if (length > MAX_EXPRESSION_LENGTH) {
    validation_issues_.push_back(FormulaIssue{"error",
                                              "Formula is too long (" + std::to_string(length) +
                                                  " characters; max " + std::to_string(MAX_EXPRESSION_LENGTH) + ").",
                                              "formula-too-long"});
    return false;
  }
  try {
    python::Gil gil;
    return python::translate_errors([&] {
      Scope scope(variable_dict, source_record);
      Evaluation evaluation(expression_string_, source_record, true, &validation_issues_);
      return evaluation.evaluate_recursive(expression_string_, scope).valid;
    });
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const RecursionError&) {
    validation_issues_.push_back(FormulaIssue{"error", recursion_message(expression_string_), "formula-exception"});
  } catch (const std::exception& e) {
    validation_issues_.push_back(FormulaIssue{"error", e.what(), "formula-exception"});
  }
  return false;
}

std::vector<std::string> Expression::uses_variables(const std::vector<std::string>& names) const {
  std::vector<std::string> used;
  for (const auto& name : names)
    if (word_in_string(name, expression_string_)) used.push_back(name);
  return used;
}

}  // namespace vx::formula
