// A CSV cell is a date only when it is written as one. Amounts with a
// decimal comma, the rows of a file separated by semicolons, versions and
// numbers joined by "/" or "-" that name no whole date stay the text they
// are, in the explorer and in every target; dates and times are dates and
// times as before. Through the API only; the values expected come from
// python3 (the csv module, python3-dateutil, sqlite3) and psql, never from
// the program.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "support/child_process.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());

// python3 running `code` with `args`: what it prints, read as JSON.
OJson python_json(const std::string& code, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess py("/usr/bin/python3", argv);
  py.close_stdin();
  const ChildResult r = py.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? OJson::parse(r.out) : OJson();
}

// The rows of `sql` as psql prints them, each a list of its cells; the
// statement is run first when `sql` is not a query.
OJson psql_rows(const std::string& address, const std::string& sql) {
  ChildProcess p("/usr/bin/psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-F", "\x1f", "-R", "\x1e", "-P",
                                   "null=<null>", "-d", address, "-c", sql});
  p.close_stdin();
  const ChildResult r = p.wait();
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
  OJson rows = OJson::array();
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return rows;
  std::size_t from = 0;
  for (bool last = false; !last;) {
    std::size_t end = out.find('\x1e', from);
    last = end == std::string::npos;
    const std::string line = out.substr(from, last ? std::string::npos : end - from);
    OJson row = OJson::array();
    std::size_t cell = 0;
    for (std::size_t sep; (sep = line.find('\x1f', cell)) != std::string::npos; cell = sep + 1) {
      row.push_back(line.substr(cell, sep - cell));
    }
    row.push_back(line.substr(cell));
    rows.push_back(row);
    from = end + 1;
  }
  return rows;
}

// The rows of `select` in the SQLite file `db`, as python3's sqlite3 reads them.
OJson sqlite_rows(const fs::path& db, const std::string& select) {
  return python_json("import json, sqlite3, sys\n"
                     "c = sqlite3.connect(sys.argv[1])\n"
                     "rows = c.execute(sys.argv[2]).fetchall()\n"
                     "c.commit()\n"
                     "print(json.dumps(rows))\n",
                     {db.string(), select});
}

// One column of the file: its cells, one per data row, and the type
// discovery gives it.
struct Shape {
  std::string column;
  std::vector<std::string> cells;
  std::string type_name;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      // Decimal commas, with and without thousands points and signs.
      {"amount", {"3,50", "1234,56"}, "String"},
      {"thousands", {"1.234,56", "12.345,00"}, "String"},
      {"short", {"3,5", "0,5"}, "String"},
      {"signed", {"-3,50", "+1,25"}, "String"},
      // Numbers joined by "/", "-" or "." that name no whole date.
      {"slashes", {"12/34", "1/2"}, "String"},
      {"dashes", {"1-2-3-4", "12-34"}, "String"},
      {"months", {"2024-01", "1234-12"}, "String"},
      {"phones", {"030-1234567", "+49 30 1234567"}, "String"},
      {"versions", {"1.2.3", "2.5.0"}, "String"},
      {"semis", {"1;3", "2024;01;31"}, "String"},
      // Dates and times, as before.
      {"calendar", {"2024-01-31", "31/01/2024"}, "Date"},
      {"stamp", {"Jan 5 2024", "31.01.2024 10:30:15"}, "DateTime"},
  };
  return all;
}

class CsvDateShapes : public JsonApiServer {
 protected:
  std::string save(const OJson& body) const {
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }
  std::string save_sqlite(const fs::path& file) const {
    return save({{"type", "DatabaseConnection"},
                 {"adaptor_id", "database"},
                 {"name", "Lite"},
                 {"db_type", "SQLITE"},
                 {"connection_details", {{"file_path", file.string()}}}});
  }
  std::string type_of(const std::string& connection, const std::string& table, const std::string& field) const {
    const HttpAnswer fields = get("/api/connections/" + connection + "/tables/" + table + "/fields");
    EXPECT_EQ(fields.status, 200) << fields.text;
    if (fields.status != 200) return "";
    for (const auto& f : fields.json().at("fields")) {
      if (f.at("name") == field) return f.at("type_name").get<std::string>();
    }
    return "no field";
  }
  OJson records(const std::string& connection, const std::string& table) const {
    const HttpAnswer read = post_json("/api/connections/" + connection + "/query-data",
                                      {{"table_name", table}, {"offset", 0}, {"limit", 100}});
    EXPECT_EQ(read.status, 200) << read.text;
    return read.status == 200 ? read.json().at("records") : OJson::array();
  }
  static OJson step(const std::string& id, const std::string& source_table, const std::string& target,
                    const std::string& target_table, const std::vector<std::string>& fields) {
    OJson mappings = OJson::object();
    for (const auto& f : fields) mappings[f] = simple_mapping(f);
    OJson s = migrate_records(source_table, target_table, mappings, id);
    s["id"] = id;
    s["target_connection_id"] = target;
    return s;
  }
  // The run of `steps` from the connection `source` into the connections
  // `targets` (project id to connection id), followed to its end.
  fs::path run(const OJson& steps, const std::string& source,
               const std::vector<std::pair<std::string, std::string>>& targets) const {
    OJson project = new_project("Shapes");
    project["connection_dict"] = {{"src", {{"id", "src"}, {"connection_id", source}}}};
    for (const auto& [project_id, connection_id] : targets) {
      project["connection_dict"][project_id] = {{"id", project_id}, {"connection_id", connection_id}};
    }
    project["procedures"] = main_procedure(steps);
    return save_and_start(project);
  }
};

// Each cell shape × the type discovery gives it, the value the explorer
// reads, and the value a Migrate Records run writes into a PostgreSQL text
// column and a SQLite TEXT column. The file of the semicolon-separated
// export reads as one column (its header's one name), each cell the text of
// a row up to its first comma.
TEST_F(CsvDateShapes, OnlyDatesAreDatesInTheExplorerAndInEveryTarget) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  start();
  const fs::path in = server.home() / "in";
  std::string header = "id";
  for (const auto& s : shapes()) header += "," + s.column;
  std::string text = header + "\n";
  for (std::size_t r = 0; r < 2; ++r) {
    text += std::to_string(r + 1);
    for (const auto& s : shapes()) text += ",\"" + s.cells[r] + "\"";
    text += "\n";
  }
  spit(in / "shapes.csv", text);
  spit(in / "semi.csv", "id;amount;name\n1;3,50;Zo\xC3\xAB\n2;1234,56;Ann\n");
  const std::string semi_column = "id;amount;name";

  // What python3 reads: the cells by the csv module; a Date column's values
  // and a DateTime column's by python3-dateutil, as ISO text for the
  // explorer and as str() for a text column; a text column's cells as they are.
  OJson spec = OJson::array();
  for (const auto& s : shapes()) spec.push_back({{"name", s.column}, {"type", s.type_name}});
  const OJson expected = python_json(
      "import csv, json, sys\n"
      "from dateutil import parser\n"
      "cols = json.loads(sys.argv[1])\n"
      "def read(path):\n"
      "    return list(csv.DictReader(open(path, newline='', encoding='utf-8')))\n"
      "def value(t, x, shown):\n"
      "    if t == 'Date': return parser.parse(x).date().isoformat()\n"
      "    if t == 'DateTime': v = parser.parse(x); return v.isoformat() if shown else str(v)\n"
      "    return x\n"
      "rows = read(sys.argv[2])\n"
      "semi = [r[sys.argv[4]] for r in read(sys.argv[3])]\n"
      "print(json.dumps({\n"
      "  'shown': [dict([('id', int(r['id']))] + [(c['name'], value(c['type'], r[c['name']], True)) for c in cols])\n"
      "            for r in rows],\n"
      "  'stored': [[r['id']] + [value(c['type'], r[c['name']], False) for c in cols] for r in rows],\n"
      "  'semi_shown': [{sys.argv[4]: x} for x in semi],\n"
      "  'semi_stored': [[x] for x in semi]}))\n",
      {spec.dump(), (in / "shapes.csv").string(), (in / "semi.csv").string(), semi_column});
  ASSERT_FALSE(expected.is_null());
  ASSERT_EQ(expected["semi_stored"], OJson::parse(R"([["1;3"], ["2;1234"]])"));

  const std::string source = save(csv_connection_body(in, "Exports"));
  for (const auto& s : shapes()) EXPECT_EQ(type_of(source, "shapes", s.column), s.type_name) << s.column;
  EXPECT_EQ(type_of(source, "semi", semi_column), "String");
  const OJson shown = records(source, "shapes");
  ASSERT_EQ(shown.size(), 2U) << shown.dump();
  for (std::size_t r = 0; r < 2; ++r) {
    for (const auto& s : shapes()) {
      EXPECT_EQ(shown[r][s.column].dump(), expected["shown"][r][s.column].dump()) << s.column << " row " << r + 1;
    }
  }
  EXPECT_EQ(records(source, "semi"), expected["semi_shown"]);

  // The targets: every column text, in PostgreSQL and in SQLite.
  const std::string pg_shapes = "csv_shapes_" + kSuffix, pg_semi = "csv_semi_" + kSuffix;
  std::string columns = "id integer PRIMARY KEY";
  for (const auto& s : shapes()) columns += ", " + s.column + " text";
  psql_rows(pg_address, "DROP TABLE IF EXISTS " + pg_shapes + ", " + pg_semi + "; CREATE TABLE " + pg_shapes + " (" +
                            columns + "); CREATE TABLE " + pg_semi + " (\"" + semi_column + "\" text)");
  const fs::path lite = server.home() / "shapes.db";
  sqlite_rows(lite, "CREATE TABLE shapes (" + columns + ")");
  sqlite_rows(lite, "CREATE TABLE semi (\"" + semi_column + "\" TEXT)");
  const std::string pg_id = save(postgresql_connection_body("Warehouse", pg_address));
  const std::string lite_id = save_sqlite(lite);

  std::vector<std::string> names = {"id"};
  for (const auto& s : shapes()) names.push_back(s.column);
  const fs::path done = run(OJson::array({step("mr1", "shapes", "pg", pg_shapes, names),
                                          step("mr2", "shapes", "lite", "shapes", names),
                                          step("mr3", "semi", "pg", pg_semi, {semi_column}),
                                          step("mr4", "semi", "lite", "semi", {semi_column})}),
                            source, {{"pg", pg_id}, {"lite", lite_id}});
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(final_status(done), "COMPLETED") << load(done).text << "\n" << slurp(done / "execution.log");

  std::string select = "SELECT id::text";
  for (const auto& s : shapes()) select += ", " + s.column;
  EXPECT_EQ(psql_rows(pg_address, select + " FROM " + pg_shapes + " ORDER BY id"), expected["stored"]);
  EXPECT_EQ(psql_rows(pg_address, "SELECT \"" + semi_column + "\" FROM " + pg_semi + " ORDER BY 1"),
            expected["semi_stored"]);
  select = "SELECT CAST(id AS TEXT)";
  for (const auto& s : shapes()) select += ", " + s.column;
  EXPECT_EQ(sqlite_rows(lite, select + " FROM shapes ORDER BY id"), expected["stored"]);
  EXPECT_EQ(sqlite_rows(lite, "SELECT \"" + semi_column + "\" FROM semi ORDER BY 1"), expected["semi_stored"]);
  psql_rows(pg_address, "DROP TABLE IF EXISTS " + pg_shapes + ", " + pg_semi);
}

}  // namespace
}  // namespace vx::test
