#pragma once
// Runs the built VexilonNative as a child process with a temporary HOME and
// data root, a free port, and its console output in a file.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/declared_statuses.hpp"
#include "api/logs.hpp"

extern char** environ;

namespace vx::testing {

namespace fs = std::filesystem;

inline fs::path bin_dir() {
  if (const char* dir = std::getenv("VX_BIN_DIR"); dir && *dir) return dir;
  return VX_BIN_DIR;
}

inline fs::path make_temp_dir(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "_XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}


// A port nobody listens on right now, drawn below the kernel's ephemeral
// range: the port is free only until the program binds it, and a port the
// kernel hands out for port 0 (another test's loopback service, a client's
// own end) could take it in between.
inline int free_port() {
  static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution<int>(20000, 32000)(draw);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error("no free port between 20000 and 32000");
}

// The head of an answer as sent (the client library decodes header values).
inline std::string raw_head(int port, const std::string& path, const std::string& host = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " +
                              (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                              "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out.substr(0, out.find("\r\n\r\n"));
}

// The messages of a CSV log file, oldest first.
inline std::vector<std::string> log_messages(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (auto record = vx::api::parse_log_line(line)) {
      out.push_back(nlohmann::ordered_json::parse(*record)["message"].get<std::string>());
    }
  }
  return out;
}

class NativeProcess {
 public:
  NativeProcess() : home_(make_temp_dir("vx_home")), port_(free_port()) {}
  ~NativeProcess() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  NativeProcess(const NativeProcess&) = delete;
  NativeProcess& operator=(const NativeProcess&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // The program's process id once started (for its /proc entries).
  [[nodiscard]] pid_t pid() const { return pid_; }
  void set_port(int port) { port_ = port; }
  [[nodiscard]] fs::path home() const { return home_; }
  [[nodiscard]] fs::path data_root() const { return home_ / ".local" / "share" / "Vexilon"; }
  [[nodiscard]] fs::path log_file() const { return data_root() / "config" / "Logs" / "log.csv"; }
  [[nodiscard]] std::vector<std::string> log() const { return log_messages(log_file()); }
  // Another copy of the program (a test's own application folder).
  void set_executable(fs::path executable) { executable_ = std::move(executable); }
  // Added to the child's environment (DISPLAY among them, which is otherwise dropped).
  void set_env(const std::string& name, const std::string& value) { extra_env_.push_back(name + "=" + value); }
  // The child does not inherit `name`.
  void unset_env(const std::string& name) { extra_env_.push_back(name + "="); dropped_env_.push_back(name + "="); }

  // Starts the program; `args` defaults to browser mode on our port.
  void start(std::optional<std::vector<std::string>> args = std::nullopt) {
    std::vector<std::string> argv_text = {executable_ ? executable_->string() : (bin_dir() / "VexilonNative").string()};
    default_args_ = !args;
    if (args) {
      argv_text.insert(argv_text.end(), args->begin(), args->end());
    } else {
      argv_text.push_back("--browser");
      argv_text.push_back("--port=" + std::to_string(port_));
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("HOME=") || entry.starts_with("LOCALAPPDATA=") || entry.starts_with("DISPLAY=") ||
          entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("XDG_DATA_HOME=") ||
          entry.starts_with("TMPDIR=") || entry.starts_with("VX_CONTAINER_MARKER=") ||
          entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("VX_ENCRYPTION_KEY=")) {
        continue;
      }
      // A variable the test sets replaces the inherited one.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::any_of(extra_env_.begin(), extra_env_.end(), [&](const std::string& e) { return e.starts_with(name); })) {
        continue;
      }
      env_text.push_back(entry);
    }
    // The key file, like the data, lives in the temporary home.
    env_text.push_back("HOME=" + home_.string());
    // Desktop mode even when the tests run inside a container, unless the
    // test sets a marker of its own.
    if (std::none_of(extra_env_.begin(), extra_env_.end(),
                     [](const std::string& e) { return e.starts_with("VX_CONTAINER_MARKER="); })) {
      env_text.push_back("VX_CONTAINER_MARKER=" + (home_ / "no-container-marker").string());
    }
    // Temporary files (CA bundles, spilled uploads) go away with the home.
    fs::create_directories(home_ / "tmp");
    if (std::none_of(extra_env_.begin(), extra_env_.end(), [](const std::string& e) { return e.starts_with("TMPDIR="); })) {
      env_text.push_back("TMPDIR=" + (home_ / "tmp").string());
    }
    for (const auto& e : extra_env_) {
      if (std::find(dropped_env_.begin(), dropped_env_.end(), e) == dropped_env_.end()) env_text.push_back(e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out = (home_ / "console.txt").string();
    // Started again after it ended: a new process over the same home.
    exit_status_.reset();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // True once the program answers on its port. The port was free when
  // drawn, but another test's program may have bound it since: that one
  // answers like ours, so only an answer from a socket our child holds
  // counts, and a child that found the port taken is started again on
  // another (when the test left the port to us).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int restarts = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) {
        if (!default_args_ || restarts == 5 || console().find("already in use") == std::string::npos) return false;
        ++restarts;
        port_ = free_port();
        start();
        continue;
      }
      httplib::Client cli("127.0.0.1", port_);
      cli.set_connection_timeout(0, 200000);
      if (auto res = cli.Get("/check-loop", {{"Host", "localhost:" + std::to_string(port_)}});
          res && res->status == 200 && res->body.find("\"loop_type\"") != std::string::npos &&
          listens_on(pid_, port_)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Whether process `pid` holds the socket listening on loopback `port`.
  static bool listens_on(pid_t pid, int port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the column titles
      while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
      }
    }
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
    return false;
  }

  bool exited() {
    if (exit_status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  // The exit status, or nothing when the program still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_status_;
  }

  void signal(int signum) { ::kill(pid_, signum); }

  [[nodiscard]] std::string console() const {
    std::ifstream in(home_ / "console.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A client that sends our own Host header, as a browser on the page would.
  // Every answer it receives is held to the statuses its operation declares
  // in the program's own description, read when the client is made if the
  // program answers by then: an answer that ends with the program (a
  // stream cut off by a stop) is still checked.
  [[nodiscard]] httplib::Client client() const {
    (void)description(false);
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(10, 0);
    cli.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (const auto statuses = declared_statuses()) statuses->expect_declared(req.method, req.path, res.status, res.body);
    });
    return cli;
  }
  [[nodiscard]] httplib::Headers own_host() const { return {{"Host", "localhost:" + std::to_string(port_)}}; }

  // The statuses the running program's description declares, read from
  // it once. When the program serves no description (another program on
  // the port, none at all, or one that is not a description) the running
  // test fails: an answer nothing can be held to would go unchecked.
  [[nodiscard]] std::shared_ptr<const vx::test::described::DeclaredStatuses> declared_statuses() const {
    return description(true);
  }

 private:
  // The description, read once; nothing when the program serves none, which
  // fails the running test when `report`.
  std::shared_ptr<const vx::test::described::DeclaredStatuses> description(bool report) const {
    std::lock_guard<std::mutex> lock(declared_mutex_);
    if (!declared_) {
      httplib::Client cli("127.0.0.1", port_);
      cli.set_read_timeout(30, 0);
      const auto res = cli.Get("/openapi.json", own_host());
      const std::string unchecked = "the program's answers cannot be checked against its description: ";
      const auto document =
          res ? nlohmann::ordered_json::parse(res->body, nullptr, false) : nlohmann::ordered_json();
      const bool described = res && res->status == 200 && document.is_object() && document.contains("paths");
      if (!described && !report) return nullptr;
      if (!res) {
        ADD_FAILURE() << unchecked << "GET /openapi.json on port " << port_ << " got no answer ("
                      << httplib::to_string(res.error()) << ")";
        return nullptr;
      }
      if (res->status != 200) {
        ADD_FAILURE() << unchecked << "GET /openapi.json on port " << port_ << " answered " << res->status << ": "
                      << res->body.substr(0, 500);
        return nullptr;
      }
      if (!described) {
        ADD_FAILURE() << unchecked << "GET /openapi.json on port " << port_ << " answered no description: "
                      << res->body.substr(0, 500);
        return nullptr;
      }
      declared_ = std::make_shared<const vx::test::described::DeclaredStatuses>(document);
    }
    return declared_;
  }

  fs::path home_;
  int port_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  bool default_args_ = true;
  std::optional<fs::path> executable_;
  std::vector<std::string> extra_env_;
  std::vector<std::string> dropped_env_;
  mutable std::mutex declared_mutex_;
  mutable std::shared_ptr<const vx::test::described::DeclaredStatuses> declared_;
};

}  // namespace vx::testing
