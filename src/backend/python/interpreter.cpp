#include "backend/python/interpreter.hpp"

#include <Python.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"
#include "backend/logging/console_relay.hpp"
#include "backend/python/allocation_cap.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

#ifndef VX_PYTHON_EXECUTABLE
#define VX_PYTHON_EXECUTABLE "/usr/bin/python3"
#endif

namespace vx::python {
namespace {

std::once_flag g_start_once;
std::atomic<bool> g_started{false};
std::atomic<bool> g_exiting{false};
std::string g_start_failure;

void mark_exiting() { g_exiting.store(true, std::memory_order_release); }

void check(PyStatus status, PyConfig& config) {
  if (!PyStatus_Exception(status)) return;
  PyConfig_Clear(&config);
  throw vx::RuntimeError(std::string("Python could not be started: ") +
                         (status.err_msg != nullptr ? status.err_msg : "unknown failure"));
}

// Importing Python's signal module installs its SIGINT handler whenever
// SIGINT has the default disposition, whatever install_signal_handlers says,
// and asyncio, subprocess and others import it. Import it once here and put
// back what the program had, so Ctrl-C stays the program's.
void keep_sigint_ours() {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  PyObject* module = PyImport_ImportModule("_signal");
  sigaction(SIGINT, &before, nullptr);
  if (module == nullptr) throw_python_error();
  Py_DECREF(module);
}

void start() {
  // Someone else's interpreter (an embedding we do not know of) cannot be
  // set up as ours, and initialising again would undo theirs.
  if (Py_IsInitialized() != 0) throw vx::RuntimeError("Python could not be started: it runs already.");
  PyConfig config;
  // Isolated: no PYTHON* variables, no user site folder, no current folder
  // on sys.path, no signal handlers. Naming Debian's executable makes Python
  // derive its prefix from it instead of from a python3 found on PATH.
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;
  config.use_environment = 0;
  config.user_site_directory = 0;
  config.site_import = 1;  // Debian's site module adds dist-packages
  config.parse_argv = 0;
  config.write_bytecode = 0;  // never write into the system's library folders
  check(PyConfig_SetBytesString(&config, &config.program_name, VX_PYTHON_EXECUTABLE), config);
  check(Py_InitializeFromConfig(&config), config);
  PyConfig_Clear(&config);

  // Python is up and this thread holds the GIL.
  try {
    keep_sigint_ours();
    // Behind the console's relay, Python sees a pipe where the console is a
    // terminal: its standard output stays line-buffered, as on the terminal.
    if (vx::console_is_terminal(1) && ::isatty(1) != 1) {
      (void)PyRun_SimpleString("import sys\nif sys.stdout is not None: sys.stdout.reconfigure(line_buffering=True)\n");
    }
    detail::install_allocation_cap();
    detail::init_errors();
    detail::init_conversions();
  } catch (...) {
    PyEval_SaveThread();
    throw;
  }
  PyEval_SaveThread();
  std::atexit(mark_exiting);
  g_started.store(true, std::memory_order_release);
}

// os.environ is a copy of the process environment taken when Python
// starts: a variable the program sets or removes later (the certificate
// bundle) must be set or removed there as well, or function files using
// requests or ssl never see it. Assigning to os.environ also calls putenv,
// which runs here under the environment lock like every other change.
void mirror_to_os_environ(const std::string& name, const std::optional<std::string>& value) {
  if (detail::process_exiting()) return;
  Gil gil;
  try {
    py::object environ = py::module_::import("os").attr("environ");
    if (value) {
      environ[py::str(name)] = py::str(*value);
    } else {
      environ.attr("pop")(py::str(name), py::none());
    }
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("setting os.environ");
  }
}

}  // namespace

void ensure_started() {
  if (g_started.load(std::memory_order_acquire)) return;
  std::call_once(g_start_once, [] {
    try {
      // Under the environment lock: no variable changes between the copy
      // Python takes at its start and the hook that keeps it current.
      vx::install_environment_hook(mirror_to_os_environ, [](void*) { start(); }, nullptr);
    } catch (const std::exception& e) {
      // Python cannot be initialised twice in one process: the failure stands.
      g_start_failure = e.what();
    }
  });
  if (!g_started.load(std::memory_order_acquire)) throw vx::RuntimeError(g_start_failure);
}

bool is_started() noexcept { return g_started.load(std::memory_order_acquire); }

namespace detail {
bool process_exiting() noexcept { return g_exiting.load(std::memory_order_acquire); }
}  // namespace detail

const char* executable() noexcept { return VX_PYTHON_EXECUTABLE; }

}  // namespace vx::python
