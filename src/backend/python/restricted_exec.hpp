#pragma once
// Running user code (formula function files, adaptor script actions) with a
// chosen table of built-ins and an import allow-list.
//
// This guards against mistakes: a function file that calls a name nobody
// meant to offer, or imports a module nobody meant to allow, fails with a
// clear message. It does not contain hostile code: allowed modules such as
// os and sys reach everything.
//
//   RestrictedScope scope;
//   scope.builtins = {{"len", builtin("len")}, {"str", builtin("str")}};
//   scope.allowed_imports = std::vector<std::string>{"json", "re"};
//   PyRef ns = exec_restricted("import json\ndef f(x):\n    return json.dumps(x)\n", "f.py", scope);
//   Value out = call(get_item(ns, "f"), std::vector<Value>{Value(1)});   // "1"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/python/py_ref.hpp"

namespace vx::python {

using NameTable = std::vector<std::pair<std::string, PyRef>>;

struct RestrictedScope {
  // The only built-ins the code sees, in this order. The code gets its own
  // copy, so what it does to its built-ins stays with it.
  NameTable builtins;
  // Top-level modules the code may import (`os` allows `import os.path`).
  // Anything else, and any relative import, fails with ImportError
  // "Importing '<name>' is not allowed." or "Relative imports are not
  // allowed.". Without a list, __import__ is the interpreter's own (for
  // callers that check imports on the source text instead).
  std::optional<std::vector<std::string>> allowed_imports;
  // Further globals, after __builtins__.
  NameTable globals;
};

// A fresh global namespace (a dict) for the scope: __builtins__ first, then
// the globals.
[[nodiscard]] PyRef restricted_namespace(const RestrictedScope& scope);

// Compiles `source` as a module named `filename` (the name its tracebacks
// show), runs it in a fresh namespace of the scope and returns that
// namespace. Syntax errors and errors of the module body come out as our
// errors (python_error.hpp).
[[nodiscard]] PyRef exec_restricted(std::string_view source, std::string_view filename, const RestrictedScope& scope);

}  // namespace vx::python
