// PostgreSQL intervals arrive as the source holds them: months, days and the
// time of day stay three parts, never a number of days. One table of
// intervals (tests/fixtures/intervals/cases.py: years and months, days with
// more than 24 hours, mixed signs, zero, the largest years, ISO 8601 input,
// clocks within and beyond MariaDB's TIME, NULL) seeded by psql, copied by
// one run through the running program's API into an interval column and
// into text columns of every kind, and read back by each target's own
// client (psql, mariadb, python's sqlite3 and csv), and into the tables a
// Create Tables step makes from the source (an interval column where the
// kind reads PostgreSQL's interval text, a text column elsewhere). Each cell
// must hold PostgreSQL's own text of the source's value, as psql prints it;
// a MariaDB TIME takes the intervals that are a clock within its range, and
// every other record fails naming the column. The explorer answers the
// same text.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "backend/adaptors/database/url.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kCases = fs::path(VX_FIXTURES_DIR) / "intervals" / "cases.py";

struct Case {
  std::string target;  // a kind of cases.py
  // Source field `v` onto these target fields.
  std::vector<std::string> fields;
  // The type of the created column `v` as the target's client names it;
  // empty for a table made before the run.
  std::string created_type;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.target; }

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> cases_py(const std::vector<std::string>& args) {
  std::string command = "python3 " + single_quoted(kCases.string());
  for (const auto& a : args) command += " " + single_quoted(a);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::vector<OJson> json_lines(const std::string& text) {
  std::vector<OJson> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(OJson::parse(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// A database of this process on the PostgreSQL server, for a table created
// beside its source: it takes its source's name.
struct OwnDatabase {
  std::string base, name, address;
  bool created = false;
  OwnDatabase(const std::string& server_address, const std::string& db) : base(server_address), name(db) {
    address = base.substr(0, base.rfind('/') + 1) + name;
    (void)psql("DROP DATABASE IF EXISTS " + name);
    created = psql("CREATE DATABASE " + name);
  }
  ~OwnDatabase() { (void)psql("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
  bool psql(const std::string& sql) const {
    return std::system(("psql -X -q " + single_quoted(base) + " -c " + single_quoted(sql) + " >/dev/null 2>&1")
                           .c_str()) == 0;
  }
};

OJson connection_body(std::string kind, const std::string& name, const std::string& place) {
  if (kind.ends_with("_created")) kind = kind.substr(0, kind.size() - 8);
  if (kind == "postgresql") return postgresql_connection_body(name, place);
  if (kind == "csv") return csv_connection_body(place, name);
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

class IntervalValues : public JsonApiServer {
 protected:
  // The saved connection's id, and the name it lists `table` under.
  std::string save(const std::string& kind, const std::string& name, const std::string& place,
                   const std::string& table, std::string& listed) const {
    const HttpAnswer saved = post_json("/api/connections/save", connection_body(kind, name, place));
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return "";
    const std::string id = saved.json()["id"];
    const HttpAnswer tables = get("/api/connections/" + id + "/tables");
    EXPECT_EQ(tables.status, 200) << tables.text;
    if (tables.status != 200) return id;
    for (const auto& t : tables.json()) {
      const std::string full = t["name"];
      const auto dot = full.rfind('.');
      if ((dot == std::string::npos ? full : full.substr(dot + 1)) == table ||
          full == table + ".csv") {
        listed = full;
      }
    }
    return id;
  }
};

class IntervalTargets : public IntervalValues, public ::testing::WithParamInterface<Case> {};

TEST_P(IntervalTargets, ArriveAsPostgresqlsOwnText) {
  const Case c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  std::string maria_address;
  if (c.target.starts_with("mariadb")) {
    VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
    maria_address = address;
  }
  const bool created = !c.created_type.empty();
  const std::string pid = std::to_string(::getpid());
  const std::string source_table = "ivs" + pid + "_" + c.target;
  const std::string target_table = created ? source_table : "ivt" + pid + "_" + c.target;
  std::optional<OwnDatabase> own;
  if (c.target == "postgresql_created") {
    own.emplace(pg_address, "vx_iv_" + pid);
    ASSERT_TRUE(own->created) << "could not create a database on " << pg_address;
  }
  fs::create_directories(server.home() / "files");
  const std::string target = c.target.starts_with("sqlite")    ? (server.home() / "target.sqlite").string()
                             : c.target == "csv"              ? (server.home() / "files").string()
                             : c.target.starts_with("mariadb") ? maria_address
                             : own                            ? own->address
                                                               : pg_address;
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)cases_py({"drop", kind, place, table}); }
  } drop_source{"postgresql", pg_address, source_table}, drop_target{c.target, target, target_table};
  ASSERT_TRUE(cases_py({"seed", pg_address, source_table}));
  if (created) {
    ASSERT_TRUE(cases_py({"drop", c.target, target, target_table}));
  } else {
    ASSERT_TRUE(cases_py({"existing", c.target, target, target_table})) << "creating " << c.target;
  }
  const auto source_text = cases_py({"source", pg_address, source_table});
  ASSERT_TRUE(source_text);

  start();
  std::string source_listed, target_listed;
  const std::string source_id = save("postgresql", "Source", pg_address, source_table, source_listed);
  const std::string target_id = save(c.target, "Target", target, target_table, target_listed);
  ASSERT_FALSE(source_id.empty() || target_id.empty());
  ASSERT_FALSE(source_listed.empty()) << source_table << " is not listed";
  ASSERT_TRUE(created || !target_listed.empty()) << target_table << " is not listed";

  OJson mappings = OJson::object();
  mappings["id"] = simple_mapping("id");
  for (const auto& f : c.fields) {
    OJson m = simple_mapping(f);
    m["source_field"] = "v";
    mappings[f] = m;
  }
  OJson project = new_project("Intervals");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  OJson steps = OJson::array();
  if (created) {
    steps.push_back({{"type_name", "Create Tables"},
                     {"id", "ct1"},
                     {"identifier", "Create"},
                     {"source_connection_id", "src"},
                     {"target_connection_id", "dst"},
                     {"table_names", {source_listed}}});
  }
  steps.push_back(migrate_records(source_listed, created ? target_table : target_listed, mappings));
  project["procedures"] = main_procedure(steps);
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 6000);

  const auto cells = cases_py({"check", c.target, target, target_table, *source_text});
  ASSERT_TRUE(cells) << "reading back " << c.target;
  std::set<long> refused;  // the ids the target cannot hold
  for (const OJson& cell : json_lines(*cells)) {
    if (cell["column"] == "type") {
      EXPECT_EQ(cell["got"], c.created_type) << "the created column's type";
      continue;
    }
    EXPECT_EQ(cell["got"], cell["expected"]) << cell["case"] << " (id " << cell["id"] << ", column "
                                             << cell["column"].get<std::string>() << ")";
    if (cell["expected"] == "no row") refused.insert(cell["id"].get<long>());
  }

  // Every record the target cannot hold failed aloud, naming its column.
  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  const OJson r = report.json();
  EXPECT_EQ(r.value("errors", -1), static_cast<int>(refused.size())) << r.dump().substr(0, 3000);
  std::set<long> failed;
  for (const auto& row : r["record_reports"]) {
    if (row["status"] != "ERROR") continue;
    failed.insert(std::stol(row["source_id"].get<std::string>()));
    const std::string message = row.value("error_message", "");
    EXPECT_NE(message.find("`" + c.fields.front() + "`"), std::string::npos) << row.dump();
  }
  EXPECT_EQ(failed, refused);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IntervalTargets,
                         ::testing::Values(Case{"postgresql", {"v", "t"}, ""}, Case{"sqlite", {"t"}, ""},
                                           Case{"csv", {"t"}, ""}, Case{"mariadb", {"t"}, ""},
                                           Case{"mariadb_time", {"tm"}, ""},
                                           Case{"postgresql_created", {"v"}, "interval"},
                                           Case{"sqlite_created", {"v"}, "TEXT"},
                                           Case{"mariadb_created", {"v"}, "text"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.target; });

// The explorer's page of an interval column answers PostgreSQL's own text.
TEST_F(IntervalValues, ExplorerAnswersPostgresqlsOwnText) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  const std::string table = "ivq" + std::to_string(::getpid());
  struct Dropped {
    std::string place, table;
    ~Dropped() { (void)cases_py({"drop", "postgresql", place, table}); }
  } drop_source{pg_address, table};
  ASSERT_TRUE(cases_py({"seed", pg_address, table}));
  const auto source_text = cases_py({"source", pg_address, table});
  ASSERT_TRUE(source_text);
  const OJson expected = OJson::parse(*source_text);

  start();
  std::string listed;
  const std::string id = save("postgresql", "Source", pg_address, table, listed);
  ASSERT_FALSE(listed.empty()) << table << " is not listed";
  const HttpAnswer page =
      post_json("/api/connections/" + id + "/query-data", {{"table_name", listed}, {"offset", 0}, {"limit", 100}});
  ASSERT_EQ(page.status, 200) << page.text;
  const OJson records = page.json()["records"];
  ASSERT_EQ(records.size(), expected.size()) << page.text;
  for (const auto& record : records) {
    const std::string key = std::to_string(record["id"].get<long>());
    EXPECT_EQ(record["v"], expected[key]) << "id " << key;
  }
}

}  // namespace
}  // namespace vx::test
