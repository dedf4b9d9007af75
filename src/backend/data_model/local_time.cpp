/*
 * Splits a clock reading into whole seconds and microseconds, lets the C library convert the
 * seconds to the computer's time zone, and joins both into a date-time without a zone.
 */
#include "backend/data_model/local_time.hpp"

#include <ctime>

namespace vx {

DateTime local_datetime(std::chrono::system_clock::time_point tp) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::int64_t frac = micros % 1000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1
  // microsecond, secs is 0 and frac -1, which become -1 and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  DateTime dt;
  dt.date = Date{tm.tm_year + 1900, static_cast<std::uint8_t>(tm.tm_mon + 1), static_cast<std::uint8_t>(tm.tm_mday)};
  dt.hour = static_cast<std::uint8_t>(tm.tm_hour);
  dt.minute = static_cast<std::uint8_t>(tm.tm_min);
  // A leap second shows as the second before it, as datetime cannot hold 60.
  dt.second = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  dt.microsecond = static_cast<std::uint32_t>(frac);
  return dt;
}

}  // namespace vx
