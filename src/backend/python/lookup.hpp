#pragma once
// Finding Python objects by name. Each takes the GIL; failures come out as
// our errors (ModuleNotFoundError is a PythonError, a missing attribute an
// AttributeError).
#include <string_view>

#include "backend/python/py_ref.hpp"

namespace vx::python {

[[nodiscard]] PyRef import_module(std::string_view name);
// getattr(object, name).
[[nodiscard]] PyRef get_attr(const PyRef& object, std::string_view name);
// mapping[key] for a dict (a restricted namespace, say); empty when absent.
[[nodiscard]] PyRef get_item(const PyRef& mapping, std::string_view key);
// The interpreter's built-in of that name (builtins.<name>).
[[nodiscard]] PyRef builtin(std::string_view name);

}  // namespace vx::python
