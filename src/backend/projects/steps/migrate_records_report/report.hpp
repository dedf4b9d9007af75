#pragma once
// The report of one Migrate Records run: counters of how the source records
// and their attachments ended, and the report file in the run folder with
// one CSV row per kept source record ("<step identifier>.csv", or
// "<prefix>__<step identifier>.csv" in a child run). The counters travel in
// "execution.json"; the rows live only in the file, which is only ever
// appended to, one write per chunk, and read back for display.
//
// Threads: the run calls the report between chunks; the saver of
// "execution.json" reads the counters and the pending rows meanwhile, so
// both change only under the run's lock. The file is written outside it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/data_model/record.hpp"
#include "backend/projects/steps/migrate_records_report/record_report.hpp"

namespace vx::projects {

class StepExecution;

// What the report copies of its step when it is made.
struct ReportStepNames {
  std::optional<std::string> source_connection_name;
  std::optional<std::string> target_connection_name;
  std::optional<std::string> source_table_name;
  std::optional<std::string> target_table_name;
  std::optional<bool> migrate_attachments;  // none: the step has no options
};

// The header of the report file, in column order.
[[nodiscard]] const std::vector<std::string>& report_file_columns();

// "YYYY-MM-DD HH:MM:SS.mmm": the fraction cut to milliseconds, not rounded.
inline constexpr std::size_t kTimestampLength = 23;
[[nodiscard]] std::string format_report_timestamp(const DateTime& t);
// The same into `out`; the view is of `out`.
std::string_view format_report_timestamp(const DateTime& t, char (&out)[kTimestampLength]);

// A chunk's outcomes as the report counts them: each source record in at
// most one counter, the first rule that matches deciding; attachments of
// target records only.
struct MigrateRecordsChunkCounts {
  std::int64_t created = 0, updated = 0, errors = 0, skipped = 0;
  std::int64_t attachments_created = 0, attachments_skipped = 0, attachments_errors = 0;
  // Created or updated with a value written as null: the report's
  // `warnings`, which nothing else changes.
  std::int64_t set_to_none = 0;

  void add(const Record& source);
  void add(const MigrateRecordsChunkCounts& other);
};

// Threads that make a chunk's report rows beside the run's own, kept for
// the chunks of one run: started when first needed, joined when this goes.
class ReportRowHelpers {
 public:
  ReportRowHelpers();
  ~ReportRowHelpers();
  ReportRowHelpers(const ReportRowHelpers&) = delete;
  ReportRowHelpers& operator=(const ReportRowHelpers&) = delete;

  struct Impl;
  [[nodiscard]] Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct MigrateRecordsReport {
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t errors = 0;
  std::int64_t skipped = 0;
  // Source records created or updated with a value that their column could
  // not hold, written as null (their rows carry the warning).
  std::int64_t warnings = 0;
  std::int64_t attachments_created = 0;
  std::int64_t attachments_skipped = 0;
  std::int64_t attachments_errors = 0;
  // During a run, the current chunk's rows until they are written; for
  // display, the rows read back from the file.
  std::optional<std::vector<MigrateRecordsRecordReport>> record_reports;
  std::int64_t invalid_records = 0;
  std::optional<std::string> source_connection_name;
  std::optional<std::string> target_connection_name;
  std::optional<std::string> source_table_name;
  std::optional<std::string> target_table_name;
  bool attachments_enabled = false;
  // Back-reference to the owning step record; never written.
  const StepExecution* step_execution = nullptr;

  // The completion after construction: makes the folder that holds the run
  // folder and copies the step's names (nothing for a report read back).
  void model_post_init(const ReportStepNames* step);

  // "<prefix>__<step identifier>.csv" without a leading "__"; "/", "\" and
  // NUL become "_" so the name stays one file directly in the run folder.
  // nullopt while the step cannot be resolved (a record read without its
  // project).
  [[nodiscard]] std::optional<std::string> filename() const;
  [[nodiscard]] std::optional<std::string> path() const;

  // After every chunk (also a failed one): one row per source record, the
  // rows the run's report level keeps appended to the file, every record
  // counted. The chunk's records are let go when this returns. A failure to
  // write leaves the rows pending for the next call and counts nothing.
  void construct_chunk_report(std::vector<RecordPtr> source_records, StepExecution& step_execution);
  // Its two halves, for a run that counts a chunk at once and writes its
  // rows meanwhile: the rows appended to the file (a failure leaves them
  // pending), and the records counted.
  void append_chunk_rows(const std::vector<RecordPtr>& source_records, StepExecution& step_execution);
  void count_chunk(const std::vector<RecordPtr>& source_records, StepExecution& step_execution);
  // Adds counts taken of a chunk (by reserve_chunk_rows) as count_chunk does.
  void add_chunk_counts(const MigrateRecordsChunkCounts& counts, StepExecution& step_execution);
  // Appends the pending rows (rows without status are never written) in one
  // write, the header first when the file is new, and empties the list.
  void flush_record_report();
  // A chunk's rows as the file will hold them once it commits (the header
  // first when the file has none), with room for them taken on the disk
  // first: a chunk commits only when its rows can follow it. A disk that
  // has no room raises OSError naming the file and the cause. A large
  // chunk's rows are made in shares on several threads at once (the run
  // waits for them before the commit), in the chunk's order: the run's
  // `helpers` beside the calling thread, or threads of this call's own.
  // `counts`, when given, takes the chunk's counts (count_chunk's) as the
  // records are then, read on the way.
  [[nodiscard]] std::string reserve_chunk_rows(const std::vector<RecordPtr>& source_records,
                                               StepExecution& step_execution, ReportRowHelpers* helpers = nullptr,
                                               MigrateRecordsChunkCounts* counts = nullptr);
  // Appends what reserve_chunk_rows gave, in one write.
  void append_reserved_rows(std::string_view rows);
  // Forces the file to disk; the run calls it when the step ends. Between
  // chunks the file is synced at most once a second.
  void sync_report_file();
  // Replaces record_reports with at most `limit` rows of the file. Invalid
  // rows are skipped with a warning and counted in invalid_records; a torn
  // last row (a write cut short) is not a row. No file: no rows when nothing
  // was counted, FileNotFound otherwise.
  void load_report_from_csv(std::int64_t limit = 100000);

  static const model::SchemaBase& model_schema();

 private:
  // Between chunks the file is synced at most once a second.
  void sync_now_and_then(int fd, const std::string& file);
  std::optional<std::chrono::steady_clock::time_point> last_sync_;
};

}  // namespace vx::projects
