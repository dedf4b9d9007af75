// What a Migrate Records step answers without running, on a real project:
// its validation reasons, the input variables it uses (mappings, source
// filter, scripts) and the connections it works with, over a record update
// procedure that leads back to itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../data_step_support.hpp"
#include "migrate_records_support.hpp"

namespace vx::test {
namespace {

using projects::MigrateRecords;

// Adds Migrate Records steps to a test project from JSON fragments and asks them questions that
// need no run: whether they are valid, which tables and procedure they resolve to, which variables
// they use and which connections they touch. The two in-memory connections start without tables,
// and a test adds tables only where it needs them. Steps added within one test share a project,
// which the connection usage test relies on when one step's answer has to include another's
// connection.
class MigrateRecordsChecks : public DataStepTest {
 protected:
  // The argument holds bare JSON members without braces. The comma is added only when there are
  // some, since a trailing one would not parse.
  std::shared_ptr<MigrateRecords> step(const std::string& fields) {
    return add_step<MigrateRecords>(R"({"type_name": "Migrate Records", "identifier": "Copy")" +
                                    (fields.empty() ? std::string() : ", " + fields) + "}");
  }
  // Each table argument is a whole JSON member, not just a name, so a case can pass null or an
  // empty string.
  std::string connections(const std::string& source_table = R"("source_table_name": "a")",
                          const std::string& target_table = R"("target_table_name": "b")") {
    return R"("source_connection_id": ")" + a->id + R"(", "target_connection_id": ")" + b->id + R"(", )" +
           source_table + ", " + target_table;
  }
  void SetUp() override {
    DataStepTest::SetUp();
    a = memory_connection("A");
    b = memory_connection("B");
  }
  std::shared_ptr<InMemoryConnection> a;
  std::shared_ptr<InMemoryConnection> b;
};

// A mapping variable computed by a formula. Naming another variable in the expression makes this
// one depend on it, which is how the cycles below are built.
std::string variable(const std::string& name, const std::string& expression) {
  return R"({"name": ")" + name + R"(", "data_type": {"name": "string"}, "field_mapping": {"type_name": "Formula", "target_field": ")" +
         name + R"(", "expression": ")" + expression + R"("}})";
}

TEST_F(MigrateRecordsChecks, ValidationReasonsInTheOrderOfTheChecks) {
  struct Case {
    std::string fields;
    std::vector<std::string> reasons;
  };
  // An id that matches no connection gives the same reason as a missing one, and a missing table
  // is not reported while its connection is missing. Plain connections pass although neither table
  // exists. Among the variables, x and y form the cycle and z only leads into it, yet it is
  // reported too; free is not. Three scripts with one timing give two reasons, one for each after
  // the first, even where the script text is absent.
  const std::vector<Case> cases = {
      {"", {"No source connection specified.", "No target connection specified."}},
      {R"("source_connection_id": "nowhere", "source_table_name": "a", "target_connection_id": ")" + b->id + R"(")",
       {"No source connection specified.", "No target table specified."}},
      {connections("\"source_table_name\": null", "\"target_table_name\": \"\""), {"No source table specified."}},
      {connections(), {}},
      {connections() + R"(, "mapping_variable_mappings": [)" + variable("x", "y") + ", " + variable("y", "x") + ", " +
           variable("z", "x") + ", " + variable("free", "1") + "]",
       {"Circular dependency detected in mapping variable 'x'.", "Circular dependency detected in mapping variable 'y'.",
        "Circular dependency detected in mapping variable 'z'.",
        "Unexpected circular dependency detected in mapping variables."}},
      {connections() + R"(, "options": {"migrate_records_scripts": [
           {"script_type": "per_chunk_pre_insert", "script": "a = 1"}, {"script_type": "per_chunk_post_insert"},
           {"script_type": "per_chunk_pre_insert"}, {"script_type": "per_chunk_pre_insert", "script": "b = 1"}]})",
       {"Duplicate script timing 'per_chunk_pre_insert': only one script per timing is permitted.",
        "Duplicate script timing 'per_chunk_pre_insert': only one script per timing is permitted."}},
  };
  for (const auto& c : cases) {
    const auto s = step(c.fields);
    // This call has to come first, as it fills the list of reasons compared next.
    EXPECT_EQ(s->validate(), c.reasons.empty()) << c.fields;
    EXPECT_EQ(s->invalid_reasons, c.reasons) << c.fields;
    // A second call neither doubles nor loses a reason.
    EXPECT_EQ(s->validate(), c.reasons.empty());
    EXPECT_EQ(s->invalid_reasons, c.reasons) << c.fields;
  }
}

TEST_F(MigrateRecordsChecks, DerivedValuesResolveThroughTheProjectAtEveryRead) {
  a->add_table("a", {"id", "name"}, "id");
  // The option takes a procedure's name here; the connection usage test passes an id.
  const auto s = step(connections() + R"(, "options": {"record_update_procedure_id": "Main"})");
  EXPECT_EQ(s->source_connection(), a);
  EXPECT_EQ(s->target_connection(), b);
  ASSERT_TRUE(s->source_table());
  EXPECT_EQ(s->source_table()->name, "a");
  EXPECT_FALSE(s->target_table());  // B holds no tables
  EXPECT_EQ(s->record_update_procedure().get(), project->procedures[0].get());  // found by name
  // Added after the step was created and after the lookup above found nothing, so a remembered
  // answer would fail the next check.
  b->add_table("b", {"id"}, "id");
  EXPECT_TRUE(s->target_table());  // never cached
  // A still has its table, so the empty name alone makes the lookup come back with nothing.
  s->source_table_name = "";
  EXPECT_FALSE(s->source_table());
  s->options.record_update_procedure_id = "";
  EXPECT_FALSE(s->record_update_procedure());
}

TEST_F(MigrateRecordsChecks, UsesVariablesOfMappingsFilterAndScripts) {
  // Each variable is named in one place only: alpha in a field mapping, beta in a mapping
  // variable, gamma in the source filter and delta in a script. A place that was passed over would
  // therefore show up as a missing name. The script uses both quote styles and blanks inside the
  // brackets.
  const auto s = step(connections() + R"(,
      "field_mappings": {"t": {"type_name": "Formula", "target_field": "t", "expression": "alpha + 1"}},
      "mapping_variable_mappings": [{"name": "mv", "data_type": {"name": "string"},
          "field_mapping": {"type_name": "Formula", "target_field": "mv", "expression": "beta * 2"}}],
      "options": {
        "query": {"type_name": "basic", "connection_id": null, "table_name": null, "query_dict": {"k": {"value": null, "assignment": "gamma"}}},
        "migrate_records_scripts": [
          {"script_type": "per_chunk_pre_insert", "script": "x = vx.inputs[ \"delta\" ] + vx.inputs['nobody']"},
          {"script_type": "per_chunk_post_insert", "script": ""}]})");
  std::vector<projects::VariablePtr> inputs;
  // No input is made for nobody, which the script reads, so it must not appear in the answer;
  // unused exists but is named nowhere.
  for (const char* name : {"alpha", "beta", "gamma", "delta", "unused"}) {
    inputs.push_back(input_variable(name));
  }
  s->Step::input_variables->assign(inputs.begin(), inputs.end());
  std::vector<std::string> used;
  for (const auto& v : s->uses_variables()) used.push_back(v->name);
  // Sorted because the order of the answer is not under test. Comparing the whole list still
  // catches a name that is reported twice.
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, (std::vector<std::string>{"alpha", "beta", "delta", "gamma"}));
}

TEST_F(MigrateRecordsChecks, ConnectionUsageEndsOnAProcedureThatLeadsBackToItself) {
  auto c = memory_connection("C");
  // The record update procedure is the step's own procedure: asking it
  // asks this step again, which must end, each connection counted once.
  const auto s = step(R"("source_connection_id": ")" + a->id + R"(", "target_connection_id": ")" + a->id +
                      R"(", "lookups": [{"id": "l", "name": "L", "connection_id": ")" + b->id +
                      R"("}, {"id": "l2", "name": "L2", "connection_id": ")" + a->id + R"("}],
                      "options": {"record_update_procedure_id": "p1"})");
  // Added before the question is asked, and the only step that names C, so C can reach the first
  // step's answer only through the procedure.
  auto other = step(R"("source_connection_id": ")" + c->id + R"(")");
  std::vector<std::string> names;
  for (const auto& conn : s->connection_usage()) names.push_back(conn->name);
  // A is source, target and second lookup but is listed once. The step's own connections come
  // before those found through the procedure.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  for (bool heavy_only : {true, false}) {
    // A new set for each call, so that procedures visited in the first round cannot cut the second
    // one short.
    projects::ProcedureIdSet visited;
    EXPECT_EQ(s->connection_usage(heavy_only, &visited).size(), 3U);
  }
  // Without a record update procedure both answers are the same.
  EXPECT_EQ(other->connection_usage(true).size(), 1U);
  // Just C: this step answers for itself and does not include the connections of its neighbour in
  // the procedure.
  EXPECT_EQ(other->connection_usage(false).size(), 1U);
}

}  // namespace
}  // namespace vx::test
