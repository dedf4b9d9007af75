/*
 * Gives each test an emptied pair of registries holding one in-memory adaptor and two connections,
 * four tables without rows, and its own project and execution. Correlations made here join that
 * project. The tests then run initialise_lookups on them before calling apply, which hands the
 * shared execution and its logger along. The log helpers read the same execution, so a test sees
 * its own messages.
 */
#pragma once
// Table correlations over the in-memory connection kind: a source
// connection ("src") with companies and departments, a target connection
// ("tgt") with their translated copies, a project in a temporary folder
// and a run record whose log the tests read back.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/registries.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"
#include "backend/projects/run_support.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

class CorrelationTest : public testing::Test {
 protected:
  // Static, so a derived suite that declares its own version hides this one and has to call it, as
  // CorrelationCacheFormula does.
  static void SetUpTestSuite() { formula::install_formula_expressions(); }

  void SetUp() override {
    // The registries outlive a single test, so they are emptied before filling as well as in
    // TearDown.
    adaptors::ADAPTORS.clear();
    adaptors::CONNECTIONS.clear();
    adaptor = InMemoryAdaptor::make("Database Adaptor", "Memory DB");
    // Set before the connections are made, because connection() copies this id into their
    // adaptor_id.
    adaptor->id = "corr-adaptor";
    adaptors::ADAPTORS.append(adaptor);
    src = connection("src", "Source");
    tgt = connection("tgt", "Target");
    companies = src->add_table("companies", {"id", "name"}, "id");
    departments = src->add_table("departments", {"id", "name", "company_id"}, "id");
    // In the target tables ext_id holds the source id as text: the source row 1 is matched by "1".
    t_companies = tgt->add_table("t_companies", {"id", "ext_id", "name"}, "id");
    t_departments = tgt->add_table("t_departments", {"id", "ext_id", "company_ref"}, "id");
    run_project = std::make_unique<RunProject>();
    // DEBUG, so the debug lines are written and debug capture is on.
    auto settings = std::make_shared<projects::ExecutionSettings>();
    settings->log_level = LogLevel::DEBUG;
    execution = projects::Execution::create(
        {.project = run_project->project, .procedure_id = "main", .settings = settings, .execution_name = "Run"});
    std::filesystem::create_directories(*execution->execution_path());
  }
  // Undoes SetUp backwards: the execution goes before the project it was created from.
  void TearDown() override {
    execution.reset();
    run_project.reset();
    adaptors::CONNECTIONS.clear();
    adaptors::ADAPTORS.clear();
  }

  // Builds a connection and registers it, so that correlations can refer to it by id text alone.
  std::shared_ptr<InMemoryConnection> connection(const std::string& connection_id, const std::string& label) {
    auto c = std::make_shared<InMemoryConnection>();
    ValueMap fields;
    fields.set(Value("id"), Value(connection_id));
    fields.set(Value("name"), Value(label));
    fields.set(Value("adaptor_id"), Value(adaptor->id));
    fields.set(Value("connection_details"), Value::map());
    c->init(fields);
    adaptors::CONNECTIONS.append(c);
    return c;
  }

  // A correlation of the project: `field` of the target table equals the
  // formula `formula_text` (and more pairs when given).
  projects::TableCorrelationPtr add_correlation(
      const std::string& correlation_name, const std::string& source_table, const std::string& target_table,
      const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto c = std::make_shared<projects::TableCorrelation>();
    c->id = correlation_name + "-id";
    c->name = correlation_name;
    c->source_connection_id = "src";
    c->source_table_name = source_table;
    c->target_connection_id = "tgt";
    c->target_table_name = target_table;
    // Without pairs the query stays unset, a case the tests use on purpose.
    if (!pairs.empty()) {
      filter::QueryDict dict;
      for (const auto& [field, text] : pairs) dict.emplace_back(field, projects::ValueOrFormula::formula(text));
      c->query = filter::BasicQuery::create("tgt", target_table, std::move(dict));
    }
    // A plain pointer back to the project, which itself shares ownership of the correlation
    // through its list. It holds only while run_project lives.
    c->project = run_project->project.get();
    c->model_post_init();
    run_project->project->table_correlations.push_back(c);
    return c;
  }

  projects::TableCorrelationResults apply(projects::TableCorrelation& c, const std::vector<Value>& ids,
                                          bool debug = false) {
    return c.apply(ids, &execution->get_logger(), {}, *execution, debug);
  }

  [[nodiscard]] std::vector<std::string> log_lines(LogLevel level = LogLevel::DEBUG) const {
    return RunProject::messages(*execution, level);
  }
  // Compares whole lines, so a part of a message does not count as logged.
  [[nodiscard]] bool logged(const std::string& line) const {
    for (const auto& l : log_lines())
      if (l == line) return true;
    return false;
  }

  // Declared before root_override, which is built from its path. Members are destroyed in reverse,
  // so the override ends before the folder does.
  TempDir dir;
  adaptors::ConnectionsRootOverride root_override{dir.path() / "Connections"};
  std::shared_ptr<InMemoryAdaptor> adaptor;
  std::shared_ptr<InMemoryConnection> src, tgt;
  std::shared_ptr<InMemoryTable> companies, departments, t_companies, t_departments;
  std::unique_ptr<RunProject> run_project;
  projects::ExecutionPtr execution;
};

}  // namespace vx::test
