/*
 * Judges a name by its text alone, without touching the disk, and joins it to a root only when no
 * rule is broken.
 */
#include "backend/adaptors/folder_name.hpp"

#include "backend/core/errors.hpp"

namespace vx::adaptors {

std::optional<std::string> folder_name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "the name cannot be '.' or '..'";
  if (name.find_first_of("/\\") != std::string_view::npos) return "the name cannot contain '/' or '\\'";
  // The view carries its own length, so a NUL in the middle of the name is seen here.
  if (name.find('\0') != std::string_view::npos) return "the name cannot contain a NUL character";
  return std::nullopt;
}

std::filesystem::path folder_inside(const std::filesystem::path& root, std::string_view name, std::string_view what) {
  if (auto problem = folder_name_problem(name)) {
    throw ValueError("Invalid " + std::string(what) + " name '" + std::string(name) + "': " + *problem + ".");
  }
  return root / std::string(name);
}

}  // namespace vx::adaptors
