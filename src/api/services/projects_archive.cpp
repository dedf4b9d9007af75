/*
 * Packs one project into a zip holding a single "project.json", and turns an uploaded zip or bare
 * JSON text back into a registered project folder. Export reads the stored file and falls back on
 * the object in memory. Import parses and checks the upload, then under the store mutex picks a
 * free folder name, relinks connections, stages the file and renames the staging folder into
 * place. The registry and the recent list change only after that rename, so a failed import leaves
 * both as they were.
 */
#include "api/services/projects_archive.hpp"

#include <stdio.h>
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "api/services/projects.hpp"
#include "api/services/zip_archive.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/json.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
using projects::Project;
using projects::ProjectPtr;

namespace {

[[noreturn]] void refuse(std::string detail) { throw http::HttpError(400, std::move(detail)); }

// The last component of a stored path, whichever separator it used.
std::string last_component(const std::string& path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The name an import asks for, before conflicts are numbered. The path is consulted only when
// "name" is absent: a null or empty name gives the default even if a path is there. A path
// "C:\work\Sales" gives "Sales", while "/work/Sales/" ends in a separator, leaves an empty
// component and gives the default.
std::string wanted_name_of(const ValueMap& data) {
  const Value* name = data.find("name");
  if (name == nullptr) {
    const Value* path = data.find("path");
    if (path == nullptr || path->is_none()) return "Imported Project";
    if (!path->is_string()) throw TypeError("The project's path must be a text");
    const std::string last = last_component(path->as_string());
    return last.empty() ? "Imported Project" : last;
  }
  if (name->is_none()) return "Imported Project";
  if (!name->is_string()) throw TypeError("The project's name must be a text");
  return name->as_string().empty() ? "Imported Project" : name->as_string();
}

// The loaded adaptor's id takes precedence; the id recorded on the connection serves when no
// adaptor is loaded.
std::string adaptor_of(const adaptors::Connection& c) { return c.adaptor ? c.adaptor->id : c.adaptor_id; }

// A project carried from another data folder names its connections by the
// ids they had there, and connections carried with it get new ids when they
// are imported. Each slot naming a connection that is not here is said in
// the warnings; one whose label names exactly one connection here of the
// slot's adaptor is pointed at it. Only that slot's "connection_id" changes,
// so the file stays what older builds read.
std::vector<std::string> link_moved_connections(const Value& data, const projects::ConnectionList& registry) {
  std::vector<std::string> warnings;
  // Reading upgrades older slots in place; the file keeps them as uploaded.
  // An adaptor's own project is not bound, so it has no missing slots.
  const ProjectPtr trial = Project::from_value(data.deep_copy(), registry);
  // Points into the caller's own value, not the trial copy, so a slot relinked below is what the
  // import later writes out.
  Value* dict = data.as_map().find("connection_dict");
  for (const auto& [label, slot] : trial->missing_connections) {
    const std::string missing = "Connection '" + label + "' (id '" + slot.connection_id + "') is not in this data folder";
    if (!slot.adaptor_id) {
      warnings.push_back(missing + ", and its adaptor is not recorded: point the project at a connection");
      continue;
    }
    // Gathers all matches instead of stopping at the first, because two connections may share a
    // name and adaptor and picking one could silently bind the project to the wrong data.
    std::vector<projects::ConnectionPtr> found;
    for (const auto& c : registry) {
      if (c->name == label && adaptor_of(*c) == *slot.adaptor_id) found.push_back(c);
    }
    const std::string kind = " of that name and adaptor ('" + *slot.adaptor_id + "')";
    if (found.empty()) {
      warnings.push_back(missing + ", and no connection" + kind + " is: import it, or point the project at another connection");
    } else if (found.size() > 1) {
      warnings.push_back(missing + ", and " + std::to_string(found.size()) + " connections" + kind +
                         " are: point the project at one of them");
    } else {
      dict->as_map().find(label)->as_map().set(Value("connection_id"), Value(found.front()->id));
      warnings.push_back(missing + ": linked to the connection '" + label + "' (id '" + found.front()->id +
                         "') of the same name and adaptor");
    }
  }
  return warnings;
}

}  // namespace

// A registered project is used as it stands; otherwise it is loaded from disk, which also records
// it among the recent ones.
ProjectExport export_project(const std::string& project_path) {
  ProjectPtr project = PROJECTS.find_first([&](const Project& p) { return p.path == project_path; });
  if (!project) project = ProjectService(project_path).load();
  const fs::path file = fs::path(project_path) / "project.json";
  std::error_code ec;
  // What is stored wins: changes never saved are not exported.
  std::string text = fs::exists(file, ec) ? read_text_file(file) : project->to_json();
  ZipWriter zip;
  zip.add("project.json", std::move(text));
  const auto slash = project_path.rfind('/');
  const std::string last = slash == std::string::npos ? project_path : project_path.substr(slash + 1);
  return {zip.finish(), unicode::replace_unsafe_name_characters(last) + ".zip"};
}

// Refusals of the location, upload and name come before anything is created on disk. Unresolved
// connections do not stop an import; they come back as warnings.
schemas::ImportResult import_project(http::UploadedFile& file, const std::string& location) {
  if (!location.empty()) {
    if (auto problem = ProjectService::location_problem(location)) refuse(*problem);
  }
  const CheckedUpload checked = check_upload(file);
  const std::string& ext = checked.extension;
  const std::uint64_t limit = checked.limit;
  const fs::path& upload = checked.path;

  Value data;
  if (ext == ".zip") {
    ZipReader zip(upload);
    std::optional<std::string> member = zip.read("project.json", limit);
    if (!member) refuse("ZIP file must contain project.json");
    data = parse_imported_json(json_bytes_to_utf8(*member));
  } else {
    data = parse_imported_json(read_text_file(upload));
  }
  if (!data.is_map()) throw TypeError("The project data must be a JSON object");
  ValueMap& m = data.as_map();
  const std::string wanted = wanted_name_of(m);
  // The name becomes a folder directly under the root, so "a/b" or ".." must be stopped here,
  // before it is joined to a path.
  if (auto problem = ProjectService::folder_name_problem(wanted)) throw ValueError(*problem);
  const fs::path root = location.empty() ? settings().PROJECTS : fs::path(location);
  fs::create_directories(root);
  // Comes before the lock: filling the registry takes the store mutex itself, and a std::mutex
  // cannot be locked twice by one thread.
  ProjectService::ensure_loaded();

  std::lock_guard lock(ProjectService::store_mutex());
  std::string folder_name = wanted;
  std::error_code ec;
  // With "Sales" and "Sales (1)" present, the loop settles on "Sales (2)". The link itself is
  // examined, so a dangling link also counts as a taken name.
  for (int n = 1; fs::exists(fs::symlink_status(root / folder_name, ec)); ++n) {
    folder_name = wanted + " (" + std::to_string(n) + ")";
  }
  const fs::path folder = root / folder_name;
  const std::string id = id_generator();
  m.set(Value("path"), Value(folder.string()));
  m.set(Value("id"), Value(id));
  // Has to run before the dump below, since it edits the data in place.
  const std::vector<std::string> link_warnings = link_moved_connections(data, projects::loaded_connections());
  json::WriteOptions options;
  options.indent = 4;
  options.ensure_ascii = true;
  options.default_str = true;
  const std::string text = json::dump(data, options);

  // Staged under a hidden name (listings skip it); the project must load
  // before the folder takes its name.
  const fs::path staging = root / (".import-" + id);
  ProjectPtr project;
  try {
    fs::create_directory(staging);
    json::write_file_atomic(staging / "project.json", text);
    // Loads from the bytes just written, so the project that gets registered is one that can be
    // read back from disk.
    Value written = json::parse(read_text_file(staging / "project.json"));
    written.as_map().set(Value("path"), Value(folder.string()));
    project = Project::from_value(written, projects::loaded_connections());
    // The mutex does not bind other processes, so the name may be taken after the loop chose it.
    // RENAME_NOREPLACE then fails, where a plain rename would replace an empty folder. Staging
    // under the same root lets the folder move by rename, without a copy.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
      throw fs::filesystem_error("cannot create the project folder", folder,
                                 std::error_code(errno, std::generic_category()));
    }
  } catch (...) {
    // The error code overload keeps a failed cleanup from throwing in place of the exception being
    // passed on.
    fs::remove_all(staging, ec);
    throw;
  }
  recent_projects().update(*project);
  PROJECTS.append(project);

  schemas::ImportResult result;
  result.success = true;
  result.entity_type = "project";
  result.entity_name = folder_name;
  result.entity_id = project->id;
  result.message = "Project '" + folder_name + "' imported successfully";
  std::vector<std::string> warnings;
  if (folder_name != wanted) warnings.push_back("Project renamed to '" + folder_name + "' to avoid conflict");
  warnings.insert(warnings.end(), link_warnings.begin(), link_warnings.end());
  if (!warnings.empty()) result.warnings = std::move(warnings);
  return result;
}

}  // namespace vx::api
