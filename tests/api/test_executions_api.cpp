// The run route and the executions routes over HTTP on a real server
// process, with real worker processes: starting runs (refusals, the
// single-run rule, the summary), loading a run's record (the pause before a
// second look, parse retries, reconciliation), the project snapshot,
// cancelling, and the refusal of run folders outside every project.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "support/run_folder_hold.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A script that ends at once, for tests that need a finished run or just a valid project.
const OJson kQuick = OJson::array({script_step("s1", "pass")});
// Sleeps for 120 seconds, longer than the 60 seconds the tests wait for RUNNING, so the run is
// still going when it is cancelled.
const OJson kSlow = OJson::array({script_step("s1", "import time\ntime.sleep(120)")});

// Gives the keys in the object's own order, so a comparison with kSummaryKeys checks the order as
// well as the names.
std::vector<std::string> keys_of(const OJson& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> run_log(const fs::path& run) { return testing::log_messages(run / "execution.log"); }

// The folders below a procedure's executions folder.
std::vector<fs::path> run_folders(const fs::path& project, const std::string& procedure = "Main") {
  std::vector<fs::path> out;
  // With an error code, a folder that does not exist gives an empty list instead of an exception.
  // The sort is there because the system lists entries in no set order.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(project / "executions" / procedure, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A run folder with a hand-written record.
fs::path stored_run(const fs::path& project, const std::string& name, const OJson& record) {
  const fs::path run = project / "executions" / "Main" / name;
  fs::create_directories(run);
  // A null record makes the folder alone, for a run whose file is missing or is written by the
  // test itself.
  if (!record.is_null()) spit(run / "execution.json", record.dump(4));
  return run;
}

// Writes the fields by hand, so a record can hold combinations that a finished run would not
// leave, such as RUNNING with an end time. The progress values become steps s1, s2 and so on;
// without them the step list is empty.
OJson record(const std::string& status, bool ended, const std::vector<int>& progress = {},
             const OJson& error = nullptr) {
  OJson steps = OJson::array();
  for (std::size_t i = 0; i < progress.size(); ++i) {
    steps.push_back({{"step_id", "s" + std::to_string(i + 1)}, {"progress", progress[i]}});
  }
  return {{"execution_name", "Run"},
          {"procedure_id", "main"},
          {"status", status},
          {"start_time", "2026-01-02T03:04:05Z"},
          {"end_time", ended ? OJson("2026-01-02T03:05:05Z") : OJson(nullptr)},
          {"error_message", error},
          {"flow_run_id", "flow-1"},
          {"step_executions", steps}};
}

// Both the answer to a start and the rows of the listing are held to these keys, in this order.
const std::vector<std::string> kSummaryKeys = {
    "flow_run_id",   "deployment_id",      "deployment_name",     "project_id",       "project_name",
    "project_path",  "procedure_name",     "procedure_id",        "execution_name",   "execution_path",
    "execution_type", "schedule_type",     "status",              "message",          "cancellation_reason",
    "created_at",    "start_time",         "end_time",            "expected_start_time", "total_run_time",
    "vx_duration_seconds", "tags",         "execution_path_exists", "project_path_exists", "log_path",
    "has_reports"};

// Adds no set-up of its own: a test here writes its projects first and then calls start(), with or
// without several runs at a time.
class RunRoute : public ExecutionsServer {};

TEST_F(RunRoute, RefusesTemplatesUnknownIdsAndSchedulesBeforeAnythingIsWritten) {
  const fs::path alpha = make_project("Alpha", "alpha01", kQuick);
  make_project("Tpl", "tpl01", kQuick, true);
  start();

  struct Case {
    std::string project_id, extra;
    int status;
    std::string detail;
  };
  // The order of the checks shows in the answers. A template is refused before its rule is looked
  // at, and an unknown project before scheduling is, with a wording that depends on whether a rule
  // was sent. Ids are compared with their case, so ALPHA01 is not alpha01. The %3D is an encoded
  // equals sign.
  const std::vector<Case> cases = {
      {"tpl01", "", 400, "Templates cannot be executed. Save the template as a project first."},
      {"tpl01", "&rrule=FREQ%3DDAILY", 400, "Templates cannot be executed. Save the template as a project first."},
      {"nope", "", 404, "Project with id 'nope' not found. Ensure the project is saved before executing."},
      {"ALPHA01", "", 404, "Project with id 'ALPHA01' not found. Ensure the project is saved before executing."},
      {"nope", "&rrule=FREQ%3DDAILY", 404, "Project with id 'nope' not found. Ensure the project is saved before scheduling."},
      {"alpha01", "&rrule=FREQ%3DDAILY", 400,
       "Error scheduling procedure: Scheduling is not available in native mode. Run an immediate execution instead."},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = execute(c.project_id, "main", c.extra);
    EXPECT_EQ(a.status, c.status) << c.project_id << c.extra << ": " << a.text;
    EXPECT_EQ(a.detail(), c.detail) << c.project_id << c.extra;
  }
  // The scheduling refusal came before the project was recorded as recent.
  const fs::path recent = server.data_root() / "config" / "recent_projects.json";
  // Both outcomes pass: the file was not written at all, or it does not name the project. This has
  // to come before the next request, which does get as far as executing alpha01.
  EXPECT_FALSE(fs::exists(recent) && slurp(recent).find("alpha01") != std::string::npos) << slurp(recent);

  // A procedure the project lacks is the service's failure.
  const HttpAnswer unknown = execute("alpha01", "no-such-procedure");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.detail().starts_with("Error executing procedure: ")) << unknown.text;
  // The procedure id is a required parameter, so leaving it out is refused as a malformed request,
  // not as a failed run.
  EXPECT_EQ(post("/api/projects/execute?project_id=alpha01").status, 422);
  // After the whole series, the unknown procedure included, not even an empty executions folder
  // may be left.
  EXPECT_FALSE(fs::exists(alpha / "executions"));

  // The log is written by the server process, so the first check gives it time to arrive.
  EXPECT_TRUE(app_log_eventually_has("executing failed. Project with id 'nope' not found"));
  EXPECT_TRUE(app_log_has("scheduling failed. Project with id 'nope' not found"));
  EXPECT_TRUE(app_log_has("Attempted to execute template: tpl01"));
}

TEST_F(RunRoute, StartsARunAnswersItsSummaryAndTheWorkerRecordsTheStartTime) {
  const fs::path alpha = make_project("Alpha", "alpha01", kQuick);
  start();

  const HttpAnswer started = execute("alpha01", "main", "&rrule=");  // an empty rule is no rule
  ASSERT_EQ(started.status, 200) << started.text;
  const OJson s = started.json();
  EXPECT_EQ(keys_of(s), kSummaryKeys);
  const std::string name = s["execution_name"];
  // The name is the time down to the second, with dashes in place of colons because it is also the
  // name of the folder.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(Execution \d{4}-\d\d-\d\d \d\d-\d\d-\d\d)"))) << name;
  EXPECT_EQ(s["deployment_id"], "native-local");
  EXPECT_EQ(s["deployment_name"], "native-" + name);
  // The answer describes the run as handed over and does not wait for the worker to get going.
  EXPECT_EQ(s["status"], "PENDING");
  EXPECT_EQ(s["execution_type"], "immediate");
  EXPECT_EQ(s["procedure_name"], "Main");
  EXPECT_EQ(s["procedure_id"], "main");
  EXPECT_EQ(s["project_id"], "alpha01");
  EXPECT_EQ(s["project_name"], "Alpha");
  EXPECT_EQ(s["project_path"], alpha.string());
  EXPECT_TRUE(s["start_time"].get<std::string>().ends_with("+00:00")) << s["start_time"];
  EXPECT_EQ(s["flow_run_id"].get<std::string>().size(), 36u);
  const fs::path run = alpha / "executions" / "Main" / name;
  EXPECT_EQ(s["execution_path"], run.string());
  EXPECT_TRUE(s["project_path_exists"]);
  EXPECT_TRUE(fs::exists(run / "project.json"));
  // The record's flow-run id is the one the summary gives.
  EXPECT_EQ(OJson::parse(slurp(run / "execution.json"))["flow_run_id"], s["flow_run_id"]);

  EXPECT_EQ(final_status(run), "COMPLETED");
  // The worker stamps the project in a step of its own, which may come after the record shows the
  // run as over, so a final status is not enough to go by and this is waited for separately.
  EXPECT_TRUE(eventually_stamped(alpha)) << slurp(alpha / "project.json");
  EXPECT_NE(slurp(server.data_root() / "config" / "recent_projects.json").find("alpha01"), std::string::npos);
  EXPECT_TRUE(app_log_eventually_has("Native execution submitted for procedure main"));

  // The listing shows the run as the file has it.
  const OJson rows = get("/api/executions").json();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["flow_run_id"], s["flow_run_id"]);
  EXPECT_EQ(rows[0]["status"], "COMPLETED");
  EXPECT_EQ(rows[0]["log_path"], (run / "execution.log").string());
}

TEST_F(RunRoute, OneRunAtATimeAndACancelEndsIt) {
  const fs::path alpha = make_project("Alpha", "alpha01", kSlow);
  start();

  const HttpAnswer first = execute("alpha01");
  ASSERT_EQ(first.status, 200) << first.text;
  const fs::path run = first.json()["execution_path"].get<std::string>();
  const HttpAnswer second = execute("alpha01");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.detail(), "Error executing procedure: An execution is already in progress");
  // The refused start must not leave a folder behind.
  EXPECT_EQ(run_folders(alpha).size(), 1u);

  // Wait until the worker runs the script, then ask it to stop.
  ASSERT_TRUE(eventually([&] { return load(run).json().value("status", "") == "RUNNING"; }, 60s, 100ms));
  const std::string before = slurp(run / "execution.json");
  const HttpAnswer cancelled = cancel(run);
  ASSERT_EQ(cancelled.status, 200) << cancelled.text;
  // The cancel only asks for a stop. CANCELLED comes later from the worker, which is why the final
  // status is looked for further down.
  EXPECT_EQ(cancelled.json()["status"], "CANCELLING");
  EXPECT_EQ(cancelled.json()["execution_path"], run.string());
  // Read once and without waiting: the line has to be in the log by the time the cancel is
  // answered.
  const auto lines = run_log(run);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Execution stopped by user."), lines.end());
  EXPECT_EQ(final_status(run), "CANCELLED");
  (void)before;
  EXPECT_TRUE(app_log_eventually_has("Cancel flag written: " + (run / ".cancel").string()));

  // Once the worker is gone the next run goes ahead.
  std::string next;
  // The check itself starts a run when it can. That first success also ends the polling, so
  // exactly one run comes out of it and its path is kept in next. Refusals are tried again for up
  // to 30 seconds.
  ASSERT_TRUE(eventually([&] {
    const HttpAnswer a = execute("alpha01");
    if (a.status == 200) next = a.json()["execution_path"];
    return a.status == 200;
  }, 30s, 200ms));
  // The second run sleeps as long as the first, so it is stopped here and not left running after
  // the test.
  ASSERT_EQ(cancel(next).status, 200);
  EXPECT_EQ(final_status(next), "CANCELLED");
}

// A run the route shows as over takes the next start at once, even while its
// worker still records the start time in the project before it exits.
TEST_F(RunRoute, ARunShownOverTakesTheNextStartAtOnce) {
  const fs::path alpha = make_project("Alpha", "alpha01", kQuick);
  start();
  std::vector<fs::path> runs;
  // Five starts in a row give the overlap between an ending worker and the next start several
  // chances to show.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const HttpAnswer started = execute("alpha01");
    // No second try here: a refusal at this point is the very failure the test looks for.
    ASSERT_EQ(started.status, 200) << started.text;
    const fs::path run = started.json()["execution_path"].get<std::string>();
    runs.push_back(run);
    std::string status;
    // The record is asked for every 5 milliseconds, so the next start follows closely on the final
    // status. Any final state ends the wait, and a failed run is reported at once by the check
    // below instead of after 90 seconds.
    ASSERT_TRUE(eventually([&] {
      const HttpAnswer a = load(run);
      // An answer other than 200, such as the 202 for a record not written yet, counts as not
      // over.
      status = a.status == 200 ? a.json().value("status", "") : "";
      return status == "COMPLETED" || status == "FAILED" || status == "CANCELLED" || status == "CRASHED";
    }, 90s, 5ms));
    EXPECT_EQ(status, "COMPLETED");
  }
  // Quick runs can start within the same second and so ask for the same name; they still have to
  // end up in different folders, with none of them used twice.
  EXPECT_EQ(std::set<fs::path>(runs.begin(), runs.end()).size(), runs.size());
  EXPECT_EQ(run_folders(alpha).size(), runs.size());
}

TEST_F(RunRoute, WithMultiExecuteRunsGoOnTogetherInFoldersOfTheirOwn) {
  const fs::path alpha = make_project("Alpha", "alpha01", kSlow);
  start(true);
  // Every name the next seconds can give is taken already, so each new run
  // gets a " (n)" folder.
  std::set<std::string> taken;
  const std::time_t now = std::time(nullptr);
  // Takes the names from one second back to 60 seconds ahead, 62 in all. Both starts below have to
  // fall into that span, or a run would get its plain name and the pattern would not match.
  for (std::time_t t = now - 1; t <= now + 60; ++t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // "Execution 2026-01-02 03-04-05" has 29 characters, so it fits with its closing zero.
    char text[40];
    // Has to be the server's own format, and in UTC as its names are; otherwise the folders would
    // not stand in the way.
    std::strftime(text, sizeof text, "Execution %Y-%m-%d %H-%M-%S", &utc);
    fs::create_directories(alpha / "executions" / "Main" / text);
    taken.insert(text);
  }

  std::vector<fs::path> runs;
  for (int i = 0; i < 2; ++i) {
    const HttpAnswer a = execute("alpha01");
    ASSERT_EQ(a.status, 200) << a.text;
    // Kept in a variable because the match results point into this text.
    const std::string name = a.json()["execution_name"];
    std::smatch m;
    // "Execution 2026-01-02 03-04-05 (2)" is split into the plain name and the number 2. The plain
    // name must be one of those taken above, which shows that the number was added because of a
    // clash.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((Execution [\d -]+) \((\d+)\))"))) << name;
    EXPECT_TRUE(taken.contains(m[1].str())) << name;
    // The folder with the plain name counts as the first, so numbering begins at 2.
    EXPECT_GE(std::stoi(m[2].str()), 2) << name;
    runs.push_back(a.json()["execution_path"].get<std::string>());
  }
  ASSERT_NE(runs[0], runs[1]);
  for (const auto& run : runs) {
    EXPECT_TRUE(fs::exists(run / "project.json")) << run;
    EXPECT_TRUE(fs::exists(run / "execution.json")) << run;
  }
  // Both run at the same time.
  ASSERT_TRUE(eventually([&] {
    return load(runs[0]).json().value("status", "") == "RUNNING" && load(runs[1]).json().value("status", "") == "RUNNING";
  }, 60s, 100ms));
  // Both are asked to stop before either is waited for, so their endings overlap too.
  for (const auto& run : runs) ASSERT_EQ(cancel(run).status, 200);
  for (const auto& run : runs) EXPECT_EQ(final_status(run), "CANCELLED");
}

// For routes that work on stored runs: the records are written by hand and no procedure is
// started.
class ExecutionRoutes : public ExecutionsServer {
 protected:
  fs::path alpha;
  void SetUp() override {
    // The project is on the disk before the server starts; the tests add their run folders while
    // it is running.
    alpha = make_project("Alpha", "alpha01", kQuick);
    start();
  }
};

TEST_F(ExecutionRoutes, LoadWaitsForAFileThatIsNotThereYet) {
  const fs::path late = stored_run(alpha, "Late", nullptr);
  const fs::path never = stored_run(alpha, "Never", nullptr);
  // The record appears one second into the request, inside the pause before the second look. It
  // says RUNNING with no worker behind it, so the test checks that it was found and does not look
  // at its status.
  std::thread writer([&] {
    std::this_thread::sleep_for(1s);
    spit(late / "execution.json", record("RUNNING", false).dump());
  });
  const auto t0 = std::chrono::steady_clock::now();
  const HttpAnswer found = load(late);
  const auto t1 = std::chrono::steady_clock::now();
  // Joined before the checks, as a thread still joinable when it is destroyed would end the whole
  // program.
  writer.join();
  EXPECT_EQ(found.status, 200) << found.text;
  EXPECT_EQ(found.json()["execution_path"], late.string());
  // The file is there after one second, yet the answer takes at least 2.5: the route looks once
  // more after a fixed pause and does not watch for the file.
  EXPECT_GE(t1 - t0, 2500ms);

  const HttpAnswer starting = load(never);
  const auto t2 = std::chrono::steady_clock::now();
  // A folder without a record is taken for a run about to begin, so the caller is told to come
  // back and gets no error.
  EXPECT_EQ(starting.status, 202);
  EXPECT_EQ(starting.detail(), "Execution starting, please retry in a moment");
  EXPECT_GE(t2 - t1, 2900ms);
  EXPECT_TRUE(app_log_eventually_has("Execution file not found at " + late.string() + ", waiting and retrying..."));
  EXPECT_TRUE(app_log_has("Successfully loaded execution after retry: Run"));
  EXPECT_TRUE(app_log_has("Execution file still not found after retry at " + never.string()));
}

TEST_F(ExecutionRoutes, LoadRetriesAFileThatDoesNotParseAndThenFails) {
  // The three texts go into the same folder, one after the other. The last one is an object cut
  // off in the middle, as a half-written save would be.
  for (const std::string text : {"", "  \n", "{\"status\": "}) {
    const fs::path run = stored_run(alpha, "Broken", nullptr);
    spit(run / "execution.json", text);
    const HttpAnswer a = load(run);
    EXPECT_EQ(a.status, 500) << text;
    EXPECT_TRUE(a.detail().starts_with("Error loading execution " + run.string() + ": ")) << a.text;
    // The texts without a brace are blank and share one exact message. For the cut-off object the
    // start of the message is enough.
    if (text.find('{') == std::string::npos) {
      EXPECT_EQ(a.detail(), "Error loading execution " + run.string() + ": Empty file: line 1 column 1 (char 0)");
    }
  }
  EXPECT_TRUE(app_log_eventually_has("Failed to parse execution.json (attempt 1/3), retrying..."));
  EXPECT_TRUE(app_log_has("Failed to parse execution.json (attempt 2/3), retrying..."));
  EXPECT_TRUE(app_log_has("Failed to parse execution.json after 3 attempts"));
}

// With the run's worker alive (it holds the run folder) and with none (the
// application stopped during the run).
TEST_F(ExecutionRoutes, LoadReconcilesAStatusTheWorkerLeftBehind) {
  struct Case {
    const char* name;
    OJson stored;
    bool worker_alive;
    const char* expected;
    bool written;
  };
  // The end time, the steps and the error decide together. A cancelled run with steps at 100 and
  // no error counts as COMPLETED; one step at 99, an error, or no steps at all makes it CANCELLED.
  // Without an end time it is the worker that matters: alive, the status stays; gone, RUNNING and
  // PENDING become FAILED and CANCELLING becomes CANCELLED.
  const std::vector<Case> cases = {
      {"running ended", record("RUNNING", true, {10}, "boom"), false, "COMPLETED", true},
      {"cancelling no steps", record("CANCELLING", true), false, "CANCELLED", true},
      {"cancelling all done", record("CANCELLING", true, {100, 100}), false, "COMPLETED", true},
      {"cancelling one at 99", record("CANCELLING", true, {100, 99}), false, "CANCELLED", true},
      {"cancelling done with error", record("CANCELLING", true, {100}, "boom"), false, "CANCELLED", true},
      {"running", record("RUNNING", false), true, "RUNNING", false},
      {"pending", record("PENDING", false), true, "PENDING", false},
      {"cancelling", record("CANCELLING", false, {50}), true, "CANCELLING", false},
      {"running no worker", record("RUNNING", false, {50}), false, "FAILED", true},
      {"pending no worker", record("PENDING", false), false, "FAILED", true},
      {"cancelling no worker", record("CANCELLING", false, {50}), false, "CANCELLED", true},
      {"failed", record("FAILED", true, {}, "boom"), false, "FAILED", false},
  };
  for (const auto& c : cases) {
    const fs::path run = stored_run(alpha, c.name, c.stored);
    const std::string before = slurp(run / "execution.json");
    // Released at the end of the pass. It has to be taken before the request, which looks for a
    // live worker.
    std::optional<RunFolderHold> worker;
    if (c.worker_alive) worker.emplace(run);
    const HttpAnswer a = load(run);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.text;
    EXPECT_EQ(a.json()["status"], c.expected) << c.name;
    // Picks the three cases with neither worker nor end time. Those are the ones where loading has
    // to fill in both the error text and the end.
    if (!c.worker_alive && !c.stored["end_time"].is_string()) {
      EXPECT_EQ(a.json()["error_message"], "Application stopped during execution.") << c.name;
      EXPECT_TRUE(a.json()["end_time"].is_string()) << c.name;
    }
    const std::string after = slurp(run / "execution.json");
    if (c.written) {
      EXPECT_EQ(OJson::parse(after)["status"], c.expected) << c.name;
    } else {
      // Compares the text and not just the status, so even a rewrite with the same content but
      // another layout would show.
      EXPECT_EQ(after, before) << c.name;
    }
  }
}

TEST_F(ExecutionRoutes, ProjectSnapshotRoute) {
  const fs::path with = stored_run(alpha, "With", record("COMPLETED", true));
  OJson snapshot = OJson::parse(slurp(alpha / "project.json"));
  // The live project has a different description, so this text can only come from the run's own
  // copy. Its three scripts also check that UTF-8 gets through the file and the answer unharmed.
  snapshot["description"] = "Société Générale — 東京 — Ελλάδα";
  spit(with / "project.json", snapshot.dump(4));
  const HttpAnswer a = get("/api/executions/project?execution_path=" + url_encode(with.string()));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.json()["description"], "Société Générale — 東京 — Ελλάδα");
  EXPECT_EQ(a.json()["id"], "alpha01");

  const fs::path without = stored_run(alpha, "Without", record("COMPLETED", true));
  const HttpAnswer none = get("/api/executions/project?execution_path=" + url_encode(without.string()));
  // The run itself is valid and lacks just its project copy, which is a 404; a folder without a
  // record is refused with 400 below.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.detail(), "Project not found for execution");

  // Paths below the executions folder that hold no run: the caller's
  // mistake, refused like a path outside it, never an internal error.
  const fs::path empty = stored_run(alpha, "Empty", nullptr);
  const fs::path done = stored_run(alpha, "Done", record("COMPLETED", true));
  // With an empty detail just the status is checked.
  struct NoRun {
    fs::path path;
    std::string detail;
  };
  const std::vector<NoRun> no_runs = {
      {empty, "Error loading project: Execution file not found: " + (empty / "execution.json").string()},
      {alpha / "executions" / "Main",
       "Error loading project: Execution file not found: " + (alpha / "executions" / "Main" / "execution.json").string()},
      {alpha / "executions" / "Main" / "Never",
       "Error loading project: Execution file not found: " +
           (alpha / "executions" / "Main" / "Never" / "execution.json").string()},
      {done / "execution.json", ""},
      {done / "artifacts", ""},
      {alpha, "Error loading project: Not a run folder of a project: " + alpha.string()},
  };
  for (const auto& n : no_runs) {
    const HttpAnswer a = get("/api/executions/project?execution_path=" + url_encode(n.path.string()));
    EXPECT_EQ(a.status, 400) << n.path << ": " << a.text;
    if (!n.detail.empty()) {
      EXPECT_EQ(a.detail(), n.detail) << n.path;
    }
  }
  // Asking for a folder that is not there must not create it.
  EXPECT_FALSE(fs::exists(alpha / "executions" / "Main" / "Never"));

  const fs::path bad = stored_run(alpha, "Bad", record("COMPLETED", true));
  // The run is found and its copy cannot be read, so this is a 500 and not the caller's mistake.
  spit(bad / "project.json", "{not json");
  const HttpAnswer broken = get("/api/executions/project?execution_path=" + url_encode(bad.string()));
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.detail().starts_with("Error loading project: ")) << broken.text;
  // The log line must carry the same reason as the answer, so the answer's opening words are cut
  // off and the rest is compared.
  EXPECT_TRUE(app_log_eventually_has("Error loading project for execution " + bad.string() + ": " +
                                     broken.detail().substr(std::string("Error loading project: ").size())));
}

TEST_F(ExecutionRoutes, CancelWritesTheFlagAndTheLogLineButNotTheRecord) {
  const fs::path running = stored_run(alpha, "Running", record("RUNNING", false));
  // Makes the record count as a live run. Without the hold it would be ended as FAILED, and there
  // would be nothing to cancel.
  const RunFolderHold worker(running);
  const std::string before = slurp(running / "execution.json");
  const HttpAnswer a = cancel(running);
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.json()["status"], "CANCELLING");
  EXPECT_TRUE(fs::exists(running / ".cancel"));
  // The record belongs to the worker while it lives; a cancel written into it could collide with
  // the worker's own save.
  EXPECT_EQ(slurp(running / "execution.json"), before);
  const auto lines = run_log(running);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Execution stopped by user."), lines.end());

  // Cancelling a run that is over is no error: it answers with the status the run has and leaves
  // no flag behind.
  const fs::path done = stored_run(alpha, "Done", record("COMPLETED", true));
  const HttpAnswer finished = cancel(done);
  ASSERT_EQ(finished.status, 200);
  EXPECT_EQ(finished.json()["status"], "COMPLETED");
  EXPECT_FALSE(fs::exists(done / ".cancel"));

  const fs::path nothing = stored_run(alpha, "Nothing", nullptr);
  const HttpAnswer missing = cancel(nothing);
  // Unlike loading, which answers 202 for a folder with no record yet, cancelling such a run is
  // refused.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.detail(), "Error cancelling execution " + nothing.string() +
                                  ": Execution file not found: " + (nothing / "execution.json").string());
}

// The names below a folder, recursively, with each file's content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // A folder is entered with a marker in place of content, so comparing two of these maps shows
    // entries added, removed or changed, empty folders included.
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
  }
  return out;
}

TEST_F(ExecutionRoutes, ARunFolderOutsideEveryProjectIsRefusedAndLeftAlone) {
  // A forged record that loading would reconcile and cancelling would flag.
  const fs::path outside = server.home() / "elsewhere" / "run";
  spit(outside / "execution.json", record("RUNNING", true).dump());
  // Inside the data root but not in an executions folder, and links or ".."
  // that lead out of one.
  const fs::path in_project = alpha;
  // The project folder gets a record too, so its refusal cannot be put down to a missing file.
  spit(alpha / "execution.json", record("RUNNING", true).dump());
  fs::create_directories(alpha / "executions" / "Main");
  // The link itself lies where a run folder should; what it points to does not.
  fs::create_directory_symlink(outside, alpha / "executions" / "Main" / "link");
  // Followed step by step, executions/.. is back at the project, executions/Main goes down two
  // levels, and the last two ".." come up again, so the path ends at the project folder itself.
  const fs::path dotted = alpha / "executions" / ".." / "executions" / "Main" / ".." / "..";
  // Taken once the forged record is in place and before the first request.
  const auto outside_before = tree(server.home() / "elsewhere");
  const std::string alpha_record = slurp(alpha / "execution.json");

  // Each path is sent to the three routes in turn. The answers name the path as it was sent, not
  // where it leads.
  for (const fs::path& p : {outside, in_project, alpha / "executions", alpha / "executions" / "Main" / "link", dotted}) {
    const std::string q = url_encode(p.string());
    const HttpAnswer l = get("/api/executions/load?execution_path=" + q);
    EXPECT_EQ(l.status, 400) << p;
    EXPECT_EQ(l.detail(), "Error loading execution " + p.string() + ": Not a run folder of a project: " + p.string());
    const HttpAnswer pr = get("/api/executions/project?execution_path=" + q);
    EXPECT_EQ(pr.status, 400) << p;
    EXPECT_EQ(pr.detail(), "Error loading project: Not a run folder of a project: " + p.string());
    const HttpAnswer c = post("/api/executions/cancel?execution_path=" + q);
    EXPECT_EQ(c.status, 400) << p;
    EXPECT_EQ(c.detail(), "Error cancelling execution " + p.string() + ": Not a run folder of a project: " + p.string());
  }
  // Checked after the full set of requests, so a write by one of the routes would show here.
  EXPECT_EQ(tree(server.home() / "elsewhere"), outside_before);
  EXPECT_EQ(slurp(alpha / "execution.json"), alpha_record);
  EXPECT_FALSE(fs::exists(alpha / ".cancel"));
  // A refusal comes before the record is opened, so not even a lock file may appear next to it.
  EXPECT_FALSE(fs::exists(alpha / "execution.json.lock"));
}


// Has no end time and no steps. The start may be null, which the ordering of the list has to cope
// with.
OJson listed(const std::string& flow, const std::string& status, const OJson& start,
             const std::string& procedure = "main") {
  return {{"execution_name", "Run " + flow}, {"procedure_id", procedure}, {"status", status},
          {"start_time", start},             {"flow_run_id", flow},       {"step_executions", OJson::array()}};
}

std::vector<std::string> flows_of(const OJson& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["flow_run_id"]);
  return out;
}

TEST_F(ExecutionRoutes, ListingPagesNewestFirstAndLeavesOutWhatItCannotList) {
  stored_run(alpha, "r1", listed("f1", "COMPLETED", "2026-01-01T00:00:00Z"));
  stored_run(alpha, "r2", listed("f2", "FAILED", "2026-01-03T00:00:00Z"));
  stored_run(alpha, "r3", listed("f3", "COMPLETED", "2026-01-02T00:00:00Z"));
  OJson unlisted = listed("", "COMPLETED", "2026-01-05T00:00:00Z");
  // One record lacks the flow-run id and the next has an empty one. With the latest start times of
  // the set they would come first if they were listed.
  unlisted.erase("flow_run_id");
  stored_run(alpha, "r4", unlisted);
  stored_run(alpha, "r4b", listed("", "COMPLETED", "2026-01-05T00:00:00Z"));
  const fs::path half = stored_run(alpha, "r5", nullptr);
  // Cut off in the middle of a text. It must cost the list this row alone and not the whole
  // answer.
  spit(half / "execution.json", R"({"flow_run_id": "f5", "status": "COMP)");
  // The hold lasts to the end of the test and makes f6 a run with a live worker, so that its
  // RUNNING stands and can be filtered for below.
  const RunFolderHold r6_worker(stored_run(alpha, "r6", listed("f6", "RUNNING", nullptr)));
  spit(alpha / "executions" / "Main" / "stray.txt", "not a run");
  fs::create_directories(alpha / "executions" / "Main" / "no-record");
  // A procedure folder whose procedure the project no longer has.
  const fs::path gone = alpha / "executions" / "Gone" / "g1";
  spit(gone / "execution.json", listed("g1", "CANCELLED", "2025-12-31T00:00:00Z", "gone").dump());
  spit(alpha / "executions" / "Main" / "r1" / "report.csv", "a,b\n");
  spit(alpha / "executions" / "Main" / "r3" / "REPORT.CSV", "a,b\n");

  const OJson all = get("/api/executions/paginated").json();
  // By start time: January 3, 2 and 1, then December 31 of the year before. f6 has no start time
  // and goes last.
  EXPECT_EQ(flows_of(all["executions"]), (std::vector<std::string>{"f2", "f3", "f1", "g1", "f6"}));
  EXPECT_EQ(all["total_count"], 5);
  const OJson& r2 = all["executions"][0];
  EXPECT_EQ(keys_of(r2), kSummaryKeys);
  EXPECT_EQ(r2["deployment_id"], "native-local");
  EXPECT_EQ(r2["deployment_name"], "native-Run f2");
  EXPECT_EQ(r2["execution_path"], (alpha / "executions" / "Main" / "r2").string());
  EXPECT_EQ(r2["procedure_name"], "Main");
  EXPECT_EQ(r2["project_name"], "Alpha");
  EXPECT_EQ(r2["execution_type"], "immediate");
  EXPECT_EQ(all["executions"][3]["procedure_name"], "Gone");
  // Row 2 is f1 with report.csv, and row 1 is f3 with REPORT.CSV, whose capitals keep it from
  // counting.
  EXPECT_TRUE(all["executions"][2]["has_reports"]);
  EXPECT_FALSE(all["executions"][1]["has_reports"]);
  EXPECT_TRUE(app_log_eventually_has_prefix("Failed to read execution " + (half / "execution.json").string() + ": "));

  struct Case {
    std::string query;
    std::vector<std::string> flows;
    int total;
  };
  // Repeated states are alternatives, and their case matters. The total is taken after filtering
  // but before paging: offset 1 with limit 2 gives two rows out of 5, and an offset past the end
  // gives no rows but still 5.
  const std::vector<Case> cases = {
      {"?state_type=COMPLETED&state_type=FAILED", {"f2", "f3", "f1"}, 3},
      {"?state_type=completed", {}, 0},
      {"?offset=1&limit=2", {"f3", "f1"}, 5},
      {"?offset=10", {}, 5},
      {"?execution_type=scheduled", {}, 0},
      {"?execution_type=immediate&state_type=RUNNING", {"f6"}, 1},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = get("/api/executions/paginated" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(flows_of(a.json()["executions"]), c.flows) << c.query;
    EXPECT_EQ(a.json()["total_count"], c.total) << c.query;
  }
  EXPECT_EQ(get("/api/executions/paginated?offset=x").status, 422);
  // A negative start or size counts no rows: refused, not read from the end.
  for (const auto& [query, name] : std::vector<std::pair<std::string, std::string>>{
           {"?offset=-1", "offset"}, {"?limit=-2", "limit"}, {"?offset=-3&limit=2", "offset"}}) {
    const HttpAnswer a = get("/api/executions/paginated" + query);
    EXPECT_EQ(a.status, 422) << query << ": " << a.text;
    EXPECT_EQ(a.text, R"({"detail":[{"loc":["query",")" + name +
                          R"("],"msg":"Input should be greater than or equal to 0","type":"greater_than_equal"}]})")
        << query;
  }

  // The plain listing gives the full set here: neither the foreign deployment id nor the limit of
  // 1 narrows it. The flow-run and procedure ids below do.
  EXPECT_EQ(flows_of(get("/api/executions?deployment_id=other&limit=1").json()),
            (std::vector<std::string>{"f2", "f3", "f1", "g1", "f6"}));
  EXPECT_EQ(flows_of(get("/api/executions?flow_run_id=f3").json()), std::vector<std::string>{"f3"});
  EXPECT_EQ(flows_of(get("/api/executions?procedure_id=gone").json()), std::vector<std::string>{"g1"});

  // A record the worker saved again is read again.
  std::this_thread::sleep_for(20ms);
  // Same run and same start time with another status. An answer that still says COMPLETED would
  // come from the earlier reading.
  spit(alpha / "executions" / "Main" / "r1" / "execution.json", listed("f1", "FAILED", "2026-01-01T00:00:00Z").dump());
  const OJson failed = get("/api/executions?flow_run_id=f1").json();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["status"], "FAILED");
}

}  // namespace
}  // namespace vx::test
