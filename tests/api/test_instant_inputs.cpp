// Seconds since 1970 and offsets in the forms sources hold them land as
// their instant on every machine: decimal seconds from a formula (a
// fraction of a second, before 1970), seconds, milliseconds and
// microseconds written as text in a CSV cell and read as a date-time,
// offsets of quarter hours, of +14:00, -00:00, +0200 and with seconds. A
// date column takes the calendar date a date-time with offset names where
// it is written. Each case runs the program under a machine zone of its
// own, migrates a CSV file through the API into one kind of target (two
// records a chunk, so PostgreSQL's binary COPY, text COPY and single
// INSERT all write), runs again keyed on the epoch text (the lookups
// compare what the writes stored), and reads the target back by its own
// client (tests/fixtures/instants/inputs.py), the expected cells coming
// from python's datetime.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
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

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "instants" / "inputs.py";

struct Case {
  std::string kind, zone;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << " under " << c.zone; }

// inputs.py's standard output for `args`, or nullopt when it failed.
std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

class InstantInputs : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(InstantInputs, LandAsTheirInstantOnEveryMachine) {
  const Case c = GetParam();
  std::string place;
  if (c.kind == "sqlite") {
    place = (server.home() / "inputs.sqlite").string();
  } else {
    place = service_address(c.kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB");
    ASSERT_FALSE(place.empty()) << "start the servers with scripts/test-services.sh";
  }
  // A table of this process and case only: the servers are shared.
  std::string table = "ii" + std::to_string(::getpid()) + "_" + c.kind.substr(0, 2);
  for (char ch : c.zone) table += std::isalnum(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch)) : '_';
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped{c.kind, place, table};

  const fs::path csv = server.home() / "csv_s";
  fs::create_directories(csv);
  ASSERT_TRUE(script({"source", csv.string()}));
  ASSERT_TRUE(script({"create", c.kind, place, table}));
  const auto expected = script({"expected", c.kind});
  ASSERT_TRUE(expected);

  server.set_env("TZ", c.zone);
  start();
  const auto [source_id, source_table] = save(csv_connection_body(csv, "Source"), "inputs");
  const auto [target_id, target_table] = save(target_body(c.kind, place), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  const OJson as_datetime = {{"name", "datetime"}};
  OJson mappings = {{"id", simple_mapping("id")}};
  for (const auto& [field, source] : {std::pair{"aware_f", "epoch"}, std::pair{"plain_f", "old"}}) {
    mappings[field] = {{"type_name", "Formula"}, {"expression", std::string("float([") + source + "])"},
                       {"target_field", field}};
  }
  for (const auto& [field, source] : {std::pair{"aware_t", "etext"}, std::pair{"plain_t", "etext"},
                                      std::pair{"day", "day"}}) {
    mappings[field] = simple_mapping(field);
    mappings[field]["source_field"] = source;
    mappings[field]["target_data_type"] = as_datetime;
  }
  for (const char* f : {"aware_s", "plain_s"}) {
    mappings[f] = simple_mapping(f);
    mappings[f]["source_field"] = "stamp";
  }
  OJson step = migrate_records(source_table, target_table, mappings);
  step["options"] = {{"record_exists_action", "Update"}, {"record_does_not_exist_action", "Create"}};
  OJson project = new_project("Inputs");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};

  // The first run writes two records a chunk; the rerun finds every row by
  // its key, digits of text read as a date-time in a zone-less column, and
  // updates it.
  for (const auto& [chunk, key] : {std::pair{2, "plain_t"}, std::pair{0, "plain_t"}}) {
    SCOPED_TRACE(std::string(chunk > 0 ? "first run, two records a chunk, " : "rerun, ") + "keyed on " + key);
    OJson run_step = step;
    run_step["options"]["key_mapping"] = {key};
    if (chunk > 0) {
      run_step["options"]["override_retrieve_size"] = true;
      run_step["options"]["retrieve_size"] = chunk;
    }
    project["procedures"] = main_procedure(OJson::array({run_step}));
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 4000);
    const std::string log = slurp(run / "execution.log");
    const std::string made = chunk > 0 ? "Created: 5,\\n    Updated: 0," : "Created: 0,\\n    Updated: 5,";
    EXPECT_NE(log.find(made + "\\n    Skipped: 0,\\n    Errors: 0"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("repeated a key"), std::string::npos) << log.substr(0, 4000);
    const auto held = script({"read", c.kind, place, table});
    ASSERT_TRUE(held) << "reading back " << c.kind;
    EXPECT_EQ(*held, *expected) << "id|aware_f|plain_f|aware_t|plain_t|aware_s|plain_s|day\n"
                                << slurp(run / "execution.log").substr(0, 4000);
  }

  // A filter with an offset selects the rows of the instant it names, on a
  // zone-aware and a zone-less column alike.
  const auto filters = script({"filters"});
  ASSERT_TRUE(filters);
  std::istringstream lines(*filters);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    const std::string text = line.substr(0, tab);
    const HttpAnswer counted = post_json("/api/connections/" + target_id + "/source-count",
                                         {{"table_name", target_table},
                                          {"query", {{"type_name", "standard"}, {"query_string", text}}}});
    ASSERT_EQ(counted.status, 200) << text << ": " << counted.text;
    EXPECT_EQ(counted.json()["count"], std::stoi(line.substr(tab + 1))) << text << ": " << counted.text;
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* kind : {"postgresql", "mariadb", "sqlite"}) {
    for (const char* zone : {"Europe/Berlin", "America/New_York"}) out.push_back({kind, zone});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(KindsAndZones, InstantInputs, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.kind + "_";
                           for (char ch : info.param.zone) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// An instant read from one kind's zone-aware column (PostgreSQL
// timestamptz, MariaDB TIMESTAMP) and migrated into the other lands as the
// same instant, in its zone-aware and its zone-less column, under every
// machine zone.
struct Move {
  std::string from, to, zone;
};
void PrintTo(const Move& m, std::ostream* os) { *os << m.from << " to " << m.to << " under " << m.zone; }

class InstantMigrations : public InstantTargets, public ::testing::WithParamInterface<Move> {};

TEST_P(InstantMigrations, KeepTheInstantBetweenKinds) {
  const Move m = GetParam();
  const std::string from = service_address(m.from == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB");
  const std::string to = service_address(m.to == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB");
  ASSERT_FALSE(from.empty() || to.empty()) << "start the servers with scripts/test-services.sh";
  std::string tag = std::to_string(::getpid()) + "_" + m.from.substr(0, 2);
  for (char ch : m.zone) tag += std::isalnum(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch)) : '_';
  const std::string source = "im" + tag;
  const std::string target = "il" + tag;
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped_source{m.from, from, source}, dropped_target{m.to, to, target};
  ASSERT_TRUE(script({"moved", m.from, from, source}));
  ASSERT_TRUE(script({"landing", m.to, to, target}));
  const auto expected = script({"arrived"});
  ASSERT_TRUE(expected);

  server.set_env("TZ", m.zone);
  start();
  const auto [source_id, source_table] = save(target_body(m.from, from, "Source"), source);
  const auto [target_id, target_table] = save(target_body(m.to, to), target);
  ASSERT_FALSE(source_table.empty() || target_table.empty());
  OJson mappings = {{"id", simple_mapping("id")}};
  for (const char* f : {"aware", "plain"}) {
    mappings[f] = simple_mapping(f);
    mappings[f]["source_field"] = "stamp";
  }
  OJson project = new_project("Moved");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({migrate_records(source_table, target_table, mappings)}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 4000);
  const auto held = script({"landed", m.to, to, target});
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, *expected) << "id|aware|plain\n" << slurp(run / "execution.log").substr(0, 4000);
}

std::vector<Move> moves() {
  std::vector<Move> out;
  for (const char* zone : {"Europe/Berlin", "America/New_York"}) {
    out.push_back({"postgresql", "mariadb", zone});
    out.push_back({"mariadb", "postgresql", zone});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(KindsAndZones, InstantMigrations, ::testing::ValuesIn(moves()),
                         [](const ::testing::TestParamInfo<Move>& info) {
                           std::string name = info.param.from + "_to_" + info.param.to + "_";
                           for (char ch : info.param.zone) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace vx::test
