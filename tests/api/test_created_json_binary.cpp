// JSON documents and bytes from a database table arrive as the source holds
// them in another database: in a table a Create Tables step made there (of
// the kind's JSON and binary types, not text), and in a table of those types
// the target had before. One table of cases (tests/fixtures/created_types/
// cases.py: nested objects, arrays, a string of unicode and quotes, JSON
// nulls inside documents, SQL NULL, bytes with NUL and 0xff, empty bytes)
// seeded by the source's own client, copied through the running program's
// API by one run, and read back by the target's own client (psql, mariadb,
// python's sqlite3); the expected cells are the source's values as python
// holds them.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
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

const fs::path kCases = fs::path(VX_FIXTURES_DIR) / "created_types" / "cases.py";

// One row of the matrix. `name` becomes both the test's name and the tail of the table's name, so
// it has to be unique and made only of letters, digits and underscores.
struct Case {
  std::string name;
  // Kinds, spelled "postgresql", "mariadb" or "sqlite". The same words choose the server, shape
  // the connection body and are handed to cases.py, so a new kind needs a branch in `place` and in
  // `connection_body`, which both have a fallback instead of an error.
  std::string source, target;
  bool created;  // by a Create Tables step of the run; else made before it
  // The target's doc, js and raw columns as its client names their types.
  std::string types;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b', and empty
// text becomes '', still an argument of its own.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line and returns its standard output, or nullopt when it could not be started or
// did not exit with 0. A command that succeeds silently returns an empty string, which still
// counts as a value, so callers can assert on the optional alone.
std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The exit status is known only here, after the pipe has been read to its end; closing sooner
  // could break off a command that is still writing. Output already gathered from a failed command
  // is discarded.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// `command` and `kind` go in unquoted and must be plain words. `place` is quoted because an
// address may hold characters the shell would act on, such as & or ?.
std::optional<std::string> cases_py(const std::string& command, const std::string& kind, const std::string& place,
                                    const std::string& table) {
  return shell("python3 " + single_quoted(kCases.string()) + " " + command + " " + kind + " " + single_quoted(place) + " " +
               single_quoted(table));
}

// A database of this process on the PostgreSQL server, for a PostgreSQL
// target beside a PostgreSQL source: a created table takes its source's name.
struct OwnDatabase {
  // `base` stays the address that the administering psql calls connect to, since PostgreSQL
  // refuses to drop the database a session is connected to; `address` is the one the test uses.
  std::string base, name, address;
  OwnDatabase(const std::string& server_address, const std::string& db) : base(server_address), name(db) {
    const auto slash = base.rfind('/');
    address = base.substr(0, slash + 1) + name;
    (void)shell("psql -X -q " + single_quoted(base) + " -c " + single_quoted("DROP DATABASE IF EXISTS " + name) + " 2>&1");
    // The earlier drop clears a leftover of a former process with the same id, and its result is
    // ignored; only this command decides `created`. The two are separate psql calls because CREATE
    // DATABASE cannot run in a transaction block, which several statements in one -c would form.
    created = shell("psql -X -q " + single_quoted(base) + " -c " + single_quoted("CREATE DATABASE " + name) + " 2>&1").has_value();
  }
  // FORCE ends sessions still open on the database. The object is a local of the test body, so it
  // goes before the fixture does, when the program may still hold connections that would make a
  // plain drop fail.
  ~OwnDatabase() {
    (void)shell("psql -X -q " + single_quoted(base) + " -c " + single_quoted("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)") +
                " 2>&1");
  }
  // Tests assert this before they use `address`; a constructor cannot report the failure through a
  // GoogleTest ASSERT.
  bool created = false;
};

// Builds the save request for one kind: PostgreSQL has its own helper, SQLite needs only a file
// path, and whatever is left is treated as MariaDB.
OJson connection_body(const std::string& kind, const std::string& name, const std::string& place) {
  if (kind == "postgresql") return postgresql_connection_body(name, place);
  OJson body = {{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", name}};
  if (kind == "sqlite") {
    body["db_type"] = "SQLITE";
    body["connection_details"] = {{"file_path", place}};
    return body;
  }
  // The MariaDB details are sent as separate fields, so the address is taken apart here; a part it
  // lacks goes out as an empty string, or 0 for the port.
  const auto url = adaptors::database::DbUrl::parse(place);
  body["db_type"] = "MARIADB";
  body["connection_details"] = {{"host", url.host.value_or("")}, {"port", url.port.value_or(0)},
                                {"username", url.username.value_or("")}, {"password", url.password.value_or("")},
                                {"database", url.database.value_or("")}};
  return body;
}

// The parameter comes from WithParamInterface because the server fixture is already a test class;
// TestWithParam would add a second testing::Test base.
class CreatedJsonAndBinary : public JsonApiServer, public ::testing::WithParamInterface<Case> {
 protected:
  // The saved connection's id, and the name it lists `table` under.
  std::string save(const std::string& kind, const std::string& name, const std::string& place,
                   const std::string& table, std::string& listed) const {
    // ASSERT macros return void and cannot be used in this function, so failures are recorded with
    // EXPECT and the caller stops on the empty id.
    const HttpAnswer saved = post_json("/api/connections/save", connection_body(kind, name, place));
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return "";
    const std::string id = saved.json()["id"];
    const HttpAnswer tables = get("/api/connections/" + id + "/tables");
    EXPECT_EQ(tables.status, 200) << tables.text;
    if (tables.status != 200) return id;
    for (const auto& t : tables.json()) {
      const std::string full = t["name"];
      // Compares only the part after the last dot, so public.t matches the table t, while `listed`
      // receives the full name that the steps must use. With no match `listed` is left as it was.
      const auto dot = full.rfind('.');
      if ((dot == std::string::npos ? full : full.substr(dot + 1)) == table) listed = full;
    }
    return id;
  }
};

TEST_P(CreatedJsonAndBinary, DocumentsAndBytesArriveAsTheSourceHoldsThem) {
  const Case c = GetParam();
  std::string pg_address, maria_address;
  // Each server is required only by the cases that use it, so a SQLite side asks for none. The
  // address is copied out because the macro's variable ends with the block.
  if (c.source == "postgresql" || c.target == "postgresql") {
    VX_REQUIRE_SERVICE("VX_TEST_PG", address);
    pg_address = address;
  }
  if (c.source == "mariadb" || c.target == "mariadb") {
    VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
    maria_address = address;
  }
  // The process id and case name keep parallel runs and the cases of one run apart on a shared
  // server. Source and target use the same name, as a created table takes its source's.
  const std::string table = "cjb" + std::to_string(::getpid()) + "_" + c.name;
  // With PostgreSQL on both sides the same name would mean the source table itself, so the target
  // gets its own database. Declared before the drop guards, it is destroyed after them, while
  // `drop_target` can still connect to it.
  std::optional<OwnDatabase> own;
  if (c.source == "postgresql" && c.target == "postgresql") {
    own.emplace(pg_address, "vx_cjb_" + std::to_string(::getpid()));
    ASSERT_TRUE(own->created) << "could not create a database on " << pg_address;
  }
  // `role` separates the two sides where the kind alone cannot: it names the SQLite file and picks
  // the own database for a PostgreSQL target. MariaDB has a single place, so a MariaDB to MariaDB
  // case would need more than a new row.
  auto place = [&](const std::string& kind, const std::string& role) {
    if (kind == "sqlite") return (server.home() / (role + ".sqlite")).string();
    if (kind == "mariadb") return maria_address;
    return role == "target" && own ? own->address : pg_address;
  };
  const std::string source = place(c.source, "source");
  const std::string target = place(c.target, "target");
  // Guards that remove both tables however the test ends, including a failed ASSERT, which returns
  // from the body. They run in reverse order, target first, and ignore the result because the
  // table may not have been made.
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)cases_py("drop", kind, place, table); }
  } drop_source{c.source, source, table}, drop_target{c.target, target, table};
  ASSERT_TRUE(cases_py("seed", c.source, source, table)) << "seeding " << c.source;
  // A created target must be absent so that the step really makes it; an existing one must be
  // there before the connection is saved below, since that is when its listed name is looked up.
  if (c.created) {
    ASSERT_TRUE(cases_py("drop", c.target, target, table));
  } else {
    ASSERT_TRUE(cases_py("existing", c.target, target, table)) << "creating " << c.target;
  }

  start();
  std::string source_table, target_listed;
  const std::string source_id = save(c.source, "Source", source, table, source_table);
  const std::string target_id = save(c.target, "Target", target, table, target_listed);
  ASSERT_FALSE(source_id.empty() || target_id.empty());
  ASSERT_FALSE(source_table.empty()) << table << " is not listed";

  OJson steps = OJson::array();
  // The creating step goes first because steps of the procedure rely on the table being there.
  // "src" and "dst" are names local to the project, tied to the saved connections' ids in
  // `connection_dict`.
  if (c.created) {
    steps.push_back({{"type_name", "Create Tables"},
                     {"id", "ct1"},
                     {"identifier", "Create"},
                     {"source_connection_id", "src"},
                     {"target_connection_id", "dst"},
                     {"table_names", {source_table}}});
  }
  OJson mappings = OJson::object();
  for (const char* f : {"id", "doc", "js", "raw"}) mappings[f] = simple_mapping(f);
  // A table yet to be created was not in the target's list, so it is addressed by its bare name;
  // an existing one by the name the list gave.
  steps.push_back(migrate_records(source_table, c.created ? table : target_listed, mappings));
  OJson project = new_project("Documents and bytes");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(steps);
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  // An EXPECT, so the cells are still compared after a run that ended otherwise, showing which
  // values went wrong.
  EXPECT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 6000);

  const auto cells = cases_py("check", c.target, target, table);
  ASSERT_TRUE(cells) << "reading back " << c.target;
  // Reads one JSON document per line, with or without a final newline: for {}\n{} (5 characters)
  // the first line ends at 2 and the next starts at 3, then `end` becomes 5 and `at` 6, which
  // stops the loop.
  std::size_t at = 0;
  while (at < cells->size()) {
    std::size_t end = cells->find('\n', at);
    if (end == std::string::npos) end = cells->size();
    const OJson cell = OJson::parse(cells->substr(at, end - at));
    at = end + 1;
    // The column types depend on the case, so they are compared with the row's own text and not
    // with an expected value from the script.
    if (cell["column"] == "types") {
      EXPECT_EQ(cell["got"], c.types) << "the target's column types";
      continue;
    }
    EXPECT_EQ(cell["got"], cell["expected"]) << cell["case"].get<std::string>() << " (id " << cell["id"]
                                             << ", column " << cell["column"].get<std::string>() << ")";
  }
}

// Types are listed in the order doc, js, raw. Created and existing tables differ on purpose: in
// PostgreSQL js is jsonb when created but json in the existing table, and SQLite declares JSON
// TEXT when created but JSON in the existing one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CreatedJsonAndBinary,
    ::testing::Values(
        Case{"pg_created_pg", "postgresql", "postgresql", true, "jsonb,jsonb,bytea"},
        Case{"pg_created_maria", "postgresql", "mariadb", true, "longtext json,longtext json,longblob"},
        Case{"pg_created_lite", "postgresql", "sqlite", true, "JSON TEXT,JSON TEXT,BLOB"},
        Case{"pg_existing_pg", "postgresql", "postgresql", false, "jsonb,json,bytea"},
        Case{"pg_existing_maria", "postgresql", "mariadb", false, "longtext json,longtext json,longblob"},
        Case{"pg_existing_lite", "postgresql", "sqlite", false, "JSON,JSON,BLOB"},
        // JSON and BLOB columns of the other kinds as sources.
        Case{"maria_created_lite", "mariadb", "sqlite", true, "JSON TEXT,JSON TEXT,BLOB"},
        Case{"lite_created_pg", "sqlite", "postgresql", true, "jsonb,jsonb,bytea"},
        Case{"lite_created_maria", "sqlite", "mariadb", true, "longtext json,longtext json,longblob"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Arrays of JSON documents (jsonb[] and json[]) into a table a Create
// Tables step made: each array arrives as one JSON array document in the
// kind's JSON column, its documents whole (tests/fixtures/created_types/
// arrays.py), not as the display text of its items joined by commas.
const fs::path kArrays = fs::path(VX_FIXTURES_DIR) / "created_types" / "arrays.py";

// Only the target varies, since the arrays come from PostgreSQL in each case; `target` also ends
// the test's and the table's name.
struct ArrayCase {
  std::string target;
  std::string types;  // of the created docs and js columns, as the client names them
};
void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.target; }

// Takes the arguments as one ready string, so each caller quotes the address itself; the table
// name consists of letters, digits and underscores and needs no quotes.
std::optional<std::string> arrays_py(const std::string& args) {
  return shell("python3 " + single_quoted(kArrays.string()) + " " + args);
}

class JsonArraysCreated : public JsonApiServer, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(JsonArraysCreated, ArriveAsOneJsonArrayDocument) {
  const ArrayCase c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  std::string maria_address;
  if (c.target == "mariadb") {
    VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
    maria_address = address;
  }
  const std::string table = "cja" + std::to_string(::getpid()) + "_" + c.target;
  // Engaged only for a PostgreSQL target, which is also the only case in which the choice of
  // `target` below dereferences it.
  std::optional<OwnDatabase> own;
  if (c.target == "postgresql") {
    own.emplace(pg_address, "vx_cja_" + std::to_string(::getpid()));
    ASSERT_TRUE(own->created) << "could not create a database on " << pg_address;
  }
  const std::string target = c.target == "sqlite"    ? (server.home() / "target.sqlite").string()
                             : c.target == "mariadb" ? maria_address
                                                     : own->address;
  struct Dropped {
    std::string kind, place, table;
    ~Dropped() { (void)arrays_py("drop " + kind + " " + single_quoted(place) + " " + table); }
  } drop_source{"postgresql", pg_address, table}, drop_target{c.target, target, table};
  // Seeding takes no kind, as the source is always PostgreSQL; the other commands of the script
  // name the kind first.
  ASSERT_TRUE(arrays_py("seed " + single_quoted(pg_address) + " " + table));
  ASSERT_TRUE(arrays_py("drop " + c.target + " " + single_quoted(target) + " " + table));

  start();
  const HttpAnswer source = post_json("/api/connections/save", postgresql_connection_body("Source", pg_address));
  const HttpAnswer dest = post_json("/api/connections/save", connection_body(c.target, "Target", target));
  ASSERT_EQ(source.status, 200) << source.text;
  ASSERT_EQ(dest.status, 200) << dest.text;
  const std::string source_id = source.json()["id"];
  std::string source_table;
  for (const auto& listed : get("/api/connections/" + source_id + "/tables").json()) {
    const std::string name = listed["name"];
    // The dot in the suffix matters: public.cja7_sqlite matches cja7_sqlite, but a longer name
    // that merely ends in the same letters does not.
    if (name == table || name.ends_with("." + table)) source_table = name;
  }
  ASSERT_FALSE(source_table.empty()) << table << " is not listed";
  OJson mappings = OJson::object();
  for (const char* f : {"id", "docs", "js"}) mappings[f] = simple_mapping(f);
  OJson project = new_project("Arrays of documents");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", dest.json()["id"]}}}};
  // The target is given by its bare name because the table does not exist until the first of these
  // two steps has run.
  project["procedures"] = main_procedure(OJson::array({{{"type_name", "Create Tables"},
                                                        {"id", "ct1"},
                                                        {"identifier", "Create"},
                                                        {"source_connection_id", "src"},
                                                        {"target_connection_id", "dst"},
                                                        {"table_names", {source_table}}},
                                                       migrate_records(source_table, table, mappings)}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 6000);

  const auto cells = arrays_py("check " + c.target + " " + single_quoted(target) + " " + table);
  ASSERT_TRUE(cells) << "reading back " << c.target;
  std::size_t at = 0;
  while (at < cells->size()) {
    std::size_t end = cells->find('\n', at);
    if (end == std::string::npos) end = cells->size();
    const OJson cell = OJson::parse(cells->substr(at, end - at));
    at = end + 1;
    // The types line is checked against the case, the others against the script's expected cell,
    // which is one whole JSON array per source array.
    if (cell["column"] == "types") {
      EXPECT_EQ(cell["got"], c.types) << "the target's column types";
      continue;
    }
    EXPECT_EQ(cell["got"], cell["expected"]) << cell["case"].get<std::string>() << " (id " << cell["id"]
                                             << ", column " << cell["column"].get<std::string>() << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JsonArraysCreated,
                         ::testing::Values(ArrayCase{"postgresql", "jsonb,jsonb"},
                                           ArrayCase{"mariadb", "longtext json,longtext json"},
                                           ArrayCase{"sqlite", "JSON TEXT,JSON TEXT"}),
                         [](const ::testing::TestParamInfo<ArrayCase>& info) { return info.param.target; });

}  // namespace
}  // namespace vx::test
