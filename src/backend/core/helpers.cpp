/*
 * Stateless text helpers that trim, lower-case, validate, parse and join byte strings. The two
 * trimming functions return views into the caller's buffer, so that buffer must outlive the
 * result. Integer parsing trims ASCII blanks first and reports bad input as nullopt, while the
 * UTF-8 functions step through the text with utf8::decode, which moves the pointer it is given.
 */
#include "backend/core/helpers.hpp"

#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"

namespace vx {

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view py_strip(std::string_view s) noexcept {
  const char* begin = s.data();
  const char* end = begin + s.size();
  while (begin < end) {
    const char* next = begin;
    // Decoding moves `next` only, so `begin` still points at the first character to keep when the
    // loop stops.
    if (!py_isspace(utf8::decode(next, end))) break;
    begin = next;
  }
  while (end > begin) {
    // UTF-8 cannot be decoded backwards, so step back over continuation bytes to a possible lead
    // byte and decode forwards from there.
    const char* start = end - 1;
    while (start > begin && utf8::is_cont(static_cast<unsigned char>(*start))) --start;
    const char* p = start;
    const char32_t c = utf8::decode(p, end);
    // A broken sequence decodes byte by byte: only a whole character that
    // ends exactly here counts.
    if (p != end || !py_isspace(c)) break;
    end = start;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A-Z stay as they are, which leaves multi-byte UTF-8 sequences intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // decode() reads a byte that starts no well-formed sequence as
    // U+DC80..U+DCFF; an encoded surrogate is refused as well.
    const char32_t c = utf8::decode(p, end);
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_py_int64(std::string_view text) noexcept {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated negatively, so INT64_MIN reads too.
  std::int64_t value = 0;
  bool last_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // An underscore must stand between two digits: "1_000" reads as 1000, while "_1", "1__0" and
      // "1_" are refused.
      if (!last_digit || i + 1 == s.size()) return std::nullopt;
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. At -922337203685477580 a next
    // digit 8 gives exactly INT64_MIN and passes; 9 is refused.
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
    last_digit = true;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus is out of
    // range.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Empty parts keep their separators: "a", "", "b" joined with "," give "a,,b".
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace vx
