#pragma once
// Window mode: a frameless splash while the server starts, then the main
// window on the server's root, the pages' script interface, the close
// handshake with the page and the stored theme. Written against the
// web-view layer (window_layer.hpp), so it runs on a fake layer in tests.
#include <filesystem>
#include <functional>
#include <string>

#include "window/desktop_window.hpp"
#include "window/window_layer.hpp"

namespace vx::window {

inline constexpr const char* kWindowTitle = "Vexilon";
inline constexpr const char* kBackendDidNotRespond =
    "The Vexilon backend did not respond. Check the log file and try again.";

// What the window needs of the rest of the program, injectable for tests.
struct WebviewServices {
  ShellServices shell;
  std::filesystem::path app_dir;     // beside the executable: frontend/, assets/
  std::filesystem::path config_dir;  // theme.txt and the control's storage
  std::filesystem::path log_dir;     // what "View Log" opens
  std::string version;
  bool is_windows = false;
  bool webview2_installed = true;
  // GET of the address with a 60 s time-out; throws on failure.
  std::function<void(const std::string& url)> prefetch;
  // Shows a folder in the file manager without waiting; throws on failure.
  std::function<void(const std::filesystem::path& folder)> open_folder;
  // Runs work on a thread nobody waits for.
  std::function<void(std::function<void()>)> spawn_daemon;
};

// The splash page: splash_screen.html with {VERSION}, {THEME} and {LOGO}
// filled in, or the built-in one-line page when the file is missing.
[[nodiscard]] std::string prepare_splash_page(const std::filesystem::path& app_dir, const std::string& version,
                                              bool is_dark);

// The scripts run in the pages.
[[nodiscard]] std::string splash_status_script(const std::string& message);
[[nodiscard]] std::string splash_error_script(const std::string& message);

// JavaScript truthiness of a result given as JSON text.
[[nodiscard]] bool is_truthy_result(const std::string& json_text);

// Asked of the main page before its window closes: the answer of the page's
// window.beforeClose when it defines one, else true (a page that has nothing
// to keep must not keep the user from closing the window).
inline constexpr const char* kBeforeCloseScript =
    "typeof window.beforeClose === 'function' ? window.beforeClose() : true";

// Shows the splash, runs the GUI loop on the calling thread and returns once
// it has ended, having set the shutdown event. Throws only what preparing
// the splash throws.
void start_webview_window(WindowLayer& layer, int port, const WebviewServices& services);

}  // namespace vx::window
