// A server that runs migrations of a CSV table of people into a SQLite
// file, and python3's reading of what a run left: the target's rows and
// its report file's.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/instant_targets.hpp"
#include "support/eventually.hpp"

namespace vx::test {

namespace fs = std::filesystem;

// python3's reading of `what` ("target": the rows of people in the SQLite
// file; "report": the rows of the report file, whether its bytes end with a
// whole row, the rows of status CREATED, and the fields of its last row).
inline OJson python_reading(const std::string& what, const fs::path& file) {
  static const std::string script =
      "import csv, json, sqlite3, sys\n"
      "what, path = sys.argv[1], sys.argv[2]\n"
      "if what == 'target':\n"
      "    print(json.dumps(sqlite3.connect(path).execute('select count(*) from people').fetchone()[0]))\n"
      "else:\n"
      "    data = open(path, 'rb').read()\n"
      "    table = list(csv.reader(data.decode('utf-8').splitlines(True)))\n"
      "    rows = table[1:]\n"
      "    status = table[0].index('status') if table else 0\n"
      "    created = sum(1 for r in rows if len(r) > status and r[status] == 'CREATED')\n"
      "    print(json.dumps({'rows': len(rows), 'created': created, 'whole': data.endswith(b'\\r\\n'),\n"
      "                      'last': rows[-1] if rows else []}))\n";
  const fs::path file_of_script = file.parent_path() / "read.py";
  spit(file_of_script, script);
  const auto out = python_output(file_of_script, {what, file.string()});
  EXPECT_TRUE(out) << what << " " << file;
  return out ? OJson::parse(*out) : OJson();
}

// psql's unaligned output of `sql` on the PostgreSQL server `address`, or
// nullopt (a failure of the running test) when it failed.
inline std::optional<std::string> psql_output(const std::string& address, const std::string& sql) {
  const std::string command =
      "psql -X -q -t -A -v ON_ERROR_STOP=1 " + shell_quoted(address) + " -c " + shell_quoted(sql) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << sql << "\n" << out;
    return std::nullopt;
  }
  return out;
}

// Whether a worker still holds the run folder (every worker does while it lives).
inline bool worker_holds(const fs::path& run) {
  const int fd = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

class SqliteMigrations : public InstantTargets {
 protected:
  // The steps a migration's procedure runs before the migration.
  OJson steps_first = OJson::array();

  struct Migration {
    fs::path run;
    fs::path target;
  };

  // A run, on the started server, migrating a CSV table of `rows` people into
  // the SQLite file `target_name` (made by python3), in chunks of 1,000.
  Migration start_migration(int rows, const std::string& target_name) {
    const fs::path target = server.home() / (target_name + ".sqlite");
    EXPECT_EQ(std::system(("python3 -c \"import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("
                           "'create table people (id integer primary key, name text)')\" " +
                           shell_quoted(target.string()))
                              .c_str()),
              0);
    const HttpAnswer saved = post_json("/api/connections/save", target_body("sqlite", target.string(),
                                                                            "Target " + target_name));
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return {};
    return {start_migration_into(rows, target_name, saved.json()["id"], "people"), target};
  }

  // The same run into the table `table` (columns id and name) of the saved
  // connection `target_id`: the run's folder, or empty when it did not start.
  fs::path start_migration_into(int rows, const std::string& target_name, const std::string& target_id,
                                const std::string& table) {
    const fs::path csv = server.home() / ("csv_" + target_name);
    {
      std::string text = "id,name\n";
      for (int i = 1; i <= rows; ++i) text += std::to_string(i) + ",person " + std::to_string(i) + "\n";
      spit(csv / "people.csv", text);
    }
    const auto [source_id, source_table] = save(csv_connection_body(csv, "Source " + target_name), "people");
    if (source_table.empty()) return {};
    OJson step = migrate_records(source_table, table, {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}});
    step["options"] = {{"override_retrieve_size", true}, {"retrieve_size", 1000},
                       {"override_insert_size", true}, {"insert_size", 1000}};
    OJson project = new_project("Migration " + target_name);
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
    OJson steps = steps_first;
    steps.push_back(step);
    project["procedures"] = main_procedure(steps);
    return save_and_start(project);
  }

  // The report file of `run` once it holds more than `rows` rows (of about
  // 40 bytes or more each); empty when it does not come.
  static fs::path report_beyond(const fs::path& run, int rows) {
    fs::path report;
    const bool there = eventually([&] {
      for (const auto& e : fs::directory_iterator(run)) {
        if (e.path().extension() == ".csv") report = e.path();
      }
      if (report.empty()) return false;
      std::error_code ec;
      return fs::file_size(report, ec) > static_cast<std::uintmax_t>(rows) * 40;
    }, std::chrono::seconds(60), std::chrono::milliseconds(5));
    return there ? report : fs::path();
  }
};

}  // namespace vx::test
