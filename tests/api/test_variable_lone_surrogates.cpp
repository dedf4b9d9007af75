// Variables set to Python text with a lone surrogate, which has no UTF-8
// form (and, as a second suite, to bytes that are not UTF-8 and iterators,
// which fail alike, and bytes that are UTF-8, which are their text): a
// mapping variable of the string or of the list data type, whose
// formula gives such text on one record, and a procedure variable of the
// string data type whose calculation gives it. The string type would keep
// the characters of the surrogate's escape instead, and the list type
// refused it as no text, failing every record of the chunk. A mapping
// variable's record fails, its report row naming the value and the
// variable, and every other record is written as its source holds it; a
// procedure variable fails the run, naming both, before anything is
// written. Into SQLite, a CSV file, PostgreSQL and MariaDB alike, read back
// by each target's own client (tests/fixtures/lone_surrogates/forms.py);
// the formulas and the expected values live in
// tests/fixtures/lone_surrogates/variables.py (python3 is the oracle).
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VX_FIXTURES_DIR) / "lone_surrogates";
const fs::path kForms = kFixtures / "forms.py";
const fs::path kVariables = kFixtures / "variables.py";

// `script`'s output for `args` without its last line feed.
std::optional<std::string> fixture(const fs::path& script, const std::vector<std::string>& args) {
  std::optional<std::string> out = python_output(script, args);
  if (!out) {
    ADD_FAILURE() << script.filename().string() << " " << args.front() << " failed";
    return out;
  }
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

const std::string kSuffix = std::to_string(::getpid());

struct Target {
  std::string kind;
  const char* service;  // nullptr: none needed
  std::string type;     // the declared type of the column "v" ("none": no type)
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.kind; }

// The family of values (variables.py), mapping_<the variable's data type> or
// procedure_string, and the target.
using Case = std::tuple<std::string, std::string, Target>;

class VariableForms : public InstantTargets, public ::testing::WithParamInterface<Case> {
 protected:
  void run_family();
};

class VariableLoneSurrogates : public VariableForms {};
class VariableValuesWithoutText : public VariableForms {};

TEST_P(VariableLoneSurrogates, TheValueFailsNamingItAndTheVariableAndNothingIsWrittenChanged) { run_family(); }

// Bytes that are not UTF-8 and iterators fail as lone surrogates do; bytes
// that are UTF-8 are the text they are.
TEST_P(VariableValuesWithoutText, FailNamingTheVariableOrAreTheTextTheyAre) { run_family(); }

// A mapping variable of the list type given a value it takes no decoding
// from (a dict, a dict's view, a tuple) fails that record, naming the value
// and the variable, not the run naming neither; the string type keeps its
// text.
class VariableValuesNotDecoded : public VariableForms {};
TEST_P(VariableValuesNotDecoded, FailTheirRecordNamingTheVariableOrAreTheirText) { run_family(); }

// Mapping variables of other types: text an integer variable cannot read,
// numbers no date-time or duration reaches, and a file variable's local path (its value comes with record data, which
// never names a file of this machine to read and send on), fail their
// record, naming the value and the variable, where the variable was left
// without a value and the record written as if its source had none (or the
// run failed, for a file that does not exist).
class VariableValuesRefusedByTheirType : public VariableForms {};
TEST_P(VariableValuesRefusedByTheirType, FailTheirRecordNamingTheValueAndTheVariable) { run_family(); }

void VariableForms::run_family() {
  const auto& [family, variable, t] = GetParam();
  std::string where;
  if (t.service != nullptr) {
    VX_REQUIRE_SERVICE(t.service, address);
    where = address;
  } else {
    where = (server.home() / (t.kind == "csv" ? "csv_target" : "target.sqlite")).string();
  }
  const std::string table = "lv" + kSuffix + "_" + t.kind + "_" + variable + "_" + family;
  struct Dropped {
    std::string kind, where, table;
    ~Dropped() { (void)python_output(kForms, {"drop", kind, where, table}); }
  } dropped{t.kind, where, table};
  ASSERT_TRUE(fixture(kForms, {"create", t.kind, where, table, t.type}));
  const fs::path folder = server.home() / "csv_source";
  ASSERT_TRUE(fixture(kVariables, {"source", folder.string()}));
  const std::optional<std::string> mapping = fixture(kVariables, {"mapping", family});
  const std::optional<std::string> calculation = fixture(kVariables, {"calculation", family});
  const std::optional<std::string> expected_text = fixture(kVariables, {"expected", variable, family});
  ASSERT_TRUE(mapping && calculation && expected_text);
  const OJson expected = OJson::parse(*expected_text);

  start();
  const auto [source_id, source_table] = save(csv_connection_body(folder, "Source"), "people");
  ASSERT_FALSE(source_table.empty());
  const OJson target = t.kind == "csv" ? csv_connection_body(where, "Target") : target_body(t.kind, where);
  const auto [target_id, target_table] = save(target, table);
  ASSERT_FALSE(target_table.empty());

  OJson mappings = {{"id", simple_mapping("id")}};
  OJson procedure_variables = OJson::array();
  OJson mapping_variables = OJson::array();
  if (variable == "procedure_string") {
    procedure_variables.push_back(
        {{"id", "pv2"}, {"name", "pv"}, {"data_type", {{"name", "string"}}}, {"calculation", *calculation}});
    mappings["v"] = {{"type_name", "Formula"}, {"target_field", "v"},
                     {"expression", "pv if [name] == 'Zoe' else [name]"}};
  } else {
    const bool list = variable == "mapping_list";
    // mapping_<the variable's data type>
    mapping_variables.push_back(
        {{"name", "x"},
         {"data_type", {{"name", variable.substr(std::string("mapping_").size())}}},
         {"field_mapping", {{"type_name", "Formula"}, {"target_field", "x"}, {"expression", *mapping}}}});
    // The list variable of text that is no JSON holds its comma-separated
    // parts: the field is given the first.
    mappings["v"] = list ? OJson{{"type_name", "Formula"}, {"target_field", "v"}, {"expression", "x[0]"}}
                         : OJson{{"type_name", "Simple"}, {"target_field", "v"},
                                 {"simple_mapping_type", "Variable"}, {"variable", "x"}};
  }
  OJson step = migrate_records(source_table, target_table, mappings);
  step["mapping_variable_mappings"] = mapping_variables;
  OJson project = new_project("Lone surrogate variables");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));
  project["procedures"][0]["variables"] = procedure_variables;
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  const std::string status = final_status(run);
  const std::string log = slurp(run / "execution.log").substr(0, 6000);
  const std::optional<std::string> read = fixture(kForms, {"read", t.kind, where, table});
  ASSERT_TRUE(read) << status << "\n" << log;
  const OJson cells = OJson::parse(*read);

  if (expected.contains("run_fails")) {
    const std::string message = expected["run_fails"];
    EXPECT_EQ(status, "FAILED") << log;
    const HttpAnswer loaded = load(run);
    ASSERT_EQ(loaded.status, 200) << loaded.text;
    EXPECT_NE(loaded.json().value("error_message", std::string()).find(message), std::string::npos)
        << message << "\n" << loaded.text;
    EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    EXPECT_TRUE(cells.empty()) << cells.dump();
    return;
  }
  EXPECT_EQ(status, "COMPLETED") << log;
  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  const OJson rows = report.json()["record_reports"];
  const OJson& want = expected["records"];
  EXPECT_EQ(rows.size(), want.size()) << rows.dump();
  for (const auto& row : rows) {
    const std::string id = row["source_id"];
    SCOPED_TRACE("row " + id);
    ASSERT_TRUE(want.contains(id)) << row.dump();
    if (want[id].contains("fails")) {
      EXPECT_EQ(row["status"], "ERROR") << row.dump();
      EXPECT_EQ(row["error_message"], want[id]["fails"]) << row.dump();
      EXPECT_FALSE(cells.contains(id)) << cells.dump();
    } else {
      EXPECT_EQ(row["status"], "CREATED") << row.dump() << "\n" << log;
      EXPECT_EQ(cells.value(id, OJson()), want[id]["written"]) << cells.dump();
    }
  }
}

const auto kKinds = ::testing::Values("mapping_string", "mapping_list", "procedure_string");
const auto kTargets = ::testing::Values(Target{"sqlite", nullptr, "text"}, Target{"csv", nullptr, "none"},
                                        Target{"postgresql", "VX_TEST_PG", "text"},
                                        Target{"mariadb", "VX_TEST_MARIADB", "text"});

INSTANTIATE_TEST_SUITE_P(KindsAndTargets, VariableLoneSurrogates,
                         ::testing::Combine(::testing::Values("lone_surrogate"), kKinds, kTargets),
                         [](const auto& info) { return std::get<1>(info.param) + "_" + std::get<2>(info.param).kind; });
INSTANTIATE_TEST_SUITE_P(FamiliesKindsAndTargets, VariableValuesWithoutText,
                         ::testing::Combine(::testing::Values("latin1_bytes", "utf8_bytes", "iterator"), kKinds,
                                            kTargets),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param).kind;
                         });
// Each family of values a typed variable refuses, with the variable kind
// it is given to, on every target.
std::vector<Case> refused_cases() {
  const std::pair<const char*, const char*> families[] = {{"unparseable_integer", "mapping_integer"},
                                                          {"local_path", "mapping_file"},
                                                          {"overflowing_datetime", "mapping_datetime"},
                                                          {"overflowing_duration", "mapping_duration"}};
  std::vector<Case> out;
  for (const auto& [family, kind] : families) {
    for (const Target& t : {Target{"sqlite", nullptr, "text"}, Target{"csv", nullptr, "none"},
                            Target{"postgresql", "VX_TEST_PG", "text"}, Target{"mariadb", "VX_TEST_MARIADB", "text"}}) {
      out.emplace_back(family, kind, t);
    }
  }
  return out;
}
INSTANTIATE_TEST_SUITE_P(FamiliesKindsAndTargets, VariableValuesRefusedByTheirType, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<2>(info.param).kind;
                         });
INSTANTIATE_TEST_SUITE_P(FamiliesKindsAndTargets, VariableValuesNotDecoded,
                         ::testing::Combine(::testing::Values("dict", "dict_keys", "tuple"), kKinds, kTargets),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param).kind;
                         });

}  // namespace
}  // namespace vx::test
