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

// vx::ValueError for bytes that are not UTF-8, vx::OSError when unreadable.
[[nodiscard]] std::string read_article_text(const std::filesystem::path& path);
void write_article_text(const std::filesystem::path& path, std::string_view text);

}  // namespace vx::zendesk::sync
