#pragma once
// The record of one run of one procedure (`Execution`), its step records
// (`StepExecution`), settings and artifact lists, and the run folder they
// live in: "execution.json" (the record's JSON form), "execution.log", the
// project snapshot "project.json", "artifacts/<step id>/" and
// "artifacts/_shared/", and the cancel flag ".cancel".
//
// A run is one top-level record and the child records started inside it
// (called procedures, setup runs of REST connections). Children share the
// top-level record's folder, log writer and files, and its lock.
//
// Threads. The run changes its records on the run thread, steps of a step
// group on theirs, the cancellation poller on its own, and the worker's saver
// serialises the whole tree every few seconds. One recursive mutex per
// top-level run guards the tree: every getter and setter of a mutable member
// takes it, `save_json` takes it only to build its snapshot, and callers
// that need several changes to be seen together hold `lock()` across them.
// The identity of a record (names, paths, procedure, parent) is fixed when it
// is built and read without the lock. The stop flag is atomic.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution_project.hpp"
#include "backend/projects/reporting.hpp"
#include "backend/projects/steps/migrate_records_report/report.hpp"
#include "backend/projects/validation_result.hpp"
#include "backend/projects/variables.hpp"

namespace vx::projects {

enum class ExecutionStatus { PENDING, RUNNING, COMPLETED, FAILED, CANCELLING, CANCELLED, CRASHED };
// "PENDING", "RUNNING", ...
[[nodiscard]] std::string_view to_string(ExecutionStatus status) noexcept;
// COMPLETED, FAILED, CANCELLED and CRASHED.
[[nodiscard]] bool is_final(ExecutionStatus status) noexcept;

enum class ExecutionType { Immediate, Scheduled };  // "immediate", "scheduled"
enum class ScheduleType { Single, Repeated };       // "single", "repeated"

// The run settings of a procedure, shared by reference with its runs.
struct ExecutionSettings {
  LogLevel log_level = LogLevel::INFO;
  ReportLevel report_level = ReportLevel::ALL;
  bool step_multithreading = false;

  // ExecutionSettings(log_level=LogLevel.INFO, report_level=ReportLevel.ALL, step_multithreading=False)
  [[nodiscard]] std::string to_string() const;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const ExecutionSettings&, const ExecutionSettings&) = default;
};
using ExecutionSettingsPtr = std::shared_ptr<ExecutionSettings>;

// One file registered in an artifact folder: its path relative to that
// folder, and its size when registered.
struct ArtifactFile {
  std::string name;
  std::int64_t size_bytes = 0;
  static const model::SchemaBase& model_schema();
  friend bool operator==(const ArtifactFile&, const ArtifactFile&) = default;
};

// --- records ---------------------------------------------------------------------

class Execution;
class StepExecution;
using ExecutionPtr = std::shared_ptr<Execution>;
using StepExecutionPtr = std::shared_ptr<StepExecution>;
using ExecutionLock = std::unique_lock<std::recursive_mutex>;

// The record of one step within a run.
class StepExecution {
 public:
  StepExecution();  // for the reader; give a step id otherwise
  explicit StepExecution(std::string step_id);
  [[nodiscard]] static StepExecutionPtr make(std::string step_id) { return std::make_shared<StepExecution>(std::move(step_id)); }
  StepExecution(const StepExecution&) = delete;
  StepExecution& operator=(const StepExecution&) = delete;

  [[nodiscard]] const std::string& step_id() const noexcept { return step_id_; }
  // The run that holds this record (nullptr before it is linked).
  [[nodiscard]] Execution* execution() const noexcept { return execution_; }
  // The run's lock (this record's own before it is linked).
  [[nodiscard]] ExecutionLock lock() const { return ExecutionLock(*mutex_); }

  // An integer or a fraction, kept in the form it was given.
  [[nodiscard]] Value progress() const;
  [[nodiscard]] double progress_number() const;
  [[nodiscard]] std::string progress_message() const;
  [[nodiscard]] std::string activity_message() const;
  [[nodiscard]] std::optional<std::string> error_message() const;
  [[nodiscard]] std::optional<bool> skipped() const;
  [[nodiscard]] std::optional<DateTime> start_time() const;
  [[nodiscard]] std::optional<DateTime> end_time() const;
  [[nodiscard]] std::shared_ptr<MigrateRecordsReport> report() const;
  [[nodiscard]] std::vector<ValidationResult> validation_results() const;
  [[nodiscard]] std::optional<std::string> script_stdout() const;
  [[nodiscard]] std::optional<std::string> script_stderr() const;
  [[nodiscard]] std::optional<std::string> script_log() const;
  [[nodiscard]] std::vector<ArtifactFile> artifact_files() const;

  void set_progress(std::int64_t percent);
  void set_progress(double percent);
  void set_progress_message(std::string text);
  void set_activity_message(std::string text);
  void set_error_message(std::optional<std::string> text);
  void set_skipped(std::optional<bool> skipped);
  void set_start_time(std::optional<DateTime> t);
  void set_end_time(std::optional<DateTime> t);
  // Links the report back to this record.
  void set_report(std::shared_ptr<MigrateRecordsReport> report);
  // Runs `change` on the report under the run's lock (the saver reads the
  // counters meanwhile); nothing when there is no report.
  void update_report(const std::function<void(MigrateRecordsReport&)>& change);
  void set_script_output(std::optional<std::string> stdout_text, std::optional<std::string> stderr_text,
                         std::optional<std::string> log_text);
  void add_validation_result(ValidationResult result);
  // Merges into the result with the same title, or appends when none has it.
  void merge_validation_result(const ValidationResult& result);
  void add_artifact_file(ArtifactFile file);
  void set_artifact_files(std::vector<ArtifactFile> files);

  // Derived.
  [[nodiscard]] std::optional<std::string> execution_name() const;
  // Below 100, the run RUNNING and no error message.
  [[nodiscard]] bool executing() const;
  [[nodiscard]] std::optional<double> duration_seconds() const;
  // The procedure's step of this record: nullopt while the run has no
  // project; throws ValueError "No step exists with identifier '<step_id>'."
  // when the procedure lost it.
  [[nodiscard]] std::optional<StepFacts> step() const;

  static const model::SchemaBase& model_schema();

 private:
  friend class Execution;
  friend struct StepExecutionSchema;
  void link(Execution* owner, std::shared_ptr<std::recursive_mutex> mutex);

  Execution* execution_ = nullptr;
  std::shared_ptr<std::recursive_mutex> mutex_;
  std::string step_id_;
  Value progress_;
  std::string progress_message_;
  std::string activity_message_;
  std::optional<std::string> error_message_;
  std::optional<bool> skipped_;
  std::optional<DateTime> start_time_;
  std::optional<DateTime> end_time_;
  std::shared_ptr<MigrateRecordsReport> report_;
  std::vector<ValidationResult> validation_results_;
  std::optional<std::string> script_stdout_;
  std::optional<std::string> script_stderr_;
  std::optional<std::string> script_log_;
  std::vector<ArtifactFile> artifact_files_;
};

// The fields a builder may pass; every one may be left out.
struct ExecutionInit {
  ExecutionProjectPtr project{};
  std::optional<std::string> procedure_id{};
  ExecutionSettingsPtr settings{};  // none: the procedure's own object
  std::optional<std::string> execution_name{};  // none: execution_name_generator()
  ExecutionStatus status = ExecutionStatus::RUNNING;
  Execution* parent = nullptr;  // the run this one is started in; outlives it
  bool is_setup_execution = false;
  std::vector<StepExecutionPtr> step_executions{};  // none: one per enabled step of the procedure
  std::optional<DateTime> start_time{};
  std::optional<DateTime> end_time{};
  std::optional<std::string> error_message{};
  std::optional<std::string> warning_message{};
  std::optional<std::string> flow_run_id{};
  std::optional<ExecutionType> execution_type{};
  std::optional<ScheduleType> schedule_type{};
};

// How the cancellation poller checks and waits; tests pass their own.
struct CancellationPollerOptions {
  // Whether a stop was requested: execution_engine::check_cancel by default.
  std::function<bool(const std::string& execution_path, const std::optional<std::string>& flow_run_id)> check;
  std::chrono::duration<double> interval{1.0};
  // Waits up to `interval` or until `stopping()` holds, on `cv` with `lock`
  // held. Default: cv.wait_for.
  std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     std::chrono::duration<double> interval, const std::function<bool()>& stopping)>
      wait;
};

class Execution final : public ObjectBase, public std::enable_shared_from_this<Execution> {
 public:
  Execution();  // an empty record for the reader; build with create()
  ~Execution() override;
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  // Builds a record and completes it: copies of the project's names, the run
  // folder (a free "<name> (N)" beside taken ones; the parent's for a
  // child), the procedure's settings, one step record per enabled step.
  // Throws ValueError "Procedure ID is not set for this execution." when the
  // procedure is needed and none is named, and NotFound when the project has
  // no such procedure.
  [[nodiscard]] static ExecutionPtr create(ExecutionInit init);
  // Reads the JSON form; throws model::ModelValidationError naming every bad
  // field (a status outside the seven, a step record without `step_id`).
  [[nodiscard]] static ExecutionPtr from_value(const Value& v);
  [[nodiscard]] static ExecutionPtr from_json(std::string_view text);
  // Reads "execution.json" under its lock.
  [[nodiscard]] static ExecutionPtr load(const std::filesystem::path& json_path);

  // The whole JSON form (report rows included), built under the lock.
  [[nodiscard]] Value to_value() const;
  // The text that save_json writes: indent 4, the top-level step reports'
  // rows left out.
  [[nodiscard]] std::string to_json() const;

  [[nodiscard]] ExecutionLock lock() const { return ExecutionLock(*mutex_); }

  // --- identity: fixed once built (setters only before a run starts) ---
  [[nodiscard]] const ExecutionProjectPtr& project() const noexcept { return project_; }
  [[nodiscard]] Execution* parent() const noexcept { return parent_; }
  [[nodiscard]] const std::optional<std::string>& procedure_id() const noexcept { return procedure_id_; }
  [[nodiscard]] const std::string& execution_name() const noexcept { return execution_name_; }
  [[nodiscard]] const std::optional<std::string>& execution_path() const noexcept { return execution_path_; }
  [[nodiscard]] const std::optional<std::string>& project_id() const noexcept { return project_id_; }
  [[nodiscard]] const std::optional<std::string>& project_name() const noexcept { return project_name_; }
  [[nodiscard]] const std::optional<std::string>& project_path() const noexcept { return project_path_; }
  [[nodiscard]] const std::optional<std::string>& procedure_name() const noexcept { return procedure_name_; }
  [[nodiscard]] bool is_setup_execution() const noexcept { return is_setup_execution_; }
  [[nodiscard]] const ExecutionSettingsPtr& settings() const noexcept { return settings_; }
  // The settings' log level; INFO without settings.
  [[nodiscard]] LogLevel log_level() const noexcept;
  // Points a record read back from its file at the folder it was read
  // from (before a run starts).
  void set_execution_path(std::string path) { execution_path_ = std::move(path); }
  [[nodiscard]] std::optional<std::string> flow_run_id() const;
  void set_flow_run_id(std::optional<std::string> id);
  [[nodiscard]] std::optional<ExecutionType> execution_type() const;
  void set_execution_type(std::optional<ExecutionType> type);
  [[nodiscard]] std::optional<ScheduleType> schedule_type() const;
  void set_schedule_type(std::optional<ScheduleType> type);
  // The step records, in step order; the list itself never changes once
  // the record is built.
  [[nodiscard]] const std::vector<StepExecutionPtr>& step_executions() const noexcept { return step_executions_; }

  // --- state of the run: every access takes the lock ---
  [[nodiscard]] ExecutionStatus status() const;
  void set_status(ExecutionStatus status);
  [[nodiscard]] std::optional<DateTime> start_time() const;
  void set_start_time(std::optional<DateTime> t);
  [[nodiscard]] std::optional<DateTime> end_time() const;
  void set_end_time(std::optional<DateTime> t);
  [[nodiscard]] std::optional<std::string> error_message() const;
  void set_error_message(std::optional<std::string> text);
  [[nodiscard]] std::optional<std::string> warning_message() const;
  void set_warning_message(std::optional<std::string> text);
  // Appends one warning line.
  void add_warning(const std::string& text);
  [[nodiscard]] std::optional<std::int64_t> final_progress() const;
  [[nodiscard]] std::vector<ExecutionPtr> connection_setup_executions() const;
  // Appends a setup run built with this record as its parent.
  void add_connection_setup_execution(ExecutionPtr child);
  [[nodiscard]] std::vector<ArtifactFile> shared_artifact_files() const;
  void add_shared_artifact_file(ArtifactFile file);
  // Replaces the whole list; hold lock() across reading and replacing it.
  void set_shared_artifact_files(std::vector<ArtifactFile> files);

  // --- derived ---
  // end - start in seconds; nullopt while either is missing.
  [[nodiscard]] std::optional<double> duration_seconds() const;
  // The mean of the steps' progress, rounded half to even (stored as
  // final_progress); 100 for a COMPLETED run; 0 without step records.
  [[nodiscard]] std::int64_t progress() const;
  // The procedure being run: nullopt without a project. Throws ValueError
  // "Procedure ID is not set for this execution." without a procedure id.
  [[nodiscard]] std::optional<ProcedureFacts> procedure() const;
  // [_execution]: a variable of type "other" holding this record.
  [[nodiscard]] std::vector<VariablePtr> execution_variables();
  // Execution(execution_name=<name>, status=<status>)
  [[nodiscard]] std::string to_string() const;

  // --- the run folder ---
  // The top-level record's files; a child answers its parent's.
  [[nodiscard]] std::optional<std::string> log_path() const;
  [[nodiscard]] std::string json_path() const;
  [[nodiscard]] std::string project_json_path() const;
  // The folders whose files a request of this run may send as attachments
  // read from disk: the run folder, the data directory and the folder of
  // each CSV connection of the run's project, where the files its
  // connections hand over live.
  [[nodiscard]] std::vector<std::filesystem::path> attachment_folders() const;
  // "" at the top; "<parent prefix>__<procedure name>" below, without a
  // leading "__".
  [[nodiscard]] std::string prefix() const;
  // The run's log writer, made once (a child shares its parent's). Throws
  // ValueError when a top-level record's log path is not absolute.
  Logging& get_logger();
  // The writer once made; nullptr before.
  [[nodiscard]] std::shared_ptr<Logging> logger_if_made() const;
  // The step record of the step with this id and kind; throws ValueError
  // when the run has none (another procedure's step, or one that was
  // disabled when the run was built).
  [[nodiscard]] StepExecutionPtr find_step_execution(std::string_view step_id, std::string_view type_name) const;
  // "<run folder>/artifacts/<step id>", made if missing. A step id that is
  // not one plain path component is refused (ValueError), nothing made.
  std::string artifact_dir_for_step(std::string_view step_id) const;
  // "<run folder>/artifacts/_shared", made if missing.
  std::string shared_artifact_dir() const;
  // Writes "execution.json" under its lock: a snapshot of the record,
  // written to a temporary file and renamed into place.
  void save_json(double lock_timeout_seconds = 10.0) const;
  // Writes the project snapshot once per run folder (top-level runs only).
  void save_project_json() const;
  // Makes the run folder of a top-level record, and makes it this run's
  // own: the name was chosen free when the record was built, but another
  // run of the procedure started in the same second may have made that
  // folder since. Then the name takes the next free counter, " (n)" on the
  // base name, and the folder is made under it. Nothing for a child.
  void claim_run_folder();
  // The record's project, restored from the snapshot when it has none.
  ExecutionProjectPtr load_project();

  // --- the run ---
  // Runs the record from RUNNING to its final status: the run folder and a
  // first save (top-level), the log with its header lines, the record
  // caches of CSV connections cleared, the cancellation poller and the
  // setup of the REST connections the procedure uses (top-level), the
  // procedure run with `variable_values`, then the final status, end time,
  // last save and closing lines. Errors of the setup and of the procedure
  // end up in the record; what fails before or after them raises.
  void execute(ValueMap* variable_values = nullptr);

  // --- cancellation ---
  // Raises ExecutionCancelled "Execution stopped by user." once this run or
  // any run above it was asked to stop. Safe from any thread.
  void stop_check() const;
  [[nodiscard]] std::function<void()> stop_check_fn() const;
  [[nodiscard]] bool stop_flag() const noexcept { return stop_flag_.load(); }
  // Sets the flag and wakes every wait_for_stop.
  void set_stop_flag() noexcept;
  // Waits up to `timeout` for this run or a run above it to be asked to
  // stop; true when one was. Steps pause on it instead of sleeping, so a
  // stop ends the pause at once.
  bool wait_for_stop(std::chrono::duration<double> timeout) const;
  // A user's stop: the flag, CANCELLING unless final, the cancel flag file
  // (top-level), "Execution stopped by user." in the run's log.
  void stop();
  // Asks now, on the calling thread, whether a stop was requested for the
  // run from outside (the cancel flag, or the orchestrator), as the poller
  // asks once a second, and takes a request as the poller does. Every step
  // asks before it starts, and a step writing chunks after each chunk: a
  // cancel sent since the poller last looked would otherwise let a short
  // step start, or write on to its end, after the user was told the run is
  // being cancelled. A child asks for the run at the top, whose flag it
  // then follows; a run already stopped asks nothing. Failures of the check
  // are logged at debug level, as the poller logs them.
  void ask_for_stop_request();
  // The background poller of a top-level run: checks for a stop request,
  // then waits, until it finds one, the flag is set, or it is stopped.
  void start_cancellation_poller(CancellationPollerOptions options = {});
  // Stops and joins the poller; nothing when none runs.
  void stop_cancellation_poller();
  // Hands the final status to the execution engine.
  void sync_prefect_status() const;

  // ObjectBase
  [[nodiscard]] std::string type_name() const override { return "Execution"; }
  [[nodiscard]] std::string repr() const override { return to_string(); }

  static const model::SchemaBase& model_schema();

 private:
  friend struct ExecutionSchema;
  struct Poller;
  void complete();
  void complete_read();
  void adopt(Execution* parent);
  [[nodiscard]] std::int64_t progress_locked() const;
  [[nodiscard]] std::filesystem::path artifact_base(const char* missing_message) const;
  void poll_cancellation(Poller& poller);
  // Whether a stop was requested from outside, by the poller's check.
  [[nodiscard]] bool stop_requested() const;
  // A stop request found (by the poller or an ask): "Detected cancellation
  // request" in the run's log, the flag and CANCELLING, once; nothing when
  // the flag is set already.
  void take_stop_request();
  void run_connection_setups();

  ExecutionProjectPtr project_;
  Execution* parent_ = nullptr;
  std::shared_ptr<std::recursive_mutex> mutex_;

  std::optional<std::string> procedure_id_;
  ExecutionSettingsPtr settings_;
  std::string execution_name_;
  // The name before any counter, while the record may still claim a folder.
  std::string folder_base_name_;
  ExecutionStatus status_ = ExecutionStatus::RUNNING;
  std::vector<ExecutionPtr> connection_setup_executions_;
  bool is_setup_execution_ = false;
  std::vector<StepExecutionPtr> step_executions_;
  std::shared_ptr<Logging> logger_;
  std::unique_ptr<Poller> poller_;
  // The poller's check, kept for the asks of the run's own threads: set
  // under the lock when the poller starts.
  std::function<bool(const std::string&, const std::optional<std::string>&)> stop_request_check_;
  // Orders the poller's and the asks' taking of one request.
  std::mutex stop_request_mutex_;
  mutable std::atomic<bool> stop_flag_{false};
  mutable std::optional<std::int64_t> final_progress_;
  std::optional<DateTime> start_time_;
  std::optional<DateTime> end_time_;
  std::optional<std::string> error_message_;
  std::optional<std::string> warning_message_;
  std::optional<std::string> flow_run_id_;
  std::optional<ExecutionType> execution_type_;
  std::optional<ScheduleType> schedule_type_;
  std::vector<ArtifactFile> shared_artifact_files_;
  std::optional<std::string> project_id_;
  std::optional<std::string> project_name_;
  std::optional<std::string> project_path_;
  std::optional<std::string> procedure_name_;
  std::optional<std::string> execution_path_;
};

// A run's duration in whole hours, minutes and seconds (the fraction of a
// second dropped), as the closing line of its log shows it.
struct DurationParts {
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  std::int64_t seconds = 0;
  friend bool operator==(const DurationParts&, const DurationParts&) = default;
};
[[nodiscard]] DurationParts split_duration(double seconds);

// "Execution <now>" in the display time zone, "%Y-%m-%d %H-%M-%S"; UTC when
// the preference names no zone the database holds.
[[nodiscard]] std::string execution_name_generator();
// The same for a given moment and zone name.
[[nodiscard]] std::string execution_name_at(std::chrono::system_clock::time_point now, std::string_view zone_name);

}  // namespace vx::projects
