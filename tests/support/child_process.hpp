/*
 * The constructor forks and executes the program, then starts a reader thread that polls the
 * child's output and appends it to buffers guarded by mutex_, waking wait_for_output after each
 * piece. Meanwhile a test may write, signal or inspect the output; wait() then reaps the child,
 * joins the reader and returns what was collected. The reader closes the output descriptors, while
 * close_stdin and wait() close in_. A child that reads to the end of its input needs close_stdin
 * before wait().
 */
#pragma once
// A program run as a child process for tests of a command line: arguments,
// extra environment, standard input written as the test goes, standard
// output and error collected apart, or (with a pseudo-terminal) one
// terminal for all three, as a user at a console has. Signals on demand.
//
//   ChildProcess tool(bin, {"cfg.yaml", "--plan"});
//   ChildResult r = tool.wait();   // r.status, r.out, r.err
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vx::test {

struct ChildResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;  // with a pseudo-terminal: everything the terminal showed
  std::string err;
};

class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {}, bool terminal = false) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      bool replaced = false;
      // The "=" belongs to the prefix, so overriding HOME does not drop a variable such as
      // HOMEPAGE.
      for (const auto& [k, v] : env) replaced |= entry.rfind(k + "=", 0) == 0;
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    // The pointers refer into argv_text and env_text, which must not grow after this. All of it is
    // built before the fork, so the child only has to call execve.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (terminal) {
      int master = -1;
      struct winsize size {};
      size.ws_row = 50;
      size.ws_col = 200;
      pid_ = ::forkpty(&master, nullptr, nullptr, &size);
      if (pid_ < 0) throw std::runtime_error("forkpty failed");
      if (pid_ == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      in_ = master;
      // The duplicate gives each side its own descriptor to close: the reader closes out_, wait()
      // closes in_.
      out_ = ::dup(master);
    } else {
      int in[2], out[2], err[2];
      // dup2 clears the close-on-exec flag on 0, 1 and 2, and the originals vanish at execve.
      // Otherwise the child would hold the write end of its own input and never see it end.
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
      pid_ = ::fork();
      if (pid_ < 0) throw std::runtime_error("fork failed");
      if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      ::close(in[0]);
      ::close(out[1]);
      ::close(err[1]);
      in_ = in[1];
      out_ = out[0];
      err_ = err[0];
    }
    // The thread starts last, when the descriptors it reads are set and every member it uses is
    // constructed.
    reader_ = std::thread([this] { read_all(); });
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  void write(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_stdin() {
    // On a terminal err_ stays -1 and this does nothing, since in_ is the terminal itself.
    if (err_ >= 0 && in_ >= 0) ::close(std::exchange(in_, -1));
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Whether standard output (the terminal) showed `text` within `limit`; a
  // bound against a hung child, not a measure.
  bool wait_for_output(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    // The end of all output also ends the waiting, so the text is searched once more to tell a
    // match from a finished child.
    return changed_.wait_for(lock, limit, [&] { return out_text_.find(text) != std::string::npos || done_; }) &&
           out_text_.find(text) != std::string::npos;
  }
  [[nodiscard]] std::string output() const {
    std::lock_guard lock(mutex_);
    return out_text_;
  }

  ChildResult wait() {
    int status = 0;
    if (!reaped_) {
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      // A child ended by SIGKILL (9) reports 137. The result is stored, so a second wait() returns
      // it again.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Joining comes before locking, because the reader needs mutex_ to finish.
    if (reader_.joinable()) reader_.join();
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    std::lock_guard lock(mutex_);
    return {status_, out_text_, err_text_};
  }

 private:
  void read_all() {
    std::vector<pollfd> fds{{out_, POLLIN, 0}};
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    char buffer[4096];
    std::size_t open = fds.size();
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        // A terminal whose child side has closed gives a read error on Linux instead of 0, so both
        // count as the end. poll skips the entry once its descriptor is -1.
        if (n <= 0) {
          ::close(p.fd);
          p.fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mutex_);
        (p.fd == out_ ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_text_, err_text_;
  bool done_ = false;
};

}  // namespace vx::test
