/*
 * Checks the parts that field mappings share: the labels and names of their actions, conversion of
 * a value to the target type, the effect of on_error on both the response and the record's report,
 * and the handling of default values. Conversion and error tests call the methods directly on a
 * bare mapping from mapping_to, while tests of the stored form read JSON and write it back. Most
 * cases sit in tables that print the case's name or input on failure.
 */
#include <gtest/gtest.h>

#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/projects/steps/field_mappings/actions.hpp"
#include "backend/projects/steps/field_mappings/formula.hpp"
#include "backend/projects/steps/field_mappings/simple.hpp"
#include "backend/projects/steps/field_mappings/mapping_fixtures.hpp"

namespace vx::projects {
namespace {

using test::make_record;
using test::read_as;
using test::string_table;

// ---- actions ---------------------------------------------------------------------

TEST(FieldMappingActions, LabelsInDeclarationOrder) {
  // Vectors are compared element by element, so reordering the enum members fails this test just
  // as rewording a label does.
  EXPECT_EQ(action_labels<NoMatchAction>(),
            (std::vector<std::string>{"Set null value", "Set default", "Use source value", "Don't assign any value",
                                      "Skip this record", "Skip this record and log an error"}));
  EXPECT_EQ(action_labels<MultiMatchAction>(),
            (std::vector<std::string>{"Use the first match", "Set null value", "Set default",
                                      "Create a list of matches", "Don't assign any value",
                                      "Skip migrating this record", "Skip migrating this record and log an error"}));
  EXPECT_EQ(action_labels<OnErrorAction>(),
            (std::vector<std::string>{"Log the error for this record", "Set null value", "Set default",
                                      "Don't assign any value", "Skip this record"}));
  // Like-named members keep their own labels.
  EXPECT_EQ(action_label(MultiMatchAction::SKIP), "Skip migrating this record");
  // NoMatchAction and MultiMatchAction both have a SKIP member with different wording, so a label
  // has to be looked up by enum type as well as by member name.
  EXPECT_EQ(action_label(NoMatchAction::SKIP), "Skip this record");
  // action_name gives the member's spelling, not its label; HandleErrorFollowsOnError uses it to
  // name the failing case.
  EXPECT_EQ(action_name(OnErrorAction::SET_DEFAULT), "SET_DEFAULT");
}

TEST(FieldMappingActions, OnErrorLoadReadsNamesInAnyCase) {
  // Upper and lower case may be mixed freely, but the underscore belongs to the name: "Set_None"
  // is accepted, while "Set default" with a space is refused below.
  const std::vector<std::pair<std::string, OnErrorAction>> cases = {
      {"skip", OnErrorAction::SKIP},          {"Skip", OnErrorAction::SKIP},
      {"SKIP", OnErrorAction::SKIP},          {"set_default", OnErrorAction::SET_DEFAULT},
      {"ignore", OnErrorAction::IGNORE},      {"error", OnErrorAction::ERROR},
      {"Set_None", OnErrorAction::SET_NONE},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(on_error_action_load(text), expected) << text;
  // Labels are not names; there is no fallback member.
  for (const char* bad : {"Don't assign any value", "Set default", "use_source", ""})
    EXPECT_THROW((void)on_error_action_load(bad), KeyError) << bad;
  // Looks at the error's text. A call that did not throw would pass through here unnoticed, but
  // the loop above has already required a KeyError for this same input.
  try {
    (void)on_error_action_load("Don't assign any value");
  } catch (const KeyError& e) {
    // The key appears in upper case because the text is upper-cased before the lookup. It is
    // quoted as Python's repr would do it: double quotes, since the text contains an apostrophe.
    EXPECT_EQ(std::string(e.what()), "\"DON'T ASSIGN ANY VALUE\"");
  }
}

TEST(FieldMappingActions, StoredAsLabels) {
  // Stored mappings carry labels whereas on_error_action_load takes names, so the two spellings
  // are not interchangeable. "Set default" reads as SET_DEFAULT and is written back as "Set
  // default".
  auto m = read_as<FormulaMapping>(
      R"({"type_name": "Formula", "target_field": "t", "on_error": "Set default", "expression": "1"})");
  EXPECT_EQ(m->on_error, OnErrorAction::SET_DEFAULT);
  const Value written = write_field_mapping(*m);
  EXPECT_EQ(written.as_map().at(Value("on_error")), Value("Set default"));
  // A name is not a label.
  EXPECT_THROW((void)test::read_mapping(
                   R"({"type_name": "Formula", "target_field": "t", "on_error": "SET_DEFAULT"})"),
               model::ModelValidationError);
}

// ---- coercion ------------------------------------------------------------------------

std::shared_ptr<SimpleMapping> mapping_to(const DataType* type) {
  // Fields are set by hand, without going through JSON. A null `type` stands for a mapping with no
  // target type, whose values pass through coercion unchanged.
  auto m = std::make_shared<SimpleMapping>();
  m->target_field = "t";
  m->target_data_type = type;
  return m;
}

// Conversion does not fail on unsuitable input: it hands the value back as it came, as with "abc"
// for an integer. Callers therefore cannot assume that the result has the target type.
TEST(FieldMappingBase, CoerceToTarget) {
  struct Case {
    const char* name;
    const DataType* type;
    Value input;
    Value expected;
  };
  // Kept in a variable of its own because the last check compares the result's address with this
  // very list.
  const Value list = Value::list({Value(1)});
  // Empty text depends on the target: null for an integer, still "" for a string. Numeric text can
  // also become a date-time: 1700000000 seconds is 19675 whole days plus 80000 seconds, which
  // gives 14 November 2023 at 22:13:20. The number 5 for a date stays 5.
  const std::vector<Case> cases = {
      {"null stays null", &DataTypes::Integer(), Value(), Value()},
      {"no target type", nullptr, Value("abc"), Value("abc")},
      {"integer for integer", &DataTypes::Integer(), Value(5), Value(5)},
      {"text to integer", &DataTypes::Integer(), Value("42"), Value(42)},
      {"integer to text", &DataTypes::String(), Value(42), Value("42")},
      {"text to date", &DataTypes::Date(), Value("2024-03-01"), Value(Date{2024, 3, 1})},
      {"date to date-time at midnight", &DataTypes::DateTime(), Value(Date{2024, 3, 1}),
       Value(DateTime{Date{2024, 3, 1}, 0, 0, 0, 0, std::nullopt})},
      {"unconvertible text kept", &DataTypes::Integer(), Value("abc"), Value("abc")},
      {"empty text to integer is null", &DataTypes::Integer(), Value(""), Value()},
      {"empty text stays text", &DataTypes::String(), Value(""), Value("")},
      {"text to decimal", &DataTypes::Numeric(), Value("1.50"), Value(Decimal::parse("1.50"))},
      {"other keeps any value", &DataTypes::Other(), Value(7), Value(7)},
      // Only what names a whole date becomes a date: a month or a weekday
      // alone, a day without a year or a time of day would take the missing
      // parts from the day of the run, so it is kept as it is.
      {"whole date with a month name to date", &DataTypes::Date(), Value("5 January 2024"), Value(Date{2024, 1, 5})},
      {"whole date and time to date-time", &DataTypes::DateTime(), Value("Monday, 5 February 2024 10:30"),
       Value(DateTime{Date{2024, 2, 5}, 10, 30, 0, 0, std::nullopt})},
      {"month name kept", &DataTypes::Date(), Value("January"), Value("January")},
      {"month and year kept", &DataTypes::Date(), Value("January 2024"), Value("January 2024")},
      {"weekday kept", &DataTypes::DateTime(), Value("Monday"), Value("Monday")},
      {"day and month kept", &DataTypes::DateTime(), Value("5 March"), Value("5 March")},
      {"time of day kept", &DataTypes::DateTime(), Value("10:30"), Value("10:30")},
      {"hour kept", &DataTypes::Date(), Value("5 PM"), Value("5 PM")},
      {"time value kept", &DataTypes::DateTime(), Value(Time{10, 30, 0, 0, std::nullopt}),
       Value(Time{10, 30, 0, 0, std::nullopt})},
      {"small number kept", &DataTypes::Date(), Value(5), Value(5)},
      {"seconds since 1970 to date-time", &DataTypes::DateTime(), Value("1700000000"),
       Value(DateTime{Date{2023, 11, 14}, 22, 13, 20, 0, std::nullopt})},
  };
  for (const auto& c : cases) {
    const Value out = mapping_to(c.type)->coerce_to_target(c.input);
    EXPECT_EQ(out, c.expected) << c.name;
    // The kind is checked separately so that a result of another kind fails even if the equality
    // operator treats the two values as equal, such as an integer and a decimal.
    EXPECT_EQ(out.kind(), c.expected.kind()) << c.name;
  }
  // A value of the right class comes back as the very same value.
  const Value same = mapping_to(&DataTypes::List())->coerce_to_target(list);
  // Equal contents would not be enough here: matching addresses show that the list was shared
  // rather than copied, so large values cost nothing to pass through.
  EXPECT_EQ(&same.as_list(), &list.as_list());
}

// ---- handle_error ------------------------------------------------------------------

TEST(FieldMappingBase, HandleErrorFollowsOnError) {
  // Expected outcome of one action: the first four fields after `action` describe the response,
  // and `status` is what the record's report should hold, with nullopt when the action leaves it
  // unset.
  struct Case {
    OnErrorAction action;
    Value value;
    bool ignore, skip, error;
    std::optional<RecordStatus> status;
  };
  // SET_NONE and IGNORE both answer null, and just the `ignore` flag tells "assign null" from
  // "assign nothing". No row sets more than one flag, and a status appears just for SKIP and
  // ERROR, the two that touch the record.
  const std::vector<Case> cases = {
      {OnErrorAction::SET_NONE, Value(), false, false, false, std::nullopt},
      {OnErrorAction::IGNORE, Value(), true, false, false, std::nullopt},
      {OnErrorAction::SKIP, Value(), false, true, false, RecordStatus::SKIPPED},
      {OnErrorAction::ERROR, Value(), false, false, true, RecordStatus::ERROR},
      {OnErrorAction::SET_DEFAULT, Value(9), false, false, false, std::nullopt},
  };
  auto table = string_table("T", {"id"});
  for (const auto& c : cases) {
    auto m = mapping_to(nullptr);
    m->on_error = c.action;
    // The default is set for every action, so the null expected from the other four also shows
    // that they do not pick it up.
    m->default_value = Value(9);
    // Each case needs its own record, because handle_error writes to the record's report and an
    // earlier status or message would spoil the next comparison.
    auto record = make_record(table, {{"id", Value("1")}});
    const auto r = m->handle_error(*record, "it failed", nullptr);
    const std::string name(action_name(c.action));
    EXPECT_EQ(r->value, c.value) << name;
    EXPECT_EQ(r->ignore, c.ignore) << name;
    EXPECT_EQ(r->skip, c.skip) << name;
    EXPECT_EQ(r->error, c.error) << name;
    // The response carries the message whatever the action, including those that leave the report
    // alone.
    EXPECT_EQ(r->message, "it failed") << name;
    EXPECT_TRUE(r->debug_details.is_none()) << name;
    EXPECT_EQ(record->record_report().status, c.status) << name;
    const auto& report = record->record_report();
    // The text goes to one list at most: to `errors` for ERROR, to `messages` for SKIP. For the
    // other actions both lists have to stay empty.
    EXPECT_EQ(report.errors, c.error ? std::vector<std::string>{"it failed"} : std::vector<std::string>{}) << name;
    EXPECT_EQ(report.messages, c.skip ? std::vector<std::string>{"it failed"} : std::vector<std::string>{}) << name;
  }
}

TEST(FieldMappingBase, HandleErrorEdgeCases) {
  auto table = string_table("T", {"id"});
  // SET_DEFAULT without a default answers null with the message.
  auto m = mapping_to(nullptr);
  // default_value is not assigned, so it keeps its initial null and the action gives the same
  // value as SET_NONE would.
  m->on_error = OnErrorAction::SET_DEFAULT;
  auto record = make_record(table, {{"id", Value("1")}});
  auto r = m->handle_error(*record, "boom", nullptr);
  EXPECT_TRUE(r->value.is_none());
  EXPECT_EQ(r->message, "boom");
  // SKIP on a record already in error: still in error, message added to messages.
  m->on_error = OnErrorAction::SKIP;
  // Puts the record in error before the skip. The record is the one already used above, so the
  // steps of this test depend on their order.
  record->record_report().error("earlier");
  r = m->handle_error(*record, "later", nullptr);
  EXPECT_TRUE(r->skip);
  // A skip must not lower ERROR to SKIPPED, or the earlier failure would vanish from the record's
  // status. The response still asks for the skip.
  EXPECT_EQ(record->record_report().status, RecordStatus::ERROR);
  // The exact match also shows that "boom" from the SET_DEFAULT call never reached the report.
  EXPECT_EQ(record->record_report().messages, std::vector<std::string>{"later"});
  EXPECT_EQ(record->record_report().errors, std::vector<std::string>{"earlier"});
}

// ---- default value -------------------------------------------------------------------

TEST(FieldMappingBase, DefaultValueDecodedAndEncodedThroughTheTargetType) {
  // Match keeps the base's construction step; Simple and Formula replace it.
  auto decoded = test::read_mapping(
      R"({"type_name": "Match", "target_field": "t", "target_data_type": {"name": "integer"}, "default_value": "7"})");
  // The text "7" has become the integer 7 by the time reading ends, so later users of the default
  // need not convert it.
  EXPECT_EQ(decoded->default_value, Value(7));
  EXPECT_TRUE(decoded->default_value.is_int());
  // Writing gives the integer and not the original text, so reading and saving a mapping can
  // change how its default is stored.
  EXPECT_EQ(write_field_mapping(*decoded).as_map().at(Value("default_value")), Value(7));

  // With no target type there is nothing to decode by, so the text stays text in both directions.
  auto untyped = test::read_mapping(R"({"type_name": "Match", "target_field": "t", "default_value": "7"})");
  EXPECT_EQ(untyped->default_value, Value("7"));
  EXPECT_EQ(write_field_mapping(*untyped).as_map().at(Value("default_value")), Value("7"));

  auto formula = test::read_mapping(
      R"({"type_name": "Formula", "target_field": "t", "target_data_type": {"name": "integer"}, "default_value": "7"})");
  // The same target type and default as in the first case, yet a Formula mapping keeps the text.
  // Code that uses default_value cannot rely on its having the target type for every kind of
  // mapping.
  EXPECT_EQ(formula->default_value, Value("7"));

  // A default the target type cannot decode fails construction.
  EXPECT_THROW((void)test::read_mapping(
                   R"({"type_name": "Match", "target_field": "t", "target_data_type": {"name": "integer"}, "default_value": "x7"})"),
               model::ModelValidationError);
}

// The comparison is on text, so it fixes the order of the keys as well as their values. Fields the
// test leaves unset are still written, as false or null, and not dropped.
TEST(FieldMappingBase, ResponseJsonForm) {
  FieldMappingResponse r;
  r.value = Value(3);
  r.skip = true;
  r.message = "m";
  EXPECT_EQ(test::dump(model::to_value(r)),
            R"({"value": 3, "ignore": false, "skip": true, "error": false, "message": "m", "debug_details": null})");
}

}  // namespace
}  // namespace vx::projects
