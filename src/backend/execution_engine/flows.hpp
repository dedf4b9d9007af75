#pragma once
// The container-mode flow: what one flow run of the orchestrator does, in
// the process the orchestrator's worker starts for it
// ("VexilonNative --vx-flow-run <parameters JSON>", the flow run's id in
// VX_FLOW_RUN_ID). It reloads proxies, connections and projects from disk,
// runs the procedure through the projects service and fails when the run
// ends FAILED.
#include <optional>
#include <string>
#include <utility>

#include "backend/core/value.hpp"

namespace vx::flows {

// The flow's parameters; empty texts count as absent.
struct FlowParameters {
  std::optional<std::string> project_id;
  std::optional<std::string> project_path;
  std::string procedure_id;
  std::string execution_type = "immediate";  // or "scheduled"
  std::optional<std::string> schedule_type;  // "single", "repeated"
  std::optional<std::string> execution_name;
  std::optional<std::string> execution_path;
  std::optional<std::string> execution_created_time;

  // From the deployment's parameters (a JSON object); ValueError for a
  // value of the wrong kind.
  [[nodiscard]] static FlowParameters from_value(const Value& parameters);
};

// One flow run. Throws "Execution aborted: schedule was deactivated before
// this run could start", ValueError "Project not found with id: <id>" or
// "Either project_id or project_path must be provided", whatever the
// loading or the run raise, and "Execution failed with error: <message>"
// for a run that ended FAILED.
void execute_procedure_as_prefect_flow(const FlowParameters& parameters);

// False only when the flow run's deployment is confirmed paused.
[[nodiscard]] bool check_schedule_active();

// Runs are plain function calls here (the flow has no task runs): the
// function itself.
template <class F>
[[nodiscard]] F task_decorator(F function) {
  return function;
}

// The flow-run role of the program: parses the parameters, marks the flow
// run RUNNING, runs the flow and gives the flow run its end state (failed
// with the error's text when the flow fails, completed when the run did
// not set a final state itself). Returns the process's exit status.
[[nodiscard]] int run_flow_entry(const std::string& parameters_json);

}  // namespace vx::flows
