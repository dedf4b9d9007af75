#pragma once
// ProjectService: the projects API's service over the project store, the
// project folders under the data root's "Projects" and "Templates". Class-
// level operations list, create and save projects; an object is made per
// request for one project folder and holds that folder's project: the
// registry's own object when PROJECTS holds the folder's exact path, else
// one read from disk for this object alone.
//
// The store's mutex (`store_mutex`) covers a listing's scan and registry
// refill, a save's write and registry replacement, and an import from its
// name choice to its registration. Creating a project makes its folder
// exclusively, so of two concurrent creations of one folder only one wins.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/schemas/field_matching.hpp"
#include "api/schemas/project.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/project.hpp"
#include "backend/util/recent_projects.hpp"

namespace vx::api {

class ProjectService {
 public:
  // --- class-level ---------------------------------------------------------
  [[nodiscard]] static schemas::ProjectLight lighten(const projects::Project& project);
  // The sub-folders of `base_path`/`relative_path` ("/"-separated, empty
  // for the base itself), sorted by lower-cased name; "." names and files
  // are left out. ValueError when the folder, resolved (links included),
  // is not the base folder or below it; an empty list when it is missing.
  [[nodiscard]] static std::vector<schemas::DirectoryItem> list_directory_children(
      const std::filesystem::path& base_path, const std::string& relative_path = "");
  [[nodiscard]] static std::vector<RecentProjectItem> recent(int count = 5);
  // The registry's project with exactly this path (unless `force_fetch`),
  // else one read from "<project_path>/project.json" with its "path" set to
  // `project_path`, not registered. FileNotFound "Project file not found:
  // <file>" when there is no such file; parse and validation errors raise
  // as they are.
  [[nodiscard]] static projects::ProjectPtr get_project(const std::string& project_path, bool force_fetch = false);
  // The projects and templates, filling PROJECTS from the two data folders
  // unless a listing already did or when `force_fetch` asks (connections
  // are loaded first).
  [[nodiscard]] static std::vector<schemas::ProjectLight> all(bool force_fetch = false);
  // Fills PROJECTS from disk unless a listing already did: a create or
  // import before the first listing must not leave the registry holding
  // only the new project.
  static void ensure_loaded();

  // Stamps the version and modification time, writes "project.json"
  // (temporary name, then rename), records the project among the recent
  // ones and replaces the registry entry with its path. FileNotFound when
  // the folder is gone.
  static void save(projects::Project& project);
  // A copy of `project` in "<new_location>/<new_name>" with a new id, as a
  // project or a template; registered. HttpError 400 for a name that is not
  // one folder name or a folder that exists.
  [[nodiscard]] static projects::ProjectPtr save_as(const projects::Project& project, const std::string& new_name,
                                                    const std::string& new_location, bool as_template = false);
  // A new project "<location>/<name>", empty or from the template folder
  // `template_path`; registered. HttpError 400 for the refusals.
  [[nodiscard]] static projects::ProjectPtr new_project(const std::string& name, const std::string& location,
                                                        const std::optional<std::string>& template_path = std::nullopt);

  // Proposals of source fields for the request's target fields, from the
  // step's two tables among the loaded connections (nothing is loaded from
  // disk; table lists and fields are fetched through the connections).
  // ValueError for a missing connection, slot or table.
  [[nodiscard]] static schemas::FieldMatchResponse match_fields(const schemas::FieldMatchRequest& request);

  // Why `name` cannot be the folder name of a project (empty, "." or "..",
  // or holding "/", "\" or NUL), or nothing.
  [[nodiscard]] static std::optional<std::string> folder_name_problem(const std::string& name);

  // Why `location` cannot be where a project folder is made (it is not an
  // absolute path), or nothing.
  [[nodiscard]] static std::optional<std::string> location_problem(const std::string& location);

  static std::mutex& store_mutex();

  // --- one project ---------------------------------------------------------
  explicit ProjectService(std::string project_path, bool force_fetch = false);

  // Records the project among the recent ones and returns it.
  projects::ProjectPtr load();

  // --- versions: "versions/<version name>.json", never overwritten ---------
  [[nodiscard]] std::shared_ptr<projects::ProjectVersion> get_version(const std::string& version_name) const;
  // Every readable version in folder order; a bad file is logged and left out.
  [[nodiscard]] std::vector<std::shared_ptr<projects::ProjectVersion>> get_versions() const;
  void save_as_version(projects::ProjectVersion& project_version);
  // Makes the version the project (registered and saved) and returns it.
  projects::ProjectPtr revert_to_version(const std::string& version_name);
  void delete_version(const std::string& version_name);

  // --- the folder ----------------------------------------------------------
  // Gives the folder `new_name` beside it, rewrites the run records below
  // it to the new path and saves the project. Refused while a run of the
  // project is alive.
  projects::ProjectPtr rename(const std::string& new_name);
  // Unregisters the project, forgets it among the recent ones and removes
  // its folder: only a real folder holding "project.json", never a data
  // folder, never following links. Refused while a run of the project is
  // alive or it has active schedules.
  void remove();

  std::string project_path;
  projects::ProjectPtr project;
};

// The run folders of live execution workers: the native engine's own by
// default; a query set here (tests) takes its place, an empty one gives it
// back.
using LiveRunsQuery = std::function<std::vector<std::string>()>;
void set_live_runs_query(LiveRunsQuery query);
// Whether a live worker runs in a folder below `project_path`.
[[nodiscard]] bool has_live_run(const std::string& project_path);
// The folder of the live run that `path` lies in (or is), if any.
[[nodiscard]] std::optional<std::string> live_run_holding(const std::filesystem::path& path);

// `value` with every string equal to `old_prefix`, or starting with it and
// then "\\" or "/", moved to `new_prefix`; keys and other values as they
// are. `changed` (when given) is set when any string changed.
[[nodiscard]] Value rewrite_paths_in_value(const Value& value, const std::string& old_prefix,
                                           const std::string& new_prefix, bool* changed = nullptr);
// Rewrites every "execution.json" below `executions_root` (links not
// followed), each under its lock; a file that fails is logged as a warning
// and left as it was. Only files whose paths changed are written.
void rewrite_execution_paths(const std::filesystem::path& executions_root, const std::string& old_project_path,
                             const std::string& new_project_path);

}  // namespace vx::api
