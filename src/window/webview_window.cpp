/*
 * Runs the desktop window from splash to shutdown around one shared session. The calling thread
 * creates the splash and then stays in the layer's loop, while the splash's shown handler starts
 * the server, waits for it and creates the main window. Once the main page has loaded, the splash
 * is destroyed. Closing the main window is refused at first, put to the page on another thread and
 * then repeated with a flag that lets it through. Closing either page's window sets the shutdown
 * event, which a watcher thread turns into the end of the loop.
 */
#include "window/webview_window.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"
#include "window/theme.hpp"

namespace vx::window {
namespace {

namespace fs = std::filesystem;

// The error_code overload doesn't throw, so a missing or inaccessible path simply answers false
// and the callers fall back to a default.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vx::OSError("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again. `from` must not be empty: an empty string is found at every position and
  // the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Backslash and quote get a backslash in front, so it's becomes 'it\'s'. Going byte by byte is
    // fine for UTF-8, whose multi-byte characters contain no ASCII bytes.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Python's arity messages, which the page sees as the rejection of its call.
void check_arity(const char* owner, const char* method, const nlohmann::json& args, size_t wanted,
                 const char* parameter = nullptr) {
  if (args.size() == wanted) return;
  const std::string name = std::string(owner) + "." + method + "()";
  if (args.size() < wanted && parameter) {
    throw vx::TypeError(name + " missing 1 required positional argument: '" + parameter + "'");
  }
  // One is added on both sides because Python counts the object itself. set_dark_mode with two
  // arguments reports "takes 2 positional arguments but 3 were given"; with none it takes the
  // branch above and names 'dark'.
  const size_t takes = wanted + 1;
  throw vx::TypeError(name + " takes " + std::to_string(takes) + " positional argument" +
                              (takes == 1 ? "" : "s") + " but " + std::to_string(args.size() + 1) +
                              (args.size() + 1 == 1 ? " was" : " were") + " given");
}

nlohmann::json parse_args(const std::string& args_json) {
  // Empty text means a call without arguments. Parsing with exceptions off yields a discarded
  // value for malformed text, so bad JSON and a non-list end in the same TypeError.
  auto args = nlohmann::json::parse(args_json.empty() ? "[]" : args_json, nullptr, false);
  if (args.is_discarded() || !args.is_array()) throw vx::TypeError("arguments must be a list");
  return args;
}

// Null, false, zero and empty strings, lists or objects are false, the rest true: 0 and "" give
// false, while "0" and [0] give true. It serves both the page's arguments and the page's answers.
bool json_truthy(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return !v.empty();
  }
  return true;
}

// The state of one call of start_webview_window, shared by its handlers,
// the page interfaces and the threads they start.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WindowLayer& layer, int port, WebviewServices services)
      : layer_(layer), port_(port), services_(std::move(services)) {}

  void run();

  // The splash page's interface.
  void view_log();
  void close_window();
  // The main page's interface.
  void set_dark_mode(bool dark);
  void force_close();

 private:
  void on_splash_shown();
  void on_main_shown();
  bool on_main_closing();
  void on_main_closed();
  void _ask_frontend();
  void _set_splash_status(const std::string& message);
  void _show_splash_error(const std::string& message);

  std::shared_ptr<WebWindow> splash() {
    // mutex_ guards both window pointers. The caller gets its own shared_ptr, so the lock is
    // released before the window is used and is not held during a script that may take long.
    std::lock_guard lock(mutex_);
    return splash_;
  }
  // The main window's events may arrive before create_window has handed
  // the window back; they wait for it.
  std::shared_ptr<WebWindow> main_window() {
    std::unique_lock lock(mutex_);
    created_.wait(lock, [this] { return main_window_ != nullptr; });
    return main_window_;
  }
  void set_shutdown() {
    if (services_.shell.shutdown_event) services_.shell.shutdown_event->set();
  }
  void spawn(std::function<void()> work) {
    // The work captures a bare `this`; holding `self` in the thread's function keeps the session
    // alive until the work is done. Exceptions stop here because one that leaves a thread's
    // function would terminate the process.
    auto self = shared_from_this();
    services_.spawn_daemon([self, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& e) {
        vx::logger.debug(std::string("Desktop window task failed: ") + e.what());
      } catch (...) {
      }
    });
  }

  WindowLayer& layer_;
  const int port_;
  const WebviewServices services_;
  const std::string window_title_ = kWindowTitle;

  std::mutex mutex_;
  std::condition_variable created_;
  std::shared_ptr<WebWindow> splash_;
  std::shared_ptr<WebWindow> main_window_;
  // Both flags are atomic because window handlers, script calls and spawned tasks touch them from
  // different threads without taking mutex_.
  std::atomic<bool> opened_{false};
  std::atomic<bool> force_close_{false};
};

class SplashAPI : public ScriptApi {
 public:
  explicit SplashAPI(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  [[nodiscard]] std::vector<std::string> methods() const override { return {"view_log", "close_window"}; }
  std::string call(const std::string& method, const std::string& args_json) override {
    const auto args = parse_args(args_json);
    if (method == "view_log") {
      check_arity("SplashAPI", "view_log", args, 0);
      session()->view_log();
    } else if (method == "close_window") {
      check_arity("SplashAPI", "close_window", args, 0);
      session()->close_window();
    } else {
      throw vx::AttributeError("'SplashAPI' object has no attribute '" + method + "'");
    }
    return "null";
  }

 private:
  std::shared_ptr<Session> session() const {
    // Locking the weak pointer keeps the session alive for the duration of the call. After the
    // session is gone, a late call from the page is rejected with ScriptError instead of reaching
    // freed state.
    auto s = session_.lock();
    if (!s) throw ScriptError("the window loop has ended");
    return s;
  }
  std::weak_ptr<Session> session_;
};

class NativeAPI : public ScriptApi {
 public:
  explicit NativeAPI(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  [[nodiscard]] std::vector<std::string> methods() const override { return {"set_dark_mode", "force_close"}; }
  std::string call(const std::string& method, const std::string& args_json) override {
    const auto args = parse_args(args_json);
    if (method == "set_dark_mode") {
      check_arity("NativeAPI", "set_dark_mode", args, 1, "dark");
      // The arity check must come first, since it guarantees that args[0] exists. Non-boolean
      // values are accepted by truthiness, so 1 means dark and null means light.
      session()->set_dark_mode(json_truthy(args[0]));
    } else if (method == "force_close") {
      check_arity("NativeAPI", "force_close", args, 0);
      session()->force_close();
    } else {
      throw vx::AttributeError("'NativeAPI' object has no attribute '" + method + "'");
    }
    return "null";
  }

 private:
  std::shared_ptr<Session> session() const {
    auto s = session_.lock();
    if (!s) throw ScriptError("the window loop has ended");
    return s;
  }
  std::weak_ptr<Session> session_;
};

void Session::run() {
  const bool is_dark = _read_stored_theme(services_.config_dir);
  const std::string page = prepare_splash_page(services_.app_dir, services_.version, is_dark);
  const fs::path icon_path = services_.app_dir / "assets" / "icon.ico";
  // Without the icon file the layer gets no icon, and the start goes on.
  const std::optional<fs::path> icon = is_plain_file(icon_path) ? std::optional(icon_path) : std::nullopt;

  WindowOptions options;
  options.title = kWindowTitle;
  options.html = page;
  options.width = 400;
  options.height = 320;
  options.frameless = true;
  options.easy_drag = true;
  options.text_select = false;
  options.confirm_close = false;
  options.js_api = std::make_shared<SplashAPI>(weak_from_this());
  WindowEvents events;
  // Windows hold the session weakly (their handlers, their script
  // interface): the session holds them, and a strong link back would keep
  // both alive for good.
  events.shown = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_splash_shown();
  };
  auto window = layer_.create_window(options, std::move(events));
  {
    // Stored before the loop starts, because the status and error scripts look the splash up here
    // and do nothing while it is null.
    std::lock_guard lock(mutex_);
    splash_ = window;
  }
  // A stop signal (or anything else that sets the shutdown event) closes
  // the windows and ends the loop, as closing the main window would: the
  // server is going, and a window left open would show a dead page.
  std::atomic<bool> loop_ended{false};
  std::thread watcher;
  if (services_.shell.shutdown_event) {
    watcher = std::thread([this, &loop_ended] {
      while (!loop_ended.load()) {
        // Waits at most 100 ms at a time so that the thread also notices loop_ended. When the user
        // closes the windows, joining it therefore takes about that long at worst.
        if (services_.shell.shutdown_event->wait_for(std::chrono::milliseconds(100))) {
          layer_.stop();
          return;
        }
      }
    });
  }
  try {
    layer_.start(services_.config_dir / "webview", icon, false);
  } catch (...) {
    // The watcher refers to the local loop_ended and to this session, so it has to be joined
    // before leaving on either path. Destroying a thread that is still joinable would also
    // terminate the process.
    loop_ended = true;
    if (watcher.joinable()) watcher.join();
    throw;
  }
  loop_ended = true;
  if (watcher.joinable()) watcher.join();
  // Covers loops that end without a close handler having set the event, so the rest of the program
  // is told to stop in each normal case.
  set_shutdown();
}

void Session::on_splash_shown() {
  // With a refusal the server is not started and no main window is made; the splash stays up with
  // the message and its two buttons. The time-out below ends the same way.
  if (!services_.shell.refusal.empty()) {
    _show_splash_error(services_.shell.refusal);
    return;
  }
  _set_splash_status("Starting backend server…");
  services_.shell.start_server();
  if (!services_.shell.wait_for_server()) {
    _show_splash_error(kBackendDidNotRespond);
    return;
  }
  _set_splash_status("Loading data…");
  try {
    // Only a warm-up: a failure is logged at debug level and the main window opens regardless.
    services_.prefetch("http://localhost:" + std::to_string(port_) + "/api/connections");
  } catch (const std::exception& e) {
    vx::logger.debug(std::string("Pre-fetch connections during splash: ") + e.what());
  }
  _set_splash_status("Opening Vexilon…");

  WindowOptions options;
  options.title = window_title_;
  options.url = "http://localhost:" + std::to_string(port_);
  options.width = 1200;
  options.height = 800;
  options.frameless = false;
  options.easy_drag = false;
  options.text_select = true;
  options.confirm_close = true;
  options.maximized = services_.is_windows;
  options.js_api = std::make_shared<NativeAPI>(weak_from_this());
  WindowEvents events;
  const std::weak_ptr<Session> weak = weak_from_this();
  events.loaded = [weak] {
    if (auto self = weak.lock()) self->on_main_shown();
  };
  events.closing = [weak] {
    // A session that is already gone has nothing left to ask, so the close is allowed.
    auto self = weak.lock();
    return !self || self->on_main_closing();
  };
  events.closed = [weak] {
    if (auto self = weak.lock()) self->on_main_closed();
  };
  auto window = layer_.create_window(options, std::move(events));
  {
    std::lock_guard lock(mutex_);
    main_window_ = window;
  }
  // Wakes handlers blocked in main_window(), which may have started before the pointer was stored.
  created_.notify_all();
}

void Session::on_main_shown() {
  if (opened_.exchange(true)) return;  // a reload changes nothing
  // The splash goes only now, when the main window exists and has loaded. The loop runs until no
  // window is left, so destroying it earlier could end the program during start-up.
  if (auto s = splash()) s->destroy();
  auto window = main_window();
  try {
    // The stored item is itself a string, so dark mode arrives as the JSON text "true" in quotes
    // and is compared as a string. A missing item arrives as null and counts as light.
    const auto stored = nlohmann::json::parse(window->evaluate_js("localStorage.getItem('darkMode')"));
    const bool is_dark = stored.is_string() && stored.get<std::string>() == "true";
    _set_title_bar_dark_mode(window_title_, is_dark);
  } catch (...) {
    // The title bar keeps its colour.
  }
  if (services_.is_windows && !services_.webview2_installed) {
    try {
      window->evaluate_js(
          "alert('WebView2 Runtime is required but not installed. Please install it from "
          "https://developer.microsoft.com/microsoft-edge/webview2/')");
    } catch (...) {
    }
    // Set before destroy(), because destroy() asks the closing handler, which would otherwise
    // refuse and put the question to the page.
    force_close_ = true;
    window->destroy();
  }
}

bool Session::on_main_closing() {
  // True on the second pass: the first close is refused below, _ask_frontend sets the flag when
  // the page agrees, and its destroy() comes back here and is let through.
  if (force_close_) return true;
  // The GUI thread waits for this answer, and the page's answer needs that
  // thread: ask on another thread and refuse this close meanwhile.
  spawn([this] { _ask_frontend(); });
  return false;
}

void Session::_ask_frontend() {
  auto window = main_window();
  bool close = false;
  try {
    // A beforeClose that returns nothing evaluates to null, which is false, so the window stays
    // open. The next close attempt asks again.
    close = is_truthy_result(window->evaluate_js(kBeforeCloseScript));
  } catch (const std::exception&) {
    close = true;  // a page that cannot answer must not trap the user
  }
  if (!close) return;
  force_close_ = true;
  window->destroy();
}

void Session::on_main_closed() { set_shutdown(); }

void Session::_set_splash_status(const std::string& message) {
  // Status texts are cosmetic: a splash that is already closed or fails to run the script must not
  // stop the start-up sequence.
  try {
    if (auto s = splash()) s->evaluate_js(splash_status_script(message));
  } catch (...) {
  }
}

void Session::_show_splash_error(const std::string& message) {
  try {
    if (auto s = splash()) s->evaluate_js(splash_error_script(message));
  } catch (...) {
  }
}

void Session::view_log() {
  try {
    services_.open_folder(services_.log_dir);
  } catch (const std::exception& e) {
    vx::logger.error(std::string("Failed to open log directory: ") + e.what());
  }
}

void Session::close_window() {
  try {
    if (auto s = splash()) s->destroy();
  } catch (...) {
  }
  // Outside the try, so the shutdown is signalled even when destroying the splash fails. The
  // watcher then stops the loop.
  set_shutdown();
}

void Session::set_dark_mode(bool dark) {
  _set_title_bar_dark_mode(window_title_, dark);
  // Written on each switch so that the next start's splash already has the page's theme.
  _save_stored_theme(services_.config_dir, dark);
}

void Session::force_close() {
  force_close_ = true;
  // Waits for the main window if create_window has not returned yet. The flag set above makes the
  // closing handler agree without asking the page.
  main_window()->destroy();
}

}  // namespace

std::string prepare_splash_page(const fs::path& app_dir, const std::string& version, bool is_dark) {
  const fs::path static_dir = app_dir / "frontend" / "build" / "static";
  const fs::path splash_path = static_dir / "splash_screen.html";
  const std::string theme = is_dark ? "dark" : "light";
  const fs::path logo_path = static_dir / "logos" / (is_dark ? "logo-stacked-white.png" : "logo-stacked.png");
  // The logo is embedded as a data address because the page is handed over as HTML text, with no
  // folder for a relative path to start from. A missing logo leaves {LOGO} empty; one that exists
  // but cannot be opened throws OSError.
  const std::string logo = is_plain_file(logo_path) ? "data:image/png;base64," + base64_encode(read_bytes(logo_path))
                                                      : std::string();
  if (!is_plain_file(splash_path)) {
    return "<html><body style='display:flex;align-items:center;justify-content:center;font-family:sans-serif'>"
           "<h2>Loading Vexilon (Native) v" +
           version + "...</h2></body></html>";
  }
  std::string page = read_bytes(splash_path);
  replace_all(page, "{VERSION}", version);
  replace_all(page, "{THEME}", theme);
  replace_all(page, "{LOGO}", logo);
  return page;
}

std::string splash_status_script(const std::string& message) {
  return "document.getElementById('status').textContent = " + single_quoted(message);
}

std::string splash_error_script(const std::string& message) {
  const std::string literal = nlohmann::json(message).dump(-1, ' ', /*ensure_ascii=*/true);
  return R"JS((function (message) {
  var spinner = document.querySelector('.loading');
  if (spinner) spinner.style.display = 'none';
  var status = document.getElementById('status');
  if (!status) return;
  status.style.color = '#c00';
  status.style.opacity = '1';
  status.style.fontSize = '0.9rem';
  status.textContent = '';
  var heading = document.createElement('div');
  heading.style.fontWeight = '600';
  heading.style.marginBottom = '0.25rem';
  heading.textContent = 'Failed to start';
  var body = document.createElement('div');
  body.style.whiteSpace = 'pre-line';
  body.style.marginBottom = '0.75rem';
  body.textContent = message;
  var actions = document.createElement('div');
  actions.style.display = 'flex';
  actions.style.justifyContent = 'center';
  actions.style.alignItems = 'center';
  actions.style.gap = '0.5rem';
  var look = 'padding:0.4rem 0.9rem;border:1px solid currentColor;background:transparent;color:inherit;cursor:pointer;font-size:0.85rem;border-radius:4px;font-family:inherit';
  function button(label, action) {
    var b = document.createElement('button');
    b.textContent = label;
    b.setAttribute('style', look);
    b.onclick = action;
    return b;
  }
  actions.appendChild(button('View Log', function () { pywebview.api.view_log(); }));
  actions.appendChild(button('Close', function () { pywebview.api.close_window(); }));
  status.appendChild(heading);
  status.appendChild(body);
  status.appendChild(actions);
})()JS" + literal + ")";
}

bool is_truthy_result(const std::string& json_text) {
  const auto value = nlohmann::json::parse(json_text, nullptr, false);
  // Text that is not JSON counts as true unless it is empty, whereas the valid texts false, 0 and
  // null go through json_truthy and give false.
  if (value.is_discarded()) return !json_text.empty();
  return json_truthy(value);
}

void start_webview_window(WindowLayer& layer, int port, const WebviewServices& services) {
  // The session must be owned by a shared_ptr before run(), which takes weak pointers to itself
  // for the handlers. It ends with this call unless a spawned task still holds it.
  auto session = std::make_shared<Session>(layer, port, services);
  session->run();
}

}  // namespace vx::window
