#pragma once
// The execution engine's process-level hooks and its side of cancellation.
//
// A stop request reaches a running worker through the cancel flag: the empty
// file ".cancel" in the run folder, written by the server and looked for by
// the worker's poller. In container mode runs are handed to the outside
// orchestrator (orchestrator.hpp), which also hears each run's final status.
#include <optional>
#include <string>
#include <string_view>

namespace vx::execution_engine {

// The cancel flag's file name in a run folder.
inline constexpr const char* CANCEL_FLAG_NAME = ".cancel";

// Container mode makes sure the orchestrator has the work pool every run
// executes in (creating it when reading it fails); desktop mode does
// nothing. Errors other than the failed read reach the caller, and a
// container without an orchestrator address fails here, at start-up.
void init_prefect_work_pool();

// Ends every live execution worker and records it as cancelled
// (native_engine.hpp); nothing in container mode.
void shutdown();

// Whether a stop was requested for the run in `execution_path`: whether its
// cancel flag exists. Throws ValueError for an empty path; blocking. In
// container mode: whether the flow run is cancelling or final (false
// without a flow run, or on any failure).
[[nodiscard]] bool check_cancel(const std::string& execution_path, const std::optional<std::string>& flow_run_id);

// Creates the cancel flag in `execution_path`, which must lie inside the
// projects or templates folder (ValueError otherwise; an existing flag stays),
// logs "Cancel flag written: <flag path>" to the application log and arms
// the run's grace period. Errors raise. In container mode: the flow run is
// set Cancelled (failures logged); nothing without a flow run.
void request_cancel(const std::string& execution_path, const std::optional<std::string>& flow_run_id);

// Copies a finished run's status, message and duration onto its flow run;
// nothing to do without one (desktop mode, or no flow run id). Never fails:
// errors are logged.
void sync_execution_status(const std::optional<std::string>& flow_run_id, std::string_view status,
                           const std::optional<std::string>& error_message, std::optional<double> duration_seconds);

}  // namespace vx::execution_engine
