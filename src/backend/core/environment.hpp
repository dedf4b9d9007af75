#pragma once
// The process environment, changed and read through one lock.
//
// setenv/unsetenv are not safe against a getenv running on another thread
// (the variable table may be moved under it), and the server changes
// variables from its request threads. Every change goes through
// set_environment; code that may run while requests are served reads
// through get_environment.
//
// A hook (the Python host installs one when its interpreter starts) sees
// every change under the same lock, so the interpreter's os.environ, which
// is a copy taken at its start, follows the process's variables.
#include <optional>
#include <string>

namespace vx {

// Sets `name` to `value`, or removes it when `value` is empty (nullopt).
void set_environment(const std::string& name, const std::optional<std::string>& value);

// The value of `name`, or nullopt when it is not set. Do not call it while
// holding the GIL (the hook takes the GIL under the lock).
[[nodiscard]] std::optional<std::string> get_environment(const std::string& name);

using EnvironmentHook = void (*)(const std::string& name, const std::optional<std::string>& value);

// Runs `start` under the environment lock, then installs `hook`, so no
// change can fall between a copy of the environment taken by `start` and
// the first call of the hook.
void install_environment_hook(EnvironmentHook hook, void (*start)(void* context), void* context);

}  // namespace vx
