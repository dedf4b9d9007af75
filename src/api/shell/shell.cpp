#include "api/shell/shell.hpp"
#include "api/shell/stop_signals.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "api/app.hpp"
#include "api/http/server.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/logging/console_relay.hpp"
#include "backend/logging/csv_logging.hpp"
#include "api/shell/worker.hpp"
#include "backend/execution_engine/flows.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/util/spawn.hpp"
#include "encryption/aes.hpp"
#include "backend/logging/stack_trace.hpp"
#include "settings/settings.hpp"
#include "window/desktop_window.hpp"

namespace vx::shell {
namespace {

using namespace std::chrono_literals;

struct ServerThread {
  std::mutex mutex;
  std::optional<std::thread> thread;
  std::shared_future<void> finished;
};

// Never destroyed: the window's handler threads are not waited for, and one
// may still ask for the server while the process exits.
ServerThread& server_thread() {
  static ServerThread* t = new ServerThread;
  return *t;
}

// The option's text as a port: a whole number, 1-65535, blanks around it
// tolerated.
int parse_port_value(const std::string& text) {
  const std::string_view s = vx::trim(text);
  long value = 0;
  bool ok = !s.empty() && s.size() <= 5;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
    if (ok) value = value * 10 + (c - '0');
  }
  if (!ok || value < 1 || value > 65535) {
    throw UsageError("invalid port '" + text + "': expected a whole number from 1 to 65535, as in --port=8080");
  }
  return static_cast<int>(value);
}

void run_server(int port) {
  try {
    auto app = api::build_app();
    api::lifespan_startup();
    const auto& limits = vx::input_limits();
    api::http::Server server(app, {.host = "127.0.0.1",
                                   .port = port,
                                   .threads = 64,
                                   .max_json_body_bytes = limits.max_json_body_bytes,
                                   .max_upload_bytes = limits.max_upload_bytes,
                                   .stop = &shutdown_event()});
    if (!server.bind()) {
      vx::logger.error("[Errno 98] error while attempting to bind on address ('127.0.0.1', " +
                         std::to_string(port) + "): address already in use");
      api::lifespan_shutdown();
      return;
    }
    api::http::Event served;
    std::thread serving([&] {
      server.serve();
      served.set();
    });
    // The stop poll: a stop signal is noticed within half a second.
    bool signalled = false;
    while (!served.is_set()) {
      if (shutdown_event().wait_for(500ms)) {
        signalled = true;
        break;
      }
    }
    if (signalled) vx::logger.info("Shutdown signal received, stopping server...");
    // A stop that comes before serving has really begun (a signal during
    // start-up) finds nothing to stop, and serving would then run on for
    // good: stop again until serving has ended.
    bool failed = false;
    do {
      try {
        server.stop();
      } catch (const std::exception& e) {
        if (!failed) vx::logger.error(std::string("Error during server shutdown: ") + e.what());
        failed = true;
      }
    } while (!served.wait_for(50ms));
    serving.join();
  } catch (const std::exception& e) {
    vx::logger.error(std::string("Uvicorn server error: ") + e.what());
    vx::logger.debug(vx::stack_trace());
  }
}

// SIGINT and SIGTERM are taken by a thread of their own. Libraries the
// window links (WebKit's JavaScript engine) start a thread of their own
// before main, with every signal open: the signal is passed on from there.
void install_signal_handling() {
  take_stop_signals([](int signum) {
    // A second stop while the first is still closing things down (a
    // window that will not close, a server that will not stop) ends the
    // process at once.
    if (shutdown_event().is_set()) {
      vx::logger.warning("Received signal " + std::to_string(signum) + " again, exiting now");
      flush_console_relay();
      std::_Exit(128 + signum);
    }
    vx::logger.info("Received signal " + std::to_string(signum) + ", shutting down...");
    shutdown_event().set();
  });
}

// One server per data folder: a second one beside the first would run the
// same projects into the same targets and keep its own view of files the
// other changes. The hold is an exclusive lock on a file in the folder, which
// the kernel lets go when the process ends however it ends (kill -9
// included); the file names the holder's port for whoever finds it held. The
// descriptor is not inherited by the workers, so a worker left running by a
// killed server does not keep the folder from the next start.
struct FolderHold {
  bool held_elsewhere = false;
  std::string other_port;  // as the holder wrote it; empty while it starts
};

FolderHold hold_data_folder(const std::filesystem::path& root, int port) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const std::filesystem::path file = root / kServerLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    vx::logger.warning("Could not lock the data folder through '" + file.string() + "': " + std::strerror(errno));
    return {};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    FolderHold hold;
    if (err == EWOULDBLOCK) {
      hold.held_elsewhere = true;
      char buf[16] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(buf[i])); ++i) hold.other_port += buf[i];
    } else {
      vx::logger.warning("Could not lock the data folder through '" + file.string() + "': " + std::strerror(err));
    }
    ::close(fd);
    return hold;
  }
  const std::string text = std::to_string(port) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    vx::logger.warning("Could not write the port into '" + file.string() + "': " + std::strerror(errno));
  }
  // Kept open, and so locked, for the rest of the process.
  return {};
}

// What a start refused by another server's hold says, one line each.
std::vector<std::string> folder_held_lines(const std::filesystem::path& root, const FolderHold& hold) {
  const std::string where = hold.other_port.empty() ? "on a port it has not written yet"
                                                    : "on port " + hold.other_port;
  std::vector<std::string> lines = {"Another Vexilon server is already running on the data folder " + root.string() +
                                    ", " + where + "."};
  if (!hold.other_port.empty()) {
    lines.push_back("Open http://localhost:" + hold.other_port + " or stop that server first.");
  } else {
    lines.push_back("Stop that server first.");
  }
  return lines;
}

// The default browser through xdg-open, only where there is a display; a
// failure to open it changes nothing.
void open_browser(const std::string& url) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return;
  (void)spawn_detached("xdg-open", {url}, true);
}

int run(const CommandLine& cli, const std::string& program) {
  bool use_webview = cli.use_webview;
  const int port = cli.port;

  // A malformed key or an unreadable key file ends the start here, not in
  // the first request that stores a credential.
  try {
    vx::check_installation_key(vx::KeySources::from_process());
  } catch (const vx::Error& e) {
    vx::logger.error(e.what());
    return 1;
  }

  std::unique_ptr<window::DesktopWindow> desktop;
  if (use_webview) {
    desktop = window::load_desktop_window();
    if (!desktop) {
      vx::logger.warning("pywebview not available, falling back to browser");
      use_webview = false;
    }
  }

  if (is_port_in_use("localhost", port)) {
    vx::logger.error("Port " + std::to_string(port) + " is already in use.");
    vx::logger.error("Another instance of Vexilon or another application may be running on this port.");
    vx::logger.error("Try a different port: " + program + " --port=8080");
    return 1;
  }

  const std::filesystem::path root = SettingsPaths::from(process_environment()).ROOT;
  const FolderHold hold = hold_data_folder(root, port);
  std::string refusal;
  if (hold.held_elsewhere) {
    for (const std::string& line : folder_held_lines(root, hold)) {
      vx::logger.error(line);
      refusal += (refusal.empty() ? "" : " ") + line;
    }
    // The window says so in its splash, where the user looks; the browser
    // mode ends here, as on a port in use.
    if (!use_webview) return 1;
  }

  if (refusal.empty()) {
    vx::logger.info("Vexilon (Native) v" + vx::get_version());
    vx::logger.info("Starting server on http://localhost:" + std::to_string(port));
    vx::logger.info("Mode: Native (no Docker, no Prefect)");
  }
  install_signal_handling();

  if (use_webview) {
    window::ShellServices services{[port] { (void)start_server_thread(port); },
                                   [port] { return wait_for_server(port); }, &shutdown_event(), refusal};
    desktop->run(port, services);
    if (!refusal.empty()) return 1;
  } else {
    (void)start_server_thread(port);
    if (!wait_for_server(port)) {
      if (!shutdown_event().is_set()) {
        // The server thread is abandoned, as the start never completed.
        flush_console_relay();
        std::_Exit(1);
      }
    } else {
      const std::string address = "http://localhost:" + std::to_string(port);
      std::printf("\nVexilon is running: open %s in your browser. Press Ctrl-C to stop.\n\n", address.c_str());
      std::fflush(stdout);
      open_browser(address);
    }
    while (!shutdown_event().wait_for(1s)) {
    }
  }

  execution_engine::shutdown();
  const bool ended = join_server_thread(10s);
  vx::logger.info("Vexilon (Native) stopped.");
  // A server thread still running must not hold the process, nor run while
  // static objects are destroyed.
  if (!ended) {
    flush_console_relay();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

api::http::Event& shutdown_event() {
  // Never destroyed: the detached signal thread may touch it while the
  // process exits.
  static api::http::Event* event = new api::http::Event;
  return *event;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cli;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      cli.help = true;
    } else if (arg.starts_with("--port=")) {
      cli.port = parse_port_value(arg.substr(7));
    } else if (arg == "--port") {
      throw UsageError("--port needs its value in the same argument, as in --port=8080");
    } else if (arg == "--no-window" || arg == "--browser") {
      cli.use_webview = false;
    } else {
      throw UsageError("unrecognised argument '" + arg + "'");
    }
  }
  return cli;
}

std::string usage_text(const std::string& program, const std::string& data_dir) {
  return "Usage: " + program + " [--port=PORT] [--browser | --no-window]\n"
         "\n"
         "Starts the Vexilon server on localhost and opens it in the desktop window,\n"
         "or in your browser where no window can be shown.\n"
         "\n"
         "Options:\n"
         "  --port=PORT   port to serve on, 1-65535 (default " + std::to_string(kNativeDefaultPort) + ")\n"
         "  --browser     open the default browser instead of the desktop window\n"
         "  --no-window   the same as --browser\n"
         "  -h, --help    show this help and exit\n"
         "\n"
         "Data directory: " + data_dir + "\n";
}

bool is_port_in_use(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw vx::OSError(std::string("[Errno ") + std::to_string(rc) + "] " + gai_strerror(rc));

  auto accepts = [](int family, int type, int protocol, const sockaddr* addr, socklen_t len) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, addr, len) == 0;
    ::close(fd);
    return ok;
  };
  bool in_use = false;
  bool saw_v4 = false, saw_v6 = false;
  for (addrinfo* a = found; a && !in_use; a = a->ai_next) {
    saw_v4 |= a->ai_family == AF_INET;
    saw_v6 |= a->ai_family == AF_INET6;
    in_use = accepts(a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr, a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  // Some hosts files name only one loopback address for localhost; a
  // listener on the other one still holds the port for our users.
  if (!in_use && host == "localhost") {
    if (!saw_v6) {
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<uint16_t>(port));
      v6.sin6_addr = in6addr_loopback;
      in_use = accepts(AF_INET6, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    if (!in_use && !saw_v4) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<uint16_t>(port));
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in_use = accepts(AF_INET, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    }
  }
  return in_use;
}

bool start_server_thread(int port) {
  auto& st = server_thread();
  std::lock_guard lock(st.mutex);
  // The stop is set before the program waits for the server (under this
  // lock): a start asked for later, by a splash still waiting for its page,
  // would run the server while the process exits, past every wait for it.
  if (st.thread || shutdown_event().is_set()) return false;
  auto done = std::make_shared<std::promise<void>>();
  st.finished = done->get_future().share();
  st.thread.emplace([port, done] {
    run_server(port);
    done->set_value();
  });
  return true;
}

bool join_server_thread(std::chrono::milliseconds timeout) {
  auto& st = server_thread();
  std::lock_guard lock(st.mutex);
  if (!st.thread) return true;
  if (st.finished.wait_for(timeout) != std::future_status::ready) {
    st.thread->detach();
    st.thread.reset();
    return false;
  }
  st.thread->join();
  st.thread.reset();
  return true;
}

bool wait_for_server(int port, int attempts, std::chrono::milliseconds interval) {
  for (int i = 0; i < attempts; ++i) {
    // A stop asked for meanwhile ends the wait: the server is stopping, and
    // probing it for the rest of the half minute would only delay the exit.
    if (shutdown_event().wait_for(interval)) return false;
    if (is_port_in_use("localhost", port)) {
      vx::logger.info("Server ready at http://localhost:" + std::to_string(port));
      return true;
    }
  }
  vx::logger.error("Server failed to start within 30 seconds");
  return false;
}

int main_native(int argc, char** argv) {
  const std::string_view self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // The worker role comes before everything else: no window, no port, no
  // server, and no look at the other arguments. So does the console's
  // relay, which runs nothing of the program's but itself.
  if (argc == 2 && argv[1] != nullptr) {
    const std::string_view arg = argv[1];
    if (arg == CONSOLE_RELAY_SWITCH) return run_console_relay();
    if (arg.starts_with(execution_engine::WORKER_SWITCH)) {
      start_console_relay(self);
      return run_native_worker(std::string(arg.substr(execution_engine::WORKER_SWITCH.size())));
    }
  }
  // The orchestrator's worker starts one process per flow run.
  if (argc == 3 && argv[1] != nullptr && argv[2] != nullptr && std::string_view(argv[1]) == "--vx-flow-run") {
    ::umask(077);
    start_console_relay(self);
    return flows::run_flow_entry(argv[2]);
  }
  // Projects, connections, reports and logs are the user's alone.
  ::umask(077);
  const std::string program = argc > 0 && argv[0] && *argv[0] ? argv[0] : "VexilonNative";
  CommandLine cli;
  try {
    cli = parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s (see --help)\n", program.c_str(), e.what());
    return 2;
  }
  if (cli.help) {
    std::string data_dir;
    try {
      data_dir = SettingsPaths::from(process_environment()).ROOT.string();
    } catch (const std::exception& e) {
      data_dir = std::string("(unknown: ") + e.what() + ")";
    }
    std::fputs(usage_text(program, data_dir).c_str(), stdout);
    return 0;
  }
  // Before the first line, the first thread of ours and the interpreter:
  // everything the server writes to its console from here on is masked
  // with the credentials of the scripts it runs.
  start_console_relay(self);
  vx::logger.info("Starting Vexilon (Native) v" + vx::get_version() + "...");
  try {
    return run(cli, program);
  } catch (const std::exception& e) {
    vx::logger.error(std::string("Fatal error: ") + e.what());
    vx::logger.error(vx::stack_trace());
    return 1;
  }
}

}  // namespace vx::shell
