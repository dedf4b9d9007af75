// Depth-zero scanning, term splitting, string-literal escapes and the
// list-comprehension test: all depend on the text alone.
#include <gtest/gtest.h>

#include "backend/formula/depth_scan.hpp"
#include "backend/formula/term_cache.hpp"
#include "backend/formula/term_split.hpp"
#include "backend/python/gil.hpp"

namespace vx::formula {
namespace {

// Writes each visited position as "index:depth ", so one string shows both which characters were
// reported and at what depth.
std::string scan_text(std::string_view text) {
  std::string out;
  iterate_at_depth_zero(text, [&](const ScanItem& item) {
    out += std::to_string(item.index) + ":" + std::to_string(item.depth) + " ";
    return true;
  });
  return out;
}

TEST(FormulaScanning, IteratesOutsideStrings) {
  // Depth changes before the character is reported: "(" already counts as depth 1 and ")" is back
  // at 0.
  EXPECT_EQ(scan_text("a(b)c"), "0:0 1:1 2:1 3:0 4:0 ");
  // The literal fills positions 4 to 7, quotes included. It is skipped whole, so its bracket does
  // not raise the depth and the next position is 8.
  EXPECT_EQ(scan_text("x + 'y(' + z"), "0:0 1:0 2:0 3:0 8:0 9:0 10:0 11:0 ");
  EXPECT_EQ(scan_text("\xC3\xA9(x)"), "0:0 1:1 2:1 3:0 ");  // positions count characters
  // Returning false stops the scan at once: the second character makes `drawn` 2 and no third is
  // drawn.
  std::size_t drawn = 0;
  iterate_at_depth_zero("abcdef", [&](const ScanItem&) { return ++drawn < 2; });
  EXPECT_EQ(drawn, 2U);
}

TEST(FormulaScanning, FindsCharactersAndKeywords) {
  struct Case {
    const char* text;
    const char* needle;
    long first;
  };
  // A closing bracket is found because depth is zero again when it is reported; an opening one
  // never is. Keywords match whole words only, with "_" and accented letters counting as word
  // characters, so "format" is passed over and "for" is found at 10. In the first escape case the
  // quote after the backslash does not end the literal, so the colon at 4 is hidden and the one at
  // 7 is found; in the second the backslash itself is escaped and the quote does close it.
  for (const auto& c : std::vector<Case>{{"f(x)", ")", 3},
                                         {"f(x)", "(", -1},
                                         {"abc", ":", -1},
                                         {"[x for x in y]", "for", -1},
                                         {"x for x in y", "for", 2},
                                         {"format(x) for y", "for", 10},
                                         {"index in y", "in", 6},
                                         {"x_in y", "in", -1},
                                         {"x in(y)", "in", 2},
                                         {"a for", "for", 2},
                                         {"\xC3\xA9in y", "in", -1},
                                         {"'a\\':b':c", ":", 7},
                                         {"'a\\\\':b", ":", 5},
                                         {"abc", "", -1}}) {
    EXPECT_EQ(find_char_at_depth_zero(c.text, c.needle), c.first) << c.text << " / " << c.needle;
  }
  EXPECT_EQ(find_all_at_depth_zero("a:b:c", ":"), (std::vector<long>{1, 3}));
  EXPECT_TRUE(find_all_at_depth_zero("abc", ":").empty());
}

TEST(FormulaScanning, SplitsAtDepthZero) {
  using V = std::vector<std::string>;
  // An unclosed quote hides the rest of the text, so the second comma does not split. Pieces keep
  // their surrounding spaces.
  EXPECT_EQ(split_at_depth_zero("a, 'b, c"), (V{"a", " 'b, c"}));
  // The stray ")" takes the depth below zero, and the comma after it is therefore not at depth
  // zero.
  EXPECT_EQ(split_at_depth_zero("a), b"), (V{"a), b"}));
  EXPECT_EQ(split_at_depth_zero("a,[b,c],'d,e'"), (V{"a", "[b,c]", "'d,e'"}));
  EXPECT_EQ(split_at_depth_zero("a, b"), (V{"a", " b"}));
  // There is one more piece than there are splitting commas, so empty text gives one empty piece
  // and not an empty list.
  EXPECT_EQ(split_at_depth_zero(""), (V{""}));
  EXPECT_EQ(split_at_depth_zero(",a"), (V{"", "a"}));
  EXPECT_EQ(split_at_depth_zero("a,,b"), (V{"a", "", "b"}));
}

TEST(FormulaScanning, TermSplitting) {
  python::Gil gil;
  // Decides what a name followed by a space and a bracket means: "abs (x)" is joined into the call
  // "abs(x)", whereas "myvar (x)" becomes two terms.
  auto functions = [](std::string_view name) { return name == "abs" || name == "len" || name == "upper"; };
  struct Case {
    const char* text;
    std::vector<std::string> parts;
    bool unbalanced;
  };
  // Round brackets around a group are dropped from the last term only: "2 * (3 + 4)" ends in "3 +
  // 4", but "(1 + 2) * 3" keeps them. Comparison operators need a space on at least one side, so
  // "a==b" stays one term, while "-" splits even inside "1e-5". An unclosed bracket sets the flag
  // and gives no parts; an unclosed quote also gives no parts but leaves the flag false, and a
  // surplus ")" is kept as text.
  for (const auto& c : std::vector<Case>{
           {"a + b", {"a", "+", "b"}, false},
           {"a +b", {"a", "+", "b"}, false},
           {"a+ b", {"a", "+", "b"}, false},
           {"2 * (3 + 4)", {"2", "*", "3 + 4"}, false},
           {"(1 + 2) * 3", {"(1 + 2)", "*", "3"}, false},
           {"upper(name)", {"upper(name)"}, false},
           {"abs (x) + 1", {"abs(x)", "+", "1"}, false},
           {"len (x)", {"len(x)"}, false},
           {"myvar (x)", {"myvar", "x"}, false},
           {"name.upper()", {"name", ".", "upper()"}, false},
           {"x[0]", {"x", "[0]"}, false},
           {"f(x)[0]", {"f(x)", "[0]"}, false},
           {"source['Name']", {"source", "['Name']"}, false},
           {"a == b", {"a", "==", "b"}, false},
           {"a ==b", {"a", "==", "b"}, false},
           {"a >= b", {"a", ">=", "b"}, false},
           {"x in (1, 2)", {"x", "in", "1, 2"}, false},
           {"not (a and b)", {"not", "a and b"}, false},
           {"not(x)", {"not(x)"}, false},
           {"x if c else y", {"x", "if", "c", "else", "y"}, false},
           {"x for x in y", {"x", "for", "x", "in", "y"}, false},
           {"3.5 * 2", {"3.5", "*", "2"}, false},
           {"-x", {"-", "x"}, false},
           {"1e-5 + x", {"1e", "-", "5", "+", "x"}, false},
           {"'a' + 'b'", {"'a'", "+", "'b'"}, false},
           {"f'x' + y", {"'x'", "+", "y"}, false},
           {"{'a': 1}['a']", {"{'a': 1}", "['a']"}, false},
           {"a==b", {"a==b"}, false},
           {"a>=b", {"a>=b"}, false},
           {"undefined_name", {"undefined_name"}, false},
           {"(a", {}, true},
           {"a)", {"a)"}, false},
           {"'abc", {}, false},
           {"a\tb", {"a\tb"}, false},
           {"a\nb", {"a", "b"}, false},
           {"(1, 2) + (3, 4)", {"(1, 2)", "+", "3, 4"}, false},
           {"[1, 2] + [3]", {"[1, 2]", "+", "[3]"}, false},
           {"'a (b' + c", {"'a (b'", "+", "c"}, false},
           {"x.y.z", {"x", ".", "y", ".", "z"}, false},
           {"1.5.x", {"1.5", ".", "x"}, false},
           {"a))", {"a))"}, false},
       }) {
    const TermSplit split = split_terms(c.text, functions);
    EXPECT_EQ(split.parts, c.parts) << c.text;
    EXPECT_EQ(split.unbalanced, c.unbalanced) << c.text;
  }
}

TEST(FormulaScanning, UnescapesStringLiterals) {
  struct Case {
    const char* in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"\\n", "\n"},
                                         {"\\d", "\\d"},
                                         {"a\\", "a\\"},
                                         {"\\012", std::string("\0", 1) + "12"},
                                         {"\\\\n", "\\n"},
                                         {"\\x41\\u0041", "\\x41\\u0041"},
                                         {"\\'\\\"\\t\\r\\b\\f\\v\\a", "'\"\t\r\b\f\v\a"},
                                         {"\\\xC3\xA9", "\\\xC3\xA9"}}) {
    EXPECT_EQ(unescape_string_literal(c.in), c.out) << c.in;
  }
}

// Containing "for" is not enough, since "x for" is refused as incomplete, and "1, 2" is refused
// although it would make a proper list.
TEST(FormulaScanning, ListComprehensionTest) {
  python::Gil gil;
  EXPECT_TRUE(is_valid_list_comprehension("x for x in y"));
  EXPECT_TRUE(is_valid_list_comprehension("i + j for i in a for j in b if i"));
  EXPECT_FALSE(is_valid_list_comprehension("1, 2"));
  EXPECT_FALSE(is_valid_list_comprehension("x for"));
  EXPECT_FALSE(is_valid_list_comprehension("]["));
  EXPECT_FALSE(is_valid_list_comprehension(""));
}

TEST(FormulaScanning, StripsUnicodeWhitespace) {
  // The em space takes three bytes in UTF-8 and must be removed as one character, while the bytes
  // of an accented letter must survive.
  EXPECT_EQ(strip_text(" \t\n x \xE2\x80\x83"), "x");  // em space
  EXPECT_EQ(strip_text("   "), "");
  EXPECT_EQ(strip_text("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace vx::formula
