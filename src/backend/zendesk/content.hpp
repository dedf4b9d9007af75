#pragma once
// Finding and rewriting the images and links of an article's HTML body.
// Plain functions on text: no client, no network, no state, safe on any
// thread. The markup is parsed as libxml2's HTML parser repairs it (an
// article fragment lands inside generated html and body elements).
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::zendesk {

// Attributes other than the ones a record names, in start-tag order; a
// word-list attribute (class, rel, ...) holds its list's text form, e.g.
// "['note', 'wide']".
using AttributeList = std::vector<std::pair<std::string, std::string>>;

struct EmbeddedImage {
  std::string src{};
  std::string alt{};
  std::string title{};
  AttributeList attrs{};
};

struct EmbeddedUrl {
  std::string href{};
  std::string text{};
  std::string title{};
  AttributeList attrs{};
};

// Records are equal when their fields are; `attrs` compares as a mapping,
// whatever the order of its entries.
[[nodiscard]] bool operator==(const EmbeddedImage& a, const EmbeddedImage& b);
[[nodiscard]] bool operator==(const EmbeddedUrl& a, const EmbeddedUrl& b);

// One record per `img` with a non-empty `src`, in document order.
[[nodiscard]] std::vector<EmbeddedImage> extract_images(std::string_view html);
// One record per `a` with a non-empty `href`, in document order.
[[nodiscard]] std::vector<EmbeddedUrl> extract_urls(std::string_view html);

using UrlMap = std::map<std::string, std::string, std::less<>>;

// The `src` of every `img` (the `href` of every `a`) that is a key of
// `url_map` gets the mapped value. When nothing matched, `html` comes back
// exactly as given; otherwise the body's inner HTML, re-serialised.
[[nodiscard]] std::string replace_image_urls(std::string_view html, const UrlMap& url_map);
[[nodiscard]] std::string replace_urls(std::string_view html, const UrlMap& url_map);

}  // namespace vx::zendesk
