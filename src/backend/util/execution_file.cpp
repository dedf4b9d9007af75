#include "backend/util/execution_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

#include "backend/core/json.hpp"

namespace vx {

namespace {

// Room kept on the disk beyond the end of a running record's file, so that
// its final state can still be written when the disk has filled meanwhile.
constexpr off_t kFinalStateRoom = 64 * 1024;

void keep_room_after(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Where the file system cannot set room aside, nothing is kept.
  if (::fstat(fd, &st) == 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, kFinalStateRoom);
  ::close(fd);
}

// `text` written over the file at `path` in the room it holds on the disk,
// when that room takes it whole; false (the file as it was) otherwise.
bool write_over_in_place(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool written = ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_blocks) * 512 >= text.size();
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else at += static_cast<std::size_t>(n);
  }
  written = written && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fdatasync(fd) == 0;
  ::close(fd);
  return written;
}

}  // namespace

void write_execution_json(const std::filesystem::path& path, std::string_view text, bool over) {
  // A temporary file renamed into place: a worker killed mid-write leaves
  // the previous complete file, never a half-written one. The final state
  // of a run on a disk that has filled is written over the file in the
  // room kept for it, so the run does not stay RUNNING with its cause
  // untold.
  try {
    json::write_file_atomic(path, text);
  } catch (const std::exception&) {
    if (!over || !write_over_in_place(path.string(), text)) throw;
    return;
  }
  if (!over) keep_room_after(path.string());
}

}  // namespace vx
