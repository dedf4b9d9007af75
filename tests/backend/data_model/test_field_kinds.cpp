/*
 * Checks field kinds from the native type name to the database column. A type name is normalised
 * and matched against the kinds in a fixed order, which yields a kind that makes the field. The
 * field then takes its flags from metadata, encodes and decodes its default as text, makes its
 * column, and goes to JSON and back. Choice fields get extra tests, since their column, default
 * check and value lookup depend on their values. The tests are mostly tables of inputs and
 * expected results, and refusals are checked by exception type and often by message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/decimal.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/invalid_value.hpp"

namespace vx {
namespace {

// ---- native type names ------------------------------------------------------

struct TypeCase {
  // The name as a connection reports it, with its case, blanks and punctuation.
  const char* native;
  const char* kind;  // nullptr: refused
};

// The registry's answer for native type names, as connections report them.
const TypeCase kFetchByType[] = {
    {"VARCHAR", "String"},
    {"string", "String"},
    {"id", "String"},
    {"uuid", "String"},
    {"phone_number", "String"},
    {"Phone Number", "String"},
    {"e-mail", "String"},
    {"workemail", "String"},
    {"bit", "Boolean"},
    {"Yes/No", "Boolean"},
    {"bitflag", "Boolean"},
    {"bitmap", "Boolean"},
    {"timestamp", "DateTime"},
    {"TIMESTAMP WITH TIME ZONE", "DateTime"},
    {"datetime", "DateTime"},
    {"datetime2", "DateTime"},
    {"DATETIME2", "DateTime"},
    {"smalldatetime", "DateTime"},
    {"datetimeoffset", "DateTime"},
    {"interval", "Duration"},
    {"INTERVAL", "Duration"},
    {"INTERVAL DAY TO SECOND", "Duration"},
    {"timespan", "Duration"},
    {"duration", "Duration"},
    {"bigint", "Integer"},
    {"tinyint", "Integer"},
    {"tinyint(1)", "Integer"},
    {"int", "Integer"},
    {"INTEGER", "Integer"},
    {"int4", "Integer"},
    {"point", "Integer"},
    {"integerlist", "Integer"},
    {"decimal(10,2)", "Numeric"},
    {"float", "Numeric"},
    {"date", "Date"},
    {"time", "Time"},
    {"timetz", "Time"},
    {"foreign key", "Reference"},
    {"Foreign_Key", "Reference"},
    {"href", "Reference"},
    {"Picklist", "List"},
    {"choicelist", "List"},
    {"pricelist", "List"},
    {"array", "List"},
    {"enum", "Choice"},
    {"multi-select", "Choice"},
    {"money", "Currency"},
    {"Other", "Other"},
    {"other", "Other"},
    {"VARCHAR(255)", nullptr},
    {"character varying", nullptr},
    {"longtext", nullptr},
    {"json", nullptr},
    {"file", nullptr},
    {"", nullptr},
    {"others", nullptr},
};

// Several kinds accept the same word, so the order in which they are tried decides. "interval" and
// "point" both contain "int", yet the first has to become Duration while the second ends up as
// Integer. "timestamp" would satisfy Time as well, but must come out as DateTime. Adding a kind or
// a word can therefore move names that matched before, and this table is where that shows.
TEST(FieldTypes, FetchByTypeFollowsTheMatchingOrder) {
  for (const auto& c : kFetchByType) {
    SCOPED_TRACE(c.native);
    if (c.kind) {
      EXPECT_EQ(FieldTypes::fetch_by_type(c.native).type_name, c.kind);
      continue;
    }
    try {
      (void)FieldTypes::fetch_by_type(c.native);
      // ADD_FAILURE notes the problem and lets the loop go on to the remaining names; FAIL would
      // end the test here.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), "Invalid field type '" + FieldTypes::normalise_type_name(c.native) + "'.");
    }
  }
}

TEST(FieldTypes, RefusalNamesTheNormalisedWord) {
  try {
    (void)FieldTypes::fetch_by_type("VARCHAR(255)");
    FAIL();
  } catch (const ValueError& e) {
    // Lowercasing and dropping the brackets turns VARCHAR(255) into varchar255. The digits stay,
    // so the word is no longer "varchar" and is refused.
    EXPECT_STREQ(e.what(), "Invalid field type 'varchar255'.");
  }
  try {
    (void)FieldTypes::fetch_by_type("");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid field type ''.");
  }
  EXPECT_EQ(FieldTypes::normalise_type_name("timestamp with time zone"), "timestampwithtimezone");
  // Letters outside ASCII are kept and lowercased, so Ø becomes ø, while the blank and the
  // brackets go.
  EXPECT_EQ(FieldTypes::normalise_type_name("Größe (Ø)"), "größeø");
}

struct WordCase {
  FieldKindId kind;
  const char* word;
  // Whether the kind takes the word when asked directly, with no other kind tried before it.
  bool accepted;
};

// Each kind's own test of a normalised word, independent of the others.
const WordCase kWords[] = {
    {FieldKindId::String, "id", true},           {FieldKindId::String, "uuid", true},
    {FieldKindId::String, "userid", false},      {FieldKindId::String, "varchar255", false},
    {FieldKindId::String, "phonenumber", true},  {FieldKindId::String, "mobilephone", true},
    {FieldKindId::String, "emailaddress", true}, {FieldKindId::Boolean, "bit", true},
    {FieldKindId::Boolean, "yesno", true},       {FieldKindId::Boolean, "bitflag", true},
    {FieldKindId::Integer, "bigint", true},      {FieldKindId::Integer, "smallint", true},
    {FieldKindId::Integer, "interval", true},    {FieldKindId::Integer, "point", true},
    {FieldKindId::Date, "date", true},           {FieldKindId::Date, "datetime", false},
    {FieldKindId::Time, "time", true},           {FieldKindId::Time, "timestamp", true},
    {FieldKindId::Time, "timestamptz", true},    {FieldKindId::Time, "datetime", false},
    {FieldKindId::DateTime, "datetime", true},   {FieldKindId::DateTime, "timestamp", true},
    {FieldKindId::DateTime, "smalldatetime", true},
    {FieldKindId::Duration, "interval", true},   {FieldKindId::Reference, "href", true},
    {FieldKindId::Other, "other", true},         {FieldKindId::Other, "others", false},
    {FieldKindId::Other, "Other", false},
};

TEST(FieldKinds, EachKindTestsItsOwnWords) {
  // Overlaps are expected here: Integer and Duration both take "interval", and Time and DateTime
  // both take "timestamp". The words have to be normalised already, since matches_type_name does
  // not do it: Other takes "other" but not "Other".
  for (const auto& c : kWords) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(FieldTypes::kind(c.kind).matches_type_name(c.word), c.accepted) << FieldTypes::kind(c.kind).type_name;
  }
}

TEST(FieldTypes, FetchByNameIgnoresCaseAndQuotesTheNameAsGiven) {
  EXPECT_EQ(FieldTypes::fetch_by_name("string").id, FieldKindId::String);
  EXPECT_EQ(FieldTypes::fetch_by_name("STRING").id, FieldKindId::String);
  EXPECT_EQ(FieldTypes::fetch_by_name("datetime").id, FieldKindId::DateTime);
  EXPECT_EQ(FieldTypes::fetch_by_name("list").id, FieldKindId::List);
  // Unlike fetch_by_type, this lookup drops no blanks, so "Date Time" does not find DateTime, and
  // the message repeats the name untouched.
  for (const char* bad : {"Date Time", "Text"}) {
    try {
      (void)FieldTypes::fetch_by_name(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), "Invalid field type name '" + std::string(bad) + "'.");
    }
  }
}

TEST(FieldTypes, NamesListTimeBeforeDateTime) {
  const std::vector<std::string> expected{"String", "Boolean", "Integer",   "Numeric", "Date",     "Time", "DateTime",
                                          "Duration", "Reference", "List", "Choice", "Currency", "Other"};
  EXPECT_EQ(FieldTypes::names(), expected);
  // The size is asserted before the next line reads index 5.
  ASSERT_EQ(FieldTypes::literal_values().size(), 13U);
  EXPECT_EQ(FieldTypes::literal_values()[5]->type_name, "Time");
}

// ---- construction from metadata -----------------------------------------------

TEST(LoadFromData, ChoosesTheKindCustomMapFirstThenRegistryThenString) {
  using Custom = std::map<std::string, FieldKindId, std::less<>>;
  // A null type_name leaves the metadata without a type name, which is a separate case from an
  // empty one. An absent custom map and an empty one are separate cases as well, with the same
  // outcome.
  struct Case {
    const char* type_name;
    std::optional<Custom> custom;
    const char* kind;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, "String"},
      {"", std::nullopt, "String"},
      {"INTEGER", std::nullopt, "Integer"},
      {"varchar(255)", std::nullopt, "String"},
      {"timestamp", std::nullopt, "DateTime"},
      {"Picklist", std::nullopt, "List"},
      {"Picklist", Custom{{"Picklist", FieldKindId::Choice}}, "Choice"},
      {"Status", Custom{{"Status", FieldKindId::Choice}}, "Choice"},
      {"status", Custom{{"Status", FieldKindId::Choice}}, "String"},
      {"bigint", Custom{{"Other", FieldKindId::Other}}, "Integer"},
      {"bigint", Custom{}, "Integer"},
  };
  // The custom map is searched first, by the exact name: Picklist gives Choice with the map and
  // List without it, and "status" misses the entry "Status". The registry comes next, and a name
  // it refuses, such as varchar(255), ends as String instead of an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_name ? c.type_name : "(none)");
    FieldData d;
    d.name = "f";
    // A null name is skipped, so field_type_name keeps the value it has in a new FieldData.
    if (c.type_name) d.field_type_name = c.type_name;
    d.custom_types = c.custom;
    auto f = load_field_from_data(d);
    EXPECT_EQ(f->type_name(), c.kind);
    EXPECT_FALSE(f->calculated);
    EXPECT_TRUE(f->default_value.is_none());
  }
}

// Two fields are loaded from one FieldData on purpose, to show that they share nothing that can
// change.
TEST(LoadFromData, TakesTheFlagsAndGivesEachFieldItsOwnContext) {
  FieldData d;
  d.name = "email";
  d.label = "E-mail";
  d.readable = false;
  d.is_primary_key = true;
  d.allow_conversion_to_choice_field = false;
  auto a = load_field_from_data(d);
  auto b = load_field_from_data(d);
  EXPECT_EQ(a->name, "email");
  EXPECT_EQ(a->label, "E-mail");
  EXPECT_FALSE(a->readable);
  // The flag was not set in the metadata, so it keeps its default of true.
  EXPECT_TRUE(a->creatable);
  EXPECT_TRUE(a->is_primary_key);
  EXPECT_FALSE(a->allow_conversion_to_choice_field);
  a->context.set(Value("k"), Value(1));
  // Were the context shared, the entry just added to the first field would appear here too.
  EXPECT_TRUE(b->context.empty());
  // With no type name in the metadata the field is a String, and its column is Text because no
  // length is set.
  EXPECT_EQ(a->create_db_field().type.kind, DbColumnType::Kind::Text);
}

// ---- default values as text ------------------------------------------------------

struct DefaultCase {
  FieldKindId kind;
  Value default_value;
  const char* encoded;
};

// Kinds write their defaults in one of two ways. String, Integer and List use JSON, so no default
// is "null" and text is quoted with non-ASCII letters escaped. Numeric, the date and time kinds
// and Duration use plain text, where no default is the empty string. A Decimal keeps its trailing
// zero, a duration is its total in seconds (5400.0), and 500 microseconds are padded to .000500.
// The offset of 3600 times 1,000,000 microseconds is one hour, written +01:00.
TEST(FieldDefaults, EncodeAsEachKindWritesThem) {
  const DefaultCase cases[] = {
      {FieldKindId::String, Value(), "null"},
      {FieldKindId::String, Value("abc"), "\"abc\""},
      {FieldKindId::String, Value("caf\xC3\xA9"), "\"caf\\u00e9\""},
      {FieldKindId::Integer, Value(5), "5"},
      {FieldKindId::List, Value::list({Value(1), Value(2)}), "[1, 2]"},
      {FieldKindId::Numeric, Value(), ""},
      {FieldKindId::Numeric, Value(Decimal::parse("1.50")), "1.50"},
      {FieldKindId::Numeric, Value(1.5), "1.5"},
      {FieldKindId::Date, Value(), ""},
      {FieldKindId::Date, Value(Date{2024, 3, 1}), "2024-03-01"},
      {FieldKindId::DateTime, Value(DateTime{Date{2024, 3, 1}, 10, 30, 0, 0, std::nullopt}), "2024-03-01T10:30:00"},
      {FieldKindId::DateTime, Value(DateTime{Date{2024, 3, 1}, 10, 30, 0, 500, UtcOffset{3600LL * 1000000}}),
       "2024-03-01T10:30:00.000500+01:00"},
      {FieldKindId::Time, Value(), ""},
      {FieldKindId::Time, Value(Time{12, 30, 5, 0, std::nullopt}), "12:30:05"},
      {FieldKindId::Duration, Value(), ""},
      {FieldKindId::Duration, Value(Duration{0, 5400, 0}), "5400.0"},
      {FieldKindId::Duration, Value(Duration{0, 0, 500000}), "0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    auto f = FieldTypes::kind(c.kind).make();
    f->default_value = c.default_value;
    EXPECT_EQ(f->encoded_default_value(), c.encoded);
  }
}

// The text would read as a valid date, but encoding does not parse it: the default has to hold the
// kind's own type already.
TEST(FieldDefaults, TemporalKindsRefuseADefaultOfAnotherType) {
  for (FieldKindId id : {FieldKindId::Date, FieldKindId::DateTime, FieldKindId::Time, FieldKindId::Duration}) {
    auto f = FieldTypes::kind(id).make();
    f->default_value = Value("2024-03-01");
    EXPECT_THROW((void)f->encoded_default_value(), AttributeError) << FieldTypes::kind(id).type_name;
  }
}

// The reverse of the encoding above: "null" or the empty text gives no value, depending on the
// kind. The readers accept more than the writers produce. A Date cuts the time off a full
// timestamp, and a duration may leave out the decimal point, as in "5400".
TEST(FieldDefaults, DecodeAsEachKindReadsThem) {
  struct Case {
    FieldKindId kind;
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {FieldKindId::String, "null", Value()},
      {FieldKindId::String, "\"abc\"", Value("abc")},
      {FieldKindId::Boolean, "true", Value(true)},
      {FieldKindId::Numeric, "", Value()},
      {FieldKindId::Numeric, "1.50", Value(Decimal::parse("1.50"))},
      {FieldKindId::Date, "", Value()},
      {FieldKindId::Date, "2024-03-01T10:30:00", Value(Date{2024, 3, 1})},
      {FieldKindId::Date, "2024-03-01", Value(Date{2024, 3, 1})},
      {FieldKindId::DateTime, "", Value()},
      {FieldKindId::DateTime, "2024-03-01T10:30:00", Value(DateTime{Date{2024, 3, 1}, 10, 30, 0, 0, std::nullopt})},
      {FieldKindId::DateTime, "2024-03-01T10:30:00+01:00",
       Value(DateTime{Date{2024, 3, 1}, 10, 30, 0, 0, UtcOffset{3600LL * 1000000}})},
      {FieldKindId::Time, "", Value()},
      {FieldKindId::Time, "12:30:05", Value(Time{12, 30, 5, 0, std::nullopt})},
      {FieldKindId::Duration, "", Value()},
      {FieldKindId::Duration, "5400", Value(Duration{0, 5400, 0})},
      {FieldKindId::Duration, "0.5", Value(Duration{0, 0, 500000})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FieldTypes::kind(c.kind).type_name) + " " + c.text);
    const Value got = FieldTypes::kind(c.kind).decoded_default_value(Value(c.text));
    // The kind is compared as well, so a value of another kind that merely compares equal does not
    // pass.
    EXPECT_EQ(got.kind(), c.expected.kind());
    EXPECT_TRUE(got == c.expected);
  }
  const Value list = FieldTypes::kind(FieldKindId::String).decoded_default_value(Value("[1, 2]"));
  // Asserted first, because as_list on the next line needs a list.
  ASSERT_TRUE(list.is_list());
  EXPECT_EQ(list.as_list().items.size(), 2U);
}

// Whatever reader a kind uses, bad text comes out as a ValueError, so callers need to catch one
// type. "25:00" has the right shape but an hour out of range.
TEST(FieldDefaults, DecodingPassesTheReadersErrorsOn) {
  EXPECT_THROW((void)FieldTypes::kind(FieldKindId::String).decoded_default_value(Value("not json")), ValueError);
  EXPECT_THROW((void)FieldTypes::kind(FieldKindId::Numeric).decoded_default_value(Value("abc")), ValueError);
  EXPECT_THROW((void)FieldTypes::kind(FieldKindId::Date).decoded_default_value(Value("no date here")), ValueError);
  EXPECT_THROW((void)FieldTypes::kind(FieldKindId::Time).decoded_default_value(Value("25:00")), ValueError);
  EXPECT_THROW((void)FieldTypes::kind(FieldKindId::Duration).decoded_default_value(Value("an hour")), ValueError);
}

// ---- database columns --------------------------------------------------------------

TEST(FieldColumns, EachKindMakesItsColumn) {
  using K = DbColumnType::Kind;
  struct Case {
    FieldKindId kind;
    // The column kind and its length. Reference, Choice and Currency have a fixed length when
    // nothing else is set; the others have none.
    DbColumnType type;
  };
  const Case cases[] = {
      {FieldKindId::String, {K::Text, std::nullopt}},      {FieldKindId::Boolean, {K::Boolean, std::nullopt}},
      {FieldKindId::Integer, {K::Integer, std::nullopt}},  {FieldKindId::Numeric, {K::Numeric, std::nullopt}},
      {FieldKindId::Date, {K::Date, std::nullopt}},        {FieldKindId::Time, {K::Time, std::nullopt}},
      {FieldKindId::DateTime, {K::DateTime, std::nullopt}}, {FieldKindId::Duration, {K::Interval, std::nullopt}},
      {FieldKindId::Reference, {K::String, 64}},           {FieldKindId::List, {K::Text, std::nullopt}},
      {FieldKindId::Choice, {K::String, 32}},              {FieldKindId::Currency, {K::String, 32}},
  };
  // Other is left out of the table because it makes no column; it is tested after the loop.
  for (const auto& c : cases) {
    auto f = FieldTypes::kind(c.kind).make();
    f->name = "col";
    // A single row sets the flag, so the check below sees both true and false carried over to the
    // column.
    f->is_primary_key = c.kind == FieldKindId::Integer;
    // The name and flags are set before post_init, and the column is asked for after it. Keep this
    // order: a field may prepare its column in post_init, as the string field test below shows.
    f->post_init();
    const DbColumn col = f->create_db_field();
    EXPECT_EQ(col.type, c.type) << FieldTypes::kind(c.kind).type_name << " " << col.type.to_string();
    EXPECT_EQ(col.name, "col");
    EXPECT_EQ(col.primary_key, c.kind == FieldKindId::Integer);
  }
  OtherField other;
  try {
    (void)other.create_db_field();
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Cannot create a database field for an 'other' field type.");
  }
}

// A string field holds its column type and renews it in set_max_length. The member max_length is a
// plain value next to it, so changing the length by assignment does not reach the column.
TEST(FieldColumns, StringColumnFollowsSetMaxLengthOnly) {
  StringField f;
  f.name = "s";
  f.post_init();
  EXPECT_EQ(f.create_db_field().type.to_string(), "Text");
  f.set_max_length(255);
  EXPECT_EQ(f.create_db_field().type.to_string(), "String(255)");
  // Zero is a length of its own and gives String(0); only nullopt takes the length away and goes
  // back to Text.
  f.set_max_length(0);
  EXPECT_EQ(f.create_db_field().type.to_string(), "String(0)");
  f.set_max_length(std::nullopt);
  EXPECT_EQ(f.create_db_field().type.to_string(), "Text");
  f.max_length = 10;  // assigned directly: the held column stays as it was
  EXPECT_EQ(f.create_db_field().type.to_string(), "Text");
  // The assigned 10 was written to the JSON, and a field read from there builds its column anew,
  // so here the length takes effect.
  auto read = Field::from_json(f.to_json());
  EXPECT_EQ(read->create_db_field().type.to_string(), "String(10)");
}

TEST(ChoiceField, ColumnFromValuesAndLength) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::int64_t> max_length;
    const char* column;
  };
  // A set length wins: two one-letter values with 10 give String(10). Otherwise values that are
  // all integer texts give Integer, and any other set gives a string as long as its longest value.
  // "+2" is not an integer text, so that row becomes String(2). Length is counted in characters,
  // so the accented word of five bytes gives String(3). With no values the length is 32. Digits of
  // other scripts count as digits, so the last row is Integer.
  const Case cases[] = {
      {{"1", "-2", "30"}, std::nullopt, "Integer"},
      {{"1", "+2"}, std::nullopt, "String(2)"},
      {{"1", "a"}, std::nullopt, "String(1)"},
      {{"a", "abcd"}, std::nullopt, "String(4)"},
      {{"\xC3\xA9t\xC3\xA9"}, std::nullopt, "String(3)"},
      {{}, std::nullopt, "String(32)"},
      {{"a", "b"}, 10, "String(10)"},
      {{"-"}, std::nullopt, "String(1)"},
      {{"\xD9\xA1\xD9\xA2", "3"}, std::nullopt, "Integer"},
  };
  for (const auto& c : cases) {
    // No post_init is called: a choice field works out its column from the current members when
    // asked, unlike the string field, which holds one.
    ChoiceField f;
    f.name = "c";
    f.values = c.values;
    f.max_length = c.max_length;
    EXPECT_EQ(f.create_db_field().type.to_string(), c.column);
  }
}

TEST(ChoiceField, IntegerStrings) {
  // An optional minus and then at least one digit, with nothing around it, so "-", " 5" and "+5"
  // fail. The third entry is a superscript two, which counts as a digit. The number 5 fails
  // because it is not a string.
  const std::pair<Value, bool> cases[] = {
      {Value("5"), true},   {Value("-12"), true}, {Value("\xC2\xB2"), true}, {Value("+5"), false},
      {Value("1.0"), false}, {Value(" 5"), false}, {Value(""), false},        {Value("-"), false},
      {Value(5), false},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(ChoiceField::is_integer_string(v), expected) << py_repr(v);
}

TEST(ChoiceField, ParseValueTakesValuesThenLabels) {
  ChoiceField f;
  f.values = {"1", "2", "3"};
  f.labels = std::vector<std::string>{"Low", "Medium", "High"};
  // "Medium" is the second label, so the second value, "2", is returned. Labels are matched with
  // case, and text that matches nothing is returned as given.
  EXPECT_EQ(f.parse_value("Medium"), "2");
  EXPECT_EQ(f.parse_value("2"), "2");
  EXPECT_EQ(f.parse_value("medium"), "medium");
  f.values = {"a", "b"};
  // "b" is the second value and also the first label; were labels searched first, it would turn
  // into "a". There is one label more than there are values, so "y" has no partner.
  f.labels = std::vector<std::string>{"b", "x", "y"};
  EXPECT_EQ(f.parse_value("b"), "b");   // a value wins over a label
  EXPECT_EQ(f.parse_value("y"), "y");   // a label without a value stays as given
  // An empty list of labels is allowed and simply matches nothing.
  f.labels = std::vector<std::string>{};
  EXPECT_EQ(f.parse_value("x"), "x");
}

TEST(ChoiceField, DefaultMustBeOneOfTheValues) {
  ChoiceField f;
  f.values = {"a", "b"};
  // Assigning a wrong default raises nothing yet; the check runs in post_init.
  f.default_value = Value("c");
  try {
    f.post_init();
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid default value 'c' for choice field.");
  }
  // No default is acceptable whatever the values are.
  f.default_value = Value();
  EXPECT_NO_THROW(f.post_init());
  f.values = {"1"};
  f.default_value = Value(1);  // compared without conversion
  EXPECT_THROW(f.post_init(), InvalidValueError);
  f.default_value = Value("a");
  // Writing does not check either: "a" is not among the values at this point, and to_json still
  // succeeds.
  Value stored = f.to_json();
  stored.as_map().set(Value("values"), Value::list({Value("a")}));
  // The stored default is "a", so reading works while the values include it and fails once they
  // are replaced by "b". Reading runs the same check as post_init.
  EXPECT_NO_THROW((void)Field::from_json(stored));
  stored.as_map().set(Value("values"), Value::list({Value("b")}));
  EXPECT_THROW((void)Field::from_json(stored), InvalidValueError);
}

// ---- JSON forms -------------------------------------------------------------------

TEST(FieldJson, WritesDeclaredOrderThenOwnFieldsAndReadsBackUnchanged) {
  ChoiceField f;
  f.name = "status";
  f.values = {"o", "c"};
  f.labels = std::vector<std::string>{"Open", "Closed"};
  f.default_value = Value("o");
  f.context.set(Value("api_object"), Value::map());
  const std::string text = json::dump(f.to_json());
  // The order is fixed: type_name, the members shared by all fields, and then the ones a choice
  // field adds. Unset members are written as null and not left out, and the default appears under
  // the key "default".
  EXPECT_EQ(text,
            "{\"type_name\": \"Choice\", \"name\": \"status\", \"label\": null, \"description\": null, \"default\": \"o\", "
            "\"required_on_create\": false, \"required_on_update\": false, \"readable\": true, \"creatable\": true, "
            "\"updatable\": true, \"queryable\": true, \"calculated\": false, \"is_primary_key\": false, "
            "\"is_display_field\": false, \"allow_conversion_to_choice_field\": true, \"context\": {\"api_object\": {}}, "
            "\"values\": [\"o\", \"c\"], \"labels\": [\"Open\", \"Closed\"], \"suggested_choices\": false, "
            "\"max_length\": null}");
  EXPECT_EQ(json::dump(Field::from_json(json::parse(text))->to_json()), text);
  // The same round trip for each registered kind, Other included, with its default settings. Two
  // texts are compared, so a member lost on reading or a changed order shows up.
  for (const FieldKind* k : FieldTypes::literal_values()) {
    auto field = k->make();
    // The name is needed, since a field stored without one cannot be read back.
    field->name = "x";
    field->post_init();
    const std::string once = json::dump(field->to_json());
    EXPECT_EQ(json::dump(Field::from_json(json::parse(once))->to_json()), once) << k->type_name;
  }
}

TEST(FieldJson, RefusesAMissingOrUnknownTypeName) {
  // The type name has to match exactly here, so "string" is refused although fetch_by_name takes
  // it. A missing name and a name that is not text are refused too.
  for (const char* input : {R"({"name": "x"})", R"({"type_name": "Text", "name": "x"})",
                            R"({"type_name": "string", "name": "x"})", R"({"type_name": "String"})",
                            R"({"type_name": "String", "name": 5})"}) {
    EXPECT_THROW((void)Field::from_json(json::parse(input)), ValueError) << input;
  }
  // An unknown key such as "x" is passed over without an error.
  auto f = Field::from_json(json::parse(R"({"type_name": "Reference", "name": "owner", "reference_to": "users", "x": 1})"));
  // The cast to a reference throws if the field is of another kind, which fails the test rather
  // than reading through a null pointer.
  EXPECT_EQ(dynamic_cast<ReferenceField&>(*f).reference_to, "users");
}

TEST(FieldSamples, EachKindHasItsSample) {
  // Samples with a fixed value are compared in full; for the numeric, date, datetime and price
  // samples just the kind is checked, so their value may change without breaking this test. The
  // duration sample is 3600 seconds, one hour.
  EXPECT_TRUE(FieldTypes::kind(FieldKindId::String).sample() == Value("string"));
  EXPECT_TRUE(FieldTypes::kind(FieldKindId::Boolean).sample() == Value(true));
  EXPECT_TRUE(FieldTypes::kind(FieldKindId::Numeric).sample().is_float());
  EXPECT_TRUE(FieldTypes::kind(FieldKindId::Time).sample() == Value(Time{12, 0, 0, 0, std::nullopt}));
  EXPECT_TRUE(FieldTypes::kind(FieldKindId::Duration).sample() == Value(Duration{0, 3600, 0}));
  EXPECT_TRUE(FieldTypes::kind(FieldKindId::Date).sample().is_date());
  EXPECT_TRUE(FieldTypes::kind(FieldKindId::DateTime).sample().is_datetime());
  EXPECT_EQ(FieldTypes::kind(FieldKindId::List).sample().as_list().items.size(), 2U);
  EXPECT_TRUE(FieldTypes::kind(FieldKindId::Currency).sample().is_price());
}

}  // namespace
}  // namespace vx
