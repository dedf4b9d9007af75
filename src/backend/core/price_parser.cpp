#include "backend/core/price_parser.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "backend/core/currency_table.hpp"
#include "backend/core/helpers.hpp"

namespace vx {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every code and symbol of the table, grouped by first byte and longest
// first, so a scan tries "CN¥" before "C" and "US$" before "U".
class CurrencyIndex {
 public:
  CurrencyIndex() {
    auto add = [&](std::string_view s) {
      if (s.empty()) return;
      auto& bucket = by_first_[static_cast<unsigned char>(s[0])];
      if (std::find(bucket.begin(), bucket.end(), s) == bucket.end()) bucket.push_back(s);
    };
    for (const CurrencyEntry& e : currency_table()) {
      add(e.code);
      add(e.s);
      add(e.sn);
      for (auto x : e.sn2) add(x);
    }
    for (auto& bucket : by_first_)
      std::stable_sort(bucket.begin(), bucket.end(), [](auto a, auto b) { return a.size() > b.size(); });
  }

  // Longest code or symbol that starts at `pos`, standing as a word where it
  // begins or ends with a letter ("R" is no currency inside "Rent").
  [[nodiscard]] std::string_view match_at(std::string_view text, std::size_t pos) const {
    const auto& bucket = by_first_[static_cast<unsigned char>(text[pos])];
    const std::size_t room = text.size() - pos;
    for (std::string_view cand : bucket) {
      // Candidates are a few bytes long: compare inline, the first byte is known to match.
      if (cand.size() > room) continue;
      bool same = true;
      for (std::size_t k = 1; k < cand.size() && same; ++k) same = text[pos + k] == cand[k];
      if (!same) continue;
      if (is_ascii_letter(cand.front()) && pos > 0 && is_ascii_letter(text[pos - 1])) continue;
      std::size_t end = pos + cand.size();
      if (is_ascii_letter(cand.back()) && end < text.size() && is_ascii_letter(text[end])) continue;
      return cand;
    }
    return {};
  }

 private:
  std::array<std::vector<std::string_view>, 256> by_first_;
};

const CurrencyIndex& index() {
  static const CurrencyIndex idx;
  return idx;
}

// A blank, a no-break space (U+00A0), a narrow no-break space (U+202F) or an
// apostrophe between digit groups is a thousands separator. Returns its
// length in bytes at `p`, or 0.
std::size_t group_separator_len(std::string_view t, std::size_t p) {
  // Byte by byte: this runs at every non-digit after the amount begins.
  const std::size_t room = t.size() - p;
  switch (t[p]) {
    case ' ':
    case '\'': return 1;
    case '\xC2': return room >= 2 && t[p + 1] == '\xA0' ? 2 : 0;
    case '\xE2': return room >= 3 && t[p + 1] == '\x80' && t[p + 2] == '\xAF' ? 3 : 0;
    default: return 0;
  }
}

bool three_digits_then_boundary(std::string_view t, std::size_t p) {
  if (p + 3 > t.size()) return false;
  for (std::size_t k = 0; k < 3; ++k)
    if (!is_digit(t[p + k])) return false;
  return p + 3 == t.size() || !is_digit(t[p + 3]);
}

struct NumberSpan {
  std::size_t begin = 0, end = 0;
};

// The first number of the text: digits joined by "." and "," (each between
// digits) and by blank-like group separators before groups of three digits.
std::optional<NumberSpan> find_number(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && !is_digit(t[i]) && !(t[i] == '.' && i + 1 < t.size() && is_digit(t[i + 1]))) ++i;
  if (i >= t.size()) return std::nullopt;
  NumberSpan span{i, i};
  std::size_t p = i;
  while (p < t.size()) {
    if (is_digit(t[p])) {
      ++p;
      span.end = p;
      continue;
    }
    if ((t[p] == '.' || t[p] == ',') && p + 1 < t.size() && is_digit(t[p + 1])) {
      ++p;
      continue;
    }
    if (std::size_t g = group_separator_len(t, p); g > 0 && p > span.begin && is_digit(t[p - 1]) &&
        three_digits_then_boundary(t, p + g)) {
      p += g;
      continue;
    }
    break;
  }
  return span;
}

// Which of "." and "," is the decimal point, if any: the later of the two
// when both occur; a single one unless three digits follow it (then it
// groups thousands, except after a lone zero: "0.125").
char decimal_separator(std::string_view raw) {
  std::size_t last_dot = raw.rfind('.'), last_comma = raw.rfind(',');
  bool dot = last_dot != std::string_view::npos, comma = last_comma != std::string_view::npos;
  if (dot && comma) return last_dot > last_comma ? '.' : ',';
  if (!dot && !comma) return 0;
  char sep = dot ? '.' : ',';
  std::size_t pos = dot ? last_dot : last_comma;
  if (std::count(raw.begin(), raw.end(), sep) > 1) return 0;
  std::size_t digits_after = raw.size() - pos - 1;
  std::string_view before = raw.substr(0, pos);
  bool zero_before = before == "0" || before.empty();
  if (digits_after == 3 && !zero_before) return 0;
  return sep;
}

}  // namespace

ParsedPrice parse_price(std::string_view text) {
  ParsedPrice out;
  const CurrencyIndex& idx = index();
  std::size_t cur_begin = std::string_view::npos, cur_end = 0;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (is_digit(text[p])) continue;
    std::string_view m = idx.match_at(text, p);
    if (!m.empty()) {
      out.currency = trimmed(m);
      cur_begin = p;
      cur_end = p + m.size();
      break;
    }
  }
  std::optional<NumberSpan> span = find_number(text);
  // A number inside the currency symbol itself is no amount.
  if (span && cur_begin != std::string_view::npos && span->begin >= cur_begin && span->begin < cur_end) {
    std::optional<NumberSpan> after = find_number(text.substr(cur_end));
    if (after) {
      after->begin += cur_end;
      after->end += cur_end;
    }
    span = after;
  }
  if (!span) return out;
  std::string_view raw = text.substr(span->begin, span->end - span->begin);
  // A minus sign right before the amount, or right before a currency symbol
  // that stands right before it ("-$5"), makes it negative: refunds and
  // credits are prices too.
  bool negative = false;
  if (span->begin > 0 && text[span->begin - 1] == '-') {
    negative = true;
  } else if (cur_begin != std::string_view::npos && cur_end == span->begin && cur_begin > 0 &&
             text[cur_begin - 1] == '-') {
    negative = true;
  }
  char dec = decimal_separator(raw);
  // Sized once and written through a pointer: the amount never grows
  // beyond the raw text and its sign.
  std::string number(raw.size() + (negative ? 1 : 0), '\0');
  char* o = number.data();
  if (negative) *o++ = '-';
  for (char c : raw) {
    if (is_digit(c)) *o++ = c;
    else if (c == dec) *o++ = '.';
  }
  if (o != number.data() && o[-1] == '.') --o;
  number.resize(static_cast<std::size_t>(o - number.data()));
  std::string amount_text;
  amount_text.reserve(raw.size() + 1);
  if (negative) amount_text.push_back('-');
  amount_text.append(raw);
  out.amount_text = std::move(amount_text);
  out.amount_number = std::move(number);
  return out;
}

}  // namespace vx
