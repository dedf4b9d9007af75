/*
 * Replaces a file by writing a hidden, randomly named sibling, flushing it to disk and renaming it
 * over the target. Until the rename the target is untouched, and each failure after the sibling is
 * created removes it before throwing.
 */
#include "backend/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "backend/core/errors.hpp"

namespace vx {
namespace {

[[noreturn]] void throw_os_error(const std::string& what, const std::filesystem::path& path, int err) {
  throw OSError(what + " '" + path.string() + "': " + std::strerror(err));
}

// Twelve hex digits from the low 48 bits of one random number; the generator is per thread, so it
// needs no lock.
std::string random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  auto v = gen();
  for (int i = 0; i < 12; ++i, v >>= 4) s += hex[v & 0xF];
  return s;
}

}  // namespace

void write_text_file_atomic(const std::filesystem::path& path, std::string_view text) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = folder / ("." + path.filename().string() + ".tmp-" + random_suffix());
    // O_EXCL makes the open fail if the name exists, so another writer's temporary file is never
    // reused. Only that case is retried with a new name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw_os_error("Could not write", path, errno);
  }
  if (fd < 0) throw_os_error("Could not write", path, EEXIST);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // `write` may accept fewer bytes than asked, so the loop moves on by `n` and goes on until
    // nothing is left.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because `close` and `unlink` may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_os_error("Could not write", path, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The flush comes before the rename, so the new name is not given to data that failed to reach
  // the disk. The file is closed even if the flush fails, and the first error is the one reported.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw_os_error("Could not write", path, err);
  }
  // The temporary file is in the target's own folder because `rename` cannot move a file across
  // file systems.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_os_error("Could not replace", path, err);
  }
}

}  // namespace vx
