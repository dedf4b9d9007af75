#pragma once
// Is the embedded browser control usable? Here that means WebKitGTK is
// built in and a display can be opened. Only the main process asks, on the
// main thread, before the window loop: a worker process never opens a
// display.
namespace vx::window {

// Probes once per call. The first probe also initialises GTK for the
// calling (main) thread, which is then the GUI thread.
[[nodiscard]] bool is_webview2_installed();

// The answer of the first probe in this process, kept for good: a display
// that comes or goes later changes nothing until the next start.
[[nodiscard]] bool webview2_installed();

}  // namespace vx::window
