#pragma once
// Text in other encodings than UTF-8, through ICU: bodies of HTTP replies
// decoded by their charset, and text encoded for a parser that reads bytes
// in a declared encoding.
#include <optional>
#include <string>
#include <string_view>

namespace vx::charset {

// The charset parameter of a Content-Type value (quotes removed), or empty.
[[nodiscard]] std::string of_content_type(std::string_view content_type);

// `bytes` in `charset` as UTF-8, as bytes.decode(charset, "replace") reads
// them: each undecodable byte becomes U+FFFD. An empty or unknown charset
// reads as UTF-8.
[[nodiscard]] std::string decode(std::string_view bytes, std::string_view charset);

// `text` (UTF-8) encoded in `charset`, every character the encoding cannot
// hold dropped, as text.encode(charset, "ignore") does. None when ICU knows
// no such encoding.
[[nodiscard]] std::optional<std::string> encode_ignoring(std::string_view text, std::string_view charset);

}  // namespace vx::charset
