#pragma once
// Text helpers of the sync engine: the Unicode white-space set its files
// and hashes are defined with (wider than C's isspace, and not PCRE2's \s,
// which leaves out U+001C..U+001F), trimming, and code-point views.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::zendesk::sync::text {

[[nodiscard]] bool is_space(char32_t c) noexcept;
// The regular-expression class of that set, for patterns.
inline constexpr std::string_view kSpaceClass =
    "[\\x{09}-\\x{0D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}]";

[[nodiscard]] std::string_view strip(std::string_view s);
[[nodiscard]] std::string_view rstrip(std::string_view s);
[[nodiscard]] bool is_blank(std::string_view s);

[[nodiscard]] std::u32string to_u32(std::string_view s);
[[nodiscard]] std::string from_u32(std::u32string_view s);
[[nodiscard]] std::size_t length(std::string_view s);  // in code points

// Every occurrence of `from` replaced by `to`.
[[nodiscard]] std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace vx::zendesk::sync::text

namespace vx::zendesk::sync::text {
// The integer of a run of decimal digits of any script (Python's int()
// over \d); absent when a character is not a decimal digit or it overflows.
[[nodiscard]] std::optional<std::int64_t> decimal_value(std::string_view digits);
// Python's str.lower(): the full Unicode case mapping, locale-independent.
[[nodiscard]] std::string lower(std::string_view s);
}  // namespace vx::zendesk::sync::text

namespace vx::zendesk::sync::text {
// `s` with every stretch that is no UTF-8 as its bytes in \xNN form; a
// byte that reading an answer kept as a lone surrogate (U+DC80 to U+DCFF)
// as the byte it stands for.
[[nodiscard]] std::string bytes_shown(std::string_view s);
// Where `s` is no UTF-8, which nothing can compare, convert or write as it
// is: "its <what> holds bytes that are no UTF-8 at byte <n>: \"...\"", the
// first such bytes as \xNN with the text around them; nothing when it is.
[[nodiscard]] std::optional<std::string> no_utf8(std::string_view what, std::string_view s);
// The same for the name of a category or section a listing gave:
// "<kind> <id>: its name holds ...".
[[nodiscard]] std::optional<std::string> name_not_utf8(std::string_view kind, std::int64_t id, std::string_view name);
}  // namespace vx::zendesk::sync::text
