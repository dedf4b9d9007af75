/*
 * Looks up a value by trying the cheapest reading of the path first. An alphanumeric path on a map
 * is one key lookup, and its result is final, found or not. Other paths go through the dotted walk
 * when a single value is wanted, and on to the JSONPath engine when the walk gives nullopt. With
 * `multiple` the walk is skipped, since it can yield only one value.
 */
#include "backend/util/json_path_lookup.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "backend/core/helpers.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/jsonpath.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
namespace {

// Python's str.isalnum(): every character a letter or a numeric character
// of any script, and at least one character.
bool is_plain_key(std::string_view s) {
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    // ASCII, the usual key: a letter or digit is alphanumeric, anything
    // else is not, without asking ICU.
    if (p[i] < 0x80) {
      const std::uint8_t b = p[i++];
      if (!((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))) return false;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // U8_NEXT sets a negative code point for ill-formed UTF-8, so such a key is never plain.
    if (c < 0) return false;
    bool alpha = (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
    bool numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (!alpha && !numeric) return false;
  }
  return true;
}

// The dotted walk: `a.b[1].c`. nullopt when the walk does not apply, so the
// caller goes on to JSONPath; an index outside its list fails at once.
std::optional<Value> dotted_walk(const Value& obj, std::string_view path) {
  Value current = obj;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Each segment needs a map to look in, so `$.a` normally leaves the walk at its first segment,
    // when the map has no key `$`, and is read as JSONPath.
    if (!current.is_map()) return std::nullopt;
    std::string_view key = part;
    std::optional<std::int64_t> index;
    std::size_t open = part.find('[');
    if (open != std::string_view::npos && part.ends_with(']')) {
      key = part.substr(0, open);
      // For `b[1]` the key is `b` and the index text `1`. For `b[0][1]` the text is `0][1`, which
      // is no integer, so JSONPath takes the path over.
      index = parse_py_int64(part.substr(open + 1, part.size() - open - 2));
      if (!index) return std::nullopt;
    }
    const Value* found = std::as_const(current.as_map()).find(key);
    if (found == nullptr) return std::nullopt;
    current = *found;
    if (index) {
      if (!current.is_list()) return std::nullopt;
      const auto& items = current.as_list().items;
      auto n = static_cast<std::int64_t>(items.size());
      // Negative indexes count from the end: with three items, -1 becomes 2, while -4 becomes -1
      // and throws.
      std::int64_t at = *index < 0 ? *index + n : *index;
      if (at < 0 || at >= n) throw IndexError("list index out of range");
      current = items[static_cast<std::size_t>(at)];
    }
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

}  // namespace

Value find_by_json_path(const Value& obj, std::string_view json_path, bool multiple) {
  const std::string path(json_path);
  // A plain key on anything but a map falls through to the steps below.
  if (is_plain_key(json_path) && obj.is_map()) {
    if (const Value* v = std::as_const(obj.as_map()).find(json_path)) return *v;
    throw PathNotFoundError("Could not find key '" + path + "' in dictionary '" + py_str(obj) + "'.");
  }
  if (!multiple) {
    if (auto v = dotted_walk(obj, json_path)) return *v;
  }
  jsonpath::JsonPathPtr compiled;
  try {
    compiled = jsonpath::compile(json_path);
  } catch (const jsonpath::JsonPathError&) {
    throw ValueError("Invalid json path specified '" + path + "'.");
  }
  std::vector<Value> values = compiled->find(obj);
  if (multiple) return Value::list(std::move(values));
  if (values.empty()) {
    throw PathNotFoundError("Could not find value in json path '" + path + "' in object '" + py_str(obj) + "'.");
  }
  return values.front();
}

}  // namespace vx
