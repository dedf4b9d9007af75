#pragma once
// The money value: an amount with a currency normalised to an ISO 4217 code
// wherever the text allows it ("$", "usd" and "USD" all become "USD").
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/value.hpp"

namespace vx {

class NormalisedPrice {
 public:
  // amount: Decimal, float or int, kept exactly as given (None allowed).
  // An empty or missing amount_text is made from the amount; the currency
  // is normalised.
  NormalisedPrice(Value amount, std::optional<std::string> amount_text = std::nullopt,
                  std::optional<std::string> currency = std::nullopt);

  Value amount;
  std::optional<std::string> currency;
  std::optional<std::string> amount_text;

  [[nodiscard]] static NormalisedPrice fromstring(std::string_view s);
  // The same, built in place in a shared handle (the form a Value holds).
  [[nodiscard]] static std::shared_ptr<const NormalisedPrice> shared_fromstring(std::string_view s);
  // nullopt for a map that stands for an unset value; vx::ValueError for a
  // map of no known form.
  [[nodiscard]] static std::optional<NormalisedPrice> fromdict(const ValueMap& d);
  [[nodiscard]] static std::string select_preferred_currency(const std::vector<std::string>& currency_codes);
  [[nodiscard]] std::optional<std::string> currency_symbol() const;

  [[nodiscard]] NormalisedPrice add(const Value& other) const;
  [[nodiscard]] NormalisedPrice sub(const Value& other) const;
  [[nodiscard]] NormalisedPrice mul(const Value& number) const;
  [[nodiscard]] NormalisedPrice div(const Value& number) const;

  // Equality and ordering over (amount, currency, amount_text); no hash.
  [[nodiscard]] bool equals(const NormalisedPrice& other) const;
  [[nodiscard]] bool less(const NormalisedPrice& other) const;
  // "USD 12.50", "12.50", "USD" or "".
  [[nodiscard]] std::string to_string() const;

 private:
  void normalise_currency();
};

}  // namespace vx
