/*
 * Turns ISO 8601 duration text into separate calendar and clock fields, and a Duration back into
 * such text. Parsing first tries the fixed-width alternative form, then walks the text from left
 * to right as number and designator pairs, with one shared position that the number reader
 * advances. Text that matches neither ends in an IsoDurationError quoting the whole input.
 * Formatting works on whole microseconds and integer division, so no rounding enters.
 */
#include "backend/core/iso_duration.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vx {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuse(std::string_view text) {
  throw IsoDurationError("Value '" + std::string(text) + "' is not a valid ISO 8601 duration.");
}

// Digits with an optional fraction after "." or ","; advances `p`.
bool read_number(std::string_view s, std::size_t& p, double& out) {
  // The digits are copied so that a comma can become the "." strtod reads: "4,5" gives 4.5. Digits
  // are needed on both sides of the mark, so "5." and ".5" both fail.
  std::size_t b = p;
  while (p < s.size() && is_digit(s[p])) ++p;
  std::string num(s.substr(b, p - b));
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    std::size_t f = ++p;
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p == f) return false;
    num += '.';
    num += s.substr(f, p - f);
  }
  if (num.empty() || num[0] == '.') return false;
  out = std::strtod(num.c_str(), nullptr);
  return true;
}

// Exactly `n` digits at `p` as a number, or -1 when the text ends early or holds anything else.
int fixed_digits(std::string_view s, std::size_t p, std::size_t n) {
  if (p + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[p + i])) return -1;
    v = v * 10 + (s[p + i] - '0');
  }
  return v;
}

// PYYYY-MM-DDThh:mm:ss
bool alternative_form(std::string_view s, IsoDuration& d) {
  if (s.size() < 20 || s[5] != '-' || s[8] != '-' || s[11] != 'T' || s[14] != ':' || s[17] != ':') return false;
  int y = fixed_digits(s, 1, 4), mo = fixed_digits(s, 6, 2), da = fixed_digits(s, 9, 2);
  int h = fixed_digits(s, 12, 2), mi = fixed_digits(s, 15, 2);
  if (y < 0 || mo < 0 || da < 0 || h < 0 || mi < 0) return false;
  std::size_t p = 18;
  double sec = 0;
  // The seconds may carry a fraction and must end the text. `d` is written only after this last
  // check, so on false the caller goes on with untouched fields.
  if (!read_number(s, p, sec) || p != s.size()) return false;
  d.years = y;
  d.months = mo;
  d.days = da;
  d.hours = h;
  d.minutes = mi;
  d.seconds = sec;
  return true;
}

}  // namespace

IsoDuration parse_iso_duration(std::string_view s) {
  IsoDuration d;
  if (s.size() < 2 || s[0] != 'P') refuse(s);
  if (alternative_form(s, d)) return d;
  std::size_t p = 1;
  // Designators in their fixed order; each at most once.
  static constexpr char kDate[] = {'Y', 'M', 'W', 'D'};
  static constexpr char kTime[] = {'H', 'M', 'S'};
  double* date_fields[] = {&d.years, &d.months, &d.weeks, &d.days};
  double* time_fields[] = {&d.hours, &d.minutes, &d.seconds};
  int next = 0;
  bool any = false;
  while (p < s.size() && s[p] != 'T') {
    double v;
    if (!read_number(s, p, v) || p >= s.size()) refuse(s);
    // The search starts after the last designator used, which refuses repeats and wrong order: in
    // "P1D2Y" the D sets `next` to 4, so Y is not found.
    int k = next;
    while (k < 4 && kDate[k] != s[p]) ++k;
    if (k == 4) refuse(s);
    *date_fields[k] = v;
    next = k + 1;
    ++p;
    any = true;
  }
  if (p < s.size()) {  // 'T'
    ++p;
    if (p == s.size()) refuse(s);
    // The time part has its own order, and here M means minutes, not months.
    next = 0;
    while (p < s.size()) {
      double v;
      if (!read_number(s, p, v) || p >= s.size()) refuse(s);
      int k = next;
      while (k < 3 && kTime[k] != s[p]) ++k;
      if (k == 3) refuse(s);
      *time_fields[k] = v;
      next = k + 1;
      ++p;
      any = true;
    }
  }
  if (!any) refuse(s);
  return d;
}

// ISO 8601 duration as the record writers have always produced it:
// "P1DT2H3M4.5S", "PT0S" for zero, a leading "-" for negative spans.
std::string format_iso_duration(const Duration& d) {
  std::int64_t total = d.total_microseconds();
  std::string out;
  if (total < 0) {
    out += "-";
    total = -total;
  }
  out += "P";
  const std::int64_t days = total / (86400LL * 1000000);
  std::int64_t rest = total % (86400LL * 1000000);
  if (days) out += std::to_string(days) + "D";
  // Whole days end without a "T": two days give "P2D".
  if (rest == 0 && days) return out;
  out += "T";
  const std::int64_t hours = rest / (3600LL * 1000000);
  rest %= 3600LL * 1000000;
  const std::int64_t minutes = rest / (60LL * 1000000);
  rest %= 60LL * 1000000;
  if (hours) out += std::to_string(hours) + "H";
  if (minutes) out += std::to_string(minutes) + "M";
  // Zero seconds are left out after hours or minutes, but written when neither is there, which
  // gives "PT0S".
  if (rest || (!hours && !minutes)) {
    out += std::to_string(rest / 1000000);
    if (rest % 1000000) {
      // Holds the point, six digits and the terminator. The fraction is not zero here, so
      // stripping zeros stops at a digit: ".500000" becomes ".5".
      char frac[8];
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(rest % 1000000));
      std::string f(frac);
      while (f.back() == '0') f.pop_back();
      out += f;
    }
    out += "S";
  }
  return out;
}

}  // namespace vx
