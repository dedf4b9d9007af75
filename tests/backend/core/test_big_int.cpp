// Big integers against Python's int (tests/fixtures/pyvalues/bigint.jsonl).
#include <gtest/gtest.h>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "pyvalues_table.hpp"

namespace {

using vx::BigInt;
using vx::Value;

// Each row starts with its operation. "parse" rows hold a text and the expected text or error;
// "int" rows hold a number, its float repr, hash and bit length; the others hold a, b, sum,
// difference, product, quotient and remainder. Big numbers travel as strings, so the JSON reader's
// number handling plays no part.
TEST(BigInt, MatchesPythonIntArithmetic) {
  for (const auto& row : vx::testing::read_table("bigint.jsonl")) {
    const auto& r = row.as_list().items;
    const std::string op = r[0].as_string();
    const std::string context = vx::json::dump(row).substr(0, 160);
    if (op == "parse") {
      vx::testing::expect_text_or_error(r[2], [&] { return BigInt::parse(r[1].as_string()).to_string(); }, context);
      continue;
    }
    const BigInt a = BigInt::parse(r[1].as_string());
    // Operands are written in canonical form, so printing one must give back the same text.
    EXPECT_EQ(a.to_string(), r[1].as_string()) << context;
    if (op == "int") {
      EXPECT_EQ(vx::py_float_repr(a.to_double()), r[2].as_string()) << context;
      EXPECT_EQ(a.py_hash(), r[3].as_int()) << context;
      EXPECT_EQ(static_cast<std::int64_t>(a.bit_length()), r[4].as_int()) << context;
      EXPECT_EQ(static_cast<std::int64_t>(Value::from_big(a).hash()), r[3].as_int()) << context;
      continue;
    }
    const BigInt b = BigInt::parse(r[2].as_string());
    EXPECT_EQ((a + b).to_string(), r[3].as_string()) << context;
    EXPECT_EQ((a - b).to_string(), r[4].as_string()) << context;
    EXPECT_EQ((a * b).to_string(), r[5].as_string()) << context;
    // A None quotient marks a row whose division must fail.
    if (r[6].is_none()) {
      EXPECT_THROW((void)BigInt::divmod(a, b), vx::ZeroDivisionError) << context;
    } else {
      // Python rounds the quotient down and gives the remainder the divisor's sign: -7 by 2 is -4
      // and 1, not the -3 and -1 of C++.
      auto [q, m] = BigInt::divmod(a, b);
      EXPECT_EQ(q.to_string(), r[6].as_string()) << context;
      EXPECT_EQ(m.to_string(), r[7].as_string()) << context;
    }
  }
}

TEST(BigInt, ConversionsAtTheInt64Edges) {
  struct Case {
    const char* text;
    bool fits;
  } cases[] = {{"9223372036854775807", true},
               {"-9223372036854775808", true},
               {"9223372036854775808", false},
               {"-9223372036854775809", false},
               {"0", true}};
  for (const auto& c : cases) {
    const BigInt b = BigInt::parse(c.text);
    EXPECT_EQ(b.fits_int64(), c.fits) << c.text;
    if (c.fits) {
      EXPECT_EQ(std::to_string(b.to_int64()), c.text);
    } else {
      EXPECT_THROW((void)b.to_int64(), vx::OverflowError) << c.text;
    }
  }
  // Conversion drops the fraction. 1e20 is exact as a double and too large for int64, so it has to
  // go through the big representation.
  EXPECT_EQ(BigInt::from_double(-1e20).to_string(), "-100000000000000000000");
  EXPECT_EQ(BigInt::from_double(2.9).to_string(), "2");
  EXPECT_THROW((void)BigInt::from_double(HUGE_VAL), vx::OverflowError);
  EXPECT_THROW((void)BigInt::from_double(NAN), vx::ValueError);
  EXPECT_EQ(BigInt::pow10(30).to_string(), "1" + std::string(30, '0'));
  // 10^400 is beyond the largest double, about 1.8e308; to_double() answers with infinity where
  // Python's float() would raise.
  EXPECT_TRUE(std::isinf(BigInt::pow10(400).to_double()));
}

}  // namespace
