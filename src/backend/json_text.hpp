#pragma once
// Python-layout JSON text (json.dumps with ensure_ascii) of an nlohmann tree.
// The preferences and recent-projects files are read and written before any
// other component is loaded, so they work on the plain nlohmann tree rather
// than on vx::Value.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vx {

// The body of a JSON string literal (no enclosing quotes) as json.dumps
// writes it with ensure_ascii: `"` and `\` escaped, \b \f \n \r \t, every
// other character outside U+0020..U+007E as \uXXXX (surrogate pairs beyond
// U+FFFF). Bytes that are not valid UTF-8 are written as \ufffd.
[[nodiscard]] std::string json_escape_ascii(std::string_view utf8);

// json.dumps(value, ensure_ascii=True, indent=indent): indent < 0 writes one
// line with ", " and ": "; indent >= 0 writes one member per line with ","
// at line ends. No trailing newline.
[[nodiscard]] std::string json_dumps_ascii(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace vx
