// The built-in query text: what the built-in language writes for standard
// queries, that the filter parser reads it back to the same filter, and a
// standard query's query_string with its fallbacks.
#include <gtest/gtest.h>

#include "backend/filter/language/vxn_query_language.hpp"
#include "backend/filter/query_language.hpp"
#include "backend/formula/calls.hpp"
#include "backend/filter/filter_test_support.hpp"

namespace vx::filter {
namespace {

using testing::FilterWorld;
using testing::outcome_of;
using testing::record_of;
using L = LogicalConnective;

// Builds standard queries for table people of connection c1, either from parts or from text, and
// compares what the language writes for them with fixed text or with a second parse. The tests
// call build_vxn_query_string directly, except the last one, which goes through query_string and
// so needs a renderer installed.
class VxnQueryText : public FilterWorld {
 protected:
  // gtest finds this static method by name, and a derived one hides the base one, so the base
  // set-up has to be called by hand. Without that call the shared set-up of FilterWorld would not
  // run.
  static void SetUpTestSuite() {
    FilterWorld::SetUpTestSuite();
    formula::install_formula_functions();
  }
  // An installed renderer outlives the test that installed it, so it is cleared here. TearDown
  // also runs after a failed ASSERT, which a clean-up at the end of the test body would not.
  void TearDown() override {
    install_vxn_query_renderer(nullptr);
    FilterWorld::TearDown();
  }

  // The operand is kept as formula text and is not evaluated here, so a name such as limit needs
  // no variable behind it.
  StandardQueryPtr atomic(const char* field, Connective c, const char* formula) const {
    return AtomicStandardQuery::create("c1", "people", field, c, QueryExpression(formula));
  }
  StandardQueryPtr combined(L c, std::vector<StandardQueryPtr> subs) const {
    return CombinedStandardQuery::create("c1", "people", c, std::move(subs));
  }
  // The empty last argument means the text is parsed without variables, so the texts given to it
  // use literals alone.
  StandardQueryPtr parse(const std::string& text) const {
    return StandardQuery::load_from_vxn_query_string("c1", "people", text, {});
  }
};

TEST_F(VxnQueryText, BuiltInTexts) {
  // Lambdas rather than shared objects: each call makes a new condition, so no two rows of the
  // table hold the same sub-query.
  const auto a = [&] { return atomic("age", Connective::GreaterThan, "1"); };
  const auto b = [&] { return atomic("name", Connective::IsEqualTo, "'x'"); };
  const auto c = [&] { return atomic("id", Connective::LessThanOrEqualTo, "limit * 2"); };
  struct Case {
    const char* what;
    StandardQueryPtr query;
    const char* expected;
  };
  // The rows fix three rules. An operand is written as typed, so 'limit * 2' stays a formula. A
  // null test drops its operand, even the text 'ignored'. Brackets appear where the grouping needs
  // them: an OR inside an AND gets them, an AND inside an AND does not, because a AND (b AND c)
  // means the same as a AND b AND c.
  const Case cases[] = {
      {"comparison", a(), "[age] > 1"},
      {"IS NULL, no trailing blank", atomic("status", Connective::IsNull, ""), "[status] IS NULL"},
      {"IS NOT NULL", atomic("status", Connective::IsNotNull, "ignored"), "[status] IS NOT NULL"},
      {"AND of three in one step", combined(L::AND, {a(), b(), c()}), "[age] > 1 AND [name] = 'x' AND [id] <= limit * 2"},
      {"OR", combined(L::OR, {a(), b()}), "[age] > 1 OR [name] = 'x'"},
      {"OR inside AND keeps its brackets", combined(L::AND, {a(), combined(L::OR, {b(), c()})}),
       "[age] > 1 AND ([name] = 'x' OR [id] <= limit * 2)"},
      {"AND inside AND is flat", combined(L::AND, {a(), combined(L::AND, {b(), c()})}),
       "[age] > 1 AND [name] = 'x' AND [id] <= limit * 2"},
      {"NOT over AND", combined(L::NOT, {combined(L::AND, {a(), b()})}), "NOT ([age] > 1 AND [name] = 'x')"},
      {"IN written unevaluated", atomic("id", Connective::In, "[1, 2, 3]"), "[id] IN [1, 2, 3]"},
      {"CONTAINS", atomic("name", Connective::Contains, "'an'"), "[name] CONTAINS 'an'"},
      // Conditions built with a fixed value (keyset and merged conditions)
      // write that value as the data format set writes it.
      {"fixed value", AtomicStandardQuery::create("c1", "people", "id", Connective::GreaterThan, std::nullopt, Value(5)),
       "[id] > 5"},
      {"fixed text", AtomicStandardQuery::create("c1", "people", "name", Connective::IsEqualTo, std::nullopt, Value("Ann")),
       "[name] = 'Ann'"},
      {"fixed list", AtomicStandardQuery::create("c1", "people", "id", Connective::In, std::nullopt,
                                                 Value::list({Value(1), Value(2)})),
       "[id] IN [1,2]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(build_vxn_query_string(*k.query), k.expected);
  }
  // A connective the language has no text for raises an error instead of giving partial text.
  // outcome_of turns the error into '!Kind: message', and the message names the connective by its
  // spaced label.
  EXPECT_EQ(outcome_of([&] { (void)build_vxn_query_string(*atomic("name", Connective::DoesNotContain, "'x'")); }),
            "!KeyError: The query language 'VXN Query Language' cannot write the connective 'Does Not Contain'.");
}

// What the language writes, the parser reads back as the same filter.
TEST_F(VxnQueryText, RenderedTextParsesBackToTheSameFilter) {
  // The mixed texts are there for the brackets. In the fourth, Bo (age 8, status gone) fails
  // because of his status. Written without brackets, with AND binding tighter than OR, [age] < 10
  // alone would let him pass.
  const char* texts[] = {
      "[age] > 30",
      "[name] = 'Ann' AND [age] >= 18",
      "[age] < 10 OR [age] > 60 OR [name] CONTAINS 'o'",
      "([age] < 10 OR [age] > 60) AND [status] != 'gone'",
      "NOT [status] = 'gone' AND [id] IN [1, 2, 3]",
      "[age] > 1 AND NOT ([name] = 'Bo' OR [id] <= 2)",
  };
  // For each text at least one of these records passes and at least one fails, so a filter that
  // answers the same for every record cannot go unnoticed. The last text, for example, passes Cy
  // and rejects Ann and Bo by id and name.
  const auto records = std::vector<RecordPtr>{
      record_of(table, {{"id", Value(1)}, {"name", Value("Ann")}, {"age", Value(34)}, {"status", Value("ok")}}),
      record_of(table, {{"id", Value(2)}, {"name", Value("Bo")}, {"age", Value(8)}, {"status", Value("gone")}}),
      record_of(table, {{"id", Value(7)}, {"name", Value("Cy")}, {"age", Value(70)}, {"status", Value("ok")}}),
  };
  // Lists the conditions as 'field connective formula' in order. The AND, OR and NOT around them
  // are lost here, which is why the records are compared as well.
  const auto leaves_of = [](const StandardQueryPtr& q) {
    std::vector<std::string> out;
    std::vector<AtomicQueryPtr> leaves;
    if (auto* c = dynamic_cast<CombinedStandardQuery*>(q.get())) {
      leaves = c->leaves();
    } else {
      // A text with one condition, such as '[age] > 30', parses to an atomic query without a group
      // around it. The static cast relies on a query that is not combined being atomic.
      leaves.push_back(std::static_pointer_cast<AtomicStandardQuery>(q));
    }
    for (const auto& l : leaves) {
      // Reads the formula without a check, so this suits parsed conditions and not those built
      // with a fixed value, which carry no formula.
      out.push_back(l->field + " " + std::string(Connectives::name(l->connective)) + " " +
                    l->expression->expression_string());
    }
    return out;
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto original = parse(text);
    const std::string rendered = build_vxn_query_string(*original);
    const auto reparsed = parse(rendered);
    // The rendered text itself is not compared with the input, since spacing may differ. It is
    // printed on failure to show what was parsed the second time.
    EXPECT_EQ(leaves_of(reparsed), leaves_of(original)) << rendered;
    for (const auto& record : records) {
      EXPECT_EQ(reparsed->record_passes_query(*record, {}), original->record_passes_query(*record, {})) << rendered;
    }
  }
}

TEST_F(VxnQueryText, QueryStringRendersOrFallsBack) {
  install_vxn_query_string_renderer();
  // The source text has no blanks, so '[age] > 3' can only come from the renderer and '[age]>3'
  // only from the fallback.
  const auto built = AtomicStandardQuery::create("c1", "people", "age", Connective::GreaterThan, QueryExpression("3"),
                                                 Value(), nullptr, "[age]>3");
  EXPECT_EQ(built->query_string(), "[age] > 3");

  // A condition the built-in language cannot write: logged, and the text it
  // was built from comes back.
  const std::size_t errors_before = logger.get().rows(LogLevel::ERROR).size();
  const auto unwritable = AtomicStandardQuery::create("c1", "people", "name", Connective::DoesNotContain,
                                                      QueryExpression("'x'"), Value(), nullptr, "typed text");
  EXPECT_EQ(unwritable->query_string(), "typed text");
  const auto errors = logger.get().rows(LogLevel::ERROR);
  // The count is relative to errors_before, so earlier log rows do not matter. It is an ASSERT
  // because back() on an empty list would be undefined.
  ASSERT_EQ(errors.size(), errors_before + 1);
  EXPECT_EQ(errors.back().message.value_or(""),
            "Failed to build query string: The query language 'VXN Query Language' cannot write the connective "
            "'Does Not Contain'.");
  // Built without a source text, so the fallback has nothing to return and gives an empty string,
  // not an error.
  const auto unwritable_untyped = AtomicStandardQuery::create("c1", "people", "name", Connective::DoesNotContain,
                                                              QueryExpression("'x'"));
  EXPECT_EQ(unwritable_untyped->query_string(), "");

  // A table without fields, or no table at all: the text it was built from.
  table->fields = FieldMap();
  // This is the same object that rendered '[age] > 3' above. The table is therefore looked at on
  // each call and the earlier result is not kept.
  EXPECT_EQ(built->query_string(), "[age]>3");
  connection->set_tables(std::nullopt);
  EXPECT_EQ(built->query_string(), "[age]>3");
}

}  // namespace
}  // namespace vx::filter
