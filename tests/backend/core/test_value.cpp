/*
 * Checks that Value compares, orders, hashes and copies as Python's objects do, and that ValueMap
 * builds its keys on those rules. Small helpers make decimals, big integers and datetimes for the
 * case tables. Equality and hash are checked on the same pairs because a map can treat 1, 1.0 and
 * True as one key only while the two agree. The later tests cover shared and cyclic lists, the
 * checked UTF-8 mark, and maps that have grown and lost entries.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace {

using vx::Value;

Value dec(const char* s) { return Value(vx::Decimal::parse(s)); }
Value big(const char* s) { return Value::from_big(vx::BigInt::parse(s)); }
// The date is fixed, so only hour and offset vary. The offset is kept in microseconds: 3600
// seconds become 3600000000.
Value aware(int h, std::int64_t offset_seconds) {
  vx::DateTime dt;
  dt.date = {2024, 1, 2};
  dt.hour = static_cast<std::uint8_t>(h);
  dt.offset = vx::UtcOffset{offset_seconds * 1000000};
  return Value(dt);
}
// The offset is left unset, which is what makes the value naive; an offset of zero would make it
// aware.
Value naive(int h) {
  vx::DateTime dt;
  dt.date = {2024, 1, 2};
  dt.hour = static_cast<std::uint8_t>(h);
  return Value(dt);
}

struct EqCase {
  const char* name;
  Value a, b;
  bool equal;
};

TEST(Value, EqualityFollowsPython) {
  // Two pairs need care. 9007199254740993 is 2^53 + 1, which rounds to 9007199254740992 as a
  // double, so comparing through double would wrongly find them equal. 12:00 at an offset of 3600
  // seconds and 11:00 at offset 0 are the same instant, so they must be equal and share a hash.
  const EqCase cases[] = {
      {"int float", Value(1), Value(1.0), true},
      {"bool int", Value(true), Value(1), true},
      {"decimal int", dec("1.00"), Value(1), true},
      {"decimal float exact", dec("0.5"), Value(0.5), true},
      {"decimal 0.1 vs float 0.1", dec("0.1"), Value(0.1), false},
      {"str vs int", Value("5"), Value(5), false},
      {"big vs float", big("9007199254740993"), Value(9007199254740992.0), false},
      {"big vs big", big("123456789012345678901234567890"), big("123456789012345678901234567890"), true},
      {"nan", Value(NAN), Value(NAN), false},
      {"none", Value(), Value(), true},
      {"aware same instant", aware(12, 3600), aware(11, 0), true},
      {"naive vs aware", naive(12), aware(12, 0), false},
      {"list vs tuple", Value::list({Value(1)}), Value::list({Value(1)}, vx::SeqKind::Tuple), false},
      {"set vs frozenset", Value::list({Value(1), Value(2)}, vx::SeqKind::Set),
       Value::list({Value(2), Value(1)}, vx::SeqKind::FrozenSet), true},
      {"date vs datetime", Value(vx::Date{2024, 1, 2}), naive(0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    // Equal values must have equal hashes, or map lookups would miss them. Lists are left out
    // because hashing one throws, as UnhashableKinds shows.
    if (c.equal && c.a.kind() != vx::ValueKind::List) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.name;
    }
  }
}

TEST(Value, OrderingRaisesForKindsPythonCannotOrder) {
  EXPECT_TRUE(Value(1) < Value(1.5));
  EXPECT_TRUE(Value("a") < Value("b"));
  // NaN can be ordered against numbers without an error; the answer is just false.
  EXPECT_FALSE(Value(NAN) < Value(1));
  // Messages name the left operand's type first, except for date against datetime: datetime is a
  // subclass of date in Python, so its reflected comparison runs first and names itself first.
  struct Bad {
    Value a, b;
    const char* message;
  } cases[] = {
      {Value(1), Value("a"), "'<' not supported between instances of 'int' and 'str'"},
      {Value(), Value(), "'<' not supported between instances of 'NoneType' and 'NoneType'"},
      {naive(1), aware(1, 0), "can't compare offset-naive and offset-aware datetimes"},
      {Value(vx::Date{2024, 1, 1}), naive(1), "can't compare datetime.datetime to datetime.date"},
      {Value::map(), Value::map(), "'<' not supported between instances of 'dict' and 'dict'"},
  };
  for (const auto& c : cases) {
    try {
      (void)(c.a < c.b);
      // Reached only when the comparison did not throw. ADD_FAILURE does not leave the loop, so
      // the other cases still run.
      ADD_FAILURE() << c.message;
    } catch (const vx::TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Value, TruthinessAndTypeNames) {
  EXPECT_FALSE(Value().truthy());
  EXPECT_FALSE(Value(0.0).truthy());
  EXPECT_FALSE(dec("0.00").truthy());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_FALSE(Value::list().truthy());
  EXPECT_FALSE(Value::map().truthy());
  EXPECT_FALSE(Value(vx::Duration{}).truthy());
  // NaN is true because it is not zero, and a Time of midnight is true although all its fields are
  // zero, unlike a zero Duration.
  EXPECT_TRUE(Value(NAN).truthy());
  EXPECT_TRUE(Value(vx::Time{}).truthy());
  EXPECT_EQ(Value().type_name(), "NoneType");
  EXPECT_EQ(big("99999999999999999999").type_name(), "int");
  EXPECT_EQ(Value::list({}, vx::SeqKind::FrozenSet).type_name(), "frozenset");
}

TEST(Value, UnhashableKinds) {
  EXPECT_THROW((void)Value::list().hash(), vx::TypeError);
  EXPECT_THROW((void)Value::map().hash(), vx::TypeError);
  EXPECT_NO_THROW((void)Value::list({Value(1)}, vx::SeqKind::Tuple).hash());
}

TEST(Value, DeepCopyIsIndependent) {
  Value inner = Value::list({Value(1)});
  Value outer = Value::list({inner});
  Value copy = outer.deep_copy();
  // The outer list shares the inner one, so this append shows through outer (2 items) but not
  // through the deep copy (1 item).
  inner.as_list().items.push_back(Value(2));
  EXPECT_EQ(copy.as_list().items[0].as_list().items.size(), 1u);
  EXPECT_EQ(outer.as_list().items[0].as_list().items.size(), 2u);

  // Shared and self-holding containers keep their shape in the copy.
  Value shared = Value::list({Value(1)});
  Value cyclic = Value::list({shared, shared});
  // The list now holds itself at index 2, so a copy that did not remember the lists it had already
  // visited would never end.
  cyclic.as_list().items.push_back(cyclic);
  Value c = cyclic.deep_copy();
  // Both entries must be one list in the copy as well, and a new one, not the original's. The self
  // reference must lead to the copy.
  EXPECT_EQ(c.as_list().items[0].list_ptr(), c.as_list().items[1].list_ptr());
  EXPECT_NE(c.as_list().items[0].list_ptr(), shared.list_ptr());
  EXPECT_EQ(c.as_list().items[2].list_ptr(), c.list_ptr());
  // Taking out the self references breaks both cycles, so that the lists can be freed by reference
  // counting.
  cyclic.as_list().items.pop_back();
  c.as_list().items.pop_back();
}

TEST(Value, BigIntegersCollapseToIntWhenTheyFit) {
  // The lowest 64-bit signed value still fits an int; 9223372036854775808 is 2^63, one above the
  // highest, and stays big.
  EXPECT_TRUE(big("-9223372036854775808").is_int());
  EXPECT_TRUE(big("9223372036854775808").is_big_int());
  EXPECT_TRUE(Value::from_uint64(18446744073709551615ULL).is_big_int());
  EXPECT_EQ(py_repr(Value::from_uint64(18446744073709551615ULL)), "18446744073709551615");
}

// Text marked as checked UTF-8 skips a write's scan for bytes that are no
// UTF-8: the mark goes with copies of that value only, never with text made
// otherwise, and changes nothing of what the text is.
TEST(Value, TheCheckedUtf8MarkGoesOnlyWithCopiesOfTheMarkedText) {
  const Value marked = Value::checked_utf8(std::string_view("caf\xc3\xa9"));
  EXPECT_TRUE(marked.is_checked_utf8());
  Value copied = marked;
  EXPECT_TRUE(copied.is_checked_utf8());
  Value moved = std::move(copied);
  EXPECT_TRUE(moved.is_checked_utf8());
  Value list = Value::list({marked});
  EXPECT_TRUE(list.as_list().items[0].is_checked_utf8());

  const Value plain(std::string("caf\xc3\xa9"));
  EXPECT_FALSE(plain.is_checked_utf8());
  // These bytes encode a surrogate, which strict UTF-8 refuses, so the text must not carry the
  // mark.
  EXPECT_FALSE(Value(std::string_view("\xed\xa0\x80")).is_checked_utf8());
  EXPECT_FALSE(Value("x").is_checked_utf8());
  EXPECT_FALSE(Value(py_str(marked)).is_checked_utf8());
  // A value given other text, or another kind, loses the mark.
  moved = Value(std::string("\xed\xa0\x80"));
  EXPECT_FALSE(moved.is_checked_utf8());
  Value number = marked;
  number = Value(7);
  EXPECT_FALSE(number.is_checked_utf8());

  // The same text to every comparison and hash.
  EXPECT_TRUE(marked == plain);
  EXPECT_FALSE(marked < plain || plain < marked);
  EXPECT_EQ(marked.hash(), plain.hash());
  EXPECT_EQ(marked.as_string(), "caf\xc3\xa9");
  EXPECT_EQ(py_repr(marked), py_repr(plain));
}

TEST(ValueMap, EqualKeysAreOneKeyAndOrderIsKept) {
  vx::ValueMap m;
  m.set(Value(1), Value("a"));
  m.set(Value(1.0), Value("b"));
  m.set(Value(true), Value("c"));
  m.set(Value("x"), Value("d"));
  // 1, 1.0 and True are equal and hash alike, so the three calls write one entry, and the last
  // value, c, remains.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(Value(1)).as_string(), "c");
  EXPECT_TRUE(m.entries()[0].first.is_int());  // first key kept, as dict does
  EXPECT_THROW((void)m.at(Value("y")), vx::KeyError);
  EXPECT_THROW(m.set(Value::list(), Value()), vx::TypeError);
}

TEST(ValueMap, IndexedMapsBehaveLikeSmallOnes) {
  vx::ValueMap m;
  for (int i = 0; i < 200; ++i) m.set(Value("k" + std::to_string(i)), Value(i));
  // Erasing every second key moves the remaining entries to new positions, so the lookups below
  // fail if the map still went by the old ones.
  for (int i = 0; i < 200; i += 2) EXPECT_TRUE(m.erase(Value("k" + std::to_string(i))));
  EXPECT_FALSE(m.erase(Value("k0")));
  ASSERT_EQ(m.size(), 100u);
  EXPECT_EQ(m.entries()[0].first.as_string(), "k1");
  for (int i = 1; i < 200; i += 2) {
    const std::string key = "k" + std::to_string(i);
    const Value* v = m.find(std::string_view(key));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_int(), i);
  }
  m.set(Value(5), Value("five"));
  EXPECT_EQ(m.at(Value(5.0)).as_string(), "five");
  vx::ValueMap reversed;
  // Filled in the opposite order, the map must still be equal: order is kept but does not count in
  // equality.
  for (auto it = m.entries().rbegin(); it != m.entries().rend(); ++it) reversed.set(it->first, it->second);
  EXPECT_TRUE(m == reversed);
}

}  // namespace
