// A run from RUNNING to its final status: folder, log lines, final status,
// cancellation through the cancel flag, and the setup of REST connections.
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/csv/table.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/projects/connection_probe.hpp"
#include "backend/projects/connection_setup.hpp"
#include "backend/projects/run_support.hpp"
#include "settings/settings.hpp"
#include "support/services.hpp"

namespace vx::projects {
namespace {

namespace fs = std::filesystem;
using test::Journal;
using test::ProbeConnection;
using test::ProbeStep;
using test::RunProject;
using Lines = std::vector<std::string>;

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool any_starts(const Lines& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

using Action = std::function<ValueMap(ProbeStep&, Execution&, const ConnectionThreads*)>;

ValueMap nothing(ProbeStep&, Execution&, const ConnectionThreads*) { return {}; }

// Runs a two-step procedure once for each way to end, and compares the status in memory, the log
// and the saved record. The first step brings about most of the endings, so the second shows
// whether the run went on.
TEST(RunLifecycle, FinalStatusOfEachEnding) {
  // `error` is the run's own message, which stays empty for cancelled and completed runs.
  struct Case {
    const char* name;
    Action first;
    Action second;
    ExecutionStatus status;
    std::optional<std::string> error;
    const char* extra_line;  // a line the log must hold; nullptr: none
    // The status each step's saved record gives it; a SKIPPED one has
    // `skipped` true, the others none.
    std::array<const char*, 2> steps;
  };
  const std::vector<Case> cases = {
      {"clean", nothing, nothing, ExecutionStatus::COMPLETED, std::nullopt,
       "Execution completed with status 'COMPLETED'.", {"COMPLETED", "COMPLETED"}},
      {"recorded failure",
       [](ProbeStep& s, Execution& e, const ConnectionThreads*) {
         // The step returns normally and only records an error. That alone must stop the run, with
         // "stopped due to error" in place of the "terminated due to uncaught error" of a thrown
         // one.
         s.step_execution(e)->set_error_message("bad rows");
         return ValueMap{};
       },
       nothing, ExecutionStatus::FAILED, "Execution stopped due to error in step 'First': bad rows",
       "Stopping execution due to error in step 'First'.", {"FAILED", "SKIPPED"}},
      {"raised failure",
       [](ProbeStep&, Execution&, const ConnectionThreads*) -> ValueMap { throw RuntimeError("boom"); }, nothing,
       ExecutionStatus::FAILED, "Execution terminated due to uncaught error in step 'First': boom", nullptr,
       {"FAILED", "SKIPPED"}},
      {"stop between steps",
       [](ProbeStep&, Execution& e, const ConnectionThreads*) {
         // The stop is set within this process, so it is known before the step returns, and the
         // step itself ends up CANCELLED although it finished.
         e.stop();  // the step finishes its work and returns
         return ValueMap{};
       },
       nothing, ExecutionStatus::CANCELLED, std::nullopt, "Execution stopped - skipping step 'Second'.",
       {"CANCELLED", "SKIPPED"}},
      {"cancel sent as a step ends",
       [](ProbeStep&, Execution& e, const ConnectionThreads*) {
         // As the server's cancel does it, from another process: the flag
         // file alone. The poller looked for it as the run started and
         // looks again a second later; the next step starts before that.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         // Only the file is written, so the record has no stop flag when this step ends. The step
         // therefore counts as COMPLETED, and the second is skipped only if the run looks for the
         // file itself between steps.
         execution_engine::request_cancel(*e.execution_path(), std::nullopt);
         return ValueMap{};
       },
       nothing, ExecutionStatus::CANCELLED, std::nullopt, "Execution stopped - skipping step 'Second'.",
       {"COMPLETED", "SKIPPED"}},
      {"stop raised inside a step",
       [](ProbeStep&, Execution& e, const ConnectionThreads*) -> ValueMap {
         e.stop();
         // Throws, so the return below is not reached. The run must treat this exception as a
         // cancellation and not as a failed step, which is why no error message is expected.
         e.stop_check();
         return {};
       },
       nothing, ExecutionStatus::CANCELLED, std::nullopt, "Execution cancelled by user.", {"CANCELLED", "SKIPPED"}},
      {"stop once all work is done", nothing,
       [](ProbeStep& s, Execution& e, const ConnectionThreads*) {
         // Full progress in the last step is what sets this case apart: no work is left to cancel,
         // so the late stop does not turn the result into CANCELLED.
         s.step_execution(e)->set_progress(std::int64_t{100});
         e.stop();
         return ValueMap{};
       },
       ExecutionStatus::COMPLETED, std::nullopt,
       "Cancellation requested but all work completed successfully - marking as COMPLETED", {"COMPLETED", "COMPLETED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh project for each case keeps steps, folders and logs of one ending out of the next.
    RunProject p;
    p.add_probe("First")->action = c.first;
    p.add_probe("Second")->action = c.second;
    auto run = p.run();
    run->execute();
    EXPECT_EQ(run->status(), c.status);
    EXPECT_EQ(run->error_message(), c.error);
    ASSERT_TRUE(run->end_time());
    const Lines log = RunProject::messages(*run);
    if (c.extra_line != nullptr) {
      EXPECT_TRUE(contains(log, c.extra_line)) << c.extra_line;
    }
    // Checked in both directions: the line has to be there for completed runs and absent for the
    // others.
    EXPECT_EQ(contains(log, "Execution completed with status 'COMPLETED'."), c.status == ExecutionStatus::COMPLETED);
    EXPECT_TRUE(any_starts(log, "End time: "));
    EXPECT_TRUE(any_starts(log, "Execution time: 0h, 0m, "));
    // The saved record shows the final status, and each step's.
    EXPECT_EQ(Execution::load(run->json_path())->status(), c.status);
    // Parsed as plain JSON in addition to the load above, so the check covers the stored fields
    // themselves.
    const Value saved = json::parse_file(run->json_path());
    const auto& records = saved.as_map().at("step_executions").as_list().items;
    ASSERT_EQ(records.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "First" : "Second");
      const ValueMap& record = records[i].as_map();
      const Value* status = record.find("status");
      // A record without a status compares as null and fails here with a readable message.
      EXPECT_EQ(status ? *status : Value(), Value(c.steps[i]));
      // For a step that was not skipped the field is present but null, not false.
      EXPECT_EQ(record.at("skipped"), std::string_view(c.steps[i]) == "SKIPPED" ? Value(true) : Value());
    }
  }
}

TEST(RunLifecycle, HeaderLinesAndKeptStartTime) {
  RunProject p;
  auto adaptor = test::InMemoryAdaptor::make("Database Adaptor", "Memory");
  adaptors::ADAPTORS.append(adaptor);
  p.project->connections.push_back(ProbeConnection::make(*adaptor, "CRM", 4, std::make_shared<Journal>()));
  p.add_probe("Only");
  p.procedure()->execution_settings->log_level = LogLevel::DEBUG;
  // One hour back, counted in microseconds: 3600 times 1,000,000 is 3.6 billion, more than a
  // 32-bit int can hold, hence the LL.
  const DateTime start = model::utc_from_microseconds(utc_microseconds(model::utc_now()) - 3600LL * 1000000);
  auto run = Execution::create(
      {.project = p.project, .procedure_id = "main", .execution_name = "Timed", .start_time = start});
  run->execute();
  // The adaptor list is shared by the whole process, so the entry is taken out again by its id.
  adaptors::ADAPTORS.remove_if([&](const adaptors::Adaptor& a) { return a.id == adaptor->id; });

  const Lines log = RunProject::messages(*run);
  ASSERT_GE(log.size(), 6u);
  // The header lines are compared by position because their order is part of what is tested.
  EXPECT_EQ(log[0], "Executing procedure 'Main' in project 'P' with VXN version " + get_version() + ".");
  EXPECT_TRUE(log[1].starts_with("Start time: "));
  EXPECT_EQ(log[2], "Project path: " + p.project->path + ".");
  EXPECT_EQ(log[3], "Log level: DEBUG.");
  EXPECT_EQ(log[4], "Step multithreading enabled: False.");
  EXPECT_EQ(log[5], "Connection 'CRM', using the Memory adaptor, with max_threads=4.");
  EXPECT_TRUE(contains(log, "Running finalisation actions..."));
  // Proves that the run kept the start time it was given: measured from the call to execute(), it
  // would read 0h.
  EXPECT_TRUE(any_starts(log, "Execution time: 1h, 0m, "));
  EXPECT_EQ(run->start_time(), start);
  // The procedure's system variable got the start time.
  EXPECT_EQ(p.procedure()->get_variable("CURRENT_EXECUTION_TIMESTAMP")->default_value, Value(start));
}

TEST(RunLifecycle, WarningLevelWritesOnlyErrors) {
  RunProject p;
  p.add_probe("Bad")->action = [](ProbeStep&, Execution&, const ConnectionThreads*) -> ValueMap {
    throw RuntimeError("no luck");
  };
  p.procedure()->execution_settings->log_level = LogLevel::WARNING;
  auto run = p.run();
  run->execute();
  // Compares the whole list, so a single header or closing line that got past the WARNING level
  // would fail the test.
  EXPECT_EQ(RunProject::messages(*run),
            (Lines{"Execution terminated due to uncaught error in step 'Bad': no luck"}));
}

TEST(RunLifecycle, RunFolderThatIsAFileIsRefused) {
  RunProject p;
  p.add_probe("Only");
  auto run = Execution::create({.project = p.project, .procedure_id = "main", .execution_name = "Blocked"});
  // Only the parent is created; the next line then puts a file exactly where the run folder should
  // go.
  fs::create_directories(fs::path(*run->execution_path()).parent_path());
  std::ofstream(*run->execution_path()) << "not a folder";
  try {
    // The error has to leave execute() as an exception, because without a folder there is no place
    // for a log or a saved record.
    run->execute();
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create execution folder: " + *run->execution_path() +
                                         " exists and is not a directory.");
  }
  // The file in the way must survive the refusal, and no logger may have been created for a folder
  // that does not exist.
  EXPECT_TRUE(fs::is_regular_file(*run->execution_path()));
  EXPECT_EQ(run->logger_if_made(), nullptr);
}

TEST(RunLifecycle, CancelFlagLeftBeforeTheStartIsSeen) {
  RunProject p;
  p.add_probe("Waits")->action = [](ProbeStep&, Execution& e, const ConnectionThreads*) -> ValueMap {
    // The poller's first look finds the flag; the step then stops.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The time limit keeps a poller that misses the flag from hanging the test. The step would
    // then return normally and the run would not end as CANCELLED, which the status check reports.
    while (!e.stop_flag() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    e.stop_check();
    return {};
  };
  auto run = p.run();
  // Written before execute(), so the test also shows that starting a run does not clear a flag
  // already in its folder.
  execution_engine::request_cancel(*run->execution_path(), std::nullopt);
  run->execute();
  EXPECT_EQ(run->status(), ExecutionStatus::CANCELLED);
  EXPECT_EQ(run->error_message(), std::nullopt);
}

TEST(RunLifecycle, UnreachableDatabaseFailsTheRunAtValidation) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  // The test server lets its user in without a password on loopback: a
  // database that does not exist is what makes the log-in fail. The
  // password is one of the connection's secrets, so no message may show it.
  const std::string password = "Pw-not-needed-" + std::to_string(::getpid());
  // Keeps everything before the last slash and swaps the database name behind it.
  std::string wrong = address.substr(0, address.rfind('/')) + "/no_such_database";
  const auto at = wrong.find('@');
  // Searches backwards from the `@`, which finds the colon between user and password and not the
  // one before the port.
  const auto colon = wrong.rfind(':', at);
  // Rules out an address without a password, where the search would end at the scheme's colon.
  // With a ten-letter scheme that colon is at 10, and 10 is not above 10 + 2; a one-letter user
  // puts the right colon at 14.
  ASSERT_TRUE(at != std::string::npos && colon != std::string::npos && colon > wrong.find("://") + 2) << address;
  // Replaces just the characters between the colon and the `@`: with these at 14 and 16, that is
  // one character.
  wrong.replace(colon + 1, at - colon - 1, password);

  auto adaptor = std::make_shared<adaptors::database::DatabaseAdaptor>();
  adaptors::ADAPTORS.append(adaptor);
  adaptors::ConnectionParams params;
  params.set(Value("name"), Value("Orders DB"));
  params.set(Value("max_threads"), Value(std::int64_t{2}));
  Value details = Value::map();
  details.as_map().set(Value("connection_string"), Value(wrong));
  params.set(Value("connection_details"), details);
  params.set(Value("db_type"), Value("POSTGRESQL"));
  auto db = adaptor->make_connection(params);

  RunProject p;
  p.project->connections.push_back(db);
  auto step = p.add_probe("Load");
  // The step has to list the connection as one it uses, which ties the database to this run.
  step->heavy.insert(db);
  bool ran = false;
  step->action = [&](ProbeStep&, Execution&, const ConnectionThreads*) {
    ran = true;
    return ValueMap{};
  };
  auto run = p.run();
  run->execute();
  adaptors::ADAPTORS.remove_if([&](const adaptors::Adaptor& a) { return a.id == adaptor->id; });

  // The step's action was not entered, so the failed connection ended the run before any work
  // began.
  EXPECT_FALSE(ran);
  EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
  // The fixed sentence, then the driver's own refusal, which says why.
  const std::string message = run->error_message().value_or("");
  EXPECT_TRUE(message.starts_with("Execution terminated due to validation error: Couldn't connect to server 'Orders "
                                  "DB'. "))
      << message;
  // The driver's own reason must come through, or a user could not tell a wrong database name from
  // a server that is down.
  EXPECT_NE(message.find("database \"no_such_database\" does not exist"), std::string::npos) << message;
  EXPECT_EQ(message.find(password), std::string::npos) << message;
  // The run's log has it as an error.
  bool logged = false;
  for (const auto& row : run->get_logger().rows(LogLevel::ERROR, std::nullopt, std::nullopt)) {
    const std::string text = row.message.value_or("");
    if (text.starts_with("Execution terminated due to validation error: Couldn't connect to server 'Orders DB'. ") &&
        text.find("does not exist") != std::string::npos) {
      logged = true;
    }
    // Every error row is searched, not just the matching one, since the password could appear in a
    // neighbouring line.
    EXPECT_EQ(row.message.value_or("").find(password), std::string::npos) << row.message.value_or("");
  }
  EXPECT_TRUE(logged) << message;
}

TEST(RunLifecycle, RecordCachesOfCsvFoldersAreClearedBeforeTheRun) {
  RunProject p;
  fs::create_directories(p.tmp / "data");
  std::ofstream(p.tmp / "data" / "people.csv") << "id,name\n1,Ann\n2,Bo\n";
  auto adaptor = std::make_shared<adaptors::csv::CSVAdaptor>();
  adaptors::ADAPTORS.append(adaptor);
  ValueMap params;
  params.set(Value("name"), Value("Files"));
  params.set(Value("metadata_cache_enabled"), Value(false));
  params.set(Value("path"), Value((p.tmp / "data").string()));
  auto csv = std::dynamic_pointer_cast<adaptors::csv::CSVConnection>(adaptor->make_connection(params));
  ASSERT_NE(csv, nullptr);
  // The tables have to be read first, because the lookup by name below works on what was fetched.
  csv->fetch_tables(true);
  auto people = std::dynamic_pointer_cast<CSVTable>(csv->get_table_by_name("people"));
  ASSERT_TRUE(csv->get_record_cache(people));  // rows cached by an earlier run
  // Makes sure there is a cache to clear; without it the final check would pass with nothing
  // tested.
  ASSERT_TRUE(people->record_cache);

  p.project->connections.push_back(csv);
  // Starts as true so that a step that did not run makes the test fail.
  bool cached_when_run = true;
  p.add_probe("Read")->action = [&](ProbeStep&, Execution&, const ConnectionThreads*) {
    // Looked at from inside the step: a check after the run could not tell whether the cache was
    // cleared before or after the work.
    cached_when_run = people->record_cache.has_value();
    return ValueMap{};
  };
  auto run = p.run();
  run->execute();
  adaptors::ADAPTORS.remove_if([&](const adaptors::Adaptor& a) { return a.id == adaptor->id; });
  EXPECT_EQ(run->status(), ExecutionStatus::COMPLETED);
  EXPECT_FALSE(cached_when_run);
}

// ---- setup of REST connections --------------------------------------------------------

class SetupConnection final : public ProbeConnection, public ExecutionSetupConnection {
 public:
  // A probe connection that also takes part in the setup before a run. Its switches make either
  // the table fetch or the setup fail, and its counters record how far the run got with it.
  explicit SetupConnection(std::string type) : ProbeConnection(std::move(type)) {}
  bool ready = true;
  bool tables_fail = false;
  // The counters are atomic, so the counts hold on whichever thread the run calls these methods.
  std::atomic<int> cache_cleared{0};
  std::atomic<int> setups{0};

  void clear_in_memory_cache() override { ++cache_cleared; }
  void fetch_tables(bool force_refresh = false) override {
    // Thrown before the base class is reached, so the failure stands for a connection whose tables
    // can't be read at all.
    if (tables_fail) throw RuntimeError("tables unavailable");
    ProbeConnection::fetch_tables(force_refresh);
  }
  bool execution_setup(Execution&, const std::vector<std::shared_ptr<Table>>&,
                       const std::vector<std::shared_ptr<Table>>&) override {
    // Counted before the answer is given, so a refused setup counts as well as a successful one.
    ++setups;
    return ready;
  }
};

// Runs a one-step procedure against the REST connections a test adds. `procedure_ran` tells
// whether the run got past the setup.
struct SetupRuns : ::testing::Test {
  RunProject p;
  std::shared_ptr<test::InMemoryAdaptor> rest = test::InMemoryAdaptor::make("API Adaptor", "Rest");
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  bool procedure_ran = false;

  void SetUp() override {
    adaptors::ADAPTORS.append(rest);
    p.add_probe("Uses all")->action = [this](ProbeStep&, Execution&, const ConnectionThreads*) {
      procedure_ran = true;
      return ValueMap{};
    };
  }
  void TearDown() override {
    // Runs after each test, failed ones included, so the shared adaptor list does not grow from
    // test to test.
    adaptors::ADAPTORS.remove_if([&](const adaptors::Adaptor& a) { return a.id == rest->id; });
  }
  // Registers the connection with the project and with the step. The order of the calls is the
  // order in which the tests expect the names in the error messages.
  std::shared_ptr<SetupConnection> connection(const std::string& name) {
    auto c = std::make_shared<SetupConnection>("APIConnection");
    ValueMap fields;
    fields.set(Value("name"), Value(name));
    fields.set(Value("adaptor_id"), Value(rest->id));
    fields.set(Value("connection_details"), Value::map());
    c->init(fields);
    c->journal = journal;
    p.project->connections.push_back(c);
    // The first step is the probe added in SetUp. The cast is unchecked and relies on that, so no
    // other kind of step may be put in front of it.
    std::static_pointer_cast<ProbeStep>(p.procedure()->steps[0])->heavy.insert(c);
    return c;
  }
};

TEST_F(SetupRuns, OneFailedSetupFailsTheRunAndSkipsTheProcedure) {
  auto a = connection("A");
  auto b = connection("B");
  auto c = connection("C");
  // The middle one of three fails, so the counts below show that connections on either side of a
  // failure are still set up.
  b->ready = false;
  auto run = p.run();
  run->execute();
  EXPECT_EQ(run->status(), ExecutionStatus::FAILED);
  EXPECT_EQ(run->error_message(), "Execution setup failed for connection(s): B");
  EXPECT_FALSE(procedure_ran);
  for (const auto& conn : {a, b, c}) {
    // Exactly one for each connection: the cache is cleared for the refused one too, and no setup
    // is tried twice.
    EXPECT_EQ(conn->cache_cleared.load(), 1);
    EXPECT_EQ(conn->setups.load(), 1);
  }
  EXPECT_TRUE(contains(RunProject::messages(*run, LogLevel::ERROR), "Execution setup failed for connections: B"));
}

TEST_F(SetupRuns, EveryFailureIsNamedAndTablesFailBeforeTheSetup) {
  auto a = connection("A");
  auto b = connection("B");
  // Two kinds of failure meet here: A's setup answers false, while B throws when its tables are
  // fetched.
  a->ready = false;
  b->tables_fail = true;
  auto run = p.run();
  run->execute();
  EXPECT_EQ(run->error_message(), "Execution setup failed for connection(s): A, B");
  // B's tables failed first, so its setup was not called; a setup needs the tables to work with.
  EXPECT_EQ(b->setups.load(), 0);
  const Lines errors = RunProject::messages(*run, LogLevel::ERROR);
  // An exception carries a cause, which gets a line of its own for B. The closing line then names
  // both connections.
  EXPECT_TRUE(contains(errors, "Execution setup failed for connection 'B': tables unavailable"));
  EXPECT_TRUE(contains(errors, "Execution setup failed for connections: A, B"));
}

TEST_F(SetupRuns, SuccessfulSetupsLetTheProcedureRun) {
  // Left at its defaults, the connection succeeds in both the fetch and the setup. This is the
  // counterpart that shows the failures above come from the switches.
  connection("A");
  auto run = p.run();
  run->execute();
  EXPECT_EQ(run->status(), ExecutionStatus::COMPLETED);
  EXPECT_TRUE(procedure_ran);
}

}  // namespace
}  // namespace vx::projects
