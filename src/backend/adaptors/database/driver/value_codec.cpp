/*
 * Turns values into the text databases exchange and reads such text back. The writers build on
 * shared helpers for two-digit fields, clock and offset, and the date-time reader joins the date
 * reader to the clock parser that times use too. Date and time readers answer text they cannot
 * read with nullopt, while the number readers throw. value_param_text picks the form by the
 * value's kind, and it and the array writers call each other, so list items get the same text as
 * single parameters.
 */
#include "backend/adaptors/database/driver/value_codec.hpp"

#include <charconv>
#include <cstdio>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::database {

namespace {

// Writes the last two decimal digits, so 7 gives "07" and 123 would give "23". Callers keep v
// below 100.
void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The sign is written first and the rest works on the magnitude: -19800000000 microseconds are
// 19800 seconds, written "-05:30". No offset writes nothing, while a zero offset writes "+00:00",
// which keeps naive and UTC values apart. Seconds appear when they are not zero, and fractions of
// a second are dropped.
void put_offset(std::string& out, const std::optional<UtcOffset>& offset) {
  if (!offset) return;
  std::int64_t us = offset->microseconds;
  out.push_back(us < 0 ? '-' : '+');
  if (us < 0) us = -us;
  const std::int64_t secs = us / 1000000;
  put2(out, static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  put2(out, static_cast<unsigned>(secs / 60 % 60));
  if (secs % 60) {
    out.push_back(':');
    put2(out, static_cast<unsigned>(secs % 60));
  }
}

void put_clock(std::string& out, unsigned h, unsigned m, unsigned s, std::uint32_t us) {
  put2(out, h);
  out.push_back(':');
  put2(out, m);
  out.push_back(':');
  put2(out, s);
  // ".%06u" without the formatting machinery: a COPY writes millions.
  char buf[7] = {'.', '0', '0', '0', '0', '0', '0'};
  std::uint32_t rest = us % 1000000;
  // Fills from the right over the preset zeros: 1500 microseconds become ".001500".
  for (int i = 6; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  out.append(buf, sizeof buf);
}

// Accepts exactly n ASCII digits, with no sign or blank. A range past the end gives false, so
// callers need not check the length first, and out is set on success alone.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Parses "HH:MM[:SS[.f]]" then an optional offset, from `pos` to the end.
bool parse_clock(std::string_view s, std::size_t pos, int& h, int& m, int& sec, std::uint32_t& us,
                 std::optional<UtcOffset>& offset) {
  // The order matters: the length is tested before s[pos + 2] is read.
  if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, m)) return false;
  pos += 5;
  sec = 0;
  us = 0;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, sec)) return false;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::uint32_t frac = 0;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are read but cut off, not rounded: ".1234567" gives 123456.
        if (n < 6) frac = frac * 10 + static_cast<std::uint32_t>(s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return false;
      // Scales a short fraction up to microseconds: ".5" has one digit and is multiplied by ten
      // five times, giving 500000.
      for (int i = n; i < 6; ++i) frac *= 10;
      us = frac;
    }
  }
  // Ranges are checked at the end, so the outputs may already be set when the result is false.
  // Hour 24 and second 60 are refused.
  if (pos == s.size()) return h < 24 && m < 60 && sec < 60;
  if (s[pos] == 'Z' && pos + 1 == s.size()) {
    offset = UtcOffset{0};
    return h < 24 && m < 60 && sec < 60;
  }
  if (s[pos] != '+' && s[pos] != '-') return false;
  const bool neg = s[pos] == '-';
  ++pos;
  int oh = 0;
  int om = 0;
  int os = 0;
  if (!digits(s, pos, 2, oh)) return false;
  pos += 2;
  // The colon is optional and minutes may be missing, so "+05", "+0530" and "+05:30" are all read.
  // "-05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds, stored as -19800000000 microseconds.
  if (pos < s.size() && s[pos] == ':') ++pos;
  if (pos < s.size()) {
    if (!digits(s, pos, 2, om)) return false;
    pos += 2;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, os)) return false;
      pos += 3;
    }
  }
  if (pos != s.size()) return false;
  const std::int64_t total = (static_cast<std::int64_t>(oh) * 3600 + om * 60 + os) * 1000000;
  offset = UtcOffset{neg ? -total : total};
  return h < 24 && m < 60 && sec < 60;
}

}  // namespace

std::string date_text(const Date& d) {
  // Four-digit years avoid snprintf: 2024 is written as 20 and then 24. Other years take the
  // slower path below, where the year can have a sign or more digits.
  if (d.year >= 0 && d.year <= 9999) {
    std::string out;
    out.reserve(10);
    put2(out, static_cast<unsigned>(d.year) / 100);
    put2(out, static_cast<unsigned>(d.year) % 100);
    out.push_back('-');
    put2(out, d.month);
    out.push_back('-');
    put2(out, d.day);
    return out;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year), static_cast<unsigned>(d.month),
                static_cast<unsigned>(d.day));
  return buf;
}

std::string time_text(const Time& t) {
  std::string out;
  put_clock(out, t.hour, t.minute, t.second, t.microsecond);
  put_offset(out, t.offset);
  return out;
}

std::string datetime_text(const DateTime& dt) {
  std::string out = date_text(dt.date);
  out.push_back(' ');
  put_clock(out, dt.hour, dt.minute, dt.second, dt.microsecond);
  put_offset(out, dt.offset);
  return out;
}

DateTime datetime_from_epoch_microseconds(std::int64_t us) {
  constexpr std::int64_t kDay = 86400000000LL;
  std::int64_t days = us / kDay;
  std::int64_t rest = us % kDay;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. For -1, days is 0
  // and rest is -1; the correction makes them -1 and 86399999999, which is 1969-12-31
  // 23:59:59.999999.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  return DateTime{civil_from_days(days), static_cast<std::uint8_t>(rest / 3600000000LL),
                  static_cast<std::uint8_t>(rest / 60000000 % 60), static_cast<std::uint8_t>(rest / 1000000 % 60),
                  static_cast<std::uint32_t>(rest % 1000000), std::nullopt};
}

std::optional<Date> parse_date_text(std::string_view s) {
  int y = 0;
  int mo = 0;
  int d = 0;
  if (s.size() != 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month gets it. February 30 is refused, as is year 0.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return std::nullopt;
  return Date{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)};
}

std::optional<Time> parse_time_text(std::string_view s) {
  int h = 0;
  int m = 0;
  int sec = 0;
  std::uint32_t us = 0;
  std::optional<UtcOffset> off;
  if (!parse_clock(s, 0, h, m, sec, us, off)) return std::nullopt;
  return Time{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(sec), us, off};
}

std::optional<DateTime> parse_datetime_text(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  const auto date = parse_date_text(s.substr(0, 10));
  if (!date) return std::nullopt;
  DateTime dt;
  dt.date = *date;
  // A date alone is accepted, with the clock fields left at DateTime's defaults.
  if (s.size() == 10) return dt;
  if (s[10] != ' ' && s[10] != 'T') return std::nullopt;
  int h = 0;
  int m = 0;
  int sec = 0;
  std::uint32_t us = 0;
  // The clock starts after the separator at index 10. It must fill the rest of the text, so a date
  // followed by a bare "T" gives nullopt.
  if (!parse_clock(s, 11, h, m, sec, us, dt.offset)) return std::nullopt;
  dt.hour = static_cast<std::uint8_t>(h);
  dt.minute = static_cast<std::uint8_t>(m);
  dt.second = static_cast<std::uint8_t>(sec);
  dt.microsecond = us;
  return dt;
}

Value integer_from_text(std::string_view s) {
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up. 9223372036854775808 is one beyond int64, so from_chars reports
  // a range error and the big integer parser takes over; "12a" stops early and has to satisfy that
  // parser too.
  if (ec == std::errc() && ptr == s.data() + s.size()) return Value(static_cast<long long>(v));
  BigInt big;
  if (!BigInt::try_parse(s, big)) throw ValueError("invalid integer text '" + std::string(s) + "'");
  return Value::from_big(std::move(big));
}

Value decimal_from_text(std::string_view s) { return Value(Decimal::parse(s)); }

// Text read just in part, or a number outside the range of double such as "1e400", ends in
// ValueError.
Value float_from_text(std::string_view s) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && ptr == s.data() + s.size()) return Value(d);
  if (s == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
  if (s == "Infinity") return Value(std::numeric_limits<double>::infinity());
  if (s == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
  throw ValueError("invalid number text '" + std::string(s) + "'");
}

std::string interval_text(const Duration& d) {
  char buf[64];
  // The days carry the sign: "-1 days 86399.500000 seconds" is minus half a second. Seconds and
  // microseconds must not be negative, as the fraction is printed as a plain six-digit field.
  std::snprintf(buf, sizeof buf, "%lld days %d.%06d seconds", static_cast<long long>(d.days), d.seconds,
                d.microseconds);
  return buf;
}

namespace {

// PostgreSQL's array literal of `list`: nested lists as nested braces,
// none as NULL, every other item quoted, as `write_item` writes it.
template <typename WriteItem>
std::string array_literal(const Value& list, const WriteItem& write_item) {
  std::string out = "{";
  bool first = true;
  for (const auto& item : list.as_list().items) {
    if (!first) out.push_back(',');
    first = false;
    // NULL and nested braces must stay outside quotes, where PostgreSQL would read them as
    // ordinary text. [[1, 2], [3, none]] becomes {{"1","2"},{"3",NULL}}, and an empty list becomes
    // {}.
    if (item.is_none()) {
      out += "NULL";
    } else if (item.is_list()) {
      out += array_literal(item, write_item);
    } else {
      out.push_back('"');
      write_item(out, item);
      out.push_back('"');
    }
  }
  return out + "}";
}

}  // namespace

std::string pg_array_text(const Value& list) {
  return array_literal(list, [](std::string& out, const Value& item) {
    for (const char c : value_param_text(item)) {
      // Inside the quotes a bare quote would end the item and a backslash would swallow the next
      // character, so a"b is written a\"b.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  });
}

std::string pg_bytea_array_text(const Value& list) {
  return array_literal(list, [](std::string& out, const Value& item) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string text = item.is_bytes() ? item.as_bytes().data : value_param_text(item);
    // The hex form's backslash, doubled inside the quotes.
    out += "\\\\x";
    // The bytes must be unsigned: a negative char shifted right would index outside hex. The byte
    // 0x5a gives '5' from its high half and 'a' from its low half.
    for (const unsigned char c : text) {
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  });
}

// None has no form of its own here, so callers deal with it first: array_literal writes NULL, and
// the SQLite session binds a null.
std::string value_param_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::String: return v.as_string();
    case ValueKind::Date: return date_text(v.as_date());
    case ValueKind::Time: return time_text(v.as_time());
    case ValueKind::DateTime: return datetime_text(v.as_datetime());
    case ValueKind::Duration: return interval_text(v.as_duration());
    case ValueKind::List: return pg_array_text(v);
    case ValueKind::Map: {
      json::WriteOptions o;
      o.ensure_ascii = false;
      o.decimal_as_number = true;
      return json::dump(v, o);
    }
    case ValueKind::Bytes: return v.as_bytes().data;
    case ValueKind::Float: {
      const double d = v.as_float();
      // NaN is the one value unequal to itself. These three spellings are the ones PostgreSQL
      // reads and float_from_text accepts.
      if (d != d) return "NaN";
      if (d == std::numeric_limits<double>::infinity()) return "Infinity";
      if (d == -std::numeric_limits<double>::infinity()) return "-Infinity";
      return py_float_repr(d);
    }
    default: return py_str(v);
  }
}

}  // namespace vx::adaptors::database
