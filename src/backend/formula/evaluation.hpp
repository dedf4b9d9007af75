#pragma once
// One run of the formula evaluator over one formula text: term evaluation,
// operators and precedence, bracketed literals, conditional expressions and
// index lookups, in evaluation mode (values) or validation mode (types and
// issues). The caller holds the GIL for the whole run.
//
// Function and method calls and comprehensions are evaluated through the
// hooks below, which the function library installs; without them such a
// formula fails with a clear error.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/formula/expression_result.hpp"
#include "backend/formula/formula_record.hpp"
#include "backend/formula/part.hpp"
#include "backend/formula/scope.hpp"

namespace vx::formula {


// Python objects live in these types; pybind11 keeps its own types hidden.
#pragma GCC visibility push(hidden)

struct TermInfo;
struct PythonTypes;
struct PartsPlan;
class Evaluation;

// A part list compiled once: which operator splits it where, its sides
// compiled in turn, so evaluating it over many records decides nothing from
// the text again. Built from the text alone (no GIL needed); the parts it
// reads must outlive it.
struct PartsPlanDeleter {
  void operator()(PartsPlan* plan) const noexcept;
};
using PartsPlanPtr = std::unique_ptr<PartsPlan, PartsPlanDeleter>;
[[nodiscard]] PartsPlanPtr compile_parts(PartSpan parts);

// What the call hook keeps of one call text between evaluations: only what
// the text alone decides. Owned by the text's analysis; filled and read with
// the GIL held.
struct CallSiteCache {
  virtual ~CallSiteCache() = default;
};

// Installed once by the function library when it loads. Each hook runs with
// the GIL held, evaluates its pieces through the Evaluation it is given (in
// that evaluation's mode), and reports faults as the Parts say: recorded
// issues and an invalid result in validation mode, errors in evaluation mode.
// A result sequence is drained after the hook returns, while the scope it
// was given is still alive; the span of parts may be gone by then, so a
// sequence keeps its own copy of the parts it needs.
struct EvaluationHooks {
  // `function_string` is name(args); `target` is the value (evaluation) or
  // type (validation) left of a dot for a method call, null for a plain call.
  // `site` is the hook's own slot for that text (empty the first time).
  std::function<ExpressionResult(Evaluation&, std::string_view function_string, const ExpressionResult* target,
                                 const Scope& scope, std::unique_ptr<CallSiteCache>& site)>
      call;
  // A part list holding "for" and "in". Validation mode: the comprehension
  // validator's result; evaluation mode: a result whose `sequence` is set.
  std::function<ExpressionResult(Evaluation&, PartSpan parts, const Scope& scope)> comprehension;
  // {k: v for ...} (is_dict) or {v for ...}; `inner` is the text in the braces.
  std::function<ExpressionResult(Evaluation&, std::string_view inner, bool is_dict, const Scope& scope)>
      brace_comprehension;
  // True for the names of formula function files, so the splitter reads
  // "name (x)" as a call.
  std::function<bool(std::string_view)> is_function_file_name;
};

// Replaces the hooks (an empty member keeps the built-in refusal) and forgets
// every cached analysis, since the splitter depends on the function names.
void install_evaluation_hooks(EvaluationHooks hooks);

class Evaluation {
 public:
  // `issues` receives validation findings; it must be given in validation mode.
  Evaluation(std::string_view expression_string, const FormulaRecord* record, bool validate,
             std::vector<FormulaIssue>* issues);

  [[nodiscard]] bool validating() const noexcept { return validate_; }
  [[nodiscard]] std::string_view expression_string() const noexcept { return expression_; }
  [[nodiscard]] const FormulaRecord* source_record() const noexcept { return record_; }

  ExpressionResult evaluate_recursive(std::string_view sub_expression, const Scope& scope);
  ExpressionResult evaluate_recursive(const Part& part, const Scope& scope);
  ExpressionResult evaluate_parts(PartSpan parts, const Scope& scope);
  // The same for a compiled part list.
  ExpressionResult evaluate_plan(const PartsPlan& plan, const Scope& scope);
  ExpressionResult evaluate_index_lookup(PartSpan parts, const ExpressionResult* target, const Scope& scope);

  void add_validation_issue(std::string message, std::string key = "formula-error");
  // "Error evaluating expression '<expression>' - <finding>"
  [[nodiscard]] std::string message(std::string_view finding) const;
  // The issue in validation mode (returning an invalid result), a
  // ValueError in evaluation mode.
  ExpressionResult fail(std::string_view finding, const char* key);

  // The value of a result, a comprehension's elements collected into a list.
  [[nodiscard]] static py::object value_of(const ExpressionResult& r);

 private:
  ExpressionResult evaluate_term(const TermInfo& term, const Scope& scope);
  ExpressionResult evaluate_side(const PartsPlanPtr& compiled, PartSpan parts, const Scope& scope);
  ExpressionResult evaluate_conditional(const PartsPlan& plan, const Scope& scope);
  ExpressionResult evaluate_bracket_literal(const TermInfo& term, const Scope& scope);
  ExpressionResult evaluate_brace_literal(const TermInfo& term, const Scope& scope);
  ExpressionResult evaluate_text_literal(const TermInfo& term, const Scope& scope);
  ExpressionResult evaluate_member_chain(const PartsPlan& plan, const Scope& scope);
  ExpressionResult evaluate_minus(PartSpan parts, const Scope& scope, bool& done);
  // The call written in `call` (name(args)); `site` is the slot kept for
  // exactly that text.
  ExpressionResult call_function(const Part& call, std::unique_ptr<CallSiteCache>& site, const ExpressionResult* target,
                                 const Scope& scope);
  // The analysis of a part's text, remembered by the part when it is shared.
  const TermInfo& analysis_of(const Part& part, std::unique_ptr<TermInfo>& holder);
  ExpressionResult value_result(py::object v, bool none_has_type) const;

  // The sides of binary minus splits that failed, so that each is tried once
  // however many splits share it (see evaluate_minus).
  struct MinusMemo;
  MinusMemo* minus_memo_ = nullptr;

  std::string_view expression_;
  const FormulaRecord* record_;
  bool validate_;
  std::vector<FormulaIssue>* issues_;
  const PythonTypes* types_;
  int depth_ = 0;
  std::size_t open_text_bytes_ = 0;  // the texts of the parts being evaluated, summed
  std::uintptr_t stack_low_ = 0;
  std::uintptr_t stack_floor_ = 0;
};

// The operator-free helpers the Parts name.
[[nodiscard]] py::object combine_types(py::handle type1, py::handle type2);
[[nodiscard]] PartList remove_minus_sequences(PartSpan parts);

#pragma GCC visibility pop

}  // namespace vx::formula
