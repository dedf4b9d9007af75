#pragma once
// The built-in query language: the system's own filter text. A comparison
// is "[field] OPERATOR value", AND and OR join inside one pair of
// parentheses, NOT is a prefix and a value list is "[a,b,c]". The filter
// text parser reads this shape back.
#include <string>
#include <vector>

#include "backend/filter/language/query_language.hpp"

namespace vx::filter {

class StandardQuery;

// Built once per process on first use and shared read-only afterwards.
[[nodiscard]] const QueryLanguage& vxn_query_language();

// The query's text in the built-in language, values written as their
// formulas' texts (unevaluated). No variables is an empty list.
[[nodiscard]] std::string build_vxn_query_string(const StandardQuery& standard_query,
                                                 const std::vector<projects::VariablePtr>& variables = {});

// Makes build_vxn_query_string the renderer behind every standard query's
// query_string. Called once at start-up, before the first request.
void install_vxn_query_string_renderer();

}  // namespace vx::filter
