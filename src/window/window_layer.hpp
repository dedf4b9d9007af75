#pragma once
// The web-view layer the desktop window is built on: windows showing HTML
// text or an address, the events they raise, script evaluation in their
// pages and the script interface the pages call. The GTK/WebKit layer is
// the real one; tests put a fake in its place, so the window logic runs
// without a display.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/errors.hpp"

namespace vx::window {

// A script that failed in the page (the page's own exception), or could not
// run at all (window closed, loop ended).
VX_DECLARE_ERROR(ScriptError, RuntimeError);

// Methods a page may call as `window.pywebview.api.<method>(...)`; each call
// answers a promise. Arguments and result travel as JSON text; an exception
// rejects the promise with its message.
class ScriptApi {
 public:
  virtual ~ScriptApi() = default;
  [[nodiscard]] virtual std::vector<std::string> methods() const = 0;
  virtual std::string call(const std::string& method, const std::string& args_json) = 0;
};

// Handlers of one window. `shown`, `loaded` and `closed` run off the GUI
// thread and may block; `closing` runs while the GUI thread waits for its
// answer (false keeps the window open), so it must never call back into the
// window.
struct WindowEvents {
  std::function<void()> shown;
  std::function<void()> loaded;
  std::function<bool()> closing;
  std::function<void()> closed;
};

struct WindowOptions {
  std::string title;
  std::string html;  // the page as HTML text, or
  std::string url;   // the address to show
  int width = 800;
  int height = 600;
  bool frameless = false;
  bool easy_drag = false;
  bool text_select = true;
  bool confirm_close = false;
  bool maximized = false;
  std::shared_ptr<ScriptApi> js_api;
};

class WebWindow {
 public:
  virtual ~WebWindow() = default;
  // Evaluates `script`, one JavaScript expression, in the page once it has
  // first loaded, and answers its value as JSON text ("null" when it has
  // none); a promise is awaited and answers its settled value. Throws
  // ScriptError (a rejected promise too). Never call it from the GUI thread.
  virtual std::string evaluate_js(const std::string& script) = 0;
  // Closes the window; the `closing` handler is asked first and may refuse.
  virtual void destroy() = 0;
};

class WindowLayer {
 public:
  virtual ~WindowLayer() = default;
  // Windows may be created before `start` and from handler threads while
  // the loop runs. The handlers are in place before the first event.
  virtual std::shared_ptr<WebWindow> create_window(const WindowOptions& options, WindowEvents events) = 0;
  // Runs the GUI loop on the calling thread until no window is left.
  // `storage_path` keeps the pages' local storage, cookies and cache.
  virtual void start(const std::filesystem::path& storage_path, const std::optional<std::filesystem::path>& icon,
                     bool private_mode) = 0;
  // Closes every window without asking its `closing` handler and ends the
  // loop; no window can be created afterwards. Any thread, at any time
  // (before `start`, the loop ends as soon as it starts); never waits.
  virtual void stop() = 0;
};

}  // namespace vx::window
