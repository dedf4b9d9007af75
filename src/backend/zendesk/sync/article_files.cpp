/*
 * Reads article files from within one folder tree and writes them back. A read checks the path,
 * opens the file, checks again through the open descriptor and only then collects the bytes; the
 * text reader builds on that by refusing bad UTF-8, dropping a leading mark and turning line ends
 * into newlines. A refusal is thrown as an exception, so a string that is returned holds all that
 * was read.
 */
#include "backend/zendesk/sync/article_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/utf8.hpp"
#include "backend/zendesk/sync/links.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

namespace {

[[noreturn]] void refuse(int error, const fs::path& path) {
  throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() + "'");
}

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Whether `file` lies below `root` (both absolute, links resolved).
bool inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (const auto& part : root) {
    if (f == file.end() || *f != part) return false;
    ++f;
  }
  // The root itself is not inside: a component must be left over.
  return f != file.end();
}

void check_inside(const fs::path& real, const fs::path& path, const fs::path& root) {
  if (!inside(real, root)) {
    throw OSError("Outside the article folder " + root.string() + ": '" + path.string() + "' leads to '" +
                  real.string() + "'");
  }
}

// Where the open file `fd` lies, as the system resolved it.
fs::path opened_path(int fd, const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) real = fs::canonical(path, ec);
  if (ec) refuse(ec.value(), path);
  return real;
}

// Closes the descriptor on every way out, throws included; a copy would close it twice.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

std::string read_article_bytes(const fs::path& path, const fs::path& root) {
  const fs::path top = resolve_path(root);
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) refuse(errno, path);
  if (S_ISDIR(seen.st_mode)) refuse(EISDIR, path);
  if (!S_ISREG(seen.st_mode)) {
    throw OSError("Not a regular file (" + std::string(kind_of(seen.st_mode)) + "): '" + path.string() +
                  "'; only regular files are read as articles");
  }
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) refuse(ec.value(), path);
  check_inside(real, path, top);
  // Without O_NONBLOCK, a FIFO put here since the stat would hold the open until a writer came.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) refuse(errno, path);
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) refuse(errno, path);
  // Device and inode together identify a file, so a different one under the same name is caught
  // here.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    throw OSError("Replaced while being opened: '" + path.string() + "'; not read");
  }
  check_inside(opened_path(file.fd, path), path, top);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(errno, path);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string read_article_text(const fs::path& path, const fs::path& root) {
  std::string bytes = read_article_bytes(path, root);
  if (auto bad = utf8::strict_decode_error(bytes)) throw ValueError(*bad);
  std::string out;
  out.reserve(bytes.size());
  // A byte-order mark that an editor put first says how the file is
  // encoded; it is no text, and left in it would hide the header.
  const std::size_t start = bytes.rfind(kByteOrderMark, 0) == 0 ? kByteOrderMark.size() : 0;
  // CR LF and a lone CR each become one LF: "a\r\nb\rc" gives "a\nb\nc".
  for (std::size_t i = start; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      continue;
    }
    out += bytes[i];
  }
  return out;
}

void write_article_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path target = path;
  // A rename onto the link would replace the link and leave its target unchanged, so the target's
  // path is used.
  if (fs::is_symlink(path, ec)) target = fs::weakly_canonical(path);
  json::write_file_atomic(target, text);
}

}  // namespace vx::zendesk::sync
