// Record tests, variables, fields and field values of the five kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/core/decimal.hpp"
#include "backend/core/pytext.hpp"
#include "filter_test_support.hpp"

namespace vx::filter {
namespace {

using projects::ValueOrFormula;
using testing::FilterWorld;
using testing::outcome_of;
using testing::record_of;
using testing::var;

class QueryKinds : public FilterWorld {
 protected:
  // "true", "false" or "!Kind: message".
  static std::string test(const Query& q, const Record& r, const Variables& vars = {}) {
    std::string out;
    const std::string error = outcome_of([&] { out = q.record_passes_query(r, vars) ? "true" : "false"; });
    return error == "ok" ? out : error;
  }
  AtomicQueryPtr atomic(const std::string& field, Connective c, const std::string& formula) {
    return AtomicStandardQuery::create("c1", "people", field, c, QueryExpression(formula));
  }
  static std::vector<std::string> names(const Variables& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v->name + "=" + py_repr(v->value) + ":" + std::string(v->data_type->name()));
    return out;
  }
};

TEST_F(QueryKinds, BasicPairsCompareRawThenByText) {
  auto q = [&](Value v) { return BasicQuery::create("c1", "people", {{"age", ValueOrFormula::constant(std::move(v))}}); };
  const auto five = record_of(table, {{"age", Value(5)}});
  const auto five_text = record_of(table, {{"age", Value("5")}});
  const auto padded = record_of(table, {{"age", Value("05")}});
  EXPECT_EQ(test(*q(Value("5")), *five), "true");
  EXPECT_EQ(test(*q(Value(5.0)), *five), "true");
  EXPECT_EQ(test(*q(Value(5)), *five_text), "true");
  EXPECT_EQ(test(*q(Value(5)), *padded), "false");
  const auto day = record_of(table, {{"joined", Value(Date{2024, 1, 31})}});
  auto on = [&](const char* text) { return BasicQuery::create("c1", "people", {{"joined", ValueOrFormula::constant(text)}}); };
  EXPECT_EQ(test(*on("2024-01-31"), *day), "true");
  EXPECT_EQ(test(*on("2024-02-01"), *day), "false");
}

TEST_F(QueryKinds, BasicStopsAtTheFirstFailingPair) {
  auto small = std::make_shared<Table>("small");
  auto f = FieldTypes::kind(FieldKindId::String).make();
  f->name = "status";
  small->fields.set("status", std::move(f));
  auto q = BasicQuery::create(std::nullopt, std::nullopt,
                              {{"status", ValueOrFormula::constant("Active")}, {"age", ValueOrFormula::constant(30)}});
  EXPECT_EQ(test(*q, *record_of(small, {{"status", Value("Closed")}})), "false");
  EXPECT_EQ(test(*q, *record_of(small, {{"status", Value("Active")}})), "!KeyError: Field 'age' does not exist.");
  // A field of the record that the table lacks: raw equality passes, else KeyError.
  auto extra = BasicQuery::create(std::nullopt, std::nullopt, {{"x", ValueOrFormula::constant(1)}});
  EXPECT_EQ(test(*extra, *record_of(small, {{"x", Value(1)}})), "true");
  EXPECT_EQ(test(*extra, *record_of(small, {{"x", Value(2)}})), "!KeyError: 'x'");
  auto empty = BasicQuery::create(std::nullopt, std::nullopt, {});
  EXPECT_EQ(test(*empty, *record_of(small, {})), "true");
  EXPECT_TRUE(empty->get_referenced_fields().empty());
}

TEST_F(QueryKinds, BasicFieldValuesAndVariables) {
  auto q = BasicQuery::create("c1", "people",
                              {{"age", ValueOrFormula::constant(1)}, {"status", ValueOrFormula::formula("no_such_name")}});
  EXPECT_EQ(names(q->field_values({})), std::vector<std::string>{"age=1:integer"});
  auto seven = BasicQuery::create("c1", "people", {{"age", ValueOrFormula::constant("7")}});
  EXPECT_EQ(names(seven->field_values({})), std::vector<std::string>{"age=7:integer"});
  auto bad = BasicQuery::create("c1", "people", {{"age", ValueOrFormula::constant("x")}});
  EXPECT_EQ(names(bad->field_values({})), std::vector<std::string>{"age=None:integer"});
  const auto since = var("since", Value(1));
  const auto owner = var("owner", Value(2));
  auto native = NativeQuery::create("c1", "people", ValueOrFormula::constant("since > <since>"));
  const auto used = native->uses_variables({since, owner});
  ASSERT_EQ(used.size(), 1U);
  EXPECT_EQ(used.items()[0]->name, "since");
  EXPECT_TRUE(NativeQuery::create("c1", "people", ValueOrFormula::constant("since"))->uses_variables({since}).empty());
}

TEST_F(QueryKinds, NativeQueriesAreOpaque) {
  auto q = NativeQuery::create("c1", "people", ValueOrFormula::constant("x"));
  EXPECT_EQ(test(*q, *record_of(table, {})), "!NotImplementedError: ");
  EXPECT_EQ(outcome_of([&] { (void)q->field_values({}); }),
            "!ValueError: Native queries do not support generating field values");
  EXPECT_TRUE(q->get_referenced_fields().empty());
  EXPECT_FALSE(q->combine_on_variables({{}, {}}));
  ValueMap plain{{"query_string", "SELECT 1"}, {"schema_version", 0}};
  auto loaded = NativeQuery::load_from_dict("c1", "people", plain, {});
  EXPECT_EQ(loaded->schema_version, 1);
  EXPECT_TRUE(loaded->query_string.value == Value("SELECT 1"));
  EXPECT_EQ(outcome_of([] { (void)NativeQuery::load_from_dict("c1", "people", ValueMap{}, {}); }),
            "!KeyError: 'query_string'");
}

TEST_F(QueryKinds, ListValuesAreComputedOnceAndKept) {
  auto q = ListQuery::create("c1", "people", "age", QueryExpression("[1, 2, 2]"));
  EXPECT_EQ(test(*q, *record_of(table, {{"age", Value(2)}})), "true");
  EXPECT_EQ(test(*q, *record_of(table, {{"age", Value(2.0)}})), "true");
  EXPECT_EQ(test(*q, *record_of(table, {{"age", Value("2")}})), "false");
  EXPECT_EQ(q->values()->size(), 2U);
  auto chars = ListQuery::create("c1", "people", "name", QueryExpression("'abc'"));
  EXPECT_EQ(test(*chars, *record_of(table, {{"name", Value("a")}})), "true");
  EXPECT_EQ(test(*chars, *record_of(table, {{"name", Value("abc")}})), "false");
  auto number = ListQuery::create("c1", "people", "age", QueryExpression("5"));
  EXPECT_EQ(outcome_of([&] { (void)number->get_values({}); }), "!TypeError: 'int' object is not iterable");
  EXPECT_FALSE(number->values());
  auto missing = record_of(std::make_shared<Table>("bare"), {});
  EXPECT_EQ(test(*q, *missing), "!KeyError: Field 'age' does not exist in record.");
  EXPECT_EQ(outcome_of([&] { (void)q->field_values({}); }),
            "!ValueError: List queries do not support generating field values");
  // Without a formula: the kept set, whatever is asked.
  auto fixed = ListQuery::create("c1", "people", "age", std::nullopt, std::make_shared<ValueSet>());
  EXPECT_TRUE(fixed->get_values({}, true)->empty());
  EXPECT_EQ(outcome_of([] { (void)ListQuery::create("c1", "people", "age", std::nullopt)->get_values({}); }).substr(0, 12),
            "!ValueError:");
}

TEST_F(QueryKinds, ListRefreshAndUsedVariables) {
  auto q = ListQuery::create("c1", "people", "age", QueryExpression("list(range(limit))"));
  EXPECT_EQ(q->get_values({var("limit", 3)})->size(), 3U);
  EXPECT_EQ(q->get_values({var("limit", 5)}, true)->size(), 5U);
  EXPECT_EQ(q->values()->size(), 5U);
  const auto id = var("id", 1);
  const auto identifier = var("identifier", 2);
  auto words = ListQuery::create("c1", "people", "age", QueryExpression("[id, 'id x']"));
  const auto used = words->uses_variables({id, identifier});
  ASSERT_EQ(used.size(), 1U);
  EXPECT_EQ(used.items()[0]->name, "id");
  EXPECT_EQ(words->get_referenced_fields(), std::set<std::string>{"age"});
}

// Each source record of a lookup is tested against the set its own
// variables give, not the set the last refresh left behind.
TEST_F(QueryKinds, ListSetBelongsToTheVariablesItWasComputedFor) {
  auto q = ListQuery::create("c1", "people", "age", QueryExpression("list(range(limit))"));
  const auto four = record_of(table, {{"age", Value(4)}});
  EXPECT_EQ(test(*q, *four, {var("limit", 3)}), "false");
  EXPECT_EQ(test(*q, *four, {var("limit", 5)}), "true");
  EXPECT_EQ(test(*q, *four, {var("limit", 3), var("other", 1)}), "false");
  // After a merge over both lists, each list finds its own set again.
  (void)q->combine_on_variables({{var("limit", 5)}, {var("limit", 3)}});
  EXPECT_EQ(test(*q, *four, {var("limit", 5)}), "true");
  EXPECT_EQ(test(*q, *four, {var("limit", 3)}), "false");
  // A stored set counts as computed for the first variables that read it.
  auto stored = ListQuery::create("c1", "people", "age", QueryExpression("list(range(limit))"),
                                  std::make_shared<ValueSet>());
  EXPECT_EQ(test(*stored, *four, {var("limit", 9)}), "false");
  EXPECT_EQ(test(*stored, *four, {var("limit", 9)}), "false");
  EXPECT_EQ(test(*stored, *four, {var("limit", 8)}), "true");
}

TEST_F(QueryKinds, ListLoading) {
  ValueMap obj{{"field", "age"}, {"expression", "[1, 2]"}};
  EXPECT_EQ(ListQuery::load_from_dict("c1", "people", obj, {})->field, "age");
  EXPECT_EQ(outcome_of([&] { (void)ListQuery::load_from_dict("zz", "people", obj, {}); }),
            "!ValueError: Table 'people' not found in connection 'zz'.");
  ValueMap bad{{"field", "age"}, {"expression", "[1, 2"}};
  EXPECT_EQ(ListQuery::load_from_dict("zz", "people", bad, {}, false)->field, "age");
  const std::string strict = outcome_of([&] { (void)ListQuery::load_from_dict("c1", "people", bad, {}); });
  EXPECT_EQ(strict.rfind("!ValueError: List query contains an invalid expression '[1, 2': ", 0), 0U) << strict;
  ValueMap no_field{{"expression", "[1]"}};
  EXPECT_EQ(outcome_of([&] { (void)ListQuery::load_from_dict("zz", "people", no_field, {}); }),
            "!ValueError: Table 'people' not found in connection 'zz'.");
}

TEST_F(QueryKinds, AtomicTestDecodesTextForTheField) {
  struct Case {
    const char* field;
    Value record_value;
    Connective connective;
    const char* formula;
    const char* expected;
  };
  const Case cases[] = {
      {"age", Value(42), Connective::IsEqualTo, "'42'", "true"},
      {"age", Value(42), Connective::IsEqualTo, "''", "false"},
      {"age", Value(42), Connective::IsNotEqualTo, "''", "true"},
      {"age", Value("42"), Connective::IsEqualTo, "42", "false"},
      {"joined", Value(Date{2024, 1, 31}), Connective::IsEqualTo, "'2024-01-31'", "true"},
      {"joined", Value(Date{2024, 1, 31}), Connective::GreaterThan, "'2024-01-01'", "true"},
      {"age", Value(), Connective::IsNull, "'x'", "!ValueError"},
      {"age", Value(), Connective::IsNull, "''", "true"},
      {"age", Value(18), Connective::GreaterThanOrEqualTo, "limit", "true"},
      {"name", Value("Jon"), Connective::Contains, "'an'", "false"},
      {"name", Value("Janet"), Connective::Contains, "'an'", "true"},
      {"age", Value(3), Connective::In, "[1, 2, 3]", "true"},
  };
  for (const auto& c : cases) {
    auto q = atomic(c.field, c.connective, c.formula);
    const auto r = record_of(table, {{c.field, c.record_value}});
    std::string got = test(*q, *r, {var("limit", 18), var("limit", 17)});
    if (got.rfind("!ValueError", 0) == 0) got = "!ValueError";
    EXPECT_EQ(got, c.expected) << c.field << " " << c.formula;
  }
  // The later of two variables of a name wins.
  EXPECT_TRUE(atomic("age", Connective::IsEqualTo, "limit")->get_value({var("limit", 1), var("limit", 2)}) == Value(2));
  // An empty formula wins over a fixed value.
  auto both = AtomicStandardQuery::create("c1", "people", "age", Connective::IsEqualTo, QueryExpression(""), Value(5));
  EXPECT_TRUE(both->get_value({}) == Value(""));
  auto bare = record_of(std::make_shared<Table>("bare"), {});
  EXPECT_EQ(test(*atomic("age", Connective::IsNull, ""), *bare), "!KeyError: Field 'age' does not exist.");
}

TEST_F(QueryKinds, AtomicFieldValues) {
  EXPECT_EQ(names(atomic("age", Connective::IsEqualTo, "'42'")->field_values({})),
            std::vector<std::string>{"age=42:integer"});
  EXPECT_EQ(names(atomic("age", Connective::IsEqualTo, "'x'")->field_values({})),
            std::vector<std::string>{"age=None:integer"});
  auto elsewhere = AtomicStandardQuery::create("zz", "people", "age", Connective::GreaterThan, QueryExpression("1"));
  EXPECT_TRUE(elsewhere->field_values({}).empty());
  auto failing = AtomicStandardQuery::create("zz", "people", "age", Connective::IsEqualTo, QueryExpression("no_such_name"));
  EXPECT_TRUE(failing->field_values({}).empty());
  auto lost = AtomicStandardQuery::create("zz", "people", "age", Connective::IsEqualTo, QueryExpression("1"));
  EXPECT_EQ(outcome_of([&] { (void)lost->field_values({}); }),
            "!ValueError: Connection with id 'zz' not found when attempting to generate field values for query ''.");
  EXPECT_TRUE(atomic("nope", Connective::IsEqualTo, "1")->field_values({}).empty());
}

TEST_F(QueryKinds, AtomicLoading) {
  ValueMap obj{{"field", "age"}, {"connective", "IsEqualTo"}, {"expression", "1"}, {"expression_value", 9}};
  auto q = AtomicStandardQuery::load_from_dict("c1", "people", obj, {});
  EXPECT_EQ(q->repr(), "<AtomicStandardQuery age IsEqualTo 1>");
  EXPECT_TRUE(q->expression_value.is_none());
  ValueMap label{{"field", "age"}, {"connective", "Is Equal To"}};
  EXPECT_EQ(outcome_of([&] { (void)AtomicStandardQuery::load_from_dict("c1", "people", label, {}); }),
            "!KeyError: 'Is Equal To'");
  ValueMap loose{{"field", "age"}, {"connective", "IsNull"}};
  EXPECT_EQ(AtomicStandardQuery::load_from_dict("zz", "people", loose, {}, false)->expression->expression_string(), "");
  ValueMap invalid{{"field", "age"}, {"connective", "IsNull"}, {"expression", "(1"}};
  const std::string got = outcome_of([&] { (void)AtomicStandardQuery::load_from_dict("c1", "people", invalid, {}); });
  EXPECT_EQ(got.rfind("!ValueError: Query contains an invalid expression '(1': ", 0), 0U) << got;
  auto fixed = AtomicStandardQuery::create(std::nullopt, std::nullopt, "id", Connective::GreaterThan, std::nullopt);
  EXPECT_EQ(fixed->repr(), "<AtomicStandardQuery id GreaterThan None>");
}

TEST_F(QueryKinds, CombinedTrees) {
  const auto r = record_of(table, {{"status", Value("Active")}, {"age", Value(30)}});
  auto cond = [&](const char* text) { return StandardQuery::load_from_vxn_query_string("c1", "people", text, {}); };
  auto combined = [&](std::optional<LogicalConnective> c, std::vector<StandardQueryPtr> subs) {
    return CombinedStandardQuery::create("c1", "people", c, std::move(subs));
  };
  EXPECT_EQ(test(*combined(LogicalConnective::AND, {}), *r), "true");
  EXPECT_EQ(test(*combined(LogicalConnective::OR, {}), *r), "false");
  EXPECT_EQ(test(*combined(std::nullopt, {cond("[age] = 30")}), *r), "false");
  auto lacking = AtomicStandardQuery::create("c1", "people", "ghost", Connective::IsNull, QueryExpression(""));
  EXPECT_EQ(test(*combined(LogicalConnective::AND, {cond("[age] = 1"), lacking}), *r),
            "!KeyError: Field 'ghost' does not exist.");
  auto two_nots = combined(LogicalConnective::NOT, {cond("[age] = 30"), cond("[name] = 'x'")});
  EXPECT_EQ(test(*two_nots, *r), "false");
  EXPECT_EQ(two_nots->leaves().size(), 2U);
  EXPECT_EQ(two_nots->get_referenced_fields(), (std::set<std::string>{"age", "name"}));
  EXPECT_EQ(test(*combined(LogicalConnective::NOT, {}), *r), "!IndexError: list index out of range");
  EXPECT_EQ(names(cond("[status] = 'Active' AND ([age] = 1 OR [id] = 2)")->field_values({})),
            std::vector<std::string>{"status='Active':string"});
  EXPECT_TRUE(cond("NOT [age] = 1")->field_values({}).empty());
  EXPECT_EQ(names(combined(std::nullopt, {cond("[age] = 1"), cond("[age] = 1")})->field_values({})),
            (std::vector<std::string>{"age=1:integer", "age=1:integer"}));
  auto tree = std::dynamic_pointer_cast<CombinedStandardQuery>(cond("NOT ([age] = 1 AND ([name] = 'b' OR [id] = 3))"));
  std::vector<std::string> fields;
  for (const auto& l : tree->leaves()) fields.push_back(l->field);
  EXPECT_EQ(fields, (std::vector<std::string>{"age", "name", "id"}));
  EXPECT_EQ(combined(LogicalConnective::OR, {})->repr(), "<CombinedStandardQuery OR []>");
  EXPECT_EQ(combined(LogicalConnective::AND, {cond("[age] = 1"), cond("[id] = 2")})->repr(),
            "<CombinedStandardQuery AND [<AtomicStandardQuery age IsEqualTo 1>, <AtomicStandardQuery id IsEqualTo 2>]>");
}

TEST_F(QueryKinds, CombinedLoading) {
  auto sub = Value::map();
  sub.as_map().set("type", "AtomicStandardQuery");
  sub.as_map().set("field", "age");
  sub.as_map().set("connective", "IsNull");
  ValueMap obj{{"connective", "AND"}, {"sub_queries", Value::list({sub, sub})}};
  EXPECT_EQ(CombinedStandardQuery::load_from_dict("c1", "people", obj, {})->sub_queries.size(), 2U);
  ValueMap lower{{"connective", "and"}, {"sub_queries", Value::list({})}};
  EXPECT_EQ(outcome_of([&] { (void)CombinedStandardQuery::load_from_dict("c1", "people", lower, {}); }),
            "!KeyError: 'and'");
  ValueMap empty_not{{"connective", "NOT"}, {"sub_queries", Value::list({})}};
  auto q = CombinedStandardQuery::load_from_dict("c1", "people", empty_not, {});
  EXPECT_EQ(test(*q, *record_of(table, {})), "!IndexError: list index out of range");
}

}  // namespace
}  // namespace vx::filter

namespace vx::filter {
namespace {

// Threads testing records against one list query with their own variables
// each see the set of their own variables.
TEST_F(QueryKinds, ListSetsSwapSafelyAcrossThreads) {
  auto q = ListQuery::create("c1", "people", "age", QueryExpression("list(range(limit))"));
  const auto four = record_of(table, {{"age", Value(4)}});
  // Evaluate once up front, so the threads below mostly swap kept sets.
  (void)q->combine_on_variables({{var("limit", 3)}, {var("limit", 5)}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int limit = (t + i) % 2 == 0 ? 3 : 5;
        const bool expected = limit == 5;
        if (q->record_passes_query(*four, {var("limit", limit)}) != expected) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A set keeps the first of equal members, as Python's set does (1, 1.0,
// True and Decimal 1.0 are one member; the text "1" is another), in the
// order first met, through the growth of a merged list's thousands.
TEST(ValueSets, EqualMembersKeptOnceInFirstOrder) {
  ValueSet set;
  const Value members[] = {Value(1), Value(1.0), Value(true), Value(Decimal::parse("1.0")), Value("1"),
                           Value(),  Value(""),  Value("1"),  Value(2),                     Value(0)};
  std::vector<std::string> kept;
  for (const auto& v : members) {
    if (set.insert(v)) kept.push_back(py_repr(v));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"1", "'1'", "None", "''", "2", "0"}));
  EXPECT_TRUE(set.contains(Value(2.0)));
  EXPECT_FALSE(set.contains(Value("2")));
  EXPECT_TRUE(set.contains(Value(false)));
  EXPECT_EQ(outcome_of([&] { (void)set.insert(Value::list()); }).substr(0, 11), "!TypeError:");
  ValueSet many;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(many.insert(Value(i * 7919 % 5000)), round == 0);
  }
  ASSERT_EQ(many.size(), 5000U);
  EXPECT_EQ(many.items()[1], Value(7919 % 5000));
}

}  // namespace
}  // namespace vx::filter
