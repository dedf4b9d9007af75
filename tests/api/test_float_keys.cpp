// Floating-point keys (fractions, the smallest subnormal, a whole number
// beyond 2^53, the largest double, the infinities, NaN) read from a
// PostgreSQL double precision column and written by a key mapping on that
// column into a floating-point column of each database kind, three times:
// every run after the first finds each row it wrote and creates none. The
// target's own key is made by the database, so a record created twice is a
// second row; the rows are counted by each database's own client
// (tests/fixtures/number_keys/float_keys.py), and how many distinct keys
// the source holds by PostgreSQL's own equality, in which NaN equals NaN.
#include <unistd.h>

#include <cctype>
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

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "number_keys" / "float_keys.py";

// `values`: the source's keys, comma-separated, as PostgreSQL reads them.
struct Case {
  std::string kind, type, values;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << " " << c.type << " of " << c.values; }

std::optional<std::string> script(const std::vector<std::string>& args) {
  std::optional<std::string> out = python_output(kScript, args);
  while (out && !out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return out;
}

class FloatKeys : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(FloatKeys, EveryRerunFindsTheRowsItWrote) {
  const Case c = GetParam();
  const std::string pg = service_address("VX_TEST_PG");
  ASSERT_FALSE(pg.empty()) << "start the servers with scripts/test-services.sh";
  std::string place = pg;
  if (c.kind == "sqlite") {
    place = (server.home() / "floats.sqlite").string();
  } else if (c.kind == "mariadb") {
    place = service_address("VX_TEST_MARIADB");
    ASSERT_FALSE(place.empty()) << "start the servers with scripts/test-services.sh";
  }
  // Tables of this process and case only: the servers are shared.
  std::string table = "fk" + std::to_string(::getpid()) + "_" + c.kind.substr(0, 2);
  for (char ch : c.type + "_" + std::to_string(c.values.size())) {
    if (std::isalnum(static_cast<unsigned char>(ch))) table += static_cast<char>(std::tolower(ch));
  }
  const std::string source = table + "_src";
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped_source{"postgresql", pg, source}, dropped_target{c.kind, place, table};

  ASSERT_TRUE(script({"seed", pg, source, c.values}));
  ASSERT_TRUE(script({"create", c.kind, place, table, c.type}));
  const std::optional<std::string> distinct = script({"distinct", pg, source});
  ASSERT_TRUE(distinct);
  const int keys = std::stoi(*distinct);
  ASSERT_GT(keys, 0);

  start();
  const auto [source_id, source_table] = save(postgresql_connection_body("Source", pg), source);
  const auto [target_id, target_table] = save(target_body(c.kind, place), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  OJson v_of_id = simple_mapping("v");
  v_of_id["source_field"] = "id";
  const OJson project = keyed_project("Float keys", source_id, source_table, target_id, target_table,
                                      {{"d", simple_mapping("d")}, {"v", v_of_id}}, "d");

  three_keyed_runs(project, keys, keys, [&](const std::string& log) {
    // One row per key, each key once.
    EXPECT_EQ(script({"read", c.kind, place, table}), std::to_string(keys) + " " + std::to_string(keys))
        << log.substr(0, 4000);
  });
}

// Every finite key each kind holds; the infinities and NaN where the
// column holds them (a MariaDB DOUBLE holds neither).
const char* const kFinite = "1E+5,-0,0.1,5e-324,9007199254740993,1.7976931348623157e308,-2.5e-7";
const char* const kSpecial = "Infinity,-Infinity,NaN";

std::vector<Case> cases() {
  return {
      {"postgresql", "double precision", kFinite}, {"postgresql", "double precision", kSpecial},
      {"postgresql", "numeric", kSpecial},         {"mariadb", "DOUBLE", kFinite},
      {"sqlite", "REAL", kFinite},                 {"sqlite", "REAL", kSpecial},
  };
}

INSTANTIATE_TEST_SUITE_P(KeyColumns, FloatKeys, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.kind + "_";
                           for (char ch : info.param.type) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name + (info.param.values == kFinite ? "_finite" : "_special");
                         });

}  // namespace
}  // namespace vx::test
