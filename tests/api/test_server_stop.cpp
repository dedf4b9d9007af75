// A server stopped while a migration into a SQLite file runs. Stopped by
// SIGINT or SIGTERM, it asks its workers to stop at the end of their chunk
// and waits for them, so the run's report and its target agree, and the
// stop is in the run's log. Killed alone, its worker ends the chunk and the
// run itself; a stop that comes while a chunk is being written waits for
// that chunk's end. Killed with its worker, the run found
// unfinished at the next start says that up to one chunk beyond its report
// may be in the target, naming the chunk's size. Killed while its worker
// waits on a PostgreSQL target, the next server starts no run beside that
// worker until it has ended.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/sqlite_migrations.hpp"
#include "api/worker_processes.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

class ServerStop : public SqliteMigrations {
 protected:
  // Far more than a run reaches before its stop on any machine: a fast one
  // migrates 60,000 rows within the moments the stops are drawn from.
  static constexpr int kRows = 240000;

  // Rows for the report to pass before a stop, drawn anew for each trial
  // so the stop comes while a chunk is read, written, committed or told.
  static int rows_drawn(std::mt19937& draw) { return std::uniform_int_distribution<int>(2000, 30000)(draw); }

  // The stored record of `run`.
  static OJson stored(const fs::path& run) { return OJson::parse(slurp(run / "execution.json"), nullptr, false); }

  // The report file the record of `run` names.
  static fs::path report_of(const OJson& record, const fs::path& run) {
    const OJson& report = record["step_executions"][0]["report"];
    return report.is_object() && report["filename"].is_string() ? run / report["filename"].get<std::string>()
                                                                : fs::path();
  }
};

struct Trial {
  int signal;
  const char* name;
};

// Each stop comes at a moment drawn anew (a count of rows the report has
// passed): a chunk may be being read, written, committed or told in the
// report.
TEST_F(ServerStop, AStoppedServerLetsItsRunsEndTheirChunkSoReportAndTargetAgree) {
  const std::vector<Trial> trials = {{SIGINT, "SIGINT"},  {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},
                                     {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},  {SIGTERM, "SIGTERM"}};
  std::mt19937 draw(std::random_device{}());
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const Trial& trial = trials[i];
    const int rows_before = rows_drawn(draw);
    SCOPED_TRACE(std::string(trial.name) + ", trial " + std::to_string(i) + ", after " +
                 std::to_string(rows_before) + " rows");
    start();
    const auto migration = start_migration(kRows, "stopped_" + std::to_string(i));
    ASSERT_FALSE(migration.run.empty());
    ASSERT_FALSE(report_beyond(migration.run, rows_before).empty()) << load(migration.run).text.substr(0, 3000);
    server.signal(trial.signal);
    const auto exit_status = server.wait_exit(60s);
    ASSERT_TRUE(exit_status) << server.console().substr(0, 8000);
    EXPECT_EQ(*exit_status, 0);
    EXPECT_TRUE(workers_of(migration.run).empty());

    const OJson record = stored(migration.run);
    ASSERT_TRUE(record.is_object()) << slurp(migration.run / "execution.json");
    ASSERT_NE(record["status"], "COMPLETED") << "the run ended before the stop; it is too short for this test";
    EXPECT_EQ(record["status"], "CANCELLED") << record.dump(2).substr(0, 4000);
    EXPECT_EQ(record["error_message"], "Application was closed during execution") << record.dump(2).substr(0, 4000);
    const fs::path report = report_of(record, migration.run);
    ASSERT_FALSE(report.empty()) << record.dump(2).substr(0, 4000);
    const OJson rows = python_reading("report", report);
    const OJson in_target = python_reading("target", migration.target);
    ASSERT_TRUE(rows.is_object() && in_target.is_number());
    const std::string log = slurp(migration.run / "execution.log");
    const std::string log_end = log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    EXPECT_EQ(in_target.get<int>(), rows["created"].get<int>()) << "report " << rows.dump() << "\n" << log_end;
    EXPECT_TRUE(rows["whole"].get<bool>()) << rows.dump();
    EXPECT_EQ(record["step_executions"][0]["report"]["created"], rows["created"]) << record.dump(2).substr(0, 4000);
    EXPECT_EQ(lines_with(log, "Application was closed during execution"), 1u) << log_end;
  }
}

// The server killed alone: its worker, told by the kernel that its
// application is gone, ends the chunk it writes and its run itself.
TEST_F(ServerStop, AWorkerWhoseServerIsKilledEndsItsChunkAndItsRun) {
  start();
  const auto migration = start_migration(kRows, "orphaned");
  ASSERT_FALSE(migration.run.empty());
  ASSERT_FALSE(report_beyond(migration.run, 2000).empty()) << load(migration.run).text.substr(0, 3000);
  ASSERT_EQ(workers_of(migration.run).size(), 1u);
  server.signal(SIGKILL);
  ASSERT_TRUE(server.wait_exit(60s));
  ASSERT_TRUE(eventually([&] { return workers_of(migration.run).empty(); }, 60s, 50ms));

  const OJson record = stored(migration.run);
  ASSERT_TRUE(record.is_object()) << slurp(migration.run / "execution.json");
  ASSERT_NE(record["status"], "COMPLETED") << "the run ended before the kill; it is too short for this test";
  EXPECT_EQ(record["status"], "CANCELLED") << record.dump(2).substr(0, 4000);
  EXPECT_TRUE(record["end_time"].is_string()) << record.dump(2).substr(0, 4000);
  const fs::path report = report_of(record, migration.run);
  ASSERT_FALSE(report.empty()) << record.dump(2).substr(0, 4000);
  const OJson rows = python_reading("report", report);
  const OJson in_target = python_reading("target", migration.target);
  ASSERT_TRUE(rows.is_object() && in_target.is_number());
  EXPECT_EQ(in_target.get<int>(), rows["created"].get<int>()) << "report " << rows.dump();
  EXPECT_TRUE(rows["whole"].get<bool>()) << rows.dump();
  const std::string log = slurp(migration.run / "execution.log");
  EXPECT_GE(lines_with(log, "because the application was closed"), 1u)
      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

// A table of people (id and name) on the PostgreSQL server `address`, made
// anew for a test and dropped at its end.
struct PeopleTable {
  PeopleTable(std::string server, std::string table)
      : address(std::move(server)),
        name(std::move(table)),
        made(psql_output(address, "DROP TABLE IF EXISTS " + name + "; CREATE TABLE " + name +
                                      " (id integer PRIMARY KEY, name text)")
                 .has_value()) {}
  ~PeopleTable() { (void)psql_output(address, "DROP TABLE IF EXISTS " + name); }
  PeopleTable(const PeopleTable&) = delete;
  PeopleTable& operator=(const PeopleTable&) = delete;

  const std::string address;
  const std::string name;
  const bool made;
};

// A session of the test's own holding a PostgreSQL table locked against
// every other session until it is let go (at the latest when it ends).
class TableLock {
 public:
  TableLock(const std::string& address, const std::string& table)
      : pipe_(::popen(("psql -X -q -v ON_ERROR_STOP=1 " + shell_quoted(address) + " >/dev/null 2>&1").c_str(), "w")) {
    if (pipe_ == nullptr) return;
    (void)std::fputs(("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE;\n").c_str(), pipe_);
    (void)std::fflush(pipe_);
  }
  ~TableLock() { release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  [[nodiscard]] bool open() const { return pipe_ != nullptr; }
  void release() {
    if (pipe_ == nullptr) return;
    (void)std::fputs("COMMIT;\n", pipe_);
    (void)::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  FILE* pipe_;
};

// The worker told to stop (SIGTERM, as its closing application tells it)
// while it writes a chunk of 1,000 records into PostgreSQL, in writes of
// 100 (the database chunk size): the target's table is held locked from
// another session, so the worker's first write of the chunk waits there,
// and is let go once the worker has taken the signal.
// The chunk then goes on whole before the run stops: every row the target
// holds has its CREATED row in the report, the report holds no row of
// another status, the step's counter is the same, and the chunk being
// written when the stop came is in the target.
TEST_F(ServerStop, AStopWhileAChunkIsWrittenWaitsForTheChunksEnd) {
  const std::string pg = service_address("VX_TEST_PG");
  ASSERT_FALSE(pg.empty()) << "VX_TEST_PG is not set: start the test services";
  const PeopleTable people(pg, "stopped_mid_chunk_" + std::to_string(::getpid()));
  ASSERT_TRUE(people.made);
  const std::string& table = people.name;

  spit(server.data_root() / "config" / "preferences.json", R"({"database_chunk_size": 100})");
  start();
  const auto [target_id, target_table] = save(postgresql_connection_body("Target mid chunk", pg), table);
  ASSERT_FALSE(target_table.empty());
  const fs::path run = start_migration_into(kRows, "mid_chunk", target_id, target_table);
  ASSERT_FALSE(run.empty());
  const fs::path report = report_beyond(run, 2000);
  ASSERT_FALSE(report.empty()) << load(run).text.substr(0, 3000);
  const std::vector<pid_t> workers = workers_of(run);
  ASSERT_EQ(workers.size(), 1u);

  TableLock lock(pg, table);
  ASSERT_TRUE(lock.open());
  // Another session waits for the table while the test's holds it: the
  // worker's write of its next chunk.
  const std::string waiting =
      "SELECT count(*) FROM pg_locks w WHERE NOT w.granted AND w.relation = '" + table +
      "'::regclass AND EXISTS (SELECT 1 FROM pg_locks h WHERE h.granted AND h.mode = 'AccessExclusiveLock' "
      "AND h.relation = w.relation)";
  ASSERT_TRUE(eventually([&] { return psql_output(pg, waiting).value_or("") == "1\n"; }, 60s, 20ms))
      << load(run).text.substr(0, 3000);
  ASSERT_NE(stored(run)["status"], "COMPLETED") << "the run ended before the stop; it is too short for this test";
  const int reported_before = python_reading("report", report)["rows"].get<int>();
  ASSERT_EQ(::kill(workers[0], SIGTERM), 0);
  const std::string taken = "Received signal " + std::to_string(SIGTERM) + ", stopping the execution...";
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> lines = server.log();
    return std::find(lines.begin(), lines.end(), taken) != lines.end();
  }, 60s, 20ms)) << "the worker did not take the signal";
  lock.release();
  ASSERT_TRUE(eventually([&] { return workers_of(run).empty(); }, 60s, 50ms));

  const OJson record = stored(run);
  ASSERT_TRUE(record.is_object()) << slurp(run / "execution.json");
  EXPECT_EQ(record["status"], "CANCELLED") << record.dump(2).substr(0, 4000);
  ASSERT_EQ(report_of(record, run), report) << record.dump(2).substr(0, 4000);
  const OJson rows = python_reading("report", report);
  const auto counted = psql_output(pg, "SELECT count(*) FROM " + table);
  ASSERT_TRUE(rows.is_object() && counted);
  const int in_target = std::stoi(*counted);
  const std::string log = slurp(run / "execution.log");
  const std::string log_end = log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  EXPECT_EQ(rows["rows"], rows["created"]) << "report " << rows.dump() << "\n" << log_end;
  EXPECT_EQ(in_target, rows["created"].get<int>()) << "report " << rows.dump() << "\n" << log_end;
  EXPECT_EQ(record["step_executions"][0]["report"]["created"], rows["created"]) << record.dump(2).substr(0, 4000);
  EXPECT_GT(in_target, reported_before) << "the chunk being written when the stop came is not in the target";
  EXPECT_EQ(in_target % 1000, 0) << in_target;
  EXPECT_EQ(lines_with(log, "Execution stopped after chunk completed because the application was closed."), 1u)
      << log_end;
}

// The server and its worker killed: nothing could tell the report of the
// chunk being committed then.
TEST_F(ServerStop, AKilledServersRunSaysUpToOneChunkBeyondItsReportMayBeInTheTarget) {
  start();
  const auto migration = start_migration(kRows, "killed");
  ASSERT_FALSE(migration.run.empty());
  // Its record may not name the file yet: the worker saves it now and then.
  const fs::path report = report_beyond(migration.run, 2000);
  ASSERT_FALSE(report.empty()) << load(migration.run).text.substr(0, 3000);
  const std::vector<pid_t> workers = workers_of(migration.run);
  ASSERT_EQ(workers.size(), 1u);
  ::kill(workers[0], SIGKILL);
  server.signal(SIGKILL);
  ASSERT_TRUE(server.wait_exit(60s));
  ASSERT_TRUE(eventually([&] { return workers_of(migration.run).empty(); }, 60s, 50ms));
  ASSERT_NE(stored(migration.run)["status"], "COMPLETED") << "the run ended before the kill";

  start();
  const HttpAnswer loaded = load(migration.run);
  ASSERT_EQ(loaded.status, 200) << loaded.text;
  const OJson record = loaded.json();
  EXPECT_EQ(record["status"], "FAILED") << record.dump(2).substr(0, 4000);
  ASSERT_TRUE(record["error_message"].is_string()) << record.dump(2).substr(0, 4000);
  const OJson rows = python_reading("report", report);
  const OJson in_target = python_reading("target", migration.target);
  ASSERT_TRUE(rows.is_object() && in_target.is_number());
  const int beyond = in_target.get<int>() - rows["created"].get<int>();
  EXPECT_GE(beyond, 0) << rows.dump();
  EXPECT_LE(beyond, 1000) << rows.dump();
  EXPECT_EQ(record["error_message"],
            "Application stopped during execution; the run's report holds " + std::to_string(rows["rows"].get<int>()) +
                " records, and up to one chunk of 1000 records beyond them may be in the target.")
      << record.dump(2).substr(0, 4000);
}

// The worker alone ended at once by a signal, its server running: nothing
// told the report of the chunk it may have committed then, and its run says
// so, naming the records its report holds and the chunk's size.
TEST_F(ServerStop, AWorkerEndedAloneBySignalSaysUpToOneChunkBeyondItsReportMayBeInTheTarget) {
  struct Ending {
    int signal;
    const char* description;  // as strsignal(3) and python3's signal.strsignal give it
    int rows_before = 2000;   // over 1: a count drawn anew; 1: the report's first chunk
  };
  const std::vector<Ending> endings = {
      {SIGKILL, "Killed"},    {SIGHUP, "Hangup"},     {SIGKILL, "Killed"},    {SIGKILL, "Killed", 1},
      {SIGHUP, "Hangup", 1}, {SIGKILL, "Killed", 1}, {SIGHUP, "Hangup", 1}};
  std::mt19937 draw(std::random_device{}());
  start();
  for (std::size_t i = 0; i < endings.size(); ++i) {
    const Ending& ending = endings[i];
    const int rows_before = ending.rows_before > 1 ? rows_drawn(draw) : ending.rows_before;
    SCOPED_TRACE(std::string(ending.description) + ", trial " + std::to_string(i) + ", after " +
                 std::to_string(rows_before) + " rows");
    const auto migration = start_migration(kRows, "ended_" + std::to_string(i));
    ASSERT_FALSE(migration.run.empty());
    const fs::path report = report_beyond(migration.run, rows_before);
    ASSERT_FALSE(report.empty()) << load(migration.run).text.substr(0, 3000);
    const std::vector<pid_t> workers = workers_of(migration.run);
    ASSERT_EQ(workers.size(), 1u);
    ::kill(workers[0], ending.signal);
    ASSERT_TRUE(eventually([&] { return workers_of(migration.run).empty(); }, 60s, 50ms));
    ASSERT_TRUE(eventually([&] {
      const OJson record = stored(migration.run);
      return record.is_object() && record["status"] != "RUNNING";
    }, 60s, 50ms)) << slurp(migration.run / "execution.json").substr(0, 4000);
    ASSERT_NE(stored(migration.run)["status"], "COMPLETED") << "the run ended before the signal; it is too short";

    const OJson record = load(migration.run).json();
    const OJson rows = python_reading("report", report);
    const OJson in_target = python_reading("target", migration.target);
    ASSERT_TRUE(rows.is_object() && in_target.is_number());
    const int whole_rows = rows["rows"].get<int>() - (rows["whole"].get<bool>() ? 0 : 1);
    const int beyond = in_target.get<int>() - whole_rows;
    EXPECT_GE(beyond, 0) << rows.dump();
    EXPECT_LE(beyond, 1000) << rows.dump();
    const std::string message = "The execution worker ended before the run finished (signal " +
                                std::to_string(ending.signal) + " (" + ending.description +
                                ")); the run's report holds " + std::to_string(whole_rows) +
                                " records, and up to one chunk of 1000 records beyond them may be in the target.";
    EXPECT_EQ(record["error_message"], message) << record.dump(2).substr(0, 4000);
    const std::string log = slurp(migration.run / "execution.log");
    EXPECT_EQ(lines_with(log, message), 1u) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
}

// The server killed while its worker waits on a target that does not
// answer (its PostgreSQL backends stopped): the worker outlives it, holding
// its run folder, and goes on writing into the target once that answers. A
// new server on the data folder starts no run of that project beside it,
// and none of another project while one run at a time is the rule, naming
// the run; once the worker has ended, the project runs again.
TEST_F(ServerStop, ARunWhoseWorkerOutlivedAKilledServerKeepsANewRunFromStartingBesideIt) {
  const std::string pg = service_address("VX_TEST_PG");
  ASSERT_FALSE(pg.empty()) << "VX_TEST_PG is not set: start the test services";
  const PeopleTable people(pg, "outlived_people_" + std::to_string(::getpid()));
  ASSERT_TRUE(people.made);
  const std::string& table = people.name;

  start();
  const auto [target_id, target_table] = save(postgresql_connection_body("Target outlived", pg), table);
  ASSERT_FALSE(target_table.empty());
  const fs::path run = start_migration_into(kRows, "outlived", target_id, target_table);
  ASSERT_FALSE(run.empty());
  ASSERT_FALSE(report_beyond(run, 2000).empty()) << load(run).text.substr(0, 3000);
  const std::string project_id = OJson::parse(slurp(run / "project.json"))["id"];
  OJson beside = new_project("Beside");
  beside["procedures"] = main_procedure(OJson::array());
  ASSERT_EQ(post_json("/api/projects/save", beside).status, 200);

  // Never left stopped, whatever the test's end.
  struct Waker {
    std::vector<pid_t> pids;
    void wake() {
      for (const pid_t pid : pids) ::kill(pid, SIGCONT);
      pids.clear();
    }
    ~Waker() { wake(); }
  } worker, waker;
  // The worker held still while the sessions that write the target are
  // found and stopped, so its write is sure to be going on then.
  worker.pids = workers_of(run);
  ASSERT_EQ(worker.pids.size(), 1u);
  // Stopped between two statements, the session may show its commit last
  // rather than a write naming the table: the worker then goes on a
  // moment and is stopped again.
  for (int attempt = 0; attempt < 100 && waker.pids.empty(); ++attempt) {
    if (attempt > 0) {
      ASSERT_EQ(::kill(worker.pids[0], SIGCONT), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(worker.pids[0], SIGSTOP), 0);
    ASSERT_NE(stored(run)["status"], "COMPLETED") << "the run ended before the stop; it is too short for this test";
    const auto backends = psql_output(pg, "SELECT pid FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query "
                                          "LIKE '%" + table + "%'");
    ASSERT_TRUE(backends);
    std::istringstream lines(*backends);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      waker.pids.push_back(static_cast<pid_t>(std::stol(line)));
      ASSERT_EQ(::kill(waker.pids.back(), SIGSTOP), 0) << line;
    }
  }
  ASSERT_FALSE(waker.pids.empty()) << "no session writes " << table;
  worker.wake();
  server.signal(SIGKILL);
  ASSERT_TRUE(server.wait_exit(60s));
  ASSERT_EQ(workers_of(run).size(), 1u);
  ASSERT_TRUE(worker_holds(run));

  const std::string refusal = "Error executing procedure: An execution is already in progress: the run '" +
                              run.filename().string() + "' of project 'Migration outlived' is still stopping";
  struct Rule {
    bool multi_execute;
    std::string project_id;
    bool refused;
  };
  const std::vector<Rule> rules = {{false, project_id, true}, {false, beside["id"], true},
                                   {true, project_id, true},  {true, beside["id"], false}};
  for (const Rule& rule : rules) {
    SCOPED_TRACE(std::string(rule.multi_execute ? "runs side by side" : "one run at a time") + ", project " +
                 rule.project_id);
    start(rule.multi_execute);
    const HttpAnswer again = execute(rule.project_id);
    if (rule.refused) {
      EXPECT_EQ(again.status, 400) << again.text;
      if (again.status == 400) {
        EXPECT_EQ(again.detail(), refusal);
      }
    } else {
      ASSERT_EQ(again.status, 200) << again.text;
      EXPECT_EQ(final_status(again.json()["execution_path"].get<std::string>()), "COMPLETED");
    }
    server.signal(SIGTERM);
    ASSERT_TRUE(server.wait_exit(60s)) << server.console().substr(0, 8000);
    fs::remove(server.data_root() / "config" / "preferences.json");
  }
  std::size_t runs = 0;
  for (const auto& e : fs::directory_iterator(run.parent_path())) runs += e.is_directory() ? 1 : 0;
  EXPECT_EQ(runs, 1u) << "a run of the project was started beside the one still stopping";

  // The target answering again, the worker ends its chunk and its run, and
  // lets the folder go.
  waker.wake();
  ASSERT_TRUE(eventually([&] { return workers_of(run).empty(); }, 60s, 50ms));
  // An exiting process leaves the process list (its command line goes with
  // its memory) a moment before the kernel closes its files and lock.
  EXPECT_TRUE(eventually([&] { return !worker_holds(run); }, 10s, 20ms));
  EXPECT_EQ(stored(run)["status"], "CANCELLED") << stored(run).dump(2).substr(0, 4000);
  // The next run writes the same rows.
  ASSERT_TRUE(psql_output(pg, "TRUNCATE " + table));
  start();
  const HttpAnswer after = execute(project_id);
  ASSERT_EQ(after.status, 200) << after.text;
  EXPECT_EQ(final_status(after.json()["execution_path"].get<std::string>()), "COMPLETED");
}

}  // namespace
}  // namespace vx::test
