#include "backend/core/secret_variables.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"

namespace vx {
namespace {

// The message's first line, then each value as NAME, NUL, value, NUL (no
// environment text holds a NUL).
constexpr std::string_view kMessageHead = "vx-secret-variables 1\n";
// Three values, each at most what the kernel lets one variable be (128 KiB).
constexpr std::size_t kMessageLimit = 1 << 20;

struct Held {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

Held& held() {
  // Never destroyed: threads may still ask while the process exits.
  static Held* h = new Held;
  return *h;
}

bool is_secret(std::string_view name) {
  return std::find(SECRET_VARIABLES.begin(), SECRET_VARIABLES.end(), name) != SECRET_VARIABLES.end();
}

void wipe(std::string& text) {
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// The pairs of a message, or none when it is not one.
std::optional<std::map<std::string, std::string, std::less<>>> parse_message(std::string_view text) {
  if (!text.starts_with(kMessageHead)) return std::nullopt;
  text.remove_prefix(kMessageHead.size());
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const auto name_end = text.find('\0');
    if (name_end == std::string_view::npos) return std::nullopt;
    const auto value_end = text.find('\0', name_end + 1);
    if (value_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(0, name_end);
    if (!is_secret(name)) return std::nullopt;
    values.insert_or_assign(std::string(name), std::string(text.substr(name_end + 1, value_end - name_end - 1)));
    text.remove_prefix(value_end + 1);
  }
  return values;
}

}  // namespace

void withhold_secret_variables(char** envp) {
  if (envp == nullptr) return;
  // The texts are found first: the table is envp itself until something
  // grows it, and unsetenv moves its entries.
  std::vector<char*> texts;
  {
    std::lock_guard lock(held().mutex);
    for (char** e = envp; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || !is_secret(entry.substr(0, eq))) continue;
      // A name given twice reads as its first, as getenv reads it.
      held().values.try_emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
      texts.push_back(*e);
    }
  }
  for (std::string_view name : SECRET_VARIABLES) set_environment(std::string(name), std::nullopt);
  for (char* text : texts) ::explicit_bzero(text, std::strlen(text));
}

std::optional<std::string> secret_variable(std::string_view name) {
  {
    std::lock_guard lock(held().mutex);
    if (auto it = held().values.find(name); it != held().values.end()) return it->second;
  }
  return get_environment(std::string(name));
}

std::string secret_variables_message() {
  std::lock_guard lock(held().mutex);
  if (held().values.empty()) return {};
  std::string out(kMessageHead);
  for (const auto& [name, value] : held().values) {
    out += name;
    out += '\0';
    out += value;
    out += '\0';
  }
  return out;
}

bool receive_secret_variables(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  // The writer filled the pipe and closed it before this process started:
  // whatever is not there now never comes, so the read never waits, and
  // only the pipe's end tells that the message is whole.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  bool at_end = false;
  int read_errno = 0;
  while (text.size() <= kMessageLimit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      at_end = true;
      break;
    } else if (errno != EINTR) {
      read_errno = errno;
      break;
    }
  }
  ::explicit_bzero(buffer, sizeof buffer);
  ::close(fd);
  auto values = at_end ? parse_message(text) : std::nullopt;
  wipe(text);
  if (!values) {
    if (read_errno != 0) {
      throw OSError(std::string("Could not read the credentials the server handed to this worker: ") +
                    std::strerror(read_errno));
    }
    throw OSError(at_end ? "The credentials the server handed to this worker are not in the form it writes"
                         : "The credentials the server handed to this worker exceed " +
                               std::to_string(kMessageLimit) + " bytes");
  }
  std::lock_guard lock(held().mutex);
  for (auto& [name, value] : *values) {
    held().values.insert_or_assign(name, value);
    wipe(value);
  }
  return true;
}

}  // namespace vx
