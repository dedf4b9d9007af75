// Python's strict UTF-8 decoder and its "replace" error handler, against a
// table taken from python3 (bytes.decode("utf-8") and ("utf-8", "replace")).
#include "backend/core/utf8.hpp"

#include <gtest/gtest.h>

namespace {

// Each input goes through both functions. The error is nullopt for valid bytes; otherwise the
// whole message must match, including the positions.
TEST(Utf8, StrictErrorsAndReplacementFollowPython) {
  struct Case {
    std::string bytes;
    std::string replaced;
    std::optional<std::string> error;
  };
  // A sequence that is valid so far but cut short becomes one U+FFFD: E2 82 gives one. Where the
  // second byte is already impossible, each byte is replaced by itself: ED A0 80 (a surrogate)
  // gives three, F4 90 80 80 (above U+10FFFF) gives four.
  const std::vector<Case> cases = {
      {"plain", "plain", std::nullopt},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\u20AC\U0001F600", std::nullopt},
      {"a\xFF" "b", "a\uFFFD" "b", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
      {"\xE2\x82", "\uFFFD", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xE2\x82(", "\uFFFD(", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD", "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD",
       "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"\xC0\xAF", "\uFFFD\uFFFD", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xF0\x9F\x98", "\uFFFD", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
      {"\x80" "abc", "\uFFFD" "abc", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
  };
  for (const auto& c : cases) {
    // The trace names the case by its replaced text, which is valid UTF-8 even when the input is
    // not.
    SCOPED_TRACE(c.replaced);
    EXPECT_EQ(vx::utf8::decode_replace(c.bytes), c.replaced);
    EXPECT_EQ(vx::utf8::strict_decode_error(c.bytes), c.error);
  }
}

}  // namespace
