/*
 * Splits a count of seconds into days, time of day and microseconds by flooring, so that times
 * before 1970 also get a fraction that is not negative: -0.5 becomes -1 whole and 500000 micros.
 */
#include "backend/core/epoch_seconds.hpp"

#include <cmath>
#include <cstdint>

#include "backend/core/helpers.hpp"

namespace vx {

std::optional<DateTime> utc_from_epoch(double seconds, bool with_offset) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double whole = std::floor(seconds);
  double micros = std::nearbyint((seconds - whole) * 1e6);
  // 0.9999999 rounds to 1000000 micros, so it carries into the whole seconds before the range
  // check sees them.
  if (micros >= 1e6) {
    micros -= 1e6;
    whole += 1;
  }
  constexpr double kFirst = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double kEnd = 253402300800.0;    // 10000-01-01T00:00:00Z
  if (whole < kFirst || whole >= kEnd) return std::nullopt;
  const auto total = static_cast<std::int64_t>(whole);
  const std::int64_t days = floor_div(total, 86400);
  const std::int64_t rest = total - days * 86400;
  DateTime dt{civil_from_days(days),
              static_cast<std::uint8_t>(rest / 3600),
              static_cast<std::uint8_t>(rest / 60 % 60),
              static_cast<std::uint8_t>(rest % 60),
              static_cast<std::uint32_t>(micros),
              std::nullopt};
  if (with_offset) dt.offset = UtcOffset{0};
  return dt;
}

}  // namespace vx
