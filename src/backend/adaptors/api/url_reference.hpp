// URL references as a browser follows them: a next-page address that a
// service writes relative to the page that gave it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::adaptors::api {

// The address `reference` names when read on the page at `base` (an
// absolute URL): reference resolution of RFC 3986, section 5.2, with its
// dot segments removed. A reference with a scheme of its own is returned as
// it stands.
[[nodiscard]] std::string resolve_reference(std::string_view base, std::string_view reference);

// A next-page address as a service wrote it, resolved against the page at
// `base`; none when it is empty or only blanks, which names no page.
[[nodiscard]] std::optional<std::string> next_page_address(std::string_view base, std::string_view written);

// `text` when it is an absolute http or https address, its scheme written
// in lower case (schemes are case-insensitive: "HTTP://" names the same
// address as "http://"); none for any other text.
[[nodiscard]] std::optional<std::string> absolute_web_address(std::string_view text);

}  // namespace vx::adaptors::api
