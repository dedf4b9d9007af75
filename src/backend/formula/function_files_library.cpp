#include "backend/formula/function_files_library.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/formula/safe_builtins.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "settings/settings.hpp"

namespace vx::formula {
namespace {

struct Configuration {
  std::mutex mutex;
  PyRef safe_builtins;
  PyRef vxn_functions;
  PyRef python_functions;
  std::optional<std::filesystem::path> otb_folder;
  std::optional<std::filesystem::path> custom_folder;
  // Raised when the folders change, so the library is loaded again from
  // the new ones (one process running tests over different folders).
  std::atomic<std::uint64_t> folders_generation{0};
};

Configuration& configuration() {
  static Configuration* c = new Configuration();  // never destroyed: held past exit by other threads
  return *c;
}

// Without an explicit configuration the library runs over the formula
// built-in tables.
void configure_by_default() {
  {
    Configuration& c = configuration();
    std::lock_guard lock(c.mutex);
    if (c.safe_builtins) return;
  }
  const BuiltinTables& tables = builtin_tables();
  configure_function_library(tables.safe_builtins, tables.vxn_functions, tables.python_functions);
}

PyRef configured_builtins() {
  configure_by_default();
  Configuration& c = configuration();
  std::lock_guard lock(c.mutex);
  return c.safe_builtins;
}

}  // namespace

void configure_function_library(PyRef safe_builtins, PyRef vxn_functions, PyRef python_functions) {
  Configuration& c = configuration();
  std::lock_guard lock(c.mutex);
  if (c.safe_builtins) return;
  c.safe_builtins = std::move(safe_builtins);
  c.vxn_functions = std::move(vxn_functions);
  c.python_functions = std::move(python_functions);
}

void configure_function_folders(std::filesystem::path otb, std::filesystem::path custom) {
  Configuration& c = configuration();
  std::lock_guard lock(c.mutex);
  if (c.otb_folder == otb && c.custom_folder == custom) return;
  c.otb_folder = std::move(otb);
  c.custom_folder = std::move(custom);
  c.folders_generation.fetch_add(1, std::memory_order_release);
}

TypeResolver& resolver() {
  // Built with the GIL held by the caller; a function-local static would
  // wait on its guard while holding the GIL, so build under the GIL with a
  // plain pointer instead (the GIL serialises the first use).
  static TypeResolver* instance = nullptr;
  if (instance == nullptr) {
    // Imports inside the constructor may let another thread in; the first
    // finished resolver wins.
    auto* built = new TypeResolver(configured_builtins(), default_builtins_stub());
    if (instance == nullptr) {
      instance = built;
    } else {
      delete built;
    }
  }
  return *instance;
}

const FunctionLibrary& function_library() {
  struct Loaded {
    FunctionLibrary* library;
    std::uint64_t generation;
  };
  static std::mutex loading;
  static std::atomic<Loaded*> loaded{nullptr};
  Configuration& c = configuration();
  const auto current = [&] { return c.folders_generation.load(std::memory_order_acquire); };
  if (Loaded* ready = loaded.load(std::memory_order_acquire); ready && ready->generation == current()) {
    return *ready->library;
  }
  // Never wait for another thread's loading while holding the GIL.
  python::GilRelease release;
  std::lock_guard lock(loading);
  if (Loaded* ready = loaded.load(std::memory_order_acquire); ready && ready->generation == current()) {
    return *ready->library;
  }
  auto lib = std::make_unique<FunctionLibrary>();
  configure_by_default();
  auto env = std::make_shared<FunctionEnvironment>();
  std::filesystem::path otb, custom;
  std::uint64_t generation = 0;
  {
    std::lock_guard config_lock(c.mutex);
    env->safe_builtins = c.safe_builtins;
    env->vxn_functions = c.vxn_functions;
    lib->python_functions = c.python_functions;
    otb = c.otb_folder ? *c.otb_folder : settings().OTB_FUNCTIONS;
    custom = c.custom_folder ? *c.custom_folder : settings().CUSTOM_FUNCTIONS;
    generation = c.folders_generation.load(std::memory_order_acquire);
  }
  if (!env->safe_builtins) throw RuntimeError("The formula built-ins are not configured.");
  {
    python::Gil gil;
    env->model_classes = function_file_model_classes();
    (void)resolver();
  }
  lib->environment = env;
  lib->standard = load_functions_from_directory(otb, "OTB", env);
  lib->custom = load_functions_from_directory(custom, "Custom", env);
  lib->all = merge_function_registries(lib->standard, lib->custom);
  // An earlier library is never freed (callers may still hold it): every
  // one stays reachable from here.
  static auto* kept = new std::vector<std::pair<std::unique_ptr<FunctionLibrary>, std::unique_ptr<Loaded>>>();
  FunctionLibrary* library = lib.get();
  kept->emplace_back(std::move(lib), std::make_unique<Loaded>(Loaded{library, generation}));
  loaded.store(kept->back().second.get(), std::memory_order_release);
  return *library;
}

}  // namespace vx::formula
