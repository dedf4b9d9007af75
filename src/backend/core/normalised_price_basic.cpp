// The comparison and text form of a price: everything of NormalisedPrice
// that needs no currency data, so values can show and order prices without
// the parsing side.
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"

namespace vx {

namespace {

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

bool NormalisedPrice::equals(const NormalisedPrice& other) const {
  return amount == other.amount && currency == other.currency && amount_text == other.amount_text;
}

// Ordered as the tuple (amount, currency, amount_text): the first field
// that differs decides; kinds Python cannot order raise TypeError.
bool NormalisedPrice::less(const NormalisedPrice& other) const {
  if (!(amount == other.amount)) return amount < other.amount;
  const Value ca = optional_text(currency), cb = optional_text(other.currency);
  if (!(ca == cb)) return ca < cb;
  const Value ta = optional_text(amount_text), tb = optional_text(other.amount_text);
  if (ta == tb) return false;
  return ta < tb;
}

std::string NormalisedPrice::to_string() const {
  if (amount.is_none()) return currency.value_or("");
  std::string text = py_format_fixed(amount, 2);
  if (currency && !currency->empty()) return *currency + " " + text;
  return text;
}

}  // namespace vx
