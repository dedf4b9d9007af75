/*
 * Checks the parser that splits free text into the amount as written, the same amount as a plain
 * number, and the currency as written, any of which may be absent. It does no currency
 * normalisation: "kr" and "US$" come back unchanged. A second test holds the currency table to the
 * order that normalisation depends on.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/core/currency_table.hpp"
#include "backend/core/price_parser.hpp"

namespace {

// With both separators present, the later one marks the decimals: "1.234,56" gives 1234.56. A lone
// comma before three digits is a group mark, so "1,000" gives 1000, yet "0.125" stays a fraction.
// A minus before the symbol moves to the amount.
TEST(PriceParser, FindsAmountAndCurrency) {
  struct Case {
    const char* text;
    const char* amount_text;  // nullptr: none
    const char* number;
    const char* currency;     // nullptr: none
  } cases[] = {
      {"£10.00", "10.00", "10.00", "£"},
      {"$ 12.5", "12.5", "12.5", "$"},
      {"12.50 USD", "12.50", "12.50", "USD"},
      {"EUR 1.234,56", "1.234,56", "1234.56", "EUR"},
      {"1,234.56 €", "1,234.56", "1234.56", "€"},
      {"1,000", "1,000", "1000", nullptr},
      {"1.000.000", "1.000.000", "1000000", nullptr},
      {"0.125", "0.125", "0.125", nullptr},
      {"12,5 kr", "12,5", "12.5", "kr"},
      {"1 234 567,89 zł", "1 234 567,89", "1234567.89", "zł"},
      {"CN¥ 88", "88", "88", "CN¥"},
      {"US$5", "5", "5", "US$"},
      {"-$5.25", "-5.25", "-5.25", "$"},
      {"Rent 100", "100", "100", nullptr},   // the R of Rent is no rand
      {"free", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"USD", nullptr, nullptr, "USD"},
      {"₹ 1,00,000", "1,00,000", "100000", "₹"},
      // Group separators other than a blank, and their lead bytes alone.
      {"1\xC2\xA0" "234,50 €", "1\xC2\xA0" "234,50", "1234.50", "€"},
      {"1\xE2\x80\xAF" "234 567", "1\xE2\x80\xAF" "234 567", "1234567", nullptr},
      {"CHF 1'234.50", "1'234.50", "1234.50", "CHF"},
      {"12\xC2", "12", "12", nullptr},
      {"12\xE2\x80", "12", "12", nullptr},
      {"-1\xC2\xA0" "234", "-1\xC2\xA0" "234", "-1234", nullptr},
  };
  for (const auto& c : cases) {
    vx::ParsedPrice p = vx::parse_price(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p.amount_text.has_value(), c.amount_text != nullptr);
    if (c.amount_text && p.amount_text) {
      EXPECT_EQ(*p.amount_text, c.amount_text);
      // Whenever amount_text is set, amount_number must be set too, since it is dereferenced
      // unchecked.
      EXPECT_EQ(*p.amount_number, c.number);
    }
    EXPECT_EQ(p.currency.has_value(), c.currency != nullptr);
    if (c.currency && p.currency) {
      EXPECT_EQ(*p.currency, c.currency);
    }
  }
}

TEST(CurrencyTable, OrderAndEntriesThatNormalisationReliesOn) {
  auto table = vx::currency_table();
  auto pos = [&](std::string_view code) {
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table[i].code == code) return static_cast<long>(i);
    // The result is signed so that -1 can stand for a code the table lacks.
    return -1L;
  };
  EXPECT_LT(pos("KPW"), pos("KRW"));
  EXPECT_LT(pos("TWD"), pos("NTD"));
  EXPECT_LT(pos("ZWL"), pos("NTD"));
  EXPECT_EQ(pos("RMB"), pos("NTD") + 1);
  EXPECT_GT(pos("EEK"), pos("RMB"));  // the euro's predecessors come last
  // ASSERT stops the test here, so the next line never dereferences null.
  ASSERT_NE(vx::find_currency("CHF"), nullptr);
  EXPECT_EQ(vx::find_currency("CHF")->s, "CHF");
  EXPECT_EQ(vx::find_currency("usd"), nullptr);  // exact codes only
}

}  // namespace
