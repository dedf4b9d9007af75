#pragma once
// The change-detection hash of an article body: SHA-256 (lower-case hex)
// of the body after the normalisations that a trip to the help centre and
// back brings in by itself (typography, fences coming back as other code,
// the converter's backslash escapes, table separator widths, all white
// space and line layout). Stored hashes depend on every step and its order.
#include <string>
#include <string_view>

namespace vx::zendesk::sync {

[[nodiscard]] std::string content_hash(std::string_view text);

[[nodiscard]] std::string normalise_fenced_code(std::string_view text);
[[nodiscard]] std::string normalise_backslash_escapes(std::string_view text);
[[nodiscard]] std::string normalise_table_separators(std::string_view text);

}  // namespace vx::zendesk::sync
