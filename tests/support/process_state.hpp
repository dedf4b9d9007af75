#pragma once
// What this test process holds right now, read from /proc: its threads and
// its open files, for checks that a component leaves none behind; and the
// memory of a process it started.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace vx::test {

// The ids of this process's threads.
inline std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// The threads running now that were not in `before`. Threads of the
// process's own that come and go (a logger's, a sanitizer's) are in the
// baseline or gone again, so a thread here is one the code under test made
// and kept.
inline std::set<std::string> threads_since(const std::set<std::string>& before) {
  std::set<std::string> added;
  for (const auto& id : thread_ids()) {
    if (!before.count(id)) added.insert(id);
  }
  return added;
}

// The threads made since `before` that are still running. A thread just
// joined can stay listed for a moment while the kernel finishes its exit
// (join returns once the thread's id is released, before its task is
// reaped), so this asks again for up to two seconds before answering.
inline std::set<std::string> threads_left_since(const std::set<std::string>& before) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto added = threads_since(before);
  while (!added.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    added = threads_since(before);
  }
  return added;
}

// Whether this process holds `file` (a canonical path) open.
inline bool holds_open(const std::filesystem::path& file) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) == file) return true;
  }
  return false;
}

// A memory line of process `pid`'s status ("VmRSS", "VmHWM"), in bytes;
// a process without it (one that has ended) fails the test.
inline std::size_t process_memory(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " for process " << pid;
  return 0;
}

}  // namespace vx::test
