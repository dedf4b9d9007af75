#pragma once
// Value lookup in JSON-like data by plain key, dotted path with list
// indexes, or extended JSONPath. REST responses, the endpoint test harness
// and user function files use it.
#include <string_view>

#include "backend/core/value.hpp"

namespace vx {

// The value `json_path` finds in `obj`; with `multiple`, the list of every
// match (a plain key is never wrapped in a list).
//
// Throws PathNotFoundError when the path holds no value ("Could not find
// key '<path>' in dictionary '<obj>'." / "Could not find value in json path
// '<path>' in object '<obj>'."), ValueError("Invalid json path specified
// '<path>'.") for a path the dialect refuses, and IndexError("list index out
// of range") for a dotted-path index outside its list.
[[nodiscard]] Value find_by_json_path(const Value& obj, std::string_view json_path, bool multiple = false);

}  // namespace vx
