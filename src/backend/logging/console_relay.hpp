#pragma once
// The console as the program's own processes write it: descriptors 1 and 2
// are pipes to a relay process, which masks each line with the credentials
// of every adaptor script running in the process before it reaches the
// console the process was started with. What a script writes past the
// masked sys.stdout and sys.stderr (os.write(1, ...), open("/dev/stderr"),
// an extension module, a child process inheriting the descriptors) is
// masked there.
//
// The relay is a process of its own, not a thread: whatever was written
// before the process crashes or aborts (a sanitizer's report, a
// std::terminate message, a fatal signal) is in the pipe, and the relay
// reads it to the end and passes it on after the process has gone. It is
// started (fork and exec of this program) before anything else of the
// process, and holds nothing of it but the pipes and the console.
//
//   vx::start_console_relay(argv[0]);          // first thing in main
//   vx::ConsoleSecrets held([&] { return connection.credential_values(); });
//   ... the script runs ...                    // its lines are masked
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// What stands in place of a credential on the console, as in the logs.
inline constexpr std::string_view CONSOLE_MASK = "***REDACTED FOR LOGGING***";

// The program's switch for the relay's own process.
inline constexpr std::string_view CONSOLE_RELAY_SWITCH = "--vx-console-relay";

// Puts a pipe to a new relay process on descriptors 1 and 2, keeping the
// console they had for the relay and for console_descriptor. Once per
// process; a console that is closed, or a relay that cannot start (with a
// warning on the console), leaves the descriptors as they were. Standard
// output stays line-buffered when the console is a terminal.
void start_console_relay(std::string_view program);

// The relay's process: reads the pipes until the process that started it
// has gone. Descriptors 1 and 2 are the console, 3 and 4 the pipes of
// standard output and error, 5 the socket to the process.
[[nodiscard]] int run_console_relay();

// The console descriptor `fd` (1 or 2) had before the relay took it, or
// `fd` itself when no relay runs: for asking whether the console is a
// terminal, and for programs of ours that keep their own (a worker with a
// relay of its own, the browser) and must not depend on this process's.
[[nodiscard]] int console_descriptor(int fd) noexcept;

// Whether the console of `fd` (1 or 2) is a terminal.
[[nodiscard]] bool console_is_terminal(int fd) noexcept;

// Waits (up to two seconds) until the relay has passed on everything
// written so far, an unfinished line too: before the process exits, so
// that whoever waits for it finds its last lines on the console. Called
// at exit by itself; call it before std::_Exit.
void flush_console_relay() noexcept;

// While held, the relay masks `live`'s credentials (asked now, and again
// on refresh_console_secrets) in everything written to descriptors 1 and
// 2; once let go, it forgets them as soon as what was written before has
// been passed on. Without a relay, nothing.
class ConsoleSecrets {
 public:
  explicit ConsoleSecrets(std::function<std::vector<std::string>()> live);
  ~ConsoleSecrets();
  ConsoleSecrets(const ConsoleSecrets&) = delete;
  ConsoleSecrets& operator=(const ConsoleSecrets&) = delete;

 private:
  unsigned long long id_ = 0;
};

// Asks every held ConsoleSecrets again and tells the relay what changed (a
// token a connection fetched while its script runs).
void refresh_console_secrets() noexcept;

}  // namespace vx
