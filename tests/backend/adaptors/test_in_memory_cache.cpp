#include <gtest/gtest.h>

#include "adaptors_fixture.hpp"
#include "backend/adaptors/in_memory_cache.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"

using vx::Value;
using vx::adaptors::InMemoryTableCache;
using vx::adaptors::RecordList;
namespace filter = vx::filter;

namespace {

class InMemoryCache : public vx::test::AdaptorsTest {
 protected:
  static void SetUpTestSuite() { vx::formula::install_formula_expressions(); }
  void SetUp() override {
    AdaptorsTest::SetUp();
    conn = adaptor->connect("Small");
    table = conn->add_table("codes", {"code", "label"});
    for (int i = 0; i < 5; ++i) records.push_back(conn->put(table, {{"code", i}, {"label", "L" + std::to_string(i)}}));
  }
  filter::QueryPtr at_least(int n) {
    return filter::AtomicStandardQuery::create(std::nullopt, "codes", "code", filter::Connective::GreaterThanOrEqualTo,
                                               std::nullopt, Value(n));
  }
  std::shared_ptr<vx::test::InMemoryConnection> conn;
  std::shared_ptr<vx::test::InMemoryTable> table;
  RecordList records;
  InMemoryTableCache cache;
};

TEST_F(InMemoryCache, StoresReplacesAndForgets) {
  EXPECT_FALSE(cache.is_cached("codes"));
  EXPECT_EQ(cache.get_record_count("codes"), 0);
  EXPECT_TRUE(cache.filter_records("codes").empty());
  EXPECT_FALSE(cache.get_table_status("codes"));
  const int invalidated = app_log_count("In-memory cache: invalidated table");
  cache.invalidate("codes");  // not cached: no line
  cache.clear();
  EXPECT_EQ(app_log_count("In-memory cache: invalidated table"), invalidated);

  cache.set_records("empty", {});
  EXPECT_TRUE(cache.is_cached("empty"));
  EXPECT_EQ(cache.get_status().at(0).record_count, 0);
  cache.set_records("codes", records);
  cache.set_records("empty", {records[0]});  // keeps its place
  EXPECT_EQ(cache.cached_table_names(), (std::vector<std::string>{"empty", "codes"}));
  const auto status = cache.get_table_status("codes").value();
  EXPECT_EQ(status.record_count, 5);
  EXPECT_TRUE(status.fetched_at.ends_with("+00:00"));
  EXPECT_EQ(vx::json::dump(status.to_json()).rfind("{\"table_name\": \"codes\", \"record_count\": 5, \"fetched_at\": ", 0), 0u);

  cache.invalidate("empty");
  cache.set_records("empty", {});
  EXPECT_EQ(cache.cached_table_names(), (std::vector<std::string>{"codes", "empty"}));  // stored again: at the end
  const int cleared = app_log_count("In-memory cache: cleared 2 table(s)");
  cache.clear();
  EXPECT_EQ(app_log_count("In-memory cache: cleared 2 table(s)"), cleared + 1);
  EXPECT_TRUE(cache.cached_table_names().empty());
}

TEST_F(InMemoryCache, FiltersPagesAndCounts) {
  cache.set_records("codes", records);
  EXPECT_EQ(cache.filter_records("codes"), records);  // the same objects
  EXPECT_EQ(cache.filter_records("codes", at_least(2)), (RecordList{records[2], records[3], records[4]}));
  struct Case {
    std::optional<std::int64_t> offset, limit;
    RecordList expected;
  } cases[] = {
      {2, 3, {records[2], records[3], records[4]}},
      {-1, std::nullopt, records},
      {10, std::nullopt, {}},
      {std::nullopt, 0, {}},
      {1, 2, {records[1], records[2]}},
  };
  for (const auto& c : cases) EXPECT_EQ(cache.filter_records("codes", nullptr, {}, c.offset, c.limit), c.expected);
  EXPECT_EQ(cache.count_records("codes"), 5);
  EXPECT_EQ(cache.count_records("codes", at_least(3)), 2);
}

TEST_F(InMemoryCache, RecordsThatCannotBeTestedAreLeftOut) {
  RecordList pool = records;
  vx::RecordInit blank;
  blank.table = std::make_shared<vx::Table>("codes");
  pool.push_back(vx::Record::make(std::move(blank)));  // empty data: never passes
  vx::RecordInit other;
  other.table = std::make_shared<vx::Table>("codes");
  vx::ValueMap m;
  m.set(Value("label"), Value("no code"));
  other.data = vx::RecordData::from_map(m);
  pool.push_back(vx::Record::make(std::move(other)));  // lacks the field
  cache.set_records("codes", pool);
  auto is_null = filter::AtomicStandardQuery::create(std::nullopt, "codes", "code", filter::Connective::IsNull,
                                                     std::nullopt);
  const int before = app_log_count("In-memory filter: skipping record due to query evaluation error: ");
  EXPECT_EQ(cache.filter_records("codes", at_least(0)).size(), 5u);
  EXPECT_EQ(app_log_count("In-memory filter: skipping record due to query evaluation error: "), before + 1);
  EXPECT_EQ(cache.count_records("codes", at_least(0)), 5);
  EXPECT_TRUE(cache.filter_records("codes", is_null).empty());  // the empty record is not even tested
  auto native = filter::NativeQuery::create(std::nullopt, "codes", vx::projects::ValueOrFormula::constant(Value("x")));
  EXPECT_THROW((void)cache.filter_records("codes", native), vx::NotImplementedError);
}

}  // namespace
