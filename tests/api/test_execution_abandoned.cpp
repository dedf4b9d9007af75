// Runs that their application left unfinished. The program killed (SIGKILL)
// during a CSV to SQLite migration, its worker with it: after the
// next start the run is over, FAILED with the application's stop and the
// number of records its report holds, on load and in the run list, its
// report file untouched. A run whose worker still lives, though no server
// of this process started it, stays as it is until that worker ends. The
// texts of a stop that the application makes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/native_process.hpp"
#include "api/worker_processes.hpp"
#include "api/rest_adaptor_files.hpp"
#include "api/services/executions.hpp"
#include "backend/core/json.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/stop_cause.hpp"
#include "backend/core/errors.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class AbandonedRun : public JsonApiServer {
 protected:
  static constexpr int kRows = 300000;

  // A project migrating a CSV table of `kRows` people into the same table
  // of a SQLite file (made by python3's sqlite3).
  OJson migration_project() const {
    const fs::path data = server.home() / "data";
    fs::create_directories(data / "csv");
    {
      std::ofstream csv(data / "csv" / "people.csv", std::ios::binary);
      csv << "id,name\n";
      for (int i = 1; i <= kRows; ++i) csv << i << ",Person " << i << "\n";
    }
    const std::string make_table = "python3 -c \"import sqlite3, sys; db = sqlite3.connect(sys.argv[1]); "
                                   "db.execute('CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)'); "
                                   "db.commit()\" '" + (data / "people.db").string() + "'";
    EXPECT_EQ(std::system(make_table.c_str()), 0);
    const HttpAnswer source = post_json("/api/connections/save", csv_connection_body(data / "csv"));
    EXPECT_EQ(source.status, 200) << source.text;
    const HttpAnswer target = post_json("/api/connections/save",
                                        {{"type", "DatabaseConnection"},
                                         {"adaptor_id", "database"},
                                         {"name", "Target"},
                                         {"db_type", "SQLITE"},
                                         {"connection_details", {{"file_path", (data / "people.db").string()}}}});
    EXPECT_EQ(target.status, 200) << target.text;
    OJson project = new_project("Killed");
    project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", source.json()["id"]}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target.json()["id"]}}}};
    const OJson mappings = {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}};
    project["procedures"] = main_procedure(OJson::array({migrate_records("people", "people", mappings)}));
    return project;
  }

  // The loaded record, or null when the load did not answer 200.
  OJson loaded(const fs::path& run) const {
    const HttpAnswer a = load(run);
    return a.status == 200 ? a.json() : OJson();
  }

  // The run list's row of `run`, or null.
  OJson listed(const fs::path& run) const {
    const HttpAnswer page = get("/api/executions/paginated?limit=1000");
    EXPECT_EQ(page.status, 200) << page.text;
    if (page.status != 200) return OJson();
    const OJson rows = page.json()["executions"];
    for (const auto& row : rows) {
      if (row["execution_path"].is_string() && row["execution_path"].get<std::string>() == run.string()) return row;
    }
    return OJson();
  }
};

TEST_F(AbandonedRun, ARunWhoseApplicationWasKilledEndsFailedWithTheRecordsItsReportHolds) {
  start();
  const fs::path run = save_and_start(migration_project());
  ASSERT_FALSE(run.empty());
  // Killed while the migration goes on: it has reported rows, not all.
  ASSERT_TRUE(eventually([&] {
    const OJson e = loaded(run);
    if (e.is_null() || e["status"] != "RUNNING") return false;
    const OJson& step = e["step_executions"][0];
    return step["report"].is_object() && step["report"].value("created", 0) > 0;
  }, 120s, 50ms)) << loaded(run).dump(2);
  const std::vector<pid_t> workers = workers_of(run);
  ASSERT_EQ(workers.size(), 1u);
  // Killed with its worker (a worker that outlives its application ends
  // its chunk and its run itself): nothing is left to end the run.
  ::kill(workers[0], SIGKILL);
  server.signal(SIGKILL);
  ASSERT_TRUE(server.wait_exit());
  EXPECT_TRUE(eventually([&] { return workers_of(run).empty(); }, 60s, 50ms));

  const OJson left = OJson::parse(slurp(run / "execution.json"));
  ASSERT_NE(left["status"], "COMPLETED") << "the run ended before the kill; it is too short for this test";
  ASSERT_TRUE(left["step_executions"][0]["report"].is_object()) << left.dump(2);
  const fs::path report_file = run / left["step_executions"][0]["report"]["filename"].get<std::string>();
  const std::string report_before = slurp(report_file);
  const std::size_t rows = line_count(report_before) - 1;  // after the header
  ASSERT_GT(rows, 0u);
  ASSERT_LT(rows, static_cast<std::size_t>(kRows));

  start();
  const std::string message =
      "Application stopped during execution; the run's report holds " + std::to_string(rows) +
      " records, and up to one chunk beyond them may be in the target.";
  const OJson e = loaded(run);
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(e["status"], "FAILED");
  EXPECT_TRUE(e["end_time"].is_string()) << e.dump(2);
  EXPECT_EQ(e["error_message"], message);
  EXPECT_EQ(e["step_executions"][0]["report"]["created"], rows);
  EXPECT_FALSE(e["step_executions"][0]["executing"].get<bool>());
  const OJson row = listed(run);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["status"], "FAILED");
  EXPECT_TRUE(row["end_time"].is_string()) << row.dump(2);
  EXPECT_EQ(row["message"], message);
  EXPECT_EQ(slurp(report_file), report_before);
  const std::string log = slurp(run / "execution.log");
  EXPECT_NE(log.find(message), std::string::npos) << log;
  // Loading it again changes nothing more.
  const std::string stored = slurp(run / "execution.json");
  EXPECT_EQ(loaded(run)["status"], "FAILED");
  EXPECT_EQ(slurp(run / "execution.json"), stored);
}

// A worker started by hand, which no engine of this process knows, for a
// run that sleeps: loading leaves the run as its worker keeps it while the
// worker lives, and ends it FAILED once the worker is killed.
TEST(AbandonedRunWorker, ARunStaysItsWorkersWhileTheWorkerLivesAndEndsWhenItIsKilled) {
  ASSERT_TRUE(execution_engine::native_mode());
  const fs::path folder = settings().PROJECTS / ("Abandoned " + std::to_string(::getpid()));
  fs::create_directories(folder);
  const OJson procedures = main_procedure(OJson::array({script_step("s1", "import time\ntime.sleep(20)\n")}));
  auto project = projects::Project::from_json(
      OJson{{"path", folder.string()}, {"procedures", procedures}}.dump(), {});
  json::write_file_atomic(folder / "project.json", project->to_json());
  auto e = projects::Execution::create({.project = project,
                                        .procedure_id = "main",
                                        .execution_name = "Execution 1",
                                        .status = projects::ExecutionStatus::PENDING});
  const fs::path run = *e->execution_path();
  fs::create_directories(run);
  e->save_json();
  e->save_project_json();

  const std::string program = (testing::bin_dir() / "VexilonNative").string();
  const std::string role = "--vx-worker=" + run.string();
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(role.c_str()), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  auto stored_status = [&] {
    const OJson stored = OJson::parse(slurp(run / "execution.json"), nullptr, false);
    return stored.is_object() ? stored.value("status", "") : std::string();
  };
  ASSERT_TRUE(eventually([&] { return stored_status() == "RUNNING"; }, 60s, 50ms)) << slurp(run / "execution.json");

  for (int look = 0; look < 3; ++look) {
    EXPECT_EQ(api::ExecutionService(run.string()).load(true)->status(), projects::ExecutionStatus::RUNNING);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(stored_status(), "RUNNING");

  ::kill(worker, SIGKILL);
  ASSERT_EQ(::waitpid(worker, nullptr, 0), worker);
  const projects::ExecutionPtr ended = api::ExecutionService(run.string()).load(true);
  EXPECT_EQ(ended->status(), projects::ExecutionStatus::FAILED);
  EXPECT_EQ(ended->error_message(), "Application stopped during execution.");
  EXPECT_TRUE(ended->end_time());
  EXPECT_EQ(stored_status(), "FAILED");
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The texts of a stop name who stopped the run: the user, or, once the
// application stops this process's runs (a worker told to end), the
// application. Asked in a child process: the switch is for the process's
// whole life.
TEST(ApplicationStop, TheTextsOfAStopNameWhoStoppedTheRun) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    auto e = projects::Execution::create({.procedure_id = "main"});
    std::string texts = projects::execution_stopped_text() + "|" + projects::execution_cancelled_text() + "|";
    projects::set_application_stopping();
    e->set_stop_flag();
    try {
      e->stop_check();
    } catch (const ExecutionCancelled& stopped) {
      texts += stopped.what();
    }
    texts += "|" + projects::execution_cancelled_text();
    (void)!::write(out[1], texts.data(), texts.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string texts;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) texts.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(texts,
            "Execution stopped by user.|Execution cancelled by user.|"
            "Execution stopped because the application was closed.|"
            "Execution cancelled because the application was closed.");
}

}  // namespace
}  // namespace vx::test
