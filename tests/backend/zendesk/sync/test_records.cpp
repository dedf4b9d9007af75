// The sync records, file-name positions, position numbering and the
// conflict diff (against tests/fixtures/helpcentre/diff_reference.py's
// table from Python's difflib).
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/unified_diff.hpp"

namespace {

using vx::Value;
using namespace vx::zendesk::sync;

TEST(SyncRecords, DefaultsAndActionValues) {
  SyncItem item;
  item.action = SyncAction::CONFLICT;
  EXPECT_FALSE(item.local);
  EXPECT_FALSE(item.remote);
  EXPECT_FALSE(item.category_mapping);
  EXPECT_FALSE(item.section_mapping);
  EXPECT_EQ(item.message, "");
  // Two results side by side: an error pushed onto one must not show up in the other, as it would
  // if instances shared the list.
  SyncResult a, b;
  a.errors.push_back("x");
  EXPECT_TRUE(b.errors.empty());
  EXPECT_EQ(action_value(SyncAction::PULL_NEW), "pull_new");
  EXPECT_EQ(action_value(SyncAction::DELETE_CATEGORY), "delete_category");
}

TEST(SyncRecords, FileNamePrefixes) {
  struct Case {
    const char* stem;
    std::optional<std::int64_t> position;
  };
  // The position is the number before the first dot, and something must follow that dot: "5.md"
  // gives 5, while "12." and a bare "5" give none. Leading zeros drop out, and digits outside
  // ASCII count, so U+0664 U+0662 reads as 42.
  for (const Case& c : {Case{"03.getting-started", 3}, Case{"007.intro", 7}, Case{"1.2.3", 1}, Case{"intro", std::nullopt},
                        Case{"12.", std::nullopt}, Case{".5", std::nullopt}, Case{"\u0664\u0662.arabic", 42},
                        Case{"5.md", 5}, Case{"5", std::nullopt}}) {
    EXPECT_EQ(filename_prefix_position(c.stem), c.position) << c.stem;
  }
}

TEST(SyncRecords, ArticlePositionsAreNumberedFromTheirRawOnes) {
  struct Case {
    std::vector<std::optional<std::int64_t>> raw;
    std::vector<std::size_t> order;  // indexes of the input, in the new order
  };
  // In the third case -1 sorts first (index 4), the two 4s keep their input order (1, 2), and
  // articles without a position go last, also in input order (0, 3).
  const std::vector<Case> cases = {
      {{10, 20, 30}, {0, 1, 2}},
      {{2, 0, 1}, {1, 2, 0}},
      {{std::nullopt, 4, 4, std::nullopt, -1}, {4, 1, 2, 0, 3}},
      {{}, {}},
      {{99}, {0}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<LocalArticle>> articles;
    for (const auto& r : c.raw) {
      auto a = std::make_shared<LocalArticle>();
      if (r) a->frontmatter.position = *r;
      articles.push_back(a);
    }
    // The call reorders the vector in place, so this copy keeps the input order; it holds the same
    // pointers, so the loop compares identity.
    auto given = articles;
    SyncEngine::normalise_article_positions(articles);
    ASSERT_EQ(articles.size(), c.order.size());
    for (std::size_t i = 0; i < articles.size(); ++i) {
      EXPECT_EQ(articles[i], given[c.order[i]]) << i;
      // Raw values give way to the index, so a lone 99 becomes 0.
      EXPECT_EQ(articles[i]->frontmatter.position_value(), static_cast<std::int64_t>(i));
    }
  }
}

TEST(UnifiedDiff, MatchesDifflib) {
  Value table = vx::json::parse_file(VX_FIXTURES_DIR "/helpcentre/diff.json");
  for (const Value& row : table.as_list().items) {
    const auto& r = row.as_map();
    SCOPED_TRACE(r.at("old").as_string());
    // Both labels are part of the compared text, so they must match those in the table.
    EXPECT_EQ(unified_diff(split_lines_keepends(r.at("old").as_string()), split_lines_keepends(r.at("new").as_string()),
                           "/tree/a.md", "/tree/a.md (zendesk)"),
              r.at("diff").as_string());
  }
}

}  // namespace
