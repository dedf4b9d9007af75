#pragma once
// The three ways an adaptor script fails, each carrying only the message the
// user sees. ScriptExecutionError is also what a script's request through
// the REST connection raises for an unsuccessful answer when asked to
// raise, so scripts and callers see one kind for both.
//
// In Python code these errors pass through as exceptions of the same names
// (derived from Exception), and come back out as themselves.
#include <string>
#include <string_view>

#include "backend/core/errors.hpp"

namespace vx::adaptors::api {

VX_DECLARE_ERROR(ScriptLoadError, Error);
VX_DECLARE_ERROR(ScriptExecutionError, Error);
VX_DECLARE_ERROR(ScriptReturnTypeError, Error);

// "HTTP <METHOD> <url> returned <status>. Response: <first 500 characters>":
// the error of a script request that was answered outside 200-299.
[[nodiscard]] ScriptExecutionError script_http_error(std::string_view method, std::string_view url, long status,
                                                     std::string_view response_text);

}  // namespace vx::adaptors::api
