/*
 * Checks small text and number helpers, several of which follow Python's rules where C++ differs,
 * mostly through tables of inputs and expected results.
 */
#include "backend/core/helpers.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace {

TEST(Helpers, StripRules) {
  EXPECT_EQ(vx::trim(" \t\v\f\r\nab c \n"), "ab c");
  EXPECT_EQ(vx::trim("\xC2\xA0" "a"), "\xC2\xA0" "a");  // ASCII only
  // Python's str.strip: Unicode spaces and the separators 0x1c..0x1f too,
  // a broken sequence at the end is no space.
  EXPECT_EQ(vx::py_strip("\xC2\xA0\x1c a\xE3\x80\x80\n"), "a");
  // A lone 0xA0 is no valid UTF-8; only the pair C2 A0 is the no-break space, so the byte stays.
  EXPECT_EQ(vx::py_strip("a\xA0"), "a\xA0");
  EXPECT_EQ(vx::py_strip("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is no space
  EXPECT_EQ(vx::py_strip(" \xC2\xA0 "), "");
  EXPECT_EQ(vx::lower_ascii("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(Helpers, FloorDivisionRoundsDown) {
  EXPECT_EQ(vx::floor_div(7, 2), 3);
  // -3.5 goes down to -4, where C++ division would give -3. The exact -8 / 2 below must not be
  // lowered further.
  EXPECT_EQ(vx::floor_div(-7, 2), -4);
  EXPECT_EQ(vx::floor_div(7, -2), -4);
  EXPECT_EQ(vx::floor_div(-8, 2), -4);
}

TEST(Helpers, PythonIntegerText) {
  // Blanks around the number are dropped and single underscores may stand between digits. Bad
  // syntax and values outside int64 both give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"42", 42},          {" -7\n", -7},       {"+1_000", 1000},   {"007", 7},
      {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt},  {"1.0", std::nullopt}, {"0x10", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(vx::parse_py_int64(text), expected) << text;
}

TEST(Helpers, Utf8Validation) {
  // C0 AF and E0 80 AF both spell U+002F in more bytes than it needs; ED A0 80 would be U+D800 and
  // F4 90 80 80 would be U+110000.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", true},          {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"\xC3", false},          {"\x80", false},
      {"\xC0\xAF", false},      {"\xE0\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false},  // surrogate, beyond U+10FFFF
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(vx::is_valid_utf8(text), valid) << ::testing::PrintToString(text);
}

}  // namespace
