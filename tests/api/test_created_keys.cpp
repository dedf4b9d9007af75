// A PostgreSQL table keyed on a column of any kind (text without a length,
// varchar(n), uuid, integer) is created in another database by a Create
// Tables step, keyed on that column, and a Migrate Records step writes it
// by that key: the first run creates every record, the second finds each
// and updates it. The source is seeded and both tables are read back by
// the databases' own clients (tests/fixtures/created_keys/keys.py).
//
// A source without a key, and a key named by a table override, at the end.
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

const fs::path kKeys = fs::path(VX_FIXTURES_DIR) / "created_keys" / "keys.py";

struct Case {
  std::string key_type;  // the source key column's type
  std::string target;    // postgresql, mariadb or sqlite
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.key_type << " into " << c.target; }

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

std::optional<std::string> keys_py(const std::string& command, const std::string& kind, const std::string& place,
                                   const std::string& table, const std::string& extra = "") {
  return shell("python3 " + single_quoted(kKeys.string()) + " " + command + " " + kind + " " + single_quoted(place) +
               " " + single_quoted(table) + (extra.empty() ? "" : " " + single_quoted(extra)));
}

// A database of this process on the PostgreSQL server, for a PostgreSQL
// target: a created table takes its source's name.
struct OwnDatabase {
  std::string base, address;
  std::string name;
  bool created = false;
  OwnDatabase(const std::string& server_address, std::string db) : base(server_address), name(std::move(db)) {
    address = base.substr(0, base.rfind('/') + 1) + name;
    (void)shell("psql -X -q " + single_quoted(base) + " -c " + single_quoted("DROP DATABASE IF EXISTS " + name) + " 2>&1");
    created = shell("psql -X -q " + single_quoted(base) + " -c " + single_quoted("CREATE DATABASE " + name) + " 2>&1").has_value();
  }
  ~OwnDatabase() {
    (void)shell("psql -X -q " + single_quoted(base) + " -c " +
                single_quoted("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)") + " 2>&1");
  }
};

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

// The program with a source and a target connection, and a project that
// creates the target table and then writes it by the key `code`.
class CreatedTableRuns : public JsonApiServer {
 protected:
  std::optional<OwnDatabase> own;

  // The saved connection's id; `listed` the name its table list gives `table`.
  std::string save(const std::string& kind, const std::string& name, const std::string& place,
                   const std::string& table, std::string* listed) const {
    const HttpAnswer saved = post_json("/api/connections/save", kind == "csv" ? csv_connection_body(place, name)
                                                                              : connection_body(kind, name, place));
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return "";
    const std::string id = saved.json()["id"];
    if (listed == nullptr) return id;
    const HttpAnswer tables = get("/api/connections/" + id + "/tables");
    EXPECT_EQ(tables.status, 200) << tables.text;
    if (tables.status != 200) return id;
    for (const auto& t : tables.json()) {
      const std::string full = t["name"];
      const auto dot = full.rfind('.');
      if ((dot == std::string::npos ? full : full.substr(dot + 1)) == table) *listed = full;
    }
    return id;
  }

  // Where a target of `kind` is: a database of this test's own on the
  // PostgreSQL server, so that a created table takes its source's name.
  std::string target_place(const std::string& kind) {
    if (kind == "postgresql") {
      const std::string pg_address = service_address("VX_TEST_PG");
      EXPECT_FALSE(pg_address.empty()) << "VX_TEST_PG is not set: start the test services";
      own.emplace(pg_address, "vx_ck_" + std::to_string(::getpid()));
      EXPECT_TRUE(own->created) << "could not create a database on " << pg_address;
      return own->created ? own->address : "";
    }
    if (kind == "mariadb") {
      const std::string address = service_address("VX_TEST_MARIADB");
      EXPECT_FALSE(address.empty()) << "VX_TEST_MARIADB is not set: start the test services";
      return address;
    }
    return (server.home() / "target.sqlite").string();
  }

  // `create` (a Create Tables step of `source_table`) then a Migrate Records
  // step keyed on `code`, run twice: the first run creates the three rows,
  // the second finds and updates each. After each run the target holds
  // `expected` (keys.py's reading), and `check` sees the run's log.
  void run_twice(const OJson& create, const std::string& source_table, const std::string& table,
                 const std::string& source_id, const std::string& target_id, const std::string& target_kind,
                 const std::string& target, const OJson& expected,
                 const std::function<void(bool first, const std::string& log)>& check = {}) const {
    OJson mappings = OJson::object();
    for (const char* f : {"code", "val"}) mappings[f] = simple_mapping(f);
    OJson copy = migrate_records(source_table, table, mappings);
    copy["options"] = {{"key_mapping", {"code"}},
                       {"record_exists_action", "Update"},
                       {"record_does_not_exist_action", "Create"}};
    OJson project = new_project("Keys");
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
    project["procedures"] = main_procedure(OJson::array({create, copy}));
    for (const char* pass : {"first", "second"}) {
      SCOPED_TRACE(std::string(pass) + " run");
      const fs::path run = save_and_start(project);
      ASSERT_FALSE(run.empty());
      const std::string status = final_status(run);
      const std::string log = slurp(run / "execution.log");
      EXPECT_EQ(status, "COMPLETED") << log.substr(0, 6000);
      const HttpAnswer report = record_report(run);
      ASSERT_EQ(report.status, 200) << report.text;
      const OJson r = report.json();
      const bool first = std::string(pass) == "first";
      EXPECT_EQ(r.value("errors", -1), 0) << r.dump().substr(0, 3000);
      EXPECT_EQ(r.value("created", -1), first ? 3 : 0) << r.dump().substr(0, 3000);
      EXPECT_EQ(r.value("updated", -1), first ? 0 : 3) << r.dump().substr(0, 3000);
      const auto held = keys_py("read", target_kind, target, table);
      ASSERT_TRUE(held) << "reading back " << target_kind << "\n" << log.substr(0, 6000);
      EXPECT_EQ(OJson::parse(*held), expected) << "the target's key and rows";
      if (check) check(first, log);
    }
  }
};

OJson create_tables_step(const std::string& source_table) {
  return {{"type_name", "Create Tables"},   {"id", "ct1"},
          {"identifier", "Create"},         {"source_connection_id", "src"},
          {"target_connection_id", "dst"},  {"table_names", {source_table}}};
}

class CreatedKeys : public CreatedTableRuns, public ::testing::WithParamInterface<Case> {};

TEST_P(CreatedKeys, TheCreatedTableIsKeyedAndWrittenByItsKey) {
  const Case& c = GetParam();
  const std::string pg_address = service_address("VX_TEST_PG");
  ASSERT_FALSE(pg_address.empty()) << "VX_TEST_PG is not set: start the test services";
  const std::string target = target_place(c.target);
  ASSERT_FALSE(target.empty());
  std::string table = "ck" + std::to_string(::getpid()) + "_";
  for (char ch : c.key_type) table += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)keys_py("drop", kind, place, table); }
  } drop_source{"postgresql", pg_address, table}, drop_target{c.target, target, table};
  ASSERT_TRUE(keys_py("seed", "postgresql", pg_address, table, c.key_type)) << "seeding " << c.key_type;
  ASSERT_TRUE(keys_py("drop", c.target, target, table));
  const auto expected = keys_py("read", "postgresql", pg_address, table);
  ASSERT_TRUE(expected);

  start();
  std::string source_table;
  const std::string source_id = save("postgresql", "Source", pg_address, table, &source_table);
  const std::string target_id = save(c.target, "Target", target, table, nullptr);
  ASSERT_FALSE(source_id.empty() || target_id.empty());
  ASSERT_FALSE(source_table.empty()) << table << " is not listed";
  run_twice(create_tables_step(source_table), source_table, table, source_id, target_id, c.target, target,
            OJson::parse(*expected));
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* key_type : {"text", "varchar(20)", "uuid", "integer"}) {
    for (const char* target : {"mariadb", "postgresql", "sqlite"}) out.push_back({key_type, target});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(KeyKindsAndTargets, CreatedKeys, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.key_type) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name + "_" + info.param.target;
                         });

// A source table without a key of its own (a CSV file) gets the identifier
// column vexilon_id as its created table's key; a table override's
// `primary_key_field_name` makes the field it names the key instead, for a
// CSV file and for a database table keyed otherwise. A rerun finds the
// created table and leaves it alone.
struct SourceCase {
  std::string source;        // csv or postgresql (keyed on `code`)
  std::string override_key;  // the override's primary_key_field_name, or empty for no override
  std::string key;           // the created table's key column
  std::string target;        // postgresql, mariadb or sqlite
};
void PrintTo(const SourceCase& c, std::ostream* os) {
  *os << c.source << " keyed by " << (c.override_key.empty() ? "nothing" : c.override_key) << " into " << c.target;
}

class CreatedSourceKeys : public CreatedTableRuns, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(CreatedSourceKeys, TheCreatedTableHasAKeyAndARerunFindsIt) {
  const SourceCase& c = GetParam();
  const std::string target = target_place(c.target);
  ASSERT_FALSE(target.empty());
  std::string source = (server.home() / "files").string();
  if (c.source == "postgresql") {
    source = service_address("VX_TEST_PG");
    ASSERT_FALSE(source.empty()) << "VX_TEST_PG is not set: start the test services";
  }
  fs::create_directories(server.home() / "files");
  const std::string table = "cs" + std::to_string(::getpid()) + "_" + c.source.substr(0, 2) + c.override_key;
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)keys_py("drop", kind, place, table); }
  } drop_source{c.source, source, table}, drop_target{c.target, target, table};
  ASSERT_TRUE(keys_py("seed", c.source, source, table, "text"));
  ASSERT_TRUE(keys_py("drop", c.target, target, table));
  const auto read = keys_py("read", c.source, source, table);
  ASSERT_TRUE(read);
  OJson expected = OJson::parse(*read);
  expected["key"] = c.key;

  start();
  std::string source_table;
  const std::string source_id = save(c.source, "Source", source, table, &source_table);
  const std::string target_id = save(c.target, "Target", target, table, nullptr);
  ASSERT_FALSE(source_id.empty() || target_id.empty());
  ASSERT_FALSE(source_table.empty()) << table << " is not listed";
  OJson create = create_tables_step(source_table);
  if (!c.override_key.empty()) {
    create["table_overrides"] = {
        {source_table, {{"type", "Table"}, {"name", table}, {"primary_key_field_name", c.override_key}}}};
  }
  run_twice(create, source_table, table, source_id, target_id, c.target, target, expected,
            [&](bool first, const std::string& log) {
              const std::string listed = "['" + source_table + "']";
              EXPECT_NE(log.find(first ? "Created 1 table(s): " + listed : "Created 0 table(s): []"),
                        std::string::npos) << log.substr(0, 6000);
              EXPECT_NE(log.find((first ? "0 table(s) already exist: []" : "1 table(s) already exist: " + listed)),
                        std::string::npos) << log.substr(0, 6000);
            });
}

std::vector<SourceCase> source_cases() {
  std::vector<SourceCase> out;
  for (const char* target : {"mariadb", "postgresql", "sqlite"}) {
    out.push_back({"csv", "", "vexilon_id", target});
    out.push_back({"csv", "code", "code", target});
    out.push_back({"postgresql", "val", "val", target});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(SourcesAndTargets, CreatedSourceKeys, ::testing::ValuesIn(source_cases()),
                         [](const ::testing::TestParamInfo<SourceCase>& info) {
                           const SourceCase& c = info.param;
                           return c.source + "_" + (c.override_key.empty() ? "nokey" : c.override_key) + "_" +
                                  c.target;
                         });

}  // namespace
}  // namespace vx::test
