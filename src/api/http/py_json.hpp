#pragma once
// JSON text as the log streams have always written it: one line, ", "
// between members, ": " after keys, every non-ASCII character as a \u
// escape (a surrogate pair beyond the basic plane).
#include <string>

#include "api/http/http.hpp"

namespace vx::api::http {

[[nodiscard]] std::string dumps_ascii(const Json& value);

}  // namespace vx::api::http
