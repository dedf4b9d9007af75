#pragma once
// ISO 8601 durations as users and services write them:
// P[nY][nM][nW][nD][T[nH][nM][nS]] with a decimal fraction ("." or ",") on
// any number, and the alternative form PYYYY-MM-DDThh:mm:ss.
#include <string>
#include <string_view>

#include "backend/core/errors.hpp"
#include "backend/core/temporal.hpp"

namespace vx {

class IsoDurationError : public ValueError {
 public:
  using ValueError::ValueError;
  [[nodiscard]] const char* kind() const noexcept override { return "DurationParsingException"; }
};

struct IsoDuration {
  double years = 0, months = 0, weeks = 0, days = 0;
  double hours = 0, minutes = 0, seconds = 0;
};

// Throws IsoDurationError for any text that is not such a duration.
[[nodiscard]] IsoDuration parse_iso_duration(std::string_view text);

// The ISO 8601 text of a duration as the record writers produce it:
// "P1DT2H3M4.5S", "PT0S" for zero, a leading "-" for negative spans.
[[nodiscard]] std::string format_iso_duration(const Duration& d);

}  // namespace vx
