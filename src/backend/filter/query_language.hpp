#pragma once
// What the filter model needs of a query language: which connectives it can
// write, and whether it can write list queries and ORs. The languages
// described by data (filter/language) provide it; the filters only read it.
//
// Rendering a standard query as built-in query text is the languages' work
// too: the built-in language installs its renderer here, and a standard
// query's `query_string` calls it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/filter/connectives.hpp"
#include "backend/filter/language/query_language.hpp"

namespace vx::projects {
class Variable;
}  // namespace vx::projects

namespace vx::filter {

class StandardQuery;

// Renders a standard query as text of the built-in query language with the
// given variables (`QueryLanguage.build_vxn_query_string` of the built-in
// language); throws the language's own error when it cannot.
using VxnQueryRenderer = std::function<std::string(const StandardQuery& standard_query,
                                                   const std::vector<std::shared_ptr<projects::Variable>>& variables)>;

// Installs the built-in language's renderer (replacing any earlier one); an
// empty function uninstalls it. Until one is installed, `query_string` gives
// the text a query was built from.
void install_vxn_query_renderer(VxnQueryRenderer renderer);
// The installed renderer, or an empty function.
[[nodiscard]] VxnQueryRenderer vxn_query_renderer();

}  // namespace vx::filter
