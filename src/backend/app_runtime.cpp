// A small, self-contained settings and CSV-log core: the data root chosen by
// the environment, the version from the version file, and log.csv written in
// the log's CSV format (BOM, header, CRLF rows, one physical line per entry).
#include "backend/app_runtime.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <toml++/toml.h>

namespace vx::app {
namespace fs = std::filesystem;

namespace {

// Folds an unset variable into an empty string, as a std::string must not be built from null.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first matching rule wins: explicit root, container, LOCALAPPDATA, home folder, then a folder
// beside the executable. XDG_DATA_HOME is looked at only when HOME is not empty.
fs::path choose_data_root() {
  // An explicit root wins over every rule below: tests and side-by-side
  // instances need their own, also inside a container.
  if (const char* root = std::getenv("VX_DATA_ROOT"); root && *root) return root;
  if (fs::exists("/.dockerenv")) return "/vx";
  if (std::getenv("LOCALAPPDATA")) return fs::path(env_or_empty("LOCALAPPDATA")) / "Vexilon";
  const std::string home = env_or_empty("HOME");
  if (!home.empty()) {
    if (std::getenv("XDG_DATA_HOME")) return fs::path(env_or_empty("XDG_DATA_HOME")) / "Vexilon";
    return fs::path(home) / ".local" / "share" / "Vexilon";
  }
  return application_dir() / "vx-data";
}

struct Layout {
  fs::path root;
  fs::path config;
  fs::path log_dir;
  fs::path log;
};

// Computed once per process, so later changes to the environment have no effect. The first call
// may come from `write` while it holds the log mutex, so nothing in here may log: that would lock
// the same mutex twice.
const Layout& layout() {
  static const Layout l = [] {
    Layout out;
    out.root = choose_data_root();
    out.config = out.root / "config";
    out.log_dir = out.config / "Logs";
    out.log = out.log_dir / "log.csv";
    std::error_code ec;
    // A failure is ignored here; the log file then cannot be opened and `write` returns after its
    // stderr line.
    fs::create_directories(out.log_dir, ec);
    return out;
  }();
  return l;
}

// One physical line per entry: line breaks become the two characters "\n".
std::string one_line(std::string_view message) {
  // The limit counts characters, not bytes, so a cut never splits a valid UTF-8 sequence.
  constexpr size_t kMaxChars = 20000;
  std::string out;
  out.reserve(message.size());
  size_t chars = 0;
  size_t i = 0;
  for (; i < message.size() && chars < kMaxChars; ++chars) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    // The sequence length comes from the lead byte: 0xE2 shifted right by 4 is 0xE, so 3 bytes.
    // That lets U+2028 be compared as one piece below. Stray bytes count as length 1, and the next
    // line keeps a sequence cut off at the end inside the message.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    len = std::min(len, message.size() - i);
    std::string_view ch = message.substr(i, len);
    if (ch == "\r" || ch == "\n" || ch == "\u2028" || ch == "\u2029") {
      out += "\\n";
    } else {
      out += ch;
    }
    i += len;
  }
  if (i < message.size()) out += "...";
  return out;
}

// Quotes a field only when it needs it, doubling inner quotes: `say "hi"` becomes `"say ""hi"""`.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// Sends the message to stderr as given and to the CSV file as one shortened line. The lock covers
// both, so entries from several threads do not mix and only one of them writes the header.
void write(const char* level, std::string_view message) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03d", date, static_cast<int>(ms));
  const std::string text = one_line(message);

  std::lock_guard lock(log_mutex());
  // Skipping 11 characters drops the date and the blank after it: `2024-01-02 03:04:05.678` prints
  // as `03:04:05.678`.
  std::fprintf(stderr, "%s | %s: %.*s\n", stamp + 11, level, static_cast<int>(message.size()),
               message.data());
  const fs::path& path = layout().log;
  std::error_code ec;
  // Checked for every entry, so a log file deleted or emptied while the process runs gets its byte
  // order mark and header again.
  const bool fresh = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return;
  if (fresh) out << "\xEF\xBB\xBF" << "timestamp,log_level,message,thread_name\r\n";
  // The thread_name column is left empty: the row ends with a comma and the line break.
  out << stamp << ',' << level << ',' << csv_field(text) << ",\r\n";
}

}  // namespace

// Follows the link Linux keeps to the running executable, so the result does not depend on the
// working directory. That directory is only the fallback when the link cannot be read.
fs::path application_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Read once and kept. A missing file, broken TOML or a missing key prints a warning and gives the
// fallback version instead of an exception.
const std::string& version() {
  static const std::string v = [] {
    try {
      auto table = toml::parse_file((application_dir() / "pyproject.toml").string());
      if (auto s = table["project"]["version"].value<std::string>()) return *s;
      std::puts("Warning: no version in pyproject.toml");
    } catch (const std::exception& e) {
      std::printf("Warning: could not read pyproject.toml: %s\n", e.what());
    }
    return std::string("0.0.0+unknown");
  }();
  return v;
}

fs::path data_root() { return layout().root; }
fs::path config_dir() { return layout().config; }
fs::path log_file() { return layout().log; }

void log_debug(std::string_view message) { write("DEBUG", message); }
void log_info(std::string_view message) { write("INFO", message); }
void log_warning(std::string_view message) { write("WARNING", message); }
void log_error(std::string_view message) { write("ERROR", message); }

std::string stack_trace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out = "Traceback (most recent call first):";
  // Starts at 1 to leave out this function's own frame. `names` is null when the symbols could not
  // be allocated, and then only the heading is returned.
  for (int i = 1; i < n && names; ++i) {
    out += "\n  ";
    out += names[i];
  }
  // `backtrace_symbols` returns one allocated block that also holds the strings, so only the array
  // itself is freed.
  std::free(names);
  return out;
}

}  // namespace vx::app
