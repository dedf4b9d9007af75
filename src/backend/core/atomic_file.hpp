#pragma once
// Whole-file writes that a reader never sees half done (json.cpp holds the
// writer, json::write_file_atomic, beside these).
#include <filesystem>
#include <optional>
#include <string_view>

namespace vx::json {

// As write_file_atomic, but only when nothing is at `path`: false (and
// nothing written) when something is.
[[nodiscard]] bool write_new_file_atomic(const std::filesystem::path& path, std::string_view text);

// Of a file name that the atomic writers give their temporary files
// (".<name>.tmp-<pid>-<n>"), the process id of its writer; 0 for the form
// ".<name>.tmp-<12 hex digits>" of earlier versions, which names no
// process; nothing for any other name.
[[nodiscard]] std::optional<long> atomic_temp_owner(std::string_view file_name);

}  // namespace vx::json
