#include "backend/logging/console_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/logging/secret_masking.hpp"

namespace vx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The relay's descriptors, as its process has them.
constexpr int kRelayOut = 3;
constexpr int kRelayErr = 4;
constexpr int kRelayControl = 5;

// What the process tells the relay over the socket: a running script's
// credentials (replacing those it had), that it has ended, and a request to
// pass everything on (answered with the request's number).
constexpr char kAdd = 'A';
constexpr char kRetire = 'R';
constexpr char kFlush = 'F';

// An unfinished line is held until a newline ends it (it may hold the start
// of a secret its next write ends), at most this long, and at most this
// many bytes: then it is passed on, a secret across the cut masked whole.
constexpr auto kUnfinishedWait = 100ms;
constexpr std::size_t kHeldBound = 65536;

// A descriptor moved above the ones the relay's process is given, so that
// putting them in place never overwrites another.
int high_fd(int fd) {
  if (fd < 0 || fd >= 10) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void wipe(std::string& s) noexcept {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}
void wipe(std::vector<std::string>& v) noexcept {
  for (auto& s : v) wipe(s);
  v.clear();
}

// --- the process's side ---------------------------------------------------------------------

struct Registered {
  std::uint64_t id;
  std::function<std::vector<std::string>()> live;
  std::vector<std::string> sent;
};

struct ProcessSide {
  std::atomic<bool> running{false};
  int control = -1;
  int original[3] = {0, 1, 2};
  // One message at a time on the socket.
  std::mutex send_mutex;
  std::mutex registry_mutex;
  std::uint64_t next_id = 1;
  std::vector<Registered> registered;
  std::mutex flush_mutex;
  std::uint64_t flush_number = 0;
  std::string answers;  // the relay's answers read so far
};

// Never destroyed: threads may still write while the process exits.
ProcessSide& side() {
  static auto* s = new ProcessSide;
  return *s;
}

// Takes `mutex` within two seconds, polling: ThreadSanitizer does not
// follow a timed lock (it takes the unlock that follows for one of a mutex
// never locked), and a caller must not wait on a relay that has stopped
// reading.
bool lock_within_two_seconds(std::unique_lock<std::mutex>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sends `message` whole; false when the relay is gone (no SIGPIPE).
bool send_message(const std::string& message) {
  ProcessSide& s = side();
  std::unique_lock lock(s.send_mutex, std::defer_lock);
  if (!lock_within_two_seconds(lock)) return false;
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(s.control, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void send_secrets(std::uint64_t id, const std::vector<std::string>& secrets) {
  std::string message(1, kAdd);
  put_u64(message, id);
  put_u32(message, static_cast<std::uint32_t>(secrets.size()));
  for (const auto& secret : secrets) {
    put_u32(message, static_cast<std::uint32_t>(secret.size()));
    message += secret;
  }
  (void)send_message(message);
  wipe(message);
}

void send_retire(std::uint64_t id) {
  std::string message(1, kRetire);
  put_u64(message, id);
  (void)send_message(message);
}

void flush_at_exit() { flush_console_relay(); }

// --- the relay's side -------------------------------------------------------------------------

// Writes all of `data` to the console; a console that refuses it (closed,
// full) loses it, as it would have lost the process's own write.
void write_out(int fd, const char* data, std::size_t size) {
  int stalls = 0;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      stalls = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && stalls++ < 10) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
      continue;
    }
    return;
  }
}
void write_out(int fd, const std::string& text) { write_out(fd, text.data(), text.size()); }

// What a held line keeps back of its end when it is passed on in parts:
// enough that any form of a secret starting before the cut is seen whole.
std::size_t held_tail(const std::vector<std::string>& secrets) {
  std::size_t longest = 0;
  for (const auto& s : secrets) longest = std::max(longest, s.size());
  return std::max<std::size_t>(32768, 32 * longest);
}

struct Stream {
  Stream(int from, int to) : in(from), out(to) {}
  int in;
  int out;
  bool open = true;
  std::string held;  // the unfinished line, while there are secrets to mask
  Clock::time_point held_since{};
  std::uint64_t consumed = 0;  // bytes read from the pipe
  std::uint64_t passed = 0;    // of those, bytes passed on (masked)
};

// A script that has ended: its credentials stay until everything that was
// in the pipes when the relay learnt of its end has been passed on.
struct Retiring {
  std::uint64_t id;
  std::uint64_t until[2];
};

class Relay {
 public:
  int run() {
    for (auto& s : streams_) (void)::fcntl(s.in, F_SETFL, ::fcntl(s.in, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(kRelayControl, F_SETFL, ::fcntl(kRelayControl, F_GETFL) | O_NONBLOCK);
    while (true) {
      pollfd fds[3];
      nfds_t n = 0;
      int which[3] = {-1, -1, -1};
      fds[n++] = {kRelayControl, POLLIN, 0};
      for (int i = 0; i < 2; ++i) {
        if (!streams_[i].open) continue;
        which[n] = i;
        fds[n++] = {streams_[i].in, POLLIN, 0};
      }
      const int ready = ::poll(fds, n, poll_timeout());
      if (ready < 0 && errno != EINTR) throw std::runtime_error("poll");
      if (ready > 0 && fds[0].revents != 0) read_control();
      for (nfds_t i = 1; i < n; ++i) {
        if (fds[i].revents != 0) read_stream(streams_[which[i]]);
      }
      pass_on_expired();
      answer_flushes();
      retire_passed();
      if (parent_gone_) {
        // Everything the process wrote before it ended is in the pipes.
        for (auto& s : streams_) drain(s);
        for (auto& s : streams_) pass_on_held(s);
        return 0;
      }
    }
  }

 private:
  int poll_timeout() const {
    std::optional<Clock::time_point> first;
    for (const auto& s : streams_) {
      if (!s.held.empty() && (!first || s.held_since < *first)) first = s.held_since;
    }
    if (!first) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*first + kUnfinishedWait - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
  }

  // Every message the process has sent so far; called before each read of
  // output, so that a script's credentials, sent before it runs, are known
  // when what it writes is read.
  void read_control() {
    if (parent_gone_) return;
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(kRelayControl, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        parent_gone_ = true;
        break;
      }
      control_.append(buf, static_cast<std::size_t>(n));
    }
    ::explicit_bzero(buf, sizeof buf);
    parse_control();
  }

  void parse_control() {
    std::size_t at = 0;
    while (at < control_.size()) {
      const char kind = control_[at];
      const std::size_t left = control_.size() - at;
      if (kind == kRetire || kind == kFlush) {
        if (left < 9) break;
        const std::uint64_t number = get_u64(control_.data() + at + 1);
        if (kind == kRetire) {
          retire(number);
        } else {
          flushes_.push_back(number);
        }
        at += 9;
        continue;
      }
      if (kind != kAdd) {
        // Not a message of ours: nothing after it can be trusted.
        control_.clear();
        return;
      }
      if (left < 13) break;
      const std::uint64_t id = get_u64(control_.data() + at + 1);
      const std::uint32_t count = get_u32(control_.data() + at + 9);
      std::size_t pos = at + 13;
      std::vector<std::string> secrets;
      bool whole = true;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (control_.size() - pos < 4) {
          whole = false;
          break;
        }
        const std::uint32_t size = get_u32(control_.data() + pos);
        pos += 4;
        if (control_.size() - pos < size) {
          whole = false;
          break;
        }
        secrets.emplace_back(control_.data() + pos, size);
        pos += size;
      }
      if (!whole) {
        wipe(secrets);
        break;
      }
      auto& held = secrets_[id];
      wipe(held);
      held = std::move(secrets);
      changed_ = true;
      at = pos;
    }
    ::explicit_bzero(control_.data(), at);
    control_.erase(0, at);
  }

  void retire(std::uint64_t id) {
    Retiring r{id, {0, 0}};
    for (int i = 0; i < 2; ++i) {
      int waiting = 0;
      if (streams_[i].open && ::ioctl(streams_[i].in, FIONREAD, &waiting) != 0) waiting = 0;
      r.until[i] = streams_[i].consumed + static_cast<std::uint64_t>(std::max(0, waiting));
    }
    retiring_.push_back(r);
  }

  void retire_passed() {
    std::erase_if(retiring_, [&](const Retiring& r) {
      if (streams_[0].passed < r.until[0] || streams_[1].passed < r.until[1]) return false;
      if (auto it = secrets_.find(r.id); it != secrets_.end()) {
        wipe(it->second);
        secrets_.erase(it);
        changed_ = true;
      }
      return true;
    });
  }

  const std::vector<std::string>& secrets() {
    if (changed_) {
      wipe(all_);
      for (const auto& [id, list] : secrets_) {
        for (const auto& s : list) {
          if (std::find(all_.begin(), all_.end(), s) == all_.end()) all_.push_back(s);
        }
      }
      changed_ = false;
    }
    return all_;
  }

  std::string masked(std::string text) {
    const auto& known = secrets();
    if (known.empty()) return text;
    return mask_secrets(std::move(text), known, CONSOLE_MASK);
  }

  // One read of the stream, what it completes passed on; false when there
  // was nothing to read.
  bool read_stream(Stream& s) {
    read_control();
    char buf[65536];
    ssize_t n;
    do {
      n = ::read(s.in, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      s.open = false;
      pass_on_held(s);
      return false;
    }
    take(s, buf, static_cast<std::size_t>(n));
    return true;
  }

  // Reads what the stream holds now (not what a writer goes on adding
  // meanwhile).
  void drain(Stream& s) {
    int waiting = 0;
    if (!s.open || ::ioctl(s.in, FIONREAD, &waiting) != 0) return;
    const std::uint64_t until = s.consumed + static_cast<std::uint64_t>(std::max(0, waiting));
    while (s.open && s.consumed < until && read_stream(s)) {
    }
  }

  void take(Stream& s, const char* data, std::size_t size) {
    s.consumed += size;
    if (s.held.empty() && secrets().empty()) {
      // Nothing to mask: passed on as it comes, an unfinished line too.
      write_out(s.out, data, size);
      s.passed += size;
      return;
    }
    if (s.held.empty()) s.held_since = Clock::now();
    s.held.append(data, size);
    pass_on_lines(s);
  }

  // The held text's finished lines, and past the bound all but its tail.
  void pass_on_lines(Stream& s) {
    const auto end = s.held.rfind('\n');
    if (end != std::string::npos) {
      const std::size_t lines = end + 1;
      write_out(s.out, masked(s.held.substr(0, lines)));
      s.passed += lines;
      s.held.erase(0, lines);
      s.held_since = Clock::now();
    }
    const auto& known = secrets();
    if (!s.held.empty() && known.empty()) {
      pass_on_held(s);
      return;
    }
    if (s.held.size() >= kHeldBound) {
      const std::size_t tail = held_tail(known);
      const std::size_t keep = s.held.size() > tail ? s.held.size() - tail : 0;
      auto [head, used] = mask_secrets_prefix(s.held, keep, known, CONSOLE_MASK);
      write_out(s.out, head);
      s.passed += used;
      s.held.erase(0, used);
    }
  }

  void pass_on_held(Stream& s) {
    if (s.held.empty()) return;
    const std::size_t size = s.held.size();
    write_out(s.out, masked(std::move(s.held)));
    s.held.clear();
    s.passed += size;
  }

  // An unfinished line waits no longer than kUnfinishedWait, but while a
  // script's secrets are known its tail, which may begin a secret still
  // being written (a piece at a time, or after a pause), waits for the
  // rest: only what can hold no part of a secret is passed on.
  void pass_on_expired() {
    const auto now = Clock::now();
    const auto& known = secrets();
    for (auto& s : streams_) {
      if (s.held.empty() || now - s.held_since < kUnfinishedWait) continue;
      if (known.empty()) {
        pass_on_held(s);
        continue;
      }
      const std::size_t tail = held_tail(known);
      const std::size_t keep = s.held.size() > tail ? s.held.size() - tail : 0;
      s.held_since = now;
      if (keep == 0) continue;
      auto [head, used] = mask_secrets_prefix(s.held, keep, known, CONSOLE_MASK);
      write_out(s.out, head);
      s.passed += used;
      s.held.erase(0, used);
    }
  }

  void answer_flushes() {
    if (flushes_.empty()) return;
    for (auto& s : streams_) drain(s);
    for (auto& s : streams_) pass_on_held(s);
    std::string answer;
    for (const std::uint64_t number : flushes_) put_u64(answer, number);
    flushes_.clear();
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t n = ::send(kRelayControl, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{kRelayControl, POLLOUT, 0};
        if (::poll(&p, 1, 1000) > 0) continue;
      }
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  Stream streams_[2] = {{kRelayOut, 1}, {kRelayErr, 2}};
  std::map<std::uint64_t, std::vector<std::string>> secrets_;
  std::vector<std::string> all_;
  bool changed_ = false;
  std::vector<Retiring> retiring_;
  std::vector<std::uint64_t> flushes_;
  std::string control_;
  bool parent_gone_ = false;
};

}  // namespace

void start_console_relay(std::string_view program) {
  ProcessSide& s = side();
  if (s.running.load()) return;
  // A closed console loses what is written to it; it is left so.
  if (::fcntl(1, F_GETFD) < 0 || ::fcntl(2, F_GETFD) < 0) return;
  int original_out = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  int original_err = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int control[2] = {-1, -1};
  int failure = 0;
  if (original_out < 0 || original_err < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    failure = errno;
  }
  for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &control[0], &control[1]}) {
    *fd = high_fd(*fd);
    if (*fd < 0 && failure == 0) failure = errno != 0 ? errno : EMFILE;
  }
  pid_t pid = -1;
  if (failure == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[0], kRelayOut);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[0], kRelayErr);
    posix_spawn_file_actions_adddup2(&actions, control[1], kRelayControl);
    // Nothing else of the process (its port, its data folder's lock, open
    // files) is held by the relay.
    posix_spawn_file_actions_addclosefrom_np(&actions, kRelayControl + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::string name(program.empty() ? std::string_view("VexilonNative") : program);
    std::string role(CONSOLE_RELAY_SWITCH);
    char* argv[] = {name.data(), role.data(), nullptr};
    // No environment: the relay needs none, and so holds none of its
    // credentials.
    char* envp[] = {nullptr};
    failure = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);
  close_fd(control[1]);
  if (failure != 0) {
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(control[0]);
    close_fd(original_out);
    close_fd(original_err);
    const std::string warning = std::string("WARNING: the console is not masked: its relay could not start: ") +
                                std::strerror(failure) + "\n";
    write_out(2, warning);
    return;
  }
  // More room than a pipe's default, so that a burst of output does not
  // hold up the writer while the relay masks it.
  (void)::fcntl(out_pipe[1], F_SETPIPE_SZ, 1 << 20);
  (void)::fcntl(err_pipe[1], F_SETPIPE_SZ, 1 << 20);
  std::fflush(stdout);
  std::fflush(stderr);
  (void)::dup2(out_pipe[1], 1);
  (void)::dup2(err_pipe[1], 2);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  s.original[1] = original_out;
  s.original[2] = original_err;
  s.control = control[0];
  s.running.store(true);
  // A terminal's standard output is line-buffered, and stays so behind
  // the pipe.
  if (::isatty(original_out) == 1) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::atexit(flush_at_exit);
}

int run_console_relay() {
  // The relay ends with the process it serves, never before it: the stop
  // signals a terminal sends the whole group are the process's to take.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTTOU}) ::signal(sig, SIG_IGN);
  // Nor does it keep the process's folder in use.
  (void)!::chdir("/");
  try {
    Relay relay;
    return relay.run();
  } catch (...) {
  }
  // A relay that fails passes the rest on unmasked rather than losing it
  // or holding up the process.
  pollfd fds[2] = {{kRelayOut, POLLIN, 0}, {kRelayErr, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        write_out(i + 1, buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return 1;
}

int console_descriptor(int fd) noexcept {
  const ProcessSide& s = side();
  if ((fd == 1 || fd == 2) && s.running.load()) return s.original[fd];
  return fd;
}

bool console_is_terminal(int fd) noexcept { return ::isatty(console_descriptor(fd)) == 1; }

void flush_console_relay() noexcept {
  ProcessSide& s = side();
  if (!s.running.load()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  try {
    std::unique_lock lock(s.flush_mutex, std::defer_lock);
    if (!lock_within_two_seconds(lock)) return;
    const std::uint64_t number = ++s.flush_number;
    std::string message(1, kFlush);
    put_u64(message, number);
    if (!send_message(message)) return;
    const auto deadline = Clock::now() + 2s;
    while (true) {
      while (s.answers.size() >= 8) {
        const std::uint64_t answered = get_u64(s.answers.data());
        s.answers.erase(0, 8);
        if (answered >= number) return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{s.control, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      char buf[64];
      const ssize_t n = ::recv(s.control, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      s.answers.append(buf, static_cast<std::size_t>(n));
    }
  } catch (...) {
  }
}

ConsoleSecrets::ConsoleSecrets(std::function<std::vector<std::string>()> live) {
  ProcessSide& s = side();
  if (!s.running.load() || !live) return;
  std::lock_guard lock(s.registry_mutex);
  std::vector<std::string> secrets = live();
  id_ = s.next_id++;
  send_secrets(id_, secrets);
  s.registered.push_back({id_, std::move(live), std::move(secrets)});
}

ConsoleSecrets::~ConsoleSecrets() {
  if (id_ == 0) return;
  ProcessSide& s = side();
  std::lock_guard lock(s.registry_mutex);
  std::erase_if(s.registered, [&](Registered& r) {
    if (r.id != id_) return false;
    wipe(r.sent);
    return true;
  });
  send_retire(id_);
}

void refresh_console_secrets() noexcept {
  ProcessSide& s = side();
  if (!s.running.load()) return;
  try {
    std::lock_guard lock(s.registry_mutex);
    for (auto& r : s.registered) {
      std::vector<std::string> now = r.live();
      if (now == r.sent) {
        wipe(now);
        continue;
      }
      send_secrets(r.id, now);
      wipe(r.sent);
      r.sent = std::move(now);
    }
  } catch (...) {
    // The credentials as last sent stay masked.
  }
}

}  // namespace vx
