/*
 * Trims, converts and describes UTF-8 text one code point at a time rather than byte by byte. The
 * trimming functions share one white-space test and return views into the caller's memory, which
 * must outlive them. Number parsing and lower-casing use ICU's character data. The functions for
 * malformed text build on one another: name_not_utf8 wraps no_utf8, which finds the first bad byte
 * and has bytes_shown print its surroundings.
 */
#include "backend/zendesk/sync/text.hpp"

#include <algorithm>
#include <cstddef>

#include "backend/core/utf8.hpp"

namespace vx::zendesk::sync::text {

// Includes the no-break spaces U+00A0 and U+202F, but not the zero-width space U+200B, which lies
// just past the 0x200A bound.
bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Length of the white-space character starting at p, 0 when there is none.
std::size_t space_at(const char* p, const char* end) {
  const char* q = p;
  char32_t c = utf8::decode(q, end);
  return is_space(c) ? static_cast<std::size_t>(q - p) : 0;
}

// Length of the white-space character ending just before `end`, 0 if none.
std::size_t space_before(const char* begin, const char* end) {
  // Needs a non-empty range. It steps back over continuation bytes to the lead byte, at most four
  // bytes from the end: for C2 A0 it lands on C2, decodes U+00A0 and returns 2.
  const char* p = end - 1;
  while (p > begin && utf8::is_cont(static_cast<unsigned char>(*p)) && end - p < 4) --p;
  const char* q = p;
  char32_t c = utf8::decode(q, end);
  // The decoded character must end exactly at `end`; otherwise a stray last byte would be trimmed
  // along with the space before it.
  return q == end && is_space(c) ? static_cast<std::size_t>(end - p) : 0;
}

}  // namespace

std::string_view rstrip(std::string_view s) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (e > b) {
    std::size_t n = space_before(b, e);
    if (n == 0) break;
    e -= n;
  }
  return {b, static_cast<std::size_t>(e - b)};
}

std::string_view strip(std::string_view s) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e) {
    std::size_t n = space_at(b, e);
    if (n == 0) break;
    b += n;
  }
  return rstrip({b, static_cast<std::size_t>(e - b)});
}

bool is_blank(std::string_view s) { return strip(s).empty(); }

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points.
  out.reserve(s.size());
  const char* p = s.data();
  const char* e = p + s.size();
  while (p < e) out.push_back(utf8::decode(p, e));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8::append(out, c);
  return out;
}

std::size_t length(std::string_view s) { return utf8::count_code_points(s.data(), s.data() + s.size()); }

// Goes left to right and does not search inserted text again: "aaa" with "aa" replaced by "b"
// gives "ba". `from` must not be empty, or the position would never advance.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace vx::zendesk::sync::text

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vx::zendesk::sync::text {

std::optional<std::int64_t> decimal_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* p = digits.data();
  const char* e = p + digits.size();
  while (p < e) {
    char32_t c = utf8::decode(p, e);
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    int d = u_charDigitValue(static_cast<UChar32>(c));
    // Tests before multiplying, as signed overflow is undefined. With value 922337203685477580 a
    // digit 7 still fits and gives INT64_MAX; for 8 the bound drops to 922337203685477579 and the
    // result is absent.
    if (d < 0 || value > (INT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's settings: "I" becomes "i" even
  // under a Turkish locale.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace vx::zendesk::sync::text

namespace vx::zendesk::sync::text {

std::string bytes_shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::string& out, unsigned b) {
    out += "\\x";
    out += kHex[(b >> 4) & 15];
    out += kHex[b & 15];
  };
  std::string out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const utf8::Step step = utf8::strict_step(p, end);
    const auto b0 = static_cast<unsigned char>(p[0]);
    if (step.valid) {
      out.append(p, step.length);
      p += step.length;
    } else if (b0 == 0xED && end - p >= 3 && (static_cast<unsigned char>(p[1]) & 0xFE) == 0xB2 &&
               utf8::is_cont(static_cast<unsigned char>(p[2]))) {
      // Rebuilds the byte from a three-byte surrogate: the low bit of the second byte gives bit 6,
      // the third byte the lower six. ED B2 A9 (U+DCA9) gives a9, ED B3 BF (U+DCFF) gives ff.
      hex(out, 0x80u | ((static_cast<unsigned char>(p[1]) & 1u) << 6) | (static_cast<unsigned char>(p[2]) & 0x3Fu));
      p += 3;
    } else {
      for (std::size_t i = 0; i < step.length; ++i) hex(out, static_cast<unsigned char>(p[i]));
      p += step.length;
    }
  }
  return out;
}

std::optional<std::string> no_utf8(std::string_view what, std::string_view s) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  const char* p = begin;
  utf8::Step step;
  while (p < end && (step = utf8::strict_step(p, end)).valid) p += step.length;
  if (p == end) return std::nullopt;
  // Shows up to 30 bytes on either side of the bad one, then widens both ends past continuation
  // bytes so that the cut does not split a character and show its halves as \xNN.
  const char* from = p - std::min<std::ptrdiff_t>(p - begin, 30);
  while (from > begin && utf8::is_cont(static_cast<unsigned char>(*from))) --from;
  const char* to = p + std::min<std::ptrdiff_t>(end - p, 30);
  while (to < end && utf8::is_cont(static_cast<unsigned char>(*to))) ++to;
  return "its " + std::string(what) + " holds bytes that are no UTF-8 at byte " + std::to_string(p - begin) + ": \"" +
         bytes_shown(std::string_view(from, static_cast<std::size_t>(to - from))) + "\"";
}

std::optional<std::string> name_not_utf8(std::string_view kind, std::int64_t id, std::string_view name) {
  auto problem = no_utf8("name", name);
  if (!problem) return std::nullopt;
  return std::string(kind) + " " + std::to_string(id) + ": " + *problem;
}

}  // namespace vx::zendesk::sync::text
