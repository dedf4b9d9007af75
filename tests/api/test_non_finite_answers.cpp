// NaN and the infinities in API answers: every answer that carries record
// or script values is JSON a strict reader takes, such a value written as
// the string PostgreSQL's to_json gives it ("NaN", "Infinity",
// "-Infinity"), and the largest double stays a number. The values come
// from PostgreSQL double precision, real and numeric columns, a SQLite
// REAL column, a REST service whose body writes NaN tokens, and a test run
// of a script; the routes are the explorer's record pages (whole and one
// record at a time), the endpoint test and the script test. Each answer is
// read by python3's json module refusing NaN tokens; the expected values
// come from PostgreSQL's to_json and from python3.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/pg_statements.hpp"
#include "support/python_prints.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Non-finite " + kSuffix;
const std::string kAdaptorId = "non-finite-" + kSuffix;
const std::string kPgTable = "vx_nonfinite_" + kSuffix;

// The form every python3 oracle below gives a value, as PostgreSQL's
// to_json writes a float: non-finite ones as strings, the others as they are.
const std::string kPyForm =
    "import decimal, json, math, sys\n"
    "def form(v):\n"
    "    if isinstance(v, float) and math.isnan(v): return 'NaN'\n"
    "    if isinstance(v, float) and math.isinf(v): return 'Infinity' if v > 0 else '-Infinity'\n"
    "    return v\n";

// python3 running `code` (after kPyForm) with `input` on its standard
// input: what it prints, read as JSON.
OJson python_json(const std::string& code, const std::string& input = "", const std::vector<std::string>& args = {}) {
  const std::string out = python3_prints(kPyForm + code, args, input);
  return out.empty() ? OJson() : OJson::parse(out);
}

// An answer as a strict JSON reader takes it: python3's json module with
// the words NaN, Infinity and -Infinity refused. The document, or null with
// a failure naming what the reader refused.
OJson strict_read(const std::string& answer) {
  const OJson verdict = python_json(
      "def refuse(word): raise ValueError('not JSON: ' + word)\n"
      "try:\n"
      "    print(json.dumps({'doc': json.loads(sys.stdin.read(), parse_constant=refuse)}, allow_nan=False))\n"
      "except ValueError as e:\n"
      "    print(json.dumps({'refused': str(e)}))\n",
      answer);
  if (!verdict.contains("doc")) {
    ADD_FAILURE() << "a strict JSON reader refuses the answer (" << verdict.dump() << "): " << answer.substr(0, 2000);
    return OJson();
  }
  return verdict["doc"];
}

// The records of an answer's list, by their member "id".
std::map<std::int64_t, OJson> by_id(const OJson& records) {
  std::map<std::int64_t, OJson> out;
  if (!records.is_array()) return out;
  for (const auto& r : records) {
    if (r.contains("id") && r["id"].is_number_integer()) out[r["id"].get<std::int64_t>()] = r;
  }
  return out;
}

// One value of one record of a source: the table, the member, the
// record's id, and what the answer must hold.
struct Cell {
  std::string source;
  std::string table;
  std::string member;
  std::int64_t id = 0;
  OJson expected;
};

class NonFiniteAnswers : public JsonApiServer {
 protected:
  void TearDown() override {
    if (!pg_address_.empty()) (void)pg(pg_address_, {"DROP TABLE IF EXISTS " + kPgTable});
    JsonApiServer::TearDown();
  }

  std::string save(const OJson& body) const {
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }

  // The table as listed by the connection: `name`, or `schema.name`.
  std::string listed_table(const std::string& connection, const std::string& name) const {
    const HttpAnswer tables = get("/api/connections/" + connection + "/tables");
    EXPECT_EQ(tables.status, 200) << tables.text;
    for (const auto& t : strict_read(tables.text)) {
      const std::string listed = t.value("name", "");
      if (listed == name || listed.ends_with("." + name)) return listed;
    }
    ADD_FAILURE() << name << " is not listed: " << tables.text;
    return name;
  }

  // The records of `table` as the explorer's query-data answers them:
  // `rows` records a page from `offset` 0 on until a page comes back
  // short, each page read strictly.
  std::map<std::int64_t, OJson> pages(const std::string& connection, const std::string& table, int rows) const {
    std::map<std::int64_t, OJson> out;
    for (int offset = 0; offset < 100; offset += rows) {
      const HttpAnswer page = post_json("/api/connections/" + connection + "/query-data",
                                        {{"table_name", table}, {"offset", offset}, {"limit", rows}});
      EXPECT_EQ(page.status, 200) << page.text;
      OJson doc = strict_read(page.text);
      if (!doc.is_object()) break;
      const auto records = by_id(doc["records"]);
      out.insert(records.begin(), records.end());
      if (static_cast<int>(doc["records"].size()) < rows) break;
    }
    return out;
  }

  // Each cell's value in `records`, the source's records on one route.
  static void expect_cells(const std::string& route, const std::vector<Cell>& cells,
                           const std::map<std::string, std::map<std::int64_t, OJson>>& records) {
    for (const Cell& c : cells) {
      SCOPED_TRACE(route + ": " + c.source + " " + c.member + " of record " + std::to_string(c.id));
      const auto table = records.find(c.table);
      ASSERT_NE(table, records.end());
      const auto record = table->second.find(c.id);
      ASSERT_NE(record, table->second.end()) << "record missing";
      ASSERT_TRUE(record->second.contains(c.member)) << record->second.dump();
      EXPECT_EQ(record->second[c.member], c.expected) << record->second.dump();
    }
  }

  std::string pg_address_;
};

// Explorer pages of PostgreSQL and SQLite tables: the non-finite floats of
// double precision, real and REAL columns and the non-finite numerics are
// strings, the largest double a number, on a whole page and one record at
// a time.
TEST_F(NonFiniteAnswers, DatabaseValuesInExplorerPages) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_address);
  pg_address_ = pg_address;
  // id 4 holds values every JSON reader takes: the largest double, and for
  // the other columns values with one exact form (0.5) or none.
  (void)pg(pg_address, {"DROP TABLE IF EXISTS " + kPgTable,
                        "CREATE TABLE " + kPgTable + " (id integer PRIMARY KEY, d double precision, r real, n numeric)",
                        "INSERT INTO " + kPgTable + " VALUES (1, 'NaN', 'NaN', 'NaN'), "
                            "(2, 'Infinity', 'Infinity', 'Infinity'), (3, '-Infinity', '-Infinity', '-Infinity'), "
                            "(4, 1.7976931348623157e308, 0.5, NULL)"});
  // The answer's form of each value is the one PostgreSQL's to_json gives.
  const auto to_json = pg(pg_address, {"SELECT id, to_json(d)::text, to_json(r)::text, to_json(n)::text FROM " +
                                       kPgTable + " ORDER BY id"});
  ASSERT_EQ(to_json.size(), 4u);
  std::vector<Cell> cells;
  for (const auto& row : to_json) {
    const std::int64_t id = std::stoll(row[0]);
    cells.push_back({"postgresql double precision", "pg", "d", id, OJson::parse(row[1])});
    cells.push_back({"postgresql real", "pg", "r", id, OJson::parse(row[2])});
    cells.push_back({"postgresql numeric", "pg", "n", id, row[3] == "<null>" ? OJson() : OJson::parse(row[3])});
  }
  // SQLite keeps 9e999 as an infinity and makes a NaN NULL: the file is
  // written and read back by python3's sqlite3.
  const fs::path lite = server.home() / "values.sqlite";
  const OJson stored = python_json(
      "import sqlite3\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('CREATE TABLE vals (id INTEGER PRIMARY KEY, v REAL)')\n"
      "db.executemany('INSERT INTO vals VALUES (?, ?)', [(1, float('nan')), (2, float('inf')), (3, float('-inf')),"
      " (4, 1.7976931348623157e308)])\n"
      "db.execute('INSERT INTO vals VALUES (5, 9e999)')\n"
      "db.execute('INSERT INTO vals VALUES (6, -9e999)')\n"
      "db.commit()\n"
      "print(json.dumps([[i, form(v)] for i, v in db.execute('SELECT id, v FROM vals ORDER BY id')]))\n",
      "", {lite.string()});
  ASSERT_EQ(stored.size(), 6u);
  for (const auto& row : stored) cells.push_back({"sqlite REAL", "lite", "v", row[0].get<std::int64_t>(), row[1]});

  start();
  const std::string pg_id = save(postgresql_connection_body("Values PG", pg_address));
  const std::string lite_id = save({{"type", "DatabaseConnection"},
                                    {"adaptor_id", "database"},
                                    {"name", "Values Lite"},
                                    {"db_type", "SQLITE"},
                                    {"connection_details", {{"file_path", lite.string()}}}});
  ASSERT_FALSE(pg_id.empty());
  ASSERT_FALSE(lite_id.empty());
  const std::string pg_table = listed_table(pg_id, kPgTable);
  const std::string lite_table = listed_table(lite_id, "vals");
  for (const int rows : {1000, 1}) {
    expect_cells("query-data, " + std::to_string(rows) + " a page", cells,
                 {{"pg", pages(pg_id, pg_table, rows)}, {"lite", pages(lite_id, lite_table, rows)}});
  }
}

// A REST service whose body writes NaN, Infinity and -Infinity (as
// Python's json module writes and reads them): the explorer's pages and the
// endpoint test answer them as strings, for a field of the Other type (the
// float as parsed) and of the Numeric type (the decimal of its text).
TEST_F(NonFiniteAnswers, RestValuesInExplorerPagesAndEndpointTests) {
  FixtureService service;
  const std::string body =
      R"([{"id": 1, "raw": NaN, "amount": NaN}, {"id": 2, "raw": Infinity, "amount": Infinity}, )"
      R"({"id": 3, "raw": -Infinity, "amount": -Infinity}, )"
      R"({"id": 4, "raw": 1.7976931348623157e308, "amount": 1.7976931348623157e308}])";
  service.route(FixtureHost::primary, "GET", "/api/values", {FixtureAnswer::json(body)});
  // What the body holds, by python3's json module (which reads the words):
  // each record's float, and the decimal a Numeric field makes of its text.
  const OJson sent = python_json(
      "rows = json.loads(sys.stdin.read())\n"
      "print(json.dumps([[r['id'], form(r['raw']), str(decimal.Decimal(t))] for r, t in zip(rows, sys.argv[1:])]))\n",
      body, {"NaN", "Infinity", "-Infinity", "1.7976931348623157e308"});
  ASSERT_EQ(sent.size(), 4u);
  std::vector<Cell> fields;
  std::vector<Cell> raw;
  for (const auto& row : sent) {
    const auto id = row[0].get<std::int64_t>();
    fields.push_back({"rest Other", "listed", "raw", id, row[1]});
    fields.push_back({"rest Numeric", "listed", "amount", id, row[2]});
    raw.push_back({"rest reply", "listed", "raw", id, row[1]});
    raw.push_back({"rest reply", "listed", "amount", id, row[1]});
  }

  OJson listed = endpoint("Extract", "list", "GET", "values");
  listed["record_list_path"] = constant("$");
  const OJson adaptor = api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
       {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "values"), listed})},
       {"tables", {{"listed", api_table(kAdaptorId, "listed",
                                        {{"id", field("id", "Integer")}, {"raw", field("raw", "Other")},
                                         {"amount", field("amount", "Numeric")}},
                                        {{"extract", endpoint_action("list")}})}}}});
  write_adaptor_file(server.data_root(), adaptor);
  start();
  OJson connection = rest_connection_body(kAdaptorId, "Values API", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
  connection["auth_scheme_id"] = "none";
  const std::string rest_id = save(connection);
  ASSERT_FALSE(rest_id.empty());

  for (const int rows : {1000, 1}) {
    expect_cells("query-data, " + std::to_string(rows) + " a page", fields, {{"listed", pages(rest_id, "listed", rows)}});
  }
  const HttpAnswer trial = post_json("/api/adaptors/test-endpoint", {{"adaptor", adaptor},
                                                                     {"connection_id", rest_id},
                                                                     {"endpoint_id", "list"},
                                                                     {"table_name", "listed"}});
  ASSERT_EQ(trial.status, 200) << trial.text;
  OJson answer = strict_read(trial.text);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["success"], true) << trial.text;
  expect_cells("test-endpoint", raw, {{"listed", by_id(answer["interpreted"]["records"])}});
}

// A script's test run: the outputs it sets to floats that are not finite
// are strings, also inside lists and mappings; the largest double is a
// number. (Outputs must be what json.dumps takes, so no decimals here.)
TEST_F(NonFiniteAnswers, ScriptOutputsInTestRuns) {
  struct Output {
    std::string name;
    std::string expression;  // Python
  };
  const std::vector<Output> outputs = {
      {"nan", "float('nan')"},
      {"inf", "float('inf')"},
      {"ninf", "float('-inf')"},
      {"max", "1.7976931348623157e308"},
      {"nested", "[float('nan'), {'x': float('-inf')}]"},
  };
  std::string script;
  OJson declared = OJson::array();
  std::vector<std::string> expressions;
  for (const auto& o : outputs) {
    script += "vx.set_output('" + o.name + "', " + o.expression + ")\n";
    declared.push_back(o.name);
    expressions.push_back(o.expression);
  }
  const OJson expected = python_json(
      "def deep(v):\n"
      "    if isinstance(v, list): return [deep(x) for x in v]\n"
      "    if isinstance(v, dict): return {k: deep(x) for k, x in v.items()}\n"
      "    return form(v)\n"
      "print(json.dumps([deep(eval(e)) for e in sys.argv[1:]]))\n",
      "", expressions);
  ASSERT_EQ(expected.size(), outputs.size());

  start();
  const HttpAnswer run =
      post_json("/api/run-script/test", {{"script", script}, {"declared_outputs", declared}, {"timeout_seconds", 60}});
  ASSERT_EQ(run.status, 200) << run.text;
  OJson answer = strict_read(run.text);
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["ok"], true) << run.text;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(answer["outputs"][outputs[i].name], expected[i]) << outputs[i].name << ": " << run.text;
  }
}

}  // namespace
}  // namespace vx::test
