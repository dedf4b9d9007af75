// Field format schemes: rows of condition and format formulas that rewrite
// field values before a record is sent, their stored forms, and batches.
#include "backend/adaptors/api/field_format_scheme.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/table.hpp"
#include "backend/formula/calls.hpp"

namespace vx::adaptors::api {
namespace {

// Fields: title (String, label "Title"), due (Date, context api_object
// {"format": "YYYY-MM-DD"}), count (Integer), note (String).
std::shared_ptr<Table> sample_table() {
  // The table's order is title, due, count, note, while the first test's record starts with note,
  // so its expected output can only come from the record's order. Only due carries an api_object;
  // the other fields cover the case where it is absent.
  return Table::from_json(json::parse(R"({"name": "Tasks", "fields": {
      "title": {"name": "title", "type_name": "String", "label": "Title", "description": "What to do"},
      "due": {"name": "due", "type_name": "Date", "context": {"api_object": {"format": "YYYY-MM-DD"}}},
      "count": {"name": "count", "type_name": "Integer"},
      "note": {"name": "note", "type_name": "String"}}})"));
}

// Each pair is a condition and then a format. Rows keep the order given, which matters because the
// first row whose condition matches decides the value.
FieldFormatScheme scheme(std::vector<std::pair<std::string, std::string>> rows) {
  FieldFormatScheme s;
  s.name = "S";
  for (auto& [condition, format] : rows) {
    FieldFormatRow row;
    row.condition = FieldFormatFormula(condition);
    row.format = FieldFormatFormula(format);
    s.rows.push_back(std::move(row));
  }
  return s;
}

// Formulas call methods and built-ins.
class FieldFormatSchemes : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The formulas below depend on it for replace,
  // upper, strip and int.
  static void SetUpTestSuite() { formula::install_formula_functions(); }
};

// Fields are set in the order given, and tests that compare dumped JSON rely on that order. A list
// of pairs is taken by value so that the values can be moved out of it.
ValueMap record(std::vector<std::pair<std::string, Value>> fields) {
  ValueMap data;
  for (auto& [k, v] : fields) data.set(Value(k), std::move(v));
  return data;
}

// Folds success and failure into one string, so a table of cases needs a single comparison. A
// dumped record starts with "{", so the leading "!" cannot be confused with a result. Exceptions
// that are not an Error pass through and fail the test.
std::string outcome(const FieldFormatScheme& s, const Table& table, const ValueMap& data) {
  try {
    return json::dump(Value(std::make_shared<ValueMap>(s.apply(table, data))));
  } catch (const Error& e) {
    return std::string("!") + e.what();
  }
}

TEST_F(FieldFormatSchemes, RowsFormatTheFieldsTheirConditionsPick) {
  const auto table = sample_table();
  // Every case below formats this same record. Fields that no row matches must come back unchanged
  // and in this position.
  const ValueMap data = record({{"note", Value("n")}, {"title", Value("write")}, {"due", Value("2024-01-31")},
                                {"count", Value(3)}});
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;
    std::string expected;
  };
  // In the truth case, "name == 'note' and 'yes'" evaluates to 'yes' for note and to False for
  // other fields, so only note becomes "text"; "name == 'count' and 2" works the same way with a
  // number. In the first-match case, evaluating 1 / 0 would turn the whole outcome into "!division
  // by zero", so the value 30 shows that the second row was left alone.
  const std::vector<Case> cases = {
      // No rows: every value unchanged, in the record data's order.
      {{}, R"({"note": "n", "title": "write", "due": "2024-01-31", "count": 3})"},
      // Conditions read what a field is; formats also read the value.
      {{{"type_name == 'Date'", "value.replace('-', '/') + ' ' + api_object['format']"}},
       R"({"note": "n", "title": "write", "due": "2024/01/31 YYYY-MM-DD", "count": 3})"},
      {{{"label == 'Title'", "value.upper() + ' (' + description + ')'"}},
       R"j({"note": "n", "title": "WRITE (What to do)", "due": "2024-01-31", "count": 3})j"},
      // The first matching row wins; the second is never evaluated.
      {{{"name == 'count'", "value * 10"}, {"name == 'count'", "1 / 0"}},
       R"({"note": "n", "title": "write", "due": "2024-01-31", "count": 30})"},
      // Conditions of 0, '' and None do not match; a text or a number does.
      {{{"0", "'zero'"}, {"''", "'empty'"}, {"None", "'none'"}, {"name == 'note' and 'yes'", "'text'"},
        {"name == 'count' and 2", "'number'"}},
       R"({"note": "text", "title": "write", "due": "2024-01-31", "count": "number"})"},
      // A field without an api_object sees an empty mapping.
      {{{"api_object == {}", "None"}}, R"({"note": null, "title": null, "due": "2024-01-31", "count": null})"},
      // Whatever the format gives replaces the value. (No call of a
      // function name here: the test binary's function files may shadow it.)
      {{{"name == 'title'", "[value, value.upper()]"},
        {"name == 'due'", "{'d': value}"},
        {"name == 'count'", "value > 2"}},
       R"({"note": "n", "title": ["write", "WRITE"], "due": {"d": "2024-01-31"}, "count": true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(scheme(c.rows), *table, data), c.expected);
}

TEST_F(FieldFormatSchemes, Failures) {
  const auto table = sample_table();
  // title is a known field and comes first, yet the outcome is only the error: one unknown name
  // fails the whole record, with no partial result.
  const ValueMap unknown = record({{"title", Value("x")}, {"ghost", Value(1)}});
  // Even a scheme without rows looks up each field, so an empty scheme does not let an unknown
  // name through.
  EXPECT_EQ(outcome(scheme({}), *table, unknown), "!Field 'ghost' not found in table 'Tasks'.");
  EXPECT_EQ(outcome(scheme({{"True", "value"}}), *table, unknown), "!Field 'ghost' not found in table 'Tasks'.");
  // Conditions do not see the value.
  const std::string no_value = outcome(scheme({{"value == 1", "2"}}), *table, record({{"count", Value(1)}}));
  // rfind with position 0 can match only at the start, so this asks whether the outcome begins
  // with "!". The exact wording is left open; the next check requires only that the message
  // mentions value.
  EXPECT_EQ(no_value.rfind("!", 0), 0U) << no_value;
  EXPECT_NE(no_value.find("value"), std::string::npos) << no_value;
  // An error raised while a format is evaluated reaches the caller with its own message, and no
  // field name is added to it.
  const std::string division = outcome(scheme({{"True", "value / 0"}}), *table, record({{"count", Value(1)}}));
  EXPECT_EQ(division, "!division by zero");
}

TEST_F(FieldFormatSchemes, ApplyToFieldAndTheTextForm) {
  const auto table = sample_table();
  const FieldFormatScheme s = scheme({{"type_name == 'Integer'", "value + 1"}});
  // This entry point takes the field itself and one value, with no record around it. count is an
  // Integer, so 41 + 1 gives 42.
  EXPECT_EQ(s.apply_to_field(*table->fields.find("count"), Value(41)), Value(42));
  // title is a String, so no row matches and the value is returned as it came in.
  EXPECT_EQ(s.apply_to_field(*table->fields.find("title"), Value("same")), Value("same"));
  FieldFormatScheme dates;
  dates.name = "Dates";
  EXPECT_EQ(dates.to_string(), "FieldFormatScheme(Dates)");
}

// A batch gives one result per record, in input order. A failing record stores its exception in
// its own result and does not stop the records after it: the second and third fail here, and the
// fourth is still formatted.
TEST_F(FieldFormatSchemes, BatchesKeepEachRecordsOutcome) {
  const auto table = sample_table();
  // For count, 4 gives int(100 / 4) = 25 and 50 gives 2, while 0 divides by zero. The title row
  // strips " a " to "a".
  const FieldFormatScheme s = scheme({{"name == 'count'", "int(100 / value)"}, {"name == 'title'", "value.strip()"}});
  const std::vector<ValueMap> batch = {
      record({{"title", Value(" a ")}, {"count", Value(4)}}),
      record({{"count", Value(0)}, {"title", Value("b")}}),
      record({{"ghost", Value(1)}}),
      record({{"count", Value(50)}, {"note", Value()}}),
  };
  const auto results = s.apply_many(*table, batch);
  // Fatal on purpose, because the lines below index results 0 to 3.
  ASSERT_EQ(results.size(), 4U);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(json::dump(Value(std::make_shared<ValueMap>(results[0].data))), R"({"title": "a", "count": 25})");
  // Also fatal: rethrowing a null exception_ptr is undefined behaviour, so the error must be known
  // to be set before the next line.
  ASSERT_TRUE(results[1].error);
  // The stored pointer keeps the exception's own type, so a caller can tell a failed formula from
  // an unknown field, which arrives as a ValueError.
  EXPECT_THROW(std::rethrow_exception(results[1].error), ZeroDivisionError);
  ASSERT_TRUE(results[2].error);
  EXPECT_THROW(std::rethrow_exception(results[2].error), ValueError);
  EXPECT_FALSE(results[3].error);
  // No row matches note, so its null stays null and the key is kept.
  EXPECT_EQ(json::dump(Value(std::make_shared<ValueMap>(results[3].data))), R"({"count": 2, "note": null})");
  // The batch gives what one record at a time gives.
  for (std::size_t i : {0U, 3U}) EXPECT_EQ(s.apply(*table, batch[i]), results[i].data);
}

TEST_F(FieldFormatSchemes, StoredForms) {
  // The row's condition is stored as a bare string and its format as an object with
  // expression_string. Both shapes must load.
  const std::string stored = R"({"id": "s1", "name": "Dates", "rows": [
      {"label": "dates", "condition": "type_name == 'Date'", "format": {"expression_string": "value[:4]",
       "validation_issues": []}, "schema_version": 1}]})";
  const auto s = model::from_json<FieldFormatScheme>(stored);
  // Writing uses the object shape for both formulas and adds the scheme's own schema_version,
  // which the stored text lacks. The output therefore differs from the input, and comparing whole
  // strings also pins the order of the keys.
  EXPECT_EQ(json::dump(model::to_value(s)),
            R"({"id": "s1", "name": "Dates", "rows": [{"label": "dates", "condition": {"expression_string": )"
            R"("type_name == 'Date'", "validation_issues": []}, "format": {"expression_string": "value[:4]", )"
            R"("validation_issues": []}, "schema_version": 1}], "schema_version": 1})");
  // The loaded scheme must also work: value[:4] cuts "2024-01-31" to "2024".
  EXPECT_EQ(s.apply(*sample_table(), record({{"due", Value("2024-01-31")}})), record({{"due", Value("2024")}}));

  // name alone is enough to load a scheme. The id is then filled in with 12 characters, the rows
  // are empty and the version is 1.
  const auto fresh = model::from_json<FieldFormatScheme>(R"({"name": "N"})");
  EXPECT_EQ(fresh.id.size(), 12U);
  EXPECT_TRUE(fresh.rows.empty());
  EXPECT_EQ(fresh.schema_version, 1);

  // Each text is paired with the dotted location of its one fault, with rows counted from 0. A
  // condition of "1" is accepted, but the number 1 is refused and not turned into text.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"rows": []})", "name"},
      {R"({"name": "N", "rows": [{"format": "1"}]})", "rows.0.condition"},
      {R"({"name": "N", "rows": [{"condition": "1"}]})", "rows.0.format"},
      {R"({"name": "N", "rows": [{"condition": 1, "format": "1"}]})", "rows.0.condition"},
      {R"({"name": "N", "rows": [{"condition": "1", "format": {"validation_issues": []}}]})",
       "rows.0.format.expression_string"},
  };
  for (const auto& [text, location] : refused) {
    try {
      (void)model::from_json<FieldFormatScheme>(text);
      // Reached only when the text loads without throwing. It records a failure and lets the
      // remaining texts run.
      ADD_FAILURE() << text;
    } catch (const model::ModelValidationError& e) {
      // Guards the [0] below and requires that one fault is reported once, not repeated for
      // enclosing levels.
      ASSERT_EQ(e.issues().size(), 1U) << text;
      EXPECT_EQ(e.issues()[0].loc_text(), location) << text;
    }
  }
}

}  // namespace
}  // namespace vx::adaptors::api
