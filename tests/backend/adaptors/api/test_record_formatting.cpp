// Records as the write endpoints send them, and the batch size the
// multiple-record endpoints learn from response times.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {
namespace {

// Fields: name, email, age (in this order).
std::shared_ptr<Table> people() {
  // The table's name is quoted in the error for an unknown field, and "email" is the field that
  // the fixture's scheme row matches.
  return Table::from_json(json::parse(R"({"name": "People", "id": "t-people", "fields": {
      "name": {"name": "name", "type_name": "String"},
      "email": {"name": "email", "type_name": "String"},
      "age": {"name": "age", "type_name": "Integer"}}})"));
}

// Builds the record straight from a JSON map, so it may hold a key that the table has no field
// for, such as "extra". That is not refused here, only later when a scheme looks the field up.
RecordPtr person(const std::shared_ptr<Table>& table, const std::string& data_json) {
  RecordInit init;
  init.table = table;
  init.data = RecordData::from_map(json::parse(data_json).as_map());
  return Record::make(std::move(init));
}

// Rows are filled by position, so they follow this member order. The expected text comes last and
// has no default, which is why the rows spell out every setting before it.
struct FormatCase {
  const char* name;
  const char* data;
  UnmappedFieldActions action = UnmappedFieldActions::Ignore;
  bool remove_nulls = false;
  std::vector<std::string> exclude{};
  bool null_as_empty = false;
  bool with_scheme = false;
  const char* expected;
};

// GoogleTest makes a new fixture object for each test, so settings changed on the endpoint in one
// test don't reach the next.
class RecordFormatting : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp of the suite, so the formula functions are in place by the
  // time a scheme row is evaluated.
  static void SetUpTestSuite() {
    formula::install_formula_expressions();
    formula::install_formula_functions();
  }

  void SetUp() override {
    plain.string_format = StringFormatOption::Unquoted;
    endpoint.identifier = "create person";
    endpoint.record_format_method = std::make_shared<FieldValueDictFormat>();
    // The endpoint gets the address of the set and no copy, so a later change to plain, such as
    // its null or time format, takes effect on the next call.
    endpoint.data_format_set = &plain;
    FieldFormatRow row;
    // The condition limits the row to the email field. The format is itself a formula, so the
    // inner quotes make it a constant text.
    row.condition = FieldFormatFormula("name == 'email'");
    row.format = FieldFormatFormula("'none@example.test'");
    upper.name = "Fill";
    upper.rows.push_back(std::move(row));
  }

  // Gives the message without the error's kind and dumps every result, so XML text comes out here
  // as a quoted JSON string.
  std::string outcome(const Record& record, Logging* log = nullptr) const {
    try {
      return json::dump(endpoint.format_record(record, log));
    } catch (const Error& e) {
      return std::string("!") + e.what();
    }
  }

  // Declared before the endpoint, and so destroyed after it: the endpoint holds pointers to the
  // set and, in some cases, to the scheme.
  DataFormatSet plain;
  FieldFormatScheme upper;
  InsertEndpoint endpoint;
};

TEST_F(RecordFormatting, EachStepOnTheRecordsOwnValues) {
  const auto table = people();
  // The rows fix the order of steps. Null written as "" by the set is no longer null, so null
  // removal keeps it. The scheme runs before removal: email gets its constant and stays, while age
  // is still null and is dropped. The scheme also looks up each key before exclusion, so "extra"
  // fails even when it is excluded. Only a top-level null is removed, not one inside "tags".
  const std::vector<FormatCase> cases = {
      {"every field, no nulls: same keys, same order, values written by the set",
       R"({"name": "Ann", "email": "a@x.test", "age": 30})", UnmappedFieldActions::Ignore, false, {}, false, false,
       R"({"name": "Ann", "email": "a@x.test", "age": 30})"},
      {"a null under Ignore stays null", R"({"name": "Ann", "email": null, "age": 30})",
       UnmappedFieldActions::Ignore, false, {}, false, false, R"({"name": "Ann", "email": null, "age": 30})"},
      {"a null under SetNone stays null", R"({"name": "Ann", "email": null, "age": 30})",
       UnmappedFieldActions::SetNone, false, {}, false, false, R"({"name": "Ann", "email": null, "age": 30})"},
      {"a null under SetEmptyString becomes the empty text", R"({"name": "Ann", "email": null, "age": 30})",
       UnmappedFieldActions::SetEmptyString, false, {}, false, false, R"({"name": "Ann", "email": "", "age": 30})"},
      {"removing nulls drops it", R"({"name": "Ann", "email": null, "age": 30})", UnmappedFieldActions::SetNone,
       true, {}, false, false, R"({"name": "Ann", "age": 30})"},
      {"written as the empty text it is mapped, and kept", R"({"name": "Ann", "email": null, "age": 30})",
       UnmappedFieldActions::SetEmptyString, true, {}, true, false, R"({"name": "Ann", "email": "", "age": 30})"},
      {"a scheme row may give a null field a value before nulls are dropped",
       R"({"name": "Ann", "email": null, "age": null})", UnmappedFieldActions::SetNone, true, {}, false, true,
       R"({"name": "Ann", "email": "none@example.test"})"},
      {"a key that is no field is sent without a scheme", R"({"name": "Ann", "email": "e", "age": 1, "extra": 2})",
       UnmappedFieldActions::Ignore, false, {}, false, false, R"({"name": "Ann", "email": "e", "age": 1, "extra": 2})"},
      {"with a scheme it fails, even when excluded", R"({"name": "Ann", "email": "e", "age": 1, "extra": 2})",
       UnmappedFieldActions::Ignore, false, {"extra"}, false, true, "!Field 'extra' not found in table 'People'."},
      {"empty, zero, false and nested nulls survive null removal",
       R"({"name": "", "email": "e", "age": 0, "flag": false, "tags": {"a": null}})", UnmappedFieldActions::Ignore, true,
       {}, false, false, R"({"name": "", "email": "e", "age": 0, "flag": false, "tags": {"a": null}})"},
      {"exclusion is exact and case-sensitive", R"({"name": "Ann", "email": "e", "age": 1})",
       UnmappedFieldActions::Ignore, false, {"Email", "age"}, false, false, R"({"name": "Ann", "email": "e"})"},
      {"source text holding a placeholder arrives as written", R"({"name": "<password>", "email": "<id>", "age": 1})",
       UnmappedFieldActions::Ignore, false, {}, false, false, R"({"name": "<password>", "email": "<id>", "age": 1})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row sets all five options again, because the endpoint and the set are shared by the
    // whole loop and would keep the previous row's values.
    endpoint.unmapped_field_action = tc.action;
    endpoint.remove_null_fields = tc.remove_nulls;
    endpoint.exclude_fields = tc.exclude;
    plain.null_format = tc.null_as_empty ? NullFormatOption::EmptyString : NullFormatOption::Literal;
    endpoint.field_format_scheme = tc.with_scheme ? &upper : nullptr;
    const auto record = person(table, tc.data);
    // Taken before formatting, to show that dropping, replacing and excluding fields work on a
    // separate mapping.
    const std::string before = json::dump(record->to_json());
    EXPECT_EQ(outcome(*record), tc.expected);
    EXPECT_EQ(json::dump(record->to_json()), before);  // the record is never changed
  }
}

// A date before the year 1 (PostgreSQL's text of one) is no value that a
// Date or DateTime field's format writes: its record fails, naming the
// field, while a String field takes the text. A time with an offset goes
// with its offset to a format that writes one (Python's %z: +0530), and
// to one that writes none as its UTC time of day, the offset applied.
TEST_F(RecordFormatting, DatesBeforeTheYearOneAndTimesWithAnOffset) {
  const auto table = Table::from_json(json::parse(R"({"name": "Events", "id": "t-events", "fields": {
      "born": {"name": "born", "type_name": "Date"},
      "at": {"name": "at", "type_name": "DateTime"},
      "alarm": {"name": "alarm", "type_name": "Time"},
      "note": {"name": "note", "type_name": "String"}}})"));
  // Builds the map from Values directly and not from JSON text, because JSON has no form for a
  // Time.
  const auto record = [&](const char* field, Value v) {
    ValueMap data;
    data.set(Value(field), std::move(v));
    RecordInit init;
    init.table = table;
    init.data = RecordData::from_map(data);
    return Record::make(std::move(init));
  };
  // The offset is counted in microseconds: 5 h 30 min is 19,800 s, or 19,800,000,000, which needs
  // the LL to avoid 32-bit overflow. Noon at +05:30 is 06:30 UTC.
  const Time india{12, 0, 0, 0, UtcOffset{(5 * 60 + 30) * 60 * 1000000LL}};
  // Noon at -12:00 is 24:00 UTC, which wraps to 00:00: only the time of day is written, with no
  // sign of the next day.
  const Time dateline{12, 0, 0, 0, UtcOffset{-12 * 3600 * 1000000LL}};
  struct Case {
    const char* field;
    Value value;
    const char* time_format;
    std::string expected;
  };
  // The same text before the year 1 fails in a Date field and passes in a String field, so the
  // field's type decides. The last row has no offset, and its time is written unchanged.
  const std::vector<Case> cases = {
      {"born", Value("0044-03-15 BC"), "%H:%M:%S",
       "!Cannot send value '0044-03-15 BC' in field 'born': it is a date before the year 1, which no Date field "
       "holds."},
      {"at", Value("0044-03-15 12:00:00 BC"), "%H:%M:%S",
       "!Cannot send value '0044-03-15 12:00:00 BC' in field 'at': it is a date before the year 1, which no "
       "DateTime field holds."},
      {"note", Value("0044-03-15 BC"), "%H:%M:%S", R"({"note": "0044-03-15 BC"})"},
      {"alarm", Value(india), "%H:%M:%S", R"({"alarm": "06:30:00"})"},
      {"alarm", Value(dateline), "%H:%M:%S", R"({"alarm": "00:00:00"})"},
      {"alarm", Value(india), "%H:%M:%S%z", R"({"alarm": "12:00:00+0530"})"},
      {"alarm", Value(Time{12, 0, 0, 0, std::nullopt}), "%H:%M:%S", R"({"alarm": "12:00:00"})"},
  };
  // Each record holds one field's value, the others null.
  endpoint.unmapped_field_action = UnmappedFieldActions::Ignore;
  // Drops the null fields, so each expected text names just the one field under test.
  endpoint.remove_null_fields = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.time_format);
    // The format changes from row to row: %z is what decides whether india keeps its own 12:00 or
    // is moved to UTC.
    plain.time_format = TimeFormat{{c.time_format}};
    EXPECT_EQ(outcome(*record(c.field, c.value)), c.expected);
  }
}

TEST_F(RecordFormatting, WithoutADataFormatSetAndWhenTheShapeFails) {
  const auto record = person(people(), R"({"name": "A \"quoted\" name", "email": "e", "age": 1})");
  // A missing set fails with an error that names the endpoint by its identifier, and nothing is
  // logged.
  endpoint.data_format_set = nullptr;
  auto held = Logging::holding(LogLevel::DEBUG);
  EXPECT_EQ(outcome(*record, held.get()),
            "!Invalid endpoint - no data format set has been specified for the insert endpoint 'create person'.");
  EXPECT_TRUE(held->take_held().empty());

  endpoint.data_format_set = &plain;
  auto custom = std::make_shared<CustomJSONFormat>();
  // <name> is unquoted, so the name lands in the template as bare words and the filled text can't
  // be parsed.
  custom->json_string = R"({"n": <name>})";
  endpoint.record_format_method = custom;
  const std::string failed = outcome(*record, held.get());
  // Asserted, so the log comparison below works on a real failure text.
  ASSERT_TRUE(failed.starts_with("!Invalid JSON format attempting to parse record:")) << failed;
  const auto lines = held->take_held();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, LogLevel::ERROR);
  // The failure is both logged and thrown. The log adds a prefix to the same message, and
  // substr(1) takes off the "!" that outcome put in front.
  EXPECT_EQ(lines[0].message, "Error formatting record data: " + failed.substr(1));

  // The other shapes, over the same formatted mapping.
  endpoint.record_format_method = model::from_value_union<RecordFormatMethod>(
      json::parse(R"({"type": "XML", "outer_element_name": "person"})"));
  const auto plain_record = person(people(), R"({"name": "Ann", "email": "e", "age": 1})");
  // The outer quotes come from dumping the XML text as a JSON string.
  EXPECT_EQ(outcome(*plain_record), R"("<person><name>Ann</name><email>e</email><age>1</age></person>")");
}

// One answered request: the size stored before it, the size sent, the time taken, then the size
// and log line expected after it.
struct BatchStep {
  const char* name;
  std::int64_t stored;  // 0: nothing stored
  std::int64_t batch;
  std::int64_t response_ms;
  std::int64_t expected;  // 0: still nothing stored
  const char* line;       // "" for none
  LogLevel level = LogLevel::INFO;
};

TEST(AdaptiveBatchSize, GrowsOnQuickAnswersAndShrinksOnSlowOnes) {
  // Growth adds 10 to the batch sent and stops at 100, so 91 gives 100 and not 101. It applies
  // only if the stored size still equals the batch sent, with the default 10 standing in when
  // nothing is stored. Shrinking has no such check and starts from the batch sent: 100 goes to 80,
  // while 20 less 20 is raised to 1, even with 30 stored.
  const std::vector<BatchStep> steps = {
      {"a first batch answered quickly", 0, 10, 800, 20, "Increased batch size to 20 (response time 800ms)"},
      {"the cap", 91, 91, 10, 100, "Increased batch size to 100 (response time 10ms)"},
      {"a full batch answered quickly changes nothing", 100, 100, 10, 100, ""},
      {"a slow full batch", 100, 100, 31000, 80, "Decreased batch size to 80 (response time 31000ms)"},
      {"exactly the threshold", 50, 50, 30000, 50, ""},
      {"a slow batch of 20 goes to 1 whatever is stored", 30, 20, 40000, 1,
       "Decreased batch size to 1 (response time 40000ms)"},
      {"a first slow batch", 0, 10, 40000, 1, "Decreased batch size to 1 (response time 40000ms)"},
      {"from 1, quick answers go to 11", 1, 1, 5, 11, "Increased batch size to 11 (response time 5ms)"},
      {"a short last batch answered quickly: skipped", 50, 7, 5, 50,
       "Skipped increase due to concurrent update (actual=50, expected=7)", LogLevel::DEBUG},
      {"a short last batch answered slowly", 50, 7, 40000, 1, "Decreased batch size to 1 (response time 40000ms)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A new endpoint for each step starts with an empty cache, so a stored size of 0 really means
    // that nothing was set.
    InsertMultipleEndpoint endpoint;
    if (step.stored > 0) endpoint.set_batch_size("T", step.stored);
    auto held = Logging::holding(LogLevel::DEBUG);
    {
      // The caller takes the lock, so that comparing the stored size and replacing it happen as
      // one step. The block releases it before the results are read.
      std::lock_guard lock(*endpoint.get_batch_size_lock());
      endpoint.update_adaptive_batch_size("T", step.response_ms, step.batch, 60000.0, held.get());
    }
    const auto lines = held->take_held();
    if (step.expected == 0) {
      EXPECT_TRUE(endpoint.table_submit_batch_size_cache.snapshot().empty());
    } else {
      EXPECT_EQ(endpoint.get_current_batch_size("T"), step.expected);
    }
    // An empty line means that nothing at all may be logged, not even at DEBUG, which the holding
    // log would have kept.
    if (std::string(step.line).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_EQ(lines[0].message, step.line);
      EXPECT_EQ(lines[0].level, step.level);
    }
  }
}

TEST(AdaptiveBatchSize, DefaultsSmallPagesAndSeparateEndpoints) {
  InsertMultipleEndpoint insert;
  UpdateMultipleEndpoint update;
  EXPECT_EQ(insert.get_current_batch_size("T"), 10);
  // Reading the size must not write it, or a default would look like a learned size.
  EXPECT_TRUE(insert.table_submit_batch_size_cache.snapshot().empty());  // the default is not stored

  // Quick answers of full batches climb by tenths.
  for (std::int64_t size = 10; size < 100; size += 10) {
    // Each size sent equals the one stored, so no increase is skipped: 10 gives 20, and so on
    // until 90 gives 100.
    insert.update_adaptive_batch_size("T", 100, size, 60000.0, nullptr);
    EXPECT_EQ(insert.get_current_batch_size("T"), size + 10);
  }
  // Insert has reached 100 for the same table id, yet update still answers the default.
  EXPECT_EQ(update.get_current_batch_size("T"), 10);  // its own sizes

  // A page size of 8: default 1, step 0; the increase still stores and logs.
  InsertMultipleEndpoint small;
  // A tenth of 8 is 0 in whole numbers, and the default is raised to 1 so that a batch is never
  // empty.
  small.max_page_size = 8;
  EXPECT_EQ(small.get_current_batch_size("T"), 1);
  auto held = Logging::holding(LogLevel::DEBUG);
  small.update_adaptive_batch_size("T", 500, 1, 60000.0, held.get());
  // Looks in the cache itself: get_current_batch_size would answer 1 by default even if nothing
  // had been stored.
  EXPECT_EQ(small.table_submit_batch_size_cache.get("T"), 1);
  const auto lines = held->take_held();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].message, "Increased batch size to 1 (response time 500ms)");
  // The lock is made once and kept.
  EXPECT_EQ(small.get_batch_size_lock(), small.get_batch_size_lock());
}

// Both batches were sent at size 20. Whichever thread takes the lock first stores 30, and the
// second then finds 30 where it expected 20 and leaves it alone.
TEST(AdaptiveBatchSize, OfTwoBatchesCutTogetherOnlyTheFirstIncreaseApplies) {
  InsertMultipleEndpoint endpoint;
  endpoint.set_batch_size("T", 20);
  auto held = Logging::holding(LogLevel::DEBUG);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      // Both threads may ask for the lock before it exists, so this also needs its creation to
      // give them the same one.
      std::lock_guard lock(*endpoint.get_batch_size_lock());
      endpoint.update_adaptive_batch_size("T", 100, 20, 60000.0, held.get());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(endpoint.get_current_batch_size("T"), 30);
  const auto lines = held->take_held();
  ASSERT_EQ(lines.size(), 2U);
  // The order of the lines is fixed although the order of the threads is not: both make the same
  // call, and each logs while holding the lock.
  EXPECT_EQ(lines[0].message, "Increased batch size to 30 (response time 100ms)");
  EXPECT_EQ(lines[1].message, "Skipped increase due to concurrent update (actual=30, expected=20)");
}

}  // namespace
}  // namespace vx::adaptors::api
