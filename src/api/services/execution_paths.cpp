/*
 * Decides whether a path names a run folder of a loaded project, and lists such folders on disk.
 * resolve_execution_path resolves the given path and each project's "executions" folder with
 * real_path and compares them in lies_below. A path that cannot be resolved becomes empty, which
 * lies_below rejects, so it ends as a refusal.
 */
#include "api/services/execution_paths.hpp"

#include <utility>
#include <vector>

#include "api/globals.hpp"
#include "api/services/projects.hpp"
#include "backend/core/errors.hpp"

namespace vx::api {

namespace fs = std::filesystem;

fs::path real_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return {};
  return out;
}

bool lies_below(const fs::path& path, const fs::path& root) {
  if (path.empty() || root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // "/a/b/" iterates as "/", "a", "b" and an empty last component, which has no counterpart in
    // the other path.
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  // Strictly below: at least one further, non-empty component.
  for (; p != path.end(); ++p) {
    if (!p->empty() && *p != ".") return true;
  }
  return false;
}

std::string resolve_execution_path(const std::string& execution_path) {
  const auto refuse = [&] { return ValueError("Not a run folder of a project: " + execution_path); };
  // System calls end a path at the first NUL, so the text after it would be ignored there.
  if (execution_path.empty() || execution_path.find('\0') != std::string::npos) throw refuse();
  ProjectService::ensure_loaded();
  const fs::path real = real_path(execution_path);
  if (real.empty()) throw refuse();
  for (const auto& project : PROJECTS.snapshot()) {
    if (!project || project->path.empty()) continue;
    if (lies_below(real, real_path(fs::path(project->path) / "executions"))) return real.string();
  }
  throw refuse();
}

std::vector<fs::path> subfolders(const fs::path& parent) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(parent, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one unreadable entry from ending the loop, which stops on ec.
    std::error_code kind;
    if (!it->is_symlink(kind) && it->is_directory(kind)) out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> project_run_folders(const fs::path& project) {
  std::vector<fs::path> out;
  for (const fs::path& procedure : subfolders(project / "executions")) {
    for (fs::path& run : subfolders(procedure)) out.push_back(std::move(run));
  }
  return out;
}

}  // namespace vx::api
