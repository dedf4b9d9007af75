// Merging per-record filters, unsatisfiable filters and keyset conditions.
#include <gtest/gtest.h>

#include "backend/core/pytext.hpp"
#include "backend/filter/keyset.hpp"
#include "backend/filter/query_language.hpp"
#include "filter_test_support.hpp"

namespace vx::filter {
namespace {

using projects::ValueOrFormula;
using testing::FilterWorld;
using testing::outcome_of;
using testing::var;

// A query language reduced to the answers that merging and keyset paging ask for: whether it can
// write a list, whether it can write an OR, and its text for GreaterThan.
class StandInLanguage final : public QueryLanguage {
 public:
  StandInLanguage(bool lists, bool ors, std::optional<std::string> greater = ">")
      : lists_(lists), ors_(ors), greater_(std::move(greater)) {}
  // Only GreaterThan can vary, because a keyset condition is a greater-than. No value and an empty
  // text are kept distinct so that both can be tested as 'cannot write it'.
  std::optional<std::string> connective_text(Connective c) const override {
    return c == Connective::GreaterThan ? greater_ : std::optional<std::string>("=");
  }
  bool supports_list_format() const override { return lists_; }
  bool supports_or_format() const override { return ors_; }

 private:
  bool lists_, ors_;
  std::optional<std::string> greater_;
};

// A short description of merged filters: "list[a,b]", "=x", "OR(50)", "OR(AND(2),...)".
std::string shape(const QueryPtr& q) {
  if (auto l = std::dynamic_pointer_cast<ListQuery>(q)) {
    std::string out = "list[";
    bool first = true;
    // Reads the value set without a check: a merged list query already holds its values, while one
    // that has just been created from a formula may not.
    for (const auto& v : *l->values()) {
      out += (first ? "" : ",") + py_repr(v);
      first = false;
    }
    return out + "]";
  }
  if (auto a = std::dynamic_pointer_cast<AtomicStandardQuery>(q)) {
    // A merged condition must hold the evaluated value and no formula, since the variables differ
    // from record to record and are gone after the merge.
    EXPECT_FALSE(a->expression);
    return std::string(Connectives::name(a->connective)) + " " + py_repr(a->expression_value);
  }
  // What is left must be a group. Only its direct members are counted, so 'OR(50)' says nothing
  // about what each of them is.
  auto c = std::dynamic_pointer_cast<CombinedStandardQuery>(q);
  return std::string(LogicalConnectives::name(*c->connective)) + "(" + std::to_string(c->sub_queries.size()) + ")";
}

std::string shapes(const std::optional<std::vector<QueryPtr>>& merged) {
  // Two results that are easy to confuse: 'none' means no merge was possible, while an empty
  // string means the merge worked and produced no filters.
  if (!merged) return "none";
  std::string out;
  for (const auto& q : *merged) out += (out.empty() ? "" : " | ") + shape(q);
  return out;
}

// Makes one set of variables per value, as if each value came from its own record. The default
// name matches the formula 'v' that atomic uses.
std::vector<Variables> lists_of(const std::vector<Value>& values, const std::string& name = "v") {
  std::vector<Variables> out;
  for (const auto& v : values) out.push_back({var(name, v)});
  return out;
}

class QueryBatching : public FilterWorld {
 protected:
  AtomicQueryPtr atomic(Connective c, const std::string& formula = "v") {
    return AtomicStandardQuery::create("c1", "people", "status", c, QueryExpression(formula));
  }
  const StandInLanguage no_lists_{false, true};
  const StandInLanguage no_ors_{true, false};
  const StandInLanguage nothing_{false, false};
};

TEST_F(QueryBatching, AtomicEqualities) {
  const auto eq = atomic(Connective::IsEqualTo);
  // Repeated values collapse and the order of first appearance is kept: A, B, A gives ['A','B'].
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({"A", "B", "A"}))), "list['A','B']");
  // One distinct value is left, so a plain equality does and even a language without lists or ORs
  // can take it.
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({"A", "A"}), &nothing_)), "IsEqualTo 'A'");
  // A NULL among the values is read as a lone record's read finds it (IS
  // NULL where the target needs it), in a condition of its own.
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({"A", Value()}))), "IsEqualTo 'A' | IsEqualTo None");
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({"A", Value()}), &nothing_)), "IsEqualTo 'A' | IsEqualTo None");
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({"A", Value(), "B"}))), "list['A','B'] | IsEqualTo None");
  // Two values besides NULL need a list. Without list support the whole merge is refused, although
  // this language could write an OR and the NULL condition would need no list.
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({"A", Value(), "B"}), &no_lists_)), "none");
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({Value(), Value()}))), "IsEqualTo None");
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({Value(), Value()}), &no_lists_)), "IsEqualTo None");
  // The three values are equal to each other as in Python, so they count as one and the first, the
  // integer 1, is kept.
  EXPECT_EQ(shapes(eq->combine_on_variables(lists_of({1, 1.0, true}))), "IsEqualTo 1");
  EXPECT_EQ(shapes(eq->combine_on_variables({})), "none");
  std::vector<Value> many;
  for (int i = 0; i < 5000; ++i) many.emplace_back(i);
  // Lists are not split: 5000 values stay in one filter, unlike the OR groups further down, which
  // hold at most 50.
  EXPECT_EQ(std::dynamic_pointer_cast<ListQuery>(eq->combine_on_variables(lists_of(many))->front())->values()->size(),
            5000U);
}

TEST_F(QueryBatching, AtomicInAndOtherConnectives) {
  const auto in = atomic(Connective::In);
  // The list and the tuple both add their items, with 'b' counted once. The text 'x' and None are
  // not sequences of values and add nothing.
  const std::vector<Value> lists = {Value::list({"a", "b"}), Value::list({"b", "c"}, SeqKind::Tuple), Value("x"),
                                    Value()};
  EXPECT_EQ(shapes(in->combine_on_variables(lists_of(lists))), "list['a','b','c']");
  EXPECT_EQ(shapes(in->combine_on_variables(lists_of(lists), &no_lists_)), "none");
  std::vector<Value> values;
  for (int i = 0; i < 120; ++i) values.emplace_back(i);
  const auto gt = atomic(Connective::GreaterThan);
  // Other connectives become ORs of single conditions in groups of 50, so 120 values give 50, 50
  // and 20. This needs OR support but no list support.
  EXPECT_EQ(shapes(gt->combine_on_variables(lists_of(values), &no_lists_)), "OR(50) | OR(50) | OR(20)");
  EXPECT_EQ(shapes(gt->combine_on_variables(lists_of(values), &no_ors_)), "none");
  // The two equal values collapse to one condition, so no OR is put around it.
  EXPECT_EQ(shapes(gt->combine_on_variables(lists_of({Value(), Value()}))), "GreaterThan None");
  for (const auto c : Connectives::values()) {
    // With a single set of variables there is nothing to join, so each connective works in a
    // language that supports neither form. In keeps its whole list as the value and does not
    // become a list query.
    EXPECT_EQ(shapes(atomic(c)->combine_on_variables(lists_of({Value::list({1})}), &nothing_)),
              std::string(Connectives::name(c)) + " [1]");
  }
}

TEST_F(QueryBatching, CombinedAndBasic) {
  std::vector<Variables> lists;
  // w is twice v, so the last pair is 119 and 238, which the checks below look for in the last
  // group.
  for (int i = 0; i < 120; ++i) lists.push_back({var("v", i), var("w", i * 2)});
  auto both = CombinedStandardQuery::create("c1", "people", LogicalConnective::AND,
                                            {atomic(Connective::IsEqualTo), atomic(Connective::GreaterThan, "w")});
  const auto merged = both->combine_on_variables(lists);
  EXPECT_EQ(shapes(merged), "OR(50) | OR(50) | OR(20)");
  // Takes the last OR group, the one of 20, and its last member, which belongs to the last set of
  // variables.
  const auto and_group = std::dynamic_pointer_cast<CombinedStandardQuery>(
      std::dynamic_pointer_cast<CombinedStandardQuery>(merged->back())->sub_queries.back());
  EXPECT_EQ(shape(and_group), "AND(2)");
  EXPECT_EQ(shape(and_group->sub_queries[0]), "IsEqualTo 119");
  EXPECT_EQ(shape(and_group->sub_queries[1]), "GreaterThan 238");
  EXPECT_EQ(shapes(both->combine_on_variables(lists, &no_ors_)), "none");
  // Without variables a group merges to an empty result, whereas the atomic equality above gives
  // 'none'.
  EXPECT_EQ(shapes(both->combine_on_variables({})), "");
  // Only a flat AND of conditions can be merged. An AND inside an AND is refused, and so is the OR
  // below, even with a single member.
  auto nested = CombinedStandardQuery::create("c1", "people", LogicalConnective::AND, {both});
  EXPECT_EQ(shapes(nested->combine_on_variables(lists)), "none");
  auto either = CombinedStandardQuery::create("c1", "people", LogicalConnective::OR, {atomic(Connective::IsEqualTo)});
  EXPECT_EQ(shapes(either->combine_on_variables(lists)), "none");

  auto pairs = BasicQuery::create("c1", "people",
                                  {{"status", ValueOrFormula::constant(0)}, {"name", ValueOrFormula::formula("v")}});
  const auto basic = pairs->combine_on_variables(lists_of({"x", "y"}));
  EXPECT_EQ(shapes(basic), "OR(2)");
  const auto first = std::dynamic_pointer_cast<CombinedStandardQuery>(
      std::dynamic_pointer_cast<CombinedStandardQuery>(basic->front())->sub_queries.front());
  // Constants and formulas both end up as fixed values, and the conditions keep the order of the
  // pairs.
  EXPECT_EQ(shape(first->sub_queries[0]) + " " + shape(first->sub_queries[1]), "IsEqualTo 0 IsEqualTo 'x'");
  auto one = BasicQuery::create("c1", "people", {{"status", ValueOrFormula::formula("v")}});
  // With a single pair the AND groups are not needed and the values go into one list.
  EXPECT_EQ(shapes(one->combine_on_variables(lists_of({"x", "y", "x"}))), "list['x','y']");
  EXPECT_EQ(shapes(one->combine_on_variables({})), "list[]");
  // A list is used here even for one value, so list support is required, unlike for an atomic
  // equality with one distinct value.
  EXPECT_EQ(shapes(one->combine_on_variables(lists_of({"x"}), &no_lists_)), "none");
  // Without pairs: an AND without conditions, one empty AND group per list.
  auto none = BasicQuery::create("c1", "people", {});
  EXPECT_EQ(shapes(none->combine_on_variables(lists_of({"x", "y"}))), "OR(2)");
  EXPECT_EQ(shapes(none->combine_on_variables({})), "");
}

TEST_F(QueryBatching, ListMergeUnionsEveryListsValues) {
  auto q = ListQuery::create("c1", "people", "age", QueryExpression("list(range(v))"));
  // range(2) gives 0, 1 and range(3) gives 0, 1, 2, so their union is 0, 1, 2.
  EXPECT_EQ(shapes(q->combine_on_variables(lists_of({2, 3}))), "list[0,1,2]");
  // Merging changes the query it is called on: q itself now holds the three values.
  EXPECT_EQ(q->values()->size(), 3U);
  EXPECT_EQ(shapes(q->combine_on_variables({})), "list[]");
  EXPECT_EQ(shapes(q->combine_on_variables(lists_of({2}), &no_lists_)), "none");
  auto failing = atomic(Connective::IsEqualTo, "no_such_name");
  // A formula that fails throws out of the merge and is not reported as 'none'. The first 12
  // characters are exactly '!ValueError:'.
  EXPECT_EQ(outcome_of([&] { (void)failing->combine_on_variables(lists_of({1, 2})); }).substr(0, 12), "!ValueError:");
}

TEST_F(QueryBatching, Unsatisfiable) {
  auto in = [&](const std::string& formula) { return atomic(Connective::In, formula); };
  // The answer is true only where it is certain that no record can pass. An empty list is certain.
  // None, an empty text or a formula that fails is not, and the failure is not thrown here.
  EXPECT_TRUE(in("[]")->is_unsatisfiable({}));
  EXPECT_FALSE(in("[1]")->is_unsatisfiable({}));
  EXPECT_FALSE(in("None")->is_unsatisfiable({}));
  EXPECT_FALSE(in("''")->is_unsatisfiable({}));
  EXPECT_FALSE(in("no_such_name")->is_unsatisfiable({}));
  EXPECT_FALSE(atomic(Connective::GreaterThan, "no_such_name")->is_unsatisfiable({}));
  auto eq = [&](const std::string& field, const std::string& formula) {
    return AtomicStandardQuery::create("c1", "people", field, Connective::IsEqualTo, QueryExpression(formula));
  };
  auto all = [&](LogicalConnective c, std::vector<StandardQueryPtr> subs) {
    return CombinedStandardQuery::create("c1", "people", c, std::move(subs))->is_unsatisfiable({});
  };
  using L = LogicalConnective;
  // Two equalities on one field contradict each other when their values differ under Python
  // equality: 1 and 2 do, 1 and '1' do, 1 and 1.0 do not. Different fields never clash.
  EXPECT_TRUE(all(L::AND, {eq("a", "1"), eq("a", "2")}));
  EXPECT_FALSE(all(L::AND, {eq("a", "1"), eq("a", "1.0")}));
  EXPECT_TRUE(all(L::AND, {eq("a", "1"), eq("a", "'1'")}));
  EXPECT_FALSE(all(L::AND, {eq("a", "1"), eq("b", "2")}));
  EXPECT_TRUE(all(L::AND, {eq("a", "1"), eq("a", "1"), eq("a", "2")}));
  EXPECT_FALSE(all(L::AND, {eq("a", "None"), eq("a", "None")}));
  EXPECT_TRUE(all(L::AND, {eq("a", "None"), eq("a", "1")}));
  // The nested OR can still pass through c = 3, so its a = 2 must not be held against a = 1.
  EXPECT_FALSE(all(L::AND, {eq("a", "1"), CombinedStandardQuery::create("c1", "people", L::OR, {eq("a", "2"), eq("c", "3")})}));
  EXPECT_FALSE(all(L::AND, {eq("a", "1"), eq("a", "no_such_name")}));
  EXPECT_TRUE(all(L::AND, {eq("a", "1"), in("[]")}));
  // An OR is impossible when all its members are, which makes an empty OR impossible and an empty
  // AND not. A NOT around an impossible condition is not impossible either.
  EXPECT_TRUE(all(L::OR, {in("[]"), in("[]")}));
  EXPECT_FALSE(all(L::OR, {in("[]"), in("[]"), eq("c", "1")}));
  EXPECT_TRUE(all(L::OR, {}));
  EXPECT_FALSE(all(L::AND, {}));
  EXPECT_FALSE(all(L::NOT, {in("[]")}));
  // Neither None adds a value, so the merged In filter has nothing to match.
  auto merged = atomic(Connective::In)->combine_on_variables(lists_of({Value(), Value()}));
  EXPECT_TRUE(merged->front()->is_unsatisfiable({}));
  auto kept = ListQuery::create("c1", "people", "age", QueryExpression("[]"), std::make_shared<ValueSet>());
  EXPECT_TRUE(kept->is_unsatisfiable({}));
  auto full = std::make_shared<ValueSet>();
  full->insert(1);
  // The stored values decide, not the formula: '[]' alone would be impossible, but the set holds
  // 1.
  EXPECT_FALSE(ListQuery::create("c1", "people", "age", QueryExpression("[]"), full)->is_unsatisfiable({var("x", 1)}));
  EXPECT_FALSE(BasicQuery::create("c1", "people", {})->is_unsatisfiable({}));
  EXPECT_FALSE(NativeQuery::create("c1", "people", ValueOrFormula::constant(""))->is_unsatisfiable({}));
}

TEST_F(QueryBatching, Keyset) {
  auto condition = create_keyset_condition("id", Value(100));
  EXPECT_EQ(condition->field, "id");
  EXPECT_EQ(condition->connective, Connective::GreaterThan);
  EXPECT_FALSE(condition->expression);
  EXPECT_TRUE(condition->expression_value == Value(100));
  // Connection, table and step stay unset when they are not passed in.
  EXPECT_FALSE(condition->connection_id || condition->table_name || condition->step);
  EXPECT_TRUE(create_keyset_condition("id", Value())->expression_value.is_none());
  EXPECT_TRUE(create_keyset_condition("id", Value("7"))->expression_value == Value("7"));

  // Without a user filter the condition comes back as it is, the same object and without an AND
  // around it.
  EXPECT_EQ(combine_with_keyset(nullptr, condition, "c1", "people"), condition);
  auto user = StandardQuery::load_from_vxn_query_string("c1", "people", "[age] = 1 OR [age] = 2", {});
  auto paged = std::dynamic_pointer_cast<CombinedStandardQuery>(combine_with_keyset(user, condition, "c1", "people"));
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->connective, LogicalConnective::AND);
  // The user's OR stays one member of the AND. Were its parts spliced in, a record with age 1
  // could pass without meeting the id condition, and pages would overlap.
  EXPECT_EQ(paged->sub_queries[0], user);
  EXPECT_EQ(paged->sub_queries[1], condition);
  auto basic = BasicQuery::create("c1", "people", {});
  // A basic query cannot be a member of a standard group, so the combination fails validation.
  EXPECT_EQ(outcome_of([&] { (void)combine_with_keyset(basic, condition); }).substr(0, 17), "!ValidationError:");
  EXPECT_EQ(outcome_of([&] { (void)create_keyset_condition("id", Value(1), "c1", "ghosts"); }),
            "!Exception: No table with name or id 'ghosts' in connection 'Conn One'.");

  // They differ in the text for GreaterThan alone: '>', no text, and an empty text. Either of the
  // last two rules out keyset paging.
  const StandInLanguage greater(true, true), silent(true, true, std::nullopt), empty(true, true, "");
  EXPECT_TRUE(supports_keyset_pagination(table.get()));
  EXPECT_TRUE(supports_keyset_pagination(table.get(), &greater));
  EXPECT_FALSE(supports_keyset_pagination(table.get(), &silent));
  EXPECT_FALSE(supports_keyset_pagination(table.get(), &empty));
  EXPECT_FALSE(supports_keyset_pagination(nullptr));
  // The primary key must name a field the table really has. An unknown name and an unset one both
  // turn paging off, even when the language can write '>'.
  table->primary_key_field_name = "nope";
  EXPECT_FALSE(supports_keyset_pagination(table.get()));
  table->primary_key_field_name.reset();
  EXPECT_FALSE(supports_keyset_pagination(table.get(), &greater));
}

}  // namespace
}  // namespace vx::filter
