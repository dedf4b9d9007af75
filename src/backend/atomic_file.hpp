#pragma once
// Whole-file replacement that a reader never sees half done: the text goes
// to a fresh temporary file in the same folder, which is then renamed over
// the target.
#include <filesystem>
#include <string_view>

namespace vx {

// Throws vx::OSError naming the path when the file cannot be written.
void write_text_file_atomic(const std::filesystem::path& path, std::string_view text);

}  // namespace vx
