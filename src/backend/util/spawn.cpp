#include "backend/util/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/console_relay.hpp"

extern char** environ;

namespace vx {

int spawn_detached(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (console_descriptor(1) != 1) {
    // The console itself, not the pipe to our relay: a program that runs on
    // after us (a file manager) must not find its output gone with us.
    posix_spawn_file_actions_adddup2(&actions, console_descriptor(1), 1);
    posix_spawn_file_actions_adddup2(&actions, console_descriptor(2), 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return rc;
}

}  // namespace vx

// ---------------------------------------------------------------------------
// Children run to their end with their output captured.

namespace vx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollSlice = std::chrono::milliseconds(100);
// After a kill, how long the pipes may still be read: a process the child
// moved into another session can hold them open for as long as it likes.
constexpr auto kDrainAfterKill = std::chrono::seconds(1);

// What the child reports on its status pipe when it cannot exec.
enum class ChildStep : int { Exec = 0, Chdir = 1, Setup = 2 };
struct ChildFailure {
  int step = 0;
  int error = 0;
};

[[noreturn]] void throw_errno(const std::string& what) {
  const int err = errno;
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + what);
}

// Descriptors of ours sit above 2 and close on exec, so the child's dup2
// onto 1 and 2 never hits one of them (even when our own 0-2 are closed) and
// no other child started meanwhile inherits them.
int high_fd(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read;
  Fd write;
};

void open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
  p.read.fd = high_fd(fds[0]);
  p.write.fd = high_fd(fds[1]);
  if (p.read.fd < 0 || p.write.fd < 0) throw_errno("pipe");
}

// Everything the child needs, built before the fork: between fork and exec
// only async-signal-safe system calls run.
struct ChildPlan {
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: ours
  int out_fd;
  int err_fd;
  int status_fd;
  pid_t parent;
  int max_fd;
};

[[noreturn]] void child_fail(int status_fd, ChildStep step) {
  ChildFailure failure{static_cast<int>(step), errno};
  (void)!::write(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  int status_fd = plan.status_fd;
  // The child starts with the dispositions a fresh program expects: no
  // handler of ours (it would run on borrowed memory, see start_child).
  reset_signals_for_exec();
  if (::setpgid(0, 0) != 0) child_fail(status_fd, ChildStep::Setup);
  // Dies with the thread that waits for it; the parent may have gone before
  // the request took effect.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(status_fd, ChildStep::Chdir);
  if (::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0) child_fail(status_fd, ChildStep::Setup);
  if (status_fd != 3) {
    if (::dup3(status_fd, 3, O_CLOEXEC) < 0) child_fail(status_fd, ChildStep::Setup);
    status_fd = 3;
  }
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < plan.max_fd; ++fd) ::close(fd);
  }
  ::execve(plan.argv[0], plan.argv, plan.envp);
  child_fail(status_fd, ChildStep::Exec);
}

// vfork: the child borrows our memory until its exec, so starting it costs
// the same however large we are, and our pages are not made copy-on-write
// behind its back. The child runs system calls only, and every signal stays
// blocked until it has put its dispositions back to the defaults, so no
// handler of ours ever runs on the borrowed stack. The sanitizers cannot
// follow a vfork child; their builds fork.
pid_t start_child(const ChildPlan& plan) {
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const pid_t pid = ::fork();
#else
  const pid_t pid = ::vfork();
#endif
  if (pid == 0) run_child(plan);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return pid;
}

std::vector<char*> c_strings(std::vector<std::string>& owned) {
  std::vector<char*> out;
  out.reserve(owned.size() + 1);
  for (auto& s : owned) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

// One output stream of the child while it is read.
struct Reader {
  Fd fd;
  CapturedStream* stream;
  std::size_t limit;

  [[nodiscard]] bool open() const { return fd.fd >= 0; }

  // One read; at the end of the stream the descriptor is closed.
  void read_some() {
    char buf[1 << 16];
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      fd.reset();
      return;
    }
    if (n == 0) {
      fd.reset();
      return;
    }
    const auto got = static_cast<std::size_t>(n);
    stream->total_bytes += got;
    if (stream->data.size() < limit) stream->data.append(buf, std::min(got, limit - stream->data.size()));
  }
};

// Waits up to `slice` for output (and the child's exit, through `pidfd`),
// reading what is there. Returns whether the pidfd reported the exit.
bool poll_once(Reader* readers, int pidfd, std::chrono::milliseconds slice) {
  pollfd fds[3];
  Reader* owners[3] = {nullptr, nullptr, nullptr};
  nfds_t n = 0;
  for (int i = 0; i < 2; ++i) {
    if (!readers[i].open()) continue;
    fds[n] = {readers[i].fd.fd, POLLIN, 0};
    owners[n++] = &readers[i];
  }
  const nfds_t pid_index = n;
  if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
  const int ready = ::poll(fds, n, static_cast<int>(std::max<std::int64_t>(0, slice.count())));
  if (ready <= 0) return false;
  bool exited = false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (i == pid_index && pidfd >= 0) {
      exited = true;
    } else {
      owners[i]->read_some();
    }
  }
  return exited;
}

// Whether the child has ended, without reaping it: the zombie keeps its
// process group's number from being reused while we may still signal it.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::string failure_message(const ChildFailure& failure, const CaptureOptions& options) {
  std::string message = "[Errno " + std::to_string(failure.error) + "] " + std::strerror(failure.error);
  if (failure.step == static_cast<int>(ChildStep::Exec)) return message + ": " + py_repr_string(options.argv.front());
  if (failure.step == static_cast<int>(ChildStep::Chdir)) {
    return message + ": " + py_repr_string(options.working_directory.string());
  }
  return message;
}

}  // namespace

CapturedProcess run_captured(const CaptureOptions& options) {
  if (options.argv.empty()) throw ValueError("run_captured() needs a program to run");
  std::vector<std::string> argv_owned = options.argv;
  std::vector<std::string> env_owned = options.environment;
  const std::vector<char*> argv = c_strings(argv_owned);
  const std::vector<char*> envp = c_strings(env_owned);
  const std::string cwd = options.working_directory.string();

  Pipe out, err, status;
  open_pipe(out);
  open_pipe(err);
  open_pipe(status);
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const ChildPlan plan{argv.data(),  envp.data(),   cwd.empty() ? nullptr : cwd.c_str(),
                       out.write.fd, err.write.fd,  status.write.fd,
                       ::getpid(),   open_max > 0 ? static_cast<int>(std::min(open_max, 1L << 20)) : 1024};

  const pid_t pid = start_child(plan);
  if (pid < 0) throw_errno("fork");
  // Both sides set the group, so it exists whichever runs first.
  (void)::setpgid(pid, pid);
  out.write.reset();
  err.write.reset();
  status.write.reset();

  ChildFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(status.read.fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    (void)reap(pid);
    throw OSError(failure_message(failure, options));
  }
  status.read.reset();

  CapturedProcess result;
  Reader readers[2] = {{Fd(std::exchange(out.read.fd, -1)), &result.out, options.capture_limit},
                       {Fd(std::exchange(err.read.fd, -1)), &result.err, options.capture_limit}};
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  auto kill_and_reap = [&] {
    (void)::killpg(pid, SIGKILL);
    const int code = reap(pid);
    const auto drain_until = Clock::now() + kDrainAfterKill;
    while (readers[0].open() || readers[1].open()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - Clock::now());
      if (left.count() <= 0) break;
      (void)poll_once(readers, -1, std::min<std::chrono::milliseconds>(left, kPollSlice));
    }
    return code;
  };

  const auto deadline = Clock::now() + options.timeout;
  bool exited = false;
  try {
    for (;;) {
      const bool streams_done = !readers[0].open() && !readers[1].open();
      if (streams_done && !exited && pidfd.fd < 0) exited = has_exited(pid);
      if (streams_done && exited) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.returncode = kill_and_reap();
        result.timed_out = true;
        return result;
      }
      if (options.stop_check) options.stop_check();
      // Without a pidfd the exit is noticed by looking again shortly.
      const auto slice = streams_done && pidfd.fd < 0 ? std::chrono::milliseconds(5) : kPollSlice;
      if (poll_once(readers, pidfd.fd, std::min(left, slice))) {
        exited = true;
        pidfd.reset();
      }
    }
  } catch (...) {
    (void)kill_and_reap();
    throw;
  }
  result.returncode = reap(pid);
  return result;
}

void reset_signals_for_exec() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (handled || sig == SIGPIPE || sig == SIGXFSZ) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace vx
