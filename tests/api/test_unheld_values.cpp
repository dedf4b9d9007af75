// Values that one target holds and another cannot: PostgreSQL's timestamp,
// timestamptz and date infinities, its money, text that SQLite keeps in
// INTEGER, REAL and DATETIME columns, and the zero dates ('0000-00-00',
// '2024-02-00') a permissive MariaDB keeps in DATE and DATETIME columns. Each source kind is seeded by its
// own client (tests/fixtures/unheld/unheld.py), copied by Migrate Records
// steps through the running program's API into each target kind, and read
// back by the target's own client. A column that holds the value receives
// it as the source holds it (PostgreSQL's date-time and date columns hold
// the infinities, an SQLite column any value, a CSV cell any text); where
// the column cannot, the value is written as null, the record is created
// and its row in the run's report says so with the warning the log gives,
// and the step's counters and summary count such records.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"
#include "support/url_encode.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "unheld" / "unheld.py";

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

struct Pair {
  std::string source, target;
};
void PrintTo(const Pair& p, std::ostream* os) { *os << p.source << " into " << p.target; }

class UnheldValues : public InstantTargets, public ::testing::WithParamInterface<Pair> {
 protected:
  // Where a kind keeps its tables for the role "s" (source) or "t" (target).
  std::string where(const std::string& kind, const std::string& role) const {
    if (kind == "csv") return (server.home() / ("csv_" + role)).string();
    if (kind == "sqlite") return (server.home() / ("unheld_" + role + ".sqlite")).string();
    return service_address(kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB");
  }

  // The saved connection's id, and its tables' listed names by bare name
  // (a server may list a table under its schema, a folder as its file).
  std::string save_all(const OJson& body, std::map<std::string, std::string>& listed) const {
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return "";
    const std::string id = saved.json()["id"];
    const HttpAnswer tables = get("/api/connections/" + id + "/tables");
    EXPECT_EQ(tables.status, 200) << tables.text;
    if (tables.status != 200) return id;
    for (const auto& t : tables.json()) {
      const std::string full = t["name"];
      std::string bare = full;
      if (bare.ends_with(".csv")) {
        bare.resize(bare.size() - 4);
      } else if (const auto dot = bare.rfind('.'); dot != std::string::npos) {
        bare = bare.substr(dot + 1);
      }
      listed[bare] = full;
    }
    return id;
  }

  HttpAnswer export_report(const fs::path& run, const std::string& step_id) const {
    return get("/api/executions/export_record_report?execution_path=" + url_encode(run.string()) +
               "&step_id=" + step_id);
  }
};

TEST_P(UnheldValues, ArriveOrAreToldOnTheirRecordAndCounted) {
  const Pair pair = GetParam();
  for (const std::string& kind : {pair.source, pair.target}) {
    if (kind == "postgresql") {
      VX_REQUIRE_SERVICE("VX_TEST_PG", pg);
    } else if (kind == "mariadb") {
      VX_REQUIRE_SERVICE("VX_TEST_MARIADB", mariadb);
    }
  }
  // Tables of this process and pair only: the servers are shared.
  const std::string prefix =
      "uh" + std::to_string(::getpid()) + "_" + pair.source.substr(0, 2) + pair.target.substr(0, 2);
  const std::string source = where(pair.source, "s");
  const std::string target = where(pair.target, "t");
  struct Dropped {
    std::vector<std::string> kinds, places;
    std::string prefix;
    ~Dropped() {
      for (std::size_t i = 0; i < kinds.size(); ++i) (void)script({"drop", kinds[i], places[i], prefix});
    }
  } dropped{{pair.source, pair.target}, {source, target}, prefix};
  ASSERT_TRUE(script({"seed", pair.source, source, prefix})) << "seeding " << pair.source;
  ASSERT_TRUE(script({"create", pair.target, target, prefix, pair.source})) << "creating " << pair.target;
  const auto listed_tables = script({"tables", pair.source, pair.target, prefix});
  ASSERT_TRUE(listed_tables);
  const OJson tables = OJson::parse(*listed_tables);

  start();
  std::map<std::string, std::string> source_listed, target_listed;
  const std::string source_id = save_all(target_body(pair.source, source, "Source"), source_listed);
  const std::string target_id =
      save_all(pair.target == "csv" ? csv_connection_body(target, "Target") : target_body(pair.target, target),
               target_listed);
  ASSERT_FALSE(source_id.empty() || target_id.empty());
  ASSERT_TRUE(source_listed.contains(prefix + "_src"));

  // One step per target table, each column onto the column of its name.
  OJson steps = OJson::array();
  std::map<std::string, std::string> step_of;  // target table -> step id
  for (const auto& t : tables) {
    const std::string table = t["table"];
    ASSERT_TRUE(target_listed.contains(table)) << table << " is not listed";
    OJson mappings = {{"id", simple_mapping("id")}};
    for (const auto& c : t["columns"]) mappings[c.get<std::string>()] = simple_mapping(c.get<std::string>());
    OJson step = migrate_records(source_listed[prefix + "_src"], target_listed[table], mappings,
                                 "Copy " + t["suffix"].get<std::string>());
    step["id"] = "mr_" + t["suffix"].get<std::string>();
    step_of[table] = step["id"];
    steps.push_back(step);
  }
  OJson project = new_project("Unheld");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(steps);
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 4000);
  const std::string log = slurp(run / "execution.log");
  const std::vector<std::string> lines = testing::log_messages(run / "execution.log");

  // Cell by cell, as the target's own client reads it; and the warning each
  // unheld value gives, in the log and in its record's report row.
  const auto checked = script({"check", pair.source, source, pair.target, target, prefix});
  ASSERT_TRUE(checked) << "reading back " << pair.target;
  std::map<std::string, std::map<std::string, std::string>> warned;  // table -> source id -> warning
  std::map<std::string, std::size_t> rows;                            // table -> records copied
  std::size_t start_of_line = 0;
  while (start_of_line < checked->size()) {
    std::size_t end = checked->find('\n', start_of_line);
    if (end == std::string::npos) end = checked->size();
    const OJson cell = OJson::parse(checked->substr(start_of_line, end - start_of_line));
    start_of_line = end + 1;
    const std::string table = cell["table"];
    const std::string id = std::to_string(cell["id"].get<int>());
    const std::string column = cell["column"];
    ++rows[table];
    EXPECT_EQ(cell["got"], cell["expected"])
        << table << " row " << id << ", column " << column << ": the source holds " << cell["source"].dump()
        << (cell["held"].get<bool>() ? ", which the column holds" : ", which the column cannot hold");
    if (cell["held"].get<bool>()) continue;
    const std::string message = "Could not cast value '" + cell["source"].get<std::string>() + "' to type " +
                                cell["type_name"].get<std::string>() + " for field '" + column + "' in table '" +
                                target_listed[table] + "'. This value will be set to None.'";
    warned[table][id] = message;
    EXPECT_NE(std::find(lines.begin(), lines.end(), message), lines.end()) << message << "\n" << log.substr(0, 4000);
  }

  const HttpAnswer loaded = load(run);
  ASSERT_EQ(loaded.status, 200) << loaded.text;
  const OJson execution = loaded.json();
  for (const auto& t : tables) {
    const std::string table = t["table"];
    SCOPED_TRACE(table);
    const std::string step_id = step_of[table];
    const std::size_t unheld = warned[table].size();
    // Every record is created; a row carries the warning exactly where a
    // value was written as null.
    const HttpAnswer report = record_report(run, step_id);
    ASSERT_EQ(report.status, 200) << report.text;
    const OJson report_rows = report.json()["record_reports"];
    EXPECT_EQ(report_rows.size(), rows[table]);
    for (const auto& row : report_rows) {
      const std::string id = row["source_id"];
      EXPECT_EQ(row["status"], "CREATED") << "row " << id << ": " << row.dump();
      const auto w = warned[table].find(id);
      if (w == warned[table].end()) {
        EXPECT_TRUE(row["warning_message"].is_null()) << "row " << id << ": " << row.dump();
      } else {
        EXPECT_EQ(row["warning_message"], w->second) << "row " << id;
      }
    }
    const HttpAnswer exported = export_report(run, step_id);
    ASSERT_EQ(exported.status, 200) << exported.text;
    for (const auto& [id, message] : warned[table]) {
      EXPECT_NE(exported.text.find(message), std::string::npos) << message << "\n" << exported.text;
    }
    // The counters the run keeps, and its summary line.
    bool found = false;
    for (const auto& step : execution["step_executions"]) {
      if (!step["report"].is_object() || step["report"]["target_table_name"] != target_listed[table]) continue;
      found = true;
      EXPECT_EQ(step["report"]["created"], rows[table]);
      EXPECT_EQ(step["report"]["errors"], 0);
      EXPECT_EQ(step["report"]["warnings"], unheld);
    }
    EXPECT_TRUE(found) << loaded.text.substr(0, 4000);
    std::string summary = "Migrated records from Source - " + source_listed[prefix + "_src"] + " to Target - " +
                          target_listed[table] + ":\n    Created: " + std::to_string(rows[table]) +
                          ",\n    Updated: 0,\n    Skipped: 0,\n    Errors: 0";
    if (unheld > 0) summary += "\n    Records with values set to None: " + std::to_string(unheld);
    EXPECT_NE(std::find(lines.begin(), lines.end(), summary), lines.end()) << summary << "\n" << log.substr(0, 6000);
  }
}

std::vector<Pair> pairs() {
  std::vector<Pair> out;
  for (const char* t : {"postgresql", "sqlite", "mariadb", "csv"}) {
    out.push_back({"postgresql", t});
    out.push_back({"sqlite", t});
    out.push_back({"mariadb", t});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnheldValues, ::testing::ValuesIn(pairs()),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return info.param.source + "_into_" + info.param.target;
                         });

}  // namespace
}  // namespace vx::test
