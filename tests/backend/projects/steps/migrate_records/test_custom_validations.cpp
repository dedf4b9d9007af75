// Custom validation rules on a chunk of built target records: each failure
// action's effect on the source record's report and its summary, formula
// errors, rules skipping records that earlier rules dropped, variables, and
// Python's truthiness.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../field_mappings/mapping_fixtures.hpp"
#include "backend/core/model.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/steps/migrate_records/custom_validations.hpp"

namespace vx::projects::test {
namespace {

// Builds small chunks of target records, runs custom validation rules over them, and reads the
// outcome from three places: the returned results, the report of each target's source record, and
// the run log. The helpers turn short rule texts into JSON, so the settings are parsed the way
// stored ones are. The tests share the sources list, which runs parallel to the chunk by order of
// creation. A test that builds several chunks has to clear it first, or an index would point at a
// record of an earlier case.
class CustomValidations : public ::testing::Test {
 protected:
  void SetUp() override { formula::install_formula_expressions(); }

  // A target record built from a source record of its own.
  RecordPtr target(const Value& amount, ValueMap mapping_variables = {}) {
    // The id is taken before the push, so the first source after a clear gets 1, the next 2.
    auto source = make_record(source_table, {{"id", Value(static_cast<std::int64_t>(sources.size() + 1))}});
    sources.push_back(source);
    RecordInit init;
    init.table = target_table;
    // Only amount is filled in below; the target's id column is left unset, as no rule here reads
    // it.
    RecordData data(target_table->record_layout());
    data.set("amount", amount);
    init.data = std::move(data);
    init.mapping_variables = std::move(mapping_variables);
    // This link is what lets a test see a failure: the assertions read the source's report, not
    // the target's.
    init.source_record = source;
    return Record::make(std::move(init));
  }
  static ValidationSettings settings(const std::string& rules) {
    // The rules argument is the text of a whole JSON array, brackets included.
    return model::from_value<ValidationSettings>(json::parse(R"({"custom_validations": )" + rules + "}"));
  }
  static std::string rule(const std::string& name, const std::string& formula, const std::string& action) {
    // Nothing is escaped here, so a name or formula with a double quote or backslash would break
    // the JSON. Single quotes are fine.
    return R"({"name": ")" + name + R"(", "formula": ")" + formula + R"(", "on_failure_action": ")" + action + R"("})";
  }
  static std::string result_text(const ValidationResult& r) { return json::dump(model::to_value(r)); }

  std::shared_ptr<Table> source_table = make_table("src", {{"id", FieldKindId::Integer}});
  std::shared_ptr<Table> target_table = make_table("tgt", {{"id", FieldKindId::Integer}, {"amount", FieldKindId::Integer}});
  std::vector<RecordPtr> sources;
  // Lines pile up over all calls within one test, so checks on it search for a line instead of
  // comparing the whole log.
  RunLog log;
};

TEST_F(CustomValidations, EachActionMarksTheReportAndSumsUp) {
  struct Case {
    const char* action;
    // Empty for a warning, which leaves the record's status unset so that it stays in play for
    // later rules.
    std::optional<RecordStatus> failed_status;
    std::string result;
    std::string log_line;
  };
  // The amounts below are 1, 0, 3, null and 5, and the formula is the bare field. 0 and null count
  // as false, which gives 2 failures of 5 under each action; only the result type, the counter and
  // the log line differ.
  const Case cases[] = {
      {"Log Warning", std::nullopt,
       R"({"type": "warning", "title": "Custom Validation: Positive", "message": "2 of 5 records failed: 2 warnings", "total_checked": 5, "total_failures": 2, "errors": 0, "warnings": 2, "skipped": 0})",
       "WARNING Validation warning: Custom validation 'Positive' failed"},
      {"Skip Record", RecordStatus::SKIPPED,
       R"({"type": "warning", "title": "Custom Validation: Positive", "message": "2 of 5 records failed: 2 skipped", "total_checked": 5, "total_failures": 2, "errors": 0, "warnings": 0, "skipped": 2})",
       "DEBUG Record skipped: Custom validation 'Positive' failed"},
      {"Log Error", RecordStatus::ERROR,
       R"({"type": "error", "title": "Custom Validation: Positive", "message": "2 of 5 records failed: 2 errors", "total_checked": 5, "total_failures": 2, "errors": 2, "warnings": 0, "skipped": 0})",
       "ERROR Validation error: Custom validation 'Positive' failed"},
  };
  for (const auto& c : cases) {
    sources.clear();
    // A braced list is evaluated from left to right, so chunk[i] and sources[i] belong together.
    const std::vector<RecordPtr> chunk = {target(Value(1)), target(Value(0)), target(Value(3)), target(Value()),
                                          target(Value(5))};
    const auto results = settings("[" + rule("Positive", "[amount]", c.action) + "]")
                             .apply_custom_validations(chunk, {}, &log.log());
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(result_text(results[0]), c.result);
    // Positions 1 and 3 hold the amounts 0 and null.
    for (std::size_t i : {1U, 3U}) {
      const RecordReport& report = sources[i]->record_report();
      EXPECT_EQ(report.status, c.failed_status) << c.action;
      // The report gets the failure text alone.
      const auto& texts = c.failed_status == RecordStatus::ERROR     ? report.errors
                          : c.failed_status == RecordStatus::SKIPPED ? report.messages
                                                                     : report.warnings;
      EXPECT_EQ(texts, (std::vector<std::string>{"Custom validation 'Positive' failed"})) << c.action;
    }
    // A record that passes gets no status at all, not one that says success.
    EXPECT_FALSE(sources[0]->record_report().status);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.log_line), lines.end()) << c.action;
  }
}

TEST_F(CustomValidations, LaterRulesPassOverDroppedRecordsAndResultsKeepTheirTitles) {
  // Traced through the rules: -1 fails the first and drops out, 2 passes all three, 7 fails only
  // the limit of 5, and 9 fails both limits.
  const std::vector<RecordPtr> chunk = {target(Value(-1)), target(Value(2)), target(Value(7)), target(Value(9))};
  const auto results =
      settings("[" + rule("Not negative", "[amount] >= 0", "Log Error") + ", " +
               rule("Small", "[amount] < 5", "Log Warning") + ", " + rule("Small", "[amount] < 8", "Log Warning") + "]")
          .apply_custom_validations(chunk, {}, &log.log());
  // One result per rule, in rule order, even where two rules share a name.
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].total_checked, 4);
  EXPECT_EQ(results[0].errors, 1);
  // The failed record is not checked again; a warned one is, and collects
  // a warning per rule.
  EXPECT_EQ(results[1].total_checked, 3);
  // The amounts 7 and 9; under the next rule only 9 fails.
  EXPECT_EQ(results[1].warnings, 2);
  EXPECT_EQ(results[2].total_checked, 3);
  EXPECT_EQ(*results[1].title, "Custom Validation: Small");
  EXPECT_EQ(*results[2].title, "Custom Validation: Small");
  EXPECT_EQ(sources[3]->record_report().warnings,
            (std::vector<std::string>{"Custom validation 'Small' failed", "Custom validation 'Small' failed"}));
  EXPECT_FALSE(sources[3]->record_report().status);
  // The caller merges same-titled results into one.
  ValidationResult merged = results[1];
  // Merging adds up the counts: 2 of 3 and 1 of 3 become 3 of 6. The total counts checks, so the
  // same three records are in it twice.
  merged.merge(results[2]);
  EXPECT_EQ(merged.message, "3 of 6 records failed: 3 warnings");

  // A chunk that is dropped already yields no result and changes nothing.
  const auto none = settings("[" + rule("Any", "True", "Log Error") + "]")
                        .apply_custom_validations({chunk[0]}, {}, &log.log());
  // The formula would pass, so a record that was still checked would show up as a result with no
  // failures. An empty list proves the rule was not applied to it.
  EXPECT_TRUE(none.empty());
}

TEST_F(CustomValidations, FormulaErrorsFailTheRecordAndAreLoggedAtErrorLevel) {
  const std::vector<RecordPtr> chunk = {target(Value(1)), target(Value(2))};
  const auto results = settings("[" + rule("Broken", "[amount] / 0", "Log Error") + ", " +
                                rule("Unknown", "no_such_name > 1", "Skip Record") + "]")
                           .apply_custom_validations(chunk, {}, &log.log());
  ASSERT_EQ(results.size(), 1U);  // every record failed the first rule
  EXPECT_EQ(results[0].errors, 2);
  const auto& errors = sources[0]->record_report().errors;
  ASSERT_EQ(errors.size(), 1U);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // evaluator's own wording after it is left open.
  EXPECT_EQ(errors[0].rfind("Error evaluating custom validation 'Broken': ", 0), 0U) << errors[0];
  const auto lines = log.lines();
  // One failure leaves two lines: the evaluation error itself, then the line of the rule's failure
  // action.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR " + errors[0]), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR Validation error: " + errors[0]), lines.end());
}

TEST_F(CustomValidations, TruthinessAndVariables) {
  struct Case {
    const char* formula;
    bool passes;
  };
  // Strings are true unless empty, so 'false' and a single blank pass. The name limit comes from
  // the shared variables, while mv must be the record's 0: with the shared 5, both mv cases would
  // turn around.
  const Case cases[] = {{"0", false},    {"None", false},   {"''", false}, {"0.0", false},  {"False", false},
                        {"'false'", true}, {"' '", true},    {"-1", true},  {"limit", true}, {"mv", false},
                        {"mv == 0", true}, {"[amount]", true}};
  ValueMap shared;
  shared.set(Value("limit"), Value(10));
  shared.set(Value("mv"), Value(5));
  for (const auto& c : cases) {
    sources.clear();
    ValueMap own;
    own.set(Value("mv"), Value(0));  // the record's mapping variable stands over the shared one
    const auto record = target(Value(1), own);
    CustomValidation rule;
    rule.name = "R";
    rule.formula = c.formula;
    // Called directly, the rule takes variables that are already merged, so the overlay is made by
    // hand on a copy. The same record goes into the chunk call afterwards and must still be
    // checked there, so a failure here may not drop it.
    const auto [ok, message] = rule.validate_record(*record, [&] {
      ValueMap v = shared;
      v.set(Value("mv"), Value(0));
      return v;
    }(), &log.log());
    EXPECT_EQ(ok, c.passes) << c.formula;
    // Through the chunk call the overlay is built from the record itself.
    const auto results = settings(R"([{"name": "R", "formula": ")" + std::string(c.formula) + R"("}])")
                             .apply_custom_validations({record}, shared, &log.log());
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].total_failures, c.passes ? 0 : 1) << c.formula;
  }
  // The shared map is never changed.
  EXPECT_EQ(*shared.find("mv"), Value(5));
  // Still two entries, so the overlay was not written back.
  EXPECT_EQ(shared.size(), 2U);

  // No rules: nothing logged. Rules but no records: only the debug line.
  RunLog quiet;
  EXPECT_TRUE(ValidationSettings{}.apply_custom_validations({target(Value(1))}, {}, &quiet.log()).empty());
  EXPECT_TRUE(quiet.lines().empty());
  // This has to follow the check for an empty log, because both calls write to the same one.
  EXPECT_TRUE(settings("[" + rule("X", "1", "Log Error") + "]").apply_custom_validations({}, {}, &quiet.log()).empty());
  EXPECT_EQ(quiet.lines(), (std::vector<std::string>{"DEBUG Applying custom validation rules..."}));
}

TEST_F(CustomValidations, StoredFormAndBounds) {
  // The first rule lacks an action and the second an id, so each shows one default being filled
  // in; the unknown key is ignored and not written back.
  const auto s = model::from_value<ValidationSettings>(json::parse(
      R"({"custom_validations": [{"id": "keep-me", "name": "n", "formula": "f"}, {"name": "m", "formula": "g", "on_failure_action": "Skip Record"}], "unknown": 1})"));
  EXPECT_EQ(json::dump(model::to_value(s)),
            R"({"enable_count_check": false, "enable_sampling_check": false, "sampling_percentage": 5, "treat_null_as_empty": true, )"
            R"("custom_validations": [{"id": "keep-me", "name": "n", "formula": "f", "on_failure_action": "Log Error"}, )"
            R"({"id": ")" + s.custom_validations[1].id + R"(", "name": "m", "formula": "g", "on_failure_action": "Skip Record"}]})");
  // The id is generated, so only its length is fixed; the expected text above takes the value from
  // the parsed object.
  EXPECT_EQ(s.custom_validations[1].id.size(), 12U);
  // Just outside the range on both sides, an action that does not exist, and a rule without a
  // name.
  for (const char* bad : {R"({"sampling_percentage": -1})", R"({"sampling_percentage": 101})",
                          R"({"custom_validations": [{"name": "n", "formula": "f", "on_failure_action": "Panic"}]})",
                          R"({"custom_validations": [{"formula": "f"}]})"}) {
    EXPECT_THROW((void)model::from_value<ValidationSettings>(json::parse(bad)), model::ModelValidationError) << bad;
  }
  // Both ends of the range, 0 and 100, are allowed.
  for (const char* good : {R"({"sampling_percentage": 0})", R"({"sampling_percentage": 100})"}) {
    EXPECT_NO_THROW((void)model::from_value<ValidationSettings>(json::parse(good))) << good;
  }
}

}  // namespace
}  // namespace vx::projects::test
