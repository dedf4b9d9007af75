// Construction, currency normalisation, reading from text and maps, the
// currency symbol and arithmetic of prices. Equality, ordering and the text
// form live in normalised_price_basic.cpp.
#include "backend/core/normalised_price.hpp"

#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/core/currency_table.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/price_parser.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
namespace {

// str.lower(): ASCII by hand (the common case), everything else by ICU's
// full lower-case mapping, as Python applies it.
std::string py_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

// What every known text normalises to, worked out once from the table by
// the rule's order (a code in another letter case, then symbol, native
// symbol, further native symbols), keyed by the lower-cased text. The
// per-price work is then two hash look-ups.
class NormalisationIndex {
 public:
  NormalisationIndex() {
    std::unordered_map<std::string, std::vector<std::string>> by_code, by_s, by_sn, by_sn2;
    for (const CurrencyEntry& e : currency_table()) {
      exact_.emplace(e.code);
      by_code[py_lower(e.code)].emplace_back(e.code);
      if (!e.s.empty()) by_s[py_lower(e.s)].emplace_back(e.code);
      if (!e.sn.empty()) by_sn[py_lower(e.sn)].emplace_back(e.code);
      for (auto x : e.sn2) {
        auto& codes = by_sn2[py_lower(x)];
        if (codes.empty() || codes.back() != e.code) codes.emplace_back(e.code);
      }
    }
    for (const auto* source : {&by_code, &by_s, &by_sn, &by_sn2})
      for (const auto& [text, codes] : *source)
        resolved_.emplace(text, NormalisedPrice::select_preferred_currency(codes));  // first source wins
    // The texts a price parser hands over are the table's own codes and
    // symbols as written: their outcome is worked out here once, so a cell
    // needs one look-up and no lower-casing (which for "£" or "€" would go
    // through ICU).
    for (const CurrencyEntry& e : currency_table()) {
      for (std::string_view t : {e.code, e.s, e.sn}) add_as_written(t);
      for (auto x : e.sn2) add_as_written(x);
    }
  }
  [[nodiscard]] bool is_code(const std::string& s) const { return exact_.contains(s); }
  [[nodiscard]] const std::string* resolve(const std::string& lowered) const {
    auto it = resolved_.find(lowered);
    return it == resolved_.end() ? nullptr : &it->second;
  }
  // What `text`, as written, normalises to: itself for a code, else the
  // resolved code, or nullptr when the text is not one the table holds as
  // written (the caller then takes the long road).
  [[nodiscard]] const std::string* as_written(const std::string& text) const {
    auto it = as_written_.find(text);
    return it == as_written_.end() ? nullptr : &it->second;
  }

 private:
  void add_as_written(std::string_view t) {
    if (t.empty()) return;
    std::string text(t);
    if (as_written_.contains(text)) return;
    if (is_code(text)) {
      as_written_.emplace(text, text);
    } else if (const std::string* code = resolve(py_lower(text))) {
      as_written_.emplace(text, *code);
    }
  }

  std::unordered_set<std::string> exact_;
  std::unordered_map<std::string, std::string> resolved_;
  std::unordered_map<std::string, std::string> as_written_;
};

const NormalisationIndex& normalisation_index() {
  static const NormalisationIndex index;
  return index;
}

constexpr std::array<std::string_view, 10> kPreferenceOrder = {"USD", "EUR", "GBP", "JPY", "AUD",
                                                                "CAD", "CHF", "CNY", "INR", "SGD"};

bool is_number(const Value& v) { return v.is_bool() || v.is_number(); }

std::string fixed2(double d) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

// The amount text the constructor makes when none is given: ints and floats
// with two decimals, anything else in its own text form.
std::optional<std::string> make_amount_text(const Value& amount) {
  if (amount.is_none()) return std::nullopt;
  if (amount.is_bool()) return amount.as_bool() ? "1.00" : "0.00";
  if (amount.is_int()) return std::to_string(amount.as_int()) + ".00";
  if (amount.is_big_int()) return py_str(amount) + ".00";
  if (amount.is_float()) return fixed2(amount.as_float());
  return py_str(amount);
}

[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  throw TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                  b.type_name() + "'");
}

Decimal to_decimal_exact(const Value& v) {
  if (v.is_decimal()) return v.as_decimal();
  if (v.is_bool()) return Decimal::from_int(v.as_bool() ? 1 : 0);
  if (v.is_int()) return Decimal::from_int(v.as_int());
  return Decimal::parse(py_str(v));  // big integers: exact through their digits
}

double to_double(const Value& v) {
  if (v.is_float()) return v.as_float();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_int()) return static_cast<double>(v.as_int());
  return Decimal::parse(py_str(v)).to_double();
}

bool is_whole(const Value& v) { return v.is_bool() || v.is_integer(); }

// Python's number arithmetic over the kinds a price amount can hold:
// Decimal with Decimal or int; float with float or int; int with int.
// Decimal with float is refused, as Python refuses it.
Value arithmetic(char op, const Value& a, const Value& b) {
  const char opname[2] = {op, '\0'};
  if (!is_number(a) || !is_number(b)) unsupported(opname, a, b);
  if ((a.is_decimal() && b.is_float()) || (a.is_float() && b.is_decimal())) unsupported(opname, a, b);
  if (a.is_decimal() || b.is_decimal()) {
    Decimal x = to_decimal_exact(a), y = to_decimal_exact(b);
    switch (op) {
      case '+': return x.add(y);
      case '-': return x.sub(y);
      case '*': return x.mul(y);
      default: return x.div(y);
    }
  }
  if (is_whole(a) && is_whole(b) && op != '/' && !a.is_big_int() && !b.is_big_int()) {
    std::int64_t x = a.is_bool() ? a.as_bool() : a.as_int();
    std::int64_t y = b.is_bool() ? b.as_bool() : b.as_int();
    std::int64_t r = 0;
    bool overflow = op == '+' ? __builtin_add_overflow(x, y, &r)
                    : op == '-' ? __builtin_sub_overflow(x, y, &r)
                                : __builtin_mul_overflow(x, y, &r);
    if (!overflow) return Value(static_cast<long long>(r));
    // Beyond 64 bits: exact through decimals with enough precision.
    Decimal dx = Decimal::from_int(x), dy = Decimal::from_int(y);
    Decimal exact = op == '+' ? dx.add(dy) : op == '-' ? dx.sub(dy) : dx.mul(dy);
    return Value::from_big(exact.to_big_int());
  }
  double x = to_double(a), y = to_double(b);
  switch (op) {
    case '+': return x + y;
    case '-': return x - y;
    case '*': return x * y;
    default:
      if (y == 0.0) throw ZeroDivisionError("division by zero");
      return x / y;
  }
}

bool equals_zero(const Value& v) {
  if (v.is_bool()) return !v.as_bool();
  if (v.is_int()) return v.as_int() == 0;
  if (v.is_float()) return v.as_float() == 0.0;
  if (v.is_decimal()) return v.as_decimal().is_zero();
  return false;
}

std::optional<std::string> optional_text(const Value& v, const char* what) {
  if (v.is_none()) return std::nullopt;
  if (v.is_string()) return v.as_string();
  throw TypeError(std::string("NormalisedPrice ") + what + " must be text or None, not '" + v.type_name() + "'");
}

}  // namespace

NormalisedPrice::NormalisedPrice(Value amount_, std::optional<std::string> amount_text_,
                                 std::optional<std::string> currency_)
    : amount(std::move(amount_)), currency(std::move(currency_)), amount_text(std::move(amount_text_)) {
  if (amount_text && amount_text->empty()) amount_text.reset();
  if (!amount_text) {
    amount_text = make_amount_text(amount);
    if (amount_text && currency && !currency->empty()) amount_text = *currency + " " + *amount_text;
  }
  normalise_currency();
}

void NormalisedPrice::normalise_currency() {
  if (!currency || currency->empty()) return;
  const NormalisationIndex& index = normalisation_index();
  if (const std::string* code = index.as_written(*currency)) {
    if (*code != *currency) currency = *code;
    return;
  }
  if (index.is_code(*currency)) return;
  if (const std::string* code = index.resolve(py_lower(*currency))) currency = *code;
}

std::string NormalisedPrice::select_preferred_currency(const std::vector<std::string>& currency_codes) {
  for (std::string_view pref : kPreferenceOrder)
    for (const std::string& c : currency_codes)
      if (c == pref) return c;
  if (currency_codes.empty()) throw IndexError("list index out of range");
  return currency_codes.front();
}

std::optional<std::string> NormalisedPrice::currency_symbol() const {
  if (!currency) return std::nullopt;
  const CurrencyEntry* e = find_currency(*currency);
  if (e == nullptr) return std::nullopt;
  return std::string(e->s);
}

namespace {

// fromstring's work up to the constructor: the constructor's arguments.
template <typename Make>
auto from_text(std::string_view s, Make make) {
  ParsedPrice p = parse_price(s);
  Value amount;
  if (p.amount_number) amount = Decimal::parse(*p.amount_number);
  return make(std::move(amount), std::move(p.amount_text), std::move(p.currency));
}

}  // namespace

NormalisedPrice NormalisedPrice::fromstring(std::string_view s) {
  return from_text(s, [](auto&&... args) { return NormalisedPrice(std::forward<decltype(args)>(args)...); });
}

std::shared_ptr<const NormalisedPrice> NormalisedPrice::shared_fromstring(std::string_view s) {
  // A price column decodes one of these per cell: building it where it will
  // live saves moving the amount and both texts once more.
  return from_text(s, [](auto&&... args) {
    return std::make_shared<const NormalisedPrice>(std::forward<decltype(args)>(args)...);
  });
}

std::optional<NormalisedPrice> NormalisedPrice::fromdict(const ValueMap& d) {
  // First form: the constructor's own arguments by name.
  bool named_form = d.find(std::string_view("amount")) != nullptr;
  for (const auto& [k, v] : d) {
    if (!k.is_string() || (k.as_string() != "amount" && k.as_string() != "amount_text" && k.as_string() != "currency"))
      named_form = false;
  }
  if (named_form) {
    try {
      const Value* text = d.find(std::string_view("amount_text"));
      const Value* cur = d.find(std::string_view("currency"));
      return NormalisedPrice(*d.find(std::string_view("amount")),
                             text ? optional_text(*text, "amount_text") : std::nullopt,
                             cur ? optional_text(*cur, "currency") : std::nullopt);
    } catch (const TypeError&) {
      // falls through to the second form
    }
  }
  // Second form: {"decimal": ..., "currency": "..."}, as other tools store money.
  const Value* dec = d.find(std::string_view("decimal"));
  const Value* cur = d.find(std::string_view("currency"));
  if (dec != nullptr && cur != nullptr && cur->is_string()) {
    std::optional<std::string> currency;
    if (!cur->as_string().empty()) currency = cur->as_string();
    if (!currency && !dec->truthy()) return std::nullopt;
    Value amount;
    if (!dec->is_none()) amount = Decimal::parse(py_str(*dec));
    return NormalisedPrice(std::move(amount), std::nullopt, std::move(currency));
  }
  auto m = std::make_shared<ValueMap>(d);
  throw ValueError("Invalid dictionary format for NormalisedPrice: " + py_str(Value(m)));
}

NormalisedPrice NormalisedPrice::add(const Value& other) const {
  if (!other.is_price()) throw TypeError("Can only add NormalisedPrice objects.");
  const NormalisedPrice& o = other.as_price();
  if (currency != o.currency) throw ValueError("Cannot add prices with different currencies.");
  return NormalisedPrice(arithmetic('+', amount, o.amount), std::nullopt, currency);
}

NormalisedPrice NormalisedPrice::sub(const Value& other) const {
  if (!other.is_price()) throw TypeError("Can only subtract NormalisedPrice objects.");
  const NormalisedPrice& o = other.as_price();
  if (currency != o.currency) throw ValueError("Cannot subtract prices with different currencies.");
  return NormalisedPrice(arithmetic('-', amount, o.amount), std::nullopt, currency);
}

NormalisedPrice NormalisedPrice::mul(const Value& number) const {
  if (!is_number(number)) throw TypeError("Can only multiply NormalisedPrice by a number.");
  return NormalisedPrice(arithmetic('*', amount, number), std::nullopt, currency);
}

NormalisedPrice NormalisedPrice::div(const Value& number) const {
  if (!is_number(number)) throw TypeError("Can only divide NormalisedPrice by a number.");
  if (equals_zero(number)) throw ZeroDivisionError("Cannot divide by zero.");
  return NormalisedPrice(arithmetic('/', amount, number), std::nullopt, currency);
}

}  // namespace vx
