// Numbers migrated into a REST table reach the service with the digits the
// source holds: a Numeric, Integer or DateTime field gets a JSON number of
// the same digits and scale (1234.50, not 1234.5); a text field gets a
// decimal as its text ("1234.50"), and an integer or a float as the JSON
// number it has always been sent as.
// The sources: Numeric cells of a CSV file, PostgreSQL numeric and bigint,
// MariaDB DECIMAL(10,2), SQLite REAL and INTEGER. The in-process service
// keeps every body as it arrived; python3 reads them with exact decimals
// and compares them with the amounts as the source's own client prints
// them (tests/fixtures/rest_forms/written_numbers.py).
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "rest_forms" / "written_numbers.py";
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Written numbers " + kSuffix;
const std::string kAdaptorId = "written-numbers-" + kSuffix;

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

// The amounts' source: its kind, the type of its amount column (csv: the
// cells of written_numbers.py's "csv" rows), and whether its values are
// decimals, which a text field takes as text ("text") or integers and
// floats, which it takes as numbers ("number").
struct Source {
  std::string kind, type, text_form;
};
void PrintTo(const Source& s, std::ostream* os) { *os << s.kind << " " << s.type; }

// Items posted one by one, each given the next id; the amount of a row goes
// into one field of each kind.
OJson items_adaptor() {
  OJson fields = {{"id", field("id", "Integer")},          {"n", field("n", "Integer")},
                  {"as_text", field("as_text", "String")}, {"as_number", field("as_number", "Numeric")},
                  {"as_integer", field("as_integer", "Integer")}, {"as_instant", field("as_instant", "DateTime")}};
  return posted_items_adaptor(kAdaptorName, kAdaptorId, fields);
}

class RestWrittenNumbers : public InstantTargets, public ::testing::WithParamInterface<Source> {};

TEST_P(RestWrittenNumbers, EachFieldGetsTheNumberInItsOwnForm) {
  const Source s = GetParam();
  std::string place;
  if (s.kind == "csv") {
    place = (server.home() / "amounts").string();
    fs::create_directories(place);
  } else if (s.kind == "sqlite") {
    place = (server.home() / "amounts.sqlite").string();
  } else {
    const char* env = s.kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB";
    VX_REQUIRE_SERVICE(env, address);
    place = address;
  }
  // A table of this process and case only: the servers are shared.
  std::string table = "wn" + kSuffix + "_" + s.kind.substr(0, 2);
  for (char ch : s.type) {
    if (std::isalnum(static_cast<unsigned char>(ch))) table += static_cast<char>(std::tolower(ch));
  }
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)script({"drop", kind, place, table}); }
  } dropped{s.kind, place, table};
  ASSERT_TRUE(script({"source", s.kind, place, table, s.type}));
  const std::optional<std::string> expected = script({"expected", s.kind, place, table, s.type});
  ASSERT_TRUE(expected && !expected->empty());

  FixtureService service;
  std::mutex posted;
  int next_id = 0;
  service.route(FixtureHost::primary, "GET", "/api/items", {FixtureAnswer::json("[]")});
  service.route(FixtureHost::primary, "POST", "/api/items", [&](const FixtureRequest&) {
    std::lock_guard lock(posted);
    return FixtureAnswer::json(R"({"id": )" + std::to_string(++next_id) + "}", 201);
  });
  write_adaptor_file(server.data_root(), items_adaptor());
  start();
  const HttpAnswer adaptors = get("/api/adaptors/");
  ASSERT_NE(adaptors.text.find(kAdaptorId), std::string::npos) << adaptors.text;
  OJson rest = rest_connection_body(kAdaptorId, "Items", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
  rest["auth_scheme_id"] = "none";
  const HttpAnswer saved = post_json("/api/connections/save", rest);
  ASSERT_EQ(saved.status, 200) << saved.text;
  const auto [source_id, source_table] =
      save(s.kind == "csv" ? csv_connection_body(place, "Source") : target_body(s.kind, place, "Source"), table);
  ASSERT_FALSE(source_table.empty());

  OJson mappings = {{"n", simple_mapping("id")}};
  mappings["n"]["target_field"] = "n";
  for (const char* target : {"as_text", "as_number", "as_integer", "as_instant"}) {
    mappings[target] = simple_mapping("amount");
    mappings[target]["target_field"] = target;
  }
  OJson project = new_project("Written numbers");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Items", {{"id", "dst"}, {"connection_id", saved.json()["id"]}}}};
  project["procedures"] = main_procedure(OJson::array({migrate_records(source_table, "items", mappings)}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");

  std::string bodies;
  for (const auto& r : service.journal()) {
    if (r.method == "POST") bodies += r.body + "\n";
  }
  const fs::path expected_file = server.home() / "expected.txt";
  const fs::path bodies_file = server.home() / "bodies.txt";
  spit(expected_file, *expected);
  spit(bodies_file, bodies);
  EXPECT_EQ(script({"check", expected_file.string(), bodies_file.string(), s.text_form}), "ok\n") << bodies;
}

INSTANTIATE_TEST_SUITE_P(Sources, RestWrittenNumbers,
                         ::testing::Values(Source{"csv", "csv", "text"}, Source{"postgresql", "numeric", "text"},
                                           Source{"postgresql", "bigint", "number"},
                                           Source{"mariadb", "DECIMAL(10,2)", "text"},
                                           Source{"sqlite", "REAL", "number"}, Source{"sqlite", "INTEGER", "number"}),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           std::string name = info.param.kind + "_";
                           for (char ch : info.param.type) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vx::test
