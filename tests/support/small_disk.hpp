#pragma once
// A small real file system (tmpfs) mounted over a folder for the life of the
// object, which a test can fill to the last byte. Mounting needs root: as
// root a failed mount is a failure; otherwise the test skips, and under CI
// (where the tests run as root) it fails.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/services.hpp"

namespace vx::test {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path at, int megabytes) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      problem_ = "mounting a tmpfs over " + at_.string() + " failed: " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] const std::filesystem::path& path() const { return at_; }

  // Takes every free block with one file; true once nothing is left.
  bool fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string chunk(1 << 16, 'x');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
    struct statvfs st {};
    return ::statvfs(at_.c_str(), &st) == 0 && st.f_bavail == 0;
  }
  void free_space() { std::filesystem::remove(at_ / "filler"); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace vx::test

// At the top of a test body, after making `disk`: a failed mount fails the
// test as root and under CI, and skips it loudly elsewhere.
#define VX_REQUIRE_SMALL_DISK(disk)                                                          \
  if (!(disk).mounted()) {                                                                   \
    if (::geteuid() == 0 || ::vx::test::running_in_ci()) FAIL() << (disk).problem();       \
    GTEST_SKIP() << "NOT ROOT: " << (disk).problem() << "; a full disk needs a tmpfs mount"; \
  }
