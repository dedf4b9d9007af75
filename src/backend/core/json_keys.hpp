#pragma once
// Reading a few top-level keys of a large JSON document without building it:
// the listings need an id or a status from files that may hold megabytes of
// records. The whole text is still checked, so a damaged file is told apart
// from a good one.
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "backend/core/value_map.hpp"

namespace vx::json {

struct TopLevelKeys {
  // The wanted keys of a top-level object, in document order; a nested
  // value is kept as an empty list or map (the caller can tell that it is
  // not the scalar it wants).
  ValueMap keys;
  bool top_is_object = false;
  // The parser's message when the text is not JSON (then `keys` is partial).
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

using KeyFilter = std::function<bool(std::string_view)>;

[[nodiscard]] TopLevelKeys scan_top_level_keys(std::string_view text, const KeyFilter& wanted);
// From a stream, so a large file is never held whole in memory.
[[nodiscard]] TopLevelKeys scan_top_level_keys(std::istream& in, const KeyFilter& wanted);

}  // namespace vx::json
