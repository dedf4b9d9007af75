/*
 * Works out where the program keeps its data, loads and saves the user's preferences, and reads
 * the version and the input limits. A snapshot of the environment gives the folder layout, the
 * layout gives the preferences file, and building a Settings object creates the folders and copies
 * bundled resources into them. Preferences live in memory behind a mutex and reach the disk only
 * through save. The functions at the end hold one shared object each, built on first use, and
 * settings reads the version before anything else.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

// The snapshot holds only these names: a variable that SettingsPaths::from or is_development_mode
// is to see must be listed here, or get reports it as unset.
constexpr const char* kConsultedVariables[] = {"LOCALAPPDATA", "HOME", "XDG_DATA_HOME", "FRONTEND_DEV",
                                               "VX_CONTAINER_DATA_ROOT"};

// Preferences files are small and hand-editable; a value of the wrong JSON
// type is refused with the key's name rather than guessed at.
[[noreturn]] void wrong_type(const char* key, const char* expected) {
  throw ValueError(std::string("Invalid preference '") + key + "': expected " + expected);
}

// Missing key: `when_missing`; null: nullopt.
template <class T>
std::optional<T> read_pref(const ValueMap& obj, const char* key, std::optional<T> when_missing) {
  const Value* v = obj.find(std::string_view(key));
  if (v == nullptr) return when_missing;
  // Null and absence differ: a missing "debug" gives false, while a null one stays empty, and put
  // writes it back as null.
  if (v->is_none()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_bool()) wrong_type(key, "true or false");
    return v->as_bool();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!v->is_int()) wrong_type(key, "an integer");
    return v->as_int();
  } else {
    if (!v->is_string()) wrong_type(key, "a text");
    return v->as_string();
  }
}

template <class T>
void put(Value& obj, const char* key, const std::optional<T>& v) {
  obj.as_map().set(Value(key), v ? Value(*v) : Value());
}

// Copies `source` to `target` recursively, keeping file modification times,
// through a temporary sibling that is renamed into place: an interrupted
// copy never leaves a half-filled namesake that later starts would keep.
void copy_tree_into_place(const fs::path& source, const fs::path& target) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  // The random suffix keeps copies that run at the same moment apart. The temporary folder lies
  // beside the target so that the rename stays within one file system.
  const fs::path tmp = target.parent_path() / (".seeding-" + target.filename().string() + "-" + std::to_string(gen() % 1000000007));
  auto copy_rec = [](auto& self, const fs::path& from, const fs::path& to) -> void {
    fs::create_directory(to);
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path dest = to / entry.path().filename();
      if (entry.is_directory()) {
        self(self, entry.path(), dest);
      } else {
        fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing);
        fs::last_write_time(dest, fs::last_write_time(entry.path()));
      }
    }
    // Set after the contents are copied, because adding entries to a folder changes its
    // modification time.
    fs::last_write_time(to, fs::last_write_time(from));
  };
  try {
    copy_rec(copy_rec, source, tmp);
    std::error_code ec;
    fs::rename(tmp, target, ec);
    // Another process starting at the same moment may have seeded the same
    // folder first; its copy is as good as ours.
    if (ec && fs::exists(fs::symlink_status(target))) {
      fs::remove_all(tmp, ec);
      return;
    }
    if (ec) throw fs::filesystem_error("Could not seed " + target.string(), tmp, target, ec);
  } catch (...) {
    // Reached by a failed copy as well as by the rename error thrown above. The separate error
    // code keeps a failed clean-up from replacing the original exception.
    std::error_code ec;
    fs::remove_all(tmp, ec);
    throw;
  }
}

void seed_folder(const fs::path& source_root, const fs::path& target_root) {
  std::error_code ec;
  if (!fs::is_directory(source_root, ec)) return;
  for (const auto& entry : fs::directory_iterator(source_root)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (!entry.is_directory()) continue;
    const fs::path target = target_root / name;
    // Whatever is already there is left alone, so the user's changes survive each start, while a
    // deleted folder is copied again. With symlink_status even a dangling link counts as existing.
    if (fs::exists(fs::symlink_status(target))) continue;
    copy_tree_into_place(entry.path(), target);
  }
}

}  // namespace

// --- environment and layout -------------------------------------------------

SettingsEnvironment SettingsEnvironment::from_process() {
  SettingsEnvironment env;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  env.app_dir = ec ? fs::current_path() : exe.parent_path();
  // The container marker is a setting (default "/.dockerenv") so that a
  // process started inside a development container can still run, and be
  // tested, as the desktop program it is.
  const char* marker = std::getenv("VX_CONTAINER_MARKER");
  env.is_docker = fs::exists(marker && *marker ? fs::path(marker) : fs::path("/.dockerenv"), ec);
  for (const char* name : kConsultedVariables) {
    // An unset variable gets no entry, so get can tell unset from set but empty.
    if (const char* v = std::getenv(name)) env.variables[name] = v;
  }
  return env;
}

std::optional<std::string> SettingsEnvironment::get(const std::string& name) const {
  const auto it = variables.find(name);
  if (it == variables.end()) return std::nullopt;
  return it->second;
}

// The first match picks the root: container, LOCALAPPDATA, HOME, then a folder beside the program.
// With HOME=/home/u and neither LOCALAPPDATA nor XDG_DATA_HOME set, the root is
// /home/u/.local/share/Vexilon and the preferences lie in its config folder. Nothing is created
// here; make_dirs does that.
SettingsPaths SettingsPaths::from(const SettingsEnvironment& env) {
  SettingsPaths p;
  p.IS_DOCKER = env.is_docker;
  p.APP_DIR = env.app_dir;
  const auto home = env.get("HOME");
  if (env.is_docker) {
    // A setting, so that container-mode tests keep to a folder of their own.
    const auto container_root = env.get("VX_CONTAINER_DATA_ROOT");
    p.ROOT = container_root && !container_root->empty() ? fs::path(*container_root) : fs::path("/vx");
  } else if (const auto local = env.get("LOCALAPPDATA")) {
    p.ROOT = fs::path(*local) / "Vexilon";
  } else if (home && !home->empty()) {
    // An empty XDG_DATA_HOME means "unset" (XDG base-directory rules); taking
    // it literally would put the data root under the working directory.
    const auto xdg = env.get("XDG_DATA_HOME");
    p.ROOT = (xdg && !xdg->empty() ? fs::path(*xdg) : fs::path(*home) / ".local" / "share") / "Vexilon";
  } else {
    p.ROOT = env.app_dir / "vx-data";
  }
  p.CONFIG_DIR = p.ROOT / "config";
  p.PROJECTS = p.ROOT / "Projects";
  p.TEMPLATES = p.ROOT / "Templates";
  p.CONNECTIONS = p.ROOT / "Connections";
  p.CUSTOM_FUNCTIONS = p.ROOT / "Custom Functions";
  p.CSV_DATA = p.ROOT / "CSV Data";
  p.ADAPTORS = p.CONFIG_DIR / "Adaptors";
  p.LOG = p.CONFIG_DIR / "Logs";
  p.PROXIES = p.CONFIG_DIR / "Proxies";
  // The shipped functions lie beside the executable; resolving against the
  // working directory would lose them whenever the program is started from
  // elsewhere.
  p.OTB_FUNCTIONS = env.is_docker ? fs::path("/app/resources/functions") : env.app_dir / "resources" / "functions";
  p.RECENT_PROJECTS = p.CONFIG_DIR / "recent_projects.json";
  p.PREFERENCES = p.CONFIG_DIR / "preferences.json";
  return p;
}

// --- Settings ---------------------------------------------------------------

Settings::Settings(SettingsPaths paths, Preferences preferences)
    : SettingsPaths(std::move(paths)), prefs_(std::move(preferences)) {
  // The folders must exist before seeding, because copy_tree_into_place creates its temporary
  // folder inside ADAPTORS or TEMPLATES without making the parents.
  make_dirs();
  seed_bundled_resources();
}

Preferences Settings::preferences_from_json(const std::string& json_string) {
  const Value parsed = json::parse(json_string);
  if (!parsed.is_map()) throw ValueError("Preferences must be a JSON object");
  const ValueMap& doc = parsed.as_map();
  Preferences p;
  // With nullopt for a missing key, absent and null both end in value_or, so these three fields
  // always hold a number; the fields below can stay empty.
  p.DATABASE_CHUNK_SIZE = read_pref<std::int64_t>(doc, "database_chunk_size", std::nullopt).value_or(1000);
  p.CSV_CHUNK_SIZE = read_pref<std::int64_t>(doc, "csv_chunk_size", std::nullopt).value_or(1000);
  p.CSV_ROW_LOAD_LIMIT = read_pref<std::int64_t>(doc, "csv_row_load_limit", std::nullopt).value_or(10000);
  p.DEBUG = read_pref<bool>(doc, "debug", false);
  p.PORT = read_pref<std::int64_t>(doc, "port", 55000);
  p.ALLOW_MULTI_EXECUTE = read_pref<bool>(doc, "allow_multi_execute", false);
  p.ALLOW_EXECUTE_WITH_VALIDATION_ERRORS = read_pref<bool>(doc, "allow_execute_with_validation_errors", false);
  p.BACKGROUND_STYLE = read_pref<std::string>(doc, "background_style", std::nullopt);
  p.SIDEBAR_STYLE = read_pref<std::string>(doc, "sidebar_style", std::nullopt);
  p.HEADER_STYLE = read_pref<std::string>(doc, "header_style", std::nullopt);
  p.DISPLAY_TIMEZONE = read_pref<std::string>(doc, "display_timezone", std::string("UTC"));
  return p;
}

Settings Settings::from_json(SettingsPaths paths, const std::string& json_string) {
  return Settings(std::move(paths), preferences_from_json(json_string));
}

Settings Settings::load(SettingsPaths paths) {
  std::error_code ec;
  if (!fs::exists(paths.PREFERENCES, ec)) return Settings(std::move(paths));
  std::ifstream in(paths.PREFERENCES, std::ios::binary);
  std::ostringstream text;
  // Inserting a buffer that yields no characters sets the fail bit, so an empty file is reported
  // here as unreadable rather than as bad JSON.
  if (!in || !(text << in.rdbuf()) || in.bad()) {
    throw OSError("Could not read preferences file '" + paths.PREFERENCES.string() + "'");
  }
  Preferences prefs;
  try {
    prefs = preferences_from_json(text.str());
  } catch (const ValueError& e) {
    // Adds the path to a message that may name only the key. The Settings object is built last, so
    // a malformed file ends the load before a folder is made or seeded.
    throw ValueError("Could not read preferences file '" + paths.PREFERENCES.string() + "': " + e.what());
  }
  return Settings(std::move(paths), std::move(prefs));
}

// Writes the same keys that preferences_from_json reads, so the two must change together. An empty
// optional becomes null and reads back as empty.
std::string Settings::preferences_to_json(const Preferences& p) {
  Value doc = Value::map();
  put(doc, "database_chunk_size", std::optional(p.DATABASE_CHUNK_SIZE));
  put(doc, "csv_chunk_size", std::optional(p.CSV_CHUNK_SIZE));
  put(doc, "csv_row_load_limit", std::optional(p.CSV_ROW_LOAD_LIMIT));
  put(doc, "debug", p.DEBUG);
  put(doc, "port", p.PORT);
  put(doc, "allow_multi_execute", p.ALLOW_MULTI_EXECUTE);
  put(doc, "allow_execute_with_validation_errors", p.ALLOW_EXECUTE_WITH_VALIDATION_ERRORS);
  put(doc, "background_style", p.BACKGROUND_STYLE);
  put(doc, "sidebar_style", p.SIDEBAR_STYLE);
  put(doc, "header_style", p.HEADER_STYLE);
  put(doc, "display_timezone", p.DISPLAY_TIMEZONE);
  // One line of pure ASCII with Python's separators, no final line break.
  return json::dump(doc);
}

std::string Settings::to_json() const { return preferences_to_json(preferences()); }

// to_json works on a copy taken under the mutex, so the lock isn't held while the file is written.
void Settings::save() const { json::write_file_atomic(PREFERENCES, to_json()); }

// Absent members leave the current value alone. The styles and the time zone aren't covered and
// change only through set_preferences, which replaces the whole set. The change stays in memory
// until save is called.
void Settings::update(const PreferencesUpdate& c) {
  std::lock_guard lock(mutex_);
  if (c.database_chunk_size) prefs_.DATABASE_CHUNK_SIZE = *c.database_chunk_size;
  if (c.csv_chunk_size) prefs_.CSV_CHUNK_SIZE = *c.csv_chunk_size;
  if (c.csv_row_load_limit) prefs_.CSV_ROW_LOAD_LIMIT = *c.csv_row_load_limit;
  if (c.debug) prefs_.DEBUG = c.debug;
  if (c.port) prefs_.PORT = c.port;
  if (c.allow_multi_execute) prefs_.ALLOW_MULTI_EXECUTE = c.allow_multi_execute;
  if (c.allow_execute_with_validation_errors) {
    prefs_.ALLOW_EXECUTE_WITH_VALIDATION_ERRORS = c.allow_execute_with_validation_errors;
  }
}

Preferences Settings::preferences() const {
  // The copy is made under the lock, so a caller can't see an update half applied.
  std::lock_guard lock(mutex_);
  return prefs_;
}

void Settings::set_preferences(const Preferences& prefs) {
  std::lock_guard lock(mutex_);
  prefs_ = prefs;
}

void Settings::make_dirs() const {
  // Customer data, connections and logs are the user's alone; folders made
  // below inherit it through the process's file mode mask.
  std::error_code ec;
  fs::create_directories(ROOT);
  // Applied at each start, also to a root that already exists. A failure here is ignored, whereas
  // failing to create a folder throws.
  fs::permissions(ROOT, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (const fs::path* dir : {&PROJECTS, &TEMPLATES, &CONNECTIONS, &CUSTOM_FUNCTIONS, &CSV_DATA, &CONFIG_DIR, &LOG,
                              &ADAPTORS, &PROXIES, &OTB_FUNCTIONS}) {
    fs::create_directories(*dir);
  }
}

void Settings::seed_bundled_resources() const {
  if (IS_DOCKER) return;
  seed_folder(APP_DIR / "resources" / "adaptors", ADAPTORS);
  seed_folder(APP_DIR / "resources" / "templates", TEMPLATES);
}

std::string Settings::log_file() const { return (LOG / "log.csv").string(); }

// --- version ----------------------------------------------------------------

std::string get_version_from_pyproject(const fs::path& app_dir) {
  const fs::path file = app_dir / "pyproject.toml";
  std::error_code ec;
  if (!fs::exists(file, ec)) throw ValueError("pyproject.toml not found at " + file.string());
  toml::table doc;
  try {
    doc = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    throw ValueError(std::string(e.description()));
  }
  // Empty when a key is missing or the version isn't a text, so version = 2 ends in the same error
  // as no version.
  const auto version = doc["project"]["version"].value<std::string>();
  if (!version || version->empty()) throw ValueError("Version not found in pyproject.toml");
  return *version;
}

// Turns a failure to find, parse or accept the file into a warning and the fallback, so a broken
// pyproject.toml doesn't stop the start.
std::string read_version(const fs::path& app_dir, std::ostream& out) {
  try {
    return get_version_from_pyproject(app_dir);
  } catch (const std::exception& e) {
    out << "WARNING: Could not read version from pyproject.toml: " << e.what() << "\n"
        << "Using fallback version " << FALLBACK_VERSION << "\n";
    out.flush();
    return FALLBACK_VERSION;
  }
}

VersionInfo split_version(const std::string& version) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    pieces.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  VersionInfo info;
  info.VERSION = version;
  info.MAJOR_VERSION = pieces[0];
  info.MINOR_VERSION = pieces.size() >= 2 ? pieces[1] : "0";
  // For "2.5.1+abc" the third piece is "1+abc", and the cut at the plus sign leaves "1". Without a
  // plus sign find returns npos and substr keeps the whole piece. "3" alone gives 3, 0 and 0.
  info.FIX_VERSION = pieces.size() >= 3 ? pieces[2].substr(0, pieces[2].find('+')) : "0";
  return info;
}

bool is_development_mode(const SettingsEnvironment& env) {
  // Case is ignored, so "TRUE" counts, but "on" doesn't; an unset variable reads as false.
  const std::string v = lower_ascii(env.get("FRONTEND_DEV").value_or("false"));
  return v == "true" || v == "1" || v == "yes";
}

// --- input limits -------------------------------------------------------------

InputLimits InputLimits::from_process() {
  InputLimits limits;
  auto read = [](const char* name, std::uint64_t& into, const char* unit = "bytes") {
    const char* text = std::getenv(name);
    if (!text || !*text) return;
    const std::string_view t(text);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // from_chars stops at the first character that isn't a digit, so "10MB" leaves ptr short of
    // the end and is refused, as are a sign, a leading space, 0 and a number beyond 64 bits. The
    // limit is overwritten only after this check; an unset or empty variable keeps the default.
    if (ec != std::errc() || ptr != t.data() + t.size() || value == 0) {
      throw ValueError(std::string(name) + " must be a positive whole number of " + unit + ", got '" + text + "'");
    }
    into = value;
  };
  read("VX_MAX_JSON_BODY_BYTES", limits.max_json_body_bytes);
  read("VX_MAX_UPLOAD_BYTES", limits.max_upload_bytes);
  read("VX_MAX_CERTIFICATE_BYTES", limits.max_certificate_bytes);
  read("VX_MAX_IMPORT_JSON_ELEMENTS", limits.max_import_json_elements, "values");
  read("VX_MAX_IMPORT_JSON_DEPTH", limits.max_import_json_depth, "levels");
  read("VX_MAX_EXTRACT_ENTRIES", limits.max_extract_entries, "entries");
  read("VX_MAX_EXTRACT_BYTES", limits.max_extract_bytes);
  // The parser's own guard stops at 1,000 levels whatever is asked for.
  limits.max_import_json_depth = std::min<std::uint64_t>(limits.max_import_json_depth, 1000);
  return limits;
}

// --- process-wide objects -----------------------------------------------------

const InputLimits& input_limits() {
  // A malformed variable makes the first call throw and leaves the static uninitialised, so the
  // next call reads the variables again. After one success the limits are fixed for the process.
  static const InputLimits limits = InputLimits::from_process();
  return limits;
}

const SettingsEnvironment& process_environment() {
  // Taken once, so changing a variable after the first call affects neither the paths nor
  // development mode.
  static const SettingsEnvironment env = SettingsEnvironment::from_process();
  return env;
}

const VersionInfo& version_info() {
  static const VersionInfo info = split_version(read_version(process_environment().app_dir, std::cout));
  return info;
}

Settings& settings() {
  // The version is read before the layout is computed and the preferences
  // are loaded, as at every start of the program.
  static Settings instance = [] {
    (void)version_info();
    return Settings::load(SettingsPaths::from(process_environment()));
  }();
  return instance;
}

std::string get_version() {
  // Development mode reads the file at each call, so an edited version shows without a restart;
  // version_info keeps the one it read first.
  if (is_development_mode(process_environment())) return read_version(process_environment().app_dir, std::cout);
  return version_info().VERSION;
}

}  // namespace vx
