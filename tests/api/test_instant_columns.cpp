// Date-times written into database columns land the same on every machine:
// seconds since 1970-01-01 UTC (a formula int([epoch])) are that instant,
// a text with an offset (+02:00, -05:00, Z, also beside a zone name as in
// "UTC+02:00", "GMT-5" and "GMT+0200") is its instant, and a local
// time without offset (in a gap or fold of the machine's zone among them)
// stays as written. A zone-aware column (PostgreSQL timestamptz, MariaDB
// TIMESTAMP) keeps the instant; a zone-less one (PostgreSQL timestamp,
// MariaDB DATETIME, SQLite's text) holds its UTC wall time. Each case runs
// the program under a machine zone of its own, migrates a CSV file through
// the API into one kind of target (three records a chunk: PostgreSQL's
// binary COPY writes the first three, its text COPY the next three, a
// single INSERT the last), runs again keyed on the zone-less stamp
// (updates, and lookups comparing those values), and reads the
// target back by its own client (tests/fixtures/instants/instants.py);
// the expected cells come from python's datetime and PostgreSQL itself.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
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
#include "backend/adaptors/database/url.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "instants" / "instants.py";

struct Case {
  std::string kind, zone;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << " under " << c.zone; }

// instants.py's standard output for `args`, or nullopt when it failed.
std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

class InstantColumns : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(InstantColumns, LandAsTheirInstantOnEveryMachine) {
  const Case c = GetParam();
  std::string place;
  if (c.kind == "sqlite") {
    place = (server.home() / "instants.sqlite").string();
  } else {
    place = service_address(c.kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB");
    ASSERT_FALSE(place.empty()) << "start the servers with scripts/test-services.sh";
  }
  // A table of this process and case only: the servers are shared.
  std::string table = "ic" + std::to_string(::getpid()) + "_" + c.kind.substr(0, 2);
  for (char ch : c.zone) table += std::isalnum(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch)) : '_';
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped{c.kind, place, table};

  const fs::path csv = server.home() / "csv_s";
  fs::create_directories(csv);
  ASSERT_TRUE(script({"source", csv.string()}));
  ASSERT_TRUE(script({"create", c.kind, place, table}));
  const auto expected = script({"expected", c.kind, place});
  ASSERT_TRUE(expected);

  server.set_env("TZ", c.zone);
  start();
  const auto [source_id, source_table] = save(csv_connection_body(csv, "Source"), "stamps");
  const auto [target_id, target_table] = save(target_body(c.kind, place), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  const OJson epoch = {{"type_name", "Formula"}, {"expression", "int([epoch])"}};
  OJson mappings = {{"id", simple_mapping("id")}};
  for (const char* f : {"aware_e", "plain_e"}) {
    mappings[f] = epoch;
    mappings[f]["target_field"] = f;
  }
  for (const char* f : {"aware_s", "plain_s"}) {
    mappings[f] = simple_mapping(f);
    mappings[f]["source_field"] = "stamp";
  }
  OJson step = migrate_records(source_table, target_table, mappings);
  step["options"] = {{"key_mapping", {"plain_s"}},
                     {"record_exists_action", "Update"},
                     {"record_does_not_exist_action", "Create"}};
  OJson project = new_project("Instants");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};

  // The first run writes three records a chunk; the second finds each by
  // its zone-less stamp and updates it.
  for (const int chunk : {3, 0}) {
    SCOPED_TRACE(chunk > 0 ? "first run, three records a chunk" : "keyed rerun");
    OJson run_step = step;
    if (chunk > 0) {
      run_step["options"]["override_retrieve_size"] = true;
      run_step["options"]["retrieve_size"] = chunk;
    }
    project["procedures"] = main_procedure(OJson::array({run_step}));
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 4000);
    // The one stamp whose zone name is not read is told of once per run,
    // however many chunks the read takes.
    const std::vector<std::string> lines = testing::log_messages(run / "execution.log");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "1 value of column 'stamp' in CSV file '" + (csv / "stamps.csv").string() +
                             "' names a time zone that is not read (the first: '2024-03-31 08:30 CEST'); it was "
                             "read as date and time without offset. Only Z, UTC, GMT and numeric offsets such as "
                             "+02:00 give one."),
              1)
        << slurp(run / "execution.log").substr(0, 4000);
    const auto held = script({"read", c.kind, place, table});
    ASSERT_TRUE(held) << "reading back " << c.kind;
    EXPECT_EQ(*held, *expected) << "id|aware_e|plain_e|aware_s|plain_s\n"
                                << slurp(run / "execution.log").substr(0, 4000);
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* kind : {"postgresql", "mariadb", "sqlite"}) {
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) out.push_back({kind, zone});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(KindsAndZones, InstantColumns, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.kind + "_";
                           for (char ch : info.param.zone) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace vx::test
