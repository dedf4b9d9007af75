/*
 * Holds the file name check to a table of names and expected verdicts, covering blank names,
 * forbidden characters, reserved device names, names made only of dots and the length limit.
 */
#include "api/validation.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(IsValidFilename, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Reserved names are compared with the whole stem, ignoring case: "Con.txt" is refused for its
  // stem "Con", while "COM10" passes. The NUL row gives its length, 3, because a plain literal
  // would end at "a", a valid name.
  const std::vector<Case> cases = {
      {"", false},
      {"   ", false},
      {"\t\n", false},
      {"\xE3\x80\x80", false},  // ideographic space only
      {"\x1C", false},          // Python counts the separators as white space
      {" a ", true},
      {"report.csv", true},
      {"tab\there", true},
      {"trailing dot.", true},
      {"trailing blank ", true},
      {"v1.2 (final)", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"a<b", false},
      {"a>b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {std::string("a\0b", 3), false},
      {"con", false},
      {"Con.txt", false},
      {"LPT9.log", false},
      {"nul", false},
      {"aux.tar.gz", true},  // the stem is aux.tar
      {"COM0", true},
      {"COM10", true},
      {"CONSOLE", true},
      {"CON_1", true},
      {".env", true},
      {"..x", true},
      {"con.", false},  // the stem of "con." is "con"
      {".con", true},   // no extension: the stem is ".con"
      {".", false},
      {"..", false},
      {"...", false},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {[] {
         std::string s;
         // Pins the limit to characters: counted in bytes, 510 would exceed 255 and the name be
         // refused.
         for (int i = 0; i < 255; ++i) s += "\xC3\xA9";  // 255 characters, 510 bytes
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::api::is_valid_filename(c.name), c.valid) << "'" << c.name << "'";
}

}  // namespace
