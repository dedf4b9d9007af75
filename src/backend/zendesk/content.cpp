#include "backend/zendesk/content.hpp"

#include <algorithm>

#include "backend/core/errors.hpp"

namespace vx::zendesk {

bool operator==(const EmbeddedImage& a, const EmbeddedImage& b) {
  auto sorted = [](AttributeList l) {
    std::sort(l.begin(), l.end());
    return l;
  };
  return a.src == b.src && a.alt == b.alt && a.title == b.title && sorted(a.attrs) == sorted(b.attrs);
}

bool operator==(const EmbeddedUrl& a, const EmbeddedUrl& b) {
  auto sorted = [](AttributeList l) {
    std::sort(l.begin(), l.end());
    return l;
  };
  return a.href == b.href && a.text == b.text && a.title == b.title && sorted(a.attrs) == sorted(b.attrs);
}

std::vector<EmbeddedImage> extract_images(std::string_view) { throw NotImplementedError("extract_images"); }
std::vector<EmbeddedUrl> extract_urls(std::string_view) { throw NotImplementedError("extract_urls"); }
std::string replace_image_urls(std::string_view, const UrlMap&) { throw NotImplementedError("replace_image_urls"); }
std::string replace_urls(std::string_view, const UrlMap&) { throw NotImplementedError("replace_urls"); }

}  // namespace vx::zendesk
