// The rows of the executions table: the summary record (required fields,
// its sets of texts, the fields worked out from the disk) and the row of one
// orchestrator run record, matched against the loaded projects.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/services/execution_paths.hpp"
#include "api/services/executions.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/projects/project.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using api::schemas::ExecutionSummary;

// Eight fields take the same filler text. The execution type needs a permitted word, since a text
// outside its set is refused with literal_error.
ValueMap required_fields() {
  ValueMap m;
  for (const char* key : {"flow_run_id", "deployment_id", "deployment_name", "project_name", "project_path",
                          "procedure_name", "procedure_id", "status"}) {
    m.set(Value(key), Value(std::string("x")));
  }
  m.set(Value("execution_type"), Value("immediate"));
  return m;
}

std::string dumped(const Value& v) { return json::dump(v); }

TEST(ExecutionSummaryRecord, RequiredFieldsOnlyWriteEveryKeyWithItsDefault) {
  const Value v = ExecutionSummary::from_fields(required_fields()).to_value();
  // The whole text is compared, so this pins the order of the keys as well as their defaults.
  // Optional fields are written as null rather than left out, and the tags as an empty list.
  EXPECT_EQ(dumped(v),
            R"({"flow_run_id": "x", "deployment_id": "x", "deployment_name": "x", "project_id": null, )"
            R"("project_name": "x", "project_path": "x", "procedure_name": "x", "procedure_id": "x", )"
            R"("execution_name": null, "execution_path": null, "execution_type": "immediate", "schedule_type": null, )"
            R"("status": "x", "message": null, "cancellation_reason": null, "created_at": null, "start_time": null, )"
            R"("end_time": null, "expected_start_time": null, "total_run_time": null, "vx_duration_seconds": null, )"
            R"("tags": [], "execution_path_exists": false, "project_path_exists": false, "log_path": null, )"
            R"("has_reports": false})");
}

TEST(ExecutionSummaryRecord, BuildingRefusesValuesOutsideTheirFields) {
  // The type is that of the single issue expected for the field.
  struct Case {
    const char* key;
    Value value;
    const char* type;
  };
  // A null is treated by field: for the execution type it counts as missing, for the flow-run id
  // it is a value of the wrong type. Nothing is converted on the way in: the text "12" is no
  // duration, the text "a" is no list of one tag, and the number 5 is no status.
  const std::vector<Case> cases = {
      {"execution_type", Value("sometimes"), "literal_error"},
      {"execution_type", Value(), "missing"},
      {"schedule_type", Value("weekly"), "literal_error"},
      {"cancellation_reason", Value("tired"), "literal_error"},
      {"status", Value(std::int64_t{5}), "string_type"},
      {"flow_run_id", Value(), "string_type"},
      {"vx_duration_seconds", Value("12"), "float_type"},
      {"tags", Value("a"), "list_type"},
  };
  for (const auto& c : cases) {
    // Starts from a valid map in each pass, so the changed field is the single thing wrong and
    // exactly one issue must come back.
    ValueMap m = required_fields();
    m.set(Value(c.key), c.value);
    try {
      (void)ExecutionSummary::from_fields(m);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const model::ModelValidationError& e) {
      ASSERT_EQ(e.issues().size(), 1u) << c.key;
      EXPECT_EQ(e.issues()[0].loc_text(), c.key);
      EXPECT_EQ(e.issues()[0].type, c.type) << c.key;
    }
  }
  // Here the key is gone altogether, where the table above gave keys with a null.
  ValueMap missing = required_fields();
  missing.erase(Value("status"));
  EXPECT_THROW((void)ExecutionSummary::from_fields(missing), model::ModelValidationError);
  // Two rows never share one tag list.
  ExecutionSummary a = ExecutionSummary::from_fields(required_fields());
  const ExecutionSummary b = ExecutionSummary::from_fields(required_fields());
  a.tags.push_back("t");
  EXPECT_TRUE(b.tags.empty());
}

TEST(ExecutionSummaryRecord, ComputedFieldsLookAtTheDiskEachTime) {
  test::TempDir dir;
  ExecutionSummary s = ExecutionSummary::from_fields(required_fields());
  // Holds on to the record by reference and writes it out anew on each call, so a changed path or
  // disk shows at once. The three values are: the folder exists, the log path is null, there are
  // reports.
  const auto facts = [&] {
    const Value v = s.to_value();
    const ValueMap& m = v.as_map();
    return std::make_tuple(m.find("execution_path_exists")->truthy(), m.find("log_path")->is_none(),
                           m.find("has_reports")->truthy());
  };
  // An empty path is no folder; it must not be taken for the current directory.
  s.execution_path = "";
  EXPECT_EQ(facts(), std::make_tuple(false, true, false));
  const fs::path run = dir / "run";
  fs::create_directories(run);
  s.execution_path = run.string();
  // The folder is there but holds no log yet, so the path exists while the log path stays null.
  EXPECT_EQ(facts(), std::make_tuple(true, true, false));
  std::ofstream(run / "execution.log") << "x";
  EXPECT_EQ(*s.log_path(), (run / "execution.log").string());
  std::ofstream(run / "REPORT.CSV") << "x";
  fs::create_directories(run / "sub");
  std::ofstream(run / "sub" / "inner.csv") << "x";
  // Neither file counts as a report: REPORT.CSV differs in case, and inner.csv lies one level
  // further down.
  EXPECT_FALSE(s.has_reports());
  // A folder whose name ends in .csv is enough to turn the answer, so it is the name of the entry
  // that decides and not its kind.
  fs::create_directories(run / "folder.csv");
  EXPECT_TRUE(s.has_reports());
  // A regular file in place of the run folder.
  std::ofstream(dir / "file") << "x";
  // The path exists on the disk, but a run folder has to be a directory.
  s.execution_path = (dir / "file").string();
  EXPECT_EQ(facts(), std::make_tuple(false, true, false));
  s.project_path = dir.path().string();
  EXPECT_TRUE(s.project_path_exists());
  s.project_path = (dir / "deleted").string();
  EXPECT_FALSE(s.project_path_exists());
  // Root can list a folder whatever its mode, so this part would not hold for it.
  if (::geteuid() != 0) {
    // A run folder that cannot be listed has no reports.
    s.execution_path = run.string();
    ::chmod(run.c_str(), 0);
    // folder.csv is still inside and counted a moment ago; with mode 0 the listing fails, and that
    // reads as no reports instead of an error. The folder itself can still be seen from its
    // parent. The mode is put back afterwards so that the temporary directory can be cleared.
    EXPECT_FALSE(s.has_reports());
    EXPECT_TRUE(s.execution_path_exists());
    ::chmod(run.c_str(), 0755);
  }
}

// Holds just the keys given, so a test can tell an absent entry from a null one.
Value run_record(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value v = Value::map();
  for (const auto& [k, item] : entries) v.as_map().set(Value(k), item);
  return v;
}

TEST(ExecutionSummaryRecord, RowsOfOrchestratorRuns) {
  test::TempDir dir;
  // The project's JSON gives no name. "Sales", the last part of this path, is the project name
  // expected below.
  const fs::path project_folder = dir / "Sales";
  auto project = projects::Project::from_json(
      R"({"id": "p1", "path": )" + json::dump(Value(project_folder.string())) +
          R"(, "procedures": [{"id": "proc1", "name": "Load Accounts", "steps": []}]})",
      {});
  const std::vector<projects::ProjectPtr> loaded = {project};

  // Neither parameters nor tags.
  ExecutionSummary bare = api::ExecutionService::create_execution_summary(run_record({{"flow_run_id", Value("r1")}}), loaded);
  // Without parameters there is nothing to match on. The one loaded project is not assumed, and
  // the texts fall back to their "unknown" forms while the optional fields stay unset.
  EXPECT_EQ(bare.procedure_id, "unknown");
  EXPECT_EQ(bare.procedure_name, "Unknown Procedure");
  EXPECT_EQ(bare.project_name, "Unknown Project");
  EXPECT_EQ(bare.project_path, "Unknown");
  EXPECT_EQ(bare.execution_type, "immediate");
  EXPECT_EQ(bare.status, "Unknown");
  EXPECT_EQ(bare.deployment_name, "Unknown");
  EXPECT_FALSE(bare.execution_name);
  EXPECT_FALSE(bare.execution_path);
  EXPECT_FALSE(bare.message);

  // Matched by path (no project id), tags read after the first colon, the
  // last duration tag that parses.
  const Value params = run_record({{"project_path", Value(project_folder.string())},
                                   {"procedure_id", Value("proc1")},
                                   {"execution_type", Value("scheduled")},
                                   {"schedule_type", Value("repeated")}});
  // The first value has a second colon in it: cut at the first, it gives C:\runs\one and not C.
  // The text "abc" is no number, so the 12.5 before it stands.
  const Value tags = Value::list({Value("execution_path:C:\\runs\\one"), Value("execution_name:Nightly"),
                                  Value("vx_duration:12.5"), Value("vxn_duration:abc"), Value("other:1")});
  ExecutionSummary tagged = api::ExecutionService::create_execution_summary(
      run_record({{"flow_run_id", Value("r2")},
                  {"deployment_id", Value("d1")},
                  {"deployment_parameters", params},
                  {"state_name", Value("Cancelled")},
                  {"state_message", Value("Schedule was deactivated while run was pending")},
                  {"start_time", Value(datetime_fromisoformat("2026-01-02T03:04:05+00:00"))},
                  {"total_run_time", Value(Duration{0, 75, 500000})},
                  {"tags", tags}}),
      loaded);
  EXPECT_EQ(tagged.project_name, "Sales");
  EXPECT_EQ(tagged.procedure_name, "Load Accounts");
  // Neither this path nor a folder rebuilt from the project exists at this point, and the row
  // keeps the path from the tag.
  EXPECT_EQ(*tagged.execution_path, "C:\\runs\\one");
  EXPECT_EQ(*tagged.execution_name, "Nightly");
  EXPECT_EQ(*tagged.vx_duration_seconds, 12.5);
  EXPECT_EQ(tagged.status, "Cancelled");
  // The row carries a fixed code worked out from the state and the wording of the message, not the
  // message itself.
  EXPECT_EQ(*tagged.cancellation_reason, "schedule_deactivated");
  EXPECT_EQ(*tagged.schedule_type, "repeated");
  EXPECT_EQ(*tagged.start_time, "2026-01-02T03:04:05+00:00");
  // The tags that filled other fields stay in the list too.
  EXPECT_EQ(tagged.tags.size(), 5u);
  // 75 seconds and 500000 microseconds are one minute and 15.5 seconds, written as an ISO 8601
  // duration.
  EXPECT_EQ(json::dump(*tagged.to_value().as_map().find("total_run_time")), R"("PT1M15.5S")");

  // Reasons by state and message.
  struct Reason {
    const char* state;
    const char* message;
    std::optional<std::string> reason;
  };
  // State and message are matched without regard to case. The state has to fit as well: the same
  // user text gives a reason for "cancelled" but none for "COMPLETED".
  const std::vector<Reason> reasons = {
      {"FAILED", "Hit the CONCURRENCY LIMIT", "concurrency_limit"},
      {"cancelled", "Execution cancelled by user.", "user_cancelled"},
      {"COMPLETED", "Execution cancelled by user.", std::nullopt},
      {"CANCELLED", "", std::nullopt},
  };
  for (const auto& r : reasons) {
    const ExecutionSummary s = api::ExecutionService::create_execution_summary(
        run_record({{"flow_run_id", Value("r")}, {"state_name", Value(r.state)}, {"state_message", Value(r.message)}}),
        loaded);
    EXPECT_EQ(s.cancellation_reason, r.reason) << r.state << " " << r.message;
    // An empty message is turned into no message.
    if (std::string(r.message).empty()) {
      EXPECT_FALSE(s.message);
    }
  }

  // A stored run folder that is gone, rebuilt from the project's folder.
  const fs::path rebuilt = project_folder / "executions" / "Load Accounts" / "Execution 1";
  // The place is built from the project folder, the name of the procedure and the run's name. The
  // parameters carry just the id proc1, so "Load Accounts" has to be looked up in the project. The
  // folder must exist for the row to move to it.
  fs::create_directories(rebuilt);
  const ExecutionSummary moved = api::ExecutionService::create_execution_summary(
      run_record({{"flow_run_id", Value("r3")},
                  {"deployment_parameters", run_record({{"project_id", Value("p1")},
                                                        {"procedure_id", Value("proc1")},
                                                        {"execution_path", Value((dir / "old").string())},
                                                        {"execution_name", Value("Execution 1")}})}}),
      loaded);
  // The path in the parameters was not created, which is what makes the row take the rebuilt one.
  EXPECT_EQ(*moved.execution_path, rebuilt.string());
}

TEST(ExecutionPaths, WholeComponentsOfRealPaths) {
  struct Case {
    const char* path;
    const char* root;
    bool below;
  };
  // The root is not below itself, and neither is a folder above it. /a/bc/d begins with the
  // characters of /a/b but not with its components. A slash at the end of the root makes no
  // difference, and depth does not matter.
  const std::vector<Case> cases = {
      {"/a/b/c", "/a/b", true},   {"/a/b", "/a/b", false},    {"/a/bc/d", "/a/b", false},
      {"/a/b/c", "/a/b/", true},  {"/a", "/a/b", false},      {"/a/b/c/d", "/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(api::lies_below(c.path, c.root), c.below) << c.path << " " << c.root;
}

}  // namespace
}  // namespace vx
