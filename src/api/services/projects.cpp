/*
 * Lists, creates, copies, versions, renames and deletes project folders, and keeps the folder on
 * disk, the `PROJECTS` registry and the recent projects in step. The first listing fills the
 * registry by a scan under the store mutex; later ones answer from it. Names are checked early for
 * a clear message, but what settles a race is the operation that claims the name, which fails on
 * an existing entry. Renaming and deleting first ask the live-runs query whether a run is going
 * on, and a rename whose project file cannot be saved moves the folder back.
 */
#include "api/services/projects.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "api/services/connections.hpp"
#include "api/services/schedules.hpp"
#include "api/validation.hpp"
#include "backend/core/atomic_file.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/projects/project_store.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
using projects::Project;
using projects::ProjectPtr;

namespace {

// Never returns, so callers can use it as a guard without a `return` after it. The detail reaches
// the client with status 400.
[[noreturn]] void refuse(std::string detail) { throw http::HttpError(400, std::move(detail)); }

constexpr const char* kProjectExists = "A project with this name already exists in the specified location.";

// Creates `path` itself (its parent must exist) and fails when anything is
// already there: of two concurrent creations only one gets the folder.
void create_folder_exclusively(const fs::path& path) {
  // `mkdir` tests and creates in one step, which a separate look followed by a create could not
  // do. The process's umask narrows the mode.
  if (::mkdir(path.c_str(), 0777) == 0) return;
  // Kept at once, because the calls below may overwrite `errno`.
  const int err = errno;
  std::error_code ec;
  // Only a real folder gives the message about a project that exists; a file or a link of that
  // name ends in the filesystem error.
  if (err == EEXIST && fs::is_directory(fs::symlink_status(path, ec))) refuse(kProjectExists);
  throw fs::filesystem_error("cannot create directory", path, std::error_code(err, std::generic_category()));
}

// Saves a project into the folder just made for it. A save that fails (a
// full disk) takes the folder away again while nothing is in it, so that
// the name is free for the next try instead of refused as taken.
void save_into_new_folder(Project& project, const fs::path& folder) {
  try {
    ProjectService::save(project);
  } catch (...) {
    std::error_code ec;
    // When the look itself fails, `ec` is set and the folder stays. The forms with an error code
    // do not throw, so the rethrow below passes on the error of the save.
    if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    throw;
  }
}

// The fields a copy or a project made from a template takes over.
Value copied_fields(const Project& source, const std::string& path, bool is_template) {
  // Fields that are not set below, the source's id among them, are not carried over. A missing or
  // null description becomes empty text, and any of the three larger parts that the source lacks
  // is left out.
  const Value data = source.to_value();
  const ValueMap& m = data.as_map();
  Value out = Value::map();
  ValueMap& o = out.as_map();
  o.set(Value("path"), Value(path));
  const Value* description = m.find("description");
  o.set(Value("description"), description && !description->is_none() ? *description : Value(""));
  for (const char* key : {"connection_dict", "procedures", "table_correlations"}) {
    if (const Value* v = m.find(key)) o.set(Value(key), *v);
  }
  o.set(Value("is_template"), Value(is_template));
  return out;
}

}  // namespace

// The project store's own mutex, not a second one, so code that locks through either name excludes
// the other.
std::mutex& ProjectService::store_mutex() { return projects::project_store_mutex(); }

std::optional<std::string> ProjectService::folder_name_problem(const std::string& name) {
  // ".." would name the parent folder and a separator a folder further down, while a NUL byte
  // would cut the name short in system calls.
  const bool bad = name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
                   name.find('\0') != std::string::npos;
  if (bad) return "The project name '" + name + "' is not a valid folder name: it must be one name, without / or \\.";
  // Not echoed: the name's own bytes are what is wrong with it.
  if (auto problem = name_characters_problem(name)) {
    return "The project name is not a valid folder name: " + *problem + ".";
  }
  return std::nullopt;
}

std::optional<std::string> ProjectService::location_problem(const std::string& location) {
  // A relative location would resolve against the server's working folder,
  // which the user neither sees nor chose.
  if (fs::path(location).is_absolute()) return std::nullopt;
  return "The location '" + location + "' is not an absolute path: give the full path of a folder.";
}

// --- class-level ------------------------------------------------------------

schemas::ProjectLight ProjectService::lighten(const Project& project) {
  schemas::ProjectLight light;
  light.id = project.id;
  light.name = project.name();
  light.path = project.path;
  light.is_template = project.is_template;
  light.description = project.description;
  light.created = project.created;
  light.modified = project.modified;
  light.vxn_version = project.vxn_version;
  return light;
}

// Compares whole components: "/a/bc" is not within "/a/b", although the text begins the same. A
// path lies within itself. Nothing is resolved here, so callers pass real paths, and a trailing
// slash on `root` would add an empty last component that rarely matches.
static bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::vector<schemas::DirectoryItem> ProjectService::list_directory_children(const fs::path& base_path,
                                                                            const std::string& relative_path) {
  std::vector<schemas::DirectoryItem> items;
  std::error_code ec;
  // A missing base folder gives an empty list, not an error.
  if (!fs::exists(base_path, ec)) return items;
  const fs::path relative(relative_path);
  const fs::path folder = relative_path.empty() ? base_path : base_path / relative;
  // Whole components of the real paths: "..", absolute paths and links
  // leading out all end outside the real base folder.
  const fs::path real_base = fs::weakly_canonical(fs::absolute(base_path));
  const fs::path real_folder = fs::weakly_canonical(fs::absolute(folder));
  if (relative.is_absolute() || !lies_within(real_folder, real_base)) {
    throw ValueError("Path '" + relative_path + "' lies outside the folder " + base_path.string());
  }
  // Inside the base, a name that is missing or is not a folder gives an empty list too.
  if (!fs::is_directory(folder, ec)) return items;
  try {
    std::vector<std::pair<std::string, fs::path>> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // The lower-case name is only the sort key, so "alpha" comes before "Beta"; the item keeps
      // the name as it is on disk.
      entries.emplace_back(unicode::lower(name), entry.path());
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, entry] : entries) {
      const std::string name = entry.filename().string();
      // Names that begin with a dot are left out. The folder test follows links, so a link to a
      // folder is listed.
      if (name.starts_with(".") || !fs::is_directory(entry)) continue;
      std::string item_path = relative_path.empty() ? name : relative_path + "/" + name;
      std::replace(item_path.begin(), item_path.end(), '\\', '/');
      schemas::DirectoryItem item;
      item.name = name;
      item.path = std::move(item_path);
      // `children` stays unset for a folder that holds "project.json"; any other folder gets an
      // empty list, whatever it contains.
      if (!fs::exists(fs::symlink_status(entry / "project.json"))) item.children.emplace();
      items.push_back(std::move(item));
    }
  } catch (const fs::filesystem_error& e) {
    // A folder that may not be read ends the listing with the items gathered so far; other
    // filesystem errors go to the caller.
    if (e.code() != std::errc::permission_denied) throw;
    logger.warning("Permission denied accessing directory: " + folder.string());
  }
  return items;
}

std::vector<RecentProjectItem> ProjectService::recent(int count) { return recent_projects().fetch_recent(count); }

// Without `force_fetch` a registered project is answered as the shared object, so changes to it
// are seen by its other holders. The path is compared as text, so the same folder spelled
// differently is not found there. A project read from disk is a new object and is not registered
// here.
ProjectPtr ProjectService::get_project(const std::string& project_path, bool force_fetch) {
  if (!force_fetch) {
    if (ProjectPtr p = PROJECTS.find_first([&](const Project& x) { return x.path == project_path; })) return p;
  }
  const fs::path file = fs::path(project_path) / "project.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw FileNotFound("Project file not found: " + file.string());
  Value data = json::parse(read_text_file(file));
  // The folder decides the path, whatever the file says.
  if (data.is_map()) data.as_map().set(Value("path"), Value(project_path));
  return Project::from_value(data, projects::loaded_connections());
}

std::vector<schemas::ProjectLight> ProjectService::all(bool force_fetch) {
  // Projects bind their connection slots while they are read.
  if (!CONNECTIONS.loaded() || force_fetch) (void)ConnectionService::all(force_fetch);
  std::vector<ProjectPtr> found;
  if (PROJECTS.loaded() && !force_fetch) {
    found = PROJECTS.snapshot();
  } else {
    // Held for the whole scan and the assignment, so that a listing that waits here finds the
    // registry filled.
    std::lock_guard lock(store_mutex());
    // Filled by another listing while this one waited: a second scan could
    // drop a project created in between.
    if (PROJECTS.loaded() && !force_fetch) {
      found = PROJECTS.snapshot();
    } else {
      for (const fs::path& root : {settings().PROJECTS, settings().TEMPLATES}) {
        std::error_code ec;
        // A root that does not exist is passed over, so one missing folder does not hide the
        // projects of the other.
        if (!fs::is_directory(root, ec)) continue;
        for (const auto& entry : fs::directory_iterator(root)) {
          const std::string name = entry.path().filename().string();
          std::error_code e;
          // The forms with an error code let an entry that cannot be examined be skipped instead
          // of ending the scan.
          if (name.starts_with(".") || !entry.is_directory(e)) continue;
          const fs::path folder = root / name;
          if (!fs::is_regular_file(folder / "project.json", e)) continue;
          // A project that fails to load is logged and left out, so one broken file does not cost
          // the whole listing.
          try {
            logger.debug("Loading project: " + folder.string());
            ProjectPtr p = get_project(folder.string());
            logger.debug(p->name());
            found.push_back(std::move(p));
          } catch (const std::exception& err) {
            logger.error("Error loading project: " + folder.string());
            logger.error(err.what());
          }
        }
      }
      std::stable_sort(found.begin(), found.end(),
                       [](const ProjectPtr& a, const ProjectPtr& b) { return a->name() < b->name(); });
      PROJECTS.assign(found);
      logger.debug("Initialised " + std::to_string(found.size()) + " projects");
    }
  }
  std::vector<schemas::ProjectLight> out;
  out.reserve(found.size());
  for (const auto& p : found) out.push_back(lighten(*p));
  return out;
}

void ProjectService::ensure_loaded() {
  if (!PROJECTS.loaded()) (void)all(false);
}

void ProjectService::save(Project& project) { projects::ProjectService::save(project, PROJECTS); }

ProjectPtr ProjectService::save_as(const Project& project, const std::string& new_name,
                                   const std::string& new_location, bool as_template) {
  if (auto problem = folder_name_problem(new_name)) refuse(*problem);
  if (auto problem = location_problem(new_location)) refuse(*problem);
  // Filled before the append below, so that the copy joins a complete registry.
  ensure_loaded();
  const fs::path new_path = fs::path(new_location) / new_name;
  std::error_code ec;
  // An early answer, before anything is created. A folder that appears after this look is caught
  // when the new one is created.
  if (fs::is_directory(new_path, ec)) refuse(kProjectExists);
  // Built before any folder is made, so a project that cannot be converted leaves nothing on disk.
  ProjectPtr copy = Project::from_value(copied_fields(project, new_path.string(), as_template),
                                        projects::loaded_connections());
  // Creates the parents only. The project's own folder is left to the exclusive creation, which
  // must be the one to make it.
  if (!new_location.empty()) fs::create_directories(new_location);
  create_folder_exclusively(new_path);
  save_into_new_folder(*copy, new_path);
  // Reached only when the save succeeded, so the registry never gets a copy that was not written.
  PROJECTS.append(copy);
  return copy;
}

ProjectPtr ProjectService::new_project(const std::string& name, const std::string& location,
                                       const std::optional<std::string>& template_path) {
  if (name.empty()) refuse("Project name is required");
  if (auto problem = folder_name_problem(name)) refuse(*problem);
  std::error_code ec;
  // Tested ahead of the check for an absolute path, which would refuse empty text too, but with
  // another message.
  if (location.empty()) refuse("The specified location does not exist.");
  if (auto problem = location_problem(location)) refuse(*problem);
  // The location must exist here, whereas saving a copy creates its parent folders.
  if (!fs::exists(location, ec)) refuse("The specified location does not exist.");
  ensure_loaded();
  const fs::path path = fs::path(location) / name;
  if (fs::is_directory(path, ec)) refuse(kProjectExists);
  ProjectPtr created;
  if (template_path && !template_path->empty()) {
    if (!fs::is_directory(*template_path, ec)) refuse("The selected template does not exist.");
    ProjectService template_service(*template_path);
    // An ordinary project is refused as a source, and what is made from a template is itself
    // marked as no template.
    if (!template_service.project->is_template) refuse("The selected template directory is a project, not a template.");
    created = Project::from_value(copied_fields(*template_service.project, path.string(), false),
                                  projects::loaded_connections());
  } else {
    // Only the path is given; everything else takes the defaults of a project read without those
    // fields.
    Value fields = Value::map();
    fields.as_map().set(Value("path"), Value(path.string()));
    created = Project::from_value(fields, projects::loaded_connections());
  }
  create_folder_exclusively(path);
  save_into_new_folder(*created, path);
  PROJECTS.append(created);
  return created;
}

// --- one project ------------------------------------------------------------

ProjectService::ProjectService(std::string project_path_, bool force_fetch)
    : project_path(std::move(project_path_)), project(get_project(project_path, force_fetch)) {}

// Notes the project among the recent ones. Constructing the service alone does not, so internal
// uses leave that list as it is.
ProjectPtr ProjectService::load() {
  recent_projects().update(*project);
  return project;
}

}  // namespace vx::api

namespace vx::api {
namespace {

namespace fs = std::filesystem;

// Starts as the engine's own query. The reference is to shared state, so callers hold
// `live_runs_mutex` while they use it.
LiveRunsQuery& live_runs_query() {
  static LiveRunsQuery query = execution_engine::live_native_execution_paths;
  return query;
}
std::mutex& live_runs_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Resolves links as far as the path exists and keeps the rest as written. When that fails, the
// absolute path is tidied as text only, so the caller still has something to compare.
fs::path real(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : out;
}

// "/data/demo//" becomes "/data/demo". A path made of separators alone becomes empty.
std::string trimmed(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// Text outside ASCII is written as it is, not as escapes.
std::string version_file_text(const projects::ProjectVersion& version) {
  json::WriteOptions options;
  options.indent = model::kFileIndent;
  options.ensure_ascii = false;
  return json::dump(version.to_value(), options);
}

void refuse_while_running(const std::string& project_path, const std::string& doing) {
  if (!has_live_run(project_path)) return;
  throw ValueError("A run of the project at " + project_path + " is in progress; wait for it to end or cancel it before " +
                   doing + " the project.");
}

}  // namespace

void set_live_runs_query(LiveRunsQuery query) {
  std::lock_guard lock(live_runs_mutex());
  // An empty function puts the engine's query back.
  live_runs_query() = query ? std::move(query) : LiveRunsQuery(execution_engine::live_native_execution_paths);
}

bool has_live_run(const std::string& project_path) {
  LiveRunsQuery query;
  {
    // The query is copied under the mutex and called after its release, so a slow one does not
    // block a change of the query.
    std::lock_guard lock(live_runs_mutex());
    query = live_runs_query();
  }
  if (!query) return false;
  const fs::path project = real(trimmed(project_path));
  for (const std::string& run : query()) {
    // Both sides are resolved first, so a run reached through a link still counts for its project.
    if (lies_within(real(run), project)) return true;
  }
  return false;
}

// The opposite direction to `has_live_run`: it looks for the run whose folder contains `path`, or
// is `path`, and answers that folder as the query spelled it.
std::optional<std::string> live_run_holding(const fs::path& path) {
  LiveRunsQuery query;
  {
    std::lock_guard lock(live_runs_mutex());
    query = live_runs_query();
  }
  if (!query) return std::nullopt;
  const fs::path file = real(path);
  for (const std::string& run : query()) {
    if (lies_within(file, real(trimmed(run)))) return run;
  }
  return std::nullopt;
}

// --- versions ---------------------------------------------------------------

std::shared_ptr<projects::ProjectVersion> ProjectService::get_version(const std::string& version_name) const {
  const fs::path file = fs::path(project_path) / "versions" / (version_name + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw FileNotFound("Version file '" + file.string() + "' does not exist.");
  Value data = json::parse(read_text_file(file));
  // The folder decides the path, so a version saved before a rename still opens for the folder it
  // now lies in.
  if (data.is_map()) data.as_map().set(Value("path"), Value(project_path));
  return projects::ProjectVersion::from_value(data, projects::loaded_connections());
}

std::vector<std::shared_ptr<projects::ProjectVersion>> ProjectService::get_versions() const {
  std::vector<std::shared_ptr<projects::ProjectVersion>> out;
  const fs::path folder = fs::path(project_path) / "versions";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    // A version that cannot be read is logged and left out, so the others are still listed.
    try {
      // Takes off the 5 characters of ".json", which `get_version` adds again.
      out.push_back(get_version(name.substr(0, name.size() - 5)));
    } catch (const std::exception& e) {
      logger.error("Error loading version '" + name + "': " + e.what());
      logger.debug(stack_trace());
    }
  }
  return out;
}

void ProjectService::save_as_version(projects::ProjectVersion& project_version) {
  if (!is_valid_new_filename(project_version.version_name)) throw ValueError("Version name is not a valid filename.");
  const fs::path folder = project->versions_folder_path();
  fs::create_directories(folder);
  const fs::path file = folder / (project_version.version_name + ".json");
  const std::string exists = "A version with the name '" + project_version.version_name + "' already exists.";
  // The link itself is tested, so a dangling link counts as taken too.
  if (fs::exists(fs::symlink_status(file))) throw ValueError(exists);
  project_version.created = model::utc_now();
  project_version.modified = model::utc_now();
  // Writes only when the name is still free. A version saved under it since the look above gives
  // the same error instead of being replaced.
  if (!json::write_new_file_atomic(file, version_file_text(project_version))) throw ValueError(exists);
}

ProjectPtr ProjectService::revert_to_version(const std::string& version_name) {
  if (!is_valid_filename(version_name)) throw ValueError("Version name is not a valid filename.");
  const fs::path file = fs::path(project->versions_folder_path()) / (version_name + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    throw ValueError("Version '" + version_name + "' does not exist for project '" + project_path + "'.");
  }
  // The version's file is only read, so it stays and can be reverted to again.
  ProjectPtr restored = get_version(version_name)->to_project(projects::loaded_connections());
  restored->path = project_path;
  project = restored;
  const std::string path = restored->path;
  // Later lookups by path get the restored project. It is appended when the registry has none with
  // this path; holders of the earlier object keep that one.
  if (!PROJECTS.replace_first([&](const Project& p) { return p.path == path; }, restored)) PROJECTS.append(restored);
  save(*restored);
  return restored;
}

void ProjectService::delete_version(const std::string& version_name) {
  // Checked before the name becomes part of the path that is deleted.
  if (!is_valid_filename(version_name)) throw ValueError("Version name is not a valid filename.");
  const fs::path file = fs::path(project->versions_folder_path()) / (version_name + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    throw ValueError("Version '" + version_name + "' does not exist for project '" + project_path + "'.");
  }
  fs::remove(file);
  logger.info("Deleted version '" + version_name + "' for project '" + project->name() + "'.");
}

// --- rename and delete ------------------------------------------------------

Value rewrite_paths_in_value(const Value& value, const std::string& old_prefix, const std::string& new_prefix,
                             bool* changed) {
  // Rebuilds maps and lists member by member and leaves the keys as they are. `changed` may be
  // null and is only ever set to true, so the caller starts it at false.
  if (value.is_map()) {
    Value out = Value::map();
    for (const auto& [key, member] : value.as_map()) {
      out.as_map().set(key, rewrite_paths_in_value(member, old_prefix, new_prefix, changed));
    }
    return out;
  }
  if (value.is_list()) {
    Value out = Value::list();
    for (const auto& item : value.as_list().items) {
      out.as_list().items.push_back(rewrite_paths_in_value(item, old_prefix, new_prefix, changed));
    }
    return out;
  }
  if (!value.is_string()) return value;
  const std::string& s = value.as_string();
  if (s == old_prefix) {
    if (changed) *changed = true;
    return Value(new_prefix);
  }
  // The character after the prefix must be a separator. With "/p/demo" becoming "/p/shop",
  // "/p/demo/executions/1" turns into "/p/shop/executions/1" while "/p/demo2" stays. The size test
  // comes first, so the index is in range.
  if (s.size() > old_prefix.size() && s.starts_with(old_prefix) &&
      (s[old_prefix.size()] == '\\' || s[old_prefix.size()] == '/')) {
    if (changed) *changed = true;
    return Value(new_prefix + s.substr(old_prefix.size()));
  }
  return value;
}

void rewrite_execution_paths(const fs::path& executions_root, const std::string& old_project_path,
                             const std::string& new_project_path) {
  std::error_code ec;
  // A project without runs has nothing to rewrite, and an executions folder that is a link is not
  // followed.
  if (!fs::is_directory(fs::symlink_status(executions_root, ec))) return;
  // Collected before any file is written, so the walk does not go through folders that are
  // changing.
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(executions_root, fs::directory_options::skip_permission_denied, ec);
  // An error ends the walk without throwing, and the files found until then are still rewritten.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (it->path().filename() == "execution.json" && it->is_regular_file(e) && !it->is_symlink(e)) {
      files.push_back(it->path());
    }
  }
  json::WriteOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  for (const fs::path& file : files) {
    try {
      // Read, rewritten and saved in one hold of the lock, so that a state saved by someone else
      // under that lock is not overwritten with an older one.
      execution_json_lock(file, [&] {
        const Value document = json::parse(read_text_file(file));
        bool changed = false;
        const Value rewritten = rewrite_paths_in_value(document, old_project_path, new_project_path, &changed);
        // A record that names the old folder nowhere is not written at all.
        if (changed) json::write_file_atomic(file, json::dump(rewritten, options));
      });
    } catch (const std::exception& e) {
      logger.warning("Failed to rewrite paths in " + file.string() + " after project rename: " + e.what());
    }
  }
}

ProjectPtr ProjectService::rename(const std::string& new_name) {
  if (auto problem = folder_name_problem(new_name)) throw ValueError(*problem);
  // The trailing separators must go first: the parent of "/data/demo/" is "/data/demo", so the new
  // folder would land inside the old one.
  const std::string old_path = trimmed(project->path);
  const std::string new_path = trimmed((fs::path(old_path).parent_path() / new_name).string());
  const std::string exists = "A project named '" + new_name + "' already exists at this location.";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(new_path, ec))) throw ValueError(exists);
  refuse_while_running(old_path, "renaming");
  // Never onto an existing entry (rename(2) would replace an empty folder).
  constexpr int kAttempts = 5;
  // A denied or busy folder is tried 5 times with 1 s between, so at most four pauses. Other
  // errors end the loop at once.
  for (int attempt = 1;; ++attempt) {
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) break;
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) throw ValueError(exists);
    const bool denied = err == EACCES || err == EPERM || err == EBUSY;
    // A refusal can also mean that the name has been taken meanwhile; that is reported as such,
    // without further tries.
    if (denied && fs::exists(fs::symlink_status(new_path, ec))) throw ValueError(exists);
    if (!denied || attempt == kAttempts) {
      throw fs::filesystem_error("cannot rename", old_path, new_path, std::error_code(err, std::generic_category()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Set before the save, which must write into the folder under its new name.
  project->set_path(new_path);
  // Run records are rewritten off the request's thread, each under its lock.
  auto rewrite_runs = [](const std::string& in, const std::string& from, const std::string& to) {
    // `get` waits for the work to end, which keeps the captured references valid and passes an
    // exception on to the caller.
    std::async(std::launch::async, [&] { rewrite_execution_paths(fs::path(in) / "executions", from, to); }).get();
  };
  rewrite_runs(new_path, old_path, new_path);
  try {
    save(*project);
  } catch (...) {
    // The project file and the recent projects still name the old folder
    // (a full disk refused them): the folder goes back there, so that the
    // project opens as it did and the rename can be asked for again.
    project->set_path(old_path);
    // The way back does not replace anything either: an entry that has appeared at the old path
    // makes it fail, and that is logged.
    if (::renameat2(AT_FDCWD, new_path.c_str(), AT_FDCWD, old_path.c_str(), RENAME_NOREPLACE) == 0) {
      // The same rewrite with the paths exchanged, for the records that already name the new
      // folder.
      rewrite_runs(old_path, new_path, old_path);
      try {
        recent_projects().update(*project);
      } catch (const std::exception&) {
        // Its file still names the old folder; only the entry in memory was
        // to be put back.
      }
    } else {
      logger.error("Could not move the project folder back from " + new_path + " to " + old_path + ": " +
                   std::strerror(errno));
    }
    // The caller gets the error of the save, whether or not the folder went back.
    throw;
  }
  return project;
}

void ProjectService::remove() {
  // Schedules and runs are checked before anything is touched, so a refusal leaves the project
  // whole.
  ScheduleFilter own;
  own.project_id = project->id;
  const auto schedules = ScheduleService::get_schedules_filtered(own);
  const auto active = std::count_if(schedules.begin(), schedules.end(),
                                    [](const schemas::Schedule& s) { return s.active == true; });
  if (active > 0) {
    throw http::HttpError(400, "Cannot delete project with " + std::to_string(active) +
                                   " active schedule(s). Please deactivate all schedules before deleting the project.");
  }
  refuse_while_running(project->path, "deleting");
  const fs::path folder(project_path);
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  // A folder that is already gone is no error: the project still leaves the registry and the
  // recent projects.
  const bool present = fs::exists(status);
  if (present) {
    // Compared as real paths, so a data folder reached through a link or another spelling is
    // recognised.
    const fs::path target = real(folder);
    for (const fs::path& kept : {settings().ROOT, settings().PROJECTS, settings().TEMPLATES}) {
      if (target == real(kept)) throw ValueError("Refusing to delete " + project_path + ": it is a data folder.");
    }
    // The entry must be a folder itself, not a link to one, and hold "project.json"; otherwise
    // nothing is deleted.
    if (!fs::is_directory(status) || !fs::exists(fs::symlink_status(folder / "project.json", ec))) {
      throw ValueError("Refusing to delete " + project_path + ": it is not a project folder.");
    }
  }
  // The registry and the recent projects let go before the files do, so neither offers a project
  // whose folder is half removed.
  const std::string id = project->id;
  (void)PROJECTS.remove_if([&](const Project& p) { return p.id == id; });
  recent_projects().remove(id);
  // Links inside are removed as links; what they point at stays.
  if (present) fs::remove_all(folder);
  logger.info("Deleted project: " + project->name() + " at " + project_path);
}

}  // namespace vx::api
