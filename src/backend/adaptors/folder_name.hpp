#pragma once
// Names that become one folder directly inside a storage root (connections,
// proxies). Checked before any file is written or removed, so a name can
// never reach outside its root.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::adaptors {

// Why `name` cannot be one plain folder name, or nothing when it can: it
// must not be empty, "." or "..", hold a "/", "\" or NUL, or be absolute.
[[nodiscard]] std::optional<std::string> folder_name_problem(std::string_view name);

// `root` / `name`, after the check; throws vx::ValueError
// "Invalid <what> name '<name>': <problem>." otherwise.
[[nodiscard]] std::filesystem::path folder_inside(const std::filesystem::path& root, std::string_view name,
                                                  std::string_view what);

}  // namespace vx::adaptors
