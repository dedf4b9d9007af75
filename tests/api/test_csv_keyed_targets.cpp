// Key-mapped Migrate Records runs into CSV files, over the HTTP API of a
// running program, from PostgreSQL. A key compares by the target column's
// type whatever the source holds: an integer id written into a text column
// is the text of its digits, a text id written into an integer column the
// number it reads as. Each key makes one row however often the source
// repeats it, within a chunk or across chunks, and a second run of the same
// rows updates them and creates nothing. The files are read back with
// python3's csv module.
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/pg_statements.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

const std::string kSuffix = std::to_string(::getpid());

// The rows of `file` as python3's csv module reads them, header first; a
// single row naming the failure when python3 cannot read it.
Rows python_csv_rows(const fs::path& file) {
  const std::string command =
      "python3 -c 'import csv, json, sys; "
      "sys.stdout.write(json.dumps(list(csv.reader(open(sys.argv[1], encoding=\"utf-8-sig\", newline=\"\")))))' '" +
      file.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {{"python3 did not start"}};
  std::string out;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) out.append(buffer.data(), n);
  try {
    return OJson::parse(out).get<Rows>();
  } catch (const std::exception&) {
    return {{"python3: " + out}};
  }
}

class CsvKeyedTargets : public JsonApiServer {
 protected:
  void SetUp() override {
    start();
    if (HasFatalFailure()) return;
    pg_address = service_address("VX_TEST_PG");
    if (pg_address.empty()) return;
    const HttpAnswer source = post_json("/api/connections/save", postgresql_connection_body("Source", pg_address));
    ASSERT_EQ(source.status, 200) << source.text;
    pg_id = source.json()["id"];
  }

  // A CSV connection `name` to a folder holding t.csv with `content`, the
  // table's key saved as `id` through the explorer: the connection's id.
  std::string csv_target(const std::string& name, const std::string& content) const {
    const fs::path folder = server.home() / name;
    spit(folder / "t.csv", content);
    const HttpAnswer saved = post_json("/api/connections/save", csv_connection_body(folder, name));
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return "";
    const std::string id = saved.json()["id"];
    const HttpAnswer table = get("/api/connections/" + id + "/tables/t");
    EXPECT_EQ(table.status, 200) << table.text;
    if (table.status != 200) return "";
    OJson keyed = table.json();
    keyed["primary_key_field_name"] = "id";
    const HttpAnswer stored = post_json("/api/connections/" + id + "/save-table", keyed);
    EXPECT_EQ(stored.status, 200) << stored.text;
    return id;
  }

  // A PostgreSQL table `table` (id of `id_type`, v text) holding `rows` in
  // this order.
  void pg_source(const std::string& table, const std::string& id_type, const Rows& rows) const {
    std::vector<std::string> statements = {
        "DROP TABLE IF EXISTS " + table,
        "CREATE TABLE " + table + " (seq serial PRIMARY KEY, id " + id_type + ", v text)"};
    for (const auto& row : rows) {
      statements.push_back("INSERT INTO " + table + " (id, v) VALUES ('" + row[0] + "', '" + row[1] + "')");
    }
    pg(pg_address, statements);
  }

  // A keyed run from the PostgreSQL table `source` into t.csv of the
  // connection `target`, read `chunk` records at a time (0: the default):
  // the run's folder once it is final.
  fs::path keyed_run(const std::string& name, const std::string& source, const std::string& target,
                     int chunk) const {
    OJson step = migrate_records(source, "t", {{"id", simple_mapping("id")}, {"v", simple_mapping("v")}});
    step["options"] = {{"key_mapping", {"id"}},
                       {"record_exists_action", "Update"},
                       {"record_does_not_exist_action", "Create"}};
    if (chunk > 0) {
      step["options"]["override_retrieve_size"] = true;
      step["options"]["retrieve_size"] = chunk;
    }
    OJson project = new_project(name);
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", pg_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target}}}};
    project["procedures"] = main_procedure(OJson::array({step}));
    const fs::path run = save_and_start(project);
    EXPECT_FALSE(run.empty());
    if (!run.empty()) {
      EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text << slurp(run / "execution.log");
    }
    return run;
  }

  OJson report_of(const fs::path& run) const {
    const HttpAnswer a = record_report(run);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? a.json() : OJson::object();
  }

  std::string pg_address;
  std::string pg_id;
};

// Every kind of key value against every kind of target column: the file
// holds one row per key, in the target column's form, after the first run
// and unchanged after the second, and neither run has an error.
TEST_F(CsvKeyedTargets, EachKeyMakesOneRowByTheTargetColumnsType) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  struct Case {
    std::string name;
    std::string target;   // t.csv before the first run
    std::string id_type;  // the source's id column
    Rows source;          // id, v
    int chunk;            // records per chunk, 0 for one chunk
    Rows expected;        // t.csv after each run, header included
  };
  // A header-only file has text columns; an empty cell among integers makes
  // a text column; integers alone make an integer column.
  const std::string header_only = "id,v\r\n";
  const std::string text_ids = "id,v\r\n1,x\r\n,blank\r\n3,y\r\n";
  const std::string text_007 = "id,v\r\n007,x\r\n,blank\r\n";
  const std::string integer_ids = "id,v\r\n007,x\r\n8,y\r\n";
  const std::string datetime_ids = "id,v\r\n2024-05-05 10:00:00,x\r\n";
  const std::string date_ids = "id,v\r\n2024-05-05,x\r\n";
  const Rows repeats = {{"1", "a"}, {"2", "b"}, {"1", "c"}, {"3", "d"}, {"3", "e"}};
  const Rows repeats_written = {{"id", "v"}, {"1", "c"}, {"2", "b"}, {"3", "e"}};
  const Rows new_repeats = {{"1", "a"}, {"2", "b"}, {"2", "c"}, {"5", "d"}, {"5", "e"}};
  const Rows new_repeats_written = {{"id", "v"}, {"1", "a"}, {"", "blank"}, {"3", "y"}, {"2", "c"}, {"5", "e"}};
  const std::vector<Case> cases = {
      {"integers into a header-only file, one chunk", header_only, "integer", repeats, 0, repeats_written},
      {"integers into a header-only file, chunks of two", header_only, "integer", repeats, 2, repeats_written},
      {"integers into a text column, one chunk", text_ids, "integer", new_repeats, 0, new_repeats_written},
      {"integers into a text column, chunks of two", text_ids, "integer", new_repeats, 2, new_repeats_written},
      // Text compares as text: 7 is not 007.
      {"the integer 7 into a text column holding 007", text_007, "integer", {{"7", "a"}, {"7", "b"}}, 0,
       {{"id", "v"}, {"007", "x"}, {"", "blank"}, {"7", "b"}}},
      {"texts 007 and 7 into a text column holding 007", text_007, "text", {{"007", "a"}, {"7", "b"}, {"7", "c"}}, 0,
       {{"id", "v"}, {"007", "a"}, {"", "blank"}, {"7", "c"}}},
      // An integer column reads 007 and 7 as one number, and a rewrite of
  // the file writes each number as such.
      {"texts 7 and 009 into an integer column", integer_ids, "text",
       {{"7", "a"}, {"9", "b"}, {"009", "c"}, {"07", "d"}}, 0, {{"id", "v"}, {"7", "d"}, {"8", "y"}, {"9", "c"}}},
      {"texts 9 and 009 into an integer column, chunks of one", integer_ids, "text",
       {{"9", "b"}, {"009", "c"}}, 1, {{"id", "v"}, {"7", "x"}, {"8", "y"}, {"9", "c"}}},
      // A date-and-time column reads a day as its midnight, a date column a
      // date and time as its day: the key is the value the cell reads back.
      {"dates into a date-and-time column", datetime_ids, "date",
       {{"2024-01-01", "a"}, {"2024-01-01", "b"}, {"2024-02-01", "c"}}, 0,
       {{"id", "v"}, {"2024-05-05 10:00:00", "x"}, {"2024-01-01 00:00:00", "b"}, {"2024-02-01 00:00:00", "c"}}},
      {"dates into a date-and-time column, chunks of one", datetime_ids, "date",
       {{"2024-01-01", "a"}, {"2024-01-01", "b"}}, 1,
       {{"id", "v"}, {"2024-05-05 10:00:00", "x"}, {"2024-01-01 00:00:00", "b"}}},
      {"dates and times into a date column", date_ids, "timestamp",
       {{"2024-01-01 00:00:00", "a"}, {"2024-01-01 00:00:00", "b"}, {"2024-02-01 10:30:00", "c"},
        {"2024-02-01 23:00:00", "d"}},
       0, {{"id", "v"}, {"2024-05-05", "x"}, {"2024-01-01", "b"}, {"2024-02-01", "d"}}},
      // A decimal whose fraction is zero is that whole number to an integer
      // column, and is written as one, so the file stays readable.
      {"whole decimals into an integer column", integer_ids, "numeric",
       {{"2.0", "a"}, {"2", "b"}, {"-3", "c"}, {"-3.00", "d"}}, 0,
       {{"id", "v"}, {"7", "x"}, {"8", "y"}, {"2", "b"}, {"-3", "d"}}},
  };
  // The source connection lists its tables once: all are made first.
  const auto source_of = [](std::size_t i) { return "vx_csv_keys_" + kSuffix + "_" + std::to_string(i); };
  for (std::size_t i = 0; i < cases.size(); ++i) pg_source(source_of(i), cases[i].id_type, cases[i].source);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "keyed" + std::to_string(i);
    const std::string source = source_of(i);
    const std::string target = csv_target(name, c.target);
    ASSERT_FALSE(target.empty());
    const fs::path file = server.home() / name / "t.csv";
    for (const char* pass : {"first", "second"}) {
      SCOPED_TRACE(pass);
      const fs::path run = keyed_run(name + " " + pass, source, target, c.chunk);
      if (run.empty()) continue;
      const OJson report = report_of(run);
      EXPECT_EQ(report.value("errors", -1), 0) << report.dump().substr(0, 3000);
      if (std::string(pass) == "second") {
        EXPECT_EQ(report.value("created", -1), 0) << report.dump().substr(0, 3000);
      }
      EXPECT_EQ(python_csv_rows(file), c.expected);
    }
    pg(pg_address, {"DROP TABLE IF EXISTS " + source});
  }
}

// Clearing the metadata cache of a CSV connection keeps the key saved for
// a table: the explorer still shows it, and a keyed run still updates by it.
TEST_F(CsvKeyedTargets, ClearingTheCacheKeepsASavedKey) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  const std::string source = "vx_csv_keys_" + kSuffix + "_cleared";
  pg_source(source, "integer", {{"1", "a"}, {"3", "c"}});
  const std::string target = csv_target("cleared", "id,v\r\n1,x\r\n2,y\r\n");
  ASSERT_FALSE(target.empty());
  const HttpAnswer cleared = post("/api/connections/" + target + "/clear-cache");
  ASSERT_EQ(cleared.status, 200) << cleared.text;
  EXPECT_EQ(cleared.text, "null");
  const HttpAnswer table = get("/api/connections/" + target + "/tables/t");
  ASSERT_EQ(table.status, 200) << table.text;
  EXPECT_EQ(table.json()["primary_key_field_name"], "id") << table.text;

  const fs::path run = keyed_run("After clearing", source, target, 0);
  ASSERT_FALSE(run.empty());
  const OJson report = report_of(run);
  EXPECT_EQ(report.value("errors", -1), 0) << report.dump().substr(0, 3000);
  EXPECT_EQ(report.value("updated", -1), 1);
  EXPECT_EQ(report.value("created", -1), 1);
  EXPECT_EQ(python_csv_rows(server.home() / "cleared" / "t.csv"),
            (Rows{{"id", "v"}, {"1", "a"}, {"2", "y"}, {"3", "c"}}));
  pg(pg_address, {"DROP TABLE IF EXISTS " + source});
}

}  // namespace
}  // namespace vx::test
