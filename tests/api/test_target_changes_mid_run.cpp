// A database target changed by another session while a Migrate Records step
// writes a CSV table of people into it, in chunks of 500 (PostgreSQL,
// MariaDB, SQLite; the tables are made, changed and counted by their own
// clients through tests/fixtures/target_changes/target.py).
//
// The records a failure hits carry the server's message, never the
// statement that failed with its placeholders and values: a session ended
// by the server (pg_terminate_backend, KILL) fails its chunk's records with
// the server's own words. A column dropped mid-run fails every record of the
// chunks after it, each naming the column, and the write does not go on to
// try each record alone (which cost a statement per record and a log line
// per try).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "api/worker_processes.hpp"
#include "support/eventually.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "target_changes" / "target.py";

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

constexpr int kRows = 20000;
constexpr int kChunk = 500;

class TargetChangesMidRun : public InstantTargets, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string kind;
  std::string where;  // a connection URL, or the SQLite file
  std::string table;

  void SetUp() override {
    kind = GetParam();
    if (kind == "sqlite") {
      where = (server.home() / "target.sqlite").string();
    } else {
      const char* env = kind == "postgresql" ? "VX_TEST_PG" : "VX_TEST_MARIADB";
      where = service_address(env);
      if (where.empty()) {
        if (running_in_ci()) FAIL() << env << " is not set: start the servers with scripts/test-services.sh";
        GTEST_SKIP() << "MISSING SERVICE " << env << ": run the tests through scripts/test.sh";
      }
    }
    // A table of this process only: the servers are shared.
    table = "tc" + std::to_string(::getpid()) + "_people";
    ASSERT_TRUE(script({"create", kind, where, table})) << "creating " << table;
  }
  void TearDown() override {
    if (!table.empty()) (void)script({"drop", kind, where, table});
  }

  // A run, on the started server, of the CSV people into the target table.
  fs::path start_migration() {
    const fs::path csv = server.home() / "csv";
    std::string text = "id,name,city\n";
    for (int i = 1; i <= kRows; ++i) {
      text += std::to_string(i) + ",person " + std::to_string(i) + ",town " + std::to_string(i % 97) + "\n";
    }
    spit(csv / "people.csv", text);
    const auto [source_id, source_table] = save(csv_connection_body(csv, "Source"), "people");
    const auto [target_id, target_table] = save(target_body(kind, where), table);
    if (source_table.empty() || target_table.empty()) return {};
    OJson step = migrate_records(source_table, target_table,
                                 {{"id", simple_mapping("id")}, {"name", simple_mapping("name")},
                                  {"city", simple_mapping("city")}});
    step["options"] = {{"override_retrieve_size", true}, {"retrieve_size", kChunk},
                       {"override_insert_size", true}, {"insert_size", kChunk}};
    OJson project = new_project("Target changes");
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
    project["procedures"] = main_procedure(OJson::array({step}));
    return save_and_start(project);
  }

  // The report file of `run` once it holds more than `rows` rows (each of
  // more than 40 bytes): the run has written that far. Empty when it does
  // not come.
  static fs::path report_beyond(const fs::path& run, int rows) {
    fs::path report;
    const bool there = eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(run, ec)) {
        if (e.path().extension() == ".csv" && fs::file_size(e.path(), ec) > static_cast<std::uintmax_t>(rows) * 40) {
          report = e.path();
          return true;
        }
      }
      return false;
    }, 60s, 2ms);
    return there ? report : fs::path();
  }

  // A run started on the started server, its report file, and its worker,
  // stopped once the run has written its first chunk (0 when it is not).
  struct StoppedRun {
    fs::path run, report;
    pid_t worker = 0;
  };
  StoppedRun stopped_after_first_chunk() {
    StoppedRun r;
    start();
    r.run = start_migration();
    if (r.run.empty()) return r;
    r.report = report_beyond(r.run, kChunk);
    if (r.report.empty()) return r;
    const std::vector<pid_t> workers = workers_of(r.run);
    if (workers.size() == 1 && ::kill(workers.front(), SIGSTOP) == 0) r.worker = workers.front();
    return r;
  }

  int target_rows() const {
    const auto out = script({"count", kind, where, table});
    EXPECT_TRUE(out) << "counting " << table;
    return out ? std::stoi(*out) : -1;
  }

  // The report file's CREATED rows and its ERROR rows' messages.
  static std::vector<std::string> failed_messages(const fs::path& report, int* created) {
    const auto out = script({"report", report.string()});
    EXPECT_TRUE(out) << "reading " << report;
    std::vector<std::string> failed;
    if (!out) return failed;
    const OJson read = OJson::parse(*out);
    *created = read["created"].get<int>();
    for (const auto& m : read["failed"]) failed.push_back(m.get<std::string>());
    return failed;
  }
};

// A record's message names what the server said, not the statement sent.
void expect_no_statement(const std::string& message) {
  EXPECT_FALSE(message.empty());
  // MariaDB names the clause where it met a column ("in 'INSERT INTO'"),
  // never the statement's column list or its values.
  for (const char* part : {"INSERT INTO \"", "INSERT INTO `", "VALUES (", "FROM STDIN", "LOAD DATA"}) {
    EXPECT_EQ(message.find(part), std::string::npos) << part << " in " << message.substr(0, 600);
  }
  EXPECT_EQ(message.find("[SQL:"), std::string::npos) << message.substr(0, 600);
  EXPECT_EQ(message.find("[parameters:"), std::string::npos) << message.substr(0, 600);
  EXPECT_EQ(message.find("?, ?"), std::string::npos) << message.substr(0, 600);
  EXPECT_EQ(message.find("$1"), std::string::npos) << message.substr(0, 600);
  EXPECT_LT(message.size(), 400u) << message.substr(0, 600);
}

using ColumnDroppedMidRun = TargetChangesMidRun;

TEST_P(ColumnDroppedMidRun, FailsEachLaterChunkWholeNamingTheColumn) {
  const StoppedRun stopped = stopped_after_first_chunk();
  const fs::path& run = stopped.run;
  const pid_t worker = stopped.worker;
  ASSERT_NE(worker, 0) << (run.empty() ? "no run" : load(run).text.substr(0, 3000));
  const std::string drop = "ALTER TABLE " + table + " DROP COLUMN city";
  if (kind == "sqlite") {
    // No change waits in line for an SQLite file: it is made while the
    // worker, stopped, holds no lock of the file, and its next chunk is the
    // first to meet it.
    bool changed = false;
    for (int tries = 0; tries < 3000 && !changed; ++tries) {
      changed = script({"change", kind, where, drop, "now"}).has_value();
      if (changed) break;
      ::kill(worker, SIGCONT);
      std::this_thread::sleep_for(1ms);
      ::kill(worker, SIGSTOP);
    }
    ::kill(worker, SIGCONT);
    ASSERT_TRUE(changed) << "dropping the column";
  } else {
    // The change waits for the run's open transaction, if the worker was
    // stopped inside one, and lands before the run's next chunk: the server
    // lets no later statement of the table pass a change waiting for it.
    std::optional<std::string> changed;
    std::atomic<bool> done{false};
    std::thread change([&] {
      changed = script({"change", kind, where, drop});
      done = true;
    });
    const bool queued = eventually([&] {
      const auto waits = script({"waiting", kind, where, table});
      return done.load() || (waits && waits->starts_with("1"));
    }, 30s, 20ms);
    ::kill(worker, SIGCONT);
    change.join();
    ASSERT_TRUE(queued);
    ASSERT_TRUE(changed) << "dropping the column";
  }
  const std::string status = final_status(run, 180s);
  const std::string log = slurp(run / "execution.log");
  const std::string log_end = log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  ASSERT_FALSE(status.empty()) << log_end;

  int created = 0;
  const std::vector<std::string> failed = failed_messages(stopped.report, &created);
  ASSERT_FALSE(failed.empty()) << "the run ended before the change; it is too short for this test\n" << log_end;
  EXPECT_GT(created, 0);
  EXPECT_EQ(created, target_rows());
  // Whole chunks fail: the records written before the change and none after.
  EXPECT_EQ(created % kChunk, 0) << created;
  EXPECT_EQ(static_cast<int>(failed.size()) + created, kRows);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    SCOPED_TRACE("failed record " + std::to_string(i));
    EXPECT_NE(failed[i].find("city"), std::string::npos) << failed[i].substr(0, 600);
    expect_no_statement(failed[i]);
    if (HasFailure()) break;
  }
  // Each failed chunk is tried as a whole, not record by record: the log
  // tells of it in a few lines, not in one line per try.
  const std::size_t failed_chunks = (failed.size() + kChunk - 1) / kChunk;
  EXPECT_LE(lines_with(log, "city"), 4 * failed_chunks + 4) << log_end;
  EXPECT_LT(log.size(), 2u * 1024 * 1024) << log_end;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ColumnDroppedMidRun, ::testing::Values("postgresql", "mariadb", "sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

using SessionEndedMidRun = TargetChangesMidRun;

TEST_P(SessionEndedMidRun, FailsTheChunksRecordsWithTheServersMessage) {
  const StoppedRun stopped = stopped_after_first_chunk();
  const fs::path& run = stopped.run;
  const pid_t worker = stopped.worker;
  ASSERT_NE(worker, 0) << (run.empty() ? "no run" : load(run).text.substr(0, 3000));
  const auto ended = script({"end", kind, where, std::to_string(worker)});
  ::kill(worker, SIGCONT);
  ASSERT_TRUE(ended);
  ASSERT_GT(std::stoi(*ended), 0) << "no session of the worker was found";
  const std::string status = final_status(run, 180s);
  const std::string log = slurp(run / "execution.log");
  const std::string log_end = log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  EXPECT_EQ(status, "FAILED") << log_end;

  int created = 0;
  const std::vector<std::string> failed = failed_messages(stopped.report, &created);
  ASSERT_FALSE(failed.empty()) << "the run ended before the change; it is too short for this test\n" << log_end;
  EXPECT_EQ(created, target_rows());
  // What the server or its client library says of a session it ended.
  const std::vector<std::string> said =
      kind == "postgresql"
          ? std::vector<std::string>{"terminating connection due to administrator command",
                                     "server closed the connection unexpectedly", "no connection to the server"}
          : std::vector<std::string>{"Server has gone away", "Lost connection to server", "Connection was killed"};
  for (std::size_t i = 0; i < failed.size(); ++i) {
    SCOPED_TRACE("failed record " + std::to_string(i));
    expect_no_statement(failed[i]);
    EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                            [&](const std::string& s) { return failed[i].find(s) != std::string::npos; }))
        << failed[i];
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SessionEndedMidRun, ::testing::Values("postgresql", "mariadb"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace vx::test
