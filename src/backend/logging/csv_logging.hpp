#pragma once
// The CSV log: the application log "log.csv" and every run's
// "execution.log".
//
// A log file is UTF-8 with a byte-order mark, a header row (timestamp,
// log_level, message, thread_name) and one CSV row per message, rows ended
// by "\r\n". Every message but a call stack is also mirrored on standard
// error. Each row goes to the file in one write(2) on a descriptor opened
// with O_APPEND, so the server and the execution workers can append to the
// same log.csv without tearing each other's rows.
//
// Writing a row never fails its caller: a row the file system refuses (a
// full disk, a removed folder) is dropped and counted, and the first row
// written after that is preceded by one warning that says how many were
// lost and why. Every log call of the program can therefore stand in an
// error handler, a destructor or a thread of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/local_time.hpp"

namespace vx {

enum class LogLevel : int { DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4, CRITICAL = 5 };

[[nodiscard]] const char* log_level_name(LogLevel level) noexcept;
// Exact, case-sensitive name; nullopt for anything else.
[[nodiscard]] std::optional<LogLevel> log_level_from_name(std::string_view name) noexcept;

inline constexpr const char* TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S.%f";

// "YYYY-MM-DD HH:MM:SS.mmm" (TIMESTAMP_FORMAT cut to milliseconds).
[[nodiscard]] std::string format_log_timestamp(LocalTime t);
// TIMESTAMP_FORMAT with one to six fraction digits; nullopt otherwise.
[[nodiscard]] std::optional<LocalTime> parse_log_timestamp(std::string_view text);

// One row read back; a field the row lacks is nullopt.
struct LogRow {
  std::optional<std::string> timestamp;
  std::optional<std::string> log_level;
  std::optional<std::string> message;
  std::optional<std::string> thread_name;
  friend bool operator==(const LogRow&, const LogRow&) = default;
};

class Logging {
 public:
  static constexpr std::size_t DEFAULT_MAX_LOG_CHARS = 20000;
  static const std::vector<std::string>& columns();

  // Validates the file (creating it with its header when missing). Holds no
  // file afterwards.
  explicit Logging(std::string log_file, LogLevel log_level = LogLevel::INFO,
                   std::optional<double> clear_after_hours = std::nullopt,
                   std::size_t max_log_chars = DEFAULT_MAX_LOG_CHARS, double flush_interval_seconds = 0.0);
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  // A log that writes nowhere, console included: it keeps every line in
  // memory until taken, so work done ahead of its turn can have its lines
  // written later, in order, into the real log. `log_level` is only what
  // log_level() reports; lines below it are kept too (the real log decides).
  [[nodiscard]] static std::unique_ptr<Logging> holding(LogLevel log_level);
  struct HeldLine {
    std::string message;
    LogLevel level = LogLevel::INFO;
    std::string thread_name;
    bool no_repeat = false;
  };
  // The lines kept since the last call, oldest first (none for a log that
  // is not holding).
  [[nodiscard]] std::vector<HeldLine> take_held();

  // Console line always (a call stack excepted); file row unless below the
  // level or a suppressed repeat. An empty thread name writes an empty field.
  void log(std::string_view message, LogLevel level = LogLevel::INFO, std::string_view thread_name = {},
           bool no_repeat = false);
  void debug(std::string_view message, std::string_view thread_name = {}, bool no_repeat = false);
  void info(std::string_view message, std::string_view thread_name = {}, bool no_repeat = false);
  void warning(std::string_view message, std::string_view thread_name = {}, bool no_repeat = false);
  void error(std::string_view message, std::string_view thread_name = {}, bool no_repeat = false);
  void critical(std::string_view message, std::string_view thread_name = {}, bool no_repeat = false);

  // Rows at `log_level` or above (and of `thread_name` when given), the last
  // `limit` of them (nullopt: all), oldest first.
  [[nodiscard]] std::vector<LogRow> rows(LogLevel log_level, const std::optional<std::string>& thread_name = std::nullopt,
                                         std::optional<std::size_t> limit = 1000) const;

  void validate();
  void write_header();
  void malformed_detected();
  void clear_old_entries();
  void flush();

  // Scopes: the outermost enter validates, applies retention and holds the
  // file open (its failures reach the caller); rows are then buffered and
  // flushed by the interval rule; the outermost leave flushes and closes.
  // Flushing and leaving never fail: rows the file refuses are dropped.
  void enter();
  void leave();
  class Scope {
   public:
    explicit Scope(Logging& log) : log_(&log) { log_->enter(); }
    ~Scope() {
      if (!log_) return;
      try {
        log_->leave();
      } catch (...) {  // out of memory: nothing more can be done here
      }
    }
    Scope(Scope&& o) noexcept : log_(o.log_) { o.log_ = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;

   private:
    Logging* log_;
  };
  [[nodiscard]] Scope scope() { return Scope(*this); }

  [[nodiscard]] const std::string& log_file_path() const noexcept { return log_file_path_; }
  [[nodiscard]] LogLevel log_level() const noexcept { return log_level_; }
  [[nodiscard]] const std::string& malformed_log_file_path() const noexcept { return malformed_log_file_path_; }
  [[nodiscard]] std::optional<std::string> latest_entry() const;
  [[nodiscard]] std::optional<LocalTime> last_cleared() const;
  [[nodiscard]] int context_depth() const;

 private:
  struct HoldingTag {};
  Logging(HoldingTag, LogLevel log_level);

  void write_row_locked(const std::string& row);
  void maybe_flush_locked();
  void flush_locked();
  // Appends `rows` (`count` of them) with the pending notice of dropped
  // rows in front; counts them as dropped when the file refuses them.
  void append_rows_locked(int fd, const std::string& rows, std::size_t count);

  std::string log_file_path_;
  LogLevel log_level_;
  std::optional<double> clear_after_hours_;
  std::size_t max_log_chars_;
  double flush_interval_seconds_;
  std::string malformed_log_name_ = "malformed_log";
  std::string malformed_log_file_path_;

  mutable std::recursive_mutex mutex_;
  int fd_ = -1;            // held file within a scope
  std::string buffer_;     // rows waiting for the next flush
  std::size_t buffered_rows_ = 0;
  std::size_t dropped_rows_ = 0;  // refused by the file system since the last row written
  std::string drop_cause_;        // why the first of them was refused
  int context_depth_ = 0;
  double last_flush_time_ = 0.0;  // seconds since the epoch
  std::optional<LocalTime> last_cleared_;
  std::optional<std::string> latest_entry_;
  std::unique_ptr<std::vector<HeldLine>> held_;  // set: a holding log
};

// The process's application log: "log.csv" in the settings' log folder,
// level DEBUG, retention 48 hours and a 10 s flush interval (which act only
// inside scopes; the application log is written row by row). Created on
// first use.
class ApplicationLog {
 public:
  [[nodiscard]] Logging& get() const;
  void log(std::string_view message, LogLevel level = LogLevel::INFO, std::string_view thread_name = {},
           bool no_repeat = false) const {
    get().log(message, level, thread_name, no_repeat);
  }
  void debug(std::string_view m, std::string_view t = {}, bool r = false) const { get().debug(m, t, r); }
  void info(std::string_view m, std::string_view t = {}, bool r = false) const { get().info(m, t, r); }
  void warning(std::string_view m, std::string_view t = {}, bool r = false) const { get().warning(m, t, r); }
  void error(std::string_view m, std::string_view t = {}, bool r = false) const { get().error(m, t, r); }
  void critical(std::string_view m, std::string_view t = {}, bool r = false) const { get().critical(m, t, r); }
};

inline constexpr ApplicationLog logger{};

}  // namespace vx
