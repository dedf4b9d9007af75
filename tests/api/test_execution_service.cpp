// ExecutionService: loading a run folder's record while its worker may be
// writing it (retries, a missing file told apart), the reconciliation of a
// status the worker left behind, and cancelling; and the saving cadence of
// a run in a worker.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/native_process.hpp"
#include "api/services/executions.hpp"
#include "api/services/project_runs.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "settings/settings.hpp"
#include "support/run_folder_hold.hpp"
#include "support/temp_dir.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using projects::ExecutionStatus;

// The log is read again from disk on each call, so a count takes in the lines written up to that
// moment.
std::vector<std::string> app_log() { return testing::log_messages(settings().log_file()); }

// Compares whole messages, not parts of them, so a text that merely begins the same is not
// counted. The log outlives a single test, so a test that shares its messages with others can ask
// for a least count; an exact count needs a text of its own, such as one with a run name in it.
std::size_t app_log_count(const std::string& message) {
  const auto rows = app_log();
  return static_cast<std::size_t>(std::count(rows.begin(), rows.end(), message));
}

class ExecutionServiceTest : public ::testing::Test {
 protected:
  test::TempDir dir{settings().PROJECTS};
  projects::ProjectPtr project;

  void SetUp() override {
    // The path goes through json::dump so that quotes or backslashes in it stay valid JSON. The
    // procedure has two steps, which is why the progress lists given to stored() hold at most two
    // values.
    project = projects::Project::from_json(
        R"({"path": )" + json::dump(Value((dir / "P").string())) +
            R"(, "procedures": [{"id": "main", "name": "Main", "steps": [)"
            R"({"type_name": "Run Script", "id": "s1", "identifier": "One", "script": "pass"},)"
            R"({"type_name": "Run Script", "id": "s2", "identifier": "Two", "script": "pass"}]}]})",
        {});
  }

  // A stored record in the given state.
  fs::path stored(ExecutionStatus status, bool ended, std::vector<int> progress = {},
                  std::optional<std::string> error = std::nullopt) {
    // Counts on across the tests of the process, so repeated calls give "Run 1", "Run 2" and so
    // on, and no two records share a folder.
    static int n = 0;
    auto e = projects::Execution::create(
        {.project = project, .procedure_id = "main", .execution_name = "Run " + std::to_string(++n)});
    // The folder has to be there before save_json writes the record into it.
    fs::create_directories(*e->execution_path());
    e->set_status(status);
    e->set_start_time(model::utc_now());
    // The end time is set apart from the status, which allows the mixed state a stopped worker
    // leaves: still RUNNING, yet with an end time.
    if (ended) e->set_end_time(model::utc_now());
    e->set_error_message(error);
    // Values go to the steps by position. A shorter list leaves the later steps as they were
    // created; a list longer than the procedure's steps would index past the end.
    for (std::size_t i = 0; i < progress.size(); ++i) e->step_executions()[i]->set_progress(std::int64_t{progress[i]});
    e->set_flow_run_id(std::nullopt);
    e->save_json();
    return *e->execution_path();
  }

  // Reads the raw file and not through the service, since loading there could itself change the
  // status or answer from its cache.
  static std::string status_on_disk(const fs::path& run) {
    const Value v = json::parse(test::read_file(run / "execution.json"));
    return v.as_map().find("status")->as_string();
  }
};

TEST_F(ExecutionServiceTest, AMissingFileIsFileNotFoundAndABlankOneAParseErrorAfterThreeAttempts) {
  // The folder exists and holds nothing, so what is missing is the record and not the run folder.
  const fs::path run = dir / "Nothing";
  fs::create_directories(run);
  api::ExecutionService missing(run.string());
  try {
    (void)missing.load(true);
    FAIL() << "no error";
  } catch (const FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Execution file not found: " + (run / "execution.json").string());
  }

  test::write_file(run / "execution.json", "  \n");
  // A second service, so the outcome cannot come from anything the first one kept.
  api::ExecutionService blank(run.string());
  try {
    (void)blank.load(true);
    FAIL() << "no error";
  } catch (const FileNotFound&) {
    FAIL() << "a file that does not parse must not read as missing";
  } catch (const json::JSONDecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "Empty file: line 1 column 1 (char 0)");
  }
  // Three attempts log two retry lines and one final line, because no retry follows the third. At
  // least one of each is asked for, as other tests in the same process may log the same texts.
  EXPECT_GE(app_log_count("Failed to parse execution.json (attempt 1/3), retrying..."), 1u);
  EXPECT_GE(app_log_count("Failed to parse execution.json (attempt 2/3), retrying..."), 1u);
  EXPECT_GE(app_log_count("Failed to parse execution.json after 3 attempts"), 1u);
}

// Each state with its worker alive (it holds its run folder) and with no
// worker at all (its application stopped during it): a run not over whose
// worker is gone ends, one whose worker lives is left to it.
TEST_F(ExecutionServiceTest, LoadingReconcilesAStatusTheWorkerLeftBehind) {
  struct Case {
    const char* name;
    ExecutionStatus status;
    bool ended;
    bool worker_alive;
    std::vector<int> progress;
    std::optional<std::string> error;
    ExecutionStatus expected;
    // False means that loading must leave the file byte for byte as it was.
    bool written;
    // Left out, it means that the error text and the end time are not checked, not that they are
    // expected to be empty.
    std::optional<std::string> expected_error = std::nullopt;
  };
  const std::string stopped = "Application stopped during execution.";
  // With an end time, RUNNING becomes COMPLETED even with an error and unfinished steps.
  // CANCELLING becomes COMPLETED just when the steps are at 100 and there is no error: {100, 100}
  // passes, while {100, 40}, or {100, 100} with "boom", gives CANCELLED. FAILED is final already
  // and stays, ended or not.
  const std::vector<Case> cases = {
      {"running, ended", ExecutionStatus::RUNNING, true, false, {10, 0}, "boom", ExecutionStatus::COMPLETED, true},
      {"cancelling, all done", ExecutionStatus::CANCELLING, true, false, {100, 100}, std::nullopt,
       ExecutionStatus::COMPLETED, true},
      {"cancelling, interrupted", ExecutionStatus::CANCELLING, true, false, {100, 40}, std::nullopt,
       ExecutionStatus::CANCELLED, true},
      {"cancelling, all done with an error", ExecutionStatus::CANCELLING, true, false, {100, 100}, "boom",
       ExecutionStatus::CANCELLED, true},
      {"running, not ended, worker alive", ExecutionStatus::RUNNING, false, true, {}, std::nullopt,
       ExecutionStatus::RUNNING, false},
      {"pending, worker alive", ExecutionStatus::PENDING, false, true, {}, std::nullopt, ExecutionStatus::PENDING,
       false},
      {"cancelling, not ended, worker alive", ExecutionStatus::CANCELLING, false, true, {50}, std::nullopt,
       ExecutionStatus::CANCELLING, false},
      {"running, not ended, no worker", ExecutionStatus::RUNNING, false, false, {100, 40}, std::nullopt,
       ExecutionStatus::FAILED, true, stopped},
      {"pending, no worker", ExecutionStatus::PENDING, false, false, {}, std::nullopt, ExecutionStatus::FAILED, true,
       stopped},
      {"cancelling, not ended, no worker", ExecutionStatus::CANCELLING, false, false, {50}, std::nullopt,
       ExecutionStatus::CANCELLED, true, stopped},
      {"failed", ExecutionStatus::FAILED, true, false, {}, "boom", ExecutionStatus::FAILED, false},
      {"failed, not ended", ExecutionStatus::FAILED, false, false, {}, "boom", ExecutionStatus::FAILED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = stored(c.status, c.ended, c.progress, c.error);
    const std::string before = test::read_file(run / "execution.json");
    // The hold lives to the end of this pass, so it covers the load and the checks and is gone
    // before the next case.
    std::optional<test::RunFolderHold> worker;
    if (c.worker_alive) worker.emplace(run);
    api::ExecutionService service(run.string());
    const auto e = service.load(true);
    // The returned object is checked here and the file further down, since a reconciled status has
    // to reach both.
    EXPECT_EQ(e->status(), c.expected);
    if (c.expected_error) {
      EXPECT_EQ(e->error_message(), c.expected_error);
      EXPECT_TRUE(e->end_time());
    }
    EXPECT_EQ(e->execution_path(), run.string());
    EXPECT_EQ(status_on_disk(run), std::string(projects::to_string(c.expected)));
    if (!c.written) {
      EXPECT_EQ(test::read_file(run / "execution.json"), before);
    }
    // Cached unless forced.
    EXPECT_EQ(service.load(false), e);
  }
}

TEST_F(ExecutionServiceTest, CancelStopsTheRunWithoutSavingTheFile) {
  const fs::path run = stored(ExecutionStatus::RUNNING, false);
  // Holds the folder for the whole test. Without it this record, RUNNING with no end time, would
  // count as left by a dead worker and end as FAILED.
  const test::RunFolderHold worker(run);
  api::ExecutionService service(run.string());
  const auto e = service.cancel();
  EXPECT_EQ(e->status(), ExecutionStatus::CANCELLING);
  EXPECT_TRUE(e->stop_flag());
  EXPECT_TRUE(fs::exists(run / ".cancel"));
  // The object says CANCELLING while the file still says RUNNING: the stop is passed on through
  // the .cancel file, and the record is left to the worker.
  EXPECT_EQ(status_on_disk(run), "RUNNING");
}

TEST_F(ExecutionServiceTest, AFileEmptyAtTwoReadsLoadsAtTheThirdAfterTwoShortPauses) {
  const fs::path run = stored(ExecutionStatus::COMPLETED, true);
  const std::string whole = test::read_file(run / "execution.json");
  // An empty file stands for a save caught between truncating and writing.
  test::write_file(run / "execution.json", "");
  std::vector<double> pauses;
  // Takes the place of the real pause, so the test does not wait and can put the file back at an
  // exact point between two reads.
  api::set_execution_sleep([&](std::chrono::duration<double> pause) {
    pauses.push_back(pause.count());
    // The worker's save lands during the second pause.
    if (pauses.size() == 2) test::write_file(run / "execution.json", whole);
  });
  api::ExecutionService service(run.string());
  const auto e = service.load(true);
  // The hook refers to locals of this test, so it has to be taken out before they go.
  api::set_execution_sleep({});
  EXPECT_EQ(e->status(), ExecutionStatus::COMPLETED);
  // Read one finds nothing, pause, read two finds nothing, pause during which the file comes back,
  // read three loads: three reads, two pauses of 0.1 seconds.
  EXPECT_EQ(pauses, (std::vector<double>{0.1, 0.1}));
}

TEST(PollingSave, TheCadenceThinsOutWithTheRunsAge) {
  // A limit belongs to the slower band: 9.999 seconds still gives 1.0 but 10 gives 2.0, and 59.9
  // gives 2.0 but 60 gives 5.0. An hour in, the pause is still 5.0.
  const std::vector<std::pair<double, double>> cases = {{0, 1.0},  {9.999, 1.0}, {10, 2.0},
                                                        {59.9, 2.0}, {60, 5.0},    {3600, 5.0}};
  for (const auto& [elapsed, pause] : cases) EXPECT_EQ(api::polling_save_interval(elapsed), pause) << elapsed;
}

TEST_F(ExecutionServiceTest, ARunWithPollingEndsWithAFinalSave) {
  auto e = projects::Execution::create({.project = project, .procedure_id = "main", .execution_name = "Polled"});
  fs::create_directories(*e->execution_path());
  // Runs the procedure to its end before it returns, so the status can be checked at once without
  // waiting.
  api::run_execution_with_polling(*e);
  EXPECT_EQ(e->status(), ExecutionStatus::COMPLETED);
  EXPECT_EQ(status_on_disk(*e->execution_path()), "COMPLETED");
  // An exact count works here because the run's name is part of the message and no other test in
  // this file uses it.
  EXPECT_EQ(app_log_count("Final save completed for execution: Polled"), 1u);
}

}  // namespace
}  // namespace vx
