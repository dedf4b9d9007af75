/*
 * Checks run records from building through saving, loading and use: their JSON form, the folder a
 * run gets, the values computed from its steps, and the log, artifacts and project snapshot kept
 * beside it. The plain tests build records from literals or JSON text and need no project; the
 * RunRecord tests build them against a fake project in a temporary directory. Building a top-level
 * run only chooses a name and path, claiming makes the folder, and saving and logging then write
 * into it. Child runs use the folder, log and files of the run above them, so several tests
 * compare a child with its parent.
 */
#include "backend/projects/execution.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/execution_handle.hpp"
#include "backend/projects/reporting.hpp"
#include "backend/util/utils.hpp"
#include "backend/projects/execution_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::projects {
namespace {

namespace fs = std::filesystem;
using test::FakeProject;
using test::read_file;
using test::TempDir;
using test::write_file;

// The expected file is compared byte for byte, so a change of key order, spacing or number form in
// the writer shows up as a failure here.
const fs::path kGolden = fs::path(VX_FIXTURES_DIR) / "executions" / "execution.json";

// Googletest builds a new fixture for each test, so folders, claimed names and changed settings in
// one test never reach the next. The project is shared because records are handed the same
// pointer, and some tests change the project afterwards to see whether the record notices.
struct RunRecord : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeProject> project = std::make_shared<FakeProject>();
  void SetUp() override {
    project->path = dir / "Orders";
    // The disabled step sits between two enabled ones on purpose: records are made for s1 and s3
    // only, so index 1 of the records is s3, not s2. Tests that index step_executions() depend on
    // this order.
    project->add_procedure("proc00000001", "Nightly",
                           {{"s1", "Migrate Records", "Load orders", true},
                            {"s2", "Run Script", "Tidy", false},
                            {"s3", "Assign Variables", "Count", true}});
    project->add_procedure("proc00000002", "Child", {{"c1", "Migrate Records", "Copy", true}});
    // The procedure with no name exists for the prefix test, where it has to be told apart from a
    // named link in the chain.
    project->add_procedure("proc00000003", "", {{"g1", "Assign Variables", "Set", true}});
  }
  // Names a run without touching the disk. Tests that need the folder either claim it or create it
  // themselves first.
  ExecutionPtr top(std::string name = "Execution 1") {
    return Execution::create({.project = project, .procedure_id = "proc00000001", .execution_name = name});
  }
  // Passes the parent's own settings object and its address, as a nested run does. The parent goes
  // in by raw address, so the tests hold it in a local for as long as they use the child.
  ExecutionPtr child_of(Execution& parent, const std::string& procedure_id) {
    return Execution::create(
        {.project = project, .procedure_id = procedure_id, .settings = parent.settings(), .parent = &parent});
  }
};

// --- JSON form -----------------------------------------------------------------------

TEST(ExecutionFile, GoldenRoundTripsByteForByte) {
  const std::string golden = read_file(kGolden);
  auto e = Execution::from_json(golden);
  EXPECT_EQ(e->to_json(), golden);
  // Read twice over, nothing moves (no renaming, no new step records).
  EXPECT_EQ(Execution::from_json(e->to_json())->to_json(), golden);

  // The setup run comes back as a child; its report keeps its rows.
  auto copy = Execution::from_json(golden);
  // ASSERT rather than EXPECT, because the lines below index the first element and must not run on
  // an empty list.
  ASSERT_EQ(copy->connection_setup_executions().size(), 1u);
  EXPECT_EQ(copy->connection_setup_executions()[0]->parent(), copy.get());
  // Rows are dropped only for the steps of the run being saved; a nested setup run has no file of
  // its own in this form, and its rows must survive the trip.
  EXPECT_TRUE(copy->connection_setup_executions()[0]->step_executions()[0]->report()->record_reports.has_value());
  EXPECT_FALSE(copy->stop_flag());
  EXPECT_EQ(copy->settings()->report_level, ReportLevel::ERRORS_WARNINGS);
  EXPECT_EQ(copy->settings()->to_string(),
            "ExecutionSettings(log_level=LogLevel.DEBUG, report_level=ReportLevel.ERRORS_WARNINGS, "
            "step_multithreading=True)");
}

// The saved file and the full value form differ in one respect that matters here: to_json() drops
// the row list of the run's own step reports, while to_value() keeps it. The counters stay in
// both, so a saved report still says 2 created.
TEST(ExecutionFile, SaveLeavesOutTheRunsOwnReportRows) {
  auto record = StepExecution::make("s1");
  auto report = std::make_shared<MigrateRecordsReport>();
  report->created = 2;
  // Gives the optional row list a value; left unset, the check below could pass without anything
  // having been left out.
  report->record_reports.emplace(1);
  record->set_report(report);
  auto run = Execution::create({.execution_name = "E", .step_executions = {record}});
  const Value written = json::parse(run->to_json());
  const ValueMap& r = written.as_map().at(Value("step_executions")).as_list().items[0].as_map().at(Value("report")).as_map();
  // find() returning null means that the key itself is gone, which is not the same as a key
  // holding null.
  EXPECT_EQ(r.find("record_reports"), nullptr);
  EXPECT_EQ(r.at(Value("created")), Value(2));
  // The full form keeps them.
  EXPECT_NE(run->to_value().as_map().at(Value("step_executions")).as_list().items[0].as_map().at(Value("report")).as_map().find(
                "record_reports"),
            nullptr);
}

// Readers can count on each of these keys being present. A missing key gives a null pointer from
// find(), and an unset value gives a pointer to a none value, so the two checks in the loop tell
// them apart.
TEST(ExecutionFile, AbsentValuesAreWrittenAsNull) {
  auto e = Execution::create({.execution_name = "Bare"});
  const Value v = e->to_value();
  for (const char* key : {"procedure_id", "settings", "final_progress", "start_time", "end_time", "error_message",
                          "warning_message", "flow_run_id", "execution_type", "schedule_type", "project_id",
                          "project_name", "project_path", "procedure_name", "execution_path", "duration_seconds",
                          "log_path"}) {
    const Value* found = v.as_map().find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_TRUE(found->is_none()) << key;
  }
  // Status and progress are the exceptions: a bare record has defaults for them, running and the
  // integer 0, instead of null.
  EXPECT_EQ(v.as_map().at(Value("status")), Value("RUNNING"));
  EXPECT_EQ(v.as_map().at(Value("progress")), Value(0));
}

// The error has to lead the reader to the bad field, so each needle is a part of the message, in
// some cases a dotted path with the list index in it: step_executions.0.step_id is the first step
// record. The text "5" is refused as progress and not converted to a number.
TEST(ExecutionFile, BadFilesAreRefusedClearly) {
  struct Case {
    const char* what;
    std::string text;
    const char* needle;
  };
  const std::vector<Case> cases = {
      {"unknown status", R"({"status": "PAUSED"})", "status"},
      {"step record without step_id", R"({"step_executions": [{"progress": 5}]})", "step_executions.0.step_id"},
      {"progress not a number", R"({"step_executions": [{"step_id": "a", "progress": "5"}]})", "progress"},
      {"artifact without size", R"({"shared_artifact_files": [{"name": "a"}]})", "size_bytes"},
      {"log level out of range", R"({"settings": {"log_level": 9}})", "settings.log_level"},
      {"validation result without message", R"({"step_executions": [{"step_id": "a", "validation_results": [{"type": "error"}]}]})",
       "message"},
  };
  for (const auto& c : cases) {
    try {
      (void)Execution::from_json(c.text);
      // Reached only when from_json() accepted the text; without it a case that throws nothing
      // would pass unnoticed.
      ADD_FAILURE() << c.what;
    } catch (const model::ModelValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// 11:20:30 at +02:00 becomes 09:20:30Z. The end time has no offset and is taken as UTC already,
// and its half second is written with six digits. Both then lie on one scale, so the duration is
// 31.5 - 30 = 1.5 seconds.
TEST(ExecutionFile, TimesWithAnOffsetAreStoredInUtc) {
  auto e = Execution::from_json(R"({"start_time": "2026-03-04T11:20:30+02:00", "end_time": "2026-03-04T09:20:31.5"})");
  const Value v = e->to_value();
  EXPECT_EQ(v.as_map().at(Value("start_time")), Value("2026-03-04T09:20:30Z"));
  EXPECT_EQ(v.as_map().at(Value("end_time")), Value("2026-03-04T09:20:31.500000Z"));
  EXPECT_EQ(e->duration_seconds(), std::optional<double>(1.5));
}

// --- building a record -------------------------------------------------------------------

TEST_F(RunRecord, TopLevelRecordTakesTheProjectsNamesFolderSettingsAndSteps) {
  auto e = top();
  EXPECT_EQ(e->project_id(), std::optional<std::string>("proj00000001"));
  EXPECT_EQ(e->project_name(), std::optional<std::string>("Orders"));
  EXPECT_EQ(e->procedure_name(), std::optional<std::string>("Nightly"));
  EXPECT_EQ(e->execution_path(), (project->path / "executions" / "Nightly" / "Execution 1").string());
  // Disabled steps get no record.
  ASSERT_EQ(e->step_executions().size(), 2u);
  // Records follow the order of the procedure's steps, with s2 left out.
  EXPECT_EQ(e->step_executions()[0]->step_id(), "s1");
  EXPECT_EQ(e->step_executions()[1]->step_id(), "s3");
  EXPECT_EQ(e->step_executions()[0]->execution(), e.get());
  // The procedure's own settings object: a later change is seen.
  EXPECT_EQ(e->settings(), project->procedures[0].execution_settings);
  // Changing the project's object after the record was built must show through the record; a copy
  // taken at build time would still report the old level.
  project->procedures[0].execution_settings->log_level = LogLevel::ERROR;
  EXPECT_EQ(e->log_level(), LogLevel::ERROR);
  // Given settings stay.
  auto own = std::make_shared<ExecutionSettings>();
  // The procedure is given by its name here and not by its id; both find it, and an unknown text
  // ends in NotFound. Settings passed in by the caller win over those of the procedure.
  auto given = Execution::create({.project = project, .procedure_id = "Nightly", .settings = own});
  EXPECT_EQ(given->settings(), own);
}

// The counter starts at 2 and takes the first free number, not the one after the highest: with
// "Run" and "Run (3)" present the result is "Run (2)". The execution name and the last part of the
// path have to change together.
TEST_F(RunRecord, TakenFolderNamesGetACounterOnTheBaseName) {
  const fs::path folder = project->path / "executions" / "Nightly";
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, "Run"},
      {{"Run"}, {}, "Run (2)"},
      {{"Run", "Run (2)"}, {}, "Run (3)"},
      {{"Run"}, {"Run (2)"}, "Run (3)"},  // a file counts as taken
      {{}, {"Run"}, "Run (2)"},
      {{"Run", "Run (3)"}, {}, "Run (2)"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, since its folders would count as taken and shift the
    // expected number.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& f : c.folders) fs::create_directories(folder / f);
    for (const auto& f : c.files) write_file(folder / f, "x");
    auto e = top("Run");
    EXPECT_EQ(e->execution_name(), c.expected);
    EXPECT_EQ(e->execution_path(), (folder / c.expected).string());
  }
  // Nothing is created on disk by building a record.
  fs::remove_all(folder);
  (void)top("Run");
  EXPECT_FALSE(fs::exists(folder));
}

// Two runs of one procedure built in the same second both find the name
// free; the folder goes to the one that makes it first, and the other moves
// on to the next counter instead of writing into it.
TEST_F(RunRecord, RunsBuiltInTheSameSecondClaimFoldersOfTheirOwn) {
  const fs::path folder = project->path / "executions" / "Nightly";
  auto first = top("Run");
  auto second = top("Run");
  // The rest of the test means something only if both records start out with the same path, so it
  // stops here if they do not.
  ASSERT_EQ(first->execution_path(), second->execution_path());
  // The order of these two calls decides who keeps the plain name. The second claim finds the
  // folder present and changes its record's name and path before anything is written.
  first->claim_run_folder();
  second->claim_run_folder();
  EXPECT_EQ(first->execution_name(), "Run");
  EXPECT_EQ(first->execution_path(), (folder / "Run").string());
  EXPECT_EQ(second->execution_name(), "Run (2)");
  EXPECT_EQ(second->execution_path(), (folder / "Run (2)").string());
  // Each keeps its own record and its own log.
  for (const auto& e : {first, second}) {
    e->save_json();
    e->get_logger().info("run " + e->execution_name());
  }
  // Reads back in a second loop, after both runs have written. With a shared folder the later save
  // would have replaced the first record and the log would hold two rows; checking inside the
  // first loop would miss that for the first run.
  for (const auto& e : {first, second}) {
    const fs::path run = *e->execution_path();
    EXPECT_EQ(json::parse(read_file(run / "execution.json")).as_map().at(Value("execution_name")),
              Value(e->execution_name()));
    const auto rows = e->get_logger().rows(LogLevel::DEBUG);
    ASSERT_EQ(rows.size(), 1u) << run;
    EXPECT_EQ(rows[0].message, std::optional<std::string>("run " + e->execution_name()));
  }

  // The counter goes on the base name, past anything in the way, a file too.
  fs::create_directories(folder / "Taken");
  auto third = top("Taken");  // built as "Taken (2)"
  auto fourth = top("Taken");
  ASSERT_EQ(third->execution_name(), "Taken (2)");
  fourth->claim_run_folder();
  write_file(folder / "Taken (3)", "x");
  // The record was built as "Taken (2)", which the other run has claimed by now, and a file blocks
  // (3), so it ends at (4). Counting from the built name would have given "Taken (2) (2)".
  third->claim_run_folder();
  EXPECT_EQ(fourth->execution_name(), "Taken (2)");
  EXPECT_EQ(third->execution_name(), "Taken (4)");
  EXPECT_TRUE(fs::is_directory(*third->execution_path()));

  // A child lives in its parent's folder and claims none.
  auto child = child_of(*first, "proc00000002");
  child->claim_run_folder();
  // The child's path was the parent's before the call and has to be the same after it, although
  // that folder already exists.
  EXPECT_EQ(child->execution_path(), first->execution_path());
}

// The runs are built one after the other before any thread starts, so all eight hold the name
// "Same" and must sort it out while claiming. Making the folder has to be the deciding step: if a
// claim only looked whether the name was free, two threads could both see it free and share one
// folder.
TEST_F(RunRecord, RunsClaimingAtOnceGetOneFolderEach) {
  constexpr int kRuns = 8;
  std::vector<ExecutionPtr> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(top("Same"));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (auto& run : runs) {
    threads.emplace_back([&ready, run] {
      // Each thread reports in and then spins until all are there, so the claims overlap;
      // otherwise the first threads could be finished before the last ones start.
      ++ready;
      while (ready.load() < kRuns) std::this_thread::yield();
      run->claim_run_folder();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (const auto& run : runs) {
    names.insert(run->execution_name());
    EXPECT_TRUE(fs::is_directory(*run->execution_path())) << *run->execution_path();
  }
  // Which run gets which number is left to chance, so only the set of names is compared: "Same"
  // and then (2) to (8), with no gap and no double.
  std::set<std::string> expected = {"Same"};
  for (int n = 2; n <= kRuns; ++n) expected.insert("Same (" + std::to_string(n) + ")");
  EXPECT_EQ(names, expected);
}

// Goes two levels down, because a grandchild must reach the top run's folder and log through the
// child and not stop at its direct parent.
TEST_F(RunRecord, ChildRecordsShareFolderLogWriterAndPaths) {
  auto e = top();
  fs::create_directories(*e->execution_path());
  auto child = child_of(*e, "proc00000002");
  // A taken folder under the child's own procedure does not matter.
  fs::create_directories(project->path / "executions" / "Child" / child->execution_name());
  auto grandchild = child_of(*child, "proc00000003");
  for (const auto& c : {child, grandchild}) {
    EXPECT_EQ(c->execution_path(), e->execution_path());
    EXPECT_EQ(c->log_path(), e->log_path());
    EXPECT_EQ(c->json_path(), e->json_path());
    EXPECT_EQ(c->project_json_path(), e->project_json_path());
    EXPECT_EQ(c->logger_if_made(), e->logger_if_made());
  }
  EXPECT_EQ(child->step_executions()[0]->step_id(), "c1");
  // Nothing in this test has asked for a logger yet, so building the child records is enough to
  // have one made for the run. It also keeps the equality checks above from passing merely because
  // all pointers were null.
  ASSERT_NE(e->logger_if_made(), nullptr);
  grandchild->get_logger().info("from below");
  const auto rows = e->get_logger().rows(LogLevel::DEBUG);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().message, std::optional<std::string>("from below"));
  EXPECT_TRUE(fs::exists(fs::path(*e->execution_path()) / "execution.log"));
}

TEST_F(RunRecord, ProcedureIsNeededToBuildAFolder) {
  try {
    (void)Execution::create({.project = project});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Procedure ID is not set for this execution.");
  }
  // A missing procedure id and one the project does not know are different errors: ValueError for
  // the first, NotFound for the second.
  EXPECT_THROW((void)Execution::create({.project = project, .procedure_id = "nope"}), NotFound);
  // Read back without a project, a record has no procedure and its steps none.
  auto read = Execution::from_json(read_file(kGolden));
  EXPECT_FALSE(read->procedure().has_value());
  EXPECT_FALSE(read->step_executions()[0]->step().has_value());
}

// A prefix is the parent's prefix, two underscores and the procedure's name, and the underscores
// are added only if the parent's prefix is not empty. So the nameless procedure below "Child"
// gives "Child__", while directly below the top run it gives nothing, and "Child" below that is
// plain "Child" again. The top run's own name, "Nightly", never appears.
TEST_F(RunRecord, Prefixes) {
  auto e = top();
  auto p = child_of(*e, "proc00000002");      // "Child"
  auto q = child_of(*p, "proc00000003");      // empty name
  auto empty_under_top = child_of(*e, "proc00000003");
  auto r = child_of(*empty_under_top, "proc00000002");
  EXPECT_EQ(e->prefix(), "");
  EXPECT_EQ(p->prefix(), "Child");
  EXPECT_EQ(q->prefix(), "Child__");
  EXPECT_EQ(empty_under_top->prefix(), "");
  EXPECT_EQ(r->prefix(), "Child");
  auto pc = child_of(*p, "proc00000002");
  EXPECT_EQ(pc->prefix(), "Child__Child");

  // The report file of a step carries the chain of procedure names.
  auto report = std::make_shared<MigrateRecordsReport>();
  // Attaching the report to the step record is what fills in its file name: the run's prefix, the
  // separator and the step's name. Since children write into the same folder as the top run, the
  // prefix is what tells their report files apart.
  pc->step_executions()[0]->set_report(report);
  EXPECT_EQ(report->filename(), std::optional<std::string>("Child__Child__Copy.csv"));
  auto top_report = std::make_shared<MigrateRecordsReport>();
  e->step_executions()[0]->set_report(top_report);
  EXPECT_EQ(top_report->filename(), std::optional<std::string>("Load orders.csv"));
  EXPECT_EQ(top_report->path(), (fs::path(*e->execution_path()) / "Load orders.csv").string());
}

// The id and the kind must both match a record of this very run. A step that was disabled when the
// run was built has no record, so it is not found even though the procedure still lists it.
TEST_F(RunRecord, FindStepExecution) {
  auto e = top();
  EXPECT_EQ(e->find_step_execution("s3", "Assign Variables"), e->step_executions()[1]);
  EXPECT_THROW((void)e->find_step_execution("s3", "Migrate Records"), ValueError);  // another kind
  EXPECT_THROW((void)e->find_step_execution("s2", "Run Script"), ValueError);      // disabled at build
  EXPECT_THROW((void)e->find_step_execution("c1", "Migrate Records"), ValueError); // another procedure
}

// --- derived values ------------------------------------------------------------------------

TEST(ExecutionProgress, MeanOfStepsRoundedHalfToEven) {
  struct Case {
    ExecutionStatus status;
    std::vector<double> steps;
    std::int64_t progress;
    std::optional<std::int64_t> final_progress;
  };
  using S = ExecutionStatus;
  const std::vector<Case> cases = {
      {S::COMPLETED, {}, 0, std::nullopt},
      {S::RUNNING, {}, 0, std::nullopt},
      {S::COMPLETED, {100, 40, 0}, 100, std::nullopt},
      {S::FAILED, {100, 40, 0}, 47, 47},
      {S::RUNNING, {50, 25}, 38, 38},  // 37.5
      {S::RUNNING, {50, 23}, 36, 36},  // 36.5
      {S::RUNNING, {1, 0}, 0, 0},      // 0.5
      {S::CANCELLED, {33.3, 0}, 17, 17},
      {S::PENDING, {0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<StepExecutionPtr> records;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto r = StepExecution::make("s" + std::to_string(i));
      // Whole numbers go in as integers and the others as doubles, because a step keeps the form
      // it was given: 40 is stored as an integer, 33.3 as a double.
      if (c.steps[i] == static_cast<std::int64_t>(c.steps[i])) {
        r->set_progress(static_cast<std::int64_t>(c.steps[i]));
      } else {
        r->set_progress(c.steps[i]);
      }
      records.push_back(r);
    }
    auto e = Execution::create({.execution_name = "E", .status = c.status, .step_executions = records});
    // Has to come before the next check, because working out the progress also stores the mean as
    // final_progress. A completed run with steps reports 100 whatever they say and stores nothing;
    // a failed one with 100, 40 and 0 has the mean 46.67 and gives 47 for both. Exact halves go to
    // the even neighbour, so 37.5 becomes 38 but 36.5 becomes 36.
    EXPECT_EQ(e->progress(), c.progress) << c.steps.size();
    EXPECT_EQ(e->final_progress(), c.final_progress) << c.steps.size();
  }
}

// Within one save final_progress is written before the progress has been worked out, so the first
// file holds null and the second holds the 0 stored by the first. Swapping the two would change
// the saved files.
TEST(ExecutionProgress, FirstSaveWritesNoFinalProgressTheNextZero) {
  auto e = Execution::create({.execution_name = "E", .step_executions = {StepExecution::make("a")}});
  Value first = json::parse(e->to_json());
  EXPECT_TRUE(first.as_map().at(Value("final_progress")).is_none());
  EXPECT_EQ(first.as_map().at(Value("progress")), Value(0));
  Value second = json::parse(e->to_json());
  EXPECT_EQ(second.as_map().at(Value("final_progress")), Value(0));
}

TEST(ExecutionProgress, StepProgressKeepsItsForm) {
  auto r = StepExecution::make("a");
  r->set_progress(std::int64_t{5});
  EXPECT_TRUE(r->progress().is_int());
  r->set_progress(28.75);
  EXPECT_EQ(r->progress(), Value(28.75));
}

// A step counts as executing only while its run is RUNNING, its progress is below 100 and it has
// no error message. The status belongs to the run, so the step record has to be part of one before
// it is asked.
TEST(ExecutionDerived, ExecutingAndDurations) {
  struct Case {
    ExecutionStatus status;
    double progress;
    bool error;
    bool executing;
  };
  using S = ExecutionStatus;
  const std::vector<Case> cases = {
      {S::RUNNING, 50, false, true},   {S::RUNNING, 100, false, false}, {S::RUNNING, 10, true, false},
      {S::PENDING, 0, false, false},   {S::CANCELLING, 5, false, false}, {S::COMPLETED, 5, false, false},
      {S::FAILED, 5, false, false},
  };
  for (const auto& c : cases) {
    auto r = StepExecution::make("a");
    r->set_progress(c.progress);
    if (c.error) r->set_error_message("bad");
    auto e = Execution::create({.execution_name = "E", .status = c.status, .step_executions = {r}});
    EXPECT_EQ(r->executing(), c.executing) << projects::to_string(c.status) << " " << c.progress;
  }
  auto r = StepExecution::make("a");
  EXPECT_FALSE(r->duration_seconds().has_value());
  r->set_start_time(model::utc_now());
  // A start without an end gives no duration; the time passed so far is not put in its place.
  EXPECT_FALSE(r->duration_seconds().has_value());
}

// The seconds are rounded down and then split into hours, minutes and seconds, with no part for
// days: 86400.5 is 24 hours. Below zero only the hours turn negative: -1.5 goes down to -2, which
// is -1 hour plus 3598 seconds, that is 59 minutes and 58 seconds.
TEST(ExecutionDerived, DurationSplit) {
  struct Case {
    double seconds;
    DurationParts parts;
  };
  const std::vector<Case> cases = {
      {3725.9, {1, 2, 5}}, {59.99, {0, 0, 59}}, {0.0, {0, 0, 0}}, {86400.5, {24, 0, 0}}, {-1.5, {-1, 59, 58}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_duration(c.seconds), c.parts) << c.seconds;
}

TEST(ExecutionDerived, TextFormAndExecutionVariable) {
  auto e = Execution::create({.execution_name = "Run 7", .status = ExecutionStatus::PENDING});
  EXPECT_EQ(e->to_string(), "Execution(execution_name=Run 7, status=PENDING)");
  auto vars = e->execution_variables();
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0]->name, "_execution");
  EXPECT_EQ(vars[0]->data_type->name(), "other");
  ASSERT_TRUE(vars[0]->value.is_object());
  // The variable names the run without keeping it alive.
  const auto* handle = dynamic_cast<const ExecutionHandle*>(vars[0]->value.as_object().get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->execution(), e);
  EXPECT_EQ(vars[0]->value.as_object()->repr(), "Execution(execution_name=Run 7, status=PENDING)");
  std::weak_ptr<Execution> gone = e;
  // The local is the only owner left, so this destroys the run. A handle holding a shared pointer
  // would keep it alive, and expired() would be false.
  e.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(handle->execution(), nullptr);
}

TEST(ExecutionName, DisplayTimeZones) {
  using namespace std::chrono;
  // 2026-07-01 22:30:05 UTC (summer time in New York and Berlin).
  const auto at = sys_days{year{2026} / July / 1} + hours{22} + minutes{30} + seconds{5} + milliseconds{700};
  struct Case {
    const char* zone;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"UTC", "Execution 2026-07-01 22-30-05"},
      {"Asia/Tokyo", "Execution 2026-07-02 07-30-05"},
      {"America/New_York", "Execution 2026-07-01 18-30-05"},
      {"Europe/Berlin", "Execution 2026-07-02 00-30-05"},
      {"Not/AZone", "Execution 2026-07-01 22-30-05"},
      {"", "Execution 2026-07-01 22-30-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(execution_name_at(at, c.zone), c.name) << c.zone;
}

// --- validation results and report levels ----------------------------------------------------

TEST(ValidationResultMerge, CountersKindAndMessage) {
  struct Case {
    ValidationResult into;
    ValidationResult other;
    ValidationResultType type;
    std::string message;
  };
  // Only the counters vary between the cases. The placeholder message must be gone after the
  // merge, since the text is built anew from the sums.
  auto result = [](std::int64_t checked, std::int64_t failures, std::int64_t errors, std::int64_t warnings,
                   std::int64_t skipped) {
    ValidationResult r;
    r.title = "Custom Validation: rule";
    r.message = "x";
    r.total_checked = checked;
    r.total_failures = failures;
    r.errors = errors;
    r.warnings = warnings;
    r.skipped = skipped;
    return r;
  };
  using T = ValidationResultType;
  const std::vector<Case> cases = {
      {result(0, 0, 0, 0, 0), result(0, 0, 0, 0, 0), T::Success, "All 0 records passed"},
      {result(5, 3, 2, 0, 1), result(10, 0, 0, 0, 0), T::Error, "3 of 15 records failed: 2 errors, 1 skipped"},
      {result(4, 1, 0, 1, 0), result(0, 0, 0, 0, 0), T::Warning, "1 of 4 records failed: 1 warnings"},
      {result(4, 2, 0, 0, 0), result(0, 0, 0, 0, 0), T::Warning, "2 of 4 records failed: "},
      {result(4, 0, 1, 0, 0), result(0, 0, 0, 0, 0), T::Error, "All 4 records passed"},
  };
  // Type and text come from different counters. Any error makes the type Error; failures without
  // errors make it Warning. The text looks at failures alone, so one error with no failures still
  // reads "All 4 records passed". In the second case 5 + 10 checked gives "3 of 15", and the
  // warnings, being 0, are not listed.
  for (const auto& c : cases) {
    ValidationResult r = c.into;
    ValidationResult other = c.other;
    // The title of the result merged into must stay, whatever the other one is called.
    other.title = "another title";
    r.merge(other);
    EXPECT_EQ(r.type, c.type) << c.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.title, std::optional<std::string>("Custom Validation: rule"));
    EXPECT_EQ(r.total_checked, c.into.total_checked + c.other.total_checked);
  }
}

TEST(ValidationResultMerge, StepRecordMergesByTitle) {
  auto record = StepExecution::make("a");
  ValidationResult chunk;
  chunk.title = "Custom Validation: rule";
  chunk.message = "";
  chunk.total_checked = 2;
  record->merge_validation_result(chunk);
  // The first call finds no result with this title and adds one; the second finds it and sums, 2 +
  // 2 = 4. The sampling result has another title, so it becomes a second entry and leaves the sum
  // alone.
  record->merge_validation_result(chunk);
  ValidationResult sampling;
  sampling.title = "Sampling Validation";
  sampling.message = "ok";
  record->add_validation_result(sampling);
  const auto results = record->validation_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].total_checked, 4);
  EXPECT_EQ(results[0].message, "All 4 records passed");
}

// A warning message counts apart from the status: a created row is kept at ALL only, but with a
// warning it is also kept at the two levels that include warnings. Checking all four levels for
// each row proves the refusals as well as the matches.
TEST(ReportLevels, RowsKeptPerLevel) {
  using L = ReportLevel;
  struct Case {
    RecordStatus status;
    bool warning;
    std::vector<L> kept_at;
  };
  const std::vector<Case> cases = {
      {RecordStatus::UPDATED, true, {L::ALL, L::ERRORS_WARNINGS_SKIPPED, L::ERRORS_WARNINGS}},
      {RecordStatus::SKIPPED, false, {L::ALL, L::ERRORS_WARNINGS_SKIPPED}},
      {RecordStatus::ERROR, false, {L::ALL, L::ERRORS_WARNINGS_SKIPPED, L::ERRORS_WARNINGS, L::ERRORS}},
      {RecordStatus::CREATED, false, {L::ALL}},
      {RecordStatus::CREATED, true, {L::ALL, L::ERRORS_WARNINGS_SKIPPED, L::ERRORS_WARNINGS}},
  };
  for (const auto& c : cases) {
    MigrateRecordsRecordReport row;
    row.status = c.status;
    row.warning_message = c.warning ? "careful" : "";
    for (L level : {L::ALL, L::ERRORS_WARNINGS_SKIPPED, L::ERRORS_WARNINGS, L::ERRORS}) {
      const bool expected = std::find(c.kept_at.begin(), c.kept_at.end(), level) != c.kept_at.end();
      EXPECT_EQ(include_record_status(level, row), expected)
          << to_string(c.status) << " warning=" << c.warning << " at " << report_level_name(level);
    }
  }
  try {
    (void)include_record_status(static_cast<L>(7), MigrateRecordsRecordReport{});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown report level: 7");
  }
}

// --- run folder ------------------------------------------------------------------------

TEST_F(RunRecord, LoggerNeedsAnAbsolutePathAndIsMadeOnce) {
  auto e = top();
  Logging& first = e->get_logger();
  e->settings()->log_level = LogLevel::ERROR;
  EXPECT_EQ(&e->get_logger(), &first);
  // The level is read when the logger is made, so the later change to ERROR leaves it at INFO.
  // Returning the same object matters too: callers hold references to it.
  EXPECT_EQ(first.log_level(), LogLevel::INFO);

  auto relative = Execution::from_json(R"({"execution_name": "Rel", "execution_path": "relative/folder"})");
  try {
    (void)relative->get_logger();
    ADD_FAILURE();
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(),
                 "Cannot create logger for execution 'Rel' - log path is not absolute: relative/folder/execution.log");
  }
  // The refusal has to come before any folder is made, or a stray one would appear in the working
  // directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(RunRecord, ArtifactFolders) {
  auto e = top();
  const std::string step_dir = e->artifact_dir_for_step("s1");
  EXPECT_EQ(step_dir, (fs::path(*e->execution_path()) / "artifacts" / "s1").string());
  // The folder already exists when asked for, so a file can go straight in. Asking again must
  // return the same folder and leave its contents alone, as the check on this file shows.
  write_file(fs::path(step_dir) / "kept.txt", "x");
  EXPECT_EQ(e->artifact_dir_for_step("s1"), step_dir);
  EXPECT_TRUE(fs::exists(fs::path(step_dir) / "kept.txt"));
  EXPECT_EQ(e->shared_artifact_dir(), (fs::path(*e->execution_path()) / "artifacts" / "_shared").string());
  EXPECT_TRUE(fs::is_directory(e->shared_artifact_dir()));

  // A step id from an imported project names one folder or nothing.
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "/abs", "a\\b"}) {
    EXPECT_THROW((void)e->artifact_dir_for_step(bad), ValueError) << bad;
  }
  // From the artifacts folder, "../escape" would land here and "a/b" would make "a" below
  // artifacts; neither may exist, so the id has to be refused before any folder is created.
  EXPECT_FALSE(fs::exists(fs::path(*e->execution_path()) / "escape"));
  EXPECT_FALSE(fs::exists(fs::path(*e->execution_path()) / "artifacts" / "a"));

  // Without a run folder the project's executions folder is the base.
  auto no_path = Execution::from_json(R"({"execution_name": "Loose"})");
  try {
    (void)no_path->shared_artifact_dir();
    ADD_FAILURE();
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "Cannot resolve a shared artifact directory without an execution path.");
  }
  EXPECT_THROW((void)no_path->artifact_dir_for_step("s1"), ValueError);
}

TEST_F(RunRecord, ProjectSnapshotIsWrittenOnceAndRestoredThroughTheLoader) {
  auto e = top();
  e->save_project_json();
  const fs::path snapshot = e->project_json_path();
  ASSERT_TRUE(fs::exists(snapshot));
  EXPECT_EQ(read_file(snapshot), project->snapshot_json());
  // Puts in a text the project would never write, so that a second write would be noticed.
  write_file(snapshot, "{\"changed\": true}");
  e->save_project_json();
  EXPECT_EQ(read_file(snapshot), "{\"changed\": true}");
  auto child = child_of(*e, "proc00000002");
  fs::remove(snapshot);
  // The child shares the snapshot path but leaves the writing to the top run, so the removed file
  // must stay away.
  child->save_project_json();
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_EQ(e->load_project(), project);  // has one: no file read

  e->save_project_json();
  e->save_json();
  auto read = Execution::load(e->json_path());
  // The loader is set for the whole process and this one captures the fixture, so it is cleared
  // again below; left in place, it would point to a destroyed fixture in later tests.
  set_project_loader([this](const std::string& text) -> ExecutionProjectPtr {
    EXPECT_EQ(text, project->snapshot_json());
    return project;
  });
  EXPECT_EQ(read->load_project(), project);
  EXPECT_EQ(read->find_step_execution("s1", "Migrate Records"), read->step_executions()[0]);
  set_project_loader(nullptr);

  auto missing = Execution::load(e->json_path());
  // Only the project snapshot goes; the record itself was read before. The load then fails on the
  // missing file, and the record must be left without a project.
  fs::remove(snapshot);
  try {
    (void)missing->load_project();
    ADD_FAILURE();
  } catch (const FileNotFound& err) {
    EXPECT_EQ(std::string(err.what()), "Project file not found: " + snapshot.string());
  }
  EXPECT_EQ(missing->project(), nullptr);
}

TEST_F(RunRecord, SaveFailsOnAHeldLockAndLeavesTheFileAlone) {
  auto e = top();
  fs::create_directories(*e->execution_path());
  e->save_json();
  const std::string before = read_file(e->json_path());
  // Changes the record, so that a save getting through would alter the file; with nothing changed,
  // the comparison at the end would prove nothing.
  e->set_status(ExecutionStatus::COMPLETED);
  ExecutionJsonLock held(e->json_path());
  try {
    // The argument limits the wait for the lock that this same test holds, so the call gives up
    // instead of waiting for a release that cannot come.
    e->save_json(0.2);
    ADD_FAILURE();
  } catch (const FileLockTimeout& err) {
    EXPECT_EQ(std::string(err.what()), "File is locked by another process: " + e->json_path());
  }
  EXPECT_EQ(read_file(e->json_path()), before);
}

// Steps change their records on their threads while the saver writes the
// file: every save is one complete form.
TEST_F(RunRecord, SavesWhileStepsChangeTheirRecords) {
  auto e = top();
  fs::create_directories(*e->execution_path());
  std::atomic<bool> done{false};
  std::vector<std::thread> steps;
  for (const auto& record : e->step_executions()) {
    steps.emplace_back([record, &done] {
      // Runs from 0 to 100 inclusive, which is 101 rounds with one checked record each; the last
      // line of the test expects that sum, so a single lost merge would show.
      for (int i = 0; i <= 100; ++i) {
        record->set_progress(static_cast<std::int64_t>(i));
        record->set_activity_message("item " + std::to_string(i));
        ValidationResult r;
        r.title = "t";
        r.total_checked = 1;
        record->merge_validation_result(r);
      }
      (void)done;
    });
  }
  auto child = child_of(*e, "proc00000002");
  // Saves and reads back in turn while the steps are changing. An exception leaving this thread
  // ends the whole test program, so a file that cannot be read does not go unnoticed.
  std::thread saver([&] {
    while (!done.load()) {
      e->save_json();
      (void)Execution::load(e->json_path());
    }
  });
  for (auto& t : steps) t.join();
  child->step_executions()[0]->set_progress(std::int64_t{100});
  done.store(true);
  saver.join();
  // The saver's last round may have started before the last changes were made, so one more save
  // after the join is needed before the final numbers are compared.
  e->save_json();
  auto read = Execution::load(e->json_path());
  EXPECT_EQ(read->progress(), 100);
  EXPECT_EQ(read->step_executions()[0]->validation_results()[0].total_checked, 101);
}

}  // namespace
}  // namespace vx::projects
