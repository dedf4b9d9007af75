// The lookup record: null-like values, the stored form, how it finds its
// connection, the questions of its owning step, and the result cache.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/data_model/table.hpp"
#include "backend/lookup/lookup_cache.hpp"
#include "lookup_fixture.hpp"

using vx::Value;
using vx::ValueMap;
using vx::lookup::CacheKey;
using vx::lookup::Lookup;
using vx::lookup::LookupCache;
using vx::lookup::NullParameterAction;

namespace {

Value list_of(std::vector<Value> items) { return Value::list(std::move(items)); }
Value map_of(std::vector<std::pair<std::string, Value>> entries) {
  Value m = Value::map();
  for (auto& [k, v] : entries) m.as_map().set(Value(k), v);
  return m;
}

TEST(NullLikeValues, FollowTheTable) {
  struct Case {
    const char* what;
    Value value;
    bool null_like;
  };
  const std::vector<Case> cases = {
      {"none", Value(), true},           {"empty text", Value(""), true},
      {"one blank", Value(" "), false},  {"zero", Value(0), false},
      {"zero float", Value(0.0), false}, {"false", Value(false), false},
      {"empty list", list_of({}), true}, {"list holding none", list_of({Value()}), false},
      {"empty map", Value::map(), true}, {"map with a key", map_of({{"a", Value()}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::lookup::is_null_like_value(c.value), c.null_like) << c.what;
}

class LookupDefinition : public vx::test::LookupTest {};

TEST_F(LookupDefinition, ReadsDefaultsForcesTheCacheSizeAndWritesInDeclaredOrder) {
  auto stored = vx::json::parse(R"({"name": "Owner", "connection_id": "conn-1", "table_name": "people",
      "max_cache_size": 500, "variables_used": ["email"], "unknown_key": 1})");
  auto l = Lookup::from_value(stored);
  EXPECT_EQ(l->null_parameter_action, NullParameterAction::RETURN_NULL);
  EXPECT_EQ(l->max_cache_size, 10000);
  EXPECT_EQ(l->id.size(), 12u);

  const Value written = l->to_value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "connection_id", "table_name", "query", "limit",
                                            "null_parameter_action", "cache_enabled", "max_cache_size",
                                            "variables_used", "fields", "notes", "use_keyset_pagination"}));
  EXPECT_EQ(written.as_map().at(Value("null_parameter_action")), Value("Return Null"));
  EXPECT_EQ(written.as_map().at(Value("max_cache_size")), Value(10000));
  EXPECT_EQ(written.as_map().at(Value("variables_used")), list_of({Value("email")}));
  EXPECT_TRUE(written.as_map().at(Value("fields")).is_none());
  EXPECT_EQ(written.as_map().at(Value("limit")), Value(1));

  // The label is what is read back.
  auto again = Lookup::from_value(vx::json::parse(R"({"name": "N", "null_parameter_action": "Return No Match"})"));
  EXPECT_EQ(again->null_parameter_action, NullParameterAction::RETURN_NO_MATCH);
}

TEST_F(LookupDefinition, RefusesAMissingNameOrAWrongType) {
  EXPECT_THROW(static_cast<void>(Lookup::from_value(vx::json::parse(R"({"limit": 2})"))),
               vx::model::ModelValidationError);
  EXPECT_THROW(static_cast<void>(Lookup::from_value(vx::json::parse(R"({"name": "N", "limit": "many"})"))),
               vx::model::ModelValidationError);
  EXPECT_THROW(
      static_cast<void>(Lookup::from_value(vx::json::parse(R"({"name": "N", "null_parameter_action": "Maybe"})"))),
      vx::model::ModelValidationError);
}

TEST_F(LookupDefinition, FindsTheFirstLoadedConnectionAndItsTable) {
  auto twin = std::make_shared<vx::test::WatchedConnection>();
  ValueMap fields;
  fields.set(Value("id"), Value("conn-1"));
  fields.set(Value("name"), Value("Twin"));
  fields.set(Value("adaptor_id"), Value(adaptor->id));
  fields.set(Value("connection_details"), Value::map());
  twin->init(fields);
  vx::adaptors::CONNECTIONS.append(twin);

  auto l = make_lookup(equals("email", "email"));
  EXPECT_EQ(l->connection(), conn);
  EXPECT_EQ(l->table(), people);
  EXPECT_EQ(l->query->connection_id, std::optional<std::string>("conn-1"));

  l->table_name = "nobody";
  EXPECT_EQ(l->table(), nullptr);

  // An id nothing carries stays as it is; connection and table are none.
  auto lost = std::make_unique<Lookup>();
  lost->name = "Lost";
  lost->connection_id = "slot-7";
  lost->table_name = "people";
  lost->post_init();
  EXPECT_EQ(lost->connection_id, std::optional<std::string>("slot-7"));
  EXPECT_EQ(lost->connection(), nullptr);
  EXPECT_EQ(lost->table(), nullptr);
  EXPECT_EQ(lost->query_language(), nullptr);
}

// A step whose project maps connection slots to loaded connections.
class SlotStep : public vx::lookup::LookupStep {
 public:
  std::shared_ptr<vx::adaptors::Connection> target;
  std::shared_ptr<vx::Table> source;
  std::shared_ptr<vx::adaptors::Connection> get_connection(const std::optional<std::string>& id) const override {
    return id && *id == "slot-7" ? target : nullptr;
  }
  std::shared_ptr<vx::Table> source_table() const override { return source; }
};

TEST_F(LookupDefinition, ResolvesASlotThroughTheOwningStep) {
  auto l = std::make_unique<Lookup>();
  l->name = "Slot";
  l->connection_id = "slot-7";
  l->table_name = "people";
  l->post_init();
  SlotStep step;
  step.target = conn;
  l->set_migrate_records_step(&step);
  EXPECT_EQ(l->connection(), conn);
  EXPECT_EQ(l->table(), people);
}

TEST_F(LookupDefinition, TellsWhichVariablesItUses) {
  auto l = make_lookup(equals("email", "email"));
  EXPECT_TRUE(l->variable_is_used("email"));
  EXPECT_FALSE(l->variable_is_used("name"));

  // A known list wins over the query.
  l->variables_used = std::vector<std::string>{"name"};
  EXPECT_TRUE(l->variable_is_used("name"));
  EXPECT_FALSE(l->variable_is_used("email"));

  auto bare = make_lookup(nullptr);
  bare->variables_used = std::vector<std::string>{};
  EXPECT_FALSE(bare->variable_is_used("email"));
  EXPECT_FALSE(bare->variable_is_used(""));
}

TEST_F(LookupDefinition, TellsWhichSourceFieldsItUses) {
  SlotStep step;
  step.source = conn->add_table("source", {"Email Address", "source_id", "id"});
  auto four = vx::filter::CombinedStandardQuery::create(
      conn->id, "people", vx::filter::LogicalConnective::AND,
      {std::static_pointer_cast<vx::filter::StandardQuery>(equals("email", "source_Email_Address")),
       std::static_pointer_cast<vx::filter::StandardQuery>(equals("name", "source_source_id")),
       std::static_pointer_cast<vx::filter::StandardQuery>(equals("id", "source_nothing")),
       std::static_pointer_cast<vx::filter::StandardQuery>(equals("email", "other"))});
  auto l = make_lookup(four);
  // The prefix goes once: "source_source_id" is the field "source_id".
  EXPECT_EQ(l->uses_source_fields(step), (std::vector<std::string>{"Email Address", "source_id"}));

  auto bare = make_lookup(nullptr);
  EXPECT_TRUE(bare->uses_source_fields(step).empty());
  SlotStep without_source;
  EXPECT_TRUE(l->uses_source_fields(without_source).empty());
}

TEST(LookupCacheTest, EvictsTheLeastUsedAndAmongThemTheLeastRecent) {
  LookupCache cache(3);
  const CacheKey a{Value("a")}, b{Value("b")}, c{Value("c")}, d{Value("d")}, e{Value("e")};
  cache.put(a, std::vector<vx::RecordPtr>{});
  cache.put(b, std::vector<vx::RecordPtr>{});
  cache.put(c, std::vector<vx::RecordPtr>{});
  ASSERT_NE(cache.get(a), nullptr);  // a: 2 uses
  ASSERT_NE(cache.get(c), nullptr);  // c: 2 uses; b is the least used
  cache.put(d, std::vector<vx::RecordPtr>{});
  EXPECT_FALSE(cache.contains(b));
  // d (1 use) goes next; then, all at 2 uses, a was used longest ago.
  cache.put(e, std::vector<vx::RecordPtr>{});
  EXPECT_FALSE(cache.contains(d));
  ASSERT_NE(cache.get(e), nullptr);
  cache.put(b, std::vector<vx::RecordPtr>{});
  EXPECT_FALSE(cache.contains(a));
  EXPECT_TRUE(cache.contains(c));
  EXPECT_TRUE(cache.contains(e));
  EXPECT_EQ(cache.size(), 3u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LookupCacheTest, KeysFollowPythonEqualityAndTakeListsAndMaps) {
  LookupCache cache(10);
  Value list = list_of({Value(1), Value("x")});
  cache.put({list, Value(1)}, std::nullopt);
  // 1, 1.0 and True are one key; a list and a map hash by content.
  EXPECT_NE(cache.get({list_of({Value(1.0), Value("x")}), Value(true)}), nullptr);
  EXPECT_EQ(cache.get({list_of({Value("x"), Value(1)}), Value(1)}), nullptr);
  // The caller's list may change afterwards; the stored key does not.
  list.as_list().items.push_back(Value(2));
  EXPECT_NE(cache.get({list_of({Value(1), Value("x")}), Value(1)}), nullptr);

  cache.put({map_of({{"a", Value(1)}, {"b", Value(2)}})}, std::vector<vx::RecordPtr>{});
  EXPECT_NE(cache.get({map_of({{"b", Value(2)}, {"a", Value(1)}})}), nullptr);
  const auto* failed = cache.get({list_of({Value(1), Value("x")}), Value(1)});
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->has_value());
  // Different lengths never meet.
  EXPECT_EQ(cache.get({map_of({{"b", Value(2)}, {"a", Value(1)}}), Value()}), nullptr);
}

}  // namespace
