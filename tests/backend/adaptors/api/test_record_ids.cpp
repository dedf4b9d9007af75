// The identifiers a read has handed out: equal identifiers are one as
// Python's == holds them (python3: 7 == 7.0 == Decimal('7.00') and True == 1,
// while '7' != 7), whole numbers kept as runs however they arrive.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/record_ids.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/pytext.hpp"

namespace vx::adaptors::api {
namespace {

// Takes text rather than a double so a case can spell one number in several ways: 7, 7.00 and
// 0.7E+1 must all find the same held identifier.
Value dec(const char* text) { return Value(Decimal::parse(text)); }

// Each case starts with a fresh set holding one identifier, probes it with equal and unequal
// values, then inserts the equal ones as well to see that they add nothing new.
TEST(RecordIdSet, HoldsIdentifiersUnderPythonsEquality) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Value held;
    std::vector<Value> equal;    // python3: held == v
    std::vector<Value> unequal;  // python3: held != v
  };
  // The ends of the 64-bit range catch a comparison made through double. The largest whole number,
  // 2**63 - 1, would round up to 9223372036854775808.0 and seem equal to it, so that pair is
  // listed as unequal. The smallest, -2**63, has an exact double and is listed as equal.
  const std::vector<Case> cases = {
      {Value(7), {Value(7.0), dec("7"), dec("7.00"), dec("0.7E+1")}, {Value("7"), Value(7.5), Value(8), Value(6), dec("7.01")}},
      {Value(7.0), {Value(7), dec("7")}, {Value("7.0"), Value("7")}},
      {dec("7.000"), {Value(7), Value(7.0)}, {Value("7.000")}},
      {Value("7"), {Value("7")}, {Value(7), Value(7.0), Value("7.0"), Value(" 7")}},
      {Value(true), {Value(1), Value(1.0), dec("1")}, {Value(0), Value("True"), Value(2)}},
      {Value(0), {Value(false), Value(-0.0), dec("-0")}, {Value(""), Value()}},
      {Value(7.5), {Value(7.5), dec("7.5")}, {Value(7), Value(8)}},
      {Value(kMax), {Value(kMax)}, {Value(kMax - 1), Value(kMin), Value(9223372036854775808.0)}},
      {Value(kMin), {Value(kMin), Value(-9223372036854775808.0)}, {Value(kMax), Value(kMin + 1)}},
      // 2**63, one past the 64-bit whole numbers: python3's 2**63 == float(2**63).
      {Value::from_uint64(9223372036854775808ULL), {Value(9223372036854775808.0), dec("9223372036854775808")},
       {Value(kMax), Value(kMin)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("held " + py_repr(c.held));
    RecordIdSet ids;
    EXPECT_TRUE(ids.empty());
    ids.insert(c.held);
    EXPECT_FALSE(ids.empty());
    EXPECT_TRUE(ids.contains(c.held));
    for (const Value& v : c.equal) EXPECT_TRUE(ids.contains(v)) << py_repr(v);
    for (const Value& v : c.unequal) EXPECT_FALSE(ids.contains(v)) << py_repr(v);
    // An equal identifier given again is the same one.
    for (const Value& v : c.equal) ids.insert(v);
    // At most one, not exactly one: a text such as "7" makes no run at all, while 7, 7.0 and 7.00
    // have to share a single run.
    EXPECT_LE(ids.run_count(), 1U);
  }
}

TEST(RecordIdSet, TextsAndWholeNumbersOfTheSameDigitsAreKeptApart) {
  RecordIdSet ids;
  for (int i = 1; i <= 100; ++i) ids.insert(Value(std::to_string(i)));
  for (int i = 1; i <= 100; ++i) {
    EXPECT_TRUE(ids.contains(Value(std::to_string(i))));
    EXPECT_FALSE(ids.contains(Value(i))) << i;
  }
  // A hundred texts of consecutive digits leave no run behind, so texts are held apart from the
  // whole numbers. Adding the numbers 1 to 100 afterwards makes the first run.
  EXPECT_EQ(ids.run_count(), 0U);
  for (int i = 1; i <= 100; ++i) ids.insert(Value(i));
  EXPECT_EQ(ids.run_count(), 1U);
  EXPECT_FALSE(ids.contains(Value(101)));
  EXPECT_FALSE(ids.contains(Value("101")));
}

// Numbers coming in order make one run; out of order, runs join as the gaps
// between them fill, whichever side a number arrives from.
TEST(RecordIdSet, WholeNumbersJoinIntoRunsInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::size_t runs;
  };
  // Large enough that a set failing to merge neighbours would end with a run count far from 1. The
  // values are 1 to 100000, since the index starts at zero.
  std::vector<std::int64_t> in_order(100'000);
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = static_cast<std::int64_t>(i) + 1;
  std::vector<std::int64_t> shuffled = in_order;
  // The fixed seed gives the generator the same sequence on each run, so a failure can be
  // repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(87));
  std::vector<std::int64_t> descending(in_order.rbegin(), in_order.rend());
  // The expected count is the number of unbroken stretches: 1, 2, 3, 10, 11, 5 leaves 1-3, 5 and
  // 10-11, so three. With both ends of the 64-bit range held the answer is two, because the
  // largest number plus one must not wrap round to the smallest and join them.
  const std::vector<Case> cases = {
      {"in order", in_order, 1},
      {"descending", descending, 1},
      {"shuffled", shuffled, 1},
      {"a gap filled from below", {1, 3, 2}, 1},
      {"a gap filled from above", {5, 3, 4}, 1},
      {"two runs and a gap", {1, 2, 3, 10, 11, 5}, 3},
      {"repeats", {4, 4, 5, 4, 5}, 1},
      {"negative through zero", {-2, 1, -1, 0, 2}, 1},
      {"the ends of 64 bits", {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max() - 1, std::numeric_limits<std::int64_t>::min() + 1},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordIdSet ids;
    for (const std::int64_t id : c.ids) ids.insert(Value(id));
    EXPECT_EQ(ids.run_count(), c.runs);
    // An ordered copy without repeats tells which neighbours of a held number are really absent.
    const std::set<std::int64_t> held(c.ids.begin(), c.ids.end());
    for (const std::int64_t id : held) {
      EXPECT_TRUE(ids.contains(Value(id))) << id;
      // The limit is tested first because adding one to the largest value would overflow, which is
      // undefined for signed numbers. The check below guards the smallest value in the same way.
      if (id != std::numeric_limits<std::int64_t>::max() && !held.contains(id + 1)) {
        EXPECT_FALSE(ids.contains(Value(id + 1))) << id + 1;
      }
      if (id != std::numeric_limits<std::int64_t>::min() && !held.contains(id - 1)) {
        EXPECT_FALSE(ids.contains(Value(id - 1))) << id - 1;
      }
    }
  }
}

// Random numbers with gaps, against std::set: the same members, and as many
// runs as the set has stretches of consecutive numbers.
TEST(RecordIdSet, AgreesWithASetOfTheSameNumbers) {
  std::mt19937_64 random(20261228);
  // Only 1001 values are possible and 2000 are drawn, so repeats are certain, and gaps close
  // gradually as the test goes on.
  std::uniform_int_distribution<std::int64_t> pick(-500, 500);
  RecordIdSet ids;
  std::set<std::int64_t> oracle;
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t id = pick(random);
    // Every third number arrives as a double, so both forms have to land in the same runs. Whole
    // numbers this small are exact as doubles.
    ids.insert(i % 3 == 0 ? Value(static_cast<double>(id)) : Value(id));
    oracle.insert(id);
    // The comparison runs after 100, 200 and so on up to 2000 inserts, which also covers the
    // sparse early states.
    if (i % 100 != 99) continue;
    std::size_t stretches = 0;
    for (auto it = oracle.begin(); it != oracle.end(); ++it) {
      // A stretch starts at a number whose predecessor is not held: 1, 2, 5 counts 1 and 5, giving
      // two. The first element is tested separately because nothing may be read before begin().
      if (it == oracle.begin() || *std::prev(it) != *it - 1) ++stretches;
    }
    ASSERT_EQ(ids.run_count(), stretches) << "after " << i + 1 << " inserts";
    // The probe goes two past the drawn range on both sides, to notice a run that reaches too far.
    for (std::int64_t n = -502; n <= 502; ++n) ASSERT_EQ(ids.contains(Value(n)), oracle.contains(n)) << n;
  }
}

}  // namespace
}  // namespace vx::adaptors::api
