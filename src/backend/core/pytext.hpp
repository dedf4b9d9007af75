#pragma once
// Python's text forms of values: str(), repr(), float repr, and the text of
// dates, times and timedeltas. Every message that shows a value uses these,
// so the texts users see match the ones the product always showed.
#include <string>
#include <string_view>

#include "backend/core/value.hpp"

namespace vx {

[[nodiscard]] std::string py_str(const Value& v);
[[nodiscard]] std::string py_repr(const Value& v);
// repr of a str: quotes and escapes chosen as Python chooses them.
[[nodiscard]] std::string py_repr_string(std::string_view utf8);
[[nodiscard]] std::string py_repr_bytes(std::string_view data);
// str.isspace() for one character (ASCII 0x1c-0x1f included, as Python has it).
[[nodiscard]] bool py_isspace(char32_t c);
// How int(), float() and Decimal() see their text: non-ASCII decimal digits
// become ASCII digits, non-ASCII whitespace a space, any other non-ASCII
// character '?', so "١٢" reads as 12.
[[nodiscard]] std::string py_numeric_ascii(std::string_view utf8);
// str.isprintable() (true for the empty string).
[[nodiscard]] bool py_isprintable(std::string_view utf8);
// repr(float): shortest round-trip digits, Python's exponent thresholds.
[[nodiscard]] std::string py_float_repr(double d);
// The same text written into `buf` (room for 32 characters); returns its
// length. For writers that must not allocate per number.
std::size_t py_float_repr_to(double d, char* buf);
// format(x, '.<places>f') for bool, int, float and Decimal: rounded half-even
// from the exact value (so 2.675 gives "2.67", as Python does); other
// values give py_str.
[[nodiscard]] std::string py_format_fixed(const Value& number, int places);

[[nodiscard]] std::string py_str(const Date& d);          // 2024-01-31
[[nodiscard]] std::string py_str(const Time& t);          // 12:30:00.500000+01:00
[[nodiscard]] std::string py_str(const DateTime& dt);     // sep " "
[[nodiscard]] std::string py_isoformat(const DateTime& dt);  // sep "T"
[[nodiscard]] std::string py_str(const Duration& d);      // -1 day, 0:00:01

// date/time/datetime.fromisoformat of Python 3.11; throw vx::ValueError
// ("Invalid isoformat string: '...'") on bad input.
[[nodiscard]] Date date_fromisoformat(std::string_view text);
[[nodiscard]] Time time_fromisoformat(std::string_view text);
[[nodiscard]] DateTime datetime_fromisoformat(std::string_view text);

}  // namespace vx
