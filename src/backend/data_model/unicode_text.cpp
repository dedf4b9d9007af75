/*
 * Applies character rules to UTF-8 text through ICU, one code point at a time. A shared loop
 * decodes the text and passes each code point to a callback that keeps, replaces, tests or counts
 * it; lower instead converts the whole string. Malformed sequences reach the callbacks as negative
 * values, so each one has to allow for them.
 */
#include "backend/data_model/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vx::unicode {

namespace {

template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    f(c);  // c < 0 for a malformed sequence
  }
}

// Letters and all three number categories count, so "²" passes; a combining accent standing alone
// is a mark and does not.
bool is_alnum(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Goes by numeric type, not category: "²" is a digit here, "½" is not.
bool is_digit(UChar32 c) {
  const int type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

}  // namespace

std::string lower(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the result independent of the machine's language; Turkish rules would
  // turn "I" into a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string replace_unsafe_name_characters(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](UChar32 c) {
    if (c == '.' || c == '_' || c == '-' || c == ' ' || (c >= 0 && is_alnum(c))) {
      char buf[4];
      int32_t n = 0;
      // The macro checks no bounds; four bytes hold the longest UTF-8 sequence, and negative
      // values have gone to the other branch.
      U8_APPEND_UNSAFE(buf, n, c);
      out.append(buf, static_cast<std::size_t>(n));
    } else {
      out += '_';
    }
  });
  return out;
}

std::string alnum_lower(std::string_view utf8) {
  std::string kept;
  kept.reserve(utf8.size());
  for_each_code_point(utf8, [&](UChar32 c) {
    if (c < 0 || !is_alnum(c)) return;
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, c);
    kept.append(buf, static_cast<std::size_t>(len));
  });
  // Lower-casing comes after the filter, so a mark it produces stays: "İ" becomes "i" plus a
  // combining dot.
  return lower(kept);
}

bool is_integer_text(std::string_view utf8) {
  // Only one minus is removed: "-12" passes, while "-", "--5" and empty text fail.
  if (!utf8.empty() && utf8.front() == '-') utf8.remove_prefix(1);
  if (utf8.empty()) return false;
  bool all = true;
  for_each_code_point(utf8, [&](UChar32 c) { all = all && c >= 0 && is_digit(c); });
  return all;
}

std::string ascii_identifier(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](UChar32 c) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += safe ? static_cast<char>(c) : '_';
  });
  return out;
}

std::size_t length(std::string_view utf8) {
  std::size_t n = 0;
  for_each_code_point(utf8, [&](UChar32) { ++n; });
  return n;
}

}  // namespace vx::unicode
