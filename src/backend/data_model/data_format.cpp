/*
 * Turns typed values into the output forms chosen in a format set, and reads such sets from maps
 * and writes them back. format_value picks a formatter by the value's kind: option enums cover
 * null, booleans, text and numbers, strftime patterns cover dates and times, and formulas cover
 * durations, lists and prices. Loading goes through from_map, which upgrades the older stored form
 * first and gathers field errors so that one exception reports them together. The option tables
 * tie it together, since their texts are what gets stored, matched on reading and offered in the
 * JSON schema.
 */
#include "backend/data_model/data_format.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/variables.hpp"
#include "backend/projects/expression.hpp"

namespace vx {

// ---- option tables ---------------------------------------------------------------

namespace {

// Each row pairs an enumerator's name with the text that is stored and shown. A row's position is
// the enumerator's numeric value, so the rows must stay in the enum's order; swapping two rows
// silently changes what an option means.
template <class Option>
struct OptionTable;

template <>
struct OptionTable<NullFormatOption> {
  // The second text of a row is written by to_json and compared exactly by read_option, so
  // rewording it makes sets stored with the old wording fail to load.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> rows = {
      {{"Literal", "Literal 'null' value"}, {"EmptyString", "Empty string"}}};
};
template <>
struct OptionTable<BooleanFormatOption> {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> rows = {
      {{"Literal", "Literal boolean values"},
       {"LowerCase", "Lowercase string (true/false)"},
       {"UpperCase", "Uppercase string (TRUE/FALSE)"},
       {"TitleCase", "Title case string (True/False)"}}};
};
template <>
struct OptionTable<StringFormatOption> {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> rows = {
      {{"InSingleQuotes", "Single quotes"}, {"InDoubleQuotes", "Double quotes"}, {"Unquoted", "Unquoted"}}};
};
template <>
struct OptionTable<NumericFormatOption> {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> rows = {
      {{"Literal", "Literal numeric value"},
       {"UnquotedString", "Unquoted string"},
       {"InSingleQuotes", "Single quotes"},
       {"InDoubleQuotes", "Double quotes"}}};
};

}  // namespace

// Indexes the table with the enumerator's number and no range check, so the option must be one
// that has a row.
template <class Option>
std::string_view option_name(Option option) noexcept {
  return OptionTable<Option>::rows[static_cast<std::size_t>(option)].first;
}
template <class Option>
std::string_view option_value(Option option) noexcept {
  return OptionTable<Option>::rows[static_cast<std::size_t>(option)].second;
}
// Compares names exactly, letter case included, and turns the matching row's index back into the
// enumerator. An unknown name gives nullopt rather than an exception.
template <class Option>
std::optional<Option> option_by_name(std::string_view name) noexcept {
  const auto& rows = OptionTable<Option>::rows;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].first == name) return static_cast<Option>(i);
  return std::nullopt;
}
template <class Option>
std::optional<Option> option_by_value(std::string_view value) noexcept {
  const auto& rows = OptionTable<Option>::rows;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].second == value) return static_cast<Option>(i);
  return std::nullopt;
}

// The templates are defined in this source file, so other sources can link only against the
// instantiations made here. A new option type needs both an OptionTable specialisation and a line
// in the list below.
#define VX_OPTION_INSTANTIATE(Option)                                           \
  template std::string_view option_name<Option>(Option) noexcept;               \
  template std::string_view option_value<Option>(Option) noexcept;              \
  template std::optional<Option> option_by_name<Option>(std::string_view) noexcept; \
  template std::optional<Option> option_by_value<Option>(std::string_view) noexcept;
VX_OPTION_INSTANTIATE(NullFormatOption)
VX_OPTION_INSTANTIATE(BooleanFormatOption)
VX_OPTION_INSTANTIATE(StringFormatOption)
VX_OPTION_INSTANTIATE(NumericFormatOption)
#undef VX_OPTION_INSTANTIATE

// ---- options -----------------------------------------------------------------------

Value format(NullFormatOption option) {
  // Literal yields a null value, while the other option yields a text value.
  if (option == NullFormatOption::Literal) return {};
  return std::string();
}

// Literal hands the value back with its type intact; the other options return text. For true,
// whose text form is "True", UpperCase gives "TRUE", LowerCase "true" and TitleCase "True".
Value format(BooleanFormatOption option, const Value& value) {
  if (option == BooleanFormatOption::Literal) return value;
  // Case changes of the value's text form ("True"/"False" for booleans).
  std::string text = value.is_string() ? value.as_string() : py_str(value);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    // TitleCase raises only the first character of the whole text, not of each word, and lowers
    // the rest.
    bool upper = option == BooleanFormatOption::UpperCase || (option == BooleanFormatOption::TitleCase && i == 0);
    // Upper and lower case letters are 32 apart in ASCII. Bytes outside A-Z and a-z, including
    // those of multi-byte characters, stay as they are.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

namespace {

// Wraps the text in the quote character and puts a backslash before each backslash and each such
// quote inside. With single quotes, it's becomes 'it\'s', while a double quote inside it is left
// alone.
std::string quoted(const std::string& text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// Returns a reference into the value, so the result must not outlive it. A value that is not text
// raises TypeError instead of being converted.
const std::string& text_of(const Value& value) {
  if (!value.is_string()) throw TypeError("a text is required, not '" + value.type_name() + "'");
  return value.as_string();
}

// Floats go through Python's repr form, and a number already held as text is passed on unchanged.
std::string number_text(const Value& value) {
  if (value.is_float()) return py_float_repr(value.as_float());
  if (value.is_string()) return value.as_string();
  return py_str(value);
}

}  // namespace

Value format(StringFormatOption option, const Value& value) {
  switch (option) {
    case StringFormatOption::InSingleQuotes: return quoted(text_of(value), '\'');
    case StringFormatOption::InDoubleQuotes: return quoted(text_of(value), '"');
    // Unlike the quoting options, this one does not check the type, so a value that is not text
    // passes through too.
    case StringFormatOption::Unquoted: return value;
  }
  // Reached only when the option holds a number that matches no enumerator.
  return value;
}

Value format(NumericFormatOption option, const Value& value) {
  switch (option) {
    case NumericFormatOption::Literal:
      // Decimals leave as floats, so digits beyond a double's precision are rounded away. The
      // other options go through number_text and keep the decimal's own text form.
      if (value.is_decimal()) return value.as_decimal().to_double();
      return value;
    case NumericFormatOption::UnquotedString: return number_text(value);
    case NumericFormatOption::InSingleQuotes: return "'" + number_text(value) + "'";
    case NumericFormatOption::InDoubleQuotes: return "\"" + number_text(value) + "\"";
  }
  return value;
}

// ---- strftime ----------------------------------------------------------------------

namespace {

// Writes an offset as +HHMM, adding seconds and then microseconds only when needed; a missing
// offset gives empty text. The sign is taken off first so the divisions work on a positive number:
// -19800000000 microseconds gives 5 hours and 330 % 60 = 30 minutes, hence "-0530".
std::string offset_z(const std::optional<UtcOffset>& off) {
  if (!off) return {};
  std::int64_t us = off->microseconds;
  char sign = us < 0 ? '-' : '+';
  us = us < 0 ? -us : us;
  std::int64_t h = us / 3600000000, m = us / 60000000 % 60, s = us / 1000000 % 60, f = us % 1000000;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%02lld%02lld", sign, static_cast<long long>(h), static_cast<long long>(m));
  std::string out = buf;
  // A fraction needs the seconds in front of it even when they are zero, so either one being
  // non-zero brings the seconds out.
  if (s || f) {
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(s));
    out += buf;
    if (f) {
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(f));
      out += buf;
    }
  }
  return out;
}

// Cuts offset_z's text at fixed positions, which relies on a sign and two-digit hours and minutes:
// "+0530" becomes "UTC+05:30". Any change to the layout of offset_z has to be followed here.
std::string offset_name(const std::optional<UtcOffset>& off) {
  if (!off) return {};
  if (off->microseconds == 0) return "UTC";
  std::string z = offset_z(off);  // +HHMM[SS[.ffffff]]
  std::string out = "UTC" + z.substr(0, 3) + ":" + z.substr(3, 2);
  if (z.size() > 5) out += ":" + z.substr(5);
  return out;
}

}  // namespace

// Copies the value into a C tm structure, replaces the directives strftime cannot serve with ready
// text, then lets strftime do the rest. A plain date keeps a time of 00:00:00 and no offset; kinds
// other than date-time, date and time raise TypeError.
std::string StrftimeFormat::format(const Value& value) const {
  std::tm tm{};
  std::uint32_t micro = 0;
  std::optional<UtcOffset> off;
  auto set_date = [&](const vx::Date& d) {
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    // tm counts weekdays from Sunday as 0, so the number is shifted by one and 6 wraps round to 0.
    tm.tm_wday = (weekday(d) + 1) % 7;
    // tm_yday counts from zero: 1 January gives 0 and 1 February gives 31.
    tm.tm_yday = static_cast<int>(days_from_civil(d) - days_from_civil(vx::Date{d.year, 1, 1}));
  };
  if (value.is_datetime()) {
    const auto& dt = value.as_datetime();
    set_date(dt.date);
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    micro = dt.microsecond;
    off = dt.offset;
  } else if (value.is_date()) {
    set_date(value.as_date());
  } else if (value.is_time()) {
    // A time of day has no date, so 1900-01-01 stands in and date directives still have valid
    // fields to print.
    set_date(vx::Date{1900, 1, 1});
    const auto& t = value.as_time();
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    micro = t.microsecond;
    off = t.offset;
  } else {
    throw TypeError("'" + value.type_name() + "' object has no attribute 'strftime'");
  }
  // A negative value tells the C library that it is not known whether daylight saving time
  // applies.
  tm.tm_isdst = -1;
  // %f, %z and %Z are ours; everything else is the platform's strftime.
  std::string fmt;
  const std::string& f = format_string;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 >= f.size()) {
      fmt.push_back(f[i]);
      continue;
    }
    // Consuming the character after '%' together with it keeps an escaped percent whole: "%%f" is
    // copied as "%%" followed by a plain f and is not taken for the microsecond directive.
    char d = f[++i];
    std::string sub;
    if (d == 'f') {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%06u", micro);
      sub = buf;
    } else if (d == 'z') {
      sub = offset_z(off);
    } else if (d == 'Z') {
      sub = offset_name(off);
    } else {
      fmt.push_back('%');
      fmt.push_back(d);
      continue;
    }
    // The inserted text still passes through strftime, so a percent sign in it has to be doubled
    // to come out as one.
    for (char c : sub) {
      if (c == '%') fmt.push_back('%');
      fmt.push_back(c);
    }
  }
  // An empty pattern must leave here, because strftime would return 0 for it and the loop below
  // would take that for a full buffer.
  if (fmt.empty()) return {};
  // strftime returns 0 both when the buffer is too small and when the result is empty, so the loop
  // grows the buffer a limited number of times before settling on empty. An 8-character pattern
  // starts with 8 * 4 + 64 = 96 bytes and then tries 384.
  std::vector<char> buf(fmt.size() * 4 + 64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
    if (n > 0) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return {};  // every directive wrote nothing
}

Value StrftimeFormat::to_json() const {
  Value m = Value::map();
  m.as_map().set("format_string", format_string);
  m.as_map().set("schema_version", Value(static_cast<long long>(schema_version)));
  return m;
}

// ---- formula formats -----------------------------------------------------------------

Value FormatFormula::evaluate(const ValueMap& variables) const {
  // The expression is made from the text on each call and the formula object keeps no prepared
  // form, so a changed expression_string takes effect at the next evaluation.
  return projects::make_expression(expression_string)->evaluate(nullptr, &variables);
}

Value FormatFormula::to_json() const {
  Value m = Value::map();
  m.as_map().set("expression_string", expression_string);
  m.as_map().set("validation_issues", validation_issues);
  return m;
}

// Raises ValueError with the field name and the reason on separate lines; read_formula catches it
// and files the message under the format's key.
FormatFormula FormatFormula::from_json(const Value& v) {
  if (!v.is_map()) throw ValueError("Input should be a valid dictionary or instance of Expression");
  const Value* text = v.as_map().find(std::string_view("expression_string"));
  if (text == nullptr) throw ValueError("expression_string\n  Field required");
  if (!text->is_string()) throw ValueError("expression_string\n  Input should be a valid string");
  FormatFormula f{text->as_string()};
  // The issues are optional: when they are absent or not a list, the formula keeps the ones it was
  // constructed with.
  if (const Value* issues = v.as_map().find(std::string_view("validation_issues")); issues && issues->is_list())
    f.validation_issues = *issues;
  return f;
}

namespace {

Value formula_json(const FormatFormula& e) {
  Value m = Value::map();
  m.as_map().set("format_formula", e.to_json());
  return m;
}

// Python's float floor division.
double py_floordiv(double a, double b) {
  // fmod gives the remainder the sign of a, so a remainder whose sign differs from b means the
  // quotient was cut towards zero and must drop by one. For -90 and 60 the remainder is -30, the
  // quotient is -1, and the result is -2. The divisor must not be zero; the callers pass
  // constants.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0 && ((b < 0) != (mod < 0))) div -= 1.0;
  double floordiv;
  if (div != 0) {
    floordiv = std::floor(div);
    // The quotient should be whole already; if rounding left it just below a whole number, floor
    // falls one short and this puts it back.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero result keeps the sign of the true quotient, so a negative zero survives as in Python.
    floordiv = std::copysign(0.0, a / b);
  }
  return floordiv;
}

// Python's f"{x:.2f}" for the kinds a price amount holds; a text amount
// (taken unchecked from a stored map) has no such form.
std::string two_decimals(const Value& amount) {
  if (amount.is_bool() || amount.is_number()) return py_format_fixed(amount, 2);
  throw ValueError("Unknown format code 'f' for object of type '" + amount.type_name() + "'");
}

// Takes off a minus sign first so that it does not count as a digit, then puts a comma wherever
// the number of digits left is a multiple of three: "-1234567" becomes "-1,234,567". The input
// must be the whole part only, without a decimal point.
std::string group_thousands(std::string_view whole) {
  std::string sign;
  if (!whole.empty() && whole[0] == '-') {
    sign = "-";
    whole.remove_prefix(1);
  }
  std::string out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Testing i > 0 keeps a comma from leading the text when the length itself is a multiple of
    // three, as in "123456".
    if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(whole[i]);
  }
  return sign + out;
}

}  // namespace

// Offers the duration to the formula both as the value itself and as ready-made texts, so a
// formula can join them to other text directly.
Value DurationFormat::format(const Value& value) const {
  if (!value.is_duration()) throw TypeError("'" + value.type_name() + "' object has no attribute 'total_seconds'");
  const Duration& d = value.as_duration();
  // Microseconds are summed in 128 bits because a span of more than about 106 million days would
  // overflow 64 bits.
  __int128 us = (static_cast<__int128>(d.days) * 86400 + d.seconds) * 1000000 + d.microseconds;
  double s = static_cast<double>(static_cast<long double>(us) / 1000000.0L);
  ValueMap vars;
  vars.set("value", value);
  vars.set("milliseconds", std::to_string(d.microseconds / 1000));
  // Seconds are cut towards zero and written as an integer, whereas minutes, hours and days are
  // floored and written as floats. 90 seconds gives "90", "1.0" and "0.0"; minus 90 seconds gives
  // "-90" but "-2.0" minutes.
  vars.set("seconds", std::to_string(static_cast<long long>(std::trunc(s))));
  vars.set("minutes", py_float_repr(py_floordiv(s, 60)));
  vars.set("hours", py_float_repr(py_floordiv(s, 3600)));
  vars.set("days", py_float_repr(py_floordiv(s, 86400)));
  return format_formula.evaluate(vars);
}

Value DurationFormat::to_json() const { return formula_json(format_formula); }

// The formula receives the list as a whole; its elements are not run through the set's other
// formats first.
Value ListFormat::format(const Value& list) const {
  ValueMap vars;
  vars.set("value", list);
  return format_formula.evaluate(vars);
}

Value ListFormat::to_json() const { return formula_json(format_formula); }

// Splits the two-decimal text of the amount into parts for the formula. An amount of 1234.5 gives
// amount "1234.50", whole_part "1,234" and decimal_part "50"; only whole_part carries the
// thousands separators.
Value CurrencyFormat::format(const Value& value) const {
  if (!value.is_price()) throw TypeError("'" + value.type_name() + "' object has no attribute 'amount'");
  const NormalisedPrice& price = value.as_price();
  // Without an amount there is nothing to split, so the formula is bypassed and the currency code
  // alone, or empty text, is returned.
  if (price.amount.is_none()) return price.currency ? *price.currency : std::string();
  std::string amount = two_decimals(price.amount);
  std::size_t dot = amount.find('.');
  std::string whole = amount.substr(0, dot);
  // The check matters because npos + 1 wraps to 0, which would copy the whole text into the
  // decimals when there is no dot.
  std::string decimals = dot == std::string::npos ? std::string() : amount.substr(dot + 1);
  ValueMap vars;
  // A missing code or symbol is still set, as null, so the variable name exists for the formula.
  vars.set("currency_code", price.currency ? Value(*price.currency) : Value());
  auto symbol = price.currency_symbol();
  vars.set("currency_symbol", symbol ? Value(*symbol) : Value());
  vars.set("amount", amount);
  vars.set("whole_part", group_thousands(whole));
  vars.set("decimal_part", decimals);
  return format_formula.evaluate(vars);
}

Value CurrencyFormat::to_json() const { return formula_json(format_formula); }

// ---- data format sets ------------------------------------------------------------------

std::string new_identifier() {
  // Each thread seeds its own generator once, on first use, so concurrent calls share no state and
  // need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = rng();
  std::string out(12, '0');
  // Each character takes four bits, so the twelve characters use the low 48 bits of a single
  // 64-bit draw. Nothing here checks the result against identifiers already in use.
  for (char& c : out) {
    c = kHex[bits & 15];
    bits >>= 4;
  }
  return out;
}

namespace {

// The positions count: callers pair index 0 to 3 with the null, boolean, string and numeric option
// types by hand, so reordering the keys would read a field with the wrong table.
constexpr std::string_view kOptionKeys[] = {"null_format", "boolean_format", "string_format", "numeric_format"};
constexpr std::string_view kStrftimeKeys[] = {"datetime_format", "date_format", "time_format"};

// Maps an older member name to the text stored now, for example "TitleCase" to "Title case string
// (True/False)". The value must be text. An unknown name becomes null, which read_option later
// reports as an invalid choice.
template <class Option>
Value upgrade_option_name(const Value& v) {
  auto member = option_by_name<Option>(v.as_string());
  if (!member) return {};
  return std::string(option_value(*member));
}

// Wraps a bare pattern in the map form that read_strftime expects, with the format's default
// schema version.
Value strftime_map(const std::string& text) {
  StrftimeFormat f{text};
  return f.to_json();
}

// Collects field errors while reading goes on, so a caller learns of several bad fields at once.
// Nothing is thrown until raise_if_any is called, which must therefore come after the last read.
class Collector {
 public:
  void add(std::string_view field, const std::string& message) {
    errors_.push_back(std::string(field) + "\n  " + message);
  }
  void raise_if_any() const {
    if (errors_.empty()) return;
    // Two collected errors give the heading "2 validation errors for DataFormatSet", followed by
    // each field name with its message indented below it.
    std::string msg = std::to_string(errors_.size()) + " validation error" + (errors_.size() > 1 ? "s" : "") +
                      " for DataFormatSet";
    for (const auto& e : errors_) msg += "\n" + e;
    throw FormatSetValidationError(msg);
  }

 private:
  std::vector<std::string> errors_;
};

// Accepts only the current value texts; older member names must have been upgraded before this
// runs. A missing key, a value that is not text or an unknown text adds an error and leaves out
// untouched.
template <class Option>
void read_option(const ValueMap& map, std::string_view key, Option& out, Collector& errors) {
  const Value* v = map.find(key);
  if (v == nullptr) {
    errors.add(key, "Field required");
    return;
  }
  std::optional<Option> member;
  if (v->is_string()) member = option_by_value<Option>(v->as_string());
  if (!member) {
    std::string expected;
    const auto& rows = OptionTable<Option>::rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The last choice is joined with "or" and the earlier ones with commas, giving a list like
      // 'a', 'b', 'c' or 'd'.
      if (i > 0) expected += i + 1 == rows.size() ? " or " : ", ";
      expected += "'" + std::string(rows[i].second) + "'";
    }
    errors.add(key, "Input should be " + expected);
    return;
  }
  out = *member;
}

void read_strftime(const ValueMap& map, std::string_view key, StrftimeFormat& out, Collector& errors) {
  const Value* v = map.find(key);
  if (v == nullptr) return;  // the default stays
  // A key that is present but null ends here as an error, unlike an absent key; deprecated_load
  // relies on this to have missing formats refused.
  if (!v->is_map()) {
    errors.add(key, "Input should be a valid dictionary or instance of the format");
    return;
  }
  const Value* text = v->as_map().find(std::string_view("format_string"));
  if (text == nullptr) {
    errors.add(std::string(key) + ".format_string", "Field required");
    return;
  }
  if (!text->is_string()) {
    errors.add(std::string(key) + ".format_string", "Input should be a valid string");
    return;
  }
  out.format_string = text->as_string();
  out.schema_version = 1;
  // A bad version is recorded after out has already been changed. That does no harm, because
  // from_map throws before the half-read set can be returned.
  if (const Value* sv = v->as_map().find(std::string_view("schema_version")); sv != nullptr) {
    if (sv->is_int()) out.schema_version = sv->as_int();
    else errors.add(std::string(key) + ".schema_version", "Input should be a valid integer");
  }
}

void read_formula(const ValueMap& map, std::string_view key, FormatFormula& out, Collector& errors) {
  const Value* v = map.find(key);
  if (v == nullptr) return;
  if (!v->is_map()) {
    errors.add(key, "Input should be a valid dictionary or instance of the format");
    return;
  }
  const Value* formula = v->as_map().find(std::string_view("format_formula"));
  if (formula == nullptr) return;  // a fresh default formula
  try {
    out = FormatFormula::from_json(*formula);
  } catch (const ValueError& e) {
    // The dotted path shows which format's formula was at fault, for example
    // "list_format.format_formula".
    errors.add(std::string(key) + ".format_formula", e.what());
  }
}

}  // namespace

// Rewrites the map in place and returns the same map. Only text entries are converted; absent keys
// and other kinds are left for from_map to judge.
ValueMap& DataFormatSet::load_deprecated_version_0(ValueMap& map) {
  auto upgrade = [&](std::string_view key, Value (*fn)(const Value&)) {
    Value* v = map.find(Value(std::string(key)));
    if (v != nullptr && v->is_string()) *v = fn(*v);
  };
  upgrade(kOptionKeys[0], &upgrade_option_name<NullFormatOption>);
  upgrade(kOptionKeys[1], &upgrade_option_name<BooleanFormatOption>);
  upgrade(kOptionKeys[2], &upgrade_option_name<StringFormatOption>);
  upgrade(kOptionKeys[3], &upgrade_option_name<NumericFormatOption>);
  for (std::string_view key : kStrftimeKeys) {
    Value* v = map.find(Value(std::string(key)));
    if (v != nullptr && v->is_string()) *v = strftime_map(v->as_string());
  }
  return map;
}

// Reads a set and either returns it complete or throws with the errors found. The map is not
// merely read: one in the older form is upgraded in place, so the caller's map changes.
DataFormatSet DataFormatSet::from_map(ValueMap& map) {
  // A missing schema_version marks the older form. The upgrade has to come first, since the
  // readers below do not know bare patterns or member names.
  if (map.find(std::string_view("schema_version")) == nullptr) load_deprecated_version_0(map);
  DataFormatSet set;
  Collector errors;
  // Only an absent id is replaced by a new one; an id of the wrong kind is an error.
  if (const Value* id = map.find(std::string_view("id")); id == nullptr) {
    set.id = new_identifier();
  } else if (id->is_string()) {
    set.id = id->as_string();
  } else {
    errors.add("id", "Input should be a valid string");
  }
  if (const Value* name = map.find(std::string_view("name")); name == nullptr) {
    errors.add("name", "Field required");
  } else if (name->is_string()) {
    set.name = name->as_string();
  } else {
    errors.add("name", "Input should be a valid string");
  }
  read_option(map, kOptionKeys[0], set.null_format, errors);
  read_option(map, kOptionKeys[1], set.boolean_format, errors);
  read_option(map, kOptionKeys[2], set.string_format, errors);
  read_option(map, kOptionKeys[3], set.numeric_format, errors);
  read_strftime(map, "datetime_format", set.datetime_format, errors);
  read_strftime(map, "date_format", set.date_format, errors);
  read_strftime(map, "time_format", set.time_format, errors);
  read_formula(map, "duration_format", set.duration_format.format_formula, errors);
  read_formula(map, "list_format", set.list_format.format_formula, errors);
  read_formula(map, "currency_format", set.currency_format.format_formula, errors);
  if (const Value* sv = map.find(std::string_view("schema_version")); sv != nullptr) {
    if (sv->is_int()) set.schema_version = sv->as_int();
    else errors.add("schema_version", "Input should be a valid integer");
  }
  errors.raise_if_any();
  return set;
}

// Tries the current reading and, if validation fails, the older one. The first error is then
// dropped, so what the caller sees comes from the second attempt: a map with an id but no name
// ends in KeyError, not in a validation error.
DataFormatSet DataFormatSet::load(const Value& json_data) {
  if (!json_data.is_map()) {
    throw TypeError("A data format set is read from a map, not from '" + json_data.type_name() + "'");
  }
  try {
    return from_map(json_data.as_map());
  } catch (const FormatSetValidationError&) {
    return deprecated_load(json_data);
  }
}

// Builds a fresh map in the current form and hands it to from_map, leaving the input unchanged. It
// is stricter than from_map, as the id must be present. The duration, list and currency formats
// are not copied, so the result has their defaults.
DataFormatSet DataFormatSet::deprecated_load(const Value& json_data) {
  if (!json_data.is_map()) {
    throw TypeError("A data format set is read from a map, not from '" + json_data.type_name() + "'");
  }
  const ValueMap& in = json_data.as_map();
  auto required = [&](std::string_view key) -> const Value& {
    const Value* v = in.find(key);
    if (v == nullptr) throw KeyError("'" + std::string(key) + "'");
    return *v;
  };
  ValueMap out;
  out.set("id", required("id"));
  out.set("name", required("name"));
  auto option = [&](std::string_view key, Value (*fn)(const Value&)) {
    const Value& v = required(key);
    // An option that is not text becomes null, so that from_map rejects it with the list of
    // accepted choices.
    out.set(std::string(key), v.is_string() ? fn(v) : Value());
  };
  option(kOptionKeys[0], &upgrade_option_name<NullFormatOption>);
  option(kOptionKeys[1], &upgrade_option_name<BooleanFormatOption>);
  option(kOptionKeys[2], &upgrade_option_name<StringFormatOption>);
  option(kOptionKeys[3], &upgrade_option_name<NumericFormatOption>);
  for (std::string_view key : kStrftimeKeys) {
    const Value* v = in.find(key);
    // The null is set on purpose: leaving the key out would make read_strftime keep its default
    // quietly.
    if (v == nullptr || !v->truthy()) {
      out.set(std::string(key), Value());  // no format: validation refuses it
    } else if (v->is_string()) {
      out.set(std::string(key), strftime_map(v->as_string()));
    } else {
      throw FormatSetValidationError("1 validation error for " + std::string(key) +
                                     "\nformat_string\n  Input should be a valid string");
    }
  }
  // The version stops from_map from upgrading a second time. Without it the option texts just
  // produced would be looked up as member names, not be found, and turn into null.
  out.set("schema_version", Value(1));
  return from_map(out);
}

// The first matching test decides. Kinds without a format of their own, including sequences whose
// kind is not List, come back unchanged.
Value DataFormatSet::format_value(const Value& value) const {
  if (value.is_none()) return format(null_format);
  if (value.is_bool()) return format(boolean_format, value);
  if (value.is_string()) return format(string_format, value);
  if (value.is_number()) return format(numeric_format, value);
  if (value.is_datetime()) return datetime_format.format(value);
  if (value.is_date()) return date_format.format(value);
  if (value.is_time()) return time_format.format(value);
  if (value.is_list() && value.as_list().kind == SeqKind::List) return list_format.format(value);
  if (value.is_duration()) return duration_format.format(value);
  if (value.is_price()) return currency_format.format(value);
  if (value.is_object()) {
    // A variable is formatted as the value it holds, and the recursion also follows a variable
    // that holds another one. Other objects fall through to the last return.
    if (const auto* var = dynamic_cast<const projects::Variable*>(value.as_object().get()))
      return format_value(var->value);
  }
  return value;
}

// Writes the options as their value texts together with schema_version, the combination from_map
// reads back without an upgrade.
Value DataFormatSet::to_json() const {
  Value v = Value::map();
  ValueMap& m = v.as_map();
  m.set("id", id);
  m.set("name", name);
  m.set("null_format", std::string(option_value(null_format)));
  m.set("boolean_format", std::string(option_value(boolean_format)));
  m.set("string_format", std::string(option_value(string_format)));
  m.set("numeric_format", std::string(option_value(numeric_format)));
  m.set("datetime_format", datetime_format.to_json());
  m.set("date_format", date_format.to_json());
  m.set("time_format", time_format.to_json());
  m.set("duration_format", duration_format.to_json());
  m.set("list_format", list_format.to_json());
  m.set("currency_format", currency_format.to_json());
  m.set("schema_version", Value(static_cast<long long>(schema_version)));
  return v;
}

namespace {

template <class Option>
Value option_schema() {
  // The value texts, and the member names of the older form.
  std::vector<std::string_view> texts;
  for (const auto& row : OptionTable<Option>::rows) texts.push_back(row.second);
  for (const auto& row : OptionTable<Option>::rows) texts.push_back(row.first);
  return model::detail::json_enum(texts);
}

// Builds an object schema from name and schema pairs. The "required" key is left out altogether
// when no property is required.
Value object_of(std::vector<std::pair<std::string, Value>> properties, std::vector<std::string> required) {
  Value props = Value::map();
  for (auto& [key, schema] : properties) props.as_map().set(Value(key), std::move(schema));
  Value out = model::detail::json_type("object");
  out.as_map().set(Value("properties"), std::move(props));
  if (!required.empty()) {
    std::vector<Value> keys(required.begin(), required.end());
    out.as_map().set(Value("required"), Value::list(std::move(keys)));
  }
  return out;
}

}  // namespace

// A property's schema with the text that says what it means.
static Value described(Value schema, std::string_view text) {
  // The schema must already be a map; a description it has is replaced.
  schema.as_map().set(Value("description"), Value(std::string(text)));
  return schema;
}

// The schema has to follow what from_map accepts: the name and the four options are required
// because reading fails without them, while the other properties have a fallback.
Value data_format_set_schema_ref(model::JsonSchemaBuilder& b) {
  return model::detail::self_read_ref(b, "DataFormatSet", [](model::JsonSchemaBuilder&) {
    using model::detail::json_type;
    // A strftime format: its map, or the bare text of the older form.
    const auto strftime = [](std::string_view what) {
      return described(
          model::detail::json_any_of(
              {object_of({{"format_string", described(json_type("string"), "The strftime pattern the value is written with, such as `%Y-%m-%d`.")},
                          {"schema_version", described(json_type("integer"), "The form the format is stored in.")}},
                         {"format_string"}),
               json_type("string")}),
          what);
    };
    // format_formula is not marked as required, matching read_formula, which keeps the default
    // when it is absent. Once given, it must contain expression_string.
    const auto formula = [](std::string_view what, std::string_view formula_text) {
      return described(
          object_of({{"format_formula",
                      described(object_of({{"expression_string", described(json_type("string"), "The formula's text.")},
                                           {"validation_issues", described(Value::map(), "What was found wrong with the formula when it was checked.")}},
                                          {"expression_string"}),
                                formula_text)}},
                    {}),
          what);
    };
    // The defaults quoted in these descriptions are plain text and not taken from the format
    // classes, so a changed default has to be changed here as well.
    Value out = object_of(
        {{"id", described(json_type("string"), "How endpoints and query languages refer to the set; a new one is made when it is left out.")},
         {"name", described(json_type("string"), "The name shown for the set.")},
         {"null_format", described(option_schema<NullFormatOption>(), "How null is written.")},
         {"boolean_format", described(option_schema<BooleanFormatOption>(), "How true and false are written.")},
         {"string_format", described(option_schema<StringFormatOption>(), "How text is written.")},
         {"numeric_format", described(option_schema<NumericFormatOption>(), "How integers and decimal numbers are written.")},
         {"datetime_format", strftime("How date-times are written; `%Y-%m-%d %H:%M:%S` when left out.")},
         {"date_format", strftime("How dates are written; `%Y-%m-%d` when left out.")},
         {"time_format", strftime("How times of day are written; `%H:%M:%S` when left out.")},
         {"duration_format", formula("How durations are written.", "The formula that writes a duration, given it as `value` and its length in `milliseconds`, `seconds`, `minutes`, `hours` and `days`; `seconds` when left out.")},
         {"list_format", formula("How lists are written.", "The formula that writes a list, given it as `value`; `','.join(value)` when left out.")},
         {"currency_format", formula("How prices are written.", "The formula that writes a price, given `currency_code`, `currency_symbol`, `amount` (two decimals), `whole_part` and `decimal_part`; `currency_code + ' ' + amount` when left out.")},
         {"schema_version", described(json_type("integer"), "The form the set is stored in: 1, or none for the older form.")}},
        {"name", "null_format", "boolean_format", "string_format", "numeric_format"});
    out.as_map().set(Value("title"), Value("DataFormatSet"));
    return out;
  });
}

}  // namespace vx
