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

// A header that cannot be read still names its article by its id line.
// The values are PyYAML's safe_load of the line alone, as claimed ids take
// them (12.0 is article 12; 12.5 and 'x12' name none). A file saved in
// Latin-1 (0xE9 for the e with its accent) is not UTF-8 anywhere in it,
// header or body, yet its id line is the same ASCII.
TEST(Frontmatter, TheIdLineOfAHeaderThatCannotBeRead) {
  const std::string broken = "title: Good: now [broken\n";
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"---\n" + broken + "zendesk_id: 42\n---\n\nbody\n", 42},
      {"\r\n---\r\nzendesk_id : '42'\r\n" + broken + "---\r\nbody", 42},
      {"---\n" + broken + "zendesk_id: 12.0\n---\n", 12},
      {"---\n" + broken + "zendesk_id: 1_000  # kept\n---\n", 1000},
      {"---\n" + broken + "zendesk_id: 0x1F\n---\n", 31},
      {"---\n" + broken + "zendesk_id: 12.5\n---\n", std::nullopt},
      {"---\n" + broken + "zendesk_id: x12\n---\n", std::nullopt},
      {"---\n" + broken + "zendesk_id: [7\n---\n", std::nullopt},
      {"---\n" + broken + "zendesk_id: 7\nzendesk_id: 8\n---\n", 8},
      {"---\n" + broken + "nested:\n  zendesk_id: 7\n---\n", std::nullopt},
      {"---\n" + broken + "---\n\nzendesk_id: 7\n", std::nullopt},
      {"zendesk_id: 7\n", std::nullopt},
      {"---\ntitle: Caf\xe9\nzendesk_id: 42\n---\n\nbody\n", 42},
      {"---\r\nzendesk_id: 42\r\n---\r\n\r\nCaf\xe9 au lait.\r\n", 42},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(header_zendesk_id(text), id);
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

namespace {

std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// Headers and configurations nest a few levels; a document nested far
// deeper (a flood of brackets, balanced levels, block mappings, chains of
// aliases, an alias inside itself) is refused at the line where the level
// beyond the bound starts, counted in the file.
TEST(Frontmatter, NestingIsBoundedAndLocated) {
  struct Case {
    std::string name;
    std::string header;  // after "---\ntitle: T\n"
    int error_line;      // 0: read
  };
  std::string block;
  for (std::size_t i = 0; i < 150; ++i) block += std::string(2 * i, ' ') + "k:\n";
  std::string chain = "a0: &a0 [x]\n";
  for (int i = 1; i <= 120; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  }
  const std::vector<Case> cases = {
      {"20,000 open brackets", "x: " + repeated("[", 20000) + "\n", 3},
      {"17,000 balanced levels", "x: " + repeated("[", 17000) + repeated("]", 17000) + "\n", 3},
      {"17,000 flow mappings", "x: " + repeated("{a: ", 17000) + "1" + repeated("}", 17000) + "\n", 3},
      {"150 block mappings", block, 103},
      {"a chain of aliases", chain, 102},
      {"an alias inside itself", "x: &a [1, *a]\n", 3},
      {"a map that holds itself", "x: &m {k: *m}\n", 3},
      {"99 levels under the header", "x: " + repeated("[", 99) + repeated("]", 99) + "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "---\ntitle: T\n" + c.header + "---\nbody\n";
    try {
      auto [fm, body] = parse_frontmatter(text);
      EXPECT_EQ(c.error_line, 0);
      EXPECT_EQ(body, "body");
    } catch (const yaml::YAMLError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("nesting deeper than 100 levels"), std::string::npos) << message.substr(0, 300);
      EXPECT_NE(message.find(", line " + std::to_string(c.error_line) + ","), std::string::npos)
          << message.substr(0, 300);
    }
  }
}

namespace {

// Nine anchors, each a list that names the one before nine times: under
// 500 bytes of YAML that stand for 9^9 texts once every alias is expanded.
std::string alias_bomb() {
  std::string out = "[&a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]";
  for (int level = 1; level < 9; ++level) {
    const std::string before = "*a" + std::to_string(level - 1);
    out += ", &a" + std::to_string(level) + " [" + before;
    for (int i = 1; i < 9; ++i) out += ", " + before;
    out += "]";
  }
  return out + "]";
}

}  // namespace

// Aliases share their anchor's value, but whatever walks the value (a
// check, an error message, a written file) meets every copy: a document
// whose aliases stand for more values than any header or configuration
// holds is refused where the alias is, under the key that holds it, and
// the message shows none of the values.
TEST(Yaml, AliasesStandForABoundedNumberOfValues) {
  const std::string bomb = alias_bomb();
  ASSERT_LT(bomb.size(), 500U);
  for (const std::string& document : {"title: T\nlabels: " + bomb + "\n", "a:\n  b:\n    labels: " + bomb + "\n"}) {
    SCOPED_TRACE(document.substr(0, 20));
    try {
      (void)yaml::load(document);
      ADD_FAILURE() << "loaded";
    } catch (const yaml::YAMLError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("aliases stand for more than"), std::string::npos) << message.substr(0, 300);
      EXPECT_NE(message.find("labels"), std::string::npos) << message.substr(0, 300);
      EXPECT_EQ(message.find("lol"), std::string::npos) << message.substr(0, 300);
      EXPECT_LT(message.size(), 300U) << message.substr(0, 300);
    }
  }
  // Aliases that reuse a few lists stay readable.
  Value shared = yaml::load("base: &b [x, y, z]\none: *b\ntwo: *b\nthree: [*b, *b]\n");
  EXPECT_EQ(shared.as_map().at("three").as_list().items.size(), 2U);
}

// A header value of the wrong kind is named in the error, shortened: a
// list of thousands of labels is not printed whole.
TEST(Frontmatter, AWrongValueIsShownShortened) {
  std::string many = "[[";
  for (int i = 0; i < 5000; ++i) many += (i == 0 ? "" : ", ") + std::string("label") + std::to_string(i);
  many += "]]";
  auto [fm, body] = parse_frontmatter("---\ntitle: T\nlabels: " + many + "\n---\nbody\n");
  try {
    (void)fm.label_names();
    ADD_FAILURE() << "accepted";
  } catch (const vx::ValueError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("labels: expected text items, got ['label0', 'label1', ", 0), 0U) << message.substr(0, 300);
    EXPECT_LT(message.size(), 300U) << message.substr(0, 300);
    EXPECT_EQ(message.find("label4999"), std::string::npos);
  }
}
