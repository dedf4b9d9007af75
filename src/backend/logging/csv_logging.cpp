/*
 * Appends log messages as CSV rows to a file, mirrors them on standard error, and validates,
 * expires and reads back those rows. log() shortens a message and hands the row to
 * write_row_locked, which buffers it while enter() holds a descriptor, or else opens and closes
 * the file for that one row. Both routes end in append_rows_locked, which counts refused rows and
 * reports them ahead of the next accepted ones. One recursive mutex guards the shared state,
 * because validate, write_header, malformed_detected and log call one another while holding it. A
 * holding log stores its lines for take_held and touches no file.
 */
#include "backend/logging/csv_logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>

#include "backend/core/csv_reader.hpp"
#include "backend/core/csv_writer.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/logging/application_log_file.hpp"
#include "backend/logging/stack_trace.hpp"
#include "settings/settings.hpp"

namespace vx {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::int64_t kMicrosPerSecond = 1000000;

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads errno itself, so it must directly follow the failed call, or errno must be set first as
// write_all does.
[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw OSError(what + " '" + path + "': " + std::strerror(errno));
}

// Appends `data` in as few writes as the kernel allows. Returns 0, or the
// error that stopped it; a part already written is then taken back when
// nothing was appended behind it, so a refused row leaves no torn line for
// the next row to run into (a torn quoted field would swallow the rows
// after it).
int append_whole(int fd, std::string_view data) {
  std::size_t written = 0;
  // start is where our first byte landed and end is just behind our latest part; both are -1 until
  // a write has succeeded and its position is known.
  off_t start = -1;
  off_t end = -1;
  bool contiguous = true;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, and returning 0 from here would mean success, so EIO
      // stands in. The value is saved before fstat and ftruncate can overwrite errno.
      const int err = n < 0 ? errno : EIO;
      struct stat st {};
      // A size other than end means somebody appended behind us, and cutting would delete their
      // row too. For example, a part written at 100 to 140 is cut back to 100 only while the file
      // is still 140 bytes long.
      if (written > 0 && contiguous && ::fstat(fd, &st) == 0 && st.st_size == end) (void)::ftruncate(fd, start);
      return err;
    }
    // With O_APPEND each write lands at the end of the file: another
    // process may have appended between two parts of ours.
    const off_t now = ::lseek(fd, 0, SEEK_CUR);
    // A target without offsets, such as a pipe, rules out the cut but not the writing.
    if (now < 0) {
      contiguous = false;
    } else if (start < 0) {
      // The offset now stands behind the part just written: 40 bytes that leave it at 140 began at
      // 100.
      start = now - n;
    } else if (now - n != end) {
      // Foreign bytes lie between two of our parts, so a cut back to start would take them along.
      // The flag is never set to true again.
      contiguous = false;
    }
    end = now;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// The throwing form, for the header, whose failure must reach the caller; rows go through
// append_rows_locked, which counts failures instead.
void write_all(int fd, std::string_view data, const std::string& path) {
  if (const int err = append_whole(fd, data); err != 0) {
    errno = err;
    throw_errno("Could not write log file", path);
  }
}

// Console lines of every log of the process go through one lock, so a line
// is never split by another thread's.
std::mutex& console_mutex() {
  // Built on first use, so a line logged while other static objects are still being constructed
  // finds it ready.
  static std::mutex m;
  return m;
}

void console_line(LogLevel level, std::string_view message) {
  const LocalTime now = LocalTime::now();
  const std::string stamp = format_log_timestamp(now).substr(11);  // HH:MM:SS.mmm
  // The line is put together before the lock is taken, so other threads wait only for the writing.
  std::string line;
  line.reserve(stamp.size() + message.size() + 16);
  line += stamp;
  line += " | ";
  line += log_level_name(level);
  line += ": ";
  line += message;
  line += '\n';
  std::lock_guard lock(console_mutex());
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed console never stops the program
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// First `max_chars` code points and "..." when longer.
std::string shorten(std::string_view message, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // on the start of a character. With max_chars 2, "aéb" becomes "aé...", while "aé" stays whole
    // because no third character begins. The dots come on top of max_chars.
    if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) continue;
    if (count == max_chars) return std::string(message.substr(0, i)) + "...";
    ++count;
  }
  return std::string(message);
}

// Every CR, LF, U+2028 and U+2029 becomes the two characters "\n", so each
// row stays on one line.
std::string replace_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') {
      // A CR LF pair yields the mark twice. Nothing turns it back: rows() returns the two
      // characters as they stand in the file.
      out += "\\n";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += "\\n";
      // U+2028 and U+2029 take three bytes in UTF-8 (E2 80 A8 and E2 80 A9); two are skipped here
      // and the loop's own step passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Opens `path` for reading past a leading byte-order mark.
std::ifstream open_past_bom(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("Could not read log file '" + path + "': " + std::strerror(errno));
  char head[3] = {};
  in.read(head, 3);
  if (in.gcount() != 3 || std::string_view(head, 3) != kBom) {
    // A file shorter than three bytes leaves the fail bit set, with which seekg does nothing, so
    // the state is cleared before going back to the first byte.
    in.clear();
    in.seekg(0);
  }
  return in;
}

}  // namespace

// --- levels and times ---------------------------------------------------------

const char* log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  // Reached only by a value cast from outside the enumerators.
  return "INFO";
}

std::optional<LogLevel> log_level_from_name(std::string_view name) noexcept {
  for (const LogLevel l : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR, LogLevel::CRITICAL}) {
    if (name == log_level_name(l)) return l;
  }
  return std::nullopt;
}

std::string format_log_timestamp(LocalTime t) {
  const CivilFields f = t.fields();
  char buf[64];
  // Cutting keeps the fraction at three digits: 999600 microseconds give 999, where rounding would
  // give 1000.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u.%03u", static_cast<long long>(f.year), f.month,
                f.day, f.hour, f.minute, f.second, f.microsecond / 1000);  // cut, not rounded
  return buf;
}

std::optional<LocalTime> parse_log_timestamp(std::string_view s) {
  // Reads exactly n decimal digits at pos; signs, blanks and a text that ends too early are
  // refused.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // Twenty fixed characters and at least one fraction digit make 21. The length is tested first,
  // so the separators up to s[19] can be indexed.
  if (s.size() < 21 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != ' ' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec) || s[19] != '.') {
    return std::nullopt;
  }
  const std::size_t frac_len = s.size() - 20;
  int frac = 0;
  if (frac_len < 1 || frac_len > 6 || !digits(20, frac_len, frac)) return std::nullopt;
  // Scales the fraction to microseconds: "5" becomes 500000 and "123" becomes 123000.
  for (std::size_t i = frac_len; i < 6; ++i) frac *= 10;
  // Two digits can still spell hour 24 or second 60, so the ranges are checked before the fields
  // are turned into a time.
  if (!is_valid_date(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  return LocalTime::from_fields(CivilFields{y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                                            static_cast<unsigned>(h), static_cast<unsigned>(mi),
                                            static_cast<unsigned>(sec), static_cast<std::uint32_t>(frac)});
}

// --- Logging --------------------------------------------------------------------

const std::vector<std::string>& Logging::columns() {
  // log() fills its rows by position in this order, and validate() compares a file's header with
  // it exactly. A change here makes existing log files count as malformed.
  static const std::vector<std::string> cols = {"timestamp", "log_level", "message", "thread_name"};
  return cols;
}

// Touches the disk: validate() may create the file or move a malformed one aside, and its
// exceptions leave the constructor. It runs last because it may already log through this object.
Logging::Logging(std::string log_file, LogLevel log_level, std::optional<double> clear_after_hours,
                 std::size_t max_log_chars, double flush_interval_seconds)
    : log_file_path_(std::move(log_file)),
      log_level_(log_level),
      clear_after_hours_(clear_after_hours),
      max_log_chars_(max_log_chars),
      flush_interval_seconds_(flush_interval_seconds),
      last_flush_time_(epoch_seconds()) {
  malformed_log_file_path_ = (fs::path(log_file_path_).parent_path() / (malformed_log_name_ + ".csv")).string();
  validate();
}

Logging::Logging(HoldingTag, LogLevel log_level)
    : log_level_(log_level),
      max_log_chars_(DEFAULT_MAX_LOG_CHARS),
      flush_interval_seconds_(0.0),
      last_flush_time_(epoch_seconds()),
      held_(std::make_unique<std::vector<HeldLine>>()) {}

std::unique_ptr<Logging> Logging::holding(LogLevel log_level) {
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Logging>(new Logging(HoldingTag{}, log_level));
}

std::vector<Logging::HeldLine> Logging::take_held() {
  std::lock_guard lock(mutex_);
  if (!held_) return {};
  std::vector<HeldLine> out;
  // Only the contents are swapped out; held_ itself stays set, so the log goes on holding.
  out.swap(*held_);
  return out;
}

Logging::~Logging() {
  std::lock_guard lock(mutex_);
  // A descriptor is still open here only when the log is destroyed inside a scope; its buffered
  // rows are then written first.
  if (fd_ < 0) return;
  try {
    flush_locked();
  } catch (...) {  // out of memory for the notice: nothing more can be done at exit
  }
  ::close(fd_);
  fd_ = -1;
}

void Logging::log(std::string_view message, LogLevel level, std::string_view thread_name, bool no_repeat) {
  // held_ is set at construction and never reset, so testing it needs no lock; adding to the
  // vector does.
  if (held_) {
    std::lock_guard lock(mutex_);
    held_->push_back(HeldLine{std::string(message), level, std::string(thread_name), no_repeat});
    return;
  }
  const std::string shortened = shorten(message, max_log_chars_);
  // A call stack is for whoever reads the log file after a failure; on the
  // console, where a person watches the program run, its frames would bury
  // the error line above them, and most stacks follow an ordinary refusal.
  if (!is_stack_trace(shortened)) console_line(level, shortened);
  // The level filters the file only; the console has had its line by now.
  if (static_cast<int>(level) < static_cast<int>(log_level_)) return;
  std::lock_guard lock(mutex_);
  // Compares the shortened text alone, not level or thread name, so two long messages that differ
  // only behind the cut count as a repeat. Messages below the level never become the latest entry.
  if (no_repeat && latest_entry_ == shortened) return;
  latest_entry_ = shortened;
  const std::string row = csv::format_row({format_log_timestamp(LocalTime::now()), log_level_name(level),
                                           replace_line_breaks(shortened), std::string(thread_name)});
  write_row_locked(row);
}

void Logging::debug(std::string_view m, std::string_view t, bool r) { log(m, LogLevel::DEBUG, t, r); }
void Logging::info(std::string_view m, std::string_view t, bool r) { log(m, LogLevel::INFO, t, r); }
void Logging::warning(std::string_view m, std::string_view t, bool r) { log(m, LogLevel::WARNING, t, r); }
void Logging::error(std::string_view m, std::string_view t, bool r) { log(m, LogLevel::ERROR, t, r); }
void Logging::critical(std::string_view m, std::string_view t, bool r) { log(m, LogLevel::CRITICAL, t, r); }

void Logging::write_row_locked(const std::string& row) {
  if (fd_ >= 0) {
    buffer_ += row;
    ++buffered_rows_;
    maybe_flush_locked();
    return;
  }
  // Opening by path for each row means the row goes to whatever file stands there now, even after
  // another process has replaced it.
  const int fd = ::open(log_file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (dropped_rows_++ == 0) drop_cause_ = std::strerror(errno);
    return;
  }
  append_rows_locked(fd, row, 1);
  ::close(fd);
}

void Logging::append_rows_locked(int fd, const std::string& rows, std::size_t count) {
  std::string notice;
  std::string text;
  if (dropped_rows_ > 0) {
    notice = std::to_string(dropped_rows_) + (dropped_rows_ == 1 ? " log line was" : " log lines were") +
             " dropped because the log file could not be written: " + drop_cause_;
    text = csv::format_row({format_log_timestamp(LocalTime::now()), log_level_name(LogLevel::WARNING),
                            replace_line_breaks(notice), std::string()});
    // Notice and rows go out in a single append, so they are accepted or refused together.
    text += rows;
  }
  if (const int err = append_whole(fd, notice.empty() ? std::string_view(rows) : std::string_view(text)); err != 0) {
    // An earlier cause is kept. The notice row is not counted: with 3 rows lost and a batch of 2
    // refused, the next notice says 5.
    if (dropped_rows_ == 0) drop_cause_ = std::strerror(err);
    dropped_rows_ += count;
    return;
  }
  if (notice.empty()) return;
  // The count is reset only now that the notice is in the file; before that a failure would have
  // lost it.
  dropped_rows_ = 0;
  drop_cause_.clear();
  // Goes straight to the console, since log() would append the notice as a second row.
  console_line(LogLevel::WARNING, notice);
}

void Logging::flush_locked() {
  if (fd_ < 0 || buffer_.empty()) return;
  // The whole buffer (whole rows only) goes out in one append.
  const std::string pending = std::move(buffer_);
  const std::size_t count = buffered_rows_;
  // A moved-from string has no specified content, so it is cleared explicitly. Buffer and count
  // are emptied before the append: refused rows are counted as dropped and not tried again, so a
  // full disk cannot make the buffer grow.
  buffer_.clear();
  buffered_rows_ = 0;
  append_rows_locked(fd_, pending, count);
}

void Logging::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void Logging::maybe_flush_locked() {
  if (flush_interval_seconds_ <= 0) {
    flush_locked();
    return;
  }
  const double now = epoch_seconds();
  // No timer runs: the interval is checked only when a row arrives, so a quiet log keeps its rows
  // until the next row, flush() or the end of the scope.
  if (now - last_flush_time_ >= flush_interval_seconds_) {
    flush_locked();
    last_flush_time_ = now;
  }
}

void Logging::write_header() {
  std::lock_guard lock(mutex_);
  if (held_) return;  // no file
  const fs::path path(log_file_path_);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // O_TRUNC discards what the file held, so malformed_detected renames the old file before calling
  // this.
  const int fd = ::open(log_file_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("Could not create log file", log_file_path_);
  try {
    write_all(fd, std::string(kBom) + csv::format_row(columns()), log_file_path_);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  // A new file counts as cleared, which spares it the retention pass for the next hour.
  last_cleared_ = LocalTime::now();
}

void Logging::validate() {
  std::lock_guard lock(mutex_);
  if (held_) return;  // no file
  std::error_code ec;
  if (!fs::exists(log_file_path_, ec)) {
    write_header();
    return;
  }
  std::vector<std::string> header;
  {
    std::ifstream in = open_past_bom(log_file_path_);
    csv::Reader reader(in);
    // A file without a single record, such as a lone byte-order mark, gets a header instead of
    // being set aside.
    if (!reader.next(header)) {
      in.close();
      write_header();
      return;
    }
  }
  if (header != columns()) malformed_detected();
}

void Logging::malformed_detected() {
  std::lock_guard lock(mutex_);
  const fs::path folder = fs::path(log_file_path_).parent_path();
  fs::path target = malformed_log_file_path_;
  // rename would replace an existing target, so a free name is sought: malformed_log.csv, then
  // malformed_log_1.csv and so on. symlink_status makes a dangling link count as taken.
  for (int i = 1; fs::exists(fs::symlink_status(target)); ++i) {
    target = folder / (malformed_log_name_ + "_" + std::to_string(i) + ".csv");
  }
  fs::rename(log_file_path_, target);
  // The header has to be in place before error() appends its row behind it.
  write_header();
  error("Malformed log file detected. The malformed log file has been saved to " + target.string() +
        ", and a new log file has been created.");
}

void Logging::clear_old_entries() {
  std::lock_guard lock(mutex_);
  if (held_) return;  // no file
  if (!clear_after_hours_) return;
  const LocalTime now = LocalTime::now();
  // At most one rewrite an hour. A pass that finds nothing expired does not set last_cleared_, so
  // the next outermost enter looks again.
  if (last_cleared_ && now.civil_microseconds - last_cleared_->civil_microseconds < 3600 * kMicrosPerSecond) return;
  // For 48 hours this goes back 172,800,000,000 microseconds.
  const LocalTime cutoff{now.civil_microseconds -
                         static_cast<std::int64_t>(*clear_after_hours_ * 3600.0 * static_cast<double>(kMicrosPerSecond))};

  std::vector<std::vector<std::string>> rows;
  std::size_t ts_index = std::string::npos;
  {
    std::ifstream in = open_past_bom(log_file_path_);
    csv::Reader reader(in);
    std::vector<std::string> row;
    if (reader.next(row)) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] == "timestamp") {
          ts_index = i;
          break;
        }
      }
      while (reader.next(row)) {
        if (!row.empty()) rows.push_back(row);  // blank lines are no rows
      }
    }
  }
  std::size_t expired = 0;
  for (const auto& row : rows) {
    // A missing timestamp column leaves ts_index at npos, which fails this test like a row that is
    // too short; either way the whole file is set aside.
    const auto ts = ts_index < row.size() ? parse_log_timestamp(row[ts_index]) : std::nullopt;
    if (!ts) {
      malformed_detected();
      return;
    }
    // Relies on rows standing in time order: the first one newer than the cutoff ends the search,
    // and later ones are not parsed. A row exactly at the cutoff expires.
    if (*ts > cutoff) break;
    ++expired;
  }
  if (expired == 0) return;
  // The kept rows go back unchanged (a short row padded to the header, a
  // long one kept whole), through a temporary file so nothing is lost if the
  // rewrite fails half-way.
  std::string text(kBom);
  csv::append_row(text, columns());
  for (std::size_t i = expired; i < rows.size(); ++i) {
    auto row = rows[i];
    if (row.size() < columns().size()) row.resize(columns().size());
    csv::append_row(text, row);
  }
  json::write_file_atomic(log_file_path_, text);
  last_cleared_ = LocalTime::now();
}

std::vector<LogRow> Logging::rows(LogLevel log_level, const std::optional<std::string>& thread_name,
                                  std::optional<std::size_t> limit) const {
  if (held_) return {};  // no file
  // Reads the file alone, so rows still waiting in buffer_ do not appear until they are flushed.
  std::ifstream in = open_past_bom(log_file_path_);
  csv::Reader reader(in);
  std::vector<std::string> header;
  if (!reader.next(header)) return {};
  auto index_of = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return i;
    }
    return std::string::npos;
  };
  const std::size_t i_ts = index_of("timestamp");
  const std::size_t i_level = index_of("log_level");
  const std::size_t i_message = index_of("message");
  const std::size_t i_thread = index_of("thread_name");
  // Columns are found by name, so their order is free. Without a timestamp or message column those
  // fields are nullopt, but level and thread are needed for filtering.
  if (i_level == std::string::npos || i_thread == std::string::npos) return {};

  std::deque<LogRow> kept;
  std::vector<std::string> row;
  while (reader.next(row)) {
    if (row.empty()) continue;
    auto field = [&](std::size_t i) -> std::optional<std::string> {
      if (i == std::string::npos || i >= row.size()) return std::nullopt;
      return row[i];
    };
    std::string level_name = field(i_level).value_or("");
    if (level_name.empty()) level_name = "INFO";
    const auto level = log_level_from_name(level_name);
    // Checked before the filters, so one unknown name fails the whole read even if its row would
    // not have been returned.
    if (!level) throw ValueError("Unknown log level '" + level_name + "' in " + log_file_path_);
    if (static_cast<int>(*level) < static_cast<int>(log_level)) continue;
    const auto thread = field(i_thread);
    // A row that lacks the field is nullopt and so matches no requested name, not even an empty
    // one.
    if (thread_name && thread != thread_name) continue;
    // With limit 0 the reading still goes to the end, so unknown level names are reported all the
    // same.
    if (limit && *limit == 0) continue;
    kept.push_back(LogRow{field(i_ts), level_name, field(i_message), thread});
    // Keeps a sliding window: with limit 2, rows a, b, c leave b and c. Memory stays bounded
    // however long the file is.
    if (limit && kept.size() > *limit) kept.pop_front();
  }
  return {kept.begin(), kept.end()};
}

void Logging::enter() {
  std::lock_guard lock(mutex_);
  if (held_) return;  // no file
  if (context_depth_ > 0) {
    ++context_depth_;
    // The inner scope begins with the outer one's rows already handed to the file.
    flush_locked();
    return;
  }
  // Both steps may put another file at this path, so they precede the open; a descriptor taken
  // earlier would keep writing to the old one.
  validate();
  clear_old_entries();
  const int fd = ::open(log_file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("Could not open log file", log_file_path_);
  fd_ = fd;
  last_flush_time_ = epoch_seconds();
  // Set last: if a step above throws, the depth stays 0 and no leave() is owed.
  context_depth_ = 1;
}

void Logging::leave() {
  std::lock_guard lock(mutex_);
  // Covers a leave() without its enter() and a holding log, whose enter() does not count.
  if (context_depth_ == 0) return;
  if (--context_depth_ > 0) return;
  flush_locked();
  ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> Logging::latest_entry() const {
  std::lock_guard lock(mutex_);
  return latest_entry_;
}

std::optional<LocalTime> Logging::last_cleared() const {
  std::lock_guard lock(mutex_);
  return last_cleared_;
}

int Logging::context_depth() const {
  std::lock_guard lock(mutex_);
  return context_depth_;
}

namespace {

std::optional<std::string>& application_log_file() {
  static std::optional<std::string> file;
  return file;
}

}  // namespace

// Has an effect only before the first ApplicationLog::get(), which reads the name once.
void use_application_log_file(std::string log_file) { application_log_file() = std::move(log_file); }

Logging& ApplicationLog::get() const {
  // Initialised once even when threads race for it; if the constructor throws, the next call tries
  // again.
  static Logging instance(application_log_file() ? *application_log_file() : settings().log_file(), LogLevel::DEBUG,
                          48.0, Logging::DEFAULT_MAX_LOG_CHARS, 10.0);
  return instance;
}

}  // namespace vx
