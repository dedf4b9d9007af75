/*
 * Turns stored values into typed ones and back again: str_decode reads a text or loosely typed
 * value, str_encode writes the text form, and validate tells whether a value already fits. Twelve
 * type objects share the DataType defaults and override what differs; a decoder tests for None,
 * empty text and already fitting values before it parses. Number, date and duration texts try a
 * strict, quick reading first and a wider one after it, with Python's conversions and error
 * messages as the model. One Registry, built on first use, owns the twelve objects, and the
 * lookups by name, class, field kind or JSON map return pointers or references into it.
 */
#include "backend/data_model/data_types.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <algorithm>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/era.hpp"
#include "backend/core/free_date_parser.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/attachment.hpp"

namespace vx {

// ---- value classes -----------------------------------------------------------

std::string value_class_repr(ValueClass cls) {
  // Indexed by the enumerator's number, so the names must stand in the order in which ValueClass
  // declares its members; a new class needs its name at the same position.
  static constexpr std::array<std::string_view, 16> kNames = {
      "bool",  "int",  "float", "decimal.Decimal", "str", "bytes", "datetime.datetime", "datetime.date",
      "datetime.time", "datetime.timedelta", "list", "tuple", "dict", "NormalisedPrice", "Attachment", "NoneType"};
  return "<class '" + std::string(kNames[static_cast<std::size_t>(cls)]) + "'>";
}

namespace {

// An object value of another class, or a null object pointer, makes the dynamic_cast give nullptr
// and so counts as no attachment.
bool is_attachment(const Value& v) {
  return v.is_object() && dynamic_cast<const Attachment*>(v.as_object().get()) != nullptr;
}

// Tuples are stored as lists of another kind, so is_list alone would let them through.
bool is_plain_list(const Value& v) { return v.is_list() && v.as_list().kind == SeqKind::List; }

bool is_empty_text(const Value& v) {
  const auto* text = std::get_if<std::string>(&v.storage());
  return text != nullptr && text->empty();
}

}  // namespace

// Follows Python's isinstance, where bool is a subclass of int and datetime a subclass of date:
// true is an instance of Integer, and a date-time is an instance of Date. The reverse does not
// hold, so a plain date is no DateTime.
bool is_instance(const Value& v, ValueClass cls) {
  switch (cls) {
    case ValueClass::Boolean: return v.is_bool();
    case ValueClass::Integer: return v.is_bool() || v.is_integer();
    case ValueClass::Float: return v.is_float();
    case ValueClass::Decimal: return v.is_decimal();
    case ValueClass::String: return v.is_string();
    case ValueClass::Bytes: return v.is_bytes();
    case ValueClass::DateTime: return v.is_datetime();
    case ValueClass::Date: return v.is_date() || v.is_datetime();
    case ValueClass::Time: return v.is_time();
    case ValueClass::Duration: return v.is_duration();
    case ValueClass::List: return is_plain_list(v);
    case ValueClass::Tuple: return v.is_list() && v.as_list().kind == SeqKind::Tuple;
    case ValueClass::Map: return v.is_map();
    case ValueClass::Price: return v.is_price();
    case ValueClass::Attachment: return is_attachment(v);
    case ValueClass::NoneType: return v.is_none();
  }
  // Reached only for a number outside the enumerators; the switch has no default, so a compiler
  // can warn when a new class is left out.
  return false;
}

// ---- the interface's defaults ----------------------------------------------------

bool DataType::validate(const Value& value) const {
  // A type without a class accepts nothing here, which is why OtherType overrides validate.
  auto cls = py_class();
  return cls && is_instance(value, *cls);
}

// None becomes the empty text and a string stays as it is, without quotes; other values take the
// form Python's str() gives. CurrencyType reuses this after its own test for empty values.
std::string DataType::default_encode(const Value& value) {
  if (value.is_none()) return {};
  if (value.is_string()) return value.as_string();
  return py_str(value);
}

std::optional<std::string> DataType::str_encode(const Value& value) const { return default_encode(value); }

// The default reading converts nothing: None and empty text give None, a value that already
// validates is returned, and the rest throws TypeError. Types that parse text override it.
Value DataType::str_decode(const Value& string_value) const {
  if (string_value.is_none() || is_empty_text(string_value)) return {};
  if (validate(string_value)) return string_value;
  throw TypeError("Cannot convert '" + string_value.type_name() + "' to " + std::string(name()));
}

Value DataType::to_json(const Value& value) const { return value; }

// The map holds the name alone, which is also the one entry data_type_from_json looks at when it
// reads a type back.
Value DataType::model_json() const {
  Value m = Value::map();
  m.as_map().set("name", std::string(name()));
  return m;
}

// ---- classes and field kinds of the twelve ---------------------------------------

#define VX_CLASS_AND_FIELD(Class, Cls, Field)                                             \
  std::optional<ValueClass> Class::py_class() const noexcept { return Cls; }              \
  std::optional<FieldKindId> Class::field() const noexcept { return Field; }

// Two rows leave a gap that the lookups rely on: FileType has no field kind and OtherType no
// class. A search for "no field kind" therefore finds FileType, and one for "no class" finds
// OtherType.
VX_CLASS_AND_FIELD(BooleanType, ValueClass::Boolean, FieldKindId::Boolean)
VX_CLASS_AND_FIELD(IntegerType, ValueClass::Integer, FieldKindId::Integer)
VX_CLASS_AND_FIELD(NumericType, ValueClass::Decimal, FieldKindId::Numeric)
VX_CLASS_AND_FIELD(StringType, ValueClass::String, FieldKindId::String)
VX_CLASS_AND_FIELD(DateTimeType, ValueClass::DateTime, FieldKindId::DateTime)
VX_CLASS_AND_FIELD(DateType, ValueClass::Date, FieldKindId::Date)
VX_CLASS_AND_FIELD(TimeType, ValueClass::Time, FieldKindId::Time)
VX_CLASS_AND_FIELD(DurationType, ValueClass::Duration, FieldKindId::Duration)
VX_CLASS_AND_FIELD(FileType, ValueClass::Attachment, std::nullopt)
VX_CLASS_AND_FIELD(ListType, ValueClass::List, FieldKindId::List)
VX_CLASS_AND_FIELD(CurrencyType, ValueClass::Price, FieldKindId::Currency)
VX_CLASS_AND_FIELD(OtherType, std::nullopt, FieldKindId::Other)

#undef VX_CLASS_AND_FIELD

// ---- boolean -------------------------------------------------------------------

Value BooleanType::str_decode(const Value& v) const {
  // Only a truly empty text gives None. A text of blanks is stripped later, matches no word and
  // throws.
  if (v.is_none() || is_empty_text(v)) return {};
  if (v.is_bool()) return v;
  std::string text;
  if (const auto* cell = std::get_if<std::string>(&v.storage())) {
    std::string_view s = py_strip(*cell);
    // The words are short: lower-case into a small buffer and compare there.
    if (s.size() <= 5) {
      // Five characters is the length of the longest word, "false"; the size test above keeps the
      // loop inside the buffer.
      char buf[5];
      for (std::size_t i = 0; i < s.size(); ++i) buf[i] = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] + 32) : s[i];
      std::string_view w(buf, s.size());
      switch (w.size()) {
        case 1:
          if (w[0] == '1') return true;
          if (w[0] == '0') return false;
          break;
        case 2:
          if (w == "no") return false;
          break;
        case 3:
          if (w == "yes") return true;
          break;
        case 4:
          if (w == "true") return true;
          break;
        case 5:
          if (w == "false") return false;
          break;
        default:
          break;
      }
      // Reached only when no word matched, so the lowered text is kept for the error message.
      text.assign(w);
    } else {
      text = lower_ascii(s);
    }
  } else {
    // Other values are judged by their text: the integer 1 reads "1" and is true, while the float
    // 1.0 reads "1.0" and is refused.
    text = lower_ascii(py_strip(py_str(v)));
  }
  // Decides for the values that came through their text form; a short string cell was already
  // compared in the switch.
  if (text == "1" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "false") return false;
  throw ValueError("Could not parse boolean value from string '" + text + "'.");
}

// ---- integer -------------------------------------------------------------------

namespace {

// Takes the text as the caller received it, so the message shows the user's own input and not a
// stripped or converted copy.
[[noreturn]] void bad_int_literal(const std::string& original) {
  throw ValueError("invalid literal for int() with base 10: " + py_repr_string(original));
}

// int(text): blanks around, one sign, digits with single underscores
// between them, leading zeros allowed.
Value int_from_text(const std::string& original) {
  if (auto v = parse_py_int64(original)) return Value(static_cast<long long>(*v));
  // Beyond 64 bits, other scripts' digits, Unicode blanks.
  BigInt big;
  if (!BigInt::try_parse(original, big)) bad_int_literal(original);
  // A value that fits is brought back to the 64-bit form, so the same number does not end up in
  // two representations depending on which parser read it.
  if (big.fits_int64()) return Value(static_cast<long long>(big.to_int64()));
  return Value::from_big(std::move(big));
}

Value int_from_decimal(const Decimal& d) {
  if (d.is_nan()) throw ValueError("cannot convert NaN to integer");
  if (d.is_infinite()) throw OverflowError("cannot convert Infinity to integer");
  if (d.fits_int64()) return Value(static_cast<long long>(d.to_int64()));
  return Value::from_big(d.to_big_int());
}

// Drops the fraction toward zero, as int() does: 2.7 gives 2 and -2.7 gives -2. NaN and infinity
// have no integer and must be refused before the cast.
Value int_from_float(double f) {
  if (std::isnan(f)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(f)) throw OverflowError("cannot convert float infinity to integer");
  double t = std::trunc(f);
  // The bound lies a little below 2^63 (about 9.223e18), so the cast is defined for whatever
  // passes. Larger floats go through an exact Decimal instead.
  if (t >= -9.2e18 && t <= 9.2e18) return Value(static_cast<long long>(t));
  return int_from_decimal(Decimal::from_double(t));
}

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// int() also reads digits of other scripts and Unicode blanks; such texts
// are rare, so they take this second, slower road.
Value int_from_any_text(const std::string& original) {
  if (!has_non_ascii(original)) return int_from_text(original);
  std::string ascii = py_numeric_ascii(original);
  try {
    return int_from_text(ascii);
  } catch (const ValueError&) {
    // Thrown anew because the inner message would quote the converted ASCII text instead of the
    // one that was given.
    bad_int_literal(original);
  }
}

// Picks the conversion by the kind of the value. None is not handled and ends in the TypeError, so
// callers must filter it out first.
Value int_conversion(const Value& v) {
  if (v.is_string()) return int_from_any_text(v.as_string());
  if (v.is_bytes()) return int_from_text(v.as_bytes().data);
  if (v.is_decimal()) return int_from_decimal(v.as_decimal());
  if (v.is_float()) return int_from_float(v.as_float());
  if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
  if (v.is_integer()) return v;
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" + v.type_name() +
                  "'");
}

// The plain cell: an optional sign and 1 to 18 ASCII digits, nothing else.
// Such a text fits int64 and needs none of the checks for blanks,
// underscores or other scripts' digits.
//
// Eight digits at a time where the text has them: the digit loop is most of
// the cost of an integer column, and one multiply-and-mask round per pair,
// quad and octet is shorter than eight dependent steps.
bool eight_digits(const char* p, std::uint64_t& value) noexcept {
  // Copied with memcpy because the text may start at any address; reading it through a cast
  // pointer would break alignment and aliasing rules. The caller must guarantee eight readable
  // bytes.
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  // Every byte in '0'..'9': high nibble 3, and adding 6 keeps it there.
  if ((chunk & 0xF0F0F0F0F0F0F0F0ull) != 0x3030303030303030ull ||
      ((chunk + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) != 0x3030303030303030ull)
    return false;
  // Each byte now holds a digit from 0 to 9. For "12345678" the three folds give 12, 34, 56, 78,
  // then 1234, 5678, then 12345678.
  chunk -= 0x3030303030303030ull;
  // The first digit sits in the lowest byte: fold neighbours into pairs,
  // pairs into quads, quads into the octet.
  chunk = (chunk * 10 + (chunk >> 8)) & 0x00FF00FF00FF00FFull;
  // No lane spills into its neighbour: a pair is at most 99, so 99 * 100 + 99 = 9999 fits 16 bits,
  // and in the next step 99999999 fits 32 bits.
  chunk = (chunk * 100 + (chunk >> 16)) & 0x0000FFFF0000FFFFull;
  chunk = (chunk * 10000 + (chunk >> 32)) & 0xFFFFFFFFull;
  value = chunk;
  return true;
}

// Returning false means "not the plain form", not "not an integer": the caller then tries the full
// parser, and `out` is left untouched.
bool plain_int(std::string_view s, std::int64_t& out) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) ++p;
  // Eighteen digits stay below 10^18 and so below 2^63, which means that neither the sum nor the
  // negation can overflow. A lone sign or an empty text leaves no digits and is passed on.
  if (p == end || end - p > 18) return false;
  std::int64_t v = 0;
  // The folding in eight_digits expects the first character in the lowest byte, which holds only
  // on little-endian machines; others read every digit in the loop below.
  if constexpr (std::endian::native == std::endian::little) {
    // "-1234567890" takes 12345678 in one step here and leaves 9 and 0 to the loop below, which
    // gives 1234567890 before the sign is applied. A block with a foreign character ends this
    // loop, and the one below then finds it.
    for (std::uint64_t eight = 0; end - p >= 8 && eight_digits(p, eight); p += 8)
      v = v * 100'000'000 + static_cast<std::int64_t>(eight);
  }
  for (; p != end; ++p) {
    // A character below '0' wraps to a huge unsigned number, so the one comparison catches both
    // sides of the digit range.
    const auto d = static_cast<unsigned>(*p - '0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

Value IntegerType::str_decode(const Value& v) const {
  // The common cell, read without the checked accessor's call.
  if (const auto* text = std::get_if<std::string>(&v.storage()); text != nullptr && !text->empty()) {
    // The order matters for speed only: whatever plain_int accepts, the full parser reads as the
    // same number.
    if (std::int64_t n = 0; plain_int(*text, n)) return Value(static_cast<long long>(n));
    return int_from_any_text(*text);
  }
  if (v.is_none() || is_empty_text(v)) return {};
  // A boolean is returned as a boolean, not turned into 0 or 1, in line with is_instance, which
  // counts it as an integer.
  if (v.is_integer() || v.is_bool()) return v;
  if (v.is_price()) {
    const Value& amount = v.as_price().amount;
    // A price that has no amount counts as an empty value; int_conversion would throw for the
    // None.
    if (amount.is_none()) return {};
    return int_conversion(amount);
  }
  return int_conversion(v);
}

// ---- numeric -------------------------------------------------------------------

Value NumericType::str_decode(const Value& v) const {
  if (const auto* text = std::get_if<std::string>(&v.storage()); text != nullptr && !text->empty()) {
    // The common cell first, built straight into the result.
    if (const Decimal::PlainParts plain = Decimal::parse_plain(*text); plain.ok) return Decimal::from_plain(plain);
    Decimal d;
    if (Decimal::try_parse(*text, d)) return d;
    throw ValueError("Could not parse numeric value from string '" + *text + "'.");
  }
  if (v.is_none() || is_empty_text(v)) return {};
  if (v.is_decimal()) return v;
  // The amount is handed over as it is, so a price without one decodes to None.
  if (v.is_price()) return v.as_price().amount;
  if (v.is_string()) {
    Decimal d;
    if (Decimal::try_parse(v.as_string(), d)) return d;
    throw ValueError("Could not parse numeric value from string '" + v.as_string() + "'.");
  }
  if (v.is_bool()) return Decimal::from_int(v.as_bool() ? 1 : 0);
  if (v.is_int()) return Decimal::from_int(v.as_int());
  if (v.is_big_int()) return Decimal::from_big(v.as_big_int());
  // A float is the number its shortest text shows (0.1, not its binary
  // expansion): what a JSON value, a REAL cell or a formula result meant.
  if (v.is_float()) return Decimal::from_double_shortest(v.as_float());
  throw TypeError("conversion from " + v.type_name() + " to Decimal is not supported");
}

// ---- string --------------------------------------------------------------------

Value StringType::str_decode(const Value& v) const {
  // Unlike the other parsing types, None becomes the empty text here and not the other way round,
  // so a decoded string value is never None.
  if (v.is_none()) return std::string();
  if (v.is_string()) return v;
  return py_str(v);
}

// ---- date-time -----------------------------------------------------------------

namespace {

[[noreturn]] void parser_wants_text(const Value& v) {
  throw TypeError("Parser must be a string or character stream, not " + v.type_name());
}

// The free-form reading with its fast ISO path in front.
CivilDateTime read_free_date(const std::string& text, std::string* unread_zone = nullptr) {
  // The reading below would take the era's word for a zone: a date of the
  // common era.
  if (names_era_before_year_one(text)) throw ValueError("year is out of range: '" + text + "' is before the year 1");
  // The fast reader handles ISO texts only and leaves the rest to the free parser. The out
  // parameter is cleared on the fast road, so a caller never sees the zone of an earlier text.
  CivilDateTime c;
  if (parse_iso_fast(text, c)) {
    if (unread_zone != nullptr) unread_zone->clear();
    return c;
  }
  return parse_free_date(text, free_date_options_today(), unread_zone);
}

// Seconds since 1970-01-01 UTC and a microsecond name an instant, the same
// on every machine: its UTC wall time, without offset (as a UTC session of
// a database reads it). The machine's zone is never asked.
DateTime utc_from_timestamp(std::int64_t seconds, std::int64_t micros) {
  // Beyond these the year no longer fits the calendar's arithmetic.
  constexpr std::int64_t kFarthest = 63000000000000000LL;
  if (seconds > kFarthest || seconds < -kFarthest) throw OverflowError("timestamp out of range for platform time_t");
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and rest
  // -1, which becomes day -1 and 86399 seconds, 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Date date = civil_from_days(days);
  // Years 1 to 9999 are what a Python datetime can hold; the test must come before the date is
  // stored in the result.
  if (date.year < 1 || date.year > 9999) throw ValueError("year " + std::to_string(date.year) + " is out of range");
  DateTime dt;
  dt.date = date;
  dt.hour = static_cast<std::uint8_t>(rest / 3600);
  dt.minute = static_cast<std::uint8_t>(rest / 60 % 60);
  dt.second = static_cast<std::uint8_t>(rest % 60);
  // Expects 0 to 999999; utc_from_float_timestamp moves its microseconds into that range first.
  dt.microsecond = static_cast<std::uint32_t>(micros);
  return dt;
}

// The instant split into whole seconds and microseconds (half to even).
DateTime utc_from_float_timestamp(double ts) {
  double intpart = 0;
  double frac = std::modf(ts, &intpart);
  double us = std::nearbyint(frac * 1e6);  // half to even in the default rounding mode
  // Rounding can reach a full second, and negative times have a negative fraction. 1.9999999
  // rounds to 1000000 microseconds and becomes 2 s and 0; -1.25 splits into -1 and -250000 and
  // becomes -2 s and 750000.
  if (us >= 1e6) {
    us -= 1e6;
    intpart += 1.0;
  } else if (us < 0) {
    us += 1e6;
    intpart -= 1.0;
  }
  // Written as a negated range so that NaN, which fails every comparison, is refused too. The cast
  // to int64 below would be undefined for such values.
  if (!(intpart >= -9.2e18 && intpart <= 9.2e18)) throw OverflowError("timestamp out of range for platform time_t");
  return utc_from_timestamp(static_cast<std::int64_t>(intpart), static_cast<std::int64_t>(us));
}

}  // namespace

// A plain date is accepted as well, matching str_decode, which returns it without widening it to
// midnight.
bool DateTimeType::validate(const Value& v) const { return v.is_datetime() || v.is_date(); }

std::optional<DateTime> DateTimeType::get_by_epoch(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // The digits must form one unbroken run of at least ten, though other characters may stand
  // around it: "ts=1700000000" is read, "1700-000000" is not. Nullopt tells the caller that the
  // text is no timestamp.
  if (digits.size() < 10 || text.find(digits) == std::string_view::npos) return std::nullopt;
  // The number of digits chooses the unit: 10 to 12 are seconds, 13 to 15 milliseconds, 16 or more
  // microseconds. "1700000000" is 2023-11-14 22:13:20, and "1700000000123" the same second plus
  // about 123 ms. Twelve digits can lie past the year 9999, and then utc_from_timestamp throws.
  if (digits.size() <= 12) {
    std::int64_t n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return utc_from_timestamp(n, 0);
  }
  // Read as a double because a long run of digits may exceed 64 bits; one too long even for a
  // double becomes infinity and is refused.
  double n = std::strtod(digits.c_str(), nullptr);
  if (std::isinf(n)) throw OverflowError("int too large to convert to float");
  return utc_from_float_timestamp(digits.size() <= 15 ? n / 1000.0 : n / 1000000.0);
}

Value DateTimeType::str_decode(const Value& v) const {
  std::string unread_zone;
  return str_decode(v, unread_zone);
}

Value DateTimeType::str_decode(const Value& v, std::string& unread_zone) const {
  // Cleared before any return, so a value that needs no parsing does not leave the caller with the
  // zone of an earlier call.
  unread_zone.clear();
  if (v.is_datetime() || v.is_date()) return v;
  if (v.is_none() || is_empty_text(v)) return {};
  if (!v.is_string()) parser_wants_text(v);
  const std::string& text = v.as_string();
  try {
    // Only a DateParseError leads on to the timestamp reading. The ValueError for a year before 1
    // leaves at once, so such a text is never tried as a number.
    return to_datetime(read_free_date(text, &unread_zone));
  } catch (const DateParseError&) {
    if (auto dt = get_by_epoch(text)) return *dt;
  }
  throw ValueError("Could not parse datetime from string '" + text + "'.");
}

// A date-time is written in ISO form and a plain date without a time part. DateType::encode
// forwards here, so a change affects both types.
std::string DateTimeType::encode(const Value& v) {
  if (v.is_none() || is_empty_text(v)) return {};
  if (v.is_datetime()) return py_isoformat(v.as_datetime());
  if (v.is_date()) return py_str(v.as_date());
  throw TypeError("'" + v.type_name() + "' object has no attribute 'isoformat'");
}

std::optional<std::string> DateTimeType::str_encode(const Value& v) const { return encode(v); }

// ---- date ----------------------------------------------------------------------

Value DateType::str_decode(const Value& v) const {
  // A date-time passes through with its time of day intact; only values read from text are cut
  // down to the date.
  if (v.is_date() || v.is_datetime()) return v;
  if (v.is_none() || is_empty_text(v)) return {};
  if (!v.is_string()) parser_wants_text(v);
  CivilDateTime c = read_free_date(v.as_string());
  // The time part of the text is dropped: "2024-03-05 14:30" gives 2024-03-05. There is no
  // timestamp fallback as in DateTimeType, so a parse error goes to the caller.
  return vx::Date{c.year, c.month, c.day};
}

std::string DateType::encode(const Value& v) { return DateTimeType::encode(v); }

std::optional<std::string> DateType::str_encode(const Value& v) const { return encode(v); }

// ---- time of day ---------------------------------------------------------------

Value TimeType::str_decode(const Value& v) const {
  if (v.is_time()) return v;
  if (v.is_none() || is_empty_text(v)) return {};
  if (!v.is_string()) throw TypeError("fromisoformat: argument must be str");
  const std::string& text = v.as_string();
  try {
    return time_fromisoformat(text);
  } catch (const ValueError&) {
    // Kept because the inner handler must report the first failure, about the time; a bare rethrow
    // there would send the error of the date-time attempt.
    std::exception_ptr time_error = std::current_exception();
    try {
      vx::DateTime dt = datetime_fromisoformat(text);
      // Takes the time of day out of a full date-time: "2024-03-05T14:30:00" gives 14:30:00. An
      // offset in that text is not carried over.
      return vx::Time{dt.hour, dt.minute, dt.second, dt.microsecond, std::nullopt};
    } catch (const ValueError&) {
      std::rethrow_exception(time_error);
    }
  }
}

std::string TimeType::encode(const Value& v) {
  if (v.is_none() || is_empty_text(v)) return {};
  if (v.is_time()) return py_str(v.as_time());
  throw TypeError("'" + v.type_name() + "' object has no attribute 'isoformat'");
}

std::optional<std::string> TimeType::str_encode(const Value& v) const { return encode(v); }

// ---- duration ------------------------------------------------------------------

namespace {

constexpr std::int64_t kMaxDays = 999999999;

// timedelta(...) from float parts: each part's whole microseconds exactly,
// the leftover fractions summed and rounded half to even at the end.
Duration timedelta_from_parts(std::initializer_list<std::pair<double, double>> parts) {
  // Sums microseconds in 128 bits. With parts of at most 1e20 and a largest factor of 8.64e10 (a
  // day), a product stays near 8.64e30, far from the limit of about 1.7e38.
  __int128 total = 0;
  double leftover = 0;
  for (auto [value, factor] : parts) {
    if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(value)) throw OverflowError("cannot convert float infinity to integer");
    if (value == 0) continue;
    double intpart = 0;
    double frac = std::modf(value, &intpart);
    if (std::fabs(intpart) > 1e20) throw OverflowError("Python int too large to convert to C int");
    total += static_cast<__int128>(intpart) * static_cast<__int128>(factor);
    if (frac == 0) continue;
    // The fraction is scaled on its own, so a large whole part does not cost it precision: half a
    // day is 0.5 * 86400e6 = 43200000000 microseconds. What remains below one microsecond is
    // collected over all parts and rounded once.
    double scaled = frac * factor;
    double ip2 = 0;
    double f2 = std::modf(scaled, &ip2);
    total += static_cast<__int128>(ip2);
    leftover += f2;
  }
  if (leftover != 0) {
    double whole = std::round(leftover);
    if (std::fabs(whole - leftover) == 0.5) {
      // Exactly half way: to the even total.
      __int128 candidate = total + static_cast<__int128>(whole);
      // std::round moves halves away from zero, so an odd result is taken one step back. With a
      // total of 2 and a leftover of 0.5 the candidate 3 is odd and 2 stays; with a total of 3 the
      // candidate 4 is even and stands.
      if (candidate % 2 != 0) whole -= (leftover > 0 ? 1 : -1);
    }
    total += static_cast<__int128>(whole);
  }
  __int128 per_day = static_cast<__int128>(86400) * 1000000;
  __int128 days = total / per_day;
  if (total % per_day < 0) --days;
  if (days > kMaxDays || days < -kMaxDays)
    throw OverflowError("days=" + std::to_string(static_cast<long long>(days)) +
                        "; must have magnitude <= 999999999");
  return Duration::from_microseconds(static_cast<std::int64_t>(total));
}

}  // namespace

// Python's float(): numbers are converted directly, texts are checked against its grammar by hand.
// None is not accepted and throws TypeError.
double float_conversion(const Value& v) {
  if (v.is_float()) return v.as_float();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_decimal()) return v.as_decimal().to_double();
  if (v.is_big_int()) {
    double d = std::strtod(py_str(v).c_str(), nullptr);
    if (std::isinf(d)) throw OverflowError("int too large to convert to float");
    return d;
  }
  if (!v.is_string()) {
    throw TypeError("float() argument must be a string or a real number, not '" + v.type_name() + "'");
  }
  const std::string& original = v.as_string();
  // float() also reads digits of other scripts and Unicode blanks.
  const std::string ascii = has_non_ascii(original) ? py_numeric_ascii(original) : std::string();
  std::string_view s = py_strip(ascii.empty() ? std::string_view(original) : std::string_view(ascii));
  // Declared to return double although it only throws, so that each refusal can be written as a
  // return.
  auto refuse = [&]() -> double {
    throw ValueError("could not convert string to float: " + py_repr_string(original));
  };
  if (s.empty()) return refuse();
  std::string clean;
  clean.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // An underscore counts only between two digits, as in "1_000"; "_1", "1_" and "1__0" are
      // refused. It is left out of the cleaned text because strtod does not know it.
      bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!ok) return refuse();
      continue;
    }
    bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!allowed) {
      // A character no number contains leaves only the words for infinity and NaN. The whole
      // stripped text is compared, so "-Infinity" passes in any letter case and "1inf" does not.
      std::string l = lower_ascii(s);
      std::string_view body = l;
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
      if (body == "inf" || body == "infinity") return l[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      if (body == "nan") return std::nan("");
      return refuse();
    }
    clean.push_back(c);
  }
  // The grammar: sign, digits with an optional point (a digit on at least
  // one side), optional exponent with sign and digits.
  std::size_t p = 0;
  if (p < clean.size() && (clean[p] == '+' || clean[p] == '-')) ++p;
  std::size_t int_digits = 0, frac_digits = 0;
  while (p < clean.size() && std::isdigit(static_cast<unsigned char>(clean[p]))) ++p, ++int_digits;
  if (p < clean.size() && clean[p] == '.') {
    ++p;
    while (p < clean.size() && std::isdigit(static_cast<unsigned char>(clean[p]))) ++p, ++frac_digits;
  }
  // "5." and ".5" each have a digit on one side and pass; "." or a lone sign does not.
  if (int_digits + frac_digits == 0) return refuse();
  if (p < clean.size() && (clean[p] == 'e' || clean[p] == 'E')) {
    ++p;
    if (p < clean.size() && (clean[p] == '+' || clean[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < clean.size() && std::isdigit(static_cast<unsigned char>(clean[p]))) ++p, ++exp_digits;
    if (exp_digits == 0) return refuse();
  }
  // Characters left over after a complete number, as in "1-2", make the text invalid; strtod would
  // stop there without complaint and return 1.
  if (p != clean.size()) return refuse();
  // A number too large for a double, such as "1e999", comes back as infinity without an error
  // here; timedelta_from_parts then refuses it.
  return std::strtod(clean.c_str(), nullptr);
}

// Calendar parts have no fixed length, so a year counts as 365 days and a month as 30.44. P1Y2M is
// 365 + 60.88 = 425.88 days. The factors passed on are microseconds per unit.
Duration DurationType::parse_isoduration(const IsoDuration& d) {
  double days = d.days;
  if (d.years != 0) days += d.years * 365;
  if (d.months != 0) days += d.months * 30.44;
  if (d.weeks != 0) days += d.weeks * 7;
  return timedelta_from_parts({{days, 86400e6}, {d.hours, 3600e6}, {d.minutes, 60e6}, {d.seconds, 1e6}});
}

Value DurationType::str_decode(const Value& v) const {
  if (v.is_none() || is_empty_text(v)) return {};
  if (v.is_duration()) return v;
  // Only a capital P in first place selects the ISO form. A text with a sign before it, such as
  // "-P1D", goes straight to the readings below.
  if (v.is_string() && !v.as_string().empty() && v.as_string()[0] == 'P') {
    try {
      return parse_isoduration(parse_iso_duration(v.as_string()));
    } catch (const IsoDurationError&) {
      // not a duration in ISO form: try it as a number of seconds
    }
  }
  try {
    // A bare number means seconds, so "90" is one minute and a half. This covers numeric values
    // too, and a boolean counts as 0 or 1 second.
    return timedelta_from_parts({{float_conversion(v), 1e6}});
  } catch (const ValueError&) {
    // Only a text can still be a date-time; for other values, such as a float NaN, the number
    // error is final.
    if (!v.is_string()) throw;
    std::exception_ptr number_error = std::current_exception();
    vx::DateTime dt;
    try {
      dt = datetime_fromisoformat(v.as_string());
    } catch (const ValueError&) {
      // When both readings fail, the error about the number is the one reported.
      std::rethrow_exception(number_error);
    }
    if (dt.offset) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
    // The span from 1970-01-01T00:00:00.
    const std::int64_t days = days_from_civil(dt.date);
    // "1970-01-02T00:00:10" gives 86410 seconds. Even the end of the year 9999 is about 2.5e17
    // microseconds, which fits 64 bits.
    std::int64_t us = ((days * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second) * 1000000) + dt.microsecond;
    return Duration::from_microseconds(us);
  }
}

// Writes the total in seconds as a float text, so 90 seconds become "90.0", a form str_decode
// reads back as a number.
std::string DurationType::encode(const Value& v) {
  if (v.is_none() || is_empty_text(v)) return {};
  if (!v.is_duration()) throw TypeError("'" + v.type_name() + "' object has no attribute 'total_seconds'");
  const Duration& d = v.as_duration();
  // Computed in 128 bits because a day count near 999999999 exceeds 64 bits once it is in
  // microseconds.
  __int128 us = (static_cast<__int128>(d.days) * 86400 + d.seconds) * 1000000 + d.microseconds;
  // total_seconds() divides exactly-held microseconds, rounding once.
  long double seconds = static_cast<long double>(us) / 1000000.0L;
  return py_float_repr(static_cast<double>(seconds));
}

std::optional<std::string> DurationType::str_encode(const Value& v) const { return encode(v); }

// ---- file ----------------------------------------------------------------------

std::optional<std::string> FileType::str_encode(const Value& v) const {
  if (v.is_none() || is_empty_text(v)) return std::string();
  if (!is_attachment(v)) throw TypeError("'" + v.type_name() + "' object has no attribute 'url'");
  const auto* a = dynamic_cast<const Attachment*>(v.as_object().get());
  // Only the url is written; the rest of the attachment does not appear in the text form.
  return a->url;
}

// Without a stated origin a value counts as record data, so a path is opened only when the caller
// passes ValueOrigin::UserSetting explicitly.
Value FileType::str_decode(const Value& v) const { return str_decode(v, ValueOrigin::RecordData); }

Value FileType::str_decode(const Value& v, ValueOrigin origin) const {
  if (is_attachment(v)) return v;
  if (v.is_none() || is_empty_text(v)) return {};
  if (!v.is_string()) throw TypeError("expected str, bytes or os.PathLike object, not " + v.type_name());
  const std::string& path = v.as_string();
  // A path that came with record data must never make us read (and then
  // send on) a file of this machine.
  if (origin != ValueOrigin::UserSetting)
    throw ValueError("A file value from record data is not read from a local path: '" + path + "'.");
  std::error_code ec;
  // The error_code form keeps filesystem exceptions from escaping. Any failure to query the path,
  // a denied directory for instance, is reported as a missing file.
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    throw FileNotFound("[Errno 2] No such file or directory: " + py_repr_string(path));
  // Symbolic links were followed by status, so a link to a regular file passes, while directories,
  // devices and pipes do not.
  if (!std::filesystem::is_regular_file(status))
    throw ValueError("A file value must name an existing regular file: '" + path + "'.");
  return std::static_pointer_cast<ObjectBase>(std::make_shared<Attachment>(Attachment::load_from_path(path)));
}

// ---- list ----------------------------------------------------------------------

std::string ListType::encode(const Value& v) {
  // JSON is the normal form. A TypeError from the dump means an element JSON cannot hold, and the
  // text is then built by hand for lists and maps.
  try {
    return json::dump(v);
  } catch (const TypeError&) {
    // Not JSON: the elements' text forms in brackets, unquoted.
  }
  std::vector<Value> elements;
  if (v.is_list()) {
    elements = v.as_list().items;
  } else if (v.is_map()) {
    // A map contributes its keys only, as iterating a Python dict does.
    for (const auto& [k, _] : v.as_map()) elements.push_back(k);
  } else {
    throw TypeError("'" + v.type_name() + "' object is not iterable");
  }
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    // Strings stand without quotes, so this form is for reading: an element with a comma in it can
    // no longer be told from two elements.
    out += elements[i].is_string() ? elements[i].as_string() : py_str(elements[i]);
  }
  out += "]";
  return out;
}

std::optional<std::string> ListType::str_encode(const Value& v) const { return encode(v); }

Value ListType::str_decode(const Value& v) const {
  // Empty values of any kind, None included, decode to an empty list and not to None as in most
  // other types. A tuple with elements is not covered by the next test and ends in the TypeError.
  if (!v.truthy()) return Value::list();
  if (is_plain_list(v)) return v;
  if (!v.is_string()) {
    throw TypeError("the JSON object must be str, bytes or bytearray, not " + v.type_name());
  }
  const std::string& text = v.as_string();
  try {
    return json::parse(text);
  } catch (const ValueError&) {
    // Not JSON: split at commas or line feeds.
  }
  static constexpr char kSeparators[] = {',', '\n'};
  char chosen = ',';
  std::size_t best = 0;
  for (char sep : kSeparators) {
    // The separator that gives more pieces wins, and the strict comparison leaves a tie to the
    // comma. "a\nb\nc,d" has three pieces by line feed against two by comma and gives "a", "b" and
    // "c,d".
    std::size_t pieces = static_cast<std::size_t>(std::count(text.begin(), text.end(), sep)) + 1;
    if (pieces > best) {
      best = pieces;
      chosen = sep;
    }
  }
  std::vector<Value> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(chosen, start);
    std::string_view piece = py_strip(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos
                                                                                                  : end - start));
    // Pieces that are blank after stripping are dropped, so "a,,b," gives two items. The items
    // stay strings; nothing here converts them.
    if (!piece.empty()) items.emplace_back(std::string(piece));
    if (end == std::string::npos) break;
    // After a trailing separator `start` equals the text's length, which substr still accepts and
    // answers with an empty piece.
    start = end + 1;
  }
  return Value::list(std::move(items));
}

// ---- currency ------------------------------------------------------------------

bool CurrencyType::validate(const Value& v) const {
  if (v.is_map()) {
    // Whether a price could be built from the entries by name: only its
    // own three arguments, "amount" among them, texts where texts go.
    const ValueMap& m = v.as_map();
    // The amount must be present but may hold any value; the loop checks the kind of the two other
    // entries only, which must be None or text.
    if (m.find(std::string_view("amount")) == nullptr) return false;
    for (const auto& [k, val] : m) {
      if (!k.is_string()) return false;
      const std::string& key = k.as_string();
      if (key != "amount" && key != "amount_text" && key != "currency") return false;
      if (key != "amount" && !val.is_none() && !val.is_string()) return false;
    }
    return true;
  }
  return v.is_price() || v.is_decimal();
}

std::optional<std::string> CurrencyType::str_encode(const Value& v) const {
  // The price is tested separately so that one that counts as false is still written out; None and
  // empty text give the empty text.
  if (!v.truthy() && !v.is_price()) return std::string();
  return default_encode(v);
}

Value CurrencyType::str_decode(const Value& v) const {
  if (const auto* text = std::get_if<std::string>(&v.storage()); text != nullptr && !text->empty())
    return NormalisedPrice::shared_fromstring(*text);  // the common cell first
  if (v.is_none() || is_empty_text(v)) return {};
  if (v.is_decimal()) {
    // A bare number becomes a price without currency and keeps the decimal's own text beside the
    // amount.
    return std::make_shared<const NormalisedPrice>(v, v.as_decimal().to_string(), std::nullopt);
  }
  if (v.is_price()) return v;
  if (v.is_map()) {
    auto price = NormalisedPrice::fromdict(v.as_map());
    // A map from which no price could be built decodes to None instead of throwing.
    if (!price) return {};
    return std::make_shared<const NormalisedPrice>(std::move(*price));
  }
  if (!v.is_string()) throw TypeError("expected string or bytes-like object, got '" + v.type_name() + "'");
  return NormalisedPrice::shared_fromstring(v.as_string());
}

// A price is written as a map of amount and currency, with None for a missing currency. Values
// that are no price pass through unchanged.
Value CurrencyType::to_json(const Value& v) const {
  if (!v.is_price()) return DataType::to_json(v);
  const NormalisedPrice& p = v.as_price();
  Value m = Value::map();
  m.as_map().set("amount", p.amount);
  m.as_map().set("currency", p.currency ? Value(*p.currency) : Value());
  return m;
}

// ---- other ---------------------------------------------------------------------

bool OtherType::validate(const Value&) const { return true; }

// Nothing is converted, not even empty text to None, since every value is valid for this type.
Value OtherType::str_decode(const Value& v) const { return v; }

// ---- registry ------------------------------------------------------------------

namespace {

// The array holds addresses of the object's own members, so a copied Registry would point into the
// one it was copied from. It is created in place and handed out by reference only.
struct Registry {
  BooleanType boolean;
  IntegerType integer;
  NumericType numeric;
  StringType string;
  DateTimeType datetime;
  DateType date;
  TimeType time;
  DurationType duration;
  FileType file;
  ListType list;
  CurrencyType currency;
  OtherType other;
  // This order is the search order of the lookups, which take the first match. A new type needs a
  // member, an entry here and a larger array size.
  std::array<const DataType*, 12> all{&boolean, &integer,  &numeric, &string, &datetime, &date,
                                      &time,    &duration, &file,    &list,   &currency, &other};
};

const Registry& registry() {
  // A local static is built on the first call, once even with several threads, so other static
  // objects may use the types while they are being initialised.
  static const Registry r;
  return r;
}

}  // namespace

// Each accessor returns the same object on every call, so types can be compared by address and
// pointers to them may be kept.
const BooleanType& DataTypes::Boolean() { return registry().boolean; }
const IntegerType& DataTypes::Integer() { return registry().integer; }
const NumericType& DataTypes::Numeric() { return registry().numeric; }
const StringType& DataTypes::String() { return registry().string; }
const DateTimeType& DataTypes::DateTime() { return registry().datetime; }
const DateType& DataTypes::Date() { return registry().date; }
const TimeType& DataTypes::Time() { return registry().time; }
const DurationType& DataTypes::Duration() { return registry().duration; }
const FileType& DataTypes::File() { return registry().file; }
const ListType& DataTypes::List() { return registry().list; }
const CurrencyType& DataTypes::Currency() { return registry().currency; }
const OtherType& DataTypes::Other() { return registry().other; }

std::span<const DataType* const> DataTypes::literal_values() { return registry().all; }

// Names match without regard to ASCII case, so "DateTime" finds "datetime". A null fallback means
// that an unknown name throws.
const DataType* DataTypes::fetch_by_name(std::string_view name, const DataType* fallback) {
  const std::string wanted = lower_ascii(name);
  for (const DataType* t : literal_values())
    if (lower_ascii(t->name()) == wanted) return t;
  if (fallback != nullptr) return fallback;
  throw ValueError("Invalid data type name '" + std::string(name) + "'.");
}

// Compares classes for equality, without the subclass rules of is_instance. No class at all finds
// OtherType; classes such as Tuple, Map or Bytes belong to no type and take the fallback or throw.
const DataType* DataTypes::fetch_by_class(std::optional<ValueClass> cls, const DataType* fallback) {
  for (const DataType* t : literal_values())
    if (t->py_class() == cls) return t;
  // No type lists Float as its class, so it is mapped to numeric here, ahead of the caller's
  // fallback.
  if (cls == ValueClass::Float) return &Numeric();
  if (fallback != nullptr) return fallback;
  throw ValueError("No data type matches the given class '" + (cls ? value_class_repr(*cls) : "None") +
                   "' and no fallback provided.");
}

// An empty kind equals the empty field of FileType and therefore returns that type, not the
// fallback.
const DataType* DataTypes::fetch_by_field_class(std::optional<FieldKindId> kind, const DataType* fallback) {
  for (const DataType* t : literal_values())
    if (t->field() == kind) return t;
  if (fallback != nullptr) return fallback;
  // The message names the kind's class, "ReferenceField" for "Reference".
  throw ValueError("No data type matches the given field type '" +
                   (kind ? std::string(field_kind(*kind).type_name) + "Field" : std::string("None")) + "'.");
}

std::span<const std::string_view> data_type_names() {
  // Written out in the same order as the registry's array, so both must be changed together.
  static constexpr std::array<std::string_view, 12> kNames = {"boolean", "integer",  "numeric", "string",
                                                              "datetime", "date",    "time",    "duration",
                                                              "file",     "list",    "currency", "other"};
  return kNames;
}

// Unlike fetch_by_name, the match is exact: "Boolean" is refused. Other entries of the map are
// ignored, and a name that is not a string gets the same error as an unknown one.
const DataType& data_type_from_json(const Value& v) {
  if (!v.is_map()) throw ValueError("Input should be a valid dictionary or object to extract fields from");
  const Value* name = v.as_map().find(std::string_view("name"));
  if (name == nullptr) throw ValueError("Unable to extract tag using discriminator 'name'");
  if (name->is_string())
    for (const DataType* t : DataTypes::literal_values())
      if (t->name() == name->as_string()) return *t;
  // The list of tags is fixed text and has to be extended by hand with each new type.
  throw ValueError("Input tag " + py_repr(*name) +
                   " found using 'name' does not match any of the expected tags: 'boolean', 'integer', 'numeric', "
                   "'string', 'datetime', 'date', 'time', 'duration', 'file', 'list', 'currency', 'other'");
}

// The relation has a direction: an integer may go into a string, but a string may go only into a
// string. A source without a row, "file" among them, is compatible with nothing.
bool data_types_compatible(std::string_view source, std::string_view target) {
  struct Row {
    std::string_view source;
    // Four places fit the longest rows; shorter rows are filled up with empty views.
    std::array<std::string_view, 4> targets;
  };
  static constexpr Row kTable[] = {
      {"string", {"string"}},
      {"boolean", {"boolean", "string", "integer", "numeric"}},
      {"integer", {"integer", "numeric", "string"}},
      {"numeric", {"numeric", "integer", "string"}},
      {"date", {"date", "datetime", "string"}},
      {"time", {"time", "datetime", "string"}},
      {"datetime", {"datetime", "date", "time", "string"}},
      {"duration", {"duration", "string"}},
      {"list", {"list", "string"}},
      {"currency", {"currency", "numeric", "integer", "string"}},
      {"other", {"other", "string"}},
  };
  for (const Row& r : kTable) {
    if (r.source != source) continue;
    // The test for empty keeps an empty target name from matching the unused places of a row.
    for (std::string_view t : r.targets)
      if (!t.empty() && t == target) return true;
    // Each source has one row, so the search can end here.
    return false;
  }
  return false;
}

}  // namespace vx
