// Decimals and names of people from a CSV file, copied by one run into a
// MariaDB database whose default character set is latin1, or into a SQLite
// file (whose NUMERIC column keeps an integer or a double): a Create Tables
// step makes the table, a Migrate Records step fills it. The created
// columns hold every value of the rows the file's type discovery reads
// (tiny scales, many digits before the point, negatives, long fractions
// written without an exponent, whole numbers beside fractions; a column
// needing more digits than a DECIMAL holds is text), the created table and
// its text columns are utf8mb4, so names in any script arrive, and a
// record of a later row whose value the created column would round or
// could not hold fails, naming the column, with nothing of it in the table.
// On a strict server, on one whose sql_mode is empty, and on SQLite, whose
// column for numbers of more than 15 digits is text. The oracle
// (tests/fixtures/created_decimals/cases.py) writes the file and reads the
// table back with the mariadb client or python's sqlite3, each value
// compared by python's decimal module with the file's cell.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kCases = fs::path(VX_FIXTURES_DIR) / "created_decimals" / "cases.py";
const std::vector<std::string> kColumns = {"id",   "name",     "tiny", "wide", "negative", "long_fraction",
                                           "mixed", "huge", "minute", "amount"};

// The oracle's output for `args`; a failure of it fails the test.
std::optional<std::string> cases_py(const std::vector<std::string>& args) {
  std::optional<std::string> out = python_output(kCases, args);
  if (!out) ADD_FAILURE() << "cases.py " << args.front() << " failed";
  return out;
}

struct Server {
  std::string name;
  const char* service;  // nullptr: a SQLite file
};
void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

class CreatedDecimals : public InstantTargets, public ::testing::WithParamInterface<Server> {};

TEST_P(CreatedDecimals, CreatedColumnsHoldTheFilesValuesAndNamesOrTheRecordFails) {
  const Server s = GetParam();
  std::string address = (server.home() / "created.sqlite").string();
  if (s.service != nullptr) {
    VX_REQUIRE_SERVICE(s.service, service);
    address = service;
  }
  const std::string database = "vx_cd" + std::to_string(::getpid()) + "_" + s.name;
  const std::string table = "people";
  struct Dropped {
    std::string server, database;
    ~Dropped() { (void)cases_py({"drop-db", server, database}); }
  } dropped{address, database};
  ASSERT_TRUE(cases_py({"create-db", address, database}));

  const fs::path folder = server.home() / "csv_people";
  fs::create_directories(folder);
  ASSERT_TRUE(cases_py({"write", folder.string()}));
  start();
  const auto [source_id, source_table] = save(csv_connection_body(folder, "Source"), table);
  ASSERT_FALSE(source_table.empty());
  OJson target = target_body(s.service != nullptr ? "mariadb" : "sqlite", address);
  if (s.service != nullptr) target["connection_details"]["database"] = database;
  const HttpAnswer saved = post_json("/api/connections/save", target);
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::string target_id = saved.json()["id"];

  OJson mappings = OJson::object();
  for (const auto& c : kColumns) mappings[c] = simple_mapping(c);
  OJson steps = OJson::array();
  steps.push_back({{"type_name", "Create Tables"},
                   {"id", "ct1"},
                   {"identifier", "Create"},
                   {"source_connection_id", "src"},
                   {"target_connection_id", "dst"},
                   {"table_names", {source_table}}});
  steps.push_back(migrate_records(source_table, table, mappings));
  OJson project = new_project("Created decimals");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(steps);
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  const std::string status = final_status(run);
  const std::string log = slurp(run / "execution.log");
  EXPECT_EQ(status, "COMPLETED") << log.substr(0, 6000);

  const std::optional<std::string> checked = cases_py({"check", address, database, table});
  ASSERT_TRUE(checked);
  std::vector<std::vector<std::string>> failing;
  bool told_failing = false;
  std::size_t at = 0;
  while (at < checked->size()) {
    std::size_t end = checked->find('\n', at);
    if (end == std::string::npos) end = checked->size();
    const OJson line = OJson::parse(checked->substr(at, end - at));
    at = end + 1;
    if (line["what"] == "failing") {
      told_failing = true;
      for (const auto& columns : line["columns"]) failing.push_back(columns.get<std::vector<std::string>>());
      continue;
    }
    EXPECT_EQ(line["got"], line["expected"]) << line["what"].get<std::string>();
  }
  ASSERT_TRUE(told_failing) << *checked;

  // Each failed record is told on its report row, naming the column whose
  // value it would not hold; no other record failed.
  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  std::vector<std::string> errors;
  std::size_t created = 0;
  const OJson reported = report.json();
  for (const auto& row : reported["record_reports"]) {
    const std::string status = row.value("status", "");
    if (status == "CREATED") ++created;
    if (status != "ERROR") continue;
    errors.push_back(row.contains("error_message") && row["error_message"].is_string()
                         ? row["error_message"].get<std::string>()
                         : row.dump());
  }
  EXPECT_EQ(created + errors.size(), 1010U) << report.text.substr(0, 3000);
  ASSERT_EQ(errors.size(), failing.size()) << ::testing::PrintToString(errors).substr(0, 6000);
  std::vector<std::string> unnamed;
  for (const auto& columns : failing) {
    const auto named = std::find_if(errors.begin(), errors.end(), [&](const std::string& message) {
      return std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
        return message.find("'" + c + "'") != std::string::npos || message.find("`" + c + "`") != std::string::npos;
      });
    });
    if (named == errors.end()) {
      unnamed.push_back(::testing::PrintToString(columns));
    } else {
      errors.erase(named);
    }
  }
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " failed records with no error naming one of their columns, as "
                               << unnamed.front() << "; errors left: "
                               << ::testing::PrintToString(errors).substr(0, 2000);
  const std::string counts = "Created: " + std::to_string(1010 - failing.size()) +
                             ",\\n    Updated: 0,\\n    Skipped: 0,\\n    Errors: " + std::to_string(failing.size());
  EXPECT_NE(log.find(counts), std::string::npos) << counts << "\n" << log.substr(0, 6000);
}

INSTANTIATE_TEST_SUITE_P(Servers, CreatedDecimals,
                         ::testing::Values(Server{"strict", "VX_TEST_MARIADB"},
                                           Server{"permissive", "VX_TEST_MARIADB_PERMISSIVE"},
                                           Server{"sqlite", nullptr}),
                         [](const ::testing::TestParamInfo<Server>& info) { return info.param.name; });

}  // namespace
}  // namespace vx::test
