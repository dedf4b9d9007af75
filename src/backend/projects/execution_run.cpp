// A run from RUNNING to its final status, and the setup of the REST
// connections a run uses.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/connection_setup.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/stop_cause.hpp"
#include "settings/settings.hpp"

namespace vx::projects {

namespace fs = std::filesystem;

namespace {

std::string two(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// "%Y-%m-%d %H:%M:%S" of a stored (UTC) time.
std::string format_time(const DateTime& t) {
  char year[16];
  std::snprintf(year, sizeof year, "%04d", static_cast<int>(t.date.year));
  return std::string(year) + "-" + two(t.date.month) + "-" + two(t.date.day) + " " + two(t.hour) + ":" +
         two(t.minute) + ":" + two(t.second);
}

// The worker's local wall-clock time, "%Y-%m-%d %H:%M:%S".
std::string local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string error_trace(const std::exception_ptr& error) {
  return "Traceback (most recent call last):\n" + detail::error_trace(error);
}

// The error a run has failed with so far: its own, else the first failed
// step's.
std::optional<std::string> failure_so_far(const std::optional<std::string>& own,
                                          const std::vector<StepExecutionPtr>& steps) {
  if (own && !own->empty()) return own;
  for (const auto& step : steps) {
    auto message = step->error_message();
    if (message && !message->empty()) return message;
  }
  return std::nullopt;
}

bool is_adaptor_kind(const adaptors::Connection& c, std::string_view kind) {
  return c.adaptor && c.adaptor->type_name() == kind;
}

}  // namespace

void Execution::execute(ValueMap* variable_values) {
  const bool top_level = parent_ == nullptr;
  {
    auto l = lock();
    status_ = ExecutionStatus::RUNNING;
    if (!start_time_) start_time_ = model::utc_now();
  }
  const ProjectPtr project = project_of(project_);
  if (!project) throw ValueError("Execution '" + execution_name_ + "' has no project to run.");
  const ProcedurePtr procedure = project->get_procedure(procedure_id_.value_or(""));
  if (!procedure) {
    throw NotFound("No procedure with ID or name '" + procedure_id_.value_or("") + "' exists in project '" +
                   project->name() + "'.");
  }
  procedure->update_variable(std::string(CURRENT_EXECUTION_TIMESTAMP), Value(*start_time()), "datetime");
  if (top_level && !fs::path(log_path().value_or("")).is_absolute()) {
    (void)get_logger();  // refuses the relative path before the folder is touched
  }

  if (top_level) {
    const std::string folder = execution_path_.value_or("");
    logger.debug("Creating execution folder at '" + folder + "'.");
    std::error_code ec;
    const auto kind = fs::status(folder, ec).type();
    if (kind != fs::file_type::not_found && kind != fs::file_type::directory) {
      logger.error("Path exists and is not a directory: " + folder);
      throw OSError("Cannot create execution folder: " + folder + " exists and is not a directory.");
    }
    fs::create_directories(folder);
    save_json();
  }
  // Made once the folder exists: making the writer creates its file.
  Logging& log = get_logger();

  Logging::Scope log_scope(log);
  log.info("Executing procedure '" + procedure->name + "' in project '" + project->name() + "' with VXN version " +
           get_version() + ".");
  log.info("Start time: " + local_now());
  log.info("Project path: " + project->path + ".");
  log.info(std::string("Log level: ") + log_level_name(log_level()) + ".");
  const bool multithreading = settings_ && settings_->step_multithreading;
  log.debug(std::string("Step multithreading enabled: ") + (multithreading ? "True" : "False") + ".");
  for (const auto& c : project->connections) {
    const std::string adaptor = c->adaptor_name().value_or("");
    log.info("Connection '" + c->name + "', using the " + adaptor + " adaptor, with max_threads=" +
             std::to_string(c->max_threads) + ".");
  }
  if (top_level) {
    // Rows cached by an earlier run of this process are not reused.
    for (const auto& c : project->connections) {
      if (!is_adaptor_kind(*c, "CSV Adaptor")) continue;
      if (auto* csv = dynamic_cast<adaptors::csv::CSVConnection*>(c.get())) csv->clear_record_caches();
    }
  }

  // The poller is always stopped before the final status is decided, so it
  // cannot change the status afterwards.
  struct PollerGuard {
    Execution* run;
    ~PollerGuard() {
      if (run != nullptr) run->stop_cancellation_poller();
    }
  } poller_guard{nullptr};
  try {
    if (top_level) {
      start_cancellation_poller();
      poller_guard.run = this;
      run_connection_setups();
    }
    if (status() == ExecutionStatus::RUNNING) (void)procedure->execute(*this, variable_values);
    auto l = lock();
    if (status_ != ExecutionStatus::CANCELLING) {
      const bool step_failed = std::any_of(step_executions_.begin(), step_executions_.end(), [](const auto& s) {
        const auto message = s->error_message();
        return message && !message->empty();
      });
      if (step_failed) status_ = ExecutionStatus::FAILED;
    }
  } catch (const ExecutionCancelled&) {
    log.info(execution_cancelled_text());
  } catch (const std::exception& e) {
    log.info(error_trace(std::current_exception()));
    log.error(std::string("Execution terminated due to error: ") + e.what());
    auto l = lock();
    // A failure after a step had failed the run (closing a session that
    // the step lost, say) follows from it: the step's error stays the
    // run's, and the later one is in the log.
    std::optional<std::string> earlier;
    if (status_ == ExecutionStatus::FAILED) earlier = failure_so_far(error_message_, step_executions_);
    status_ = ExecutionStatus::FAILED;
    error_message_ = earlier ? *earlier : std::string(e.what());
  }

  // Finalisation.
  if (poller_guard.run != nullptr) {
    stop_cancellation_poller();
    poller_guard.run = nullptr;
  }
  log.debug("Running finalisation actions...");
  {
    auto l = lock();
    if (status_ == ExecutionStatus::CANCELLING) {
      const bool all_done =
          !step_executions_.empty() && (!error_message_ || error_message_->empty()) &&
          std::all_of(step_executions_.begin(), step_executions_.end(),
                      [](const auto& s) { return s->progress_number() == 100.0; });
      if (all_done) {
        log.info("Cancellation requested but all work completed successfully - marking as COMPLETED");
        status_ = ExecutionStatus::COMPLETED;
      } else {
        status_ = ExecutionStatus::CANCELLED;
      }
    } else if (status_ == ExecutionStatus::RUNNING) {
      status_ = ExecutionStatus::COMPLETED;
    }
    // The steps the run never came to (it failed or was stopped before)
    // were skipped: their records say so rather than nothing.
    for (const auto& s : step_executions_) {
      if (!s->start_time() && !s->skipped()) s->set_skipped(true);
    }
    end_time_ = model::utc_now();
  }
  if (top_level) {
    save_json();
    if (const auto id = flow_run_id(); id && !id->empty()) sync_prefect_status();
  }
  if (status() == ExecutionStatus::COMPLETED) log.info("Execution completed with status 'COMPLETED'.");
  const DurationParts d = split_duration(duration_seconds().value_or(0.0));
  log.info("End time: " + format_time(*end_time()));
  log.info("Execution time: " + std::to_string(d.hours) + "h, " + std::to_string(d.minutes) + "m, " +
           std::to_string(d.seconds) + "s.");
}

std::vector<fs::path> Execution::attachment_folders() const {
  const Execution* top = this;
  while (top->parent_ != nullptr) top = top->parent_;
  std::vector<fs::path> folders;
  if (top->execution_path_ && !top->execution_path_->empty()) folders.emplace_back(*top->execution_path_);
  folders.emplace_back(vx::settings().ROOT);
  const ProjectPtr project = project_of(project_ ? project_ : top->project_);
  if (!project) return folders;
  for (const auto& c : project->connections) {
    const auto* csv = dynamic_cast<const adaptors::csv::CSVConnection*>(c.get());
    if (csv == nullptr) continue;
    const std::string folder = csv->path();
    if (!folder.empty()) folders.emplace_back(folder);
  }
  return folders;
}

void Execution::run_connection_setups() {
  const ProjectPtr project = project_of(project_);
  const ProcedurePtr procedure = project ? project->get_procedure(procedure_id_.value_or("")) : nullptr;
  if (!procedure) return;
  std::vector<ConnectionPtr> selected;
  for (const auto& c : procedure->connection_usage()) {
    if (is_adaptor_kind(*c, "API Adaptor")) selected.push_back(c);
  }
  if (selected.empty()) return;

  Logging& log = get_logger();
  std::vector<char> results(selected.size(), 0);
  {
    // One thread per connection; all joined before any result is read.
    std::vector<std::thread> threads;
    threads.reserve(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
      threads.emplace_back([&, i] {
        const ConnectionPtr& c = selected[i];
        try {
          auto* rest = dynamic_cast<ExecutionSetupConnection*>(c.get());
          if (rest != nullptr) rest->clear_in_memory_cache();
          c->fetch_tables();
          // A connection kind without a setup of its own is ready once its
          // tables are there.
          results[i] = rest == nullptr ||
                               rest->execution_setup(*this, procedure->source_tables(*c), procedure->target_tables(*c))
                           ? 1
                           : 0;
        } catch (const std::exception& e) {
          log.error("Execution setup failed for connection '" + c->name + "': " + e.what());
          log.info(error_trace(std::current_exception()));
          results[i] = 0;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::string failed;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (results[i] == 0) failed += (failed.empty() ? "" : ", ") + selected[i]->name;
  }
  if (failed.empty()) return;
  {
    auto l = lock();
    status_ = ExecutionStatus::FAILED;
    error_message_ = "Execution setup failed for connection(s): " + failed;
  }
  log.error("Execution setup failed for connections: " + failed);
}

}  // namespace vx::projects
