// Keyed updates from PostgreSQL of values that a target column would store
// changed: a number with a fraction into an integer column (cut or rounded),
// a number below a 4-byte float's range (stored as zero) fail their records,
// each report row naming the value and the column, and the target's row
// keeps what it held; a whole number written with a fraction updates its
// row as that integer, and a bit string a column of numbers as the number
// its bits are (never its digits read as a decimal number). The tables are
// made and read back by each kind's own client (tests/fixtures/cut/cut.py).
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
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

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "cut" / "cut.py";

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

std::map<std::string, std::string> rows_by_id(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out[line.substr(0, line.find('\t'))] = line;
  return out;
}

struct Case {
  // postgresql, mariadb (InnoDB), mariadb-myisam or sqlite.
  std::string kind;
  // Parts of each failed record's message, by its id.
  std::map<std::string, std::vector<std::string>> failures;
  // Each updated record's row as the target's client reads it, by its id.
  std::map<std::string, std::string> updated;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind; }

class CutKeyedValues : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(CutKeyedValues, FailTheirRecordsOrArriveAsTheSourceHoldsThem) {
  const Case c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  std::string place = (server.home() / "target.sqlite").string();
  if (c.kind.starts_with("mariadb")) {
    VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria_address);
    place = maria_address;
  } else if (c.kind == "postgresql") {
    place = pg_address;
  }
  const std::string connection_kind = c.kind.starts_with("mariadb") ? "mariadb" : c.kind;
  const std::string table = "cut" + std::to_string(::getpid()) + "_" + c.kind.substr(0, 2) + c.kind.substr(c.kind.size() - 2);
  const std::string target = table + "_t";
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } drop_source{"postgresql", pg_address, table}, drop_target{c.kind, place, target};
  ASSERT_TRUE(script({"seed", pg_address, table}));
  ASSERT_TRUE(script({"target", c.kind, place, target}));
  const auto before = script({"read", c.kind, place, target});
  ASSERT_TRUE(before);

  start();
  const auto [source_id, source_table] = save(target_body("postgresql", pg_address, "Source"), table);
  const auto [target_id, target_table] = save(target_body(connection_kind, place), target);
  ASSERT_FALSE(source_table.empty() || target_table.empty());
  OJson mappings = {{"id", simple_mapping("id")}};
  for (const char* f : {"whole", "tiny", "bits"}) mappings[f] = simple_mapping(f);
  const fs::path run =
      save_and_start(keyed_project("Cut", source_id, source_table, target_id, target_table, mappings, "id"));
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 4000);

  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  std::map<std::string, OJson> rows;
  const OJson answered = report.json();
  for (const auto& row : answered["record_reports"]) rows[row["source_id"].get<std::string>()] = row;
  for (const auto& [id, parts] : c.failures) {
    ASSERT_TRUE(rows.contains(id)) << report.text.substr(0, 3000);
    EXPECT_EQ(rows[id]["status"], "ERROR") << rows[id].dump();
    const std::string message = rows[id]["error_message"].is_string() ? rows[id]["error_message"].get<std::string>() : "";
    for (const auto& part : parts) EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;
  }
  for (const auto& [id, row] : c.updated) {
    ASSERT_TRUE(rows.contains(id)) << report.text.substr(0, 3000);
    EXPECT_EQ(rows[id]["status"], "UPDATED") << rows[id].dump();
  }

  // A failed record's row holds what it held; an updated one its values
  // (and the nulls its record carries in the other columns).
  const auto after = script({"read", c.kind, place, target});
  ASSERT_TRUE(after);
  const auto held = rows_by_id(*before);
  const auto now = rows_by_id(*after);
  ASSERT_EQ(now.size(), held.size()) << *after;
  for (const auto& [id, parts] : c.failures) EXPECT_EQ(now.at(id), held.at(id)) << "id " << id;
  for (const auto& [id, row] : c.updated) EXPECT_EQ(now.at(id), row) << "id " << id;
}

std::vector<std::string> fraction(const std::string& value) {
  return {"Cannot convert value '" + value + "' to Integer for field 'whole'", "it has a fraction"};
}

Case case_of(const std::string& kind) {
  const bool maria = kind.starts_with("mariadb");
  Case c{kind,
         {{"1", fraction("2.5")}, {"3", fraction("-0.5")}},
         {{"2", "2\t2\tNULL\tNULL"},
          // The bits 00000101 are the number 5; MariaDB's BIT(8) is read
          // back as its binary digits, without the leading zeros.
          {"5", maria ? "5\tNULL\tNULL\t101" : "5\tNULL\tNULL\t5"},
          {"6", maria ? "6\tNULL\tNULL\t11111111" : "6\tNULL\tNULL\t255"}}};
  if (kind == "sqlite") {
    // SQLite's REAL is a double, which holds 1e-46.
    c.updated["4"] = "4\tNULL\t1e-46\tNULL";
  } else {
    c.failures["4"] = {std::string(maria ? "MariaDB" : "PostgreSQL") +
                           " holds 4-byte floating-point numbers from 1.4e-45 to 3.4028235e+38 in size only: the "
                           "value '1E-46' for column 'tiny'",
                       "would be stored as 0.0."};
  }
  return c;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CutKeyedValues,
                         ::testing::Values(case_of("mariadb"), case_of("mariadb-myisam"), case_of("sqlite"),
                                           case_of("postgresql")),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.kind;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace vx::test
