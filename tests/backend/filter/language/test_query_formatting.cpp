// The small formatting operations of a query language: formats made text,
// single values through the data format set, value lists.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "backend/core/errors.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/language/vxn_query_language.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"

namespace vx::filter {
namespace {

using VF = projects::ValueOrFormula;

// The formula formats below are evaluated for real, so evaluator and functions are installed once,
// before the first test. Nothing removes them when the suite ends.
class QueryFormatting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    formula::install_formula_expressions();
    formula::install_formula_functions();
  }
};

// Empty `values` makes a choice field without declared choices; `labels` pair with `values` by
// position.
std::unique_ptr<ChoiceField> choice(std::vector<std::string> values, std::vector<std::string> labels = {}) {
  auto f = FieldTypes::kind(FieldKindId::Choice).make();
  auto* c = static_cast<ChoiceField*>(f.get());
  c->name = "status";
  c->values = std::move(values);
  c->labels = std::move(labels);
  // `f` keeps ownership while the members are filled, so an exception there leaks nothing. It must
  // let go before the new pointer takes over, or both would delete the same field.
  f.release();
  return std::unique_ptr<ChoiceField>(c);
}

// Keys are wrapped as Value because ValueMap is keyed by Value, not by plain text.
ValueMap vars(std::initializer_list<std::pair<const char*, Value>> entries) {
  ValueMap m;
  for (const auto& [k, v] : entries) m.set(Value(k), v);
  return m;
}

TEST_F(QueryFormatting, FormatsMadeText) {
  struct Case {
    VF format;
    ValueMap variables;
    Value expected;
  };
  // Constant text has its <name> marks replaced, while a formula reads the same variables as
  // names. Indexing starts at 0, so sub_queries[1] picks "y" from x, y.
  const Case cases[] = {
      {VF::constant(Value("<field> eq <value>")), vars({{"field", Value("a")}, {"value", Value(3)}}), Value("a eq 3")},
      {VF::constant(Value(7)), vars({{"field", Value("a")}}), Value(7)},  // not text: unchanged
      {VF::constant(Value()), {}, Value()},
      {VF::formula("field + '=' + str(value)"), vars({{"field", Value("a")}, {"value", Value(3)}}), Value("a=3")},
      {VF::formula("sub_queries[1]"), vars({{"sub_queries", Value::list({Value("x"), Value("y")})}}), Value("y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.to_string());
    // Comparing the printed forms keeps kinds apart: the number 7 prints without quotes, the text
    // '7' with them.
    EXPECT_EQ(py_repr(QueryLanguage::format_from_value_or_formula(c.format, c.variables)), py_repr(c.expected));
  }
}

TEST_F(QueryFormatting, ChoiceValuesAndTheDataFormatSet) {
  const QueryLanguage& vxn = vxn_query_language();
  // All stored values are integers here, so a choice is written without quotes: "Two" is the
  // second label, its stored value is "2", and the output is 2. One value such as "a" in `mixed`,
  // or no values at all in `open`, is enough to get quoted text instead.
  const auto numbered = choice({"1", "2", "3"}, {"One", "Two", "Three"});
  const auto mixed = choice({"1", "a"});
  const auto open = choice({});
  struct Case {
    const Field* field;
    Value value;
    Value expected;
  };
  // The last two rows hold values that are not declared choices: a boolean is still written as
  // TRUE, and unknown text is still quoted, with its inner quote escaped by a backslash.
  const Case cases[] = {
      {numbered.get(), Value("Two"), Value("2")},  // label to stored value, then written as a number
      {numbered.get(), Value("3"), Value("3")},
      {mixed.get(), Value("1"), Value("'1'")},  // a non-integer choice keeps every value text
      {open.get(), Value("7"), Value("'7'")},
      {numbered.get(), Value(true), Value("TRUE")},
      {mixed.get(), Value("it's"), Value("'it\\'s'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(py_repr(c.value));
    EXPECT_EQ(py_repr(vxn.format_value(c.field, c.value, "status")), py_repr(c.expected));
  }
  // A choice value that becomes an integer is written by the numeric rule:
  // the integer itself, not its quoted text.
  QueryLanguage quoted = vxn;
  // The copied language still points to the built-in format set. Duplicating the set keeps the
  // numeric_format change inside this test.
  auto set = std::make_shared<DataFormatSet>(*vxn.data_format_set);
  set->numeric_format = NumericFormatOption::Literal;
  quoted.data_format_set = set;
  // The printed form 2 means an integer came back; the text "2" would print with quotes and fail
  // here.
  EXPECT_EQ(py_repr(quoted.format_value(numbered.get(), Value("Two"), "status")), "2");
}

TEST_F(QueryFormatting, FormatValueFailures) {
  QueryLanguage bare = vxn_query_language();
  bare.name = "Bare";
  bare.data_format_set.reset();
  bare.list_query_format.reset();
  const auto field = choice({});
  // ADD_FAILURE is reached when the call returns normally. An exception of another type is not
  // caught here and fails the test as well.
  try {
    (void)bare.format_value(field.get(), Value("x"), "status");
    ADD_FAILURE();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "No data formatting has been specified for the adaptor query language 'Bare'.");
  }
  // This language lacks both formats, yet a list value reports the missing list format, which
  // shows that lists take their own path and don't reach the data format check first.
  try {
    (void)bare.format_value(field.get(), Value::list({Value(1)}), "status");
    ADD_FAILURE();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "List query format not specified.");
  }
  // A single value needs its field to decide how it is written. With a null field, the name passed
  // as third argument is what the message can show.
  try {
    (void)vxn_query_language().format_value(nullptr, Value("x"), "missing");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'missing'"), std::string::npos);
  }
}

TEST_F(QueryFormatting, FormatListWritesDistinctPlainTexts) {
  ListQueryFormat list;
  list.format_type = FormatType::InList;
  list.prefix = "(";
  list.separator = ",";
  list.suffix = ")";
  struct Case {
    Value values;
    const char* expected;
  };
  // Items equal by value count once and the first is kept, so 1, 1.0, 2 becomes (1,2). Null
  // becomes empty text but keeps its place, hence the two commas in (a,,True). A decimal keeps its
  // trailing zero, and an empty list leaves just prefix and suffix.
  const Case cases[] = {
      {Value::list(), "()"},
      {Value::list({Value(1), Value(1.0), Value(2)}), "(1,2)"},
      {Value::list({Value("a"), Value(), Value(true)}, SeqKind::Set), "(a,,True)"},
      {Value::list({Value(Decimal::parse("1.50"))}, SeqKind::Tuple), "(1.50)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(list.format_list(c.values), c.expected);
  }
  // Text is refused rather than split into the characters a, b and c.
  try {
    (void)list.format_list(Value("abc"));
    ADD_FAILURE();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "The 'In' connective must compare a value to a list.");
  }
}

// An item that holds the list's own pieces would change the query sent to
// the peer: it is refused, naming the field and the language.
TEST_F(QueryFormatting, ListItemsThatWouldReshapeTheListAreRefused) {
  QueryLanguage language = vxn_query_language();
  language.name = "Quoted";
  // The quotes belong to the list pieces, not to the items: prefix, items joined by the separator,
  // then suffix give ('a','b'). An item's own text therefore has to fit between those quotes.
  language.list_query_format->prefix = "('";
  language.list_query_format->separator = "','";
  language.list_query_format->suffix = "')";
  struct Case {
    Value item;
    bool refused;
  };
  // O'Brien would come out as ('first','O'Brien'), where the inner quote ends the item early. The
  // double quotes pass because no list piece contains one.
  const Case cases[] = {
      {Value("plain"), false},
      {Value("O'Brien"), true},        // the quote the list uses
      {Value("a','b"), true},          // the separator
      {Value("x') OR ('1"), true},     // the suffix
      {Value("say \"hi\""), false},    // a quote the list does not use
      {Value(12), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(py_repr(c.item));
    // The tested item comes second, so a refusal shows that items after the first are checked too.
    // The null field is accepted because list items are written as plain text.
    const Value values = Value::list({Value("first"), c.item});
    if (!c.refused) {
      EXPECT_NO_THROW((void)language.format_value(nullptr, values, "name"));
      continue;
    }
    try {
      (void)language.format_value(nullptr, values, "name");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("field 'name'"), std::string::npos) << message;
      EXPECT_NE(message.find("query language 'Quoted'"), std::string::npos) << message;
    }
  }
  EXPECT_EQ(language.format_value(nullptr, Value::list({Value("a"), Value("b")}), "name"), Value("('a','b')"));
}

TEST_F(QueryFormatting, BuiltInLanguage) {
  const QueryLanguage& vxn = vxn_query_language();
  EXPECT_EQ(vxn.name, "VXN Query Language");
  EXPECT_EQ(vxn.data_format_set_id, "vxn_data_format_set");
  EXPECT_EQ(vxn.id.size(), 12u);
  EXPECT_TRUE(vxn.and_format_has_brackets);
  EXPECT_TRUE(vxn.or_format_has_brackets);
  const auto caps = vxn.capabilities();
  EXPECT_TRUE(caps.supports_and && caps.supports_or && caps.supports_not && caps.supports_in);
  // A null pointer means the language has no entry for this connective, which differs from an
  // entry with empty text.
  EXPECT_EQ(vxn.connective_entry(Connective::DoesNotContain), nullptr);
  EXPECT_EQ(vxn.connective_text(Connective::IsNull), "IS NULL");
  // List items stay unquoted even for a choice field, where the same "a" as a single value would
  // be written with quotes.
  EXPECT_EQ(vxn.format_value(choice({}).get(), Value::list({Value("a"), Value(2)}), "x"), Value("[a,2]"));
  // The built-in set writes lists of single values between "((" and "))".
  EXPECT_EQ(vxn.data_format_set->format_value(Value::list({Value(1), Value("b")})), Value("((1| b))"));
  // The null value becomes empty text and the space before it remains, since this step does not
  // trim. Trimming shows up in format_atomic_query instead.
  EXPECT_EQ(QueryLanguage::format_from_value_or_formula(
                vxn.atomic_query_format, vars({{"field", Value("a")}, {"connective", Value("IS NULL")}, {"value", Value()}})),
            Value("[a] IS NULL "));
}

// A language of constant formats over a small table.
struct ConstantLanguage {
  QueryLanguage language;
  Table table{"Orders"};
  ConstantLanguage() {
    language.name = "Constant";
    // Connectives are looked up by these display names. Contains is left out on purpose of the
    // failure case that expects a KeyError for it.
    language.connectives_map = {{"Is Null", "is null"}, {"Is Not Null", "is not null"}, {"Is Equal To", "eq"},
                                {"Is Not Equal To", "ne"}, {"Greater Than", "gt"}, {"In", "in"}};
    // The outer spaces and the line break must not reach the result: field a, connective eq and
    // value 5 are expected as exactly "a eq 5".
    language.atomic_query_format = VF::constant(Value("  <field> <connective> <value>\n"));
    language.and_format = VF::constant(Value("(<A> and <B>)"));
    language.or_format = VF::constant(Value("(<A> or <B>)"));
    language.not_format = VF::constant(Value("not <A>"));
    language.final_format = VF::constant(Value("<query>"));
    ListQueryFormat list;
    list.format_type = FormatType::InList;
    list.prefix = "(";
    list.separator = ",";
    list.suffix = ")";
    // The limits are small enough to cross in a test: 250 values exceed list_max, and 5 values
    // already need three OR groups of at most 2.
    list.list_max = 100;
    list.grouped_or_max = 2;
    language.list_query_format = list;
    auto set = std::make_shared<DataFormatSet>(*vxn_query_language().data_format_set);
    language.data_format_set = set;
    // Runs once the formats are in place; tests that replace and_format call it again before using
    // the language.
    language.post_init();
    // Both fields are integers, so expected texts show bare numbers such as 5, without quotes.
    for (const char* n : {"a", "x"}) {
      auto f = FieldTypes::kind(FieldKindId::Integer).make();
      f->name = n;
      table.fields.set(n, std::move(f));
    }
  }
};

TEST_F(QueryFormatting, AtomicQueryNullSwitchAndValues) {
  ConstantLanguage c;
  QueryLanguage no_null = c.language;
  // Two ways to lack a null form: Is Null is present without a text, and Is Not Null has no entry
  // at all. Both keep the original connective, giving "a eq" and "a ne".
  no_null.connectives_map = {{"Is Null", std::nullopt}, {"Is Equal To", "eq"}, {"Is Not Equal To", "ne"}};
  QueryLanguage empty_null = c.language;
  // An empty text still counts as an entry, so the switch happens and leaves just "a"; without it
  // the result would be "a eq".
  empty_null.connectives_map = {{"Is Null", ""}, {"Is Equal To", "eq"}};
  struct Case {
    const QueryLanguage* language;
    Connective connective;
    Value value;
    bool format_values;
    const char* expected;
  };
  // Equality with null switches to the null connectives, but Greater Than does not and ends as "a
  // gt" after trimming. With format_values false, the value's plain printed form is used: the list
  // reads [1, 2] with a space, and [today] stays as typed.
  const Case cases[] = {
      {&c.language, Connective::IsEqualTo, Value(), true, "a is null"},
      {&c.language, Connective::IsNotEqualTo, Value(), true, "a is not null"},
      {&c.language, Connective::GreaterThan, Value(), true, "a gt"},
      {&c.language, Connective::IsEqualTo, Value(5), true, "a eq 5"},
      {&no_null, Connective::IsEqualTo, Value(), true, "a eq"},  // a null entry does not switch
      {&no_null, Connective::IsNotEqualTo, Value(), true, "a ne"},
      {&empty_null, Connective::IsEqualTo, Value(), true, "a"},  // an empty entry does
      {&c.language, Connective::In, Value::list({Value(1), Value(2)}), true, "a in (1,2)"},
      {&c.language, Connective::In, Value::list({Value(1), Value(2)}), false, "a in [1, 2]"},
      {&c.language, Connective::IsEqualTo, Value("[today]"), false, "a eq [today]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expected);
    EXPECT_EQ(k.language->format_atomic_query(&c.table, "a", k.connective, k.value, k.format_values), k.expected);
  }
  try {
    (void)c.language.format_atomic_query(&c.table, "a", Connective::Contains, Value("z"));
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "The query language 'Constant' cannot write the connective 'Contains'.");
  }
  try {
    (void)c.language.format_atomic_query(&c.table, "nope", Connective::IsEqualTo, Value(1));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Field 'nope' not found in table 'Orders'.");
  }
  // Field types come from the table, so without one even a valid field name can't have its value
  // written.
  try {
    (void)c.language.format_atomic_query(nullptr, "a", Connective::IsEqualTo, Value(1));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Cannot write the value of field 'a': the query's table is not available.");
  }
  // Without data formats that is said first, whatever the field or table.
  QueryLanguage unformatted = c.language;
  unformatted.name = "Bare";
  unformatted.data_format_set.reset();
  // The casts give both list elements the same pointer type, which the loop's braced list needs. A
  // null table and the unknown field would each raise a ValueError, so an AssertionError in all
  // four combinations proves the format set is checked first.
  for (const Table* table : {static_cast<const Table*>(&c.table), static_cast<const Table*>(nullptr)}) {
    for (const char* field : {"a", "nope"}) {
      try {
        (void)unformatted.format_atomic_query(table, field, Connective::IsEqualTo, Value(1));
        ADD_FAILURE() << field;
      } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "No data formatting has been specified for the adaptor query language 'Bare'.");
      }
    }
  }
}

TEST_F(QueryFormatting, CombinedQueries) {
  ConstantLanguage c;
  QueryLanguage formula_and = c.language;
  // A formula is evaluated once for the whole list: A and B are the first two strings, the rest
  // are reached through sub_queries, and outermost carries the top_level argument. Index 3 is "d",
  // giving a|b|d|True.
  formula_and.and_format =
      VF::formula("A + '|' + B + '|' + sub_queries[3] + '|' + str(outermost)");
  formula_and.post_init();
  QueryLanguage unbracketed = c.language;
  unbracketed.and_format = VF::constant(Value("<A> and <B>"));
  unbracketed.post_init();
  struct Case {
    const QueryLanguage* language;
    std::optional<LogicalConnective> connective;
    std::vector<std::string> strings;
    bool skip_brackets;
    bool top_level;
    const char* expected;
  };
  // Constant formats take two operands, so longer lists fold from the left: a, b, c becomes (a and
  // b), then ((a and b) and c). skip_brackets drops just the outermost pair. A missing connective
  // gives empty text even with strings present, and a single string under AND comes back
  // unchanged.
  const Case cases[] = {
      {&c.language, std::nullopt, {"a", "b"}, false, false, ""},
      {&c.language, LogicalConnective::AND, {"a"}, true, true, "a"},
      {&c.language, LogicalConnective::AND, {"a", "b"}, false, false, "(a and b)"},
      {&c.language, LogicalConnective::AND, {"a", "b"}, true, false, "a and b"},
      {&c.language, LogicalConnective::AND, {"a", "b", "c", "d"}, false, false, "(((a and b) and c) and d)"},
      {&c.language, LogicalConnective::AND, {"a", "b", "c", "d"}, true, false, "((a and b) and c) and d"},
      {&c.language, LogicalConnective::OR, {"a", "b", "c"}, false, false, "((a or b) or c)"},
      {&formula_and, LogicalConnective::AND, {"a", "b", "c", "d"}, false, true, "a|b|d|True"},
      {&unbracketed, LogicalConnective::AND, {"(a)", "(b)"}, true, false, "(a) and (b)"},
      {&unbracketed, LogicalConnective::AND, {"(a", "b)"}, true, false, "(a and b)"},  // no bracket flag: nothing stripped
      {&c.language, LogicalConnective::NOT, {"a eq 1"}, true, true, "not a eq 1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expected);
    EXPECT_EQ(k.language->format_combined_query(k.connective, k.strings, k.skip_brackets, k.top_level), k.expected);
  }
  try {
    (void)c.language.format_combined_query(LogicalConnective::NOT, {"a", "b"});
    ADD_FAILURE();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "NOT queries must have exactly one sub-query.");
  }
  // An empty AND has nothing to combine and must throw; the check accepts any exception derived
  // from Error.
  EXPECT_THROW((void)c.language.format_combined_query(LogicalConnective::AND, {}), Error);
}

// Counting starts at 1, so numbers(3) holds 1, 2, 3 and the expected texts can be read off
// directly.
std::vector<Value> numbers(int n, int repeat = 1) {
  std::vector<Value> out;
  for (int r = 0; r < repeat; ++r) {
    for (int i = 1; i <= n; ++i) out.emplace_back(i);
  }
  return out;
}

TEST_F(QueryFormatting, ListFormatCutsValuesIntoChunks) {
  ConstantLanguage c;
  QueryLanguage grouped = c.language;
  // The list format is copied along with the language, so this change and the smaller list_max
  // below leave c.language as it was.
  grouped.list_query_format->format_type = FormatType::GroupedOrs;
  QueryLanguage chunked = c.language;
  chunked.list_query_format->list_max = 10;
  struct Case {
    const QueryLanguage* language;
    std::vector<Value> values;
    std::vector<std::string> expected;
  };
  // Duplicates go before the cut, so 4, 4 gives one condition. 25 values with list_max 10 split
  // into 10, 10 and 5. With no values, the in-list form still writes one condition, x in (), while
  // grouped ORs return no conditions at all.
  const Case cases[] = {
      {&c.language, {}, {"x in ()"}},
      {&c.language, {Value(1), Value(1), Value(2)}, {"x in (1,2)"}},
      {&chunked, numbers(25), {"x in (1,2,3,4,5,6,7,8,9,10)", "x in (11,12,13,14,15,16,17,18,19,20)",
                               "x in (21,22,23,24,25)"}},
      {&grouped, {}, {}},
      {&grouped, {Value(4), Value(4)}, {"x eq 4"}},
      {&grouped, numbers(5), {"x eq 1 or x eq 2", "x eq 3 or x eq 4", "x eq 5"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.values.size());
    EXPECT_EQ(k.language->list_query_format->format(&c.table, Value::list(k.values), *k.language, "x"), k.expected);
  }
  // 250 values, list_max 100: chunks of 100, 100 and 50.
  const auto big = c.language.list_query_format->format(&c.table, Value::list(numbers(250)), c.language, "x");
  // Stops the test on a wrong count, because big[2] below would otherwise read past the end.
  ASSERT_EQ(big.size(), 3u);
  // Fifty items are joined by 49 commas, so the last chunk holds exactly the remainder.
  EXPECT_EQ(std::count(big[2].begin(), big[2].end(), ','), 49);
  struct Failure {
    const char* field;
    bool typed;
    const char* message;
  };
  // Both failures are expected with an empty value list, so the field name and format type are
  // checked even when there is nothing to write.
  for (const Failure& f : {Failure{"", true, "Field name must be provided."},
                           Failure{"x", false, "No list query format type is specified."}}) {
    // Each round works on its own copy, so resetting format_type does not carry over to the shared
    // language.
    ListQueryFormat list = *c.language.list_query_format;
    if (!f.typed) list.format_type.reset();
    try {
      (void)list.format(&c.table, Value::list(), c.language, f.field);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), f.message);
    }
  }
}

}  // namespace
}  // namespace vx::filter
