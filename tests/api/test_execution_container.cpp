// Starting and listing runs in container mode, against the in-memory
// orchestrator: an immediate run gets its run folder and a deployment with
// one flow run, a recurrence rule a deployment only, and the listing reads
// the orchestrator's flow runs.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/globals.hpp"
#include "api/services/executions.hpp"
#include "api/services/run_start.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/execution_engine/orchestrator_client.hpp"
#include "backend/projects/project.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/test_orchestrator.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::TestOrchestrator;

// Gives a null value for a non-map as well as for a missing key, so lookups can be nested without
// a check at each level: at(at(*run, "state"), "name") ends in null if either step finds nothing.
Value at(const Value& v, const char* key) {
  if (!v.is_map()) return Value();
  const Value* found = v.as_map().find(key);
  return found ? *found : Value();
}

// Anything but a string comes back as its JSON in angle brackets, so an absent field cannot equal
// an expected word, and the failed comparison prints what was there instead.
std::string text(const Value& v) { return v.is_string() ? v.as_string() : std::string("<") + json::dump(v) + ">"; }

// Both tests call the API functions in this process. What they share is process-wide: the
// orchestrator configuration, pointed at the in-memory one, and the project list, holding a single
// project. Each test gets a new fixture, so runs and deployments do not carry over.
class ContainerRuns : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so this object outlives the orchestrator and the
  // project declared after it.
  test::TempDir dir{settings().PROJECTS};
  TestOrchestrator orchestrator;
  projects::ProjectPtr project;

  // The configuration has to be in place before a test starts a run: native_mode = false together
  // with this api_url is what sends the calls to the in-memory orchestrator.
  void SetUp() override {
    execution_engine::OrchestratorConfig config;
    config.native_mode = false;
    config.api_url = orchestrator.api_url();
    execution_engine::set_orchestrator_config(config);
    const fs::path folder = dir / "Accounts";
    fs::create_directories(folder);
    // The folder goes through json::dump so that it arrives quoted and escaped. The JSON has no
    // project name; the tests expect "Accounts", the folder's own.
    project = projects::Project::from_json(
        R"({"id": "acc01", "path": )" + json::dump(Value(folder.string())) +
            R"(, "procedures": [{"id": "main", "name": "Load Accounts", "steps": []}]})",
        {});
    json::write_file_atomic(folder / "project.json", project->to_json());
    api::PROJECTS.assign({project});
  }
  // Puts back an empty list and a default configuration, since both would otherwise reach later
  // tests of the same process.
  void TearDown() override {
    api::PROJECTS.clear();
    execution_engine::set_orchestrator_config(execution_engine::OrchestratorConfig());
  }

  // With an error code the iterator over a missing folder is simply at its end, so a procedure
  // that never ran gives an empty list and no exception.
  [[nodiscard]] std::vector<fs::path> run_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(project->path) / "executions" / "Load Accounts", ec)) {
      out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(ContainerRuns, AnImmediateRunGetsItsFolderADeploymentAndOneFlowRun) {
  const Value answer = api::execute_or_schedule(project, "main");
  const std::string flow_run_id = text(at(answer, "flow_run_id"));
  const auto run = orchestrator.flow_run(flow_run_id);
  ASSERT_TRUE(run) << json::dump(answer);
  // The whole name must match: "Load Accounts" appears as load_accounts, followed by exactly
  // fourteen digits.
  EXPECT_TRUE(std::regex_match(text(at(answer, "deployment_name")), std::regex(R"(immediate-load_accounts-\d{14})")))
      << json::dump(answer);
  EXPECT_EQ(text(at(answer, "status")), text(at(at(*run, "state"), "name")));
  EXPECT_EQ(text(at(answer, "execution_type")), "immediate");
  EXPECT_EQ(text(at(answer, "procedure_name")), "Load Accounts");
  EXPECT_EQ(text(at(answer, "project_name")), "Accounts");

  const auto folders = run_folders();
  // Fatal on purpose, because folders[0] is read from here on.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(text(at(answer, "execution_path")), folders[0].string());
  EXPECT_TRUE(fs::exists(folders[0] / "project.json"));
  // Written again with the orchestrator's flow-run id.
  const Value stored = json::parse(test::read_file(folders[0] / "execution.json"));
  EXPECT_EQ(text(at(stored, "flow_run_id")), flow_run_id);
  EXPECT_EQ(text(at(stored, "status")), "PENDING");

  const auto deployment = orchestrator.deployment(text(at(answer, "deployment_id")));
  ASSERT_TRUE(deployment);
  const Value params = at(*deployment, "parameters");
  // Compared as a list, so an added, missing or reordered parameter fails the test.
  std::vector<std::string> keys;
  for (const auto& [k, v] : params.as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "procedure_id", "execution_type", "schedule_type",
                                            "execution_name", "execution_path", "execution_created_time"}));
  EXPECT_EQ(text(at(params, "execution_path")), folders[0].string());
  EXPECT_TRUE(at(params, "schedule_type").is_none());

  // While another run is pending at the orchestrator a second start is
  // refused and writes nothing.
  const std::string other = orchestrator.add_flow_run(TestOrchestrator::obj({{"state", TestOrchestrator::state("PENDING")}}));
  try {
    (void)api::execute_or_schedule(project, "main");
    // FAIL returns from the test, so the checks below run only after a refusal.
    FAIL() << "a second run started";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create deployment: An execution is already in progress");
  }
  EXPECT_EQ(run_folders().size(), 1u);
  (void)other;

  // The listing reads the orchestrator's run and finds the project.
  const auto rows = api::ExecutionService::get_executions_filtered();
  // The orchestrator holds two flow runs by now, the second given nothing but a state; just the
  // project's own run is expected in the listing.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].flow_run_id, flow_run_id);
  EXPECT_EQ(rows[0].project_name, "Accounts");
  EXPECT_EQ(rows[0].procedure_name, "Load Accounts");
  EXPECT_EQ(rows[0].execution_path.value_or(""), folders[0].string());
  EXPECT_EQ(api::ExecutionService::get_executions_paginated(0, 50, std::nullopt, "immediate").total_count, 1);
  EXPECT_EQ(api::ExecutionService::get_executions_paginated(0, 50, std::nullopt, "scheduled").total_count, 0);
  EXPECT_EQ(api::ExecutionService::get_executions_filtered(std::nullopt, "other").size(), 0u);
}

TEST_F(ContainerRuns, ARecurrenceRuleMakesADeploymentOnly) {
  struct Case {
    std::string rrule, schedule_name, single_or_repeated;
    std::string name_pattern;
  };
  // The count decides, not the interval: COUNT=1 is single even with INTERVAL=2, while COUNT=10,
  // which begins with the same characters, and a rule without a count are repeated. A given
  // schedule name becomes the deployment's name unchanged.
  const std::vector<Case> cases = {
      {"FREQ=DAILY;COUNT=1", "", "single", R"(scheduled-load_accounts-\d{14})"},
      {"FREQ=DAILY;COUNT=1;INTERVAL=2", "", "single", R"(scheduled-load_accounts-\d{14})"},
      {"FREQ=DAILY;COUNT=10", "Nightly", "repeated", "Nightly"},
      {"FREQ=WEEKLY;BYDAY=MO", "", "repeated", R"(scheduled-load_accounts-\d{14})"},
  };
  for (const auto& c : cases) {
    const Value answer = api::execute_or_schedule(project, "main", c.rrule,
                                                  c.schedule_name.empty() ? std::nullopt
                                                                          : std::optional<std::string>(c.schedule_name));
    const auto deployment = orchestrator.deployment(text(at(answer, "deployment_id")));
    ASSERT_TRUE(deployment) << c.rrule;
    EXPECT_TRUE(std::regex_match(text(at(*deployment, "name")), std::regex(c.name_pattern))) << c.rrule;
    EXPECT_EQ(text(at(at(*deployment, "parameters"), "schedule_type")), c.single_or_repeated) << c.rrule;
    EXPECT_EQ(text(at(at(*deployment, "parameters"), "execution_type")), "scheduled");
    EXPECT_EQ(text(at(answer, "procedure_id")), "main");
    EXPECT_EQ(text(at(answer, "project_id")), "acc01");
    EXPECT_FALSE(at(answer, "is_complete").truthy());
    EXPECT_FALSE(at(answer, "hidden").truthy());
    EXPECT_TRUE(at(answer, "project_path_exists").truthy());
  }
  // Checked once after all four rules, so none of them may have made a run folder.
  EXPECT_TRUE(run_folders().empty());
}

}  // namespace
}  // namespace vx
