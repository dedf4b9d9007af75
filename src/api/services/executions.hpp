#pragma once
// ExecutionService: the service over one run folder. `load` reads its
// "execution.json" safely while the run's worker may be writing it and
// brings a status the worker left behind into line with what is known
// (saving the corrected file); `cancel` asks the run to stop.
#include <optional>
#include <string>

#include "backend/projects/execution.hpp"

namespace vx::api {

class ExecutionService {
 public:
  static constexpr int kMaxParseAttempts = 3;

  // Reads nothing: a missing folder is noticed by `load`.
  explicit ExecutionService(std::string execution_path);

  [[nodiscard]] const std::string& execution_path() const noexcept { return execution_path_; }
  // The record the last `load` built; nullptr before.
  [[nodiscard]] const projects::ExecutionPtr& execution() const noexcept { return execution_; }

  // The cached record unless `force_fetch`; otherwise reads the file under
  // its lock (FileNotFound "Execution file not found: <path>" when it is
  // missing; up to 3 attempts when it does not parse, 0.1 s apart),
  // points the record at this folder and reconciles a stale status.
  projects::ExecutionPtr load(bool force_fetch = false);
  // Loads when nothing is loaded, then stops the run (status CANCELLING in
  // the returned record only; the worker writes the final status).
  projects::ExecutionPtr cancel();

 private:
  void reconcile_stale_state();
  void reconcile_finished_active_state();
  void reconcile_pending_against_prefect();

  std::string execution_path_;
  projects::ExecutionPtr execution_;
};

}  // namespace vx::api
