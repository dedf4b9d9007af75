// Correlations and the ID mapping on real systems: a PostgreSQL server of
// scripts/test-services.sh and a folder of CSV files, each holding the
// source tables and their translated copies.
//
// companies -> departments: the departments' target query takes its company
// through correlation_cache('company', source_company_id), so the company
// correlation fills first, each company once. The departments' keys are
// integers where the assignments name them as text, and the companies' keys
// integers where the departments name them as text: both meet. Assignments
// are mapped through an ID mapping: keyless ones get their own value, two
// sharing a key share one. people -> people: a self-referring correlation
// (employee -> manager) fills managers first, and a cycle in the data ends.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/core/pytext.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/mapping_fixtures.hpp"
#include "backend/projects/table_correlation/correlation_fixture.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

// One table per line: its name, then its CSV text (header first). The
// PostgreSQL tables take the same rows with the column types below. The
// targets' "legacy" rows keep their ext_id columns text in the CSV folder
// too, where column types are guessed from the data.
struct TableData {
  std::string name;
  std::string sql_columns;
  std::vector<std::string> rows;  // CSV lines, header first
};

const std::vector<TableData>& tables() {
  static const std::vector<TableData> data = {
      {"companies", "id INTEGER PRIMARY KEY, name TEXT", {"id,name", "1,Acme", "2,Globex", "3,Initech"}},
      {"t_companies", "id INTEGER PRIMARY KEY, ext_id TEXT", {"id,ext_id", "101,1", "102,2", "103,3", "190,legacy-1"}},
      {"departments",
       "id INTEGER PRIMARY KEY, name TEXT, company_id TEXT",
       {"id,name,company_id", "10,Sales,1", "11,Support,2", "12,Research,2"}},
      // Two targets carry ext_id 10: only the company tells them apart.
      {"t_departments",
       "id INTEGER PRIMARY KEY, ext_id TEXT, company_ref INTEGER",
       {"id,ext_id,company_ref", "210,10,101", "212,10,102", "211,11,102", "213,12,102", "290,legacy-2,101"}},
      // Keyed by "id", which is not unique: two rows without one, two
      // sharing 7 ("row_no" only gives the server table a key of its own).
      {"assignments",
       "row_no INTEGER PRIMARY KEY, id INTEGER, dept_id TEXT",
       {"row_no,id,dept_id", "1,1,10", "2,2,11", "3,,12", "4,,10", "5,7,11", "6,7,12", "7,8,"}},
      // 3 is managed by 4, who is managed by 5; 1 and 2 manage each other.
      {"people", "id INTEGER PRIMARY KEY, manager_id TEXT", {"id,manager_id", "3,4", "4,5", "5,", "1,2", "2,1"}},
      {"t_people",
       "id INTEGER PRIMARY KEY, ext_id TEXT, manager_ref INTEGER",
       {"id,ext_id,manager_ref", "1003,3,1004", "1004,4,1005", "1005,5,", "1001,1,1002", "1002,2,1001", "1090,legacy-3,"}},
  };
  return data;
}

class CorrelationSystems : public CorrelationTest {
 protected:
  static void SetUpTestSuite() {
    CorrelationTest::SetUpTestSuite();
    static TempDir custom;
    formula::configure_function_folders(std::filesystem::path(VX_SOURCE_DIR) / "resources" / "functions",
                                        custom.path());
    formula::install_formula_functions();
  }
  static void TearDownTestSuite() { formula::remove_formula_functions(); }

  projects::TableCorrelationPtr correlate(const std::string& correlation_name, const std::string& source_table,
                                          const std::string& target_table,
                                          const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto c = std::make_shared<projects::TableCorrelation>();
    c->id = correlation_name + "-id";
    c->name = correlation_name;
    c->source_connection_id = system->id;
    c->source_table_name = prefix + source_table;
    c->target_connection_id = system->id;
    c->target_table_name = prefix + target_table;
    filter::QueryDict dict;
    for (const auto& [field, text] : pairs) dict.emplace_back(field, projects::ValueOrFormula::formula(text));
    c->query = filter::BasicQuery::create(system->id, prefix + target_table, std::move(dict));
    c->project = run_project->project.get();
    c->model_post_init();
    run_project->project->table_correlations.push_back(c);
    return c;
  }

  // How often a correlation read its source ids, from the run log.
  int source_reads() const {
    int n = 0;
    for (const auto& line : log_lines())
      if (line.rfind("Processing ", 0) == 0 && line.find(" source ids to find source records.") != std::string::npos) ++n;
    return n;
  }

  std::vector<RecordPtr> read_all(const std::string& table) {
    std::vector<RecordPtr> out;
    auto chunks = system->extract(system->get_table_by_name(prefix + table));
    while (auto chunk = chunks->next()) out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
  }

  static Value first_target(const projects::TableCorrelationResult& r) {
    if (!r.target_records || r.target_records->empty()) return Value();
    return r.target_records->front()->primary_key_value();
  }

  // The whole story on whatever `system` is.
  void expect_chains(bool null_matches_empty_cell) {
    // Keys as a user sets them: a CSV file has none of its own, and the
    // assignments' "id" is no unique key anywhere.
    for (const auto& t : tables()) system->get_table_by_name(prefix + t.name)->primary_key_field_name = "id";
    auto company = correlate("company", "companies", "t_companies", {{"ext_id", "source_id"}});
    auto dept = correlate("dept", "departments", "t_departments",
                          {{"ext_id", "source_id"}, {"company_ref", "correlation_cache('company', source_company_id)"}});
    auto employee = correlate("employee", "people", "t_people",
                              {{"ext_id", "source_id"}, {"manager_ref", "correlation_cache('employee', source_manager_id)"}});
    for (const auto& c : run_project->project->table_correlations) c->initialise_lookups(*execution);
    ASSERT_EQ(dept->parents.size(), 1U);
    ASSERT_EQ(employee->parents.size(), 1U);

    // The assignments through an ID mapping on the departments.
    projects::test::TestOwner owner;
    owner.in_project = run_project->project.get();
    owner.table = system->get_table_by_name(prefix + "assignments");
    projects::IDMapping mapping;
    mapping.target_field = "DeptRef";
    mapping.table_correlation_id = dept->id;
    mapping.source_expression.expression_string = "[dept_id]";
    mapping.target_field_name = "id";
    mapping.model_post_init();
    mapping.migrate_records = &owner;

    std::vector<RecordPtr> records = read_all("assignments");
    ASSERT_EQ(records.size(), 7U);
    std::sort(records.begin(), records.end(), [](const RecordPtr& a, const RecordPtr& b) {
      return a->data().find("row_no")->as_int() < b->data().find("row_no")->as_int();
    });
    std::vector<projects::VariableList> variables(records.size());
    projects::VariableList procedure_variables;
    projects::ApplyContext context;
    context.variables = &variables;
    context.procedure_variables = &procedure_variables;
    context.logger = &execution->get_logger();
    context.execution = execution.get();
    const auto mapped = mapping.apply(records, context);
    ASSERT_EQ(mapped.size(), records.size());
    // Compared as text: a CSV folder may keep its keys as text.
    std::vector<std::string> values;
    for (const auto& r : mapped) {
      EXPECT_FALSE(r->error) << r->message.value_or("");
      values.push_back(py_str(r->value));
    }
    EXPECT_EQ(values[0], "210");  // Sales of Acme, not of Globex
    EXPECT_EQ(values[1], "211");
    EXPECT_EQ(values[2], "213");  // keyless: its own department
    EXPECT_EQ(values[3], "210");  // keyless: its own, not the one before
    EXPECT_EQ(mapped[4], mapped[5]);  // one key, one response
    EXPECT_EQ(values[6], "None");     // no department named
    // Companies first, each once: one read for the companies, one for the
    // departments; the same records again read nothing.
    auto companies = company->keys();
    std::sort(companies.begin(), companies.end());
    EXPECT_EQ(companies, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(source_reads(), 2);
    (void)mapping.apply(records, context);
    EXPECT_EQ(source_reads(), 2);

    // Managers first; the chain 3 -> 4 -> 5 ends at 5, who has none.
    auto r = apply(*employee, {Value(3)});
    EXPECT_EQ(employee->keys(), (std::vector<std::string>{"5", "4", "3"}));
    // The top manager's query compares manager_ref with None: PostgreSQL
    // finds the row whose manager_ref is NULL; a CSV folder's empty cell is
    // not matched that way, so there the chain finds no targets at all.
    EXPECT_EQ(py_str(first_target(r.at("3"))), null_matches_empty_cell ? "1003" : "None");
    // 1 and 2 manage each other: translating 1 asks for 2 once, whose own
    // manager (1) is already in progress, and ends.
    r = apply(*employee, {Value("1")});
    EXPECT_TRUE(r.at("1").success);
    EXPECT_EQ(employee->keys(), (std::vector<std::string>{"5", "4", "3", "2", "1"}));
  }

  std::shared_ptr<adaptors::Connection> system;
  std::string prefix;
};

TEST_F(CorrelationSystems, PostgresChainsAndIdMapping) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  using namespace adaptors;
  auto db = std::make_shared<database::DatabaseAdaptor>();
  ADAPTORS.append(db);
  const ConnectionParams p = ::vx::test::database_params("corr-pg", "Correlation DB", "POSTGRESQL", address, 2);
  auto pg = std::static_pointer_cast<database::DatabaseConnection>(db->make_connection(p));
  CONNECTIONS.append(pg);
  system = pg;
  prefix = "vx_corr_";

  auto run = [&](const std::string& sql) {
    auto session = pg->engine()->connect();
    session->exec(sql);
    if (session->in_transaction()) session->commit();
  };
  const auto drop_all = [&] {
    for (const auto& t : tables()) run("DROP TABLE IF EXISTS " + prefix + t.name);
  };
  drop_all();
  struct Drop {
    std::function<void()> f;
    ~Drop() { f(); }
  } drop{drop_all};
  for (const auto& t : tables()) {
    run("CREATE TABLE " + prefix + t.name + " (" + t.sql_columns + ")");
    for (std::size_t i = 1; i < t.rows.size(); ++i) {
      std::string values;
      std::string cell;
      std::vector<std::string> cells;
      for (char ch : t.rows[i] + ",") {
        if (ch == ',') {
          cells.push_back(cell);
          cell.clear();
        } else {
          cell += ch;
        }
      }
      for (const auto& c : cells) values += std::string(values.empty() ? "" : ", ") + (c.empty() ? "NULL" : "'" + c + "'");
      run("INSERT INTO " + prefix + t.name + " VALUES (" + values + ")");
    }
  }
  pg->scoped([&] {
    pg->fetch_tables(true);
    expect_chains(true);
  });
}

TEST_F(CorrelationSystems, CsvFolderChainsAndIdMapping) {
  using namespace adaptors;
  const auto folder = dir.path() / "files";
  std::filesystem::create_directories(folder);
  for (const auto& t : tables()) {
    std::ofstream out(folder / (t.name + ".csv"), std::ios::binary);
    for (const auto& line : t.rows) out << line << "\r\n";
  }
  auto files = std::make_shared<csv::CSVAdaptor>();
  ADAPTORS.append(files);
  ValueMap params;
  params.set(Value("id"), Value("corr-csv"));
  params.set(Value("name"), Value("Correlation files"));
  params.set(Value("max_threads"), Value(std::int64_t{2}));
  params.set(Value("metadata_cache_enabled"), Value(false));
  params.set(Value("path"), Value(folder.string()));
  system = files->make_connection(params);
  CONNECTIONS.append(system);
  system->fetch_tables(true);
  expect_chains(false);
}

}  // namespace
}  // namespace vx::test
