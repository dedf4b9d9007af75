#pragma once
// A string-keyed hash map that is looked up by string_view without making a
// std::string for each look-up (hot caches keyed by text use it).
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vx {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace vx
