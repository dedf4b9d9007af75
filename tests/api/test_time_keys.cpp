// Times of day with fractions of a second, read from a PostgreSQL time(6)
// or MariaDB TIME(6) column or from CSV text, as the key of a time column
// that keeps fewer digits of a second (PostgreSQL rounds, up to 24:00:00;
// MariaDB cuts, its TIME reaching below a day): the lookup compares each
// key as its column stores it, so every rerun finds the rows it wrote and
// creates none. Keys the column keeps otherwise than given are told of once
// per run, naming the field, and so are records whose different keys the
// column makes one. What each column stores comes from the database
// itself: the keys written into a column of the same type by its own
// client (tests/fixtures/number_keys/time_keys.py).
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

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "number_keys" / "time_keys.py";

// Two keys PostgreSQL's whole seconds round to one value with a third (the
// half), one it rounds to the end of the day; MariaDB cuts them.
const char* const kDay = "10:00:00.6,10:00:01.4,23:59:59.5,10:00:00.5";
// Tenths of a second kept of hundredths: rounded (a half up, to the end
// of the day) or cut.
const char* const kHundredths = "10:00:00.66,10:00:00.64,23:59:59.95,10:00:00.65";
// MariaDB's TIME also holds times below a day and beyond it.
const char* const kBeyond = "10:00:00.6,10:00:01.4,23:59:59.5,10:00:00.5,-838:59:59.5,100:00:00.25";

// The source kind and column type (csv: text), the target's, the keys.
struct Case {
  std::string source, source_type, kind, type, values;
  int digits = 0;  // of a second, that the target column keeps
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.source << " " << c.source_type << " into " << c.kind << " " << c.type << " of " << c.values;
}

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

std::string place_of(const std::string& kind, const fs::path& home) {
  if (kind == "sqlite") return (home / "times.sqlite").string();
  if (kind == "csv") return (home / "csv_t").string();
  return service_address(kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB");
}

class TimeKeys : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(TimeKeys, EveryRerunFindsTheRowsAsTheColumnStoresTheirKeys) {
  const Case c = GetParam();
  const std::string from = place_of(c.source, server.home());
  const std::string place = place_of(c.kind, server.home());
  ASSERT_FALSE(from.empty() || place.empty()) << "start the servers with scripts/test-services.sh";
  if (c.source == "csv") fs::create_directories(from);
  // Tables of this process and case only: the servers are shared.
  std::string table = "tk" + std::to_string(::getpid()) + "_" + c.source.substr(0, 2) + c.kind.substr(0, 2);
  for (char ch : c.type + "_" + std::to_string(c.values.size())) {
    if (std::isalnum(static_cast<unsigned char>(ch))) table += static_cast<char>(std::tolower(ch));
  }
  const std::string source = table + "_src";
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped_source{c.source, from, source}, dropped_target{c.kind, place, table};

  ASSERT_TRUE(script({"seed", c.source, from, source, c.source_type, c.values}));
  ASSERT_TRUE(script({"create", c.kind, place, table, c.type}));
  // "DISTINCT CHANGED MERGED", then the distinct values the column stores.
  const std::optional<std::string> expected = script({"expected", c.kind, place, c.type, c.values});
  ASSERT_TRUE(expected);
  std::istringstream head(*expected);
  int distinct = -1;
  int changed = -1;
  int merged = -1;
  head >> distinct >> changed >> merged;
  ASSERT_GT(distinct, 0) << *expected;
  const std::string stored_keys = expected->substr(expected->find('\n') + 1);
  int records = 1;
  for (char ch : c.values) records += ch == ',' ? 1 : 0;

  start();
  const OJson source_body = c.source == "csv" ? csv_connection_body(from, "Source") : target_body(c.source, from, "Source");
  const auto [source_id, source_table] = save(source_body, source);
  const auto [target_id, target_table] = save(target_body(c.kind, place), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  const OJson project = keyed_project("Time keys", source_id, source_table, target_id, target_table,
                                      {{"k", simple_mapping("k")}, {"v", simple_mapping("v")}}, "k");

  // The first run creates one row per value the column stores; the keys
  // it made one update that row.
  three_keyed_runs(project, distinct, records, [&](const std::string& log) {
    expect_key_form_warnings(log, "k", c.digits, changed, merged);
    // One row per stored value, each as the column itself stores the key.
    EXPECT_EQ(script({"read", c.kind, place, table}), std::to_string(distinct) + "\n" + stored_keys)
        << log.substr(0, 4000);
  });
}

std::vector<Case> cases() {
  return {
      {"postgresql", "time(6)", "postgresql", "time(0)", kDay, 0},
      {"postgresql", "time(6)", "postgresql", "time(1)", kHundredths, 1},
      {"postgresql", "time(6)", "mariadb", "TIME(1)", kHundredths, 1},
      {"postgresql", "time(6)", "mariadb", "TIME", kDay, 0},
      {"postgresql", "time(6)", "sqlite", "TIME", kDay, 6},
      {"mariadb", "TIME(6)", "mariadb", "TIME", kBeyond, 0},
      {"mariadb", "TIME(6)", "mariadb", "TIME(1)", kBeyond, 1},
      {"mariadb", "TIME(6)", "postgresql", "time(0)", kDay, 0},
      {"csv", "", "postgresql", "time(0)", kDay, 0},
      {"csv", "", "mariadb", "TIME", kDay, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(KeyColumns, TimeKeys, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.source + "_" + info.param.kind + "_";
                           for (char ch : info.param.type) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           if (info.param.values == kHundredths) return name + "_hundredths";
                           return name + (info.param.values == kDay ? "" : "_beyond");
                         });

}  // namespace
}  // namespace vx::test
