#pragma once
// Text forms of values as the servers read and write them: date-times with
// six-digit microseconds and an optional offset, durations as PostgreSQL
// intervals, arrays, exact integers and decimals from digits.
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"

namespace vx::adaptors::database {

[[nodiscard]] std::string date_text(const Date& d);
// "HH:MM:SS.ffffff", then "+HH:MM" when aware.
[[nodiscard]] std::string time_text(const Time& t);
// "YYYY-MM-DD HH:MM:SS.ffffff", then "+HH:MM" when aware.
[[nodiscard]] std::string datetime_text(const DateTime& dt);
// The naive date-time `us` microseconds after 1970-01-01 00:00: UTC wall
// time of an aware value, or a duration kept as a date-time.
[[nodiscard]] DateTime datetime_from_epoch_microseconds(std::int64_t us);

// Readers accept "T" or " " between date and time, 0-9 fraction digits and
// offsets "Z", "+HH", "+HHMM", "+HH:MM[:SS]". nullopt when not such a text.
[[nodiscard]] std::optional<Date> parse_date_text(std::string_view s);
[[nodiscard]] std::optional<Time> parse_time_text(std::string_view s);
[[nodiscard]] std::optional<DateTime> parse_datetime_text(std::string_view s);

// int64, or a big integer beyond it; throws vx::ValueError on other text.
[[nodiscard]] Value integer_from_text(std::string_view s);
[[nodiscard]] Value decimal_from_text(std::string_view s);
[[nodiscard]] Value float_from_text(std::string_view s);

// "<days> days <seconds>.<micro> seconds", which PostgreSQL's interval
// interval input reads exactly.
[[nodiscard]] std::string interval_text(const Duration& d);

// A value as parameter text for text-format protocols: numbers as digits,
// booleans as true/false, date-times as above, lists as PostgreSQL arrays,
// maps as JSON. Bytes are not text: callers bind them apart.
[[nodiscard]] std::string value_param_text(const Value& v);
// PostgreSQL's array literal of a list ("{1,2,NULL}"), quoting elements.
[[nodiscard]] std::string pg_array_text(const Value& list);
// The same literal for an array of bytea, each item in that type's hex form
// ({"\\x5a6f",NULL}): bytes as they are, text as its own UTF-8 bytes,
// any other item as the bytes of its parameter text. PostgreSQL reads an
// item put in raw as bytea's escapes (the text \x41 as the one byte 41).
[[nodiscard]] std::string pg_bytea_array_text(const Value& list);

}  // namespace vx::adaptors::database
