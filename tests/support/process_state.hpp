#pragma once
// What this test process holds right now, read from /proc: its threads and
// its open files, for checks that a component leaves none behind.
#include <cstddef>
#include <filesystem>
#include <system_error>

namespace vx::test {

// The threads of this process.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether this process holds `file` (a canonical path) open.
inline bool holds_open(const std::filesystem::path& file) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) == file) return true;
  }
  return false;
}

}  // namespace vx::test
