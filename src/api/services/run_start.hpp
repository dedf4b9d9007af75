#pragma once
// Starting a run of a procedure (or, in container mode, putting it on a
// schedule): the run folder with its project snapshot and first
// "execution.json", then the hand-over to the execution engine (desktop) or
// the orchestrator (container).
#include <mutex>
#include <optional>
#include <string>

#include "api/schemas/execution_summary.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/project.hpp"

namespace vx::api {

// The answer of `POST /api/projects/execute` as JSON: an ExecutionSummary
// for a run started at once, a Schedule for a recurrence rule in container
// mode. Desktop mode refuses a non-empty `rrule` ("Scheduling is not
// available in native mode. Run an immediate execution instead.") before
// anything is recorded. Errors carry their messages.
[[nodiscard]] Value execute_or_schedule(const projects::ProjectPtr& project, const std::string& procedure_id,
                                        const std::optional<std::string>& rrule = std::nullopt,
                                        const std::optional<std::string>& schedule_name = std::nullopt);

// The desktop start: the project among the recent ones; unless
// ALLOW_MULTI_EXECUTE, ValueError "An execution is already in progress"
// while a worker runs an execution that its record does not show over;
// then the run folder ("<project>/executions/<procedure>/Execution <time>",
// " (n)" when taken, made by this run alone) with the snapshot and a
// PENDING "execution.json" under a fresh flow-run id, and the worker
// started. The single-run check and the hand-over hold one mutex, so two
// starts at once are taken one after the other.
[[nodiscard]] schemas::ExecutionSummary execute_native(const projects::ProjectPtr& project,
                                                       const std::string& procedure_id);

// The mutex of the desktop start, held: while it is held no run is between
// its first PENDING record and the hand-over of its worker to the engine.
[[nodiscard]] std::unique_lock<std::mutex> hold_run_starts();

// The Schedule record of a deployment just made on a recurrence rule, as
// JSON: these four values, every other field at its default. Defined with
// the schedules service.
[[nodiscard]] Value new_schedule_answer(const std::string& deployment_id, const std::string& procedure_id,
                                        const std::string& project_id, const std::string& project_path);

}  // namespace vx::api
