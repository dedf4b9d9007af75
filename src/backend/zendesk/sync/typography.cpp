/*
 * Turns curly quotes, en and em dashes, the ellipsis and the no-break space into ASCII, one
 * replacement pass per character.
 */
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/text.hpp"

namespace vx::zendesk::sync {

std::string normalise_typography(std::string_view in) {
  // Applied in this order; the two dashes map alike.
  static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"},   {"\u2019", "'"},
      {"\u2014", "--"}, {"\u2013", "--"}, {"\u2026", "..."}, {"\u00A0", " "},
  };
  std::string out(in);
  for (const auto& [from, to] : kReplacements) {
    // Searching first avoids building a new string for a character that does not occur.
    if (out.find(from) != std::string::npos) out = text::replace_all(out, from, to);
  }
  return out;
}

}  // namespace vx::zendesk::sync
