/*
 * Checks how the Boolean, Integer, Numeric and String data types turn cell values into typed
 * values and back into text. The decode tables run through check_decode, which uses outcome to
 * capture either the result or the thrown error as one string, so success and failure can share a
 * column. Expected results are written as Python reprs, and errors as the exception kind and
 * message after an exclamation mark. Floats read as decimals have their own test, fed from a
 * fixture table. The last test covers validation, encoding and the JSON form across the four
 * types.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "backend/core/decimal.hpp"
#include "backend/core/json.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pyvalues_table.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/data_type_testing.hpp"

namespace {

using vx::Decimal;
using vx::Value;
using vx::DataType;
using vx::DataTypes;
using vx::testing::outcome;

Value dec(const char* s) { return Decimal::parse(s); }
// Wraps an amount in the shared, immutable form in which a Value holds a price. The amount may be
// Value(), and such a price without an amount is expected to decode to None.
Value price(Value amount) { return std::make_shared<const vx::NormalisedPrice>(std::move(amount)); }

// The literal in a row picks the kind of Value: "0" is text, 1 an integer, 1.0 a float, false a
// boolean and Value() is None. Quoting or unquoting an input therefore tests a different path.
struct DecodeCase {
  Value input;
  const char* expected;  // repr of the result, or "!Kind: message"
};

// The decode call sits in a lambda so that outcome can run it and turn an exception into text
// instead of letting it end the test. A mismatch does not stop the loop, so the streamed type name
// and input are what identify the failing row.
void check_decode(const DataType& type, const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { return type.str_decode(c.input); }), c.expected)
        << type.name() << " <- " << vx::py_repr(c.input);
}

TEST(BooleanType, Decode) {
  check_decode(DataTypes::Boolean(), {
                                         {" Yes ", "True"},
                                         {"TRUE", "True"},
                                         {"0", "False"},
                                         {"no", "False"},
                                         {1, "True"},
                                         {dec("1"), "True"},
                                         {false, "False"},
                                         {"", "None"},
                                         {Value(), "None"},
                                         {2, "!ValueError: Could not parse boolean value from string '2'."},
                                         {"   ", "!ValueError: Could not parse boolean value from string ''."},
                                         {"y", "!ValueError: Could not parse boolean value from string 'y'."},
                                         {" Maybe ", "!ValueError: Could not parse boolean value from string 'maybe'."},
                                         {1.0, "!ValueError: Could not parse boolean value from string '1.0'."},
                                         {dec("1.0"), "!ValueError: Could not parse boolean value from string '1.0'."},
                                         {"on", "!ValueError: Could not parse boolean value from string 'on'."},
                                     });
  // What the encoder writes reads back as the same boolean.
  for (bool b : {true, false})
    EXPECT_TRUE(DataTypes::Boolean().str_decode(*DataTypes::Boolean().str_encode(b)) == Value(b));
}

// Text must be a whole number as int() reads it, so "1.5" fails, while a decimal or float is cut
// towards zero: 1.9 gives 1 and -1.9 gives -1. A price is read through its amount, and true stays
// the boolean True rather than becoming 1. Errors quote the text untrimmed, as the ' ' row shows.
TEST(IntegerType, Decode) {
  check_decode(DataTypes::Integer(),
               {
                   {"42", "42"},
                   {" -7 ", "-7"},
                   {"1_000", "1000"},
                   {"007", "7"},
                   {"+5", "5"},
                   {"\xef\xbc\x91\xef\xbc\x92", "12"},  // full-width digits, as int() reads them
                   {"\xc2\xa0" "7" "\xc2\xa0", "7"},        // no-break spaces around
                   {"123456789012345678901234567890", "123456789012345678901234567890"},
                   // Around the edges of the plain-cell road: 18 digits fit it, 19 go the long way.
                   {"999999999999999999", "999999999999999999"},
                   {"-999999999999999999", "-999999999999999999"},
                   {"9223372036854775807", "9223372036854775807"},
                   {"-9223372036854775808", "-9223372036854775808"},
                   {"9223372036854775808", "9223372036854775808"},
                   {"0000000000000000000000042", "42"},
                   {"-0", "0"},
                   {"-", "!ValueError: invalid literal for int() with base 10: '-'"},
                   {"+", "!ValueError: invalid literal for int() with base 10: '+'"},
                   {"+-1", "!ValueError: invalid literal for int() with base 10: '+-1'"},
                   {"12a", "!ValueError: invalid literal for int() with base 10: '12a'"},
                   {"12 ", "12"},
                   // Eight digits are read as one block: bytes just outside '0'..'9' inside it.
                   {"12345678", "12345678"},
                   {"-1234567890123456", "-1234567890123456"},
                   {"1234567:9", "!ValueError: invalid literal for int() with base 10: '1234567:9'"},
                   {"1234/6789", "!ValueError: invalid literal for int() with base 10: '1234/6789'"},
                   {"123456789012345\x7f", "!ValueError: invalid literal for int() with base 10: '123456789012345\\x7f'"},
                   {"1.5", "!ValueError: invalid literal for int() with base 10: '1.5'"},
                   {"1e3", "!ValueError: invalid literal for int() with base 10: '1e3'"},
                   {"0x10", "!ValueError: invalid literal for int() with base 10: '0x10'"},
                   {"1__0", "!ValueError: invalid literal for int() with base 10: '1__0'"},
                   {" ", "!ValueError: invalid literal for int() with base 10: ' '"},
                   {dec("1.9"), "1"},
                   {-1.9, "-1"},
                   {price(dec("12.99")), "12"},
                   {price(Value()), "None"},
                   {true, "True"},
                   {"", "None"},
                   {std::nan(""), "!ValueError: cannot convert float NaN to integer"},
                   {HUGE_VAL, "!OverflowError: cannot convert float infinity to integer"},
                   {dec("NaN"), "!ValueError: cannot convert NaN to integer"},
                   {Value::list({1}),
                    "!TypeError: int() argument must be a string, a bytes-like object or a real number, not 'list'"},
               });
}

// The written scale survives: "1.50" keeps its trailing zero and "1e3" stays 1E+3. A comma is not
// accepted as a decimal point. Booleans count as numbers here, so true becomes 1.
TEST(NumericType, Decode) {
  check_decode(DataTypes::Numeric(),
               {
                   {"1.50", "Decimal('1.50')"},
                   {" 2.5 ", "Decimal('2.5')"},
                   {"1e3", "Decimal('1E+3')"},
                   {"NaN", "Decimal('NaN')"},
                   {"abc", "!ValueError: Could not parse numeric value from string 'abc'."},
                   {"1,5", "!ValueError: Could not parse numeric value from string '1,5'."},
                   {" ", "!ValueError: Could not parse numeric value from string ' '."},
                   {5, "Decimal('5')"},
                   {true, "Decimal('1')"},
                   {0.1, "Decimal('0.1')"},
                   {1e-07, "Decimal('1E-7')"},
                   {price(dec("10.00")), "Decimal('10.00')"},
                   {price(Value()), "None"},
                   {"", "None"},
                   {Value::map(), "!TypeError: conversion from dict to Decimal is not supported"},
               });
  Value d = dec("5");
  EXPECT_TRUE(DataTypes::Numeric().str_decode(d) == d);
}

// A float (a JSON number, a REAL cell, a formula result) becomes the
// decimal its shortest text shows, as python3's Decimal(repr(f)) says, not
// its binary expansion; NaN and the infinities stay special.
TEST(NumericType, DecodesFloatAsItsShortestText) {
  // In each row, item 1 describes the input, which build turns into a Value, and item 2 is the
  // expected decimal text.
  for (const auto& row : vx::testing::read_table("float_decimals.jsonl")) {
    const auto& r = row.as_list().items;
    const Value decoded = DataTypes::Numeric().str_decode(vx::testing::build(r[1]));
    // This has to be an ASSERT: as_decimal on the next line relies on the value being a decimal.
    ASSERT_TRUE(decoded.is_decimal()) << vx::json::dump(r[1]);
    EXPECT_EQ(decoded.as_decimal().to_string(), r[2].as_string()) << vx::json::dump(r[1]);
  }
}

// None becomes the empty string here, where the other three types keep None, and "" stays "".
// Other values take their Python str form, so the decimal 1.50 keeps its zero and true becomes
// 'True'.
TEST(StringType, Decode) {
  check_decode(DataTypes::String(), {
                                        {Value(), "''"},
                                        {5, "'5'"},
                                        {true, "'True'"},
                                        {dec("1.50"), "'1.50'"},
                                        {"", "''"},
                                        {"x", "'x'"},
                                    });
}

TEST(ScalarTypes, ValidateEncodeAndJson) {
  // Validation looks at the kind of value and converts nothing: Numeric refuses the integer 5
  // although it would decode it. A boolean passes as an integer, as in Python, but the integer 1
  // does not pass as a boolean.
  EXPECT_FALSE(DataTypes::Numeric().validate(5));
  EXPECT_TRUE(DataTypes::Numeric().validate(dec("5")));
  EXPECT_TRUE(DataTypes::Integer().validate(true));
  EXPECT_FALSE(DataTypes::Integer().validate(1.0));
  EXPECT_FALSE(DataTypes::Boolean().validate(1));
  EXPECT_TRUE(DataTypes::String().validate(""));
  EXPECT_FALSE(DataTypes::String().validate(Value()));
  // One expected text per value serves all four types, because the encoded text depends on the
  // value and not on the type asked: even Boolean writes -3 as "-3". None is written as empty
  // text.
  struct Case {
    Value v;
    const char* text;
  } cases[] = {{Value(), ""}, {-3, "-3"},           {dec("1E+3"), "1E+3"}, {dec("1.50"), "1.50"},
               {true, "True"}, {2.0, "2.0"},         {"x", "x"},             {Value::list({1, "a"}), "[1, 'a']"}};
  // The casts give the braced list a single element type, without which the loop could not deduce
  // it.
  for (const DataType* t : {static_cast<const DataType*>(&DataTypes::Boolean()), static_cast<const DataType*>(&DataTypes::Integer()),
                            static_cast<const DataType*>(&DataTypes::Numeric()), static_cast<const DataType*>(&DataTypes::String())}) {
    for (const auto& c : cases) EXPECT_EQ(t->str_encode(c.v), c.text) << t->name();
    // The JSON form keeps a decimal as a decimal for these types, so its scale is not lost through
    // a float.
    Value d = dec("1.50");
    EXPECT_TRUE(t->to_json(d).is_decimal());
  }
}

}  // namespace
