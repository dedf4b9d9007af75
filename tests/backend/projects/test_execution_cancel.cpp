/*
 * Puts the stop paths of a run record through their cases: the stop flag in memory, the `.cancel`
 * file in the run folder, and the poller that reacts to that file by setting the flag. The fixture
 * builds records without executing them, so tests set statuses, folders and files by hand. Pollers
 * mostly get injected check and wait callbacks, which turn one-second cycles into one-millisecond
 * ones. The closing tests start this same binary as a child process, kill it while it saves, and
 * load the record it left.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "settings/settings.hpp"
#include "support/sync.hpp"
#include "support/temp_dir.hpp"

namespace vx::projects {
namespace {

namespace fs = std::filesystem;
using test::FakeProject;
using test::read_file;
using test::TempDir;
using test::write_file;

// Whether the run's log holds a line with exactly this message.
bool log_has(const fs::path& log, const std::string& message) {
  // A run that has logged nothing has no log file. That counts as "no such line", and no reader is
  // opened on the missing path.
  if (!fs::exists(log)) return false;
  Logging reader(log.string(), LogLevel::DEBUG);
  for (const auto& row : reader.rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
    if (row.message == message) return true;
  }
  return false;
}

// Reads the process-wide application log, not a run's own. Rows from earlier tests in the same
// process count too, so callers either put a unique path in the message or subtract a count taken
// beforehand.
std::size_t app_log_count(const std::string& message) {
  std::size_t n = 0;
  for (const auto& row : logger.get().rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
    if (row.message == message) ++n;
  }
  return n;
}

// Waits (bounded by the hang guard) until `done` holds.
template <class F>
bool eventually(F done) {
  // The steady clock keeps the limit right when the wall clock is changed. `done` is asked before
  // the deadline is looked at, so a condition that already holds returns true without a sleep.
  const auto deadline = std::chrono::steady_clock::now() + test::kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives each test its own project with two procedures: p1 for top-level runs and p2 for runs
// started beneath them.
struct Cancellation : ::testing::Test {
  // Inside the projects folder, where run folders may receive cancel flags.
  TempDir dir{settings().PROJECTS};
  std::shared_ptr<FakeProject> project = std::make_shared<FakeProject>();
  void SetUp() override {
    project->path = dir / "P";
    project->add_procedure("p1", "Main", {{"s1", "Assign Variables", "A", true}});
    project->add_procedure("p2", "Sub", {{"t1", "Assign Variables", "B", true}});
  }
  // The folder is made here because these tests don't call execute(); the cancel flag and the log
  // both need it to exist.
  ExecutionPtr run() {
    auto e = Execution::create({.project = project, .procedure_id = "p1", .execution_name = "Run"});
    fs::create_directories(*e->execution_path());
    return e;
  }
  // The child receives the parent's settings and its address. Callers keep the parent's pointer in
  // a local declared earlier, so the parent outlives the child.
  ExecutionPtr child(Execution& parent) {
    return Execution::create({.project = project, .procedure_id = "p2", .settings = parent.settings(), .parent = &parent});
  }
  fs::path log_of(const Execution& e) { return *e.log_path(); }
};

TEST_F(Cancellation, StopChecksFollowEveryRunAbove) {
  auto top = run();
  auto mid = child(*top);
  auto low = child(*mid);
  EXPECT_NO_THROW(top->stop_check());
  EXPECT_NO_THROW(low->stop_check());
  top->set_stop_flag();
  // The grandchild sees the top's flag although nobody set its parent's.
  try {
    // The grandchild is checked before `mid`. In the other order, a flag picked up by `mid` could
    // explain the result, and the climb over two levels would go unproven.
    low->stop_check();
    ADD_FAILURE();
  } catch (const ExecutionCancelled& e) {
    EXPECT_STREQ(e.what(), "Execution stopped by user.");
  }
  // The check that threw also left the flag set on the grandchild itself, so code that reads only
  // stop_flag() sees the stop as well.
  EXPECT_TRUE(low->stop_flag());
  EXPECT_THROW(low->stop_check(), ExecutionCancelled);
  EXPECT_THROW(mid->stop_check(), ExecutionCancelled);
  // The first pair of parentheses fetches the callable, the second runs it. It has to throw just
  // as the method does.
  EXPECT_THROW(top->stop_check_fn()(), ExecutionCancelled);
}

TEST_F(Cancellation, StopOnAFinishedRecordOnlySetsTheFlag) {
  for (auto status : {ExecutionStatus::COMPLETED, ExecutionStatus::CANCELLED, ExecutionStatus::FAILED,
                      ExecutionStatus::CRASHED}) {
    auto e = run();
    e->set_status(status);
    // For a run that has ended, stop() must not turn the final status back into CANCELLING, nor
    // leave a flag file or a log line behind.
    e->stop();
    EXPECT_TRUE(e->stop_flag());
    EXPECT_EQ(e->status(), status);
    EXPECT_FALSE(fs::exists(fs::path(*e->execution_path()) / ".cancel"));
    EXPECT_FALSE(fs::exists(log_of(*e)));
    // Each turn uses the same run name, so the folder is removed to let the next status start
    // without leftovers.
    fs::remove_all(*e->execution_path());
  }
}

TEST_F(Cancellation, StopOnARunningRecordSignalsTheWorker) {
  auto e = run();
  // PENDING is enough for the full stop path: it is not one of the four final statuses of the test
  // above.
  e->set_status(ExecutionStatus::PENDING);
  e->stop();
  EXPECT_EQ(e->status(), ExecutionStatus::CANCELLING);
  const fs::path flag = fs::path(*e->execution_path()) / ".cancel";
  EXPECT_TRUE(fs::exists(flag));
  // The flag's full path is part of the message, so exactly one row is expected even though the
  // application log is shared.
  EXPECT_EQ(app_log_count("Cancel flag written: " + flag.string()), 1u);
  EXPECT_TRUE(log_has(log_of(*e), "Execution stopped by user."));
  // Reads the flag back through the engine, which shows that the writing and the checking side
  // agree on its name and place.
  EXPECT_TRUE(execution_engine::check_cancel(*e->execution_path(), std::nullopt));

  // A child's stop makes no flag of its own and writes into the shared log.
  auto top = Execution::create({.project = project, .procedure_id = "p1", .execution_name = "Other"});
  fs::create_directories(*top->execution_path());
  auto c = child(*top);
  c->stop();
  EXPECT_EQ(c->status(), ExecutionStatus::CANCELLING);
  EXPECT_FALSE(fs::exists(fs::path(*top->execution_path()) / ".cancel"));
  EXPECT_TRUE(log_has(log_of(*top), "Execution stopped by user."));
  // Stopping spreads downwards only: the parent of a stopped child keeps running.
  EXPECT_FALSE(top->stop_flag());

  // Failing to write the flag is logged, the record still reads CANCELLING.
  auto lost = Execution::create({.project = project, .procedure_id = "p1", .execution_name = "Lost"});
  fs::create_directories(*lost->execution_path());
  // A folder in the flag's place: the flag cannot be written.
  const fs::path blocked = fs::path(*lost->execution_path()) / ".cancel";
  fs::create_directories(blocked);
  lost->stop();
  EXPECT_EQ(lost->status(), ExecutionStatus::CANCELLING);
  // The folder at the flag's path makes the write fail with the system's "Is a directory" text.
  // stop() logs that and does not throw, and the line in the run's log is written all the same.
  EXPECT_EQ(app_log_count("Failed to signal cancellation: Could not write '" + blocked.string() + "': Is a directory"), 1u);
  EXPECT_TRUE(log_has(log_of(*lost), "Execution stopped by user."));
}

TEST_F(Cancellation, FlagLeftBeforeTheStartIsSeenByTheFirstPoll) {
  auto e = run();
  write_file(fs::path(*e->execution_path()) / ".cancel", "");
  std::atomic<int> waits{0};
  CancellationPollerOptions options;
  // Replaces the poller's wait so that entries into it can be counted. The predicate lets the wait
  // end early when the poller is told to stop.
  options.wait = [&](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::duration<double>,
                     const std::function<bool()>& stopping) {
    ++waits;
    cv.wait_for(lock, std::chrono::milliseconds(1), stopping);
  };
  e->start_cancellation_poller(options);
  ASSERT_TRUE(eventually([&] { return e->stop_flag(); }));
  e->stop_cancellation_poller();
  // Zero waits proves the order inside the poller: it checks first and waits afterwards. With the
  // wait first, a flag left before the start would be noticed an interval late.
  EXPECT_EQ(waits.load(), 0);
  EXPECT_EQ(e->status(), ExecutionStatus::CANCELLING);
  EXPECT_THROW(e->stop_check(), ExecutionCancelled);
  EXPECT_TRUE(log_has(log_of(*e), "Detected cancellation request"));
}

TEST_F(Cancellation, FailingChecksOnlyLogAndTheRunGoesOn) {
  auto e = run();
  std::atomic<int> checks{0};
  // Filled from inside the wait callback and read by the test body, hence the mutex of its own.
  std::vector<double> intervals;
  std::mutex intervals_mutex;
  CancellationPollerOptions options;
  options.check = [&](const std::string&, const std::optional<std::string>&) -> bool {
    ++checks;
    throw OSError("disk unplugged");
  };
  options.wait = [&](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     std::chrono::duration<double> interval, const std::function<bool()>& stopping) {
    {
      std::lock_guard g(intervals_mutex);
      intervals.push_back(interval.count());
    }
    cv.wait_for(lock, std::chrono::milliseconds(1), stopping);
  };
  // Taken before the poller starts, because the message has no path in it and other rows with the
  // same text would spoil an absolute count.
  const std::size_t before = app_log_count("Could not check cancellation state: disk unplugged");
  e->start_cancellation_poller(options);
  // One failing check would not show that polling goes on. A third call can happen only if the
  // loop outlived the first two exceptions.
  ASSERT_TRUE(eventually([&] { return checks.load() >= 3; }));
  e->stop_cancellation_poller();
  EXPECT_GE(app_log_count("Could not check cancellation state: disk unplugged") - before, 3u);
  EXPECT_FALSE(e->stop_flag());
  EXPECT_EQ(e->status(), ExecutionStatus::RUNNING);
  std::lock_guard g(intervals_mutex);
  ASSERT_FALSE(intervals.empty());
  // The default interval, in seconds, is handed to the wait even though this replacement sleeps
  // for just a millisecond.
  EXPECT_EQ(intervals[0], 1.0);
  // The failure belongs in the application log; the run's own log is not even created.
  EXPECT_FALSE(fs::exists(log_of(*e)));
}

TEST_F(Cancellation, PollerEndsQuietlyWhenStoppedOrWhenTheFlagIsSetElsewhere) {
  auto e = run();
  e->start_cancellation_poller();  // real check, real 1 s wait
  // Gives the poller time to get past its first check and into the one-second wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t0 = std::chrono::steady_clock::now();
  e->stop_cancellation_poller();
  // About 980 ms of the wait are left at this point. A stop that had to sit them out would exceed
  // 900 ms, so passing means the wait was woken.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(e->status(), ExecutionStatus::RUNNING);

  // A step failure sets the flag: the poller ends at its next cycle without
  // the detection line or CANCELLING.
  std::atomic<int> checks{0};
  CancellationPollerOptions options;
  options.check = [&](const std::string&, const std::optional<std::string>&) {
    ++checks;
    return false;
  };
  options.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::duration<double>,
                    const std::function<bool()>& stopping) { cv.wait_for(lock, std::chrono::milliseconds(1), stopping); };
  // The second start on the same record also shows that a stopped poller can be started again.
  e->start_cancellation_poller(options);
  ASSERT_TRUE(eventually([&] { return checks.load() >= 1; }));
  e->set_stop_flag();
  const int seen = checks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One more check is allowed, for a cycle that had already passed its look at the flag. With
  // `seen` at 5, a 6 is fine and a 7 is not; a poller still cycling every millisecond would get
  // far beyond that in 20 ms.
  EXPECT_LE(checks.load(), seen + 1);
  e->stop_cancellation_poller();
  EXPECT_EQ(e->status(), ExecutionStatus::RUNNING);
  EXPECT_FALSE(log_has(log_of(*e), "Detected cancellation request"));
}

TEST(CancelFlag, EngineChecksAndWritesTheFlag) {
  TempDir dir{settings().PROJECTS};
  EXPECT_FALSE(execution_engine::check_cancel(dir.path().string(), std::nullopt));
  execution_engine::request_cancel(dir.path().string(), std::string("flow"));
  execution_engine::request_cancel(dir.path().string(), std::nullopt);  // an existing flag stays
  EXPECT_TRUE(execution_engine::check_cancel(dir.path().string(), std::nullopt));
  // An empty path is refused with an exception in both calls, so it can't be mistaken for "no
  // cancel requested". The cast drops the unused result.
  EXPECT_THROW((void)execution_engine::check_cancel("", std::nullopt), ValueError);
  EXPECT_THROW(execution_engine::request_cancel("", std::nullopt), ValueError);
  EXPECT_NO_THROW(execution_engine::sync_execution_status(std::string("flow"), "COMPLETED", std::nullopt, 1.5));
}

TEST(CancelFlag, OnlyRunFoldersOfProjectsOrTemplatesGetAFlag) {
  TempDir outside;
  TempDir templates{settings().TEMPLATES};
  // This name begins with the whole projects path, as in `projects2` against `projects`. A plain
  // text prefix test would accept it; a comparison by path components does not.
  const fs::path sibling = settings().PROJECTS.string() + "2";
  fs::create_directories(sibling);
  // The third path starts inside the projects folder but leaves it through `..`. The fourth is the
  // projects folder itself, which is no run folder.
  for (const fs::path& refused : {outside.path(), sibling, settings().PROJECTS / ".." / "Connections",
                                  settings().PROJECTS}) {
    SCOPED_TRACE(refused.string());
    // Each folder exists before the request, so the refusal is about where it lies and not about
    // it being missing.
    fs::create_directories(refused);
    EXPECT_THROW(execution_engine::request_cancel(refused.string(), std::nullopt), ValueError);
    EXPECT_FALSE(fs::exists(refused / ".cancel"));
  }
  fs::remove_all(sibling);
  execution_engine::request_cancel(templates.path().string(), std::nullopt);
  EXPECT_TRUE(fs::exists(templates / ".cancel"));
}

// --- a worker killed while it saves ------------------------------------------------------

// Run in a child process by the test below: saves a record over and over,
// each save with a higher step progress, and notes each finished save.
TEST(ExecutionFileChild, DISABLED_SaveLoop) {
  const char* folder = std::getenv("VX_SAVE_LOOP_DIR");
  // Without the variable there is no parent to kill the endless loop below, so a direct run with
  // disabled tests enabled has to skip.
  if (folder == nullptr) GTEST_SKIP() << "run by ExecutionFile.KilledWorkerLeavesTheLastSavedRecord";
  // The folder goes into the JSON text as it is, so its path must hold nothing that JSON would
  // need escaped.
  auto e = Execution::from_json(std::string(R"({"execution_name": "Killed", "execution_path": ")") + folder +
                                R"(", "step_executions": [{"step_id": "s1"}]})");
  auto record = e->step_executions()[0];
  for (std::int64_t i = 1;; ++i) {
    record->set_progress(i);
    // The length runs from 0 to 8191 and starts over (8191 gives 8191, 8192 gives 0), so
    // successive saves differ in size and a mix of two saves would not pass as a record.
    record->set_activity_message(std::string(static_cast<std::size_t>(i % 8192), 'x'));
    e->save_json();
    // Written after the save returns, so the note can lag behind the record by one but not run
    // ahead of it.
    json::write_file_atomic(fs::path(folder) / "saved", std::to_string(i));
  }
}

TEST(ExecutionFile, KilledWorkerLeavesTheLastSavedRecord) {
  TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int delay_ms : {5, 20, 45, 80, 130}) {
    const fs::path folder = dir / ("run" + std::to_string(delay_ms));
    fs::create_directories(folder);
    // The child replaces itself with a fresh copy of this binary, filtered down to the save loop.
    // The variable is set after the fork and so stays out of the parent's environment. If the exec
    // fails, _exit ends the child without running the parent's exit handlers.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("VX_SAVE_LOOP_DIR", folder.c_str(), 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=ExecutionFileChild.DISABLED_SaveLoop", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Let it save a while (at least once), then kill it mid-work.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "saved"); })) << delay_ms;
    // The varied delays spread the kills over different moments of the save cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Confirms that the signal ended the child. A failed exec (127) or a skipped loop would exit
    // normally and leave nothing worth checking.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto read = Execution::load(folder / "execution.json");
    EXPECT_EQ(read->status(), ExecutionStatus::RUNNING) << delay_ms;
    ASSERT_EQ(read->step_executions().size(), 1u);
    // The last save noted, or the one after it when the kill came between
    // the save and its note.
    const std::int64_t noted = std::stoll(read_file(folder / "saved"));
    const Value progress = read->step_executions()[0]->progress();
    ASSERT_TRUE(progress.is_int());
    // With 41 noted, a record at 41 means the kill came before save 42 took effect, and 42 means
    // it came before the note. Any other number is a lost or foreign save.
    EXPECT_TRUE(progress.as_int() == noted || progress.as_int() == noted + 1) << progress.as_int() << " vs " << noted;
  }
}

}  // namespace
}  // namespace vx::projects
