#pragma once
// One row of a Migrate Records report: how one source record ended (its
// source and target ids, final status and when it was reached, the messages
// of both records and their attachments, attachment counts and, at the DEBUG
// log level, the record's debug information). Rows are made from a chunk's
// records after the chunk, or read back from the report file for display.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/data_model/record.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"

namespace vx {
class Logging;
}

namespace vx::projects {

// The source id of a row whose source record could not give one.
inline constexpr const char* kUnknownSourceId = "(unknown)";

struct MigrateRecordsRecordReport {
  // Never written; none for rows read from the file.
  RecordPtr source_record;
  RecordPtr target_record;

  std::optional<std::string> source_id;
  std::optional<std::string> target_id;
  std::optional<DateTime> timestamp;  // local time of the run, naive
  std::optional<RecordStatus> status;
  std::optional<std::string> message;
  std::optional<std::string> warning_message;
  std::optional<std::string> error_message;
  std::int64_t attachments_created = 0;
  std::int64_t attachments_skipped = 0;
  std::int64_t attachments_errors = 0;
  RecordDebugInfoPtr debug_info;

  [[nodiscard]] bool has_messages() const noexcept { return message && !message->empty(); }
  [[nodiscard]] bool has_warnings() const noexcept { return warning_message && !warning_message->empty(); }
  [[nodiscard]] bool has_errors() const noexcept { return error_message && !error_message->empty(); }

  // Fills this empty row from `source_record` and its target record and
  // returns it. Throws ValueError without a source record. A source record
  // whose key cannot be read still gives a row (status ERROR, source id
  // "(unknown)", the source report's timestamp), so it is never lost.
  // Sets the source record's key and only reads its target, so the rows of
  // different source records may be made side by side.
  MigrateRecordsRecordReport& initialize_report(const RecordPtr& source_record);
  // The messages, warnings and errors of both records and their
  // attachments, each joined with "\n".
  void combine_messages();

  // A row from one line of the report file (column name -> text; a missing
  // column is absent). Throws ValueError naming why the line is invalid. A
  // bad debug_info only logs a warning to `logger` (when given).
  [[nodiscard]] static MigrateRecordsRecordReport create_record_report(
      const std::vector<std::pair<std::string, std::string>>& line, Logging* logger = nullptr);

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
