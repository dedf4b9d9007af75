/*
 * Converts text between UTF-8 and other encodings through ICU, with UTF-16 as the middle step in
 * both directions. The charset name taken out of a Content-Type value can go straight to decode,
 * which lowercases it, handles UTF-8 names without ICU and otherwise opens a converter for that
 * one call. The two directions treat an unknown name differently: decode falls back to UTF-8,
 * while encode_ignoring returns nullopt.
 */
#include "backend/core/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <memory>

#include "backend/core/utf8.hpp"

namespace vx::charset {
namespace {

// Changes A to Z only, so the result is as long as the input and an index found in it is valid in
// the original; of_content_type depends on this.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_utf8_name(const std::string& name) { return name.empty() || name == "utf-8" || name == "utf8"; }

using ConverterPtr = std::unique_ptr<UConverter, decltype(&ucnv_close)>;

ConverterPtr open_converter(const std::string& name) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err)) conv = nullptr;
  return ConverterPtr(conv, ucnv_close);
}

// Undecodable bytes become U+FFFD, as Python's "replace" handler does;
// ICU's own substitute for a legacy code page would be U+001A.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                       UErrorCode* err) {
  // Reasons past UCNV_IRREGULAR are reset, close and clone notices, which bring no bad bytes to
  // replace.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar replacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The error code arrives holding the failure, and ICU functions do nothing when handed one, so
  // it is cleared before this write.
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

}  // namespace

std::string of_content_type(std::string_view content_type) {
  const std::string lowered = lower_ascii(content_type);
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(content_type).substr(at + 8);
  // What follows the next semicolon is another parameter: text/html; Charset="UTF-8"; a=b leaves
  // "UTF-8", still quoted and in its original case.
  value = trimmed(value.substr(0, value.find(';')));
  // The length check stops a lone quote from counting as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::string decode(std::string_view bytes, std::string_view charset) {
  const std::string name = lower_ascii(charset);
  if (is_utf8_name(name)) return utf8::decode_replace(bytes);
  ConverterPtr conv = open_converter(name);
  // A charset nobody knows reads as UTF-8.
  if (!conv) return utf8::decode_replace(bytes);
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &err);
  std::u16string wide(bytes.size() + 1, u'\0');
  err = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                                  bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow n is the full length needed, so the second pass gets n + 1 units, with room for
    // the terminator.
    wide.assign(static_cast<std::size_t>(n) + 1, u'\0');
    err = U_ZERO_ERROR;
    ucnv_reset(conv.get());
    ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), bytes.data(),
                  static_cast<int32_t>(bytes.size()), &err);
  }
  if (U_FAILURE(err)) return std::string(bytes);
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t length = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(wide.data()),
                     n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(bytes);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> encode_ignoring(std::string_view text, std::string_view charset) {
  const std::string name = lower_ascii(charset);
  if (is_utf8_name(name)) return std::string(text);
  ConverterPtr conv = open_converter(name);
  if (!conv) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  // The text comes from our own UTF-8 strings, so only unmappable
  // characters can fail; they are skipped.
  ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &err);
  // UTF-8 text never has fewer bytes than its UTF-16 form has units, so one unit per byte is
  // enough.
  std::u16string wide(text.size() + 1, u'\0');
  int32_t wide_length = 0;
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &wide_length,
                       text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<std::size_t>(wide_length) * 4 + 16, '\0');
  err = U_ZERO_ERROR;
  const int32_t n = ucnv_fromUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()),
                                    reinterpret_cast<const UChar*>(wide.data()), wide_length, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace vx::charset
