#pragma once
// Where the desktop window plugs into the shell. The window (splash screen,
// main window, page-script interface) starts the server itself, waits for
// it, runs the window loop on the main thread and returns once that loop
// has ended, having set the shutdown event.
#include <functional>
#include <memory>
#include <string>

#include "api/http/event.hpp"

namespace vx::window {

struct ShellServices {
  std::function<void()> start_server;     // starts the server thread
  std::function<bool()> wait_for_server;  // the bounded readiness wait
  api::http::Event* shutdown_event = nullptr;
  // Why no server may start (another one holds the data folder): the
  // splash shows it in place of starting one.
  std::string refusal;
};

class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual void run(int port, const ShellServices& shell) = 0;
};

// The window component, or nothing when this build has none or no display
// can be opened; the shell then falls back to the browser. Call it on the
// main thread: that thread becomes the GUI thread.
[[nodiscard]] std::unique_ptr<DesktopWindow> load_desktop_window();

}  // namespace vx::window
