#pragma once
// Seconds since 1970-01-01 UTC as the instant they name, for numbers that
// stand for a date-time: a number written into a date-time column, a JSON
// number a service sends in a date-time field.
#include <optional>

#include "backend/core/temporal.hpp"

namespace vx {

// The instant `seconds` after 1970-01-01T00:00:00Z, whatever the machine's
// zone: its UTC date-time to the nearest microsecond, carrying the zero
// offset when `with_offset`, else as the UTC wall time. None for a number
// that is not finite or lies outside the years 1 to 9999.
[[nodiscard]] std::optional<DateTime> utc_from_epoch(double seconds, bool with_offset);

}  // namespace vx
