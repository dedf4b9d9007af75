#pragma once
// UTF-8 stepping for the text forms and the JSON codec.
//
// Strings may hold lone surrogates (a JSON "\ud800" or a Python str that
// had one), stored as their 3-byte form, and may hold bytes that are not
// UTF-8 at all; those decode as U+DC80..U+DCFF, as Python's surrogateescape
// does, so nothing is lost and nothing throws.
#include <cstdint>
#include <string>

namespace vx::utf8 {

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one code point at `p` and advances it; never reads past `end`.
inline char32_t decode(const char*& p, const char* end) {
  const auto b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  const std::ptrdiff_t left = end - p;
  auto at = [&](int i) { return static_cast<unsigned char>(p[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && is_cont(at(1))) {
    char32_t c = (char32_t{b0} & 0x1F) << 6 | (at(1) & 0x3F);
    p += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && is_cont(at(1)) && is_cont(at(2)) && (b0 != 0xE0 || at(1) >= 0xA0)) {
    char32_t c = (char32_t{b0} & 0x0F) << 12 | (char32_t{at(1)} & 0x3F) << 6 | (at(2) & 0x3F);
    p += 3;
    return c;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && is_cont(at(1)) && is_cont(at(2)) && is_cont(at(3)) &&
      (b0 != 0xF0 || at(1) >= 0x90) && (b0 != 0xF4 || at(1) < 0x90)) {
    char32_t c = (char32_t{b0} & 0x07) << 18 | (char32_t{at(1)} & 0x3F) << 12 | (char32_t{at(2)} & 0x3F) << 6 |
                 (at(3) & 0x3F);
    p += 4;
    return c;
  }
  ++p;
  return 0xDC00 + b0;
}

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Number of code points (Python's len) of the first `bytes` bytes.
inline std::size_t count_code_points(const char* p, const char* end) {
  std::size_t n = 0;
  while (p < end) {
    decode(p, end);
    ++n;
  }
  return n;
}

}  // namespace vx::utf8
