// links: vx_core
// JSONPath: compiling any text either succeeds or gives JsonPathError, and
// evaluating a compiled path over a fixed document never crashes.
#include <cstdint>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/jsonpath.hpp"
#include "fuzz_common.hpp"

namespace {
const vx::Value& document() {
  static const vx::Value doc = vx::json::parse(R"({
    "store": {"book": [
      {"category": "reference", "author": "Nigel Rees", "title": "Sayings", "price": 8.95, "tags": ["a", "b"]},
      {"category": "fiction", "author": "Evelyn Waugh", "title": "Sword", "price": 12.99, "isbn": "0-553"},
      {"category": "fiction", "author": "Herman", "title": "Moby Dick", "price": 8, "n": null, "ok": true}],
      "bicycle": {"color": "red", "price": 19.95}},
    "numbers": [1, 2, 3, 4, 5, -1, 0, 1e300, 12345678901234567890123],
    "nested": {"a": {"b": {"c": [[1, 2], [3, [4, 5]]]}}},
    "text": "one,two;three", "empty": {}, "list": []
  })");
  return doc;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx;
  if (size > 1024) return 0;
  jsonpath::JsonPathPtr path;
  try {
    path = jsonpath::parse(fuzz::as_text(data, size));
  } catch (const jsonpath::JsonPathError&) {
    return 0;
  }
  (void)path->describe();
  try {
    (void)path->find(document());
  } catch (const jsonpath::JsonPathError&) {
    VX_FUZZ_CHECK(!"evaluation threw JsonPathError");
  } catch (const Error&) {
    // Errors of the values (ordering a text against a number) are the user's.
  }
  return 0;
}
