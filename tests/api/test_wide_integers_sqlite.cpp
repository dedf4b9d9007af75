// Whole numbers at and beyond the ends of 64 bits (-2^63-1, -2^63, 2^63-1,
// 2^63, 2^64-1) from every kind of source that holds them (MariaDB BIGINT
// UNSIGNED, BIT(64) and BIGINT, PostgreSQL numeric(20), SQLite TEXT, CSV
// digits) copied by Migrate Records steps through the running program's API
// into SQLite tables declared INTEGER, UNSIGNED BIG INT, NUMERIC and TEXT,
// once into empty tables (inserts) and once onto rows of the same keys
// (updates). SQLite itself turns the digits of a whole number beyond 64 bits
// into a floating-point number in a column of INTEGER or NUMERIC affinity,
// so such a record fails with a message naming the value and the column and
// leaves the table as it was, as does a decimal that SQLite's own NUMERIC
// conversion would keep as another number; every other value arrives as the
// source holds it, or as that conversion keeps a decimal. The tables are
// seeded and read back by the databases' own clients, the expected cells
// worked out by python3 and SQLite itself (tests/fixtures/wide_integers/wide.py).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kWide = fs::path(VX_FIXTURES_DIR) / "wide_integers" / "wide.py";

struct Case {
  std::string source;  // mariadb, postgresql, sqlite or csv
  std::string mode;    // insert or update
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.source << " " << c.mode; }

std::optional<std::string> wide_py(const std::vector<std::string>& args) { return python_output(kWide, args); }

class WideIntegersIntoSqlite : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(WideIntegersIntoSqlite, ArriveExactOrTheirRecordFails) {
  const Case c = GetParam();
  std::string address;
  if (c.source == "postgresql" || c.source == "mariadb") {
    const char* env = c.source == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB";
    VX_REQUIRE_SERVICE(env, service);
    address = service;
  }
  const std::string prefix = "wi" + std::to_string(::getpid()) + "_" + c.mode.substr(0, 1);
  const std::string source = c.source == "csv"      ? (server.home() / "csv_source").string()
                             : c.source == "sqlite" ? (server.home() / "source.sqlite").string()
                                                    : address;
  const std::string target = (server.home() / "target.sqlite").string();
  struct Dropped {
    std::string kind, where, prefix;
    ~Dropped() { (void)python_output(kWide, {"drop", kind, where, prefix}); }
  } dropped{c.source, source, prefix};
  ASSERT_TRUE(wide_py({"seed", c.source, source, prefix})) << "seeding " << c.source;
  ASSERT_TRUE(wide_py({"targets", target, c.source, prefix, c.mode}));
  const auto listed_pairs = wide_py({"pairs", c.source, prefix});
  ASSERT_TRUE(listed_pairs);
  const OJson pairs = OJson::parse(*listed_pairs);

  start();
  const OJson source_body = c.source == "csv" ? csv_connection_body(source, "Source") : target_body(c.source, source, "Source");
  const HttpAnswer saved_source = post_json("/api/connections/save", source_body);
  const HttpAnswer saved_target = post_json("/api/connections/save", target_body("sqlite", target));
  ASSERT_EQ(saved_source.status, 200) << saved_source.text;
  ASSERT_EQ(saved_target.status, 200) << saved_target.text;
  std::map<std::string, std::string> listed;  // bare name -> listed name
  for (const std::string id : {saved_source.json()["id"], saved_target.json()["id"]}) {
    const HttpAnswer tables = get("/api/connections/" + id + "/tables");
    ASSERT_EQ(tables.status, 200) << tables.text;
    for (const auto& t : tables.json()) {
      std::string bare = t["name"];
      if (bare.ends_with(".csv")) bare = bare.substr(0, bare.size() - 4);
      if (const auto dot = bare.rfind('.'); dot != std::string::npos) bare = bare.substr(dot + 1);
      listed[bare] = t["name"];
    }
  }

  OJson steps = OJson::array();
  for (const auto& p : pairs) {
    const std::string from = p["source"];
    const std::string to = p["target"];
    ASSERT_TRUE(listed.contains(from) && listed.contains(to)) << from << " or " << to << " is not listed";
    OJson step = migrate_records(listed[from], listed[to], {{"id", simple_mapping("id")}, {"v", simple_mapping("v")}},
                                 "Copy " + to);
    step["id"] = "mr_" + to;
    step["options"] = {{"key_mapping", {"id"}},
                       {"record_exists_action", "Update"},
                       {"record_does_not_exist_action", "Create"}};
    steps.push_back(step);
  }
  OJson project = new_project("Wide integers");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", saved_source.json()["id"]}}},
                                {"Target", {{"id", "dst"}, {"connection_id", saved_target.json()["id"]}}}};
  project["procedures"] = main_procedure(steps);
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED");
  const std::string log = slurp(run / "execution.log");

  const auto cells = wide_py({"check", target, c.source, prefix, c.mode});
  ASSERT_TRUE(cells) << "reading back";
  std::size_t at = 0;
  std::size_t refused = 0;
  while (at < cells->size()) {
    std::size_t end = cells->find('\n', at);
    if (end == std::string::npos) end = cells->size();
    const OJson cell = OJson::parse(cells->substr(at, end - at));
    at = end + 1;
    const std::string value = cell["value"];
    EXPECT_EQ(cell["got"], cell["expected"]) << cell["source"] << " into " << cell["target"] << ", id " << cell["id"]
                                             << ": the source holds " << value;
    if (cell["refused"]) {
      ++refused;
      // The record's own message names the value and the column.
      const std::string said = "the value '" + value + "' for column 'v'";
      EXPECT_NE(log.find(said), std::string::npos) << cell["target"] << ": " << said << "\n" << log.substr(0, 6000);
    }
  }
  EXPECT_GT(refused, 0u);
  // As many records failed as values were refused.
  std::size_t errors = 0;
  const std::string error_line = c.mode == "insert" ? "Error inserting record: " : "Error updating record: ";
  for (std::size_t pos = log.find(error_line); pos != std::string::npos; pos = log.find(error_line, pos + 1)) ++errors;
  EXPECT_EQ(errors, refused) << log.substr(0, 6000);
}

INSTANTIATE_TEST_SUITE_P(Sources, WideIntegersIntoSqlite,
                         ::testing::Values(Case{"mariadb", "insert"}, Case{"mariadb", "update"},
                                           Case{"postgresql", "insert"}, Case{"postgresql", "update"},
                                           Case{"sqlite", "insert"}, Case{"sqlite", "update"}, Case{"csv", "insert"},
                                           Case{"csv", "update"}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.source + "_" + info.param.mode;
                         });

}  // namespace
}  // namespace vx::test
