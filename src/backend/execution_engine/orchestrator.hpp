#pragma once
// The container-mode half of the execution engine: runs and schedules
// handed to the outside workflow orchestrator.
//
// Every operation first tests native mode and, on the desktop, answers its
// neutral result at once (nothing, 0, none, an empty list) without opening a
// client or logging; only `deploy_and_run` refuses there. In container mode
// each operation opens one OrchestratorClient for itself alone. Flow-run and
// deployment ids travel as text and are parsed as UUIDs where a request
// names a flow run.
//
// The records handed back are Values: ordered maps with fixed keys, holding
// none of the orchestrator's own objects. Timestamps the records pass on
// "as the orchestrator gives them" are DateTime values; run times are
// Durations.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"

namespace vx::execution_engine {

class OrchestratorClient;

// The pool every run executes in, and what the pool and deployments hold.
inline constexpr const char* WORK_POOL_NAME = "work-pool";
inline constexpr const char* WORK_POOL_TYPE = "process";
inline constexpr const char* WORK_POOL_WORKING_DIR = "/app";
// The procedure flow the orchestrator's worker runs, by module path.
inline constexpr const char* FLOW_NAME = "execute_procedure_as_prefect_flow";
inline constexpr const char* FLOW_ENTRYPOINT = "backend.flows.execute_procedure_as_prefect_flow";
// How many active runs the concurrency check reads, at most.
inline constexpr std::int64_t ACTIVE_RUN_READ_LIMIT = 100;
// The tag that carries the system's own run duration.
inline constexpr const char* DURATION_TAG_PREFIX = "vx_duration:";

// True on a desktop installation (the settings' IS_DOCKER false).
[[nodiscard]] bool native_mode();

// --- run hand-over ------------------------------------------------------------

struct DeployResult {
  std::string deployment_id;
  std::optional<std::string> flow_run_id;  // none when scheduled by a recurrence rule
  std::optional<Value> flow_run_info;      // ditto
};

// Deploys the procedure flow with `deployment_params` and, unless `rrule`
// is non-empty text, starts one run of it at once. Desktop mode:
// vx::RuntimeError "deploy_and_run is not available in native mode". Every
// error reaches the caller.
[[nodiscard]] DeployResult deploy_and_run(const std::string& deployment_name, const Value& deployment_params,
                                          const std::optional<std::string>& rrule = std::nullopt);

// The number of RUNNING or PENDING runs (at most ACTIVE_RUN_READ_LIMIT),
// without the caller's own run when `exclude_current`. 0 on the desktop;
// errors reach the caller.
[[nodiscard]] std::int64_t check_active_flow_runs(bool exclude_current = true);

// (flow-run id, flow-run id of the current task run) of the run this
// process runs in; (none, none) on the desktop or outside a run.
[[nodiscard]] std::pair<std::optional<std::string>, std::optional<std::string>> get_flow_run_context_ids();
// The task run's flow run when there is one, else the flow run; none on the
// desktop or outside a run.
[[nodiscard]] std::optional<std::string> get_current_flow_run_id();

// Drops the run's tags "<prefix>:..." of `remove_prefixes`, appends
// "<prefix>:<value>" for each of `new_tags` and writes the whole list back.
// Never fails: errors are logged.
void update_flow_run_tags(const std::optional<std::string>& flow_run_id,
                          const std::vector<std::pair<std::string, std::string>>& new_tags,
                          const std::optional<std::vector<std::string>>& remove_prefixes = std::nullopt);

// The run's start time (a DateTime Value), or None when it has not started,
// on the desktop, or on an error (logged).
[[nodiscard]] Value get_flow_run_start_time(const std::optional<std::string>& flow_run_id);

// --- cancellation ---------------------------------------------------------------
// Sets the flow run Cancelled "Execution cancelled by user.", forcing it;
// failures are logged as warnings.
void cancel_flow_run(const std::string& flow_run_id);
// Whether the flow run is cancelling or already final; false on any failure.
[[nodiscard]] bool flow_run_stop_requested(const std::string& flow_run_id);

// --- flow-run listing -----------------------------------------------------------

// One run (by id; an empty id means none) or the newest runs, up to `limit`
// when given: flow-run summaries. Never fails for the orchestrator's sake.
[[nodiscard]] std::vector<Value> get_flow_runs(const std::optional<std::string>& flow_run_id = std::nullopt,
                                               const std::optional<std::int64_t>& limit = std::nullopt);

// One page of the runs that belong to a deployment, optionally of some
// state types, with the total that match. A `limit` above the
// orchestrator's page limit is read in pages of that size.
[[nodiscard]] std::pair<std::vector<Value>, std::int64_t> get_flow_runs_paginated(
    std::int64_t offset = 0, std::int64_t limit = 50,
    const std::optional<std::vector<std::string>>& state_types = std::nullopt);

// Cancels the PENDING runs whose deployment is paused; returns how many.
// Logs its own failures.
std::int64_t cancel_stuck_pending_runs(OrchestratorClient& client);

// The flow-run summary of `run` with its deployment (None: without one).
[[nodiscard]] Value flow_run_to_dict(const Value& run, const Value& deployment);
// The deployment record of `deployment`.
[[nodiscard]] Value deployment_to_dict(const Value& deployment);

// --- deployments --------------------------------------------------------------

// Every deployment, read in pages; an empty list (and an error line) when
// any read fails.
[[nodiscard]] std::vector<Value> get_all_deployments();
// None on the desktop; errors reach the caller.
[[nodiscard]] Value read_deployment(const std::string& deployment_id);
// Replaces the deployment's tags; the id must be a UUID. Errors reach the
// caller.
void update_deployment_tags(const std::string& deployment_id, const std::vector<std::string>& tags);
// Pauses the deployment, then cancels its PENDING runs (each failure logged
// and skipped).
void pause_deployment(const std::string& deployment_id);
void resume_deployment(const std::string& deployment_id);
// Run timing records ("expected_start_time", "start_time") of the
// deployment's runs in `state_types`; an empty list on any failure.
[[nodiscard]] std::vector<Value> get_deployment_flow_runs(const std::string& deployment_id,
                                                          const std::vector<std::string>& state_types,
                                                          std::int64_t limit = 1,
                                                          const std::string& sort = "START_TIME_DESC");

}  // namespace vx::execution_engine
