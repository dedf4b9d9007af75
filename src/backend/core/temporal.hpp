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

}  // namespace vx
