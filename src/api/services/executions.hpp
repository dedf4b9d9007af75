#pragma once
// ExecutionService: the service over one run folder. `load` reads its
// "execution.json" safely while the run's worker may be writing it and
// brings a status the worker left behind into line with what is known
// (saving the corrected file); `cancel` asks the run to stop. The class-level
// listing operations give the rows of the executions table.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/schemas/execution_summary.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"

namespace vx::api {

// The pauses of the executions service and routes (between parse attempts,
// before a second look for a missing file): a plain sleep unless a test sets
// its own; an empty function gives the sleep back.
using ExecutionSleep = std::function<void(std::chrono::duration<double>)>;
void set_execution_sleep(ExecutionSleep sleep);
void execution_sleep(std::chrono::duration<double> pause);

class ExecutionService {
 public:
  static constexpr int kMaxParseAttempts = 3;

  // --- listing (class-level) ---------------------------------------------------
  // Every listed run, filtered; never fails (an error line "Error fetching
  // filtered executions: <e>" and an empty list). Desktop mode filters by
  // `flow_run_id` and `procedure_id` only.
  [[nodiscard]] static std::vector<schemas::ExecutionSummary> get_executions_filtered(
      const std::optional<std::string>& flow_run_id = std::nullopt,
      const std::optional<std::string>& procedure_id = std::nullopt,
      const std::optional<std::string>& deployment_id = std::nullopt,
      const std::optional<std::int64_t>& limit = std::nullopt);
  // One page of runs, newest first, kept when their status is among
  // `state_types` (when given) and of `execution_type` (when given); never
  // fails ("Error fetching paginated executions: <e>" and an empty page).
  [[nodiscard]] static schemas::ExecutionSummaryPage get_executions_paginated(
      std::int64_t offset = 0, std::int64_t limit = 50,
      const std::optional<std::vector<std::string>>& state_types = std::nullopt,
      const std::optional<std::string>& execution_type = std::nullopt);
  // The run folders of every loaded project, newest start first; a file
  // that is not valid JSON is skipped with a warning, runs without a
  // flow-run id are never listed. Other errors raise.
  [[nodiscard]] static std::vector<schemas::ExecutionSummary> get_native_executions(
      const std::optional<std::string>& flow_run_id = std::nullopt,
      const std::optional<std::string>& procedure_id = std::nullopt);
  // The row of one orchestrator run record, matched against `projects`.
  [[nodiscard]] static schemas::ExecutionSummary create_execution_summary(
      const Value& run_data, const std::vector<projects::ProjectPtr>& projects);

  // Ends every listed run that is not over while no worker runs it (see
  // `load`): the check at start-up, for runs whose application stopped
  // during them. Never raises. Nothing outside desktop mode.
  static void end_abandoned_runs();
  // Ends the run of `execution_path` when its record is not over (`status`
  // PENDING, RUNNING or CANCELLING, not `ended`) while no worker runs it;
  // true when it did. Holds the run-start lock for the look.
  static bool end_if_abandoned(const std::string& execution_path, std::string_view status, bool ended);

  // --- one run folder ------------------------------------------------------------
  // Reads nothing: a missing folder is noticed by `load`.
  explicit ExecutionService(std::string execution_path);

  [[nodiscard]] const std::string& execution_path() const noexcept { return execution_path_; }
  // The record the last `load` built; nullptr before.
  [[nodiscard]] const projects::ExecutionPtr& execution() const noexcept { return execution_; }

  // The cached record unless `force_fetch`; otherwise reads the file under
  // its lock (FileNotFound "Execution file not found: <path>" when it is
  // missing; up to 3 attempts when it does not parse, 0.1 s apart),
  // points the record at this folder and reconciles a stale status. The
  // lock is held from the read through a reconciling save, so a state the
  // worker saves meanwhile is never overwritten. In desktop mode a run not
  // over (PENDING, RUNNING or CANCELLING without an end time) while no
  // worker runs it ends then, FAILED "Application stopped during
  // execution..." (execution_engine::reconcile_abandoned_execution).
  projects::ExecutionPtr load(bool force_fetch = false);
  // Loads when nothing is loaded, then stops the run (status CANCELLING in
  // the returned record only; the worker writes the final status). A run
  // whose worker has just died is read again once its end is recorded, and
  // answers that end.
  projects::ExecutionPtr cancel();

 private:
  // The read under the lock with its reconciliation, as `load` describes.
  void read_and_reconcile();
  // Each answers whether the new status should be passed to the orchestrator.
  bool reconcile_stale_state();
  bool reconcile_finished_active_state();
  void reconcile_pending_against_prefect();
  void save_held() const;

  std::string execution_path_;
  projects::ExecutionPtr execution_;
};

}  // namespace vx::api
