/*
 * Runs one project procedure as an orchestrator flow run and reports how it ended. run_flow_entry
 * is the outer layer: it installs what the run needs, parses the JSON parameters, marks the flow
 * run RUNNING, calls execute_procedure_as_prefect_flow and turns its return or exception into a
 * final state and an exit code. State updates are best effort, so a failed one is logged and
 * leaves the exit code alone. Without a current flow run id the procedure still runs, and no state
 * is sent.
 */
#include "backend/execution_engine/flows.hpp"

#include <signal.h>

#include <cstdio>
#include <set>

#include "api/services/connections.hpp"
#include "api/services/project_runs.hpp"
#include "api/services/projects.hpp"
#include "api/services/proxies.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/execution_engine/orchestrator_client.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "settings/settings.hpp"

namespace vx::flows {

namespace {

// Absent, null and empty text all come back as nullopt, so the caller's defaults cover all three:
// an `execution_type` of "" ends up as "immediate". Any other non-text value, such as 5, throws.
std::optional<std::string> text_parameter(const ValueMap& m, const char* name) {
  const Value* v = m.find(name);
  if (v == nullptr || v->is_none()) return std::nullopt;
  if (!v->is_string()) throw ValueError(std::string("Flow parameter '") + name + "' must be text");
  if (v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

projects::ExecutionType execution_type_of(const std::string& text) {
  if (text == "immediate") return projects::ExecutionType::Immediate;
  if (text == "scheduled") return projects::ExecutionType::Scheduled;
  throw ValueError("Flow parameter 'execution_type' must be 'immediate' or 'scheduled', not '" + text + "'");
}

std::optional<projects::ScheduleType> schedule_type_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "single") return projects::ScheduleType::Single;
  if (*text == "repeated") return projects::ScheduleType::Repeated;
  throw ValueError("Flow parameter 'schedule_type' must be 'single' or 'repeated', not '" + *text + "'");
}

std::optional<std::string> current_flow_run_id() { return execution_engine::get_current_flow_run_id(); }

// The flow run's state type, or nothing when it cannot be read.
std::optional<std::string> state_type_of(execution_engine::OrchestratorClient& client, const std::string& id) {
  // Each level is tested before it is entered: {"state": {"type": "RUNNING"}} gives "RUNNING", and
  // a missing or mistyped level gives nullopt, which set_state treats as not final.
  const Value run = client.read_flow_run(id);
  if (!run.is_map()) return std::nullopt;
  const Value* state = run.as_map().find("state");
  if (state == nullptr || !state->is_map()) return std::nullopt;
  const Value* type = state->as_map().find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  return type->as_string();
}

}  // namespace

// Checks only that the values are text. Whether the type texts are known, and whether a project
// was named at all, is decided in execute_procedure_as_prefect_flow.
FlowParameters FlowParameters::from_value(const Value& parameters) {
  if (!parameters.is_map()) throw ValueError("Flow parameters must be a JSON object");
  const ValueMap& m = parameters.as_map();
  FlowParameters p;
  p.project_id = text_parameter(m, "project_id");
  p.project_path = text_parameter(m, "project_path");
  p.procedure_id = text_parameter(m, "procedure_id").value_or("");
  p.execution_type = text_parameter(m, "execution_type").value_or("immediate");
  p.schedule_type = text_parameter(m, "schedule_type");
  p.execution_name = text_parameter(m, "execution_name");
  p.execution_path = text_parameter(m, "execution_path");
  p.execution_created_time = text_parameter(m, "execution_created_time");
  return p;
}

// Follows the flow run to its deployment and returns false only when `paused` is the boolean true.
// No flow run, no deployment, an unexpected answer or an exception all count as active, so trouble
// reaching the orchestrator does not stop a scheduled run.
bool check_schedule_active() {
  try {
    const auto id = current_flow_run_id();
    if (!id) return true;
    execution_engine::OrchestratorClient client(execution_engine::orchestrator_config());
    const Value run = client.read_flow_run(*id);
    const Value* deployment_id = run.is_map() ? run.as_map().find("deployment_id") : nullptr;
    if (deployment_id == nullptr || !deployment_id->is_string() || deployment_id->as_string().empty()) return true;
    const Value deployment = client.read_deployment(deployment_id->as_string());
    const Value* paused = deployment.is_map() ? deployment.as_map().find("paused") : nullptr;
    return !(paused != nullptr && paused->is_bool() && paused->as_bool());
  } catch (const std::exception&) {
    return true;
  }
}

void execute_procedure_as_prefect_flow(const FlowParameters& parameters) {
  // Both texts are converted first, so an unknown value fails before any request or loading.
  const projects::ExecutionType execution_type = execution_type_of(parameters.execution_type);
  const auto schedule_type = schedule_type_of(parameters.schedule_type);
  if (execution_type == projects::ExecutionType::Scheduled && !check_schedule_active()) {
    logger.info("Scheduled execution aborted: parent schedule has been deactivated");
    // Thrown, not returned, so that run_flow_entry records the run as FAILED and not as COMPLETED.
    throw Error("Execution aborted: schedule was deactivated before this run could start");
  }
  // The three results are dropped; the calls are made for what they load into this process. They
  // stay ahead of the lookup in PROJECTS below.
  logger.debug("Loading proxies in worker context...");
  (void)api::ProxyService::all(true);
  logger.debug("Loading connections in worker context...");
  (void)api::ConnectionService::all(true);
  logger.debug("Loading projects in worker context...");
  (void)api::ProjectService::all(true);

  std::string project_folder;
  // The id wins when both are given, and an unknown id throws without falling back to the path. A
  // path on its own is used as it stands, with no lookup.
  if (parameters.project_id) {
    const auto project = projects::PROJECTS.find_first(
        [&](const projects::Project& p) { return p.id == *parameters.project_id; });
    if (!project) throw ValueError("Project not found with id: " + *parameters.project_id);
    project_folder = project->path;
  } else if (parameters.project_path) {
    project_folder = *parameters.project_path;
  } else {
    throw ValueError("Either project_id or project_path must be provided");
  }
  logger.info("Prefect worker starting execution for project: " + project_folder +
              ", procedure: " + parameters.procedure_id);
  const projects::ExecutionPtr execution = api::execute_procedure(
      project_folder, parameters.procedure_id, parameters.execution_path, execution_type, schedule_type);
  // A failed run can come back as an ordinary execution object, so its status is turned into an
  // exception here. Every other status returns normally, a cancelled one included.
  if (execution->status() == projects::ExecutionStatus::FAILED) {
    throw Error("Execution failed with error: " + execution->error_message().value_or("None"));
  }
}

int run_flow_entry(const std::string& parameters_json) {
  const auto id = current_flow_run_id();
  // Catches its own exceptions because it is also called from the catch block below, where a throw
  // would escape run_flow_entry. With `unless_final` it reads the current state first and leaves a
  // final one alone; without it the new state is sent unconditionally.
  auto set_state = [&](const std::string& type, const std::optional<std::string>& message, bool unless_final) {
    if (!id) return;
    try {
      execution_engine::OrchestratorClient client(execution_engine::orchestrator_config());
      if (unless_final) {
        static const std::set<std::string> kFinal = {"COMPLETED", "FAILED", "CANCELLED", "CRASHED"};
        const auto current = state_type_of(client, *id);
        if (current && kFinal.contains(*current)) return;
      }
      client.set_flow_run_state(*id, type, message, true);
    } catch (const std::exception& e) {
      logger.warning("Failed to set Prefect flow run state: " + std::string(e.what()));
    }
  };
  // Set-up and parsing sit inside the try, so malformed JSON also ends as FAILED with exit code 1.
  // The install calls come before the procedure because table kinds must be registered before any
  // table is read.
  try {
    (void)settings();
    formula::install_formula_expressions();
    formula::install_formula_functions();
    adaptors::api::install_rest_kinds();
    const FlowParameters parameters = FlowParameters::from_value(json::parse(parameters_json));
    set_state("RUNNING", std::nullopt, false);
    execute_procedure_as_prefect_flow(parameters);
  } catch (const std::exception& e) {
    // Written to stderr before the state update, so the reason is on record even if the
    // orchestrator cannot be reached.
    std::fprintf(stderr, "Flow run failed: %s\n", e.what());
    set_state("FAILED", std::string(e.what()), false);
    return 1;
  }
  // A normal return does not prove the run finished its work: if the flow run was set to CANCELLED
  // meanwhile, that state is kept. The exit code is 0 either way.
  set_state("COMPLETED", std::nullopt, true);
  return 0;
}

}  // namespace vx::flows
