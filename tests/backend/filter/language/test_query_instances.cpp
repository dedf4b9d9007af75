// Rendering filters through a language: instance counts when IN lists are
// split, contexts, bracket stripping, the OR rewrite, the custom build, and
// where an IN may stand.
#include <gtest/gtest.h>

#include <thread>

#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/formula/expression.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/core/errors.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/language/vxn_query_language.hpp"
#include "backend/formula/calls.hpp"
#include "backend/filter/filter_test_support.hpp"
#include "language_test_support.hpp"

namespace vx::filter {
namespace {

using testing::FilterWorld;
using testing::outcome_of;
using testing::var;
using VF = projects::ValueOrFormula;


// The golden adaptor language: constant formats, "(<A> and <B>)" joins, a
// formula OR, lists "(a,b)" of at most 10, final "$filter=<query>".
QueryLanguage service_language() {
  QueryLanguage language =
      QueryLanguage::from_json(testing::golden_language());
  language.list_query_format->list_max = 10;
  language.list_query_format->supports_or_combinations = true;
  language.data_format_set = vxn_query_language().data_format_set;
  return language;
}

Value numbers(int n) {
  std::vector<Value> out;
  for (int i = 1; i <= n; ++i) out.emplace_back(i);
  return Value::list(std::move(out));
}

class QueryInstances : public FilterWorld {
 protected:
  static void SetUpTestSuite() {
    FilterWorld::SetUpTestSuite();
    formula::install_formula_functions();
  }

  StandardQueryPtr atomic(const char* field, Connective c, const char* formula) const {
    return AtomicStandardQuery::create("c1", "people", field, c, QueryExpression(formula));
  }
  StandardQueryPtr combined(LogicalConnective c, std::vector<StandardQueryPtr> subs) const {
    return CombinedStandardQuery::create("c1", "people", c, std::move(subs));
  }
  StandardQueryPtr in_ids() const { return atomic("id", Connective::In, "ids"); }
  StandardQueryPtr age_is_1() const { return atomic("age", Connective::IsEqualTo, "1"); }

  Variables vars_with(int n) const { return {var("ids", numbers(n))}; }

  // "query_string | context names" per instance.
  static std::vector<std::string> rendered(const std::vector<QueryInstance>& instances) {
    std::vector<std::string> out;
    for (const auto& i : instances) {
      std::string line = i.query_string + " |";
      for (const auto& v : i.context) line += " " + v->name + "=" + py_repr(v->value);
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(QueryInstances, SplitInListsGiveOneInstancePerChunk) {
  const QueryLanguage language = service_language();
  QueryLanguage grouped = language;
  grouped.list_query_format->format_type = FormatType::GroupedOrs;
  const std::string c1 = "id in (1,2,3,4,5,6,7,8,9,10)";
  const std::string c2 = "id in (11,12,13,14,15,16,17,18,19,20)";
  const std::string c3 = "id in (21,22,23,24,25)";
  struct Case {
    const char* what;
    const QueryLanguage* language;
    StandardQueryPtr query;
    int values;
    bool expression_values;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"IN alone", &language, in_ids(), 25, true, {"$filter=" + c1 + " |", "$filter=" + c2 + " |", "$filter=" + c3 + " |"}},
      {"IN unevaluated", &language, in_ids(), 25, false, {"$filter=id in ids |"}},
      {"IN AND y = 1", &language, combined(LogicalConnective::AND, {in_ids(), age_is_1()}), 25, true,
       {"$filter=" + c1 + " and age eq 1 | age=1", "$filter=" + c2 + " and age eq 1 | age=1",
        "$filter=" + c3 + " and age eq 1 | age=1"}},
      {"y = 1 AND IN", &language, combined(LogicalConnective::AND, {age_is_1(), in_ids()}), 25, true,
       {"$filter=age eq 1 and " + c1 + " | age=1", "$filter=age eq 1 and " + c2 + " | age=1",
        "$filter=age eq 1 and " + c3 + " | age=1"}},
      {"IN OR y = 1", &language, combined(LogicalConnective::OR, {in_ids(), age_is_1()}), 25, true,
       {"$filter=age eq 1 |", "$filter=" + c1 + " |", "$filter=" + c2 + " |", "$filter=" + c3 + " |"}},
      {"empty IN as a list", &language, in_ids(), 0, true, {"$filter=id in () |"}},
      {"empty IN as grouped ORs", &grouped, in_ids(), 0, true, {}},
      {"empty grouped IN beside y = 1 under OR", &grouped, combined(LogicalConnective::OR, {in_ids(), age_is_1()}), 0,
       true, {"$filter=age eq 1 |"}},
      // An AND holding an IN over no values matches nothing.
      {"empty grouped IN under a top-level AND", &grouped,
       combined(LogicalConnective::AND, {in_ids(), age_is_1()}), 0, true, {}},
      {"grouped ORs of three", &grouped, in_ids(), 3, true, {"$filter=id eq 1 or id eq 2 or id eq 3 |"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rendered(c.language->build_query_instances(*c.query, vars_with(c.values), c.expression_values)),
              c.expected);
  }
}

TEST_F(QueryInstances, NestingBracketsAndTheOrRewrite) {
  const QueryLanguage language = service_language();
  QueryLanguage no_or = language;
  no_or.or_format = VF::constant(Value(""));
  no_or.post_init();
  QueryLanguage no_or_no_not = no_or;
  no_or_no_not.not_format = VF::constant(Value(""));
  const auto a = [&] { return atomic("age", Connective::GreaterThan, "1"); };
  const auto b = [&] { return atomic("name", Connective::IsEqualTo, "'x'"); };
  const auto c = [&] { return atomic("status", Connective::IsNull, "this is never evaluated ("); };
  struct Case {
    const char* what;
    const QueryLanguage* language;
    StandardQueryPtr query;
    int values;
    std::string expected;
  };
  const Case cases[] = {
      {"same connective nested: flat", &language,
       combined(LogicalConnective::AND, {a(), combined(LogicalConnective::AND, {b(), c()})}), 0,
       "$filter=age gt 1 and name eq 'x' and status is null | name='x'"},
      {"other connective nested: bracketed", &language,
       combined(LogicalConnective::AND, {a(), combined(LogicalConnective::OR, {b(), c()})}), 0,
       "$filter=age gt 1 and (name eq 'x' or status is null) |"},
      {"NOT over AND", &language, combined(LogicalConnective::NOT, {combined(LogicalConnective::AND, {a(), b()})}), 0,
       "$filter=not (age gt 1 and name eq 'x') |"},
      {"OR rewritten through NOT", &no_or, combined(LogicalConnective::OR, {a(), b()}), 0,
       "$filter=not (not age gt 1 and not name eq 'x') |"},
      {"IN that fits one chunk, nested", &language,
       combined(LogicalConnective::AND, {a(), combined(LogicalConnective::AND, {b(), in_ids()})}), 3,
       "$filter=age gt 1 and name eq 'x' and id in (1,2,3) | name='x'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto instances = k.language->build_query_instances(*k.query, vars_with(k.values));
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(rendered(instances).front(), k.expected);
  }
  struct Failure {
    const char* what;
    const QueryLanguage* language;
    StandardQueryPtr query;
    std::string expected;
  };
  const Failure failures[] = {
      {"nested IN that splits", &language,
       combined(LogicalConnective::AND, {a(), combined(LogicalConnective::AND, {b(), in_ids()})}),
       "!ValueError: Query contains a sub-query with multiple queries, but this is not a top-level query."},
      {"OR rewrite with a split IN", &no_or, combined(LogicalConnective::OR, {a(), in_ids()}),
       "!ValueError: Cannot combine multiple sub-queries with a NOT connective."},
      {"no OR, no NOT", &no_or_no_not, combined(LogicalConnective::OR, {a(), b()}),
       "!ValueError: Cannot format query - OR format is not supported."},
      {"NOT without a NOT format", &no_or_no_not, combined(LogicalConnective::NOT, {a()}),
       "!ValueError: Cannot format query - NOT format is not supported."},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(outcome_of([&] { (void)f.language->build_query_instances(*f.query, vars_with(25)); }), f.expected);
  }
}

TEST_F(QueryInstances, BasicNativeAndListQueries) {
  const QueryLanguage language = service_language();
  const auto basic = [&](std::vector<std::pair<const char*, VF>> entries) {
    QueryDict dict;
    for (auto& [k, v] : entries) dict.emplace_back(k, v);
    return BasicQuery::create("c1", "people", std::move(dict));
  };
  struct Case {
    const char* what;
    QueryPtr query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"basic, no fields", basic({}), {"$filter= |"}},
      {"basic, one field", basic({{"age", VF::constant(Value(3))}}), {"$filter=age eq 3 | age=3"}},
      {"basic, three fields", basic({{"age", VF::constant(Value(3))}, {"name", VF::formula("who")}, {"id", VF::constant(Value(9))}}),
       {"$filter=age eq 3 and name eq 'Ann' and id eq 9 | age=3 name='Ann' id=9"}},
      {"native", NativeQuery::create("c1", "people", VF::formula("'top=' + str(limit)")), {"$filter=top=5 |"}},
      {"list", ListQuery::create("c1", "people", "id", QueryExpression("ids")),
       {"$filter=id in (1,2,3,4,5,6,7,8,9,10) |", "$filter=id in (11,12) |"}},
  };
  const Variables variables{var("ids", numbers(12)), var("who", Value("Ann")), var("limit", Value(5))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rendered(language.build_query_instances(*c.query, variables)), c.expected);
  }
  QueryLanguage no_list = language;
  no_list.list_query_format.reset();
  EXPECT_EQ(outcome_of([&] { (void)no_list.build_query_instances(*cases[4].query, variables); }),
            "!AssertionError: List query format not specified.");
  EXPECT_EQ(outcome_of([&] { (void)no_list.build_query_instances(*in_ids(), variables); }),
            "!AssertionError: List query format not specified.");
  // An IN whose formula gives one value is never cut into characters.
  EXPECT_EQ(outcome_of([&] { (void)language.build_query_instances(*atomic("id", Connective::In, "'123'"), variables); }),
            "!AssertionError: The 'In' connective must compare a value to a list.");
  // Without the table there are no field names for the final format, and no
  // field to write a value by.
  connection->set_tables(std::nullopt);
  EXPECT_EQ(outcome_of([&] {
              (void)language.build_query_instances(*atomic("status", Connective::IsNull, ""), variables);
            }),
            "!ValueError: Table 'people' not found in connection 'c1'.");
  EXPECT_EQ(outcome_of([&] { (void)language.build_query_instances(*age_is_1(), variables); }),
            "!ValueError: Cannot write the value of field 'age': the query's table is not available.");
}

TEST_F(QueryInstances, FinalFormatSeesTheRenderingsOwnNames) {
  QueryLanguage language = service_language();
  language.final_format =
      VF::formula("table_name + ':' + query + ':' + field_names[1] + ':' + field_names[-1] + ':' + extra");
  const Variables variables{var("query", Value("caller")), var("table_name", Value("caller")),
                            var("field_names", Value("caller")), var("extra", Value("kept"))};
  const auto instances = language.build_query_instances(*age_is_1(), variables);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances.front().query_string, "people:age eq 1:status:extra:kept");
}

TEST_F(QueryInstances, CustomQueryBuild) {
  QueryLanguage language = service_language();
  auto build = [&](const char* formula) {
    auto record = std::make_shared<formula::ExpressionRecord>();
    record->expression_string = formula;
    language.custom_query_build = record;
  };
  struct Case {
    const char* formula;
    std::string expected;
  };
  const Case cases[] = {
      {"'q=' + table_name", "[\"q=people | age=1\"]"},
      {"''", "[\" | age=1\"]"},
      {"[]", "[]"},
      {"('a', 'b')", "[\"a | age=1\", \"b | age=1\"]"},
      // The query, its table and the variables arrive as plain data.
      {"[query['type_name'] + '/' + query['field'] + '/' + table['name'] + '/' + variables[0]['name']]",
       "[\"atomic_standard/age/people/ids | age=1\"]"},
      {"5", "!TypeError: Custom query build must return a string or list/tuple of strings. Got <class 'int'> instead."},
      {"{'a'}", "!TypeError: Custom query build must return a string or list/tuple of strings. Got <class 'set'> instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    build(c.formula);
    std::string got;
    const std::string outcome = outcome_of([&] {
      std::vector<Value> lines;
      for (const auto& line : rendered(language.build_query_instances(*age_is_1(), vars_with(2)))) lines.emplace_back(line);
      got = json::dump(Value::list(std::move(lines)));
    });
    EXPECT_EQ(outcome == "ok" ? got : outcome, c.expected);
  }
  // A live query would hand the formula its connection; plain data has none.
  build("query.connection");
  EXPECT_NE(outcome_of([&] { (void)language.build_query_instances(*age_is_1(), vars_with(2)); }), "ok");
}

TEST_F(QueryInstances, ValidationMessagesInCheckOrder) {
  QueryLanguage language = service_language();
  QueryLanguage no_and = language;
  no_and.list_query_format->supports_and_combinations = false;
  QueryLanguage no_or = language;
  no_or.list_query_format->supports_or_combinations = false;
  const auto a = [&] { return atomic("age", Connective::GreaterThan, "1"); };
  const auto b = [&] { return atomic("name", Connective::IsEqualTo, "'x'"); };
  using L = LogicalConnective;
  const std::string ok = "ok";
  const std::string more = "!ValueError: Query contains more than one IN connective.";
  const std::string under_not = "!ValueError: Query contains an IN connective inside a NOT statement.";
  const std::string deep =
      "!ValueError: Query contains an IN connective nested too deeply in a complex query. IN connectives must be "
      "used at the top level.";
  struct Case {
    const char* what;
    const QueryLanguage* language;
    StandardQueryPtr query;
    std::string expected;
  };
  const Case cases[] = {
      {"IN alone, whatever the format", &no_and, in_ids(), ok},
      {"IN AND y", &language, combined(L::AND, {in_ids(), b()}), ok},
      {"IN AND y, no AND combinations", &no_and, combined(L::AND, {in_ids(), b()}),
       "!ValueError: Query contains an IN connective combined with AND, but the list query format does not support "
       "this combination."},
      {"IN OR y, no OR combinations", &no_or, combined(L::OR, {in_ids(), b()}),
       "!ValueError: Query contains an IN connective combined with OR, but the list query format does not support "
       "this combination."},
      {"A AND (B AND IN)", &language, combined(L::AND, {a(), combined(L::AND, {b(), in_ids()})}), ok},
      {"A AND (B OR IN)", &language, combined(L::AND, {a(), combined(L::OR, {b(), in_ids()})}), deep},
      {"A OR (B AND IN)", &language, combined(L::OR, {a(), combined(L::AND, {b(), in_ids()})}), deep},
      {"NOT IN", &language, combined(L::NOT, {in_ids()}), under_not},
      {"A AND NOT (B OR IN)", &language, combined(L::AND, {a(), combined(L::NOT, {combined(L::OR, {b(), in_ids()})})}),
       under_not},
      {"A AND (B OR NOT IN)", &language, combined(L::AND, {a(), combined(L::OR, {b(), combined(L::NOT, {in_ids()})})}),
       under_not},
      {"two INs in separate branches", &language,
       combined(L::OR, {combined(L::NOT, {in_ids()}), combined(L::AND, {a(), in_ids()})}), more},
      {"no IN, any shape", &no_and, combined(L::NOT, {combined(L::OR, {a(), combined(L::AND, {b(), a()})})}), ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome_of([&] { c.language->validate_query(*c.query); }), c.expected);
  }
  QueryLanguage no_list = language;
  no_list.list_query_format.reset();
  EXPECT_EQ(outcome_of([&] { no_list.validate_query(*combined(L::AND, {in_ids(), b()})); }),
            "!AssertionError: List query format not specified.");
}

// A language is read-only once built: threads render through one language,
// and through the shared built-in one, at the same time.
TEST_F(QueryInstances, ThreadsRenderThroughOneLanguageAtOnce) {
  const QueryLanguage language = service_language();
  const auto query = combined(LogicalConnective::AND, {in_ids(), age_is_1()});
  const auto text_query = combined(LogicalConnective::OR, {age_is_1(), atomic("name", Connective::IsEqualTo, "who")});
  const Variables variables = vars_with(25);
  const auto expected = rendered(language.build_query_instances(*query, variables));
  const std::string expected_text = build_vxn_query_string(*text_query);
  std::vector<int> mismatches(6, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (rendered(language.build_query_instances(*query, variables)) != expected) ++mismatches[t];
        if (build_vxn_query_string(*text_query) != expected_text) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
  EXPECT_EQ(expected.size(), 3u);
}

}  // namespace
}  // namespace vx::filter
