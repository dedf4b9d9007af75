// Built-in query text: the trees it parses into and the messages it refuses with.
#include <gtest/gtest.h>

#include "backend/filter/language/vxn_query_language.hpp"
#include "backend/filter/query_language.hpp"
#include "filter_test_support.hpp"

namespace vx::filter {
namespace {

using testing::FilterWorld;
using testing::outcome_of;

// Parses query text with StandardQuery::load_from_vxn_query_string and compares the resulting
// tree, or the refusal, with an exact string. The fixture adds its own fields to the world's
// table, and parse() folds success and failure into one string, so a test can be a plain table of
// cases. atom() and node() spell the expected trees, while repeated(), joined() and outline()
// serve texts too large to spell out. Renderers are installed through free functions rather than
// on a query, so a test that installs one sets it back to null before it ends.
class QueryParser : public FilterWorld {
 protected:
  void SetUp() override {
    FilterWorld::SetUp();
    // The names are picked to strain the reader: a space in one, the connective AND inside
    // another. The stage and state fields sit near the misspelling 'stauts', for which only status
    // and state are expected as suggestions.
    for (const auto& [name, kind] : {std::pair<const char*, FieldKindId>{"Order Date", FieldKindId::Date},
                                     {"Profit AND Loss", FieldKindId::Numeric}, {"a", FieldKindId::Integer},
                                     {"b", FieldKindId::Integer}, {"c", FieldKindId::Integer},
                                     {"x", FieldKindId::String}, {"stage", FieldKindId::String},
                                     {"state", FieldKindId::String}}) {
      auto f = FieldTypes::kind(kind).make();
      f->name = name;
      table->fields.set(name, std::move(f));
    }
  }
  // The tree's representation, or "!Kind: message".
  static std::string parse(const std::string& text, bool strict = true, const char* connection = "c1") {
    // Stays empty when loading throws, because the assignment in the lambda is then never reached.
    std::string out;
    const std::string error = outcome_of(
        [&] { out = StandardQuery::load_from_vxn_query_string(connection, "people", text, {}, strict)->repr(); });
    // The two kinds of result cannot be confused: a tree's text opens with "<" and an error's with
    // "!".
    return error == "ok" ? out : error;
  }
};

// Has no closing full stop because the messages end with it as it stands. Comparison is exact, so
// even the space after it in the arithmetic message counts.
const std::string kExpected = "Expected format: [field_name] operator value (e.g., [status] = 'Active', [age] >= 18)";
const std::string kOperators = "=, !=, >, >=, <, <=, IN, CONTAINS";

// The value is the expression's source text, so a string literal keeps its quotes: atom("x",
// "Contains", "'abc'") ends in 'abc' with the quotes.
std::string atom(const std::string& field, const std::string& connective, const std::string& value) {
  return "<AtomicStandardQuery " + field + " " + connective + " " + value + ">";
}
// NOT prints its single operand bare, while AND and OR print a bracketed list, as in "AND [<...>,
// <...>]". NOT reads subs[0], so it needs at least one operand.
std::string node(const std::string& connective, const std::vector<std::string>& subs) {
  if (connective == "NOT") return "<CombinedStandardQuery NOT " + subs[0] + ">";
  std::string list;
  // An empty list marks the first operand, which works because an operand's text is never empty.
  for (const auto& s : subs) list += (list.empty() ? "" : ", ") + s;
  return "<CombinedStandardQuery " + connective + " [" + list + "]>";
}

TEST_F(QueryParser, Trees) {
  const auto a1 = atom("a", "IsEqualTo", "1");
  const auto b2 = atom("b", "IsEqualTo", "2");
  const auto c3 = atom("c", "IsEqualTo", "3");
  struct Case {
    std::string text;
    std::string tree;
    // Rows that name only text and tree keep this default and parse strictly.
    bool strict = true;
  };
  // AND binds tighter than OR, and NOT tighter than both, so "a OR b AND c" puts the AND below the
  // OR. Equal connectives nest to the right: three ANDed terms give AND[a, AND[b, c]]. Brackets
  // steer grouping but leave no node of their own, hence "(([a] = 1))" is just the condition.
  // Connective words and brackets inside quotes or inside a known field name are plain text, and a
  // bare INDIA stays whole although it opens with the letters of IN.
  const Case cases[] = {
      {"[a] = 1 OR [b] = 2 AND [c] = 3", node("OR", {a1, node("AND", {b2, c3})})},
      {"[a] = 1 AND [b] = 2 AND [c] = 3", node("AND", {a1, node("AND", {b2, c3})})},
      {"NOT [a] = 1 AND [b] = 2", node("AND", {node("NOT", {a1}), b2})},
      {"[a] = 1 AND NOT [b] = 2", node("AND", {a1, node("NOT", {b2})})},
      {"NOT([a] = 1)", node("NOT", {a1})},
      {"([a] = 1 OR [b] = 2) AND [c] = 3", node("AND", {node("OR", {a1, b2}), c3})},
      {"(([a] = 1))", a1},
      {"[x] = 'x OR y'", atom("x", "IsEqualTo", "'x OR y'")},
      {"[x] = ')(' AND [a] = 1", node("AND", {atom("x", "IsEqualTo", "')('"), a1})},
      {"[Order Date] > today()", atom("Order Date", "GreaterThan", "today()"), false},
      {"[Profit AND Loss] > 0", atom("Profit AND Loss", "GreaterThan", "0")},
      {"[a] = INDIA", atom("a", "IsEqualTo", "INDIA"), false},
      {"[a] = 1\nAND [b] = 2", atom("a", "IsEqualTo", "1\nAND [b] = 2"), false},
      {"[a] = 1 (", a1},
      {"[x]=5", atom("x", "IsEqualTo", "5"), false},
      {"[a] >= 5", atom("a", "GreaterThanOrEqualTo", "5")},
      {"[x] CONTAINS 'abc'", atom("x", "Contains", "'abc'")},
      {"[a] IN [1, 2]", atom("a", "In", "[1, 2]")},
      {"[a] != 1", atom("a", "IsNotEqualTo", "1")},
      {"[a] <= 1", atom("a", "LessThanOrEqualTo", "1")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text, c.strict), c.tree) << c.text;
}

TEST_F(QueryParser, Messages) {
  // Builds the shared start of the messages that quote the refused condition.
  auto q = [](const std::string& t) { return "!ValueError: Query '" + t + "'"; };
  struct Case {
    std::string text;
    std::string message;
    bool strict = true;
  };
  // An empty operand is refused like an empty query, which is why "[a] = 1 OR" gets that message.
  // A doubled equals sign has its own hint, also inside ">==", ahead of the general operator
  // message. Operator words are case-sensitive: IN is accepted, in is not.
  const Case cases[] = {
      {"", "!ValueError: Empty query string."},
      {"   ", "!ValueError: Empty query string."},
      {"[a] = 1 OR", "!ValueError: Empty query string."},
      {"[a] = 1 AND ([b] = 2", "!ValueError: Empty query string."},
      {"x([a] = 1)", q("x([a] = 1)") + " does not start with a field. " + kExpected},
      {"x = 5", q("x = 5") + " does not start with a field. " + kExpected},
      {"[x = 5", q("[x = 5") + " has unclosed field bracket. " + kExpected, false},
      {"[x] == 5", q("[x] == 5") + " uses '==' but filter queries use '=' for equality. Try: [field] = value"},
      {"[a] >== 1", q("[a] >== 1") + " uses '==' but filter queries use '=' for equality. Try: [field] = value"},
      {"[x] =", q("[x] =") + " is missing a value after the operator. " + kExpected},
      {"[x]", q("[x]") + " is missing an operator and value. Valid operators: " + kOperators + ". " + kExpected},
      {"[x].lower() = 'a'", q("[x].lower() = 'a'") +
                                " appears to use a dot- method call on a field. These cannot be converted to "
                                "server-side queries. Reformat the query without method calls. " +
                                kExpected},
      {"[a] + 1 = 5", q("[a] + 1 = 5") +
                          " appears to use arithmetic on a field. Filter queries cannot perform calculations on "
                          "fields. " +
                          kExpected + " "},
      {"[x] IS NULL", q("[x] IS NULL") + " has an unrecognised operator. Valid operators: " + kOperators + "."},
      {"[x] in [1]", q("[x] in [1]") + " has an unrecognised operator. Valid operators: " + kOperators + "."},
      {"[x] = [y]", q("[x] = [y]") +
                        " appears to compare two fields. Filter queries cannot compare fields to each other - these "
                        "cannot be converted to server-side queries. The value must be a literal or expression, not "
                        "a field reference."},
      {"[x] = [Order Date]", q("[x] = [Order Date]") +
                                 " appears to compare two fields. Filter queries cannot compare fields to each other "
                                 "- these cannot be converted to server-side queries. The value must be a literal or "
                                 "expression, not a field reference."},
      {"[stauts] = 1", "!ValueError: Field 'stauts' does not exist in table 'people'. Did you mean: status, state?"},
      {"[a] = ORANGE", q("[a] =") + " is missing a value after the operator. " + kExpected, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text, c.strict), c.message) << c.text;
  // Without a known table a bracketed name is not protected, but [x] = [Order Date] passes.
  EXPECT_EQ(parse("[x] = [Order Date]", false, "nowhere"), atom("x", "IsEqualTo", "[Order Date]"));
}

TEST_F(QueryParser, TableAndFormulaChecks) {
  // Strict parsing needs the table to be found. The same text with strict off, on the next line,
  // yields a tree although the connection is unknown.
  EXPECT_EQ(parse("[a] = 1", true, "nowhere"), "!ValueError: Table 'people' not found in connection 'nowhere'.");
  EXPECT_EQ(parse("[a] = 1", false, "nowhere"), atom("a", "IsEqualTo", "1"));
  // A connection that is known but has no table list gives the same refusal as an unknown
  // connection, apart from the name.
  connection->set_tables(std::nullopt);
  EXPECT_EQ(parse("[a] = 1"), "!ValueError: Table 'people' not found in connection 'c1'.");
  // Puts the table back, because the checks below need 'people' to resolve again.
  connection->set_tables(adaptors::TableMap{{"people", table}});
  const std::string bad = parse("[a] = [1, 2");
  // Only the start is compared, since the text after the colon is the expression parser's own
  // detail.
  EXPECT_EQ(bad.rfind("!ValueError: Atomic query string '[a] = [1, 2' contains an invalid expression '[1, 2': ", 0), 0U)
      << bad;
  // A field of the table that its language does not offer.
  struct Narrow final : Table {
    // Offers only "status" to queries, while the fields set below hold both "status" and "age".
    // The gap between the two is what the last check relies on.
    Narrow() : Table("narrow") {}
    Value queryable_parameters() const override {
      Value p = Value::map();
      p.as_map().set("name", "status");
      return Value::list({p});
    }
  };
  auto narrow = std::make_shared<Narrow>();
  for (const char* n : {"status", "age"}) {
    auto f = FieldTypes::kind(FieldKindId::String).make();
    f->name = n;
    narrow->fields.set(n, std::move(f));
  }
  // Works on a copy of the current list and hands it back extended, so 'people' stays registered
  // beside 'narrow'.
  connection->set_tables([&] { auto t = *connection->tables(); t.emplace_back("narrow", narrow); return t; }());
  EXPECT_EQ(outcome_of([] { (void)StandardQuery::load_from_vxn_query_string("c1", "narrow", "[age] = 1", {}); }),
            "!ValueError: Field 'age' exists on table 'narrow' but is not a queryable parameter for this endpoint's "
            "query language.");
}

// The count must not be negative: it is cast to an unsigned size for the reservation and would
// turn into a huge one. Zero gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}
// Writes `times` terms with one connective fewer between them, so 3 gives "t AND t AND t". The
// count must be at least 1, as 0 would pass -1 to repeated().
std::string joined(std::string_view term, std::string_view word, int times) {
  return repeated(std::string(term) + " " + std::string(word) + " ", times - 1) + std::string(term);
}

// What a tree looks like from its top: the connective and operand count of
// each level down its last operands, and how many levels there are.
std::string outline(const StandardQueryPtr& q) {
  std::string top;
  int levels = 0;
  const StandardQuery* at = q.get();
  // Walks in a loop rather than by recursion and stops at the first node that is not a combined
  // query. Levels are therefore counted along the last operands only, the side on which chains
  // nest.
  while (const auto* c = dynamic_cast<const CombinedStandardQuery*>(at)) {
    // The post-increment makes the text describe the top node alone while still counting the
    // levels below it. For a AND (b AND c) the result is "AND of 2, 2 deep".
    if (levels++ == 0) top = std::string(LogicalConnectives::name(*c->connective)) + " of " +
                             std::to_string(c->sub_queries.size());
    at = c->sub_queries.back().get();
  }
  return levels == 0 ? "condition" : top + ", " + std::to_string(levels) + " deep";
}

TEST_F(QueryParser, DeepTextIsRefusedAndLongChainsStayShallow) {
  const std::string too_deep =
      "!ValueError: Query is nested too deeply: brackets, NOT, AND and OR may nest at most 200 levels.";
  const std::string a1 = "[a] = 1";
  struct Case {
    std::string what;
    std::string text;
    std::string outcome;
  };
  // A chain of n terms nested to the right makes n - 1 levels, so 201 terms reach exactly 200 and
  // 202 terms become one flat node. Brackets and tree levels are held to the bound separately: 150
  // times "NOT (" opens 150 brackets and adds 150 levels, yet passes, and the flat AND inside
  // makes it 151 deep. With 200 NOT the same AND would be level 201, which is refused. An error in
  // the last of 20,000 terms still quotes that term alone.
  const Case cases[] = {
      {"15,000 brackets", repeated("(", 15000) + a1 + repeated(")", 15000), too_deep},
      {"201 brackets", repeated("(", 201) + a1 + repeated(")", 201), too_deep},
      {"200 brackets", repeated("(", 200) + a1 + repeated(")", 200), "condition"},
      {"20,000 NOT", repeated("NOT ", 20000) + a1, too_deep},
      {"201 NOT", repeated("NOT ", 201) + a1, too_deep},
      {"200 NOT", repeated("NOT ", 200) + a1, "NOT of 1, 200 deep"},
      {"NOT under 200 brackets", repeated("(", 200) + "NOT " + a1 + repeated(")", 200), "NOT of 1, 1 deep"},
      // Chains nest to the right while that fits under the bound, and are
      // one query over all their operands beyond it.
      {"201 AND", joined(a1, "AND", 201), "AND of 2, 200 deep"},
      {"202 AND", joined(a1, "AND", 202), "AND of 202, 1 deep"},
      {"20,000 AND", joined(a1, "AND", 20000), "AND of 20000, 1 deep"},
      {"20,000 OR", joined(a1, "OR", 20000), "OR of 20000, 1 deep"},
      {"20,000 AND under OR", a1 + " OR " + joined("[b] = 2", "AND", 20000), "OR of 2, 2 deep"},
      {"20,000 AND in 150 NOT", repeated("NOT (", 150) + joined(a1, "AND", 20000) + repeated(")", 150),
       "NOT of 1, 151 deep"},
      {"20,000 AND in 200 NOT", repeated("NOT (", 200) + joined(a1, "AND", 20000) + repeated(")", 200), too_deep},
      {"a bad last term of 20,000", joined(a1, "AND", 19999) + " AND [a] == 1",
       "!ValueError: Query '[a] == 1' uses '==' but filter queries use '=' for equality. Try: [field] = value"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string error = outcome_of([&] {
      got = outline(StandardQuery::load_from_vxn_query_string("c1", "people", c.text, {}));
    });
    EXPECT_EQ(error == "ok" ? got : error, c.outcome) << c.what;
  }
}

TEST_F(QueryParser, LongChainsServeEveryUse) {
  // With a renderer in place query_string() is written from the tree, instead of falling back to
  // text kept from loading.
  install_vxn_query_string_renderer();
  const auto chain = StandardQuery::load_from_vxn_query_string("c1", "people", joined("[a] = 1", "AND", 20000), {});
  // One record with a = 1 satisfies each of the 20,000 equal conditions, so the AND holds as a
  // whole.
  const auto record = testing::record_of(table, {{"a", Value(1)}, {"b", Value(2)}});
  EXPECT_TRUE(chain->record_passes_query(*record, {}));
  EXPECT_EQ(chain->query_string(), joined("[a] = 1", "AND", 20000));
  EXPECT_EQ(chain->to_value().as_map().find("sub_queries")->as_list().items.size(), 20000U);
  // The cast is unchecked and relies on the chain being a combined query. Counting the copy's
  // leaves then shows that cloning kept them.
  const auto copy = std::static_pointer_cast<CombinedStandardQuery>(chain->clone());
  EXPECT_EQ(copy->leaves().size(), 20000U);
  EXPECT_EQ(copy->get_referenced_fields(), std::set<std::string>{"a"});
  EXPECT_FALSE(copy->is_unsatisfiable({}));
  // Reached even when a check above fails, because EXPECT macros carry on where ASSERT macros
  // would return and leave the renderer installed.
  install_vxn_query_renderer(nullptr);
}

// A field whose name holds "]" is written as it is between the brackets:
// the table's fields tell which "]" ends the name (the longest name they
// hold there). Other names keep their reading, and the text the built-in
// language writes for such a field reads back as that field.
TEST_F(QueryParser, FieldNamesHoldingClosingBrackets) {
  // "p" is also the start of "p]q", so "[p]q] = 1" has two possible ends for the name and the
  // longer known one must win.
  for (const char* name : {"[a]b]", "p]q", "p"}) {
    auto f = FieldTypes::kind(FieldKindId::String).make();
    f->name = name;
    table->fields.set(name, std::move(f));
  }
  const auto ab = atom("[a]b]", "IsEqualTo", "'x'");
  const auto pq = atom("p]q", "IsEqualTo", "1");
  struct Case {
    std::string text;
    std::string tree;
  };
  const Case cases[] = {
      {"[[a]b]] = 'x'", ab},
      {"[p]q] = 1", pq},
      {"[p] = 1", atom("p", "IsEqualTo", "1")},
      {"[p]q] = 1 AND [p] = 2", node("AND", {pq, atom("p", "IsEqualTo", "2")})},
      {"[a] = 1 OR [[a]b]] = 'x'", node("OR", {atom("a", "IsEqualTo", "1"), ab})},
      {"NOT [[a]b]] = 'x'", node("NOT", {ab})},
      {"([[a]b]] = 'x')", ab},
      {"[[a]b]] IN ['x', 'y']", atom("[a]b]", "In", "['x', 'y']")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.tree) << c.text;
  // Neither "[a]b" nor "[a" is a field here, so the name ends at the first "]" and the message
  // reports '[a'.
  const std::string unknown = parse("[[a]b] = 'x'");
  EXPECT_EQ(unknown.rfind("!ValueError: Field '[a' does not exist in table 'people'.", 0), 0U) << unknown;
  for (const char* name : {"[a]b]", "p]q"}) {
    auto q = AtomicStandardQuery::create("c1", "people", name, Connective::IsEqualTo, QueryExpression("'x'"));
    // The text is built from the query object and not typed by hand, so writer and reader are
    // checked against each other.
    const std::string text = build_vxn_query_string(*q);
    EXPECT_EQ(parse(text), atom(name, "IsEqualTo", "'x'")) << text;
  }
}

TEST_F(QueryParser, QueryStringFallsBackToTheTextItWasBuiltFrom) {
  auto built = AtomicStandardQuery::create("c1", "people", "a", Connective::IsEqualTo, QueryExpression("1"),
                                           Value(), nullptr, "[a] = 1");
  // No renderer is installed at this point, so the text given as the last argument of create()
  // comes back.
  EXPECT_EQ(built->query_string(), "[a] = 1");
  // Answers for single conditions and throws for combined ones, which lets one renderer show both
  // outcomes.
  install_vxn_query_renderer([](const StandardQuery& q, const Variables&) {
    if (q.is_atomic()) return std::string("rendered");
    throw ValueError("cannot");
  });
  EXPECT_EQ(built->query_string(), "rendered");
  auto combined = CombinedStandardQuery::create("c1", "people", LogicalConnective::AND, {built}, nullptr, "typed");
  // The renderer's ValueError does not reach the caller; the query's own text is returned in its
  // place.
  EXPECT_EQ(combined->query_string(), "typed");
  // An empty rendering counts as no rendering, so the stored text is used again. Without stored
  // text, as with no_text below, the result is empty.
  install_vxn_query_renderer([](const StandardQuery&, const Variables&) { return std::string(); });
  EXPECT_EQ(built->query_string(), "[a] = 1");
  auto no_text = AtomicStandardQuery::create("c1", "people", "a", Connective::IsEqualTo, QueryExpression("1"));
  EXPECT_EQ(no_text->query_string(), "");
  install_vxn_query_renderer(nullptr);
  auto fieldless = std::make_shared<Table>("empty");
  connection->set_tables([&] { auto t = *connection->tables(); t.emplace_back("empty", fieldless); return t; }());
  // The text "never" must not show up: for a table without fields the result stays empty even with
  // a willing renderer.
  install_vxn_query_renderer([](const StandardQuery&, const Variables&) { return std::string("never"); });
  EXPECT_EQ(AtomicStandardQuery::create("c1", "empty", "a", Connective::IsNull, std::nullopt)->query_string(), "");
  install_vxn_query_renderer(nullptr);
}

}  // namespace
}  // namespace vx::filter
