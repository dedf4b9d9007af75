// The run of a Migrate Records step: tables, counts, the stream of chunks,
// a report and a summary after every chunk, the count check and the output
// variables.
//
// Every chunk ends with a commit of the connections the step writes to,
// before its report rows are appended and counted, so a report never calls
// a record written that the target could still lose. The rows of a chunk
// are appended while the next one is written, and are in the file before
// that one commits: the target never holds more than the committing chunk
// beyond the report. Room for a chunk's rows is taken in the file before
// the chunk commits, so a full disk stops the run with the report and the
// target in step.
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/error_formatting.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/steps/migrate_records/chunk_pipeline.hpp"
#include "backend/projects/steps/migrate_records/look_ahead.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/migrate_records/run_progress.hpp"
#include "backend/projects/steps/migrate_records/source_fields.hpp"
#include "backend/projects/steps/migrate_records/target_records.hpp"
#include "backend/projects/steps/migrate_records_report/report_step.hpp"
#include "backend/projects/stop_cause.hpp"

namespace vx::projects {

namespace {

bool is_dictionary_output(const Variable& variable) {
  const std::string calculation = variable.calculation.value_or("");
  return calculation == "__id_dict__" || calculation.starts_with("__custom_dict__");
}

std::string variables_text(const std::vector<VariablePtr>& variables) {
  std::string out = "[";
  for (std::size_t i = 0; i < variables.size(); ++i) {
    if (i > 0) out += ", ";
    out += variables[i]->to_string();
  }
  return out + "]";
}

ValueMap output_values(const VariableList& variables, Execution& execution) {
  const ExecutionLock lock = execution.lock();
  ValueMap out;
  for (const auto& variable : variables) out.set(Value(variable->name), variable->value);
  return out;
}

// Clears the step's lookup caches however the run ends.
class LookupCachesCleared {
 public:
  explicit LookupCachesCleared(const std::vector<lookup::LookupPtr>& lookups) : lookups_(lookups) {}
  ~LookupCachesCleared() {
    for (const auto& l : lookups_) {
      try {
        if (l) l->clear_cache();
      } catch (...) {
      }
    }
  }
  LookupCachesCleared(const LookupCachesCleared&) = delete;
  LookupCachesCleared& operator=(const LookupCachesCleared&) = delete;

 private:
  const std::vector<lookup::LookupPtr>& lookups_;
};

std::string summary(const MigrateRecords& step, const MigrateRecordsReport& report, StepExecution& step_execution) {
  const auto source_connection = step.source_connection();
  const auto target_connection = step.target_connection();
  const auto source_table = step.source_table();
  const auto target_table = step.target_table();
  const ExecutionLock lock = step_execution.lock();
  std::string text = "Migrated records from " + (source_connection ? source_connection->name : std::string()) +
                     " - " + (source_table ? source_table->name : std::string()) + " to " +
                     (target_connection ? target_connection->name : std::string()) + " - " +
                     (target_table ? target_table->name : std::string()) + ":";
  text += "\n    Created: " + std::to_string(report.created) + ",";
  text += "\n    Updated: " + std::to_string(report.updated) + ",";
  text += "\n    Skipped: " + std::to_string(report.skipped) + ",";
  text += "\n    Errors: " + std::to_string(report.errors);
  if (step.options.migrate_attachments) {
    text += "\n    Attachments Created: " + std::to_string(report.attachments_created) + ",";
    text += "\n    Attachments Skipped: " + std::to_string(report.attachments_skipped) + ",";
    text += "\n    Attachments Errors: " + std::to_string(report.attachments_errors);
  }
  // Told only where it happened: such a record counts as created or updated
  // above, and its row in the report names each value written as null.
  if (report.warnings > 0) {
    text += "\n    Records with values set to None: " + std::to_string(report.warnings);
  }
  return text;
}

// The report rows of the last committed chunk, appended on another thread
// while the run goes on. The chunk's records are let go on a third one
// once their rows are written (its target list as well: a locked decrement
// per record), so the commit of the next chunk, which waits for the rows,
// never waits for that teardown too.
class PendingRows {
 public:
  PendingRows() = default;
  ~PendingRows() {
    try {
      wait();
    } catch (...) {
    }
    if (teardown_.valid()) teardown_.wait();
  }
  PendingRows(const PendingRows&) = delete;
  PendingRows& operator=(const PendingRows&) = delete;

  // `rows`: the chunk's rows, their room already taken in the file.
  void start(MigrateRecordsReport& report, std::string rows, std::vector<RecordPtr> source_records,
             std::vector<RecordPtr> target_records) {
    wait();
    pending_ = std::async(std::launch::async, [this, &report, rows = std::move(rows),
                                               records = std::move(source_records),
                                               targets = std::move(target_records)]() mutable {
      report.append_reserved_rows(rows);
      std::string().swap(rows);
      // One chunk torn down at a time: a teardown slower than the chunks
      // holds back the next chunk's rows rather than letting records pile up.
      if (teardown_.valid()) teardown_.wait();
      teardown_ = std::async(std::launch::async,
                             [records = std::move(records), targets = std::move(targets)]() mutable {
                               // The lists' own blocks too: freed here, not
                               // when this task is replaced.
                               std::vector<RecordPtr>().swap(targets);
                               std::vector<RecordPtr>().swap(records);
                             });
    });
  }
  // Until the rows are in the file; a failure to write them is thrown here.
  void wait() {
    if (pending_.valid()) pending_.get();
  }

 private:
  std::future<void> pending_;
  // Written only by the task in `pending_`, and read by the run once it
  // has waited for that task.
  std::future<void> teardown_;
};

std::string table_missing(const char* side, const std::optional<std::string>& table_name,
                          const ConnectionPtr& connection) {
  return std::string("Could not find ") + side + " table '" + table_name.value_or("None") + "' on connection '" +
         (connection ? connection->name : std::string("unknown")) + "'.";
}

}  // namespace

ValueMap MigrateRecords::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  const StepExecutionPtr record = step_execution(execution);
  Logging& log = execution.get_logger();
  repeated_key_records = 0;
  first_repeated_key.reset();
  key_column_forms.clear();
  // Once per run, however it ends: records that shared a key in a chunk
  // became one target record, which the counts alone would not tell.
  const auto warn_of_repeated_keys = [&] {
    if (repeated_key_records == 0) return;
    const std::string message = "Key mapping: " + std::to_string(repeated_key_records) +
                                " records repeated a key that an earlier record of the same chunk created; they "
                                "were applied to that record instead of creating another. First repeated key: " +
                                first_repeated_key.value_or("None") + ".";
    log.warning(message);
    execution.add_warning(message);
    repeated_key_records = 0;
  };
  // Once per run and column: keys the target column keeps in another form.
  const auto warn_of_key_column_forms = [&] {
    for (const auto& forms : key_column_forms) {
      for (const std::string& message : adaptors::key_column_forms_warnings(forms)) {
        log.warning(message);
        execution.add_warning(message);
      }
    }
    key_column_forms.clear();
  };
  const LookupCachesCleared clear_caches(step_lookups);
  std::shared_ptr<MigrateRecordsReport> report;
  ReportRowHelpers row_helpers;
  PendingRows pending_rows;
  try {
    record->set_progress(std::int64_t{5});
    record->set_activity_message("Fetching table metadata...");
    fetch_tables();
    const auto source = source_table();
    const auto target = target_table();
    const auto source_conn = source_connection();
    const auto target_conn = target_connection();
    if (!source || !source_conn) throw ValueError(table_missing("source", source_table_name, source_conn));
    if (!target || !target_conn) throw ValueError(table_missing("target", target_table_name, target_conn));

    if (!options.key_mapping.empty() && !target->supported_actions().extract) {
      log.warning("Key mapping is configured but the target table '" + target_table_name.value_or("None") +
                  "' does not support extraction. The key mapping will be ignored and all records will be "
                  "processed as inserts.");
    }

    report = make_migrate_records_report(*record, *this);
    // The record names the step's report before any chunk reaches the
    // target: a run whose worker dies before the next save of its record
    // still tells what its report holds and that a chunk may be beyond it.
    {
      const Execution* top = &execution;
      while (top->parent() != nullptr) top = top->parent();
      try {
        top->save_json();
      } catch (const std::exception& e) {
        log.warning(std::string("Could not save the run's record before its first chunk: ") + e.what());
      }
    }

    {
      const ExecutionLock lock = execution.lock();
      for (const auto& variable : output_variables) {
        variable->set(is_dictionary_output(*variable) ? Value::map() : Value::list());
      }
    }
    log.debug("Variables: " + variables_text(input_variables()));

    // The target's count before, for the count check.
    // (A flag and a number, not an optional: GCC misreads the optional's
    // state across the chunk loop.)
    bool counted_before = false;
    std::int64_t target_count_before = 0;
    const bool count_check = options.validation_settings && options.validation_settings->enable_count_check &&
                             target->supported_actions().source_count;
    if (count_check) {
      record->set_activity_message("Counting target records (before migration)...");
      log.info("Counting target records before migration...");
      try {
        target_count_before =
            target_conn->source_count(target, nullptr, target_variables(), &log, execution.stop_check_fn());
        log.info("Target table '" + target->name + "' has " + std::to_string(target_count_before) +
                 " record(s) before migration.");
        counted_before = true;
      } catch (const std::exception& e) {
        log.warning(std::string("Failed to perform target count before migration: ") + e.what());
        counted_before = false;
      }
    }

    std::optional<std::int64_t> source_count;
    const bool list_query = dynamic_cast<const filter::ListQuery*>(options.query.get()) != nullptr;
    // The count is the read's limit: taken in the snapshot the pages are
    // read in, it is the number of the rows they hold, so rows others
    // insert, delete or move meanwhile can neither push rows of that moment
    // out of the read nor bring one twice.
    std::shared_ptr<adaptors::database::DatabaseConnection::HeldSnapshot> snapshot;
    auto* const database = dynamic_cast<adaptors::database::DatabaseConnection*>(source_conn.get());
    if (database != nullptr) snapshot = database->hold_snapshot(source, options.query, &log);
    if (source->supported_actions().source_count && !list_query) {
      record->set_activity_message("Counting source records...");
      log.debug("Counting source records...");
      try {
        source_count =
            source_conn->source_count(source, options.query, source_variables(), &log, execution.stop_check_fn());
        if (options.limit) source_count = std::min(*source_count, *options.limit);
      } catch (const std::exception& e) {
        log.info(std::string("Failed to perform source count: ") + e.what());
        source_count.reset();
        // Its session may be left in a failed transaction: the read goes
        // without it, as it does uncounted.
        snapshot.reset();
      }
    }

    if (source_count && *source_count == 0) {
      log.info("No records to migrate.");
      record->set_progress(std::int64_t{100});
      record->set_progress_message("No records to migrate.");
      return output_values(output_variables, execution);
    }
    if (source_count) {
      log.info("Counted " + std::to_string(*source_count) + " record(s) in '" + source->name + "' to be extracted.");
    }

    const bool read_in_snapshot = snapshot != nullptr;
    adaptors::ExtractOptions extract_options;
    extract_options.query = options.query;
    extract_options.limit = source_count ? source_count : options.limit;
    if (options.override_retrieve_size) extract_options.batch_size = options.retrieve_size;
    extract_options.fields = source_fields_to_extract(*this);
    extract_options.variables = source_variables();
    for (auto& variable : execution.execution_variables()) extract_options.variables.push_back(std::move(variable));
    extract_options.logger = &log;
    extract_options.stop_check = execution.stop_check_fn();
    if (allocation != nullptr && !allocation->empty()) {
      if (auto threads = allocation->get(*source_conn)) extract_options.max_threads = static_cast<int>(*threads);
    }
    extract_options.execution = &execution;
    extract_options.use_keyset_pagination = options.use_keyset_pagination;
    std::string short_read;
    extract_options.short_read = &short_read;

    ChunkFeed feed(*this, execution, *record, look_ahead_allowed(*this));
    feed.open(source_conn, source, std::move(extract_options));
    log.debug("Iterating over chunks...");

    std::optional<std::int64_t> chunk_size;
    std::optional<std::int64_t> total_chunks;
    std::int64_t read_records = 0;
    bool read_to_its_end = false;
    for (std::int64_t i = 0;; ++i) {
      std::optional<PreparedChunk> chunk = feed.next();
      if (!chunk) {
        read_to_its_end = true;
        break;
      }
      const auto n = static_cast<std::int64_t>(chunk->source_records.size());
      read_records += n;
      if (!chunk_size) {
        chunk_size = n;
        if (source_count && n != 0) total_chunks = (*source_count + n - 1) / n;
      }
      const std::int64_t k = i + 1;
      const std::string extracted =
          "Extracted " + std::to_string(n) + " records (chunk " + std::to_string(k) +
          (total_chunks ? " of " + std::to_string(*total_chunks) + ")." : std::string(")."));
      log.debug(extracted);
      record->set_activity_message(extracted);

      std::exception_ptr failure;
      std::vector<RecordPtr> target_records;
      std::optional<ChunkInProgress> writing(std::in_place);
      if (n > 0) {
        try {
          target_records = feed.migrate(*chunk, allocation, i, total_chunks);
        } catch (const ExecutionCancelled&) {
          log.info("Execution cancelled - stopping migrate records step.");
          mark_unprocessed(chunk->source_records, kCancelledRecordMessage);
          failure = std::current_exception();
        } catch (const std::exception& e) {
          mark_unprocessed(chunk->source_records,
                           "Error migrating records: " + adaptors::database::error_without_statement(e));
          failure = std::current_exception();
        }
      }
      // The chunk is committed before its rows and counters say it was
      // written, after the rows of the chunk before are in the file, and
      // once its own rows have room there; a failed commit fails its
      // written records and the step. A chunk whose rows cannot follow it
      // (the disk is full, the rows before could not be written) is rolled
      // back and fails the step: the target keeps no record the report
      // could not tell of.
      std::string rows;
      MigrateRecordsChunkCounts counts;
      try {
        pending_rows.wait();
        if (!failure) rows = report->reserve_chunk_rows(chunk->source_records, *record, &row_helpers, &counts);
      } catch (...) {
        try {
          roll_back_chunk(*this);
        } catch (const std::exception& e) {
          log.warning(std::string("Could not roll back the chunk: ") + e.what());
        }
        throw;
      }
      try {
        commit_chunk(*this, chunk->source_records);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      if (failure) {
        report->construct_chunk_report(std::move(chunk->source_records), *record);
      } else {
        // Counted with its rows: a commit that succeeds changes no record.
        report->add_chunk_counts(counts, *record);
        pending_rows.start(*report, std::move(rows), std::move(chunk->source_records), std::move(target_records));
      }
      chunk.reset();
      const std::string update_message = summary(*this, *report, *record);
      log.info(update_message);
      log.flush();
      record->set_progress_message(update_message);
      record->set_progress(execution_progress(k, total_chunks));
      // An application's stop that waited for this chunk is let through now.
      writing.reset();
      if (failure) std::rethrow_exception(failure);

      try {
        // A cancel sent while this chunk was written stops the step before
        // the next chunk, not a second later.
        execution.ask_for_stop_request();
        execution.stop_check();
      } catch (const ExecutionCancelled&) {
        log.info(application_stopping() ? "Execution stopped after chunk completed because the application was closed."
                                        : "Execution stopped by user after chunk completed.");
        break;
      }
    }
    pending_rows.wait();
    feed.close();
    snapshot.reset();
    // Without a snapshot the count, which bounds the read, and the pages
    // each saw the source as it was then: rows inserted meanwhile may have
    // taken the places of rows that were there all along. A read that ended
    // at the count is told as such when the source counts otherwise now.
    // A CSV file's count and read each open the file: one moved over it
    // between them, or rows appended while it was read, are told so too.
    // (A service's count may cost as much as its read: it is not asked
    // again.)
    const bool counts_again =
        database != nullptr || dynamic_cast<const adaptors::csv::CSVConnection*>(source_conn.get()) != nullptr;
    if (counts_again && !read_in_snapshot && read_to_its_end && source_count && read_records == *source_count &&
        !(options.limit && *options.limit <= *source_count)) {
      try {
        const std::int64_t now =
            source_conn->source_count(source, options.query, source_variables(), &log, execution.stop_check_fn());
        if (now != *source_count) {
          const std::string line = "The read stopped at the " + std::to_string(*source_count) +
                                   " record(s) counted before it, but '" + source->name + "' now holds " +
                                   std::to_string(now) +
                                   ": records added, removed or moved during the read may be missing or read twice.";
          log.warning(line);
          short_read += (short_read.empty() ? "" : "\n") + line;
        }
      } catch (const std::exception& e) {
        log.warning(std::string("Could not count the source again after the read: ") + e.what());
      }
    }
    if (!short_read.empty()) record->set_progress_message(record->progress_message() + "\n" + short_read);
    log.debug("Completed extract.");
    warn_of_repeated_keys();
    warn_of_key_column_forms();

    if (counted_before) {
      record->set_activity_message("Validating target record count...");
      log.info("Performing target count validation...");
      try {
        const std::int64_t target_count_after =
            target_conn->source_count(target, nullptr, target_variables(), &log, execution.stop_check_fn());
        log.info("Target table '" + target->name + "' has " + std::to_string(target_count_after) +
                 " record(s) after migration.");
        std::int64_t created = 0;
        {
          const ExecutionLock lock = record->lock();
          created = report->created;
        }
        const std::int64_t actual_delta = target_count_after - target_count_before;
        ValidationResult result;
        if (created != actual_delta) {
          const std::string error_msg =
              "Record count validation failed: Expected delta of " + std::to_string(created) + " (created: " +
              std::to_string(created) + "), but actual delta was " + std::to_string(actual_delta) + " (before: " +
              std::to_string(target_count_before) + ", after: " + std::to_string(target_count_after) +
              "). This discrepancy may be caused by concurrent inserts/deletes by other users or processes.";
          log.error(error_msg);
          result.type = ValidationResultType::Error;
          result.title = "Record Count Validation Failed";
          result.message = error_msg;
        } else {
          log.info("Record count validation passed: Delta of " + std::to_string(actual_delta) +
                   " matches expected (created: " + std::to_string(created) + ").");
          result.type = ValidationResultType::Success;
          result.title = "Record Count Validation";
          result.message = "Passed: " + std::to_string(actual_delta) + " records created as expected";
        }
        record->add_validation_result(std::move(result));
      } catch (const std::exception& e) {
        log.warning(std::string("Failed to perform target count after migration: ") + e.what());
      }
    }

    for (const auto& variable : output_variables) {
      Value value;
      {
        const ExecutionLock lock = execution.lock();
        value = variable->value;
      }
      if (is_dictionary_output(*variable)) {
        const std::size_t keys = value.is_map() ? value.as_map().size() : 0;
        if (keys > 10) {
          log.info("Assigned output variable '" + variable->name + "' as a dictionary with " + std::to_string(keys) +
                   " key(s).");
        } else {
          log.info("Assigned output variable '" + variable->name + "' as a dictionary with " + std::to_string(keys) +
                   " key(s): " + shorten_value(value, 1000) + ".");
        }
      } else {
        const std::size_t items = value.is_list() ? value.as_list().items.size() : 0;
        log.info("Assigned output variable '" + variable->name + "' as a list of " + std::to_string(items) +
                 " value(s): " + shorten_value(value) + ".");
      }
    }
    if (report) report->sync_report_file();
    return output_values(output_variables, execution);
  } catch (const std::exception& e) {
    if (report) {
      try {
        pending_rows.wait();
      } catch (...) {
      }
      try {
        report->sync_report_file();
      } catch (...) {
      }
    }
    warn_of_repeated_keys();
    warn_of_key_column_forms();
    log.info(failure_trace(e));
    const std::string message = std::string("Error migrating records: ") + e.what();
    log.error(message);
    record->set_error_message(message);
    return {};
  }
}

}  // namespace vx::projects
