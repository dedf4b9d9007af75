#pragma once
// Turns the body of an HTTP request or response into one compact line for
// the log: long strings become length placeholders, long lists keep their
// first entries and a count of the rest, query-like keys keep their text,
// values under secret-like keys are masked, and the whole is capped.
//
//   logger.debug("Response body: " + format_body_for_log(response_text));
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/value.hpp"

namespace vx {

// Keys whose text values are never collapsed (exact, case-sensitive match).
extern const std::vector<std::string> SHOW_FULL_KEYS;

// `body` is a text (decoded as JSON when it is JSON), an already decoded map
// or list, or any other value (logged as its Python text form). The body is
// never changed. Errors other than "not JSON" (for example nesting deeper
// than the decoder allows) reach the caller.
[[nodiscard]] std::string format_body_for_log(const Value& body, std::size_t max_string_length = 500,
                                              std::size_t max_list_items = 1, std::size_t max_total_length = 10000,
                                              const std::optional<std::vector<std::string>>& show_full_keys = std::nullopt);

}  // namespace vx
