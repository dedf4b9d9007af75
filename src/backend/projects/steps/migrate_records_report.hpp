#pragma once
// The report of a Migrate Records step, as its step record carries it in
// "execution.json", and the per-record debug information of a run, kept on
// the record's report at the run's DEBUG level. Deliberately minimal: the
// report's counters and names, its rows as stored, and the key-mapping entry
// the key-mapping upsert fills. The full report module replaces this file;
// keep the fields.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/record.hpp"

namespace vx::projects {

class StepExecution;

// One row of a report, as the report level reads it.
struct MigrateRecordsRecordReport {
  RecordStatus status = RecordStatus::CREATED;
  std::string warning_message;
  [[nodiscard]] bool has_warnings() const noexcept { return !warning_message.empty(); }
};

struct MigrateRecordsReport {
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t errors = 0;
  std::int64_t skipped = 0;
  std::int64_t warnings = 0;
  std::int64_t attachments_created = 0;
  std::int64_t attachments_skipped = 0;
  std::int64_t attachments_errors = 0;
  // The per-record rows as stored; the execution file's saves leave them out.
  std::optional<std::vector<Value>> record_reports;
  std::int64_t invalid_records = 0;
  std::optional<std::string> source_connection_name;
  std::optional<std::string> target_connection_name;
  std::optional<std::string> source_table_name;
  std::optional<std::string> target_table_name;
  bool attachments_enabled = false;
  // Back-reference to the owning step record; never written.
  const StepExecution* step_execution = nullptr;

  // "<prefix>__<step identifier>.csv" (without a leading "__"), and that
  // name in the run folder; nullopt while the step cannot be resolved (a
  // record read without its project).
  [[nodiscard]] std::optional<std::string> filename() const;
  [[nodiscard]] std::optional<std::string> path() const;

  static const model::SchemaBase& model_schema();
};

struct KeyMappingDebugEntry {
  std::vector<std::pair<std::string, std::optional<std::string>>> key_fields;
  std::int64_t match_count = 0;
  std::string action_taken;
  std::string reason;
  std::optional<std::string> existing_record_id;
  std::optional<std::vector<std::string>> multiple_match_ids;
};

struct RecordDebugInfo {
  std::optional<KeyMappingDebugEntry> key_mapping;
};

}  // namespace vx::projects
