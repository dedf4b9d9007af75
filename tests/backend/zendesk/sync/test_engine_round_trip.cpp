// What one sync leaves must be what the next one finds: bodies pushed and
// pulled back as they were written.
#include <map>

#include "backend/core/json.hpp"
#include "engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

using vx::test::read_file;

// The requests that change something on the help centre.
std::vector<std::string> writes(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.rfind("GET ", 0) != 0) out.push_back(r);
  }
  return out;
}

// Every article file of a folder, by name, as its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out[entry.path().filename().string()] = read_file(entry.path());
  return out;
}

TEST_F(EngineTest, PushedMarkdownIsPulledBackAsWrittenAndTheNextSyncPlansNothing) {
  struct Feature {
    std::string name;
    std::string body;
  };
  const std::vector<Feature> features = {
      {"aligned-table", "| Left | Centre | Right | Plain |\n| :--- | :---: | ---: | --- |\n| a | b | c | d |"},
      {"fence-with-language", "```sql\nselect *\nfrom t\nwhere a < 1;\n```"},
      {"fence-without-language", "Before.\n\n```\nplain\n\n\ncode\n```\n\nAfter."},
      {"nested-lists", "- one\n- two\n  - two a\n    - deeper\n- three\n\n1. first\n2. second\n   1. nested"},
      {"links-and-images",
       "See [the guide](https://example.com/guide \"Guide\") and <https://example.com/>.\n\n"
       "![A diagram](https://example.com/d.png)"},
      {"emphasis", "*emphasis*, **strong**, `code_span`, snake\\_case and a\\*b."},
      {"headings", "# Title\n\n## Section\n\n### Sub-section\n\nText."},
      {"block-quote", "> quoted\n>\n> second paragraph"},
      {"line-break", "Line one  \nline two"},
      {"non-ascii", "Grüße aus Köln, 日本語のテキスト, emoji 🎉."},
  };
  for (const auto& f : features) write(f.name + ".md", "---\ntitle: " + f.name + "\n---\n\n" + f.body + "\n");
  // A separator as people type it: not the pulled form, but the same article.
  write("typed-table.md", "---\ntitle: typed-table\n---\n\n| A | B |\n|:------|------:|\n| 1 | 2 |\n");

  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  EXPECT_EQ(pushed.created, static_cast<std::int64_t>(features.size() + 1));

  // The next sync, with nothing changed on either side, plans nothing and
  // neither sends a change nor touches a file.
  const auto before = files_of(section_dir);
  const std::string state_bytes = read_file(root / "articles/.sync-state.json");
  const std::size_t seen = hc.requests().size();
  auto next = engine();
  auto plan = next->plan();
  ASSERT_EQ(plan.size(), features.size() + 1);
  for (const auto& item : plan) {
    EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.local->path << ": " << item.message;
  }
  SyncResult quiet = next->execute(plan);
  EXPECT_TRUE(quiet.errors.empty()) << quiet.errors[0];
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
  EXPECT_EQ(files_of(section_dir), before);
  EXPECT_EQ(read_file(root / "articles/.sync-state.json"), state_bytes);

  // Pulled into a second tree, every body comes back byte for byte.
  std::map<std::int64_t, std::string> written;
  for (const auto& f : features) {
    auto fm = parse_frontmatter(read(f.name + ".md")).first;
    ASSERT_TRUE(fm.zendesk_id_value()) << f.name;
    written[*fm.zendesk_id_value()] = f.name;
  }
  const fs::path other_config = root / "copy/zendesk-sync.yaml";
  vx::test::write_file(other_config, "# a second checkout\n");
  SyncConfig other = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
  SyncResult pulled = SyncEngine(other, other_config, client.get()).execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  EXPECT_EQ(pulled.updated_local, static_cast<std::int64_t>(features.size() + 1));
  std::size_t compared = 0;
  for (const auto& file : files_of(root / "copy/articles/guides/basics")) {
    auto [fm, body] = parse_frontmatter(file.second);
    auto it = written.find(fm.zendesk_id_value().value_or(0));
    if (it == written.end()) continue;
    const std::string& feature = it->second;
    SCOPED_TRACE(feature);
    EXPECT_EQ(body, parse_frontmatter(read(feature + ".md")).second);
    ++compared;
  }
  EXPECT_EQ(compared, features.size());
}

}  // namespace
}  // namespace vx::zendesk::sync::test
