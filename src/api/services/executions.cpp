/*
 * Answers the state of one run folder by reading its "execution.json" and bringing a status that
 * no longer fits into line first. A load reads and reconciles the file under its lock, waits out a
 * worker that has just died, and ends a run that no worker holds; after either of the last two it
 * reads the file again, so the answer is what the disk says. Corrected records are saved while the
 * lock is still held, but Prefect is told only after it is released. The record stays cached in
 * `execution_`, which cancelling reuses when it is there.
 */
#include "api/services/executions.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/services/projects.hpp"
#include "api/services/run_start.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/execution_file.hpp"
#include "backend/util/utils.hpp"

namespace vx::api {

namespace fs = std::filesystem;
using projects::ExecutionStatus;

namespace {

// Built on first use, so it can be set from any other file's start-up code. It is empty until a
// function is set, and empty stands for the plain sleep.
ExecutionSleep& sleep_override() {
  static ExecutionSleep sleep;
  return sleep;
}

// Reads in binary, so the parser sees the bytes as stored. A file that cannot be opened for
// whatever reason is reported as not found, and that error is not one the parse retries catch. An
// empty file gives an empty string.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileNotFound("Execution file not found: " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// True for empty text as well, since `all_of` over nothing holds. The character is taken as
// unsigned because `isspace` is undefined for negative values.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Works byte by byte, enough for comparing state names: "Completed" becomes "COMPLETED".
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void set_execution_sleep(ExecutionSleep sleep) { sleep_override() = std::move(sleep); }

void execution_sleep(std::chrono::duration<double> pause) {
  if (const ExecutionSleep& sleep = sleep_override()) {
    sleep(pause);
    return;
  }
  std::this_thread::sleep_for(pause);
}

ExecutionService::ExecutionService(std::string execution_path) : execution_path_(std::move(execution_path)) {}

// The cheap tests come first, so the run-start lock is taken only for a record that could need
// ending.
bool ExecutionService::end_if_abandoned(const std::string& execution_path, std::string_view status, bool ended) {
  if (ended || !execution_engine::native_mode()) return false;
  if (status != "PENDING" && status != "RUNNING" && status != "CANCELLING") return false;
  // Named so that the hold lasts until the result of the look is known; a run being started
  // meanwhile cannot be taken for one without a worker.
  const auto starts = hold_run_starts();
  return execution_engine::reconcile_abandoned_execution(execution_path);
}

// A cached record is returned as it is, even when the file has changed since. When a forced read
// fails to parse, the error leaves and the earlier record stays in place.
projects::ExecutionPtr ExecutionService::load(bool force_fetch) {
  if (execution_ && !force_fetch) return execution_;
  read_and_reconcile();
  // A worker that has just died is having its run's end recorded: a load
  // then answers that end, never a run that no longer goes on.
  if (!projects::is_final(execution_->status()) && execution_engine::wait_for_ended_worker(execution_path_)) {
    read_and_reconcile();
  }
  // A run that is not over while no worker runs it (its application
  // stopped without stopping it) ends now, and is read as it ended.
  if (end_if_abandoned(execution_path_, projects::to_string(execution_->status()),
                       execution_->end_time().has_value())) {
    read_and_reconcile();
  }
  return execution_;
}

void ExecutionService::read_and_reconcile() {
  const fs::path file = fs::path(execution_path_) / "execution.json";
  std::error_code ec;
  // Looked up before the lock and the retries, so a missing folder fails at once. The link itself
  // is tested, not its target: a dangling link passes here and fails when the file is opened.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    throw FileNotFound("Execution file not found: " + file.string());
  }
  // With 3 attempts, failures 0 and 1 each pause 100 ms and go round again, and failure 2
  // rethrows, so a file that stays broken costs two pauses. Every other error leaves the loop at
  // once.
  for (int attempt = 0;; ++attempt) {
    bool sync = false;
    try {
      // One hold of the lock from the read through a reconciling save: the
      // worker cannot save a newer state in between that the save would
      // then overwrite.
      execution_json_lock(file, [&] {
        const std::string text = read_whole(file);
        // A blank file is raised as a parse error so that it takes the same retries as a
        // half-written one.
        if (blank(text)) throw json::JSONDecodeError("Empty file", 0, 1, 1);
        const Value parsed = json::parse(text);
        // Each read makes a new record, so a pointer handed out earlier keeps showing the older
        // state.
        execution_ = projects::Execution::from_value(parsed);
        execution_->set_execution_path(execution_path_);
        sync = reconcile_stale_state();
      });
    } catch (const json::JSONDecodeError&) {
      if (attempt + 1 >= kMaxParseAttempts) {
        logger.error("Failed to parse execution.json after " + std::to_string(kMaxParseAttempts) + " attempts");
        throw;
      }
      logger.warning("Failed to parse execution.json (attempt " + std::to_string(attempt + 1) + "/" +
                     std::to_string(kMaxParseAttempts) + "), retrying...");
      // The pause comes after the locked call has ended, so a writer can take the lock and finish
      // the file meanwhile.
      execution_sleep(std::chrono::milliseconds(100));
      continue;
    }
    // Outside the lock, so a slow Prefect does not hold up the worker's saves. A failure is only
    // logged, as the corrected status is already on disk.
    if (sync) {
      try {
        execution_->sync_prefect_status();
        logger.info("Synced reconciled status to Prefect flow run " + execution_->flow_run_id().value_or(""));
      } catch (const std::exception& ex) {
        logger.error(std::string("Failed to sync reconciled status to Prefect: ") + ex.what());
      }
    }
    return;
  }
}

void ExecutionService::end_abandoned_runs() {
  if (!execution_engine::native_mode()) return;
  try {
    // The scan goes through the loaded projects, so they must be read first.
    ProjectService::ensure_loaded();
    // The scan ends every run it finds abandoned.
    (void)get_native_executions();
  } catch (const std::exception& e) {
    logger.warning(std::string("Could not check the runs left unfinished: ") + e.what());
  }
}

void ExecutionService::save_held() const {
  // The caller holds the file's lock (which is not re-entrant).
  write_execution_json(execution_->json_path(), execution_->to_json(), projects::is_final(execution_->status()));
}

// Two kinds of record count as stale: an active one that has an end time, settled from the record
// alone, and a PENDING one with a flow-run id, settled by asking Prefect. The second answers false
// because its new status came from Prefect and need not be sent back.
bool ExecutionService::reconcile_stale_state() {
  if (!execution_) return false;
  const ExecutionStatus status = execution_->status();
  if ((status == ExecutionStatus::RUNNING || status == ExecutionStatus::CANCELLING) && execution_->end_time()) {
    return reconcile_finished_active_state();
  }
  const auto flow_run_id = execution_->flow_run_id();
  if (status == ExecutionStatus::PENDING && flow_run_id && !flow_run_id->empty()) reconcile_pending_against_prefect();
  return false;
}

bool ExecutionService::reconcile_finished_active_state() {
  projects::Execution& e = *execution_;
  logger.info("Detected stale active state '" + std::string(projects::to_string(e.status())) +
              "' on finished execution - reconciling...");
  if (e.status() == ExecutionStatus::CANCELLING) {
    const auto& steps = e.step_executions();
    // The test for no steps matters: `all_of` over an empty list is true and would turn a run
    // cancelled before its first step into COMPLETED.
    const bool all_complete = !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const auto& s) {
      return s->progress() == Value(std::int64_t{100});
    });
    const auto message = e.error_message();
    // Steps at 100 and 100 without an error message give COMPLETED; 100 and 60 give CANCELLED, and
    // so does any error message, even with every step at 100.
    if (all_complete && (!message || message->empty())) {
      logger.info("All work completed successfully - reconciling status to COMPLETED");
      e.set_status(ExecutionStatus::COMPLETED);
    } else {
      logger.info("Work was interrupted - reconciling status to CANCELLED");
      e.set_status(ExecutionStatus::CANCELLED);
    }
  } else {
    logger.info("Execution finished normally - reconciling status to COMPLETED");
    e.set_status(ExecutionStatus::COMPLETED);
  }
  save_held();
  logger.info("Reconciled execution status to '" + std::string(projects::to_string(e.status())) +
              "' and saved to disk");
  const auto flow_run_id = e.flow_run_id();
  return flow_run_id && !flow_run_id->empty();
}

// Called with the file's lock held, the query included. When the query fails or its answer is of
// no use, the record stays PENDING and nothing is saved.
void ExecutionService::reconcile_pending_against_prefect() {
  projects::Execution& e = *execution_;
  std::vector<Value> runs;
  try {
    runs = execution_engine::get_flow_runs(e.flow_run_id());
  } catch (const std::exception& ex) {
    logger.warning(std::string("Failed to query Prefect while reconciling stuck PENDING execution: ") + ex.what());
    return;
  }
  if (runs.empty() || !runs.front().is_map()) return;
  const ValueMap& run = runs.front().as_map();
  const Value* name = run.find("state_name");
  // A missing name, or one that is not text, becomes the empty string, which matches no entry of
  // the table.
  const std::string state = upper(name && name->is_string() ? name->as_string() : std::string());
  // Only states that end a run are listed. Any other state, such as "RUNNING", leaves the record
  // alone.
  static const std::pair<const char*, ExecutionStatus> kTerminal[] = {{"COMPLETED", ExecutionStatus::COMPLETED},
                                                                      {"FAILED", ExecutionStatus::FAILED},
                                                                      {"CANCELLED", ExecutionStatus::CANCELLED},
                                                                      {"CRASHED", ExecutionStatus::CRASHED}};
  const auto* found = std::find_if(std::begin(kTerminal), std::end(kTerminal),
                                   [&](const auto& entry) { return state == entry.first; });
  if (found == std::end(kTerminal)) return;
  logger.info("Detected stuck PENDING execution; Prefect reports '" + state + "'. Reconciling...");
  e.set_status(found->second);
  const Value* message = run.find("state_message");
  const auto current_message = e.error_message();
  // A message already in the record wins over the one from Prefect.
  if (message && message->is_string() && !message->as_string().empty() && (!current_message || current_message->empty())) {
    e.set_error_message(message->as_string());
  }
  const Value* end = run.find("end_time");
  // An end time already recorded is kept. Prefect's may come as a datetime or as ISO text, and
  // both are accepted.
  if (end && !e.end_time()) {
    if (end->is_datetime()) e.set_end_time(end->as_datetime());
    if (end->is_string() && !end->as_string().empty()) e.set_end_time(datetime_fromisoformat(end->as_string()));
  }
  save_held();
  logger.info("Reconciled stuck PENDING execution to '" + state + "' from Prefect and saved");
}

projects::ExecutionPtr ExecutionService::cancel() {
  if (!execution_) load(false);
  // A worker that has just died is having its run's end recorded: the
  // answer is that end, not the stop of a run that no longer goes on.
  if (!projects::is_final(execution_->status()) && execution_engine::wait_for_ended_worker(execution_path_)) {
    load(true);
  }
  execution_->stop();
  return execution_;
}

}  // namespace vx::api
