/*
 * Changes and reads the process's variables under one recursive mutex, which also guards the hook
 * pointer. set_environment() alters the variable first and calls the hook second, still locked, so
 * hook calls come in the order of the changes.
 */
#include "backend/core/environment.hpp"

#include <cstdlib>
#include <mutex>

namespace vx {
namespace {

// Recursive: the hook's start (the interpreter's) may itself read variables
// through get_environment.
std::recursive_mutex& environment_mutex() {
  static std::recursive_mutex m;
  return m;
}

EnvironmentHook g_hook = nullptr;  // under environment_mutex()

}  // namespace

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  std::lock_guard lock(environment_mutex());
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  if (g_hook != nullptr) g_hook(name, value);
}

std::optional<std::string> get_environment(const std::string& name) {
  std::lock_guard lock(environment_mutex());
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is held, since a later setenv or unsetenv may free the text v points to.
  return std::string(v);
}

void install_environment_hook(EnvironmentHook hook, void (*start)(void* context), void* context) {
  std::lock_guard lock(environment_mutex());
  start(context);
  g_hook = hook;
}

}  // namespace vx
