// A migration from a PostgreSQL table into a SQLite file whose source
// session the server ends while the run reads it. The step fails saying
// why, and the run's error names the step and says the same: closing the
// connections after it, which finds that session gone too, is not why the
// run failed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/sqlite_migrations.hpp"
#include "api/worker_processes.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

class LostSourceSession : public SqliteMigrations {};

TEST_F(LostSourceSession, TheRunsErrorIsTheStepsWhenItsSourceSessionIsEnded) {
  constexpr int kRows = 60000;
  const std::string pg = service_address("VX_TEST_PG");
  ASSERT_FALSE(pg.empty()) << "VX_TEST_PG is not set: start the test services";
  const std::string table = "lost_people_" + std::to_string(::getpid());
  ASSERT_TRUE(psql_output(pg, "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                           " (id integer PRIMARY KEY, name text); INSERT INTO " + table +
                           " SELECT g, 'person ' || g FROM generate_series(1, " + std::to_string(kRows) + ") g"));
  struct Drop {
    std::string pg, table;
    ~Drop() { (void)psql_output(pg, "DROP TABLE IF EXISTS " + table); }
  } drop{pg, table};

  start();
  const fs::path target = server.home() / "lost.sqlite";
  ASSERT_EQ(std::system(("python3 -c \"import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("
                         "'create table people (id integer primary key, name text)')\" " +
                         shell_quoted(target.string()))
                            .c_str()),
            0);
  const auto [source_id, source_table] = save(postgresql_connection_body("Source", pg), table);
  ASSERT_FALSE(source_table.empty());
  const auto [target_id, target_table] = save(target_body("sqlite", target.string()), "people");
  ASSERT_FALSE(target_table.empty());
  OJson step = migrate_records(source_table, target_table, {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}});
  step["options"] = {{"override_retrieve_size", true}, {"retrieve_size", 1000},
                     {"override_insert_size", true}, {"insert_size", 1000}};
  OJson project = new_project("Lost source");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({step}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_FALSE(report_beyond(run, 2000).empty()) << load(run).text.substr(0, 3000);

  // The worker held still while its source's sessions are ended, so the
  // read is sure to be going on when they go.
  const std::vector<pid_t> workers = workers_of(run);
  ASSERT_EQ(workers.size(), 1u);
  struct Waker {
    pid_t pid;
    ~Waker() { ::kill(pid, SIGCONT); }
  } waker{workers[0]};
  ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
  // Every session the worker holds with the source's server goes: the one
  // reading the table, and the one the connection closes with a commit.
  const auto ended = python_output(fs::path(VX_FIXTURES_DIR) / "target_changes" / "target.py",
                                   {"end", "postgresql", pg, std::to_string(workers[0])});
  ASSERT_TRUE(ended);
  EXPECT_GE(std::stoi(*ended), 2) << "the worker held fewer sessions than a read and its connection";
  ASSERT_EQ(::kill(workers[0], SIGCONT), 0);

  EXPECT_EQ(final_status(run), "FAILED");
  const OJson record = load(run).json();
  const std::string log = slurp(run / "execution.log");
  const OJson& step_error = record["step_executions"][0]["error_message"];
  ASSERT_TRUE(step_error.is_string()) << record.dump(2).substr(0, 4000);
  EXPECT_TRUE(step_error.get<std::string>().starts_with("Error migrating records: ")) << step_error;
  // The run's error names the step and gives its error, not another
  // reason, such as the commit that closing the lost connection found
  // failing.
  EXPECT_EQ(record["error_message"], "Execution stopped due to error in step 'Copy': " + step_error.get<std::string>())
      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

}  // namespace
}  // namespace vx::test
