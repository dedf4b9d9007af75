// The state file: its exact bytes, what it reads back, and what an
// unreadable one does.
#include <gtest/gtest.h>

#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/sync/sync_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::zendesk::sync;
using vx::test::read_file;
using vx::test::write_file;
using vx::Value;

// An empty string stands both for no row and for a row without a message, so a prefix check on the
// result fails in either case instead of reading a missing row.
std::string last_warning() {
  auto rows = vx::logger.get().rows(vx::LogLevel::WARNING, std::nullopt, 1);
  return rows.empty() ? std::string() : rows.back().message.value_or("");
}

TEST(SyncState, AnEmptyStateWritesOnlyArticles) {
  vx::test::TempDir dir;
  // Nothing in the test creates "root", so the state has to make its own directory before the file
  // can be written.
  SyncState state(dir.path() / "root");
  state.save();
  EXPECT_EQ(read_file(dir.path() / "root/.sync-state.json"), "{\n  \"articles\": {}\n}\n");
}

TEST(SyncState, SavesSortedAsciiAndReadsBack) {
  vx::test::TempDir dir;
  std::string first;
  {
    // The block ends this state's life before the file is read again, so what the later one
    // returns can only come from disk.
    SyncState state(dir.path());
    state.set_hash(99, "h99");
    state.set_hash(100, "h100");
    state.set_category(5001, "Caf\u00e9");
    state.set_section(1001, "Guides", 5001);
    state.set_hash(7, "x");
    // An entry set and then removed before the save leaves no trace in the file.
    state.remove(7);
    state.remove(123456);  // not stored: no error
    state.save();
    first = read_file(state.path());
  }
  EXPECT_EQ(first,
            "{\n  \"articles\": {\n    \"100\": \"h100\",\n    \"99\": \"h99\"\n  },\n"
            "  \"categories\": {\n    \"5001\": \"Caf\\u00e9\"\n  },\n"
            "  \"sections\": {\n    \"1001\": {\n      \"category_id\": \"5001\",\n      \"name\": \"Guides\"\n"
            "    }\n  }\n}\n");
  // Reading turns the string keys, and the section's "category_id", back into integers.
  SyncState again(dir.path());
  EXPECT_EQ(again.get_hash(99), "h99");
  EXPECT_EQ(again.get_hash(7), std::nullopt);
  auto categories = again.get_tracked_categories();
  ASSERT_EQ(categories.size(), 1U);
  EXPECT_EQ(categories[0], (std::pair<std::int64_t, std::string>{5001, "Caf\u00e9"}));
  auto sections = again.get_tracked_sections();
  ASSERT_EQ(sections.size(), 1U);
  EXPECT_EQ(sections[0].id, 1001);
  EXPECT_EQ(sections[0].name(), "Guides");
  EXPECT_EQ(sections[0].category_id(), 5001);
  // Entries added in another order save to the same bytes.
  SyncState other(dir.path() / "other");
  // The section goes in before the category it names, so neither setter needs the other to have
  // run first.
  other.set_section(1001, "Guides", 5001);
  other.set_category(5001, "Caf\u00e9");
  other.set_hash(100, "h100");
  other.set_hash(99, "h99");
  other.save();
  EXPECT_EQ(read_file(other.path()), first);
}

TEST(SyncState, ExtraMembersLoadAndAreDroppedOnSave) {
  vx::test::TempDir dir;
  write_file(dir.path() / ".sync-state.json", "{\"articles\": {\"1\": \"h\"}, \"other\": 1}\r\n");
  SyncState state(dir.path());
  EXPECT_EQ(state.get_hash(1), "h");
  EXPECT_TRUE(state.get_tracked_sections().empty());
  state.save();
  // The file is written afresh from what the state holds, so the one-line layout and the CR LF
  // ending of the input go too.
  EXPECT_EQ(read_file(state.path()), "{\n  \"articles\": {\n    \"1\": \"h\"\n  }\n}\n");
}

TEST(SyncState, AnUnreadableFileWarnsStartsEmptyAndIsKeptAtSave) {
  vx::test::isolate_process_data_root();
  // In order: no bytes, JSON cut short, a byte order mark before valid JSON, a list at the top, an
  // article id that is not a number, and a section that is not a map. One bad entry makes the
  // whole file unreadable; it is not skipped on its own.
  for (const std::string& content :
       {std::string(""), std::string("{\"articles\": "), std::string("\xEF\xBB\xBF{\"articles\": {}}"),
        std::string("[1, 2]"), std::string("{\"articles\": {\"x\": \"h\"}}"),
        std::string("{\"sections\": {\"1\": \"flat\"}}")}) {
    SCOPED_TRACE(content);
    vx::test::TempDir dir;
    write_file(dir.path() / ".sync-state.json", content);
    SyncState state(dir.path());
    // Searching backwards from index 0 can match only at the start, so this is a prefix test. The
    // reason after the colon differs by case and is left open.
    EXPECT_EQ(last_warning().rfind("Failed to load sync state from " + state.path().string() + ": ", 0), 0U)
        << last_warning();
    EXPECT_TRUE(state.get_tracked_categories().empty());
    state.set_hash(1, "h");
    state.save();
    // The old bytes end up beside the state file exactly as they were, while the new file holds
    // just what was set after the failed load.
    EXPECT_EQ(read_file(dir.path() / ".sync-state.json.unreadable"), content);
    EXPECT_EQ(SyncState(dir.path()).get_hash(1), "h");
  }
  vx::test::TempDir dir;
  fs::create_directories(dir.path() / ".sync-state.json");  // not a regular file: empty, silently
  EXPECT_TRUE(SyncState(dir.path()).get_tracked_sections().empty());
}

// The synced header fields and the article files' places: written only
// when held, read back, dropped with the article's hash; a file without
// them (written before they were kept) reads with none.
TEST(SyncState, KeepsSyncedHeadersAndFiles) {
  vx::test::TempDir dir;
  // python3: json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=True) + "\n"
  const std::string expected =
      "{\n  \"articles\": {\n    \"12\": \"h12\"\n  },\n  \"files\": {\n    \"12\": \"guides/basics/01.doc.md\"\n  },\n"
      "  \"headers\": {\n    \"12\": {\n      \"comments_disabled\": false,\n      \"draft\": true,\n"
      "      \"labels\": [\n        \"a\"\n      ],\n      \"promoted\": false,\n      \"title\": \"Caf\\u00e9\"\n"
      "    }\n  }\n}\n";
  {
    SyncState state(dir.path());
    state.set_hash(12, "h12");
    Value header = Value::map();
    // The members are set in a different order from the expected text, where they stand sorted, so
    // the order of insertion must not reach the file.
    header.as_map().set("title", "Caf\u00e9");
    header.as_map().set("draft", true);
    header.as_map().set("promoted", false);
    header.as_map().set("comments_disabled", false);
    Value labels = Value::list();
    labels.as_list().items.emplace_back("a");
    header.as_map().set("labels", labels);
    state.set_header(12, header);
    state.set_files({{12, "guides/basics/01.doc.md"}});
    state.save();
  }
  EXPECT_EQ(read_file(dir.path() / ".sync-state.json"), expected);
  SyncState back(dir.path());
  ASSERT_TRUE(back.get_header(12));
  EXPECT_EQ(back.get_header(12)->as_map().at("title"), Value("Caf\u00e9"));
  EXPECT_EQ(back.get_files(), (std::vector<std::pair<std::int64_t, std::string>>{{12, "guides/basics/01.doc.md"}}));
  // A load followed by a save with no change in between gives the same bytes, so an idle run does
  // not alter the file.
  back.save();
  EXPECT_EQ(read_file(dir.path() / ".sync-state.json"), expected);
  back.remove(12);
  EXPECT_FALSE(back.get_header(12));

  // This overwrites the file saved above with one that has hashes alone, and a new state must load
  // it without the other members.
  write_file(dir.path() / ".sync-state.json", "{\"articles\": {\"12\": \"h12\"}}");
  SyncState older(dir.path());
  EXPECT_EQ(older.get_hash(12), "h12");
  EXPECT_FALSE(older.get_header(12));
  EXPECT_TRUE(older.get_files().empty());
}

// Each article file's sort key at its last sync: its own member, beside
// the others and leaving them as they were, read back, dropped with the
// article's hash ("" is a file that gives no position, unlike none kept).
TEST(SyncState, KeepsEachArticlesSortKey) {
  vx::test::TempDir dir;
  const std::string without =
      "{\n  \"articles\": {\n    \"12\": \"h12\",\n    \"13\": \"h13\"\n  },\n"
      "  \"categories\": {\n    \"5001\": \"Guides\"\n  }\n}\n";
  // The file starts with hashes and a category but no positions, so the save below shows that
  // adding the new member leaves the existing ones untouched.
  write_file(dir.path() / ".sync-state.json", without);
  {
    SyncState state(dir.path());
    EXPECT_EQ(state.get_position(12), std::nullopt);
    state.set_position(12, "5");
    state.set_position(13, "");
    state.save();
  }
  // python3: json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=True) + "\n"
  EXPECT_EQ(read_file(dir.path() / ".sync-state.json"),
            "{\n  \"articles\": {\n    \"12\": \"h12\",\n    \"13\": \"h13\"\n  },\n"
            "  \"categories\": {\n    \"5001\": \"Guides\"\n  },\n"
            "  \"positions\": {\n    \"12\": \"5\",\n    \"13\": \"\"\n  }\n}\n");
  SyncState back(dir.path());
  EXPECT_EQ(back.get_position(12), "5");
  EXPECT_EQ(back.get_position(13), "");
  EXPECT_EQ(back.get_hash(13), "h13");
  back.remove(12);
  EXPECT_EQ(back.get_position(12), std::nullopt);
  // With the last sort key gone the whole "positions" member disappears from the file, whereas
  // "articles" is still written when it is empty. The category stays, since removing an article
  // touches only that article's entries.
  back.remove(13);
  back.save();
  EXPECT_EQ(read_file(dir.path() / ".sync-state.json"),
            "{\n  \"articles\": {},\n  \"categories\": {\n    \"5001\": \"Guides\"\n  }\n}\n");
}

}  // namespace
