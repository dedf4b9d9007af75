/*
 * Converts between calendar fields and plain counts of days or microseconds, which can be
 * subtracted, compared and hashed. days_from_civil is the base: weekday and local_microseconds
 * build on it, and utc_microseconds takes the offset off the local count. civil_from_days goes the
 * other way. The functions share no state, and the day conversions do not check that a month or
 * day is in range.
 */
#include "backend/core/temporal.hpp"

#include "backend/core/helpers.hpp"

namespace vx {

// For a total of -1 the floors give secs -1 and days -1, leaving 86399 seconds and 999999
// microseconds.
Duration Duration::from_microseconds(std::int64_t total) {
  // Floor division keeps seconds and microseconds non-negative, as
  // timedelta normalises them.
  const std::int64_t secs = floor_div(total, 1000000);
  const std::int64_t days = floor_div(secs, 86400);
  return Duration{days, static_cast<std::int32_t>(secs - days * 86400),
                  static_cast<std::int32_t>(total - secs * 1000000)};
}

bool is_leap_year(std::int32_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(std::int32_t year, int month) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // An invalid month answers 0 instead of indexing outside kDays.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Howard Hinnant's civil-from-days algorithms.
std::int64_t days_from_civil(const Date& d) noexcept {
  std::int64_t y = d.year;
  const unsigned m = d.month;
  // January and February count with the year before, so a leap day ends the counted year and
  // cannot shift the months after it.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d.day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Date civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<std::int32_t>(y + (m <= 2)), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

int weekday(const Date& d) noexcept {
  // 1970-01-01 was a Thursday (3).
  std::int64_t w = (days_from_civil(d) + 3) % 7;
  // C++ remainders keep the dividend's sign: 1969-12-28 is day -4, which gives -1 and so becomes
  // 6, a Sunday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::int64_t time_microseconds(const Time& t) noexcept {
  return ((std::int64_t{t.hour} * 60 + t.minute) * 60 + t.second) * 1000000 + t.microsecond;
}

std::int64_t local_microseconds(const DateTime& dt) noexcept {
  return (days_from_civil(dt.date) * 86400 + (std::int64_t{dt.hour} * 60 + dt.minute) * 60 + dt.second) * 1000000 +
         dt.microsecond;
}

std::int64_t utc_microseconds(const DateTime& dt) noexcept {
  return local_microseconds(dt) - (dt.offset ? dt.offset->microseconds : 0);
}

}  // namespace vx
