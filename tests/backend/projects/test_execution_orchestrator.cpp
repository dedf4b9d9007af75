// A finished run's record reports to its flow run in container mode.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/execution_engine/orchestrator_client.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "backend/projects/run_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_orchestrator.hpp"

namespace vx::projects {
namespace {

using test::TestOrchestrator;

// Calls the sync directly on a record that was created already finished, so times and message are
// fixed and the result can be compared exactly.
TEST(ExecutionOrchestrator, FinishedRunSyncsStatusMessageAndDuration) {
  test::TempDir dir;
  auto project = std::make_shared<test::FakeProject>();
  project->path = dir / "P";
  project->add_procedure("p1", "Main", {{"s1", "Assign Variables", "A", true}});
  TestOrchestrator orch;
  // The flow run starts with a tag of its own, which lets the last check show that the sync adds
  // to the tags and does not replace them.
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
  // The address is set in this mode too, so the empty request list below is due to the mode and
  // not to a missing address.
  config.native_mode = true;
  config.api_url = orch.api_url();
  execution_engine::set_orchestrator_config(config);
  e->sync_prefect_status();
  EXPECT_TRUE(orch.requests().empty());

  config.native_mode = false;
  execution_engine::set_orchestrator_config(config);
  // The same record is synced again after the switch, so the silent first call must not have
  // marked it as already reported.
  e->sync_prefect_status();
  // The configuration is process-wide; the reset keeps later tests from talking to this test's
  // server.
  execution_engine::set_orchestrator_config({});
  const Value run = *orch.flow_run(flow_run_id);
  EXPECT_EQ(json::dump(run.as_map().at(Value("state"))),
            R"({"type": "FAILED", "name": "Failed", "message": "Connection refused"})");
  // From 10:00:00 to 10:01:15 is 75 seconds, written with one decimal after the tag that was
  // already there.
  EXPECT_EQ(json::dump(run.as_map().at(Value("tags"))), R"(["t", "vx_duration:75.0"])");
}

// A top-level run that belongs to a flow run hands its outcome over when it
// ends: a failed step fails the flow run with the run's message.
TEST(ExecutionOrchestrator, RunEndingSyncsItsFlowRun) {
  // One server serves both cases; each case adds its own flow run, so their states can't mix.
  TestOrchestrator orch;
  struct Case {
    bool fail;
    const char* type;
    const char* message;
  };
  for (const Case c : {Case{false, "COMPLETED", "Execution completed"},
                       Case{true, "FAILED", "Execution terminated due to uncaught error in step 'Only': boom"}}) {
    SCOPED_TRACE(c.type);
    const std::string flow_run_id = orch.add_flow_run();
    test::RunProject p;
    p.add_probe("Only")->action = [&](test::ProbeStep&, Execution&, const ConnectionThreads*) -> ValueMap {
      // The exception leaves the step uncaught. The run wraps its text with the step's name, and
      // that longer message is what the flow run must show.
      if (c.fail) throw RuntimeError("boom");
      return {};
    };
    auto run = Execution::create({.project = p.project,
                                  .procedure_id = "main",
                                  .execution_name = "Run",
                                  .flow_run_id = flow_run_id});
    std::filesystem::create_directories(*run->execution_path());
    execution_engine::OrchestratorConfig config;
    config.native_mode = false;
    config.api_url = orch.api_url();
    execution_engine::set_orchestrator_config(config);
    // No sync is called here: execute() itself has to report once the run is over.
    run->execute();
    execution_engine::set_orchestrator_config({});
    const Value flow_run = *orch.flow_run(flow_run_id);
    const Value& state = flow_run.as_map().at(Value("state"));
    EXPECT_EQ(state.as_map().at(Value("type")), Value(c.type));
    EXPECT_EQ(state.as_map().at(Value("message")), Value(c.message));
    const auto& tags = flow_run.as_map().at(Value("tags")).as_list().items;
    ASSERT_EQ(tags.size(), 1u);
    // Only the prefix is compared, because this duration is measured from a real run.
    EXPECT_TRUE(tags[0].as_string().starts_with("vx_duration:")) << tags[0].as_string();
  }
}

}  // namespace
}  // namespace vx::projects
