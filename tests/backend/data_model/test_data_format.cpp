/*
 * Checks how values are written out for use in text: by enum options for null, boolean, string and
 * numeric values, by strftime patterns for dates and times, and by formulas for durations, lists
 * and prices. A DataFormatSet bundles these formats, is read from stored maps of an older or the
 * current form, and picks the format by the kind of value. Formulas need an engine, which is
 * process-wide state: FormulaEngine installs the real one and WithAnEngine an echo, and both take
 * it out again at the end. The test that expects a refusal relies on that removal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "backend/core/decimal.hpp"
#include "backend/core/json.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/data_type_testing.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/variables.hpp"

namespace {

using vx::Decimal;
using vx::Value;
using vx::ValueMap;
using vx::BooleanFormatOption;
using vx::CurrencyFormat;
using vx::DataFormatSet;
using vx::DateFormat;
using vx::DatetimeFormat;
using vx::DurationFormat;
using vx::FormatFormula;
using vx::FormatSetValidationError;
using vx::ListFormat;
using vx::NullFormatOption;
using vx::NumericFormatOption;
using vx::StringFormatOption;
using vx::TimeFormat;
using vx::format;
using vx::option_by_name;
using vx::option_by_value;
using vx::option_value;
using vx::testing::outcome;

Value dec(const char* s) { return Decimal::parse(s); }

// Format formulas are evaluated by the formula engine, as every formula is.
// The function library is built once per process: every test binary's
// tests load the same fixture folders.
struct FormulaEngine {
  // The fixture folders are set before the functions are installed, because the library is loaded
  // from them.
  FormulaEngine() {
    const std::filesystem::path fixtures = std::filesystem::path(VX_FIXTURES_DIR) / "formula_functions";
    vx::formula::configure_function_folders(fixtures / "otb", fixtures / "custom");
    vx::formula::install_formula_expressions();
    vx::formula::install_formula_functions();
  }
  // Undoes both installs. A factory left in place would let formulas run in later tests of the
  // same process, and the test that expects a RuntimeError without an engine would fail.
  ~FormulaEngine() {
    vx::formula::remove_formula_functions();
    vx::projects::install_expression_factory(nullptr);
  }
};

// GoogleTest builds a new fixture object for each test, so the member's constructor and destructor
// put the engine in before the test body and take it out after it, even when an assertion ends the
// body early.
class FormulaFormats : public ::testing::Test {
  FormulaEngine engine_;
};
// The amount is a Value and not a Decimal, so that cases can pass an integer, a float or no amount
// at all.
Value price(Value amount, std::optional<std::string> currency) {
  return std::make_shared<const vx::NormalisedPrice>(std::move(amount), std::nullopt, std::move(currency));
}

TEST(FormatOptions, NullBooleanString) {
  EXPECT_TRUE(format(NullFormatOption::Literal).is_none());
  EXPECT_EQ(vx::py_repr(format(NullFormatOption::EmptyString)), "''");
  struct BoolCase {
    BooleanFormatOption option;
    const char* t;
    const char* f;
  } bools[] = {{BooleanFormatOption::Literal, "True", "False"},
               {BooleanFormatOption::LowerCase, "'true'", "'false'"},
               {BooleanFormatOption::UpperCase, "'TRUE'", "'FALSE'"},
               {BooleanFormatOption::TitleCase, "'True'", "'False'"}};
  // The expected texts are reprs, which tell the boolean True of the Literal option from the
  // string 'True' of TitleCase.
  for (const auto& c : bools) {
    EXPECT_EQ(vx::py_repr(format(c.option, true)), c.t);
    EXPECT_EQ(vx::py_repr(format(c.option, false)), c.f);
  }
  // The kind is not checked: other values go through their text form.
  EXPECT_EQ(format(BooleanFormatOption::TitleCase, "yES").as_string(), "Yes");
  EXPECT_EQ(format(BooleanFormatOption::UpperCase, 5).as_string(), "5");
  struct StringCase {
    StringFormatOption option;
    const char* in;
    const char* out;
  } strings[] = {
      {StringFormatOption::InSingleQuotes, "a'b", "'a\\'b'"},
      {StringFormatOption::InDoubleQuotes, "a'b", "\"a'b\""},
      {StringFormatOption::InDoubleQuotes, "say \"hi\"", "\"say \\\"hi\\\"\""},
      // A backslash is escaped too, so a text ending in one cannot close the
      // literal early: \" becomes "\\\"" (six characters), not "\\"".
      {StringFormatOption::InDoubleQuotes, "\\\"", "\"\\\\\\\"\""},
      {StringFormatOption::InSingleQuotes, "C:\\", "'C:\\\\'"},
      {StringFormatOption::Unquoted, "", ""},
      {StringFormatOption::Unquoted, "a'b\\", "a'b\\"},
  };
  for (const auto& c : strings) EXPECT_EQ(format(c.option, c.in).as_string(), c.out) << c.in;
  // Unquoted hands a non-string back as it is, while the quoting options need a string to escape
  // and throw on a number.
  EXPECT_TRUE(format(StringFormatOption::Unquoted, 5) == Value(5));
  EXPECT_THROW((void)format(StringFormatOption::InSingleQuotes, 5), vx::TypeError);
}

TEST(FormatOptions, Numeric) {
  // Literal turns a Decimal into a float, so 1.50 becomes 1.5 and loses its trailing zero. The
  // text options below work from the Decimal itself and keep "1.50" and "1E+2" as written.
  Value lit = format(NumericFormatOption::Literal, dec("1.50"));
  EXPECT_TRUE(lit.is_float());
  EXPECT_EQ(lit.as_float(), 1.5);
  EXPECT_TRUE(format(NumericFormatOption::Literal, 7).is_int());
  EXPECT_TRUE(format(NumericFormatOption::Literal, 2.5) == Value(2.5));
  EXPECT_EQ(format(NumericFormatOption::UnquotedString, dec("1.50")).as_string(), "1.50");
  EXPECT_EQ(format(NumericFormatOption::UnquotedString, 2.0).as_string(), "2.0");
  // Floats follow Python's text form, which changes to an exponent at 1e16.
  EXPECT_EQ(format(NumericFormatOption::UnquotedString, 1e16).as_string(), "1e+16");
  EXPECT_EQ(format(NumericFormatOption::UnquotedString, dec("1E+2")).as_string(), "1E+2");
  EXPECT_EQ(format(NumericFormatOption::InSingleQuotes, 7).as_string(), "'7'");
  EXPECT_EQ(format(NumericFormatOption::InDoubleQuotes, -3).as_string(), "\"-3\"");
}

// An option has two spellings: its member name, such as TitleCase, and a value text made for
// display, such as "Single quotes". The two lookups are separate, so a value text given to
// option_by_name finds nothing, and just a few, such as Unquoted, are the same in both.
TEST(FormatOptions, NamesAndValueTexts) {
  EXPECT_EQ(option_value(NullFormatOption::Literal), "Literal 'null' value");
  EXPECT_EQ(option_by_name<BooleanFormatOption>("TitleCase"), BooleanFormatOption::TitleCase);
  // Two enums share the text "Single quotes", so the template argument decides which one is
  // searched.
  EXPECT_EQ(option_by_value<NumericFormatOption>("Single quotes"), NumericFormatOption::InSingleQuotes);
  EXPECT_EQ(option_by_value<StringFormatOption>("Single quotes"), StringFormatOption::InSingleQuotes);
  EXPECT_EQ(option_by_name<StringFormatOption>("Unquoted"), option_by_value<StringFormatOption>("Unquoted"));
  EXPECT_EQ(option_by_name<NullFormatOption>("Empty string"), std::nullopt);
}

TEST(StrftimeFormats, Render) {
  // The offset is in microseconds: 5,400,000,000 is 5400 seconds, or one and a half hours, hence
  // +0130 below. The 120 is microseconds too, and %f pads it to six digits as 000120.
  Value dt = vx::DateTime{{2024, 3, 5}, 9, 7, 3, 120, vx::UtcOffset{5400000000}};
  EXPECT_EQ(DatetimeFormat{{"%Y-%m-%d %H:%M:%S"}}.format(dt), "2024-03-05 09:07:03");
  // %j counts the days of the year: 31 for January, 29 for February in the leap year 2024, and 5
  // make 065.
  EXPECT_EQ(DatetimeFormat{{"%d/%m/%Y %H:%M %f %z %Z %a %j %%"}}.format(dt),
            "05/03/2024 09:07 000120 +0130 UTC+01:30 Tue 065 %");
  EXPECT_EQ(DateFormat{{"%d %B %Y"}}.format(vx::Date{2024, 3, 5}), "05 March 2024");
  EXPECT_EQ(TimeFormat{{"%H:%M"}}.format(vx::Time{23, 59, 0, 0, std::nullopt}), "23:59");
  EXPECT_EQ(DateFormat{{""}}.format(vx::Date{2024, 3, 5}), "");
  // A text is refused even though it reads like a date; the format does not parse its input.
  EXPECT_THROW((void)DateFormat{{"%Y"}}.format("2024-03-05"), vx::TypeError);
}

TEST_F(FormulaFormats, Duration) {
  struct Case {
    // The input in microseconds, then the text expected from the formulas for milliseconds,
    // seconds, minutes, hours and days.
    std::int64_t us;
    const char *ms, *s, *m, *h, *d;
  } cases[] = {
      {5400250000, "250", "5400", "90.0", "1.0", "0.0"},
      {93600000000, "0", "93600", "1560.0", "26.0", "1.0"},
      {-90000000, "0", "-90", "-2.0", "-1.0", "-1.0"},
      {-250000, "750", "0", "-1.0", "-1.0", "-1.0"},
      {0, "0", "0", "0.0", "0.0", "0.0"},
  };
  // Milliseconds are what is left after whole seconds, while the other units are totals: 5400.25
  // seconds give 250, 5400, 90.0 and 1.0. Below zero the units round differently. Minutes, hours
  // and days round down, so -90 seconds are -2.0 minutes. Seconds are cut toward zero, so -0.25
  // seconds give 0. Milliseconds come from the normalised duration, where -0.25 seconds is a
  // negative day plus a positive rest ending in .75, hence 750.
  for (const auto& c : cases) {
    Value d = vx::Duration::from_microseconds(c.us);
    auto with = [&](const char* formula) {
      DurationFormat f;
      f.format_formula = FormatFormula{formula};
      return f.format(d).as_string();
    };
    // A default DurationFormat uses the formula "seconds", so it has to match the seconds column.
    EXPECT_EQ(DurationFormat{}.format(d).as_string(), c.s);
    EXPECT_EQ(with("milliseconds"), c.ms);
    EXPECT_EQ(with("minutes"), c.m);
    EXPECT_EQ(with("hours"), c.h);
    EXPECT_EQ(with("days"), c.d);
  }
  // The result is the text "0" and not a number, even for an empty duration.
  EXPECT_TRUE(DurationFormat{}.format(vx::Duration{}) == Value("0"));
}

TEST_F(FormulaFormats, ListAndCurrency) {
  EXPECT_EQ(ListFormat{}.format(Value::list({"a", "b", "c"})).as_string(), "a,b,c");
  EXPECT_EQ(ListFormat{}.format(Value::list()).as_string(), "");
  EXPECT_EQ(ListFormat{}.format(Value::list({"x"})).as_string(), "x");
  // The default formula joins the items with commas, and join takes strings only, so a list
  // holding a number fails.
  EXPECT_THROW((void)ListFormat{}.format(Value::list({1})), vx::TypeError);

  struct Case {
    Value amount;
    const char* currency;
    // The texts expected for the variables amount, whole_part and decimal_part, and for the
    // default formula.
    const char *amount_text, *whole, *decimals, *result;
  } cases[] = {
      {dec("1234567.891"), "USD", "1234567.89", "1,234,567", "89", "USD 1234567.89"},
      {5, "EUR", "5.00", "5", "00", "EUR 5.00"},
      {dec("2.675"), "GBP", "2.68", "2", "68", "GBP 2.68"},
      {dec("9.999"), "USD", "10.00", "10", "00", "USD 10.00"},
      {dec("-0.5"), "USD", "-0.50", "-0", "50", "USD -0.50"},
      {dec("-1234.5"), "USD", "-1234.50", "-1,234", "50", "USD -1234.50"},
      {2.675, "USD", "2.67", "2", "67", "USD 2.67"},  // the float holds a little less than 2.675
  };
  // The amount is rounded to two places before it is split, so 9.999 carries over to 10 and 00
  // rather than 9 and 99. The whole part has thousands separators that amount lacks, and it keeps
  // the sign even at zero: -0.5 splits into -0 and 50, so joining the parts again does not lose
  // the minus.
  for (const auto& c : cases) {
    Value p = price(c.amount, std::string(c.currency));
    auto with = [&](const char* formula) {
      CurrencyFormat f;
      f.format_formula = FormatFormula{formula};
      // py_str turns the result into text whatever kind of value the formula gives.
      return vx::py_str(f.format(p));
    };
    EXPECT_EQ(with("amount"), c.amount_text);
    EXPECT_EQ(with("whole_part"), c.whole);
    EXPECT_EQ(with("decimal_part"), c.decimals);
    EXPECT_EQ(with("whole_part + '.' + decimal_part"), std::string(c.whole) + "." + c.decimals);
    EXPECT_EQ(CurrencyFormat{}.format(p).as_string(), c.result);
  }
  CurrencyFormat symbol;
  symbol.format_formula = FormatFormula{"currency_symbol + amount"};
  EXPECT_EQ(symbol.format(price(5, std::string("USD"))).as_string(), "$5.00");
  // Without an amount the formula is not evaluated at all.
  CurrencyFormat broken;
  broken.format_formula = FormatFormula{"no_such_name"};
  // Without an amount the currency code alone is the result, or the empty text when that is absent
  // too.
  EXPECT_EQ(broken.format(price(Value(), std::string("EUR"))).as_string(), "EUR");
  EXPECT_EQ(broken.format(price(Value(), std::nullopt)).as_string(), "");
  // With an amount the same formula is evaluated, and its unknown name is reported as a
  // ValueError.
  EXPECT_THROW((void)broken.format(price(5, std::string("EUR"))), vx::ValueError);
}

TEST_F(FormulaFormats, FreshDefaultFormulas) {
  DurationFormat a, b;
  EXPECT_NE(&a.format_formula, &b.format_formula);
  EXPECT_EQ(a.format_formula.expression_string, b.format_formula.expression_string);
  // The written form of a single format holds nothing but its formula, with the default text
  // spelled out in full.
  EXPECT_EQ(vx::json::dump(CurrencyFormat{}.to_json()),
            "{\"format_formula\": {\"expression_string\": \"currency_code + ' ' + amount\", \"validation_issues\": []}}");
}

// Stands in for the formula engine: answers with the formula's text and the
// variables it was given, so a test sees which evaluator ran and with what.
class EchoExpression final : public vx::projects::Expression {
 public:
  explicit EchoExpression(std::string text) : text_(std::move(text)) {}
  // The variable map is dereferenced without a check, so callers have to pass one; the record may
  // be null. Names are listed in the order the map yields them, which makes that order part of
  // what the tests compare.
  Value evaluate(const vx::Record* source_record, const ValueMap* variable_dict) override {
    std::string names;
    for (const auto& [k, _] : *variable_dict) names += " " + k.as_string();
    return "engine(" + text_ + ")" + (source_record == nullptr ? "" : " with a record") + ":" + names;
  }
  // The echo reports no used variables, whatever its text mentions.
  vx::projects::VariableSet uses_variables(const std::vector<vx::projects::VariablePtr>&) override { return {}; }

 private:
  std::string text_;
};

class WithAnEngine : public ::testing::Test {
 protected:
  // The factory is called with the text of a formula and gives back the expression to run, so the
  // formats under test reach the echo without knowing of it.
  void SetUp() override {
    vx::projects::install_expression_factory(
        [](const std::string& text) { return std::make_unique<EchoExpression>(text); });
  }
  // Leaves the process without an engine, as the tests that follow expect.
  void TearDown() override { vx::projects::install_expression_factory(nullptr); }
};

TEST_F(WithAnEngine, TheInstalledEngineEvaluatesEveryFormula) {
  // The echo shows the default list formula and a single variable named value; no record is passed
  // along.
  EXPECT_EQ(ListFormat{}.format(Value::list({"a"})).as_string(), "engine(','.join(value)): value");
  EXPECT_EQ(DurationFormat{}.format(vx::Duration{}).as_string(),
            "engine(seconds): value milliseconds seconds minutes hours days");
  CurrencyFormat currency;
  currency.format_formula = FormatFormula{"amount * 2"};
  // The engine's answer is the result as it stands: the format adds no code or rounding of its
  // own. A price formula sees five variables, and the raw value is not one of them.
  EXPECT_EQ(currency.format(price(5, std::string("EUR"))).as_string(),
            "engine(amount * 2): currency_code currency_symbol amount whole_part decimal_part");
}

// A plain TEST, with no fixture to install an engine. Both ways in are refused: through a format
// and by evaluating a formula directly.
TEST(FormulaFormatsWithoutAnEngine, EvaluatingIsRefused) {
  EXPECT_THROW((void)ListFormat{}.format(Value::list({"a"})), vx::RuntimeError);
  EXPECT_THROW((void)FormatFormula{"seconds"}.evaluate(ValueMap{{"seconds", "5"}}), vx::RuntimeError);
}

// The older stored form: options are given by member name, the date and time patterns are bare
// strings, and there is no id, no schema_version and no formula format. A new map is built on each
// call, so tests can change theirs freely.
ValueMap version0_map() {
  return ValueMap{{"name", "Legacy"},
                  {"null_format", "EmptyString"},
                  {"boolean_format", "LowerCase"},
                  {"string_format", "InSingleQuotes"},
                  {"numeric_format", "Literal"},
                  {"datetime_format", "%d/%m/%Y %H:%M"},
                  {"date_format", "%d/%m/%Y"},
                  {"time_format", "%H:%M"}};
}

TEST(DataFormatSet, ReadsTheOlderFormAndWritesTheCurrentOne) {
  ValueMap m = version0_map();
  DataFormatSet set = DataFormatSet::from_map(m);
  EXPECT_EQ(set.null_format, NullFormatOption::EmptyString);
  EXPECT_EQ(set.boolean_format, BooleanFormatOption::LowerCase);
  EXPECT_EQ(set.string_format, StringFormatOption::InSingleQuotes);
  EXPECT_EQ(set.numeric_format, NumericFormatOption::Literal);
  EXPECT_EQ(set.datetime_format.format_string, "%d/%m/%Y %H:%M");
  EXPECT_EQ(set.time_format.format_string, "%H:%M");
  // The older form has no duration format, so the default formula fills the gap.
  EXPECT_EQ(set.duration_format.format_formula.expression_string, "seconds");
  EXPECT_EQ(set.schema_version, 1);
  // The map has no id, so one is made: twelve lowercase hexadecimal digits.
  EXPECT_EQ(set.id.size(), 12u);
  EXPECT_EQ(set.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(set.str(), "Legacy");

  Value stored = set.to_json();
  // The current form writes options as their value texts, wraps the patterns in objects with their
  // own schema_version, and spells out the default formulas. The key order is part of the
  // comparison.
  EXPECT_EQ(vx::json::dump(stored),
            "{\"id\": \"" + set.id +
                "\", \"name\": \"Legacy\", \"null_format\": \"Empty string\", \"boolean_format\": \"Lowercase string "
                "(true/false)\", \"string_format\": \"Single quotes\", \"numeric_format\": \"Literal numeric value\", "
                "\"datetime_format\": {\"format_string\": \"%d/%m/%Y %H:%M\", \"schema_version\": 1}, "
                "\"date_format\": {\"format_string\": \"%d/%m/%Y\", \"schema_version\": 1}, \"time_format\": "
                "{\"format_string\": \"%H:%M\", \"schema_version\": 1}, \"duration_format\": {\"format_formula\": "
                "{\"expression_string\": \"seconds\", \"validation_issues\": []}}, \"list_format\": "
                "{\"format_formula\": {\"expression_string\": \"','.join(value)\", \"validation_issues\": []}}, "
                "\"currency_format\": {\"format_formula\": {\"expression_string\": \"currency_code + ' ' + "
                "amount\", \"validation_issues\": []}}, \"schema_version\": 1}");
  // Writing and reading again must change nothing, the id included; a new id at this point would
  // cut a stored set off from whatever refers to it.
  DataFormatSet again = DataFormatSet::load(vx::json::parse(vx::json::dump(stored)));
  EXPECT_EQ(vx::json::dump(again.to_json()), vx::json::dump(stored));

  ValueMap other = version0_map();
  // The id is not derived from the content: equal maps get different ids.
  EXPECT_NE(DataFormatSet::from_map(other).id, set.id);

  ValueMap empty_date = version0_map();
  empty_date.set("date_format", "");
  // An empty pattern is a setting in its own right and is not replaced by a default.
  EXPECT_EQ(DataFormatSet::from_map(empty_date).date_format.format_string, "");
}

TEST(DataFormatSet, LoadFallsBackAndFailures) {
  // Current value texts without schema_version are read as member names and fail.
  ValueMap current_texts{{"id", "abc"},
                         {"name", "x"},
                         {"null_format", "Empty string"},
                         {"boolean_format", "Literal boolean values"},
                         {"string_format", "Unquoted"},
                         {"numeric_format", "Literal numeric value"}};
  EXPECT_THROW((void)DataFormatSet::load(std::make_shared<ValueMap>(current_texts)), FormatSetValidationError);
  ValueMap no_id = current_texts;
  no_id.erase("id");
  // A missing id is noticed before the option texts are looked at: the same bad texts raise a
  // KeyError here and not the validation error above.
  EXPECT_THROW((void)DataFormatSet::load(std::make_shared<ValueMap>(no_id)), vx::KeyError);

  // With schema_version present nothing is upgraded; member names fail the
  // first reading and the fallback reader takes them, dropping the formulas.
  ValueMap with_version = version0_map();
  // load needs an id, unlike from_map, which makes one for a map that has none.
  with_version.set("id", "0123456789ab");
  with_version.set("schema_version", 0);
  ValueMap formula{{"format_formula", std::make_shared<ValueMap>(ValueMap{{"expression_string", "hours"}})}};
  // The formula "hours" is put in to show that the fallback reader drops it: the set comes back
  // with "seconds".
  with_version.set("duration_format", std::make_shared<ValueMap>(formula));
  DataFormatSet fallback = DataFormatSet::load(std::make_shared<ValueMap>(with_version));
  EXPECT_EQ(fallback.id, "0123456789ab");
  EXPECT_EQ(fallback.null_format, NullFormatOption::EmptyString);
  EXPECT_EQ(fallback.date_format.format_string, "%d/%m/%Y");
  EXPECT_EQ(fallback.duration_format.format_formula.expression_string, "seconds");
  // The stored 0 is not kept; the set that was read carries the current version.
  EXPECT_EQ(fallback.schema_version, 1);

  ValueMap missing_name = version0_map();
  missing_name.erase("name");
  try {
    (void)DataFormatSet::from_map(missing_name);
    ADD_FAILURE();
  } catch (const FormatSetValidationError& e) {
    // The message names the absent field on one line and the reason, indented, on the next.
    EXPECT_NE(std::string(e.what()).find("name\n  Field required"), std::string::npos) << e.what();
  }
  EXPECT_THROW((void)DataFormatSet::load(Value::list()), vx::TypeError);
}

TEST(DataFormatSet, FormatValueDispatch) {
  // Lists, durations and prices in the table go through formulas, so this plain TEST needs an
  // engine of its own that lives until the end of the body.
  FormulaEngine engine;
  ValueMap m = version0_map();
  DataFormatSet set = DataFormatSet::from_map(m);
  // Wraps a value in a Variable, to check that format_value looks inside and formats the value
  // held there. The value is assigned after make, so it does not pass through the declared type
  // "other".
  auto var = [](Value v) {
    vx::projects::VariableInit init;
    init.name = "v";
    init.data_type = vx::projects::variable_type("other");
    auto x = vx::projects::Variable::make(std::move(init));
    x->value = std::move(v);
    return Value(std::static_pointer_cast<vx::ObjectBase>(x));
  };
  struct Case {
    Value in;
    const char* expected;
  } cases[] = {
      {Value(), "''"},
      {true, "'true'"},
      {1, "1"},
      {dec("1.50"), "1.5"},
      {"it's", "\"'it\\\\'s'\""},
      {vx::DateTime{{2024, 3, 5}, 9, 7, 0, 0, std::nullopt}, "'05/03/2024 09:07'"},
      {vx::Date{2024, 3, 5}, "'05/03/2024'"},
      {vx::Time{9, 7, 0, 0, std::nullopt}, "'09:07'"},
      {Value::list({"a", "b"}), "'a,b'"},
      {vx::Duration::from_microseconds(90000000), "'90'"},
      {price(dec("2.5"), std::string("USD")), "'USD 2.50'"},
      {var(Value()), "''"},
      {var(Value::list({"x"})), "'x'"},
      {Value::list({1, 2}, vx::SeqKind::Tuple), "(1, 2)"},
  };
  // The expected texts are reprs, so quotes tell strings from other values. With the Literal
  // option 1.50 becomes the float 1.5. "it's" is first quoted and escaped to 'it\'s', and the repr
  // then adds double quotes and doubles the backslash. true is treated as a boolean and not as a
  // number, and a variable holding nothing gives the same empty string as a bare null. A tuple has
  // no format and comes back unchanged, unlike a list.
  for (const auto& c : cases) EXPECT_EQ(vx::py_repr(set.format_value(c.in)), c.expected) << vx::py_repr(c.in);
  Value m2 = Value::map();
  // A map has no format either: the very same map comes back, not a copy.
  EXPECT_EQ(set.format_value(m2).map_ptr(), m2.map_ptr());
}

}  // namespace
