// Seconds since 1970 from a formula (int or float), and date-time text
// without offset, with +02:00 or with Z, as the key of a date-time column:
// the lookup compares the instant the write stores in that column (text
// without offset read as the session's UTC in a zone-aware one), so a rerun
// finds every row it wrote and creates none, whatever the server's zone. The
// target's own key is made by the database, so a record created twice is a
// second row; the rows are counted by the database's own client
// (tests/fixtures/instants/epoch_keys.py).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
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

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "instants" / "epoch_keys.py";

// `number` is int or float (a formula of epochs.csv), or the column of
// stamps.csv that gives the key: plain, offset, z or epoch (whole seconds).
struct Case {
  std::string number, kind, type;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.number << " into " << c.kind << " " << c.type; }

bool of_epochs(const Case& c) { return c.number == "int" || c.number == "float"; }

// epoch_keys.py's standard output for `args` without its last newline, or
// nullopt when it failed.
std::optional<std::string> script(const std::vector<std::string>& args) {
  std::optional<std::string> out = python_output(kScript, args);
  while (out && !out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return out;
}

class EpochKeys : public InstantTargets, public ::testing::WithParamInterface<Case> {};

TEST_P(EpochKeys, RerunFindsEveryRowByItsInstant) {
  const Case c = GetParam();
  std::string place;
  if (c.kind == "sqlite") {
    place = (server.home() / "epochs.sqlite").string();
  } else {
    place = service_address(c.kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB");
    ASSERT_FALSE(place.empty()) << "start the servers with scripts/test-services.sh";
  }
  // A table of this process and case only: the servers are shared.
  std::string table = "ek" + std::to_string(::getpid()) + "_" + c.number + "_" + c.kind.substr(0, 2);
  for (char ch : c.type) {
    if (std::isalnum(static_cast<unsigned char>(ch))) table += static_cast<char>(std::tolower(ch));
  }
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped{c.kind, place, table};

  const fs::path csv = server.home() / "csv_e";
  fs::create_directories(csv);
  ASSERT_TRUE(script({"source", csv.string()}));
  ASSERT_TRUE(script({"create", c.kind, place, table, c.type}));
  const auto rows = script({"rows", of_epochs(c) ? "epochs" : "stamps"});
  ASSERT_TRUE(rows);

  server.set_env("TZ", "Europe/Berlin");
  start();
  const auto [source_id, source_table] = save(csv_connection_body(csv, "Source"), of_epochs(c) ? "epochs" : "stamps");
  const auto [target_id, target_table] = save(target_body(c.kind, place), table);
  ASSERT_FALSE(source_table.empty() || target_table.empty());

  OJson mappings = {{"n", simple_mapping("n")}};
  if (of_epochs(c)) {
    mappings["at"] = {{"type_name", "Formula"},
                      {"expression", c.number + (c.number == "int" ? "([whole])" : "([decimal])")},
                      {"target_field", "at"}};
  } else if (c.number == "epoch") {
    mappings["at"] = {{"type_name", "Formula"}, {"expression", "int([epoch])"}, {"target_field", "at"}};
  } else {
    mappings["at"] = simple_mapping(c.number);
    mappings["at"]["target_field"] = "at";
  }
  OJson step = migrate_records(source_table, target_table, mappings);
  step["options"] = {{"record_exists_action", "Update"},
                     {"record_does_not_exist_action", "Create"},
                     {"key_mapping", {"at"}},
                     {"override_retrieve_size", true},
                     {"retrieve_size", 2}};
  OJson project = new_project("Epoch keys");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));

  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first run" : "rerun");
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    const std::string status = final_status(run);
    const std::string log = slurp(run / "execution.log");
    EXPECT_EQ(status, "COMPLETED") << log.substr(0, 4000);
    const std::string made = first ? "Created: " + *rows + ",\\n    Updated: 0,"
                                   : "Created: 0,\\n    Updated: " + *rows + ",";
    EXPECT_NE(log.find(made + "\\n    Skipped: 0,\\n    Errors: 0"), std::string::npos) << log.substr(0, 4000);
    // Distinct instants are distinct keys: none waits for another's row.
    EXPECT_EQ(log.find("repeated a key"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(script({"count", c.kind, place, table}), rows) << log.substr(0, 4000);
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* number : {"int", "float"}) {
    out.push_back({number, "postgresql", "timestamptz"});
    out.push_back({number, "postgresql", "timestamp"});
    out.push_back({number, "mariadb", "DATETIME(6)"});
    out.push_back({number, "sqlite", "DATETIME"});
  }
  for (const char* form : {"plain", "offset", "z", "epoch"}) {
    out.push_back({form, "postgresql", "timestamptz"});
    out.push_back({form, "postgresql", "timestamp"});
    out.push_back({form, "mariadb", "TIMESTAMP(6)"});
    out.push_back({form, "mariadb", "DATETIME(6)"});
    out.push_back({form, "sqlite", "DATETIME"});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(NumbersAndColumns, EpochKeys, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.number + "_" + info.param.kind + "_";
                           for (char ch : info.param.type) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vx::test
