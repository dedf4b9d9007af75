#pragma once
// Scanning formula text at bracket depth zero, outside string literals.
//
// The three bracket kinds share one depth counter and are not matched
// against each other; the depth may fall below zero. A quote opens a string
// that the same quote closes unless an odd number of backslashes stands
// before it; an unterminated string takes the rest of the text. Characters
// inside strings (and their quotes) are never reported. Positions given to
// callers count characters (code points), not bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vx::formula {

struct ScanItem {
  std::size_t index;  // code point position in the text
  std::size_t byte;   // byte offset of the character
  char32_t ch;
  int depth;  // after the character is applied
};

// Calls visit(item) for each reported character in order; stops early when
// visit returns false. Nothing is scanned beyond that point.
template <class Visit>
void iterate_at_depth_zero(std::string_view text, Visit&& visit);

// First position (code points) of `needle` at depth zero, or -1. A needle of
// two or more characters is a keyword and must stand as a whole word; an
// empty needle never matches.
[[nodiscard]] long find_char_at_depth_zero(std::string_view text, std::string_view needle);
// Every position, ascending.
[[nodiscard]] std::vector<long> find_all_at_depth_zero(std::string_view text, std::string_view needle);
// The same search giving a byte offset (std::string_view::npos when absent).
[[nodiscard]] std::size_t find_byte_at_depth_zero(std::string_view text, std::string_view needle);

// Pieces between depth-zero occurrences of `delimiter`, untrimmed; always one
// more piece than delimiters found.
[[nodiscard]] std::vector<std::string> split_at_depth_zero(std::string_view text, char32_t delimiter = U',');

// A letter or digit in Python's sense, or "_".
[[nodiscard]] bool is_identifier_char(char32_t c) noexcept;

// ---------------------------------------------------------------------------

namespace detail {
char32_t decode_at(std::string_view text, std::size_t& byte) noexcept;
std::size_t backslashes_before(std::string_view text, std::size_t byte) noexcept;
}  // namespace detail

template <class Visit>
void iterate_at_depth_zero(std::string_view text, Visit&& visit) {
  int depth = 0;
  bool in_string = false;
  char32_t quote = 0;
  std::size_t index = 0;
  for (std::size_t byte = 0; byte < text.size(); ++index) {
    const std::size_t at = byte;
    const char32_t c = detail::decode_at(text, byte);
    if (!in_string && (c == U'\'' || c == U'"')) {
      in_string = true;
      quote = c;
      continue;
    }
    if (in_string) {
      if (c == quote && detail::backslashes_before(text, at) % 2 == 0) in_string = false;
      continue;
    }
    if (c == U'(' || c == U'[' || c == U'{') ++depth;
    else if (c == U')' || c == U']' || c == U'}') --depth;
    if (!visit(ScanItem{index, at, c, depth})) return;
  }
}

}  // namespace vx::formula
