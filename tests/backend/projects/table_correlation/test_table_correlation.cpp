// The correlation model: stored form, resolution, cache keys, lookups set
// up at run start and the parents found in the target query.
#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/formula/expression.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/table_correlation/correlation_fixture.hpp"

namespace vx::test {
namespace {

using projects::TableCorrelation;

TEST(TableCorrelationStoredForm, ReadsDefaultsAndWritesEightKeys) {
  // The unknown key 'extra' is accepted on reading, and it does not come back in the written form.
  const Value only_name = json::parse(R"({"name": "Companies", "extra": 1})");
  auto a = TableCorrelation::from_value(only_name);
  auto b = TableCorrelation::from_value(only_name);
  EXPECT_EQ(a->id.size(), 12U);
  EXPECT_NE(a->id, b->id);  // a fresh id per read
  EXPECT_EQ(a->name, "Companies");
  EXPECT_FALSE(a->source_connection_id);
  EXPECT_FALSE(a->query);
  EXPECT_FALSE(a->use_simple_mapping);
  EXPECT_TRUE(a->cache.empty());
  EXPECT_TRUE(a->parents.empty());

  // Fills the run-time state on purpose: neither the cache nor the lookup may show up among the
  // written keys.
  a->cache.set("1", std::vector<RecordPtr>{});
  a->source_lookup = std::make_shared<lookup::Lookup>();
  const Value written = a->to_value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "source_connection_id", "source_table_name",
                                            "target_connection_id", "target_table_name", "query",
                                            "use_simple_mapping"}));
  // A field without a value is still written, as none, so the stored form has the same eight keys
  // in the same order whatever is set.
  EXPECT_TRUE(written.as_map().find("query")->is_none());
  EXPECT_TRUE(written.as_map().find("source_table_name")->is_none());
  EXPECT_EQ(a->to_string(), "TableCorrelation(name='Companies', source='None', target='None')");
}

TEST(TableCorrelationStoredForm, RefusesValuesOfTheWrongKind) {
  // Values are not converted to the declared kind: 5 does not become the text '5', and 'yes' does
  // not become true.
  for (const char* bad : {R"({"name": 5})", R"({"use_simple_mapping": "yes"})", R"({"target_table_name": 3})"}) {
    EXPECT_THROW((void)TableCorrelation::from_value(json::parse(bad)), model::ModelValidationError) << bad;
  }
  EXPECT_THROW((void)TableCorrelation::from_value(Value(3)), model::ModelValidationError);
}

TEST(TableCorrelationKeys, PlainTextKeysMeetAndKeepOrder) {
  // Keys are compared as text, so an integer id on one side meets a text id on the other. None
  // gives no key at all.
  EXPECT_EQ(projects::correlation_key(Value(5)), projects::correlation_key(Value("5")));
  EXPECT_FALSE(projects::correlation_key(Value()));
  TableCorrelation c;
  EXPECT_TRUE(c.keys().empty());
  c.cache.set("a", std::vector<RecordPtr>{});
  // An entry may hold an empty list of targets or no targets (nullopt). Both count as held keys,
  // and both differ from a key that was never set.
  c.cache.set("b", std::nullopt);
  c.cache.set("a", std::nullopt);  // replacing keeps the position
  auto keys = c.keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  // Clearing the returned list leaves the cache as it was, so keys() hands out a copy.
  keys.clear();
  EXPECT_EQ(c.keys().size(), 2U);
  // Succeeds although 'a' now holds nullopt: what counts is that the key is held.
  EXPECT_TRUE(c.apply_cache("a").success);
  const auto missing = c.apply_cache("z");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(*missing.message, "No target records found for source ID 'z' in the '' correlation cache.");
}

// Stored in one step into an empty cache, a chunk's entries keep their first
// positions, a key given twice takes its last targets, and every key is
// found as if stored one by one.
TEST(TableCorrelationKeys, AChunkStoredAtOnceReadsAsStoredOneByOne) {
  projects::CorrelationCache at_once;
  projects::CorrelationCache one_by_one;
  std::vector<std::pair<std::string, projects::CorrelationTargets>> entries;
  for (int i = 0; i < 3000; ++i) {
    // 7919 and 100003 have no common factor, so the keys are all different for these i, yet not in
    // numeric order: i = 13 gives 102947 - 100003 = 2944. The records are null pointers, as only
    // their number matters.
    entries.emplace_back(std::to_string(i * 7919 % 100003), std::vector<RecordPtr>(static_cast<std::size_t>(i % 4)));
  }
  // Entry 10 first came with two targets (10 % 4). The later nullopt must replace them while the
  // key stays in eleventh place.
  entries.emplace_back(entries[10].first, std::nullopt);  // again, later in the chunk
  for (const auto& [key, targets] : entries) one_by_one.set(key, targets);
  at_once.set_all(entries);
  EXPECT_EQ(at_once.keys(), one_by_one.keys());
  // 3001 entries went in but one key came twice, so 3000 remain.
  EXPECT_EQ(at_once.size(), 3000U);
  // The outer result says the key is held; the inner one, tested here, that it holds no targets.
  EXPECT_FALSE(*at_once.find(entries[10].first));
  std::vector<std::string> asked;
  for (const auto& entry : entries) asked.push_back(entry.first);
  asked.emplace_back("absent");
  EXPECT_EQ(at_once.find_each(asked), one_by_one.find_each(asked));
  EXPECT_EQ(at_once.contains_each(asked), one_by_one.contains_each(asked));
}

// Past many growths of its index the cache still finds every key, tells the
// absent ones, replaces in place and keeps the order of first entry; cleared,
// it starts again.
TEST(TableCorrelationKeys, ManyKeysGrowTheCacheAndClearEmptiesIt) {
  projects::CorrelationCache cache;
  std::vector<std::string> order;
  for (int i = 0; i < 5000; ++i) {
    order.push_back(std::to_string(i * 7919 % 100003));
    cache.set(order.back(), std::vector<RecordPtr>(static_cast<std::size_t>(i % 3)));
  }
  std::vector<std::pair<std::string, projects::CorrelationTargets>> again;
  // Every second key is given again with nullopt, so the chunk mixes replacements with one new key
  // and is stored into a cache that is already filled.
  for (int i = 0; i < 5000; i += 2) again.emplace_back(order[static_cast<std::size_t>(i)], std::nullopt);
  again.emplace_back("new", std::vector<RecordPtr>{});
  cache.set_all(std::move(again));
  order.push_back("new");
  EXPECT_EQ(cache.keys(), order);
  EXPECT_EQ(cache.size(), order.size());
  for (int i = 0; i < 5000; ++i) {
    const auto found = cache.find(order[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(found) << i;
    // Even positions were replaced and hold nullopt; odd ones keep their first list of i % 3
    // records, which may be an empty list but is still a list.
    if (i % 2 == 0) {
      EXPECT_FALSE(*found) << i;
    } else {
      ASSERT_TRUE(*found) << i;
      EXPECT_EQ((*found)->size(), static_cast<std::size_t>(i % 3)) << i;
    }
  }
  // Near misses of held keys: '0' and 'new' are held, '0 ' and 'news' are not, and 100003 as the
  // divisor can never be a remainder.
  for (const char* absent : {"", "-1", "100003", "0 ", "news"}) EXPECT_FALSE(cache.contains(absent)) << absent;
  // A chunk's keys asked in one pass answer as one by one.
  std::vector<std::string> asked(order.begin(), order.end());
  // An absent key in the middle and another at the end: each answer must stay at its question's
  // position, so a miss may not shift those after it.
  asked.insert(asked.begin() + 100, "-1");
  asked.emplace_back("");
  const auto each = cache.find_each(asked);
  const auto held = cache.contains_each(asked);
  ASSERT_EQ(each.size(), asked.size());
  ASSERT_EQ(held.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(each[i], cache.find(asked[i])) << asked[i];
    EXPECT_EQ(held[i], cache.contains(asked[i])) << asked[i];
  }
  EXPECT_TRUE(cache.find_each({}).empty());
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(cache.contains(order.front()));
  // After clear, 'b' is the only key and the first in order, so nothing of the old order is left
  // behind.
  cache.set("b", std::nullopt);
  EXPECT_EQ(cache.keys(), std::vector<std::string>{"b"});
}

// A call's results, past many growths of their index: every key found with
// its own entry (texts that read alike as numbers stay apart), a key set again
// keeps its first place, an absent key is told.
TEST(TableCorrelationKeys, ResultsFindEveryKeyAndTellTheAbsentOnes) {
  projects::TableCorrelationResults results;
  std::vector<std::string> order;
  for (int i = 0; i < 3000; ++i) {
    order.push_back(std::to_string(i * 7919 % 100003));
    // Indexing with a new key creates its entry. The reference is used only until the next
    // insertion.
    auto& r = results[order.back()];
    r.source_id = order.back();
    r.success = i % 2 == 0;
  }
  // Keys are told apart by exact spelling: '05' and '5 ' are entries of their own, while plain '5'
  // is reported absent below. The empty text is a valid key too.
  for (const char* key : {"05", "5 ", ""}) {
    order.emplace_back(key);
    results[key].source_id = key;
  }
  // Indexing an existing key returns its entry, so the size and the order stay as they were, and
  // the loop further down still finds its success flag unchanged.
  results[order[7]].message = "again";
  ASSERT_EQ(results.size(), order.size());
  std::size_t i = 0;
  for (const auto& [key, r] : results) {
    EXPECT_EQ(key, order[i]) << i;
    EXPECT_EQ(r.source_id, order[i]) << i;
    ++i;
  }
  for (std::size_t k = 0; k < 3000; ++k) {
    const auto it = results.find(order[k]);
    ASSERT_NE(it, results.end()) << k;
    EXPECT_EQ(it->second.success, k % 2 == 0) << k;
  }
  EXPECT_EQ(results.at(order[7]).message.value_or(""), "again");
  EXPECT_EQ(results.at("05").source_id, "05");
  EXPECT_EQ(results.find("5"), results.end());
  // For an absent key at() throws, while find() returns end().
  EXPECT_THROW((void)results.at("nope"), KeyError);
  EXPECT_TRUE(projects::TableCorrelationResults{}.empty());
}

TEST(CorrelationArguments, SplitsAtTopLevelCommas) {
  // Commas inside round or square brackets do not split, and the spaces around each piece are
  // dropped. In \"{x, y}\" the comma does split, giving '{x' and 'y}'.
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"'company', source_company_id", {"'company'", "source_company_id"}},
      {"'company', lookup(source_a, 'x,y')", {"'company'", "lookup(source_a, 'x,y')"}},
      {"'a', [1, 2], {x, y}", {"'a'", "[1, 2]", "{x", "y}"}},  // braces are ordinary characters
      {"", {}},
      {"'a', (b", {"'a'", "(b"}},  // still open at the end: no error
  };
  for (const auto& c : cases) EXPECT_EQ(projects::split_correlation_arguments(c.text), c.expected) << c.text;
  EXPECT_THROW((void)projects::split_correlation_arguments("'a', b)"), ValueError);
  // This is what lies between the first and the last bracket of \"correlation_cache('a', b) +
  // f(c)\". The brackets are equal in number, but the first ')' closes nothing, so the text is
  // refused at that point.
  try {
    (void)projects::split_correlation_arguments("'a', b) + f(c");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unmatched closing bracket");
  }
}

TEST_F(CorrelationTest, ResolvesConnectionsAndTablesOrNone) {
  auto c = add_correlation("company", "companies", "t_companies", {{"ext_id", "source_id"}});
  EXPECT_EQ(c->source_connection(), src);
  EXPECT_EQ(c->source_table(), companies);
  EXPECT_EQ(c->target_table(), t_companies);
  // Names are resolved on each call, so the change takes effect at once. A name that matches no
  // table gives a null pointer, not an exception.
  c->source_table_name = "nope";
  EXPECT_EQ(c->source_table(), nullptr);
  c->source_connection_id = "";
  EXPECT_EQ(c->source_connection(), nullptr);
  // This correlation belongs to no project, so even an id that exists there has nothing to be
  // looked up in.
  TableCorrelation outside;
  outside.source_connection_id = "src";
  EXPECT_EQ(outside.source_connection(), nullptr);
  // A stored filter lands on the target connection.
  auto read = TableCorrelation::from_value(json::parse(
      R"({"target_connection_id": "tgt", "query": {"type_name": "basic", "connection_id": "other",
          "table_name": "t_companies", "query_dict": {}}})"));
  ASSERT_TRUE(read->query);
  // The filter was stored with connection 'other', but the correlation's target connection wins on
  // reading.
  EXPECT_EQ(read->query->connection_id, std::optional<std::string>("tgt"));
}

TEST_F(CorrelationTest, InitialiseLookupsBuildsBothLookups) {
  auto c = add_correlation("company", "companies", "t_companies", {{"ext_id", "source_id"}, {"name", "source_name"}});
  c->initialise_lookups(*execution);
  ASSERT_TRUE(c->source_lookup);
  EXPECT_EQ(c->source_lookup->name, "companies source correlation lookup");
  EXPECT_FALSE(c->source_lookup->cache_enabled);
  EXPECT_EQ(c->source_lookup->null_parameter_action, lookup::NullParameterAction::RETURN_NULL);
  ASSERT_TRUE(c->source_lookup->fields);
  // Copied and sorted before comparing, so the test does not fix the order of the fields. They
  // match the query's variables source_id and source_name without their prefix.
  auto fields = *c->source_lookup->fields;
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name"}));
  ASSERT_TRUE(c->target_lookup);
  EXPECT_EQ(c->target_lookup->name, "t_companies target correlation lookup");
  EXPECT_EQ(c->target_lookup->null_parameter_action, lookup::NullParameterAction::RUN_QUERY);
  ASSERT_TRUE(c->target_lookup->fields);
  EXPECT_TRUE(c->target_lookup->fields->empty());  // no ID mapping uses it yet
  // The lookup works on a query object of its own, not on the one the correlation stores.
  EXPECT_NE(c->target_lookup->query.get(), c->query.get());
  // Neither formula calls correlation_cache, so there is no parent to record.
  EXPECT_TRUE(c->parents.empty());
}

TEST_F(CorrelationTest, InitialiseLookupsPaths) {
  // Simple mapping: one debug line, nothing built.
  auto simple = add_correlation("simple", "companies", "t_companies", {{"ext_id", "source_id"}});
  simple->use_simple_mapping = true;
  simple->initialise_lookups(*execution);
  EXPECT_FALSE(simple->source_lookup);
  EXPECT_TRUE(logged("Skipping lookup initialization for correlation 'simple' - using simple mapping mode"));
  // A filled cache is refused first.
  simple->cache.set("1", std::nullopt);
  // Simple mapping is still switched on here, so the exception also shows that the cache is
  // checked before the skip for simple mapping.
  try {
    simple->initialise_lookups(*execution);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Expected correlation cache to be empty when initializing lookups");
  }
  // No query: a source lookup reading every field, no target lookup.
  auto no_query = add_correlation("plain", "companies", "t_companies", {});
  no_query->initialise_lookups(*execution);
  ASSERT_TRUE(no_query->source_lookup);
  // Fields without a value mean that every field is read, which is different from the empty list
  // that the target lookup holds in the test above.
  EXPECT_FALSE(no_query->source_lookup->fields);
  EXPECT_FALSE(no_query->target_lookup);
  // A source table without a primary key.
  auto keyless = src->add_table("keyless", {"a", "b"});
  auto no_key = add_correlation("nokey", "keyless", "t_companies", {{"ext_id", "source_a"}});
  try {
    no_key->initialise_lookups(*execution);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Correlation 'nokey': source table 'keyless' has no primary key configured. Set a primary key on the "
              "table in the adaptor, or change the correlation to use a different source table.");
  }
  // The missing primary key stops the set-up before the target lookup is built. A source table
  // that cannot be found, as in the next case, does not stop it.
  EXPECT_FALSE(no_key->target_lookup);
  // A source table that does not resolve: no source lookup, the rest is built.
  auto missing = add_correlation("missing", "nowhere", "t_companies", {{"ext_id", "source_id"}});
  missing->initialise_lookups(*execution);
  EXPECT_FALSE(missing->source_lookup);
  EXPECT_TRUE(missing->target_lookup);
}

TEST_F(CorrelationTest, ParentCorrelationsFromTheQuery) {
  auto company = add_correlation("company", "companies", "t_companies", {{"ext_id", "source_id"}});
  struct Case {
    std::string formula;
    std::size_t parents;
    std::string logged_line;  // empty: nothing to check
  };
  // A parent is found when correlation_cache is the whole formula, its text splits into exactly
  // two arguments and the first names a correlation by name or id. The last three cases each break
  // one of these: brackets that do not pair, a call inside another function, an unknown name.
  const std::vector<Case> cases = {
      {"correlation_cache('company', source_company_id)", 1,
       "Found correlation 'company' in query '{q}': correlation_cache('company', source_company_id)."},
      {"correlation_cache(\"company-id\", lookup(source_a, 'x,y'))", 1, ""},
      {"correlation_cache('company', source_company_id, execution)", 0,
       "Invalid correlation_cache() function in query '{q}': correlation_cache('company', source_company_id, "
       "execution). Error: Invalid number of arguments, expected 2, got 3."},
      {"correlation_cache()", 0,
       "Invalid correlation_cache() function in query '{q}': correlation_cache(). Error: Invalid number of "
       "arguments, expected 2, got 0."},
      {"correlation_cache('a', b) + f(c)", 0, ""},
      {"upper(correlation_cache('company', b))", 0, ""},
      {"correlation_cache('nobody', b)", 0, ""},
  };
  for (const auto& c : cases) {
    auto child = add_correlation("dept", "departments", "t_departments", {{"company_ref", c.formula}});
    const auto parents = child->parent_correlations(*execution);
    EXPECT_EQ(parents.size(), c.parents) << c.formula;
    if (c.parents == 1) {
      // The parent is held by a weak pointer, so lock() is needed to reach it; the result is the
      // very object created above and not a copy.
      EXPECT_EQ(parents[0].parent.lock(), company);  // the project's own object
    }
    if (!c.logged_line.empty()) {
      std::string line = c.logged_line;
      // The query's text is known only once the child exists, so the expected line carries a
      // three-character placeholder that is filled in here.
      line.replace(line.find("{q}"), 3, child->query->repr());
      EXPECT_TRUE(logged(line)) << line;
    }
  }
  // Named twice: one parent; by id and by name: two.
  auto twice = add_correlation("dept2", "departments", "t_departments",
                               {{"company_ref", "correlation_cache('company', source_company_id)"},
                                {"ext_id", "correlation_cache('company', source_id)"},
                                {"name", "correlation_cache('company-id', source_id)"}});
  const auto parents = twice->parent_correlations(*execution);
  // Parents are told apart by the reference as written: 'company' twice counts once, while
  // 'company-id' counts again although it leads to the same correlation.
  ASSERT_EQ(parents.size(), 2U);
  // Of the two formulas naming 'company', the first one's key expression is kept, and source_id
  // from the second is not.
  EXPECT_EQ(parents[0].expression->expression_string(), "source_company_id");
}

}  // namespace
}  // namespace vx::test
