/*
 * Searches and cuts formula text at bracket depth zero by handing small visitors to
 * iterate_at_depth_zero, which keeps the depth and skips string literals. Each search first
 * settles whether its needle is one character or a keyword, then tests the reported characters one
 * by one. Positions come back as code point indexes or, for cutting the text, as byte offsets.
 */
#include "backend/formula/depth_scan.hpp"

#include <Python.h>

#include "backend/core/utf8.hpp"

namespace vx::formula {

namespace detail {

// Moves `byte` past the character it reads. The caller must pass an offset inside the text, as it
// is not checked here.
char32_t decode_at(std::string_view text, std::size_t& byte) noexcept {
  const auto c = static_cast<unsigned char>(text[byte]);
  if (c < 0x80) {
    ++byte;
    return c;
  }
  const char* p = text.data() + byte;
  const char32_t cp = vx::utf8::decode(p, text.data() + text.size());
  byte = static_cast<std::size_t>(p - text.data());
  return cp;
}

// With two backslashes before a quote the count is 2, which is even, so the quote closes its
// string; with one it does not.
std::size_t backslashes_before(std::string_view text, std::size_t byte) noexcept {
  std::size_t n = 0;
  while (byte > n && text[byte - n - 1] == '\\') ++n;
  return n;
}

}  // namespace detail

bool is_identifier_char(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

namespace {

// The code point that ends just before `byte`, or 0 at the start.
char32_t code_point_before(std::string_view text, std::size_t byte) {
  if (byte == 0) return 0;
  // Steps back over UTF-8 continuation bytes to the lead byte.
  std::size_t start = byte - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return detail::decode_at(text, start);
}

// Whether the scan item matches the needle (one character, or a keyword that
// must stand as a whole word).
bool matches(std::string_view text, const ScanItem& item, std::string_view needle, char32_t single) {
  // The depth is the one after the character is applied: in `f(a)` the "(" already has depth 1,
  // while the ")" is back at 0 and can match.
  if (needle.empty() || item.depth != 0) return false;
  if (single != 0) return item.ch == single;
  if (text.compare(item.byte, needle.size(), needle) != 0) return false;
  // Keeps "in" from matching at the end of `min`; the test after it does the same for the start of
  // `index`.
  if (item.byte > 0 && is_identifier_char(code_point_before(text, item.byte))) return false;
  std::size_t after = item.byte + needle.size();
  return after >= text.size() || !is_identifier_char(detail::decode_at(text, after));
}

// The needle as one character, or 0 when it is a keyword.
char32_t single_char_of(std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t byte = 0;
  const char32_t c = detail::decode_at(needle, byte);
  // Compares whole characters, so a needle of one non-ASCII letter counts as single despite its
  // several bytes.
  return byte == needle.size() ? c : 0;
}

}  // namespace

long find_char_at_depth_zero(std::string_view text, std::string_view needle) {
  long found = -1;
  const char32_t single = single_char_of(needle);
  iterate_at_depth_zero(text, [&](const ScanItem& item) {
    if (!matches(text, item, needle, single)) return true;
    found = static_cast<long>(item.index);
    return false;
  });
  return found;
}

std::size_t find_byte_at_depth_zero(std::string_view text, std::string_view needle) {
  std::size_t found = std::string_view::npos;
  const char32_t single = single_char_of(needle);
  iterate_at_depth_zero(text, [&](const ScanItem& item) {
    if (!matches(text, item, needle, single)) return true;
    // Bytes and indexes part ways after non-ASCII text: in `é in x` the "in" has index 2 but byte
    // 3.
    found = item.byte;
    return false;
  });
  return found;
}

std::vector<long> find_all_at_depth_zero(std::string_view text, std::string_view needle) {
  std::vector<long> found;
  const char32_t single = single_char_of(needle);
  iterate_at_depth_zero(text, [&](const ScanItem& item) {
    if (matches(text, item, needle, single)) found.push_back(static_cast<long>(item.index));
    return true;
  });
  return found;
}

// `a,(b,c),d` gives `a`, `(b,c)` and `d`, as the inner comma stands at depth 1.
std::vector<std::string> split_at_depth_zero(std::string_view text, char32_t delimiter) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  iterate_at_depth_zero(text, [&](const ScanItem& item) {
    if (item.depth == 0 && item.ch == delimiter) {
      pieces.emplace_back(text.substr(start, item.byte - start));
      std::size_t next = item.byte;
      // The delimiter may take several bytes, so it is decoded to find where the next piece
      // starts.
      detail::decode_at(text, next);
      start = next;
    }
    return true;
  });
  // The rest is added even when empty: `a,` gives `a` and an empty piece.
  pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace vx::formula
