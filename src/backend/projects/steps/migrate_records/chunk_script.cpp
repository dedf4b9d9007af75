// Per-chunk user scripts of a Migrate Records run: one script over one
// chunk's usable records, in a python3 child of its own.
//
// The script sees copies of the records (`vx.batch`) and hands changed
// target records back with `vx.set_batch`, one per record handed over, in
// the same order. Any failure of the script fails the call, so a chunk is
// never written with records a broken script may have half changed.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/script_runner.hpp"

namespace vx::projects {
namespace fs = std::filesystem;

namespace {

// Records that failed or were skipped while being built are never shown to
// a script; the write marks its outcomes on the target's own report, so a
// post-insert script still sees the records the write failed.
bool eligible(const Record& target) {
  const RecordPtr source = target.source_record();
  if (!source) return true;
  const auto& status = source->record_report().status;
  return !(status == RecordStatus::ERROR || status == RecordStatus::SKIPPED);
}

Value record_entry(const Record* record) {
  Value entry = Value::map();
  ValueMap& m = entry.as_map();
  m.set("data", Value(std::make_shared<ValueMap>(record != nullptr ? record->data().to_map() : ValueMap())));
  m.set("primary_key_value", record != nullptr ? record->primary_key_value() : Value());
  return entry;
}

Value build_batch(const std::vector<RecordPtr>& records, std::int64_t chunk_index,
                  std::optional<std::int64_t> total_chunks) {
  std::vector<Value> sources;
  std::vector<Value> targets;
  sources.reserve(records.size());
  targets.reserve(records.size());
  for (const RecordPtr& target : records) {
    const RecordPtr source = target->source_record();
    sources.push_back(record_entry(source.get()));
    targets.push_back(record_entry(target.get()));
  }
  Value batch = Value::map();
  ValueMap& m = batch.as_map();
  m.set("chunk_index", Value(chunk_index));
  m.set("total_chunks", total_chunks ? Value(*total_chunks) : Value());
  m.set("source_records", Value::list(std::move(sources)));
  m.set("target_records", Value::list(std::move(targets)));
  return batch;
}

// The files the script reported in the step's folder, merged into the
// step's list: a name already listed keeps its place with its new size (a
// file several chunks write stays one entry). Paths that resolve outside
// the folder come from a result file the script could rewrite and are
// skipped with a warning.
std::vector<std::string> record_step_artifacts(StepExecution& step_execution, const fs::path& artifact_dir,
                                               const std::vector<std::string>& paths, Logging& log) {
  std::vector<std::string> surfaced;
  if (paths.empty()) return surfaced;
  std::vector<ArtifactFile> found = steps::artifact_files_in(artifact_dir, paths, &log);
  const ExecutionLock lock = step_execution.lock();
  std::vector<ArtifactFile> files = step_execution.artifact_files();
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < files.size(); ++i) position[files[i].name] = i;
  for (ArtifactFile& file : found) {
    surfaced.push_back(file.name);
    if (auto at = position.find(file.name); at != position.end()) {
      files[at->second] = std::move(file);
    } else {
      position.emplace(file.name, files.size());
      files.push_back(std::move(file));
    }
  }
  step_execution.set_artifact_files(std::move(files));
  return surfaced;
}

void apply_returned_batch(const Value& batch, const std::vector<RecordPtr>& records) {
  if (batch.is_none()) return;  // the script never called vx.set_batch
  if (!batch.is_map()) {
    throw RuntimeError(
        "Per-chunk script returned an invalid batch payload: expected an object with a 'target_records' key, got " +
        batch.type_name() + ".");
  }
  const Value* returned = batch.as_map().find("target_records");
  if (returned == nullptr || returned->is_none()) return;
  if (!returned->is_list()) {
    throw RuntimeError("Per-chunk script returned an invalid batch payload: 'target_records' must be a list.");
  }
  const std::vector<Value>& elements = returned->as_list().items;
  if (elements.size() != records.size()) {
    throw RuntimeError("Per-chunk script returned " + std::to_string(elements.size()) +
                       " target record(s) but the chunk contained " + std::to_string(records.size()) +
                       ". The script must preserve the record count - inserting or removing records is not "
                       "supported.");
  }
  // One pair at a time: a bad element fails the call with the records
  // before it changed, which the failure keeps from being written.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Value& element = elements[i];
    if (!element.is_map()) {
      throw RuntimeError("Per-chunk script returned an invalid target record: expected object, got " +
                         element.type_name() + ".");
    }
    const ValueMap& fields = element.as_map();
    const Value* data = fields.find("data");
    if (data != nullptr && !data->is_none() && !data->is_map()) {
      throw RuntimeError("Per-chunk script returned an invalid target record: 'data' must be an object.");
    }
    Record& record = *records[i];
    if (data != nullptr && data->is_map()) {
      // The whole data object is replaced: removed fields go, added ones stay.
      record.data() = RecordData::from_map(data->as_map(), record.data().layout());
    }
    if (const Value* key = fields.find("primary_key_value")) record.set_primary_key_value(*key);
  }
}

}  // namespace

void MigrateRecords::run_per_chunk_script(const std::string& script, std::int64_t timeout_seconds,
                                          const std::vector<RecordPtr>& target_records, Execution& execution,
                                          StepExecution& step_execution, std::int64_t chunk_index,
                                          std::optional<std::int64_t> total_chunks) {
  Logging& log = execution.get_logger();
  std::vector<RecordPtr> records;
  records.reserve(target_records.size());
  for (const RecordPtr& record : target_records) {
    if (eligible(*record)) records.push_back(record);
  }
  if (records.empty()) {
    log.debug("Per-chunk script skipped: no eligible records in chunk.");
    return;
  }

  Value batch = build_batch(records, chunk_index, total_chunks);
  const fs::path artifact_dir = execution.artifact_dir_for_step(id);
  const fs::path shared_dir = execution.shared_artifact_dir();

  const std::string chunk = std::to_string(chunk_index + 1);
  std::string running = "Running per-chunk script over " + std::to_string(records.size()) +
                        " eligible record(s) (chunk " + chunk;
  if (total_chunks && *total_chunks != 0) running += " of " + std::to_string(*total_chunks);
  log.info(running + ").");

  steps::ScriptRunResult result;
  try {
    steps::ScriptRunArgs args;
    args.script = script;
    args.inputs = Value(std::make_shared<ValueMap>(input_values(execution)));
    args.artifact_dir = artifact_dir;
    args.shared_artifact_dir = shared_dir;
    args.timeout_seconds = static_cast<int>(timeout_seconds);
    args.batch = std::move(batch);
    args.step_id = id;
    args.step_identifier = identifier;
    // A stop kills the child and ends the chunk as a stop, not as a script
    // that failed to launch.
    result = steps::run_script_subprocess(args, execution.stop_check_fn());
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    log.info(stack_trace());
    std::throw_with_nested(RuntimeError(std::string("Per-chunk script failed to launch: ") + e.what()));
  }

  // What the script left before any failure still reaches the user.
  if (!result.log.empty()) log.info("Per-chunk script log (chunk " + chunk + "):\n" + result.log);
  if (!result.stdout_text.empty()) log.debug("Per-chunk script stdout (chunk " + chunk + "):\n" + result.stdout_text);
  if (!result.stderr_text.empty()) log.debug("Per-chunk script stderr (chunk " + chunk + "):\n" + result.stderr_text);
  const std::vector<std::string> surfaced =
      record_step_artifacts(step_execution, artifact_dir, result.artifact_paths, log);
  if (!surfaced.empty()) {
    log.info("Per-chunk script (chunk " + chunk + ") wrote " + std::to_string(surfaced.size()) +
             " artifact(s): " + join(surfaced, ", "));
  }
  steps::merge_shared_artifacts(execution, shared_dir, result.shared_artifact_paths);

  if (!result.ok) {
    const std::string type = result.error_type.value_or("").empty() ? "Error" : *result.error_type;
    const std::string message = result.error_message.value_or("").empty() ? "Script failed." : *result.error_message;
    if (result.traceback && !result.traceback->empty()) log.info(*result.traceback);
    throw RuntimeError("Per-chunk script failed: " + type + ": " + message);
  }

  // The control file holds a copy of the chunk's records; it is kept only
  // after a failure, for a look at what ran.
  std::error_code ignored;
  fs::remove(artifact_dir / "control.json", ignored);

  apply_returned_batch(result.batch, records);
}

}  // namespace vx::projects
