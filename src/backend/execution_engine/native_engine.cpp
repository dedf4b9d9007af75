#include "backend/execution_engine/native_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/secret_variables.hpp"
#include "backend/core/step_status.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/logging/console_relay.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/report_rows.hpp"
#include "backend/util/spawn.hpp"
#include "backend/util/execution_file.hpp"
#include "backend/util/utils.hpp"

extern char** environ;

namespace vx::execution_engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// --- settings -------------------------------------------------------------------------

struct EngineSettings {
  std::mutex mutex;
  std::optional<fs::path> executable;
  std::optional<std::chrono::milliseconds> grace;
  std::optional<std::chrono::milliseconds> termination;
};

EngineSettings& engine_settings() {
  static EngineSettings s;
  return s;
}

std::chrono::milliseconds grace_from_environment() {
  const char* text = std::getenv("VX_CANCEL_GRACE_SECONDS");
  if (text == nullptr || *text == '\0') return 30s;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds >= 0) || seconds > 86400.0) {
    logger.warning(std::string("Ignoring VX_CANCEL_GRACE_SECONDS='") + text + "': not a number of seconds");
    return 30s;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

fs::path worker_executable() {
  auto& s = engine_settings();
  std::lock_guard lock(s.mutex);
  return s.executable.value_or(fs::path("/proc/self/exe"));
}

std::chrono::milliseconds cancel_grace() {
  auto& s = engine_settings();
  std::lock_guard lock(s.mutex);
  if (!s.grace) s.grace = grace_from_environment();
  return *s.grace;
}

std::chrono::milliseconds termination_timeout() {
  auto& s = engine_settings();
  std::lock_guard lock(s.mutex);
  return s.termination.value_or(5s);
}

// --- the spawner thread -----------------------------------------------------------------

// Exit status as the run records show it: the code, or minus the signal.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

struct SpawnRequest {
  std::vector<std::string> argv;
  std::string run_folder;
  std::promise<pid_t> result;
};

[[noreturn]] void run_worker_child(char* const* argv, int status_fd, int secrets_fd, pid_t parent,
                                   const char* run_folder, int console_out, int console_err) noexcept {
  // A fresh program's dispositions and an empty mask: our threads block the
  // stop signals, which the worker must receive.
  reset_signals_for_exec();
  // Its own process group: a Ctrl-C in the server's terminal reaches the
  // server, which stops the workers itself.
  (void)::setpgid(0, 0);
  // A stop (with its final save) when the server dies without stopping it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0) {
    ::dup2(null_fd, 0);
    ::close(null_fd);
  }
  // The worker writes to the console itself, through a relay of its own
  // that masks its scripts' credentials: not through ours, which knows
  // only the server's, and which ends with the server while a worker may
  // still be saving its run.
  if (console_out != 1) (void)::dup2(console_out, 1);
  if (console_err != 2) (void)::dup2(console_err, 2);
  // The credentials' pipe moves above the numbers given out below, so that
  // none of them replaces it.
  if (secrets_fd >= 0 && secrets_fd <= WORKER_SECRETS_FD) {
    secrets_fd = ::fcntl(secrets_fd, F_DUPFD_CLOEXEC, WORKER_SECRETS_FD + 1);
    if (secrets_fd < 0) {
      const int err = errno;
      (void)!::write(status_fd, &err, sizeof err);
      ::_exit(127);
    }
  }
  if (status_fd != 3) {
    if (::dup3(status_fd, 3, O_CLOEXEC) < 0) ::_exit(127);
    status_fd = 3;
  }
  // The worker holds its run folder from before its program starts until
  // it ends, whatever server started it (see worker_holds_run_folder).
  bool folder_held = false;
  const int folder_fd = ::open(run_folder, O_RDONLY | O_DIRECTORY);
  int folder_errno = errno;
  if (folder_fd >= 0) {
    while (::flock(folder_fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    folder_held = folder_fd == WORKER_FOLDER_FD || ::dup2(folder_fd, WORKER_FOLDER_FD) == WORKER_FOLDER_FD;
    folder_errno = errno;
  }
  unsigned first_closed = folder_held ? WORKER_FOLDER_FD + 1 : WORKER_FOLDER_FD;
  if (secrets_fd >= 0) {
    // The worker takes the held folder as the sign that this engine started
    // it and only then reads the pipe: without the hold it would run
    // without its credentials and leave the pipe open to its scripts.
    if (!folder_held) {
      // Negative: the folder's failure, not the program's.
      const int err = -folder_errno;
      (void)!::write(status_fd, &err, sizeof err);
      ::_exit(127);
    }
    if (::dup2(secrets_fd, WORKER_SECRETS_FD) != WORKER_SECRETS_FD) {
      const int err = errno;
      (void)!::write(status_fd, &err, sizeof err);
      ::_exit(127);
    }
    first_closed = WORKER_SECRETS_FD + 1;
  }
  // Nothing else of the server (its listening socket, database sessions,
  // the locks of run files) stays open in the worker.
  if (::close_range(first_closed, ~0U, 0) != 0) {
    for (int fd = static_cast<int>(first_closed); fd < 1024; ++fd) ::close(fd);
  }
  ::execve(argv[0], argv, environ);
  const int err = errno;
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

// A pipe holding the credentials this process holds out of its environment,
// written whole and its writing end closed: its reading end, or -1 when
// there are none. The worker reads it once at its start.
int secrets_pipe() {
  std::string message = secret_variables_message();
  if (message.empty()) return -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::explicit_bzero(message.data(), message.size());
    throw OSError(std::string("Cannot start a worker: ") + std::strerror(err));
  }
  // A pipe holds 64 KiB unless asked for more; no one reads it before the
  // worker starts, so all of it must fit.
  if (message.size() > 65536) (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(message.size()));
  std::size_t written = 0;
  while (written < message.size()) {
    const ssize_t n = ::write(fds[1], message.data() + written, message.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  const std::size_t size = message.size();
  ::explicit_bzero(message.data(), message.size());
  ::close(fds[1]);
  if (written < size) {
    ::close(fds[0]);
    throw OSError("Cannot start a worker: the credentials of the environment (" + std::to_string(size) +
                  " bytes) do not fit in the pipe that hands them over");
  }
  return fds[0];
}

// Starts one worker for `run_folder`; runs on the spawner thread.
pid_t start_worker(std::vector<std::string>& argv_text, const std::string& run_folder) {
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // vfork returns twice: kept in memory, not in a register the child's
  // calls may reuse before the parent reads it again.
  const volatile int secrets_fd = secrets_pipe();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    if (secrets_fd >= 0) ::close(secrets_fd);
    throw OSError(std::string("Cannot start a worker: ") + std::strerror(err));
  }
  const pid_t parent = ::getpid();
  const int console_out = console_descriptor(1);
  const int console_err = console_descriptor(2);
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const pid_t pid = ::fork();
#else
  // The child only makes system calls before its exec: borrowing our memory
  // makes the start as cheap however large the server is.
  const pid_t pid = ::vfork();
#endif
  if (pid == 0) {
    run_worker_child(argv.data(), pipe_fds[1], secrets_fd, parent, run_folder.c_str(), console_out, console_err);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(pipe_fds[1]);
  if (secrets_fd >= 0) ::close(secrets_fd);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    throw OSError(std::string("Cannot start a worker: ") + std::strerror(fork_errno));
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child_errno < 0) {
      throw OSError("Cannot start a worker: cannot hold its run folder '" + run_folder +
                    "': " + std::strerror(-child_errno));
    }
    throw OSError("Cannot start the worker program '" + argv_text[0] + "': " + std::strerror(child_errno));
  }
  return pid;
}

// One thread forks every worker: a worker's death signal is tied to the
// thread that made it, and this thread lives as long as the process.
class Spawner {
 public:
  pid_t spawn(std::vector<std::string> argv, std::string run_folder) {
    SpawnRequest request{std::move(argv), std::move(run_folder), {}};
    auto result = request.result.get_future();
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        std::thread([this] { serve(); }).detach();
        started_ = true;
      }
      queue_.push_back(&request);
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void serve() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    while (true) {
      SpawnRequest* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      try {
        request->result.set_value(start_worker(request->argv, request->run_folder));
      } catch (...) {
        request->result.set_exception(std::current_exception());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SpawnRequest*> queue_;
  bool started_ = false;
};

Spawner& spawner() {
  // Never destroyed: its thread runs until the process ends.
  static Spawner* s = new Spawner;
  return *s;
}

// --- execution.json rewrites --------------------------------------------------------------

// Seconds since the epoch of a stored time; a time without offset is the
// machine's local time.
double epoch_seconds(const DateTime& t) {
  if (t.offset) {
    const std::int64_t days = days_from_civil(t.date);
    const std::int64_t us = ((days * 86400 + t.hour * 3600 + t.minute * 60 + t.second) * 1000000 + t.microsecond) -
                            t.offset->microseconds;
    return static_cast<double>(us) / 1e6;
  }
  std::tm local{};
  local.tm_year = t.date.year - 1900;
  local.tm_mon = t.date.month - 1;
  local.tm_mday = t.date.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second;
  local.tm_isdst = -1;
  const std::time_t secs = std::mktime(&local);
  return static_cast<double>(secs) + t.microsecond / 1e6;
}

// --- the steps of a run whose worker is gone ----------------------------------------------

// The counters of a Migrate Records report and the row status that feeds
// each; a row's attachment columns feed the counters of the same name.
struct StatusCounter {
  std::string_view status;
  std::string_view counter;
};
constexpr std::array<StatusCounter, 4> kStatusCounters = {
    {{"CREATED", "created"}, {"UPDATED", "updated"}, {"SKIPPED", "skipped"}, {"ERROR", "errors"}}};
constexpr std::array<std::string_view, 3> kAttachmentCounters = {"attachments_created", "attachments_skipped",
                                                                 "attachments_errors"};

struct ReportFileCounts {
  std::array<std::int64_t, kStatusCounters.size()> by_status{};
  std::array<std::int64_t, kAttachmentCounters.size()> attachments{};
};

std::optional<std::size_t> column_of(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  return std::nullopt;
}

// The rows of a report file by status, and their attachment counts. A row
// whose status is none of the four feeds no counter.
ReportFileCounts count_report_file(const fs::path& file) {
  ReportFileCounts counts;
  std::optional<std::size_t> status_column;
  std::array<std::optional<std::size_t>, kAttachmentCounters.size()> attachment_columns;
  bool located = false;
  for_each_report_row(file, [&](const std::vector<std::string>& header, std::vector<std::string>& fields) {
    if (!located) {
      status_column = column_of(header, "status");
      for (std::size_t j = 0; j < kAttachmentCounters.size(); ++j) {
        attachment_columns[j] = column_of(header, kAttachmentCounters[j]);
      }
      located = true;
    }
    if (!status_column || *status_column >= fields.size()) return true;
    const std::string& status = fields[*status_column];
    std::size_t i = 0;
    while (i < kStatusCounters.size() && kStatusCounters[i].status != status) ++i;
    if (i == kStatusCounters.size()) return true;
    ++counts.by_status[i];
    for (std::size_t j = 0; j < kAttachmentCounters.size(); ++j) {
      if (!attachment_columns[j] || *attachment_columns[j] >= fields.size()) continue;
      if (auto n = parse_py_int64(fields[*attachment_columns[j]])) counts.attachments[j] += *n;
    }
    return true;
  });
  return counts;
}

// Whether the report file holds a row for every record of `status` at the
// run's report level (the number the settings store: 1 every row, 2 errors,
// warnings and skipped, 3 errors and warnings, 4 errors). The file keeps
// the rows the level asks for; a counter whose rows it only partly keeps
// can be recounted no lower than it was saved.
bool file_keeps_every(std::int64_t report_level, std::string_view status) {
  if (report_level == 1) return true;
  if (status == "ERROR") return report_level >= 2 && report_level <= 4;
  if (status == "SKIPPED") return report_level == 2;
  return false;
}

std::int64_t report_level_of(const ValueMap& record) {
  const Value* settings = record.find("settings");
  if (settings == nullptr || !settings->is_map()) return 1;
  const Value* level = settings->as_map().find("report_level");
  if (level == nullptr || level->is_none()) return 1;
  return level->is_int() ? level->as_int() : 0;
}

// The counters of a step's report recounted from its file, the record of
// what the run did: the saved counters lag behind it by up to one periodic
// save. Nothing changes without a report or its file.
void recount_report(ValueMap& step, const fs::path& folder, std::int64_t report_level) {
  Value* report = step.find("report");
  if (report == nullptr || !report->is_map()) return;
  ValueMap& r = report->as_map();
  const Value* name = r.find("filename");
  if (name == nullptr || !name->is_string()) return;
  const std::string& file_name = name->as_string();
  // The report's own rule makes a name one file directly in the run folder.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return;
  }
  const fs::path file = folder / file_name;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  const ReportFileCounts counts = count_report_file(file);
  auto put = [&](std::string_view key, std::int64_t counted, bool whole) {
    const Value* saved = r.find(key);
    const std::int64_t before = saved != nullptr && saved->is_int() ? saved->as_int() : 0;
    r.set(Value(std::string(key)), Value(whole ? counted : std::max(before, counted)));
  };
  for (std::size_t i = 0; i < kStatusCounters.size(); ++i) {
    put(kStatusCounters[i].counter, counts.by_status[i], file_keeps_every(report_level, kStatusCounters[i].status));
  }
  for (std::size_t j = 0; j < kAttachmentCounters.size(); ++j) {
    put(kAttachmentCounters[j], counts.attachments[j], report_level == 1);
  }
}

// The run's status is final: no step executes any more, and a step that
// had started and not ended ends with the run, its counters taken from its
// report file. A step whose report cannot be read keeps its saved counters.
void end_open_steps(ValueMap& record, const fs::path& folder, const DateTime& end) {
  Value* steps = record.find("step_executions");
  if (steps == nullptr || !steps->is_list()) return;
  const std::int64_t report_level = report_level_of(record);
  const Value* run_status = record.find("status");
  for (Value& step : steps->as_list().items) {
    if (!step.is_map()) continue;
    ValueMap& s = step.as_map();
    if (s.find("executing") != nullptr) s.set(Value("executing"), Value(false));
    const Value* start = s.find("start_time");
    const bool started = start != nullptr && start->is_string() && !start->as_string().empty();
    // Copied now: a key set below may move the record's values.
    const std::string begun = started ? start->as_string() : std::string();
    const bool open = started && [&] {
      const Value* stop = s.find("end_time");
      return stop == nullptr || stop->is_none();
    }();
    // A step the run never came to was skipped; each step's status is the
    // one the run's end gives it.
    const Value* skipped = s.find("skipped");
    if (!started && (skipped == nullptr || skipped->is_none())) s.set(Value("skipped"), Value(true));
    const Value* flag = s.find("skipped");
    const Value* error = s.find("error_message");
    const Value* progress = s.find("progress");
    StepRecordFacts facts;
    facts.skipped = flag != nullptr && flag->is_bool() && flag->as_bool();
    facts.failed = error != nullptr && error->is_string() && !error->as_string().empty();
    facts.complete = progress != nullptr && ((progress->is_int() && progress->as_int() == 100) ||
                                             (progress->is_float() && progress->as_float() == 100.0));
    facts.started = started;
    if (run_status != nullptr && run_status->is_string()) facts.run_status = run_status->as_string();
    s.set(Value("status"), Value(std::string(step_status(facts))));
    if (!open) continue;
    s.set(Value("end_time"), Value(py_isoformat(end)));
    try {
      s.set(Value("duration_seconds"), Value(epoch_seconds(end) - epoch_seconds(datetime_fromisoformat(begun))));
    } catch (const std::exception& e) {
      logger.warning(std::string("Could not work out the duration of an ended step: ") + e.what());
    }
    try {
      recount_report(s, folder, report_level);
    } catch (const std::exception& e) {
      logger.warning(std::string("Could not recount the report of an ended step: ") + e.what());
    }
  }
}

struct FinalState {
  std::string status;
  std::optional<std::string> error_message;
};

// Under the file's lock: reads `execution.json` of `folder`, asks `choose`
// (given the stored status and record) for the final state, and writes it
// with the end time and duration; its open steps end with it. `before_write`
// sees the record as it will be written and may add to it. Returns the state
// written, or none (no file, or `choose` declined). Errors raise.
using ChooseFinalState = std::function<std::optional<FinalState>(const std::string& status, const ValueMap& record)>;
std::optional<FinalState> rewrite_final_state(const fs::path& folder, const ChooseFinalState& choose,
                                              const std::function<void(const FinalState&, ValueMap&)>& before_write = {}) {
  const fs::path file = folder / "execution.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return execution_json_lock(file, [&]() -> std::optional<FinalState> {
    Value record = json::parse_file(file);
    if (!record.is_map()) throw ValueError("execution.json does not hold an object");
    ValueMap& m = record.as_map();
    const Value* stored = m.find("status");
    const std::string current = stored && stored->is_string() ? stored->as_string() : std::string();
    auto state = choose(current, m);
    if (!state) return std::nullopt;
    m.set(Value("status"), Value(state->status));
    const DateTime end = model::utc_now();
    m.set(Value("end_time"), Value(py_isoformat(end)));
    end_open_steps(m, folder, end);
    if (state->error_message && !state->error_message->empty()) {
      m.set(Value("error_message"), Value(*state->error_message));
    }
    const Value* start = m.find("start_time");
    if (start && start->is_string() && !start->as_string().empty()) {
      const DateTime begun = datetime_fromisoformat(start->as_string());
      m.set(Value("duration_seconds"), Value(epoch_seconds(end) - epoch_seconds(begun)));
    }
    if (before_write) before_write(*state, m);
    json::WriteOptions options;
    options.indent = 2;
    // Written in the room the record keeps when the disk has filled: a run
    // whose worker is gone must not go on looking alive until there is room.
    write_execution_json(file, json::dump(record, options), true);
    return state;
  });
}

std::string how_it_ended(int exit_code) {
  if (exit_code >= 0) return "exit status " + std::to_string(exit_code);
  const char* name = ::sigdescr_np(-exit_code);
  return "signal " + std::to_string(-exit_code) + (name ? std::string(" (") + name + ")" : std::string());
}

std::string left_in_reports(const ValueMap& record, const fs::path& folder);

// A worker ended on its own while its run still looked alive: the run can
// no longer finish, so it is given its final state now.
void reconcile_dead_worker(const std::string& execution_path, int exit_code) {
  try {
    const std::string failure = "The execution worker ended before the run finished (" + how_it_ended(exit_code) + ")";
    // The run's log row goes first: whoever sees the final status finds the
    // log complete. The records its reports hold are counted once the open
    // steps took their counters from their report files.
    auto write_log_row = [&](const FinalState& state, ValueMap& record) {
      try {
        if (state.status == "FAILED") {
          const std::string message = failure + left_in_reports(record, execution_path) + ".";
          record.set(Value("error_message"), Value(message));
          Logging run_log((fs::path(execution_path) / "execution.log").string(), LogLevel::DEBUG);
          run_log.error(message);
        } else {
          Logging run_log((fs::path(execution_path) / "execution.log").string(), LogLevel::DEBUG);
          run_log.info(std::string(CANCELLED_BY_USER));
        }
      } catch (const std::exception& e) {
        logger.warning(std::string("Could not write to the execution log: ") + e.what());
      }
    };
    auto written = rewrite_final_state(
        execution_path,
        [&](const std::string& status, const ValueMap&) -> std::optional<FinalState> {
          if (status == "CANCELLING") return FinalState{"CANCELLED", std::nullopt};
          if (status == "PENDING" || status == "RUNNING") return FinalState{"FAILED", failure + "."};
          return std::nullopt;
        },
        write_log_row);
    if (!written) return;
    logger.warning("Execution worker ended with " + how_it_ended(exit_code) + "; execution " + written->status +
                   ": " + execution_path);
  } catch (const std::exception& e) {
    logger.warning(std::string("Failed to reconcile execution status: ") + e.what());
  }
}

// Whether the run's record says it is over, as loading it shows it: a final
// status, or an active one with its end time (loading reconciles that to a
// final status). A record that cannot be read is not over.
bool record_shows_run_over(const std::string& execution_path) {
  try {
    const fs::path file = fs::path(execution_path) / "execution.json";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    const Value record = execution_json_lock(file, [&] { return json::parse_file(file); });
    if (!record.is_map()) return false;
    const Value* status = record.as_map().find("status");
    const std::string s = status != nullptr && status->is_string() ? status->as_string() : std::string();
    if (s == "COMPLETED" || s == "FAILED" || s == "CANCELLED" || s == "CRASHED") return true;
    const Value* end = record.as_map().find("end_time");
    const bool ended = end != nullptr && !end->is_none();
    return ended && (s == "RUNNING" || s == "CANCELLING");
  } catch (const std::exception& e) {
    logger.debug(std::string("Could not read the state of execution '") + execution_path + "': " + e.what());
    return false;
  }
}

// Whether a worker holds `execution_path`: every worker holds its run folder
// (a shared lock on the folder) from before its program starts until it
// ends, so a worker that outlived the server that started it still counts.
// The kernel drops the hold of a process that dies, however it dies. None
// when the folder cannot be asked (gone, unreadable).
std::optional<bool> worker_holds_run_folder(const std::string& execution_path) {
  const int fd = ::open(execution_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<bool> held;
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) {
    held = false;
  } else if (errno == EWOULDBLOCK) {
    held = true;
  }
  ::close(fd);  // also ends the exclusive hold of the test
  return held;
}

// The records the reports of the run's steps hold, by their counters.
std::int64_t records_in_reports(const ValueMap& record, bool& any_report) {
  any_report = false;
  std::int64_t total = 0;
  const Value* steps = record.find("step_executions");
  if (steps == nullptr || !steps->is_list()) return 0;
  for (const Value& step : steps->as_list().items) {
    if (!step.is_map()) continue;
    const Value* report = step.as_map().find("report");
    if (report == nullptr || !report->is_map()) continue;
    any_report = true;
    for (const auto& counter : kStatusCounters) {
      const Value* n = report->as_map().find(counter.counter);
      if (n != nullptr && n->is_int()) total += n->as_int();
    }
  }
  return total;
}

// The step `step_id` in the project snapshot `node` (found at any depth:
// steps nest in groups and loops), or nullptr.
const ValueMap* find_step(const Value& node, const std::string& step_id) {
  if (node.is_list()) {
    for (const Value& item : node.as_list().items) {
      if (const ValueMap* found = find_step(item, step_id)) return found;
    }
    return nullptr;
  }
  if (!node.is_map()) return nullptr;
  const ValueMap& map = node.as_map();
  const Value* id = map.find("id");
  if (id != nullptr && id->is_string() && id->as_string() == step_id && map.find("type_name") != nullptr) return &map;
  for (const auto& [key, value] : map) {
    (void)key;
    if (const ValueMap* found = find_step(value, step_id)) return found;
  }
  return nullptr;
}

// The chunk size the run's project snapshot sets for the step records with
// a report that had started and not ended: what a Migrate Records step asks
// of its source, and commits at once. None when no such step sets one (the
// source's own size is not known here).
std::optional<std::int64_t> open_chunk_size(const ValueMap& record, const fs::path& folder) {
  const Value* steps = record.find("step_executions");
  if (steps == nullptr || !steps->is_list()) return std::nullopt;
  std::optional<Value> snapshot;
  for (const Value& step : steps->as_list().items) {
    if (!step.is_map()) continue;
    const ValueMap& s = step.as_map();
    const Value* report = s.find("report");
    const Value* id = s.find("step_id");
    const Value* start = s.find("start_time");
    if (report == nullptr || !report->is_map() || id == nullptr || !id->is_string()) continue;
    if (start == nullptr || !start->is_string() || start->as_string().empty()) continue;
    try {
      if (!snapshot) snapshot = json::parse_file(folder / "project.json");
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const ValueMap* found = find_step(*snapshot, id->as_string());
    const Value* options = found != nullptr ? found->find("options") : nullptr;
    if (options == nullptr || !options->is_map()) continue;
    const Value* override_size = options->as_map().find("override_retrieve_size");
    const Value* size = options->as_map().find("retrieve_size");
    if (override_size != nullptr && override_size->is_bool() && override_size->as_bool() && size != nullptr &&
        size->is_int() && size->as_int() > 0) {
      return size->as_int();
    }
  }
  return std::nullopt;
}

// What a run that ended with no final save of its own left behind: "; the
// run's report holds <n> records, and up to one chunk of <size> records
// beyond them may be in the target", empty when no step has a report. The
// chunk being committed when its process ended may be in the target with
// no row of the report telling it.
std::string left_in_reports(const ValueMap& record, const fs::path& folder) {
  bool any_report = false;
  const std::int64_t records = records_in_reports(record, any_report);
  if (!any_report) return {};
  const auto chunk = open_chunk_size(record, folder);
  return "; the run's report holds " + std::to_string(records) + (records == 1 ? " record" : " records") +
         ", and up to one chunk" +
         (chunk ? " of " + std::to_string(*chunk) + (*chunk == 1 ? " record" : " records") : std::string()) +
         " beyond them may be in the target";
}

std::string stopped_during_execution(const ValueMap& record, const fs::path& folder) {
  return std::string(APPLICATION_STOPPED_DURING_EXECUTION) + left_in_reports(record, folder) + ".";
}

// --- the engine -------------------------------------------------------------------------

struct ActiveRun {
  pid_t pid = -1;
  std::string execution_path;
  std::string procedure_id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_path;
  double started_at = 0;

  std::mutex mutex;
  std::condition_variable cv;
  bool exited = false;
  int exit_code = 0;
  bool engine_stops = false;  // the engine stops it and records its run itself
  bool cancel_armed = false;
  bool closing = false;  // the entry is being dropped: the cancel timer ends
  std::thread watcher;
  std::thread cancel_timer;

  [[nodiscard]] bool alive() {
    std::lock_guard lock(mutex);
    return !exited;
  }
};
using ActiveRunPtr = std::shared_ptr<ActiveRun>;

// Waits for the worker's end without reaping it first, so its process id
// cannot be reused while the engine may still signal it.
void watch(const ActiveRunPtr& run) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(run->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  bool engine_stops = false;
  {
    std::lock_guard lock(run->mutex);
    engine_stops = run->engine_stops;
  }
  // Reaped only after the look below: peek at the code first.
  const int code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  if (!engine_stops) reconcile_dead_worker(run->execution_path, code);
  {
    std::lock_guard lock(run->mutex);
    while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    run->exited = true;
    run->exit_code = decode_status(status);
  }
  run->cv.notify_all();
}

// SIGTERM, the engine then recording the run itself. False when the worker
// had already ended (nothing was sent).
bool ask_to_stop(const ActiveRunPtr& run) {
  std::lock_guard lock(run->mutex);
  if (run->exited) return false;
  run->engine_stops = true;
  ::kill(run->pid, SIGTERM);
  return true;
}

// SIGTERM, at most the termination time-out for the end, then SIGKILL.
// False when the worker had already ended (nothing was sent).
bool stop_worker(const ActiveRunPtr& run) {
  if (!ask_to_stop(run)) return false;
  std::unique_lock lock(run->mutex);
  if (!run->cv.wait_for(lock, termination_timeout(), [&] { return run->exited; })) {
    ::kill(run->pid, SIGKILL);
  }
  return true;
}

std::string normal_key(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

class NativeEngine {
 public:
  void submit(const std::string& execution_path, const std::string& procedure_id,
              const std::optional<std::string>& project_id, const std::optional<std::string>& project_path) {
    std::error_code ec;
    const fs::path folder = fs::absolute(execution_path, ec);
    if (ec) throw OSError("Invalid execution path '" + execution_path + "': " + ec.message());
    auto run = std::make_shared<ActiveRun>();
    run->pid = spawner().spawn({worker_executable().string(), std::string(WORKER_SWITCH) + folder.string()},
                               folder.string());
    run->execution_path = execution_path;
    run->procedure_id = procedure_id;
    run->project_id = project_id;
    run->project_path = project_path;
    run->started_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    run->watcher = std::thread([run] { watch(run); });
    const int pid = run->pid;
    {
      std::lock_guard lock(mutex_);
      for (auto& entry : runs_) {
        if (entry->execution_path != execution_path) continue;
        release(*entry, false);
        entry = run;
        run.reset();
        break;
      }
      if (run) runs_.push_back(std::move(run));
    }
    logger.info("Native execution submitted: PID=" + std::to_string(pid) + ", path=" + execution_path);
  }

  bool has_active_runs() {
    std::lock_guard lock(mutex_);
    reap_finished();
    return !runs_.empty();
  }

  bool has_runs_in_progress() {
    std::vector<ActiveRunPtr> live;
    {
      std::lock_guard lock(mutex_);
      reap_finished();
      live = runs_;
    }
    // The records are read outside the table's lock: their file lock may
    // take a while.
    return std::any_of(live.begin(), live.end(), [](const ActiveRunPtr& run) {
      return run->alive() && !record_shows_run_over(run->execution_path);
    });
  }

  void arm_cancel_deadline(const std::string& execution_path) {
    const std::string key = normal_key(execution_path);
    std::lock_guard lock(mutex_);
    for (auto& run : runs_) {
      if (normal_key(run->execution_path) != key) continue;
      std::lock_guard run_lock(run->mutex);
      if (run->exited || run->cancel_armed || run->closing) return;
      run->cancel_armed = true;
      const auto grace = cancel_grace();
      run->cancel_timer = std::thread([run, grace] {
        {
          std::unique_lock l(run->mutex);
          if (run->cv.wait_for(l, grace, [&] { return run->exited || run->closing; })) return;
        }
        logger.warning("Execution still running " + std::to_string(grace.count()) +
                       " ms after its cancel request; stopping its worker: " + run->execution_path);
        if (stop_worker(run)) reconcile_terminated_execution(run->execution_path, "CANCELLED", CANCELLED_BY_USER);
      });
      return;
    }
  }

  // Every live worker is asked to stop at once (it ends its chunk, tells
  // it in its report and saves its record), and all of them share one
  // termination time-out before those still alive are killed: the stop of
  // one run does not eat the time of the next.
  void shutdown() {
    std::lock_guard lock(mutex_);
    std::vector<ActiveRunPtr> stopped;
    for (auto& run : runs_) {
      // A cancel timer that is stopping its worker finishes that first.
      close_timer(*run);
      if (!run->alive()) continue;
      logger.info("Terminating execution subprocess: " + run->execution_path);
      if (ask_to_stop(run)) stopped.push_back(run);
    }
    const auto deadline = std::chrono::steady_clock::now() + termination_timeout();
    for (auto& run : stopped) {
      std::unique_lock run_lock(run->mutex);
      if (!run->cv.wait_until(run_lock, deadline, [&] { return run->exited; })) {
        logger.warning("Execution subprocess still running after its stop; killing it: " + run->execution_path);
        ::kill(run->pid, SIGKILL);
        run->cv.wait(run_lock, [&] { return run->exited; });
      }
    }
    for (auto& run : stopped) {
      reconcile_terminated_execution(run->execution_path, "CANCELLED", CLOSED_DURING_EXECUTION, true);
    }
    for (auto& run : runs_) release(*run, true);
    runs_.clear();
  }

  std::vector<std::string> live_paths() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& run : runs_) {
      if (run->alive()) out.push_back(run->execution_path);
    }
    return out;
  }

  // Whether a worker this engine started for `execution_path` has not
  // ended yet (its end is recorded only after its run's record was put
  // right).
  bool runs_live(const std::string& execution_path) {
    const std::string key = normal_key(execution_path);
    std::lock_guard lock(mutex_);
    return std::any_of(runs_.begin(), runs_.end(), [&](const ActiveRunPtr& run) {
      return normal_key(run->execution_path) == key && run->alive();
    });
  }

  // Waits (at most `limit`) for the watcher of a worker of `execution_path`
  // that has died to have recorded its end; true when it had one to wait for.
  bool wait_for_ended_worker(const std::string& execution_path, std::chrono::milliseconds limit) {
    const std::string key = normal_key(execution_path);
    ActiveRunPtr found;
    {
      std::lock_guard lock(mutex_);
      for (auto& run : runs_) {
        if (normal_key(run->execution_path) == key && run->alive()) found = run;
      }
    }
    if (!found) return false;
    // A worker takes its hold just after it is started: one not yet holding
    // it is asked again while the wait lasts, so a live run is never waited
    // for.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(found->mutex);
    while (!found->exited) {
      lock.unlock();
      if (worker_holds_run_folder(execution_path).value_or(true)) return false;
      lock.lock();
      if (found->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return found->exited; })) break;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
  }

  std::optional<int> pid_of(const std::string& execution_path) {
    const std::string key = normal_key(execution_path);
    std::lock_guard lock(mutex_);
    for (auto& run : runs_) {
      if (normal_key(run->execution_path) == key && run->alive()) return run->pid;
    }
    return std::nullopt;
  }

 private:
  static void close_timer(ActiveRun& run) {
    {
      std::lock_guard l(run.mutex);
      run.closing = true;
    }
    run.cv.notify_all();
    if (run.cancel_timer.joinable()) run.cancel_timer.join();
  }

  // Ends the entry's threads: joined when its worker has ended (`wait`),
  // otherwise left to finish on their own.
  static void release(ActiveRun& run, bool wait) {
    if (!wait) {
      {
        std::lock_guard l(run.mutex);
        run.closing = true;
      }
      run.cv.notify_all();
      if (run.cancel_timer.joinable()) run.cancel_timer.detach();
      if (run.watcher.joinable()) run.watcher.detach();
      return;
    }
    close_timer(run);
    if (run.watcher.joinable()) run.watcher.join();
  }

  void reap_finished() {
    std::vector<ActiveRunPtr> finished;
    for (const auto& run : runs_) {
      if (!run->alive()) finished.push_back(run);
    }
    for (const auto& run : finished) {
      std::erase(runs_, run);
      release(*run, true);
      logger.debug("Reaped finished execution: " + run->execution_path + " (exit=" + std::to_string(run->exit_code) +
                   ")");
    }
  }

  std::mutex mutex_;
  std::vector<ActiveRunPtr> runs_;  // in order of submission
};

NativeEngine* native_engine() {
  // Container mode has none. Never destroyed: watcher threads may still
  // finish while the process exits.
  if (!native_mode()) return nullptr;
  static NativeEngine* engine = new NativeEngine;
  return engine;
}

}  // namespace

void submit_native_execution(const std::string& execution_path, const std::string& procedure_id,
                             const std::optional<std::string>& project_id,
                             const std::optional<std::string>& project_path) {
  NativeEngine* engine = native_engine();
  if (engine == nullptr) throw RuntimeError("submit_native_execution called outside native mode");
  engine->submit(execution_path, procedure_id, project_id, project_path);
}

bool has_active_native_runs() {
  NativeEngine* engine = native_engine();
  return engine != nullptr && engine->has_active_runs();
}

bool has_native_runs_in_progress() {
  NativeEngine* engine = native_engine();
  return engine != nullptr && engine->has_runs_in_progress();
}

void shutdown_native_engine() {
  if (NativeEngine* engine = native_engine()) engine->shutdown();
}

void arm_cancel_deadline(const std::string& execution_path) {
  if (NativeEngine* engine = native_engine()) engine->arm_cancel_deadline(execution_path);
}

void reconcile_terminated_execution(const std::string& execution_path, std::string_view status,
                                    const std::optional<std::string>& error_message, bool logged) {
  try {
    auto written = rewrite_final_state(
        execution_path,
        [&](const std::string&, const ValueMap&) {
          return std::optional<FinalState>(FinalState{std::string(status), error_message});
        },
        [&](const FinalState&, ValueMap&) {
          if (!logged || !error_message) return;
          try {
            Logging run_log((fs::path(execution_path) / "execution.log").string(), LogLevel::DEBUG);
            run_log.info(*error_message);
          } catch (const std::exception& e) {
            logger.warning(std::string("Could not write to the execution log: ") + e.what());
          }
        });
    if (written) logger.info("Reconciled execution status to " + std::string(status) + ": " + execution_path);
  } catch (const std::exception& e) {
    logger.warning(std::string("Failed to reconcile execution status: ") + e.what());
  }
}

bool wait_for_ended_worker(const std::string& execution_path) {
  NativeEngine* engine = native_engine();
  return engine != nullptr && engine->wait_for_ended_worker(execution_path, 10s);
}

bool run_goes_on_in_other_worker(const std::string& execution_path) {
  NativeEngine* engine = native_engine();
  if (engine == nullptr || engine->runs_live(execution_path)) return false;
  return worker_holds_run_folder(execution_path).value_or(false) && !record_shows_run_over(execution_path);
}

bool reconcile_abandoned_execution(const std::string& execution_path) {
  NativeEngine* engine = native_engine();
  if (engine == nullptr) return false;
  try {
    if (engine->runs_live(execution_path)) return false;
    // Held, or not to be asked: nothing is decided on a guess.
    if (worker_holds_run_folder(execution_path).value_or(true)) return false;
    auto written = rewrite_final_state(
        execution_path,
        [](const std::string& status, const ValueMap& record) -> std::optional<FinalState> {
          const Value* end = record.find("end_time");
          if (end != nullptr && !end->is_none()) return std::nullopt;
          if (status == "CANCELLING") return FinalState{"CANCELLED", std::nullopt};
          if (status == "PENDING" || status == "RUNNING") return FinalState{"FAILED", std::nullopt};
          return std::nullopt;
        },
        [&](const FinalState&, ValueMap& record) {
          // Counted after the open steps took their counters from their
          // report files.
          const std::string message = stopped_during_execution(record, execution_path);
          record.set(Value("error_message"), Value(message));
          try {
            Logging run_log((fs::path(execution_path) / "execution.log").string(), LogLevel::DEBUG);
            run_log.error(message);
          } catch (const std::exception& e) {
            logger.warning(std::string("Could not write to the execution log: ") + e.what());
          }
        });
    if (!written) return false;
    logger.warning("Execution recorded " + written->status + ", the application having stopped during it: " +
                   execution_path);
    return true;
  } catch (const std::exception& e) {
    logger.warning(std::string("Failed to reconcile execution status: ") + e.what());
    return false;
  }
}

void set_worker_executable(std::optional<fs::path> executable) {
  auto& s = engine_settings();
  std::lock_guard lock(s.mutex);
  s.executable = std::move(executable);
}

void set_cancel_grace_period(std::optional<std::chrono::milliseconds> grace) {
  auto& s = engine_settings();
  std::lock_guard lock(s.mutex);
  s.grace = grace;
}

void set_termination_timeout(std::optional<std::chrono::milliseconds> timeout) {
  auto& s = engine_settings();
  std::lock_guard lock(s.mutex);
  s.termination = timeout;
}

std::vector<std::string> live_native_execution_paths() {
  NativeEngine* engine = native_engine();
  return engine ? engine->live_paths() : std::vector<std::string>{};
}

std::optional<int> native_worker_pid(const std::string& execution_path) {
  NativeEngine* engine = native_engine();
  return engine ? engine->pid_of(execution_path) : std::nullopt;
}

}  // namespace vx::execution_engine
