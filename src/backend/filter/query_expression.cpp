/*
 * Holds a formula as text and leaves evaluating and checking it to formula::Expression. Evaluation
 * goes through one compiled object, built on first use under a lock, while validation builds its
 * own object and keeps only the findings. The searches for variable names and for calls read the
 * raw text, so they need no compiled formula.
 */
#include "backend/filter/query_expression.hpp"

#include <mutex>

#include "backend/core/model.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/record_view.hpp"
#include "backend/projects/variables.hpp"
#include "backend/util/utils.hpp"

namespace vx::filter {

namespace {

// Guards the first build of a formula shared by copies of one expression.
std::mutex& compile_mutex() {
  static std::mutex m;
  return m;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

QueryExpression::QueryExpression(std::string expression_string) : expression_string_(std::move(expression_string)) {}

const formula::Expression& QueryExpression::compiled() const {
  // The returned reference is used after the lock is released, and holds as long as this object is
  // neither assigned over nor destroyed. If the build throws, compiled_ stays null and the next
  // call tries again.
  std::lock_guard lock(compile_mutex());
  if (!compiled_) compiled_ = std::make_shared<const formula::Expression>(expression_string_);
  return *compiled_;
}

Value QueryExpression::evaluate(const ValueMap& variables) const { return compiled().evaluate(nullptr, &variables); }

bool QueryExpression::validate(const Record* source_record, const ValueMap& variables) {
  // A fresh object, since validating leaves findings in it and the compiled one is shared as
  // const.
  formula::Expression e(expression_string_);
  bool ok = false;
  if (source_record != nullptr) {
    const formula::RecordView view(*source_record);
    ok = e.validate(&view, &variables);
  } else {
    ok = e.validate(nullptr, &variables);
  }
  validation_issues_ = e.validation_issues();
  return ok;
}

projects::VariableSet QueryExpression::uses_variables(
    const std::vector<std::shared_ptr<projects::Variable>>& possible_variables) const {
  projects::VariableSet used;
  for (const auto& v : possible_variables) {
    if (v && word_in_string(v->name, expression_string_)) used.insert(v);
  }
  return used;
}

bool QueryExpression::calls_nothing() const {
  // A call is "(" right after a name, a closing bracket or a literal; a
  // group or tuple "(" stands after an operator, a comma or a blank. Quoted
  // text is skipped.
  char quote = 0;
  char previous = ' ';
  // In max(a, 1) the "(" follows the x and counts as a call; in (a + 1) * 2 it follows the initial
  // blank and does not. In '(' + f(x) the first one is quoted and skipped, and the f before the
  // second makes it a call.
  for (std::size_t i = 0; i < expression_string_.size(); ++i) {
    const char c = expression_string_[i];
    if (quote != 0) {
      if (c == '\\') {
        // Steps over the escaped character, so the inner quote of 'it\'s' does not end the text.
        ++i;
      } else if (c == quote) {
        quote = 0;
        previous = c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '(' && (is_name_char(previous) || previous == ')' || previous == ']' || previous == '\'' ||
                     previous == '"' || previous == '}')) {
      return false;
    }
    previous = c;
  }
  return true;
}

Value QueryExpression::to_value() const {
  formula::ExpressionRecord record;
  record.expression_string = expression_string_;
  record.validation_issues = validation_issues_;
  return model::to_value(record);
}

QueryExpression QueryExpression::from_value(const Value& stored) {
  auto record = model::from_value<formula::ExpressionRecord>(stored);
  QueryExpression e(std::move(record.expression_string));
  // The stored findings are taken over without validating again.
  e.validation_issues_ = std::move(record.validation_issues);
  return e;
}

ValueMap variable_dict(const std::vector<std::shared_ptr<projects::Variable>>& variables) {
  ValueMap out;
  for (const auto& v : variables) {
    if (v) out.set(Value(v->name), v->value);
  }
  return out;
}

}  // namespace vx::filter
