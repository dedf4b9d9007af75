// One run from the frontend's side, over HTTP only: a CSV connection whose
// file is uploaded through the CSV-files route, a PostgreSQL connection, a
// project saved with one Migrate Records step between them, the run started
// and followed until it completes, the migrated rows read back through the
// explorer and the step's report through the executions routes; and a run
// whose ID mapping translates keys through a table correlation.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/pg_statements.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EndToEnd : public JsonApiServer {
 protected:
  // One procedure "main" of one Migrate Records step "mr1" from the
  // project's connection "src" to its connection "dst".
  static OJson one_migration(const std::string& identifier, const std::string& source_table,
                             const std::string& target_table, const OJson& mappings) {
    return main_procedure(OJson::array({migrate_records(source_table, target_table, mappings, identifier)}));
  }
  // Saves the project, runs its procedure "main" and follows the run until
  // it ends: its folder, or empty when the save or the start failed.
  fs::path save_and_run(const OJson& project) const {
    const HttpAnswer saved = post_json("/api/projects/save", project);
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return {};
    const HttpAnswer started = execute(project["id"].get<std::string>());
    EXPECT_EQ(started.status, 200) << started.text;
    if (started.status != 200) return {};
    return started.json()["execution_path"].get<std::string>();
  }
};

TEST_F(EndToEnd, ACsvTableMigratedIntoPostgresqlThroughTheApi) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  const std::string table = "vx_e2e_" + std::to_string(::getpid());
  pg(address, {"DROP TABLE IF EXISTS " + table,
               "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name TEXT, amount NUMERIC(10,2), day DATE)"});
  start();

  // The CSV connection, its folder empty until the file is uploaded.
  const fs::path csv_folder = server.home() / "csv";
  fs::create_directories(csv_folder);
  const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(csv_folder));
  ASSERT_EQ(csv.status, 200) << csv.text;
  const std::string csv_id = csv.json()["id"];
  const std::string people =
      "id,name,amount,day\n"
      "1,Zoë Ångström,12.50,2024-02-29\n"
      "2,\"Łukasz \"\"Ł\"\", Jr\",0.05,1999-12-31\n"
      "3,東京,-3.10,2000-01-01\n";
  const HttpAnswer uploaded = upload_csv(csv_id, "people.csv", people);
  ASSERT_EQ(uploaded.status, 200) << uploaded.text;

  const HttpAnswer target = post_json("/api/connections/save", postgresql_connection_body("Target", address));
  ASSERT_EQ(target.status, 200) << target.text;
  const std::string pg_id = target.json()["id"];

  // A project saved with one Migrate Records step from the CSV table to the
  // PostgreSQL table.
  const HttpAnswer created =
      post("/api/projects/new?name=Migration&location=" + url_encode(projects().string()));
  ASSERT_EQ(created.status, 200) << created.text;
  OJson project = created.json();
  OJson mappings = OJson::object();
  for (const char* field : {"id", "name", "amount", "day"}) mappings[field] = simple_mapping(field);
  project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", pg_id}}}};
  project["procedures"] = one_migration("Copy", "people", table, mappings);

  // The run, followed until it completes.
  const fs::path run = save_and_run(project);
  ASSERT_FALSE(run.empty());
  const std::string status = final_status(run);
  const HttpAnswer loaded = load(run);
  ASSERT_EQ(status, "COMPLETED") << loaded.text << "\n" << slurp(run / "execution.log");

  // The rows, through the explorer and straight from the server.
  const HttpAnswer page = post_json("/api/connections/" + pg_id + "/query-data", {{"table_name", table}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.text;
  const OJson records = page.json()["records"];
  ASSERT_EQ(records.size(), 3u) << page.text;
  std::map<std::string, std::string> names;
  for (const auto& r : records) names[r["id"].dump()] = r["name"];
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"1", "Zoë Ångström"}, {"2", "Łukasz \"Ł\", Jr"}, {"3", "東京"}}));
  EXPECT_EQ(pg(address, {"SELECT id, name, amount::text, day::text FROM " + table + " ORDER BY id"}),
            (std::vector<std::vector<std::string>>{{"1", "Zoë Ångström", "12.50", "2024-02-29"},
                                                   {"2", "Łukasz \"Ł\", Jr", "0.05", "1999-12-31"},
                                                   {"3", "東京", "-3.10", "2000-01-01"}}));

  // The step's report: counters and one row per record.
  const std::string report_query = "?execution_path=" + url_encode(run.string()) + "&step_id=mr1";
  const HttpAnswer report = get("/api/executions/get_record_report" + report_query);
  ASSERT_EQ(report.status, 200) << report.text;
  const OJson r = report.json();
  EXPECT_EQ(r["created"], 3);
  EXPECT_EQ(r["updated"], 0);
  EXPECT_EQ(r["errors"], 0);
  EXPECT_EQ(r["skipped"], 0);
  ASSERT_EQ(r["record_reports"].size(), 3u);
  for (const auto& row : r["record_reports"]) EXPECT_EQ(row["status"], "CREATED") << row.dump();
  const HttpAnswer exported = get("/api/executions/export_record_report" + report_query);
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(std::count(exported.text.begin(), exported.text.end(), '\n') >= 4, true) << exported.text;
  EXPECT_NE(exported.text.find("CREATED"), std::string::npos);

  // The project holds the run's start time.
  EXPECT_TRUE(eventually_stamped(projects() / "Migration")) << slurp(projects() / "Migration" / "project.json");
  pg(address, {"DROP TABLE IF EXISTS " + table});
}

// An ID mapping over a table correlation in a fresh worker: the
// correlation's tables come from the source connection's metadata cache
// (the explorer listed them) and from the target's database (never
// explored), and every department reference reaches its target key.
TEST_F(EndToEnd, AnIdMappingThroughATableCorrelationTranslatesEveryKey) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  const std::string suffix = "_" + std::to_string(::getpid());
  const std::string src_depts = "vx_src_depts" + suffix, src_emps = "vx_src_emps" + suffix;
  const std::string tgt_depts = "vx_tgt_depts" + suffix, tgt_emps = "vx_tgt_emps" + suffix;
  auto drop_all = [&] {
    pg(address, {"DROP TABLE IF EXISTS " + src_depts, "DROP TABLE IF EXISTS " + src_emps,
                 "DROP TABLE IF EXISTS " + tgt_depts, "DROP TABLE IF EXISTS " + tgt_emps});
  };
  drop_all();
  pg(address, {"CREATE TABLE " + src_depts + " (id INTEGER PRIMARY KEY, code TEXT)",
               "INSERT INTO " + src_depts + " VALUES (1, 'ENG'), (2, 'OPS'), (3, 'FIN')",
               "CREATE TABLE " + src_emps + " (id INTEGER PRIMARY KEY, name TEXT, dept_id INTEGER)",
               "INSERT INTO " + src_emps + " VALUES (1, 'Ann', 1), (2, 'Bob', 2), (3, 'Cy', 3), (4, 'Di', 1)",
               "CREATE TABLE " + tgt_depts + " (id INTEGER PRIMARY KEY, code TEXT)",
               "INSERT INTO " + tgt_depts + " VALUES (101, 'FIN'), (102, 'ENG'), (103, 'OPS')",
               "CREATE TABLE " + tgt_emps + " (id INTEGER PRIMARY KEY, name TEXT, dept_id INTEGER)"});
  start();

  std::map<std::string, std::string> ids;
  for (const char* name : {"Source", "Target"}) {
    const HttpAnswer saved = post_json("/api/connections/save", postgresql_connection_body(name, address));
    ASSERT_EQ(saved.status, 200) << saved.text;
    ids[name] = saved.json()["id"];
  }
  const HttpAnswer listed = get("/api/connections/" + ids["Source"] + "/tables");
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_NE(listed.text.find(src_depts), std::string::npos) << listed.text;
  const fs::path connections = server.data_root() / "Connections";
  ASSERT_TRUE(fs::exists(connections / "Source" / "cache.json"));
  ASSERT_FALSE(fs::exists(connections / "Target" / "cache.json"));

  const HttpAnswer created =
      post("/api/projects/new?name=Correlated&location=" + url_encode(projects().string()));
  ASSERT_EQ(created.status, 200) << created.text;
  OJson project = created.json();
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", ids["Source"]}}},
                                {"Target", {{"id", "dst"}, {"connection_id", ids["Target"]}}}};
  project["table_correlations"] = OJson::array(
      {{{"id", "depts"},
        {"name", "Departments"},
        {"source_connection_id", "src"},
        {"source_table_name", src_depts},
        {"target_connection_id", "dst"},
        {"target_table_name", tgt_depts},
        {"query", {{"type_name", "basic"},
                   {"connection_id", "dst"},
                   {"table_name", tgt_depts},
                   {"query_dict", {{"code", {{"value", nullptr}, {"assignment", "source_code"}}}}}}},
        {"use_simple_mapping", false}}});
  const OJson mappings = {{"id", simple_mapping("id")},
                          {"name", simple_mapping("name")},
                          {"dept_id", {{"type_name", "ID"},
                                       {"target_field", "dept_id"},
                                       {"table_correlation_id", "depts"},
                                       {"source_expression", {{"expression_string", "[dept_id]"}}},
                                       {"target_field_name", "id"}}}};
  project["procedures"] = one_migration("Employees", src_emps, tgt_emps, mappings);
  const fs::path run = save_and_run(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");

  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  EXPECT_EQ(report.json()["errors"], 0) << report.text;
  EXPECT_EQ(report.json()["created"], 4) << report.text;
  EXPECT_EQ(pg(address, {"SELECT id, name, dept_id FROM " + tgt_emps + " ORDER BY id"}),
            (std::vector<std::vector<std::string>>{
                {"1", "Ann", "102"}, {"2", "Bob", "103"}, {"3", "Cy", "101"}, {"4", "Di", "102"}}));
  drop_all();
}

}  // namespace
}  // namespace vx::test
