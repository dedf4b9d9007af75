#include "api/shell/worker.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/services/connections.hpp"
#include "api/services/executions.hpp"
#include "api/services/project_runs.hpp"
#include "api/services/projects.hpp"
#include "api/services/proxies.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/core/errors.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "settings/settings.hpp"

namespace vx::shell {

namespace fs = std::filesystem;

namespace {

// Where the worker is, for its stop-signal thread.
enum class Stage { Loading, Running, Recording };

struct WorkerState {
  std::mutex mutex;
  Stage stage = Stage::Loading;
  projects::ExecutionPtr execution;
};

WorkerState& worker_state() {
  // Never destroyed: the detached signal thread may read it while the
  // process exits.
  static WorkerState* state = new WorkerState;
  return *state;
}

void set_stage(Stage stage, projects::ExecutionPtr execution = nullptr) {
  auto& s = worker_state();
  std::lock_guard lock(s.mutex);
  s.stage = stage;
  s.execution = std::move(execution);
}

// A stop signal ends the loading at once (nothing is written yet), stops a
// running run like a cancel request (its steps wake on the stop flag and the
// run ends with its final save), and lets the short recording finish.
void on_stop_signal(int signum) {
  auto& s = worker_state();
  std::lock_guard lock(s.mutex);
  switch (s.stage) {
    case Stage::Loading:
      std::_Exit(128 + signum);
    case Stage::Running:
      if (s.execution) {
        logger.info("Received signal " + std::to_string(signum) + ", stopping the execution...");
        s.execution->set_stop_flag();
        if (!projects::is_final(s.execution->status())) s.execution->set_status(projects::ExecutionStatus::CANCELLING);
      }
      break;
    case Stage::Recording:
      break;
  }
}

void install_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    while (true) {
      int signum = 0;
      if (sigwait(&set, &signum) == 0) on_stop_signal(signum);
    }
  }).detach();
}

// --- the routine --------------------------------------------------------------------------

void run_steps(const std::string& execution_path) {
  logger.debug("Loading proxies in worker context...");
  (void)api::ProxyService::all(true);
  logger.debug("Loading connections in worker context...");
  (void)api::ConnectionService::all(true);
  logger.debug("Loading projects in worker context...");
  (void)api::ProjectService::all(true);

  api::ExecutionService service(execution_path);
  projects::ExecutionPtr execution = service.load(true);
  const projects::ProjectPtr snapshot = projects::project_of(execution->load_project());
  if (!snapshot) throw ValueError("Execution has no project to run.");
  const std::string project_path = snapshot->path;
  const std::string procedure_id = execution->procedure_id().value_or("");
  (void)api::ProjectService(project_path);
  logger.info("Native worker starting execution for project: " + project_path + ", procedure: " + procedure_id);

  set_stage(Stage::Running, execution);
  api::run_execution_with_polling(*execution);
  set_stage(Stage::Recording);

  // The stored project is read again now, not kept from before the run:
  // edits the user saved while the run went on stay.
  api::record_last_execution(project_path, procedure_id, *execution->start_time());
}

void remove_cancel_flag(const std::string& execution_path) {
  // unlink, not remove: a flag that is a folder stays, without an error.
  const fs::path flag = fs::path(execution_path) / execution_engine::CANCEL_FLAG_NAME;
  (void)::unlink(flag.c_str());
}

}  // namespace

int run_native_worker(const std::string& execution_path) {
  if (execution_path.empty() || !fs::path(execution_path).is_absolute()) {
    std::fprintf(stderr, "--vx-worker needs the absolute path of a run folder\n");
    return 2;
  }
  ::umask(077);
  install_stop_signals();
  int status = 0;
  try {
    (void)settings();
    formula::install_formula_expressions();
    formula::install_formula_functions();
    adaptors::api::install_rest_kinds();
    run_steps(execution_path);
  } catch (const ExecutionCancelled& e) {
    logger.error(std::string("Native worker error: ") + e.what());
    status = 1;
  } catch (const std::exception& e) {
    logger.error(std::string("Native worker error: ") + e.what());
    logger.error(stack_trace());
  }
  set_stage(Stage::Recording);
  remove_cancel_flag(execution_path);
  return status;
}

}  // namespace vx::shell
