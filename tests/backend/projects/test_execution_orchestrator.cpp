// A finished run's record reports to its flow run in container mode.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/execution_engine/orchestrator_client.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_orchestrator.hpp"

namespace vx::projects {
namespace {

using test::TestOrchestrator;

TEST(ExecutionOrchestrator, FinishedRunSyncsStatusMessageAndDuration) {
  test::TempDir dir;
  auto project = std::make_shared<test::FakeProject>();
  project->path = dir / "P";
  project->add_procedure("p1", "Main", {{"s1", "Assign Variables", "A", true}});
  TestOrchestrator orch;
  const std::string flow_run_id = orch.add_flow_run(TestOrchestrator::obj({{"tags", TestOrchestrator::texts({"t"})}}));

  auto e = Execution::create({.project = project,
                              .procedure_id = "p1",
                              .execution_name = "Run",
                              .status = ExecutionStatus::FAILED,
                              .start_time = DateTime{{2026, 3, 1}, 10, 0, 0, 0, std::nullopt},
                              .end_time = DateTime{{2026, 3, 1}, 10, 1, 15, 0, std::nullopt},
                              .error_message = "Connection refused",
                              .flow_run_id = flow_run_id});

  // Desktop mode: nothing is sent.
  execution_engine::OrchestratorConfig config;
  config.native_mode = true;
  config.api_url = orch.api_url();
  execution_engine::set_orchestrator_config(config);
  e->sync_prefect_status();
  EXPECT_TRUE(orch.requests().empty());

  config.native_mode = false;
  execution_engine::set_orchestrator_config(config);
  e->sync_prefect_status();
  execution_engine::set_orchestrator_config({});
  const Value run = *orch.flow_run(flow_run_id);
  EXPECT_EQ(json::dump(run.as_map().at(Value("state"))),
            R"({"type": "FAILED", "name": "Failed", "message": "Connection refused"})");
  EXPECT_EQ(json::dump(run.as_map().at(Value("tags"))), R"(["t", "vx_duration:75.0"])");
}

}  // namespace
}  // namespace vx::projects
