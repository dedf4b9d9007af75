/*
 * Keeps the light/dark choice as one word in a text file: every read problem counts as light and a
 * failed open for writing is dropped silently, so the window code needs no error handling around
 * it.
 */
#include "backend/core/helpers.hpp"
#include "window/theme.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace vx::window {
namespace {

std::filesystem::path theme_file(const std::filesystem::path& config_dir) { return config_dir / "theme.txt"; }

}  // namespace

bool _read_stored_theme(const std::filesystem::path& config_dir) {
  const auto path = theme_file(config_dir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  // The match is exact after trimming: "dark" plus a newline reads as dark, "Dark" as light.
  return trimmed(text.str()) == "dark";
}

void _save_stored_theme(const std::filesystem::path& config_dir, bool dark) {
  std::ofstream out(theme_file(config_dir), std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << (dark ? "dark" : "light");
}

void _set_title_bar_dark_mode(const std::string& /*title*/, bool /*dark*/) {}

}  // namespace vx::window
