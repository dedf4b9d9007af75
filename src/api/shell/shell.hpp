#pragma once
// The application shell: command line, port check, server thread, readiness
// wait, signals and the orderly shutdown of the native program.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/http/event.hpp"

namespace vx::shell {

inline constexpr int kNativeDefaultPort = 7500;

// The file in the data root that the one server holding it keeps locked
// (flock) and writes its port into.
inline constexpr const char* kServerLockFile = "server.lock";

// The process's one stop signal; nothing clears it.
[[nodiscard]] api::http::Event& shutdown_event();

struct CommandLine {
  int port = kNativeDefaultPort;
  bool use_webview = true;
  bool help = false;
};

// A command line the program cannot run with: one line for the user.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments after the program name: --port=PORT (a whole number 1-65535,
// a later one wins), --browser or --no-window (browser mode), -h/--help.
// Anything else, or a malformed value, is a UsageError.
[[nodiscard]] CommandLine parse_command_line(const std::vector<std::string>& args);

// The text --help prints: options, the default port, the data directory.
[[nodiscard]] std::string usage_text(const std::string& program, const std::string& data_dir);

// Does anything accept a TCP connection on `host`:`port`, over every address
// the name resolves to (for localhost, the IPv4 and IPv6 loopback both)?
[[nodiscard]] bool is_port_in_use(const std::string& host, int port);

// Starts the server thread (at most once per process, and never once the
// shutdown event is set); true when it did.
[[nodiscard]] bool start_server_thread(int port);
// Waits for the server thread to end, at most `timeout`; true when it did.
[[nodiscard]] bool join_server_thread(std::chrono::milliseconds timeout);

// Probes the port once per `interval`, `attempts` times; false at once when
// the shutdown event is set meanwhile.
[[nodiscard]] bool wait_for_server(int port, int attempts = 30,
                                   std::chrono::milliseconds interval = std::chrono::seconds(1));

// The whole native program: returns the process's exit status.
[[nodiscard]] int main_native(int argc, char** argv);

}  // namespace vx::shell
