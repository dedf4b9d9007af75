#pragma once
// What the HTTP layer, the shell and the certificate store need of the
// settings and the application log: the data directories, the version and
// four log levels. Everything above the core reaches them through here, so
// the shell does not care which component owns the preferences or the CSV
// log format.
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app {

// The application version read from pyproject.toml beside the executable
// ("0.0.0+unknown" when unreadable).
[[nodiscard]] const std::string& version();

// The folder that holds the executable and its resource folders.
[[nodiscard]] std::filesystem::path application_dir();

// The data root (VX_DATA_ROOT when set, else chosen by the environment)
// and its configuration folder; created on first use.
[[nodiscard]] std::filesystem::path data_root();
[[nodiscard]] std::filesystem::path config_dir();
// CONFIG_DIR/Logs/log.csv
[[nodiscard]] std::filesystem::path log_file();

void log_debug(std::string_view message);
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

// The current thread's call stack as text, for the debug line that follows
// an error line.
[[nodiscard]] std::string stack_trace();

}  // namespace vx::app
