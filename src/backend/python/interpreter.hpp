#pragma once
// The one embedded CPython interpreter of the process.
//
// It starts on first use (any Gil, conversion or call does that), from
// whichever thread gets there first, and keeps running until the process
// ends. Its set-up:
// - it is Debian's python3 (the interpreter this program was built
//   against), with the module path that `python3 -I` has: the standard
//   library and Debian's dist-packages, so function files find requests,
//   bs4, lxml and dateutil. PYTHONHOME, PYTHONPATH and the other PYTHON*
//   variables are ignored, and so is any other python3 first on PATH;
// - Python installs no signal handlers: signals belong to the program;
// - the GIL is released as soon as start-up is done.
//
// It is never finalised. Other threads may still be inside Python when the
// process exits, and finalising under them crashes; nothing of ours needs
// Python's exit handlers. Once exit has begun, dropped references are left
// alone instead of taking the GIL (see PyRef).
namespace vx::python {

// Starts the interpreter unless it runs already. Thread-safe. Throws
// vx::RuntimeError when it cannot start (the same error on every call).
void ensure_started();

[[nodiscard]] bool is_started() noexcept;

// The interpreter this program was built against (Debian's /usr/bin/python3
// unless configured otherwise). Child interpreters that run user scripts are
// this one too, never a python3 found on PATH.
[[nodiscard]] const char* executable() noexcept;

}  // namespace vx::python
