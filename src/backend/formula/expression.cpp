/*
 * Runs a formula's text through the evaluator, either for its value or for a list of issues, and
 * converts a formula to and from its stored record. The value-giving methods reach
 * evaluate_under_gil by way of within_bounds, which words the process's limits, and
 * translate_errors, which sits inside it; validate takes the same route with an Evaluation in
 * validation mode. Evaluation reports failures by throwing, while validate turns nearly all of
 * them into entries of validation_issues_. Python objects are touched throughout, so the GIL must
 * be held before a Scope is made and until it is destroyed.
 */
#include "backend/formula/expression.hpp"

#include "backend/core/model_schema.hpp"
#include "backend/core/utf8.hpp"
#include "backend/formula/bounds_internal.hpp"
#include "backend/formula/evaluation.hpp"
#include "backend/formula/scope.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "backend/util/utils.hpp"

namespace vx::formula {

namespace py = pybind11;

namespace {

std::string recursion_message(const std::string& expression) {
  return "Failed to evaluate expression '" + expression + "' - maximum recursion limit exceeded.";
}

std::string nesting_message(const std::string& expression, const NestingTooDeep& e) {
  return "Error evaluating expression '" + expression + "' - " + e.what();
}

// Runs `work` (one evaluation or validation of `expression`) within the
// bounds this process sets on formulas. A bound it reaches ends it with the
// bound's own message; a fault that Python raised on reaching one (a block
// of memory refused, the time up inside Python code) is reported as that
// bound, not as the bare MemoryError or TimeoutError.
template <class Work>
auto within_bounds(const std::string& expression, Work&& work) {
  // Must be made before the work runs, since both handlers ask it what happened during the run.
  bounds::Scope scope;
  try {
    return work();
  } catch (const FormulaBoundReached& e) {
    // Only the owning scope adds the prefix. A formula run inside another passes the exception on
    // untouched, so the message names one expression instead of gaining a prefix at each level.
    if (!scope.owner()) throw;
    throw FormulaBoundReached("Error evaluating expression '" + expression + "' - " + e.what());
  } catch (const std::exception&) {
    // With no bound reached, the fault belongs to the formula and goes on with its own type. The
    // callers rely on that to tell NestingTooDeep and RecursionError apart.
    const std::optional<std::string> reached = scope.reached();
    if (!reached) throw;
    throw FormulaBoundReached("Error evaluating expression '" + expression + "' - " + *reached);
  }
}

}  // namespace

namespace {

// The formula's value as a Python object; the caller holds the GIL. The
// scope may have served formulas before: what they converted is dropped.
py::object evaluate_under_gil(const Part& root, const Scope& scope, const FormulaRecord* source_record) {
  scope.forget_values();
  Evaluation evaluation(root.text, source_record, false, nullptr);
  return Evaluation::value_of(evaluation.evaluate_recursive(root, scope));
}

}  // namespace

python::PyRef Expression::evaluate_python(const FormulaRecord* source_record, const ValueMap* variable_dict) const {
  python::Gil gil;
  try {
    // The value is turned into a PyRef inside the lambda, while the GIL and the scope it was
    // evaluated in are both still alive.
    return within_bounds(root_.text, [&] {
      return python::translate_errors([&] {
        const Scope scope(variable_dict, source_record);
        return python::ref_of(evaluate_under_gil(root_, scope, source_record));
      });
    });
  } catch (const NestingTooDeep& e) {
    // NestingTooDeep derives from RecursionError, so its handler has to stand first; otherwise its
    // specific message would be replaced by the general recursion text. The same order is kept in
    // the other methods here.
    throw ValueError(nesting_message(root_.text, e));
  } catch (const RecursionError&) {
    throw ValueError(recursion_message(root_.text));
  }
}

Value Expression::evaluate(const FormulaRecord* source_record, const ValueMap* variable_dict) const {
  // Declared before the scope, so it is released after the scope is destroyed.
  python::Gil gil;
  const Scope scope(variable_dict, source_record);
  return evaluate(scope, source_record);
}

Value Expression::evaluate(const Scope& scope, const FormulaRecord* source_record) const {
  try {
    return within_bounds(root_.text, [&] {
      return python::translate_errors(
          [&] { return python::from_py(evaluate_under_gil(root_, scope, source_record)); });
    });
  } catch (const NestingTooDeep& e) {
    throw ValueError(nesting_message(root_.text, e));
  } catch (const RecursionError&) {
    throw ValueError(recursion_message(root_.text));
  }
}

bool Expression::validate(const FormulaRecord* source_record, const ValueMap* variable_dict) {
  validation_issues_.clear();
  // Length is counted in code points, not bytes: an accented letter stored as two UTF-8 bytes
  // counts once. A text of exactly 100000 passes and 100001 is refused, before the GIL is taken or
  // anything is parsed.
  const std::size_t length =
      vx::utf8::count_code_points(root_.text.data(), root_.text.data() + root_.text.size());
  if (length > MAX_EXPRESSION_LENGTH) {
    validation_issues_.push_back(formula_issue("Formula is too long (" + std::to_string(length) + " characters; max " +
                                                   std::to_string(MAX_EXPRESSION_LENGTH) + ").",
                                               "formula-too-long"));
    return false;
  }
  try {
    python::Gil gil;
    return within_bounds(root_.text, [&] {
      return python::translate_errors([&] {
        Scope scope(variable_dict, source_record);
        Evaluation evaluation(root_.text, source_record, true, &validation_issues_);
        // Findings are written straight into validation_issues_ as the run proceeds, so those
        // recorded before an exception stay in the list beside the one its handler adds.
        return evaluation.evaluate_recursive(root_, scope).valid;
      });
    });
  } catch (const ExecutionCancelled&) {
    // A cancelled run says nothing about the formula, so it leaves as an exception instead of
    // being recorded as an issue.
    throw;
  } catch (const NestingTooDeep& e) {
    validation_issues_.push_back(formula_issue(nesting_message(root_.text, e), "formula-exception"));
  } catch (const RecursionError&) {
    validation_issues_.push_back(formula_issue(recursion_message(root_.text), "formula-exception"));
  } catch (const std::exception& e) {
    validation_issues_.push_back(formula_issue(e.what(), "formula-exception"));
  }
  return false;
}

const model::SchemaBase& ExpressionRecord::model_schema() {
  using E = ExpressionRecord;
  static const auto& schema = model::Schema<E>::define("Expression")
      .field("expression_string", &E::expression_string).required().describe("The formula's text.")
      .field("validation_issues", &E::validation_issues).describe("What was found wrong with the formula when it was checked.");
  return schema;
}

Expression Expression::from_value(const Value& stored) {
  auto record = model::from_value<ExpressionRecord>(stored);
  // The stored issues are taken over as they are; the formula is not validated again on loading.
  Expression e(std::move(record.expression_string));
  e.validation_issues_ = std::move(record.validation_issues);
  return e;
}

Value Expression::to_value() const {
  return model::to_value(ExpressionRecord{root_.text, validation_issues_});
}

std::vector<std::string> Expression::uses_variables(const std::vector<std::string>& names) const {
  // Follows the order of `names`, and a name listed twice is returned twice if the text holds it.
  std::vector<std::string> used;
  for (const auto& name : names)
    if (word_in_string(name, root_.text)) used.push_back(name);
  return used;
}

}  // namespace vx::formula
