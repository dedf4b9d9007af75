/*
 * These tests pin how a price value is built, combined and printed. A price holds an amount, an
 * optional currency and the amount's text; it comes from the constructor, from free text or from a
 * map, and the constructor turns the given currency into a code. Arithmetic yields a new price
 * whose text is made afresh, and to_string prints the code with the amount rounded to two places.
 * Bad input to the map route or to arithmetic is expected as a typed error with an exact message
 * or prefix.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "backend/core/decimal.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace {

using vx::Decimal;
using vx::NormalisedPrice;
using vx::Value;

Value dec(const char* s) { return Decimal::parse(s); }
// The arithmetic methods take a Value as their operand, so a price must be wrapped in a shared
// pointer to const before it can be added or subtracted.
Value price(NormalisedPrice p) { return std::make_shared<const NormalisedPrice>(std::move(p)); }

// Symbols map to one code even when several currencies share them, so "₩" gives KPW and "kr" gives
// EEK. Codes are raised to upper case, and an unknown one such as "ABC" is kept as it is.
TEST(NormalisedPrice, CurrencyNormalisationTable) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"USD", "USD"}, {"usd", "USD"}, {"$", "USD"},   {"€", "EUR"},   {"¥", "JPY"},
      {"CN¥", "CNY"}, {"NT$", "TWD"}, {"₩", "KPW"},   {"kr", "EEK"},  {"円", "JPY"},
      {"₹", "INR"},   {"RMB", "RMB"}, {"ABC", "ABC"}, {"£", "GBP"},   {"Kr", "EEK"},
      {"chf", "CHF"}, {"US$", "USD"}, {"öS", "ATS"},  {"ÖS", "ATS"},
  };
  for (const auto& c : cases) {
    NormalisedPrice p(Value(1), std::nullopt, std::string(c.given));
    EXPECT_EQ(p.currency.value_or("<none>"), c.expected) << c.given;
  }
  // An empty currency stays an empty string and is not turned into an absent one; the two remain
  // distinct states.
  EXPECT_EQ(NormalisedPrice(Value(1), std::nullopt, std::string()).currency, std::string());
  EXPECT_EQ(NormalisedPrice(Value(1)).currency, std::nullopt);
}

// The winner does not depend on place alone: GBP is picked from the middle, USD from the end and
// TWD from the front.
TEST(NormalisedPrice, PreferredCurrency) {
  EXPECT_EQ(NormalisedPrice::select_preferred_currency({"FKP", "GBP", "GIP"}), "GBP");
  EXPECT_EQ(NormalisedPrice::select_preferred_currency({"SGD", "USD"}), "USD");
  EXPECT_EQ(NormalisedPrice::select_preferred_currency({"TWD", "NTD"}), "TWD");
}

// The made text uses the currency as given, before normalisation: 12.5 with "$" gives "$ 12.50",
// while to_string gives "USD 12.50". Floats and ints get two decimals there, but a Decimal keeps
// its own form, so 1E+2 gives "USD 1E+2".
TEST(NormalisedPrice, ConstructorMakesAmountText) {
  struct Case {
    Value amount;
    std::optional<std::string> amount_text, currency;
    const char* expected_text;
    const char* expected_currency;
    const char* expected_str;
  } cases[] = {
      {Value(12.5), std::nullopt, "$", "$ 12.50", "USD", "USD 12.50"},
      {dec("10.50"), std::nullopt, std::nullopt, "10.50", nullptr, "10.50"},
      {Value(5), std::nullopt, "eur", "eur 5.00", "EUR", "EUR 5.00"},
      {dec("1E+2"), std::nullopt, "USD", "USD 1E+2", "USD", "USD 100.00"},
      {Value(7), std::string(""), std::nullopt, "7.00", nullptr, "7.00"},  // empty text counts as none
      {Value(7), std::string("seven"), "GBP", "seven", "GBP", "GBP 7.00"},
  };
  for (auto& c : cases) {
    NormalisedPrice p(c.amount, c.amount_text, c.currency);
    SCOPED_TRACE(c.expected_text);
    EXPECT_EQ(p.amount_text.value_or("<none>"), c.expected_text);
    // A null expected currency is swapped for the marker first, because comparing a std::string
    // with a null char pointer is undefined.
    EXPECT_EQ(p.currency.value_or("<none>"), c.expected_currency ? c.expected_currency : "<none>");
    EXPECT_EQ(p.to_string(), c.expected_str);
    EXPECT_TRUE(p.amount == c.amount);
  }
}

TEST(NormalisedPrice, FromString) {
  NormalisedPrice p = NormalisedPrice::fromstring("£10.00");
  ASSERT_TRUE(p.amount.is_decimal());
  EXPECT_EQ(p.amount.as_decimal().to_string(), "10.00");
  EXPECT_EQ(p.currency, "GBP");
  EXPECT_EQ(p.to_string(), "GBP 10.00");
  // The same amount and currency by another route carries another amount text.
  NormalisedPrice q(dec("10.00"), std::nullopt, std::string("GBP"));
  // The constructor made "GBP 10.00" for q, so this shows that equals also looks at amount_text.
  EXPECT_FALSE(p.equals(q));

  // Text without a price is not an error: it yields a price with neither amount nor currency,
  // which prints as an empty string.
  NormalisedPrice none = NormalisedPrice::fromstring("no price here");
  EXPECT_TRUE(none.amount.is_none());
  EXPECT_EQ(none.currency, std::nullopt);
  EXPECT_EQ(none.to_string(), "");

  NormalisedPrice code_only = NormalisedPrice::fromstring("USD");
  EXPECT_EQ(code_only.to_string(), "USD");

  // The shared form a decoded cell holds is the same price.
  for (const char* text : {"£10.00", "no price here", "USD", "1.234,50 EUR", "-$5", "kr 12", "Rs. 1,00,000"}) {
    const auto shared = NormalisedPrice::shared_fromstring(text);
    const NormalisedPrice plain = NormalisedPrice::fromstring(text);
    EXPECT_TRUE(shared->equals(plain)) << text;
    EXPECT_EQ(shared->amount_text, plain.amount_text) << text;
    EXPECT_EQ(shared->to_string(), plain.to_string()) << text;
  }
}

TEST(NormalisedPrice, FromDict) {
  {
    vx::ValueMap m{{"amount", 5}, {"currency", "eur"}};
    auto p = NormalisedPrice::fromdict(m);
    ASSERT_TRUE(p);
    // Under the "amount" key the value keeps its type, so the int 5 is not turned into a Decimal.
    EXPECT_TRUE(p->amount.is_int());
    EXPECT_EQ(p->amount_text, "eur 5.00");
    EXPECT_EQ(p->currency, "EUR");
  }
  {
    vx::ValueMap m{{"decimal", 12.34}, {"currency", "GBP"}};
    auto p = NormalisedPrice::fromdict(m);
    ASSERT_TRUE(p);
    // Under the "decimal" key a float is converted by its short text, giving 12.34 and not the
    // long binary expansion.
    EXPECT_EQ(p->amount.as_decimal().to_string(), "12.34");
    EXPECT_EQ(p->currency, "GBP");
  }
  {
    vx::ValueMap m{{"decimal", 0}, {"currency", ""}};
    // A zero amount with an empty currency means no price at all, which is an empty optional and
    // not an exception.
    EXPECT_FALSE(NormalisedPrice::fromdict(m).has_value());
  }
  {
    vx::ValueMap m{{"decimal", 0}, {"currency", "USD"}};
    auto p = NormalisedPrice::fromdict(m);
    ASSERT_TRUE(p);
    // The same zero with a real currency does count as a price.
    EXPECT_EQ(p->to_string(), "USD 0.00");
  }
  {
    vx::ValueMap m{{"amount", "abc"}};
    auto p = NormalisedPrice::fromdict(m);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->amount.is_string());  // taken unchecked
  }
  // Three rejected shapes: a currency that is not a string, an empty map, and a map with neither
  // amount key.
  for (vx::ValueMap m : {vx::ValueMap{{"decimal", 1}, {"currency", 5}}, vx::ValueMap{}, vx::ValueMap{{"value", 1}}}) {
    try {
      (void)NormalisedPrice::fromdict(m);
      ADD_FAILURE();
    } catch (const vx::ValueError& e) {
      // rfind with start 0 can match only at the beginning, so this is a prefix test; the rest of
      // the message varies with the map.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid dictionary format for NormalisedPrice: ", 0), 0u) << e.what();
    }
  }
  // The lambda returns an empty string when nothing is thrown, so a missing exception fails the
  // comparison too. The message ends with the map's text form, here {}.
  EXPECT_EQ(std::string([] {
              try {
                (void)NormalisedPrice::fromdict(vx::ValueMap{});
              } catch (const vx::ValueError& e) {
                return std::string(e.what());
              }
              return std::string();
            }()),
            "Invalid dictionary format for NormalisedPrice: {}");
}

// CHF has its own code as symbol. An unknown code is kept as currency but has no symbol, just like
// a price without currency.
TEST(NormalisedPrice, CurrencySymbol) {
  EXPECT_EQ(NormalisedPrice(Value(1), std::nullopt, std::string("USD")).currency_symbol(), "$");
  EXPECT_EQ(NormalisedPrice(Value(1), std::nullopt, std::string("CHF")).currency_symbol(), "CHF");
  EXPECT_EQ(NormalisedPrice(Value(1), std::nullopt, std::string("ABC")).currency_symbol(), std::nullopt);
  EXPECT_EQ(NormalisedPrice(Value(1)).currency_symbol(), std::nullopt);
}

TEST(NormalisedPrice, Arithmetic) {
  NormalisedPrice usd10(Value(10), std::nullopt, std::string("USD"));
  NormalisedPrice usd25(Value(2.5), std::nullopt, std::string("usd"));
  NormalisedPrice eur10(Value(10), std::nullopt, std::string("EUR"));

  // "usd" was normalised when usd25 was built, so the currencies match.
  NormalisedPrice sum = usd10.add(price(usd25));
  EXPECT_TRUE(sum.amount == Value(12.5));
  EXPECT_EQ(sum.currency, "USD");
  EXPECT_EQ(sum.amount_text, "USD 12.50");
  EXPECT_TRUE(usd10.sub(price(usd25)).amount == Value(7.5));

  NormalisedPrice dec10(dec("10"), std::nullopt, std::string("USD"));
  NormalisedPrice third = dec10.div(Value(3));
  // The amount keeps the full quotient; only the text is rounded to 3.33.
  EXPECT_EQ(third.amount.as_decimal().to_string(), "3.333333333333333333333333333");
  EXPECT_EQ(third.to_string(), "USD 3.33");
  // Decimal exponents add up in a product: 10 times 1.5 has one decimal place, hence 15.0 and not
  // 15.
  EXPECT_EQ(dec10.mul(dec("1.5")).amount.as_decimal().to_string(), "15.0");
  EXPECT_TRUE(usd10.div(Value(4)).amount == Value(2.5));  // int / int is a float
  EXPECT_TRUE(usd10.div(Value(4)).amount.is_float());
  EXPECT_TRUE(usd10.mul(Value(3)).amount.is_int());

  // The operations are stored as callables so that each runs inside the try block below. They
  // capture the prices by reference and must run before this test returns.
  struct Failure {
    std::function<void()> op;
    const char* kind;
    const char* message;  // nullptr: any
  } failures[] = {
      {[&] { (void)usd10.add(Value(1)); }, "TypeError", "Can only add NormalisedPrice objects."},
      {[&] { (void)usd10.add(price(eur10)); }, "ValueError", "Cannot add prices with different currencies."},
      {[&] { (void)usd10.sub(Value("x")); }, "TypeError", "Can only subtract NormalisedPrice objects."},
      {[&] { (void)usd10.sub(price(eur10)); }, "ValueError", "Cannot subtract prices with different currencies."},
      {[&] { (void)usd10.mul(Value("2")); }, "TypeError", "Can only multiply NormalisedPrice by a number."},
      {[&] { (void)usd10.div(Value("2")); }, "TypeError", "Can only divide NormalisedPrice by a number."},
      {[&] { (void)usd10.div(Value(0)); }, "ZeroDivisionError", "Cannot divide by zero."},
      {[&] { (void)usd10.div(Value(0.0)); }, "ZeroDivisionError", "Cannot divide by zero."},
      {[&] { (void)usd10.div(dec("0.00")); }, "ZeroDivisionError", "Cannot divide by zero."},
      {[&] { (void)dec10.mul(Value(1.5)); }, "TypeError", nullptr},  // Decimal with float
      {[&] { (void)NormalisedPrice(Value(), std::nullopt, std::string("USD")).mul(Value(2)); }, "TypeError", nullptr},
  };
  for (auto& f : failures) {
    try {
      f.op();
      ADD_FAILURE() << f.kind;
    } catch (const vx::Error& e) {
      // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(e.kind(), f.kind);
      if (f.message) {
        EXPECT_STREQ(e.what(), f.message);
      }
    }
  }
}

// Ties round to the even digit: 0.125 goes down to 0.12 and 0.135 goes up to 0.14. Without an
// amount only the code is printed.
TEST(NormalisedPrice, TextForm) {
  EXPECT_EQ(NormalisedPrice(Value(), std::nullopt, std::string("USD")).to_string(), "USD");
  EXPECT_EQ(NormalisedPrice(Value()).to_string(), "");
  EXPECT_EQ(NormalisedPrice(dec("0.125")).to_string(), "0.12");
  EXPECT_EQ(NormalisedPrice(dec("0.135")).to_string(), "0.14");
}

}  // namespace
