// A keyed write whose key field a formula gives bytes, UTF-8 or not, or
// text, into binary columns (PostgreSQL bytea, MariaDB and SQLite BLOB)
// and text columns, run three times: the first run creates each record,
// the later ones find and update it, and the table holds each key once, as
// its own bytes (a text column: the text they are). The forms and their
// bytes are python3's (tests/fixtures/text_forms/bytes_keys.py); each
// target is read by its own client.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kForms = fs::path(VX_FIXTURES_DIR) / "text_forms" / "bytes_keys.py";
const std::string kSuffix = std::to_string(::getpid());

std::optional<std::string> forms(const std::vector<std::string>& args) {
  std::optional<std::string> out = python_output(kForms, args);
  if (!out) ADD_FAILURE() << "bytes_keys.py " << args.front() << " failed";
  return out;
}

struct Target {
  std::string kind;
  const char* service;  // nullptr: none needed
  std::string type;     // the declared type of the key column "v"
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.kind << "_" << t.type; }

class BytesKeys : public InstantTargets, public ::testing::WithParamInterface<Target> {};

TEST_P(BytesKeys, FindTheRowsTheyMadeOnEveryLaterRun) {
  const Target t = GetParam();
  std::string where;
  if (t.service != nullptr) {
    VX_REQUIRE_SERVICE(t.service, address);
    where = address;
  } else {
    where = (server.home() / "target.sqlite").string();
  }
  const std::string table = "bk" + kSuffix + "_" + t.kind + "_" + t.type;
  struct Dropped {
    std::string kind, where, table;
    ~Dropped() { (void)python_output(kForms, {"drop", kind, where, table}); }
  } dropped{t.kind, where, table};
  ASSERT_TRUE(forms({"create", t.kind, where, table, t.type}));
  const fs::path folder = server.home() / "csv_source";
  ASSERT_TRUE(forms({"source", folder.string(), t.type}));
  const std::optional<std::string> formula = forms({"formula", t.type});
  const std::optional<std::string> expected_text = forms({"expected", t.type});
  ASSERT_TRUE(formula && expected_text);
  const OJson expected = OJson::parse(*expected_text);

  start();
  const auto [source_id, source_table] = save(csv_connection_body(folder, "Source"), "people");
  ASSERT_FALSE(source_table.empty());
  const auto [target_id, target_table] = save(target_body(t.kind, where), table);
  ASSERT_FALSE(target_table.empty());
  OJson mappings = {
      {"v", {{"type_name", "Formula"}, {"target_field", "v"}, {"expression", formula->substr(0, formula->size() - 1)}}}};
  mappings["id"] = simple_mapping("id");
  mappings["id"]["target_field"] = "id";
  const OJson project = keyed_project("Bytes keys", source_id, source_table, target_id, target_table, mappings, "v");
  const int records = static_cast<int>(expected.size());
  three_keyed_runs(project, records, records, [&](const std::string& log) {
    const std::optional<std::string> read = forms({"read", t.kind, where, table});
    ASSERT_TRUE(read) << log.substr(0, 4000);
    const OJson cells = OJson::parse(*read);
    EXPECT_EQ(cells.size(), expected.size()) << cells.dump();
    for (const auto& [id, want] : expected.items()) {
      EXPECT_EQ(cells.value(id, OJson()), want["written"]) << "row " << id << ": " << cells.dump();
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Targets, BytesKeys,
                         ::testing::Values(Target{"sqlite", nullptr, "blob"}, Target{"sqlite", nullptr, "text"},
                                           Target{"postgresql", "VX_TEST_PG", "bytea"},
                                           Target{"postgresql", "VX_TEST_PG", "text"},
                                           Target{"mariadb", "VX_TEST_MARIADB", "blob"},
                                           Target{"mariadb", "VX_TEST_MARIADB", "text"}),
                         [](const auto& info) { return info.param.kind + "_" + info.param.type; });

}  // namespace
}  // namespace vx::test
