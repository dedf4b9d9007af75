#pragma once
// Percent-encoding of a text for a URL's path or query: RFC 3986's
// unreserved characters stay, every other byte is encoded.
#include <cctype>
#include <cstdio>
#include <string>

namespace vx::test {

inline std::string url_encode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace vx::test
