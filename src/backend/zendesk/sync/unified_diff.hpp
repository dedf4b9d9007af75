#pragma once
// A unified diff of two texts (POSIX "diff -u" output form, three lines of
// context, labels without time stamps); empty when the texts are equal.
// Lines are matched as Python's difflib matches them, so the diff is the
// one its unified_diff prints, in memory linear in the texts' length.
#include <string>
#include <string_view>
#include <vector>

namespace vx::zendesk::sync {

// Lines with their ends; a line ends at LF, CR LF, CR, VT, FF, U+001C..U+001E,
// U+0085, U+2028 or U+2029 (Python's splitlines).
[[nodiscard]] std::vector<std::string> split_lines_keepends(std::string_view text);

[[nodiscard]] std::string unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                       std::string_view from_label, std::string_view to_label, std::size_t context = 3);

}  // namespace vx::zendesk::sync
