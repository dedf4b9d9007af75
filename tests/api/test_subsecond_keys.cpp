// Date-time keys with fractions of a second, into key columns that keep
// fewer digits of a second (PostgreSQL timestamp(0) and timestamptz(0)
// round, MariaDB DATETIME and TIMESTAMP cut): the lookup compares each key
// as its column stores it, so every rerun finds the rows it wrote and
// creates none. Keys the column keeps otherwise than given are told of
// once per run, naming the field and a value, and so are two records whose
// different keys the column makes one. What each column stores comes from
// the database itself: the keys written into a column of the same type by
// its own client (tests/fixtures/instants/subsecond_keys.py).
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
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

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "instants" / "subsecond_keys.py";
constexpr int kRecords = 6;  // the rows of keys.csv

// `digits`: of a second, that a column of `type` keeps.
struct Case {
  std::string kind, type;
  int digits = 6;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << " " << c.type; }

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

class SubsecondKeys : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(SubsecondKeys, EveryRerunFindsTheRowsAsTheColumnStoresTheirKeys) {
  const Case c = GetParam();
  std::string place;
  if (c.kind == "sqlite") {
    place = (server.home() / "subsec.sqlite").string();
  } else {
    place = service_address(c.kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB");
    ASSERT_FALSE(place.empty()) << "start the servers with scripts/test-services.sh";
  }
  // A table of this process and case only: the servers are shared.
  std::string table = "ss" + std::to_string(::getpid()) + "_" + c.kind.substr(0, 2);
  for (char ch : c.type) {
    if (std::isalnum(static_cast<unsigned char>(ch))) table += static_cast<char>(std::tolower(ch));
  }
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped{c.kind, place, table};

  const fs::path csv = server.home() / "csv_s";
  fs::create_directories(csv);
  ASSERT_TRUE(script({"source", csv.string()}));
  ASSERT_TRUE(script({"create", c.kind, place, table, c.type}));
  // "DISTINCT CHANGED MERGED", then the distinct values the column stores.
  const std::optional<std::string> expected = script({"expected", c.kind, place, c.type});
  ASSERT_TRUE(expected);
  std::istringstream head(*expected);
  int distinct = -1;
  int changed = -1;
  int merged = -1;
  head >> distinct >> changed >> merged;
  ASSERT_GT(distinct, 0) << *expected;
  const std::string stored_keys = expected->substr(expected->find('\n') + 1);

  server.set_env("TZ", "Europe/Berlin");
  start();
  const auto [source_id, source_table] = save(csv_connection_body(csv, "Source"), "keys");
  const auto [target_id, target_table] = save(target_body(c.kind, place), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  const OJson project = keyed_project("Sub-second keys", source_id, source_table, target_id, target_table,
                                      {{"k", simple_mapping("k")}, {"v", simple_mapping("v")}}, "k");

  // The first run creates one row per value the column stores; the keys
  // it made one update that row.
  three_keyed_runs(project, distinct, kRecords, [&](const std::string& log) {
    // Told once per run, as warnings, naming the field, how many keys and
    // a value as the source gives it.
    expect_key_form_warnings(log, "k", c.digits, changed, merged);
    // The table holds one row per stored value, each as the column itself
    // stores the key.
    EXPECT_EQ(script({"read", c.kind, place, table}), std::to_string(distinct) + "\n" + stored_keys)
        << log.substr(0, 4000);
  });
}

std::vector<Case> cases() {
  return {
      {"postgresql", "timestamp(0)", 0}, {"postgresql", "timestamp(3)", 3}, {"postgresql", "timestamptz(0)", 0},
      {"postgresql", "timestamptz(2)", 2}, {"postgresql", "timestamp", 6},  {"mariadb", "DATETIME", 0},
      {"mariadb", "DATETIME(3)", 3},      {"mariadb", "TIMESTAMP", 0},      {"mariadb", "TIMESTAMP(1)", 1},
      {"mariadb", "DATETIME(6)", 6},      {"sqlite", "DATETIME", 6},
  };
}

INSTANTIATE_TEST_SUITE_P(KeyColumns, SubsecondKeys, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.kind + "_";
                           for (char ch : info.param.type) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vx::test
