#pragma once
// What tells a cached reading of a file from a stale one: a save replaces
// the file (a new inode) or changes its size or modification time.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vx {

struct FileStamp {
  std::uintmax_t inode = 0;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;

  // Nothing when the file cannot be examined.
  [[nodiscard]] static std::optional<FileStamp> of(const std::filesystem::path& file) {
    struct ::stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uintmax_t>(st.st_ino), static_cast<std::uintmax_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
};

}  // namespace vx
