// CSV cells reach the explorer and every target as the file holds them,
// through the API only: signed numbers are numbers, a row holding a value
// past its header's last column fails every read that meets it, named by
// file, line and counts, a cell that does not decode is named by file, row
// and column, a date and time naming a zone reads alike on every machine,
// and a CSV connection takes no details it would not use.
// Expected values come from python3 (int, Decimal, the csv and sqlite3
// modules), never from the program.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "support/python_prints.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// python3 running `code` with `args`: what it prints, read as JSON.
OJson python_json(const std::string& code, const std::vector<std::string>& args = {}) {
  const std::string out = python3_prints(code, args);
  return out.empty() ? OJson() : OJson::parse(out);
}

// The data rows of a CSV file as python3's csv module reads them.
OJson csv_rows(const fs::path& file) {
  return python_json(
      "import csv, json, sys\n"
      "print(json.dumps(list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig')))[1:]))\n",
      {file.string()});
}

// The rows of `select` in the SQLite file `db`, as python3's sqlite3 reads them.
OJson sqlite_rows(const fs::path& db, const std::string& select) {
  return python_json("import json, sqlite3, sys\n"
                     "print(json.dumps(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchall()))\n",
                     {db.string(), select});
}

// Where the first data row of a CSV file that holds a value past its
// header's last column stands, by python3's csv module: {"line": the line
// it starts on, "row": its data row (blank lines not counted), "values":
// its cells up to the last one that is not empty, "columns": the header's};
// null when no row does.
OJson wide_row(const fs::path& file) {
  return python_json("import csv, json, sys\n"
                     "reader = csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig'))\n"
                     "header = next(reader)\n"
                     "line, data, found = reader.line_num, 0, None\n"
                     "for row in reader:\n"
                     "    start, line = line + 1, reader.line_num\n"
                     "    if not row:\n"
                     "        continue\n"
                     "    data += 1\n"
                     "    filled = [i for i, v in enumerate(row) if v]\n"
                     "    if filled and filled[-1] >= len(header):\n"
                     "        found = {'line': start, 'row': data, 'values': filled[-1] + 1, 'columns': len(header)}\n"
                     "        break\n"
                     "print(json.dumps(found))\n",
                     {file.string()});
}

// What a read of `file` fails with at the row `wide_row` found.
std::string wide_row_failure(const fs::path& file, const OJson& wide) {
  const int columns = wide.at("columns").get<int>();
  return "Data row " + std::to_string(wide.at("row").get<int>()) + " (line " +
         std::to_string(wide.at("line").get<int>()) + ") of CSV file '" + file.string() + "' holds " +
         std::to_string(wide.at("values").get<int>()) + " values, but its header has " + std::to_string(columns) +
         (columns == 1 ? " column" : " columns") +
         ": a value past the last column belongs to no field, so the row cannot be read.";
}

// A Create Tables step of `table` from the project's connection "src"
// into its connection "lite".
OJson create_tables(const std::string& table) {
  return {{"type_name", "Create Tables"}, {"id", "ct"}, {"identifier", "Create"}, {"source_connection_id", "src"},
          {"target_connection_id", "lite"}, {"table_names", OJson::array({table})}};
}

// The tables of the SQLite file `db`, by python3's sqlite3.
OJson sqlite_tables(const fs::path& db) {
  return python_json("import json, sqlite3, sys\n"
                     "print(json.dumps([r[0] for r in sqlite3.connect(sys.argv[1]).execute(\n"
                     "    \"select name from sqlite_master where type = 'table' order by name\")]))\n",
                     {db.string()});
}

// What the record of the run in `run` says of its step `step_id`: the
// step's error_message, or null.
OJson step_error(const HttpAnswer& record, const std::string& step_id) {
  if (record.status != 200) return "run record not read: " + record.text;
  const OJson run = record.json();
  for (const auto& s : run.at("step_executions")) {
    if (s.at("step_id") == step_id) return s.at("error_message");
  }
  return "no step record " + step_id;
}

std::size_t occurrences(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A column of a file: its header name, its cells in row order and the
// type its cells must give it.
struct Column {
  std::string name;
  std::vector<std::string> cells;
  std::string type_name;
};

// The header line of the columns, then an "id" and the columns' cells for
// each row (quoted when `quoted`), each line ending in a line feed.
std::string header_of(const std::vector<Column>& columns) {
  std::string header = "id";
  for (const auto& c : columns) header += "," + c.name;
  return header;
}
std::string file_text(const std::vector<Column>& columns, bool quoted) {
  std::string text = header_of(columns) + "\n";
  for (std::size_t r = 0; r < columns.front().cells.size(); ++r) {
    text += std::to_string(r + 1);
    for (const auto& c : columns) text += "," + (quoted ? "\"" + c.cells[r] + "\"" : c.cells[r]);
    text += "\n";
  }
  return text;
}

class CsvCellReading : public JsonApiServer {
 protected:
  // Expects the explorer to give each column of a table its type.
  void expect_types(const std::string& connection, const std::string& table,
                    const std::vector<Column>& columns) const {
    const HttpAnswer fields = get("/api/connections/" + connection + "/tables/" + table + "/fields");
    ASSERT_EQ(fields.status, 200) << fields.text;
    const OJson described = fields.json();
    for (const auto& c : columns) {
      std::string type_name;
      for (const auto& f : described.at("fields")) {
        if (f.at("name") == c.name) type_name = f.at("type_name").get<std::string>();
      }
      EXPECT_EQ(type_name, c.type_name) << c.name;
    }
  }
  // The program started with at most `row_limit` rows of a table held in
  // memory: a file with more is read from the file on every read.
  void start_with_row_limit(int row_limit) {
    spit(server.data_root() / "config" / "preferences.json",
         "{\"csv_row_load_limit\": " + std::to_string(row_limit) + "}");
    start();
  }
  std::string save_csv(const fs::path& folder, const std::string& name) const {
    fs::create_directories(folder);
    const HttpAnswer saved = post_json("/api/connections/save", csv_connection_body(folder, name));
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }
  std::string save_sqlite(const fs::path& file, const std::string& name = "Lite") const {
    const HttpAnswer saved = post_json("/api/connections/save", {{"type", "DatabaseConnection"},
                                                                 {"adaptor_id", "database"},
                                                                 {"name", name},
                                                                 {"db_type", "SQLITE"},
                                                                 {"connection_details", {{"file_path", file.string()}}}});
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }
  HttpAnswer page(const std::string& connection, const std::string& table) const {
    return post_json("/api/connections/" + connection + "/query-data",
                     {{"table_name", table}, {"offset", 0}, {"limit", 1000}});
  }
  // The run of `steps`, whose connections are the project's `connections`
  // (project id to connection id), followed to its end: its folder.
  fs::path run(const std::vector<OJson>& steps,
               const std::vector<std::pair<std::string, std::string>>& connections) const {
    OJson project = new_project("Cells " + std::to_string(++runs_));
    OJson dict = OJson::object();
    for (const auto& [project_id, connection_id] : connections) {
      dict[project_id] = {{"id", project_id}, {"connection_id", connection_id}};
    }
    project["connection_dict"] = dict;
    project["procedures"] = main_procedure(OJson(steps));
    return save_and_start(project);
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

 private:
  mutable int runs_ = 0;  // each run's project has a name of its own
};

// A column of whole numbers, some signed, is an Integer column, one with
// signed decimals a Numeric one, and so is a column where signed and
// unsigned numbers mix: the explorer shows the numbers, a SQLite and a CSV
// target hold them. None of them is read as a date.
TEST_F(CsvCellReading, SignedNumbersAreNumbersInTheExplorerAndInEveryTarget) {
  // Each column's type as the unsigned numbers' rules type it.
  const std::vector<Column> columns = {
      {"neg", {"-1", "-25", "-300"}, "Integer"},
      {"plus", {"+5", "+0", "-0"}, "Integer"},
      {"mixed", {"5", "-3", "007"}, "Integer"},
      {"years", {"2024", "-2024", "20240101"}, "Integer"},
      {"dec", {"-1.5", "-0.25", "+10.50"}, "Numeric"},
      {"mixdec", {"2.5", "-3", "+4"}, "Numeric"},
      // Numbers in other forms are no dates either: they stay as written.
      {"forms", {"-1e5", "5.", "-.5"}, "String"},
  };
  start();
  const fs::path in = server.home() / "in";
  const fs::path out = server.home() / "out";
  const std::string header = header_of(columns);
  spit(in / "signed.csv", file_text(columns, false));
  spit(out / "signed.csv", header + "\r\n");
  const std::string source = save_csv(in, "Numbers");
  const std::string target = save_csv(out, "Copies");

  // The values python3 reads from the cells: int() for a whole-number
  // column, str(Decimal()) for a decimal one, the text itself for a text one.
  OJson spec = OJson::array();
  for (const auto& c : columns) spec.push_back({{"name", c.name}, {"cells", c.cells}, {"type", c.type_name}});
  const OJson expected = python_json(
      "import json, sys\n"
      "from decimal import Decimal\n"
      "cols = json.loads(sys.argv[1])\n"
      "value = lambda c, x: int(x) if c['type'] == 'Integer' else str(Decimal(x)) if c['type'] == 'Numeric' else x\n"
      "records = [dict([('id', r + 1)] + [(c['name'], value(c, c['cells'][r])) for c in cols]) for r in range(3)]\n"
      "print(json.dumps({'records': records,\n"
      "                  'rows': [list(rec.values()) for rec in records],\n"
      "                  'csv': [[str(v) for v in rec.values()] for rec in records]}))\n",
      {spec.dump()});
  ASSERT_FALSE(expected.is_null());

  // The explorer: each column's type, and the values.
  expect_types(source, "signed", columns);
  const HttpAnswer read = page(source, "signed");
  ASSERT_EQ(read.status, 200) << read.text;
  ASSERT_EQ(read.json().at("records").size(), 3U) << read.text;
  for (std::size_t r = 0; r < 3; ++r) {
    for (const auto& c : columns) {
      EXPECT_EQ(read.json()["records"][r][c.name].dump(), expected["records"][r][c.name].dump())
          << c.name << " row " << r + 1;
    }
  }

  // A run into a SQLite table (integers into INTEGER, the others into TEXT)
  // and into a CSV file, each read back by python3.
  const fs::path lite = server.home() / "numbers.db";
  std::string create = "CREATE TABLE signed (id INTEGER PRIMARY KEY";
  for (const auto& c : columns) create += ", " + c.name + (c.type_name == "Integer" ? " INTEGER" : " TEXT");
  create += ")";
  ASSERT_TRUE(sqlite_rows(lite, create).is_array());
  const std::string lite_id = save_sqlite(lite);
  std::vector<std::string> names = {"id"};
  for (const auto& c : columns) names.push_back(c.name);
  const fs::path done = run({step("mr1", "signed", "lite", "signed", names), step("mr2", "signed", "dst", "signed", names)},
                            {{"src", source}, {"lite", lite_id}, {"dst", target}});
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(final_status(done), "COMPLETED") << load(done).text << "\n" << slurp(done / "execution.log");
  std::string select = "SELECT id";
  for (const auto& c : columns) select += ", " + c.name;
  EXPECT_EQ(sqlite_rows(lite, select + " FROM signed ORDER BY id"), expected["rows"]);
  EXPECT_EQ(csv_rows(out / "signed.csv"), expected["csv"]);
}

// A row holding a value past its header's last column fails every read
// that meets it, naming the file, the row, its line and the counts, rather
// than losing the value: the explorer's pages and counts, a migration's
// read of its source (from a file held in memory and from one read anew),
// the table discovery that Create Tables and every listing make, and the
// keyed reads of a CSV target, whose file is then left as it was. Rows
// that end in empty cells past the header lose nothing and are read, and
// so are the rows a read takes before the wide one.
TEST_F(CsvCellReading, ARowHoldingAValuePastItsHeaderFailsEveryReadThatMeetsIt) {
  start_with_row_limit(2500);
  const fs::path in = server.home() / "in";
  const fs::path out = server.home() / "out";
  struct File {
    std::string table;
    int rows;
    int wide;             // the data row with a value past the header
    std::string wide_row;  // its text
    int written;           // the rows a migration writes before it fails
  };
  // Both wide rows lie past the 1,001 rows that discovery reads; the file of
  // 2,000 rows is held in memory (read whole), the other read anew (past
  // the 2,501 rows an attempt to hold it reads).
  const std::vector<File> files = {{"held", 2000, 1500, "1500,n1500,,x", 0},
                                   {"streamed", 3000, 2800, "2800,\"n2800, with a comma\",EXTRA", 2000}};
  for (const auto& f : files) {
    std::string text = "id,name\n";
    for (int i = 1; i <= f.rows; ++i) {
      if (i == f.wide) {
        text += f.wide_row + "\n";
      } else if (i == 3) {
        text += "3,n3,\n";  // an empty cell past the header
      } else if (i == 4) {
        text += "4,n4,,\"\"\n\n";  // two of them, and a blank line
      } else {
        text += std::to_string(i) + ",n" + std::to_string(i) + "\n";
      }
    }
    spit(in / (f.table + ".csv"), text);
    spit(out / (f.table + ".csv"), "id,name\r\n");
  }
  const std::string source = save_csv(in, "Wide");
  const std::string target = save_csv(out, "Copies");
  for (const auto& f : files) {
    SCOPED_TRACE(f.table);
    const fs::path file = in / (f.table + ".csv");
    const OJson wide = wide_row(file);
    ASSERT_TRUE(wide.is_object());
    ASSERT_EQ(wide["row"], f.wide);
    const std::string failure = wide_row_failure(file, wide);
    const std::string base = "/api/connections/" + source;

    // The explorer: a page that reaches the row fails, and so does every
    // page of a file held in memory; the first rows of a file read anew
    // are read as the file holds them, empty cells past the header too.
    const HttpAnswer reaching = post_json(base + "/query-data", {{"table_name", f.table}, {"offset", f.wide - 5}, {"limit", 10}});
    EXPECT_EQ(reaching.status, 400) << reaching.text;
    if (reaching.status == 400) {
      EXPECT_EQ(reaching.detail(), "Error extracting records: " + failure);
    }
    const HttpAnswer first = post_json(base + "/query-data", {{"table_name", f.table}, {"offset", 0}, {"limit", 10}});
    if (f.table == "held") {
      EXPECT_EQ(first.status, 400) << first.text;
      if (first.status == 400) {
        EXPECT_EQ(first.detail(), "Error extracting records: " + failure);
      }
    } else {
      ASSERT_EQ(first.status, 200) << first.text;
      OJson known = OJson::array();
      for (const auto& row : csv_rows(file)) {
        if (row.empty()) continue;  // the blank line
        known.push_back({{"id", std::stoi(row[0].get<std::string>())}, {"name", row[1]}});
        if (known.size() == 10) break;
      }
      EXPECT_EQ(first.json().at("records"), known);
    }
    // A count by a filter reads every row.
    const HttpAnswer counted = post_json(base + "/source-count", {{"table_name", f.table},
                                                                  {"query", {{"type_name", "standard"}, {"query_string", "[id] > 0"}}}});
    ASSERT_EQ(counted.status, 200) << counted.text;
    EXPECT_TRUE(counted.json()["count"].is_null()) << counted.text;
    const OJson issues = counted.json()["validation_issues"];
    EXPECT_EQ(issues.size(), 1U) << counted.text;
    if (!issues.empty()) {
      EXPECT_EQ(issues[0]["message"], "Error fetching source count: " + failure);
    }

    // A migration fails naming the row; the target holds the chunks read
    // before its chunk, and no record of that chunk.
    const fs::path done = run({step("mr1", f.table, "dst", f.table, {"id", "name"})}, {{"src", source}, {"dst", target}});
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(final_status(done), "FAILED");
    const std::string log = slurp(done / "execution.log");
    EXPECT_NE(log.find("Error migrating records: " + failure), std::string::npos) << failure << "\n" << log;
    EXPECT_EQ(step_error(load(done), "mr1"), "Error migrating records: " + failure);
    EXPECT_EQ(csv_rows(out / (f.table + ".csv")).size(), static_cast<std::size_t>(f.written));
  }

  // Discovery meets a wide row among the first rows: the folder's tables
  // are not listed, and Create Tables fails, creating nothing.
  const fs::path early = server.home() / "early";
  spit(early / "ragged.csv", "id,name,city\n1,Ann,\"\"\n2,Bo,\n3,Cy\n4,Di,Rome,extra\n5,Ed,Bern,\n");
  const OJson wide = wide_row(early / "ragged.csv");
  ASSERT_TRUE(wide.is_object());
  ASSERT_EQ(wide["line"], 5);
  const std::string failure = wide_row_failure(early / "ragged.csv", wide);
  const std::string ragged = save_csv(early, "Ragged");
  const HttpAnswer listed = get("/api/connections/" + ragged + "/tables");
  EXPECT_EQ(listed.status, 400) << listed.text;
  if (listed.status == 400) {
    EXPECT_NE(listed.detail().find(failure), std::string::npos) << listed.detail();
  }
  const fs::path lite = server.home() / "created.db";
  ASSERT_TRUE(sqlite_rows(lite, "CREATE TABLE keep (id INTEGER)").is_array());
  const std::string lite_id = save_sqlite(lite);
  const fs::path created = run({create_tables("ragged")}, {{"src", ragged}, {"lite", lite_id}});
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(final_status(created), "FAILED");
  EXPECT_NE(slurp(created / "execution.log").find(failure), std::string::npos) << slurp(created / "execution.log");
  const OJson create_error = step_error(load(created), "ct");
  EXPECT_TRUE(create_error.is_string() && create_error.get<std::string>().find(failure) != std::string::npos)
      << create_error.dump();
  EXPECT_EQ(sqlite_tables(lite), OJson::array({"keep"}));

  // A keyed run into a CSV file with a wide row (past discovery's rows)
  // fails before it writes, and the file keeps every byte.
  const fs::path keyed = server.home() / "keyed";
  std::string text = "id,name\r\n";
  for (int i = 1; i <= 1100; ++i) text += std::to_string(i) + ",k" + std::to_string(i) + (i == 1050 ? ",EXTRA" : "") + "\r\n";
  spit(keyed / "people.csv", text);
  const OJson keyed_wide = wide_row(keyed / "people.csv");
  ASSERT_TRUE(keyed_wide.is_object());
  spit(server.home() / "changes" / "people.csv", "id,name\n1,changed\n2000,new\n");
  const std::string keyed_id = save_csv(keyed, "Keyed");
  const std::string changes = save_csv(server.home() / "changes", "Changes");
  const HttpAnswer table = get("/api/connections/" + keyed_id + "/tables/people");
  ASSERT_EQ(table.status, 200) << table.text;
  OJson with_key = table.json();
  with_key["primary_key_field_name"] = "id";
  ASSERT_EQ(post_json("/api/connections/" + keyed_id + "/save-table", with_key).status, 200);
  OJson keyed_step = step("mr1", "people", "dst", "people", {"id", "name"});
  keyed_step["options"] = {{"key_mapping", {"id"}}, {"record_exists_action", "Update"},
                           {"record_does_not_exist_action", "Create"}};
  const fs::path updated = run({keyed_step}, {{"src", changes}, {"dst", keyed_id}});
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(final_status(updated), "FAILED");
  EXPECT_NE(slurp(updated / "execution.log").find(wide_row_failure(keyed / "people.csv", keyed_wide)),
            std::string::npos)
      << slurp(updated / "execution.log");
  EXPECT_EQ(step_error(load(updated), "mr1"), "Error migrating records: " + wide_row_failure(keyed / "people.csv", keyed_wide));
  EXPECT_TRUE(slurp(keyed / "people.csv") == text) << "people.csv was changed";
}

// A file exported with semicolons and decimal commas reads as one column
// named by the whole header line, and its rows hold a second value after
// the comma: Create Tables fails naming the first row, and creates no
// table, and a migration from it fails the same way and writes nothing,
// rather than copying each row cut at its comma.
TEST_F(CsvCellReading, ASemicolonExportWithDecimalCommasFailsCreateTablesAndTheMigration) {
  start();
  const fs::path in = server.home() / "export";
  std::string text = "id;name;city;amount\n";
  for (int i = 1; i <= 301; ++i) {
    text += std::to_string(i) + ";J\xc3\xbcrgen " + std::to_string(i) + ";Wien;" + std::to_string(8839 + i) + "," +
            std::to_string(10 + i % 90) + "\n";
  }
  spit(in / "export.csv", text);
  const OJson wide = wide_row(in / "export.csv");
  ASSERT_TRUE(wide.is_object());
  ASSERT_EQ(wide["row"], 1);
  const std::string failure = wide_row_failure(in / "export.csv", wide);
  const std::string source = save_csv(in, "Export");
  const fs::path created_db = server.home() / "created.db";
  ASSERT_TRUE(sqlite_rows(created_db, "CREATE TABLE keep (id INTEGER)").is_array());
  const fs::path copied_db = server.home() / "copied.db";
  ASSERT_TRUE(sqlite_rows(copied_db, "CREATE TABLE export (\"id;name;city;amount\" TEXT)").is_array());
  const std::string created_id = save_sqlite(created_db, "Created");
  const std::string copied_id = save_sqlite(copied_db, "Copied");

  const fs::path created = run({create_tables("export")}, {{"src", source}, {"lite", created_id}});
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(final_status(created), "FAILED") << slurp(created / "execution.log");
  EXPECT_NE(slurp(created / "execution.log").find(failure), std::string::npos) << slurp(created / "execution.log");
  const OJson create_error = step_error(load(created), "ct");
  EXPECT_TRUE(create_error.is_string() && create_error.get<std::string>().find(failure) != std::string::npos)
      << create_error.dump();
  EXPECT_EQ(sqlite_tables(created_db), OJson::array({"keep"}));

  const fs::path copied = run({step("mr1", "export", "lite", "export", {"id;name;city;amount"})},
                              {{"src", source}, {"lite", copied_id}});
  ASSERT_FALSE(copied.empty());
  EXPECT_EQ(final_status(copied), "FAILED") << slurp(copied / "execution.log");
  EXPECT_NE(slurp(copied / "execution.log").find("Error migrating records: " + failure), std::string::npos)
      << slurp(copied / "execution.log");
  EXPECT_EQ(step_error(load(copied), "mr1"), "Error migrating records: " + failure);
  EXPECT_EQ(sqlite_rows(copied_db, "SELECT count(*) FROM export"), OJson::parse("[[0]]"));
}

// One cell that its column's type cannot read still fails the read, at any
// offset and in a run, and the message names the file, the data row and
// the column: from a file held in memory and from one read anew.
TEST_F(CsvCellReading, ACellThatDoesNotDecodeIsNamedByFileRowAndColumn) {
  start_with_row_limit(2500);
  const fs::path in = server.home() / "in";
  const fs::path out = server.home() / "out";
  struct File {
    std::string table;
    int rows;
    int bad_row;  // the data row holding "abc" in its column n
  };
  // Both past the 1,001 rows that type the column.
  const std::vector<File> files = {{"held", 2000, 1500}, {"streamed", 3000, 2500}};
  for (const auto& f : files) {
    std::string text = "id,n,note\n";
    for (int i = 1; i <= f.rows; ++i) {
      text += std::to_string(i) + "," + (i == f.bad_row ? std::string("abc") : std::to_string(i * 7)) + ",x\n";
    }
    spit(in / (f.table + ".csv"), text);
    spit(out / (f.table + ".csv"), "id,n,note\r\n");
  }
  const std::string source = save_csv(in, "Counts");
  const std::string target = save_csv(out, "Copies");
  for (const auto& f : files) {
    const fs::path file = in / (f.table + ".csv");
    // python3's own message for the cell, and the cell's row and column by
    // its csv module.
    const OJson where = python_json(
        "import csv, json, sys\n"
        "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
        "col = rows[0].index('n')\n"
        "for number, row in enumerate(rows[1:], 1):\n"
        "    try:\n"
        "        int(row[col])\n"
        "    except ValueError as e:\n"
        "        print(json.dumps({'message': str(e), 'row': number, 'column': rows[0][col]}))\n"
        "        break\n",
        {file.string()});
    ASSERT_FALSE(where.is_null());
    ASSERT_EQ(where["row"], f.bad_row);
    const std::string message = where["message"].get<std::string>() + " (file '" + file.string() + "', data row " +
                                std::to_string(where["row"].get<int>()) + ", column '" +
                                where["column"].get<std::string>() + "')";
    for (const long offset : {0L, 100L}) {
      const HttpAnswer got = post_json("/api/connections/" + source + "/query-data",
                                       {{"table_name", f.table}, {"offset", offset}, {"limit", 10}});
      EXPECT_EQ(got.status, 400) << got.text;
      if (got.status == 400) {
        EXPECT_EQ(got.detail(), "Error extracting records: " + message) << f.table;
      }
    }
    const fs::path done = run({step("mr1", f.table, "dst", f.table, {"id", "n", "note"})}, {{"src", source}, {"dst", target}});
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(final_status(done), "FAILED") << f.table;
    EXPECT_NE(slurp(done / "execution.log").find(message), std::string::npos)
        << message << "\n" << slurp(done / "execution.log");
  }
}

// A CSV connection's details hold its folder alone: a separator or any
// other member is refused when the connection is saved or changed, with the
// member named, and nothing is stored; a connection file that already
// holds such a member still loads and reads.
TEST_F(CsvCellReading, DetailsACsvConnectionDoesNotHaveAreRefusedOnSave) {
  const fs::path in = server.home() / "in";
  spit(in / "t.csv", "id;name\n1;Ada\n");
  // A connection stored before such members were refused.
  const fs::path stored = server.data_root() / "Connections" / "Older";
  spit(stored / "connection.json",
       OJson({{"type", "CSVConnection"}, {"id", "0123456789ab"}, {"name", "Older"}, {"adaptor_id", "csv"},
              {"connection_details", {{"path", in.string()}, {"delimiter", ";"}}}})
           .dump(4));
  start();

  const std::vector<std::vector<std::string>> refused = {{"delimiter"}, {"separator"}, {"delimiter", "quotechar"}};
  for (const auto& members : refused) {
    OJson body = csv_connection_body(in, "Semicolons");
    for (const auto& m : members) body["connection_details"][m] = ";";
    const HttpAnswer saved = post_json("/api/connections/save", body);
    ASSERT_EQ(saved.status, 422) << saved.text;
    std::vector<std::string> named;
    const OJson refusal = saved.json();
    for (const auto& issue : refusal.at("detail")) {
      named.push_back(issue.at("loc").back().get<std::string>());
      EXPECT_EQ(issue.at("loc")[1], "connection_details") << saved.text;
      EXPECT_EQ(issue.at("type"), "extra_forbidden") << saved.text;
    }
    EXPECT_EQ(named, members) << saved.text;
    EXPECT_FALSE(fs::exists(server.data_root() / "Connections" / "Semicolons")) << saved.text;
  }

  // A saved connection changed with a separator keeps its details.
  const std::string id = save_csv(in, "Plain");
  const HttpAnswer changed = send_json("PUT", "/api/connections/" + id + "/update",
                                       {{"id", id},
                                        {"name", "Plain"},
                                        {"connection_details", {{"path", in.string()}, {"separator", ";"}}},
                                        {"max_threads", 1},
                                        {"metadata_cache_enabled", true}});
  ASSERT_EQ(changed.status, 422) << changed.text;
  EXPECT_EQ(changed.json().at("detail").at(0).at("loc").back(), "separator") << changed.text;
  const HttpAnswer listed = get("/api/connections");
  ASSERT_EQ(listed.status, 200) << listed.text;
  bool older_listed = false;
  const OJson listing = listed.json();
  for (const auto& c : listing.at("connections")) {
    if (c.at("id") == id) {
      EXPECT_EQ(c.at("connection_details"), OJson({{"path", in.string()}})) << listed.text;
    }
    if (c.at("id") == "0123456789ab") older_listed = true;
  }
  EXPECT_TRUE(older_listed) << listed.text;

  // The older connection reads its folder, in the one layout.
  const HttpAnswer got = page("0123456789ab", "t");
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.json().at("records"), OJson::array({{{"id;name", "1;Ada"}}})) << got.text;
}


// Month names, weekday names and times of day without a date are text in
// the explorer and in a target, kept as written: read as dates they would
// be a date and time on the day of the read. A column of whole dates with
// month and weekday names beside them is a DateTime column, its values
// those python3's strptime reads from the cells.
TEST_F(CsvCellReading, MonthsWeekdaysAndTimesOfDayStayTextAndWholeDatesAreDates) {
  const std::vector<Column> columns = {
      {"month", {"January", "February", "March"}, "String"},
      {"short_month", {"Jan", "Feb", "Dec"}, "String"},
      {"weekday", {"Monday", "Tuesday", "Sunday"}, "String"},
      {"clock", {"10:30", "23:59:59", "00:00:00"}, "String"},
      {"day_month", {"5 March", "Jan 5", "31 December"}, "String"},
      {"whole", {"Jan 5 2024", "5 January 2024", "Monday, 5 February 2024"}, "DateTime"},
  };
  const char* formats = "['%b %d %Y', '%d %B %Y', '%A, %d %B %Y']";
  start();
  const fs::path in = server.home() / "in";
  const fs::path out = server.home() / "out";
  const std::string header = header_of(columns);
  spit(in / "named.csv", file_text(columns, true));
  spit(out / "named.csv", header + "\r\n");
  const std::string source = save_csv(in, "Names");
  const std::string target = save_csv(out, "Copies");
  const OJson whole = python_json(
      "import json, sys\n"
      "from datetime import datetime\n"
      "v = [datetime.strptime(t, f) for t, f in zip(json.loads(sys.argv[1]), " + std::string(formats) + ")]\n"
      "print(json.dumps({'iso': [x.isoformat() for x in v], 'str': [str(x) for x in v]}))\n",
      {OJson(columns.back().cells).dump()});
  ASSERT_EQ(whole["iso"].size(), 3U);

  expect_types(source, "named", columns);
  const HttpAnswer read = page(source, "named");
  ASSERT_EQ(read.status, 200) << read.text;
  const OJson records = read.json().at("records");
  ASSERT_EQ(records.size(), 3U) << read.text;
  for (std::size_t r = 0; r < 3; ++r) {
    for (const auto& c : columns) {
      const OJson want = c.type_name == "String" ? OJson(c.cells[r]) : whole["iso"][r];
      EXPECT_EQ(records[r][c.name], want) << c.name << " row " << r + 1;
    }
  }

  std::vector<std::string> names = {"id"};
  for (const auto& c : columns) names.push_back(c.name);
  const fs::path done = run({step("mr1", "named", "dst", "named", names)}, {{"src", source}, {"dst", target}});
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(final_status(done), "COMPLETED") << load(done).text << "\n" << slurp(done / "execution.log");
  const OJson rows = csv_rows(out / "named.csv");
  ASSERT_EQ(rows.size(), 3U);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const OJson want = columns[k].type_name == "String" ? OJson(columns[k].cells[r]) : whole["str"][r];
      EXPECT_EQ(rows[r][k + 1], want) << columns[k].name << " row " << r + 1;
    }
  }
}

// Text copied into date and date-time columns becomes a date only when it
// names the whole date: a month or weekday name and a time of day are
// written as the text they are (SQLite keeps text in any column), never a
// date on the day of the run. Both columns hold text and whole dates, so
// discovery types them String and the mapping converts each cell.
TEST_F(CsvCellReading, TextBecomesADateInADateColumnOnlyWhenItNamesTheWholeDate) {
  start();
  const fs::path in = server.home() / "in";
  spit(in / "spans.csv",
       "id,day,at\n"
       "1,January,10:30\n"
       "2,Monday,5 PM\n"
       "3,5 January 2024,\"Monday, 5 February 2024 10:30\"\n");
  const std::string source = save_csv(in, "Spans");
  const fs::path lite = server.home() / "spans.db";
  ASSERT_TRUE(sqlite_rows(lite, "CREATE TABLE spans (id INTEGER PRIMARY KEY, day DATE, at DATETIME)").is_array());
  const std::string lite_id = save_sqlite(lite);
  const fs::path done = run({step("mr1", "spans", "lite", "spans", {"id", "day", "at"})},
                            {{"src", source}, {"lite", lite_id}});
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(final_status(done), "COMPLETED") << load(done).text << "\n" << slurp(done / "execution.log");
  // Each cell as python3 reads it: a date or date-time in ISO form when it
  // is one, else the text itself.
  const OJson held = python_json(
      "import json, sqlite3, sys\n"
      "from datetime import date, datetime\n"
      "def read(kind, v):\n"
      "    try:\n"
      "        return kind.fromisoformat(v).isoformat()\n"
      "    except ValueError:\n"
      "        return v\n"
      "rows = sqlite3.connect(sys.argv[1]).execute('SELECT id, day, at FROM spans ORDER BY id').fetchall()\n"
      "print(json.dumps([[i, read(date, d), read(datetime, a)] for i, d, a in rows]))\n",
      {lite.string()});
  EXPECT_EQ(held, OJson::parse(R"([[1, "January", "10:30"], [2, "Monday", "5 PM"],
                                   [3, "2024-01-05", "2024-02-05T10:30:00"]])"));
}

// Date-and-time cells that name a time zone read as the same values on
// every machine, whatever its zone: Z, UTC, GMT and numeric offsets give an
// offset, and any other name (CEST in Berlin, EST in New York and IST in
// Kolkata among them) leaves the date and time without one. Each read says
// once, per column, that such names were not read, naming the column and
// the first such value: the explorer's in the application log, a run's in
// the run's log. From a file held in memory and from one read anew.
struct ZoneCell {
  const char* text;
  const char* value;  // the python3 datetime the text means
  bool unread;        // whether its zone name is not read
};
const ZoneCell kZoneCells[] = {
    {"2024-03-31 02:30 CEST", "datetime(2024, 3, 31, 2, 30)", true},
    {"2024-01-15 10:00 CET", "datetime(2024, 1, 15, 10, 0)", true},
    {"2024-01-15 10:00 EST", "datetime(2024, 1, 15, 10, 0)", true},
    {"2024-07-15 10:00 EDT", "datetime(2024, 7, 15, 10, 0)", true},
    {"2024-03-31 02:30 IST", "datetime(2024, 3, 31, 2, 30)", true},
    {"2024-03-31 02:30 XYZT", "datetime(2024, 3, 31, 2, 30)", true},
    {"2024-03-31 02:30 UTC", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", false},
    {"2024-03-31 02:30 GMT", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", false},
    {"2024-03-31 02:30 Z", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", false},
    {"2024-03-31 02:30 +0200 (CEST)", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=2)))", false},
    {"2024-03-31 02:30", "datetime(2024, 3, 31, 2, 30)", false},
};

class CsvZoneNames : public CsvCellReading, public ::testing::WithParamInterface<const char*> {};

TEST_P(CsvZoneNames, NamedZonesReadAlikeOnEveryMachineAndUnreadNamesAreToldOncePerRead) {
  server.set_env("TZ", GetParam());
  start_with_row_limit(100);
  const fs::path in = server.home() / "in";
  const fs::path out = server.home() / "out";
  struct File {
    std::string table;
    int repeats;  // how many times the cells are listed
  };
  const std::vector<File> files = {{"held", 1}, {"streamed", 20}};  // 11 and 220 rows
  const std::size_t cells = std::size(kZoneCells);
  OJson values = OJson::array();
  for (const auto& c : kZoneCells) values.push_back(c.value);
  // python3's forms of each value: isoformat as the explorer shows it, str
  // as a CSV target holds it.
  const OJson forms = python_json("import json, sys\n"
                                  "from datetime import datetime, timedelta, timezone\n"
                                  "v = [eval(e) for e in json.loads(sys.argv[1])]\n"
                                  "print(json.dumps({'iso': [x.isoformat() for x in v], 'str': [str(x) for x in v]}))\n",
                                  {values.dump()});
  const OJson iso = forms["iso"], written = forms["str"];
  ASSERT_EQ(iso.size(), cells);
  std::size_t unread = 0;
  std::string first_unread;
  for (const auto& c : kZoneCells) {
    if (!c.unread) continue;
    if (unread++ == 0) first_unread = c.text;
  }
  std::vector<std::string> warnings;
  for (const auto& f : files) {
    std::string text = "id,at,utc_at\n";
    for (int r = 0; r < f.repeats; ++r) {
      for (std::size_t i = 0; i < cells; ++i) {
        text += std::to_string(r * cells + i + 1) + "," + kZoneCells[i].text + ",2024-03-31 02:30 UTC\n";
      }
    }
    spit(in / (f.table + ".csv"), text);
    spit(out / (f.table + ".csv"), "id,at,utc_at\r\n");
    const std::size_t count = unread * static_cast<std::size_t>(f.repeats);
    warnings.push_back(std::to_string(count) + " values of column 'at' in CSV file '" + (in / (f.table + ".csv")).string() +
                       "' name a time zone that is not read (the first: '" + first_unread +
                       "'); they were read as date and time without offset. Only Z, UTC, GMT and numeric offsets "
                       "such as +02:00 give one.");
  }
  const std::string source = save_csv(in, "Zoned");
  const std::string target = save_csv(out, "Copies");

  for (std::size_t k = 0; k < files.size(); ++k) {
    const HttpAnswer fields = get("/api/connections/" + source + "/tables/" + files[k].table + "/fields");
    ASSERT_EQ(fields.status, 200) << fields.text;
    const OJson described = fields.json();
    for (const auto& f : described.at("fields")) {
      if (f.at("name") != "id") {
        EXPECT_EQ(f.at("type_name"), "DateTime") << f.dump();
      }
    }
    const HttpAnswer got = page(source, files[k].table);
    ASSERT_EQ(got.status, 200) << got.text;
    const OJson records = got.json().at("records");
    ASSERT_EQ(records.size(), cells * static_cast<std::size_t>(files[k].repeats)) << got.text;
    for (std::size_t r = 0; r < records.size(); ++r) {
      EXPECT_EQ(records[r].at("at"), iso[r % cells]) << kZoneCells[r % cells].text << " in " << GetParam();
      EXPECT_EQ(records[r].at("utc_at"), iso[6]) << GetParam();
    }
    EXPECT_TRUE(app_log_eventually_has(warnings[k])) << warnings[k];
  }

  const fs::path done = run({step("mr1", "held", "dst", "held", {"id", "at", "utc_at"}),
                             step("mr2", "streamed", "dst", "streamed", {"id", "at", "utc_at"})},
                            {{"src", source}, {"dst", target}});
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(final_status(done), "COMPLETED") << load(done).text << "\n" << slurp(done / "execution.log");
  const std::vector<std::string> run_log = testing::log_messages(done / "execution.log");
  for (std::size_t k = 0; k < files.size(); ++k) {
    EXPECT_EQ(occurrences(run_log, warnings[k]), 1U) << files[k].table << "\n" << slurp(done / "execution.log");
    // The target holds the same values, in their written form.
    const OJson rows = csv_rows(out / (files[k].table + ".csv"));
    ASSERT_EQ(rows.size(), cells * static_cast<std::size_t>(files[k].repeats)) << files[k].table;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(rows[r][1], written[r % cells]) << kZoneCells[r % cells].text << " in " << GetParam();
    }
  }
  // Only the column whose values name zones that are not read is told of.
  for (const auto& line : run_log) EXPECT_EQ(line.find("column 'utc_at'"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(MachineZones, CsvZoneNames,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name;
                         });

// A read that stops before the end of a file read from itself (a page of
// the explorer) tells of the zone names in the rows it read, and of no row
// after them: the rows decoded ahead of the read and never handed out are
// not counted, nor is a value of theirs shown. Rows 1-10 name no zone, rows
// 11-25 name one that is not read, each its own value, rows 26-300 none.
TEST_F(CsvCellReading, AReadThatStopsEarlyTellsOnlyOfTheZoneNamesInTheRowsItRead) {
  start_with_row_limit(100);
  const fs::path in = server.home() / "in";
  auto cell = [](int row) {
    const std::string minute = (row < 10 ? "0" : "") + std::to_string(row % 60);
    return "2024-03-31 02:" + minute + (row >= 11 && row <= 25 ? " CEST" : "");
  };
  std::string text = "id,at\n";
  for (int row = 1; row <= 300; ++row) text += std::to_string(row) + "," + cell(row) + "\n";
  spit(in / "zoned.csv", text);
  const std::string source = save_csv(in, "Zoned");
  const std::string path = (in / "zoned.csv").string();
  struct Read {
    int offset, limit;
    int told;  // how many of the rows read name a zone that is not read (the first: row 11)
  };
  const Read reads[] = {{0, 10, 0}, {10, 10, 10}, {0, 13, 3}, {5, 15, 10}, {0, 1000, 15}};
  std::vector<std::string> expected;
  for (const auto& r : reads) {
    const HttpAnswer got = post_json("/api/connections/" + source + "/query-data",
                                     {{"table_name", "zoned"}, {"offset", r.offset}, {"limit", r.limit}});
    ASSERT_EQ(got.status, 200) << got.text;
    ASSERT_EQ(got.json().at("records").size(), static_cast<std::size_t>(std::min(r.limit, 300 - r.offset)));
    if (r.told == 0) continue;
    expected.push_back(std::to_string(r.told) + " values of column 'at' in CSV file '" + path +
                       "' name a time zone that is not read (the first: '" + cell(11) +
                       "'); they were read as date and time without offset. Only Z, UTC, GMT and numeric offsets "
                       "such as +02:00 give one.");
    ASSERT_TRUE(app_log_eventually_has(expected.back())) << expected.back();
  }
  std::vector<std::string> told;
  for (const auto& line : server.log()) {
    if (line.find("of column 'at' in CSV file") != std::string::npos) told.push_back(line);
  }
  EXPECT_EQ(told, expected);
}

}  // namespace
}  // namespace vx::test
