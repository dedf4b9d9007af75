#pragma once
// The head of a JSON reply body as an endpoint test's answer shows it,
// written straight from the body's text: the same text as the whole body's
// value tree, masked and indented by two (non-ASCII as itself), would give,
// but only as far as it is shown. A reply of hundreds of megabytes is never
// built into a tree (tens of bytes for each number of it) nor written whole
// to be cut.
//
//   JsonHead head = json_head(body_text, masker, 10'000'000);
//   ... head.text: at least that many characters, or the whole text when head.whole ...
//
// A member repeated in an object shows once, where it first stands, with
// its last value, as the tree keeps it; a key that shows a secret is
// masked and, should it then equal a key shown before it, numbered as the
// tree's masker numbers it.
#include <cstddef>
#include <string>
#include <string_view>

namespace vx::adaptors::api::test_endpoint {

class AnswerMasker;

struct JsonHead {
  std::string text;
  bool whole = false;  // the whole document; else its head, cut anywhere
};

// The head of `text` (a document json::check accepts, an array or an
// object) written with every scalar and key masked by `masker`, at least
// `characters` code points of it unless the document is shorter. A text
// that is not such a document gives no promise but stays inside it.
[[nodiscard]] JsonHead json_head(std::string_view text, const AnswerMasker& masker, std::size_t characters);

}  // namespace vx::adaptors::api::test_endpoint
