// Formula mappings whose value has no text form any target holds, beside
// values that have one, written into SQLite, PostgreSQL, MariaDB, a CSV
// file and a REST service alike, into a column of text, of JSON where the
// target has one, and of no declared type. Each record whose value has no
// text form fails, its report row naming the value and the field; every
// other record is written. Two families:
// - Python text holding a lone surrogate (chr(55296), a surrogate pair
//   made of two chr() calls, such text joined, replaced into a name) or a
//   list, tuple, set or dict holding such text at any depth, keys too, and
//   a dict's keys, values and items, which stay Python objects: its str()
//   would write the six characters of its escape instead, and a JSON or
//   text form of a list holding it the escape or bytes that are no UTF-8
//   (tests/fixtures/lone_surrogates/forms.py);
// - Python iterators and functions, whose str() is their address, and
//   lists, tuples, dicts, a dict's views, exceptions and slices holding
//   bytes that are not UTF-8, whose display text would stand in for them
//   (tests/fixtures/text_forms/no_text.py).
// Beside them, text into binary columns is written as its own bytes, never
// read as a bytea escape (tests/fixtures/text_forms/into_binary.py), and
// so are the items of a list into an array of bytea; an array of text takes
// bytes that are UTF-8 as their text, and a list holding other bytes fails
// its record (tests/fixtures/text_forms/into_arrays.py). A JSON column holds
// the value's JSON, or its record fails alone where it has none (NaN, a key
// JSON cannot take), and an array of jsonb each item as its own document
// (tests/fixtures/text_forms/into_json.py, into_json_arrays.py).
// The forms, their expected values and the reading back by each target's
// own client live in those files (python3 is the oracle).
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kForms = fs::path(VX_FIXTURES_DIR) / "lone_surrogates" / "forms.py";
// Iterators, and lists and dicts holding bytes that are not UTF-8, into the
// same targets: values with no text form either.
const fs::path kNoTextForms = fs::path(VX_FIXTURES_DIR) / "text_forms" / "no_text.py";
// And text, escape-like or not, into binary columns, which hold its bytes.
const fs::path kIntoBinaryForms = fs::path(VX_FIXTURES_DIR) / "text_forms" / "into_binary.py";
// And lists of bytes and text into array columns.
const fs::path kIntoArrayForms = fs::path(VX_FIXTURES_DIR) / "text_forms" / "into_arrays.py";
// And values into JSON columns, and lists into an array of jsonb.
const fs::path kIntoJsonForms = fs::path(VX_FIXTURES_DIR) / "text_forms" / "into_json.py";
const fs::path kIntoJsonArrayForms = fs::path(VX_FIXTURES_DIR) / "text_forms" / "into_json_arrays.py";

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Lone surrogate items " + kSuffix;
const std::string kAdaptorId = "lone-surrogate-items-" + kSuffix;

// Items posted one by one, each given the next id; a record's source id
// goes into "n"; "v" is of the type `v_type` (Other: of no particular
// type).
OJson items_adaptor(const std::string& v_type) {
  const OJson fields = {{"id", field("id", "Integer")}, {"n", field("n", "Integer")}, {"v", field("v", v_type)}};
  return posted_items_adaptor(kAdaptorName, kAdaptorId, fields);
}

struct Target {
  std::string kind;
  const char* service;  // nullptr: none needed
  std::string type;     // the declared type of the column "v" ("none": no type)
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.kind << "_" << t.type; }

class FormulaForms : public InstantTargets, public ::testing::WithParamInterface<Target> {
 protected:
  // Runs every form of `forms_file` into the target and checks each
  // record's report row and cell against what python3 expects.
  void run_forms(const fs::path& forms_file);
};

class FormulaLoneSurrogates : public FormulaForms {};
class FormulaValuesWithoutText : public FormulaForms {};
class FormulaTextIntoBinaryColumns : public FormulaForms {};
class FormulaListsIntoArrayColumns : public FormulaForms {};
class FormulaValuesIntoJsonColumns : public FormulaForms {};

TEST_P(FormulaLoneSurrogates, ARecordWhoseValueHoldsOneFailsNamingItAndTheOthersAreWritten) { run_forms(kForms); }

TEST_P(FormulaValuesWithoutText, FailTheirRecordNamingTheFieldAndTheOthersAreWritten) { run_forms(kNoTextForms); }

TEST_P(FormulaTextIntoBinaryColumns, IsWrittenAsItsOwnBytes) { run_forms(kIntoBinaryForms); }

TEST_P(FormulaListsIntoArrayColumns, AreWrittenItemByItemOrFailTheirRecordNamingTheField) {
  run_forms(kIntoArrayForms);
}

TEST_P(FormulaValuesIntoJsonColumns, AreTheirJsonOrFailTheirRecordNamingTheField) {
  run_forms(GetParam().type == "jsonb_array" ? kIntoJsonArrayForms : kIntoJsonForms);
}

void FormulaForms::run_forms(const fs::path& forms_file) {
  const auto forms = [&](const std::vector<std::string>& args) {
    std::optional<std::string> out = python_output(forms_file, args);
    if (!out) ADD_FAILURE() << forms_file.filename() << " " << args.front() << " failed";
    return out;
  };
  const Target t = GetParam();
  std::string where;
  if (t.service != nullptr) {
    VX_REQUIRE_SERVICE(t.service, address);
    where = address;
  } else if (t.kind == "rest") {
    where = (server.home() / "bodies.txt").string();
  } else {
    where = (server.home() / (t.kind == "csv" ? "csv_target" : "target.sqlite")).string();
  }
  const std::string table = t.kind == "rest" ? "items" : "ls" + kSuffix + "_" + t.kind + "_" + t.type;
  struct Dropped {
    std::string kind, where, table;
    ~Dropped() { (void)python_output(kForms, {"drop", kind, where, table}); }
  } dropped{t.kind, where, table};
  ASSERT_TRUE(forms({"create", t.kind, where, table, t.type}));
  const fs::path folder = server.home() / "csv_source";
  ASSERT_TRUE(forms({"source", folder.string()}));
  const std::optional<std::string> formula = forms({"formula"});
  const std::optional<std::string> expected_text = forms({"expected", t.type, t.kind});
  ASSERT_TRUE(formula && expected_text);
  const OJson expected = OJson::parse(*expected_text);

  FixtureService service;
  std::mutex posted;
  int next_id = 0;
  OJson target;
  if (t.kind == "rest") {
    service.route(FixtureHost::primary, "GET", "/api/items", {FixtureAnswer::json("[]")});
    service.route(FixtureHost::primary, "POST", "/api/items", [&](const FixtureRequest&) {
      std::lock_guard lock(posted);
      return FixtureAnswer::json(R"({"id": )" + std::to_string(++next_id) + "}", 201);
    });
    write_adaptor_file(server.data_root(), items_adaptor(t.type));
    target = rest_connection_body(kAdaptorId, "Target", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
    target["auth_scheme_id"] = "none";
  } else {
    target = t.kind == "csv" ? csv_connection_body(where, "Target") : target_body(t.kind, where);
  }

  start();
  const auto [source_id, source_table] = save(csv_connection_body(folder, "Source"), "people");
  ASSERT_FALSE(source_table.empty());
  const auto [target_id, target_table] = save(target, table);
  ASSERT_FALSE(target_table.empty());
  OJson mappings = {
      {"v", {{"type_name", "Formula"}, {"target_field", "v"}, {"expression", formula->substr(0, formula->size() - 1)}}}};
  const std::string key = t.kind == "rest" ? "n" : "id";
  mappings[key] = simple_mapping("id");
  mappings[key]["target_field"] = key;
  OJson project = new_project("Lone surrogates");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({migrate_records(source_table, target_table, mappings)}));
  // The formula's @LONE@ goes as the JSON escape of a lone surrogate, as a
  // client may send it: the project is saved from that text.
  std::string body = project.dump();
  for (std::size_t at = body.find("@LONE@"); at != std::string::npos; at = body.find("@LONE@", at)) {
    body.replace(at, 6, "\\ud800");
  }
  auto client = server.client();
  const auto saved = client.Post("/api/projects/save", server.own_host(), body, "application/json");
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  const HttpAnswer started = execute(project["id"].get<std::string>());
  ASSERT_EQ(started.status, 200) << started.text;
  const fs::path run = started.json()["execution_path"].get<std::string>();
  ASSERT_FALSE(run.empty());
  const std::string status = final_status(run);
  const std::string log = slurp(run / "execution.log").substr(0, 6000);

  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  const OJson rows = report.json()["record_reports"];
  EXPECT_EQ(rows.size(), expected.size()) << rows.dump();
  if (t.kind == "rest") {
    std::string bodies;
    for (const auto& r : service.journal()) {
      if (r.method == "POST") bodies += r.body + "\n";
    }
    spit(where, bodies);
  }
  const std::optional<std::string> read = forms({"read", t.kind, where, table});
  ASSERT_TRUE(read) << status << "\n" << log;
  const OJson cells = OJson::parse(*read);
  for (const auto& row : rows) {
    const std::string id = row["source_id"];
    SCOPED_TRACE("row " + id);
    ASSERT_TRUE(expected.contains(id)) << row.dump();
    const OJson& want = expected[id];
    if (want.contains("fails") || want.contains("fails_with")) {
      EXPECT_EQ(row["status"], "ERROR") << row.dump();
      if (want.contains("fails")) {
        EXPECT_EQ(row["error_message"], want["fails"]) << row.dump();
      } else {
        const std::string message = row.value("error_message", "");
        for (const auto& part : want["fails_with"]) {
          EXPECT_NE(message.find(part.get<std::string>()), std::string::npos) << part << " in " << row.dump();
        }
      }
      EXPECT_FALSE(cells.contains(id)) << cells[id].dump();
    } else {
      EXPECT_EQ(row["status"], "CREATED") << row.dump() << "\n" << log;
      if (want.contains("written")) {
        EXPECT_EQ(cells.value(id, OJson()), want["written"]) << cells.dump();
      } else {
        EXPECT_TRUE(cells.contains(id)) << cells.dump();
      }
    }
  }
}

const auto kTargets =
    ::testing::Values(Target{"sqlite", nullptr, "text"}, Target{"sqlite", nullptr, "json"},
                      Target{"sqlite", nullptr, "none"}, Target{"csv", nullptr, "none"},
                      Target{"rest", nullptr, "String"}, Target{"rest", nullptr, "Other"},
                      Target{"postgresql", "VX_TEST_PG", "text"},
                      Target{"postgresql", "VX_TEST_PG", "json"}, Target{"postgresql", "VX_TEST_PG", "jsonb"},
                      Target{"mariadb", "VX_TEST_MARIADB", "text"}, Target{"mariadb", "VX_TEST_MARIADB", "json"});
const auto kTargetName = [](const auto& info) { return info.param.kind + "_" + info.param.type; };

INSTANTIATE_TEST_SUITE_P(Targets, FormulaLoneSurrogates, kTargets, kTargetName);
INSTANTIATE_TEST_SUITE_P(Targets, FormulaValuesWithoutText, kTargets, kTargetName);
INSTANTIATE_TEST_SUITE_P(Targets, FormulaTextIntoBinaryColumns,
                         ::testing::Values(Target{"sqlite", nullptr, "blob"},
                                           Target{"postgresql", "VX_TEST_PG", "bytea"},
                                           Target{"mariadb", "VX_TEST_MARIADB", "blob"}),
                         kTargetName);
INSTANTIATE_TEST_SUITE_P(Targets, FormulaListsIntoArrayColumns,
                         ::testing::Values(Target{"postgresql", "VX_TEST_PG", "bytea_array"},
                                           Target{"postgresql", "VX_TEST_PG", "text_array"}),
                         kTargetName);
INSTANTIATE_TEST_SUITE_P(Targets, FormulaValuesIntoJsonColumns,
                         ::testing::Values(Target{"sqlite", nullptr, "json"}, Target{"postgresql", "VX_TEST_PG", "json"},
                                           Target{"postgresql", "VX_TEST_PG", "jsonb"},
                                           Target{"mariadb", "VX_TEST_MARIADB", "json"},
                                           Target{"postgresql", "VX_TEST_PG", "jsonb_array"}),
                         kTargetName);

}  // namespace
}  // namespace vx::test
