#pragma once
// A small docstring reader for the function documentation: the summary and
// long description, the parameters (name, type name, description) and the
// returns entry, from docstrings written in reStructuredText (":param x:"),
// Google ("Args:"), NumPy ("Parameters\n----------") or Epydoc ("@param x:")
// style. The style is picked per docstring: the one that finds the most
// entries, reST first on a tie.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::formula {

struct DocParam {
  std::string arg_name;
  std::optional<std::string> type_name;
  std::optional<std::string> description;
};

struct DocReturns {
  std::optional<std::string> type_name;
  std::optional<std::string> description;
};

struct ParsedDocstring {
  // Summary, a blank line when the docstring had one after it, then the
  // long description; empty when there is none.
  std::optional<std::string> description;
  std::vector<DocParam> params;
  std::optional<DocReturns> returns;
  std::size_t entries = 0;  // params, returns, raises and other fields found
};

enum class DocstringStyle { Rest, Google, Numpy, Epydoc };

// `text` is the cleaned docstring (common indentation removed).
[[nodiscard]] ParsedDocstring parse_docstring(std::string_view text);
[[nodiscard]] ParsedDocstring parse_docstring(std::string_view text, DocstringStyle style);

}  // namespace vx::formula
