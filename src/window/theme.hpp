#pragma once
// The user's last light/dark choice, kept in "theme.txt" of the
// configuration folder so the splash screen can show it before any page or
// server runs; and the title-bar colour that follows the page's theme.
#include <filesystem>
#include <string>

namespace vx::window {

// True when "<config_dir>/theme.txt", trimmed, is exactly "dark". A missing
// or unreadable file is light; nothing is logged.
[[nodiscard]] bool _read_stored_theme(const std::filesystem::path& config_dir);

// Replaces the file's content with "dark" or "light" (no line end). A write
// that fails is ignored.
void _save_stored_theme(const std::filesystem::path& config_dir, bool dark);

// Recolours the native title bar of the window titled `title`. Our window
// manager draws its own decorations from the desktop theme, so there is
// nothing to recolour here: a deliberate no-op that keeps the call sites of
// the page's theme switch in one place.
void _set_title_bar_dark_mode(const std::string& title, bool dark);

}  // namespace vx::window
