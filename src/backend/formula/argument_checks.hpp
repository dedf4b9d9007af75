#pragma once
// Validation-mode checks of built-in function calls that are stricter than
// the functions' declared parameters: range() with a bool, sum() over a
// text, zip() over a number, ... They look only at the types of the
// positional arguments. The caller holds the GIL.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/python/pybind.hpp"

namespace vx::formula {

#pragma GCC visibility push(hidden)

namespace py = pybind11;

// list, tuple, set, frozenset, dict, str, range, bytes, bytearray, or any
// type whose values can be iterated.
[[nodiscard]] bool is_iterable_type(py::handle type);
// list, tuple, str, range, bytes, bytearray.
[[nodiscard]] bool is_sequence_type(py::handle type);

// The rule text the call breaks, or nothing. `argument_types` are the
// positional arguments' types in order; a null handle (no type) switches
// every rule off.
[[nodiscard]] std::optional<std::string> validate_builtin_function_args(std::string_view function_name,
                                                                        std::span<const py::object> argument_types);

#pragma GCC visibility pop

}  // namespace vx::formula
