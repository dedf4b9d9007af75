// Article files: the header split and joined as Debian's python3-yaml does
// it (tests/fixtures/helpcentre/frontmatter_reference.py wrote the table),
// and the typed reads the engine makes of the known fields.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/frontmatter.hpp"
#include "backend/zendesk/sync/yaml.hpp"

namespace {

using vx::Value;
using namespace vx::zendesk::sync;

TEST(Frontmatter, MatchesTheReferenceTable) {
  Value table = vx::json::parse_file(VX_FIXTURES_DIR "/helpcentre/frontmatter.json");
  for (const Value& row : table.as_list().items) {
    const auto& r = row.as_map();
    const std::string& input = r.at("input").as_string();
    SCOPED_TRACE(input);
    if (r.at("error").as_bool()) {
      EXPECT_THROW((void)parse_frontmatter(input), yaml::YAMLError);
      continue;
    }
    auto [fm, body] = parse_frontmatter(input);
    EXPECT_EQ(fm.repr(), r.at("record").as_string());
    EXPECT_EQ(body, r.at("body").as_string());
    EXPECT_EQ(dump_frontmatter(fm, body), r.at("dumped").as_string());
    // What was written reads back as the same record (keys now sorted).
    auto [again, again_body] = parse_frontmatter(dump_frontmatter(fm, body));
    ArticleFrontmatter expected = fm;
    if (!expected.title.truthy()) expected.title = std::string();  // an unwritten title reads back empty
    EXPECT_TRUE(again == expected) << again.repr();
    EXPECT_EQ(again_body, body);
  }
}

TEST(Frontmatter, TypedReadsOfKnownFields) {
  auto read = [](const std::string& header) { return parse_frontmatter("---\n" + header + "\n---\nbody").first; };
  EXPECT_EQ(read("zendesk_id: '123'").zendesk_id_value(), 123);
  EXPECT_EQ(read("position: '7'").position_value(), 7);
  EXPECT_EQ(read("zendesk_id: 42").zendesk_id_value(), 42);
  EXPECT_EQ(read("title: x").zendesk_id_value(), std::nullopt);
  EXPECT_EQ(read("draft: yes").draft_flag(), true);
  EXPECT_EQ(read("labels: [a, b]").label_names(), (std::vector<std::string>{"a", "b"}));

  struct Bad {
    const char* header;
    const char* field;
  };
  for (const Bad& bad : {Bad{"title:", "title"}, Bad{"draft: 'true'", "draft"}, Bad{"zendesk_id: [1]", "zendesk_id"},
                         Bad{"zendesk_id: 'x12'", "zendesk_id"}, Bad{"labels: text", "labels"},
                         Bad{"position: 1.5", "position"}}) {
    SCOPED_TRACE(bad.header);
    try {
      read(bad.header).check();
      ADD_FAILURE() << "accepted";
    } catch (const vx::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(bad.field, 0), 0U) << e.what();
    }
  }
}

TEST(Yaml, RefusesTagsSafeLoadingCannotBuild) {
  for (const char* doc : {"!!python/object:os.system x", "a: !custom 1", "--- 1\n--- 2"}) {
    SCOPED_TRACE(doc);
    EXPECT_THROW((void)yaml::load(doc), yaml::YAMLError);
  }
  EXPECT_TRUE(yaml::load("").is_none());
  EXPECT_TRUE(yaml::load("# only a comment\n").is_none());
}

TEST(Yaml, AnAliasSharesItsAnchorsValue) {
  Value doc = yaml::load("a: &x [1]\nb: *x\n");
  const auto& m = doc.as_map();
  EXPECT_EQ(&m.at("a").as_list(), &m.at("b").as_list());
}

TEST(Yaml, CharactersBeyondTheBasicPlaneStayAsTheyAre) {
  Value doc = Value::map();
  doc.as_map().set("t", "\U0001F600\nsecond line with \t tab");
  EXPECT_EQ(yaml::dump(doc), "t: \"\U0001F600\\nsecond line with \\t tab\"\n");
}

}  // namespace
