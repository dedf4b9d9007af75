// The ID mapping over a real correlation: the outcome table, identifier
// lists, the cache flag, keyless records and the no-match and multi-match
// actions.
#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/record_view.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/lookup.hpp"
#include "backend/projects/steps/list.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/table_correlation/correlation_fixture.hpp"

namespace vx::test {
namespace {

using projects::FieldMappingResponses;
using projects::IDMapping;

// Loads companies so that each outcome has a key: source ids 1 and 2 have one target each (101 and
// 102), 3 has two (103 and 130), 4 has a source row but no target, and 99 used below exists
// nowhere. The target's ext_id is text while the source id is an integer.
class IDMappingTest : public CorrelationTest {
 protected:
  void SetUp() override {
    CorrelationTest::SetUp();
    for (int i = 1; i <= 4; ++i) src->put(companies, {{"id", i}, {"name", "C" + std::to_string(i)}});
    for (int i = 1; i <= 3; ++i) tgt->put(t_companies, {{"id", 100 + i}, {"ext_id", std::to_string(i)}});
    tgt->put(t_companies, {{"id", 130}, {"ext_id", "3"}});  // 3 has two targets
    company = add_correlation("company", "companies", "t_companies", {{"ext_id", "source_id"}});
    // Has to run while the correlation's cache is still empty: with entries in the cache this call
    // throws.
    company->initialise_lookups(*execution);
    // The owning step reads the departments of the source connection.
    owner = std::dynamic_pointer_cast<projects::MigrateRecords>(projects::read_step(json::parse(
        R"({"type_name": "Migrate Records", "identifier": "Departments", "source_connection_id": "src", "source_table_name": "departments"})")));
    run_project->procedure()->add_step(owner, false);
    mapping.target_field = "CompanyRef";
    mapping.table_correlation_id = company->id;
    mapping.source_expression.expression_string = "[company_id]";
    mapping.target_field_name = "id";
    // Comes after the expression is set. A test that changes expression_string calls it again
    // before the next run.
    mapping.model_post_init();
    // A plain pointer, so the step must live as long as the mapping uses it. The owner member is
    // declared before mapping and is therefore destroyed after it.
    mapping.migrate_records = owner.get();
  }

  // Both arguments are Values rather than integers, so a test can pass none as the key, or text, a
  // list or an empty list as the company.
  RecordPtr dept(const Value& id, const Value& company_id) {
    return src->put(departments, {{"id", id}, {"name", "D"}, {"company_id", company_id}});
  }

  FieldMappingResponses run(const std::vector<RecordPtr>& records) {
    // Gives each record its own empty variable list, so nothing set in an earlier run is carried
    // over. The context stores pointers to these members, which is why they belong to the fixture
    // and not to this method.
    variables.assign(records.size(), {});
    projects::ApplyContext context;
    context.variables = &variables;
    context.procedure_variables = &procedure_variables;
    context.logger = &execution->get_logger();
    context.execution = execution.get();
    return mapping.apply(records, context);
  }

  // Gives the empty text when no action was noted. It reads the details as a map, so it is meant
  // for responses that carry debug details.
  static std::string action(const projects::FieldMappingResponse& r) {
    const Value* a = r.debug_details.as_map().find("action");
    return a ? a->as_string() : "";
  }

  std::shared_ptr<projects::MigrateRecords> owner;
  IDMapping mapping;
  projects::TableCorrelationPtr company;
  std::vector<projects::VariableList> variables;
  projects::VariableList procedure_variables;
};

TEST_F(IDMappingTest, OutcomeTable) {
  // The checks below go by position: 0 text key, 1 integer key, 2 empty text, 3 no source record,
  // 4 source without target, 5 two targets, 6 a mixed list, 7 an empty list.
  const std::vector<RecordPtr> records = {
      dept(Value(10), Value("1")),  dept(Value(11), Value(2)),  dept(Value(12), Value("")),
      dept(Value(13), Value("99")), dept(Value(14), Value("4")), dept(Value(15), Value("3")),
      dept(Value(16), Value::list({Value("1"), Value("99"), Value("4")})),
      dept(Value(17), Value::list()),
  };
  const auto r = run(records);
  ASSERT_EQ(r.size(), records.size());
  EXPECT_EQ(r[0]->value, Value(101));
  EXPECT_EQ(action(*r[0]), "single match");
  EXPECT_EQ(r[1]->value, Value(102));  // the integer 2 meets the text key
  // Empty text counts as a null source value, so it ends as none and not as the missing-source
  // error that '99' gives.
  EXPECT_EQ(action(*r[2]), "null source value: set none");
  // An id without a source record is an error, whereas id 4 below, whose source record exists,
  // only goes to the no-match action.
  EXPECT_TRUE(r[3]->error);
  EXPECT_EQ(*r[3]->message, "No source record found matching id '99'.");
  EXPECT_EQ(action(*r[3]), "error: No source record found matching id '99'.");
  // 4 has a source record but no target: the no-match action, with a warning.
  EXPECT_TRUE(r[4]->value.is_none());
  EXPECT_EQ(action(*r[4]), "no match: set none");
  EXPECT_EQ(records[4]->record_report().warnings.size(), 1U);
  EXPECT_EQ(records[4]->record_report().warnings[0],
            "No matches found for ID mapping on 'CompanyRef' using correlation 'TableCorrelation(name='company', "
            "source='companies', target='t_companies')'.");
  // 3 has two targets: the first.
  EXPECT_EQ(r[5]->value, Value(103));
  EXPECT_EQ(action(*r[5]), "multi match: use first");
  EXPECT_EQ(r[5]->debug_details.as_map().find("match_count")->as_int(), 2);
  // A list: the found values, the failures as the message and warnings.
  EXPECT_EQ(r[6]->value, Value::list({Value(101)}));
  // Of the list's three ids, 1 gives 101 and 99 gives the message; 4, which has a source but no
  // target, appears in neither the value nor the message.
  EXPECT_EQ(*r[6]->message, "No source record found matching id '99'.");
  EXPECT_EQ(action(*r[6]), "ID list mapping");
  EXPECT_EQ(r[7]->value, Value::list());
  EXPECT_EQ(action(*r[7]), "empty ID list: set []");
  // At DEBUG the lookups' details are attached; nothing was cached before.
  EXPECT_TRUE(r[0]->debug_details.as_map().find("target_lookup") != nullptr);
  EXPECT_FALSE(r[0]->debug_details.as_map().find("cached")->as_bool());

  // Record 20 is new but its company key 1 is not, so the cached flag shows that the correlation
  // remembers targets by company key across runs.
  const auto again = run({dept(Value(20), Value("1"))});
  EXPECT_TRUE(again[0]->debug_details.as_map().find("cached")->as_bool());
  EXPECT_EQ(again[0]->value, Value(101));
}

// A bare field reference is read from the record without the evaluator,
// and a run that keeps no debug details makes no debug records: neither may
// change a value, an error, a message or a record's report. Each source
// expression runs at both levels from an empty cache against the
// evaluator's own answers (the reference padded with spaces, which the
// shortcut leaves to the evaluator).
TEST_F(IDMappingTest, BareFieldReferenceAndDebugOffGiveTheEvaluatorsOutcomes) {
  // Covers the outcomes of the table above and adds kinds whose conversion to a key could differ
  // between the two paths: none, a boolean, a float, non-ASCII text and lists.
  const std::vector<Value> company_ids = {
      Value("1"), Value(2), Value(""), Value("99"), Value("4"), Value("3"), Value(), Value(true), Value(2.0),
      Value("\u00fc"), Value::list({Value("1"), Value("99")}), Value::list()};
  // Holds what has to stay equal between the runs. Debug details are left out because they depend
  // on the log level, which is one of the things varied here.
  struct Outcome {
    Value value;
    bool error = false;
    std::optional<std::string> message;
    std::vector<std::string> warnings, errors;
    bool operator==(const Outcome&) const = default;
  };
  // Rises through all the runs, so no two records share an id. Records with one id in a run would
  // share one response and hide a difference.
  int next_id = 100;
  const auto outcomes = [&](const std::string& expression, LogLevel level) {
    execution->settings()->log_level = level;
    // Without this, a later run would be answered from the targets that the run before it left in
    // the cache, and the comparison would not start from equal conditions.
    company->cache.clear();
    mapping.source_expression.expression_string = expression;
    mapping.model_post_init();
    std::vector<RecordPtr> records;
    for (const auto& company_id : company_ids) records.push_back(dept(Value(next_id++), company_id));
    // The thirteenth record has no company_id entry at all, which is a different case from the
    // none value in the list above.
    records.push_back(src->put(departments, {{"id", next_id++}, {"name", "no company field"}}));
    const auto responses = run(records);
    std::vector<Outcome> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& report = records[i]->record_report();
      out.push_back({responses[i]->value, responses[i]->error, responses[i]->message, report.warnings, report.errors});
    }
    return out;
  };
  const auto reference = outcomes(" [company_id] ", LogLevel::DEBUG);
  // Two fixed points in the reference, key '1' found and key '99' failing, so the comparison below
  // cannot pass merely because all runs went wrong in the same way.
  EXPECT_EQ(reference[0].value, Value(101));
  EXPECT_TRUE(reference[3].error);
  // The three remaining pairs of spelling and level; the padded form at DEBUG is the reference
  // itself.
  for (const auto& [expression, level] : std::vector<std::pair<std::string, LogLevel>>{
           {"[company_id]", LogLevel::DEBUG}, {"[company_id]", LogLevel::INFO}, {" [company_id] ", LogLevel::INFO}}) {
    SCOPED_TRACE(expression + (level == LogLevel::DEBUG ? " at DEBUG" : " at INFO"));
    const auto got = outcomes(expression, level);
    ASSERT_EQ(got.size(), reference.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == reference[i]) << "record " << i;
  }
  // A reference to a field the table lacks is the evaluator's to answer.
  execution->settings()->log_level = LogLevel::INFO;
  mapping.source_expression.expression_string = "[nope]";
  mapping.model_post_init();
  const RecordPtr record = dept(Value(next_id++), Value("1"));
  const auto missing = run({record});
  ValueMap no_variables;
  const formula::RecordView view(*record);
  std::string expected = "no error";
  // Asks the evaluator directly for the expected text: the value as text if it succeeds, or its
  // exception behind the mapping's prefix if it throws. The test thus fixes agreement between the
  // two, not a particular wording.
  try {
    expected = py_str(formula::Expression("[nope]").evaluate(&view, &no_variables));
  } catch (const std::exception& e) {
    expected = std::string("Error evaluating source expression: ") + e.what();
  }
  EXPECT_EQ(missing[0]->message.value_or(py_str(missing[0]->value)), expected);
}

TEST_F(IDMappingTest, KeylessRecordsKeepTheirOwnAnswersAndSharedKeysShareOne) {
  // Records 2 and 3 share id 30 but name companies 1 and 2. Responses are shared by record key, so
  // both get the same one despite that. Records 0 and 1 have no key to share by, so each is worked
  // out for itself.
  const std::vector<RecordPtr> records = {dept(Value(), Value("1")), dept(Value(), Value("2")),
                                          dept(Value(30), Value("1")), dept(Value(30), Value("2"))};
  const auto r = run(records);
  EXPECT_EQ(r[0]->value, Value(101));
  EXPECT_EQ(r[1]->value, Value(102));  // not the first keyless record's answer
  EXPECT_EQ(r[2], r[3]);               // one key, one response
}

TEST_F(IDMappingTest, WithoutACorrelationEveryRecordFails) {
  mapping.table_correlation_id = "nope";
  const auto r = run({dept(Value(1), Value("1")), dept(Value(2), Value("2"))});
  for (const auto& one : r) {
    EXPECT_TRUE(one->error);
    EXPECT_EQ(*one->message, "No table correlation set for this ID mapping.");
    // The failure carries no debug record here, unlike the lookup failures in the outcome table.
    EXPECT_TRUE(one->debug_details.is_none());
  }
  EXPECT_EQ(mapping.to_string(), "ID Mapping: (no correlation selected)");
  // The text follows the id at the time of the call: putting the id back is enough, with no new
  // model_post_init.
  mapping.table_correlation_id = company->id;
  EXPECT_EQ(mapping.to_string(), "ID Mapping: companies -> t_companies");
}

TEST_F(IDMappingTest, NoMatchAndMultiMatchActionTable) {
  // The last field tells whether the action leaves a warning on the record. Skip and error are the
  // two that do not.
  struct NoMatchCase {
    projects::NoMatchAction action;
    std::string label;
    bool warning_added;
  };
  const std::vector<NoMatchCase> no_match = {
      {projects::NoMatchAction::SET_NONE, "no match: set none", true},
      {projects::NoMatchAction::SET_DEFAULT, "no match: set default (None)", true},
      {projects::NoMatchAction::USE_SOURCE, "no match: use source (7)", true},
      {projects::NoMatchAction::IGNORE, "no match: ignore", true},
      {projects::NoMatchAction::SKIP, "no match: skip record", false},
      {projects::NoMatchAction::ERROR, "no match: error", false},
  };
  for (const auto& c : no_match) {
    mapping.no_match_action = c.action;
    // A new record for each action, so the warning count starts at zero and belongs to this case
    // alone.
    auto record = dept(Value(1), Value("x"));
    Value debug = Value::map();
    // Calls the handler directly, without a lookup before it. The text '7' stands in the source
    // value's place and comes back in the label 'no match: use source (7)'.
    auto r = mapping.handle_no_match(*record, nullptr, Value("7"), debug);
    EXPECT_EQ(action(*r), c.label);
    EXPECT_EQ(record->record_report().warnings.size(), c.warning_added ? 1U : 0U) << c.label;
    if (c.action == projects::NoMatchAction::ERROR) {
      EXPECT_TRUE(r->error);
      // rfind with start 0 equals 0 only if the message begins with this text, so the rest of the
      // message is left open.
      EXPECT_EQ(r->message->rfind("Error: no matches found for ID mapping on 'CompanyRef'", 0), 0U);
    }
    if (c.action == projects::NoMatchAction::SKIP) {
      EXPECT_TRUE(r->skip);
    }
    if (c.action == projects::NoMatchAction::IGNORE) {
      EXPECT_TRUE(r->ignore);
    }
  }
  // LIST is not an ID mapping's action: the warning first, then the error.
  mapping.multi_match_action = projects::MultiMatchAction::LIST;
  auto record = dept(Value(1), Value("x"));
  Value debug = Value::map();
  // One target record is passed three times below; the handler counts the entries it is given,
  // hence the 3 in the warning.
  auto t1 = tgt->put(t_companies, {{"id", 1}, {"ext_id", "a"}});
  try {
    (void)mapping.handle_multi_match(*record, {t1, t1, t1}, nullptr, debug);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid 'multi match' value 'MultiMatchAction.LIST'.");
  }
  ASSERT_EQ(record->record_report().warnings.size(), 1U);
  EXPECT_EQ(record->record_report().warnings[0].rfind("Multiple matches (3) found for ID mapping", 0), 0U);
  // The exception came before any action was noted, so the caller's map has no such entry.
  EXPECT_EQ(debug.as_map().find("action"), nullptr);
}

TEST_F(IDMappingTest, LookupMappingUseSourceIsRefused) {
  projects::LookupMapping lookup_mapping;
  lookup_mapping.target_field = "Owner";
  lookup_mapping.lookup_field = "name";
  // The lookup mapping's handler is given no source value to fall back on, unlike the ID
  // mapping's, and it answers this action with an exception.
  lookup_mapping.no_match_action = projects::NoMatchAction::USE_SOURCE;
  auto record = dept(Value(1), Value("x"));
  Value debug = Value::map();
  try {
    (void)lookup_mapping.handle_no_match(*record, nullptr, debug);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid 'no match' value 'NoMatchAction.USE_SOURCE'.");
  }
  // The warning is added before the action is examined, so it stays on the record even though the
  // call threw.
  EXPECT_EQ(record->record_report().warnings.size(), 1U);
  // LIST keeps every value in order, none included.
  lookup_mapping.multi_match_action = projects::MultiMatchAction::LIST;
  auto a = tgt->put(t_departments, {{"id", 1}, {"ext_id", "A"}});
  auto b = tgt->put(t_departments, {{"id", 2}, {"ext_id", "A"}});
  auto c = tgt->put(t_departments, {{"id", 3}, {"ext_id", Value()}});
  // The field read from each match is now ext_id, so the records a, b and c yield 'A', 'A' and
  // none; the repeated value is not merged.
  lookup_mapping.lookup_field = "ext_id";
  auto r = lookup_mapping.handle_multi_match(*record, {a, b, c}, nullptr, debug);
  EXPECT_EQ(r->value, Value::list({Value("A"), Value("A"), Value()}));
  EXPECT_EQ(action(*r), "multi match: list all");
}

}  // namespace
}  // namespace vx::test
