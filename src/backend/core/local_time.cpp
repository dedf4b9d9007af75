/*
 * Turns instants into the computer's local wall-clock time and keeps such a time as one count of
 * microseconds. local_datetime splits an instant into whole seconds and a remainder, takes the
 * calendar fields from localtime_r or from the second its thread has kept, and puts the remainder
 * back. LocalTime stores the outcome as a count and converts it to and from CivilFields by day
 * arithmetic alone, with no zone involved.
 */
#include "backend/core/local_time.hpp"

#include <ctime>

#include "backend/core/helpers.hpp"
#include "backend/core/local_seconds.hpp"

namespace vx {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

thread_local LocalSecondsKept* t_kept = nullptr;

}  // namespace

// Keepers on one thread form a stack through outer_, so they must be destroyed on the thread that
// made them, in reverse order of creation.
LocalSecondsKept::LocalSecondsKept() : outer_(t_kept) { t_kept = this; }
LocalSecondsKept::~LocalSecondsKept() { t_kept = outer_; }
LocalSecondsKept::Second* LocalSecondsKept::current() { return t_kept != nullptr ? &t_kept->second_ : nullptr; }

namespace {

DateTime local_of_seconds(std::int64_t whole) {
  const auto secs = static_cast<std::time_t>(whole);
  std::tm tm{};
  localtime_r(&secs, &tm);
  DateTime dt;
  dt.date = Date{tm.tm_year + 1900, static_cast<std::uint8_t>(tm.tm_mon + 1), static_cast<std::uint8_t>(tm.tm_mday)};
  dt.hour = static_cast<std::uint8_t>(tm.tm_hour);
  dt.minute = static_cast<std::uint8_t>(tm.tm_min);
  // A leap second shows as the second before it, as datetime cannot hold 60.
  dt.second = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  dt.microsecond = 0;
  return dt;
}

}  // namespace

DateTime local_datetime(std::chrono::system_clock::time_point tp) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  // Rounding down keeps the remainder within 0 to 999999 before 1970 too: -1 gives second -1 and
  // microsecond 999999.
  const std::int64_t whole = floor_div(micros, kMicrosPerSecond);
  DateTime dt;
  if (LocalSecondsKept::Second* kept = LocalSecondsKept::current()) {
    if (!kept->known || kept->seconds != whole) {
      kept->local = local_of_seconds(whole);
      kept->seconds = whole;
      kept->known = true;
    }
    dt = kept->local;
  } else {
    dt = local_of_seconds(whole);
  }
  dt.microsecond = static_cast<std::uint32_t>(micros - whole * kMicrosPerSecond);
  return dt;
}

LocalTime LocalTime::from(std::chrono::system_clock::time_point tp) { return LocalTime{local_microseconds(local_datetime(tp))}; }

LocalTime LocalTime::now() { return from(std::chrono::system_clock::now()); }

LocalTime LocalTime::from_fields(const CivilFields& f) {
  const std::int64_t days = days_from_civil(Date{static_cast<std::int32_t>(f.year), static_cast<std::uint8_t>(f.month),
                                                 static_cast<std::uint8_t>(f.day)});
  // The seconds widen to 64 bits before the multiplication, as a day's microseconds do not fit in
  // 32.
  return LocalTime{days * kMicrosPerDay +
                   static_cast<std::int64_t>(f.hour * 3600 + f.minute * 60 + f.second) * kMicrosPerSecond +
                   f.microsecond};
}

CivilFields LocalTime::fields() const {
  // Rounded down as well: a count of -1 is day -1, 23:59:59.999999 on 1969-12-31.
  const std::int64_t days = floor_div(civil_microseconds, kMicrosPerDay);
  std::int64_t rest = civil_microseconds - days * kMicrosPerDay;
  const Date d = civil_from_days(days);
  CivilFields f;
  f.year = d.year;
  f.month = d.month;
  f.day = d.day;
  f.hour = static_cast<unsigned>(rest / (3600 * kMicrosPerSecond));
  rest %= 3600 * kMicrosPerSecond;
  f.minute = static_cast<unsigned>(rest / (60 * kMicrosPerSecond));
  rest %= 60 * kMicrosPerSecond;
  f.second = static_cast<unsigned>(rest / kMicrosPerSecond);
  f.microsecond = static_cast<std::uint32_t>(rest % kMicrosPerSecond);
  return f;
}

bool is_valid_date(std::int64_t year, unsigned month, unsigned day) {
  // The year is checked before it is narrowed to 32 bits, and the month before days_in_month gets
  // it.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  return static_cast<int>(day) <= days_in_month(static_cast<std::int32_t>(year), static_cast<int>(month));
}

}  // namespace vx
