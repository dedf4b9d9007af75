#pragma once
// The change-detection hash of an article body: SHA-256 (lower-case hex)
// of the body as written, its line ends as LF, white space trimmed from
// both ends and one LF after a body that is not empty. Every edit that
// changes the HTML the body renders to changes it; the engine compares
// what a push makes of a file (the HTML, brought back as Markdown), so
// spellings that render alike are told apart there, not here.
//
// earlier_content_hash is the rule of the states that earlier builds
// stored: typography as ASCII, fences as code spans, the converter's
// backslash escapes dropped, separator widths and all white space and line
// layout ignored. It is kept only to read those states: a text it hashes
// ends in no white space, so no body's hash under one rule is another
// body's hash under the other.
#include <string>
#include <string_view>

namespace vx::zendesk::sync {

[[nodiscard]] std::string content_hash(std::string_view text);
[[nodiscard]] std::string earlier_content_hash(std::string_view text);

[[nodiscard]] std::string normalise_fenced_code(std::string_view text);
[[nodiscard]] std::string normalise_backslash_escapes(std::string_view text);
[[nodiscard]] std::string normalise_table_separators(std::string_view text);

}  // namespace vx::zendesk::sync
