/*
 * Encodes values as fields of PostgreSQL's binary COPY format. pg_binary_type picks a wire form
 * from a column's kind and type text, and append_pg_binary_value then writes one value in that
 * form as a 32-bit byte length followed by the payload, all integers high byte first. False means
 * that the value has no binary form here and that the output is unchanged, so the caller can still
 * choose another way. The stream needs the header first and the trailer last; the 16-bit field
 * count before each row is left to the caller.
 */
#include "backend/adaptors/database/driver/pg_binary_copy.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "backend/core/decimal.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/temporal.hpp"

namespace vx::adaptors::database {

namespace {

// Shifting writes the high byte first on any host, which is the network order the format demands:
// 0x4000 becomes the bytes 0x40 and 0x00.
void put16(std::string& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}

void put32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// The server's epoch, 2000-01-01, in days after 1970-01-01.
constexpr std::int64_t kPgEpochDays = 10957;
constexpr std::int64_t kDayMicroseconds = 86400LL * 1000000;

// Days before the server's epoch are negative: 2000-01-02 gives 1 and 1999-12-31 gives -1.
std::int64_t pg_days(const Date& d) { return days_from_civil(d) - kPgEpochDays; }

// An offset the server reads from the value's text as it stands: whole
// minutes (the text drops anything finer) well inside the server's limit
// of sixteen hours.
bool offset_read_as_is(const UtcOffset& offset) {
  const std::int64_t us = offset.microseconds;
  // An offset of +05:30 is 19800000000 microseconds, a whole 330 minutes, and passes; +05:30:15
  // does not. Both bounds are strict, so exactly 15 hours is refused as well.
  return us % 60000000 == 0 && us > -15LL * 3600 * 1000000 && us < 15LL * 3600 * 1000000;
}

bool fits(std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; }

}  // namespace

// The server reads binary fields by the column's exact type and rejects a wrong width, so an
// integer column is matched by its full type name instead of its kind alone. A type text not
// listed here yields None.
PgBinaryType pg_binary_type(const ColumnInfo& c) {
  const std::string& t = c.type_text;
  switch (c.kind) {
    case ColumnKind::Integer:
      if (t == "SMALLINT") return PgBinaryType::Int2;
      if (t == "INTEGER") return PgBinaryType::Int4;
      if (t == "BIGINT") return PgBinaryType::Int8;
      return PgBinaryType::None;
    case ColumnKind::Boolean: return t == "BOOLEAN" ? PgBinaryType::Bool : PgBinaryType::None;
    case ColumnKind::Float: return t == "DOUBLE PRECISION" ? PgBinaryType::Float8 : PgBinaryType::None;
    case ColumnKind::Decimal: return t.starts_with("NUMERIC") ? PgBinaryType::Numeric : PgBinaryType::None;
    case ColumnKind::Text:
      // Not BIT, whose text is read digit by digit.
      if (t == "TEXT" || t.starts_with("VARCHAR") || t == "CHAR" || t.starts_with("CHAR(")) return PgBinaryType::Text;
      return PgBinaryType::None;
    case ColumnKind::Bytes: return t.starts_with("BYTEA") ? PgBinaryType::Bytea : PgBinaryType::None;
    case ColumnKind::Date: return t == "DATE" ? PgBinaryType::Date : PgBinaryType::None;
    case ColumnKind::DateTime:
      if (c.timezone) return t == "TIMESTAMP WITH TIME ZONE" ? PgBinaryType::TimestampTz : PgBinaryType::None;
      return t == "TIMESTAMP" ? PgBinaryType::Timestamp : PgBinaryType::None;
    default: return PgBinaryType::None;
  }
}

std::string_view pg_binary_copy_header() {
  static constexpr char kHeader[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";
  // The length is given explicitly because the header contains zero bytes, at which a C string
  // would end. The 19 bytes are the 11-byte signature, 4 bytes of flags and 4 for the length of an
  // empty extension.
  return {kHeader, 19};
}

// A 16-bit -1 where the next row's field count would stand marks the end of the data.
std::string_view pg_binary_copy_trailer() { return {"\377\377", 2}; }

// Nothing is written until the whole text has been accepted. "-12345.678" gives the groups 1, 2345
// and 6780 with weight 1, the negative sign word and display scale 3. The weight is the power of
// 10000 of the first group.
bool append_pg_numeric(std::string& out, std::string_view s) {
  // numeric_in: a sign, digits with at most one point, an exponent. Its
  // display scale is the digits after the point less the exponent, never
  // below zero; the value is kept in base-10000 digits aligned on the point.
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view whole;
  std::string_view fraction;
  const std::size_t whole_at = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  whole = s.substr(whole_at, i - whole_at);
  if (i < s.size() && s[i] == '.') {
    const std::size_t at = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    fraction = s.substr(at, i - at);
  }
  if (whole.empty() && fraction.empty()) return false;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    // At most six exponent digits are taken, so the number cannot overflow. A seventh stays unread
    // and makes the end-of-text check below refuse the value.
    const std::size_t at = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - at < 6) exponent = exponent * 10 + (s[i++] - '0');
    if (i == at) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  constexpr long kLimit = 1000;
  // These bounds keep the group count, weight and display scale well inside their 16-bit fields;
  // the scale, for one, cannot exceed 2000.
  if (whole.size() + fraction.size() > kLimit || exponent > kLimit || exponent < -kLimit) return false;

  // "1.50" has scale 2 and "1e-3" has 3, while "1.5e3" stops at 0. It is taken before the zeros
  // are stripped, so "1.50" keeps its scale though its last zero is not stored.
  const long dscale = std::max(0L, static_cast<long>(fraction.size()) - exponent);
  // The digits without the zeros at either end; the last one's power of ten.
  std::string digits;
  digits.reserve(whole.size() + fraction.size());
  digits.append(whole);
  digits.append(fraction);
  long last_power = exponent - static_cast<long>(fraction.size());
  const std::size_t first_nonzero = digits.find_first_not_of('0');
  std::vector<std::uint16_t> groups;
  long weight = 0;
  if (first_nonzero != std::string::npos) {
    const std::size_t last_nonzero = digits.find_last_not_of('0');
    // Every zero dropped at the right raises the power of the last digit: "1200" becomes "12" with
    // its last digit at power 2 and its first at 3.
    last_power += static_cast<long>(digits.size() - 1 - last_nonzero);
    digits = digits.substr(first_nonzero, last_nonzero + 1 - first_nonzero);
    const long first_power = last_power + static_cast<long>(digits.size()) - 1;
    // Division that rounds down, since C++ rounds toward zero: powers 0 to 3 fall in group 0, -1
    // to -4 in group -1, and -5 in group -2.
    auto group_of = [](long power) { return power >= 0 ? power / 4 : -((-power + 3) / 4); };
    weight = group_of(first_power);
    const long lowest = group_of(last_power);
    groups.assign(static_cast<std::size_t>(weight - lowest + 1), 0);
    static constexpr std::uint16_t kScale[4] = {1, 10, 100, 1000};
    for (std::size_t d = 0; d < digits.size(); ++d) {
      const long power = first_power - static_cast<long>(d);
      const long g = group_of(power);
      // The most significant group is stored first, and the place of a digit inside its group,
      // power - g * 4, is always 0 to 3. Groups that no digit touches stay zero.
      groups[static_cast<std::size_t>(weight - g)] +=
          static_cast<std::uint16_t>((digits[d] - '0') * kScale[power - g * 4]);
    }
  } else {
    negative = false;  // zero is never negative
  }
  // The payload is four 16-bit header fields and two bytes per group. Zero has no groups, so its
  // length is 8.
  put32(out, static_cast<std::uint32_t>(8 + 2 * groups.size()));
  put16(out, static_cast<std::uint16_t>(groups.size()));
  put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(weight)));
  put16(out, negative ? 0x4000 : 0x0000);
  put16(out, static_cast<std::uint16_t>(dscale));
  for (const std::uint16_t g : groups) put16(out, g);
  return true;
}

bool append_pg_binary_value(std::string& out, PgBinaryType type, const Value& v) {
  // A null is the length -1 with no payload. It is tested before the type, so it succeeds even for
  // PgBinaryType::None.
  if (v.is_none()) {
    put32(out, 0xFFFFFFFFu);
    return true;
  }
  switch (type) {
    case PgBinaryType::None: return false;
    case PgBinaryType::Int2:
    case PgBinaryType::Int4:
    case PgBinaryType::Int8: {
      if (!v.is_int()) return false;
      const std::int64_t n = v.as_int();
      if (type == PgBinaryType::Int2) {
        // A value outside the column's range is refused before its length is written: 40000 for a
        // SMALLINT returns false and leaves the output alone.
        if (!fits(n, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max())) return false;
        put32(out, 2);
        put16(out, static_cast<std::uint16_t>(n));
      } else if (type == PgBinaryType::Int4) {
        if (!fits(n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())) return false;
        put32(out, 4);
        put32(out, static_cast<std::uint32_t>(n));
      } else {
        put32(out, 8);
        put64(out, static_cast<std::uint64_t>(n));
      }
      return true;
    }
    case PgBinaryType::Bool:
      if (!v.is_bool()) return false;
      put32(out, 1);
      out.push_back(v.as_bool() ? '\1' : '\0');
      return true;
    case PgBinaryType::Float8: {
      double d = 0;
      if (v.is_float()) {
        d = v.as_float();
        // The text "NaN" reads as the one quiet NaN.
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
      } else if (v.is_int()) {
        d = static_cast<double>(v.as_int());  // rounded to nearest, as the server reads the digits
      } else if (v.is_decimal() && v.as_decimal().is_finite()) {
        // The nearest double to the text, as the server's strtod reads it;
        // beyond the range (where the server refuses it) no binary form.
        const std::string text = v.as_decimal().to_string();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return false;
      } else {
        return false;
      }
      // The bits are copied into an integer of the same size so that put64 can send them high byte
      // first.
      std::uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      put32(out, 8);
      put64(out, bits);
      return true;
    }
    case PgBinaryType::Numeric: {
      // The position is kept so that a refused value is cut back to where it began, whatever the
      // helper did.
      const std::size_t at = out.size();
      bool ok = false;
      if (v.is_decimal()) {
        ok = v.as_decimal().is_finite() && append_pg_numeric(out, v.as_decimal().to_string());
      } else if (v.is_int()) {
        ok = append_pg_numeric(out, std::to_string(v.as_int()));
      } else if (v.is_float()) {
        // Going through the repr text stores the short decimal form, so 0.1 becomes the single
        // group 1000 with weight -1, not the long expansion of the double.
        ok = std::isfinite(v.as_float()) && append_pg_numeric(out, py_float_repr(v.as_float()));
      }
      if (!ok) out.resize(at);
      return ok;
    }
    case PgBinaryType::Text: {
      if (!v.is_string()) return false;
      const std::string& s = v.as_string();
      // A NUL is refused by the server in either form; the text form keeps its message.
      if (std::memchr(s.data(), '\0', s.size()) != nullptr) return false;
      put_bytes(out, s);
      return true;
    }
    case PgBinaryType::Bytea:
      if (!v.is_bytes()) return false;
      put_bytes(out, v.as_bytes().data);
      return true;
    case PgBinaryType::Date:
      if (!v.is_date()) return false;
      put32(out, 4);
      put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(pg_days(v.as_date()))));
      return true;
    case PgBinaryType::Timestamp:
    case PgBinaryType::TimestampTz: {
      std::int64_t us = 0;
      if (v.is_date()) {
        // A date is midnight of its day; without an offset it is the
        // session's midnight, which only the server knows.
        if (type == PgBinaryType::TimestampTz) return false;
        us = pg_days(v.as_date()) * kDayMicroseconds;
      } else if (v.is_datetime()) {
        const DateTime& dt = v.as_datetime();
        // Read into a date-time without zone, the offset is ignored.
        if (dt.offset && !offset_read_as_is(*dt.offset)) return false;
        if (type == PgBinaryType::TimestampTz && !dt.offset) return false;
        // Midnight of 2000-01-01 at +02:00 is 1999-12-31 22:00 in UTC, so TimestampTz sends
        // -7200000000. Timestamp takes the local reading and sends 0.
        us = (type == PgBinaryType::TimestampTz ? utc_microseconds(dt) : local_microseconds(dt)) -
             kPgEpochDays * kDayMicroseconds;
      } else {
        return false;
      }
      put32(out, 8);
      put64(out, static_cast<std::uint64_t>(us));
      return true;
    }
  }
  return false;
}

}  // namespace vx::adaptors::database
