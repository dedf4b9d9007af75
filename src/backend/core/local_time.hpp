#pragma once
// The computer's local wall-clock time: as a naive date-time (the form in
// which reports and samples show "now"), and as LocalTime, the microsecond
// count the logs and the recent-projects list store and compare.
#include <chrono>
#include <cstdint>

#include "backend/core/temporal.hpp"

namespace vx {

[[nodiscard]] DateTime local_datetime(std::chrono::system_clock::time_point tp);
[[nodiscard]] inline DateTime local_now() { return local_datetime(std::chrono::system_clock::now()); }

// The calendar fields of a wall-clock time.
struct CivilFields {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t microsecond = 0;
};

// Local wall-clock time, as stored (naive, no zone). Differences are plain
// wall-clock differences, as between two naive datetimes.
struct LocalTime {
  std::int64_t civil_microseconds = 0;  // microseconds since 1970-01-01 00:00 of the local calendar
  [[nodiscard]] static LocalTime now();
  [[nodiscard]] static LocalTime from(std::chrono::system_clock::time_point tp);
  // Fields are not checked; callers validate them.
  [[nodiscard]] static LocalTime from_fields(const CivilFields& f);
  [[nodiscard]] CivilFields fields() const;
  friend auto operator<=>(const LocalTime&, const LocalTime&) = default;
};

// Whether year/month/day name a real date (years 1..9999).
[[nodiscard]] bool is_valid_date(std::int64_t year, unsigned month, unsigned day);

}  // namespace vx
