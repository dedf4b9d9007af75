// Values in the form a column takes, and stored filters as SQL conditions
// whose values are always bound, never written into the statement.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/adaptors/database/native_text.hpp"
#include "backend/adaptors/database/driver/value_codec.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/bit_string.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/epoch_seconds.hpp"
#include "backend/core/era.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/utc_time_of_day.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/zero_date.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_expression.hpp"
#include "backend/projects/variables.hpp"
#include "backend/python/python_object.hpp"

namespace vx::adaptors::database {

namespace {

// PostgreSQL's array of bytea, whose items its text gives in that type's
// own escapes.
bool holds_bytea_items(const ColumnInfo& column, const std::optional<DatabaseType>& type) {
  return column.kind == ColumnKind::Array && column.type_text == "BYTEA[]" &&
         (type == DatabaseType::POSTGRESQL || type == DatabaseType::COCKROACHDB);
}

// PostgreSQL's array of json or jsonb documents.
bool holds_json_items(const ColumnInfo& column, const std::optional<DatabaseType>& type) {
  return column.kind == ColumnKind::Array && (column.type_text == "JSONB[]" || column.type_text == "JSON[]") &&
         (type == DatabaseType::POSTGRESQL || type == DatabaseType::COCKROACHDB);
}

// Why the mappings among a list's items (at any depth) have no text form,
// in bytes_text_failure's words; none when they have.
std::optional<std::string> mapping_items_failure(std::string_view field, const Value& v) {
  if (v.is_map()) return bytes_text_failure(field, v);
  if (!v.is_list()) return std::nullopt;
  for (const Value& item : v.as_list().items) {
    if (std::optional<std::string> failure = mapping_items_failure(field, item)) return failure;
  }
  return std::nullopt;
}

// The items of a list for an array of bytea, mappings among them (at any
// depth) with their bytes that are UTF-8 as the text they are, as their
// JSON holds them; bytes items stay bytes.
Value with_mappings_as_text(const Value& v) {
  if (v.is_map()) return bytes_as_text(v);
  if (!v.is_list()) return v;
  std::vector<Value> items;
  items.reserve(v.as_list().items.size());
  for (const Value& item : v.as_list().items) items.push_back(with_mappings_as_text(item));
  return Value::list(std::move(items), v.as_list().kind);
}

// Where the items of a list for an array column need a form of their own,
// the array's text: bytea's hex for an array of bytea, each item's JSON
// document for an array of json (text a JSON string however it reads: the
// server reads every item as a document, and the text 1 is no number).
// None where the driver's array text of the items as they are is right.
// Throws where an item has no such form.
std::optional<std::string> array_item_text(const ColumnInfo& column, std::optional<DatabaseType> type,
                                           const Value& list) {
  if (holds_bytea_items(column, type)) return pg_bytea_array_text(with_mappings_as_text(list));
  if (!holds_json_items(column, type)) return std::nullopt;
  json::WriteOptions o;
  o.allow_nan = false;
  o.ensure_ascii = false;
  o.decimal_as_number = true;
  std::vector<Value> documents;
  documents.reserve(list.as_list().items.size());
  for (const Value& item : list.as_list().items) {
    documents.push_back(item.is_none() ? Value() : Value(json::dump(bytes_as_text(item), o)));
  }
  return pg_array_text(Value::list(std::move(documents)));
}

enum class Family { Text, Boolean, Integer, Number, DateTime, Date, PgBit, Other };

// A PostgreSQL bit varying column holds its bit strings as text, the empty
// one among them.
bool bit_varying(const ColumnInfo& c) { return c.type_text.rfind("BIT VARYING", 0) == 0; }

Family family_of(const ColumnInfo& c, std::optional<DatabaseType> type) {
  if (type == DatabaseType::POSTGRESQL && c.type_text.rfind("BIT", 0) == 0) return Family::PgBit;
  switch (c.kind) {
    case ColumnKind::Text:
      return Family::Text;
    case ColumnKind::Boolean:
      return Family::Boolean;
    case ColumnKind::Integer:
      return Family::Integer;
    case ColumnKind::Float:
    case ColumnKind::Decimal:
      return Family::Number;
    case ColumnKind::DateTime:
      return Family::DateTime;
    case ColumnKind::Date:
      return Family::Date;
    default:
      return Family::Other;
  }
}

bool mysql_like(std::optional<DatabaseType> type) {
  return type == DatabaseType::MYSQL || type == DatabaseType::MARIADB;
}

// The kinds whose JSON columns take what they are given as a document: a
// list sent as an array literal or a bare text would be refused or read
// as something else. SQLite parses nothing, but its JSON columns are read
// back as documents, so they are given one too.
bool parses_json(std::optional<DatabaseType> type) {
  return mysql_like(type) || type == DatabaseType::POSTGRESQL || type == DatabaseType::COCKROACHDB ||
         type == DatabaseType::SQLITE;
}

// A JSON column takes a document: text that is one already goes as it
// stands, any other value as its JSON form (text as a JSON string). The
// server's JSON has no NaN or Infinity, so neither is taken for one.
Value json_document(const Value& v) {
  if (v.is_string()) {
    json::ParseOptions strict;
    strict.allow_nan = false;
    try {
      (void)json::parse(v.as_string(), strict);
      return v;
    } catch (const json::JSONDecodeError&) {
    }
  }
  json::WriteOptions o;
  o.allow_nan = false;
  o.ensure_ascii = false;
  o.decimal_as_number = true;
  o.default_str = true;
  std::string document = json::dump(v, o);
  // Text holding a lone surrogate (a JSON "\ud800" read from a source)
  // has no UTF-8 form: the document says it with JSON's escapes instead,
  // as the source's own document did.
  if (!utf8::is_strict(document)) {
    o.ensure_ascii = true;
    document = json::dump(v, o);
  }
  return Value(std::move(document));
}

// The nearest double of an exact number, for a float column of a server
// that reads a decimal parameter into DECIMAL's 65 digits first; a number
// beyond the doubles stays as it is for the server to refuse.
Value float_for_column(const Value& v) {
  if (!(v.is_decimal() || v.is_big_int())) return v;
  const Decimal d = v.is_decimal() ? v.as_decimal() : Decimal::from_big(v.as_big_int());
  if (!d.is_finite()) return v;
  const double f = d.to_double();
  if (!std::isfinite(f) || (f == 0 && !d.is_zero())) return v;
  return Value(f);
}

// A value written as one bit: any value for a single bit, and what is not
// text for a bit varying column without a length; a bit string given as
// text keeps every digit.
bool single_bit(const ColumnInfo& c, Family family, const Value& v) {
  if (family != Family::PgBit || (c.length && *c.length != 1)) return false;
  return !(bit_varying(c) && v.is_string());
}

std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string safe_value(const Value& v) {
  std::string text = py_str(v);
  if (text.size() > 100) text = text.substr(0, 100) + "...";
  return text;
}

// Why bytes that are not UTF-8 go into no JSON column.
std::string json_bytes_failure(const std::string& field, const Value& v) {
  return "Cannot convert value '" + safe_value(v) + "' to JSON for field '" + field + "': it is not UTF-8 text.";
}

// A number as its source holds it where a message names it: a decimal with
// digits after the point written out with them (-0.00000000004, not
// -4E-11), as database columns and files of decimals hold it.
std::string shown_number(const Value& v) {
  if (!v.is_decimal() || !v.as_decimal().is_finite() || v.as_decimal().exponent() >= 0) return safe_value(v);
  const Decimal& d = v.as_decimal();
  const std::string digits = d.coefficient_digits();
  const auto after = static_cast<std::size_t>(-static_cast<std::int64_t>(d.exponent()));
  std::string text = d.is_negative() ? "-" : "";
  if (digits.size() > after) {
    text += digits.substr(0, digits.size() - after) + "." + digits.substr(digits.size() - after);
  } else {
    text += "0." + std::string(after - digits.size(), '0') + digits;
  }
  if (text.size() > 100) text = text.substr(0, 100) + "...";
  return text;
}

[[noreturn]] void cannot(std::string_view what, const Value& v, std::string_view type, const ColumnInfo& c) {
  throw ValueError("Cannot convert " + std::string(what) + " '" + safe_value(v) + "' to " + std::string(type) +
                   " for field '" + c.name + "'.");
}

// Python's int(): whole numbers, truncated floats and decimals, booleans,
// and text with blanks and a sign around the digits.
std::optional<Value> to_integer(const Value& v) {
  if (v.is_bool()) return Value(static_cast<std::int64_t>(v.as_bool() ? 1 : 0));
  if (v.is_integer()) return v;
  if (v.is_float()) {
    const double d = v.as_float();
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    if (std::fabs(t) < 9.2e18) return Value(static_cast<std::int64_t>(t));
    return integer_from_text(Decimal::from_double(t).to_string());
  }
  if (v.is_decimal()) {
    const Decimal& d = v.as_decimal();
    if (!d.is_finite()) return std::nullopt;
    std::string text = d.to_string();
    if (text.find_first_of("eE") != std::string::npos) return to_integer(Value(std::stod(text)));
    text = text.substr(0, text.find('.'));
    if (text == "-" || text.empty() || text == "-0") return Value(std::int64_t{0});
    return integer_from_text(text);
  }
  if (v.is_string()) {
    std::string t = trim(v.as_string());
    std::string digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits = digits.substr(1);
    std::string clean;
    for (char c : digits) {
      if (c != '_') clean += c;
    }
    if (!all_digits(clean)) return std::nullopt;
    return integer_from_text((t[0] == '-' ? "-" : "") + clean);
  }
  return std::nullopt;
}

// year-month-day with a four-digit year and one- or two-digit month and day.
std::optional<Date> strict_date(std::string_view s) {
  if (s.size() < 8 || s.size() > 10 || s[4] != '-') return std::nullopt;
  const std::size_t dash = s.find('-', 5);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view y = s.substr(0, 4);
  const std::string_view m = s.substr(5, dash - 5);
  const std::string_view d = s.substr(dash + 1);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d) || m.size() > 2 || d.size() > 2) return std::nullopt;
  const int year = std::stoi(std::string(y));
  const int month = std::stoi(std::string(m));
  const int day = std::stoi(std::string(d));
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return Date{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

std::optional<DateTime> iso_datetime(std::string_view s) {
  if (auto dt = parse_datetime_text(s)) return dt;
  std::optional<Date> d = parse_date_text(s);
  if (!d && s.size() == 8 && all_digits(s)) d = strict_date(std::string(s.substr(0, 4)) + "-" +
                                                             std::string(s.substr(4, 2)) + "-" +
                                                             std::string(s.substr(6, 2)));
  if (!d) return std::nullopt;
  DateTime dt;
  dt.date = *d;
  return dt;
}

// How a kind brings a date-time to the digits of a second its column
// keeps. PostgreSQL rounds the microseconds since 2000-01-01, a half away
// from that day (so 1999-12-31 23:59:59.5 becomes 23:59:59); MariaDB cuts
// the digits off, or, with TIME_ROUND_FRACTIONAL in the session's sql_mode,
// rounds a half up.
enum class FractionRule { Keep, RoundFrom2000, Cut, RoundHalfUp };

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// `dt` with `digits` digits of a second as `rule` makes it, its offset
// kept; none when that leaves the years a date-time holds.
std::optional<DateTime> with_fraction_digits(const DateTime& dt, int digits, FractionRule rule) {
  std::int64_t unit = 1;
  for (int i = std::max(digits, 0); i < 6; ++i) unit *= 10;
  if (unit == 1 || rule == FractionRule::Keep) return dt;
  const std::int64_t us = local_microseconds(dt);
  std::int64_t out = us;
  switch (rule) {
    case FractionRule::RoundFrom2000: {
      constexpr std::int64_t k2000 = 946684800LL * 1000000;
      const std::int64_t t = us - k2000;
      out = k2000 + (t >= 0 ? (t + unit / 2) / unit * unit : -(((-t) + unit / 2) / unit * unit));
      break;
    }
    case FractionRule::Cut:
      out = floor_div(us, unit) * unit;
      break;
    case FractionRule::RoundHalfUp:
      out = floor_div(us + unit / 2, unit) * unit;
      break;
    case FractionRule::Keep:
      break;
  }
  DateTime result = datetime_from_epoch_microseconds(out);
  if (result.date.year < 1 || result.date.year > 9999) return std::nullopt;
  result.offset = dt.offset;
  return result;
}

// The microseconds of MariaDB's text of a TIME: an optional minus, hours
// of one to three digits, minutes and seconds of two, and an optional
// fraction of up to six digits ("-838:59:59.5", "100:00:00").
std::optional<std::int64_t> mariadb_time_text_microseconds(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 3 || s.size() < colon + 6 || s[colon + 3] != ':') {
    return std::nullopt;
  }
  const std::string_view hours = s.substr(0, colon);
  const std::string_view minutes = s.substr(colon + 1, 2);
  const std::string_view seconds = s.substr(colon + 4, 2);
  std::string_view fraction = s.substr(colon + 6);
  if (!fraction.empty()) {
    if (fraction.front() != '.') return std::nullopt;
    fraction.remove_prefix(1);
    if (fraction.empty() || fraction.size() > 6 || !all_digits(fraction)) return std::nullopt;
  }
  if (!all_digits(hours) || !all_digits(minutes) || !all_digits(seconds)) return std::nullopt;
  const int m = std::stoi(std::string(minutes));
  const int sec = std::stoi(std::string(seconds));
  if (m > 59 || sec > 59) return std::nullopt;
  std::int64_t us = ((std::stoll(std::string(hours)) * 60 + m) * 60 + sec) * 1000000;
  if (!fraction.empty()) us += std::stoll((std::string(fraction) + "00000").substr(0, 6));
  return negative ? -us : us;
}

// A time-of-day key as a column of the time kind takes it: a naive time,
// the time of day of a naive date-time (what the column keeps of one), or
// text of a time; a MariaDB column also takes a duration and its own text
// of one (its TIME holds -838:59:59 to 838:59:59). None for anything else,
// left to the write.
std::optional<std::int64_t> time_key_microseconds(const Value& v, bool mariadb) {
  if (v.is_time() && !v.as_time().offset) return time_microseconds(v.as_time());
  if (v.is_datetime() && !v.as_datetime().offset) {
    const DateTime& dt = v.as_datetime();
    return time_microseconds(Time{dt.hour, dt.minute, dt.second, dt.microsecond, std::nullopt});
  }
  if (v.is_string()) {
    const std::string text = trim(v.as_string());
    if (mariadb) return mariadb_time_text_microseconds(text);
    const std::optional<Time> t = parse_time_text(text);
    if (t && !t->offset) return time_microseconds(*t);
    return std::nullopt;
  }
  if (mariadb && v.is_duration()) return v.as_duration().total_microseconds();
  return std::nullopt;
}

// Microseconds of a time brought to `digits` digits of a second: the
// digits cut off, or rounded with a half away from zero (PostgreSQL, and
// MariaDB with TIME_ROUND_FRACTIONAL).
std::int64_t time_with_fraction_digits(std::int64_t us, int digits, FractionRule rule) {
  std::int64_t unit = 1;
  for (int i = std::max(digits, 0); i < 6; ++i) unit *= 10;
  if (unit == 1 || rule == FractionRule::Keep) return us;
  const std::int64_t magnitude = us < 0 ? -us : us;
  const std::int64_t kept = rule == FractionRule::Cut ? magnitude / unit * unit : (magnitude + unit / 2) / unit * unit;
  return us < 0 ? -kept : kept;
}

// The value a time column of `type` is read back as, holding `us`
// microseconds: a time of day within a day; PostgreSQL's end of the day
// 24:00:00 and MariaDB's times outside the day as their own texts. None
// where the kind holds no such value.
std::optional<Value> time_as_read(std::int64_t us, std::optional<DatabaseType> type) {
  constexpr std::int64_t kDay = 86400LL * 1000000;
  if (us >= 0 && us < kDay) {
    return Value(Time{static_cast<std::uint8_t>(us / 3600000000LL), static_cast<std::uint8_t>(us / 60000000 % 60),
                      static_cast<std::uint8_t>(us / 1000000 % 60), static_cast<std::uint32_t>(us % 1000000),
                      std::nullopt});
  }
  if (type == DatabaseType::POSTGRESQL && us == kDay) return Value("24:00:00");
  if (mysql_like(type)) return as_time_column_holds(Value(Duration::from_microseconds(us)));
  return std::nullopt;
}

// The double a floating-point column stores of a number given as a
// decimal, a whole number or text: the nearest one, as each kind reads the
// number's digits. None where the column would refuse it (beyond the
// doubles either way) or it is no number.
std::optional<double> float_key(const Value& v) {
  std::string digits;
  if (v.is_decimal()) {
    digits = v.as_decimal().to_string();
  } else if (v.is_int() || v.is_big_int()) {
    digits = py_str(v);
  } else if (v.is_string()) {
    Decimal d;
    if (!Decimal::try_parse(trim(v.as_string()), d)) return std::nullopt;
    digits = d.to_string();
  } else {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double f = std::strtod(digits.c_str(), &end);
  if (end == digits.c_str() || *end != '\0') return std::nullopt;
  if (errno == ERANGE && (std::isinf(f) || f == 0)) return std::nullopt;
  return f;
}

// Each record's key of the floating-point columns `floats` as the float
// the column stores, so the rows read back (floats) are equal to it; a NaN
// in SQLite as the text NaN, which it stores and reads back.
void hold_float_keys(const RecordList& records, const std::vector<std::string>& floats, bool sqlite) {
  if (floats.empty()) return;
  for (const auto& record : records) {
    for (const auto& name : floats) {
      const Value* v = record->data().find(name);
      if (v == nullptr || v->is_bool()) continue;
      std::optional<double> f = v->is_float() ? std::optional<double>(v->as_float()) : float_key(*v);
      if (!f) continue;
      record->data().set(name, sqlite && std::isnan(*f) ? Value("NaN") : Value(*f));
    }
  }
}

// SQLite's affinity of a column, from its declared type by the database's
// own rules, in their order.
enum class Affinity { Integer, Text, Blob, Real, Numeric };

Affinity sqlite_affinity(const ColumnInfo& c) {
  // An undeclared type is listed as "NULL".
  if (c.kind == ColumnKind::Unknown && c.type_text == "NULL") return Affinity::Blob;
  std::string t = c.type_text;
  for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto has = [&](const char* part) { return t.find(part) != std::string::npos; };
  if (has("INT")) return Affinity::Integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
  if (has("BLOB") || t.empty()) return Affinity::Blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
  return Affinity::Numeric;
}

// PostgreSQL's text of a date or a date-time before the year 1, its era
// last ("0044-03-15 BC", "0044-03-15 12:00:00+00 BC"): its fields (the year
// as written, counted back from the year 1), or none for any other text.
// Its leap years are those of the years before 1 counted on through 0, so
// that 1 BC, 5 BC, ... have a 29 February.
std::optional<DateTime> before_year_one(std::string_view s) {
  constexpr std::string_view kEra = " BC";
  if (s.size() < 10 + kEra.size() || !names_era_before_year_one(s) || !all_digits(s.substr(0, 4))) return std::nullopt;
  const int year = std::stoi(std::string(s.substr(0, 4)));
  if (year < 1) return std::nullopt;
  // A year of the common era with the same February stands in for it.
  std::string stand_in(s.substr(0, s.size() - kEra.size()));
  stand_in.replace(0, 4, is_leap_year(1 - year) ? "2000" : "2001");
  std::optional<DateTime> dt = parse_datetime_text(stand_in);
  if (dt) dt->date.year = year;
  return dt;
}

// Whether a column stores a number written to it as a double: a
// floating-point column, and in SQLite any column whose affinity makes a
// double of a number's text.
bool stores_doubles(const ColumnInfo& c, std::optional<DatabaseType> type) {
  if (c.kind == ColumnKind::Float) return true;
  if (type != DatabaseType::SQLITE) return false;
  const Affinity affinity = sqlite_affinity(c);
  return affinity == Affinity::Real || affinity == Affinity::Numeric;
}

// What a double keeps of a finite number beyond its range: infinity above
// the largest double, zero below the smallest; none for a number that is
// held, if only as the nearest double. Only exact numbers are asked: a
// float is already what the column stores.
std::optional<double> double_out_of_range(const Value& v) {
  if (v.is_big_int()) {
    const double f = v.as_big_int().to_double();
    return std::isinf(f) ? std::optional<double>(f) : std::nullopt;
  }
  if (!v.is_decimal() || !v.as_decimal().is_finite() || v.as_decimal().is_zero()) return std::nullopt;
  const std::string digits = v.as_decimal().to_string();
  errno = 0;
  const double f = std::strtod(digits.c_str(), nullptr);
  if (errno == ERANGE && (std::isinf(f) || f == 0)) return f;
  return std::nullopt;
}

// What SQLite's NUMERIC affinity keeps of a decimal it would change, as
// its text. The decimal is bound as its text: digits alone within 64 bits
// are kept as that integer; any other number as the nearest double, made
// an integer where that is whole and within 64 bits. None for a number
// kept as itself or as a double that reads back equal (0.1, 1.50, any of 15
// significant digits or fewer), and for one beyond a double's range, which
// is told as such.
std::optional<std::string> sqlite_numeric_change(const Value& v) {
  // A whole number beyond 64 bits is refused as such before it is written.
  if (!v.is_decimal() || !v.as_decimal().is_finite()) return std::nullopt;
  const std::string digits = v.as_decimal().to_string();
  const auto significant = std::count_if(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (significant <= Dialect::kSqliteNumericDigits || double_out_of_range(v)) return std::nullopt;
  const std::size_t sign = digits.front() == '-' ? 1 : 0;
  if (digits.find_first_not_of("0123456789", sign) == std::string::npos) {
    errno = 0;
    (void)std::strtoll(digits.c_str(), nullptr, 10);
    if (errno != ERANGE) return std::nullopt;
  }
  const double kept = std::strtod(digits.c_str(), nullptr);
  if (!std::isfinite(kept)) return std::nullopt;
  if (std::trunc(kept) == kept && kept >= -9223372036854775808.0 && kept < 9223372036854775808.0) {
    const auto whole = static_cast<std::int64_t>(kept);
    if (Decimal::from_int(whole).compare(v.as_decimal()) == 0) return std::nullopt;
    return std::to_string(whole);
  }
  if (Decimal::from_double_shortest(kept).compare(v.as_decimal()) == 0) return std::nullopt;
  return py_float_repr(kept);
}

// Whether a floating-point column holds 4-byte floats: MariaDB's and
// MySQL's FLOAT (FLOAT(p) up to 24 reflects so), PostgreSQL's real.
bool four_byte_floats(const ColumnInfo& c, std::optional<DatabaseType> type) {
  if (c.kind != ColumnKind::Float) return false;
  if (mysql_like(type)) return c.type_text.rfind("FLOAT", 0) == 0;
  return type == DatabaseType::POSTGRESQL && c.type_text == "REAL";
}

// What a 4-byte float keeps of a finite double beyond its range: infinity
// above the largest one, zero below the smallest; none for one it holds,
// if only as the nearest float.
std::optional<double> float32_out_of_range(double d) {
  if (!std::isfinite(d) || d == 0) return std::nullopt;
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::copysign(std::numeric_limits<double>::infinity(), d);
  }
  if (static_cast<float>(d) == 0.0F) return std::copysign(0.0, d);
  return std::nullopt;
}

std::string float32_not_held(std::optional<DatabaseType> type, const ColumnInfo& column, const Value& v, double kept) {
  return label(type.value_or(DatabaseType::POSTGRESQL)) +
         " holds 4-byte floating-point numbers from 1.4e-45 to 3.4028235e+38 in size only: the value '" +
         safe_value(v) + "' for column '" + column.name + "' (type: " + column.type_text + ") would be stored as " +
         py_float_repr(kept) + ".";
}

// A whole number written with a fraction (2.0, 2.000) is that integer; one
// with a fraction is no integer, and an integer column would cut or round it.
bool has_fraction(const Value& v) {
  if (v.is_float()) return std::trunc(v.as_float()) != v.as_float();
  if (v.is_decimal()) return v.as_decimal().is_finite() && !v.as_decimal().is_integral();
  return false;
}

// The digits a finite number needs unrounded, before the point and after
// it: trailing zeros are no digits it needs (1.50 is held whole by a scale
// of 1). None for a value that is no finite decimal or float.
struct DigitsNeeded {
  std::int64_t whole;
  std::int64_t fraction;
};
std::optional<DigitsNeeded> digits_needed(const Value& v) {
  Decimal d;
  if (v.is_decimal()) {
    d = v.as_decimal();
  } else if (v.is_float() && std::isfinite(v.as_float())) {
    // A float stands for the number its shortest text shows.
    d = Decimal::from_double_shortest(v.as_float());
  } else {
    return std::nullopt;
  }
  if (!d.is_finite() || d.is_zero()) return std::nullopt;
  const std::string digits = d.coefficient_digits();
  const std::size_t last = digits.find_last_not_of('0');
  const auto exponent = static_cast<std::int64_t>(d.exponent()) + static_cast<std::int64_t>(digits.size() - last - 1);
  const auto significant = static_cast<std::int64_t>(last + 1);
  return DigitsNeeded{std::max<std::int64_t>(significant + exponent, 0), std::max<std::int64_t>(-exponent, 0)};
}

std::string fraction_not_held(const ColumnInfo& column, const Value& v) {
  return "Cannot convert value '" + safe_value(v) + "' to Integer for field '" + column.name +
         "': it has a fraction, which the integer column would not keep.";
}

}  // namespace

void DatabaseConnection::refuse_value_not_held(const TableInfo& table, const std::string& column,
                                               const Value& value) const {
  if (db_type != DatabaseType::SQLITE || !value.is_big_int()) return;
  const ColumnInfo* c = table.column(column);
  if (c == nullptr) return;
  const Affinity affinity = sqlite_affinity(*c);
  if (affinity != Affinity::Integer && affinity != Affinity::Numeric) return;
  // The text of the digits is converted too, so no form of the value keeps it.
  throw OverflowError("SQLite holds whole numbers from -9223372036854775808 to 9223372036854775807 only: the value '" +
                      py_str(value) + "' for column '" + c->name + "' (type: " + c->type_text +
                      ") would be stored as the floating-point number " +
                      py_float_repr(value.as_big_int().to_double()) + ".");
}

DatabaseConnection::ColumnCast DatabaseConnection::column_cast(const ColumnInfo& field) const {
  return ColumnCast{&field, static_cast<int>(family_of(field, db_type))};
}

std::optional<std::string> DatabaseConnection::value_not_stored(const ColumnInfo& column, const Value& v) const {
  const Family family = family_of(column, db_type);
  if ((family == Family::DateTime || family == Family::Date) && db_type != DatabaseType::POSTGRESQL && v.is_string() &&
      before_year_one(v.as_string())) {
    return label(db_type.value_or(DatabaseType::POSTGRESQL)) + " holds no dates before the year 1: the value '" +
           safe_value(v) + "' for column '" + column.name + "' (type: " + column.type_text + ") cannot be stored.";
  }
  if (family == Family::Integer && has_fraction(v)) return fraction_not_held(column, v);
  // A decimal column of a fixed scale rounds a number of more digits after
  // the point, saying so at most with a note: it would hold another value.
  // (One of more digits before the point than the column holds is the
  // server's to refuse, as out of range.) An SQLite column rounds nothing to
  // the scale it declares.
  // A decimal whose exponent is within the scale has no more digits after
  // the point than it, whatever they are: most values are told by that
  // alone, without counting their digits.
  if (column.kind == ColumnKind::Decimal && column.scale && db_type != DatabaseType::SQLITE &&
      !(v.is_decimal() && v.as_decimal().is_finite() && v.as_decimal().exponent() >= -*column.scale)) {
    const std::optional<DigitsNeeded> needed = digits_needed(v);
    if (needed && needed->fraction > *column.scale &&
        !(column.precision && needed->whole > *column.precision - *column.scale)) {
      return label(db_type.value_or(DatabaseType::POSTGRESQL)) + " would round the value '" + shown_number(v) +
             "' for column '" + column.name + "' (type: " + column.type_text + "), which holds " +
             std::to_string(*column.scale) + " digits after the point: the value has " +
             std::to_string(needed->fraction) + ".";
    }
  }
  if (four_byte_floats(column, db_type) && v.is_float()) {
    if (const std::optional<double> kept = float32_out_of_range(v.as_float())) {
      return float32_not_held(db_type, column, v, *kept);
    }
    return std::nullopt;
  }
  if (four_byte_floats(column, db_type) && v.is_decimal() && v.as_decimal().is_finite()) {
    const std::string digits = v.as_decimal().to_string();
    const double d = std::strtod(digits.c_str(), nullptr);
    const std::optional<double> kept =
        d == 0 && !v.as_decimal().is_zero() ? std::optional<double>(std::copysign(0.0, d)) : float32_out_of_range(d);
    if (kept) return float32_not_held(db_type, column, v, *kept);
    return std::nullopt;
  }
  if (stores_doubles(column, db_type)) {
    if (const std::optional<double> kept = double_out_of_range(v)) {
      return label(db_type.value_or(DatabaseType::POSTGRESQL)) +
             " holds floating-point numbers from 5e-324 to 1.7976931348623157e+308 in size only: the value '" +
             safe_value(v) + "' for column '" + column.name + "' (type: " + column.type_text +
             ") would be stored as " + py_float_repr(*kept) + ".";
    }
  }
  // A NUMERIC column of SQLite is no decimal: it keeps a number as an
  // integer or a double, and one of more digits than that keeps would be
  // stored as another value without a word.
  if (db_type == DatabaseType::SQLITE && sqlite_affinity(column) == Affinity::Numeric) {
    if (const std::optional<std::string> kept = sqlite_numeric_change(v)) {
      return "SQLite would store the value '" + shown_number(v) + "' for column '" + column.name +
             "' (type: " + column.type_text + ") as " + *kept +
             ": its numeric columns keep a number as an integer or a double.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> DatabaseConnection::undecodable_text(const TableInfo& table, const Record& record) const {
  std::optional<std::string> failure;
  record.data().for_each([&](std::string_view key, const Value& v) {
    if (failure) return;
    // A number beyond a double's range, or a date before the year 1, that
    // the column would store as another value. A float, the common value of
    // such columns, is what they store.
    // So are a number with a fraction, which an integer column would cut or
    // round, and one a 4-byte float column holds only as zero or infinity.
    if (v.is_decimal() || v.is_big_int() ||
        (v.is_float() && (std::trunc(v.as_float()) != v.as_float() || float32_out_of_range(v.as_float()))) ||
        (v.is_string() && names_era_before_year_one(v.as_string()) && db_type != DatabaseType::POSTGRESQL)) {
      if (const ColumnInfo* column = table.column(std::string(key))) {
        failure = value_not_stored(*column, v);
        if (failure) return;
      }
    }
    // A list or mapping goes as its display text, array text or JSON, where
    // bytes that are not UTF-8 would go as their escapes (save as the items
    // of an array of bytea, which holds them).
    if (v.is_list() || v.is_map()) {
      const ColumnInfo* column = table.column(std::string(key));
      if (column == nullptr) return;
      const bool bytea_items = holds_bytea_items(*column, db_type);
      // An array of bytea holds bytes items as they are, but not those of
      // its mappings, whose JSON has none.
      failure = bytea_items ? mapping_items_failure(key, v) : bytes_text_failure(key, v);
      if (failure) return;
      // A column of another kind than text takes it as the text its writer
      // makes (JSON for a JSON column and for MariaDB's others; array text
      // or JSON elsewhere), which a value of no such form (a date in a
      // mapping's JSON, a key JSON cannot take) cannot give: its record
      // fails alone, not the chunk it goes in.
      const bool json_column = column->kind == ColumnKind::Json && parses_json(db_type);
      if (json_column || family_of(*column, db_type) == Family::Other) {
        try {
          if (json_column) {
            (void)json_document(bytes_as_text(v));
          } else if (column->kind == ColumnKind::Array && v.is_list() && array_item_text(*column, db_type, v)) {
            // Made of its items' own forms.
          } else if (mysql_like(db_type)) {
            json::WriteOptions o;
            o.ensure_ascii = false;
            o.decimal_as_number = true;
            (void)json::dump(bytes_as_text(v), o);
          } else {
            (void)value_param_text(bytes_as_text(v));
          }
        } catch (const std::exception& e) {
          failure = "Cannot convert value '" + safe_value(v) + "' for field '" + std::string(key) + "': " + e.what();
        }
      }
      return;
    }
    // Text its reader has checked is not scanned again.
    if (!(v.is_bytes() && !utf8::is_strict(v.as_bytes().data)) &&
        !(v.is_string() && !v.is_checked_utf8() && !utf8::is_strict(v.as_string()))) {
      return;
    }
    const ColumnInfo* column = table.column(std::string(key));
    if (column == nullptr) return;
    if (column->kind == ColumnKind::Json && parses_json(db_type)) {
      // A document holds text with a lone surrogate by its escape, but no
      // form of bytes that are not UTF-8.
      if (v.is_bytes()) failure = json_bytes_failure(column->name, v);
      return;
    }
    if (family_of(*column, db_type) != Family::Text) return;
    try {
      (void)cast_value(*column, v);
    } catch (const ValueError& e) {
      failure = e.what();
    }
  });
  return failure;
}

// A zero date goes as the server's text to a column that holds text, and
// to a date column of a server that keeps zero dates (it reads its own text
// back into them); no other column holds one.
Value DatabaseConnection::zero_date_for_column(const ZeroDate& zero, const ColumnInfo& field, int family) const {
  const auto f = static_cast<Family>(family);
  if (f == Family::Text) return Value(zero.text());
  if (field.kind == ColumnKind::Json && parses_json(db_type)) return json_document(Value(zero.text()));
  if (mysql_like(db_type) && (f == Family::Date || f == Family::DateTime)) return Value(zero.text());
  const char* type = f == Family::DateTime  ? "DateTime"
                     : f == Family::Integer ? "Integer"
                     : f == Family::Number  ? "Numeric"
                     : f == Family::Boolean ? "Boolean"
                                            : "Date";
  cannot("value", Value(zero.text()), type, field);
}

Value DatabaseConnection::cast_value(const ColumnInfo& field, const Value& value) const {
  return cast_value(column_cast(field), value);
}

Value DatabaseConnection::cast_value(const ColumnCast& cast, const Value& value) const {
  if (value.is_none()) return Value();
  const ColumnInfo& field = *cast.column;
  const auto family = static_cast<Family>(cast.family);
  if (value.is_string() && value.as_string().empty() && family != Family::Text &&
      !(family == Family::PgBit && bit_varying(field))) {
    return Value();
  }
  if (const ZeroDate* zero = zero_date_of(value)) return zero_date_for_column(*zero, field, cast.family);
  // A column of bit strings takes the bits, every leading zero kept; a
  // column of text the bit string's own text (PostgreSQL's digits); any
  // other column the number they are.
  if (const BitString* bits = bit_string_of(value)) {
    if (family == Family::PgBit) return Value(bits->digits());
    if (family == Family::Text || field.kind == ColumnKind::Json) return cast_value(cast, bits->plain());
    return cast_value(cast, bits->number());
  }
  Value v = value;
  // PostgreSQL reads a text parameter of a bytea column as that type's
  // escapes (the text \x5a6f as the two bytes 5a 6f): text goes as its own
  // bytes, as the other servers store it.
  if (field.kind == ColumnKind::Bytes && v.is_string() &&
      (db_type == DatabaseType::POSTGRESQL || db_type == DatabaseType::COCKROACHDB) &&
      (v.is_checked_utf8() || utf8::is_strict(v.as_string()))) {
    v = Value(Bytes{v.as_string()});
  }
  // So it reads the items of a bytea array's text: they go in that type's
  // hex form, bytes as they are and text as its own bytes.
  if (field.kind == ColumnKind::Array && v.is_list()) {
    if (std::optional<std::string> text = array_item_text(field, db_type, v)) return Value(std::move(*text));
  }
  // A list or mapping goes as text, array text or JSON, where bytes that
  // are UTF-8 are the text they are, as a text column takes them alone.
  if (v.is_list() || v.is_map()) v = bytes_as_text(v);
  // A bytea column reads that text as its escapes too: it goes as its bytes.
  if (field.kind == ColumnKind::Bytes && (v.is_list() || v.is_map()) &&
      (db_type == DatabaseType::POSTGRESQL || db_type == DatabaseType::COCKROACHDB)) {
    return Value(Bytes{value_param_text(v)});
  }
  if (field.kind == ColumnKind::Json && parses_json(db_type)) {
    // Bytes that are not UTF-8, alone or inside a list or mapping, would
    // go as their display text (b'\\xff'), a value the source never held.
    if (v.is_bytes() && !utf8::is_strict(v.as_bytes().data)) throw ValueError(json_bytes_failure(field.name, v));
    if (std::optional<std::string> failure = bytes_text_failure(field.name, v)) throw ValueError(*failure);
    if (v.is_bytes()) v = Value(v.as_bytes().data);
    return json_document(v);
  }
  // PostgreSQL's date-time and date columns hold the two infinities, which
  // it reads and writes as these words: they go to it as written.
  if ((family == Family::DateTime || family == Family::Date) && db_type == DatabaseType::POSTGRESQL &&
      v.is_string() && (v.as_string() == "infinity" || v.as_string() == "-infinity")) {
    return v;
  }
  // So do they hold dates before the year 1, which no value of this program
  // holds: their text goes to it as it wrote it (a date-time's to a date
  // column as its date), which it reads exactly. A column without zone
  // reads the wall time of a text with an offset, so only a UTC one goes
  // to it.
  if ((family == Family::DateTime || family == Family::Date) && db_type == DatabaseType::POSTGRESQL &&
      v.is_string()) {
    if (const std::optional<DateTime> bc = before_year_one(v.as_string())) {
      if (family == Family::Date) return Value(v.as_string().substr(0, 10) + " BC");
      if (bc->offset && bc->offset->microseconds != 0 && !field.timezone) cannot("string", value, "DateTime", field);
      return v;
    }
  }
  switch (family) {
    case Family::Boolean:
      if (v.is_string()) {
        std::string lower = v.as_string();
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        v = Value(lower == "true" || lower == "1" || lower == "yes");
      } else if (v.is_integer() || v.is_float()) {
        v = Value(v.truthy());
      } else if (!v.is_bool()) {
        cannot("value", value, "Boolean", field);
      }
      break;
    case Family::Integer: {
      std::optional<Value> n;
      try {
        n = to_integer(v);
      } catch (const std::exception&) {
        n.reset();
      }
      if (!n) cannot("value", value, "Integer", field);
      if (has_fraction(v)) throw ValueError(fraction_not_held(field, value));
      v = *n;
      break;
    }
    case Family::Number:
      if (field.kind == ColumnKind::Float && mysql_like(db_type)) v = float_for_column(v);
      if (!(v.is_bool() || v.is_number())) {
        // Text goes through an exact decimal, so 12.50 is written as 12.50.
        Decimal d;
        const std::string t = v.is_string() ? trim(v.as_string()) : std::string();
        if (v.is_string() && Decimal::try_parse(t, d)) {
          if (field.kind != ColumnKind::Float) {
            v = Value(d);
          } else {
            v = mysql_like(db_type) ? float_for_column(Value(d)) : Value(std::stod(d.to_string()));
          }
        } else {
          try {
            v = float_from_text(t.empty() ? py_str(v) : t);
          } catch (const std::exception&) {
            cannot("value", value, "Numeric", field);
          }
          if (!v.is_float()) cannot("value", value, "Numeric", field);
        }
      }
      if (v.is_float() && four_byte_floats(field, db_type)) {
        if (const std::optional<double> kept = float32_out_of_range(v.as_float())) {
          throw ValueError(float32_not_held(db_type, field, value, *kept));
        }
      }
      break;
    case Family::DateTime:
      if (v.is_date()) break;
      // A server that keeps zero dates takes its own text of one back.
      if (v.is_string() && mysql_like(db_type) && is_zero_date_text(v.as_string())) break;
      if (v.is_string()) {
        auto dt = iso_datetime(v.as_string());
        if (!dt) cannot("string", value, "DateTime", field);
        v = Value(*dt);
      } else if ((v.is_integer() && !v.is_big_int()) || v.is_float()) {
        const auto dt = utc_from_epoch(v.is_float() ? v.as_float() : static_cast<double>(v.as_int()), field.timezone);
        if (!dt) cannot("value", value, "DateTime", field);
        v = Value(*dt);
      } else if (!v.is_datetime()) {
        cannot("value", value, "DateTime", field);
      }
      // A column without zone holds the UTC wall time of a value that has
      // an offset, so two instants never become one value and every kind
      // and write path stores the same.
      if (v.as_datetime().offset && !field.timezone) {
        const DateTime utc = datetime_from_epoch_microseconds(utc_microseconds(v.as_datetime()));
        if (utc.date.year < 1 || utc.date.year > 9999) cannot("value", value, "DateTime", field);
        v = Value(utc);
      }
      break;
    case Family::Date:
      if (v.is_date()) break;
      if (v.is_string() && mysql_like(db_type) && is_zero_date_text(v.as_string())) break;
      if (v.is_datetime()) {
        v = Value(v.as_datetime().date);
      } else if (v.is_string()) {
        auto d = strict_date(v.as_string());
        if (!d) cannot("string", value, "Date", field);
        v = Value(*d);
      } else {
        cannot("value", value, "Date", field);
      }
      break;
    case Family::Text:
      // Bytes are text only when they are UTF-8: their display text would
      // be written in their place and reported as the value.
      if (v.is_bytes()) {
        if (!utf8::is_strict(v.as_bytes().data)) {
          throw ValueError("Cannot convert value '" + safe_value(value) + "' to String for field '" + field.name +
                           "': it is not UTF-8 text.");
        }
        v = Value(v.as_bytes().data);
      }
      // Nor is text holding a lone surrogate (a JSON "\ud800"): no text
      // column holds one, and its bytes would be written in its place.
      if (v.is_string() && !v.is_checked_utf8() && !utf8::is_strict(v.as_string())) {
        throw ValueError("Cannot convert value '" + utf8::backslash_replaced(safe_value(value)) + "' to String for field '" +
                         field.name + "': it is not UTF-8 text.");
      }
      // A list or mapping is written as its items' display text, where
      // bytes that are not UTF-8 would show as their escapes.
      if (std::optional<std::string> failure = bytes_text_failure(field.name, v)) {
        throw ValueError(*failure);
      }
      if (v.is_list()) {
        std::string joined;
        bool first = true;
        for (const Value& item : v.as_list().items) {
          if (!first) joined += ",";
          joined += py_str(item);
          first = false;
        }
        v = Value(joined);
      }
      break;
    default:
      break;
  }
  // A column of times of day without zone holds the UTC time of a time with
  // an offset, as a date-time column without zone holds the UTC wall time:
  // the offset is applied (12:00:00-12 is 00:00:00), never dropped.
  if (field.kind == ColumnKind::Time && !field.timezone && v.is_time() && v.as_time().offset) {
    v = Value(utc_time_of_day(v.as_time()));
  }
  if (single_bit(field, family, v)) {
    // A single bit, written as the text PostgreSQL reads into BIT(1).
    return Value(v.truthy() ? "1" : "0");
  }
  if (db_type == DatabaseType::ORACLE && family == Family::Boolean) {
    return Value(static_cast<std::int64_t>(v.truthy() ? 1 : 0));
  }
  if (family == Family::Text && !v.is_string()) return Value(py_str(v));
  return v;
}

void DatabaseConnection::hold_keys_as_stored(const std::shared_ptr<Table>& table, const RecordList& records,
                                             const std::vector<std::string>& key_mapping,
                                             const OperationOptions& options) {
  // A date-time key is held as the value the write stores, so the lookup
  // compares the column's own form: a number as its instant (the field's
  // type reads only text and date-times), a value with an offset as its
  // UTC wall time in a zone-less column, and one without offset, in a
  // zone-aware column, as the instant the session (in UTC) reads it as;
  // that column's rows are read back with their offset, and a wall time
  // without one is never equal to them. A column that keeps fewer digits
  // of a second than the value has stores it rounded or cut as its kind
  // does, and is read back so; a time-of-day key likewise, as the time
  // (or, in MariaDB, the duration) its column reads back. A key of a
  // floating-point column is held as the float the column stores.
  const auto info = get_sqlalchemy_table(*table);
  struct KeyColumn {
    std::string name;
    ColumnCast cast;
    FractionRule rule = FractionRule::Keep;
    int digits = 6;
    KeyColumnForms noted;
    bool time = false;
  };
  std::vector<KeyColumn> columns;
  std::vector<std::string> floats;
  for (const auto& name : key_mapping) {
    const ColumnInfo* column = info->column(name);
    if (column == nullptr) continue;  // the matching names the missing field
    const ColumnCast cast = column_cast(*column);
    // A zero date key the column cannot hold finds no row and can make
    // none: its record fails, naming the value and the column, and the
    // others go on.
    for (const auto& record : records) {
      const Value* v = record->data().find(name);
      if (v == nullptr || zero_date_of(*v) == nullptr || record->record_report().status == RecordStatus::ERROR) continue;
      try {
        static_cast<void>(cast_value(cast, *v));
      } catch (const ValueError& e) {
        record->record_report().error(e.what());
        log_of(options.logger).error(e.what());
      }
    }
    // Bytes into a text column are held as the text the column stores, and
    // text into a binary one, where the server reads its rows back as
    // bytes, as its bytes: the matching then compares what the rows hold.
    // Bytes no text column holds fail their record, as the write would.
    const bool text_column = static_cast<Family>(cast.family) == Family::Text;
    const bool bytes_read_back = column->kind == ColumnKind::Bytes && db_type != DatabaseType::SQLITE;
    for (const auto& record : records) {
      if (!text_column && !bytes_read_back) break;
      const Value* v = record->data().find(name);
      if (v == nullptr || record->record_report().status == RecordStatus::ERROR) continue;
      if (text_column && v->is_bytes()) {
        try {
          record->data().set(name, cast_value(cast, *v));
        } catch (const ValueError& e) {
          record->record_report().error(e.what());
          log_of(options.logger).error(e.what());
        }
      } else if (bytes_read_back && v->is_string() && (v->is_checked_utf8() || utf8::is_strict(v->as_string()))) {
        record->data().set(name, Value(Bytes{v->as_string()}));
      }
    }
    if (static_cast<Family>(cast.family) == Family::DateTime) columns.push_back({name, cast, {}, 6, {}, false});
    if (column->kind == ColumnKind::Time && !column->timezone) columns.push_back({name, cast, {}, 6, {}, true});
    if (column->kind == ColumnKind::Float) floats.push_back(name);
  }
  hold_float_keys(records, floats, db_type == DatabaseType::SQLITE);
  if (columns.empty()) return;
  std::optional<bool> rounds_fractions;  // MariaDB's session: TIME_ROUND_FRACTIONAL
  bool some_fewer_digits = false;
  for (KeyColumn& k : columns) {
    const std::optional<int> digits = k.cast.column->fraction_digits;
    if (!digits || *digits >= 6 || *digits < 0) continue;
    if (db_type == DatabaseType::POSTGRESQL) {
      // A time of day is rounded from midnight, a half up.
      k.rule = k.time ? FractionRule::RoundHalfUp : FractionRule::RoundFrom2000;
    } else if (db_type == DatabaseType::MARIADB) {
      if (!rounds_fractions) rounds_fractions = session_rounds_fractions();
      k.rule = *rounds_fractions ? FractionRule::RoundHalfUp : FractionRule::Cut;
    } else {
      continue;  // a rule not known here: the key stays as given
    }
    k.digits = *digits;
    k.noted.field = k.name;
    k.noted.digits = *digits;
    k.noted.how = k.rule == FractionRule::Cut ? "cut" : "rounded";
    some_fewer_digits = true;
  }
  // Per record, the keys of the columns that keep fewer digits, as given
  // (cast to the column) and as stored, to find the records one stored key
  // makes of different keys.
  struct Keys {
    std::vector<Value> given;         // cast to the column, before its digits
    std::vector<std::string> source;  // as the record gave them
  };
  std::vector<std::optional<Keys>> keys(some_fewer_digits ? records.size() : 0);
  // Notes record i's key of column k: `given` as cast to the column,
  // `stored` as the column keeps it.
  const auto note = [&](KeyColumn& k, std::size_t i, const Value& source, const Value& given, const Value& stored) {
    if (!keys.empty()) {
      if (!keys[i]) keys[i].emplace();
      keys[i]->given.push_back(given);
      keys[i]->source.push_back(py_str(source));
    }
    if (!(stored == given) && k.noted.changed++ == 0) {
      k.noted.first_given = py_str(source);
      k.noted.first_stored = py_str(stored);
    }
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    for (KeyColumn& k : columns) {
      const Value* v = record->data().find(k.name);
      if (k.time) {
        if (v == nullptr) continue;
        const std::optional<std::int64_t> us = time_key_microseconds(*v, mysql_like(db_type));
        if (!us) continue;  // the write takes or refuses it as it is
        const std::optional<Value> given = time_as_read(*us, db_type);
        const std::optional<Value> stored = time_as_read(time_with_fraction_digits(*us, k.digits, k.rule), db_type);
        if (!given || !stored) continue;
        if (k.rule != FractionRule::Keep) note(k, i, *v, *given, *stored);
        record->data().set(k.name, *stored);
        continue;
      }
      if (v == nullptr || !((v->is_integer() && !v->is_big_int()) || v->is_float() || v->is_string() ||
                            v->is_datetime())) {
        continue;
      }
      try {
        Value held = cast_value(k.cast, *v);
        if (k.cast.column->timezone && held.is_datetime()) {
          DateTime utc = held.as_datetime().offset
                             ? datetime_from_epoch_microseconds(utc_microseconds(held.as_datetime()))
                             : held.as_datetime();
          if (utc.date.year < 1 || utc.date.year > 9999) continue;  // the write reports it
          utc.offset = UtcOffset{0};
          held = Value(utc);
        }
        if (!held.is_datetime()) continue;
        if (k.rule != FractionRule::Keep) {
          const std::optional<DateTime> stored = with_fraction_digits(held.as_datetime(), k.digits, k.rule);
          if (!stored) continue;  // past the last year: the write reports it
          const Value kept(*stored);
          note(k, i, *v, held, kept);
          held = kept;
        }
        record->data().set(k.name, held);
      } catch (const ValueError&) {
        // Outside the years a date-time holds: the write reports it.
      }
    }
  }
  if (!some_fewer_digits) return;
  // Records whose key the columns make the same as an earlier record's
  // different key: both reach one target record.
  std::size_t rounding = 0;
  for (const KeyColumn& k : columns) rounding += k.rule != FractionRule::Keep ? 1 : 0;
  std::unordered_map<std::string, std::size_t> first_of;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!keys[i] || keys[i]->given.size() != rounding) continue;
    std::string stored;
    for (const auto& name : key_mapping) {
      const Value* v = records[i]->data().find(name);
      stored += (v == nullptr ? std::string("-") : py_repr(*v)) + '\x1f';
    }
    const auto [it, fresh] = first_of.emplace(std::move(stored), i);
    if (fresh) continue;
    const Keys& earlier = *keys[it->second];
    std::size_t g = 0;
    for (KeyColumn& k : columns) {
      if (k.rule == FractionRule::Keep) continue;
      const std::size_t at = g++;
      if (keys[i]->given[at] == earlier.given[at]) continue;
      if (k.noted.merged++ == 0) {
        k.noted.merged_given = keys[i]->source[at];
        k.noted.merged_earlier = earlier.source[at];
        k.noted.merged_stored = py_str(*records[i]->data().find(k.name));
      }
      break;  // the record is told of once, by its first such column
    }
  }
  if (options.key_column_forms == nullptr) return;
  std::vector<KeyColumnForms> noted;
  for (KeyColumn& k : columns) {
    if (k.noted.changed > 0 || k.noted.merged > 0) noted.push_back(std::move(k.noted));
  }
  add_key_column_forms(*options.key_column_forms, noted);
}

Connection::HeldKeyTest DatabaseConnection::keys_compared_as_held(const Table& table, const std::string& field) {
  const ColumnInfo* column = get_sqlalchemy_table(table)->column(field);
  if (column == nullptr) return {};
  // Bytes are compared as bytes, never as the text a String field makes of
  // them (their display text).
  if (column->kind == ColumnKind::Bytes) return [](const Value& held) { return held.is_bytes(); };
  if (column->kind == ColumnKind::Float) {
    const bool sqlite = db_type == DatabaseType::SQLITE;
    return [sqlite](const Value& held) {
      return held.is_float() || (sqlite && held.is_string() && held.as_string() == "NaN");
    };
  }
  if (column->kind != ColumnKind::Time || column->timezone) return {};
  const bool mariadb = mysql_like(db_type);
  const bool day_end = db_type == DatabaseType::POSTGRESQL;
  return [mariadb, day_end](const Value& held) {
    if (held.is_time()) return !held.as_time().offset;
    if (!held.is_string()) return false;
    return mariadb ? mariadb_time_text_microseconds(held.as_string()).has_value()
                   : day_end && held.as_string() == "24:00:00";
  };
}

bool DatabaseConnection::session_rounds_fractions() {
  std::lock_guard lock(mutex_);
  const ResultSet r = data_session().query("SELECT @@SESSION.sql_mode", {});
  if (r.rows.empty() || r.rows.front().empty() || !r.rows.front().front().is_string()) return false;
  std::string mode = r.rows.front().front().as_string();
  for (char& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::size_t start = 0;
  while (start <= mode.size()) {
    const std::size_t comma = mode.find(',', start);
    if (mode.substr(start, comma == std::string::npos ? std::string::npos : comma - start) == "TIME_ROUND_FRACTIONAL") {
      return true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

namespace {

// The text holding a lone surrogate that `value` is, or that its lists and
// mappings hold: a Python str with no UTF-8 form, which stays a Python
// object. Only Python objects and containers are looked into, so a plain
// value costs a type test.
std::optional<std::string> python_surrogate_text(const Value& value) {
  if (value.is_object()) return python::lone_surrogate_text(value);
  if (value.is_list()) {
    for (const Value& item : value.as_list().items) {
      if (auto text = python_surrogate_text(item)) return text;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (auto text = python_surrogate_text(key)) return text;
      if (auto text = python_surrogate_text(item)) return text;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string DatabaseConnection::cast_literal(const ColumnInfo& field, const Value& value,
                                             std::vector<Value>& params) const {
  // A filter's text holding a lone surrogate has no form a server reads as
  // that text: its str() would send the characters of the surrogate's
  // escape, which match rows holding those characters. The read fails,
  // naming the value and the field.
  if (std::optional<std::string> text = python_surrogate_text(value)) {
    throw ValueError(surrogate_filter_failure(field.name, *text));
  }
  Value cast = cast_value(field, value);
  if (cast.is_none()) return "NULL";
  const Dialect& d = Dialect::of(db_type.value_or(DatabaseType::POSTGRESQL));
  params.push_back(std::move(cast));
  std::string p = d.placeholder(params.size());
  if (single_bit(field, family_of(field, db_type), value)) return "CAST(" + p + " AS BIT(1))";
  return p;
}

std::string DatabaseConnection::add_filter_from_query(const TableInfo& table, const QueryPtr& query,
                                                      const VariableList& variables,
                                                      std::vector<Value>& params) const {
  if (!query) return {};
  const Dialect& d = Dialect::of(db_type.value_or(DatabaseType::POSTGRESQL));
  auto column = [&](const std::string& field_name) -> const ColumnInfo& {
    const ColumnInfo* c = table.column(field_name);
    if (!c) throw KeyError(py_repr(Value(field_name)));
    return *c;
  };
  // A list of values the column may equal. A member without value asks for
  // the rows without one, as an equality with it does (IS NULL): IN (NULL)
  // would match no row, where the records' own test matches them.
  auto one_of = [](const std::string& col, const std::vector<std::string>& items) -> std::string {
    std::string in;
    bool null = false;
    for (const std::string& item : items) {
      if (item == "NULL") {
        null = true;
        continue;
      }
      in += (in.empty() ? "" : ", ") + item;
    }
    if (in.empty()) return null ? col + " IS NULL" : std::string("1 = 0");
    in = col + " IN (" + in + ")";
    return null ? "(" + in + " OR " + col + " IS NULL)" : in;
  };

  if (auto* basic = dynamic_cast<const filter::BasicQuery*>(query.get())) {
    std::string out;
    for (const auto& [field_name, vof] : basic->query_dict) {
      const ColumnInfo& c = column(field_name);
      const std::string lit = cast_literal(c, vof.fetch(variables), params);
      if (!out.empty()) out += " AND ";
      out += d.quote(c.name) + (lit == "NULL" ? " IS NULL" : " = " + lit);
    }
    return out;
  }
  if (auto* native = dynamic_cast<const filter::NativeQuery*>(query.get())) {
    // The user's own condition, kept as one parenthesised term.
    const std::string sql =
        render_native_text(native->query_string, variables, db_type.value_or(DatabaseType::POSTGRESQL));
    // The line break keeps a trailing "--" comment from swallowing the parenthesis.
    return sql.empty() ? std::string() : "(" + sql + "\n)";
  }
  if (auto* list = dynamic_cast<const filter::ListQuery*>(query.get())) {
    const ColumnInfo& c = column(list->field);
    std::vector<std::string> items;
    for (const Value& v : *list->get_values(variables)) items.push_back(cast_literal(c, v, params));
    return one_of(d.quote(c.name), items);
  }

  std::function<std::string(const filter::Query&)> build = [&](const filter::Query& q) -> std::string {
    if (auto* atomic = dynamic_cast<const filter::AtomicStandardQuery*>(&q)) {
      const ColumnInfo& c = column(atomic->field);
      const std::string col = d.quote(c.name);
      Value evaluated = atomic->get_value(variables);
      std::vector<std::string> list;
      std::string one = "NULL";
      const bool is_list = evaluated.is_list();
      // Every value is cast, so one that cannot be fails whatever the
      // connective; a cast the condition does not place is unbound again,
      // or the statement would carry more values than placeholders.
      const std::size_t bound_before = params.size();
      if (is_list) {
        for (const Value& item : evaluated.as_list().items) list.push_back(cast_literal(c, item, params));
      } else {
        one = cast_literal(c, evaluated, params);
      }
      using filter::Connective;
      const bool places_value = atomic->connective != Connective::IsNull &&
                                atomic->connective != Connective::IsNotNull &&
                                is_list == (atomic->connective == Connective::In);
      if (!places_value) params.resize(bound_before);
      const bool null = one == "NULL";
      switch (atomic->connective) {
        case Connective::IsEqualTo:
          return null ? col + " IS NULL" : col + " = " + one;
        case Connective::IsNotEqualTo:
          return null ? col + " IS NOT NULL" : col + " <> " + one;
        case Connective::GreaterThan:
          return col + " > " + one;
        case Connective::GreaterThanOrEqualTo:
          return col + " >= " + one;
        case Connective::LessThan:
          return col + " < " + one;
        case Connective::LessThanOrEqualTo:
          return col + " <= " + one;
        case Connective::IsNull:
          return col + " IS NULL";
        case Connective::IsNotNull:
          return col + " IS NOT NULL";
        case Connective::In: {
          if (!is_list) throw ValueError("The In filter on field '" + c.name + "' needs a list of values.");
          return one_of(col, list);
        }
        case Connective::Contains:
        case Connective::DoesNotContain: {
          // % and _ in the value match themselves, as the client-side test
          // reads Contains.
          if (null) return atomic->connective == Connective::Contains ? "1 = 0" : "1 = 1";
          Value& bound = params.back();
          bound = Value("%" + Dialect::escape_like(bound.is_string() ? bound.as_string() : py_str(bound)) + "%");
          const std::string like = d.like_sql(col, one);
          return atomic->connective == Connective::Contains ? like : "NOT (" + like + ")";
        }
      }
    }
    if (auto* combined = dynamic_cast<const filter::CombinedStandardQuery*>(&q)) {
      std::vector<std::string> parts;
      for (const auto& sub : combined->sub_queries) parts.push_back("(" + build(*sub) + ")");
      const auto connective = combined->connective.value_or(filter::LogicalConnective::AND);
      if (connective == filter::LogicalConnective::NOT) {
        return parts.empty() ? std::string("1 = 1") : "NOT " + parts.front();
      }
      if (parts.empty()) return connective == filter::LogicalConnective::AND ? "1 = 1" : "1 = 0";
      std::string out;
      const char* joiner = connective == filter::LogicalConnective::AND ? " AND " : " OR ";
      for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? joiner : "") + parts[i];
      return out;
    }
    throw ValueError("Could not build filter for query of type '" + std::string(q.type_name()) + "'.");
  };
  return build(*query);
}

}  // namespace vx::adaptors::database
