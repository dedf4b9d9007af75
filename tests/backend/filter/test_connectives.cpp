/*
 * Applies each connective to pairs of values and compares the answer, or the error written as
 * '!Kind: message', with the result Python's own operators would give. Numbers of different types
 * compare by value, text does not equal a number, and ordering values of unlike kinds is an error.
 * The remaining tests fix how connectives are listed and named: their order, their labels, and
 * that a label is refused where a connective is passed as text.
 */
#include <gtest/gtest.h>

#include "backend/core/decimal.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/connectives.hpp"
#include "filter_test_support.hpp"

namespace vx::filter {
namespace {

using testing::outcome_of;

// The kind is a parameter because it changes results: a list does not equal a tuple with the same
// items, and In accepts a list but not a tuple.
Value list(std::vector<Value> items, SeqKind kind = SeqKind::List) { return Value::list(std::move(items), kind); }

TEST(Connectives, ApplyFollowsPythonComparison) {
  const std::string in_msg = "!AssertionError: The 'In' connective must compare a value to a list.";
  const std::string contains_msg = "!AssertionError: The 'Contains' connective must compare a string to another string.";
  const std::string not_contains_msg =
      "!AssertionError: The 'Does Not Contain' connective must compare a string to another string.";
  struct Case {
    Connective c;
    Value a, b;
    std::string expected;
  };
  // Null tests ignore the second operand and count None alone as null, not an empty text, 0 or an
  // empty list. Decimal 0.1 differs from the float 0.1 because the float holds a nearby binary
  // fraction. Text is ordered by code point, so 'B' (66) comes before 'a' (97). The tuple row
  // holds the value 2 and still fails, since In checks the operand's kind before it looks for the
  // value.
  const Case cases[] = {
      {Connective::IsNull, Value(), Value(5), "true"},
      {Connective::IsNull, Value(""), Value(), "false"},
      {Connective::IsNull, Value(0), Value(), "false"},
      {Connective::IsNull, list({}), Value(), "false"},
      {Connective::IsNotNull, Value(""), Value(), "true"},
      {Connective::IsEqualTo, Value(1), Value(1.0), "true"},
      {Connective::IsEqualTo, Value(1), Value("1"), "false"},
      {Connective::IsEqualTo, Value(), Value(), "true"},
      {Connective::IsEqualTo, Value(), Value(""), "false"},
      {Connective::IsEqualTo, Value(true), Value(1), "true"},
      {Connective::IsEqualTo, Value(Decimal::parse("2.00")), Value(2), "true"},
      {Connective::IsEqualTo, Value(Decimal::parse("0.1")), Value(0.1), "false"},
      {Connective::IsEqualTo, list({Value(1)}), list({Value(1)}, SeqKind::Tuple), "false"},
      {Connective::IsNotEqualTo, Value(1), Value(1.0), "false"},
      {Connective::IsNotEqualTo, Value(1), Value("1"), "true"},
      {Connective::IsNotEqualTo, Value(), Value(""), "true"},
      {Connective::GreaterThan, Value("b"), Value("a"), "true"},
      {Connective::GreaterThan, Value("B"), Value("a"), "false"},
      {Connective::GreaterThan, Value(5), Value("3"),
       "!TypeError: '>' not supported between instances of 'int' and 'str'"},
      {Connective::GreaterThan, Value(), Value(1),
       "!TypeError: '>' not supported between instances of 'NoneType' and 'int'"},
      {Connective::GreaterThanOrEqualTo, Value(2), Value(2.0), "true"},
      {Connective::GreaterThanOrEqualTo, Value(), Value(),
       "!TypeError: '>=' not supported between instances of 'NoneType' and 'NoneType'"},
      {Connective::LessThan, Value("ab"), Value("abc"), "true"},
      {Connective::LessThanOrEqualTo, Value(3), Value(Decimal::parse("2.5")), "false"},
      {Connective::In, Value(2), list({Value(1), Value(2), Value(3)}), "true"},
      {Connective::In, Value(2), list({Value(1), Value(2), Value(3)}, SeqKind::Tuple), in_msg},
      {Connective::In, Value("a"), list({}), "false"},
      {Connective::Contains, Value("Hello World"), Value("World"), "true"},
      {Connective::Contains, Value("Hello World"), Value("world"), "false"},
      {Connective::Contains, Value("abc"), Value(""), "true"},
      {Connective::Contains, Value(""), Value(""), "true"},
      {Connective::Contains, Value(5), Value("5"), contains_msg},
      {Connective::Contains, Value("5"), Value(5), contains_msg},
      {Connective::DoesNotContain, Value("abc"), Value("d"), "true"},
      {Connective::DoesNotContain, Value(), Value("d"), not_contains_msg},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = apply_connective(c.c, c.a, c.b) ? "true" : "false";
    } catch (const vx::Error& e) {
      // The leading '!' keeps an error apart from the answers 'true' and 'false', so one string
      // column can hold both outcomes.
      got = std::string("!") + e.kind() + ": " + e.what();
    }
    EXPECT_EQ(got, c.expected) << Connectives::label(c.c) << " " << py_repr(c.a) << " " << py_repr(c.b);
  }
}

TEST(Connectives, LabelIsNotAMember) {
  // The two values are equal, so the comparison would succeed if the label were accepted. The name
  // is rejected before the values count.
  EXPECT_EQ(outcome_of([] { (void)apply_connective("Is Equal To", Value(1), Value(1)); }),
            "!ValueError: Unrecognised connective 'Is Equal To'. Valid connectives: Is Null, Is Not Null, Is Equal "
            "To, Is Not Equal To, Greater Than, Greater Than or Equal To, Less Than, Less Than or Equal To, In, "
            "Contains, Does Not Contain.");
}

TEST(Connectives, LabelledEnumerations) {
  const auto options = Connectives::options();
  // An ASSERT, because options[5] below would read past the end of a shorter list.
  ASSERT_EQ(options.size(), 11U);
  EXPECT_EQ(options[5].first, "Greater Than or Equal To");
  EXPECT_EQ(options[5].second, Connective::GreaterThanOrEqualTo);
  EXPECT_EQ(LogicalConnectives::literal_values(), (std::vector<std::string>{"AND", "OR", "NOT"}));
  // Order is part of the contract: the last member here is also the last one named in the error
  // message of LabelIsNotAMember.
  EXPECT_EQ(Connectives::values().back(), Connective::DoesNotContain);
}

}  // namespace
}  // namespace vx::filter
