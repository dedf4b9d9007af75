// Migrations from a CSV file that is changed while the run reads it, over
// the HTTP API of a running program into a SQLite file. The worker is held
// still (SIGSTOP) once the first chunk is in the target, the file changed,
// and the worker let go: a file cut short, emptied or written over in place
// fails the run naming the file and the data row the read stopped before,
// with no half row in the target; a file appended to or replaced by
// another one moved over its path is read whole as it was. A keyed rerun
// over a file whose header renamed the table's columns fails naming the
// columns and the file and leaves the target as it was. The records of a
// file whose table has no key are named in the report by their row.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/sqlite_migrations.hpp"
#include "api/worker_processes.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRows = 200000;

// The text of data row `id` of the people file.
std::string person_row(int id) { return std::to_string(id) + ",person " + std::to_string(id) + "\n"; }

// The byte offset at which data row `id` starts.
std::uintmax_t offset_of_row(int id) {
  std::uintmax_t at = std::string("id,name\n").size();
  for (int i = 1; i < id; ++i) at += person_row(i).size();
  return at;
}

// python3's reading of the SQLite table `table` of `file`: its row count,
// the rows whose name is not "person <id>" (a row cut short or written
// over), and whether the ids 1..`whole` are all there.
OJson sqlite_people(const fs::path& file, int whole) {
  static const std::string script =
      "import json, sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "whole = int(sys.argv[2])\n"
      "count = db.execute('select count(*) from people').fetchone()[0]\n"
      "bad = db.execute(\"select count(*) from people where name is null or name != 'person ' || id\").fetchone()[0]\n"
      "first = db.execute('select count(*) from people where id between 1 and ?', (whole,)).fetchone()[0]\n"
      "print(json.dumps({'count': count, 'bad': bad, 'first_whole': first == whole}))\n";
  const fs::path file_of_script = file.parent_path() / "people.py";
  spit(file_of_script, script);
  const auto out = python_output(file_of_script, {file.string(), std::to_string(whole)});
  EXPECT_TRUE(out) << file;
  return out ? OJson::parse(*out) : OJson();
}

// A change made to the file while the worker is held still.
struct Change {
  const char* name;
  void (*make)(const fs::path& file);
  const char* status;        // the run's final status
  const char* what;          // in the run's error, with the file's path (a completed run: in its step's message)
  int rows_before;           // the data rows read whole before the change (0: wherever the read was)
};

void cut_inside_a_row(const fs::path& file) {
  // Into the name of row 150001: "150001,per" would be a record of its own.
  fs::resize_file(file, offset_of_row(150001) + 10);
}
void cut_at_a_row_end(const fs::path& file) { fs::resize_file(file, offset_of_row(150001)); }
void empty_it(const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::trunc).flush(); }
void write_over_in_place(const fs::path& file) {
  std::string text = slurp(file);
  for (std::size_t at = 0; (at = text.find("person", at)) != std::string::npos; at += 6) text.replace(at, 6, "PERSON");
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
void append_rows(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  for (int id = kRows + 1; id <= kRows + 10; ++id) out << person_row(id);
}
// Written again from the start, longer than it was: no append.
void write_again_longer(const fs::path& file) {
  std::string text = slurp(file);
  for (std::size_t at = 0; (at = text.find("person", at)) != std::string::npos; at += 6) text.replace(at, 6, "PERSON");
  spit(file, text + text.substr(text.find('\n') + 1));
}
void move_another_over(const fs::path& file) {
  spit(file.string() + ".new", "id,name\n1,another\n2,file\n");
  fs::rename(file.string() + ".new", file);
}

class CsvChanges : public SqliteMigrations {
 protected:
  void SetUp() override { start(); }

  // A project `name` migrating people.csv (holding `text`) of the folder
  // `name` into the SQLite file `target`, made by the statement `create`,
  // the `columns` mapped by name, with the step's `options`; null when it
  // could not be made.
  OJson people_project(const std::string& name, const std::string& text, const fs::path& target,
                       const std::string& create, const std::vector<std::string>& columns, const OJson& options) {
    const fs::path folder = server.home() / name;
    spit(folder / "people.csv", text);
    const int made = std::system(("python3 -c \"import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute(sys.argv[2])\" " +
                                  shell_quoted(target.string()) + " " + shell_quoted(create)).c_str());
    EXPECT_EQ(made, 0) << create;
    const auto [source_id, source_table] = save(csv_connection_body(folder, name + " source"), "people");
    const HttpAnswer saved = post_json("/api/connections/save", target_body("sqlite", target.string(), name + " target"));
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (made != 0 || source_table.empty() || saved.status != 200) return OJson();
    OJson mappings = OJson::object();
    for (const auto& column : columns) mappings[column] = simple_mapping(column);
    OJson step = migrate_records(source_table, "people", mappings);
    if (!options.is_null()) step["options"] = options;
    OJson project = new_project(name);
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", saved.json()["id"]}}}};
    project["procedures"] = main_procedure(OJson::array({step}));
    return project;
  }

  // The run of the saved project `project_id`, once final.
  fs::path run_of(const std::string& project_id) {
    HttpAnswer started;
    eventually([&] {
      started = execute(project_id);
      return started.text.find("An execution is already in progress") == std::string::npos;
    }, std::chrono::seconds(30), std::chrono::milliseconds(100));
    EXPECT_EQ(started.status, 200) << started.text;
    if (started.status != 200) return {};
    const fs::path run = started.json()["execution_path"].get<std::string>();
    EXPECT_NE(final_status(run), "");
    return run;
  }
};

TEST_F(CsvChanges, AFileChangedWhileItIsReadFailsTheRunOrIsReadAsItWas) {
  const std::vector<Change> changes = {
      {"cut inside a row", cut_inside_a_row, "FAILED", "it was cut short", 150000},
      {"cut at a row end", cut_at_a_row_end, "FAILED", "it was cut short", 150000},
      {"emptied", empty_it, "FAILED", "it was cut short", 0},
      {"written over in place", write_over_in_place, "FAILED", "it was written over", 0},
      {"written again longer", write_again_longer, "FAILED", "it was written over", 0},
      // The count taken before the read bounds it: the rows appended while
      // it went on are not read, and the step says so.
      {"appended to", append_rows, "COMPLETED", "now holds 200010", kRows},
      {"another moved over it", move_another_over, "COMPLETED", "", kRows},
  };
  int n = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const auto [run, target] = start_migration(kRows, "change" + std::to_string(++n));
    ASSERT_FALSE(run.empty());
    const fs::path file = server.home() / ("csv_change" + std::to_string(n)) / "people.csv";
    ASSERT_TRUE(fs::exists(file));

    // The first chunk is in the target: the read is in its first block.
    ASSERT_FALSE(report_beyond(run, 1000).empty()) << load(run).text.substr(0, 3000);
    const std::vector<pid_t> workers = workers_of(run);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
    change.make(file);
    ASSERT_EQ(::kill(workers[0], SIGCONT), 0);

    EXPECT_EQ(final_status(run, std::chrono::seconds(240)), change.status) << load(run).text.substr(0, 4000);
    const OJson record = load(run).json();
    const OJson in_target = sqlite_people(target, change.rows_before);
    ASSERT_TRUE(in_target.is_object());
    EXPECT_EQ(in_target["bad"], 0) << in_target;
    if (std::string(change.status) == "COMPLETED") {
      EXPECT_TRUE(in_target["first_whole"].get<bool>()) << in_target;
      EXPECT_EQ(in_target["count"], kRows) << in_target;
      const OJson& step_message = record["step_executions"][0]["progress_message"];
      const std::string told = step_message.is_string() ? step_message.get<std::string>() : "";
      if (*change.what != '\0') {
        EXPECT_NE(told.find(change.what), std::string::npos) << told;
      }
      continue;
    }
    const OJson error = record["error_message"];
    const std::string message = error.is_string() ? error.get<std::string>() : record.dump();
    EXPECT_NE(message.find("CSV file '" + file.string() + "' changed while it was read: " + change.what),
              std::string::npos)
        << message;
    // The read stopped before a row the target lacks, and the rows before
    // it are there but for those of the chunk the failure cut.
    const std::string stopped = "the read stopped before data row ";
    const std::size_t at = message.find(stopped);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no row named: " << message;
      continue;
    }
    const int row = std::stoi(message.substr(at + stopped.size()));
    const int count = in_target["count"].get<int>();
    EXPECT_GT(count, 0) << in_target;
    EXPECT_LT(count, row) << message << "\n" << in_target;
    EXPECT_GE(count, row - 1000) << message << "\n" << in_target;
    if (change.rows_before > 0) {
      EXPECT_EQ(row, change.rows_before + 1) << message;
      EXPECT_EQ(count, change.rows_before) << in_target;
      EXPECT_TRUE(in_target["first_whole"].get<bool>()) << in_target;
    }
  }
}

// Run 1 writes Ann/Rome and Bob/Oslo; the file is replaced by one whose
// header names the columns full_name and town; the keyed rerun, on the
// table as it was fetched, fails naming the fields and the file and writes
// nothing.
TEST_F(CsvChanges, ARenamedColumnFailsAKeyedRerunAndKeepsTheTarget) {
  const fs::path folder = server.home() / "renamed";
  const fs::path file = folder / "people.csv";
  const fs::path target = server.home() / "renamed.sqlite";
  const OJson project = people_project("renamed", "id,name,city\n1,Ann,Rome\n2,Bob,Oslo\n", target,
                                       "create table people (id integer primary key, name text, city text)",
                                       {"id", "name", "city"},
                                       {{"key_mapping", {"id"}},
                                        {"record_exists_action", "Update"},
                                        {"record_does_not_exist_action", "Create"}});
  ASSERT_FALSE(project.is_null());
  ASSERT_EQ(post_json("/api/projects/save", project).status, 200);
  const std::string project_id = project["id"];
  const auto rows = [&] {
    static const std::string script =
        "import json, sqlite3, sys\n"
        "print(json.dumps(sqlite3.connect(sys.argv[1]).execute("
        "'select id, name, city from people order by id').fetchall()))\n";
    spit(folder.parent_path() / "rows.py", script);
    const auto out = python_output(folder.parent_path() / "rows.py", {target.string()});
    return out ? OJson::parse(*out) : OJson();
  };
  const OJson written = OJson::parse(R"([[1, "Ann", "Rome"], [2, "Bob", "Oslo"]])");

  const fs::path first = run_of(project_id);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(load(first).json()["status"], "COMPLETED") << load(first).text.substr(0, 3000);
  ASSERT_EQ(rows(), written);

  spit(file, "id,full_name,town\n1,Ann,Rome\n2,Bob,Oslo\n");
  const fs::path second = run_of(project_id);
  ASSERT_FALSE(second.empty());
  const OJson record = load(second).json();
  EXPECT_EQ(record["status"], "FAILED") << record.dump(2).substr(0, 4000);
  const OJson error = record["error_message"];
  const std::string message = error.is_string() ? error.get<std::string>() : record.dump();
  EXPECT_NE(message.find("Fields 'name', 'city' of table 'people' are not columns of CSV file '" + file.string() + "'"),
            std::string::npos)
      << message;
  EXPECT_EQ(rows(), written);
}


// A CSV table without a key names each record of a run's report by its
// data row in the file: a record the target refused can be found in it.
TEST_F(CsvChanges, ReportRowsOfAKeylessFileNameTheirRow) {
  const fs::path target = server.home() / "keyless.sqlite";
  const OJson project = people_project("keyless", "id,name\n10,Ann\n\n20,bad\n30,Cy\n", target,
                                       "create table people (id integer primary key, name text check (name != 'bad'))",
                                       {"id", "name"}, OJson());
  ASSERT_FALSE(project.is_null());
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_NE(final_status(run), "");
  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  const OJson answer = report.json();
  std::map<std::string, std::string> status_of;
  for (const auto& row : answer["record_reports"]) {
    status_of[row["source_id"].is_string() ? row["source_id"].get<std::string>() : row["source_id"].dump()] =
        row["status"].get<std::string>();
  }
  const std::map<std::string, std::string> expected = {{"1", "CREATED"}, {"2", "ERROR"}, {"3", "CREATED"}};
  EXPECT_EQ(status_of, expected) << report.text.substr(0, 3000);
}


// The explorer's page of a file whose last value opens a quote the file
// never closes: the value as the file holds it, and the program's log
// warns of it by file, data row and line.
TEST_F(CsvChanges, TheExplorerWarnsOfALastValueLeftInsideAnOpenQuote) {
  const fs::path folder = server.home() / "open_quote";
  spit(folder / "people.csv", "id,name\n1,Ann\n2,\"Bo");
  const auto [id, table] = save(csv_connection_body(folder, "Open quote"), "people");
  ASSERT_FALSE(id.empty());
  const HttpAnswer page = post_json("/api/connections/" + id + "/query-data", {{"table_name", table}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.json()["records"], OJson::parse(R"([{"id": 1, "name": "Ann"}, {"id": 2, "name": "Bo"}])")) << page.text;
  EXPECT_TRUE(app_log_eventually_has("The last row of CSV file '" + (folder / "people.csv").string() +
                                     "' (data row 2, line 3) ends inside a quoted value that is never closed; the "
                                     "value was read up to the end of the file."))
      << server.console().substr(0, 4000);
}

}  // namespace
}  // namespace vx::test
