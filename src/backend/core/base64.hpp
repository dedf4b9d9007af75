#pragma once
// Standard base64 (RFC 4648 alphabet, with padding).
#include <string>
#include <string_view>

namespace vx {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Lenient, as users' files were always read: characters outside the
// alphabet are skipped; vx::ValueError ("Incorrect padding", ...) for
// malformed content.
[[nodiscard]] std::string base64_decode(std::string_view text);

}  // namespace vx
