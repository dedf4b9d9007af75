#pragma once
// Function and method calls of formulas: `round(x, 2)`, `my_function(a,
// limit=3)`, `[Name].upper()`. The name is looked up as a method of the
// target value, then among the function files, then among the safe
// built-ins; the argument text is cut into positional and keyword
// arguments, each evaluated as a formula of its own, and the call is either
// checked (validation mode) or made (evaluation mode).
//
// install_formula_functions() puts calls and comprehensions into the
// evaluator; Expression users call it once at start-up (it also loads the
// function library). The caller of the evaluation holds the GIL.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/formula/evaluation.hpp"

namespace vx::formula {

#pragma GCC visibility push(hidden)

// The pieces of a call's argument text.
struct CallArguments {
  std::vector<std::string> args;                             // positional, in order
  std::vector<std::pair<std::string, std::string>> kwargs;   // keyword -> value text, in order
  std::optional<std::string> keyword_without_value;          // the first "name=" with nothing after it
};

// Cuts `arguments` (the text between the call's parentheses). Raises the
// evaluator's AssertionError for a repeated keyword and for a positional
// argument after a keyword argument.
[[nodiscard]] CallArguments split_call_arguments(const Evaluation& ev, std::string_view arguments,
                                                 std::string_view function_name);

// The evaluator's call hook.
[[nodiscard]] ExpressionResult evaluate_function(Evaluation& ev, std::string_view function_string,
                                                 const ExpressionResult* target, const Scope& scope,
                                                 std::unique_ptr<CallSiteCache>& site);

#pragma GCC visibility pop

// At most `n` of `candidates` whose similarity to `word` (Ratcliff/Obershelp,
// as Python's difflib) is at least `cutoff`, most similar first, ties by the
// greater candidate text.
[[nodiscard]] std::vector<std::string> get_close_matches(std::string_view word,
                                                         const std::vector<std::string>& candidates, std::size_t n,
                                                         double cutoff);
// The similarity ratio of two texts (1.0 for two empty texts).
[[nodiscard]] double similarity_ratio(std::string_view a, std::string_view b);

// Installs the call and comprehension hooks over the process-wide function
// library (loading it). Idempotent and thread-safe; call without the GIL.
void install_formula_functions();
// Takes the hooks out again (calls and comprehensions then fail clearly).
void remove_formula_functions();

}  // namespace vx::formula
