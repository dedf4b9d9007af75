#pragma once
// Dates before the year 1, which PostgreSQL holds and writes with their
// era last ("0044-03-15 BC", "0044-03-15 12:00:00+00 BC"): no Date or
// DateTime holds one, so such a text is refused wherever it would be read
// as a date, and its era's word would otherwise pass for a zone's name.
#include <string_view>

namespace vx {

[[nodiscard]] inline bool names_era_before_year_one(std::string_view text) noexcept {
  if (text.size() < 3) return false;
  const std::string_view era = text.substr(text.size() - 3);
  return era[0] == ' ' && (era[1] == 'B' || era[1] == 'b') && (era[2] == 'C' || era[2] == 'c');
}

}  // namespace vx
