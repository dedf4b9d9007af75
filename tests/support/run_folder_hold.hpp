#pragma once
// Holds a run folder as a live worker of that run does (a shared lock on
// the folder, the hold a worker keeps while it lives), so that loading and
// listing take the run for one that goes on.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace vx::test {

class RunFolderHold {
 public:
  explicit RunFolderHold(const std::filesystem::path& run)
      : fd_(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_SH) != 0) throw std::runtime_error("cannot hold " + run.string());
  }
  ~RunFolderHold() { ::close(fd_); }
  RunFolderHold(const RunFolderHold&) = delete;
  RunFolderHold& operator=(const RunFolderHold&) = delete;

 private:
  int fd_;
};

}  // namespace vx::test
