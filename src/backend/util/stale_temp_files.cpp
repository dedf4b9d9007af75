#include "backend/util/stale_temp_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "backend/core/atomic_file.hpp"
#include "backend/core/json.hpp"

namespace vx {
namespace fs = std::filesystem;
namespace {

// The boot time in whole seconds since the epoch (the kernel rounds it
// down), from /proc/stat.
std::optional<long long> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      long long seconds = 0;
      if (in >> seconds) return seconds;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// When the process `pid` started, in seconds since the epoch, never later
// than it really did (the boot time is rounded down); nothing when no
// process, or only a finished one waiting to be reaped, has that id.
std::optional<double> process_start_time(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses; the
  // fields after it are plain: state, then 18 more, then the start time.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  std::string skipped;
  for (int i = 0; i < 18; ++i) fields >> skipped;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  const auto booted = boot_time();
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!booted || per_second <= 0) return std::nullopt;
  return static_cast<double>(*booted) + static_cast<double>(ticks) / static_cast<double>(per_second);
}

std::optional<double> modified_at(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool is_stale(const fs::path& file, long owner, double own_start) {
  const auto modified = modified_at(file);
  if (!modified) return false;
  if (owner == 0) return *modified < own_start;
  const auto started = process_start_time(owner);
  return !started || *started > *modified;
}

}  // namespace

std::vector<fs::path> remove_stale_temp_files(const std::vector<fs::path>& folders) {
  const auto own = process_start_time(::getpid());
  // Without our own start time the older name form is left alone.
  const double own_start = own ? *own : 0.0;
  std::set<fs::path> candidates;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code kind;
      if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
      if (json::atomic_temp_owner(it->path().filename().string())) candidates.insert(it->path());
    }
  }
  std::vector<fs::path> removed;
  for (const fs::path& file : candidates) {
    const long owner = *json::atomic_temp_owner(file.filename().string());
    if (!is_stale(file, owner, own_start)) continue;
    std::error_code ec;
    if (fs::remove(file, ec)) removed.push_back(file);
  }
  return removed;
}

}  // namespace vx
