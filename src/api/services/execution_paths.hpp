#pragma once
// Which run folders a request may name. Every route that takes an
// `execution_path` reads, flags or rewrites files there, so the path is
// accepted only when its real location lies inside the "executions" folder
// of a loaded project; a forged "execution.json" elsewhere is never touched.
#include <filesystem>
#include <string>
#include <vector>

namespace vx::api {

// The real path of `execution_path` (links and ".." resolved; a missing tail
// is normalised as written) when it lies strictly below
// "<project path>/executions" of a project in PROJECTS, compared by whole
// components on real paths. The registry is loaded first when it is empty.
// Throws ValueError "Not a run folder of a project: <execution_path>"
// otherwise; nothing is created or read there.
[[nodiscard]] std::string resolve_execution_path(const std::string& execution_path);

// Whether the real path `path` lies strictly below the real folder `root`,
// by whole components ("/a/bc" is not below "/a/b"); false when either is
// empty.
[[nodiscard]] bool lies_below(const std::filesystem::path& path, const std::filesystem::path& root);

// `path` made absolute with links and ".." resolved as far as it exists (the
// rest taken as written); empty when the file system refuses.
[[nodiscard]] std::filesystem::path real_path(const std::filesystem::path& path);

// The subfolders of `parent` (links not followed), none when it cannot be
// listed.
[[nodiscard]] std::vector<std::filesystem::path> subfolders(const std::filesystem::path& parent);

// The run folders of the project in `project` ("executions/<procedure>/<run>",
// links not followed), none when it has no runs.
[[nodiscard]] std::vector<std::filesystem::path> project_run_folders(const std::filesystem::path& project);

}  // namespace vx::api
