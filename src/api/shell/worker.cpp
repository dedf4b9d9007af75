#include "api/shell/worker.hpp"
#include "api/shell/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "backend/core/secret_variables.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/console_relay.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/stop_cause.hpp"
#include "backend/util/ssl_certs.hpp"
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
// running run like a cancel request once the chunks being written have
// ended (its steps wake on the stop flag and the run ends with its final
// save), and lets the short recording finish. The
// signal is the application's (closing, or gone): unless the user asked
// for the stop first, the run's texts say the application stopped it.
void on_stop_signal(int signum) {
  auto& s = worker_state();
  std::lock_guard lock(s.mutex);
  switch (s.stage) {
    case Stage::Loading:
      flush_console_relay();
      std::_Exit(128 + signum);
    case Stage::Running:
      if (s.execution) {
        logger.info("Received signal " + std::to_string(signum) + ", stopping the execution...");
        bool user_stop = s.execution->stop_flag();
        try {
          user_stop = user_stop || execution_engine::check_cancel(s.execution->execution_path().value_or(""),
                                                                  s.execution->flow_run_id());
        } catch (const std::exception&) {
        }
        if (!user_stop) projects::set_application_stopping();
        // A chunk being written ends whole first: its report and its target
        // then agree when the run stops.
        projects::stop_after_chunks([execution = s.execution] {
          execution->set_stop_flag();
          if (!projects::is_final(execution->status())) execution->set_status(projects::ExecutionStatus::CANCELLING);
        });
      }
      break;
    case Stage::Recording:
      break;
  }
}

// Threads that libraries started before this one, with the stop signals
// open, pass them on: a stop must never end the worker between writing a
// chunk and telling it in the report.
void install_stop_signals() { take_stop_signals(on_stop_signal); }

// --- the routine --------------------------------------------------------------------------

void run_steps(const std::string& execution_path) {
  // The run trusts what the explorer trusts: the installation's custom CA
  // certificates, combined with the default authorities in a bundle of
  // this process's own.
  ssl_certs::initialize_custom_certificates();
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

// The worker's hold on its run folder, which tells every server that the
// run goes on: the engine took it before this program started, or, for a
// worker started by hand, it is taken now. Kept until the process ends and
// never passed on to the programs the run starts. True when the engine took
// it, i.e. the engine started this process.
bool hold_run_folder(const std::string& execution_path) {
  const int fd = execution_engine::WORKER_FOLDER_FD;
  struct stat held {};
  struct stat folder {};
  if (::fstat(fd, &held) == 0 && S_ISDIR(held.st_mode) && ::stat(execution_path.c_str(), &folder) == 0 &&
      held.st_dev == folder.st_dev && held.st_ino == folder.st_ino) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
  }
  const int own = ::open(execution_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;  // no folder: loading reports it
  while (::flock(own, LOCK_SH) != 0 && errno == EINTR) {
  }
  return false;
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
  const bool started_by_engine = hold_run_folder(execution_path);
  ::umask(077);
  install_stop_signals();
  int status = 0;
  try {
    // The credentials the server holds (the encryption key above all),
    // which its environment no longer carries: read before anything needs
    // them. Only from the engine's pipe: a worker started otherwise may
    // have been given another descriptor of that number (a build tool's).
    if (started_by_engine) (void)receive_secret_variables(execution_engine::WORKER_SECRETS_FD);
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
