#pragma once
// What the filter model needs of a query language: which connectives it can
// write, and whether it can write list queries and ORs. Languages described
// by data implement this interface; the filters only read it.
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

namespace vx::projects {
class Variable;
}  // namespace vx::projects

namespace vx::filter {

class StandardQuery;

class QueryLanguage {
 public:
  virtual ~QueryLanguage() = default;
  // The operator text the language writes for `connective` (its
  // `connectives_map` entry); nullopt when it cannot write it.
  [[nodiscard]] virtual std::optional<std::string> connective_text(Connective connective) const = 0;
  // True when the language has a list-query format with a format type (In
  // List or Grouped ORs).
  [[nodiscard]] virtual bool supports_list_format() const = 0;
  // True when the language's OR format has a non-empty constant or formula.
  [[nodiscard]] virtual bool supports_or_format() const = 0;
};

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
