/*
 * Builds the error for a script's failed HTTP request, upper-casing the method and cutting the
 * response text short.
 */
#include "backend/adaptors/api/script_errors.hpp"

#include "backend/core/utf8.hpp"

namespace vx::adaptors::api {

ScriptExecutionError script_http_error(std::string_view method, std::string_view url, long status,
                                       std::string_view response_text) {
  std::string upper(method);
  for (char& c : upper) {
    // Only ASCII letters change, whatever the locale: patch becomes PATCH, and other bytes stay as
    // they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return ScriptExecutionError("HTTP " + upper + " " + std::string(url) + " returned " + std::to_string(status) +
                              ". Response: " + std::string(utf8::first_code_points(response_text, 500)));
}

}  // namespace vx::adaptors::api
