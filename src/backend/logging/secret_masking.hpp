#pragma once
// One rule for what counts as a secret, and one masked text, for everything
// that writes details to a log, a message or an answer: connection details,
// URLs with credentials and connection strings. A secret never leaves the
// process in clear through these paths.
#include <string>
#include <string_view>

#include "backend/core/value.hpp"

namespace vx {

// What stands in place of a secret in logs and messages.
inline constexpr std::string_view MASKED_SECRET = "***";

// A key names a credential when, in lower case, it contains one of
// "password", "secret", "token", "key", "authorization", "credential",
// "pass", "pwd" or "private", or is exactly "code" or "connection_string".
[[nodiscard]] bool is_credential_key(std::string_view key);

// A copy of a details mapping in which every non-empty value under a
// credential key is MASKED_SECRET, except connection strings and URLs,
// which keep everything but their password. Nested maps are masked too.
[[nodiscard]] Value mask_details(const Value& details);

// "scheme://user:***@host:port/path" for "scheme://user:pass@host..."; a
// text without a password in its authority comes back unchanged.
[[nodiscard]] std::string mask_url_password(std::string_view url);

// A URL form as mask_url_password does, and in "key=value;" connection
// strings every value under a credential key ("Password=...;PWD=...").
[[nodiscard]] std::string mask_connection_string(std::string_view text);

// Replaces every occurrence of each non-empty `secret` in `text`.
[[nodiscard]] std::string mask_known_secret(std::string text, std::string_view secret);

}  // namespace vx
