// The empty text, the texts "1" and "101" and a null, from a text column of
// each database kind (PostgreSQL text, MariaDB VARCHAR, SQLite TEXT), copied
// by Migrate Records steps through the running program's API into every
// kind of column that holds text: PostgreSQL text, varchar, char, citext,
// bit varying (with and without a length), name, xml, an enum with the
// empty label and a domain over text; MariaDB VARCHAR, TEXT, CHAR, an ENUM
// and a SET with the empty member. The empty text arrives as the empty
// text, not as a null, and a bit string keeps every digit. The tables are
// seeded and read back by psql and mariadb (tests/fixtures/empty_text/empty.py).
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kEmpty = fs::path(VX_FIXTURES_DIR) / "empty_text" / "empty.py";

struct Pair {
  std::string source, target;
};
void PrintTo(const Pair& p, std::ostream* os) { *os << p.source << " into " << p.target; }

std::optional<std::string> empty_py(const std::vector<std::string>& args) { return python_output(kEmpty, args); }

class EmptyTextColumns : public InstantTargets, public ::testing::WithParamInterface<Pair> {};

TEST_P(EmptyTextColumns, KeepTheEmptyText) {
  const Pair p = GetParam();
  std::map<std::string, std::string> address;
  for (const std::string& kind : {p.source, p.target}) {
    if (kind == "sqlite" || address.contains(kind)) continue;
    const char* env = kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB";
    VX_REQUIRE_SERVICE(env, service);
    address[kind] = service;
  }
  const std::string prefix = "et" + std::to_string(::getpid()) + "_" + p.source.substr(0, 2) + p.target.substr(0, 2);
  const std::string source = p.source == "sqlite" ? (server.home() / "source.sqlite").string() : address[p.source];
  const std::string target = address[p.target];
  struct Dropped {
    std::vector<std::string> kinds, places;
    std::string prefix;
    ~Dropped() {
      for (std::size_t i = 0; i < kinds.size(); ++i) (void)python_output(kEmpty, {"drop", kinds[i], places[i], prefix});
    }
  } dropped{{p.source, p.target}, {source, target}, prefix};
  ASSERT_TRUE(empty_py({"seed", p.source, source, prefix})) << "seeding " << p.source;
  ASSERT_TRUE(empty_py({"targets", p.target, target, prefix})) << "creating " << p.target;
  const auto listed_targets = empty_py({"pairs", p.target, prefix});
  ASSERT_TRUE(listed_targets);

  start();
  const auto [source_id, source_table] = save(target_body(p.source, source, "Source"), prefix + "_src");
  const HttpAnswer saved = post_json("/api/connections/save", target_body(p.target, target, "Target"));
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::string target_id = saved.json()["id"];
  std::map<std::string, std::string> listed;  // bare name -> listed name
  const HttpAnswer tables = get("/api/connections/" + target_id + "/tables");
  ASSERT_EQ(tables.status, 200) << tables.text;
  for (const auto& t : tables.json()) {
    const std::string full = t["name"];
    const auto dot = full.rfind('.');
    listed[dot == std::string::npos ? full : full.substr(dot + 1)] = full;
  }
  ASSERT_FALSE(source_id.empty() || source_table.empty());

  OJson steps = OJson::array();
  for (const auto& t : OJson::parse(*listed_targets)) {
    const std::string table = t;
    ASSERT_TRUE(listed.contains(table)) << table << " is not listed: " << tables.text;
    OJson step = migrate_records(source_table, listed[table], {{"id", simple_mapping("id")}, {"v", simple_mapping("v")}},
                                 "Copy " + table);
    step["id"] = "mr_" + table;
    steps.push_back(step);
  }
  OJson project = new_project("Empty text");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(steps);
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED");
  const std::string log = slurp(run / "execution.log");

  const auto cells = empty_py({"check", p.target, target, prefix});
  ASSERT_TRUE(cells) << "reading back";
  std::size_t at = 0;
  while (at < cells->size()) {
    std::size_t end = cells->find('\n', at);
    if (end == std::string::npos) end = cells->size();
    const OJson cell = OJson::parse(cells->substr(at, end - at));
    at = end + 1;
    EXPECT_EQ(cell["got"], cell["expected"]) << cell["table"] << ", id " << cell["id"] << "\n" << log.substr(0, 4000);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EmptyTextColumns,
                         ::testing::Values(Pair{"postgresql", "postgresql"}, Pair{"mariadb", "postgresql"},
                                           Pair{"sqlite", "postgresql"}, Pair{"postgresql", "mariadb"},
                                           Pair{"mariadb", "mariadb"}, Pair{"sqlite", "mariadb"}),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return info.param.source + "_into_" + info.param.target;
                         });

}  // namespace
}  // namespace vx::test
