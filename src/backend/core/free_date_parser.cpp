/*
 * Reads a date-time out of loosely written text in three steps: split_tokens() cuts it into words,
 * numbers and separators, Parser walks these and collects what they name in a Result, and build()
 * checks ranges and fills gaps from the caller's defaults. Numbers that may be a year, month or
 * day wait in a Ymd, which settles their roles once the whole text is read. Failures in the walk
 * travel as Unknown and become DateParseError in parse_free_date(); build() runs after that catch
 * and raises DateParseError itself. parse_iso_fast() is a separate path for strict ISO texts that
 * does not throw.
 */
#include "backend/core/free_date_parser.hpp"

#include "backend/core/helpers.hpp"
#include "backend/core/temporal.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vx {
namespace {

// Internal signal for "this text is not understood"; turned into the public
// error with the input at the end.
struct Unknown {};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes of multi-byte UTF-8 sequences count as letters, so a word in another
// script stays one token (and is then refused as an unknown word).
bool is_word(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

bool all_digits(std::string_view s) {
  // Empty text counts as no number, so to_int() refuses a missing part instead of reading it as 0.
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Whole-number text to int64, saturating far beyond any valid date part
// (such values only ever end in an out-of-range error).
std::int64_t to_int(std::string_view s) {
  if (!all_digits(s)) throw Unknown{};
  std::int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // Clamping after each digit keeps the next step near 1e16, far inside int64, however long the
    // run of digits is.
    if (v > 1'000'000'000'000'000LL) v = 1'000'000'000'000'000LL;
  }
  return v;
}

// Splits a text into words, numbers, single blanks and single other
// characters. Numbers keep one decimal point (a comma after two or more
// digits counts as one); mixed runs like "4.5a" are cut at the separators.
std::vector<std::string> split_tokens(std::string_view s) {
  std::vector<std::string> tokens;
  // Parts cut from a dotted token wait here and go out in order before more of the text is read.
  std::deque<std::string> pending;
  std::size_t pos = 0;
  const std::size_t n = s.size();
  for (;;) {
    if (!pending.empty()) {
      tokens.push_back(std::move(pending.front()));
      pending.pop_front();
      continue;
    }
    std::string token;
    char state = 0;  // 0 none, 'a' word, '0' number, 'A' word with dots, 'N' number with dots
    bool seen_letters = false;
    while (pos < n) {
      char c = s[pos];
      // NUL bytes are dropped without ending a token, so the digits on both sides of one join up.
      if (c == '\0') {
        ++pos;
        continue;
      }
      if (state == 0) {
        token.push_back(c);
        ++pos;
        if (is_word(c)) {
          state = 'a';
        } else if (is_digit(c)) {
          state = '0';
        } else {
          if (is_space(c)) token[0] = ' ';  // every blank reads as one plain blank
          break;
        }
      } else if (state == 'a') {
        seen_letters = true;
        if (is_word(c)) {
          token.push_back(c);
        } else if (c == '.') {
          token.push_back(c);
          state = 'A';
        } else {
          break;
        }
        ++pos;
      } else if (state == '0') {
        if (is_digit(c)) {
          token.push_back(c);
        } else if (c == '.' || (c == ',' && token.size() >= 2)) {
          // A comma needs two digits before it: "30,5" stays one token, while "1,5" becomes "1",
          // "," and "5".
          token.push_back(c);
          state = 'N';
        } else {
          break;
        }
        ++pos;
      } else if (state == 'A') {
        seen_letters = true;
        if (c == '.' || is_word(c)) {
          token.push_back(c);
        } else if (is_digit(c) && token.back() == '.') {
          token.push_back(c);
          state = 'N';
        } else {
          break;
        }
        ++pos;
      } else {  // 'N'
        if (c == '.' || is_digit(c)) {
          token.push_back(c);
        } else if (is_word(c) && token.back() == '.') {
          token.push_back(c);
          state = 'A';
        } else {
          break;
        }
        ++pos;
      }
    }
    if (token.empty()) break;
    if ((state == 'A' || state == 'N')) {
      std::size_t dots = 0;
      for (char c : token) dots += c == '.';
      // A single dot between digits is a decimal point and stays, as in "15.25". A second dot, a
      // letter or a trailing separator makes them punctuation: "10.03.2024" is cut into 10, 03 and
      // 2024 with the dots between, and "a.m." into "a", ".", "m", ".".
      if (seen_letters || dots > 1 || token.back() == '.' || token.back() == ',') {
        // Cut at every "." and ",", keeping the separators as tokens.
        std::vector<std::string> parts;
        std::string cur;
        for (char c : token) {
          if (c == '.' || c == ',') {
            parts.push_back(cur);
            parts.emplace_back(1, c);
            cur.clear();
          } else {
            cur.push_back(c);
          }
        }
        parts.push_back(cur);
        // Tokens in these states start with a letter or digit, so the first part is never empty;
        // later ones can be, as after "12,", and are left out.
        token = parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i)
          if (!parts[i].empty()) pending.push_back(parts[i]);
      }
    }
    // A comma left here without a dot is a decimal one: "30,5" becomes "30.5", the form
    // is_number_token() accepts.
    if (state == 'N' && token.find('.') == std::string::npos) {
      for (char& c : token)
        if (c == ',') c = '.';
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// ---- word tables -----------------------------------------------------------

bool is_jump(std::string_view t) {
  // Filler that run() steps over. "t" is the ISO mark between date and time, "m" the rest of a cut
  // "a.m.", and "st" to "th" the endings of "1st" or "5th". numeric() also uses the list to tell
  // that a number stands by itself.
  static constexpr std::array<std::string_view, 18> kJump = {
      " ", ".", ",", ";", "-", "/", "'", "at", "on", "and", "ad", "m", "t", "of", "st", "nd", "rd", "th"};
  std::string l = lower_ascii(t);
  for (auto j : kJump)
    if (l == j) return true;
  return false;
}

// 0 for Monday to 6 for Sunday, or -1. build() subtracts weekday() from this number, so both must
// count alike.
int weekday_of(std::string_view t) {
  static constexpr std::array<std::array<std::string_view, 2>, 7> kDays = {{{"mon", "monday"},
                                                                             {"tue", "tuesday"},
                                                                             {"wed", "wednesday"},
                                                                             {"thu", "thursday"},
                                                                             {"fri", "friday"},
                                                                             {"sat", "saturday"},
                                                                             {"sun", "sunday"}}};
  std::string l = lower_ascii(t);
  for (int i = 0; i < 7; ++i)
    if (l == kDays[i][0] || l == kDays[i][1]) return i;
  return -1;
}

// 1 to 12, or 0 for no match. The empty entries pad the table and must be skipped, or an empty
// token would pass for January.
int month_of(std::string_view t) {
  static constexpr std::array<std::array<std::string_view, 3>, 12> kMonths = {{{"jan", "january", ""},
                                                                               {"feb", "february", ""},
                                                                               {"mar", "march", ""},
                                                                               {"apr", "april", ""},
                                                                               {"may", "may", ""},
                                                                               {"jun", "june", ""},
                                                                               {"jul", "july", ""},
                                                                               {"aug", "august", ""},
                                                                               {"sep", "sept", "september"},
                                                                               {"oct", "october", ""},
                                                                               {"nov", "november", ""},
                                                                               {"dec", "december", ""}}};
  std::string l = lower_ascii(t);
  for (int i = 0; i < 12; ++i)
    for (auto name : kMonths[i])
      if (!name.empty() && l == name) return i + 1;
  return 0;
}

// The units are numbered from large to small so that numeric() can add 1 to reach the next one: in
// "10h30" the 30 follows hours (0) and so is minutes (1).
int hms_of(std::string_view t) {
  std::string l = lower_ascii(t);
  if (l == "h" || l == "hour" || l == "hours") return 0;
  if (l == "m" || l == "minute" || l == "minutes") return 1;
  if (l == "s" || l == "second" || l == "seconds") return 2;
  return -1;
}

// Bare "a" and "p" count because split_tokens() cuts "a.m." and "p.m." at their dots.
int ampm_of(std::string_view t) {
  std::string l = lower_ascii(t);
  if (l == "am" || l == "a") return 0;
  if (l == "pm" || l == "p") return 1;
  return -1;
}

bool is_utc_name(std::string_view t) {
  std::string l = lower_ascii(t);
  return l == "utc" || l == "gmt" || l == "z";
}

// ---- numbers ---------------------------------------------------------------

// A numeric token: digits with at most one point.
struct Num {
  std::int64_t whole = 0;
  std::string frac;  // digits after the point
  [[nodiscard]] bool has_frac() const {
    for (char c : frac)
      if (c != '0') return true;
    return false;
  }
  // Compare the exact value with a whole number.
  [[nodiscard]] int cmp(std::int64_t v) const {
    // The fraction matters only when the whole parts are equal: 31.5 is above 31, while 31.0
    // equals it.
    if (whole != v) return whole < v ? -1 : 1;
    return has_frac() ? 1 : 0;
  }
  // int(frac * factor): exact, as the decimal arithmetic would give.
  [[nodiscard]] std::int64_t frac_times(std::int64_t factor) const {
    // frac digits beyond 15 cannot change the whole result for factor 60.
    std::string f = frac.substr(0, 15);
    // Fifteen digits times 60 stay below 6e16, so the product fits int64. For "2.5" this is 5 * 60
    // / 10 = 30.
    std::int64_t num = f.empty() ? 0 : to_int(f);
    std::int64_t den = 1;
    for (std::size_t i = 0; i < f.size(); ++i) den *= 10;
    return num * factor / den;
  }
};

bool is_number_token(std::string_view t) {
  if (t.empty() || !is_digit(t[0])) return false;
  std::size_t dot = t.find('.');
  if (dot == std::string_view::npos) return all_digits(t);
  return all_digits(t.substr(0, dot)) && (dot + 1 == t.size() || all_digits(t.substr(dot + 1)));
}

Num to_num(std::string_view t) {
  if (!is_number_token(t)) throw Unknown{};
  Num n;
  std::size_t dot = t.find('.');
  n.whole = to_int(t.substr(0, dot));
  if (dot != std::string_view::npos) n.frac = std::string(t.substr(dot + 1));
  return n;
}

// "SS[.ffffff]" to seconds and microseconds (fraction cut to six digits).
std::pair<std::int64_t, std::int64_t> parse_ms(std::string_view v) {
  std::size_t dot = v.find('.');
  if (dot == std::string_view::npos) return {to_int(v), 0};
  std::string f(v.substr(dot + 1));
  if (v.find('.', dot + 1) != std::string_view::npos) throw Unknown{};
  // Pads a short fraction and cuts a long one: "5" becomes 500000 and "1234567" becomes 123456.
  f.resize(6, '0');
  f.resize(6);
  return {to_int(v.substr(0, dot)), to_int(f)};
}

// ---- year/month/day collection --------------------------------------------

class Ymd {
 public:
  std::vector<std::int64_t> v;
  bool century_specified = false;
  // Indexes into v, or -1 while no number has that label. They are places, not values, so entries
  // of v must not be removed or reordered.
  int ystr = -1, mstr = -1, dstr = -1;

  [[nodiscard]] std::size_t size() const { return v.size(); }
  [[nodiscard]] bool empty() const { return v.empty(); }

  void append_str(std::string_view s, char label = 0) {
    // More than two digits can only be a year, and they also fix its century: "0024" stays the
    // year 24 and is not widened to 2024.
    if (all_digits(s) && s.size() > 2) {
      century_specified = true;
      if (label != 0 && label != 'Y') throw Unknown{};
      label = 'Y';
    }
    push(to_int(s), label);
  }
  void append_num(const Num& n, char label = 0) {
    // Goes by value where append_str() goes by length: above 100 it is a year, and smaller numbers
    // stay open for resolve().
    if (n.cmp(100) > 0) {
      century_specified = true;
      if (label != 0 && label != 'Y') throw Unknown{};
      label = 'Y';
    }
    push(n.whole, label);
  }
  void append_month(int m) { push(m, 'M'); }

  [[nodiscard]] bool could_be_day(const Num& n) const {
    if (dstr >= 0) return false;
    std::int64_t last = 31;
    // Without a year, 2000 stands in; it is a leap year, so 29 February is let through until
    // build() knows the real year.
    if (mstr >= 0) last = days_in_month(ystr >= 0 ? v[ystr] : 2000, v[mstr]);
    return n.cmp(1) >= 0 && n.cmp(last) <= 0;
  }

  static std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) throw Unknown{};
    if (m == 2) {
      // Years outside the calendar are folded into it, as the month table does.
      std::int64_t yy = (y >= 1 && y <= 9999) ? y : 2000 + ((y % 400) + 400) % 400;
      // 2000 is a multiple of 400, so folding keeps a year's place in the leap cycle: 10100
      // becomes 2100, and neither is a leap year.
      bool leap = (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0;
      return leap ? 29 : 28;
    }
    return kDays[m - 1];
  }

  // Gives each number its role, by label where there is one, then by size and place. A value over
  // 31 can be neither day nor month, so it is taken as the year. With no numbers at all nothing is
  // set, and build() falls back on the defaults.
  void resolve(std::optional<std::int64_t>& year, std::optional<std::int64_t>& month,
               std::optional<std::int64_t>& day) const {
    const std::size_t n = v.size();
    int known = (ystr >= 0) + (mstr >= 0) + (dstr >= 0);
    // Labels settle it when every entry has one, or when two of three do and the third takes the
    // role left over: "March 2024 05" labels month and year, so 05 is the day.
    if ((known > 0 && static_cast<std::size_t>(known) == n) || (n == 3 && known == 2)) {
      int y = ystr, m = mstr, d = dstr;
      if (n == 3 && known == 2) {
        // The one of the three places that no label names is the missing part.
        int missing = 0;
        bool used[3] = {false, false, false};
        if (y >= 0) used[y] = true;
        if (m >= 0) used[m] = true;
        if (d >= 0) used[d] = true;
        for (int i = 0; i < 3; ++i)
          if (!used[i]) missing = i;
        if (y < 0) y = missing;
        else if (m < 0) m = missing;
        else d = missing;
      }
      if (y >= 0) year = v[y];
      if (m >= 0) month = v[m];
      if (d >= 0) day = v[d];
      return;
    }
    if (n > 3) throw Unknown{};
    if (n == 1 || (mstr >= 0 && n == 2)) {
      std::int64_t other;
      if (mstr >= 0) {
        month = v[mstr];
        // With two entries this picks the one that is not the month: (0 - 1 + 2) % 2 = 1 and (1 -
        // 1 + 2) % 2 = 0.
        other = v[(mstr - 1 + n) % n];
      } else {
        other = v[0];
      }
      if (n > 1 || mstr < 0) {
        // "5 March" gives a day and "March 45" a year, which run() then widens to four digits.
        if (other > 31) year = other;
        else day = other;
      }
    } else if (n == 2) {
      if (v[0] > 31) {
        year = v[0];
        month = v[1];
      } else if (v[1] > 31) {
        month = v[0];
        year = v[1];
      } else {
        // Month comes first: "3/4" is 4 March. "13/4" is not turned round; it gives month 13,
        // which build() refuses.
        month = v[0];
        day = v[1];
      }
    } else if (n == 3) {
      // A written month fixes one place and leaves two numbers to tell apart. "Mar 5 24" reads as
      // month, day, year, but in "Mar 99 5" the 99 can be no day, so the year is in the middle.
      if (mstr == 0) {
        if (v[1] > 31) {
          month = v[0];
          year = v[1];
          day = v[2];
        } else {
          month = v[0];
          day = v[1];
          year = v[2];
        }
      } else if (mstr == 1) {
        // "5 Mar 24" reads as day, month, year and "99 Mar 5" as year, month, day.
        if (v[0] > 31) {
          year = v[0];
          month = v[1];
          day = v[2];
        } else {
          day = v[0];
          month = v[1];
          year = v[2];
        }
      } else if (mstr == 2) {
        // With the month last the year is expected first: "24 5 Mar" is 5 March of year 24, and "5
        // 99 Mar" is 5 March of year 99.
        if (v[1] > 31) {
          day = v[0];
          year = v[1];
          month = v[2];
        } else {
          year = v[0];
          day = v[1];
          month = v[2];
        }
      } else if (v[0] > 31 || ystr == 0) {
        // The ystr test catches years such as "0012", whose value by itself would look like a day
        // or month.
        year = v[0];
        month = v[1];
        day = v[2];
      } else if (v[0] > 12) {
        // "25/12/2023" must start with the day, as there is no month 25. "03/04/2024" fits both
        // orders and falls to the month-first case below, 4 March.
        day = v[0];
        month = v[1];
        year = v[2];
      } else {
        month = v[0];
        day = v[1];
        year = v[2];
      }
    }
  }

 private:
  void push(std::int64_t value, char label) {
    v.push_back(value);
    int idx = static_cast<int>(v.size()) - 1;
    if (label == 'M') {
      if (mstr >= 0) throw Unknown{};
      mstr = idx;
    } else if (label == 'D') {
      if (dstr >= 0) throw Unknown{};
      dstr = idx;
    } else if (label == 'Y') {
      if (ystr >= 0) throw Unknown{};
      ystr = idx;
    }
  }
};

struct Result {
  std::optional<std::int64_t> year, month, day, hour, minute, second, microsecond;
  std::optional<int> weekday, ampm;
  std::optional<std::string> tzname;
  std::optional<std::int64_t> tzoffset;
  [[nodiscard]] bool any() const {
    // False for empty text or filler alone, which parse_free_date() reports with a message of its
    // own.
    return year || month || day || weekday || hour || minute || second || microsecond || tzname || tzoffset || ampm;
  }
};

std::int64_t adjust_ampm(std::int64_t hour, int ampm) {
  // 12 AM is hour 0 and 12 PM stays 12; an hour above 12 passes unchanged.
  if (hour < 12 && ampm == 1) return hour + 12;
  if (hour == 12 && ampm == 0) return 0;
  return hour;
}

std::int64_t convert_year(std::int64_t year, bool century_specified, std::int32_t pivot) {
  if (year < 100 && !century_specified) {
    // Picks the year from pivot - 50 to pivot + 49 that ends in these digits. With pivot 2024, 73
    // gives 2073, while 74 gives 2074, which reaches the limit and becomes 1974.
    std::int64_t century = pivot / 100 * 100;
    year += century;
    if (year >= pivot + 50) year -= 100;
    else if (year < pivot - 50) year += 100;
  }
  return year;
}

bool could_be_tzname(const Result& r, std::string_view t) {
  // A zone name counts only after an hour has been read, and only the first one. run() tests
  // weekdays, months and am/pm before this, so "MAR" or "PM" is not taken for a zone.
  if (!r.hour || r.tzname || r.tzoffset || t.size() > 5) return false;
  if (t == "UTC" || t == "GMT" || t == "Z" || t == "z") return true;
  for (char c : t)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

class Parser {
 public:
  // Good for one run(): res_ and ymd_ gather results and are not cleared between calls.
  Parser(std::vector<std::string> tokens, std::int32_t pivot) : l_(std::move(tokens)), pivot_(pivot) {}

  Result run() {
    const std::size_t n = l_.size();
    std::size_t i = 0;
    while (i < n) {
      const std::string& tok = l_[i];
      std::string lt = lower_ascii(tok);
      if (lt == "nan" || lt == "inf" || lt == "infinity") throw Unknown{};  // numbers that are no date part
      // Each branch leaves i on the last token it used, and the ++i at the end of the loop steps
      // past it. numeric() returns its index by the same rule.
      if (is_number_token(tok)) {
        i = numeric(i);
      } else if (int wd = weekday_of(tok); wd >= 0) {
        res_.weekday = wd;
      } else if (int m = month_of(tok); m > 0) {
        ymd_.append_month(m);
        if (i + 1 < n) {
          if (l_[i + 1] == "-" || l_[i + 1] == "/") {
            // Reads "Mar-5" and "Mar-5-2024". The third part is taken here only after the same
            // separator; at() refuses a text that ends on the separator.
            const std::string sep = l_[i + 1];
            ymd_.append_str(at(i + 2));
            if (i + 3 < n && l_[i + 3] == sep) {
              ymd_.append_str(at(i + 4));
              i += 2;
            }
            i += 2;
          } else if (i + 4 < n && l_[i + 1] == " " && l_[i + 3] == " " && lower_ascii(l_[i + 2]) == "of") {
            if (all_digits(l_[i + 4])) {
              // In "Jan of 01" the number is a year, not a day. It is widened first, to 2001 with
              // pivot 2024, and goes in as four digits, so the later convert_year() call leaves it
              // alone.
              std::int64_t y = convert_year(to_int(l_[i + 4]), false, pivot_);
              ymd_.append_str(std::to_string(y), 'Y');
            }
            i += 4;
          }
        }
      } else if (int ap = ampm_of(tok); ap >= 0) {
        // Reached when the marker was not read along with its number, as in "10:30 pm". With no
        // hour before it, or one above 12, the text is refused.
        if (!res_.hour || *res_.hour < 0 || *res_.hour > 12) throw Unknown{};
        res_.hour = adjust_ampm(*res_.hour, ap);
        res_.ampm = ap;
      } else if (could_be_tzname(res_, tok)) {
        res_.tzname = tok;
        // Only the UTC names carry an offset; "Z" and the others are settled
        // after the loop, the lower-case "z" at once.
        if (tok == "z") res_.tzoffset = 0;
        // "UTC+02:00", "GMT+3" and "GMT-0500" count as written, three hours
        // east and five west of Greenwich, as fixed offsets are named when
        // date-times are written with their zone name (%Z) and as browsers
        // write them; only POSIX TZ strings count the other way, and no
        // text here is one.
        if (i + 1 < n && (l_[i + 1] == "+" || l_[i + 1] == "-") && is_utc_name(tok)) res_.tzname.reset();
      } else if (res_.hour && (tok == "+" || tok == "-")) {
        // A sign starts an offset once an hour is known; before that "-" is filler between date
        // parts. The forms read are "+0530", "+05:30" and "+5".
        int sign = tok == "+" ? 1 : -1;
        const std::string& nxt = at(i + 1);
        std::int64_t h, m;
        if (nxt.size() == 4) {
          h = to_int(nxt.substr(0, 2));
          m = to_int(nxt.substr(2));
        } else if (i + 2 < n && l_[i + 2] == ":") {
          h = to_int(nxt);
          m = to_int(at(i + 3));
          i += 2;
        } else if (nxt.size() <= 2) {
          h = to_int(nxt.substr(0, 2));
          m = 0;
        } else {
          throw Unknown{};
        }
        // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds. Size is not checked here: build()
        // refuses an offset of a day or more.
        res_.tzoffset = sign * (h * 3600 + m * 60);
        if (i + 5 < n && is_jump(l_[i + 2]) && l_[i + 3] == "(" && l_[i + 5] == ")" && l_[i + 4].size() >= 3) {
          // Reads the name in "-0300 (BRST)". could_be_tzname() says no once an offset is known,
          // so it is asked about a copy without one. The colon form has already moved i by two, so
          // i + 1 is the last digit group in all forms.
          Result probe = res_;
          probe.tzoffset.reset();
          if (could_be_tzname(probe, l_[i + 4])) {
            res_.tzname = l_[i + 4];
            i += 4;
          }
        }
        ++i;
      } else if (!is_jump(tok)) {
        // One word that fits nowhere refuses the whole text, so a sentence that merely contains a
        // date is not read as one.
        throw Unknown{};
      }
      ++i;
    }
    // Must wait for the end of the loop, as a later token can change what an earlier number means.
    ymd_.resolve(res_.year, res_.month, res_.day);
    if (res_.year) res_.year = convert_year(*res_.year, ymd_.century_specified, pivot_);
    // A numeric offset beside a UTC name ("UTC +02:00") is the offset, as
    // it is beside any other name.
    if (res_.tzname && is_utc_name(*res_.tzname) && res_.tzoffset && *res_.tzoffset != 0) {
      res_.tzname.reset();
    } else if ((res_.tzoffset && *res_.tzoffset == 0 && !res_.tzname) ||
               (res_.tzname && (*res_.tzname == "Z" || *res_.tzname == "z"))) {
      res_.tzname = "UTC";
      res_.tzoffset = 0;
    } else if (res_.tzname && is_utc_name(*res_.tzname)) {
      res_.tzoffset = 0;
    }
    // A name still without an offset here is one that is not understood; parse_free_date() hands
    // it out as unread_zone.
    return res_;
  }

 private:
  const std::string& at(std::size_t i) const {
    // A text that ends where a branch needs one more token is refused, not read past its end.
    if (i >= l_.size()) throw Unknown{};
    return l_[i];
  }

  int find_hms(std::size_t idx) const {
    const std::size_t n = l_.size();
    // A unit after the number wins over one before it, so in "10h 30 m" the 30 belongs to "m". A
    // unit before it across a blank counts only for the last token, as in "10h 30". The result is
    // the unit's index, or -1.
    if (idx + 1 < n && hms_of(l_[idx + 1]) >= 0) return static_cast<int>(idx + 1);
    if (idx + 2 < n && l_[idx + 1] == " " && hms_of(l_[idx + 2]) >= 0) return static_cast<int>(idx + 2);
    if (idx > 0 && hms_of(l_[idx - 1]) >= 0) return static_cast<int>(idx - 1);
    if (idx > 1 && idx == n - 1 && l_[idx - 1] == " " && hms_of(l_[idx - 2]) >= 0) return static_cast<int>(idx - 2);
    return -1;
  }

  void assign_hms(const std::string& repr, int hms) {
    Num v = to_num(repr);
    if (hms == 0) {
      res_.hour = v.whole;
      // "2.5h" is 2 hours and 30 minutes. A whole number of hours leaves the minutes as they were.
      if (v.has_frac()) res_.minute = v.frac_times(60);
    } else if (hms == 1) {
      min_sec(v);
    } else if (hms == 2) {
      auto [s, us] = parse_ms(repr);
      res_.second = s;
      res_.microsecond = us;
    }
  }

  void min_sec(const Num& v) {
    res_.minute = v.whole;
    // "10:30.5" is half past ten and 30 seconds. Without a fraction older seconds are dropped, so
    // a caller that has seconds of its own must set them after this call.
    if (v.has_frac()) res_.second = v.frac_times(60);
    else res_.second.reset();
  }

  std::size_t numeric(std::size_t idx) {
    const std::string repr = l_[idx];
    const Num value = to_num(repr);
    const std::size_t len_li = repr.size();
    const std::size_t n = l_.size();

    // The first branch that fits wins, so the order of the tests is part of the grammar. This one
    // needs a complete date and no hour yet: in "2024-03-05 1430" the last number is 14:30, not
    // another year.
    if (ymd_.size() == 3 && (len_li == 2 || len_li == 4) && !res_.hour &&
        (idx + 1 >= n || (l_[idx + 1] != ":" && hms_of(l_[idx + 1]) < 0))) {
      res_.hour = to_int(std::string_view(repr).substr(0, 2));
      if (len_li == 4) res_.minute = to_int(std::string_view(repr).substr(2));
    } else if (len_li == 6 || (len_li > 6 && repr.find('.') == 6)) {
      std::string_view s = repr;
      // Without a date yet, six digits are three date parts whose roles resolve() picks by value:
      // "991231" is 31 December 1999, but "240305" is 24 March 2005. Otherwise they are a time,
      // "143015.5" being 14:30:15.5. That text has eight characters, so this test must come before
      // the one for eight digits.
      if (ymd_.empty() && repr.find('.') == std::string::npos) {
        ymd_.append_str(s.substr(0, 2));
        ymd_.append_str(s.substr(2, 2));
        ymd_.append_str(s.substr(4));
      } else {
        res_.hour = to_int(s.substr(0, 2));
        res_.minute = to_int(s.substr(2, 2));
        auto [sec, us] = parse_ms(s.substr(4));
        res_.second = sec;
        res_.microsecond = us;
      }
    } else if (len_li == 8 || len_li == 12 || len_li == 14) {
      std::string_view s = repr;
      // Compact form, year first: "202403051430" is 2024-03-05 14:30. The label keeps resolve()
      // from guessing at the year.
      ymd_.append_str(s.substr(0, 4), 'Y');
      ymd_.append_str(s.substr(4, 2));
      ymd_.append_str(s.substr(6, 2));
      if (len_li > 8) {
        res_.hour = to_int(s.substr(8, 2));
        res_.minute = to_int(s.substr(10, 2));
        if (len_li > 12) res_.second = to_int(s.substr(12));
      }
    } else if (int hms_idx = find_hms(idx); hms_idx >= 0) {
      int hms;
      // A unit after the number is used up with it, so idx moves onto it. A unit before it
      // belonged to the previous number, so this one gets the next smaller unit.
      if (static_cast<std::size_t>(hms_idx) > idx) {
        hms = hms_of(l_[hms_idx]);
        idx = static_cast<std::size_t>(hms_idx);
      } else {
        hms = hms_of(l_[hms_idx]) + 1;
      }
      assign_hms(repr, hms);
    } else if (idx + 2 < n && l_[idx + 1] == ":") {
      res_.hour = value.whole;
      // Minutes go first because min_sec() may clear or set the seconds, which the third group
      // then overwrites.
      min_sec(to_num(l_[idx + 2]));
      if (idx + 4 < n && l_[idx + 3] == ":") {
        auto [sec, us] = parse_ms(l_[idx + 4]);
        res_.second = sec;
        res_.microsecond = us;
        idx += 2;
      }
      idx += 2;
    } else if (idx + 1 < n && (l_[idx + 1] == "-" || l_[idx + 1] == "/" || l_[idx + 1] == ".")) {
      const std::string sep = l_[idx + 1];
      // Handles "5-Mar-2024", "25/12/2023" and "10.03.2024". In "5. March" a blank follows the
      // dot, so just the 5 and its dot are used up here.
      ymd_.append_str(repr);
      if (idx + 2 < n && !is_jump(l_[idx + 2])) {
        if (all_digits(l_[idx + 2])) {
          ymd_.append_str(l_[idx + 2]);
        } else {
          int m = month_of(l_[idx + 2]);
          if (m == 0) throw Unknown{};
          ymd_.append_month(m);
        }
        // A third part is joined only by the same separator; after a different one the next number
        // is read on its own.
        if (idx + 3 < n && l_[idx + 3] == sep) {
          const std::string& third = at(idx + 4);
          if (int m = month_of(third); m > 0) ymd_.append_month(m);
          else ymd_.append_str(third);
          idx += 2;
        }
        idx += 1;
      }
      idx += 1;
    } else if (idx + 1 >= n || is_jump(l_[idx + 1])) {
      if (idx + 2 < n && ampm_of(l_[idx + 2]) >= 0) {
        // In "5 pm" the blank and the marker are both used up here, so run() does not apply the
        // marker a second time.
        res_.hour = adjust_ampm(value.whole, ampm_of(l_[idx + 2]));
        idx += 1;
      } else {
        // A number on its own, as in "5 March" or "5th"; the blank or ending after it is skipped
        // with it.
        ymd_.append_num(value);
      }
      idx += 1;
    } else if (ampm_of(l_[idx + 1]) >= 0 && value.cmp(24) < 0) {
      res_.hour = adjust_ampm(value.whole, ampm_of(l_[idx + 1]));
      idx += 1;
    } else if (ymd_.could_be_day(value)) {
      // The number touches a word, as in "5March2024", and is kept only if it can be a day.
      ymd_.append_num(value);
    } else {
      throw Unknown{};
    }
    return idx;
  }

  std::vector<std::string> l_;
  std::int32_t pivot_;
  Result res_;
  Ymd ymd_;
};

// Check the month before calling: for one outside 1 to 12 this throws Unknown, which build() does
// not turn into DateParseError and which would end the program inside the noexcept
// parse_iso_fast().
int days_in(std::int64_t y, std::int64_t m) { return static_cast<int>(Ymd::days_in_month(y, m)); }

[[noreturn]] void fail(const std::string& why, std::string_view text) {
  throw DateParseError(why + ": " + std::string(text));
}

CivilDateTime build(const Result& r, const FreeDateOptions& o, std::string_view text) {
  std::int64_t year = r.year.value_or(o.default_year);
  std::int64_t month = r.month.value_or(o.default_month);
  std::int64_t day = r.day.value_or(o.default_day);
  if (year < 1 || year > 9999) fail("year " + std::to_string(year) + " is out of range", text);
  if (month < 1 || month > 12) fail("month must be in 1..12", text);
  // Only a borrowed day is shortened to fit: "February 2023" with default day 31 becomes the 28th,
  // while a written 31 February is an error.
  if (!r.day && day > days_in(year, month)) day = days_in(year, month);
  if (day < 1 || day > days_in(year, month)) fail("day is out of range for month", text);
  std::int64_t hour = r.hour.value_or(0), minute = r.minute.value_or(0), second = r.second.value_or(0),
               micro = r.microsecond.value_or(0);
  if (hour < 0 || hour > 23) fail("hour must be in 0..23", text);
  if (minute < 0 || minute > 59) fail("minute must be in 0..59", text);
  if (second < 0 || second > 59) fail("second must be in 0..59", text);
  if (micro < 0 || micro > 999999) fail("microsecond must be in 0..999999", text);
  if (r.weekday && !r.day) {
    // A weekday without a day of the month means the next such day.
    const Date here{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
    // ahead is 0 to 6, so a day that already matches stays. From Wednesday 27 March 2024, "Monday"
    // gives (0 - 2 + 7) % 7 = 5, day 32, which the loop turns into 1 April.
    int ahead = ((*r.weekday - weekday(here)) % 7 + 7) % 7;
    day += ahead;
    while (day > days_in(year, month)) {
      // Take off the length of the old month before moving to the next one, or the wrong length is
      // used.
      day -= days_in(year, month);
      if (++month > 12) {
        month = 1;
        if (++year > 9999) fail("date value out of range", text);
      }
    }
  }
  // The checks above keep each value inside its narrower type, including the huge ones to_int()
  // clamps.
  CivilDateTime out;
  out.year = static_cast<std::int32_t>(year);
  out.month = static_cast<std::uint8_t>(month);
  out.day = static_cast<std::uint8_t>(day);
  out.hour = static_cast<std::uint8_t>(hour);
  out.minute = static_cast<std::uint8_t>(minute);
  out.second = static_cast<std::uint8_t>(second);
  out.microsecond = static_cast<std::uint32_t>(micro);
  // Only the UTC names carry an offset (set while parsing). Any other name
  // gives none, on every machine alike: reading the machine's own zone
  // names as its local time would make one file mean other instants
  // elsewhere, and abbreviations name no zone for sure (IST, CST). Such a
  // name is handed to the caller to tell of (parse_free_date's unread_zone).
  if (r.tzoffset) {
    if (*r.tzoffset <= -86400 || *r.tzoffset >= 86400) fail("offset must be less than one day", text);
    out.has_offset = true;
    out.offset_seconds = static_cast<std::int32_t>(*r.tzoffset);
  }
  return out;
}

int two(std::string_view s, std::size_t p) {
  // -1 when either character is no digit. The caller must make sure that s[p + 1] exists.
  if (!is_digit(s[p]) || !is_digit(s[p + 1])) return -1;
  return (s[p] - '0') * 10 + (s[p + 1] - '0');
}

}  // namespace

FreeDateOptions free_date_options_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Today in the machine's own zone, written to a local buffer, so threads do not share it.
  // tm_year counts from 1900 and tm_mon from 0.
  localtime_r(&now, &local);
  FreeDateOptions o;
  o.default_year = local.tm_year + 1900;
  o.default_month = static_cast<std::uint8_t>(local.tm_mon + 1);
  o.default_day = static_cast<std::uint8_t>(local.tm_mday);
  o.pivot_year = o.default_year;
  return o;
}

CivilDateTime parse_free_date(std::string_view text, const FreeDateOptions& options) {
  return parse_free_date(text, options, nullptr);
}

CivilDateTime parse_free_date(std::string_view text, const FreeDateOptions& options, std::string* unread_zone) {
  return parse_free_date(text, options, unread_zone, nullptr);
}

CivilDateTime parse_free_date(std::string_view text, const FreeDateOptions& options, std::string* unread_zone,
                              FreeDateParts* named) {
  Result r;
  try {
    Parser p(split_tokens(text), options.pivot_year);
    r = p.run();
  } catch (const Unknown&) {
    throw DateParseError("Unknown string format: " + std::string(text));
  }
  if (!r.any()) throw DateParseError("String does not contain a date: " + std::string(text));
  // The outputs below are written only after build() succeeds, so a throw leaves the caller's
  // variables as they were.
  CivilDateTime out = build(r, options, text);
  if (unread_zone != nullptr) {
    // Cleared when there is nothing to tell, so a name from an earlier call does not linger in the
    // caller's string.
    if (r.tzname && !r.tzoffset) *unread_zone = *r.tzname;
    else unread_zone->clear();
  }
  if (named != nullptr) {
    // Taken from r, not from out, where missing parts have already been filled with defaults.
    named->year = r.year.has_value();
    named->month = r.month.has_value();
    named->day = r.day.has_value();
    named->weekday = r.weekday.has_value();
    named->time = r.hour.has_value();
  }
  return out;
}

bool parse_iso_fast(std::string_view s, CivilDateTime& out) noexcept {
  const std::size_t n = s.size();
  // Takes YYYY-MM-DD, optionally with "T" or a blank, HH:MM, seconds, a fraction and "Z" or a
  // signed HH:MM. The length test comes first because it guards the fixed indexes. On false, out
  // is untouched.
  if (n < 10 || s[4] != '-' || s[7] != '-') return false;
  int y1 = two(s, 0), y2 = two(s, 2), mo = two(s, 5), d = two(s, 8);
  if (y1 < 0 || y2 < 0 || mo < 0 || d < 0) return false;
  int y = y1 * 100 + y2;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo)) return false;
  CivilDateTime r;
  r.year = y;
  r.month = static_cast<std::uint8_t>(mo);
  r.day = static_cast<std::uint8_t>(d);
  if (n == 10) {
    out = r;
    return true;
  }
  if (n < 16 || (s[10] != 'T' && s[10] != ' ') || s[13] != ':') return false;
  int h = two(s, 11), mi = two(s, 14);
  if (h < 0 || h > 23 || mi < 0 || mi > 59) return false;
  r.hour = static_cast<std::uint8_t>(h);
  r.minute = static_cast<std::uint8_t>(mi);
  std::size_t p = 16;
  if (p < n && s[p] == ':') {
    if (p + 3 > n) return false;
    int sec = two(s, p + 1);
    if (sec < 0 || sec > 59) return false;
    r.second = static_cast<std::uint8_t>(sec);
    p += 3;
    if (p < n && s[p] == '.') {
      ++p;
      std::size_t start = p;
      std::uint32_t us = 0;
      while (p < n && is_digit(s[p])) {
        // Digits after the sixth are read but dropped, so the fraction is cut and not rounded, and
        // us cannot overflow.
        if (p - start < 6) us = us * 10 + static_cast<std::uint32_t>(s[p] - '0');
        ++p;
      }
      if (p == start) return false;
      // Scales short fractions to microseconds: ".25" gives 25, then four steps to 250000.
      for (std::size_t k = p - start; k < 6; ++k) us *= 10;
      r.microsecond = us;
    }
  }
  if (p == n) {
    out = r;
    return true;
  }
  if (s[p] == 'Z' && p + 1 == n) {
    r.has_offset = true;
    out = r;
    return true;
  }
  // p + 6 == n is tested before s[p + 3] and the digit pairs are read, which keeps them inside the
  // text. "-05:30" gives -19800 seconds.
  if ((s[p] == '+' || s[p] == '-') && p + 6 == n && s[p + 3] == ':') {
    int oh = two(s, p + 1), om = two(s, p + 4);
    if (oh < 0 || om < 0 || oh > 23) return false;
    r.has_offset = true;
    r.offset_seconds = (s[p] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    out = r;
    return true;
  }
  return false;
}

DateTime to_datetime(const CivilDateTime& c) {
  DateTime dt;
  dt.date = Date{c.year, c.month, c.day};
  dt.hour = c.hour;
  dt.minute = c.minute;
  dt.second = c.second;
  dt.microsecond = c.microsecond;
  // Seconds become microseconds here. Widening comes before the multiplication, since even one
  // hour, 3600000000, is beyond int32.
  if (c.has_offset) dt.offset = UtcOffset{static_cast<std::int64_t>(c.offset_seconds) * 1000000};
  return dt;
}

bool borrows_date_parts(std::string_view text, const FreeDateOptions& options) {
  CivilDateTime whole;
  // A text this accepts names year, month and day in full, so nothing is borrowed.
  if (parse_iso_fast(text, whole)) return false;
  FreeDateParts named;
  try {
    (void)parse_free_date(text, options, nullptr, &named);
  } catch (const DateParseError&) {
    // Text that cannot be read borrows nothing either, so false does not mean that it is a valid
    // date.
    return false;
  } catch (const OverflowError&) {
    return false;
  }
  // True for "March 2024" or "14:30", whose missing parts come from the options and so change with
  // them.
  return !(named.year && named.month && named.day);
}

}  // namespace vx
