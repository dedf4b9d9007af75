#include "api/services/adaptors.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "api/services/connections.hpp"
#include "api/services/zip_archive.hpp"
#include "api/validation.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/folder_name.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
using adaptors::api::APIAdaptor;
using adaptors::api::APIAdaptorPtr;
using adaptors::api::adaptors_root;

namespace {

// One rebuild at a time, so two forced listings never interleave their
// refills of the registry; also held by the service's own registry changes.
std::mutex& refill_mutex() {
  static std::mutex m;
  return m;
}

// Over each check-then-change section of save, create, import and upgrade.
// Taken before the refill mutex, never after it.
std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}

std::mutex g_bundled_mutex;
std::optional<fs::path> g_bundled_override;

std::vector<adaptors::AdaptorPtr> load_adaptors() {
  std::vector<adaptors::AdaptorPtr> loaded;
  loaded.push_back(std::make_shared<adaptors::database::DatabaseAdaptor>());
  loaded.push_back(std::make_shared<adaptors::csv::CSVAdaptor>());
  const fs::path dir = adaptors_root();
  if (fs::is_directory(dir)) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || !entry.is_directory()) continue;
      folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
      const std::string name = folder.filename().string();
      const fs::path file = folder / (name + ".json");
      if (!fs::is_regular_file(file)) {
        logger.warning("Could not find an adaptor file for '" + name + "'.");
        continue;
      }
      try {
        loaded.push_back(APIAdaptor::load_from_json(file));
      } catch (const std::exception& e) {
        logger.error("Failed to load adaptor '" + name + "': " + e.what());
        logger.info(stack_trace());
      }
    }
  }
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const adaptors::AdaptorPtr& a, const adaptors::AdaptorPtr& b) { return a->name < b->name; });
  return loaded;
}

adaptors::AdaptorPtr registered(std::string_view id) {
  for (const auto& a : ADAPTORS.snapshot()) {
    if (a->id == id) return a;
  }
  return nullptr;
}

bool is_rest(const adaptors::Adaptor& a) { return dynamic_cast<const APIAdaptor*>(&a) != nullptr; }

fs::path folder_of(std::string_view name) { return adaptors::folder_inside(adaptors_root(), name, "adaptor"); }

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

// Is `inner` `outer` or below it, once both are resolved?
bool lies_within(const fs::path& inner, const fs::path& outer) {
  const fs::path i = fs::weakly_canonical(inner);
  const fs::path o = fs::weakly_canonical(outer);
  auto it = i.begin();
  for (auto ot = o.begin(); ot != o.end(); ++ot, ++it) {
    if (ot->empty()) continue;
    if (it == i.end() || *it != *ot) return false;
  }
  return true;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + file.string() + "'");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The id stored in "<folder>/<name>.json", when that file holds one.
std::optional<std::string> stored_id(const fs::path& folder, const std::string& name) {
  const fs::path file = folder / (name + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  try {
    const Value v = parse_imported_json(read_text(file));
    if (const Value* id = v.is_map() ? v.as_map().find("id") : nullptr; id && id->is_string()) return id->as_string();
  } catch (const std::exception&) {
    // A broken file names no owner.
  }
  return std::nullopt;
}

// Writing the adaptor `id` into the folder `name` must never replace the
// definition of another adaptor.
void refuse_foreign_folder(const std::string& name, const std::string& id) {
  for (const auto& a : ADAPTORS.snapshot()) {
    if (a->name == name && a->id != id && is_rest(*a)) {
      throw ValueError("An adaptor named '" + name + "' is already installed with another id.");
    }
  }
  if (auto owner = stored_id(folder_of(name), name); owner && *owner != id) {
    throw ValueError("An adaptor named '" + name + "' is already installed with another id.");
  }
}

// The built-in adaptors' ids are theirs from the start, whether or not the
// registry has been filled yet: a REST adaptor under one of them would be
// listed beside the built-in one and never found by its id, which finds the
// built-in one first.
void refuse_built_in_id(const std::string& id) {
  static const std::vector<adaptors::AdaptorPtr> built_in = {
      std::make_shared<adaptors::database::DatabaseAdaptor>(), std::make_shared<adaptors::csv::CSVAdaptor>()};
  for (const auto& a : built_in) {
    if (a->id == id) throw ValueError("The adaptor id '" + id + "' belongs to the built-in adaptor '" + a->name + "'.");
  }
}

void reload_connections() { (void)ConnectionService::all(false, true); }

void rename_or_raise(const fs::path& from, const fs::path& to, unsigned flags) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    const int err = errno;
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + from.string() + "' -> '" +
                  to.string() + "'");
  }
}

// An imported or shipped definition's name becomes a folder and a file, and
// its id what connections and projects find it by: refused before it is
// read (reading makes the folder) when it is not text that can serve so,
// and not echoed back.
void refuse_identity_text(const Value& v) {
  if (!v.is_map()) return;
  if (const Value* name = v.as_map().find("name"); name && name->is_string()) {
    if (auto problem = path_text_problem(name->as_string())) throw ValueError("Invalid adaptor name: " + *problem);
  }
  if (const Value* id = v.as_map().find("id"); id && id->is_string()) {
    if (auto problem = path_segment_id_problem(id->as_string())) throw ValueError("Invalid adaptor id: " + problem->text);
  }
}

// --- staging ------------------------------------------------------------------

// A hidden folder of its own in the adaptors folder (so a listing never
// takes it for an adaptor, and every move out of it is a rename on one file
// system), removed with whatever is left in it. Also remembers the adaptor
// folders that reading a definition made (building an adaptor makes its
// folder), so those left empty and unused are removed again.
class Staging {
 public:
  explicit Staging(const std::string& purpose) {
    fs::create_directories(adaptors_root());
    path_ = adaptors_root() / ("." + purpose + "-" + id_generator());
    if (!fs::create_directory(path_)) throw FileExists("The staging folder " + path_.string() + " already exists");
  }
  ~Staging() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    for (const fs::path& made : made_) {
      if (made != kept_) fs::remove(made, ec);  // only while it is empty
    }
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }
  void keep(const fs::path& folder) { kept_ = folder; }
  [[nodiscard]] bool made(const fs::path& folder) const {
    return std::find(made_.begin(), made_.end(), folder) != made_.end();
  }

  // The adaptor of one definition file (JSON held to the import budget).
  APIAdaptorPtr parse(const fs::path& file) {
    const Value v = parse_imported_json(read_text(file));
    refuse_identity_text(v);
    std::optional<fs::path> fresh;
    if (const Value* name = v.is_map() ? v.as_map().find("name") : nullptr; name && name->is_string()) {
      if (!adaptors::folder_name_problem(name->as_string())) {
        fresh = folder_of(name->as_string());
        if (fs::exists(fs::symlink_status(*fresh))) fresh.reset();
      }
    }
    auto note = [&] {
      if (fresh && fs::is_directory(*fresh) && !made(*fresh)) made_.push_back(*fresh);
    };
    try {
      auto adaptor = APIAdaptor::from_value(v);
      note();
      return adaptor;
    } catch (...) {
      note();
      throw;
    }
  }

 private:
  fs::path path_;
  std::vector<fs::path> made_;
  fs::path kept_;
};

std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out{fs::directory_iterator(dir), fs::directory_iterator()};
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

// Copies `src` into `dst` (made as needed), entries for which `skip` holds
// left out at every depth. Links and other special files are never
// followed: an import leaves them out with a warning; `keep_links` copies
// the link itself (an installed folder's own entries), and with
// `keep_existing` an entry already in `dst` stays as it is.
void copy_tree(const fs::path& src, const fs::path& dst, const std::function<bool(const std::string&)>& skip,
               bool keep_links, bool keep_existing) {
  fs::create_directories(dst);
  for (const auto& entry : sorted_entries(src)) {
    const std::string name = entry.path().filename().string();
    if (skip && skip(name)) continue;
    const fs::path target = dst / name;
    const fs::file_status st = entry.symlink_status();
    const bool present = fs::exists(fs::symlink_status(target));
    if (fs::is_symlink(st)) {
      if (!keep_links) {
        logger.warning("Skipped the symbolic link '" + entry.path().string() + "'.");
      } else if (!present) {
        fs::copy_symlink(entry.path(), target);
      }
    } else if (fs::is_directory(st)) {
      if (present && !fs::is_directory(fs::symlink_status(target))) continue;
      copy_tree(entry.path(), target, skip, keep_links, keep_existing);
    } else if (fs::is_regular_file(st)) {
      if (present && keep_existing) continue;
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    } else {
      logger.warning("Skipped the special file '" + entry.path().string() + "'.");
    }
  }
}

bool hidden(const std::string& name) { return name.starts_with("."); }

// --- import -------------------------------------------------------------------

struct Found {
  APIAdaptorPtr adaptor;
  fs::path content;  // inside the staging folder: what becomes the adaptor's folder
  bool in_place = false;  // the source is the adaptor's own folder already
};

APIAdaptorPtr load_from_dir(const fs::path& dir, Staging& staging) {
  logger.debug("Attempting to load adaptor from directory: " + dir.string());
  const fs::path normal = dir.lexically_normal();
  const std::string base = (normal.has_filename() ? normal : normal.parent_path()).filename().string();
  const fs::path preferred = dir / (base + ".json");
  if (fs::is_regular_file(preferred)) return staging.parse(preferred);
  for (const auto& entry : sorted_entries(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json") || !entry.is_regular_file()) continue;
    try {
      return staging.parse(entry.path());
    } catch (const std::exception& e) {
      logger.debug("File '" + entry.path().string() + "' is not a valid adaptor JSON: " + e.what());
    }
  }
  return nullptr;
}

// The copy of an outside source folder, or nothing to copy when it is the
// adaptor's folder itself. A folder that holds the adaptor's folder is
// refused: its copy would hold the copy.
Found stage_source(APIAdaptorPtr adaptor, const fs::path& source, Staging& staging,
                   const std::function<bool(const std::string&)>& skip) {
  Found found{std::move(adaptor), {}, false};
  const fs::path dest = found.adaptor->directory();
  if (same_place(source, dest)) {
    found.in_place = true;
    return found;
  }
  if (lies_within(dest, source)) {
    throw ValueError("Cannot install the adaptor from '" + source.string() + "': its folder '" + dest.string() +
                     "' lies inside it.");
  }
  found.content = staging.path() / "adaptor";
  copy_tree(source, found.content, skip, false, false);
  return found;
}

Found from_json_file(const fs::path& path, Staging& staging) {
  APIAdaptorPtr adaptor = staging.parse(path);
  const std::string own = path.filename().string();
  return stage_source(std::move(adaptor), fs::absolute(path).parent_path(), staging,
                      [own](const std::string& name) { return name == own || hidden(name); });
}

Found from_folder(const fs::path& path, const std::string& file_path, Staging& staging) {
  fs::path source = path;
  APIAdaptorPtr adaptor = load_from_dir(path, staging);
  if (!adaptor) {
    std::vector<fs::path> subfolders;
    for (const auto& entry : sorted_entries(path)) {
      if (entry.is_directory() && !hidden(entry.path().filename().string())) subfolders.push_back(entry.path());
    }
    if (subfolders.size() == 1) {
      source = subfolders.front();
      adaptor = load_from_dir(source, staging);
    }
  }
  if (!adaptor) throw NotFound("No valid adaptor file found in directory '" + file_path + "'.");
  return stage_source(std::move(adaptor), source, staging, hidden);
}

// An entry name this import may unpack: relative, no drive, no "..", no
// backslash, NUL or control character.
std::optional<std::string> entry_name_problem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name.front() == '/') return "is absolute";
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return "holds a drive";
  for (const char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '\\') return "holds a backslash";
    if (u < 0x20 || u == 0x7F) return "holds a control character";
  }
  for (std::size_t start = 0; start <= name.size();) {
    const auto slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return "climbs out with '..'";
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

std::string printable(const std::string& name) {
  std::string out;
  for (const char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    out += (u < 0x20 || u == 0x7F) ? '?' : ch;
  }
  return out;
}

// Unpacks the whole archive into `<staging>/archive` through the one safe
// extraction; every refusal is a ValueError, before anything is written.
fs::path unpack(const fs::path& path, const std::vector<ZipEntry>& entries, Staging& staging) {
  for (const ZipEntry& e : entries) {
    if (auto problem = entry_name_problem(e.name)) {
      throw ValueError("Unsafe entry name in ZIP file: '" + printable(e.name) + "' " + *problem + ".");
    }
    try {
      check_extractable(e);
    } catch (const http::HttpError& refused) {
      throw ValueError(refused.detail());
    }
  }
  const fs::path out = staging.path() / "archive";
  fs::create_directory(out);
  std::vector<PlannedEntry> plan;
  for (const ZipEntry& e : entries) {
    if (e.is_dir()) continue;
    plan.push_back({&e, out / e.name});
  }
  try {
    check_extract_limits(entries, ExtractLimits::from_settings());
    (void)extract_staged(path, plan, staging.path() / "inflating", false, ExtractLimits::from_settings());
  } catch (const http::HttpError& refused) {
    throw ValueError(refused.detail());
  } catch (const ZipCorrupt& e) {
    throw ValueError("Invalid or corrupted ZIP file: " + std::string(e.what()));
  } catch (const FileExists& e) {
    throw ValueError("The ZIP file holds '" + printable(e.what()) + "' more than once.");
  }
  for (const ZipEntry& e : entries) {
    if (e.is_dir()) fs::create_directories(out / e.name);
  }
  return out;
}

Found from_archive(const fs::path& path, const std::string& file_path, Staging& staging) {
  std::vector<ZipEntry> entries;
  try {
    ZipReader reader(path);
    entries = reader.entries();
  } catch (const ValueError&) {
    throw ValueError("File '" + file_path + "' is not a valid zip file.");
  }
  const fs::path out = unpack(path, entries, staging);
  logger.info("Extracted zip file '" + file_path + "' to '" + adaptors_root().string() + "'.");

  std::set<std::string> root_dirs;
  std::vector<std::string> root_files;
  for (const ZipEntry& e : entries) {
    if (const auto slash = e.name.find('/'); slash != std::string::npos) {
      root_dirs.insert(e.name.substr(0, slash));
    } else {
      root_files.push_back(e.name);
    }
  }
  for (const std::string& dir : root_dirs) {
    const fs::path candidate = out / dir;
    if (!fs::is_directory(candidate)) continue;
    logger.info("Attempting to load adaptor from extracted directory '" + candidate.string() + "'.");
    if (auto adaptor = load_from_dir(candidate, staging)) return {std::move(adaptor), candidate, false};
  }
  for (const std::string& name : root_files) {
    if (!name.ends_with(".json")) continue;
    const fs::path json_path = out / name;
    if (!fs::is_regular_file(json_path)) continue;
    logger.info("Attempting to load adaptor from root-level file '" + json_path.string() + "'.");
    try {
      APIAdaptorPtr adaptor = staging.parse(json_path);
      // Its root neighbours travel with it; the definition is written anew.
      const fs::path content = staging.path() / "adaptor";
      fs::create_directory(content);
      for (const std::string& other : root_files) {
        if (other != name && fs::is_regular_file(out / other)) fs::rename(out / other, content / other);
      }
      return {std::move(adaptor), content, false};
    } catch (const std::exception& e) {
      logger.debug("File '" + json_path.string() + "' is not a valid adaptor JSON: " + e.what());
    }
  }
  std::string stem = path.filename().string();
  for (auto at = stem.find(".zip"); at != std::string::npos; at = stem.find(".zip")) stem.erase(at, 4);
  if (!stem.empty() && stem != "." && stem != ".." && fs::is_directory(out / stem)) {
    logger.info("Fallback: loading adaptor from '" + (out / stem).string() + "'.");
    if (auto adaptor = load_from_dir(out / stem, staging)) return {std::move(adaptor), out / stem, false};
  }
  return {};
}

// Puts the staged folder in the adaptor's place and writes its definition:
// entries of the installed folder that the import lacks are kept, and a
// failure puts the installed folder back.
void install(const Found& found, Staging& staging) {
  const APIAdaptorPtr& adaptor = found.adaptor;
  const fs::path dest = adaptor->directory();
  refuse_built_in_id(adaptor->id);
  refuse_foreign_folder(adaptor->name, adaptor->id);
  if (found.in_place) {
    adaptor->save();
    return;
  }
  const bool exists = fs::exists(fs::symlink_status(dest));
  if (exists && !fs::is_directory(fs::symlink_status(dest))) {
    throw ValueError("Cannot install the adaptor: '" + dest.string() + "' is not a folder.");
  }
  if (exists) copy_tree(dest, found.content, nullptr, true, true);
  rename_or_raise(found.content, dest, exists ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  try {
    adaptor->save();
    staging.keep(dest);
  } catch (...) {
    std::error_code ec;
    if (exists) {
      (void)::renameat2(AT_FDCWD, found.content.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE);
    } else {
      (void)::rename(dest.c_str(), found.content.c_str());
    }
    throw;
  }
}

}  // namespace

// --- lookups and listing ------------------------------------------------------

AdaptorService::AdaptorService(std::optional<std::string> id) : adaptor_id(std::move(id)) {
  if (adaptor_id) adaptor = registered(*adaptor_id);
  if (adaptor_id && !adaptor_id->empty() && !adaptor) {
    throw ValueError("Adaptor with id '" + *adaptor_id + "' not found.");
  }
}

Value AdaptorService::lighten(const adaptors::Adaptor& adaptor) {
  return model::to_value(schemas::AdaptorLight::of(adaptor));
}

std::vector<schemas::AdaptorLight> AdaptorService::all(bool force_fetch) {
  logger.debug(std::string("Fetching all adaptors with force_fetch=") + (force_fetch ? "True" : "False") + ".");
  {
    std::lock_guard lock(refill_mutex());
    if (ADAPTORS.empty() || force_fetch) {
      std::vector<adaptors::AdaptorPtr> loaded = load_adaptors();
      const std::size_t n = loaded.size();
      ADAPTORS.assign(std::move(loaded));
      logger.debug("Loaded " + std::to_string(n) + " adaptors.");
    }
  }
  std::vector<schemas::AdaptorLight> out;
  for (const auto& a : ADAPTORS.snapshot()) out.push_back(schemas::AdaptorLight::of(*a));
  return out;
}

// --- save and create ------------------------------------------------------------

void AdaptorService::save(const APIAdaptorPtr& adaptor) {
  const fs::path dir = adaptor->directory();
  logger.info("Saving adaptor: " + adaptor->name + " to " + adaptor->filepath().string() + ".");
  {
    std::lock_guard lock(service_mutex());
    refuse_built_in_id(adaptor->id);
    refuse_foreign_folder(adaptor->name, adaptor->id);
    const adaptors::AdaptorPtr existing = registered(adaptor->id);
    // A changed name takes the whole folder along, scripts included; where
    // both names lead to one folder nothing moves and nothing is removed.
    std::optional<fs::path> moved_from;
    std::string old_name;
    if (existing && is_rest(*existing) && existing->name != adaptor->name &&
        !adaptors::folder_name_problem(existing->name)) {
      old_name = existing->name;
      const fs::path old_dir = folder_of(old_name);
      if (fs::is_directory(fs::symlink_status(old_dir)) && !same_place(old_dir, dir)) {
        if (fs::exists(fs::symlink_status(dir))) {
          // Reading the adaptor made its new folder; any content is someone
          // else's.
          std::error_code ec;
          if (!fs::is_directory(fs::symlink_status(dir)) || !fs::is_empty(dir, ec) || !fs::remove(dir, ec)) {
            throw ValueError("An adaptor folder named '" + adaptor->name + "' already exists.");
          }
        }
        rename_or_raise(old_dir, dir, RENAME_NOREPLACE);
        moved_from = old_dir;
      }
    }
    try {
      adaptor->save();
    } catch (...) {
      if (moved_from) (void)::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, moved_from->c_str(), RENAME_NOREPLACE);
      throw;
    }
    if (!old_name.empty()) {
      const fs::path old_file = dir / (old_name + ".json");
      std::error_code ec;
      if (fs::is_regular_file(old_file, ec) && !same_place(old_file, adaptor->filepath())) fs::remove(old_file, ec);
    }
  }
  update_adaptor(adaptor, reload_connections);
}

APIAdaptorPtr AdaptorService::create(const std::string& name) {
  const fs::path dir = folder_of(name);
  APIAdaptorPtr adaptor;
  {
    std::lock_guard lock(service_mutex());
    bool installed = fs::is_regular_file(dir / (name + ".json"));
    for (const auto& a : ADAPTORS.snapshot()) installed = installed || (a->name == name && is_rest(*a));
    if (installed) throw ValueError("An adaptor named '" + name + "' is already installed.");
    const bool had_folder = fs::exists(fs::symlink_status(dir));
    Value fields = Value::map();
    fields.as_map().set(Value("name"), Value(name));
    try {
      adaptor = APIAdaptor::from_value(fields);
      logger.info("Saving adaptor: " + adaptor->name + " to " + adaptor->filepath().string() + ".");
      adaptor->save();
    } catch (...) {
      std::error_code ec;
      if (!had_folder) fs::remove(dir, ec);  // only while it is empty
      throw;
    }
  }
  update_adaptor(adaptor, reload_connections);
  // The reload may have read the new file into an empty registry already.
  std::lock_guard lock(service_mutex());
  std::lock_guard refill(refill_mutex());
  if (!registered(adaptor->id)) ADAPTORS.append(adaptor);
  return adaptor;
}

// --- import ---------------------------------------------------------------------

APIAdaptorPtr AdaptorService::load(const std::string& file_path) {
  logger.info("Loading adaptor from " + file_path + ".");
  const fs::path path(file_path);
  std::error_code ec;
  if (file_path.empty() || !fs::exists(path, ec)) {
    throw NotFound("Adaptor file or directory '" + file_path + "' does not exist.");
  }
  const bool json_file = file_path.ends_with(".json");
  const bool archive = !json_file && file_path.ends_with(".zip");
  if (!json_file && !archive && !fs::is_directory(path)) {
    throw ValueError("Unsupported file format. Please provide a .json or .xml file.");
  }
  Staging staging("import");
  Found found = json_file ? from_json_file(path, staging)
                : archive ? from_archive(path, file_path, staging)
                          : from_folder(path, file_path, staging);
  if (!found.adaptor) throw ValueError("Failed to load adaptor from '" + file_path + "'.");

  (void)all();
  const std::string id = found.adaptor->id;
  {
    std::lock_guard lock(service_mutex());
    install(found, staging);
    std::lock_guard refill(refill_mutex());
    if (registered(id)) {
      logger.info("Adaptor with id " + id + " already exists. Updating it.");
      ADAPTORS.remove_if([&](const adaptors::Adaptor& a) { return a.id == id; });
    }
    ADAPTORS.append(found.adaptor);
  }
  // A loaded connection keeps the adaptor object it was made with, and with
  // it the tables that adaptor defined; a loaded project keeps its
  // connections. Both are loaded again, so they read the adaptor as it now
  // stands, as after saving an adaptor.
  PROJECTS.clear();
  CONNECTIONS.remove_if([&](const adaptors::ConnectionUnion& c) { return c.adaptor_id == id; });
  reload_connections();
  return found.adaptor;
}

// --- upgrades -------------------------------------------------------------------

fs::path AdaptorService::bundled_adaptors_dir() {
  {
    std::lock_guard lock(g_bundled_mutex);
    if (g_bundled_override) return *g_bundled_override;
  }
  if (settings().IS_DOCKER) return "/app/resources/adaptors";
  return settings().APP_DIR / "resources" / "adaptors";
}

BundledAdaptorsOverride::BundledAdaptorsOverride(fs::path dir) {
  std::lock_guard lock(g_bundled_mutex);
  previous_ = g_bundled_override;
  g_bundled_override = std::move(dir);
}

BundledAdaptorsOverride::~BundledAdaptorsOverride() {
  std::lock_guard lock(g_bundled_mutex);
  g_bundled_override = previous_;
}

std::optional<Value> AdaptorService::get_bundled_adaptor_version(const std::string& name) {
  if (adaptors::folder_name_problem(name)) return std::nullopt;
  const fs::path file = bundled_adaptors_dir() / name / (name + ".json");
  if (!fs::is_regular_file(file)) return std::nullopt;
  const std::string text = read_text(file);
  Value v;
  try {
    v = json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_map()) throw ValueError("The shipped adaptor file of '" + name + "' does not hold a JSON object.");
  const Value* version = v.as_map().find("version");
  if (version == nullptr || version->is_none()) return std::nullopt;
  return *version;
}

namespace {

std::int64_t whole_version(const Value& v, const std::string& name) {
  if (!v.is_int()) {
    throw ValueError("The shipped version of adaptor '" + name + "' is not a whole number.");
  }
  return v.as_int();
}

}  // namespace

std::vector<schemas::AdaptorUpgradeInfo> AdaptorService::get_available_upgrades() {
  const fs::path bundled = bundled_adaptors_dir();
  std::vector<schemas::AdaptorUpgradeInfo> out;
  if (!fs::exists(bundled)) return out;
  (void)all();
  const auto loaded = ADAPTORS.snapshot();
  for (const auto& entry : sorted_entries(bundled)) {
    const std::string name = entry.path().filename().string();
    if (hidden(name) || !entry.is_directory()) continue;
    const std::optional<Value> shipped = get_bundled_adaptor_version(name);
    if (!shipped) continue;
    const APIAdaptor* installed = nullptr;
    for (const auto& a : loaded) {
      if (a->name == name && is_rest(*a)) {
        installed = static_cast<const APIAdaptor*>(a.get());
        break;
      }
    }
    if (installed == nullptr) continue;
    const std::int64_t available = whole_version(*shipped, name);
    if (available > installed->version) {
      out.push_back({installed->id, name, installed->version, available});
    }
  }
  return out;
}

APIAdaptorPtr AdaptorService::upgrade_adaptor(const std::string& adaptor_id) {
  (void)all();
  std::lock_guard lock(service_mutex());
  const adaptors::AdaptorPtr entry = registered(adaptor_id);
  if (!entry) throw ValueError("Adaptor with id '" + adaptor_id + "' not found.");
  const auto* installed = dynamic_cast<const APIAdaptor*>(entry.get());
  if (installed == nullptr) throw ValueError("Only API adaptors can be upgraded.");
  const std::string name = installed->name;
  const std::optional<Value> shipped_value = get_bundled_adaptor_version(name);
  if (!shipped_value) throw ValueError("No bundled version found for adaptor '" + name + "'.");
  const std::int64_t shipped = whole_version(*shipped_value, name);
  const std::int64_t current = installed->version;
  if (shipped <= current) {
    throw ValueError("Adaptor '" + name + "' is already at version " + std::to_string(current) + " (bundled: " +
                     std::to_string(shipped) + "). No upgrade needed.");
  }
  const fs::path source = bundled_adaptors_dir() / name;
  const fs::path target = folder_of(name);
  logger.info("Upgrading adaptor '" + name + "' from version " + std::to_string(current) + " to version " +
              std::to_string(shipped));

  // The shipped copy is put together beside the installed folder and read
  // there; only then are the two exchanged.
  Staging staging("upgrade");
  const fs::path staged = staging.path() / name;
  copy_tree(source, staged, nullptr, false, false);
  APIAdaptorPtr upgraded = staging.parse(staged / (name + ".json"));
  if (upgraded->name != name) {
    throw ValueError("The shipped adaptor '" + name + "' names itself '" + upgraded->name + "'.");
  }
  const fs::path previous = adaptors_root() / ("." + name + ".previous");
  const bool had_target = fs::exists(fs::symlink_status(target)) && !staging.made(target);
  if (!had_target) {
    std::error_code ec;
    fs::remove(target, ec);  // the empty folder reading the copy made
  } else {
    std::error_code ec;
    fs::remove_all(previous, ec);
    rename_or_raise(target, previous, RENAME_NOREPLACE);
  }
  try {
    rename_or_raise(staged, target, RENAME_NOREPLACE);
  } catch (...) {
    if (had_target) (void)::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    throw;
  }
  staging.keep(target);
  {
    std::lock_guard refill(refill_mutex());
    ADAPTORS.remove_if([&](const adaptors::Adaptor& a) { return &a == entry.get(); });
    ADAPTORS.append(upgraded);
  }
  logger.info("Successfully upgraded adaptor '" + name + "' to version " + std::to_string(shipped));
  return upgraded;
}

}  // namespace vx::api
