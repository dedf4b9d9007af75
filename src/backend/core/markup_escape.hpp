#pragma once
// Escaping of text written into XML or HTML: the three markup characters
// always, the double quote too where the text goes inside a quoted attribute.
#include <string>
#include <string_view>

namespace vx {

inline void markup_escape_into(std::string& out, std::string_view text, bool quotes) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* entity = nullptr;
    switch (c) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"':
        if (quotes) entity = "&quot;";
        break;
      default: break;
    }
    if (entity == nullptr) continue;
    out.append(text, run, i - run);
    out += entity;
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
}

}  // namespace vx
