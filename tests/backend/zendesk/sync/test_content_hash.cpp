// The change-detection hash against the table that
// tests/fixtures/helpcentre/content_hash_reference.py computed in Python.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/markdown.hpp"

namespace {

using vx::Value;
using namespace vx::zendesk::sync;

TEST(ContentHash, MatchesTheReferenceTable) {
  Value table = vx::json::parse_file(VX_FIXTURES_DIR "/helpcentre/content_hash.json");
  for (const Value& row : table.as_list().items) {
    const std::string& text = row.as_map().at("text").as_string();
    SCOPED_TRACE(text);
    EXPECT_EQ(content_hash(text), row.as_map().at("hash").as_string());
  }
}

TEST(ContentHash, EquivalentFormsHashAlike) {
  struct Pair {
    const char* a;
    const char* b;
  };
  for (const Pair& p : {Pair{"a\u2014b", "a--b"}, Pair{"```\none\n```", "`one`"},
                        Pair{"```python\nx = 1\n```", "```\nx = 1\n```"}, Pair{"snake\\_case", "snake_case"},
                        Pair{"| a | b |\n|:------|-------:|", "| a | b |\n| :--- | ---: |"},
                        Pair{"a | b\n--- | ---", "a | b\n| --- | --- |"}}) {
    SCOPED_TRACE(p.a);
    EXPECT_EQ(content_hash(p.a), content_hash(p.b));
  }
  EXPECT_NE(content_hash("| a |\n|---|"), content_hash("| a |\n| --- |"));
  EXPECT_EQ(normalise_fenced_code("```\n```"), "``");
}

TEST(Typography, MapsTheHelpCentresCharactersToAscii) {
  EXPECT_EQ(normalise_typography("\u201Cq\u201D \u2018s\u2019 a\u2014b c\u2013d e\u2026 f\u00A0g"),
            "\"q\" 's' a--b c--d e... f g");
}

}  // namespace
