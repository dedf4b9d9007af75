#pragma once
// UTF-8 stepping for the text forms and the JSON codec.
//
// Strings may hold lone surrogates (a JSON "\ud800" or a Python str that
// had one), stored as their 3-byte form, and may hold bytes that are not
// UTF-8 at all; those decode as U+DC80..U+DCFF, as Python's surrogateescape
// does, so nothing is lost and nothing throws.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// Whether the eight bytes at `p` are all ASCII, each one code point: long
// texts are mostly such runs, stepped over eight at a time.
inline bool ascii_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

// Number of code points (Python's len) of the first `bytes` bytes.
inline std::size_t count_code_points(const char* p, const char* end) {
  std::size_t n = 0;
  while (p < end) {
    if (end - p >= 8 && ascii_word(p)) {
      p += 8;
      n += 8;
      continue;
    }
    decode(p, end);
    ++n;
  }
  return n;
}

// The first `n` code points of `s` (Python's s[:n]).
inline std::string_view first_code_points(std::string_view s, std::size_t n) {
  const char* p = s.data();
  const char* end = p + s.size();
  for (std::size_t i = 0; i < n && p < end;) {
    if (end - p >= 8 && n - i >= 8 && ascii_word(p)) {
      p += 8;
      i += 8;
      continue;
    }
    decode(p, end);
    ++i;
  }
  return s.substr(0, static_cast<std::size_t>(p - s.data()));
}

// `s` cut to its first `n` code points, "..." appended when it was longer.
inline std::string shortened(std::string_view s, std::size_t n) {
  const std::string_view head = first_code_points(s, n);
  return head.size() == s.size() ? std::string(s) : std::string(head) + "...";
}

// The longest start of `s` of at most `max_bytes` bytes that ends where a
// character ends: for names held to a byte limit (a file name's 255 bytes).
inline std::string_view first_bytes(std::string_view s, std::size_t max_bytes) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* kept = p;
  while (p < end) {
    decode(p, end);
    if (static_cast<std::size_t>(p - s.data()) > max_bytes) break;
    kept = p;
  }
  return s.substr(0, static_cast<std::size_t>(kept - s.data()));
}

// Python's strict UTF-8 decoder, step by step. At `p`, either a valid
// sequence (its length) or the invalid stretch that Python's decoder
// reports as one error (surrogates and overlong forms are invalid).
struct Step {
  std::size_t length = 0;  // bytes consumed
  bool valid = false;
  const char* reason = nullptr;  // Python's reason text when not valid
};

inline Step strict_step(const char* p, const char* end) {
  const auto b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) return {1, true, nullptr};
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, "invalid start byte"};
  }
  std::size_t len = 1;
  for (int i = 0; i < need; ++i, ++len) {
    if (p + len >= end) return {len, false, "unexpected end of data"};
    const auto b = static_cast<unsigned char>(p[len]);
    const bool ok = i == 0 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) return {len, false, "invalid continuation byte"};
  }
  return {len, true, nullptr};
}

// Whether `bytes` are strict UTF-8 throughout (no encoded surrogates), so
// that decoding them as UTF-8 changes nothing. Runs of ASCII go eight bytes
// at a time: most bodies and answers are mostly ASCII.
inline bool is_strict(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8 && ascii_word(p)) {
      p += 8;
      continue;
    }
    const Step step = strict_step(p, end);
    if (!step.valid) return false;
    p += step.length;
  }
  return true;
}

// bytes.decode("utf-8", "replace"): each invalid stretch becomes U+FFFD.
inline std::string decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* run = p;
    Step s;
    while (p < end && (s = strict_step(p, end)).valid) p += s.length;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p >= end) break;
    out.append("\xEF\xBF\xBD");
    p += s.length;
  }
  return out;
}

// Python's UnicodeDecodeError text for the first invalid stretch of
// `bytes` ("'utf-8' codec can't decode byte 0xff in position 0: invalid
// start byte"), or nothing when all of it is valid UTF-8.
inline std::optional<std::string> strict_decode_error(std::string_view bytes) {
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  for (const char* p = begin; p < end;) {
    const Step s = strict_step(p, end);
    if (s.valid) {
      p += s.length;
      continue;
    }
    const auto pos = static_cast<std::size_t>(p - begin);
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(*p);
    std::string where = s.length == 1 ? std::string("byte 0x") + kHex[b >> 4] + kHex[b & 15] + " in position " +
                                            std::to_string(pos)
                                      : "bytes in position " + std::to_string(pos) + "-" +
                                            std::to_string(pos + s.length - 1);
    return "'utf-8' codec can't decode " + where + ": " + s.reason;
  }
  return std::nullopt;
}

// Text as Python writes a str with encode("utf-8", "backslashreplace"): a
// lone surrogate as \udXXX, a byte that is no UTF-8 as \xNN, the rest
// unchanged. A file that readers decode strictly (a run's report) stays
// readable, and shows what the value held. Inside a JSON text, `backslash`
// is JSON's own escape of one ("\\\\"), so the answer says the same text.
inline std::string backslash_replaced(std::string_view text, std::string_view backslash = "\\") {
  if (is_strict(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const Step s = strict_step(p, end);
    if (s.valid) {
      out.append(p, s.length);
      p += s.length;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(p[0]);
    if (b0 == 0xED && end - p >= 3 && (static_cast<unsigned char>(p[1]) & 0xE0) == 0xA0 && is_cont(p[2])) {
      const unsigned u = 0xD000u | ((static_cast<unsigned char>(p[1]) & 0x3Fu) << 6) |
                         (static_cast<unsigned char>(p[2]) & 0x3Fu);
      out += backslash;
      out += 'u';
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 15]);
      p += 3;
      continue;
    }
    out += backslash;
    out += 'x';
    out.push_back(kHex[b0 >> 4]);
    out.push_back(kHex[b0 & 15]);
    ++p;
  }
  return out;
}

}  // namespace vx::utf8
