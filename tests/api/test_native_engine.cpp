// The desktop execution engine with real worker processes of the built
// program: a run in its own process from PENDING to its end, the worker's
// failures, a worker killed at several moments, cancellation (by the run
// itself, and bounded by the grace period), shutdown, and eight runs at once;
// Migrate Records runs into PostgreSQL killed at random moments and
// mid-chunk, and cancelled while running or blocked in a write.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "api/native_process.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/connections.hpp"
#include "api/services/executions.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/migrate_records_report/report.hpp"
#include "settings/settings.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"
#include "support/test_orchestrator.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using projects::ExecutionStatus;

using test::eventually;

// The stored record; None when the file is missing or being replaced.
Value record_of(const fs::path& run) {
  try {
    return json::parse(test::read_file(run / "execution.json"));
  } catch (const std::exception&) {
    return Value();
  }
}

Value field(const Value& record, const char* key) {
  if (!record.is_map()) return Value();
  const Value* v = record.as_map().find(key);
  return v ? *v : Value();
}

std::string status_of(const fs::path& run) {
  const Value s = field(record_of(run), "status");
  return s.is_string() ? s.as_string() : std::string();
}

bool is_final_status(const std::string& s) {
  return s == "COMPLETED" || s == "FAILED" || s == "CANCELLED" || s == "CRASHED";
}

std::string pretty(const Value& v) {
  json::WriteOptions options;
  options.indent = 4;
  return json::dump(v, options);
}

std::vector<std::string> app_log() { return testing::log_messages(settings().log_file()); }

bool app_log_has(const std::string& message) {
  const auto rows = app_log();
  return std::find(rows.begin(), rows.end(), message) != rows.end();
}

bool app_log_has_prefix(const std::string& prefix) {
  const auto rows = app_log();
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& m) { return m.starts_with(prefix); });
}

std::vector<std::string> run_log(const fs::path& run) { return testing::log_messages(run / "execution.log"); }

// A process that is gone or only waits to be reaped.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string run_script_step(const std::string& id, const std::string& script) {
  return R"({"type_name": "Run Script", "id": ")" + id + R"(", "identifier": ")" + id + R"(", "script": )" +
         json::dump(Value(script)) + R"(, "timeout_seconds": 120, "output_variables": []})";
}

std::string one_script_procedure(const std::string& script) {
  return R"([{"id": "main", "name": "Main", "steps": [)" + run_script_step("s1", script) + "]}]";
}

// A project stored under the projects folder, as the worker finds it.
struct StoredProject {
  fs::path folder;
  projects::ProjectPtr project;

  explicit StoredProject(const std::string& procedures_json) {
    static int counter = 0;
    folder = settings().PROJECTS / ("Engine " + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(folder);
    project = projects::Project::from_json(
        R"({"path": )" + json::dump(Value(folder.string())) + R"(, "procedures": )" + procedures_json + "}", {});
    json::write_file_atomic(folder / "project.json", project->to_json());
  }
  ~StoredProject() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // A run folder as the projects service prepares it: execution.json
  // (PENDING) and the project snapshot.
  [[nodiscard]] fs::path prepare_run(const std::string& name) const {
    auto e = projects::Execution::create(
        {.project = project, .procedure_id = "main", .execution_name = name, .status = ExecutionStatus::PENDING});
    fs::create_directories(*e->execution_path());
    e->save_json();
    e->save_project_json();
    return *e->execution_path();
  }

  void submit(const fs::path& run) const {
    execution_engine::submit_native_execution(run.string(), "main", project->id, folder.string());
  }

  [[nodiscard]] Value stored() const { return json::parse(test::read_file(folder / "project.json")); }
};

fs::path artifact(const fs::path& run, const std::string& name) { return run / "artifacts" / "s1" / name; }

// A stand-in worker program (a shell script) for the engine's own timing.
fs::path fake_worker(const test::TempDir& dir, const std::string& name, const std::string& body) {
  // A file of its own each: the shell reads its script while it runs.
  const fs::path path = dir / (name + ".sh");
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// SIGKILLs the worker of a run that has logged rows: within seconds the run
// is FAILED naming the signal and what its reports hold (`left`, asked once
// the run is over: empty for a run without a report), with end time and
// duration, and its log keeps every row plus the error row (which follows
// the final state: waited for).
void kill_worker_and_expect_failed(const fs::path& run,
                                   const std::function<std::string()>& left = [] { return std::string(); }) {
  const auto rows_before = run_log(run);
  const auto pid = execution_engine::native_worker_pid(run.string());
  ASSERT_TRUE(pid);
  const auto killed_at = std::chrono::steady_clock::now();
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }, 10s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
  ::testing::Test::RecordProperty("seconds_to_failed", std::to_string(seconds));
  const Value record = record_of(run);
  const std::string message = "The execution worker ended before the run finished (signal 9 (Killed))" + left() + ".";
  EXPECT_EQ(field(record, "status"), Value("FAILED"));
  EXPECT_EQ(field(record, "error_message"), Value(message));
  EXPECT_TRUE(field(record, "end_time").is_string());
  EXPECT_TRUE(field(record, "duration_seconds").is_float());
  ASSERT_TRUE(eventually([&] { return run_log(run).size() >= rows_before.size() + 1; }, 10s));
  const auto rows = run_log(run);
  EXPECT_TRUE(std::equal(rows_before.begin(), rows_before.end(), rows.begin()));
  EXPECT_EQ(rows.back(), message);
}

// Cancels a run whose worker is stuck and ignores the flag: it is stopped
// once the (one-second) grace period is over and recorded CANCELLED.
void cancel_blocked_run_and_expect_cancelled(const fs::path& run) {
  const auto asked = std::chrono::steady_clock::now();
  api::ExecutionService service(run.string());
  (void)service.cancel();
  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  const Value record = record_of(run);
  EXPECT_EQ(field(record, "status"), Value("CANCELLED"));
  EXPECT_EQ(field(record, "error_message"), Value("Execution cancelled by user."));
  EXPECT_GE(seconds, 1.0);  // not before the grace period
  EXPECT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }, 10s));
}

class NativeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(execution_engine::native_mode());
    execution_engine::set_worker_executable(testing::bin_dir() / "VexilonNative");
    execution_engine::set_cancel_grace_period(std::nullopt);
    execution_engine::set_termination_timeout(std::nullopt);
  }
  void TearDown() override {
    execution_engine::shutdown_native_engine();
    execution_engine::set_worker_executable(std::nullopt);
    execution_engine::set_cancel_grace_period(std::nullopt);
    execution_engine::set_termination_timeout(std::nullopt);
  }
};

TEST_F(NativeEngine, ARunCompletesInItsWorkerAndKeepsAnEditSavedMidRun) {
  StoredProject p(one_script_procedure(
      "import os, time\n"
      "open(vx.artifact_path('started'), 'w').write(str(os.getppid()))\n"
      "while not os.path.exists(vx.artifact_path('go')):\n"
      "    time.sleep(0.02)\n"));
  const fs::path run = p.prepare_run("Execution 1");
  p.submit(run);
  // The script creates the file before it writes the number: wait for both.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(artifact(run, "started"), ec) > 0 && !ec;
  }));
  EXPECT_EQ(status_of(run), "RUNNING");
  // The worker is a process of its own, not the server.
  EXPECT_NE(std::stoi(test::read_file(artifact(run, "started"))), ::getpid());
  EXPECT_TRUE(execution_engine::has_active_native_runs());

  // The user saves an edit while the run goes on.
  Value stored = p.stored();
  stored.as_map().set(Value("description"), Value("edited mid-run"));
  json::write_file_atomic(p.folder / "project.json", pretty(stored));
  test::write_file(artifact(run, "go"), "");

  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }));
  const Value record = record_of(run);
  EXPECT_EQ(field(record, "status"), Value("COMPLETED")) << py_repr(field(record, "error_message"));
  const Value start = field(record, "start_time");
  ASSERT_TRUE(start.is_string());
  EXPECT_FALSE(fs::exists(run / ".cancel"));

  // The stored project keeps the edit and gains the start time.
  ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }));
  const Value after = p.stored();
  EXPECT_EQ(field(after, "description"), Value("edited mid-run"));
  bool found = false;
  const Value procedures = field(after, "procedures");
  for (const Value& procedure : procedures.as_list().items) {
    const Value variables = field(procedure, "variables");
    for (const Value& variable : variables.as_list().items) {
      if (field(variable, "name") != Value("LAST_EXECUTION_TIMESTAMP")) continue;
      found = true;
      EXPECT_EQ(datetime_fromisoformat(field(variable, "value").as_string()),
                datetime_fromisoformat(start.as_string()));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(app_log_has("Reaped finished execution: " + run.string() + " (exit=0)"));
  EXPECT_TRUE(app_log_has("Final save completed for execution: Execution 1"));
}

TEST_F(NativeEngine, ACancelFlagLeftBeforeTheStartCancelsTheRunAndIsRemoved) {
  StoredProject p(one_script_procedure("import time\ntime.sleep(60)\n"));
  const fs::path run = p.prepare_run("Execution 1");
  execution_engine::request_cancel(run.string(), std::nullopt);
  p.submit(run);
  ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }));
  EXPECT_EQ(status_of(run), "CANCELLED");
  EXPECT_FALSE(fs::exists(run / ".cancel"));
}

// What the worker does when loading fails: the error goes to the
// application log, and a run left unfinished is recorded FAILED at once.
TEST_F(NativeEngine, LoadingFailuresAreLoggedAndLeaveNoRunLookingAlive) {
  struct Case {
    const char* name;
    std::function<void(const StoredProject&, const fs::path&)> damage;
    std::string logged_prefix;  // after "Native worker error: "
    const char* final_status;   // "" : no execution.json
  };
  const std::vector<Case> cases = {
      {"no execution.json", [](const StoredProject&, const fs::path& run) { fs::remove(run / "execution.json"); },
       "Execution file not found: ", ""},
      {"no snapshot", [](const StoredProject&, const fs::path& run) { fs::remove(run / "project.json"); },
       "Project file not found: ", "FAILED"},
      {"stored project gone",
       [](const StoredProject& p, const fs::path&) { fs::remove(p.folder / "project.json"); },
       "Project file not found: ", "FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredProject p(one_script_procedure("pass\n"));
    const fs::path run = p.prepare_run("Execution 1");
    c.damage(p, run);
    p.submit(run);
    ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }));
    EXPECT_TRUE(app_log_has_prefix("Native worker error: " + c.logged_prefix));
    EXPECT_TRUE(app_log_has("Reaped finished execution: " + run.string() + " (exit=0)"));
    if (std::string(c.final_status).empty()) {
      EXPECT_FALSE(fs::exists(run / "execution.json"));
      continue;
    }
    const Value record = record_of(run);
    EXPECT_EQ(field(record, "status"), Value(c.final_status));
    EXPECT_EQ(field(record, "error_message"),
              Value("The execution worker ended before the run finished (exit status 0)."));
    EXPECT_TRUE(field(record, "end_time").is_string());
    const auto rows = run_log(run);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "The execution worker ended before the run finished (exit status 0)."),
              rows.end());
  }
}

TEST_F(NativeEngine, AWorkerKilledIsRecordedFailedAtOnceAndTheNextRunGoesAhead) {
  StoredProject p(one_script_procedure(
      "import os, time\n"
      "open(vx.artifact_path('pid'), 'w').write(str(os.getpid()))\n"
      "time.sleep(120)\n"));

  // While loading: killed right after its start.
  {
    const fs::path run = p.prepare_run("Killed loading");
    p.submit(run);
    const auto pid = execution_engine::native_worker_pid(run.string());
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }, 10s));
    const Value record = record_of(run);
    EXPECT_EQ(field(record, "status"), Value("FAILED"));
    EXPECT_EQ(field(record, "error_message"),
              Value("The execution worker ended before the run finished (signal 9 (Killed))."));
    EXPECT_TRUE(field(record, "end_time").is_string());
  }

  // In a Run Script step: the script child goes with its worker.
  {
    const fs::path run = p.prepare_run("Killed in a script");
    p.submit(run);
    ASSERT_TRUE(eventually([&] { return fs::exists(artifact(run, "pid")) && !test::read_file(artifact(run, "pid")).empty(); }));
    const pid_t script = std::stoi(test::read_file(artifact(run, "pid")));
    kill_worker_and_expect_failed(run);
    EXPECT_TRUE(eventually([&] { return process_gone(script); }, 10s));
  }

  // The engine has nothing alive left and runs the next execution.
  EXPECT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }, 10s));
  StoredProject next(one_script_procedure("pass\n"));
  const fs::path run = next.prepare_run("Next");
  next.submit(run);
  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }));
  EXPECT_EQ(status_of(run), "COMPLETED");
}

TEST_F(NativeEngine, ACancelEndsARunningScriptCancelledQuickly) {
  StoredProject p(one_script_procedure(
      "import time\n"
      "open(vx.artifact_path('started'), 'w').write('1')\n"
      "time.sleep(120)\n"));
  const fs::path run = p.prepare_run("Execution 1");
  p.submit(run);
  ASSERT_TRUE(eventually([&] { return fs::exists(artifact(run, "started")); }));
  const auto asked = std::chrono::steady_clock::now();
  api::ExecutionService service(run.string());
  EXPECT_EQ(service.cancel()->status(), ExecutionStatus::CANCELLING);
  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  RecordProperty("seconds_to_cancelled", std::to_string(seconds));
  // About two seconds; the bound only keeps a loaded machine from failing it.
  EXPECT_LT(seconds, 20.0);
  const Value record = record_of(run);
  EXPECT_EQ(field(record, "status"), Value("CANCELLED"));
  EXPECT_TRUE(field(record, "error_message").is_none());
  ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }));
  EXPECT_FALSE(fs::exists(run / ".cancel"));
}

TEST_F(NativeEngine, AWorkerThatIgnoresTheCancelIsStoppedAfterTheGracePeriod) {
  test::TempDir dir;
  // A worker that never looks at the flag (as one stuck in a query).
  execution_engine::set_worker_executable(fake_worker(dir, "ignores_flag", "exec sleep 120"));
  execution_engine::set_cancel_grace_period(300ms);
  StoredProject p(one_script_procedure("pass\n"));
  const fs::path run = p.prepare_run("Execution 1");
  p.submit(run);
  execution_engine::request_cancel(run.string(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }, 30s));
  const Value record = record_of(run);
  EXPECT_EQ(field(record, "status"), Value("CANCELLED"));
  EXPECT_EQ(field(record, "error_message"), Value("Execution cancelled by user."));
  EXPECT_TRUE(field(record, "end_time").is_string());
  EXPECT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }, 10s));
}

TEST_F(NativeEngine, ShutdownKillsAWorkerThatIgnoresSigtermAfterFiveSeconds) {
  test::TempDir dir;
  execution_engine::set_worker_executable(fake_worker(dir, "ignores_sigterm", "trap '' TERM\nexec sleep 120"));
  StoredProject p(one_script_procedure("pass\n"));
  const fs::path stubborn = p.prepare_run("Stubborn");
  // A started run: the duration counts from its start time.
  {
    Value record = record_of(stubborn);
    record.as_map().set(Value("status"), Value("RUNNING"));
    record.as_map().set(Value("start_time"), Value("2020-01-01T00:00:00+00:00"));
    json::write_file_atomic(stubborn / "execution.json", pretty(record));
  }
  p.submit(stubborn);
  // One that has ended already is passed over.
  execution_engine::set_worker_executable(fake_worker(dir, "ends_at_once", "exit 0"));
  const fs::path ended = p.prepare_run("Ended");
  p.submit(ended);
  ASSERT_TRUE(eventually([&] { return !execution_engine::native_worker_pid(ended.string()); }, 10s));
  const std::string ended_text = test::read_file(ended / "execution.json");
  // (It ended while PENDING, so it was recorded FAILED already.)
  EXPECT_EQ(status_of(ended), "FAILED");

  const auto began = std::chrono::steady_clock::now();
  execution_engine::shutdown();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(seconds, 4.5);
  EXPECT_FALSE(execution_engine::has_active_native_runs());

  const std::string text = test::read_file(stubborn / "execution.json");
  EXPECT_NE(text.find("\n  \"status\": \"CANCELLED\""), std::string::npos);  // indented by 2
  const Value record = record_of(stubborn);
  EXPECT_EQ(field(record, "error_message"), Value("Application was closed during execution"));
  EXPECT_TRUE(field(record, "end_time").is_string());
  EXPECT_GT(field(record, "duration_seconds").as_float(), 1e8);
  EXPECT_EQ(test::read_file(ended / "execution.json"), ended_text);
  EXPECT_TRUE(app_log_has("Terminating execution subprocess: " + stubborn.string()));
  EXPECT_FALSE(app_log_has("Terminating execution subprocess: " + ended.string()));
  // A second shutdown finds nothing to stop.
  execution_engine::shutdown();
}

// The single-run check agrees with the status a run's record shows: a worker
// still alive after it wrote a final state (it only records the start time
// in the project and exits) holds no next run back; one whose record still
// shows the run going on does.
TEST_F(NativeEngine, ARunInProgressIsOneWhoseRecordShowsItGoingOn) {
  test::TempDir dir;
  execution_engine::set_worker_executable(fake_worker(dir, "lingers", "exec sleep 120"));
  StoredProject p(one_script_procedure("pass\n"));
  const fs::path run = p.prepare_run("Lingering");
  p.submit(run);
  const std::string pending = test::read_file(run / "execution.json");
  struct Case {
    const char* status;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"PENDING", false},   {"RUNNING", false},  {"CANCELLING", false}, {"RUNNING", true},
      {"CANCELLING", true}, {"COMPLETED", true}, {"FAILED", true},      {"CANCELLED", true},
      {"CRASHED", false},   {"", false},  // "" : a record that does not parse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.ended ? " with an end time" : ""));
    if (std::string(c.status).empty()) {
      test::write_file(run / "execution.json", "{\"status\": ");
    } else {
      Value record = json::parse(pending);
      record.as_map().set(Value("status"), Value(c.status));
      record.as_map().set(Value("end_time"), c.ended ? Value("2026-01-02T03:05:05+00:00") : Value());
      json::write_file_atomic(run / "execution.json", pretty(record));
    }
    const bool in_progress = execution_engine::has_native_runs_in_progress();
    // What the executions route shows for the run.
    std::string shown;
    try {
      shown = std::string(projects::to_string(api::ExecutionService(run.string()).load(true)->status()));
    } catch (const std::exception&) {
    }
    EXPECT_EQ(in_progress, !is_final_status(shown)) << shown;
    // The worker itself is alive throughout.
    EXPECT_TRUE(execution_engine::has_active_native_runs());
  }
}

TEST_F(NativeEngine, EightRunsAtOnceRunInEightProcessesTogether) {
  test::TempDir barrier;
  constexpr int kRuns = 8;
  // Each run waits until every run has started: they can only all finish
  // when they run at the same time.
  StoredProject p(one_script_procedure(
      "import os, time\n"
      "barrier = " + py_repr(Value(barrier.path().string())) + "\n"
      "open(os.path.join(barrier, str(os.getppid())), 'w').close()\n"
      "deadline = time.time() + 90\n"
      "while len(os.listdir(barrier)) < " + std::to_string(kRuns) + " and time.time() < deadline:\n"
      "    time.sleep(0.02)\n"
      "assert len(os.listdir(barrier)) >= " + std::to_string(kRuns) + ", 'not all runs ran together'\n"
      "open(vx.artifact_path('worker'), 'w').write(str(os.getppid()))\n"));
  std::vector<fs::path> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(p.prepare_run("Run " + std::to_string(i)));
  for (const auto& run : runs) p.submit(run);
  for (const auto& run : runs) ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }, 120s));
  // A worker may still be writing its last save (a temporary file beside
  // execution.json) after the final status is readable: list the folders
  // once every worker has ended.
  ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }, 30s));

  std::set<std::string> workers;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(runs[i].string());
    const Value record = record_of(runs[i]);
    EXPECT_EQ(field(record, "status"), Value("COMPLETED")) << py_repr(field(record, "error_message"));
    EXPECT_EQ(field(record, "execution_name"), Value("Run " + std::to_string(i)));
    workers.insert(test::read_file(artifact(runs[i], "worker")));
    // Each worker wrote into its own folder only.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(runs[i])) {
      names.insert(fs::relative(entry.path(), runs[i]).string());
    }
    const std::set<std::string> expected = {"execution.json", "execution.json.lock", "project.json", "execution.log",
                                            "artifacts", "artifacts/_shared", "artifacts/s1", "artifacts/s1/worker",
                                            "artifacts/s1/result.json"};
    for (const auto& name : names) EXPECT_TRUE(expected.contains(name)) << name;
  }
  EXPECT_EQ(workers.size(), static_cast<std::size_t>(kRuns));
}

api::schemas::ConnectionLight store_connection(const std::string& type, const std::string& adaptor_id,
                                               const std::string& name, ValueMap details,
                                               std::optional<std::string> db_type = std::nullopt) {
  (void)api::AdaptorService::all(true);
  api::schemas::ConnectionCreate create;
  create.type = type;
  create.adaptor_id = adaptor_id;
  create.name = name + " " + std::to_string(::getpid());
  create.db_type = std::move(db_type);
  create.connection_details = Value(std::make_shared<ValueMap>(std::move(details)));
  return api::ConnectionService::save(create);
}

// A session of the test's own on the test server.
struct PgSession {
  PGconn* conn;
  explicit PgSession(const std::string& address) : conn(PQconnectdb(address.c_str())) {}
  ~PgSession() { PQfinish(conn); }
  [[nodiscard]] bool ok() const { return PQstatus(conn) == CONNECTION_OK; }
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) out = "error: " + std::string(PQerrorMessage(conn));
    PQclear(r);
    return out;
  }
};

// A cancel reaches a run whose read waits on the server: the statement is
// cancelled there and the run stops as it would between two pages, long
// before the grace period would have it killed.
TEST_F(NativeEngine, ACancelReachesARunBlockedInAPostgresQuery) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  PgSession holder(address);
  ASSERT_TRUE(holder.ok());
  const std::string table = "vx_blocked_run_" + std::to_string(::getpid());
  ASSERT_EQ(holder.exec("DROP TABLE IF EXISTS " + table), "");
  ASSERT_EQ(holder.exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, label TEXT)"), "");
  ASSERT_EQ(holder.exec("INSERT INTO " + table + " VALUES (1, 'a')"), "");
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  const auto connection = store_connection("DatabaseConnection", "database", "Blocked", details, "POSTGRESQL");

  // The table is locked until the test lets go: the run's read waits.
  ASSERT_EQ(holder.exec("BEGIN"), "");
  ASSERT_EQ(holder.exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"), "");
  StoredProject p(R"([{"id": "main", "name": "Main", "steps": [{"type_name": "Extract Records", "id": "s1", )"
                  R"("identifier": "Extract", "connection_id": ")" + connection.id + R"(", "table_name": ")" + table +
                  R"("}]}])");
  execution_engine::set_cancel_grace_period(60s);
  execution_engine::set_termination_timeout(1s);
  const fs::path run = p.prepare_run("Execution 1");
  p.submit(run);
  PgSession watcher(address);
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%" + table + "%'";
  ASSERT_TRUE(eventually([&] { return watcher.exec(waiting) != "0"; }));
  const auto asked = std::chrono::steady_clock::now();
  api::ExecutionService service(run.string());
  (void)service.cancel();
  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }, 20s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ::testing::Test::RecordProperty("seconds_to_cancelled", std::to_string(seconds));
  const Value record = record_of(run);
  EXPECT_EQ(field(record, "status"), Value("CANCELLED"));
  EXPECT_TRUE(field(record, "error_message").is_none()) << py_repr(field(record, "error_message"));
  EXPECT_LT(seconds, 20.0);  // the worker stopped itself, not the 60 s grace kill
  EXPECT_EQ(watcher.exec(waiting), "0");  // nothing left waiting on the server
  EXPECT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }, 10s));
  (void)holder.exec("ROLLBACK");
  (void)holder.exec("DROP TABLE IF EXISTS " + table);
}

// The worker loads the machine's connections itself: a CSV folder's table
// is created in a SQLite file.
TEST_F(NativeEngine, ACsvToSqliteRunCompletesInItsWorker) {
  test::TempDir data;
  test::write_file(data / "csv" / "people.csv", "id,name\n1,Ann\n2,Bob\n");
  ValueMap csv_details;
  csv_details.set(Value("path"), Value((data / "csv").string()));
  const auto csv = store_connection("CSVConnection", "csv", "People CSV", csv_details);
  ValueMap sqlite_details;
  sqlite_details.set(Value("file_path"), Value((data / "people.db").string()));
  const auto sqlite = store_connection("DatabaseConnection", "database", "People DB", sqlite_details, "SQLITE");
  StoredProject p(R"([{"id": "main", "name": "Main", "steps": [{"type_name": "Create Tables", "id": "s1", )"
                  R"("identifier": "Create", "source_connection_id": ")" + csv.id + R"(", "target_connection_id": ")" +
                  sqlite.id + R"(", "table_names": ["people"]}]}])");
  const fs::path run = p.prepare_run("Execution 1");
  p.submit(run);
  ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }));
  const Value record = record_of(run);
  EXPECT_EQ(field(record, "status"), Value("COMPLETED")) << py_repr(field(record, "error_message")) << "\n"
                                                         << test::read_file(run / "execution.log");
  EXPECT_TRUE(field(record, "start_time").is_string());
  EXPECT_NE(test::read_file(data / "people.db").find("CREATE TABLE"), std::string::npos);
}

TEST_F(NativeEngine, NothingReachesTheOrchestratorInDesktopMode) {
  test::TestOrchestrator orchestrator;
  ::setenv("VX_ORCHESTRATOR_URL", orchestrator.api_url().c_str(), 1);
  StoredProject p(one_script_procedure("pass\n"));
  const fs::path run = p.prepare_run("Execution 1");
  p.submit(run);
  ::unsetenv("VX_ORCHESTRATOR_URL");
  ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }));
  EXPECT_EQ(status_of(run), "COMPLETED");
  EXPECT_TRUE(orchestrator.requests().empty());
}

// The worker role is taken before anything of the server: no port, no
// window, its errors in the application log, and 0 after a logged error.
TEST(WorkerRole, IsRecognisedFirstAndNeedsAnAbsoluteRunFolder) {
  {
    testing::NativeProcess worker;
    worker.start(std::vector<std::string>{"--vx-worker=relative/run"});
    EXPECT_EQ(worker.wait_exit(), 2);
    EXPECT_NE(worker.console().find("absolute path"), std::string::npos);
  }
  testing::NativeProcess worker;
  const fs::path run = worker.data_root() / "Projects" / "P" / "executions" / "Main" / "Gone";
  worker.start(std::vector<std::string>{"--vx-worker=" + run.string()});
  EXPECT_EQ(worker.wait_exit(std::chrono::seconds(60)), 0);
  const auto rows = worker.log();
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      "Native worker error: Execution file not found: " + (run / "execution.json").string()),
            rows.end());
  EXPECT_EQ(std::find_if(rows.begin(), rows.end(), [](const std::string& m) { return m.starts_with("Starting"); }),
            rows.end());
}

TEST(NativeEngineModes, ReconcileRewritesOnlyAnExistingFile) {
  test::TempDir dir;
  // No file: nothing written, nothing raised.
  execution_engine::reconcile_terminated_execution(dir.path().string(), "CANCELLED", "closed");
  EXPECT_FALSE(fs::exists(dir / "execution.json"));
  // A null start time keeps the old duration; other keys keep their place.
  test::write_file(dir / "execution.json",
                   R"({"a": "\u00e9", "status": "RUNNING", "start_time": null, "duration_seconds": 7, "z": 1})");
  execution_engine::reconcile_terminated_execution(dir.path().string(), "CANCELLED", "closed");
  const std::string text = test::read_file(dir / "execution.json");
  EXPECT_TRUE(text.starts_with("{\n  \"a\": \"\\u00e9\",\n  \"status\": \"CANCELLED\",")) << text;
  const Value record = json::parse(text);
  EXPECT_EQ(field(record, "duration_seconds"), Value(std::int64_t{7}));
  EXPECT_EQ(field(record, "error_message"), Value("closed"));
  EXPECT_TRUE(field(record, "end_time").is_string());
  // Bad JSON: a warning, the file as it was.
  test::write_file(dir / "execution.json", "{not json");
  execution_engine::reconcile_terminated_execution(dir.path().string(), "CANCELLED", "closed");
  EXPECT_EQ(test::read_file(dir / "execution.json"), "{not json");
  EXPECT_TRUE(app_log_has_prefix("Failed to reconcile execution status: "));
}

// A run left RUNNING by its dead worker, at each report level: the step
// that was under way ends with the run, its counters recounted from the
// rows of its report file (a torn last row is no row); a counter whose rows
// the level keeps only in part is recounted no lower than it was saved. A
// finished step keeps its counters, one that never started stays unstarted,
// and none executes.
TEST(NativeEngineModes, ReconcileEndsTheOpenStepsWithTheCountsOfTheirReportFiles) {
  const std::string rows =
      "source_id,target_id,status,timestamp,message,warning_message,error_message,attachments_created,"
      "attachments_skipped,attachments_errors,debug_info\n"
      "1,1,CREATED,2024-05-01 10:00:00.000,,,,2,0,0,\n"
      "2,2,CREATED,2024-05-01 10:00:00.000,,,,0,1,0,\n"
      "3,3,CREATED,2024-05-01 10:00:00.000,,late,,0,0,0,\n"
      "4,4,UPDATED,2024-05-01 10:00:00.000,,,,0,0,1,\n"
      "5,,ERROR,2024-05-01 10:00:00.000,,,bad,0,0,0,\n"
      "\n"
      "6,,SKIPPED,2024-05-01 10:00:00.000,,,,0,0,0,\n"
      "7,7,CREATED,2024-05-01 10:0";
  struct Case {
    int report_level;
    std::vector<std::int64_t> saved;     // created, updated, errors, skipped, attachments c/s/e
    std::vector<std::int64_t> expected;  // the same after the run is ended
  };
  const std::vector<Case> cases = {
      {1, {9, 0, 0, 0, 0, 0, 0}, {3, 1, 1, 1, 2, 1, 1}},
      {1, {1, 0, 0, 0, 0, 0, 0}, {3, 1, 1, 1, 2, 1, 1}},
      {2, {1, 5, 0, 0, 0, 0, 0}, {3, 5, 1, 1, 2, 1, 1}},
      {3, {9, 0, 4, 4, 0, 0, 3}, {9, 1, 1, 4, 2, 1, 3}},
      {4, {9, 0, 4, 0, 0, 0, 0}, {9, 1, 1, 1, 2, 1, 1}},
  };
  const char* keys[] = {"created", "updated", "errors", "skipped", "attachments_created", "attachments_skipped",
                        "attachments_errors"};
  auto report = [&](const std::vector<std::int64_t>& counters, const char* file) {
    std::string out = "{";
    for (std::size_t i = 0; i < counters.size(); ++i) out += "\"" + std::string(keys[i]) + "\": " + std::to_string(counters[i]) + ", ";
    return out + R"("record_reports": null, "filename": ")" + file + R"("})";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("report level " + std::to_string(c.report_level) + ", saved created " + std::to_string(c.saved[0]));
    test::TempDir dir;
    test::write_file(dir / "Copy.csv", rows);
    test::write_file(dir / "Done.csv", rows);
    const std::string step_times = R"("start_time": "2024-05-01T10:00:00+00:00", )";
    test::write_file(
        dir / "execution.json",
        R"({"settings": {"log_level": 2, "report_level": )" + std::to_string(c.report_level) +
            R"(, "step_multithreading": false}, "status": "RUNNING", "step_executions": [)"
            R"({"step_id": "done", "progress": 100, )" + step_times +
            R"("end_time": "2024-05-01T10:00:05+00:00", "report": )" + report({7, 0, 0, 0, 0, 0, 0}, "Done.csv") +
            R"(, "executing": false, "duration_seconds": 5.0}, )"
            R"({"step_id": "s1", "progress": 40, )" + step_times + R"("end_time": null, "report": )" +
            report(c.saved, "Copy.csv") + R"(, "executing": true, "duration_seconds": null}, )"
            R"({"step_id": "later", "progress": 0, "start_time": null, "end_time": null, "report": null, )"
            R"("executing": true, "duration_seconds": null}], "start_time": "2024-05-01T10:00:00+00:00"})");
    execution_engine::reconcile_terminated_execution(dir.path().string(), "FAILED", "gone");
    const Value record = json::parse(test::read_file(dir / "execution.json"));
    ASSERT_EQ(field(record, "status"), Value("FAILED"));
    const auto& steps = field(record, "step_executions").as_list().items;
    ASSERT_EQ(steps.size(), 3u);
    for (const auto& step : steps) EXPECT_EQ(field(step, "executing"), Value(false)) << pretty(step);

    EXPECT_EQ(field(steps[0], "end_time"), Value("2024-05-01T10:00:05+00:00"));
    EXPECT_EQ(field(field(steps[0], "report"), "created"), Value(std::int64_t{7}));

    const Value& open = steps[1];
    EXPECT_EQ(field(open, "end_time"), field(record, "end_time"));
    EXPECT_TRUE(field(open, "duration_seconds").is_float()) << pretty(open);
    EXPECT_EQ(field(open, "progress"), Value(std::int64_t{40}));
    std::vector<std::int64_t> counted;
    for (const char* key : keys) counted.push_back(field(field(open, "report"), key).as_int());
    EXPECT_EQ(counted, c.expected);

    EXPECT_TRUE(field(steps[2], "end_time").is_none());
    EXPECT_TRUE(field(steps[2], "start_time").is_none());
    // Each step's status is the one the run's end gives it: the step that
    // had finished, the one under way, and the one the run never came to,
    // which was skipped.
    EXPECT_EQ(field(steps[0], "status"), Value("COMPLETED")) << pretty(steps[0]);
    EXPECT_EQ(field(steps[1], "status"), Value("FAILED")) << pretty(open);
    EXPECT_EQ(field(steps[2], "status"), Value("SKIPPED")) << pretty(steps[2]);
    EXPECT_TRUE(field(steps[0], "skipped").is_none()) << pretty(steps[0]);
    EXPECT_TRUE(field(open, "skipped").is_none()) << pretty(open);
    EXPECT_EQ(field(steps[2], "skipped"), Value(true)) << pretty(steps[2]);
  }
}

// ---- Migrate Records runs in their workers ------------------------------------------------

// "id,name" rows 1..rows.
void write_people_csv(const fs::path& file, int rows) {
  std::string text = "id,name\n";
  text.reserve(static_cast<std::size_t>(rows) * 16);
  for (int i = 1; i <= rows; ++i) text += std::to_string(i) + ",Person " + std::to_string(i) + "\n";
  test::write_file(file, text);
}

// A procedure whose one step "s1" copies the CSV folder's people into the
// PostgreSQL table `table`, matched on id, `chunk` records at a time.
std::string migrate_procedure(const std::string& csv_id, const std::string& pg_id, const std::string& table,
                              int chunk) {
  const std::string size = std::to_string(chunk);
  return R"([{"id": "main", "name": "Main", "steps": [{"type_name": "Migrate Records", "id": "s1", )"
         R"("identifier": "Copy", "source_connection_id": ")" + csv_id + R"(", "target_connection_id": ")" + pg_id +
         R"(", "source_table_name": "people", "target_table_name": ")" + table + R"(", "field_mappings": {)"
         R"("id": {"type_name": "Simple", "target_field": "id", "simple_mapping_type": "Source Field", "source_field": "id"}, )"
         R"("name": {"type_name": "Simple", "target_field": "name", "simple_mapping_type": "Source Field", "source_field": "name"}}, )"
         R"("options": {"key_mapping": ["id"], "override_retrieve_size": true, "retrieve_size": )" + size +
         R"(, "override_insert_size": true, "insert_size": )" + size + R"(, "override_update_size": true, "update_size": )" +
         size + "}}]}]";
}

// A CSV folder of `rows` people and a PostgreSQL table for them, both
// stored as the machine's connections, and a project copying one into the
// other.
struct PeopleToPostgres {
  test::TempDir data;
  std::string address;
  // Each set-up its own names: connection names are unique on a machine.
  int number = next_number();
  std::string table = "vx_worker_people_" + std::to_string(::getpid()) + "_" + std::to_string(number);
  PgSession session;
  std::unique_ptr<StoredProject> project;

  PeopleToPostgres(const std::string& pg_address, int rows, int chunk) : address(pg_address), session(pg_address) {
    write_people_csv(data / "csv" / "people.csv", rows);
    ValueMap csv_details;
    csv_details.set(Value("path"), Value((data / "csv").string()));
    const auto csv = store_connection("CSVConnection", "csv", "People CSV " + std::to_string(number), csv_details);
    ValueMap pg_details;
    pg_details.set(Value("connection_string"), Value(address));
    const auto pg =
        store_connection("DatabaseConnection", "database", "People PG " + std::to_string(number), pg_details, "POSTGRESQL");
    (void)session.exec("DROP TABLE IF EXISTS " + table);
    (void)session.exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name TEXT)");
    project = std::make_unique<StoredProject>(migrate_procedure(csv.id, pg.id, table, chunk));
  }
  ~PeopleToPostgres() { (void)session.exec("DROP TABLE IF EXISTS " + table); }
  static int next_number() {
    static int counter = 0;
    return ++counter;
  }

  [[nodiscard]] std::set<std::string> target_ids() {
    std::set<std::string> ids;
    PGresult* r = PQexec(session.conn, ("SELECT id FROM " + table).c_str());
    for (int i = 0; i < PQntuples(r); ++i) ids.insert(PQgetvalue(r, i, 0));
    PQclear(r);
    return ids;
  }
  [[nodiscard]] std::string count(const std::string& what = "count(*)") {
    return session.exec("SELECT " + what + " FROM " + table);
  }
};

// Rows of the step's report file as the report reads them back (no file
// yet: none).
std::shared_ptr<projects::MigrateRecordsReport> read_back_report(const fs::path& run) {
  api::ExecutionService service(run.string());
  const auto execution = service.load(false);
  (void)execution->load_project();
  for (const auto& step : execution->step_executions()) {
    if (step->step_id() != "s1") continue;
    auto report = step->report();
    // A worker killed before its first save with the report leaves none
    // in execution.json; the file, if any, is read all the same.
    if (!report) {
      report = std::make_shared<projects::MigrateRecordsReport>();
      step->set_report(report);
    }
    report->load_report_from_csv(std::numeric_limits<std::int64_t>::max());
    return report;
  }
  throw std::runtime_error("no step record for s1 in " + run.string());
}

std::size_t report_lines(const fs::path& run) {
  std::ifstream in(run / "Copy.csv", std::ios::binary);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// An ended run's steps: none executing, each started one ended, and the
// counters of the step's report those of its file's rows.
void expect_steps_ended_with_their_reports(const fs::path& run) {
  const Value record = record_of(run);
  const Value steps = field(record, "step_executions");
  ASSERT_TRUE(steps.is_list()) << pretty(record);
  for (const auto& step : steps.as_list().items) {
    SCOPED_TRACE(pretty(step));
    EXPECT_EQ(field(step, "executing"), Value(false));
    if (field(step, "start_time").is_string()) {
      EXPECT_TRUE(field(step, "end_time").is_string());
    }
    const Value report = field(step, "report");
    if (!report.is_map() || !fs::exists(run / "Copy.csv")) continue;
    std::map<std::string, std::int64_t> by_status;
    const auto rows = read_back_report(run);
    for (const auto& row : rows->record_reports.value()) ++by_status[std::string(to_string(*row.status))];
    EXPECT_EQ(field(report, "created"), Value(by_status["CREATED"]));
    EXPECT_EQ(field(report, "updated"), Value(by_status["UPDATED"]));
    EXPECT_EQ(field(report, "errors"), Value(by_status["ERROR"]));
    EXPECT_EQ(field(report, "skipped"), Value(by_status["SKIPPED"]));
  }
}

bool written(const projects::MigrateRecordsRecordReport& row) {
  return row.status == RecordStatus::CREATED || row.status == RecordStatus::UPDATED;
}

// Workers killed at random moments of a run into PostgreSQL: the report
// never claims a record the target lacks, the target holds at most the
// chunk being committed beyond the reports, the report reads back whole,
// and reruns matched on the key leave each record once.
TEST_F(NativeEngine, AMigrationKilledAtRandomMomentsLosesNothingAndRerunsLeaveEachRecordOnce) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  constexpr int kRows = 20000;
  constexpr int kChunk = 250;
  PeopleToPostgres setup(address, kRows, kChunk);
  ASSERT_TRUE(setup.session.ok());
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);

  std::set<std::string> reported;  // ids any run's report gave as written
  int killed = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ", seed " + std::to_string(seed));
    const fs::path run = setup.project->prepare_run("Killed " + std::to_string(attempt));
    setup.project->submit(run);
    // Somewhere after the first chunk and before the end, then a little
    // more, so the kill lands anywhere in a chunk's stages.
    const std::size_t rows_before_kill = std::uniform_int_distribution<std::size_t>(1, kRows * 3 / 4)(random);
    ASSERT_TRUE(eventually([&] {
      return report_lines(run) > rows_before_kill || !execution_engine::native_worker_pid(run.string());
    }, 120s));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
    if (const auto pid = execution_engine::native_worker_pid(run.string())) {
      ::kill(*pid, SIGKILL);
      ++killed;
    }
    ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }, 30s));
    ASSERT_TRUE(is_final_status(status_of(run)));
    expect_steps_ended_with_their_reports(run);

    const auto report = read_back_report(run);
    EXPECT_EQ(report->invalid_records, 0);
    const std::set<std::string> in_target = setup.target_ids();
    for (const auto& row : report->record_reports.value_or(std::vector<projects::MigrateRecordsRecordReport>{})) {
      if (!written(row)) continue;
      ASSERT_TRUE(row.target_id.has_value());
      EXPECT_TRUE(in_target.contains(*row.target_id)) << "reported but not in the target: " << *row.target_id;
      reported.insert(*row.target_id);
    }
    std::size_t unreported = 0;
    for (const auto& id : in_target) unreported += reported.contains(id) ? 0 : 1;
    EXPECT_LE(unreported, static_cast<std::size_t>(kChunk));
  }
  EXPECT_GT(killed, 0);

  // A last run to its end, matched on the key: each record once.
  const fs::path last = setup.project->prepare_run("Rerun");
  setup.project->submit(last);
  ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }, 300s));
  const Value record = record_of(last);
  EXPECT_EQ(field(record, "status"), Value("COMPLETED")) << py_repr(field(record, "error_message"));
  EXPECT_EQ(setup.count(), std::to_string(kRows));
  EXPECT_EQ(setup.count("count(DISTINCT id)"), std::to_string(kRows));
  EXPECT_EQ(setup.session.exec("SELECT min(id)::text || '-' || max(id)::text FROM " + setup.table),
            "1-" + std::to_string(kRows));
  const auto report = read_back_report(last);
  EXPECT_EQ(report->invalid_records, 0);
  ASSERT_TRUE(report->record_reports.has_value());
  EXPECT_EQ(report->record_reports->size(), static_cast<std::size_t>(kRows));
  for (const auto& row : *report->record_reports) EXPECT_TRUE(written(row));
}

// The target table held in SHARE mode by the test: the run reads, builds a
// chunk and then waits in its write.
void hold_writes(PgSession& holder, const std::string& table) {
  ASSERT_EQ(holder.exec("BEGIN"), "");
  ASSERT_EQ(holder.exec("LOCK TABLE " + table + " IN SHARE MODE"), "");
}

bool write_waits_on_lock(PgSession& watcher, const std::string& table) {
  return watcher.exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%" +
                      table + "%' AND query NOT LIKE '%pg_stat_activity%'") != "0";
}

// Killed well after a periodic save: the saved counters lag behind the
// report file, which the ended step's counters then follow. The source is
// large enough that no machine ends the run before that point: it is
// killed there, so a slow machine pays only for the file.
TEST_F(NativeEngine, AMigrationWorkerKilledEndsItsStepWithTheCountsOfItsReport) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  PeopleToPostgres setup(address, 2000000, 250);
  const fs::path run = setup.project->prepare_run("Killed with its step open");
  setup.project->submit(run);
  auto saved_created = [&] {
    const Value steps = field(record_of(run), "step_executions");
    if (!steps.is_list() || steps.as_list().items.empty()) return std::int64_t{0};
    const Value created = field(field(steps.as_list().items.front(), "report"), "created");
    return created.is_int() ? created.as_int() : std::int64_t{0};
  };
  std::int64_t saved = 0;
  ASSERT_TRUE(eventually([&] {
    saved = saved_created();
    return (saved > 0 && report_lines(run) > static_cast<std::size_t>(saved) + 1000) ||
           !execution_engine::native_worker_pid(run.string());
  }, 120s));
  // The report file's whole rows, less its header: a chunk committed as the
  // worker died may be beyond them.
  kill_worker_and_expect_failed(run, [&] {
    return "; the run's report holds " + std::to_string(report_lines(run) - 1) +
           " records, and up to one chunk of 250 records beyond them may be in the target";
  });
  expect_steps_ended_with_their_reports(run);
  EXPECT_GE(saved_created(), saved + 1000);
}

TEST_F(NativeEngine, AMigrationWorkerKilledMidChunkIsRecordedFailedAtOnce) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  PeopleToPostgres setup(address, 500, 100);
  PgSession holder(address);
  ASSERT_TRUE(holder.ok());
  hold_writes(holder, setup.table);
  const fs::path run = setup.project->prepare_run("Killed mid-chunk");
  setup.project->submit(run);
  PgSession watcher(address);
  ASSERT_TRUE(eventually([&] { return write_waits_on_lock(watcher, setup.table); }));

  // Its report was set up before the first chunk, which the lock holds: the
  // report holds no row, and that chunk may be beyond it.
  kill_worker_and_expect_failed(run, [] {
    return std::string("; the run's report holds 0 records, and up to one chunk of 100 records beyond them may be "
                       "in the target");
  });
  (void)holder.exec("ROLLBACK");

  // Nothing alive is left and the next execution runs.
  EXPECT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }, 10s));
  const fs::path next = setup.project->prepare_run("Next");
  setup.project->submit(next);
  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(next)); }, 120s));
  EXPECT_EQ(status_of(next), "COMPLETED") << py_repr(field(record_of(next), "error_message"));
  EXPECT_EQ(setup.count(), "500");
}

TEST_F(NativeEngine, ACancelEndsAMigrationCancelledQuickly) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  constexpr int kRows = 200000;
  PeopleToPostgres setup(address, kRows, 100);
  const fs::path run = setup.project->prepare_run("Execution 1");
  setup.project->submit(run);
  // Under way: some chunks reported.
  ASSERT_TRUE(eventually([&] { return report_lines(run) > 300 || is_final_status(status_of(run)); }, 120s));
  const auto asked = std::chrono::steady_clock::now();
  api::ExecutionService service(run.string());
  (void)service.cancel();
  ASSERT_TRUE(eventually([&] { return is_final_status(status_of(run)); }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  RecordProperty("seconds_to_cancelled", std::to_string(seconds));
  // About two seconds; the bound only keeps a loaded machine from failing it.
  EXPECT_LT(seconds, 20.0);
  const Value record = record_of(run);
  EXPECT_EQ(field(record, "status"), Value("CANCELLED")) << py_repr(field(record, "error_message"));
  ASSERT_TRUE(eventually([&] { return !execution_engine::has_active_native_runs(); }));
  EXPECT_LT(std::stoll(setup.count()), kRows);
}

TEST_F(NativeEngine, ACancelOfAMigrationBlockedInAPostgresWriteEndsAfterTheGracePeriod) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  PeopleToPostgres setup(address, 500, 100);
  PgSession holder(address);
  ASSERT_TRUE(holder.ok());
  hold_writes(holder, setup.table);
  execution_engine::set_cancel_grace_period(1s);
  execution_engine::set_termination_timeout(1s);
  const fs::path run = setup.project->prepare_run("Execution 1");
  setup.project->submit(run);
  PgSession watcher(address);
  ASSERT_TRUE(eventually([&] { return write_waits_on_lock(watcher, setup.table); }));
  cancel_blocked_run_and_expect_cancelled(run);
  (void)holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace vx
