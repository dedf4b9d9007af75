#pragma once
// Where the system keeps its data, the user's preferences and the
// application version.
//
// The data-directory layout is computed once per process from the
// environment; the preferences live in "config/preferences.json" under the
// data root. `settings()` is the process-wide instance; tests build their own
// from an explicit `SettingsEnvironment`.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vx {

// What the layout and the version depend on, captured once.
struct SettingsEnvironment {
  std::filesystem::path app_dir;  // folder of the executable and its resources
  bool is_docker = false;         // "/.dockerenv" exists
  std::map<std::string, std::string> variables;  // the variables consulted, when set

  // The running process: app dir from /proc/self/exe, "/.dockerenv",
  // LOCALAPPDATA, HOME, XDG_DATA_HOME, FRONTEND_DEV and VX_CONTAINER_DATA_ROOT
  // (the data root in container mode, default "/vx").
  [[nodiscard]] static SettingsEnvironment from_process();
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const;
};

// The fixed layout under the data root (never stored as preferences).
struct SettingsPaths {
  bool IS_DOCKER = false;
  std::filesystem::path APP_DIR;
  std::filesystem::path ROOT;
  std::filesystem::path CONFIG_DIR;
  std::filesystem::path PROJECTS;
  std::filesystem::path TEMPLATES;
  std::filesystem::path CONNECTIONS;
  std::filesystem::path CUSTOM_FUNCTIONS;
  std::filesystem::path CSV_DATA;
  std::filesystem::path ADAPTORS;
  std::filesystem::path LOG;
  std::filesystem::path PROXIES;
  std::filesystem::path OTB_FUNCTIONS;
  std::filesystem::path RECENT_PROJECTS;
  std::filesystem::path PREFERENCES;

  [[nodiscard]] static SettingsPaths from(const SettingsEnvironment& env);
};

// The eleven stored preferences. Fields a preferences file may hold as null
// are optional; the chunk sizes and the row limit fall back to their
// defaults instead.
struct Preferences {
  std::int64_t DATABASE_CHUNK_SIZE = 1000;
  std::int64_t CSV_CHUNK_SIZE = 1000;
  std::int64_t CSV_ROW_LOAD_LIMIT = 10000;
  std::optional<bool> DEBUG = false;
  std::optional<std::int64_t> PORT = 55000;
  std::optional<bool> ALLOW_MULTI_EXECUTE = false;
  std::optional<bool> ALLOW_EXECUTE_WITH_VALIDATION_ERRORS = false;
  std::optional<std::string> BACKGROUND_STYLE;
  std::optional<std::string> SIDEBAR_STYLE;
  std::optional<std::string> HEADER_STYLE;
  std::optional<std::string> DISPLAY_TIMEZONE = std::string("UTC");

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// Arguments of `Settings::update`: an unset field leaves the preference alone.
struct PreferencesUpdate {
  std::optional<std::int64_t> database_chunk_size;
  std::optional<std::int64_t> csv_chunk_size;
  std::optional<std::int64_t> csv_row_load_limit;
  std::optional<bool> debug;
  std::optional<std::int64_t> port;
  std::optional<bool> allow_multi_execute;
  std::optional<bool> allow_execute_with_validation_errors;
};

// The layout's constants (ROOT, PROJECTS, ...) are members, as everywhere
// else in the system names them: settings().PROJECTS.
class Settings : public SettingsPaths {
 public:
  // Stores the preferences, then creates the layout's folders and seeds the
  // bundled adaptors and templates (desktop mode). Errors of either leave the
  // constructor.
  explicit Settings(SettingsPaths paths, Preferences preferences = {});

  // From PREFERENCES when it exists, else defaults. Never writes the file.
  // A file that cannot be read, is not a JSON object or holds a value of the
  // wrong type throws vx::ValueError / vx::OSError naming the file.
  [[nodiscard]] static Settings load(SettingsPaths paths);
  [[nodiscard]] static Preferences preferences_from_json(const std::string& json_string);
  [[nodiscard]] static Settings from_json(SettingsPaths paths, const std::string& json_string);
  [[nodiscard]] static std::string preferences_to_json(const Preferences& prefs);

  // One line of pure-ASCII JSON, keys in their fixed order, no newline.
  [[nodiscard]] std::string to_json() const;
  // Replaces PREFERENCES with to_json() (temporary file, then rename).
  void save() const;
  // Non-null arguments replace their preference; nothing is saved.
  void update(const PreferencesUpdate& changes);

  // A consistent copy of every preference (the API may change them while
  // other threads read).
  [[nodiscard]] Preferences preferences() const;
  void set_preferences(const Preferences& prefs);

  void make_dirs() const;
  void seed_bundled_resources() const;

  [[nodiscard]] const SettingsPaths& paths() const noexcept { return *this; }
  // LOG / "log.csv".
  [[nodiscard]] std::string log_file() const;

  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

 private:
  mutable std::mutex mutex_;
  Preferences prefs_;
};

// How much the server takes in, in bytes: settings of the environment
// (VX_MAX_JSON_BODY_BYTES, VX_MAX_UPLOAD_BYTES, VX_MAX_CERTIFICATE_BYTES).
// The JSON inside an imported archive is further held to a budget of values
// and nesting levels (VX_MAX_IMPORT_JSON_ELEMENTS, VX_MAX_IMPORT_JSON_DEPTH):
// a few kilobytes of ZIP can unpack to a tree of gigabytes. The defaults are
// far above what real projects and connections hold. An archive unpacked
// into the data folder is held to a count of entries and a total of bytes
// (VX_MAX_EXTRACT_ENTRIES, VX_MAX_EXTRACT_BYTES), declared and actual.
struct InputLimits {
  std::uint64_t max_json_body_bytes = std::uint64_t{64} << 20;
  std::uint64_t max_upload_bytes = std::uint64_t{256} << 20;
  std::uint64_t max_certificate_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_import_json_elements = 5'000'000;
  std::uint64_t max_import_json_depth = 200;
  std::uint64_t max_extract_entries = 100'000;
  std::uint64_t max_extract_bytes = std::uint64_t{4} << 30;

  // vx::ValueError naming the variable when one is set but not a positive
  // whole number.
  [[nodiscard]] static InputLimits from_process();
};

// The application version and its parts ("0" where absent).
struct VersionInfo {
  std::string VERSION;
  std::string MAJOR_VERSION;
  std::string MINOR_VERSION;
  std::string FIX_VERSION;
};

inline constexpr const char* FALLBACK_VERSION = "0.0.0+unknown";

// [project].version of "pyproject.toml" in `app_dir`; throws vx::ValueError
// ("pyproject.toml not found at <path>", "Version not found in
// pyproject.toml", or the TOML reader's message).
[[nodiscard]] std::string get_version_from_pyproject(const std::filesystem::path& app_dir);
// As above, but on any failure prints the two warning lines to `out` and
// answers FALLBACK_VERSION.
[[nodiscard]] std::string read_version(const std::filesystem::path& app_dir, std::ostream& out);
[[nodiscard]] VersionInfo split_version(const std::string& version);
// FRONTEND_DEV, lower-cased, is exactly "true", "1" or "yes".
[[nodiscard]] bool is_development_mode(const SettingsEnvironment& env);

// The process-wide objects, created on first use (version, then layout, then
// `Settings::load`). An error while creating them propagates: the process
// cannot run without its settings.
[[nodiscard]] Settings& settings();
[[nodiscard]] const VersionInfo& version_info();
[[nodiscard]] const SettingsEnvironment& process_environment();
[[nodiscard]] const InputLimits& input_limits();
// In development mode re-reads the version file on every call; otherwise
// the version read at start.
[[nodiscard]] std::string get_version();

}  // namespace vx
