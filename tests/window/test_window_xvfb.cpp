// The real window under a virtual X server: the program starts in window
// mode, the splash is replaced by the main window on the server's root, the
// page reaches the program through its script interface, and closing the
// main window (once the page agrees) ends the program. Screenshots of the
// splash and the main window go to test-output/window/ in the build folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/executions_http.hpp"
#include "api/native_process.hpp"
#include "api/shell/shell.hpp"
#include "support/temp_dir.hpp"

#if defined(VX_HAVE_WEBKIT) && defined(VX_HAVE_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::testing::NativeProcess;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(WindowMode, WithoutADisplayTheProgramFallsBackToTheBrowser) {
  for (const char* display : {"", ":65001"}) {
    NativeProcess p;
    if (*display) p.set_env("DISPLAY", display);
    p.start(std::vector<std::string>{"--port=" + std::to_string(p.port())});
    ASSERT_TRUE(p.wait_ready()) << p.console();
    const auto log = p.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "pywebview not available, falling back to browser") << display;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.log().back(), "Vexilon (Native) stopped.");
  }
}

#if defined(VX_HAVE_WEBKIT) && defined(VX_HAVE_X11)

// A virtual X server on a display number it picks itself (-displayfd), so
// parallel runs never collide; stopped with the test.
class Xvfb {
 public:
  Xvfb() {
    const char* program = "/usr/bin/Xvfb";
    if (::access(program, X_OK) != 0) {
      error_ = "Xvfb is missing (scripts/install-deps.sh installs the package xvfb)";
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execl(program, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      error_ = "Xvfb did not report its display";
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

struct Rgb {
  int r, g, b;
  [[nodiscard]] bool near(Rgb o, int tolerance = 12) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
  }
};

// A picture of part of the screen, as RGB bytes.
struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  [[nodiscard]] Rgb at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  void save_png(const fs::path& file) const {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                 nullptr, nullptr);
    GError* error = nullptr;
    gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    if (error) {
      ADD_FAILURE() << "cannot save " << file << ": " << error->message;
      g_error_free(error);
    }
    g_object_unref(pixbuf);
  }
};

struct TopWindow {
  ::Window id;
  int x, y, width, height;
};

// A window may go away between listing the screen's windows and asking
// about one of them: the splash closes as the main window finishes loading,
// and every window closes at a stop. Xlib's default handler answers that
// BadWindow by ending the whole test process, which leaves the program and
// its X server running. With this handler a failed request only makes its
// call report failure, and every caller here checks for that.
int keep_going_on_x_errors(Display*, XErrorEvent*) { return 0; }

// The program's windows on the screen, seen as any X client sees them.
class Screen {
 public:
  explicit Screen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler(keep_going_on_x_errors);
  }
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  [[nodiscard]] bool ok() const { return display_ != nullptr; }

  // Mapped top-level windows titled `title` of the given size.
  std::optional<TopWindow> find(const std::string& title, int width, int height) {
    ::Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<TopWindow> found;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
      if (a.width != width || a.height != height) continue;
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (title == name) found = TopWindow{children[i], a.x, a.y, a.width, a.height};
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  Shot shoot(const TopWindow& w) {
    Shot shot;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), w.x, w.y, w.width, w.height, AllPlanes, ZPixmap);
    if (!image) return shot;
    shot.width = w.width;
    shot.height = w.height;
    shot.rgb.reserve(static_cast<size_t>(w.width) * w.height * 3);
    for (int y = 0; y < w.height; ++y) {
      for (int x = 0; x < w.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        shot.rgb.push_back(static_cast<unsigned char>((pixel & image->red_mask) >> 16));
        shot.rgb.push_back(static_cast<unsigned char>((pixel & image->green_mask) >> 8));
        shot.rgb.push_back(static_cast<unsigned char>(pixel & image->blue_mask));
      }
    }
    XDestroyImage(image);
    return shot;
  }

  // What the window's close button does: WM_DELETE_WINDOW to the window.
  void ask_to_close(const TopWindow& w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w.id;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w.id, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
};

// The test's own application folder: the program hard-linked (so it finds
// its files beside this path), the build's resources, and a main page that
// declines two closes and agrees to the third, and tells the program it is
// in light mode through the script interface.
constexpr const char* kTestPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Vexilon window test</title>
<style>html, body { margin: 0; height: 100%; background: #1e7a46; color: #fff; font: 28px sans-serif; }
p { padding: 2rem; }</style></head>
<body><p id="state">waiting for the application</p>
<script>
  var asked = 0;
  var state = document.getElementById('state');
  // Declines the first close, declines the second through a promise, and
  // agrees to the third through a promise.
  window.beforeClose = function () {
    asked += 1;
    state.textContent = 'close asked ' + asked;
    return asked === 1 ? false : Promise.resolve(asked > 2);
  };
  window.pywebview.api.set_dark_mode(false).then(
    function (answer) { state.textContent = 'light mode stored (' + answer + ')'; },
    function (error) { state.textContent = 'refused: ' + error; });
</script></body></html>
)HTML";

fs::path output_dir() {
  const fs::path dir = vx::testing::bin_dir().parent_path() / "test-output" / "window";
  fs::create_directories(dir);
  return dir;
}

fs::path make_app_dir(const std::string& page = kTestPage, const std::optional<std::string>& splash = std::nullopt) {
  std::string pattern = (output_dir() / "app-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path app = pattern;
  const fs::path bin = vx::testing::bin_dir();
  std::error_code ec;
  fs::create_hard_link(bin / "VexilonNative", app / "VexilonNative", ec);
  if (ec) fs::copy_file(bin / "VexilonNative", app / "VexilonNative");
  for (const char* entry : {"resources", "assets", "pyproject.toml"}) fs::create_symlink(bin / entry, app / entry);
  fs::create_directories(app / "frontend" / "build");
  fs::create_directory_symlink(bin / "frontend" / "build" / "_app", app / "frontend" / "build" / "_app");
  if (splash) {
    vx::test::write_file(app / "frontend" / "build" / "static" / "splash_screen.html", *splash);
  } else {
    fs::create_directory_symlink(bin / "frontend" / "build" / "static", app / "frontend" / "build" / "static");
  }
  vx::test::write_file(app / "frontend" / "build" / "index.html", page);
  return app;
}

void on_virtual_screen(NativeProcess& p, const fs::path& app, const Xvfb& x) {
  p.set_executable(app / "VexilonNative");
  p.set_env("DISPLAY", x.display());
  // Software rendering: the virtual server has no GPU.
  p.set_env("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  p.set_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  p.set_env("LIBGL_ALWAYS_SOFTWARE", "1");
  p.set_env("NO_AT_BRIDGE", "1");
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t b = 0; b <= dirs.size();) {
    const size_t e = std::min(dirs.find(':', b), dirs.size());
    if (e > b && ::access((dirs.substr(b, e - b) + "/" + program).c_str(), X_OK) == 0) return true;
    b = e + 1;
  }
  return false;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step = 100ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// A virtual screen per test, and the program started from application
// folders of the test's own, removed at the end.
class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.error().empty()) << x_.error();
    screen_.emplace(x_.display());
    ASSERT_TRUE(screen_->ok()) << "cannot open " << x_.display();
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& app : apps_) fs::remove_all(app, ec);
  }
  void prepare(NativeProcess& p, const std::string& page = kTestPage,
               const std::optional<std::string>& splash = std::nullopt) {
    apps_.push_back(make_app_dir(page, splash));
    on_virtual_screen(p, apps_.back(), x_);
  }
  Screen& screen() { return *screen_; }

 private:
  Xvfb x_;
  std::optional<Screen> screen_;
  std::vector<fs::path> apps_;
};

TEST_F(RealWindow, SplashThenMainWindowThenCloseEndsTheProgram) {
  NativeProcess p;
  prepare(p);
  // The stored theme is dark, so the splash is; the page then reports light.
  vx::test::write_file(p.data_root() / "config" / "theme.txt", "dark");
  const std::string port = std::to_string(p.port());
  p.start(std::vector<std::string>{"--port=" + port});

  // The splash, on screen and painted in the dark theme, until the main window replaces it.
  const Rgb dark_background{0x1b, 0x1f, 0x24};
  std::optional<Shot> splash_shot;
  bool main_appeared = eventually(
      [&] {
        if (auto splash = screen().find("Vexilon", 400, 320)) {
          Shot shot = screen().shoot(*splash);
          if (shot.width && shot.at(8, 8).near(dark_background)) splash_shot = std::move(shot);
          return false;
        }
        return screen().find("Vexilon", 1200, 800).has_value();
      },
      30s, 50ms);
  ASSERT_TRUE(splash_shot) << "the splash was never seen painted\n" << p.console();
  splash_shot->save_png(output_dir() / "splash.png");
  ASSERT_TRUE(main_appeared) << p.console();

  // The main window on the server's root, the splash gone, the page loaded and its call answered.
  const Rgb page_background{0x1e, 0x7a, 0x46};
  std::optional<TopWindow> main;
  std::optional<Shot> main_shot;
  const fs::path theme = p.data_root() / "config" / "theme.txt";
  const bool loaded = eventually(
      [&] {
        main = screen().find("Vexilon", 1200, 800);
        if (!main || screen().find("Vexilon", 400, 320)) return false;
        main_shot = screen().shoot(*main);
        return main_shot->width && main_shot->at(600, 700).near(page_background) &&
               vx::test::read_file(theme) == "light";
      },
      30s);
  if (main_shot) main_shot->save_png(output_dir() / "main.png");
  ASSERT_TRUE(loaded) << "theme.txt: " << vx::test::read_file(theme) << "\n" << p.console();
  // The control keeps the pages' storage in the configuration folder.
  EXPECT_TRUE(fs::is_directory(p.data_root() / "config" / "webview"));
  const auto log = p.log();
  EXPECT_TRUE(contains(log, "Server ready at http://localhost:" + port));
  EXPECT_FALSE(contains(log, "pywebview not available, falling back to browser"));

  // The page declines the first close, then the second with a promise: the
  // window stays and the program runs on.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    screen().ask_to_close(*main);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(screen().find("Vexilon", 1200, 800).has_value()) << "attempt " << attempt;
    EXPECT_FALSE(p.exited()) << "attempt " << attempt;
  }

  // It agrees to the third: the window closes and the program ends in order.
  screen().ask_to_close(*main);
  EXPECT_EQ(p.wait_exit(20s), 0) << p.console();
  EXPECT_FALSE(screen().find("Vexilon", 1200, 800).has_value());
  const auto end = p.log();
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back(), "Vexilon (Native) stopped.");
  EXPECT_TRUE(contains(end, "Shutdown signal received, stopping server..."));
}

// The splash page calls its interface (View Log) and shows the answer in
// its colour. A page from another origin, shown in the main window after
// our page sent it there, finds no interface, and a message it sends
// straight to the handler is refused. It reports what it saw to the server
// that served it.
TEST_F(RealWindow, PagesFromElsewhereCannotCallTheApplication) {

  std::mutex mutex;
  std::vector<std::string> reports;
  httplib::Server foreign;
  foreign.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"HTML(<!doctype html><html><body style="background:#7a1e1e">
<script>
  function report(what) { fetch('/report?what=' + encodeURIComponent(what)); }
  window.beforeClose = function () { return true; };
  report('pywebview=' + typeof window.pywebview);
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.vexilon;
  if (!handler) {
    report('direct=no handler');
  } else {
    handler.postMessage({token: 'guessed', method: 'force_close', args: []}).then(
      function (answer) { report('direct=answered ' + answer); },
      function (error) { report('direct=refused ' + (error && error.message ? error.message : error)); });
  }
</script></body></html>)HTML",
                    "text/html");
  });
  foreign.Get("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    reports.push_back(req.get_param_value("what"));
    res.set_content("ok", "text/plain");
  });
  const int foreign_port = foreign.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { foreign.listen_after_bind(); });

  const std::string away = "http://127.0.0.1:" + std::to_string(foreign_port) + "/";
  const std::string splash = R"HTML(<!doctype html><html><body style="margin:0;background:#000">
<div id="status"></div>
<script>
  window.pywebview.api.view_log().then(
    function () { document.body.style.background = '#24408e'; },
    function () { document.body.style.background = '#ff0000'; });
</script></body></html>)HTML";
  NativeProcess p;
  prepare(p, "<!doctype html><html><body><script>location.replace('" + away + "');</script></body></html>", splash);
  p.start(std::vector<std::string>{"--port=" + std::to_string(p.port())});

  // View Log answered the splash page.
  const Rgb answered{0x24, 0x40, 0x8e};
  bool splash_answered = false;
  eventually(
      [&] {
        if (auto w = screen().find("Vexilon", 400, 320)) {
          const Shot shot = screen().shoot(*w);
          splash_answered = splash_answered || (shot.width && shot.at(8, 8).near(answered));
          return splash_answered;
        }
        return screen().find("Vexilon", 1200, 800).has_value();
      },
      30s, 50ms);
  EXPECT_TRUE(splash_answered) << p.console();
  if (!on_path("xdg-open")) {
    const auto log = p.log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.starts_with("Failed to open log directory: ");
    }));
  }

  const auto reported = [&] {
    std::lock_guard lock(mutex);
    return reports;
  };
  const bool both = eventually([&] { return reported().size() >= 2; }, 30s);
  foreign.stop();
  serving.join();
  ASSERT_TRUE(both) << ::testing::PrintToString(reported()) << "\n" << p.console();
  const auto seen = reported();
  EXPECT_TRUE(contains(seen, "pywebview=undefined")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(contains(seen, "direct=refused this page may not call the application"))
      << ::testing::PrintToString(seen);

  // The forged force_close closed nothing.
  std::this_thread::sleep_for(300ms);
  auto main = screen().find("Vexilon", 1200, 800);
  ASSERT_TRUE(main);
  EXPECT_FALSE(p.exited());
  screen().ask_to_close(*main);
  EXPECT_EQ(p.wait_exit(20s), 0) << p.console();
  EXPECT_EQ(p.log().back(), "Vexilon (Native) stopped.");
}

// A project whose one procedure ("main") sleeps for two minutes.
void write_slow_project(const fs::path& folder, const std::string& id) {
  using vx::test::OJson;
  const OJson steps = OJson::array({vx::test::script_step("s1", "import time\ntime.sleep(120)")});
  const OJson project = {{"id", id},
                         {"path", folder.string()},
                         {"is_template", false},
                         {"procedures", OJson::array({{{"id", "main"}, {"name", "Main"}, {"steps", steps}}})}};
  vx::test::spit(folder / "project.json", project.dump(4));
}

// The shipped pages define no beforeClose: the close button then closes the
// window and stops the program as Ctrl-C does, and a run in progress ends
// as a stop ends it. A page that defines one has its say even when it gives
// no answer (it asks the user first and calls force_close later).
TEST_F(RealWindow, CloseButtonClosesUnlessThePageKeepsTheWindow) {
  struct Case {
    const char* name;
    const char* script;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"no beforeClose", "", true},
      {"beforeClose answering false", "window.beforeClose = function () { return false; };", false},
      {"beforeClose giving no answer", "window.beforeClose = function () { /* asks the user first */ };", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = std::string(R"HTML(<!doctype html><html><body style="margin:0;background:#1e7a46">
<script>)HTML") + c.script + "</script></body></html>";
    NativeProcess p;
    prepare(p, page);
    write_slow_project(p.data_root() / "Projects" / "Slow", "slow01");
    p.start(std::vector<std::string>{"--port=" + std::to_string(p.port())});
    std::optional<TopWindow> main;
    ASSERT_TRUE(eventually(
        [&] {
          main = screen().find("Vexilon", 1200, 800);
          return main && !screen().find("Vexilon", 400, 320);
        },
        30s))
        << p.console();

    // A run in progress when the window is closed.
    auto cli = p.client();
    cli.set_read_timeout(30, 0);
    const auto started =
        cli.Post("/api/projects/execute?project_id=slow01&procedure_id=main", p.own_host(), "", "application/json");
    ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer") << "\n" << p.console();
    const fs::path run = vx::test::OJson::parse(started->body).at("execution_path").get<std::string>();
    ASSERT_TRUE(eventually(
        [&] {
          const auto loaded = cli.Get("/api/executions/load?execution_path=" + vx::test::url_encode(run.string()),
                                      p.own_host());
          return loaded && loaded->status == 200 &&
                 vx::test::OJson::parse(loaded->body).value("status", "") == "RUNNING";
        },
        60s, 200ms))
        << p.console();

    screen().ask_to_close(*main);
    if (!c.closes) {
      // The page kept the window: it stays, and the program and its run go on.
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(screen().find("Vexilon", 1200, 800).has_value());
      EXPECT_FALSE(p.exited());
      p.signal(SIGINT);
    }
    EXPECT_EQ(p.wait_exit(30s), 0) << p.console();
    EXPECT_FALSE(screen().find("Vexilon", 1200, 800).has_value());
    const auto log = p.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Vexilon (Native) stopped.");
    EXPECT_TRUE(contains(log, "Shutdown signal received, stopping server..."));
    EXPECT_EQ(contains(log, "Received signal 2, shutting down..."), !c.closes);
    const auto record = vx::test::OJson::parse(vx::test::slurp(run / "execution.json"));
    EXPECT_EQ(record.value("status", ""), "CANCELLED") << record.dump();
    EXPECT_EQ(record.value("error_message", ""), "Application was closed during execution") << record.dump();
    EXPECT_TRUE(record.at("end_time").is_string()) << record.dump();
  }
}

// A stop signal closes the windows and ends the program as closing the
// main window does, whether it comes while the main window is shown or
// while the splash waits for the server.
TEST_F(RealWindow, StopSignalsCloseTheWindowsAndEndTheProgram) {
  struct Case {
    int signum;
    bool wait_for_main;
  };
  for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGTERM, false}}) {
    const std::string name = std::to_string(c.signum) + (c.wait_for_main ? " main" : " splash");
    NativeProcess p;
    prepare(p);
    p.start(std::vector<std::string>{"--port=" + std::to_string(p.port())});
    if (c.wait_for_main) {
      ASSERT_TRUE(eventually([&] { return screen().find("Vexilon", 1200, 800).has_value(); }, 30s)) << p.console();
    } else {
      // The readiness wait's first probe comes a second after the splash is shown.
      ASSERT_TRUE(eventually([&] { return screen().find("Vexilon", 400, 320).has_value(); }, 30s, 10ms))
          << p.console();
    }
    const auto before = std::chrono::steady_clock::now();
    p.signal(c.signum);
    EXPECT_EQ(p.wait_exit(60s), 0) << name << "\n" << p.console();
    // The stop is acted on, not outwaited: the program would otherwise end
    // only when it gives up on its server (10 s) or on the readiness wait
    // (30 s). A stop takes about a second; the bound leaves room for a
    // machine busy with the whole suite.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 9s) << name;
    EXPECT_FALSE(screen().find("Vexilon", 1200, 800).has_value()) << name;
    EXPECT_FALSE(screen().find("Vexilon", 400, 320).has_value()) << name;
    const auto log = p.log();
    ASSERT_FALSE(log.empty()) << name;
    EXPECT_TRUE(contains(log, "Received signal " + std::to_string(c.signum) + ", shutting down...")) << name;
    EXPECT_EQ(log.back(), "Vexilon (Native) stopped.") << name;
  }
}

// A window started on a data folder another server holds says so on its
// splash and starts no server; it ends, with status 1, when it is closed.
TEST_F(RealWindow, AFolderHeldByAnotherServerIsToldOnTheSplash) {
  NativeProcess holder;
  holder.start();
  ASSERT_TRUE(holder.wait_ready()) << holder.console();
  NativeProcess p;
  prepare(p);
  p.set_env("XDG_DATA_HOME", (holder.home() / ".local" / "share").string());
  p.start(std::vector<std::string>{"--port=" + std::to_string(p.port())});
  const std::string refusal = "Another Vexilon server is already running on the data folder " +
                              holder.data_root().string() + ", on port " + std::to_string(holder.port()) + ".";
  ASSERT_TRUE(eventually([&] { return p.console().find(refusal) != std::string::npos; }, 30s)) << p.console();
  ASSERT_TRUE(eventually([&] { return screen().find("Vexilon", 400, 320).has_value(); }, 30s)) << p.console();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(vx::shell::is_port_in_use("localhost", p.port()));
  EXPECT_FALSE(screen().find("Vexilon", 1200, 800).has_value());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 1) << p.console();
  EXPECT_TRUE(holder.wait_ready(2s));
}

#else

TEST(RealWindow, SplashThenMainWindowThenCloseEndsTheProgram) {
  GTEST_SKIP() << "this build has no WebKitGTK or no Xlib: the program always runs in browser mode";
}

#endif

}  // namespace
