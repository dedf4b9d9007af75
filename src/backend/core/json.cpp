#include "backend/core/json.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <unordered_set>

#include "backend/core/atomic_file.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/bit_string.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/json_strict.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/core/zero_date.hpp"

namespace vx::json {

JSONDecodeError::JSONDecodeError(std::string m, std::size_t p, std::size_t line, std::size_t col)
    : ValueError(m + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                 std::to_string(p) + ")"),
      msg(std::move(m)),
      pos(p),
      lineno(line),
      colno(col) {}

namespace {

// Python's json nests as deep as its recursion limit allows.
constexpr int kMaxDepth = 1000;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Eight bytes at a time: the high bit of each byte that is a '"', a '\\' or
// below 0x20. Above the first such byte a borrow can mark others too, but
// the lowest mark is always exact, so on a little-endian machine the
// first byte needing attention is the mask's lowest set bit.
inline std::uint64_t attention_mask(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t quote = has_zero(w ^ (kOnes * '"'));
  const std::uint64_t slash = has_zero(w ^ (kOnes * '\\'));
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return quote | slash | control;
}

inline bool word_needs_attention(std::uint64_t w) { return attention_mask(w) != 0; }

// Any byte >= 0x7F (DEL and everything non-ASCII)?
inline bool word_has_non_ascii_or_del(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t x = w ^ (kOnes * 0x7F);
  return ((w & kHigh) | ((x - kOnes) & ~x & kHigh)) != 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

double parse_double_slow(const char* first, const char* last) {
  // Out of range for from_chars: strtod gives +-inf or +-0 as float() does.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string tmp(first, last);
  return strtod_l(tmp.c_str(), nullptr, c_locale);
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options, std::size_t at = 0)
      : begin_(text.data()), p_(text.data() + std::min(at, text.size())), end_(text.data() + text.size()),
        options_(options) {}

  // The numbers with a fraction or an exponent of the objects built from
  // now on are noted in `texts`, each with its text.
  void note_numbers_in(NumberTexts& texts) { texts_ = &texts; }
  void keep_exact_beyond_double() { exact_beyond_double_ = true; }

  Value parse_document() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", p_);
    }
    skip_ws();
    Value v = scan_value();
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
    return v;
  }

  // What parse_document() checks, without building anything; the members
  // of a top-level object are noted in `shape`.
  void check_document(DocumentShape& shape) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", p_);
    }
    skip_ws();
    shape.top = DocumentShape::Top::Scalar;
    if (p_ < end_ && *p_ == '{') {
      shape.top = DocumentShape::Top::Object;
      note_members(shape.members);
    } else {
      if (p_ < end_ && *p_ == '[') shape.top = DocumentShape::Top::Array;
      skip_value();
    }
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
  }

  // --- reading piece by piece (the cursor) ---------------------------------

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  void seek(std::size_t at) { p_ = begin_ + std::min(at, static_cast<std::size_t>(end_ - begin_)); }
  char next_char() {
    skip_ws();
    return p_ < end_ ? *p_ : '\0';
  }
  void step() { ++p_; }
  // Before an item of the container just entered: false (and past `close`)
  // after its last item.
  bool next_item(bool& first, char close) {
    skip_ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return false;
    }
    if (!first) {
      if (p_ >= end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skip_ws();
    }
    first = false;
    return true;
  }
  void read_key(std::string& key) {
    if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
    ++p_;
    scan_string_into(key);
    past_colon();
  }
  // The same, the key a view of the text itself unless it holds escapes
  // (then of `buffer`).
  std::string_view read_key_view(std::string& buffer) {
    if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
    ++p_;
    const char* run = p_;
    skip_plain();
    std::string_view key;
    if (p_ < end_ && *p_ == '"') {
      key = std::string_view(run, static_cast<std::size_t>(p_ - run));
      ++p_;
    } else {
      p_ = run;
      scan_string_into(buffer);
      key = buffer;
    }
    past_colon();
    return key;
  }
  Value read_value() {
    skip_ws();
    return scan_value();
  }

  // Past one value of a text known to be sound, checking nothing: a string
  // by its quotes and escapes, a container by its brackets' depth, any
  // other value up to the next delimiter. On a text that is not sound it
  // stops somewhere inside it, never beyond its end.
  void pass_value() {
    skip_ws();
    if (p_ >= end_) return;
    if (*p_ == '"') {
      pass_string();
      return;
    }
    if (*p_ != '{' && *p_ != '[') {
      while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !is_ws(*p_)) ++p_;
      return;
    }
    std::size_t depth = 0;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        pass_string();
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return;
      }
    }
  }

  // At the opening quote: past the string, checking nothing.
  void pass_string() {
    ++p_;
    for (;;) {
      skip_plain();
      if (p_ >= end_) return;
      if (*p_ == '"') {
        ++p_;
        return;
      }
      // An escape is a backslash and at least the one byte after it; a
      // control byte only a sound text would not hold.
      p_ += *p_ == '\\' && end_ - p_ >= 2 ? 2 : 1;
    }
  }

  // Past one value, checked as scan_value() checks it.
  void skip_value() {
    if (p_ >= end_) expecting_value();
    if (skip_common()) return;
    switch (*p_) {
      case '{':
        ++p_;
        enter("object");
        parse_items('}', [&] {
          skip_key();
          skip_item();
        });
        --depth_;
        return;
      case '[':
        ++p_;
        enter("array");
        parse_items(']', [&] { skip_item(); });
        --depth_;
        return;
      case 'n':
      case 't':
      case 'f':
      case 'N':
      case 'I': (void)scan_value(); return;
      case '-':
        if (match_word("-Infinity")) {
          (void)scan_value();
          return;
        }
        break;
      default: break;
    }
    bool is_float = false;
    p_ = number_end(is_float);
  }

 private:
  // Past the commonest kinds of value, a string or a number that starts
  // with a digit: true; false, moving nothing, for any other.
  bool skip_common() {
    if (p_ >= end_) return false;
    if (*p_ == '"') {
      skip_quoted();
      return true;
    }
    if (*p_ >= '0' && *p_ <= '9') {
      bool is_float = false;
      p_ = number_end(is_float);
      return true;
    }
    return false;
  }

  // An item of a container: the commonest kinds passed over without a call
  // of skip_value() of their own.
  void skip_item() {
    if (!skip_common()) skip_value();
  }

  void skip_key() {
    if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
    skip_quoted();
    past_colon();
  }

  // After a key: past the ':' and the blanks around it.
  void past_colon() {
    skip_ws();
    if (p_ >= end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
    ++p_;
    skip_ws();
  }

  // At the opening quote: past the string, checked as scan_string() checks it.
  void skip_quoted() {
    const char* quote = p_;
    ++p_;
    for (;;) {
      skip_plain();
      if (p_ >= end_) fail("Unterminated string starting at", quote);
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return;
      }
      if (c != '\\') fail("Invalid control character at", p_);
      scratch_.clear();
      read_escape(quote);
    }
  }

  // The members of the object at p_, each with where its value lies.
  void note_members(std::vector<DocumentShape::Member>& members) {
    ++p_;
    enter("object");
    parse_items('}', [&] {
      DocumentShape::Member m;
      read_key(m.key);
      m.begin = offset();
      m.kind = p_ < end_ ? *p_ : '\0';
      if (m.kind == '[') {
        // Its items counted, and the kind of the first noted.
        ++p_;
        enter("array");
        parse_items(']', [&] {
          if (m.elements == 0) m.first_kind = p_ < end_ ? *p_ : '\0';
          ++m.elements;
          skip_value();
        });
        --depth_;
      } else {
        skip_value();
      }
      m.end = offset();
      members.push_back(std::move(m));
    });
    --depth_;
  }

  void scan_string_into(std::string& out) {
    const char* quote = p_ - 1;
    const char* run = p_;
    skip_plain();
    if (p_ < end_ && *p_ == '"') {
      out.assign(run, p_);
      ++p_;
      return;
    }
    scratch_.clear();
    for (;;) {
      skip_plain();
      if (p_ >= end_) fail("Unterminated string starting at", quote);
      const char c = *p_;
      if (c == '"') {
        scratch_.append(run, p_);
        ++p_;
        out.assign(scratch_);
        return;
      }
      if (c != '\\') fail("Invalid control character at", p_);
      scratch_.append(run, p_);
      read_escape(quote);
      run = p_;
    }
  }

  [[noreturn]] void fail(const std::string& msg, const char* at) const {
    // Positions in characters, lines and columns as Python reports them.
    const std::size_t pos = utf8::count_code_points(begin_, at);
    std::size_t line = 1;
    const char* last_nl = nullptr;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        last_nl = q;
      }
    }
    const std::size_t col = last_nl ? utf8::count_code_points(last_nl, at) : pos + 1;
    throw JSONDecodeError(msg, pos, line, col);
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool match_word(std::string_view w) const {
    return static_cast<std::size_t>(end_ - p_) >= w.size() && std::memcmp(p_, w.data(), w.size()) == 0;
  }

  // Python's scan_once; where no value starts (its StopIteration) this is
  // "Expecting value" at that place for every caller.
  [[noreturn]] void expecting_value() const { fail("Expecting value", p_); }

  Value scan_value() {
    if (p_ >= end_) expecting_value();
    if (options_.max_elements != 0 && ++elements_ > options_.max_elements) {
      throw JSONBudgetError(JSONBudgetError::Limit::Elements, "The JSON document holds more than " +
                                                                  std::to_string(options_.max_elements) + " values.");
    }
    switch (*p_) {
      case '"':
        ++p_;
        return Value(scan_string());
      case '{': ++p_; return parse_object();
      case '[': ++p_; return parse_array();
      case 'n':
        if (!match_word("null")) expecting_value();
        p_ += 4;
        return Value();
      case 't':
        if (!match_word("true")) expecting_value();
        p_ += 4;
        return Value(true);
      case 'f':
        if (!match_word("false")) expecting_value();
        p_ += 5;
        return Value(false);
      case 'N':
        if (!options_.allow_nan || !match_word("NaN")) expecting_value();
        p_ += 3;
        return Value(std::numeric_limits<double>::quiet_NaN());
      case 'I':
        if (!options_.allow_nan || !match_word("Infinity")) expecting_value();
        p_ += 8;
        return Value(HUGE_VAL);
      case '-':
        if (match_word("-Infinity")) {
          if (!options_.allow_nan) expecting_value();
          p_ += 9;
          return Value(-HUGE_VAL);
        }
        return scan_number();
      default: return scan_number();
    }
  }

  // The end of the number that starts at p_ (Python's NUMBER_RE), and
  // whether it has a fraction or an exponent.
  const char* number_end(bool& is_float) const {
    const char* q = p_;
    auto digit = [&](const char* at) { return at < end_ && *at >= '0' && *at <= '9'; };
    if (*q == '-') {
      ++q;
      if (q >= end_) expecting_value();
    }
    if (*q >= '1' && *q <= '9') {
      ++q;
      while (digit(q)) ++q;
    } else if (*q == '0') {
      ++q;
    } else {
      expecting_value();
    }
    is_float = false;
    if (q + 1 < end_ && *q == '.' && digit(q + 1)) {
      is_float = true;
      q += 2;
      while (digit(q)) ++q;
    }
    if (q + 1 < end_ && (*q == 'e' || *q == 'E')) {
      const char* e_start = q;
      ++q;
      if (q + 1 < end_ && (*q == '-' || *q == '+')) ++q;
      while (digit(q)) ++q;
      if (q[-1] >= '0' && q[-1] <= '9') {
        is_float = true;
      } else {
        q = e_start;
      }
    }
    return q;
  }

  Value scan_number() {
    const char* start = p_;
    bool is_float = false;
    const char* q = number_end(is_float);
    p_ = q;
    if (is_float) {
      double d = 0;
      auto res = std::from_chars(start, q, d);
      if (res.ec != std::errc()) {
        Decimal exact;
        if (exact_beyond_double_ &&
            Decimal::try_parse(std::string_view(start, static_cast<std::size_t>(q - start)), exact)) {
          return Value(exact);
        }
        d = parse_double_slow(start, q);
      }
      return Value(d);
    }
    const bool neg = *start == '-';
    const char* digits = neg ? start + 1 : start;
    if (q - digits <= 18) {
      std::int64_t v = 0;
      for (const char* c = digits; c < q; ++c) v = v * 10 + (*c - '0');
      return Value(static_cast<long long>(neg ? -v : v));
    }
    return Value::from_big(BigInt::parse(std::string_view(start, static_cast<std::size_t>(q - start))));
  }

  // After the opening quote; leaves p_ after the closing one. A string
  // with escapes is decoded into a reused buffer first, so the result is
  // allocated once at its final size.
  std::string scan_string() {
    // Most strings hold no escape: made at once from the text, which costs
    // far less than assigning into an empty string.
    const char* run = p_;
    skip_plain();
    if (p_ < end_ && *p_ == '"') {
      std::string out(run, p_);
      ++p_;
      return out;
    }
    p_ = run;
    std::string out;
    scan_string_into(out);
    return out;
  }

  // Past bytes that need no attention: anything but '"', '\\' and controls.
  void skip_plain() {
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      const std::uint64_t mask = attention_mask(w);
      if (mask != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          p_ += std::countr_zero(mask) / 8;
          return;
        }
        break;
      }
      p_ += 8;
    }
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
  }

  // At a backslash: appends the escaped character to scratch_.
  void read_escape(const char* quote) {
    const char* backslash = p_;
    ++p_;
    if (p_ >= end_) fail("Unterminated string starting at", quote);
    const char e = *p_;
    if (e != 'u') {
      char decoded;
      switch (e) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: fail("Invalid \\escape", backslash);
      }
      scratch_.push_back(decoded);
      ++p_;
      return;
    }
    const char* u = p_;
    ++p_;
    // Python wants a character after the four digits (the closing quote at
    // least); the position reported is the 'u'.
    if (end_ - p_ <= 4) fail("Invalid \\uXXXX escape", u);
    char32_t cp = read_hex4(u);
    if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ > 6 && p_[0] == '\\' && p_[1] == 'u') {
      const char* u2 = p_ + 1;
      p_ += 2;
      char32_t low = read_hex4(u2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        p_ -= 6;  // not a pair: the second escape is read on its own
      }
    }
    utf8::append(scratch_, cp);
  }

  char32_t read_hex4(const char* u) {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) fail("Invalid \\uXXXX escape", u);
      v = (v << 4) | static_cast<char32_t>(h);
    }
    p_ += 4;
    return v;
  }

  void enter(const char* what) {
    if (options_.max_depth > 0 && depth_ >= options_.max_depth) {
      throw JSONBudgetError(JSONBudgetError::Limit::Depth, "The JSON document nests arrays and objects deeper than " +
                                                               std::to_string(options_.max_depth) + " levels.");
    }
    if (++depth_ > kMaxDepth) {
      throw RecursionError(std::string("maximum recursion depth exceeded while decoding a JSON ") + what +
                           " from a unicode string");
    }
  }

  // The shape arrays and objects share: items separated by ',' up to `close`.
  template <typename ReadItem>
  void parse_items(char close, ReadItem read_item) {
    skip_ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return;
    }
    for (;;) {
      read_item();
      skip_ws();
      if (p_ < end_ && *p_ == close) {
        ++p_;
        return;
      }
      if (p_ >= end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skip_ws();
    }
  }

  // Containers are built in place at the size the previous container of
  // the same depth had: records in a list mostly share one shape, so the
  // guess is usually exact and nothing is moved twice.
  std::size_t size_hint() const {
    return static_cast<std::size_t>(depth_) < hints_.size() ? hints_[static_cast<std::size_t>(depth_)] : 0;
  }
  void remember_size(std::size_t n) {
    if (hints_.size() <= static_cast<std::size_t>(depth_)) hints_.resize(static_cast<std::size_t>(depth_) + 1, 0);
    hints_[static_cast<std::size_t>(depth_)] = static_cast<std::uint32_t>(std::min<std::size_t>(n, 1024));
  }

  Value parse_object() {
    enter("object");
    std::vector<ValueMap::Entry> entries;
    entries.reserve(size_hint());
    std::vector<std::pair<std::string, std::string>> numbers;  // noted once the object exists
    parse_items('}', [&] {
      if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
      ++p_;
      Value key(scan_string());
      past_colon();
      if (texts_ == nullptr) {
        entries.emplace_back(std::move(key), scan_value());
        return;
      }
      const char* at = p_;
      Value value = scan_value();
      if (value.is_float() && std::isfinite(value.as_float())) {
        numbers.emplace_back(key.as_string(), std::string(at, static_cast<std::size_t>(p_ - at)));
      }
      entries.emplace_back(std::move(key), std::move(value));
    });
    remember_size(entries.size());
    if (entries.size() * 2 < entries.capacity()) entries.shrink_to_fit();  // the guess was far too big
    auto map = std::make_shared<ValueMap>(ValueMap::from_entries(std::move(entries)));
    if (!numbers.empty()) texts_->note_members(map, std::move(numbers));
    --depth_;
    return Value(std::move(map));
  }

  Value parse_array() {
    enter("array");
    std::vector<Value> items;
    items.reserve(size_hint());
    parse_items(']', [&] { items.push_back(scan_value()); });
    remember_size(items.size());
    if (items.size() * 2 < items.capacity()) items.shrink_to_fit();
    --depth_;
    return Value::list(std::move(items));
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  NumberTexts* texts_ = nullptr;  // where the objects' numbers are noted, if anywhere
  bool exact_beyond_double_ = false;  // numbers no double holds become exact Decimals
  int depth_ = 0;
  std::uint64_t elements_ = 0;
  std::vector<std::uint32_t> hints_;  // last container size per depth
  std::string scratch_;
};

// ---------------------------------------------------------------------------

// Python's one-line encoder is C and names a key's type by its tp_name
// ("decimal.Decimal"); the indenting one is Python and uses __name__.
std::string qualified_type_name(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Decimal: return "decimal.Decimal";
    case ValueKind::Date:
    case ValueKind::Time:
    case ValueKind::DateTime:
    case ValueKind::Duration: return "datetime." + v.type_name();
    default: return v.type_name();
  }
}

// Output buffer written through a raw pointer: the writer's many small
// appends are the hot path. It is the result string itself, sized ahead and
// cut to length at the end, so the text is never copied once more.
class OutBuf {
 public:
  // Room for n more bytes; returns where to write them.
  char* room(std::size_t n) {
    if (used_ + n > s_.size()) s_.resize(std::max({used_ + n, s_.size() * 2, std::size_t{4096}}));
    return s_.data() + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - s_.data()); }
  void put(std::string_view t) {
    char* p = room(t.size());
    if (t.size() <= 8) {
      // Separators and words: a call to memcpy costs more than the copy.
      for (char c : t) *p++ = c;
    } else {
      std::memcpy(p, t.data(), t.size());
    }
    used_ += t.size();
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  std::string take() {
    s_.resize(used_);
    return std::move(s_);
  }

 private:
  std::string s_;
  std::size_t used_ = 0;
};

struct EscapeTables {
  bool ascii[256];  // ensure_ascii: controls, '"', '\\', DEL and every non-ASCII byte
  bool utf8[256];   // otherwise: controls, '"' and '\\' only
  EscapeTables() {
    for (int c = 0; c < 256; ++c) {
      utf8[c] = c < 0x20 || c == '"' || c == '\\';
      ascii[c] = utf8[c] || c >= 0x7F;
    }
  }
};
const EscapeTables kEscapes;

const char kHexDigits[] = "0123456789abcdef";

char* put_escape_u(char* o, char32_t c) {
  o[0] = '\\';
  o[1] = 'u';
  o[2] = kHexDigits[(c >> 12) & 0xF];
  o[3] = kHexDigits[(c >> 8) & 0xF];
  o[4] = kHexDigits[(c >> 4) & 0xF];
  o[5] = kHexDigits[c & 0xF];
  return o + 6;
}

// Writing walks a tree spread over the heap and mostly waits for memory;
// asking for the next pieces early hides much of that wait.
void prefetch_container(const Value& v) {
  if (const auto* m = std::get_if<Value::Map>(&v.storage())) __builtin_prefetch(m->get());
}

// The heap parts of a map's values: long strings' text, nested containers.
void prefetch_children(const ValueMap& m) {
  for (const auto& e : m) {
    const auto& st = e.second.storage();
    if (const auto* s = std::get_if<std::string>(&st)) {
      if (s->size() > 15) __builtin_prefetch(s->data());
    } else if (const auto* sub = std::get_if<Value::Map>(&st)) {
      __builtin_prefetch(sub->get());
    } else if (const auto* l = std::get_if<Value::List>(&st)) {
      __builtin_prefetch(l->get());
    }
  }
}

void prefetch_entries(const Value& v) {
  if (const auto* m = std::get_if<Value::Map>(&v.storage())) __builtin_prefetch((*m)->entries().data());
}

class Writer {
 public:
  explicit Writer(const WriteOptions& o, bool non_finite_as_text = false)
      : o_(o), non_finite_as_text_(non_finite_as_text) {
    item_sep_ = o.item_separator.empty() ? (o.indent >= 0 ? "," : ", ") : o.item_separator;
  }

  std::string take() { return out_.take(); }

  void write(const Value& v, int level) {
    const auto& st = v.storage();
    switch (v.kind()) {
      case ValueKind::None: out_.put("null"); return;
      case ValueKind::Bool: out_.put(*std::get_if<bool>(&st) ? std::string_view("true") : "false"); return;
      case ValueKind::Int: {
        char* p = out_.room(24);
        out_.commit(std::to_chars(p, p + 24, *std::get_if<std::int64_t>(&st)).ptr);
        return;
      }
      case ValueKind::BigInt: out_.put(v.as_big_int().to_string()); return;
      case ValueKind::Float: write_float(*std::get_if<double>(&st)); return;
      case ValueKind::Decimal: {
        if (!o_.decimal_as_number) return not_serializable(v);
        const Decimal& d = v.as_decimal();
        if (!d.is_finite() && non_finite_as_text_) return write_string(d.to_string());
        if (!d.is_finite() && !o_.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
        out_.put(d.to_string());
        return;
      }
      case ValueKind::String: write_string(*std::get_if<std::string>(&st)); return;
      case ValueKind::List: {
        const ValueList& l = v.as_list();
        if (l.kind == SeqKind::Set || l.kind == SeqKind::FrozenSet) return not_serializable(v);
        write_list(l, level);
        return;
      }
      case ValueKind::Map: write_map(v.as_map(), level); return;
      case ValueKind::Object:
        // A zero date is the server's text, a bit string the number it is.
        if (const ZeroDate* zero = zero_date_of(v)) return write_string(zero->text());
        if (const BitString* bits = bit_string_of(v)) return write(bits->number(), level);
        return not_serializable(v);
      default: not_serializable(v);
    }
  }

 private:
  // What json.dumps does with a value it has no form for.
  void not_serializable(const Value& v) {
    if (o_.default_str) return write_string(py_str(v));
    throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
  }

  void write_float(double d) {
    if (!std::isfinite(d)) {
      const std::string_view word = std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      if (non_finite_as_text_) return write_string(word);
      if (!o_.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
      out_.put(word);
      return;
    }
    char* p = out_.room(40);
    out_.commit(p + py_float_repr_to(d, p));
  }

  void write_string(std::string_view s) {
    const bool* esc = o_.ensure_ascii ? kEscapes.ascii : kEscapes.utf8;
    // Six output bytes per input byte is the worst case (\u00XX, or a
    // surrogate pair's 12 bytes for 4 input bytes).
    char* o = out_.room(s.size() * 6 + 2);
    *o++ = '"';
    const char* p = s.data();
    const char* end = p + s.size();
    const bool ascii = o_.ensure_ascii;
    while (p < end) {
      // Eight plain bytes at a time, then byte by byte up to the next one
      // that needs escaping.
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (word_needs_attention(w) || (ascii && word_has_non_ascii_or_del(w))) break;
        std::memcpy(o, &w, 8);
        o += 8;
        p += 8;
      }
      while (p < end && !esc[static_cast<unsigned char>(*p)]) *o++ = *p++;
      if (p >= end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        ++p;
        *o++ = '\\';
        switch (c) {
          case '"': *o++ = '"'; break;
          case '\\': *o++ = '\\'; break;
          case '\n': *o++ = 'n'; break;
          case '\r': *o++ = 'r'; break;
          case '\t': *o++ = 't'; break;
          case '\b': *o++ = 'b'; break;
          case '\f': *o++ = 'f'; break;
          default: o = put_escape_u(o - 1, c);  // other controls and DEL
        }
        continue;
      }
      char32_t cp = utf8::decode(p, end);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        o = put_escape_u(o, 0xD800 + (cp >> 10));
        o = put_escape_u(o, 0xDC00 + (cp & 0x3FF));
      } else {
        o = put_escape_u(o, cp);
      }
    }
    *o++ = '"';
    out_.commit(o);
  }

  void newline(int level) {
    const std::size_t n = static_cast<std::size_t>(o_.indent) * static_cast<std::size_t>(level);
    char* p = out_.room(n + 1);
    *p = '\n';
    std::memset(p + 1, ' ', n);
    out_.commit(p + 1 + n);
  }

  void enter(const void* container, const char* what) {
    if (std::find(stack_.begin(), stack_.end(), container) != stack_.end()) {
      throw ValueError("Circular reference detected");
    }
    if (stack_.size() >= kMaxDepth) {
      throw RecursionError(std::string("maximum recursion depth exceeded while encoding a JSON ") + what);
    }
    stack_.push_back(container);
  }

  // Between items: the separator, then with indent a new line.
  void separate(int level) {
    out_.put(item_sep_);
    if (o_.indent >= 0) newline(level);
  }

  void write_list(const ValueList& l, int level) {
    if (l.items.empty()) {
      out_.put("[]");
      return;
    }
    enter(&l, "array");
    out_.put('[');
    if (o_.indent >= 0) newline(level + 1);
    const auto& items = l.items;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) separate(level + 1);
      // Lists of records are the common large case: each record lives
      // elsewhere on the heap, so fetch the next ones while writing this.
      if (i + 4 < items.size()) prefetch_container(items[i + 4]);
      if (i + 2 < items.size()) prefetch_entries(items[i + 2]);
      if (i + 1 < items.size()) {
        if (const auto* m = std::get_if<Value::Map>(&items[i + 1].storage())) prefetch_children(**m);
      }
      write(items[i], level + 1);
    }
    if (o_.indent >= 0) newline(level);
    out_.put(']');
    stack_.pop_back();
  }

  // Keys as json.dumps turns them into text.
  void write_key(const Value& k) {
    switch (k.kind()) {
      case ValueKind::String: write_string(k.as_string()); return;
      case ValueKind::Bool: out_.put(k.as_bool() ? "\"true\"" : "\"false\""); return;
      case ValueKind::None: out_.put("\"null\""); return;
      case ValueKind::Int:
      case ValueKind::BigInt:
      case ValueKind::Float:
        out_.put('"');
        write(k, 0);
        out_.put('"');
        return;
      default:
        throw TypeError("keys must be str, int, float, bool or None, not " +
                        (o_.indent < 0 ? qualified_type_name(k) : k.type_name()));
    }
  }

  void write_entry(const ValueMap::Entry& e, int level) {
    write_key(e.first);
    out_.put(o_.key_separator);
    write(e.second, level);
  }

  void write_map(const ValueMap& m, int level) {
    if (m.empty()) {
      out_.put("{}");
      return;
    }
    enter(&m, "object");
    out_.put('{');
    if (o_.indent >= 0) newline(level + 1);
    if (o_.sort_keys) {
      std::vector<const ValueMap::Entry*> order;
      order.reserve(m.size());
      for (const auto& e : m) order.push_back(&e);
      std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) separate(level + 1);
        write_entry(*order[i], level + 1);
      }
    } else {
      bool first = true;
      for (const auto& e : m) {
        if (!first) separate(level + 1);
        first = false;
        write_entry(e, level + 1);
      }
    }
    if (o_.indent >= 0) newline(level);
    out_.put('}');
    stack_.pop_back();
  }

  const WriteOptions& o_;
  bool non_finite_as_text_;
  std::string item_sep_;
  OutBuf out_;
  std::vector<const void*> stack_;
};

[[noreturn]] void throw_os_error(const std::string& what, const std::filesystem::path& path) {
  const int err = errno;
  const std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                          py_repr_string(path.string());
  (void)what;
  if (err == ENOENT) throw FileNotFound(msg);
  if (err == EACCES || err == EPERM) throw PermissionError(msg);
  throw OSError(msg);
}

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
  Parser parser(text, options);
  return parser.parse_document();
}

Value parse_noting_numbers(std::string_view text, NumberTexts& texts, const ParseOptions& options) {
  Parser parser(text, options);
  parser.note_numbers_in(texts);
  return parser.parse_document();
}

Value parse_exact_beyond_double(std::string_view text) {
  const ParseOptions options;
  Parser parser(text, options);
  parser.keep_exact_beyond_double();
  return parser.parse_document();
}

Value read_value_noting_numbers(std::string_view text, std::size_t at, NumberTexts& texts) {
  const ParseOptions options;
  Parser parser(text, options, at);
  parser.note_numbers_in(texts);
  return parser.read_value();
}

std::string_view NumberTexts::find(const ValueMap& object, std::string_view key) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_object_.find(&object);
  if (it == by_object_.end()) return {};
  for (const auto& [name, text] : it->second.texts) {
    if (name == key) return text;
  }
  return {};
}

namespace {

using MemberTexts = std::vector<std::pair<std::string, std::string>>;

// Objects with at most this many numbers noted have their keys compared
// pair by pair.
constexpr std::size_t kFewMembers = 8;

bool distinct_keys(const MemberTexts& members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].first == members[j].first) return false;
    }
  }
  return true;
}

// The members whose key holds a float in `object`: a key that comes again
// keeps its last value in the tree, so its text is the last one written,
// and none when that last value is not such a number. Kept by one pass
// from the end, so an object of many members costs time in proportion to
// them.
MemberTexts last_of_each_key(const ValueMap& object, MemberTexts members) {
  std::vector<std::size_t> last;  // the members kept, by their place in `members`
  {
    std::unordered_set<std::string_view> seen;  // views of `members`, unchanged until moved below
    for (std::size_t i = members.size(); i-- > 0;) {
      if (!seen.insert(members[i].first).second) continue;
      const Value* value = object.find(std::string_view(members[i].first));
      if (value != nullptr && value->is_float()) last.push_back(i);
    }
  }
  MemberTexts kept;
  kept.reserve(last.size());
  for (auto it = last.rbegin(); it != last.rend(); ++it) kept.push_back(std::move(members[*it]));
  return kept;
}

}  // namespace

void NumberTexts::note_members(const std::shared_ptr<ValueMap>& object,
                               std::vector<std::pair<std::string, std::string>> members) {
  MemberTexts kept;
  if (members.size() <= kFewMembers && distinct_keys(members)) {
    // The usual object: a few such numbers under keys of their own, each
    // kept while the tree holds a float there, with no set to build.
    std::erase_if(members, [&object](const std::pair<std::string, std::string>& member) {
      const Value* value = object->find(std::string_view(member.first));
      return value == nullptr || !value->is_float();
    });
    kept = std::move(members);
  } else {
    kept = last_of_each_key(*object, std::move(members));
  }
  if (kept.empty()) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  Members& entry = by_object_[object.get()];
  if (!entry.object) entry.object = object;
  if (entry.texts.empty()) {
    entry.texts = std::move(kept);
    return;
  }
  for (auto& [key, text] : kept) {
    bool known = false;
    for (auto& [name, had] : entry.texts) {
      if (name == key) {
        had = std::move(text);
        known = true;
        break;
      }
    }
    if (!known) entry.texts.emplace_back(std::move(key), std::move(text));
  }
}

void NumberTexts::note(const std::shared_ptr<ValueMap>& object, std::string key, std::string text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Members& entry = by_object_[object.get()];
  if (!entry.object) entry.object = object;
  auto& members = entry.texts;
  for (auto& [name, known] : members) {
    if (name == key) {
      known = std::move(text);  // a repeated key: the tree keeps its last value
      return;
    }
  }
  members.emplace_back(std::move(key), std::move(text));
}

DocumentShape check(std::string_view text) {
  const ParseOptions options;
  Parser parser(text, options);
  DocumentShape shape;
  parser.check_document(shape);
  return shape;
}

struct Cursor::Impl {
  Impl(std::string_view text, std::size_t at) : parser(text, options, at) {}
  ParseOptions options;
  Parser parser;
  // Per container entered: before its first item. Bytes, not std::vector<bool>,
  // whose bit arithmetic costs more than the rest of a key's reading.
  std::vector<std::uint8_t> first;
  std::string key;          // the last key that held escapes
};

Cursor::Cursor(std::string_view text, std::size_t at) : impl_(std::make_unique<Impl>(text, at)) {}
Cursor::~Cursor() = default;

char Cursor::peek() { return impl_->parser.next_char(); }

bool Cursor::enter(char open) {
  if (impl_->parser.next_char() != open) return false;
  impl_->parser.step();
  impl_->first.push_back(1);
  return true;
}

bool Cursor::next_element() {
  if (impl_->first.empty()) throw ValueError("The JSON cursor is not inside an array.");
  bool first = impl_->first.back() != 0;
  const bool more = impl_->parser.next_item(first, ']');
  impl_->first.back() = first ? 1 : 0;
  if (!more) impl_->first.pop_back();
  return more;
}

bool Cursor::next_member(std::string_view& key) {
  if (impl_->first.empty()) throw ValueError("The JSON cursor is not inside an object.");
  bool first = impl_->first.back() != 0;
  const bool more = impl_->parser.next_item(first, '}');
  impl_->first.back() = first ? 1 : 0;
  if (!more) {
    impl_->first.pop_back();
    return false;
  }
  key = impl_->parser.read_key_view(impl_->key);
  return true;
}

Value Cursor::read_value() { return impl_->parser.read_value(); }

void Cursor::skip_value() { impl_->parser.pass_value(); }

std::size_t Cursor::offset() const { return impl_->parser.offset(); }

Cursor::Mark Cursor::mark() const {
  const auto& first = impl_->first;
  return {impl_->parser.offset(), first.size(), !first.empty() && first.back() != 0};
}

void Cursor::reset(const Mark& mark) {
  auto& first = impl_->first;
  if (mark.depth > first.size()) throw ValueError("The JSON cursor cannot go back into a container it left.");
  impl_->parser.seek(mark.offset);
  first.resize(mark.depth);
  if (!first.empty()) first.back() = mark.first ? 1 : 0;
}

Value parse_file(const std::filesystem::path& path, const ParseOptions& options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error("open", path);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      throw_os_error("read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(data, options);
}

std::string dump(const Value& v, const WriteOptions& options) {
  Writer w(options);
  w.write(v, 0);
  return w.take();
}

std::string dump_for_strict_readers(const Value& v, const WriteOptions& options) {
  Writer w(options, true);
  w.write(v, 0);
  return w.take();
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";

// Writes `text` whole and synced to a new hidden file beside `path`
// (".<name>.tmp-<pid>-<n>", on the same file system so a rename can put it
// in place) and returns that file's path. On any failure the file is gone
// again and the error raised names `path`.
std::filesystem::path write_temp_beside(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::random_device rd;
  // The process id tells a start-up which leftovers belong to a process
  // that is gone (atomic_temp_owner).
  std::string tail(kTempMark);
  tail += std::to_string(::getpid());
  tail += '-';
  tail += std::to_string(rd());
  // The temporary name is held to the file-name limit too (255 bytes), so a
  // target whose name is near that limit can still be written: the copy of
  // the name inside it gives up its end.
  constexpr std::size_t kNameMax = 255;
  const std::string name = path.filename().string();
  std::string tmp_name = ".";
  tmp_name += utf8::first_bytes(name, kNameMax - 1 - tail.size());
  tmp_name += tail;
  const std::filesystem::path tmp = dir / tmp_name;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // umask decides, as for open()
  if (fd < 0) throw_os_error("open", tmp);
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    throw_os_error(what, path);
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    throw_os_error("close", path);
  }
  return tmp;
}

// Makes the rename that put a file in place durable.
void sync_folder_of(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool all_digits(std::string_view s, std::size_t max_size) {
  return !s.empty() && s.size() <= max_size &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = write_temp_beside(path, text);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    throw_os_error("rename", path);
  }
  sync_folder_of(path);
}

bool write_new_file_atomic(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = write_temp_beside(path, text);
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return false;
    errno = err;
    throw_os_error("rename", path);
  }
  sync_folder_of(path);
  return true;
}

std::optional<long> atomic_temp_owner(std::string_view file_name) {
  const std::size_t at = file_name.rfind(kTempMark);
  // A leading dot and at least one character of the target's name.
  if (!file_name.starts_with('.') || at == std::string_view::npos || at < 2) return std::nullopt;
  const std::string_view tail = file_name.substr(at + kTempMark.size());
  // Earlier versions wrote some files under ".<name>.tmp-<12 hex digits>",
  // which names no process.
  if (tail.size() == 12 && std::all_of(tail.begin(), tail.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return 0;
  }
  const std::size_t dash = tail.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = tail.substr(0, dash);
  // The random part is an unsigned 32-bit number in decimal.
  if (!all_digits(pid, 10) || !all_digits(tail.substr(dash + 1), 10)) return std::nullopt;
  const long owner = std::strtol(std::string(pid).c_str(), nullptr, 10);
  if (owner <= 0) return std::nullopt;
  return owner;
}

}  // namespace vx::json
