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
#include <string_view>
#include <vector>

#include "backend/core/value.hpp"

namespace vx {

// Keys whose text values are never collapsed (exact, case-sensitive match).
extern const std::vector<std::string> SHOW_FULL_KEYS;

// The longest text body that is decoded as JSON for the log. A longer one
// is logged as the start of its text, as it came: its value tree would cost
// many times its size, only to write a line of 10,000 characters.
inline constexpr std::size_t MAX_DECODED_LOG_BODY_BYTES = std::size_t{1} << 20;

// `body` is a text (decoded as JSON when it is JSON and no longer than
// MAX_DECODED_LOG_BODY_BYTES), an already decoded map or list, or any other
// value (logged as its Python text form). The body is never changed. Errors
// other than "not JSON" (for example nesting deeper than the decoder
// allows) reach the caller.
[[nodiscard]] std::string format_body_for_log(const Value& body, std::size_t max_string_length = 500,
                                              std::size_t max_list_items = 1, std::size_t max_total_length = 10000,
                                              const std::optional<std::vector<std::string>>& show_full_keys = std::nullopt);

// A text body for the log, as format_body_for_log writes it with its
// defaults; a body longer than MAX_DECODED_LOG_BODY_BYTES is neither copied
// nor decoded.
[[nodiscard]] std::string format_text_body_for_log(std::string_view body);

// `text` cut to its first `max_length` characters and ended with the
// truncation marker, which names `total_chars`, the length of the whole of
// which `text` may be only the start; `text` as it is when it is no longer.
[[nodiscard]] std::string cut_for_log(std::string_view text, std::size_t max_length, std::size_t total_chars);

}  // namespace vx
