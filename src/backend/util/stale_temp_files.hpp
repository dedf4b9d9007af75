#pragma once
// The temporary files of atomic writes (json::write_file_atomic) that a
// process killed in the middle of a write leaves behind. Each is hidden and
// named for the process that wrote it, so a start-up can tell those of a
// process that is gone from those another running process is still writing.
#include <filesystem>
#include <vector>

namespace vx {

// Removes, in each of `folders` (not the folders below them; links are not
// followed), each regular file named as an atomic write's temporary file
// whose writer is gone: no process runs under its id, or the process that
// does started after the file was last written. A file of the earlier name
// form, which names no process, goes when it was last written before this
// process started. Nothing of any other name is touched, and a file that
// cannot be removed is left. Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::vector<std::filesystem::path>& folders);

}  // namespace vx
