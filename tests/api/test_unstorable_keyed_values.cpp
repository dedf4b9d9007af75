// Keyed updates of values that only PostgreSQL holds: a date and a
// date-time before the year 1 and numbers beyond a double's range fail
// their records in MariaDB and SQLite, each report row naming the value and
// the column, and the target's row keeps what it held; a time of day with
// an offset updates its row as its UTC time. The tables are made and read
// back by each kind's own client (tests/fixtures/unstorable/unstorable.py).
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

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "unstorable" / "unstorable.py";

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Case {
  std::string kind;
  // Parts of each failed record's message, by its id.
  std::map<std::string, std::vector<std::string>> failures;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind; }

class UnstorableKeyedValues : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(UnstorableKeyedValues, FailTheirKeyedUpdatesNamingTheColumn) {
  const Case c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  std::string place = (server.home() / "target.sqlite").string();
  if (c.kind == "mariadb") {
    VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria_address);
    place = maria_address;
  }
  const std::string table = "us" + std::to_string(::getpid()) + "_" + c.kind.substr(0, 2);
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } drop_source{"postgresql", pg_address, table}, drop_target{c.kind, place, table};
  ASSERT_TRUE(script({"seed", pg_address, table}));
  ASSERT_TRUE(script({"target", c.kind, place, table}));
  const auto before = script({"read", c.kind, place, table});
  ASSERT_TRUE(before);

  start();
  const auto [source_id, source_table] = save(target_body("postgresql", pg_address, "Source"), table);
  const auto [target_id, target_table] = save(target_body(c.kind, place), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());
  OJson mappings = {{"id", simple_mapping("id")}};
  for (const char* f : {"born", "stamp", "amount", "alarm"}) mappings[f] = simple_mapping(f);
  const fs::path run =
      save_and_start(keyed_project("Unstorable", source_id, source_table, target_id, target_table, mappings, "id"));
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
  ASSERT_TRUE(rows.contains("5")) << report.text.substr(0, 3000);
  EXPECT_EQ(rows["5"]["status"], "UPDATED") << rows["5"].dump();

  // The failed records' rows hold what they held; the time's row its UTC
  // time of day, and the nulls its record carries.
  const auto after = script({"read", c.kind, place, table});
  ASSERT_TRUE(after);
  const std::vector<std::string> held = lines_of(*before);
  const std::vector<std::string> now = lines_of(*after);
  ASSERT_EQ(now.size(), 5U) << *after;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(now[i], held[i]);
  EXPECT_TRUE(now[4].starts_with("5\tNULL\tNULL\tNULL\t06:30:00")) << now[4];
}

const std::string kBefore = " holds no dates before the year 1: the value '";
const std::string kDoubles = " holds floating-point numbers from 5e-324 to 1.7976931348623157e+308 in size only: ";

Case case_of(const std::string& kind, const std::string& label) {
  return {kind,
          {{"1", {label + kBefore + "0044-03-15 BC' for column 'born'", "cannot be stored."}},
           {"2", {label + kBefore + "0044-03-15 12:00:00 BC' for column 'stamp'", "cannot be stored."}},
           {"3", {label + kDoubles + "the value '1000000000", "for column 'amount'", "would be stored as inf."}},
           {"4", {label + kDoubles + "the value '1E-500' for column 'amount'", "would be stored as 0.0."}}}};
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnstorableKeyedValues,
                         ::testing::Values(case_of("mariadb", "MariaDB"), case_of("sqlite", "SQLite")),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.kind; });

}  // namespace
}  // namespace vx::test
