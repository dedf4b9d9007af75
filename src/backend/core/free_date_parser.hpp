#pragma once
// Free-form date and time reading for cells that users type or export: ISO
// 8601 and its relaxed forms, RFC 2822, day/month/year and month/day/year
// with "/", "-" or ".", English month and day names, AM/PM, compact
// 8/12/14-digit forms and the zones Z, UTC, GMT and +hh:mm.
//
// The rules are those the product always applied to such texts (month first
// when ambiguous, two-digit years within fifty years of today, missing parts
// from a default date at midnight), so stored data reads as it always did.
// Texts of 10, 11, 13 or more digits are refused on purpose: the date-time
// type reads them as Unix epoch numbers afterwards.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/core/errors.hpp"

#include "backend/core/temporal.hpp"

namespace vx {

// The parse error kind; a ValueError, as callers catch it as one.
class DateParseError : public ValueError {
 public:
  using ValueError::ValueError;
  [[nodiscard]] const char* kind() const noexcept override { return "ParserError"; }
};

struct CivilDateTime {
  std::int32_t year = 1;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t microsecond = 0;
  bool has_offset = false;
  std::int32_t offset_seconds = 0;  // meaningful when has_offset
  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

struct FreeDateOptions {
  // Where missing date parts come from (the time of day is always midnight).
  std::int32_t default_year = 2000;
  std::uint8_t default_month = 1;
  std::uint8_t default_day = 1;
  // Two-digit years land within fifty years of this one.
  std::int32_t pivot_year = 2000;
};

// Options with today's local date and year, as the data types use them.
[[nodiscard]] FreeDateOptions free_date_options_today();

// Throws DateParseError for a text it does not understand or whose parts
// make no valid date.
//
// Of zone names only Z, UTC and GMT are read (as +00:00), whatever the
// machine's zone. A text with any other name ("CEST", "EST", "IST") reads
// as the date and time it gives, without offset: such abbreviations are
// no zones (one may stand for several), and the machine's own names must
// not make one file mean other instants on another machine. `unread_zone`,
// when given, receives that name, so the caller can say it was not read;
// it is left empty when the text names no zone or one that was read, and
// when a numeric offset beside the name gives the offset ("-0500 (EST)").
// Such an offset counts as written, beside a UTC name too: "UTC+02:00",
// "GMT+0200" and "UTC +02:00" are two hours east of Greenwich.
[[nodiscard]] CivilDateTime parse_free_date(std::string_view text, const FreeDateOptions& options);
[[nodiscard]] CivilDateTime parse_free_date(std::string_view text, const FreeDateOptions& options,
                                            std::string* unread_zone);

// Which parts of its date and time a text names itself; the others are
// the options' default date and midnight ("3,50" names a month and a year,
// its day is the default one).
struct FreeDateParts {
  bool year = false;
  bool month = false;
  bool day = false;
  bool weekday = false;
  bool time = false;  // an hour, with or without minutes and seconds
};

// As above; `named`, when given, receives the parts the text names.
[[nodiscard]] CivilDateTime parse_free_date(std::string_view text, const FreeDateOptions& options,
                                            std::string* unread_zone, FreeDateParts* named);

// Whether `text` is one the free-form reading accepts but that names no
// year, no month or no day of its own ("January", "Monday", "5 March",
// "10:30"): read, it would take them from the options' default date, a
// date the text does not hold. False for a text naming the whole date and
// for one the reading refuses.
[[nodiscard]] bool borrows_date_parts(std::string_view text, const FreeDateOptions& options);

// The strict ISO forms YYYY-MM-DD and YYYY-MM-DD[T ]HH:MM[:SS[.f+]][Z|+HH:MM],
// without regular expressions or allocation. Returns false for anything else
// (the caller then uses parse_free_date, which gives the same result for
// every text this accepts).
[[nodiscard]] bool parse_iso_fast(std::string_view text, CivilDateTime& out) noexcept;

// The fields as a date-time value (aware when an offset was read).
[[nodiscard]] DateTime to_datetime(const CivilDateTime& c);

}  // namespace vx
