#include "backend/projects/steps/migrate_records_report/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "backend/core/csv_writer.hpp"
#include "backend/core/local_seconds.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/value_set_to_none.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/reporting.hpp"
#include "backend/util/report_rows.hpp"

namespace fs = std::filesystem;

namespace vx::projects {
namespace {

constexpr auto kSyncInterval = std::chrono::seconds(1);

[[noreturn]] void throw_os_error(const std::string& what, const std::string& path) {
  throw OSError(what + " '" + path + "': " + std::strerror(errno));
}

// A name taken from free text stays one plain file name.
void sanitise_file_name(std::string& name) {
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
}

void put_2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// One row of the file: the eleven columns, formatted into `out`.
void append_report_row(std::string& out, const MigrateRecordsRecordReport& row) {
  char stamp_buffer[kTimestampLength];
  const std::string_view stamp =
      row.timestamp ? format_report_timestamp(*row.timestamp, stamp_buffer) : std::string_view();
  // The three counts side by side in one buffer (20 characters each at
  // most), without a string made per row.
  char counts_buffer[64];
  char* const counts_end = counts_buffer + sizeof counts_buffer;
  char* const created_end = std::to_chars(counts_buffer, counts_end, row.attachments_created).ptr;
  char* const skipped_end = std::to_chars(created_end, counts_end, row.attachments_skipped).ptr;
  char* const errors_end = std::to_chars(skipped_end, counts_end, row.attachments_errors).ptr;
  std::string debug;
  if (row.debug_info) {
    try {
      debug = debug_info_to_json(*row.debug_info);
    } catch (const std::exception& e) {
      logger.warning("Failed to serialize debug_info for record '" + row.source_id.value_or("None") + "': " + e.what());
      debug.clear();
    }
  }
  auto view = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); };
  const std::array<std::string_view, 11> fields = {
      view(row.source_id),
      view(row.target_id),
      row.status ? to_string(*row.status) : std::string_view(),
      stamp,
      view(row.message),
      view(row.warning_message),
      view(row.error_message),
      std::string_view(counts_buffer, static_cast<std::size_t>(created_end - counts_buffer)),
      std::string_view(created_end, static_cast<std::size_t>(skipped_end - created_end)),
      std::string_view(skipped_end, static_cast<std::size_t>(errors_end - skipped_end)),
      debug,
  };
  // Readers decode the report strictly: a value that held a lone surrogate
  // or bytes that are no UTF-8 (named in a message, or a key) is written
  // in its escaped form rather than making the whole file unreadable.
  const bool strict = std::all_of(fields.begin(), fields.end(), [](std::string_view f) { return utf8::is_strict(f); });
  if (strict) {
    csv::append_row_views(out, fields);
    return;
  }
  std::array<std::string, 11> escaped;
  std::array<std::string_view, 11> escaped_views;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    escaped[i] = utf8::backslash_replaced(fields[i]);
    escaped_views[i] = escaped[i];
  }
  csv::append_row_views(out, escaped_views);
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("Could not write the report file", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The report file opened for appending, and its size then.
class AppendedFile {
 public:
  explicit AppendedFile(const std::string& path) : path_(path) {
    fs::create_directories(fs::path(path).parent_path());
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_os_error("Could not open the report file", path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
      throw_os_error("Could not open the report file", path);
    }
    size_ = st.st_size;
  }
  ~AppendedFile() { ::close(fd_); }
  AppendedFile(const AppendedFile&) = delete;
  AppendedFile& operator=(const AppendedFile&) = delete;

  [[nodiscard]] int fd() const noexcept { return fd_; }
  // A file left empty (made, never written) has no header yet either.
  [[nodiscard]] bool needs_header() const noexcept { return size_ == 0; }

  // `data` appended whole or not at all: a write cut short (a full disk)
  // is cut off again, so the file still ends with its last whole row.
  void append(std::string_view data) {
    try {
      write_all(fd_, data, path_);
    } catch (...) {
      while (::ftruncate(fd_, size_) != 0 && errno == EINTR) {
      }
      throw;
    }
    size_ += static_cast<off_t>(data.size());
  }
  // Room for `bytes` more taken on the disk now, so that appending them
  // later cannot find the disk full. Nothing where the file system cannot
  // set room aside.
  void reserve(std::size_t bytes) {
    if (bytes == 0) return;
    int rc;
    while ((rc = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, size_, static_cast<off_t>(bytes))) != 0 && errno == EINTR) {
    }
    if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) throw_os_error("Could not write the report file", path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
  off_t size_ = 0;
};

bool has_value_set_to_none(const Record& record) {
  const auto& warnings = record.record_report().warnings;
  return std::any_of(warnings.begin(), warnings.end(),
                     [](const std::string& w) { return is_value_set_to_none_warning(w); });
}

}  // namespace

void MigrateRecordsChunkCounts::add(const Record& source) {
  const auto& status = source.record_report().status;
  const RecordPtr& target = source.target_record();
  if (status == RecordStatus::ERROR) {
    ++errors;
  } else if (status == RecordStatus::SKIPPED) {
    ++skipped;
  } else if (!target) {
    ++errors;
  } else if (const auto& t = target->record_report().status) {
    switch (*t) {
      case RecordStatus::CREATED: ++created; break;
      case RecordStatus::UPDATED: ++updated; break;
      case RecordStatus::SKIPPED: ++skipped; break;
      case RecordStatus::ERROR: ++errors; break;
    }
    if ((*t == RecordStatus::CREATED || *t == RecordStatus::UPDATED) &&
        (has_value_set_to_none(*target) || has_value_set_to_none(source))) {
      ++set_to_none;
    }
  }
  if (!target) return;
  for (const auto& a : target->record_report().attachments) {
    if (!a.status) continue;
    switch (*a.status) {
      case AttachmentStatus::CREATED: ++attachments_created; break;
      case AttachmentStatus::SKIPPED: ++attachments_skipped; break;
      case AttachmentStatus::ERROR: ++attachments_errors; break;
    }
  }
}

void MigrateRecordsChunkCounts::add(const MigrateRecordsChunkCounts& other) {
  created += other.created;
  updated += other.updated;
  errors += other.errors;
  skipped += other.skipped;
  attachments_created += other.attachments_created;
  attachments_skipped += other.attachments_skipped;
  attachments_errors += other.attachments_errors;
  set_to_none += other.set_to_none;
}

const std::vector<std::string>& report_file_columns() {
  static const std::vector<std::string> columns = {
      "source_id",     "target_id",           "status",              "timestamp",
      "message",       "warning_message",     "error_message",       "attachments_created",
      "attachments_skipped", "attachments_errors", "debug_info"};
  return columns;
}

std::string format_report_timestamp(const DateTime& t) {
  char buffer[kTimestampLength];
  return std::string(format_report_timestamp(t, buffer));
}

std::string_view format_report_timestamp(const DateTime& t, char (&out)[kTimestampLength]) {
  // "%Y-%m-%d %H:%M:%S.%f" with its last three digits dropped.
  char* p = out;
  const unsigned year = static_cast<unsigned>(t.date.year);
  put_2(p, year / 100);
  put_2(p + 2, year % 100);
  p[4] = '-';
  put_2(p + 5, t.date.month);
  p[7] = '-';
  put_2(p + 8, t.date.day);
  p[10] = ' ';
  put_2(p + 11, t.hour);
  p[13] = ':';
  put_2(p + 14, t.minute);
  p[16] = ':';
  put_2(p + 17, t.second);
  p[19] = '.';
  const unsigned millis = t.microsecond / 1000;
  p[20] = static_cast<char>('0' + millis / 100 % 10);
  put_2(p + 21, millis % 100);
  return {out, kTimestampLength};
}

void MigrateRecordsReport::model_post_init(const ReportStepNames* step) {
  if (step_execution != nullptr && step_execution->execution() != nullptr) {
    const auto& run_folder = step_execution->execution()->execution_path();
    if (run_folder && !run_folder->empty()) {
      const fs::path parent = fs::path(*run_folder).parent_path();
      if (!parent.empty()) fs::create_directories(parent);
    }
  }
  if (step == nullptr) return;
  if (step->source_connection_name) source_connection_name = step->source_connection_name;
  if (step->target_connection_name) target_connection_name = step->target_connection_name;
  if (step->source_table_name) source_table_name = step->source_table_name;
  if (step->target_table_name) target_table_name = step->target_table_name;
  if (step->migrate_attachments) attachments_enabled = *step->migrate_attachments;
}

std::optional<std::string> MigrateRecordsReport::filename() const {
  if (step_execution == nullptr || step_execution->execution() == nullptr) return std::nullopt;
  std::optional<StepFacts> step;
  try {
    step = step_execution->step();
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!step) return std::nullopt;
  // Only a Migrate Records step owns a report; anything else is a fault here.
  if (step->type_name != "Migrate Records") {
    throw AssertionError("A Migrate Records report belongs to a Migrate Records step, not to '" + step->type_name + "'.");
  }
  std::string name = step_execution->execution()->prefix() + "__" + step->identifier + ".csv";
  if (name.starts_with("__")) name.erase(0, 2);
  sanitise_file_name(name);
  return name;
}

std::optional<std::string> MigrateRecordsReport::path() const {
  auto name = filename();
  if (!name || name->empty()) return std::nullopt;
  const auto& folder = step_execution->execution()->execution_path();
  if (!folder) return std::nullopt;
  return (fs::path(*folder) / *name).string();
}

void MigrateRecordsReport::construct_chunk_report(std::vector<RecordPtr> source_records, StepExecution& step) {
  append_chunk_rows(source_records, step);
  count_chunk(source_records, step);
  // The chunk's records go when the last reference to them does: the rows
  // went with the flush, and the list goes here.
  source_records.clear();
}

namespace {

// The records a run's report keeps: its settings' level, every record when
// it has none.
ReportLevel report_level_of(const StepExecution& step) {
  const Execution* execution = step.execution();
  return execution != nullptr && execution->settings() != nullptr ? execution->settings()->report_level
                                                                  : ReportLevel::ALL;
}

}  // namespace

void MigrateRecordsReport::append_chunk_rows(const std::vector<RecordPtr>& source_records, StepExecution& step) {
  std::vector<MigrateRecordsRecordReport> rows;
  rows.reserve(source_records.size());
  const ReportLevel level = report_level_of(step);
  for (const auto& record : source_records) {
    MigrateRecordsRecordReport row;
    row.initialize_report(record);
    if (include_record_status(level, row)) rows.push_back(std::move(row));
  }
  {
    auto lock = step.lock();
    if (!record_reports) record_reports.emplace();
    if (record_reports->empty()) {
      *record_reports = std::move(rows);
    } else {
      for (auto& row : rows) record_reports->push_back(std::move(row));
    }
  }
  flush_record_report();
}

void MigrateRecordsReport::count_chunk(const std::vector<RecordPtr>& source_records, StepExecution& step) {
  MigrateRecordsChunkCounts counts;
  for (const auto& source : source_records) counts.add(*source);
  add_chunk_counts(counts, step);
}

void MigrateRecordsReport::add_chunk_counts(const MigrateRecordsChunkCounts& counts, StepExecution& step) {
  auto lock = step.lock();
  created += counts.created;
  updated += counts.updated;
  errors += counts.errors;
  skipped += counts.skipped;
  warnings += counts.set_to_none;
  attachments_created += counts.attachments_created;
  attachments_skipped += counts.attachments_skipped;
  attachments_errors += counts.attachments_errors;
}

void MigrateRecordsReport::flush_record_report() {
  const auto file = path();
  if (!file) throw ValueError("The report has no file: its step is not part of a run with a run folder.");
  // Take the pending rows; on failure they go back in front of any rows
  // added meanwhile, to be written by the next flush.
  std::vector<MigrateRecordsRecordReport> rows;
  {
    auto lock = step_execution->lock();
    if (record_reports) rows.swap(*record_reports);
  }
  auto restore = [&] {
    auto lock = step_execution->lock();
    if (!record_reports) record_reports.emplace();
    for (auto& row : *record_reports) rows.push_back(std::move(row));
    record_reports->swap(rows);
  };
  try {
    AppendedFile out(*file);
    std::string buffer;
    buffer.reserve(rows.size() * 128 + 256);
    if (out.needs_header()) csv::append_row(buffer, report_file_columns());
    for (const auto& row : rows) {
      if (row.status) append_report_row(buffer, row);
    }
    // One write per chunk on an appending descriptor: a reader, or a crash,
    // sees whole chunks or a torn last row, never rows interleaved.
    if (!buffer.empty()) out.append(buffer);
    sync_now_and_then(out.fd(), *file);
  } catch (...) {
    restore();
    throw;
  }
}

namespace {

// A chunk's rows are made in shares side by side, between the chunk's write
// and its commit, where the run waits for them: the run's own thread and up
// to kHelpers others each take the next share not yet taken until none is
// left. The run waits only for the shares begun, never for a helper to
// start: on a busy machine a helper that starts late finds nothing left.
constexpr std::size_t kRowsPerShare = 500;
constexpr std::size_t kHelpers = 7;

// The rows of records [first, last) the level keeps, appended to `out`,
// and the records counted into `counts` where given.
void append_rows(std::string& out, const RecordPtr* first, const RecordPtr* last, ReportLevel level,
                 MigrateRecordsChunkCounts* counts) {
  out.reserve(out.size() + static_cast<std::size_t>(last - first) * 128);
  // The rows' timestamps are of a few seconds.
  const LocalSecondsKept seconds;
  for (; first != last; ++first) {
    MigrateRecordsRecordReport row;
    row.initialize_report(*first);
    if (counts != nullptr) counts->add(**first);
    if (row.status && include_record_status(level, row)) append_report_row(out, row);
  }
}

// What the run's thread and its helpers share while a chunk's rows are
// made. A helper holds it until it ends: one that starts after the rows
// are made touches nothing else.
struct RowShares {
  const RecordPtr* records = nullptr;
  std::size_t count = 0;
  std::size_t shares = 0;
  ReportLevel level = ReportLevel::ALL;
  std::vector<std::string> parts;  // one per share, in the chunk's order
  std::vector<MigrateRecordsChunkCounts> counts;  // one per share where counted, none otherwise
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_made;
  std::size_t made = 0;        // under mutex
  std::exception_ptr failure;  // a share's failure, under mutex

  // Makes shares until none is left to take.
  void make() {
    for (std::size_t i; (i = next.fetch_add(1)) < shares;) {
      std::exception_ptr failed;
      try {
        append_rows(parts[i], records + i * kRowsPerShare, records + std::min(count, (i + 1) * kRowsPerShare), level,
                    counts.empty() ? nullptr : &counts[i]);
      } catch (...) {
        failed = std::current_exception();
      }
      const std::lock_guard lock(mutex);
      if (failed && !failure) failure = failed;
      if (++made == shares) all_made.notify_all();
    }
  }
};

}  // namespace

// Each helper takes the next offer and makes shares of it; an offer whose
// shares are all taken by then costs it nothing.
struct ReportRowHelpers::Impl {
  std::mutex mutex;
  std::condition_variable offered;
  std::deque<std::shared_ptr<RowShares>> offers;  // under mutex
  bool closing = false;                           // under mutex
  bool started = false;                           // under mutex
  std::vector<std::thread> threads;               // under mutex

  // Up to `wanted` helpers sent to make shares of `rows`, the threads
  // started at the first offer.
  void offer(const std::shared_ptr<RowShares>& rows, std::size_t wanted) {
    std::unique_lock lock(mutex);
    if (!started) {
      started = true;
      for (std::size_t i = 0; i < kHelpers; ++i) {
        try {
          threads.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
          break;  // no more threads to be had: those there are serve
        }
      }
    }
    wanted = std::min(wanted, threads.size());
    for (std::size_t i = 0; i < wanted; ++i) offers.push_back(rows);
    lock.unlock();
    if (wanted == threads.size()) {
      offered.notify_all();
    } else {
      for (std::size_t i = 0; i < wanted; ++i) offered.notify_one();
    }
  }

  void serve() {
    for (;;) {
      std::shared_ptr<RowShares> rows;
      {
        std::unique_lock lock(mutex);
        offered.wait(lock, [&] { return closing || !offers.empty(); });
        if (offers.empty()) return;
        rows = std::move(offers.front());
        offers.pop_front();
      }
      rows->make();
    }
  }

  ~Impl() {
    std::vector<std::thread> joined;
    {
      const std::lock_guard lock(mutex);
      closing = true;
      joined.swap(threads);
    }
    offered.notify_all();
    for (auto& t : joined) t.join();
  }
};

ReportRowHelpers::ReportRowHelpers() : impl_(std::make_unique<Impl>()) {}
ReportRowHelpers::~ReportRowHelpers() = default;

std::string MigrateRecordsReport::reserve_chunk_rows(const std::vector<RecordPtr>& source_records,
                                                     StepExecution& step, ReportRowHelpers* helpers,
                                                     MigrateRecordsChunkCounts* counts) {
  const auto file = path();
  if (!file) throw ValueError("The report has no file: its step is not part of a run with a run folder.");
  AppendedFile out(*file);
  std::string buffer;
  if (out.needs_header()) csv::append_row(buffer, report_file_columns());
  auto rows = std::make_shared<RowShares>();
  rows->records = source_records.data();
  rows->count = source_records.size();
  rows->shares = (rows->count + kRowsPerShare - 1) / kRowsPerShare;
  rows->level = report_level_of(step);
  rows->parts.resize(rows->shares);
  if (counts != nullptr) rows->counts.resize(rows->shares);
  const std::size_t wanted = std::min(kHelpers, rows->shares > 0 ? rows->shares - 1 : 0);
  // Without the run's helpers, the call's own, joined before it returns.
  std::optional<ReportRowHelpers> own;
  if (helpers == nullptr && wanted > 0) helpers = &own.emplace();
  if (wanted > 0) helpers->impl().offer(rows, wanted);
  rows->make();
  {
    std::unique_lock lock(rows->mutex);
    rows->all_made.wait(lock, [&] { return rows->made == rows->shares; });
    if (rows->failure) std::rethrow_exception(rows->failure);
  }
  std::size_t size = buffer.size();
  for (const auto& part : rows->parts) size += part.size();
  buffer.reserve(size);
  for (const auto& part : rows->parts) buffer += part;
  out.reserve(buffer.size());
  if (counts != nullptr) {
    *counts = {};
    for (const auto& share : rows->counts) counts->add(share);
  }
  return buffer;
}

void MigrateRecordsReport::append_reserved_rows(std::string_view rows) {
  const auto file = path();
  if (!file) throw ValueError("The report has no file: its step is not part of a run with a run folder.");
  AppendedFile out(*file);
  if (!rows.empty()) out.append(rows);
  sync_now_and_then(out.fd(), *file);
}

void MigrateRecordsReport::sync_now_and_then(int fd, const std::string& file) {
  const auto now = std::chrono::steady_clock::now();
  if (!last_sync_ || now - *last_sync_ >= kSyncInterval) {
    if (::fdatasync(fd) != 0) throw_os_error("Could not sync the report file", file);
    last_sync_ = now;
  }
}

void MigrateRecordsReport::sync_report_file() {
  const auto file = path();
  if (!file) return;
  const Descriptor fd(::open(file->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return;
    throw_os_error("Could not open the report file", *file);
  }
  if (::fdatasync(fd.get()) != 0) throw_os_error("Could not sync the report file", *file);
  last_sync_ = std::chrono::steady_clock::now();
}

void MigrateRecordsReport::load_report_from_csv(std::int64_t limit) {
  const auto file = path();
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    if (created + updated + errors + skipped == 0) {
      record_reports.emplace();
      return;
    }
    throw FileNotFound("Migrate Report CSV file not found: " + file.value_or("None"));
  }
  std::vector<MigrateRecordsRecordReport> rows;
  std::int64_t skipped_rows = 0;
  std::int64_t number = 1;
  std::vector<std::pair<std::string, std::string>> line;
  // Rows beyond the limit are not read at all.
  auto take = [&](const std::vector<std::string>& header, std::vector<std::string>& fields) {
    line.clear();
    for (std::size_t i = 0; i < fields.size() && i < header.size(); ++i) line.emplace_back(header[i], std::move(fields[i]));
    try {
      rows.push_back(MigrateRecordsRecordReport::create_record_report(line, &logger.get()));
    } catch (const ValueError& e) {
      logger.warning("Skipping invalid record report row " + std::to_string(number) + ": " + e.what());
      ++skipped_rows;
    }
    return ++number <= limit;
  };
  if (limit >= 1) for_each_report_row(*file, take);
  record_reports = std::move(rows);
  if (skipped_rows > 0) {
    logger.warning("Skipped " + std::to_string(skipped_rows) + " invalid rows when loading report from " + *file);
    invalid_records = skipped_rows;
  }
}

const model::SchemaBase& MigrateRecordsReport::model_schema() {
  using R = MigrateRecordsReport;
  auto text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
  static const auto& schema = model::Schema<R>::define("MigrateRecordsReport")
                                  .field("created", &R::created)
                                  .field("updated", &R::updated)
                                  .field("errors", &R::errors)
                                  .field("skipped", &R::skipped)
                                  .field("warnings", &R::warnings)
                                  .field("attachments_created", &R::attachments_created)
                                  .field("attachments_skipped", &R::attachments_skipped)
                                  .field("attachments_errors", &R::attachments_errors)
                                  .field("record_reports", &R::record_reports)
                                  .field("invalid_records", &R::invalid_records)
                                  .field("source_connection_name", &R::source_connection_name)
                                  .field("target_connection_name", &R::target_connection_name)
                                  .field("source_table_name", &R::source_table_name)
                                  .field("target_table_name", &R::target_table_name)
                                  .field("attachments_enabled", &R::attachments_enabled)
                                  .computed("filename", [text](const R& r) { return text(r.filename()); })
                                  .computed("path", [text](const R& r) { return text(r.path()); });
  return schema;
}

}  // namespace vx::projects
