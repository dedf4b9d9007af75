#pragma once
// Small text and number helpers used across the tree, so each rule lives in
// one place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// --- text -------------------------------------------------------------------

// ASCII white space, as isspace() in the C locale: space, \t \n \v \f \r.
[[nodiscard]] constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Without ASCII white space at both ends.
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;
[[nodiscard]] inline std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// Python's str.strip() on UTF-8 text: white space as str.isspace sees it,
// the Unicode spaces and 0x1c..0x1f included.
[[nodiscard]] std::string_view py_strip(std::string_view utf8) noexcept;

// ASCII letters in lower case; every other byte as it is.
[[nodiscard]] std::string lower_ascii(std::string_view s);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing beyond U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

// The parts with `sep` between them, as Python's sep.join(parts).
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep);

// --- numbers ----------------------------------------------------------------

// Python's a // b (rounds toward negative infinity); b != 0.
[[nodiscard]] constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Python's int(text) in base 10 for what fits 64 bits: ASCII white space
// around, one sign, ASCII digits with single underscores between them.
// nullopt for anything else, and for values beyond 64 bits (BigInt::parse
// reads those, and digits of other scripts).
[[nodiscard]] std::optional<std::int64_t> parse_py_int64(std::string_view text) noexcept;

}  // namespace vx
