// The table metadata cache, the relationship cache and discovery by field
// scan, on the in-memory connection kind in a throw-away connections root.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "adaptors_fixture.hpp"
#include "backend/data_model/table_union.hpp"

using vx::Value;
using vx::adaptors::TableMap;
using vx::test::InMemoryTable;
using vx::test::make_field;
using vx::test::read_file;
using vx::test::write_file;

namespace {

// Each test gets a fresh connection named "Cache". The name is also its folder under root(), which
// is why tests can plant or read root() / "Cache" / "cache.json" directly.
class ConnectionCaches : public vx::test::AdaptorsTest {
 protected:
  void SetUp() override {
    // The base step comes first because connect goes through the adaptor that the base fixture
    // holds.
    AdaptorsTest::SetUp();
    conn = adaptor->connect("Cache");
  }
  std::shared_ptr<vx::test::InMemoryConnection> conn;
};

// The target sits in a separate member of two field types, so the kind passed to make_field and
// the cast must follow the same flag. A nullopt target gives a reference that points at no table.
std::unique_ptr<vx::Field> reference(const std::string& name, std::optional<std::string> to, bool list = false) {
  auto f = make_field(list ? vx::FieldKindId::List : vx::FieldKindId::Reference, name);
  if (list) {
    static_cast<vx::ListField&>(*f).reference_to = std::move(to);
  } else {
    static_cast<vx::ReferenceField&>(*f).reference_to = std::move(to);
  }
  return f;
}

TEST_F(ConnectionCaches, TableCacheRoundTripAndItsSwitch) {
  auto people = conn->add_table("people", {"id"}, "id");
  // An id that differs from the name lets the reader below show that lookup accepts either one.
  people->id = "t-7";
  auto api = std::make_shared<vx::APITable>("orders");
  TableMap tables = *conn->tables();
  tables.emplace_back("orders", api);
  conn->set_tables(tables);
  conn->save_cache();

  auto reader = adaptor->connect("Cache");
  // Set before the load, so the check on connection_id shows that cached tables take the id of the
  // connection reading them.
  reader->id = "other-id";
  reader->fetch_tables();  // the base step reads the cache
  ASSERT_TRUE(reader->tables());
  EXPECT_EQ(reader->table_count(), 2);
  EXPECT_EQ(reader->get_table_by_name("orders")->type(), "APITable");
  EXPECT_EQ(reader->get_table_by_name("t-7")->name, "people");
  EXPECT_EQ(reader->get_table_by_name("people")->connection_id, std::optional<std::string>("other-id"));
  EXPECT_EQ(reader->get_table_by_name("people")->adaptor_id, std::optional<std::string>(adaptor->id));
  // Names match by exact case, and a miss throws rather than returning null.
  EXPECT_THROW((void)reader->get_table_by_name("People"), vx::Error);

  // Forced, or caching off: the file is not read; save writes nothing.
  auto off = adaptor->connect("Off");
  off->metadata_cache_enabled = false;
  // A valid cache file is put in place so that the zero count below comes from the switch and not
  // from a missing file.
  write_file(root() / "Off" / "cache.json", read_file(root() / "Cache" / "cache.json"));
  auto forced = adaptor->connect("Cache");
  forced->fetch_tables(true);
  EXPECT_EQ(forced->table_count(), 0);
  off->fetch_tables();
  EXPECT_EQ(off->table_count(), 0);
  off->load_tables_from_cache();  // directly: read anyway
  EXPECT_EQ(off->table_count(), 2);
  // With the folder gone, even a save that only created the directory would show up in the next
  // check.
  std::filesystem::remove_all(root() / "Off");
  off->save_cache();
  EXPECT_FALSE(std::filesystem::exists(root() / "Off"));

  // Loaded but empty is written and read back as empty, not absent.
  auto empty = adaptor->connect("Empty");
  // No tables have been set yet, so the save makes the folder but no file. An empty map, set next,
  // does get written.
  empty->save_cache();
  EXPECT_TRUE(std::filesystem::exists(root() / "Empty"));
  EXPECT_FALSE(std::filesystem::exists(root() / "Empty" / "cache.json"));
  empty->set_tables(TableMap{});
  empty->save_cache();
  EXPECT_EQ(read_file(root() / "Empty" / "cache.json"), "{\n    \"tables\": {}\n}");
  // Drops the copy in memory, so the empty map seen afterwards can only have come from the file.
  empty->set_tables(std::nullopt);
  empty->load_tables_from_cache();
  ASSERT_TRUE(empty->tables());
  EXPECT_TRUE(empty->tables()->empty());
}

TEST_F(ConnectionCaches, BrokenTableCachesReadAsAbsent) {
  const std::string line = "Failed to load tables from cache: ";
  for (const char* text : {"{not json", R"({"other": {}})", R"({"tables": {"a": {"type": "Sheet", "name": "a"}}})"}) {
    // Each failed load leaves the connection without tables, so one is added again every round.
    // This shows that a broken file clears what was there before.
    conn->add_table("before", {"x"});
    write_file(root() / "Cache" / "cache.json", text);
    // The log is compared by difference, since earlier rounds have already written the same line.
    const int before = app_log_count(line);
    conn->load_tables_from_cache();
    EXPECT_FALSE(conn->tables()) << text;
    EXPECT_EQ(app_log_count(line), before + 1) << text;
    EXPECT_TRUE(std::filesystem::exists(root() / "Cache" / "cache.json"));
  }
}

TEST_F(ConnectionCaches, RelationshipCache) {
  vx::adaptors::RelationshipMap map;
  vx::TableRelationships a("a");
  a.add_outgoing("owner", "b", "one-to-one");
  map.emplace_back("a", a);
  conn->save_relationships_cache(map);
  const std::string text = read_file(conn->relationships_cache_filepath());
  // Offset 6 is the opening brace, a newline and four spaces of indent, so updated_at must be the
  // first key.
  EXPECT_EQ(text.find("\"updated_at\""), 6u);
  auto loaded = conn->load_relationships_from_cache();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at(0).second, a);
  // This lookup fills the copy in memory that the next block relies on.
  EXPECT_EQ(conn->get_table_relationships("a"), a);
  EXPECT_FALSE(conn->get_table_relationships("zz"));

  // The in-memory copy is filled once: a later file is not seen until the
  // caches are cleared.
  conn->save_relationships_cache({});
  EXPECT_EQ(conn->get_table_relationships("a"), a);
  conn->delete_cache();
  EXPECT_FALSE(std::filesystem::exists(conn->relationships_cache_filepath()));
  EXPECT_FALSE(conn->get_table_relationships("a"));
  conn->delete_cache();  // nothing left: no error

  const std::string line = "Failed to load relationships from cache for connection 'Cache': ";
  // Three ways to fail: text that is not JSON, a missing updated_at, and well-formed JSON with an
  // unknown cardinality.
  for (const char* broken : {"not json", R"({"relationships": {}})",
                             R"({"updated_at": "x", "relationships": {"a": {"table_name": "a", "outgoing": )"
                             R"({"f": {"target_table": "b", "cardinality": "lots"}}}}})"}) {
    write_file(conn->relationships_cache_filepath(), broken);
    const int before = app_log_count(line);
    EXPECT_FALSE(conn->load_relationships_from_cache()) << broken;
    EXPECT_EQ(app_log_count(line), before + 1);
  }
  conn->metadata_cache_enabled = false;
  // Removes the last broken file, so the final check can only be failed by the save.
  std::filesystem::remove(conn->relationships_cache_filepath());
  conn->save_relationships_cache(map);
  EXPECT_FALSE(std::filesystem::exists(conn->relationships_cache_filepath()));
}

// A table whose fields come on its first fetch, counting fetches in flight.
std::atomic<int> g_in_flight{0};
// Highest value g_in_flight has reached. These counters are atomic because fetches run on several
// threads, and nothing resets them, so another test using them would shift the totals.
std::atomic<int> g_max_in_flight{0};
std::atomic<int> g_fetches{0};

std::vector<std::unique_ptr<vx::Field>> fields_of(const std::string& table_name) {
  std::vector<std::unique_ptr<vx::Field>> out;
  out.push_back(make_field(vx::FieldKindId::String, "id"));
  if (table_name == "a") {
    out.push_back(reference("owner", "b"));
    out.push_back(reference("tags", "c", true));
    // Without a target this field yields no relationship, so "a" has three outgoing entries from
    // four references.
    out.push_back(reference("misc", std::nullopt));
    out.push_back(reference("self", "a"));
  } else if (table_name == "b") {
    out.push_back(reference("items", "a", true));
    out.push_back(reference("parent", "a"));
    // Does not match table "a", so "b" contributes two incoming entries and not three.
    out.push_back(reference("wrong_case", "A"));
  } else if (table_name == "t7") {
    // The message text is part of the warning that the discovery test looks for.
    throw vx::ValueError("service down");
  }
  return out;
}

TEST_F(ConnectionCaches, DiscoveryByFieldScanOver120Tables) {
  TableMap tables;
  for (std::string name : {"a", "b", "c"}) {
    auto t = std::make_shared<InMemoryTable>(name);
    t->field_source = fields_of;
    tables.emplace_back(name, t);
  }
  // With a, b and c this makes 121 tables. Leaving out "a" itself, 120 are scanned, which gives
  // the last progress line.
  for (int i = 0; i < 118; ++i) {
    auto t = std::make_shared<InMemoryTable>("t" + std::to_string(i));
    t->field_source = fields_of;
    t->on_fetch = [](const std::string&) {
      const int now = ++g_in_flight;
      int seen = g_max_in_flight.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now 4 and seen 2,
      // if another thread stores 5 first, seen becomes 5 and the loop ends.
      while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
      }
      ++g_fetches;
      // Holds each fetch open long enough for others to overlap it; otherwise the maximum might
      // stay at 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --g_in_flight;
    };
    tables.emplace_back(t->name, t);
  }
  conn->set_tables(tables);
  const int progress_before = app_log_count("Relationship discovery: fetched fields for ");
  const int warn_before = app_log_count("Could not load fields for table 't7' while calculating incoming relationships: service down");

  const auto rel = conn->discover_relationships("a");
  EXPECT_EQ(rel.outgoing.size(), 3u);  // owner, tags, self
  EXPECT_EQ(rel.find_outgoing("owner")->cardinality, std::optional<std::string>("one-to-one"));
  EXPECT_EQ(rel.find_outgoing("tags")->cardinality, std::optional<std::string>("one-to-many"));
  ASSERT_TRUE(rel.find_incoming("b"));
  EXPECT_EQ(rel.find_incoming("b")->size(), 2u);
  // The direction is flipped for incoming entries: a list in "b" is one-to-many from its own side
  // and many-to-one seen from "a".
  EXPECT_EQ(rel.find_incoming("b")->at(0), (vx::IncomingEntry{"items", "many-to-one"}));
  // The self reference is listed as outgoing only.
  EXPECT_FALSE(rel.find_incoming("a"));
  EXPECT_EQ(rel.incoming.size(), 1u);

  // Only the 118 numbered tables carry the counting hook, and t7 counts too because its hook runs
  // before its fields fail.
  EXPECT_EQ(g_fetches.load(), 118);
  EXPECT_LE(g_max_in_flight.load(), 10);
  EXPECT_GT(g_max_in_flight.load(), 1);
  EXPECT_EQ(app_log_count("Relationship discovery: fetched fields for ") - progress_before, 3);  // 50, 100, 120
  EXPECT_EQ(app_log_count("Could not load fields for table 't7' while calculating incoming relationships: service down") -
                warn_before,
            1);
  ASSERT_TRUE(std::filesystem::exists(conn->relationships_cache_filepath()));
  ASSERT_TRUE(std::filesystem::exists(conn->cache_filepath()));

  // Not forced: served from the cache without fetching; other entries stay.
  const int fetched = g_fetches.load();
  EXPECT_EQ(conn->discover_relationships("a"), rel);
  (void)conn->discover_relationships("b", true);
  // Forcing skips the relationship cache but reuses fields already loaded.
  EXPECT_EQ(g_fetches.load(), fetched + 1);  // only the table that failed is tried again
  auto cached = conn->load_relationships_from_cache();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 2u);

  try {
    (void)conn->discover_relationships("nope", true);
    FAIL();
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Table 'nope' not found in connection 'Cache'");
  }
}

TEST_F(ConnectionCaches, ConcurrentDiscoveriesKeepEachOthersEntries) {
  TableMap tables;
  for (int i = 0; i < 8; ++i) {
    auto t = std::make_shared<InMemoryTable>("x" + std::to_string(i));
    t->fields.add(make_field(vx::FieldKindId::String, "id"));
    tables.emplace_back(t->name, t);
  }
  conn->set_tables(tables);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads run. All eight write
  // the same cache file, so an unguarded read, change and write could lose entries and leave fewer
  // than 8.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { (void)conn->discover_relationships("x" + std::to_string(i), true); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(conn->load_relationships_from_cache()->size(), 8u);
}

}  // namespace
