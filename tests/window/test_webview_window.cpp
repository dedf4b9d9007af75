// Window mode on a fake web-view layer: the start-up order, the readiness
// time-out on the splash, the close handshake with the page, the pages'
// script interface and the stored theme.
#include "window/webview_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "api/http/event.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/core/base64.hpp"
#include "support/temp_dir.hpp"
#include "window/fake_window_layer.hpp"
#include "window/theme.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::testing::DaemonThreads;
using vx::testing::FakeLayer;
using vx::testing::FakeWindow;
using vx::testing::Journal;
using vx::test::read_file;
using vx::test::TempDir;
using vx::test::write_file;

// Runs start_webview_window on a fake layer while the test plays the user, the page and the
// server, by firing window events and calling the script interface by hand. Desktop holds one run:
// its switches feed the services, and the service callbacks and the fake layer write to one
// journal, which the tests compare with the expected order of steps. The loop runs on a second
// thread, so a test waits for its end with returned_within, and joins the daemon threads before it
// checks anything that depends on the page's answer to a close.
constexpr int kPort = 7611;

// Looks for an exact match in the shared logger, where rows of earlier tests would match too. A
// message therefore needs words of its own, such as "(prefetch test)", to prove anything about the
// current test.
bool logged(const std::string& message) {
  for (const auto& row : vx::logger.get().rows(vx::LogLevel::DEBUG, std::nullopt, std::nullopt)) {
    if (row.message == message) return true;
  }
  return false;
}

// One run of window mode on the fake layer, on a thread of its own, since
// the loop blocks until no window is left.
class Desktop {
 public:
  // Makes folders but no files, so a plain Desktop has no splash page, logo, icon or stored theme.
  // A test that needs one writes it before start().
  Desktop() : layer_(journal) {
    fs::create_directories(app_dir() / "frontend" / "build" / "static" / "logos");
    fs::create_directories(config_dir());
  }
  // The order matters. Ending the loop first lets the join return even if the test left a window
  // open, and the join is needed because destroying a joinable std::thread ends the process. The
  // daemon threads are joined last but still before the members are destroyed, as their work may
  // use them. Without a start() there is no runner to join.
  ~Desktop() {
    layer_.end_loop();
    if (runner_.joinable()) runner_.join();
    daemons.join();
  }

  fs::path app_dir() const { return root_.path() / "app"; }
  fs::path config_dir() const { return root_.path() / "config"; }
  fs::path log_dir() const { return config_dir() / "Logs"; }

  // Copies refusal, is_windows and webview2_installed, so these count only when set before
  // start(). The callbacks read server_answers, prefetch_error and open_error through this at the
  // moment they run. The shutdown event is passed by address: the test and the window code work on
  // the same one.
  vx::window::WebviewServices services() {
    vx::window::WebviewServices s;
    s.shell.start_server = [this] { journal.add("start server"); };
    s.shell.wait_for_server = [this] {
      journal.add("wait for server");
      return server_answers;
    };
    s.shell.shutdown_event = &shutdown;
    s.shell.refusal = refusal;
    s.app_dir = app_dir();
    s.config_dir = config_dir();
    s.log_dir = log_dir();
    s.version = "1.2.3";
    s.is_windows = is_windows;
    s.webview2_installed = webview2_installed;
    s.prefetch = [this](const std::string& url) {
      journal.add("prefetch " + url);
      if (!prefetch_error.empty()) throw std::runtime_error(prefetch_error);
    };
    s.open_folder = [this](const fs::path& folder) {
      journal.add("open folder " + folder.string());
      if (!open_error.empty()) throw std::runtime_error(open_error);
    };
    // Work goes to daemons instead of a detached thread, so a test can join it and know that the
    // page's answer has been dealt with.
    s.spawn_daemon = [this](std::function<void()> work) { daemons.spawn(std::move(work)); };
    return s;
  }

  // Shows the splash (the layer's loop starts) and returns its window.
  std::shared_ptr<FakeWindow> start() {
    // The capture calls services() on the calling thread, so the settings are fixed before the new
    // thread begins.
    runner_ = std::thread([this, s = services()] {
      vx::window::start_webview_window(layer_, kPort, s);
      returned_ = true;
    });
    return layer_.window(0);
  }
  // Start-up through the splash's shown event up to the main page's first load.
  std::shared_ptr<FakeWindow> open_main() {
    auto splash = start();
    if (!splash) return nullptr;
    splash->events.shown();
    auto main = layer_.window(1);
    // A missing window is passed on as null, which is why callers check the result with
    // ASSERT_TRUE before they use it.
    if (main) main->events.loaded();
    return main;
  }
  // Polls the flag instead of joining the thread, so a loop that never ends gives false after the
  // timeout and does not hang the test. The flag is read once more at the end, so a return during
  // the last sleep still counts.
  bool returned_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!returned_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return returned_;
  }
  FakeLayer& layer() { return layer_; }

  // Must stay declared above layer_, which is constructed with it. Members are built in
  // declaration order and destroyed in reverse, so the journal outlives the layer.
  Journal journal;
  DaemonThreads daemons;
  vx::api::http::Event shutdown;
  bool server_answers = true;
  std::string refusal;
  bool is_windows = false;
  bool webview2_installed = true;
  // Empty means that the callback succeeds; other text is thrown as the message of a
  // runtime_error. open_error works the same way.
  std::string prefetch_error;
  std::string open_error;

 private:
  TempDir root_;
  FakeLayer layer_;
  std::thread runner_;
  // Set by the runner thread and polled by the test thread, hence atomic. The destructor joins the
  // runner first, so the write cannot come after this member is gone.
  std::atomic<bool> returned_{false};
};

// ------------------------------------------------------------ start-up

TEST(WindowStartUp, SplashThenServerThenMainWindowInOrder) {
  Desktop d;
  write_file(d.app_dir() / "assets" / "icon.ico", "icon");
  auto splash = d.start();
  ASSERT_TRUE(splash);

  const auto& so = splash->options;
  EXPECT_EQ(so.title, "Vexilon");
  EXPECT_TRUE(so.url.empty());
  // No splash_screen.html was written, so the built-in page is expected, with the version 1.2.3
  // from services().
  EXPECT_EQ(so.html.find("<h2>Loading Vexilon (Native) v1.2.3...</h2>") != std::string::npos, true) << so.html;
  EXPECT_EQ(std::pair(so.width, so.height), std::pair(400, 320));
  EXPECT_TRUE(so.frameless);
  EXPECT_TRUE(so.easy_drag);
  EXPECT_FALSE(so.text_select);
  EXPECT_FALSE(so.confirm_close);
  EXPECT_FALSE(so.maximized);
  ASSERT_TRUE(so.js_api);
  EXPECT_EQ(so.js_api->methods(), (std::vector<std::string>{"view_log", "close_window"}));
  EXPECT_EQ(d.layer().storage_path(), d.config_dir() / "webview");
  EXPECT_EQ(d.layer().icon(), d.app_dir() / "assets" / "icon.ico");
  EXPECT_FALSE(d.layer().private_mode());
  // Nothing of the server before the splash is shown.
  EXPECT_EQ(d.journal.entries(), (std::vector<std::string>{"create splash"}));

  splash->events.shown();
  auto main = d.layer().window(1);
  ASSERT_TRUE(main);
  const std::vector<std::string> expected = {
      "create splash",
      "status Starting backend server…",
      "start server",
      "wait for server",
      "status Loading data…",
      "prefetch http://localhost:7611/api/connections",
      "status Opening Vexilon…",
      "create main",
  };
  // Comparing the whole list catches an extra or repeated step as well as a wrong order. The
  // pre-fetch comes after the server wait and before the main window is created.
  EXPECT_EQ(d.journal.entries(), expected);

  const auto& mo = main->options;
  EXPECT_EQ(mo.title, "Vexilon");
  EXPECT_EQ(mo.url, "http://localhost:7611");
  EXPECT_TRUE(mo.html.empty());
  EXPECT_EQ(std::pair(mo.width, mo.height), std::pair(1200, 800));
  EXPECT_FALSE(mo.frameless);
  EXPECT_FALSE(mo.easy_drag);
  EXPECT_TRUE(mo.text_select);
  EXPECT_TRUE(mo.confirm_close);
  EXPECT_FALSE(mo.maximized);
  ASSERT_TRUE(mo.js_api);
  EXPECT_EQ(mo.js_api->methods(), (std::vector<std::string>{"set_dark_mode", "force_close"}));

  // The splash stays until the main page has loaded.
  EXPECT_FALSE(splash->closed());
  main->events.loaded();
  EXPECT_TRUE(splash->closed());
  EXPECT_EQ(main->scripts(), (std::vector<std::string>{"localStorage.getItem('darkMode')"}));
  // A reload changes nothing.
  main->events.loaded();
  // A second read of the page's mode would make this 2; the work of the first load must not be
  // repeated.
  EXPECT_EQ(main->scripts().size(), 1u);
  EXPECT_FALSE(main->closed());
  EXPECT_FALSE(d.shutdown.is_set());
}

TEST(WindowStartUp, WithoutIconTheLoopStartsWithNone) {
  Desktop d;
  ASSERT_TRUE(d.start());
  // No assets/icon.ico exists in this run, so the layer must be given no icon at all, not a path
  // to a file that is missing.
  EXPECT_EQ(d.layer().icon(), std::nullopt);
}

TEST(WindowStartUp, ServerThatNeverAnswersLeavesTheErrorOnTheSplash) {
  Desktop d;
  d.server_answers = false;
  auto splash = d.start();
  ASSERT_TRUE(splash);
  // The journal is compared right after this call with no wait in between, so the whole failing
  // start-up must be finished when shown() returns.
  splash->events.shown();
  const std::vector<std::string> expected = {
      "create splash", "status Starting backend server…", "start server", "wait for server", "error on splash",
  };
  EXPECT_EQ(d.journal.entries(), expected);  // no pre-fetch, no main window
  EXPECT_EQ(d.layer().window_count(), 1u);

  const std::string script = splash->scripts().back();
  // The expected script comes from the same function as the real one, so this proves only which
  // message was chosen. The searches below check what the script contains.
  EXPECT_EQ(script, vx::window::splash_error_script(vx::window::kBackendDidNotRespond));
  EXPECT_NE(script.find(R"(("The Vexilon backend did not respond. Check the log file and try again."))"),
            std::string::npos);
  for (const char* part : {"'Failed to start'", "'View Log'", "'Close'", "pywebview.api.view_log()",
                           "pywebview.api.close_window()", "document.querySelector('.loading')", "'#c00'",
                           "'pre-line'", "padding:0.4rem 0.9rem;border:1px solid currentColor;background:transparent;"
                                         "color:inherit;cursor:pointer;font-size:0.85rem;border-radius:4px;"
                                         "font-family:inherit"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // The splash stays open until the user acts.
  EXPECT_FALSE(splash->closed());
  // Has to wait out its full 100 ms and end in false: the open splash keeps the loop running.
  EXPECT_FALSE(d.returned_within(100ms));

  // View Log opens the log folder; Close ends the application.
  EXPECT_EQ(splash->options.js_api->call("view_log", "[]"), "null");
  EXPECT_EQ(d.journal.entries().back(), "open folder " + d.log_dir().string());
  EXPECT_EQ(splash->options.js_api->call("close_window", "[]"), "null");
  EXPECT_TRUE(splash->closed());
  EXPECT_TRUE(d.shutdown.is_set());
  EXPECT_TRUE(d.returned_within(2s));
}

// Another server holds the data folder: the splash says so and starts none.
TEST(WindowStartUp, AFolderHeldElsewhereIsToldOnTheSplashAndNoServerStarts) {
  Desktop d;
  d.refusal = "Another Vexilon server is already running on the data folder /d, on port 7612.";
  auto splash = d.start();
  ASSERT_TRUE(splash);
  splash->events.shown();
  const std::vector<std::string> expected = {"create splash", "error on splash"};
  // There is no status entry either, so the refusal must be acted on before the first start-up
  // step.
  EXPECT_EQ(d.journal.entries(), expected);
  EXPECT_EQ(splash->scripts().back(), vx::window::splash_error_script(d.refusal));
  EXPECT_EQ(splash->options.js_api->call("close_window", "[]"), "null");
  EXPECT_TRUE(d.shutdown.is_set());
  EXPECT_TRUE(d.returned_within(2s));
}

TEST(WindowStartUp, FailingPrefetchIsOnlyLogged) {
  Desktop d;
  d.prefetch_error = "connection refused (prefetch test)";
  auto main = d.open_main();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.url, "http://localhost:7611");
  // The row is a fixed prefix followed by the what() text of the exception that the prefetch
  // callback threw.
  EXPECT_TRUE(logged("Pre-fetch connections during splash: connection refused (prefetch test)"));
}

TEST(WindowStartUp, StoredDarkModeOfThePageIsReadAtFirstLoadOnly) {
  // The answers are JSON. A stored value arrives as quoted text, null stands for a key that was
  // never stored, and the bare true is a value that getItem itself cannot return, as it gives a
  // string or null.
  for (const std::string answer : {R"("true")", R"("false")", "null", "true"}) {
    Desktop d;
    // open_main() does not fit here: it fires the loaded event itself, and the answer must be in
    // place before the first load.
    auto splash = d.start();
    splash->events.shown();
    auto main = d.layer().window(1);
    ASSERT_TRUE(main);
    main->answer_with([&](const std::string&) { return answer; });
    main->events.loaded();
    EXPECT_EQ(main->scripts(), (std::vector<std::string>{"localStorage.getItem('darkMode')"})) << answer;
    // Reading the page's mode never writes the stored theme.
    EXPECT_FALSE(fs::exists(d.config_dir() / "theme.txt")) << answer;
    EXPECT_FALSE(main->closed());
  }
}

TEST(WindowStartUp, FailingReadOfThePageModeIsIgnored) {
  Desktop d;
  auto splash = d.start();
  splash->events.shown();
  auto main = d.layer().window(1);
  ASSERT_TRUE(main);
  main->answer_with([](const std::string&) -> std::string { throw vx::window::ScriptError("page not ready"); });
  main->events.loaded();
  // The splash must go even though the read threw, or it would stay on screen beside a main window
  // that works.
  EXPECT_TRUE(splash->closed());
  EXPECT_FALSE(main->closed());
}

TEST(WindowStartUp, WindowsWithoutTheBrowserControlAlertsAndCloses) {
  Desktop d;
  d.is_windows = true;
  d.webview2_installed = false;
  auto main = d.open_main();
  ASSERT_TRUE(main);
  // Follows from is_windows; the start-up test, which leaves that false, expects a window that is
  // not maximized.
  EXPECT_TRUE(main->options.maximized);
  const auto scripts = main->scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_TRUE(scripts[1].starts_with(
      "alert('WebView2 Runtime is required but not installed. Please install it from https://"));
  EXPECT_TRUE(main->closed());  // without asking the page
  // A script put to the main page is journalled as "eval main: " plus its text, so a count of zero
  // shows that the page was not asked.
  EXPECT_EQ(d.journal.count(std::string("eval main: ") + vx::window::kBeforeCloseScript), 0u);
  EXPECT_TRUE(d.shutdown.is_set());
  EXPECT_TRUE(d.returned_within(2s));
}

// A stop (the shutdown event, set by a stop signal) closes whatever is open
// without asking the page, and the loop ends.
TEST(WindowStop, ShutdownClosesEveryWindowAndEndsTheLoop) {
  Desktop d;
  auto main = d.open_main();
  ASSERT_TRUE(main);
  d.shutdown.set();
  // Waiting for the loop to return comes first, so the checks below do not race with the thread
  // that closes the windows.
  EXPECT_TRUE(d.returned_within(2s));
  EXPECT_TRUE(main->closed());
  EXPECT_TRUE(d.layer().stopped());
  EXPECT_EQ(d.journal.count(std::string("eval main: ") + vx::window::kBeforeCloseScript), 0u);
}

TEST(WindowStop, ShutdownDuringTheServerWaitClosesTheSplash) {
  Desktop d;
  d.server_answers = false;
  auto splash = d.start();
  ASSERT_TRUE(splash);
  // The shown event has not been fired yet, so the stop must work before the start-up steps have
  // begun.
  d.shutdown.set();
  EXPECT_TRUE(d.returned_within(2s));
  EXPECT_TRUE(splash->closed());
  // The server wait answering after the stop opens no main window.
  splash->events.shown();
  EXPECT_EQ(d.layer().window_count(), 1u);
}

// ------------------------------------------------------------ the splash page

TEST(SplashPage, PlaceholdersAreFilledFromVersionThemeAndLogo) {
  TempDir app;
  const auto statics = app.path() / "frontend" / "build" / "static";
  // The length 10 counts the byte \x89, the three letters PNG, a space and the five of "light".
  // The other logo has the same length and differs only in its last five bytes, so a mix-up of the
  // two shows in the encoded text.
  write_file(statics / "logos" / "logo-stacked.png", std::string("\x89PNG light", 10));
  write_file(statics / "logos" / "logo-stacked-white.png", std::string("\x89PNG dark!", 10));
  struct Case {
    std::string page;
    bool dark;
    std::string expected;
  };
  const std::string light_logo = "data:image/png;base64," + vx::base64_encode(std::string("\x89PNG light", 10));
  const std::string dark_logo = "data:image/png;base64," + vx::base64_encode(std::string("\x89PNG dark!", 10));
  // A placeholder may occur several times or not at all, and its name is case-sensitive, so
  // {version} is left as it stands. With dark set, {LOGO} takes the file logo-stacked-white.png.
  const std::vector<Case> cases = {
      {"<p>{VERSION} {THEME} <img src=\"{LOGO}\"></p>", false, "<p>1.2.3 light <img src=\"" + light_logo + "\"></p>"},
      {"{THEME}/{LOGO}", true, "dark/" + dark_logo},
      {"{VERSION}{VERSION} {THEME}{THEME}", false, "1.2.31.2.3 lightlight"},
      {"no placeholders at all", true, "no placeholders at all"},
      {"{version} {Theme}", true, "{version} {Theme}"},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so the page must be read from disk at every call;
    // a cached copy would fail from the second case on.
    write_file(statics / "splash_screen.html", c.page);
    EXPECT_EQ(vx::window::prepare_splash_page(app.path(), "1.2.3", c.dark), c.expected) << c.page;
  }
  // The expected logos above were made with the project's own encoder, so one of them is pinned to
  // a literal. Ten bytes are three groups of three and one byte over, which gives 16 characters
  // ending in two padding signs.
  EXPECT_EQ(light_logo, "data:image/png;base64,iVBORyBsaWdodA==");
}

TEST(SplashPage, MissingFilesGiveTheBuiltInPageAndAnEmptyLogo) {
  TempDir app;
  EXPECT_EQ(vx::window::prepare_splash_page(app.path(), "2.0.0", true),
            "<html><body style='display:flex;align-items:center;justify-content:center;font-family:sans-serif'>"
            "<h2>Loading Vexilon (Native) v2.0.0...</h2></body></html>");
  write_file(app.path() / "frontend" / "build" / "static" / "splash_screen.html", "[{LOGO}]");
  // There is a page now but no logo file, so {LOGO} becomes an empty text; the brackets make the
  // empty result visible.
  EXPECT_EQ(vx::window::prepare_splash_page(app.path(), "2.0.0", false), "[]");
  // A folder where the page should be is no page.
  TempDir other;
  fs::create_directories(other.path() / "frontend" / "build" / "static" / "splash_screen.html");
  EXPECT_NE(vx::window::prepare_splash_page(other.path(), "2.0.0", false).find("Loading Vexilon (Native)"),
            std::string::npos);
}

TEST(SplashPage, StoredThemeChoosesTheSplashTheme) {
  Desktop d;
  write_file(d.app_dir() / "frontend" / "build" / "static" / "splash_screen.html", "theme={THEME}");
  // Must be written before start(), because the splash's html is already fixed when its window is
  // created.
  write_file(d.config_dir() / "theme.txt", "dark\n");
  auto splash = d.start();
  ASSERT_TRUE(splash);
  EXPECT_EQ(splash->options.html, "theme=dark");
}

TEST(SplashPage, ScriptsQuoteTheirMessages) {
  struct Case {
    std::string message;
    std::string script;
  };
  // The status message lands in a single-quoted script string, so a quote and a backslash each get
  // a backslash in front, while the ellipsis passes unchanged.
  const std::vector<Case> cases = {
      {"Loading data…", "document.getElementById('status').textContent = 'Loading data…'"},
      {R"(it's a \ test)", R"(document.getElementById('status').textContent = 'it\'s a \\ test')"},
      {"", "document.getElementById('status').textContent = ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::window::splash_status_script(c.message), c.script);

  const std::string error = vx::window::splash_error_script("line one\nline \"two\" …");
  EXPECT_TRUE(error.ends_with(R"(("line one\nline \"two\" \u2026"))")) << error;
}

// ------------------------------------------------------------ closing the main window

TEST(Truthiness, FollowsJavaScript) {
  // The input is JSON text. A text counts as true once it has a character, so even the quoted
  // "false" does. An empty list or object counts as false here, and [0] as true because it has an
  // element.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true},   {"false", false}, {"null", false},  {"0", false},     {"0.0", false},
      {"1", true},      {"-1", true},     {"0.5", true},    {R"("")", false}, {R"("no")", true},
      {R"("false")", true}, {"[]", false}, {"{}", false},   {"[0]", true},    {R"({"a":1})", true},
  };
  for (const auto& [json, truthy] : cases) EXPECT_EQ(vx::window::is_truthy_result(json), truthy) << json;
}

// A page that answers with a truthy value lets the window close, and a falsy one, null included,
// keeps it open. A page function that throws also closes it, so a broken page cannot hold the
// window.
TEST(CloseHandshake, ThePageDecidesWhetherTheWindowCloses) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> before_close;
    bool closes;
  };
  // The value is captured by copy, because the returned function is called long after this one has
  // ended.
  const auto answer = [](std::string value) { return [value](const std::string&) { return value; }; };
  const std::vector<Case> cases = {
      {"true", answer("true"), true},
      {"a truthy text", answer(R"("yes")"), true},
      {"false", answer("false"), false},
      {"no answer (null)", answer("null"), false},
      {"zero", answer("0"), false},
      {"an empty text", answer(R"("")"), false},
      {"the function throws", [](const std::string&) -> std::string { throw vx::window::ScriptError("Error: boom"); },
       true},
  };
  for (const auto& c : cases) {
    Desktop d;
    auto main = d.open_main();
    ASSERT_TRUE(main) << c.name;
    // Set after open_main(), when the first load has already read the page's mode, so the throwing
    // case meets only the close question.
    main->answer_with(c.before_close);
    main->user_close();
    d.daemons.join();  // the question runs on a thread of its own
    EXPECT_EQ(d.journal.count(std::string("eval main: ") + vx::window::kBeforeCloseScript), 1u) << c.name;
    EXPECT_EQ(main->closed(), c.closes) << c.name;
    EXPECT_EQ(d.shutdown.is_set(), c.closes) << c.name;
    // A window that stays open uses up the whole timeout, so that case gets just 50 ms. A closing
    // one may take up to 2 s but returns as soon as the loop ends.
    EXPECT_EQ(d.returned_within(c.closes ? 2s : 50ms), c.closes) << c.name;
  }
}

TEST(CloseHandshake, ClosingNeverWaitsForThePage) {
  Desktop d;
  auto main = d.open_main();
  ASSERT_TRUE(main);
  std::atomic<bool> release{false};
  main->answer_with([&](const std::string& script) {
    if (script == vx::window::kBeforeCloseScript) {
      while (!release) std::this_thread::sleep_for(1ms);
      return std::string("true");
    }
    return std::string("null");
  });
  // The closing handler answers at once, while the page has not answered.
  EXPECT_FALSE(main->events.closing());
  // The false from closing() held this close back; the window may go only after the page's answer
  // has arrived.
  EXPECT_FALSE(main->closed());
  // Lets the waiting answer through. Had closing() asked the page on the calling thread, it would
  // never have returned and this line would not be reached.
  release = true;
  d.daemons.join();
  EXPECT_TRUE(main->closed());
}

TEST(CloseHandshake, EachCloseAttemptAsksAgainUntilThePageAgrees) {
  Desktop d;
  auto main = d.open_main();
  ASSERT_TRUE(main);
  std::atomic<int> asked{0};
  main->answer_with([&](const std::string& script) {
    if (script != vx::window::kBeforeCloseScript) return std::string("null");
    // The counter reads 1, 2 and 3 over the attempts: 1 and 2 are below 3 and give false, the
    // third gives true and the window closes.
    return std::string(++asked < 3 ? "false" : "true");
  });
  for (int i = 0; i < 3; ++i) {
    main->user_close();
    // Joined inside the loop, so each attempt has its answer before the next one begins.
    d.daemons.join();
  }
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(main->closed());
}

TEST(CloseHandshake, ForceCloseClosesWithoutAskingThePage) {
  Desktop d;
  auto main = d.open_main();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.js_api->call("force_close", "[]"), "null");
  EXPECT_TRUE(main->closed());
  EXPECT_EQ(d.journal.count(std::string("eval main: ") + vx::window::kBeforeCloseScript), 0u);
  EXPECT_TRUE(d.shutdown.is_set());
  EXPECT_TRUE(d.returned_within(2s));
  // Once forced, a further close is not put to the page either.
  EXPECT_TRUE(main->events.closing());
  // After the join the count is final: a question started by the closing() call above would be in
  // the journal by now.
  d.daemons.join();
  EXPECT_EQ(d.journal.count(std::string("eval main: ") + vx::window::kBeforeCloseScript), 0u);
}

TEST(CloseHandshake, PageDecliningThenCallingForceCloseCloses) {
  Desktop d;
  auto main = d.open_main();
  ASSERT_TRUE(main);
  main->answer_with([](const std::string&) { return std::string("false"); });
  main->user_close();
  d.daemons.join();
  EXPECT_FALSE(main->closed());
  // A page that declined can still close the window later, for instance once its user has
  // confirmed. The earlier false must not block this call.
  main->options.js_api->call("force_close", "[]");
  EXPECT_TRUE(main->closed());
  EXPECT_TRUE(d.returned_within(2s));
}

// ------------------------------------------------------------ the pages' script interface

TEST(ScriptInterface, SetDarkModeStoresTheTheme) {
  Desktop d;
  auto main = d.open_main();
  ASSERT_TRUE(main);
  const auto theme = d.config_dir() / "theme.txt";
  // The first text of each pair is the JSON list of arguments. The single argument is judged by
  // truthiness and need not be a boolean: 1 and "x" store dark, 0 and null store light.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[true]", "dark"}, {"[false]", "light"}, {"[1]", "dark"}, {"[0]", "light"}, {"[null]", "light"},
      {R"(["x"])", "dark"},
  };
  for (const auto& [args, stored] : cases) {
    EXPECT_EQ(main->options.js_api->call("set_dark_mode", args), "null") << args;
    EXPECT_EQ(read_file(theme), stored) << args;
  }
}

// The window manager draws the title bar from the desktop theme, so the
// page's theme switch stores the choice and does nothing else: no script on
// the page, no call into the layer, no other file, the window left open.
TEST(ScriptInterface, SetDarkModeTouchesNothingButTheStoredTheme) {
  Desktop d;
  auto main = d.open_main();
  ASSERT_TRUE(main);
  // Taken after the first load, so the scripts and journal entries of the start-up belong to the
  // baseline and only what the calls add would differ.
  const auto scripts = main->scripts();
  const auto journal = d.journal.entries();
  auto files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d.config_dir())) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so both sides are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = files();
  for (const std::string args : {"[true]", "[false]", "[true]"}) {
    EXPECT_EQ(main->options.js_api->call("set_dark_mode", args), "null") << args;
    EXPECT_EQ(main->scripts(), scripts) << args;
    EXPECT_EQ(d.journal.entries(), journal) << args;
    EXPECT_FALSE(main->closed()) << args;
    auto expected = before;
    // The new file is the one difference allowed. It is added to the expected names only if the
    // baseline lacks it, as a name listed twice would not match.
    if (std::find(expected.begin(), expected.end(), "theme.txt") == expected.end()) expected.push_back("theme.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected) << args;
  }
}

TEST(ScriptInterface, WrongCallsAreRefusedWithPythonsMessages) {
  Desktop d;
  auto main = d.open_main();
  auto splash = d.layer().window(0);
  ASSERT_TRUE(main && splash);
  struct Case {
    std::shared_ptr<FakeWindow> window;
    std::string method;
    std::string args;
    std::string message;
  };
  // As in Python, the counts in the "takes" messages include the object itself: [true, 1] holds
  // two arguments and is reported as 3 given, and [1] for force_close as 2. The message for a
  // missing argument leaves the object out.
  const std::vector<Case> cases = {
      {main, "set_dark_mode", "[]", "NativeAPI.set_dark_mode() missing 1 required positional argument: 'dark'"},
      {main, "set_dark_mode", "[true, 1]", "NativeAPI.set_dark_mode() takes 2 positional arguments but 3 were given"},
      {main, "force_close", "[1]", "NativeAPI.force_close() takes 1 positional argument but 2 were given"},
      {main, "view_log", "[]", "'NativeAPI' object has no attribute 'view_log'"},
      {splash, "set_dark_mode", "[true]", "'SplashAPI' object has no attribute 'set_dark_mode'"},
      {splash, "close_window", "[0]", "SplashAPI.close_window() takes 1 positional argument but 2 were given"},
      {main, "set_dark_mode", "{}", "arguments must be a list"},
  };
  for (const auto& c : cases) {
    try {
      c.window->options.js_api->call(c.method, c.args);
      // Reached only if the call did not throw. Without it, an accepted call would pass unnoticed;
      // it marks the case as failed and lets the remaining ones run.
      ADD_FAILURE() << c.method << " " << c.args << " was accepted";
    } catch (const std::exception& e) {
      // The message is a std::string, so this compares the texts and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A refused call must have no effect, so the arguments have to be checked before acting:
  // force_close with one argument too many leaves the window open, and the bad set_dark_mode calls
  // write no theme.
  EXPECT_FALSE(main->closed());
  EXPECT_FALSE(fs::exists(d.config_dir() / "theme.txt"));
}

TEST(ScriptInterface, ViewLogFailureIsLoggedAndTheCallReturns) {
  Desktop d;
  d.open_error = "[Errno 2] No such file or directory: 'xdg-open' (view log test)";
  auto splash = d.start();
  ASSERT_TRUE(splash);
  // The page gets the same null as after a success, although the callback threw; the failure shows
  // only in the log.
  EXPECT_EQ(splash->options.js_api->call("view_log", "[]"), "null");
  EXPECT_TRUE(logged("Failed to open log directory: [Errno 2] No such file or directory: 'xdg-open' (view log test)"));
}

TEST(ScriptInterface, CloseWindowOnAClosedSplashStillStops) {
  Desktop d;
  auto main = d.open_main();
  auto splash = d.layer().window(0);
  ASSERT_TRUE(main && splash);
  ASSERT_TRUE(splash->closed());
  // The main page's load has already closed the splash, so there is no window left to close here.
  // The call must still set the shutdown event and not stop short at the closed window.
  EXPECT_EQ(splash->options.js_api->call("close_window", "[]"), "null");
  EXPECT_TRUE(d.shutdown.is_set());
}

}  // namespace
