/*
 * Starts a run in one of two ways, chosen by whether the engine is in native mode. Both ways
 * create a pending execution for an immediate run, write its folder and only then hand its path to
 * the engine, so the record is on disk before anything can run. The desktop way does its checks,
 * the folder and the hand-over under one mutex, which hold_run_starts lends to other code. The
 * container way also accepts a recurrence rule, and then creates a deployment without any run
 * folder. Refusals come before the folder is written, so a refused start leaves none behind.
 */
#include "api/services/run_start.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/globals.hpp"
#include "api/services/execution_paths.hpp"
#include "api/services/project_runs.hpp"
#include "api/services/projects.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/util/recent_projects.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::api {

namespace fs = std::filesystem;
using projects::ExecutionStatus;
using projects::ExecutionType;

namespace {

// Held from the single-run check through the hand-over to the engine.
std::mutex& start_mutex() {
  // A function-local static is built on first use, and the language makes that thread-safe, so the
  // mutex is ready however early a start arrives.
  static std::mutex m;
  return m;
}

}  // namespace

// The lock is handed to the caller, who keeps starts out for as long as the object lives.
// std::mutex is not recursive: a thread that holds this lock must release it before it calls
// execute_native, which locks the same mutex.
std::unique_lock<std::mutex> hold_run_starts() { return std::unique_lock(start_mutex()); }

namespace {

// An unset preference counts as false, so one run at a time is the default.
bool multi_execute_allowed() { return settings().preferences().ALLOW_MULTI_EXECUTE.value_or(false); }

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value iso_or_none(const std::optional<DateTime>& t) { return t ? Value(py_isoformat(*t)) : Value(); }

void set(ValueMap& m, const char* key, Value v) { m.set(Value(key), std::move(v)); }

// The first run record's entry, or `fallback` when the mapping lacks it.
Value info_entry(const Value& info, const char* key, Value fallback = Value()) {
  // Anything but a map, such as the null used when the engine gave no run record, yields the
  // fallback. A key that is present with null yields null, not the fallback.
  if (!info.is_map()) return fallback;
  const Value* v = info.as_map().find(key);
  if (v == nullptr) return fallback;
  if (v->is_datetime()) return Value(py_isoformat(v->as_datetime()));
  return *v;
}

// Turns a null lookup result into NotFound, so the caller can dereference the pointer it gets.
// container_start calls this before its try block, which lets NotFound reach the caller with its
// own type.
projects::ProcedurePtr require_procedure(const projects::Project& project, const std::string& procedure_id) {
  projects::ProcedurePtr procedure = project.get_procedure(procedure_id);
  if (!procedure) {
    throw NotFound("No procedure with ID or name '" + procedure_id + "' exists in project '" + project.name() + "'.");
  }
  return procedure;
}

// Nothing is on disk yet and no flow-run id is set; write_run_folder does the first, and the two
// starts set the id at different moments.
projects::ExecutionPtr new_pending_run(const projects::Project& project, const std::string& procedure_id) {
  return projects::Execution::create({.project = copy_project(project),
                                      .procedure_id = procedure_id,
                                      .status = ExecutionStatus::PENDING,
                                      .start_time = model::utc_now(),
                                      .execution_type = ExecutionType::Immediate});
}

// The folder (and missing parents), the snapshot, then the record. The
// folder is the run's own: a run of the same procedure that made it since
// the name was chosen moves this one on to the next free name.
void write_run_folder(projects::Execution& execution) {
  // Must come first: the two saves need the folder, and the claim may change the run's name. For
  // the same reason both starts read execution_name and execution_path after this function, not
  // before it.
  execution.claim_run_folder();
  execution.save_project_json();
  execution.save_json();
}

// Gives local time as 14 digits, so 5 March 2024, 09:07:02 becomes "20240305090702". With the
// closing zero that is 15 bytes, well inside the buffer. localtime_r fills the caller's own
// struct, where plain localtime would share one between threads.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

Value container_start(const projects::ProjectPtr& project, const std::string& procedure_id,
                      const std::optional<std::string>& rrule, const std::optional<std::string>& schedule_name) {
  // Done before any check, so a start that is refused later has still updated the recent projects.
  recent_projects().update(*project);
  const projects::ProcedurePtr procedure = require_procedure(*project, procedure_id);
  std::string formatted = unicode::lower(procedure->name);
  for (char& c : formatted) {
    if (c == ' ') c = '_';
  }
  // An empty rule counts as no rule and leads to an immediate run.
  const bool scheduled = rrule && !rrule->empty();
  std::optional<std::string> schedule_type;
  if (scheduled) {
    // The semicolon or the end of the text must follow the 1, so that larger counts are not taken
    // for it: "FREQ=DAILY;COUNT=1" is single, while "FREQ=DAILY;COUNT=10" matches neither test and
    // is repeated.
    const bool single = rrule->find("COUNT=1;") != std::string::npos || rrule->ends_with("COUNT=1");
    schedule_type = single ? "single" : "repeated";
  }
  // The schedule listing in schedules.cpp recognises its deployments by the exact text "scheduled"
  // in this parameter, so the two places must change together.
  const std::string execution_type = scheduled ? "scheduled" : "immediate";
  // Without a given name, an immediate run of "Load Data" gets a name like
  // "immediate-load_data-20240305090702".
  const std::string deployment_name = schedule_name && !schedule_name->empty()
                                          ? *schedule_name
                                          : (scheduled ? "scheduled-" : "immediate-") + formatted + "-" + local_stamp();
  // Every standard exception from here on leaves as a RuntimeError with the prefix added below.
  // That includes the ValueError for a run in progress, so callers of the container start cannot
  // tell it apart by type.
  try {
    logger.info("Creating " + execution_type + " schedule for procedure " + procedure_id);
    Value params = Value::map();
    ValueMap& p = params.as_map();
    set(p, "project_id", Value(project->id));
    set(p, "procedure_id", Value(procedure_id));
    set(p, "execution_type", Value(execution_type));
    set(p, "schedule_type", optional_text(schedule_type));
    // Stays null for a schedule, which has no run folder at this point; its parameters therefore
    // carry no execution name, path or creation time.
    projects::ExecutionPtr execution;
    if (!scheduled) {
      if (!multi_execute_allowed() && execution_engine::check_active_flow_runs(false) > 0) {
        throw ValueError("An execution is already in progress");
      }
      execution = new_pending_run(*project, procedure_id);
      write_run_folder(*execution);
      set(p, "execution_name", Value(execution->execution_name()));
      set(p, "execution_path", optional_text(execution->execution_path()));
      set(p, "execution_created_time", iso_or_none(execution->start_time()));
    }
    // The parameters already hold the run's path, so the folder has to exist by now. An empty rule
    // is passed on as nullopt, never as empty text.
    const execution_engine::DeployResult deployed =
        execution_engine::deploy_and_run(deployment_name, params, scheduled ? rrule : std::nullopt);
    // This return has to stay ahead of the code below, which dereferences the execution that a
    // schedule does not have.
    if (scheduled) return new_schedule_answer(deployed.deployment_id, procedure_id, project->id, project->path);

    const std::string flow_run_id = deployed.flow_run_id.value_or("");
    logger.info("Triggered immediate flow run: " + flow_run_id);
    // The id is known only once the orchestrator has answered, so the record written before the
    // hand-over is saved a second time with it.
    execution->set_flow_run_id(flow_run_id);
    execution->save_json();
    // Without run info, the answer falls back to status "Scheduled" and an empty tag list, and the
    // message and times are null.
    const Value info = deployed.flow_run_info.value_or(Value());
    ValueMap f;
    set(f, "flow_run_id", Value(flow_run_id));
    set(f, "deployment_id", Value(deployed.deployment_id));
    set(f, "deployment_name", Value(deployment_name));
    set(f, "project_id", Value(project->id));
    set(f, "project_name", Value(project->name()));
    set(f, "project_path", Value(project->path));
    set(f, "procedure_name", Value(procedure->name));
    set(f, "procedure_id", Value(procedure_id));
    set(f, "execution_type", Value("immediate"));
    set(f, "execution_name", Value(execution->execution_name()));
    set(f, "execution_path", optional_text(execution->execution_path()));
    set(f, "status", info_entry(info, "state_name", Value("Scheduled")));
    set(f, "message", info_entry(info, "state_message"));
    set(f, "created_at", info_entry(info, "created"));
    set(f, "start_time", info_entry(info, "start_time"));
    set(f, "end_time", info_entry(info, "end_time"));
    set(f, "expected_start_time", info_entry(info, "expected_start_time"));
    set(f, "total_run_time", info_entry(info, "total_run_time"));
    set(f, "tags", info_entry(info, "tags", Value::list()));
    return schemas::ExecutionSummary::from_fields(f).to_value();
  } catch (const std::exception& e) {
    throw RuntimeError(std::string("Failed to create deployment: ") + e.what());
  }
}

// The name of a run of `project` that a worker started by an earlier server
// (killed while the run went on) still runs: that worker goes on writing
// into the run's targets until it has stopped, so a new run beside it would
// write into them too. None when there is no such run.
std::optional<std::string> run_still_stopping(const projects::Project& project) {
  // Asks the engine about one run folder after another and stops at the first hit, so the cost of
  // finding nothing grows with the number of runs kept on disk.
  for (const fs::path& run : project_run_folders(project.path)) {
    if (execution_engine::run_goes_on_in_other_worker(run.string())) return run.filename().string();
  }
  return std::nullopt;
}

// Refuses a start beside a run that a worker of an earlier server still
// runs: of this project, or of any project while one run at a time is the
// rule.
void refuse_beside_runs_still_stopping(const projects::Project& project) {
  // Stays empty when several runs may go on at once. The start's own project is checked even then,
  // because two runs of it could write into the same targets.
  std::vector<projects::ProjectPtr> others;
  if (!multi_execute_allowed()) {
    ProjectService::ensure_loaded();
    others = PROJECTS.snapshot();
  }
  auto refuse_if_held = [](const projects::Project& p) {
    if (const auto run = run_still_stopping(p)) {
      throw ValueError("An execution is already in progress: the run '" + *run + "' of project '" + p.name() +
                       "' is still stopping");
    }
  };
  refuse_if_held(project);
  // The start's own project is in the snapshot too when it is loaded; comparing paths keeps its
  // run folders from being searched twice.
  for (const auto& other : others) {
    if (other && other->path != project.path) refuse_if_held(*other);
  }
}

}  // namespace

schemas::ExecutionSummary execute_native(const projects::ProjectPtr& project, const std::string& procedure_id) {
  recent_projects().update(*project);
  std::lock_guard lock(start_mutex());
  // A worker that has written its run's final state only records the start
  // time and exits: the run the user sees as over does not block the next.
  if (!multi_execute_allowed() && execution_engine::has_native_runs_in_progress()) {
    throw ValueError("An execution is already in progress");
  }
  // Still before the run is created, so a refusal here leaves no folder or record.
  refuse_beside_runs_still_stopping(*project);
  const projects::ExecutionPtr execution = new_pending_run(*project, procedure_id);
  // Set before the folder is written, so that the first "execution.json" already carries the id
  // and no second save is needed, unlike in the container start.
  execution->set_flow_run_id(random_uuid4());
  write_run_folder(*execution);
  // The engine receives the run as a path and ids, not as the object, so all it needs from the
  // record must be saved before this call.
  execution_engine::submit_native_execution(execution->execution_path().value_or(""), procedure_id, project->id,
                                            project->path);
  logger.info("Native execution submitted for procedure " + procedure_id);

  schemas::ExecutionSummary s;
  s.flow_run_id = execution->flow_run_id().value_or("");
  // No deployment exists on the desktop, so a fixed text fills the field, and the deployment name
  // is derived from the run's name.
  s.deployment_id = "native-local";
  s.deployment_name = "native-" + execution->execution_name();
  s.project_id = project->id;
  s.project_name = project->name();
  s.project_path = project->path;
  s.procedure_name = execution->procedure_name().value_or("");
  s.procedure_id = procedure_id;
  s.execution_name = execution->execution_name();
  s.execution_path = execution->execution_path();
  s.execution_type = "immediate";
  // The state as recorded at the hand-over; it is not read back, so the worker may already have
  // moved on when the caller sees it.
  s.status = "PENDING";
  if (const auto start = execution->start_time()) s.start_time = py_isoformat(*start);
  return s;
}

Value execute_or_schedule(const projects::ProjectPtr& project, const std::string& procedure_id,
                          const std::optional<std::string>& rrule, const std::optional<std::string>& schedule_name) {
  if (!execution_engine::native_mode()) return container_start(project, procedure_id, rrule, schedule_name);
  // Tested before execute_native, hence before the recent projects or the disk are touched. A
  // schedule name given without a rule is simply ignored on this path.
  if (rrule && !rrule->empty()) {
    throw ValueError("Scheduling is not available in native mode. Run an immediate execution instead.");
  }
  return execute_native(project, procedure_id).to_value();
}

}  // namespace vx::api
