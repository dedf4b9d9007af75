// The Lookup mapping: one fetch per chunk, reuse of the found records by a
// later mapping on the same lookup, and the null-parameter actions.
#include <gtest/gtest.h>

#include "backend/lookup/lookup.hpp"
#include "backend/projects/steps/field_mappings/lookup.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/table_correlation/correlation_fixture.hpp"

namespace vx::test {
namespace {

// The target rows make company key 1 match once, key 2 match twice (102 before 103) and any other
// key match nothing. The lookup is registered on the owning step, where the mappings find it by
// its id.
class LookupMappingTest : public CorrelationTest {
 protected:
  void SetUp() override {
    CorrelationTest::SetUp();
    tgt->put(t_companies, {{"id", 101}, {"ext_id", "1"}, {"name", "One"}});
    tgt->put(t_companies, {{"id", 102}, {"ext_id", "2"}, {"name", "Two"}});
    tgt->put(t_companies, {{"id", 103}, {"ext_id", "2"}, {"name", "Two again"}});
    auto l = std::make_shared<lookup::Lookup>();
    l->id = "l1";
    l->name = "Companies";
    l->connection_id = "tgt";
    l->table_name = "t_companies";
    filter::QueryDict dict;
    // The filter compares ext_id with the current record's company_id, taken from the variable
    // source_company_id. That name appears again in the debug record's query_params.
    dict.emplace_back("ext_id", projects::ValueOrFormula::formula("source_company_id"));
    l->query = filter::BasicQuery::create("tgt", "t_companies", std::move(dict));
    l->post_init();
    owner.step_lookups.push_back(l);
    // The same object as the one in the step's list, so a test that changes a setting here changes
    // what the mappings see.
    company_lookup = l;
  }

  // Each call builds a separate mapping on the same lookup; only the field read from the found
  // record and the target field differ. The mapping points to the fixture's step without owning
  // it.
  std::shared_ptr<projects::LookupMapping> mapping(const std::string& field) {
    auto m = std::make_shared<projects::LookupMapping>();
    m->target_field = "T_" + field;
    m->lookup_id = "l1";
    m->lookup_field = field;
    m->model_post_init();
    m->migrate_records = &owner;
    return m;
  }
  RecordPtr dept(int id, const Value& company_id) {
    return src->put(departments, {{"id", id}, {"name", "D"}, {"company_id", company_id}});
  }
  projects::FieldMappingResponses run(const projects::LookupMapping& m, const std::vector<RecordPtr>& records) {
    variables.assign(records.size(), {});
    projects::ApplyContext context;
    context.variables = &variables;
    context.procedure_variables = &procedure_variables;
    context.logger = &execution->get_logger();
    context.execution = execution.get();
    // Counts the calls, so a test can tell whether a run reached the stop check at all.
    context.stop_check = [this] { ++stop_checks; };
    return m.apply(records, context);
  }
  static std::string action(const projects::FieldMappingResponse& r) {
    const Value* a = r.debug_details.as_map().find("action");
    return a ? a->as_string() : "";
  }

  // The owning step; its lookup reads through the loaded connections.
  projects::MigrateRecords owner;
  std::shared_ptr<lookup::Lookup> company_lookup;
  std::vector<projects::VariableList> variables;
  projects::VariableList procedure_variables;
  int stop_checks = 0;
};

TEST_F(LookupMappingTest, OneFetchPerChunkAndReuseByTheNextMapping) {
  const std::vector<RecordPtr> records = {dept(1, Value("1")), dept(2, Value("2")), dept(3, Value("9"))};
  // Reading the counter first makes the check independent of any extraction already done by the
  // set-up.
  const int before = tgt->extract_calls.load();
  auto first = run(*mapping("id"), records);
  EXPECT_EQ(first[0]->value, Value(101));
  EXPECT_EQ(action(*first[0]), "single match");
  EXPECT_EQ(action(*first[1]), "multi match: use first");
  EXPECT_EQ(first[1]->value, Value(102));
  EXPECT_EQ(action(*first[2]), "no match: set none");
  EXPECT_FALSE(first[0]->debug_details.as_map().find("cached")->as_bool());
  EXPECT_EQ(first[0]->debug_details.as_map().find("query_params")->as_map().find("source_company_id")->as_string(),
            "1");
  const int after_first = tgt->extract_calls.load();
  EXPECT_GT(after_first, before);

  // The same records and the same lookup, but another field: 'name' is read from the records
  // already found for 'id'. Reuse therefore goes by lookup and not by mapping.
  auto second = run(*mapping("name"), records);
  EXPECT_EQ(tgt->extract_calls.load(), after_first);  // nothing fetched again
  EXPECT_EQ(second[0]->value, Value("One"));
  EXPECT_TRUE(second[0]->debug_details.as_map().find("cached")->as_bool());
  EXPECT_GE(stop_checks, 2);  // once per call, besides the fetch's own checks
}

TEST_F(LookupMappingTest, NullParameterActions) {
  struct Case {
    lookup::NullParameterAction action;
    std::string label;
    bool ignore;
  };
  // The first two actions settle the result themselves. The third hands over to the mapping's own
  // no-match action, here its default, which is why the label changes from 'null_parameter' to 'no
  // match'.
  const std::vector<Case> cases = {
      {lookup::NullParameterAction::RETURN_NULL, "null_parameter: return null", false},
      {lookup::NullParameterAction::IGNORE, "null_parameter: ignore", true},
      {lookup::NullParameterAction::RETURN_NO_MATCH, "no match: set none", false},
  };
  for (const auto& c : cases) {
    company_lookup->null_parameter_action = c.action;
    // The empty text is enough to count as a null parameter; no none value is needed.
    auto r = run(*mapping("id"), {dept(1, Value(""))});
    EXPECT_EQ(action(*r[0]), c.label);
    EXPECT_EQ(r[0]->ignore, c.ignore);
    EXPECT_TRUE(r[0]->value.is_none());
    EXPECT_EQ(r[0]->debug_details.as_map().find("match_count")->as_int(), 0);
  }
}

TEST_F(LookupMappingTest, WithoutItsLookupEveryRecordFailsByOnError) {
  auto m = mapping("id");
  // The step holds only 'l1', so this id resolves to no lookup.
  m->lookup_id = "other";
  m->on_error = projects::OnErrorAction::SET_NONE;
  auto r = run(*m, {dept(1, Value("1")), dept(2, Value("2"))});
  ASSERT_EQ(r.size(), 2U);
  EXPECT_EQ(*r[1]->message, "Error processing lookup mapping: no lookup defined.");
  // The failure is decided before the stop check, so the callback is not called even once for the
  // two records.
  EXPECT_EQ(stop_checks, 0);
  EXPECT_EQ(m->to_string(), "Undefined / id");
  EXPECT_EQ(mapping("id")->to_string(), "Companies / id");
}

}  // namespace
}  // namespace vx::test
