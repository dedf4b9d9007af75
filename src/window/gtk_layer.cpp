/*
 * Shows the application's windows as GTK toplevels holding one WebKit view each, and carries calls
 * between C++ and the pages in both directions. GTK and WebKit are driven from one thread, the one
 * that built the layer; other threads hand it work through a locked queue. Windows created before
 * the loop starts are only kept, and start() realizes them; later ones are realized at once. A
 * page's call passes a token and origin check, runs on its own thread and is answered through the
 * queue. Closing the last window quits the loop, after which new work is refused.
 */
#include "window/gtk_layer.hpp"

#ifdef VX_HAVE_WEBKIT

#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::window {
namespace {

// The page side of the script interface. It exists only in the top frame of
// our own pages and carries a per-window token, so a frame from elsewhere
// that reaches the message handler cannot call the interface.
constexpr const char* kHandlerName = "vexilon";

// Sixteen random bytes become 32 lower-case hex digits, high half first: 0x3f gives "3f". With
// only hex digits in it, the token can stand inside the script's string literal without escaping.
// A failing generator throws, so no window is built with a predictable token.
std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw vx::RuntimeError("no random bytes for the page token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The method names go in as a JSON array, which is also a valid JavaScript array literal:
// ["a","b"] yields api.a and api.b. Each function posts its name, its arguments and the token, and
// returns the promise of the reply. The script runs at document start, so the ready event normally
// waits for DOMContentLoaded, when the page's listeners are in place.
std::string bridge_script(const std::string& token, const std::vector<std::string>& methods) {
  const std::string names = nlohmann::json(methods).dump();
  return R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.)JS" +
         std::string(kHandlerName) + R"JS(;
  if (!handler) return;
  var token = ")JS" + token + R"JS(";
  var api = {};
  )JS" + names + R"JS(.forEach(function (name) {
    api[name] = function () {
      return handler.postMessage({token: token, method: name, args: Array.prototype.slice.call(arguments)});
    };
  });
  window.pywebview = {api: api};
  var ready = function () { window.dispatchEvent(new CustomEvent('pywebviewready')); };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();)JS";
}

// "scheme://host[:port]" of an address, or the empty text.
std::string origin_of(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t path = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, path);
}

// "http://localhost:7500" -> "http://localhost/*".
std::string host_pattern(const std::string& origin) {
  const size_t host = origin.find("://") + 3;
  const size_t port = origin.find(':', host);
  return origin.substr(0, port) + "/*";
}

bool same_page_origin(const char* uri, const std::string& trusted) {
  if (!uri) return false;
  const std::string u = uri;
  if (trusted == "about:blank") return u == trusted;
  return u == trusted || u.starts_with(trusted + "/") || u.starts_with(trusted + "?") ||
         u.starts_with(trusted + "#");
}

class GtkLayer;

// One window and its page. GTK signals carry a raw pointer to it, which stays valid because the
// layer keeps a shared pointer to every window it has accepted, even after closing. Work handed to
// other threads or to the queue holds a shared pointer of its own.
class GtkWebWindow : public WebWindow, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  // Touches no GTK, so any thread may construct a window; the widgets come later, in realize().
  GtkWebWindow(GtkLayer& layer, WindowOptions options, WindowEvents events)
      : layer_(layer), options_(std::move(options)), events_(std::move(events)), token_(random_token()) {
    trusted_origin_ = options_.url.empty() ? "about:blank" : origin_of(options_.url);
  }

  std::string evaluate_js(const std::string& script) override;
  void destroy() override;

  // GUI thread only, from here on.
  void realize(WebKitWebContext* context);
  // Closes without asking the closing handler. window_ keeps its old value after the widget is
  // gone, so destroyed_ is what prevents a second destroy.
  void close_now() {
    if (window_ && !destroyed_) gtk_widget_destroy(window_);
  }
  void fail_pending(const std::string& why);
  void run_script(const std::string& script, const std::shared_ptr<std::promise<std::string>>& result);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data);

  void answer_call(std::string method, std::string args, WebKitScriptMessageReply* reply, JSCContext* context);

  GtkLayer& layer_;
  const WindowOptions options_;
  const WindowEvents events_;
  const std::string token_;
  std::string trusted_origin_;

  // Both are null until realize() and are not reset on closing: check destroyed_ before using
  // them.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool destroyed_ = false;
  bool shown_ = false;
  // Set at the first commit. Until then navigation is let through, since the window's own first
  // load asks for permission too.
  bool content_committed_ = false;
  bool pressed_ = false;
  double press_x_ = 0, press_y_ = 0;
  bool page_loaded_ = false;
  unsigned next_evaluation_ = 0;
  // Scripts already handed to WebKit, by evaluation number. An entry is removed when its promise
  // is answered, because a promise can be answered only once.
  std::map<unsigned, std::shared_ptr<std::promise<std::string>>> pending_;
  // Scripts asked for before the page's first load; they run once it has loaded.
  std::vector<std::pair<std::string, std::shared_ptr<std::promise<std::string>>>> deferred_;
};

class GtkLayer : public WindowLayer {
 public:
  // The constructing thread is taken for the GUI thread, so start() has to be called on that same
  // thread.
  GtkLayer() : gui_thread_(std::this_thread::get_id()) {}

  // Before start() there is no context, so a window created on the GUI thread is only stored.
  // Another thread calling that early waits here until the loop runs.
  std::shared_ptr<WebWindow> create_window(const WindowOptions& options, WindowEvents events) override {
    auto window = std::make_shared<GtkWebWindow>(*this, options, std::move(events));
    run_on_gui<void>([this, window] {
      // A window opened after close_all() has swept the list would be closed by nobody and would
      // keep the loop running.
      if (stopping_) throw ScriptError("the window loop is stopping");
      windows_.push_back(window);
      if (context_) window->realize(context_);
    });
    return window;
  }

  void start(const std::filesystem::path& storage_path, const std::optional<std::filesystem::path>& icon,
             bool private_mode) override {
    // No error is asked for: an icon that cannot be loaded does not stop the start.
    if (icon) gtk_window_set_default_icon_from_file(icon->c_str(), nullptr);
    WebKitWebsiteDataManager* data = nullptr;
    if (private_mode) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      const std::string base = storage_path.string();
      const std::string cache = (storage_path / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager; this drops ours.
    g_object_unref(data);
    if (!stopping_) {
      for (auto& w : windows_) w->realize(context_);
    }
    // Only the closing of a window quits the loop, so entering it with none open would never
    // return.
    if (open_windows_ > 0) {
      looping_ = true;
      gtk_main();
      looping_ = false;
    }
    end();
  }

  // Runs `work` on the GUI thread and waits for it; at once when called
  // there. Throws ScriptError once the loop has ended.
  template <class T>
  T run_on_gui(std::function<T()> work) {
    // Queuing from the GUI thread would block it on a task that only it can run.
    if (std::this_thread::get_id() == gui_thread_) return work();
    // A packaged_task can only be moved while std::function needs something copyable, hence the
    // shared pointer. An exception thrown by the work is stored in the task and rethrown to the
    // caller by get(), so it does not unwind through GLib's C frames.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto done = task->get_future();
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock as the push, so nothing joins the queue once end() has set the
      // flag.
      if (ended_) throw ScriptError("the window loop has ended");
      tasks_.push_back([task] { (*task)(); });
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLayer::drain, this, nullptr);
    try {
      return done.get();
    } catch (const std::future_error&) {
      throw ScriptError("the window loop has ended");
    }
  }

  // The closing runs on the GUI thread, from the loop: GTK may only be
  // touched there, and the signal thread that calls this must not wait.
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      // If this comes before the loop runs, the task waits in the queue and closes the windows
      // once it does. A second stop is harmless, as close_now() skips destroyed windows.
      tasks_.push_back([this] { close_all(); });
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLayer::drain, this, nullptr);
  }

  void window_opened() { ++open_windows_; }
  // With a splash and a main window open, closing the splash takes the count from 2 to 1 and the
  // loop goes on; closing the main window makes it 0 and quits. Outside the loop there is nothing
  // to quit, and start() sees the zero itself.
  void window_closed() {
    if (--open_windows_ == 0 && looping_) gtk_main_quit();
  }

  // Handlers run off the GUI thread, so they may block and call back into
  // their windows.
  static void dispatch(const std::function<void()>& handler, const char* event) {
    // The handler is copied into the thread and so does not depend on the window. `event` is kept
    // as a bare pointer: pass a string literal. Each event gets its own detached thread, so two
    // handlers may overlap or run out of order.
    if (!handler) return;
    std::thread([handler, event] {
      try {
        handler();
      } catch (const std::exception& e) {
        vx::logger.error(std::string("Error in the window's ") + event + " handler: " + e.what());
      } catch (...) {
      }
    }).detach();
  }

 private:
  // Every push adds one idle source, but the first to run takes the whole queue; the others then
  // find it empty and do nothing.
  static gboolean drain(gpointer self) {
    auto* layer = static_cast<GtkLayer*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(layer->mutex_);
      // Swapped out so that the lock is free while the tasks run: other threads can go on queuing,
      // and a task may itself call stop().
      batch.swap(layer->tasks_);
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }

  // GUI thread. Destroying a window skips its delete-event, so no page is
  // asked; the last one closed quits the loop.
  void close_all() {
    // Set before the sweep, so a create_window() waiting behind this task is refused. Destroying a
    // window leaves windows_ itself unchanged, which keeps the iteration valid.
    stopping_ = true;
    for (auto& w : windows_) w->close_now();
  }

  // Nothing runs on the GUI thread any more: every waiter is released.
  void end() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped.swap(tasks_);
    }
    dropped.clear();  // broken promises: their waiters get ScriptError
    for (auto& w : windows_) w->fail_pending("the window loop has ended");
  }

  const std::thread::id gui_thread_;
  // Guards tasks_ and ended_ only; the members below them rely on staying on the GUI thread.
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool ended_ = false;
  // GUI thread only.
  WebKitWebContext* context_ = nullptr;
  // Closed windows stay in the list, which keeps the raw pointers in signal handlers valid.
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;
  // Windows realized and not yet destroyed; stored ones waiting for start() do not count.
  int open_windows_ = 0;
  bool looping_ = false;
  // Refuses new windows while the loop still works off its tasks; ended_ refuses every task.
  bool stopping_ = false;
};

// GUI thread, once per window. The content manager is filled before the view is built and the
// signals are connected before the load begins, so the first page already has the script interface
// and none of its events is missed. Without a js_api the page gets no handler at all.
void GtkWebWindow::realize(WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options_.js_api) {
    const std::string source = bridge_script(token_, options_.js_api->methods());
    // URL patterns name no port: the pattern admits our host, and the message
    // handler checks the full origin, port included.
    const std::string allowed = host_pattern(trusted_origin_);
    // A window with HTML text has no host to match, so it passes no list, which admits any
    // address; on_decide_policy() keeps other pages out of it.
    const char* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        options_.url.empty() ? nullptr : allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_message), this);
  }
  if (!options_.text_select) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "* { -webkit-user-select: none; user-select: none; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window_), options_.frameless ? FALSE : TRUE);
  if (options_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  // The window takes over the view, so destroying the window also ends the view.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (options_.easy_drag) {
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  }

  if (options_.url.empty()) {
    // Without a base address the page counts as "about:blank", the value trusted_origin_ holds for
    // such a window.
    webkit_web_view_load_html(view_, options_.html.c_str(), nullptr);
  } else {
    webkit_web_view_load_uri(view_, options_.url.c_str());
  }
  gtk_widget_show_all(window_);
  // Balanced by window_closed() in on_destroy().
  layer_.window_opened();
}

// Like the page's own scripts, ours see the page only once it has loaded:
// a script asked for earlier waits for the first load.
std::string GtkWebWindow::evaluate_js(const std::string& script) {
  // Waits twice: run_on_gui() returns once the script is started or deferred, and get() waits for
  // the page's answer. Never call it on the GUI thread, closing handlers included: the answer is
  // delivered there, so the wait would block its own result.
  auto result = std::make_shared<std::promise<std::string>>();
  auto answer = result->get_future();
  auto self = shared_from_this();
  layer_.run_on_gui<void>([self, script, result] {
    if (!self->view_ || self->destroyed_) throw ScriptError("the window is closed");
    if (!self->page_loaded_) {
      self->deferred_.emplace_back(script, result);
      return;
    }
    self->run_script(script, result);
  });
  return answer.get();
}

// The script must be a single expression: "document.title" becomes "return (document.title\n);".
// The line break keeps a trailing // comment in the script from swallowing the closing bracket.
void GtkWebWindow::run_script(const std::string& script, const std::shared_ptr<std::promise<std::string>>& result) {
  const unsigned id = ++next_evaluation_;
  pending_[id] = result;
  // WebKit may answer after the window is gone, so the callback gets a weak pointer and a number
  // instead of the window. on_evaluated() takes ownership and frees the pair.
  auto* data = new std::pair<std::weak_ptr<GtkWebWindow>, unsigned>(weak_from_this(), id);
  // As the body of an async function, so a promise the page answers with
  // (an async beforeClose, say) is awaited instead of read as an object.
  const std::string body = "return (" + script + "\n);";
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_evaluated, data);
}

void GtkWebWindow::on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::pair<std::weak_ptr<GtkWebWindow>, unsigned>> key(
      static_cast<std::pair<std::weak_ptr<GtkWebWindow>, unsigned>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  auto self = key->first.lock();
  std::shared_ptr<std::promise<std::string>> waiter;
  if (self) {
    // No entry means fail_pending() has already answered this waiter; the late result is then only
    // freed.
    if (auto it = self->pending_.find(key->second); it != self->pending_.end()) {
      waiter = it->second;
      self->pending_.erase(it);
    }
  }
  if (waiter) {
    if (error) {
      waiter->set_exception(std::make_exception_ptr(ScriptError(error->message)));
    } else {
      // The answer is JSON text, so a string arrives with its quotes. A value JSON cannot express,
      // such as undefined, is reported as "null".
      char* json = value ? jsc_value_to_json(value, 0) : nullptr;
      waiter->set_value(json ? json : "null");
      g_free(json);
    }
  }
  if (error) g_error_free(error);
  if (value) g_object_unref(value);
}

// Both lists are emptied, so a later call, or a late result from WebKit, finds nothing to answer a
// second time.
void GtkWebWindow::fail_pending(const std::string& why) {
  for (auto& [id, waiter] : pending_) waiter->set_exception(std::make_exception_ptr(ScriptError(why)));
  pending_.clear();
  for (auto& [script, waiter] : deferred_) waiter->set_exception(std::make_exception_ptr(ScriptError(why)));
  deferred_.clear();
}

void GtkWebWindow::destroy() {
  auto self = shared_from_this();
  layer_.run_on_gui<void>([self] {
    if (!self->window_ || self->destroyed_) return;
    // gtk_widget_destroy() raises no delete-event, so the closing handler is asked here; false
    // keeps the window open. Unlike the other events, it runs on the GUI thread itself, because
    // its answer is needed at once.
    if (self->events_.closing && !self->events_.closing()) return;
    gtk_widget_destroy(self->window_);
  });
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (!w->events_.closing) return FALSE;
  return w->events_.closing() ? FALSE : TRUE;  // TRUE keeps the window
}

// Every way of closing ends here. The flag comes first so that later tasks see a closed window,
// then waiting threads are released; the count goes last, as it may quit the loop.
void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->destroyed_ = true;
  w->fail_pending("the window is closed");
  GtkLayer::dispatch(w->events_.closed, "closed");
  w->layer_.window_closed();
}

gboolean GtkWebWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // A window can be mapped again, for instance after being minimized; the handler hears only of
  // the first time.
  if (!w->shown_) {
    w->shown_ = true;
    GtkLayer::dispatch(w->events_.shown, "shown");
  }
  return FALSE;
}

// Deferred scripts run at the first finished load, in the order they were asked for. page_loaded_
// then stays set, so during later navigations scripts go straight to the view. The loaded handler
// is called for each finished load.
void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) w->content_committed_ = true;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!w->page_loaded_) {
    w->page_loaded_ = true;
    auto waiting = std::move(w->deferred_);
    w->deferred_.clear();
    for (auto& [script, waiter] : waiting) w->run_script(script, waiter);
  }
  GtkLayer::dispatch(w->events_.loaded, "loaded");
}

// A window given HTML text shows that page and nothing else: whatever
// would navigate it away is refused, so no other page ever sits where the
// script interface is offered.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // FALSE leaves the decision to WebKit. Windows with an address may navigate, and on_message()
  // checks where they are at each call.
  if (!w->options_.url.empty() || !w->content_committed_) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  char* text = jsc_value_to_json(value, 0);
  // Parsing without exceptions turns bad text into a discarded value, which is no object and is
  // refused below.
  const auto message = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  const auto refuse = [&](const char* why) {
    webkit_script_message_reply_return_error_message(reply, why);
    return TRUE;
  };
  if (!message.is_object()) return refuse("malformed call");
  const auto token = message.find("token");
  const auto method = message.find("method");
  const auto args = message.find("args");
  if (token == message.end() || !token->is_string() || token->get<std::string>() != w->token_ ||
      !same_page_origin(webkit_web_view_get_uri(w->view_), w->trusted_origin_)) {
    return refuse("this page may not call the application");
  }
  if (method == message.end() || !method->is_string() || args == message.end() || !args->is_array()) {
    return refuse("malformed call");
  }
  // The answer comes after this handler has returned, so the reply and the context each need a
  // reference of their own; the task in answer_call() gives them back.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  w->answer_call(method->get<std::string>(), args->dump(), reply, context);
  return TRUE;
}

// The call runs on a thread of its own (it may close this very window or
// wait on the GUI thread); its answer is delivered back on the GUI thread.
void GtkWebWindow::answer_call(std::string method, std::string args, WebKitScriptMessageReply* reply,
                               JSCContext* context) {
  auto self = shared_from_this();
  std::thread([self, method = std::move(method), args = std::move(args), reply, context] {
    std::string result;
    std::string error;
    try {
      result = self->options_.js_api->call(method, args);
    } catch (const std::exception& e) {
      error = e.what();
      // An empty text means success further down, so an exception without a message needs some
      // text to count as a failure.
      if (error.empty()) error = "error";
    }
    try {
      // The thread hands over plain strings; the JavaScript value is built on the GUI thread,
      // where the page's context lives.
      self->layer_.run_on_gui<void>([reply, context, result, error] {
        if (!error.empty()) {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        } else {
          JSCValue* value = jsc_value_new_from_json(context, result.c_str());
          webkit_script_message_reply_return_value(reply, value);
          if (value) g_object_unref(value);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    } catch (const ScriptError&) {
      // The loop has ended; the page is gone with it.
    }
  }).detach();
}

// Dragging the frameless splash anywhere moves it; a click without a drag
// still reaches the page (its buttons).
gboolean GtkWebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // Only a single press of the left button arms a drag; the second press of a double click has
  // another type and disarms it.
  w->pressed_ = event->button == 1 && event->type == GDK_BUTTON_PRESS;
  w->press_x_ = event->x_root;
  w->press_y_ = event->y_root;
  return FALSE;
}

gboolean GtkWebWindow::on_motion(GtkWidget*, GdkEventMotion* event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // No release handler is needed: a motion without the button held disarms the drag.
  if (!w->pressed_ || !(event->state & GDK_BUTTON1_MASK)) {
    w->pressed_ = false;
    return FALSE;
  }
  // Horizontal and vertical distance are added: from (100, 100), a move to (102, 101) makes 3 and
  // is still a click, while (102, 102) makes 4 and starts the drag.
  if (std::abs(event->x_root - w->press_x_) + std::abs(event->y_root - w->press_y_) < 4) return FALSE;
  w->pressed_ = false;
  // The move is anchored at the press point, not the current one, so the window does not lag
  // behind by the pixels already covered.
  gtk_window_begin_move_drag(GTK_WINDOW(w->window_), 1, static_cast<int>(w->press_x_), static_cast<int>(w->press_y_),
                             event->time);
  return TRUE;
}

}  // namespace

// Call it on the thread that will run start().
std::unique_ptr<WindowLayer> make_gtk_layer() { return std::make_unique<GtkLayer>(); }

}  // namespace vx::window

#endif  // VX_HAVE_WEBKIT
