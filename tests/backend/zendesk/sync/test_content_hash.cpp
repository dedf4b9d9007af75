// The change-detection hash against SHA-256 from python3's hashlib, and the
// rule of the states earlier builds stored against the table that
// tests/fixtures/helpcentre/content_hash_reference.py computed in Python.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/markdown.hpp"

namespace {

using vx::Value;
using namespace vx::zendesk::sync;

// python3: hashlib.sha256((t.replace("\r\n", "\n").replace("\r", "\n").strip() + "\n"
// if it is not empty, else "").encode()).hexdigest()
TEST(ContentHash, IsTheBodyTrimmedWithOneLineEnd) {
  struct Row {
    const char* text;
    const char* hash;
  };
  // The rows come in groups that share a hash. The first two trim to nothing, so the empty string
  // is hashed, without a lone line end. "One." with or without blank lines around it is hashed as
  // "One.\n", and the CRLF, CR and LF rows as "One.\nTwo.\n". The last three keep inner
  // indentation, double spaces and typographic characters as they are.
  for (const Row& r : {
           Row{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Row{" \n\t ", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Row{"One.", "77cff70ea8937d628a3741880862dfc662d1d1c57d6bdcb4a50b7d4e62b4a61e"},
           Row{"\n\nOne.\n\n", "77cff70ea8937d628a3741880862dfc662d1d1c57d6bdcb4a50b7d4e62b4a61e"},
           Row{"One.\r\nTwo.", "4ff383aed1c1f960d918badc8521e2eeee95deaa423df74c719b5edaa3c52270"},
           Row{"One.\rTwo.", "4ff383aed1c1f960d918badc8521e2eeee95deaa423df74c719b5edaa3c52270"},
           Row{"One.\nTwo.", "4ff383aed1c1f960d918badc8521e2eeee95deaa423df74c719b5edaa3c52270"},
           Row{"def f():\n    return 1", "5b76d0962c09ab4ee309fac65fad3568c97abdec983b405146ae3e86a235e352"},
           Row{"Line  \nbreak", "a6ddd0ec5c674e14b3d929a9cd7ac7bb6d63c4dac4da22ed2fa6b4172ee4a740"},
           Row{"\u201Chi\u201D \u2014 100\u00A0\u20AC", "c6ec1b0712311adf18612a9f60719389d9779074e45f5ac708c1051e22fd29a6"},
       }) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(content_hash(r.text), r.hash);
  }
}

// What renders differently hashes differently: white space in code and at
// line ends, line layout, escapes, typography.
TEST(ContentHash, EditsThatChangeTheHtmlChangeIt) {
  struct Pair {
    const char* a;
    const char* b;
  };
  // Small edits, different Markdown: four leading spaces make x = 1 a code block, two trailing
  // spaces force a line break, and the backslash keeps "1." from starting a list.
  for (const Pair& p : {Pair{"```\ndef f():\nreturn 1\n```", "```\ndef f():\n    return 1\n```"},
                        Pair{"- one\n- two", "- one\n  - two"}, Pair{"one\ntwo", "one\n\ntwo"},
                        Pair{"one\ntwo", "one  \ntwo"}, Pair{"Intro.\n\nx = 1", "Intro.\n\n    x = 1"},
                        Pair{"1\\. Step", "1. Step"}, Pair{"\"hi\"", "\u201Chi\u201D"}, Pair{"a -- b", "a \u2014 b"},
                        Pair{"100 \u20AC", "100\u00A0\u20AC"}, Pair{"```python\nx\n```", "```\nx\n```"}}) {
    SCOPED_TRACE(p.b);
    // Both checks are needed: the second shows that the pair is one the earlier rule could not
    // tell apart.
    EXPECT_NE(content_hash(p.a), content_hash(p.b));
    // The rule of earlier states hashed each pair alike.
    EXPECT_EQ(earlier_content_hash(p.a), earlier_content_hash(p.b));
  }
}

// No body's hash under one rule is another body's under the other.
TEST(ContentHash, NoHashOfTheEarlierRuleIsOneOfTheCurrentRule) {
  // "One." has nothing to normalise, so only the line end added by the current rule separates its
  // two hashes.
  for (const char* text : {"Say \"hi\"", "One.", "a b c", "`x`"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(content_hash(text), earlier_content_hash(text));
  }
}

TEST(EarlierContentHash, MatchesTheReferenceTable) {
  // VX_FIXTURES_DIR must expand to a string literal, because the path is built by joining adjacent
  // literals.
  Value table = vx::json::parse_file(VX_FIXTURES_DIR "/helpcentre/content_hash.json");
  for (const Value& row : table.as_list().items) {
    const std::string& text = row.as_map().at("text").as_string();
    SCOPED_TRACE(text);
    EXPECT_EQ(earlier_content_hash(text), row.as_map().at("hash").as_string());
  }
}

TEST(EarlierContentHash, EquivalentFormsHashAlike) {
  struct Pair {
    const char* a;
    const char* b;
  };
  // A one-line fence counts as inline code, a fence's language is dropped, and a table's separator
  // row is compared without regard to spacing, dash count or outer pipes.
  for (const Pair& p : {Pair{"a\u2014b", "a--b"}, Pair{"```\none\n```", "`one`"},
                        Pair{"```python\nx = 1\n```", "```\nx = 1\n```"}, Pair{"snake\\_case", "snake_case"},
                        Pair{"| a | b |\n|:------|-------:|", "| a | b |\n| :--- | ---: |"},
                        Pair{"a | b\n--- | ---", "a | b\n| --- | --- |"}}) {
    SCOPED_TRACE(p.a);
    EXPECT_EQ(earlier_content_hash(p.a), earlier_content_hash(p.b));
  }
  // A separator row of a single column is not normalised. Stored hashes depend on this, so
  // treating the two forms alike would change them.
  EXPECT_NE(earlier_content_hash("| a |\n|---|"), earlier_content_hash("| a |\n| --- |"));
  EXPECT_EQ(normalise_fenced_code("```\n```"), "``");
}

TEST(Typography, MapsTheHelpCentresCharactersToAscii) {
  // Em and en dashes both become "--", so the mapping cannot be reversed.
  EXPECT_EQ(normalise_typography("\u201Cq\u201D \u2018s\u2019 a\u2014b c\u2013d e\u2026 f\u00A0g"),
            "\"q\" 's' a--b c--d e... f g");
}

}  // namespace
