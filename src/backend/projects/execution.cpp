/*
 * Builds run records, reads and writes their JSON form, and guards and derives their state. A
 * record comes either from create(), which joins a parent first and then fills in names, folder,
 * settings and step records, or from from_value(), which reads the stored form and then repairs
 * links and times. Both paths end with each step record pointing at its run and using that run's
 * mutex, and setup runs listed inside a run sharing it as well. Because the mutex is recursive, a
 * getter may call another getter of the same run, and to_value() can hold the lock while the
 * computed fields take it again. Model traits at the top give the enums and levels their stored
 * form, and a replaceable loader turns project text back into a project.
 */
#include "backend/projects/execution.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include <date/date.h>

#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/step_status.hpp"
#include "backend/projects/execution_handle.hpp"

namespace vx::model {

template <>
struct EnumTraits<projects::ExecutionStatus> {
  using E = projects::ExecutionStatus;
  // to_string(ExecutionStatus) searches this table as well, so a new status needs a row here;
  // without one it would be shown as RUNNING.
  static constexpr EnumEntry<E> entries[] = {
      {E::PENDING, "PENDING", "PENDING"},       {E::RUNNING, "RUNNING", "RUNNING"},
      {E::COMPLETED, "COMPLETED", "COMPLETED"}, {E::FAILED, "FAILED", "FAILED"},
      {E::CANCELLING, "CANCELLING", "CANCELLING"}, {E::CANCELLED, "CANCELLED", "CANCELLED"},
      {E::CRASHED, "CRASHED", "CRASHED"}};
  static constexpr bool literal = true;
};

template <>
struct EnumTraits<projects::ExecutionType> {
  using E = projects::ExecutionType;
  static constexpr EnumEntry<E> entries[] = {{E::Immediate, "Immediate", "immediate"},
                                             {E::Scheduled, "Scheduled", "scheduled"}};
  static constexpr bool literal = true;
};

template <>
struct EnumTraits<projects::ScheduleType> {
  using E = projects::ScheduleType;
  static constexpr EnumEntry<E> entries[] = {{E::Single, "Single", "single"}, {E::Repeated, "Repeated", "repeated"}};
  static constexpr bool literal = true;
};

// The two levels are stored as their numbers.
template <>
struct Codec<LogLevel> {
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_int_enum({1, 2, 3, 4, 5}); }
  static bool read(const Value& v, LogLevel& out, ReadContext& ctx) {
    // The range is tested before the cast, so 0, 6 or a value that is not an integer adds an issue
    // to the context and leaves `out` as it was.
    if (v.is_int() && v.as_int() >= 1 && v.as_int() <= 5) {
      out = static_cast<LogLevel>(v.as_int());
      return true;
    }
    ctx.error("Input should be 1, 2, 3, 4 or 5", "enum");
    return false;
  }
  static Value write(LogLevel level) { return Value(static_cast<int>(level)); }
};

template <>
struct Codec<projects::ReportLevel> {
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_int_enum({1, 2, 3, 4}); }
  static bool read(const Value& v, projects::ReportLevel& out, ReadContext& ctx) {
    // An unknown number falls through to the same issue as a value that is not an integer; `out`
    // is set only on success.
    if (v.is_int()) {
      if (auto level = projects::report_level_from_number(v.as_int())) {
        out = *level;
        return true;
      }
    }
    ctx.error("Input should be 1, 2, 3 or 4", "enum");
    return false;
  }
  static Value write(projects::ReportLevel level) { return Value(static_cast<int>(level)); }
};

}  // namespace vx::model

namespace vx::projects {

namespace {

// A static inside a function is made on first use, so a loader may be installed while other
// globals are still being initialised. Access it only with project_loader_mutex() held.
ProjectLoader& project_loader() {
  static ProjectLoader loader;
  return loader;
}

std::mutex& project_loader_mutex() {
  static std::mutex m;
  return m;
}

// An absent text and an empty one count the same, so complete() fills in both.
bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Stored times are UTC; a time read with another offset is moved to UTC,
// and one without an offset is taken as UTC.
DateTime to_utc(const DateTime& dt) {
  // Only the label is added here; the clock reading stays as it is.
  if (!dt.offset) {
    DateTime out = dt;
    out.offset = UtcOffset{0};
    return out;
  }
  if (dt.offset->microseconds == 0) return dt;
  using namespace std::chrono;
  // The time goes through one count of microseconds since 1970, so a shift over midnight, a month
  // end or a year end carries into the date: 01:30 on 1 March at +02:00 becomes 23:30 on the last
  // day of February.
  const sys_time<microseconds> tp{microseconds{utc_microseconds(dt)}};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970 too: one
  // microsecond before the epoch gives 31 December 1969, 23:59:59.999999.
  const auto day = floor<days>(tp);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<microseconds> tod{tp - day};
  DateTime out;
  out.date = Date{static_cast<std::int32_t>(static_cast<int>(ymd.year())),
                  static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                  static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
  out.hour = static_cast<std::uint8_t>(tod.hours().count());
  out.minute = static_cast<std::uint8_t>(tod.minutes().count());
  out.second = static_cast<std::uint8_t>(tod.seconds().count());
  out.microsecond = static_cast<std::uint32_t>(tod.subseconds().count());
  out.offset = UtcOffset{0};
  return out;
}

std::optional<DateTime> to_utc(const std::optional<DateTime>& dt) {
  if (!dt) return std::nullopt;
  return to_utc(*dt);
}

// Gives no value until both ends are known, and a negative one when the end lies before the start.
// Counting in whole microseconds keeps the subtraction exact before the division.
std::optional<double> seconds_between(const std::optional<DateTime>& start, const std::optional<DateTime>& end) {
  if (!start || !end) return std::nullopt;
  return static_cast<double>(utc_microseconds(*end) - utc_microseconds(*start)) / 1e6;
}

Value optional_number(const std::optional<double>& d) { return d ? Value(*d) : Value(); }

// Anything that is not a number counts as 0, so callers can add up or compare progress without
// checking its type first.
double number_of(const Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_float()) return v.as_float();
  return 0.0;
}

}  // namespace

// Replaces the loader for later calls; a load_project_text() that has already taken its copy goes
// on with the old one.
void set_project_loader(ProjectLoader loader) {
  std::lock_guard lock(project_loader_mutex());
  project_loader() = std::move(loader);
}

// Used by the run-folder code to restore a project.
ExecutionProjectPtr load_project_text(const std::string& text) {
  // The loader is copied out under the mutex and called after it is released. Called under it, a
  // long load would block other threads, and a loader that came back to this function or to
  // set_project_loader() would deadlock, since this mutex is not recursive.
  ProjectLoader loader;
  {
    std::lock_guard lock(project_loader_mutex());
    loader = project_loader();
  }
  if (!loader) throw RuntimeError("No project reader is installed to restore a run's project.");
  return loader(text);
}

std::string_view to_string(ExecutionStatus status) noexcept {
  for (const auto& e : model::EnumTraits<ExecutionStatus>::entries) {
    if (e.value == status) return e.label;
  }
  return "RUNNING";
}

// CANCELLING is not final: the run has been asked to stop but has not ended yet.
bool is_final(ExecutionStatus status) noexcept {
  return status == ExecutionStatus::COMPLETED || status == ExecutionStatus::FAILED ||
         status == ExecutionStatus::CANCELLED || status == ExecutionStatus::CRASHED;
}

// --- ExecutionSettings, ArtifactFile ------------------------------------------------

std::string ExecutionSettings::to_string() const {
  return std::string("ExecutionSettings(log_level=LogLevel.") + log_level_name(log_level) +
         ", report_level=ReportLevel." + std::string(report_level_name(report_level)) +
         ", step_multithreading=" + (step_multithreading ? "True" : "False") + ")";
}

const model::SchemaBase& ExecutionSettings::model_schema() {
  using S = ExecutionSettings;
  // The schema is built at the first call and kept for the life of the process; initialising a
  // local static is thread-safe, so threads may make that first call together.
  static const auto& schema = model::Schema<S>::define("ExecutionSettings")
                                  .field("log_level", &S::log_level).describe("The lowest level written to the run's log, by its number (DEBUG 1, INFO 2, WARNING 3, ERROR 4, CRITICAL 5).")
                                  .field("report_level", &S::report_level).describe("Which record rows a Migrate Records report keeps, by its number (1 all, 2 errors, warnings and skipped, 3 errors and warnings, 4 errors).")
                                  .field("step_multithreading", &S::step_multithreading).describe("Whether neighbouring steps that do not depend on each other run at the same time.");
  return schema;
}

const model::SchemaBase& ArtifactFile::model_schema() {
  static const auto& schema = model::Schema<ArtifactFile>::define("ArtifactFile")
                                  .field("name", &ArtifactFile::name)
                                  .required()
                                  .field("size_bytes", &ArtifactFile::size_bytes)
                                  .required();
  return schema;
}

// Ids are searched through all steps before any identifier, so an id match wins even over an
// earlier step. With a first step identified as "b" and a second whose id is "b", looking up "b"
// gives the second.
std::optional<StepFacts> ProcedureFacts::get_step(std::string_view id_or_identifier) const {
  for (const auto& s : steps) {
    if (s.id == id_or_identifier) return s;
  }
  for (const auto& s : steps) {
    if (s.identifier == id_or_identifier) return s;
  }
  return std::nullopt;
}

// --- StepExecution -----------------------------------------------------------------

StepExecution::StepExecution() : mutex_(std::make_shared<std::recursive_mutex>()), progress_(Value(0)) {}

// Delegates to the default constructor, so a new record has a mutex of its own and progress 0, and
// its setters work before it is linked to a run.
StepExecution::StepExecution(std::string step_id) : StepExecution() { step_id_ = std::move(step_id); }

// Swaps the record's mutex for the run's. lock() reads mutex_ without any guard, so linking has to
// happen while the record is being built or read, before other threads use it. May be called
// again, as when a run and its steps are adopted by a parent.
void StepExecution::link(Execution* owner, std::shared_ptr<std::recursive_mutex> mutex) {
  execution_ = owner;
  mutex_ = std::move(mutex);
  // A report read from JSON has had no owner set by this class yet; linking the record gives it
  // one.
  if (report_) report_->step_execution = this;
}

// Each getter returns a copy made under the lock, so the caller can use it after the lock is gone.
// For `report` only the pointer is copied: the report itself is still shared, so changes to it
// belong in update_report().
#define VX_LOCKED_GET(type, name) \
  type StepExecution::name() const { \
    auto l = lock();                 \
    return name##_;                  \
  }
VX_LOCKED_GET(Value, progress)
VX_LOCKED_GET(std::string, progress_message)
VX_LOCKED_GET(std::string, activity_message)
VX_LOCKED_GET(std::optional<std::string>, error_message)
VX_LOCKED_GET(std::optional<bool>, skipped)
VX_LOCKED_GET(std::optional<DateTime>, start_time)
VX_LOCKED_GET(std::optional<DateTime>, end_time)
VX_LOCKED_GET(std::shared_ptr<MigrateRecordsReport>, report)
VX_LOCKED_GET(std::vector<ValidationResult>, validation_results)
VX_LOCKED_GET(std::optional<std::string>, script_stdout)
VX_LOCKED_GET(std::optional<std::string>, script_stderr)
VX_LOCKED_GET(std::optional<std::string>, script_log)
VX_LOCKED_GET(std::vector<ArtifactFile>, artifact_files)
#undef VX_LOCKED_GET

double StepExecution::progress_number() const {
  auto l = lock();
  return number_of(progress_);
}

// The integer overload stores an integer and the other a floating-point value, so the number is
// later written in the form it was given.
void StepExecution::set_progress(std::int64_t percent) {
  auto l = lock();
  progress_ = Value(static_cast<long long>(percent));
}
void StepExecution::set_progress(double percent) {
  auto l = lock();
  progress_ = Value(percent);
}
void StepExecution::set_progress_message(std::string text) {
  auto l = lock();
  progress_message_ = std::move(text);
}
void StepExecution::set_activity_message(std::string text) {
  auto l = lock();
  activity_message_ = std::move(text);
}
void StepExecution::set_error_message(std::optional<std::string> text) {
  auto l = lock();
  error_message_ = std::move(text);
}
void StepExecution::set_skipped(std::optional<bool> skipped) {
  auto l = lock();
  skipped_ = skipped;
}
// Times are moved to UTC on the way in, so the stored start and end carry offset 0 and can be
// compared directly.
void StepExecution::set_start_time(std::optional<DateTime> t) {
  auto l = lock();
  start_time_ = to_utc(t);
}
void StepExecution::set_end_time(std::optional<DateTime> t) {
  auto l = lock();
  end_time_ = to_utc(t);
}
void StepExecution::set_report(std::shared_ptr<MigrateRecordsReport> report) {
  auto l = lock();
  report_ = std::move(report);
  if (report_) report_->step_execution = this;
}
// The callback runs with the run's lock held. It may call getters and setters of the same run, but
// long work in it holds up every thread that needs the record.
void StepExecution::update_report(const std::function<void(MigrateRecordsReport&)>& change) {
  auto l = lock();
  if (report_) change(*report_);
}
void StepExecution::set_script_output(std::optional<std::string> stdout_text, std::optional<std::string> stderr_text,
                                      std::optional<std::string> log_text) {
  auto l = lock();
  script_stdout_ = std::move(stdout_text);
  script_stderr_ = std::move(stderr_text);
  script_log_ = std::move(log_text);
}
// Appends even when a result with the same title exists; merge_validation_result() is the one that
// looks for it.
void StepExecution::add_validation_result(ValidationResult result) {
  auto l = lock();
  validation_results_.push_back(std::move(result));
}
void StepExecution::merge_validation_result(const ValidationResult& result) {
  auto l = lock();
  // The search and the append happen under one lock, so two threads bringing the same new title
  // cannot both append it. The first result with that title takes the merge.
  for (auto& existing : validation_results_) {
    if (existing.title == result.title) {
      existing.merge(result);
      return;
    }
  }
  validation_results_.push_back(result);
}
void StepExecution::add_artifact_file(ArtifactFile file) {
  auto l = lock();
  artifact_files_.push_back(std::move(file));
}
void StepExecution::set_artifact_files(std::vector<ArtifactFile> files) {
  auto l = lock();
  artifact_files_ = std::move(files);
}

std::optional<std::string> StepExecution::execution_name() const {
  if (!execution_) return std::nullopt;
  return execution_->execution_name();
}

namespace {

// Collects the facts through getters that each lock on their own. They agree with each other when
// the caller already holds the run's lock, as to_value() does; otherwise a change may fall between
// two of them.
std::string_view step_status_of(const StepExecution& s) {
  const auto error = s.error_message();
  StepRecordFacts facts;
  facts.skipped = s.skipped().value_or(false);
  // An empty error text does not make the step failed.
  facts.failed = error && !error->empty();
  // Complete means exactly 100, whether stored as an integer or a fraction; 99.9 is not enough.
  facts.complete = s.progress_number() == 100.0;
  facts.started = s.start_time().has_value();
  if (const Execution* run = s.execution()) facts.run_status = to_string(run->status());
  return step_status(facts);
}

}  // namespace

bool StepExecution::executing() const {
  auto l = lock();
  if (!execution_) return false;
  // status() takes the lock this method already holds, which works only because the mutex is
  // recursive and shared with the run.
  return number_of(progress_) < 100 && execution_->status() == ExecutionStatus::RUNNING && !error_message_;
}

std::optional<double> StepExecution::duration_seconds() const {
  auto l = lock();
  return seconds_between(start_time_, end_time_);
}

std::optional<StepFacts> StepExecution::step() const {
  if (!execution_) return std::nullopt;
  // This call can throw by itself: ValueError when the run names no procedure, even without a
  // project, and NotFound when the project does not hold it.
  auto procedure = execution_->procedure();
  if (!procedure) return std::nullopt;
  auto step = procedure->get_step(step_id_);
  if (!step) throw ValueError("No step exists with identifier '" + step_id_ + "'.");
  return step;
}

const model::SchemaBase& StepExecution::model_schema() {
  using S = StepExecution;
  static const auto& schema =
      model::Schema<S>::define("StepExecution")
          .field("step_id", &S::step_id_)
          .required()
          .field("progress", &S::progress_)
          .check([](const Value& v) -> std::optional<std::string> {
            // `progress` is held as a general Value, which could take any JSON type, so this check
            // is what limits stored input to numbers.
            if (v.is_int() || v.is_float()) return std::nullopt;
            return "progress should be a number";
          })
          .field("progress_message", &S::progress_message_)
          .field("activity_message", &S::activity_message_)
          .field("error_message", &S::error_message_)
          .field("skipped", &S::skipped_)
          .field("start_time", &S::start_time_)
          .field("end_time", &S::end_time_)
          .accessor<std::optional<MigrateRecordsReport>>(
              "report", [](const S& s) { return s.report_ ? model::to_value(*s.report_) : Value(); },
              [](S& s, std::optional<MigrateRecordsReport> r) {
                // The new report does not point back to its record yet; link() sets that once the
                // whole run has been read.
                s.report_ = r ? std::make_shared<MigrateRecordsReport>(std::move(*r)) : nullptr;
              })
          .field("validation_results", &S::validation_results_)
          .field("script_stdout", &S::script_stdout_)
          .field("script_stderr", &S::script_stderr_)
          .field("script_log", &S::script_log_)
          .field("artifact_files", &S::artifact_files_)
          .computed("execution_name",
                    [](const S& s) {
                      // The computed fields are worked out while the record is being written.
                      // Those that call locking getters do so under the lock to_value() holds.
                      auto name = s.execution_name();
                      return name ? Value(*name) : Value();
                    })
          .computed("executing", [](const S& s) { return Value(s.executing()); })
          .computed("duration_seconds", [](const S& s) { return optional_number(s.duration_seconds()); })
          .computed("status", [](const S& s) { return Value(std::string(step_status_of(s))); });
  return schema;
}

// --- Execution: building and reading ------------------------------------------------

ExecutionPtr Execution::create(ExecutionInit init) {
  // The record has to be owned by a shared_ptr from the start, because execution_variables()
  // relies on shared_from_this().
  auto e = std::make_shared<Execution>();
  e->project_ = std::move(init.project);
  e->procedure_id_ = std::move(init.procedure_id);
  e->settings_ = std::move(init.settings);
  e->execution_name_ = init.execution_name ? std::move(*init.execution_name) : execution_name_generator();
  e->status_ = init.status;
  e->is_setup_execution_ = init.is_setup_execution;
  e->step_executions_ = std::move(init.step_executions);
  e->start_time_ = to_utc(init.start_time);
  e->end_time_ = to_utc(init.end_time);
  e->error_message_ = std::move(init.error_message);
  e->warning_message_ = std::move(init.warning_message);
  e->flow_run_id_ = std::move(init.flow_run_id);
  e->execution_type_ = init.execution_type;
  e->schedule_type_ = init.schedule_type;
  // The parent has to be set before complete() runs: complete() uses it to choose between a new
  // folder and the parent's, and links the step records to whatever mutex the run has by then.
  if (init.parent != nullptr) e->adopt(init.parent);
  e->complete();
  return e;
}

// Makes this run use the parent's mutex and passes it on to the steps and, by recursion, to nested
// setup runs, so a whole tree ends up on one lock. The parent is kept as a plain pointer and must
// outlive this run.
void Execution::adopt(Execution* parent) {
  parent_ = parent;
  mutex_ = parent->mutex_;
  for (auto& s : step_executions_) s->link(this, mutex_);
  for (auto& c : connection_setup_executions_) c->adopt(this);
}

// Fills in only what is absent or empty, so values the builder passed stay. Runs before the record
// is shared with other threads and therefore takes no lock.
void Execution::complete() {
  namespace fs = std::filesystem;
  if (project_) {
    if (empty(project_id_)) project_id_ = project_->project_id();
    if (empty(project_name_)) project_name_ = project_->project_name();
    if (empty(project_path_)) project_path_ = project_->project_path();
    // Within this block procedure() can be dereferenced without a test: with a project set it
    // either returns the facts or throws.
    if (empty(procedure_name_) && procedure_id_) procedure_name_ = procedure()->name;
    if (empty(execution_path_) && parent_ == nullptr) {
      // A top-level run that has a project but no path needs its procedure here, so create()
      // throws when no procedure id was given.
      const fs::path folder = procedure()->executions_folder;
      fs::path path = folder / execution_name_;
      // symlink_status looks at the link itself, so a link whose target is gone still counts as a
      // taken name.
      auto taken = [](const fs::path& p) {
        std::error_code ec;
        return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
      };
      // The counter always goes on the base name: "<name> (2)", "<name> (3)".
      const std::string base = execution_name_;
      // Kept without the counter, so that a later claim of the folder can count on from the plain
      // name and not produce "<name> (2) (2)".
      folder_base_name_ = base;
      // With "Run" and "Run (2)" present, the first pass tries "Run (2)", the second "Run (3)",
      // and the loop stops there as that path is free. Nothing is created, so the name is not yet
      // reserved. The record's name changes along with the path.
      for (int n = 2; taken(path); ++n) {
        execution_name_ = base + " (" + std::to_string(n) + ")";
        path = folder / execution_name_;
      }
      execution_path_ = path.string();
    }
  }
  // A child gets the parent's path even when it has no project of its own.
  if (empty(execution_path_) && parent_ != nullptr) execution_path_ = parent_->execution_path_;
  // The pointer is shared, not the contents copied: a later change to the procedure's settings
  // object is seen by this run too.
  if (project_ && !settings_) settings_ = procedure()->execution_settings;
  // Step records passed in are taken as they are and none are added, even if the procedure has
  // more enabled steps.
  if (!step_executions_.empty()) {
    for (auto& s : step_executions_) s->link(this, mutex_);
  } else if (project_) {
    // procedure() returns by value, so the facts are held in a local for the loop. Looping
    // directly over the steps of the temporary would read them after it is destroyed.
    const auto facts = procedure();
    for (const auto& step : facts->steps) {
      // A disabled step gets no record, so it does not count in the run's mean progress either.
      if (!step.enabled) continue;
      auto record = StepExecution::make(step.id);
      record->link(this, mutex_);
      step_executions_.push_back(std::move(record));
    }
  }
  for (auto& c : connection_setup_executions_) c->adopt(this);
  if (parent_ != nullptr) (void)get_logger();
}

// The counterpart of complete() for a record read back: it repairs links and times but picks no
// folder, needs no project and adds no step records. Members are set directly, as no other thread
// knows the record yet.
void Execution::complete_read() {
  start_time_ = to_utc(start_time_);
  end_time_ = to_utc(end_time_);
  for (auto& s : step_executions_) {
    s->link(this, mutex_);
    s->start_time_ = to_utc(s->start_time_);
    s->end_time_ = to_utc(s->end_time_);
  }
  // Setup runs are stored inside their parent: they come back as its
  // children, sharing its lock.
  for (auto& c : connection_setup_executions_) {
    // The child first finishes its own subtree, then adopt() moves that subtree to this run's
    // mutex. In the other order the mutex would be passed on before the child's own links were
    // made.
    c->complete_read();
    c->adopt(this);
  }
}

ExecutionPtr Execution::from_value(const Value& v) {
  auto e = std::make_shared<Execution>();
  model::ReadContext ctx;
  model_schema().read_into(e.get(), v, ctx);
  // Issues are collected over the whole input and thrown together, and before complete_read(), so
  // links are never set up on a record that failed to read.
  if (ctx.issue_count() > 0) throw model::ModelValidationError(model_schema().name(), ctx.issues());
  e->complete_read();
  return e;
}

ExecutionPtr Execution::from_json(std::string_view text) { return from_value(json::parse(text)); }

Value Execution::to_value() const {
  // Held over the whole write, so the steps, setup runs and computed fields in the result belong
  // to one moment.
  auto l = lock();
  return model_schema().write(this);
}

std::string Execution::to_json() const {
  // The lock is released when to_value() returns. Trimming the rows and producing the text work on
  // this separate value, so they neither block the run nor touch its reports.
  Value v = to_value();
  // The per-record rows of the run's own reports live in their CSV files;
  // the frequent saves leave them out.
  if (Value* steps = v.as_map().find("step_executions"); steps != nullptr && steps->is_list()) {
    for (Value& step : steps->as_list().items) {
      if (!step.is_map()) continue;
      // A step without a report holds null here, which the map test below passes over. Only this
      // run's own steps are visited; reports inside setup runs keep their rows.
      Value* report = step.as_map().find("report");
      if (report != nullptr && report->is_map()) report->as_map().erase(Value("record_reports"));
    }
  }
  json::WriteOptions options;
  options.indent = model::kFileIndent;
  options.ensure_ascii = false;
  return json::dump(v, options);
}

const model::SchemaBase& Execution::model_schema() {
  using E = Execution;
  static const auto& schema =
      model::Schema<E>::define("Execution")
          .field("procedure_id", &E::procedure_id_)
          .accessor<std::optional<ExecutionSettings>>(
              "settings", [](const E& e) { return e.settings_ ? model::to_value(*e.settings_) : Value(); },
              [](E& e, std::optional<ExecutionSettings> s) {
                // A record read back gets a settings object of its own, no longer shared with the
                // procedure's.
                e.settings_ = s ? std::make_shared<ExecutionSettings>(*s) : nullptr;
              })
          .field("execution_name", &E::execution_name_)
          .default_to([](E& e) { e.execution_name_ = execution_name_generator(); })
          .made_per_object()
          .field("status", &E::status_)
          .field("connection_setup_executions", &E::connection_setup_executions_)
          .field("is_setup_execution", &E::is_setup_execution_)
          .field("step_executions", &E::step_executions_)
          .field("final_progress", &E::final_progress_)
          .field("start_time", &E::start_time_)
          .field("end_time", &E::end_time_)
          .field("error_message", &E::error_message_)
          .field("warning_message", &E::warning_message_)
          .field("flow_run_id", &E::flow_run_id_)
          .field("execution_type", &E::execution_type_)
          .field("schedule_type", &E::schedule_type_)
          .field("shared_artifact_files", &E::shared_artifact_files_)
          .field("project_id", &E::project_id_)
          .field("project_name", &E::project_name_)
          .field("project_path", &E::project_path_)
          .field("procedure_name", &E::procedure_name_)
          .field("execution_path", &E::execution_path_)
          .computed("duration_seconds", [](const E& e) { return optional_number(e.duration_seconds()); })
          .computed("log_path",
                    [](const E& e) {
                      auto p = e.log_path();
                      return p ? Value(*p) : Value();
                    })
          .computed("progress", [](const E& e) { return Value(static_cast<long long>(e.progress_locked())); });
  return schema;
}

// --- Execution: state ---------------------------------------------------------------

LogLevel Execution::log_level() const noexcept { return settings_ ? settings_->log_level : LogLevel::INFO; }

// Makes a locked getter and setter for members stored just as given. The start and end times are
// written out below instead, because their setters convert to UTC.
#define VX_LOCKED_MEMBER(type, name)              \
  type Execution::name() const {                  \
    auto l = lock();                              \
    return name##_;                               \
  }                                               \
  void Execution::set_##name(type value) {        \
    auto l = lock();                              \
    name##_ = std::move(value);                   \
  }
VX_LOCKED_MEMBER(std::optional<std::string>, flow_run_id)
VX_LOCKED_MEMBER(std::optional<ExecutionType>, execution_type)
VX_LOCKED_MEMBER(std::optional<ScheduleType>, schedule_type)
VX_LOCKED_MEMBER(ExecutionStatus, status)
VX_LOCKED_MEMBER(std::optional<std::string>, error_message)
VX_LOCKED_MEMBER(std::optional<std::string>, warning_message)
#undef VX_LOCKED_MEMBER

std::optional<DateTime> Execution::start_time() const {
  auto l = lock();
  return start_time_;
}
void Execution::set_start_time(std::optional<DateTime> t) {
  auto l = lock();
  start_time_ = to_utc(t);
}
std::optional<DateTime> Execution::end_time() const {
  auto l = lock();
  return end_time_;
}
void Execution::set_end_time(std::optional<DateTime> t) {
  auto l = lock();
  end_time_ = to_utc(t);
}

// Reads and rewrites the text under one lock, so warnings from steps running side by side are not
// lost. An empty text counts as none, which avoids a blank first line: "a" and then "b" gives "a",
// a line break and "b".
void Execution::add_warning(const std::string& text) {
  auto l = lock();
  warning_message_ = warning_message_ && !warning_message_->empty() ? *warning_message_ + "\n" + text : text;
}

// The mean last worked out by progress_locked() or the value read from JSON; nullopt when there
// has been neither.
std::optional<std::int64_t> Execution::final_progress() const {
  auto l = lock();
  return final_progress_;
}

// Returns a copy of the list, so the caller can walk it while another thread appends. The runs in
// it are still the shared ones.
std::vector<ExecutionPtr> Execution::connection_setup_executions() const {
  auto l = lock();
  return connection_setup_executions_;
}

void Execution::add_connection_setup_execution(ExecutionPtr child) {
  // Such a child got this run's mutex when it was built. One built under another parent would
  // bring a different mutex into the tree, and the lock held during a save would not cover it.
  if (!child || child->parent_ != this) throw ValueError("A setup run must be built with this run as its parent.");
  auto l = lock();
  connection_setup_executions_.push_back(std::move(child));
}

std::vector<ArtifactFile> Execution::shared_artifact_files() const {
  auto l = lock();
  return shared_artifact_files_;
}

void Execution::add_shared_artifact_file(ArtifactFile file) {
  auto l = lock();
  shared_artifact_files_.push_back(std::move(file));
}

void Execution::set_shared_artifact_files(std::vector<ArtifactFile> files) {
  auto l = lock();
  shared_artifact_files_ = std::move(files);
}

std::optional<double> Execution::duration_seconds() const {
  auto l = lock();
  return seconds_between(start_time_, end_time_);
}

std::int64_t Execution::progress() const {
  auto l = lock();
  return progress_locked();
}

// The caller must hold the lock: although const, this writes final_progress_ and reads the steps'
// progress directly.
std::int64_t Execution::progress_locked() const {
  // Tested before the status, so a COMPLETED run without step records answers 0, and the division
  // below never has a zero divisor.
  if (step_executions_.empty()) return 0;
  // Returns 100 whatever the steps say and leaves final_progress_ unchanged.
  if (status_ == ExecutionStatus::COMPLETED) return 100;
  double sum = 0.0;
  for (const auto& s : step_executions_) sum += number_of(s->progress_);
  // Halfway goes to the even neighbour: 37.5 -> 38, 36.5 -> 36.
  const double mean = sum / static_cast<double>(step_executions_.size());
  // nearbyint follows the current rounding mode, by default ties to even. Steps at 100, 100, 50
  // and 0 give a mean of 62.5 and so 62.
  const auto rounded = static_cast<std::int64_t>(std::nearbyint(mean));
  final_progress_ = rounded;
  return rounded;
}

// Looks the procedure up afresh at each call and returns its own copy of the facts. The id is
// checked before the project, so a record with neither throws rather than returning nullopt.
std::optional<ProcedureFacts> Execution::procedure() const {
  if (!procedure_id_) throw ValueError("Procedure ID is not set for this execution.");
  ExecutionProjectPtr project;
  {
    auto l = lock();  // load_project may set it
    // The copied pointer keeps the project alive, so the lookup below runs without holding the
    // run's lock.
    project = project_;
  }
  if (!project) return std::nullopt;
  auto found = project->find_procedure(*procedure_id_);
  if (!found) {
    throw NotFound("No procedure with ID or name '" + *procedure_id_ + "' exists in project '" +
                   project->project_name() + "'.");
  }
  return found;
}

// Makes a new variable at each call. shared_from_this() throws std::bad_weak_ptr when no
// shared_ptr owns the record, so this cannot be used on a record on the stack.
std::vector<VariablePtr> Execution::execution_variables() {
  VariableInit init;
  init.name = "_execution";
  init.data_type = variable_type("other");
  auto v = Variable::make(std::move(init));
  // Weak: the variable is kept by steps and lookups of the project that
  // this record keeps.
  v->value = Value(Value::ObjectPtr(std::make_shared<ExecutionHandle>(shared_from_this())));
  return {v};
}

DurationParts split_duration(double seconds) {
  // Floor division and a non-negative remainder, whatever the sign.
  auto floor_mod = [](double a, double b) { return a - b * std::floor(a / b); };
  DurationParts parts;
  // Hours are not wrapped into days. 3725.9 seconds gives 1 hour, then a remainder of 125.9 for 2
  // minutes, and 5 seconds. A negative input puts the sign in the hours alone: -1 gives -1 hours,
  // 59 minutes and 59 seconds.
  parts.hours = static_cast<std::int64_t>(std::floor(seconds / 3600));
  parts.minutes = static_cast<std::int64_t>(std::floor(floor_mod(seconds, 3600) / 60));
  parts.seconds = static_cast<std::int64_t>(std::floor(floor_mod(seconds, 60)));
  return parts;
}

std::string Execution::to_string() const {
  // The namespace is spelled out because inside the class the plain name finds this member
  // function, which hides the free one for statuses. status() takes the lock, so printing a record
  // can wait for another thread.
  return "Execution(execution_name=" + execution_name_ + ", status=" + std::string(projects::to_string(status())) + ")";
}

}  // namespace vx::projects
