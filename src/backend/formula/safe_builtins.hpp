#pragma once
// The built-in names user code may use: the tables of function files and
// script actions, and the functions a formula can call by name.
//
// Every table is a Python dict built once per process, in the order the
// names are listed in safe_builtins.cpp. Formulas get their own copy of the
// callable table, narrowed where a plain formula has no business:
// no `open`, no class building, `getattr`/`hasattr` refuse names that begin
// with "_", and `type` only answers the type of one value.
#include <string_view>

#include "backend/python/py_ref.hpp"

namespace vx::formula {

struct BuiltinTables {
  python::PyRef python_functions;  // 39 entries
  python::PyRef vxn_functions;     // the system's own functions for function files
  python::PyRef exceptions;        // 67 entries
  python::PyRef safe_builtins;     // 110 entries: print, open, __build_class__, __name__, exceptions, functions
  python::PyRef formula_functions; // what a formula may call by name
  python::PyRef safe_next;
  python::PyRef missing;           // the sentinel standing for "no default" in safe_next
};

// Built on first use (takes the GIL); read-only afterwards.
[[nodiscard]] const BuiltinTables& builtin_tables();

// True for the keys of SAFE_BUILTINS; needs no GIL.
[[nodiscard]] bool is_safe_builtin_name(std::string_view name) noexcept;

}  // namespace vx::formula
