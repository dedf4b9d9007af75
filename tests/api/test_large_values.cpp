// Large JSON documents (about 1 MB each) and large byte strings (3 MB
// each, one of 20 MB) from a PostgreSQL table copied by key into a table a
// Create Tables step made in each database kind, twice: every row arrives
// whole, and the rerun updates them and creates none. A MariaDB server takes
// one statement of at most max_allowed_packet bytes (16 MB by default): the
// rows that fit go in statements within it, and the one row that cannot fit
// fails alone with a message saying so, the rest of the run unharmed. The
// rows are seeded and read back by the databases' own clients
// (tests/fixtures/large_values/large.py).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "backend/adaptors/database/url.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kLarge = fs::path(VX_FIXTURES_DIR) / "large_values" / "large.py";
constexpr int kRows = 7;
constexpr int kHugeId = 7;  // its bytes are more than MariaDB's packet

struct Target {
  std::string kind;
  bool refuses_huge;  // the row of 20 MB cannot be sent in one statement
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.kind; }

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> large_py(const std::string& args) {
  return shell("python3 " + single_quoted(kLarge.string()) + " " + args);
}

OJson connection_body(const std::string& kind, const std::string& name, const std::string& place) {
  if (kind == "postgresql") return postgresql_connection_body(name, place);
  OJson body = {{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", name}};
  if (kind == "sqlite") {
    body["db_type"] = "SQLITE";
    body["connection_details"] = {{"file_path", place}};
    return body;
  }
  const auto url = adaptors::database::DbUrl::parse(place);
  body["db_type"] = "MARIADB";
  body["connection_details"] = {{"host", url.host.value_or("")}, {"port", url.port.value_or(0)},
                                {"username", url.username.value_or("")}, {"password", url.password.value_or("")},
                                {"database", url.database.value_or("")}};
  return body;
}

class LargeValues : public JsonApiServer, public ::testing::WithParamInterface<Target> {};

TEST_P(LargeValues, ArriveWholeAndARerunUpdatesThem) {
  const Target t = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  std::string maria_address;
  if (t.kind == "mariadb") {
    VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
    maria_address = address;
  }
  const std::string table = "lv" + std::to_string(::getpid()) + "_" + t.kind;
  // A PostgreSQL target is a database of its own on the same server, where
  // the created table takes the source's name.
  const std::string own_db = "vx_lv_" + std::to_string(::getpid());
  const std::string own_address = pg_address.substr(0, pg_address.rfind('/') + 1) + own_db;
  auto psql = [&](const std::string& sql) {
    return shell("psql -X -q " + single_quoted(pg_address) + " -c " + single_quoted(sql) + " 2>&1").has_value();
  };
  if (t.kind == "postgresql") {
    (void)psql("DROP DATABASE IF EXISTS " + own_db + " WITH (FORCE)");
    ASSERT_TRUE(psql("CREATE DATABASE " + own_db));
  }
  const std::string target = t.kind == "sqlite"    ? (server.home() / "target.sqlite").string()
                             : t.kind == "mariadb" ? maria_address
                                                   : own_address;
  struct Cleanup {
    std::function<void()> done;
    ~Cleanup() { done(); }
  } cleanup{[&] {
    (void)large_py("drop postgresql " + single_quoted(pg_address) + " " + table);
    (void)large_py("drop " + t.kind + " " + single_quoted(target) + " " + table);
    if (t.kind == "postgresql") (void)psql("DROP DATABASE IF EXISTS " + own_db + " WITH (FORCE)");
  }};
  ASSERT_TRUE(large_py("seed " + single_quoted(pg_address) + " " + table));
  ASSERT_TRUE(large_py("drop " + t.kind + " " + single_quoted(target) + " " + table));

  start();
  const HttpAnswer source = post_json("/api/connections/save", postgresql_connection_body("Source", pg_address));
  const HttpAnswer dest = post_json("/api/connections/save", connection_body(t.kind, "Target", target));
  ASSERT_EQ(source.status, 200) << source.text;
  ASSERT_EQ(dest.status, 200) << dest.text;
  const std::string source_id = source.json()["id"];
  std::string source_table;
  for (const auto& listed : get("/api/connections/" + source_id + "/tables").json()) {
    const std::string name = listed["name"];
    if (name == table || name.ends_with("." + table)) source_table = name;
  }
  ASSERT_FALSE(source_table.empty()) << table << " is not listed";

  OJson copy = migrate_records(source_table, table,
                               {{"id", simple_mapping("id")}, {"doc", simple_mapping("doc")}, {"raw", simple_mapping("raw")}});
  copy["options"] = {{"key_mapping", {"id"}},
                     {"record_exists_action", "Update"},
                     {"record_does_not_exist_action", "Create"}};
  OJson project = new_project("Large values");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", dest.json()["id"]}}}};
  project["procedures"] = main_procedure(OJson::array({{{"type_name", "Create Tables"},
                                                        {"id", "ct1"},
                                                        {"identifier", "Create"},
                                                        {"source_connection_id", "src"},
                                                        {"target_connection_id", "dst"},
                                                        {"table_names", {source_table}}},
                                                       copy}));
  const int fitting = t.refuses_huge ? kRows - 1 : kRows;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(final_status(run), "COMPLETED");
    const std::string log = slurp(run / "execution.log");
    const std::string created = round == 1 ? std::to_string(fitting) : "0";
    const std::string updated = round == 1 ? "0" : std::to_string(fitting);
    const std::string errors = t.refuses_huge ? "1" : "0";
    EXPECT_NE(log.find("Created: " + created + ",\\n    Updated: " + updated + ",\\n    Skipped: 0,\\n    Errors: " + errors),
              std::string::npos)
        << log.substr(0, 6000);
    if (t.refuses_huge) {
      EXPECT_NE(log.find("max_allowed_packet"), std::string::npos) << "the refused row says why\n" << log.substr(0, 6000);
      EXPECT_EQ(log.find("gone away"), std::string::npos) << log.substr(0, 6000);
    }

    const auto cells = large_py("check " + t.kind + " " + single_quoted(target) + " " + table + " " +
                                single_quoted(pg_address));
    ASSERT_TRUE(cells) << "reading back " << t.kind;
    std::size_t at = 0;
    while (at < cells->size()) {
      std::size_t end = cells->find('\n', at);
      if (end == std::string::npos) end = cells->size();
      const OJson cell = OJson::parse(cells->substr(at, end - at));
      at = end + 1;
      if (t.refuses_huge && cell["id"] == kHugeId) {
        EXPECT_EQ(cell["got"], "no row") << "the row too large for one statement";
      } else {
        EXPECT_EQ(cell["got"], cell["expected"]) << "id " << cell["id"];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LargeValues,
                         ::testing::Values(Target{"mariadb", true}, Target{"sqlite", false},
                                           Target{"postgresql", false}),
                         [](const ::testing::TestParamInfo<Target>& info) { return info.param.kind; });

}  // namespace
}  // namespace vx::test
