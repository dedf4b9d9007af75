#pragma once
// The UTC time of day of a time with an offset, for a place that keeps no
// offset: the offset is applied (12:00:00+05:30 is 06:30:00), never
// dropped, a time of day wrapping past midnight (12:00:00-12 is 00:00:00).
#include <cstdint>

#include "backend/core/temporal.hpp"

namespace vx {

[[nodiscard]] inline Time utc_time_of_day(const Time& t) noexcept {
  constexpr std::int64_t kDay = 86400LL * 1000000;
  std::int64_t us = (time_microseconds(t) - (t.offset ? t.offset->microseconds : 0)) % kDay;
  if (us < 0) us += kDay;
  return Time{static_cast<std::uint8_t>(us / 3600000000LL), static_cast<std::uint8_t>(us / 60000000 % 60),
              static_cast<std::uint8_t>(us / 1000000 % 60), static_cast<std::uint32_t>(us % 1000000), std::nullopt};
}

}  // namespace vx
