// Text forms and corners the Python tables cannot express: self-containing
// containers, prices, system objects, and Decimal's field access.
#include <gtest/gtest.h>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

// The real constructor (currency normalisation) lives with the data types;
// until that file is part of this library, the tests store the fields as given.
#if !__has_include("backend/core/normalised_price.cpp")
vx::NormalisedPrice::NormalisedPrice(Value amount_, std::optional<std::string> amount_text_,
                                     std::optional<std::string> currency_)
    : amount(std::move(amount_)), currency(std::move(currency_)), amount_text(std::move(amount_text_)) {}
#endif

namespace {

using vx::Decimal;
using vx::Value;

TEST(PyText, ContainersThatHoldThemselvesPrintEllipses) {
  Value list = Value::list({Value(1)});
  // Copies of a Value share the same list, so this makes the list its own second item. Printing
  // must notice the repeat, or it would recurse without end.
  list.as_list().items.push_back(list);
  EXPECT_EQ(vx::py_repr(list), "[1, [...]]");
  // Emptying the list breaks the reference cycle, which would otherwise keep it alive after the
  // test.
  list.as_list().items.clear();
  Value map = Value::map();
  map.as_map().set("self", map);
  EXPECT_EQ(vx::py_str(map), "{'self': {...}}");
  map.as_map().clear();
}

// Currency comes before text here, the reverse of the constructor's order, so that most cases can
// leave the text out.
Value price(Value amount, std::optional<std::string> currency, std::optional<std::string> text = std::nullopt) {
  return Value(std::make_shared<const vx::NormalisedPrice>(std::move(amount), std::move(text), std::move(currency)));
}

// An empty currency prints no prefix, just like an absent one, and a missing amount leaves only
// the code.
TEST(PyText, PriceTextForms) {
  struct Case {
    Value price;
    const char* str;
  } cases[] = {
      {price(Value(Decimal::parse("12.5")), "USD"), "USD 12.50"},
      {price(Value(Decimal::parse("2.675")), "EUR"), "EUR 2.68"},  // half-even on the exact decimal
      {price(Value(2.675), "EUR"), "EUR 2.67"},                     // the float is just below 2.675
      {price(Value(Decimal::parse("0.125")), std::nullopt), "0.12"},
      {price(Value(7), ""), "7.00"},
      {price(Value(), "USD"), "USD"},
      {price(Value(), std::nullopt), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::py_str(c.price), c.str);
  // The repr names its fields in the order amount, currency, amount_text, which differs from the
  // constructor's parameters.
  EXPECT_EQ(vx::py_repr(price(Value(Decimal::parse("1.50")), "USD", "1.50")),
            "NormalisedPrice(amount=Decimal('1.50'), currency='USD', amount_text='1.50')");
}

// Exponents far outside what arithmetic makes can come from parsed text:
// tiny ones round to zero without being written out, huge ones are refused
// instead of taking gigabytes.
TEST(PyText, FixedPointOfExtremeExponents) {
  EXPECT_EQ(vx::py_format_fixed(Value(Decimal::parse("1E-1890110662")), 2), "0.00");
  // The sign survives rounding to zero.
  EXPECT_EQ(vx::py_format_fixed(Value(Decimal::parse("-7E-2000000000")), 2), "-0.00");
  // A zero coefficient stays zero whatever its exponent, so it is printed and not refused as too
  // large.
  EXPECT_EQ(vx::py_format_fixed(Value(Decimal::parse("0E+1890110662")), 2), "0.00");
  EXPECT_EQ(vx::py_format_fixed(Value(Decimal::parse("1E+6")), 2), "1000000.00");
  // One million digits, the point and two decimals make 1000003 characters. This is the largest
  // exponent tested that is still written out; one more throws.
  EXPECT_EQ(vx::py_format_fixed(Value(Decimal::parse("1E+999999")), 2).size(), 1000003u);
  EXPECT_THROW((void)vx::py_format_fixed(Value(Decimal::parse("1E+1000000")), 2), vx::OverflowError);
  EXPECT_THROW((void)vx::py_format_fixed(Value(Decimal::parse("12E+1890110662")), 2), vx::OverflowError);
}

// Ordering goes field by field: amount 1 against 2 decides before "USD" against "AAA" is looked
// at, and currency decides only when the amounts tie. An absent currency against a present one
// cannot be ordered and throws, while two absent ones count as equal.
TEST(PyText, PricesCompareAsTheirFields) {
  // Int 1 and float 1.0 are equal as amounts, so the prices are too.
  EXPECT_TRUE(price(Value(1), "USD", "1") == price(Value(1.0), "USD", "1"));
  EXPECT_FALSE(price(Value(1), "USD", "1") == price(Value(1), "EUR", "1"));
  EXPECT_TRUE(price(Value(1), "USD", "1") < price(Value(2), "AAA", "2"));
  EXPECT_TRUE(price(Value(1), "EUR", "1") < price(Value(1), "USD", "1"));
  EXPECT_FALSE(price(Value(1), std::nullopt) < price(Value(1), std::nullopt));
  EXPECT_THROW((void)(price(Value(1), std::nullopt) < price(Value(1), "USD")), vx::TypeError);
  EXPECT_THROW((void)price(Value(1), "USD").hash(), vx::TypeError);
}

// The reported type name differs from the class name, which shows that the texts come from these
// overrides.
class Handle : public vx::ObjectBase {
 public:
  [[nodiscard]] std::string type_name() const override { return "Connection"; }
  [[nodiscard]] std::string repr() const override { return "<Connection db>"; }
  [[nodiscard]] std::string str() const override { return "db"; }
};

TEST(PyText, ObjectsUseTheirOwnTextsAndIdentity) {
  auto a = std::make_shared<Handle>();
  auto b = std::make_shared<Handle>();
  const Value va(std::static_pointer_cast<vx::ObjectBase>(a));
  const Value vb(std::static_pointer_cast<vx::ObjectBase>(b));
  EXPECT_EQ(vx::py_str(va), "db");
  // A container prints its items by repr, so the str form "db" must not appear here.
  EXPECT_EQ(vx::py_repr(Value::list({va})), "[<Connection db>]");
  EXPECT_EQ(va.type_name(), "Connection");
  // Equality and hash follow the object's identity: a second Value around the same pointer
  // matches, but b does not, although its texts are the same.
  EXPECT_TRUE(va == Value(std::static_pointer_cast<vx::ObjectBase>(a)));
  EXPECT_FALSE(va == vb);
  EXPECT_EQ(va.hash(), Value(std::static_pointer_cast<vx::ObjectBase>(a)).hash());
  EXPECT_TRUE(va.truthy());
}

TEST(PyText, IsoFormatUsesT) {
  vx::DateTime dt;
  dt.date = {2024, 1, 2};
  dt.hour = 3;
  dt.microsecond = 5;
  // The offset is held in microseconds; minus 3600 seconds prints as -01:00. The 5 microseconds
  // are padded to six digits.
  dt.offset = vx::UtcOffset{-3600LL * 1000000};
  EXPECT_EQ(vx::py_isoformat(dt), "2024-01-02T03:00:00.000005-01:00");
  EXPECT_EQ(vx::py_str(dt), "2024-01-02 03:00:00.000005-01:00");
}

// In normal form only the days may be negative; seconds stay in 0 to 86399 and microseconds in 0
// to 999999. So -1 microsecond is day -1 plus 86399 s and 999999 µs, and 90061000001 is one day,
// 3661 s and 1 µs.
TEST(Temporal, DurationsNormaliseLikeTimedelta) {
  struct Case {
    std::int64_t micros;
    vx::Duration expected;
  } cases[] = {
      {0, {0, 0, 0}},
      {-1, {-1, 86399, 999999}},
      {86400LL * 1000000, {1, 0, 0}},
      {-86399LL * 1000000, {-1, 1, 0}},
      {90061000001LL, {1, 3661, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx::Duration::from_microseconds(c.micros), c.expected) << c.micros;
    EXPECT_EQ(c.expected.total_microseconds(), c.micros);
  }
  // Negative day counts are included because division that rounds toward zero would go wrong
  // there.
  for (std::int64_t days : {-800000LL, -1LL, 0LL, 19723LL, 2932896LL}) {
    EXPECT_EQ(vx::days_from_civil(vx::civil_from_days(days)), days);
  }
  // That date was a Monday, so weekdays count from Monday as 0.
  EXPECT_EQ(vx::weekday(vx::Date{2024, 1, 1}), 0);
}

// A finite value is its digits times ten to the exponent: -1.50 is 150 with exponent -2, so
// trailing zeros survive. For a NaN the digits are its payload, empty if none was given, and an
// infinity reports "0".
TEST(DecimalFields, PartsRoundTripAndSpecialsBehave) {
  struct Case {
    const char* text;
    bool negative;
    const char* digits;
    std::int32_t exponent;
    Decimal::Special special;
  } cases[] = {
      {"-1.50", true, "150", -2, Decimal::Special::Finite},
      {"1E+2", false, "1", 2, Decimal::Special::Finite},
      {"12345678901234567890123.45", false, "1234567890123456789012345", -2, Decimal::Special::Finite},
      {"NaN12", false, "12", 0, Decimal::Special::NaN},
      {"-sNaN", true, "", 0, Decimal::Special::SNaN},
      {"-Infinity", true, "0", 0, Decimal::Special::Infinity},
  };
  for (const auto& c : cases) {
    const Decimal d = Decimal::parse(c.text);
    EXPECT_EQ(d.is_negative(), c.negative) << c.text;
    EXPECT_EQ(d.coefficient_digits(), c.digits) << c.text;
    EXPECT_EQ(d.special(), c.special) << c.text;
    // The exponent is compared for finite values only.
    if (d.is_finite()) {
      EXPECT_EQ(d.exponent(), c.exponent) << c.text;
    }
    EXPECT_EQ(Decimal::from_parts(c.negative, c.digits, c.exponent, c.special).to_string(), d.to_string());
  }
  EXPECT_THROW((void)Decimal::parse("sNaN").hash(), vx::TypeError);
  // Ordering against a NaN throws, both here and through Value, whereas equality below simply
  // gives false, even for two NaNs.
  EXPECT_THROW((void)Decimal::parse("NaN").compare(Decimal::from_int(1)), vx::ValueError);
  EXPECT_THROW((void)(Value(Decimal::parse("NaN")) < Value(1)), vx::ValueError);
  EXPECT_FALSE(Value(Decimal::parse("NaN")) == Value(Decimal::parse("NaN")));
  // Conversion cuts toward zero, so -12.9 gives -12 and not -13.
  EXPECT_EQ(Decimal::parse("-12.9").to_int64(), -12);
  // The largest int64 is about 9.22E+18, so 1E+19 does not fit and the conversion throws instead
  // of wrapping.
  EXPECT_FALSE(Decimal::parse("1E+19").fits_int64());
  EXPECT_THROW((void)Decimal::parse("1E+19").to_int64(), vx::OverflowError);
  Decimal out;
  // try_parse reports bad text by returning false, where no exception is expected.
  EXPECT_FALSE(Decimal::try_parse("1.2.3", out));
  // Blanks around the number are accepted and dropped.
  EXPECT_TRUE(Decimal::try_parse(" 7 ", out));
  EXPECT_EQ(out.to_string(), "7");
}

}  // namespace
