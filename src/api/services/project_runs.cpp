/*
 * Runs one procedure of a stored project, from preparing the execution to noting its start time.
 * An immediate run loads the execution waiting in its folder; any other gets a new one, made on a
 * private copy of the project. The run goes on the calling thread while `PollingSaver` writes its
 * state from a second thread, which is joined before the final save so that the two never save at
 * once. Last, the stored project is read again and given the start time.
 */
#include "api/services/project_runs.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/services/executions.hpp"
#include "api/services/projects.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/procedure.hpp"
#include "settings/settings.hpp"

namespace vx::api {

namespace fs = std::filesystem;

// The upper bounds are exclusive: 9.9 s gives 1, exactly 10 s gives 2 and exactly 60 s gives 5.
double polling_save_interval(double elapsed_seconds) {
  if (elapsed_seconds < 10.0) return 1.0;
  if (elapsed_seconds < 60.0) return 2.0;
  return 5.0;
}

namespace {

// The saver: saves, then pauses for the cadence's interval measured after
// the save, until it is stopped. A stop wakes the pause at once.
class PollingSaver {
 public:
  explicit PollingSaver(projects::Execution& execution) : execution_(execution) {
    if (execution_.parent() != nullptr) return;
    // Started in the constructor's body, when every member that `run` uses already exists.
    thread_ = std::thread([this] { run(); });
  }
  // Also runs when the execution throws, so the thread is joined during unwinding; destroying a
  // joinable `std::thread` would end the process.
  ~PollingSaver() { stop(); }
  // The thread holds `this`, so the object must stay where it is.
  PollingSaver(const PollingSaver&) = delete;
  PollingSaver& operator=(const PollingSaver&) = delete;

  // The flag is set under the mutex so that the saver cannot miss the wake-up between testing it
  // and going to sleep. The join comes after the mutex is released, because `run` needs it to see
  // the flag. A save under way is waited for, and a second call does nothing more.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // The steady clock keeps the cadence even when the system time is changed during the run.
    const auto loop_start = std::chrono::steady_clock::now();
    while (true) {
      // The first save happens at once. A failed one is logged and tried again after the next
      // pause; an exception leaving the thread would end the process.
      try {
        execution_.save_json();
      } catch (const std::exception& e) {
        logger.warning(std::string("Failed to auto-save execution: ") + e.what());
      }
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start).count();
      // Held for the pause only, not for the save, so a stop can be requested while a save goes
      // on.
      std::unique_lock lock(mutex_);
      // True means stopped, false means the interval has passed. A save that ends at 9.5 s is
      // followed by a pause of 1 s, one that ends at 10.2 s by 2 s.
      if (cv_.wait_for(lock, std::chrono::duration<double>(polling_save_interval(elapsed)),
                       [this] { return stopping_; })) {
        return;
      }
    }
  }

  // Not owned: the execution must outlive the saver.
  projects::Execution& execution_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// A folder without "execution.json" fails here with FileNotFound, before anything runs.
projects::ExecutionPtr setup_immediate_execution(const std::string& execution_path) {
  ExecutionService service(execution_path);
  projects::ExecutionPtr execution = service.load(true);
  (void)execution->load_project();
  return execution;
}

projects::ExecutionPtr setup_scheduled_execution(const projects::ProjectPtr& project_copy,
                                                 const std::string& procedure_id,
                                                 projects::ExecutionType execution_type,
                                                 std::optional<projects::ScheduleType> schedule_type) {
  projects::ExecutionPtr execution = projects::Execution::create({.project = project_copy,
                                                                  .procedure_id = procedure_id,
                                                                  .start_time = model::utc_now(),
                                                                  .execution_type = execution_type,
                                                                  .schedule_type = schedule_type});
  // Schedules that fire in the same second run in processes of their own:
  // each claims its folder before anything names it.
  execution->claim_run_folder();
  // Tagging is optional: a failure is logged and the run goes on.
  try {
    const auto [flow_run_id, task_flow_run_id] = execution_engine::get_flow_run_context_ids();
    // The id from the task's context is preferred; the flow's own is used when that one is missing
    // or empty.
    const std::optional<std::string> id = task_flow_run_id && !task_flow_run_id->empty() ? task_flow_run_id
                                                                                           : flow_run_id;
    if (!id || id->empty()) {
      logger.warning("No flow run context available");
      return execution;
    }
    // Set before the tags are sent, so the execution keeps its id even when the tagging fails.
    execution->set_flow_run_id(*id);
    execution_engine::update_flow_run_tags(
        *id, {{"execution_path", execution->execution_path().value_or("")}, {"execution_name", execution->execution_name()}},
        std::vector<std::string>{"execution_path", "execution_name"});
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to update flow run tags: ") + e.what());
  }
  return execution;
}

}  // namespace

void run_execution_with_polling(projects::Execution& execution) {
  {
    // The inner block ends the saver, and waits for its thread, before the final save below.
    PollingSaver saver(execution);
    execution.execute();
  }
  if (execution.parent() != nullptr) return;
  execution.save_json();
  logger.info("Final save completed for execution: " + execution.execution_name());
}

projects::ProjectPtr copy_project(const projects::Project& project) {
  projects::ProjectPtr copy = projects::Project::from_value(project.to_value(), projects::loaded_connections());
  copy->set_path(project.path);
  return copy;
}

void record_last_execution(const std::string& project_folder, const std::string& procedure_id,
                           const DateTime& start_time) {
  // Read from disk now, not taken from the registry: edits saved while the
  // run went on stay.
  const projects::ProjectPtr stored = ProjectService::get_project(project_folder, true);
  const projects::ProcedurePtr procedure = stored->get_procedure(procedure_id);
  // A procedure deleted while the run went on ends here as NotFound, although the run itself is
  // over and saved.
  if (!procedure) {
    throw NotFound("No procedure with ID or name '" + procedure_id + "' exists in project '" + stored->name() + "'.");
  }
  procedure->update_variable(std::string(projects::LAST_EXECUTION_TIMESTAMP), Value(start_time), "datetime");
  ProjectService::save(*stored);
}

projects::ExecutionPtr execute_procedure(const std::string& project_folder, const std::string& procedure_id,
                                         const std::optional<std::string>& execution_path,
                                         projects::ExecutionType execution_type,
                                         std::optional<projects::ScheduleType> schedule_type) {
  const projects::ProjectPtr project = ProjectService(project_folder).project;
  // An unset preference counts as not allowed. The check comes before the execution is made, so a
  // refused run leaves no folder behind.
  if (execution_type == projects::ExecutionType::Scheduled && !settings().preferences().ALLOW_MULTI_EXECUTE.value_or(false)) {
    if (execution_engine::check_active_flow_runs(true) > 0) throw RuntimeError("An execution is already in progress");
  }
  projects::ExecutionPtr execution;
  if (execution_type == projects::ExecutionType::Immediate) {
    execution = setup_immediate_execution(execution_path.value_or(""));
  } else {
    execution = setup_scheduled_execution(copy_project(*project), procedure_id, execution_type, schedule_type);
  }
  execution->save_project_json();
  run_execution_with_polling(*execution);

  // The execution's own start time, or now when it has none, stands unless the orchestrator
  // reports a datetime. An error of the run leaves earlier, so a failed call notes no start time.
  DateTime start = execution->start_time().value_or(model::utc_now());
  const Value reported = execution_engine::get_flow_run_start_time(execution->flow_run_id());
  if (reported.is_datetime()) start = reported.as_datetime();
  record_last_execution(project->path, procedure_id, start);
  return execution;
}

}  // namespace vx::api
