// The native program as a user starts it: command line, port check,
// start-up lines, the application's routes and the stop on SIGINT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "api/logs.hpp"
#include "api/shell/shell.hpp"
#include "backend/core/errors.hpp"
#include "native_process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using vx::testing::NativeProcess;
using namespace std::chrono_literals;

// A listener on one loopback address, closed with the test.
class Listener {
 public:
  // A constructor can't return an error, so the outcome goes into ok_ and the caller asserts it.
  // If socket() fails, fd_ is -1, the calls after it fail too and ok_ ends false.
  Listener(int family, int port) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    // SO_REUSEADDR lets the bind succeed while old connections on the port are still in TIME_WAIT,
    // which would otherwise fail the test now and then.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A bound socket refuses connections until it listens. Nothing here calls accept: the kernel
    // completes up to the backlog of connections by itself, which is enough for the port to
    // answer.
    ok_ = rc == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Compares whole lines, so a log line with anything before or after the text does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

::testing::AssertionResult appear_in_order(const std::vector<std::string>& log,
                                           const std::vector<std::string>& lines) {
  // The search resumes from the last match, so other lines may lie between the expected ones. With
  // the log A, X, B the list A, B passes, while B, A fails: B is found last and no A follows it.
  // Because the match itself is searched again, equal neighbours in `lines` are met by one entry.
  auto at = log.begin();
  for (const auto& line : lines) {
    at = std::find(at, log.end(), line);
    if (at == log.end()) return ::testing::AssertionFailure() << "missing or out of order: " << line;
  }
  return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------ command line

struct CliCase {
  // The arguments alone, without the program's name in front.
  std::vector<std::string> args;
  int port;
  bool use_webview;
};

TEST(CommandLine, PortAndModeFromArguments) {
  // Pins the defaults (7500, window mode) and the rules: order does not matter, the last --port
  // wins (8081 then 8082 gives 8082), spaces around the number are dropped, and 65535 is the
  // highest port. Either --browser or --no-window turns the window off.
  const std::vector<CliCase> cases = {
      {{}, 7500, true},
      {{"--port=8081", "--browser"}, 8081, false},
      {{"--browser", "--port=8081"}, 8081, false},
      {{"--port=8081", "--port=8082"}, 8082, true},
      {{"--no-window"}, 7500, false},
      {{"--port= 8081 "}, 8081, true},
      {{"--port=65535"}, 65535, true},
  };
  for (const auto& c : cases) {
    const auto cli = vx::shell::parse_command_line(c.args);
    EXPECT_EQ(cli.port, c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.use_webview, c.use_webview) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(cli.help);
  }
  EXPECT_TRUE(vx::shell::parse_command_line({"--help"}).help);
  EXPECT_TRUE(vx::shell::parse_command_line({"--browser", "-h"}).help);
}

TEST(CommandLine, BadArgumentsAreUsageErrors) {
  // The first three rows tell the option's exact name from words that merely begin with it: --port
  // alone gets a hint about its form, while --portable and --ports=9000 are unknown. The port rows
  // cover text, nothing, a fraction, and numbers on both sides of the range 1 to 65535.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "8081"}, "--port needs its value in the same argument, as in --port=8080"},
      {{"--portable"}, "unrecognised argument '--portable'"},
      {{"--ports=9000"}, "unrecognised argument '--ports=9000'"},
      {{"--verbose"}, "unrecognised argument '--verbose'"},
      {{"--port=abc"}, "invalid port 'abc': expected a whole number from 1 to 65535, as in --port=8080"},
      {{"--port="}, "invalid port '': expected a whole number from 1 to 65535, as in --port=8080"},
      {{"--port=80.5"}, "invalid port '80.5': expected a whole number from 1 to 65535, as in --port=8080"},
      {{"--port=0"}, "invalid port '0': expected a whole number from 1 to 65535, as in --port=8080"},
      {{"--port=70000"}, "invalid port '70000': expected a whole number from 1 to 65535, as in --port=8080"},
      {{"--port=-1"}, "invalid port '-1': expected a whole number from 1 to 65535, as in --port=8080"},
  };
  for (const auto& [args, message] : cases) {
    // Reaching the line after the call means nothing was thrown, which is the failure. An
    // exception of another type is not caught here and fails the test through GoogleTest.
    try {
      (void)vx::shell::parse_command_line(args);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(args);
    } catch (const vx::shell::UsageError& e) {
      // `message` is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), message);
    }
  }
}

// A wrong command line is one line on the console and status 2, before
// anything starts; --help prints the usage and ends with 0.
TEST(CommandLine, TheProgramAnswersItsCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Fragments that must each be somewhere in the console output. They are not whole lines, since
    // the usage text also holds paths that differ between machines.
    std::vector<std::string> console_has;
  };
  const std::vector<Case> cases = {
      {{"--port", "8081", "--browser"}, 2, {"--port needs its value in the same argument"}},
      {{"--port=abc", "--browser"}, 2, {"invalid port 'abc'"}},
      {{"--frobnicate"}, 2, {"unrecognised argument '--frobnicate' (see --help)"}},
      {{"--help"}, 0, {"Usage: ", "--port=PORT", "(default 7500)", "--browser", "Data directory: "}},
  };
  for (const auto& c : cases) {
    NativeProcess p;
    p.start(c.args);
    // wait_exit gives an optional, and an empty one equals no status, so a program that is still
    // running fails here as well.
    EXPECT_EQ(p.wait_exit(), c.status) << ::testing::PrintToString(c.args);
    const std::string console = p.console();
    for (const auto& text : c.console_has) {
      EXPECT_NE(console.find(text), std::string::npos) << text << " in " << console;
    }
    if (c.status == 2) {
      // Counting line ends proves that the usage error is the whole output: one line, with no
      // usage text or second message after it.
      EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
      EXPECT_EQ(console.find("Fatal error"), std::string::npos) << console;
    } else {
      // The help names the data folder this very process would use, so it has to follow the
      // environment the process was given.
      EXPECT_NE(console.find((p.data_root()).string()), std::string::npos) << console;
    }
    EXPECT_TRUE(p.log().empty()) << "nothing started";
  }
}

// The key source is checked before anything else starts: a bad key ends
// the start with its message instead of failing the first stored credential.
TEST(StartUp, BadInstallationKeyEndsTheStart) {
  struct Case {
    const char* name;
    // Runs before the start, because the environment and the key file must be in place when the
    // program looks for its key.
    std::function<void(NativeProcess&)> arrange;
    // A function rather than a string, because two of the messages hold a path below the home
    // folder of the process, which is known only once that process object exists.
    std::function<std::string(const NativeProcess&)> message;
  };
  const std::vector<Case> cases = {
      {"malformed variable", [](NativeProcess& p) { p.set_env("VX_ENCRYPTION_KEY", "zz"); },
       [](const NativeProcess&) {
         return std::string("Malformed encryption key in VX_ENCRYPTION_KEY: expected 32 hexadecimal digits");
       }},
      {"malformed key file",
       [](NativeProcess& p) {
         // The variable is taken away so that the key file is the source being tested.
         // XDG_CONFIG_HOME then points the program at a folder of this test's own.
         p.unset_env("VX_ENCRYPTION_KEY");
         p.set_env("XDG_CONFIG_HOME", (p.home() / "cfg").string());
         vx::test::write_file(p.home() / "cfg" / "Vexilon" / "secret.key", "not a key");
         fs::permissions(p.home() / "cfg" / "Vexilon" / "secret.key", fs::perms::owner_read | fs::perms::owner_write);
       },
       [](const NativeProcess& p) {
         return "Malformed encryption key in '" + (p.home() / "cfg" / "Vexilon" / "secret.key").string() +
                "': expected 32 hexadecimal digits";
       }},
      {"unreadable key file",
       [](NativeProcess& p) {
         p.unset_env("VX_ENCRYPTION_KEY");
         p.set_env("XDG_CONFIG_HOME", (p.home() / "cfg").string());
         // A folder is made where the file should be, so the path exists but cannot be read as a
         // file. Unlike removing the read permission, this also works when the tests run as root.
         fs::create_directories(p.home() / "cfg" / "Vexilon" / "secret.key");
       },
       [](const NativeProcess& p) {
         return "Could not read the encryption key file '" + (p.home() / "cfg" / "Vexilon" / "secret.key").string() +
                "'";
       }},
  };
  for (const auto& c : cases) {
    NativeProcess p;
    c.arrange(p);
    p.start();
    EXPECT_EQ(p.wait_exit(), 1) << c.name;
    const auto log = p.log();
    EXPECT_TRUE(contains(log, c.message(p))) << c.name << "\n" << p.console();
    // The closing line belongs to an orderly stop of a started server, so its absence shows that
    // the start broke off at the key check.
    EXPECT_FALSE(contains(log, "Vexilon (Native) stopped.")) << c.name;
  }
  // A missing key file is no error: it is made on first use.
  NativeProcess p;
  p.unset_env("VX_ENCRYPTION_KEY");
  p.set_env("XDG_CONFIG_HOME", (p.home() / "cfg").string());
  p.start();
  ASSERT_TRUE(p.wait_ready()) << p.console();
  // Starting must not create the key as a side effect; the file still does not exist once the
  // server answers.
  EXPECT_FALSE(fs::exists(p.home() / "cfg" / "Vexilon" / "secret.key"));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

// The test program runs without a display, so window mode falls back.
TEST(CommandLine, WithoutABrowserArgumentAndWithoutADisplayFallsBack) {
  NativeProcess p;
  // The arguments are spelled out to leave --browser off, which a plain start() would pass. The
  // port still has to be given, or the program would take 7500 instead of the port this process
  // object waits on.
  p.start(std::vector<std::string>{"--port=" + std::to_string(p.port())});
  ASSERT_TRUE(p.wait_ready()) << p.console();
  const auto log = p.log();
  // Guards the index below: the start line is log[0] and the fallback warning must come directly
  // after it.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "pywebview not available, falling back to browser");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

// ------------------------------------------------------------ port check

TEST(PortCheck, BusyPortOnEitherFamilyEndsWithStatusOne) {
  for (int family : {AF_INET, AF_INET6}) {
    NativeProcess p;
    Listener busy(family, p.port());
    ASSERT_TRUE(busy.ok());
    EXPECT_TRUE(vx::shell::is_port_in_use("localhost", p.port()));
    p.start();
    EXPECT_EQ(p.wait_exit(), 1);
    const std::vector<std::string> expected = {
        "Starting Vexilon (Native) v0.1.0...",
        "pywebview not available, falling back to browser",
    };
    const auto log = p.log();
    // The suggested command names the program by its full path, so a user can paste it from any
    // folder.
    const std::vector<std::string> tail = {
        "Port " + std::to_string(p.port()) + " is already in use.",
        "Another instance of Vexilon or another application may be running on this port.",
        "Try a different port: " + (vx::testing::bin_dir() / "VexilonNative").string() + " --port=8080",
    };
    // --browser was given, so no fallback warning: start line, then the three errors.
    ASSERT_EQ(log.size(), 4u) << p.console();
    EXPECT_EQ(log[0], expected[0]);
    // Skipping the first entry is valid because the size was asserted to be 4 above; the other
    // three must match exactly and in this order.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), tail);
  }
}

TEST(PortCheck, FreePortIsNotInUse) {
  EXPECT_FALSE(vx::shell::is_port_in_use("localhost", vx::testing::free_port()));
}

// ------------------------------------------------------------ a normal run

// The readiness wait logs its line up to a second after the port answers.
bool wait_for_line(NativeProcess& p, const std::string& line, std::chrono::milliseconds timeout = 5s) {
  // The steady clock keeps the deadline right even if the system time is changed while waiting.
  // The log is read anew on each round, every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(p.log(), line)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool wait_until_ready(NativeProcess& p) {
  // Two conditions in turn: the port answers, then the log says so. Tests that compare log lines
  // or send a stop need the second one, as a stop sent earlier falls into the readiness wait,
  // which has its own test further down.
  return p.wait_ready() && wait_for_line(p, "Server ready at http://localhost:" + std::to_string(p.port()));
}

// One server shared by all tests of the suite, which saves a start for each. In return, a test
// must neither stop it nor leave files or settings behind that another test could see.
class RunningServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest makes a new fixture object for each test, so the process is held by a static
    // pointer: created here once and deleted after the suite's last test.
    server_ = new NativeProcess();
    server_->start();
    ASSERT_TRUE(wait_until_ready(*server_)) << server_->console();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The answer of a GET that must succeed, as JSON.
  static nlohmann::ordered_json get_json(const std::string& path) {
    // own_host() supplies the Host header the server accepts; a request naming another host or
    // port is answered with 400, as RefusesForeignHostsAndOrigins shows.
    auto res = server_->client().Get(path, server_->own_host());
    if (!res || res->status != 200) {
      // The ASSERT macros return without a value and so cannot be used in a function that returns
      // one; the failure is recorded and a JSON null is handed back.
      ADD_FAILURE() << "GET " << path << " failed";
      return nullptr;
    }
    // ordered_json keeps the keys as the server wrote them. Plain json would sort them, and the
    // key order checks below would mean nothing.
    return nlohmann::ordered_json::parse(res->body);
  }
  static NativeProcess* server_;
};
NativeProcess* RunningServer::server_ = nullptr;

TEST_F(RunningServer, LogsTheStartUpLines) {
  const auto log = server_->log();
  const std::string port = std::to_string(server_->port());
  const std::vector<std::string> in_order = {
      "Starting Vexilon (Native) v0.1.0...",
      "Vexilon (Native) v0.1.0",
      "Starting server on http://localhost:" + port,
      "Mode: Native (no Docker, no Prefect)",
      "Application startup complete",
      "Server ready at http://localhost:" + port,
  };
  EXPECT_TRUE(appear_in_order(log, in_order));
  // --browser asked for browser mode: no fallback warning.
  EXPECT_FALSE(contains(log, "pywebview not available, falling back to browser"));
}

TEST_F(RunningServer, AnswersTheLoopCheck) {
  const auto body = get_json("/check-loop");
  std::vector<std::string> keys;
  // Collected in the order of the answer, so the comparison checks the order of the keys as well
  // as their names.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"loop_type", "policy_type", "is_winloop", "is_uvloop"}));
  EXPECT_TRUE(body["loop_type"].is_string());
  EXPECT_TRUE(body["is_uvloop"].is_boolean());
}

TEST_F(RunningServer, EveryOtherGetAnswersTheFrontendPage) {
  auto cli = server_->client();
  // "/static" without its final slash is not part of the static mount and gets the page, while
  // "/static/" gives 404 in the test of the mounts. "/docs/other" likewise gets the page although
  // "/docs" has one of its own.
  for (const char* path : {"/", "/projects/42", "/index.html", "/static", "/docs/other"}) {
    auto res = cli.Get(path, server_->own_host());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    // no-cache lets the browser keep the page but makes it ask again before using it, so an
    // updated frontend is picked up.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(res->body.find("/api"), std::string::npos) << path;
  }
}

TEST_F(RunningServer, OtherMethodsOnUnservedPathsAnswer405) {
  auto cli = server_->client();
  // The list mixes paths that have a GET route, a path under a mount and a path with neither: the
  // answer to POST is the same 405 for them all.
  for (const char* path : {"/", "/nothing", "/check-loop", "/api/formula-functions", "/static/x.js"}) {
    auto res = cli.Post(path, server_->own_host(), "", "text/plain");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 405) << path;
    EXPECT_EQ(res->body, R"({"detail":"Method Not Allowed"})") << path;
  }
}

TEST_F(RunningServer, StaticMountsServeOnlyTheirFiles) {
  const auto build = vx::testing::bin_dir() / "frontend" / "build";
  const auto file = build / "_app" / "vx_test_module.js";
  // The test files go into the real build folder beside the program, because that is what the
  // server serves, and are removed at the end. Each stream below has its own block, so the file is
  // written out and closed before the first request asks for it.
  const auto style = build / "static" / "vx_test_style.css";
  { std::ofstream(file) << "export const x = 1;\n"; }
  { std::ofstream(style) << "body{}\n"; }
  auto cli = server_->client();

  struct Case {
    std::string path;
    int status;
    std::string content_type;
  };
  // The last three rows try to climb out of a mount: plainly, with encoded dots, and with an
  // encoded slash. "/static/..%2Findex.html" decodes to "/static/../index.html", which would be
  // the frontend's index.html one folder up. They must get the JSON 404, neither that file nor the
  // fallback page.
  const std::vector<Case> cases = {
      {"/_app/vx_test_module.js", 200, "application/javascript"},
      {"/static/vx_test_style.css", 200, "text/css; charset=utf-8"},
      {"/static/missing.png", 404, "application/json"},
      {"/static/", 404, "application/json"},
      {"/_app/../index.html", 404, "application/json"},
      {"/static/%2e%2e/index.html", 404, "application/json"},
      {"/static/..%2Findex.html", 404, "application/json"},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path, server_->own_host());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.path;
    if (c.status == 404) { EXPECT_EQ(res->body, R"({"detail":"Not Found"})") << c.path; }
  }
  // HEAD must announce the length GET would send, without a body: "export const x = 1;" has 19
  // characters, and the line end makes 20.
  auto head = cli.Head("/_app/vx_test_module.js", server_->own_host());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "20");
  auto get = cli.Get("/_app/vx_test_module.js", server_->own_host());
  EXPECT_EQ(get->body, "export const x = 1;\n");
  std::filesystem::remove(file);
  std::filesystem::remove(style);
}

TEST_F(RunningServer, DescribesItsApi) {
  const auto doc = get_json("/openapi.json");
  EXPECT_EQ(doc["info"]["title"], "FastAPI");
  EXPECT_EQ(doc["info"]["version"], "0.1.0");
  const auto& paths = doc["paths"];
  EXPECT_EQ(paths["/api/certificates/{filename}"]["delete"]["tags"], nlohmann::json({"api", "certificates"}));
  EXPECT_EQ(paths["/api/certificates/{filename}"]["delete"]["summary"], "Delete a custom CA certificate by filename.");
  EXPECT_EQ(paths["/api/logs/app"]["get"]["tags"], nlohmann::json({"api", "logs"}));
  EXPECT_EQ(paths["/api/formula-functions"]["get"]["tags"], nlohmann::json({"api"}));
  EXPECT_EQ(paths["/api/formula-functions"]["get"]["responses"]["404"]["description"], "Not found");
  auto cli = server_->client();
  // "/docs/oauth2-redirect" is a route of its own below "/docs". The missing Cache-Control header
  // tells these pages from the frontend page, which would also answer with 200.
  for (const char* page : {"/docs", "/redoc", "/docs/oauth2-redirect"}) {
    auto html = cli.Get(page, server_->own_host());
    ASSERT_TRUE(html) << page;
    EXPECT_EQ(html->status, 200) << page;
    EXPECT_FALSE(html->has_header("Cache-Control")) << page << " is not the frontend page";
  }
}

TEST_F(RunningServer, FormulaFunctionsListTheDocumentation) {
  auto cli = server_->client();
  auto res = cli.Get("/api/formula-functions", server_->own_host());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const nlohmann::ordered_json docs = nlohmann::ordered_json::parse(res->body);
  ASSERT_TRUE(docs.is_array());
  // An empty list would make docs[0] below invalid, so the test ends here in that case.
  ASSERT_FALSE(docs.empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : docs[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"custom", "class_name", "name", "description", "arguments",
                                            "return_description", "return_type", "doc_html"}));
}

TEST_F(RunningServer, RefusesForeignHostsAndOrigins) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string method;
    httplib::Headers headers;
    int status;
  };
  // The statuses show how far a request got: 400 is a refused Host, 403 a refused Origin, and 404
  // means the DELETE passed both checks and found no such certificate. Host needs the right port
  // too, so a bare "localhost" is refused, but upper case is accepted. A missing Origin is
  // accepted, the literal "null" is not.
  const std::vector<Case> cases = {
      {"GET", {{"Host", "localhost:" + port}}, 200},
      {"GET", {{"Host", "127.0.0.1:" + port}}, 200},
      {"GET", {{"Host", "[::1]:" + port}}, 200},
      {"GET", {{"Host", "LOCALHOST:" + port}}, 200},
      {"GET", {{"Host", "evil.example:" + port}}, 400},
      {"GET", {{"Host", "localhost"}}, 400},
      {"GET", {{"Host", "localhost:1"}}, 400},
      {"DELETE", {{"Host", "localhost:" + port}, {"Origin", "http://evil.example"}}, 403},
      {"DELETE", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:1"}}, 403},
      {"DELETE", {{"Host", "localhost:" + port}, {"Origin", "null"}}, 403},
      {"DELETE", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 404},
      {"DELETE", {{"Host", "localhost:" + port}}, 404},
      {"GET", {{"Host", "localhost:" + port}, {"Origin", "http://evil.example"}}, 403},
      {"GET", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
  };
  auto cli = server_->client();
  for (const auto& c : cases) {
    // none.pem does not exist, so even the DELETE requests that are let through remove nothing
    // from the shared server.
    auto res = c.method == "GET" ? cli.Get("/api/certificates", c.headers)
                                 : cli.Delete("/api/certificates/none.pem", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << ::testing::PrintToString(c.headers);
    if (c.status == 400) { EXPECT_EQ(res->body, R"({"detail":"Invalid host header"})"); }
  }
}

TEST_F(RunningServer, GrantsCrossOriginAccessToItsOwnOriginOnly) {
  const std::string port = std::to_string(server_->port());
  const std::string own = "http://localhost:" + port;
  auto cli = server_->client();

  auto mine = cli.Get("/api/formula-functions", {{"Host", "localhost:" + port}, {"Origin", own}});
  // The origin must be named in full: browsers reject the wildcard "*" when credentials are
  // allowed.
  EXPECT_EQ(mine->get_header_value("Access-Control-Allow-Origin"), own);
  EXPECT_EQ(mine->get_header_value("Access-Control-Allow-Credentials"), "true");
  auto foreign = cli.Get("/api/formula-functions", {{"Host", "localhost:" + port}, {"Origin", "http://evil.example"}});
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  // What a browser sends on its own before a cross-origin DELETE, to ask whether it may. It is
  // answered from the headers alone, so the certificate need not exist.
  httplib::Headers preflight = {{"Host", "localhost:" + port},
                                {"Origin", own},
                                {"Access-Control-Request-Method", "DELETE"},
                                {"Access-Control-Request-Headers", "content-type"}};
  auto ok = cli.Options("/api/certificates/x.pem", preflight);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), own);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "content-type");
  // httplib::Headers is a multimap, so emplace alone would leave the first Origin in place beside
  // the new one.
  preflight.erase("Origin");
  preflight.emplace("Origin", "http://evil.example");
  auto refused = cli.Options("/api/certificates/x.pem", preflight);
  EXPECT_EQ(refused->status, 400);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
}

// ------------------------------------------------------------ error stacks

// The rows of the program's log as (level, message), in order.
std::vector<std::pair<std::string, std::string>> log_rows(const NativeProcess& p) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(p.log_file(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Lines that parse_log_line does not take as a record are skipped. For the others it returns
    // JSON text, which is parsed once more to reach the two fields.
    if (auto record = vx::api::parse_log_line(line)) {
      const auto row = nlohmann::ordered_json::parse(*record);
      out.emplace_back(row["log_level"].get<std::string>(), row["message"].get<std::string>());
    }
  }
  return out;
}

// An ordinary refusal logs its error line, then the call stack at debug
// level, whose frames name our functions as written in the source. The
// console shows the error line and leaves the stack to the log file.
TEST(ErrorStacks, RefusalsLogReadableStacksThatStayOffTheConsole) {
  // A process of its own rather than the shared one, because the checks at the end look at the
  // whole console output.
  NativeProcess p;
  p.start();
  ASSERT_TRUE(wait_until_ready(p)) << p.console();
  vx::test::TempDir folder;
  const nlohmann::ordered_json connection = {{"type", "CSVConnection"},
                                             {"adaptor_id", "csv"},
                                             {"name", "Stacks"},
                                             {"connection_details", {{"path", folder.path().string()}}}};
  auto cli = p.client();
  // The same body is posted again in the first case below. This first save must succeed, or that
  // second one would not be refused as a duplicate.
  const auto first = cli.Post("/api/connections/save", p.own_host(), connection.dump(), "application/json");
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  const std::string id = nlohmann::ordered_json::parse(first->body)["id"];

  struct Case {
    const char* name;
    // Held as a function so that each request is sent inside the loop, just before the log is read
    // for it.
    std::function<httplib::Result()> request;
    // Only the beginning of the line is compared; for the unknown table it stops after the colon,
    // leaving the reason open.
    std::string error_line;
  };
  const std::vector<Case> cases = {
      {"a duplicate name",
       [&] { return cli.Post("/api/connections/save", p.own_host(), connection.dump(), "application/json"); },
       "Error saving connection: A connection named 'Stacks' already exists."},
      {"an unknown table", [&] { return cli.Get("/api/connections/" + id + "/tables/nope", p.own_host()); },
       "Error getting table nope for connection " + id + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = c.request();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->body;
    const auto rows = log_rows(p);
    const auto error = std::find_if(rows.begin(), rows.end(), [&](const auto& row) {
      return row.first == "ERROR" && row.second.starts_with(c.error_line);
    });
    ASSERT_NE(error, rows.end()) << p.console();
    // Starts at the error row, not at the top of the log. Otherwise the stack of the first case
    // would satisfy the second one, whose own stack could be absent unnoticed.
    const auto stack = std::find_if(error, rows.end(), [](const auto& row) {
      return row.second.starts_with("Traceback (most recent call first):");
    });
    ASSERT_NE(stack, rows.end()) << p.console();
    EXPECT_EQ(stack->first, "DEBUG");
    EXPECT_NE(stack->second.find("vx::api::"), std::string::npos) << stack->second;
    // "_ZN" begins the mangled form of a C++ name inside a namespace, so finding it would mean
    // that a frame was logged without being made readable.
    EXPECT_EQ(stack->second.find("_ZN"), std::string::npos) << stack->second;
  }
  const std::string console = p.console();
  EXPECT_NE(console.find("Error saving connection: A connection named 'Stacks' already exists."), std::string::npos)
      << console;
  EXPECT_EQ(console.find("Traceback"), std::string::npos) << console;
  EXPECT_EQ(console.find("_ZN"), std::string::npos) << console;
  // "(+0x" is how glibc writes a frame for which it knows only an offset; like the two texts
  // above, it would show that a stack reached the console.
  EXPECT_EQ(console.find("(+0x"), std::string::npos) << console;
}

// ------------------------------------------------------------ one server per data folder

// A second server on the data folder another live one holds would run its
// projects into the same targets: it refuses to start, naming the holder's
// port. A backup restored into the folder while the holder runs keeps the
// hold: the archive's lock file (another installation's, naming its port)
// is left out, since one put in place of the held file would be a file
// nobody locks. The hold ends with its process, even one killed outright.
TEST(DataFolder, ASecondServerOnAHeldFolderRefusesUntilTheFirstIsGone) {
  NativeProcess first;
  first.start();
  ASSERT_TRUE(wait_until_ready(first)) << first.console();

  NativeProcess second;
  // Only the data folder is shared; the second server keeps its own port. Its refusal therefore
  // comes from the hold on the folder, not from the port check.
  second.set_env("XDG_DATA_HOME", (first.home() / ".local" / "share").string());
  second.start();
  EXPECT_EQ(second.wait_exit(15s), 1) << second.console();
  const std::string refusal = "Another Vexilon server is already running on the data folder " +
                              first.data_root().string() + ", on port " + std::to_string(first.port()) + ".";
  EXPECT_NE(second.console().find(refusal), std::string::npos) << second.console();
  EXPECT_NE(second.console().find("Open http://localhost:" + std::to_string(first.port()) +
                                  " or stop that server first."),
            std::string::npos)
      << second.console();
  // The refusal has to come before the server listens, so nothing may answer on the second one's
  // port.
  EXPECT_FALSE(vx::shell::is_port_in_use("localhost", second.port()));
  // The first one goes on serving.
  EXPECT_TRUE(first.wait_ready(2s));

  const fs::path lock = first.data_root() / vx::shell::kServerLockFile;
  const std::string held = vx::test::read_file(lock);
  // The lock file holds the port of the server that has the folder, followed by a line end.
  ASSERT_EQ(held, std::to_string(first.port()) + "\n");
  {
    auto cli = first.client();
    const std::string backup = vx::test::make_zip_members(
        {{"server.lock", "7500\n"}, {"Custom Functions/restored_beside.py", "def f():\n    return 1\n"}});
    const httplib::MultipartFormDataItems items = {{"file", backup, "backup.zip", "application/zip"}};
    // overwrite=true asks for existing files to be replaced, so the lock file survives because it
    // is left out, not because it was already there.
    const auto res = cli.Post("/api/volume/upload-zip/extract?overwrite=true", first.own_host(), items);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    // The archive has two members and one is counted: the custom function is extracted,
    // server.lock is not.
    EXPECT_EQ(nlohmann::json::parse(res->body)["extracted_count"], 1) << res->body;
  }
  EXPECT_EQ(vx::test::read_file(lock), held);
  // Unchanged contents alone do not prove the hold, since a replaced file could read the same.
  // Another start that is refused does.
  NativeProcess after_restore;
  after_restore.set_env("XDG_DATA_HOME", (first.home() / ".local" / "share").string());
  after_restore.start();
  EXPECT_EQ(after_restore.wait_exit(15s), 1) << after_restore.console();
  EXPECT_NE(after_restore.console().find(refusal), std::string::npos) << after_restore.console();

  // SIGKILL gives the process no chance to clean up, so the hold can only end through the kernel
  // releasing it.
  first.signal(SIGKILL);
  // An end by signal is reported as 128 plus its number, as shells do: 128 + 9 = 137.
  ASSERT_EQ(first.wait_exit(5s), 128 + SIGKILL);
  // The same process object is started again with its environment unchanged, so the only
  // difference from its refused start is that the first server is gone.
  second.start();
  // (Its log is the first one's, in the data folder they share.)
  EXPECT_TRUE(second.wait_ready()) << second.console();
}

// ------------------------------------------------------------ stopping

TEST(Shutdown, SigintStopsTheProgramWithStatusZero) {
  NativeProcess p;
  p.start();
  ASSERT_TRUE(wait_until_ready(p)) << p.console();
  const auto before = std::chrono::steady_clock::now();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(5s), 0);
  // Tighter than the 5 seconds allowed for the exit above, so a stop that is merely slow is told
  // apart from one that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  const auto log = p.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Vexilon (Native) stopped.");
  const std::vector<std::string> in_order = {"Received signal 2, shutting down...",
                                             "Shutdown signal received, stopping server...",
                                             "Vexilon (Native) stopped."};
  EXPECT_TRUE(appear_in_order(log, in_order));
  // The forced stop skips the application's shutdown hook.
  EXPECT_FALSE(contains(log, "Application shutdown"));
}

TEST(Shutdown, SigtermStopsTheProgramEvenWithAnOpenLogStream) {
  NativeProcess p;
  p.start();
  ASSERT_TRUE(wait_until_ready(p)) << p.console();
  // Written by the reader thread and read by the test's own thread, hence atomic.
  std::atomic<bool> stream_ended{false};
  std::thread reader([&] {
    auto cli = p.client();
    // Longer than the 5 seconds the server gets to exit, so a read timeout cannot be what ends the
    // stream while the stop is being waited for.
    cli.set_read_timeout(30, 0);
    // Returning true asks for more data, so this call blocks until the connection ends.
    cli.Get("/api/logs/app", p.own_host(), [](const char*, size_t) { return true; });
    stream_ended = true;
  });
  // Gives the reader time to open its stream; a signal sent at once could arrive before there is a
  // stream to hold up the stop.
  std::this_thread::sleep_for(300ms);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(5s), 0);
  // The thread uses p and stream_ended by reference, so it must have ended before either goes out
  // of scope.
  reader.join();
  EXPECT_TRUE(stream_ended);
  EXPECT_EQ(p.log().back(), "Vexilon (Native) stopped.");
  EXPECT_TRUE(contains(p.log(), "Received signal 15, shutting down..."));
}

// A second stop signal while the first is still being handled ends the
// process at once (two different signals, as a repeated one may merge).
TEST(Shutdown, SecondSignalWhileStoppingExitsAtOnce) {
  NativeProcess p;
  p.start();
  ASSERT_TRUE(wait_until_ready(p)) << p.console();
  p.signal(SIGINT);
  p.signal(SIGTERM);
  const auto status = p.wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  // Either signal may be the one that arrives second, so both 128 + 2 = 130 and 128 + 15 = 143 are
  // right.
  EXPECT_TRUE(*status == 128 + SIGINT || *status == 128 + SIGTERM) << *status;
  const auto log = p.log();
  // Only the end of the line is compared, because its beginning depends on which signal came
  // second.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.ends_with(" again, exiting now");
  })) << p.console();
  EXPECT_FALSE(contains(log, "Vexilon (Native) stopped."));
}

TEST(Shutdown, SignalDuringTheReadinessWaitStillEndsInOrder) {
  NativeProcess p;
  p.start();
  // wait_ready alone, without waiting for the log line, so the signal can arrive while the program
  // is still in its own readiness wait.
  ASSERT_TRUE(p.wait_ready()) << p.console();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(5s), 0);
  const auto log = p.log();
  // A wait cut short by the stop must not be reported as a server that failed to start.
  EXPECT_FALSE(contains(log, "Server failed to start within 30 seconds"));
  EXPECT_EQ(log.back(), "Vexilon (Native) stopped.");
}

// The window's splash asks for the server from a thread nobody waits for,
// and that request may come only once the program is stopping (a stop while
// the splash page still loads). Started then, the server would run on while
// the process exits, past the stop's wait for it: no start once the stop has
// come.
TEST(Shutdown, NoServerStartsOnceTheStopHasCome) {
  // This runs inside the test program, not in a child process. The event is shared by the whole
  // process and is not cleared here, so a later test in the same process that starts a server
  // thread would be refused too.
  vx::shell::shutdown_event().set();
  const int port = vx::testing::free_port();
  EXPECT_FALSE(vx::shell::start_server_thread(port));
  // With no thread started there is nothing to wait for, so joining succeeds even with a limit of
  // 0 ms.
  EXPECT_TRUE(vx::shell::join_server_thread(0ms));
  EXPECT_FALSE(vx::shell::is_port_in_use("localhost", port));
}

}  // namespace
