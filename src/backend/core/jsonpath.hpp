#pragma once
// The extended JSONPath dialect that adaptors, field mappings and user code
// write paths in: `$`, `@`, `.key`, `['key']`, `..`, `*`, `[n]`, `[n,m]`,
// slices `[a:b:c]`, filters `[?(@.a == 'x') & ...]` / `[?a = 'x']`, sorting
// `[/key]` / `[\key]`, `where` / `wherenot`, `|`, arithmetic `+ - *` and the
// named operators `this`, `parent`, `len`, `keys`, `sorted`, `str()`,
// `split(...)` and `sub(/re/, repl)` in backquotes.
//
// Matches come out in document order. A path is compiled once and the
// compiled form is shared: `compile` keeps a bounded cache keyed by the text.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx::jsonpath {

// A text the dialect refuses (lexing or parsing). Evaluation itself never
// throws this kind; errors of the values (ordering a text against a number
// while sorting, say) keep their own kinds.
VX_DECLARE_ERROR(JsonPathError, ValueError);

namespace detail {
class Node;
}

class JsonPath {
 public:
  explicit JsonPath(std::string text, std::unique_ptr<const detail::Node> root);
  ~JsonPath();
  JsonPath(const JsonPath&) = delete;
  JsonPath& operator=(const JsonPath&) = delete;

  // The values of every match in `data`, in document order. Values are
  // shared with `data` (lists and maps are handles), not copied.
  [[nodiscard]] std::vector<Value> find(const Value& data) const;
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // A readable form of the parsed tree, for tests and debug logs.
  [[nodiscard]] std::string describe() const;

 private:
  std::string text_;
  std::unique_ptr<const detail::Node> root_;
};

using JsonPathPtr = std::shared_ptr<const JsonPath>;

// Parses without the cache. Throws JsonPathError.
[[nodiscard]] JsonPathPtr parse(std::string_view text);
// Parses once per distinct text; safe from any thread. Throws JsonPathError.
[[nodiscard]] JsonPathPtr compile(std::string_view text);

}  // namespace vx::jsonpath
