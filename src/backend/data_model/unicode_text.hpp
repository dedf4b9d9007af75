#pragma once
// The few Unicode rules the data model needs, as Python applies them:
// str.lower, str.isalnum and str.isdigit per code point.
#include <string>
#include <string_view>

namespace vx::unicode {

// Full lower-case mapping (str.lower).
[[nodiscard]] std::string lower(std::string_view utf8);
// The letters and numbers of `utf8`, in order, lower-cased.
[[nodiscard]] std::string alnum_lower(std::string_view utf8);
// One or more digit characters (str.isdigit), optionally after one "-".
[[nodiscard]] bool is_integer_text(std::string_view utf8);
// Each code point not in [A-Za-z0-9_] replaced by one "_".
[[nodiscard]] std::string ascii_identifier(std::string_view utf8);
// Each code point that is neither a letter nor a number (str.isalnum) nor
// one of ".", "_", "-" and space replaced by one "_" (a malformed byte too),
// so the result is one plain file name without quotes or separators.
[[nodiscard]] std::string replace_unsafe_name_characters(std::string_view utf8);
// Number of code points.
[[nodiscard]] std::size_t length(std::string_view utf8);

}  // namespace vx::unicode
