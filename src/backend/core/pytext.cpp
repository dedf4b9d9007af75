/*
 * Turns values into the text Python would give for them and reads ISO dates and times back.
 * Printing starts at py_str or py_repr, which switch on the value's kind; py_str hands the kinds
 * it does not list to py_repr, and py_repr calls itself through list_repr and map_repr for nested
 * values. Those two share a thread-local set of the containers now being printed. Reading runs in
 * stages: copy the text with NUL padding, let parsers that return int codes fill plain ints, then
 * range-check those ints and build the result. A bad shape or range ends in a ValueError thrown by
 * the outer stages, not by the parsers.
 */
#include "backend/core/pytext.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

namespace {

const char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, padded with zeros: 0x1b with 2 digits takes
// 0x1b >> 4 = 1, then 0xb, giving "1b". Bits above that width are dropped, so the caller must
// choose a width that fits.
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

void append_2d(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Fills the buffer from the right so that leading zeros stay: 42 becomes "000042". In a fraction
// those zeros carry the value.
void append_6d(std::string& out, std::uint32_t v) {
  char buf[6];
  for (int i = 5; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, 6);
}

// Python 3.11 knows Unicode 14.0; ICU here may know a later version, so a
// character assigned after 14.0 is unassigned (not printable) to Python.
bool assigned_in_python(char32_t c) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] < 14 || (age[0] == 14 && age[1] == 0);
}

// Python's str.isprintable for one character: everything except the
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the ASCII space excepted).
bool char_isprintable(char32_t c) {
  // ASCII is settled without a table lookup. DEL (0x7F) is left out of this shortcut and is
  // rejected below as a control character.
  if (c < 0x7F) return c >= 0x20;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    default: return assigned_in_python(c);
  }
}

// The escapes str and bytes reprs share: the quote, backslash, \t \n \r
// and \xNN for the other control characters and DEL.
bool append_ascii_escape(std::string& out, char32_t c, char quote) {
  // Only the quote that encloses the text is escaped; the other kind falls through and is written
  // bare. Returning false means nothing was appended, so the caller still has to write the
  // character.
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    append_hex(out, c, 2);
  } else {
    return false;
  }
  return true;
}

// Double quotes are chosen only when the text has a single quote and no double one: it's becomes
// "it's". With both kinds present the single quote wins and append_ascii_escape puts a backslash
// before each one inside.
char choose_quote(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  return has_single && !has_double ? '"' : '\'';
}

// Offset text of utcoffset(): +HH:MM[:SS[.ffffff]].
void append_offset(std::string& out, const UtcOffset& off) {
  std::int64_t us = off.microseconds;
  out.push_back(us < 0 ? '-' : '+');
  // The sign is written first and then removed, so the divisions below work on a positive amount:
  // -19800000000 gives '-', 19800 seconds, 5 hours and 30 minutes, hence "-05:30".
  if (us < 0) us = -us;
  const std::int64_t secs = us / 1000000;
  const auto micro = static_cast<std::uint32_t>(us % 1000000);
  append_2d(out, static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  append_2d(out, static_cast<unsigned>(secs / 60 % 60));
  // A fraction forces the seconds out even when they are zero, since ".500000" straight after the
  // minutes would be read wrongly.
  if (secs % 60 || micro) {
    out.push_back(':');
    append_2d(out, static_cast<unsigned>(secs % 60));
  }
  if (micro) {
    out.push_back('.');
    append_6d(out, micro);
  }
}

void append_clock(std::string& out, unsigned h, unsigned m, unsigned s, std::uint32_t us,
                  const std::optional<UtcOffset>& off) {
  append_2d(out, h);
  out.push_back(':');
  append_2d(out, m);
  out.push_back(':');
  append_2d(out, s);
  if (us) {
    out.push_back('.');
    append_6d(out, us);
  }
  if (off) append_offset(out, *off);
}

// Prints only the non-zero fields, by name. When all three are zero, `args` stays empty and a bare
// "0" stands in, giving datetime.timedelta(0).
std::string duration_repr(const Duration& d) {
  std::string args;
  auto add = [&](const char* name, std::int64_t v) {
    if (v == 0) return;
    if (!args.empty()) args += ", ";
    args += name;
    args += '=';
    args += std::to_string(v);
  };
  add("days", d.days);
  add("seconds", d.seconds);
  add("microseconds", d.microseconds);
  return "datetime.timedelta(" + (args.empty() ? std::string("0") : args) + ")";
}

// Reads `off` without testing it, so the caller must make sure it holds a value, as
// append_clock_args does.
std::string tzinfo_repr(const std::optional<UtcOffset>& off) {
  if (off->microseconds == 0) return "datetime.timezone.utc";
  return "datetime.timezone(" + duration_repr(Duration::from_microseconds(off->microseconds)) + ")";
}

// Clock fields of repr(): hour and minute always, seconds and microseconds
// only when needed.
void append_clock_args(std::string& out, unsigned h, unsigned m, unsigned s, std::uint32_t us,
                       const std::optional<UtcOffset>& off) {
  out += std::to_string(h) + ", " + std::to_string(m);
  // The arguments are positional, so microseconds cannot appear without the seconds before them:
  // 12:30:00.5 gives "12, 30, 0, 500000".
  if (s || us) out += ", " + std::to_string(s);
  if (us) out += ", " + std::to_string(us);
  if (off) out += ", tzinfo=" + tzinfo_repr(off);
  // Closes the parenthesis that py_repr opened in its "datetime.time(" or "datetime.datetime("
  // text.
  out.push_back(')');
}

std::string date_args(const Date& d) {
  return std::to_string(d.year) + ", " + std::to_string(d.month) + ", " + std::to_string(d.day);
}

// Containers being printed by this thread, so a list that holds itself
// prints as [...] instead of recursing forever (as Python does).
thread_local std::unordered_set<const void*> t_in_progress;

// Marks a container as being printed for as long as the guard lives, and takes the mark off on any
// way out, exceptions included. `inserted` is false when an outer call on this thread already
// holds the mark.
struct InProgress {
  const void* p;
  bool inserted;
  explicit InProgress(const void* ptr) : p(ptr), inserted(t_in_progress.insert(ptr).second) {}
  ~InProgress() {
    // Only the guard that set the mark may remove it. If an inner guard erased it, the next
    // reference to the same container inside the outer one would start recursing again.
    if (inserted) t_in_progress.erase(p);
  }
  // A copy would carry the same `inserted` flag and erase the mark while the first guard still
  // needs it.
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
};

std::string list_repr(const ValueList& l) {
  // The mark lasts only until this call returns, so one list met twice side by side prints in full
  // both times; only a list met inside itself is cut short.
  InProgress guard(&l);
  if (!guard.inserted) return l.kind == SeqKind::List ? "[...]" : "...";
  std::string inner;
  for (std::size_t i = 0; i < l.items.size(); ++i) {
    if (i) inner += ", ";
    inner += py_repr(l.items[i]);
  }
  switch (l.kind) {
    case SeqKind::List: return "[" + inner + "]";
    // A tuple of one needs the trailing comma, "(1,)", because "(1)" is just a number in
    // parentheses.
    case SeqKind::Tuple: return "(" + inner + (l.items.size() == 1 ? ",)" : ")");
    // "{}" would be an empty dict in Python, so an empty set is spelled out.
    case SeqKind::Set: return l.items.empty() ? "set()" : "{" + inner + "}";
    case SeqKind::FrozenSet: return l.items.empty() ? "frozenset()" : "frozenset({" + inner + "})";
  }
  return inner;
}

std::string map_repr(const ValueMap& m) {
  InProgress guard(&m);
  if (!guard.inserted) return "{...}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += py_repr(k);
    out += ": ";
    out += py_repr(v);
  }
  out += "}";
  return out;
}

std::string optional_text_repr(const std::optional<std::string>& s) { return s ? py_repr_string(*s) : "None"; }

}  // namespace

std::string py_repr_string(std::string_view s) {
  const char quote = choose_quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* start = p;
    // decode moves `p` past the character, while `start` keeps its first byte for copying the
    // original bytes below.
    char32_t c = utf8::decode(p, end);
    if (append_ascii_escape(out, c, quote)) continue;
    if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (char_isprintable(c)) {
      out.append(start, p);
    } else if (c <= 0xFF) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      out += "\\U";
      append_hex(out, c, 8);
    }
  }
  out.push_back(quote);
  return out;
}

bool py_isspace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  const auto ch = static_cast<UChar32>(c);
  // Beyond ASCII a character counts as space by its category or by its bidirectional class. The
  // class is needed for U+0085, whose category is control but whose class is block separator.
  if (u_charType(ch) == U_SPACE_SEPARATOR) return true;
  const UCharDirection dir = u_charDirection(ch);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

std::string py_numeric_ascii(std::string_view s) {
  std::string out;
  // Each character yields one output byte, so the input size is an upper bound.
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      out.push_back(*p++);
      continue;
    }
    const char32_t c = utf8::decode(p, end);
    if (py_isspace(c)) {
      out.push_back(' ');
    } else if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
    } else {
      // No number syntax accepts '?', so a stray character makes the later parse fail instead of
      // vanishing from the text.
      out.push_back('?');
    }
  }
  return out;
}

bool py_isprintable(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (!char_isprintable(utf8::decode(p, end))) return false;
  }
  return true;
}

std::string py_repr_bytes(std::string_view data) {
  const char quote = choose_quote(data);
  std::string out = "b";
  out.push_back(quote);
  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    // Works on single bytes and decodes nothing: the two UTF-8 bytes of é come out as \xc3\xa9.
    if (append_ascii_escape(out, c, quote)) continue;
    if (c >= 0x80) {
      out += "\\x";
      append_hex(out, c, 2);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
  return out;
}

// Writes no terminating NUL; the returned length is the only mark of where the text ends.
std::size_t py_float_repr_to(double d, char* buf) {
  char* o = buf;
  auto put = [&](std::string_view t) {
    for (char c : t) *o++ = c;
  };
  // NaN and the infinities must leave before to_chars, because the digit loop below runs until it
  // meets an 'e' and their text has none.
  if (std::isnan(d)) {
    put("nan");
    return 3;
  }
  if (std::isinf(d)) {
    put(d > 0 ? "inf" : "-inf");
    return static_cast<std::size_t>(o - buf);
  }
  if (d == 0) {
    // -0.0 compares equal to 0, so only signbit can tell the two apart.
    put(std::signbit(d) ? "-0.0" : "0.0");
    return static_cast<std::size_t>(o - buf);
  }
  // Shortest round-trip digits, then Python's layout rules: scientific
  // when the decimal point falls before -4 or after 16 digits.
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // Splits the scientific text into bare digits and an exponent. For 1234.5 the text is
  // "1.2345e+03", so digits are "12345", n is 5, exp is 3 and decpt, the number of digits before
  // the point, is 4.
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool eneg = *p == '-';
  ++p;  // sign
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (eneg) exp = -exp;
  const int decpt = exp + 1;
  // At the edges: 0.0001 has decpt -3 and stays fixed, 0.00001 has -4 and becomes "1e-05"; 1e15
  // has 16 and stays fixed, 1e16 has 17 and becomes "1e+16".
  if (decpt <= -4 || decpt > 16) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (int i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits and a third only when needed: "1e-05", "1e+100".
    if (a >= 100) *o++ = static_cast<char>('0' + a / 100);
    *o++ = static_cast<char>('0' + a / 10 % 10);
    *o++ = static_cast<char>('0' + a % 10);
  } else if (decpt <= 0) {
    *o++ = '0';
    *o++ = '.';
    // The value is below 1, and -decpt zeros stand between the point and the digits: 0.00123 has
    // decpt -2, so "0." is followed by "00" and "123".
    for (int i = 0; i < -decpt; ++i) *o++ = '0';
    for (int i = 0; i < n; ++i) *o++ = digits[i];
  } else if (decpt >= n) {
    for (int i = 0; i < n; ++i) *o++ = digits[i];
    // Fills the integer part up to the point: 1500.0 has digits "15" and decpt 4, so two zeros
    // follow, then ".0" marks the text as a float.
    for (int i = n; i < decpt; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else {
    for (int i = 0; i < decpt; ++i) *o++ = digits[i];
    *o++ = '.';
    for (int i = decpt; i < n; ++i) *o++ = digits[i];
  }
  return static_cast<std::size_t>(o - buf);
}

std::string py_float_repr(double d) {
  char buf[40];
  // The buffer is filled while the arguments are evaluated, before the string constructor reads
  // from it.
  return std::string(buf, py_float_repr_to(d, buf));
}

namespace {

// The largest power of ten written out in fixed-point: the default
// decimal context's Emax, beyond which no arithmetic result goes.
constexpr std::int64_t kMaxFixedExponent = 999999;

// Fixed-point text of an exact decimal, rounded half-even to `places`.
std::string fixed_from_decimal(const Decimal& dec, int places) {
  if (dec.is_nan()) return std::string(dec.is_negative() ? "-" : "") + "NaN";
  if (dec.is_infinite()) return dec.is_negative() ? "-Infinity" : "Infinity";
  std::string digits = dec.coefficient_digits();
  std::int64_t exp = dec.exponent();
  const std::int64_t target = -places;
  if (dec.is_zero()) {
    // Zero has no digits to place, whatever its exponent: "0.00".
    exp = target;
  } else if (static_cast<std::int64_t>(digits.size()) - 1 + exp > kMaxFixedExponent) {
    // Text parsed as a Decimal may carry any exponent ("1E+1890110662");
    // written out in full it would take gigabytes.
    throw OverflowError("the number is too large to write in fixed-point notation");
  }
  if (exp < target) {
    // Drop digits below the target with half-even rounding.
    const auto drop = static_cast<std::size_t>(target - exp);
    std::string kept, rest;
    if (drop > digits.size()) {
      // Every digit lies more than one place below the target: rounds to 0
      // (an exponent such as -1890110662 is never written out to find that).
      kept = "0";
      rest = "0";
    } else if (drop == digits.size()) {
      // All the digits fall just below the last kept place, so they decide the rounding of 0:
      // 0.006 to two places has rest "6" and rounds up to 0.01.
      kept = "0";
      rest = digits;
    } else {
      kept = digits.substr(0, digits.size() - drop);
      rest = digits.substr(digits.size() - drop);
    }
    bool up;
    if (rest[0] > '5') {
      up = true;
    } else if (rest[0] < '5') {
      up = false;
    } else {
      // The dropped part starts with 5, so any later non-zero digit puts it above the half. On an
      // exact tie the last kept digit decides: 0.125 gives 0.12 because 2 is even, 0.375 gives
      // 0.38 because 7 is odd.
      up = rest.find_first_not_of('0', 1) != std::string::npos || (kept.back() - '0') % 2 == 1;
    }
    if (up) {
      // Carries through trailing nines. For Decimal 9.995 to two places, kept "999" turns into
      // "000", i reaches 0 and a '1' goes in front, making "1000" and then "10.00".
      std::size_t i = kept.size();
      while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
      if (i == 0) {
        kept.insert(kept.begin(), '1');
      } else {
        ++kept[i - 1];
      }
    }
    digits = kept;
    exp = target;
  } else {
    // The value ends above the last place, so zeros fill the gap: 1E+3 to two places needs five,
    // giving "100000" and then "1000.00". The exponent limit checked above keeps this append
    // bounded.
    digits.append(static_cast<std::size_t>(exp - target), '0');
    exp = target;
  }
  // Pads to places + 1 digits so that at least one digit stands before the point: "1" with two
  // places becomes "001", then "0.01".
  if (digits.size() <= static_cast<std::size_t>(places)) {
    digits.insert(0, static_cast<std::size_t>(places) + 1 - digits.size(), '0');
  }
  // The sign comes from the input, not from the rounded digits, so -0.001 to two places gives
  // "-0.00".
  std::string out = dec.is_negative() ? "-" : "";
  out.append(digits, 0, digits.size() - static_cast<std::size_t>(places));
  if (places > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - static_cast<std::size_t>(places), std::string::npos);
  }
  return out;
}

}  // namespace

std::string py_format_fixed(const Value& number, int places) {
  switch (number.kind()) {
    // int.__format__ with 'f' goes through float, so 10**25 shows float's
    // digits, not the integer's.
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::BigInt:
    case ValueKind::Float: {
      const double d = number.is_float()  ? number.as_float()
                       : number.is_bool() ? (number.as_bool() ? 1.0 : 0.0)
                       : number.is_int()  ? static_cast<double>(number.as_int())
                                          : number.as_big_int().to_double();
      // Handled here because floats spell these "nan" and "inf", while fixed_from_decimal would
      // write a Decimal's "NaN" and "Infinity".
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return fixed_from_decimal(Decimal::from_double(d), places);
    }
    case ValueKind::Decimal: return fixed_from_decimal(number.as_decimal(), places);
    default: return py_str(number);
  }
}

std::string py_str(const Date& d) {
  std::string out;
  char buf[16];
  // The year is padded to four digits, so year 5 prints as "0005".
  std::snprintf(buf, sizeof buf, "%04d-", static_cast<int>(d.year));
  out += buf;
  append_2d(out, d.month);
  out.push_back('-');
  append_2d(out, d.day);
  return out;
}

std::string py_str(const Time& t) {
  std::string out;
  append_clock(out, t.hour, t.minute, t.second, t.microsecond, t.offset);
  return out;
}

namespace {
std::string datetime_text(const DateTime& dt, char sep) {
  std::string out = py_str(dt.date);
  out.push_back(sep);
  append_clock(out, dt.hour, dt.minute, dt.second, dt.microsecond, dt.offset);
  return out;
}
}  // namespace

std::string py_str(const DateTime& dt) { return datetime_text(dt, ' '); }
std::string py_isoformat(const DateTime& dt) { return datetime_text(dt, 'T'); }

// Any minus sign has to sit in `days`; seconds and microseconds are cast to unsigned and must not
// be negative. One second below zero is days -1 and seconds 86399, printed as "-1 day, 23:59:59".
// The hour is not padded.
std::string py_str(const Duration& d) {
  std::string out;
  if (d.days) {
    out += std::to_string(d.days) + (d.days == 1 || d.days == -1 ? " day, " : " days, ");
  }
  out += std::to_string(d.seconds / 3600);
  out.push_back(':');
  append_2d(out, static_cast<unsigned>(d.seconds / 60 % 60));
  out.push_back(':');
  append_2d(out, static_cast<unsigned>(d.seconds % 60));
  if (d.microseconds) {
    out.push_back('.');
    append_6d(out, static_cast<std::uint32_t>(d.microseconds));
  }
  return out;
}

std::string py_str(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String: return v.as_string();
    case ValueKind::Decimal: return v.as_decimal().to_string();
    case ValueKind::Date: return py_str(v.as_date());
    case ValueKind::Time: return py_str(v.as_time());
    case ValueKind::DateTime: return py_str(v.as_datetime());
    case ValueKind::Duration: return py_str(v.as_duration());
    case ValueKind::Price: return v.as_price().to_string();
    case ValueKind::Object: return v.as_object()->str();
    // Containers land here, so their elements appear in repr form: a string is bare on its own but
    // quoted inside a list.
    default: return py_repr(v);
  }
}

std::string py_repr(const Value& v) {
  switch (v.kind()) {
    case ValueKind::None: return "None";
    case ValueKind::Bool: return v.as_bool() ? "True" : "False";
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::BigInt: return v.as_big_int().to_string();
    case ValueKind::Float: return py_float_repr(v.as_float());
    case ValueKind::Decimal: return "Decimal('" + v.as_decimal().to_string() + "')";
    case ValueKind::String: return py_repr_string(v.as_string());
    case ValueKind::Bytes: return py_repr_bytes(v.as_bytes().data);
    case ValueKind::Date: return "datetime.date(" + date_args(v.as_date()) + ")";
    case ValueKind::Time: {
      const Time& t = v.as_time();
      std::string out = "datetime.time(";
      append_clock_args(out, t.hour, t.minute, t.second, t.microsecond, t.offset);
      return out;
    }
    case ValueKind::DateTime: {
      const DateTime& dt = v.as_datetime();
      std::string out = "datetime.datetime(" + date_args(dt.date) + ", ";
      append_clock_args(out, dt.hour, dt.minute, dt.second, dt.microsecond, dt.offset);
      return out;
    }
    case ValueKind::Duration: return duration_repr(v.as_duration());
    case ValueKind::List: return list_repr(v.as_list());
    case ValueKind::Map: return map_repr(v.as_map());
    case ValueKind::Price: {
      const NormalisedPrice& p = v.as_price();
      return "NormalisedPrice(amount=" + py_repr(p.amount) + ", currency=" + optional_text_repr(p.currency) +
             ", amount_text=" + optional_text_repr(p.amount_text) + ")";
    }
    case ValueKind::Object: return v.as_object()->repr();
  }
  return "";
}

// ---------------------------------------------------------------------------
// fromisoformat, following Python 3.11's C implementation step by step (its
// quirks included: a date string of 10 characters may carry two unread
// trailing characters in basic format). Parsers read from a NUL-padded copy,
// as the C code reads from a NUL-terminated buffer.

namespace {

// Takes the caller's original text, not the padded or shortened copy, so the message quotes
// exactly what was passed in.
[[noreturn]] void invalid_iso(std::string_view text) {
  throw ValueError("Invalid isoformat string: " + py_repr_string(text));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Adds digits onto what `*var` already holds, so it must start at 0. Returns the position after
// the digits, or nullptr at the first non-digit; a padding NUL counts as one, which stops a short
// text from being read past its end.
const char* parse_digits(const char* p, int* var, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, ++p) {
    if (!is_digit(*p)) return nullptr;
    *var = *var * 10 + (*p - '0');
  }
  return p;
}

int iso_week1_monday(int year) {
  // Days since 1970 of the Monday of ISO week 1.
  const std::int64_t first = days_from_civil(Date{year, 1, 1});
  const int first_weekday = weekday(Date{year, 1, 1});
  std::int64_t monday = first - first_weekday;
  // Weekdays count from Monday as 0. When January 1 falls after Thursday, its week belongs to the
  // year before, so week 1 starts a Monday later: 2021 began on a Friday (4), so December 28 moves
  // to January 4.
  if (first_weekday > 3) monday += 7;
  return static_cast<int>(monday);
}

int iso_to_ymd(int iso_year, int iso_week, int iso_day, int* year, int* month, int* day) {
  if (iso_week <= 0 || iso_week >= 53) {
    bool out_of_range = true;
    if (iso_week == 53 && iso_year >= 1 && iso_year <= 9999) {
      const int first_weekday = weekday(Date{iso_year, 1, 1});
      // A year has a week 53 only if it starts on a Thursday, or on a Wednesday when it is a leap
      // year. 2020 qualifies by the second rule; 2021, which starts on a Friday, does not.
      if (first_weekday == 3 || (first_weekday == 2 && is_leap_year(iso_year))) out_of_range = false;
    }
    if (out_of_range) return -2;
  }
  if (iso_day <= 0 || iso_day >= 8) return -3;
  if (iso_year < 1 || iso_year > 9999) return -2;
  // The calendar year may differ from the ISO year: 2020-W53-5 counts 52 * 7 + 4 = 368 days from
  // 2019-12-30 and lands on 2021-01-01.
  const Date d = civil_from_days(iso_week1_monday(iso_year) + (iso_week - 1) * 7 + iso_day - 1);
  *year = d.year;
  *month = d.month;
  *day = d.day;
  return 0;
}

// Returns 0 or a negative code, of which callers look only at the sign. Month and day are not
// range-checked here; checked_date does that.
int parse_isoformat_date(const char* dtstr, std::size_t len, int* year, int* month, int* day) {
  const char* p = dtstr;
  p = parse_digits(p, year, 4);
  if (p == nullptr) return -1;
  // A dash after the year commits the text to the dashed form, so the later dash becomes mandatory
  // as well.
  const bool uses_separator = *p == '-';
  if (uses_separator) ++p;
  if (*p == 'W') {
    ++p;
    int iso_week = 0, iso_day = 0;
    p = parse_digits(p, &iso_week, 2);
    if (p == nullptr) return -3;
    // The weekday may be left out and then means Monday: "2024-W05" gives 2024-01-29. `len` is
    // what tells the two forms apart.
    if (static_cast<std::size_t>(p - dtstr) < len) {
      if (uses_separator && *(p++) != '-') return -2;
      p = parse_digits(p, &iso_day, 1);
      if (p == nullptr) return -4;
    } else {
      iso_day = 1;
    }
    // The ISO year is passed by value, so the call can overwrite `*year` with the calendar year.
    const int rv = iso_to_ymd(*year, iso_week, iso_day, year, month, day);
    return rv ? -3 + rv : 0;
  }
  p = parse_digits(p, month, 2);
  if (p == nullptr) return -1;
  if (uses_separator && *(p++) != '-') return -2;
  p = parse_digits(p, day, 2);
  return p == nullptr ? -1 : 0;
}

// Returns 0 when the text ended with the time, 1 when some other character stands where parsing
// stopped, and a negative code when the form is wrong. The caller decides whether 1 is acceptable.
int parse_hh_mm_ss_ff(const char* tstr, const char* tstr_end, int* hour, int* minute, int* second, int* microsecond) {
  *hour = *minute = *second = *microsecond = 0;
  const char* p = tstr;
  int* vals[3] = {hour, minute, second};
  bool has_separator = true;
  for (int i = 0; i < 3; ++i) {
    p = parse_digits(p, vals[i], 2);
    if (p == nullptr) return -3;
    const char c = *(p++);
    // The character after the hour settles the style for the whole time: ':' means separated,
    // anything else compact.
    if (i == 0) has_separator = c == ':';
    // `c` may be the character just past the range. For "12:30+01:00" it is '+', giving 1; for a
    // plain "12:30" it is the padding NUL, giving 0.
    if (p >= tstr_end) return c != '\0';
    if (has_separator && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (!has_separator) {
      // In compact form `c` was already the first digit of the next field, so it is handed back:
      // in "1230" the '3' starts the minutes.
      --p;
    } else {
      return -4;
    }
  }
  const std::size_t len_remains = static_cast<std::size_t>(tstr_end - p);
  const std::size_t to_parse = len_remains >= 6 ? 6 : len_remains;
  if (to_parse == 0) return -3;
  p = parse_digits(p, microsecond, to_parse);
  if (p == nullptr) return -3;
  static const int correction[] = {100000, 10000, 1000, 100, 10};
  // Scales a short fraction to microseconds: ".5" reads as 5 and is multiplied by 100000. Digits
  // after the sixth are skipped, not rounded, so ".1234567" gives 123456.
  if (to_parse < 6) *microsecond *= correction[to_parse - 1];
  while (is_digit(*p)) ++p;
  return *p != '\0';
}

// Returns 0 (naive), 1 (with offset) or negative on failure.
int parse_isoformat_time(const char* dtstr, std::size_t dtlen, int* hour, int* minute, int* second, int* microsecond,
                         std::int64_t* tzoffset_us) {
  const char* p_end = dtstr + dtlen;
  const char* tzinfo_pos = dtstr;
  do {
    if (*tzinfo_pos == 'Z' || *tzinfo_pos == '+' || *tzinfo_pos == '-') break;
  } while (++tzinfo_pos < p_end);
  int rv = parse_hh_mm_ss_ff(dtstr, tzinfo_pos, hour, minute, second, microsecond);
  if (rv < 0) return rv;
  // Without an offset nothing may follow the time, so the 1 that is normal in front of a sign or
  // 'Z' is an error here.
  if (tzinfo_pos == p_end) return rv == 1 ? -5 : 0;
  if (*tzinfo_pos == 'Z') {
    *tzoffset_us = 0;
    return *(tzinfo_pos + 1) != '\0' ? -5 : 1;
  }
  // The sign is kept apart and applied to the whole sum, so "-05:30" means minus five and a half
  // hours. The sum is formed in 64 bits because hours turned into microseconds overflow an int.
  const int tzsign = *tzinfo_pos == '-' ? -1 : 1;
  ++tzinfo_pos;
  int tzhour = 0, tzminute = 0, tzsecond = 0, tzmicro = 0;
  rv = parse_hh_mm_ss_ff(tzinfo_pos, p_end, &tzhour, &tzminute, &tzsecond, &tzmicro);
  *tzoffset_us = tzsign * ((std::int64_t{tzhour} * 3600 + tzminute * 60 + tzsecond) * 1000000 + tzmicro);
  return rv ? -5 : 1;
}

Date checked_date(int year, int month, int day) {
  // Four digits can still spell 0000, which is rejected here.
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
  return Date{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

void check_clock(int hour, int minute, int second, int microsecond) {
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
}

std::optional<UtcOffset> checked_offset(int rv, std::int64_t offset_us) {
  // `rv` is the code from parse_isoformat_time; anything but 1 means no offset was given, and the
  // result stays naive, which differs from an offset of zero.
  if (rv != 1) return std::nullopt;
  constexpr std::int64_t kDay = 86400LL * 1000000;
  if (offset_us <= -kDay || offset_us >= kDay) {
    throw ValueError(
        "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not " +
        py_repr(Value(Duration::from_microseconds(offset_us))) + ".");
  }
  return UtcOffset{offset_us};
}

// The padding lets the parsers and the separator search look at fixed positions, such as index 10,
// in a shorter text: they meet a NUL, which matches nothing they look for.
std::string padded(std::string_view text) {
  std::string buf(text);
  buf.append(16, '\0');
  return buf;
}

}  // namespace

Date date_fromisoformat(std::string_view text) {
  const std::string buf = padded(text);
  int year = 0, month = 0, day = 0;
  const std::size_t len = text.size();
  int rv = -1;
  // These lengths cover forms such as "2024W05", "20240131" and "2024-01-31". For any other length
  // `rv` keeps its -1 and the text is refused unread.
  if (len == 7 || len == 8 || len == 10) rv = parse_isoformat_date(buf.c_str(), len, &year, &month, &day);
  if (rv < 0) invalid_iso(text);
  return checked_date(year, month, day);
}

Time time_fromisoformat(std::string_view text) {
  const std::string buf = padded(text);
  const char* p = buf.c_str();
  std::size_t len = text.size();
  if (len > 0 && *p == 'T') {
    ++p;
    --len;
  }
  if (len == 0) invalid_iso(text);
  int hour = 0, minute = 0, second = 0, micro = 0;
  std::int64_t offset = 0;
  const int rv = parse_isoformat_time(p, len, &hour, &minute, &second, &micro, &offset);
  if (rv < 0) invalid_iso(text);
  auto off = checked_offset(rv, offset);
  check_clock(hour, minute, second, micro);
  return Time{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second),
              static_cast<std::uint32_t>(micro), off};
}

namespace {

// Returns the index of the separator, which is also the length of the date part, or -1 when no
// form fits. The separator may be any character, even a digit or a dash, so the position has to be
// worked out from the shape of the date.
std::ptrdiff_t find_isoformat_datetime_separator(const char* dtstr, std::size_t len) {
  if (len == 7) return 7;
  if (dtstr[4] == '-') {
    if (dtstr[5] == 'W') {
      if (len < 8) return -1;
      if (len > 8 && dtstr[8] == '-') {
        if (len == 9) return -1;
        // A dash at index 8 may start the weekday or be the separator itself. In "2024-W05-12:30"
        // index 10 is a digit, so the dash separates the date from hour 12.
        if (len > 10 && is_digit(dtstr[10])) return 8;
        return 10;
      }
      return 8;
    }
    return 10;
  }
  if (dtstr[4] == 'W') {
    std::size_t idx = 7;
    for (; idx < len; ++idx) {
      if (!is_digit(dtstr[idx])) break;
    }
    if (idx < 9) return static_cast<std::ptrdiff_t>(idx);
    // The digits ran on through the separator, so parity decides. Compact time fields come in
    // pairs: a separator at 7 puts the end of the run at an even index, one at 8 at an odd index.
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

}  // namespace

DateTime datetime_fromisoformat(std::string_view text) {
  // Counts characters, not bytes, so multi-byte characters cannot lift a text that is too short
  // over the minimum.
  if (utf8::count_code_points(text.data(), text.data() + text.size()) < 7) invalid_iso(text);
  std::string buf = padded(text);
  std::size_t len = text.size();
  const std::ptrdiff_t sep = find_isoformat_datetime_separator(buf.c_str(), len);
  if (sep < 0) invalid_iso(text);
  if (static_cast<std::size_t>(sep) < len && static_cast<unsigned char>(buf[static_cast<std::size_t>(sep)]) >= 0x80) {
    // Python takes any one character as the separator, however many bytes
    // it has in UTF-8.
    const char* q = buf.data() + sep;
    utf8::decode(q, buf.data() + len);
    const auto width = static_cast<std::size_t>(q - (buf.data() + sep));
    // Shrinks the separator to its first byte so that the time starts at sep + 1 below. U+3000
    // takes three bytes, so two are erased and `len` drops by two; the byte left over is not
    // looked at.
    buf.erase(static_cast<std::size_t>(sep) + 1, width - 1);
    len -= width - 1;
  }
  const char* p = buf.c_str();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  std::int64_t offset = 0;
  int rv = parse_isoformat_date(p, static_cast<std::size_t>(sep), &year, &month, &day);
  // A date on its own skips this, leaving `rv` at 0 and the clock at zero: midnight with no
  // offset.
  if (rv == 0 && len > static_cast<std::size_t>(sep)) {
    rv = parse_isoformat_time(p + sep + 1, len - static_cast<std::size_t>(sep) - 1, &hour, &minute, &second, &micro,
                              &offset);
  }
  if (rv < 0) invalid_iso(text);
  // The order of the checks decides which error is reported: "2024-13-01T00:00+24:00" complains
  // about the offset, not the month.
  auto off = checked_offset(rv, offset);
  DateTime dt;
  dt.date = checked_date(year, month, day);
  check_clock(hour, minute, second, micro);
  dt.hour = static_cast<std::uint8_t>(hour);
  dt.minute = static_cast<std::uint8_t>(minute);
  dt.second = static_cast<std::uint8_t>(second);
  dt.microsecond = static_cast<std::uint32_t>(micro);
  dt.offset = off;
  return dt;
}

}  // namespace vx
