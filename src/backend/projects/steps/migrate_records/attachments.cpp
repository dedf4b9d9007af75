// Attachment migration of a Migrate Records chunk: the attachments of the
// written records' sources are read from the source connection and written
// to the target connection, each outcome kept on the target record's report.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"

namespace vx::projects {

namespace {

// At most this many attachments, with their content, are between the start
// of their extraction and the end of their insertion at once, whatever the
// size of the chunk.
constexpr std::size_t kPipelineBound = 10;

// One attachment to move.
struct AttachmentWork {
  RecordPtr source;
  RecordPtr target;
  AttachmentMetadata meta;
};

// What a successful extraction hands to the insertion stage.
struct ExtractedAttachment {
  RecordPtr target;
  Attachment attachment;
};

std::optional<int> threads_for(const ConnectionThreads* allocation, const adaptors::Connection& connection) {
  if (allocation == nullptr || allocation->empty()) return std::nullopt;
  const auto granted = allocation->get(connection);
  if (!granted) return std::nullopt;
  return static_cast<int>(std::clamp<std::int64_t>(*granted, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

bool is_written(const Record& record) {
  const auto& status = record.record_report().status;
  return status == RecordStatus::CREATED || status == RecordStatus::UPDATED;
}

bool already_on_target(const AttachmentMetadata& meta, const Record& target) {
  const auto& existing = target.attachment_metadata();
  if (!existing) return false;
  return std::any_of(existing->begin(), existing->end(),
                     [&](const AttachmentMetadata& other) { return meta.match(other); });
}

// The first run of one or more characters, none a single quote, that single
// quotes enclose.
std::optional<std::string> first_quoted(std::string_view text) {
  std::size_t open = text.find('\'');
  while (open != std::string_view::npos) {
    const std::size_t close = text.find('\'', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > open + 1) return std::string(text.substr(open + 1, close - open - 1));
    open = close;
  }
  return std::nullopt;
}

std::string_view status_text(const std::optional<AttachmentStatus>& status) {
  return status ? to_string(*status) : std::string_view("UNKNOWN");
}

// The debug entries of one target record's attachment outcomes. The file
// name is read back from the outcome's text, so an outcome without text (a
// created attachment) has none.
std::vector<AttachmentDebugEntry> attachment_debug_entries(const Record& source, const Record& target) {
  std::vector<AttachmentDebugEntry> entries;
  for (const AttachmentReport& report : target.record_report().attachments) {
    AttachmentDebugEntry entry;
    for (const auto* text : {&report.message, &report.error}) {
      if (!*text || (*text)->empty()) continue;
      if (auto name = first_quoted(**text)) entry.file_name = std::move(*name);
    }
    if (const auto& metadata = source.attachment_metadata()) {
      const auto named = std::find_if(metadata->begin(), metadata->end(),
                                      [&](const AttachmentMetadata& m) { return m.file_name == entry.file_name; });
      if (named != metadata->end()) {
        entry.file_size = named->file_size;
        entry.file_type = named->file_type;
      }
    }
    for (const auto* text : {&report.message, &report.error, &report.warning}) {
      if (*text && !(*text)->empty()) {
        entry.reason = **text;
        break;
      }
    }
    entry.status = std::string(status_text(report.status));
    if (report.status == AttachmentStatus::SKIPPED && report.message &&
        report.message->find("already exists") != std::string::npos) {
      entry.matched_target_attachment = entry.file_name;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Reads the attachment metadata of both sides, the two at once unless they
// are one connection. Each failure is logged where it happens; the first to
// happen is raised, once neither read is still running (the records they
// fill must outlive them).
void read_metadata(adaptors::Connection& source, const adaptors::RecordList& source_records,
                   adaptors::Connection& target, const adaptors::RecordList& target_records,
                   const ConnectionThreads* allocation, Execution& execution) {
  Logging& log = execution.get_logger();
  std::mutex failure_mutex;
  std::exception_ptr first_failure;
  auto read_side = [&](adaptors::Connection& connection, const adaptors::RecordList& records, const char* side) {
    adaptors::OperationOptions options;
    options.logger = &log;
    options.stop_check = execution.stop_check_fn();
    options.max_threads = threads_for(allocation, connection);
    options.execution = &execution;
    try {
      connection.extract_attachment_metadata(records, options);
    } catch (const std::exception& e) {
      log.info(failure_trace(e));
      log.error(std::string("Error extracting ") + side + " attachment metadata: " + e.what());
      std::lock_guard lock(failure_mutex);
      if (!first_failure) first_failure = std::current_exception();
    }
  };
  auto read_target = [&] { read_side(target, target_records, "target"); };
  if (source.id == target.id) {
    // One connection serves one metadata reader at a time.
    read_side(source, source_records, "source");
    if (!first_failure) read_target();
  } else {
    std::thread target_reader(read_target);
    read_side(source, source_records, "source");
    target_reader.join();
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

// Drops the attachment contents the connections put on the chunk's records.
void release_contents(const std::vector<std::pair<RecordPtr, RecordPtr>>& pairs) {
  for (const auto& [source, target] : pairs) {
    std::vector<Attachment>().swap(source->attachments());
    std::vector<Attachment>().swap(target->attachments());
  }
}

}  // namespace

void MigrateRecords::migrate_attachments(const std::vector<RecordPtr>& target_records, StepExecution& step_execution,
                                         Execution& execution, const ConnectionThreads* allocation) {
  const ConnectionPtr source_conn = source_connection();
  const ConnectionPtr target_conn = target_connection();
  if (!source_conn) throw ValueError("Could not find connection with ID '" + source_connection_id.value_or("") + "'.");
  if (!target_conn) throw ValueError("Could not find connection with ID '" + target_connection_id.value_or("") + "'.");
  Logging& log = execution.get_logger();

  // 1. The written records and their sources.
  std::vector<std::pair<RecordPtr, RecordPtr>> pairs;  // (source, target)
  adaptors::RecordList source_records;
  adaptors::RecordList updated_targets;
  for (const RecordPtr& target : target_records) {
    if (!target || !is_written(*target)) continue;
    RecordPtr source = target->source_record();
    if (!source) continue;  // nothing to carry over
    pairs.emplace_back(source, target);
    source_records.push_back(source);
    if (target->record_report().status == RecordStatus::UPDATED) updated_targets.push_back(target);
  }
  step_execution.set_activity_message("Gathering attachment metadata for " + std::to_string(pairs.size()) +
                                      " records...");

  // 2. What either side already holds. A created record was only just
  // written, so the target has nothing for it yet.
  read_metadata(*source_conn, source_records, *target_conn, updated_targets, allocation, execution);

  // 3. The plan: skip what the target has and what is too large; an
  // attachment that is both is reported as existing.
  const std::int64_t limit_mb = options.max_attachment_size_mb;
  constexpr std::int64_t kMiB = 1024 * 1024;
  // A limit too large to count in bytes holds back no file.
  const std::int64_t limit_bytes =
      limit_mb > std::numeric_limits<std::int64_t>::max() / kMiB ? std::numeric_limits<std::int64_t>::max()
                                                                : limit_mb * kMiB;
  std::vector<AttachmentWork> work;
  for (const auto& [source, target] : pairs) {
    const auto& metadata = source->attachment_metadata();
    if (!metadata) continue;
    for (const AttachmentMetadata& meta : *metadata) {
      AttachmentReport skipped;
      skipped.status = AttachmentStatus::SKIPPED;
      if (already_on_target(meta, *target)) {
        skipped.message = "Attachment '" + meta.file_name + "' already exists in target record.";
      } else if (meta.file_size && *meta.file_size > limit_bytes) {
        skipped.message = "Attachment '" + meta.file_name + "' file size exceeds the maximum of " +
                          std::to_string(limit_mb) + " MB.";
      } else {
        work.push_back({source, target, meta});
        continue;
      }
      target->record_report().attachments.push_back(std::move(skipped));
    }
  }
  if (work.empty()) {
    log.info("No attachments to migrate.");
    step_execution.set_activity_message("Found no attachments to migrate.");
    return;
  }
  const std::size_t total = work.size();

  // 4. Extraction feeds insertion. The pools' threads append outcomes and
  // count under `outcome_mutex`; a target record takes one insertion at a
  // time, since the connections write the record's key and attachment list
  // while inserting.
  std::mutex outcome_mutex;
  std::size_t completed = 0;
  auto record_outcome = [&](Record& target, AttachmentReport outcome) {
    std::lock_guard lock(outcome_mutex);
    target.record_report().attachments.push_back(std::move(outcome));
  };
  auto failed = [](std::string text) {
    AttachmentReport outcome;
    outcome.status = AttachmentStatus::ERROR;
    outcome.error = std::move(text);
    return outcome;
  };
  std::unordered_map<const Record*, std::unique_ptr<std::mutex>> insert_locks;
  for (const auto& pair : pairs) insert_locks.emplace(pair.second.get(), std::make_unique<std::mutex>());

  adaptors::Connection& source_ref = *source_conn;
  adaptors::Connection& target_ref = *target_conn;
  auto extract_attachment = [&](AttachmentWork item) -> std::optional<AsyncResponse<ExtractedAttachment>> {
    std::optional<Attachment> extracted;
    try {
      extracted = source_ref.extract_attachment(item.source, item.meta, &log, &execution);
    } catch (const ExecutionCancelled&) {
      throw;  // a stop ends the chunk's attachments; it is no attachment's failure
    } catch (const std::exception& e) {
      log.info(failure_trace(e));
      record_outcome(*item.target, failed("Failed to extract attachment '" + item.meta.file_name + "': " + e.what()));
      return std::nullopt;
    }
    if (!extracted) {
      log.info("Failed to extract attachment '" + item.meta.file_name + "' from record '" +
               py_str(item.source->primary_key_value()) + "': no attachment data returned");
      record_outcome(*item.target,
                     failed("Failed to extract attachment '" + item.meta.file_name + "': no attachment data returned"));
      return std::nullopt;
    }
    log.debug("Extracted attachment '" + extracted->file_name + "' from record '" +
              py_str(item.source->primary_key_value()) + "'");
    return AsyncResponse<ExtractedAttachment>{{std::move(item.target), std::move(*extracted)}};
  };
  auto insert_attachment = [&](ExtractedAttachment item) -> std::optional<AsyncResponse<bool>> {
    try {
      std::lock_guard record_lock(*insert_locks.at(item.target.get()));
      target_ref.insert_attachment(item.target, item.attachment, &log, &execution);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      log.info(failure_trace(e));
      record_outcome(*item.target,
                     failed("Error inserting attachment '" + item.attachment.file_name + "': " + e.what()));
      return std::nullopt;
    }
    AttachmentReport created;
    created.status = AttachmentStatus::CREATED;
    std::lock_guard lock(outcome_mutex);
    item.target->record_report().attachments.push_back(std::move(created));
    ++completed;
    // Set under the lock, so the counts shown never go backwards.
    step_execution.set_activity_message("Migrating attachments, " + std::to_string(completed) + " of " +
                                        std::to_string(total) + " completed...");
    return std::nullopt;
  };

  const PoolLogger pool_log = [&log](const std::string& message) { log.debug(message); };
  try {
    auto extraction = std::make_unique<AsyncTask<AttachmentWork, ExtractedAttachment>>(
        extract_attachment, std::move(work), threads_for(allocation, source_ref),
        AsyncTaskOptions{.stop_check = execution.stop_check_fn(),
                         .max_size = kPipelineBound,
                         .logger = pool_log,
                         .target_name = "extract_attachment"});
    AsyncTask<ExtractedAttachment, bool> insertion(insert_attachment, StreamPtr<ExtractedAttachment>(std::move(extraction)),
                                                   threads_for(allocation, target_ref),
                                                   AsyncTaskOptions{.stop_check = execution.stop_check_fn(),
                                                                    .max_size = 0,
                                                                    .logger = pool_log,
                                                                    .target_name = "insert_attachment"});
    (void)insertion.all();
  } catch (...) {
    // Both pools have joined their threads: nothing touches the records now.
    release_contents(pairs);
    throw;
  }

  // 5. Summary: every successful insertion put its attachment on the record.
  std::size_t migrated = 0;
  for (const auto& pair : pairs) migrated += pair.second->attachments().size();
  const std::string summary =
      "Migrated " + std::to_string(migrated) + " of " + std::to_string(total) + " attachment(s)";
  log.info(summary);
  step_execution.set_activity_message(summary);

  // 6. Debug entries, at the DEBUG level only.
  if (captures_debug_info(&execution)) {
    for (const auto& [source, target] : pairs) {
      auto entries = attachment_debug_entries(*source, *target);
      if (entries.empty()) continue;
      auto& info = target->record_report().debug_info;
      if (!info) info = std::make_shared<RecordDebugInfo>();
      info->attachments = std::move(entries);
    }
  }

  // 7. The contents are not kept from one chunk to the next.
  release_contents(pairs);
}

}  // namespace vx::projects
