#pragma once
// Comprehensions of formulas: list and tuple comprehensions over a part
// list (one or more for clauses, at most one trailing if filter), and dict
// and set comprehensions over the text inside braces (one for clause).
// Loop variables live in scopes of their own; the caller's variables are
// never changed. The caller holds the GIL.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/formula/evaluation.hpp"

namespace vx::formula {

#pragma GCC visibility push(hidden)

struct ForClause {
  std::vector<std::string> variables;
  PartList source;
};

struct ComprehensionClauses {
  PartList target;
  std::vector<ForClause> for_clauses;
  std::optional<PartList> condition;
};

// Cuts a part list holding "for" into its clauses. ValueError "...invalid
// comprehension, missing 'in' keyword after 'for'." for a for without in.
[[nodiscard]] ComprehensionClauses parse_comprehension_clauses(const Evaluation& ev, PartSpan parts);

// Validation mode: valid with the list type, or invalid with an issue.
[[nodiscard]] ExpressionResult validate_comprehension(Evaluation& ev, PartSpan parts, const Scope& scope);
// Evaluation mode: a result whose sequence yields one element result at a
// time; nothing is parsed or evaluated before the first element is asked
// for. The scope must outlive the sequence.
[[nodiscard]] ExpressionResult evaluate_comprehension(Evaluation& ev, PartSpan parts, const Scope& scope);

// {key: value for names in iterable [if condition]} and
// {element for names in iterable [if condition]}, in either mode.
[[nodiscard]] ExpressionResult evaluate_dict_comprehension(Evaluation& ev, std::string_view inner, const Scope& scope);
[[nodiscard]] ExpressionResult evaluate_set_comprehension(Evaluation& ev, std::string_view inner, const Scope& scope);

#pragma GCC visibility pop

}  // namespace vx::formula
