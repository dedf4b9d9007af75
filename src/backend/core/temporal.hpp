#pragma once
// Calendar values with Python's datetime semantics: proleptic Gregorian
// dates (years 1..9999), microsecond times, naive or fixed-offset aware
// date-times, and timedelta-normalised durations.
#include <compare>
#include <cstdint>
#include <optional>

namespace vx {

struct Date {
  std::int32_t year = 1;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// A UTC offset in microseconds; Python's timezone allows sub-minute offsets.
struct UtcOffset {
  std::int64_t microseconds = 0;
  friend auto operator<=>(const UtcOffset&, const UtcOffset&) = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t microsecond = 0;
  std::optional<UtcOffset> offset;  // empty: naive
  friend bool operator==(const Time&, const Time&) = default;
};

struct DateTime {
  Date date;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t microsecond = 0;
  std::optional<UtcOffset> offset;  // empty: naive
  // Field-wise equality; Python's == (aware values compared in UTC, naive
  // never equal to aware) lives in Value's operator==.
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Normalised like Python's timedelta: 0 <= seconds < 86400,
// 0 <= microseconds < 1000000, days carries the sign.
struct Duration {
  std::int64_t days = 0;
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
  friend auto operator<=>(const Duration&, const Duration&) = default;
  [[nodiscard]] static Duration from_microseconds(std::int64_t total);
  [[nodiscard]] std::int64_t total_microseconds() const { return (days * 86400 + seconds) * 1000000 + microseconds; }
};

// Calendar arithmetic shared by the text forms, comparisons and hashing.
[[nodiscard]] bool is_leap_year(std::int32_t year) noexcept;
[[nodiscard]] int days_in_month(std::int32_t year, int month) noexcept;
// Days since 1970-01-01 (negative before).
[[nodiscard]] std::int64_t days_from_civil(const Date& d) noexcept;
[[nodiscard]] Date civil_from_days(std::int64_t days) noexcept;
// Monday 0 .. Sunday 6, as date.weekday().
[[nodiscard]] int weekday(const Date& d) noexcept;
// Microseconds since the epoch of the wall-clock fields (offset ignored).
[[nodiscard]] std::int64_t local_microseconds(const DateTime& dt) noexcept;
// Microseconds since the epoch in UTC (the offset applied when present).
[[nodiscard]] std::int64_t utc_microseconds(const DateTime& dt) noexcept;
// Microseconds since midnight of the fields (offset ignored).
[[nodiscard]] std::int64_t time_microseconds(const Time& t) noexcept;

}  // namespace vx
