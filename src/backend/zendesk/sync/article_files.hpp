#pragma once
// Reading and writing article files: strict UTF-8, universal line ends on
// reading; on writing a temporary name then a rename, so a stopped run never
// leaves half a file, and a symbolic link is written through to its target.
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::zendesk::sync {

// The UTF-8 byte-order mark, which a file read never starts with.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes of the article file at `path`. Only a regular file that lies
// inside `root` once links are followed is read: a link out of the tree
// (to a credentials file, say), a FIFO, a device, a folder is refused with
// vx::OSError, unopened, so that no run waits on a pipe, reads a device
// without end or publishes a file from outside the tree. The file is opened
// without waiting and looked at again once open, so that one swapped in
// between the look and the open is not read either.
[[nodiscard]] std::string read_article_bytes(const std::filesystem::path& path, const std::filesystem::path& root);
// The same as text: vx::ValueError for bytes that are not UTF-8.
[[nodiscard]] std::string read_article_text(const std::filesystem::path& path, const std::filesystem::path& root);
void write_article_text(const std::filesystem::path& path, std::string_view text);

}  // namespace vx::zendesk::sync
