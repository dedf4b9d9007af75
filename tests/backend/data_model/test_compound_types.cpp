/*
 * Checks how the file, list, currency and pass-through types turn a Value into text and back, and
 * how they validate and write JSON. The tests fetch a type from DataTypes, feed it values built by
 * the small helpers at the top, and compare the result with a literal. Where a call may fail, it
 * runs inside a lambda given to outcome or text_outcome, which give back a "!Kind: message" text
 * in place of the exception, so results and errors sit in one table. Pointer comparisons check
 * that a value already of the right type comes back as the same object.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "backend/core/decimal.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/data_type_testing.hpp"

namespace {

using vx::Decimal;
using vx::Value;
using vx::ValueMap;
using vx::Attachment;
using vx::DataTypes;
using vx::ValueOrigin;
using vx::testing::outcome;
using vx::testing::text_outcome;

Value dec(const char* s) { return Decimal::parse(s); }
Value map_of(std::initializer_list<ValueMap::Entry> e) { return std::make_shared<ValueMap>(e); }
// The cast to ObjectBase is what lets the Value hold the attachment as an object; the decode test
// gets the concrete type back with dynamic_cast. A nullopt url stands for an attachment that has
// none, which is not the same as an empty url.
Value attachment(std::optional<std::string> url) {
  auto a = std::make_shared<Attachment>();
  a->file_name = "a.txt";
  a->url = std::move(url);
  return std::static_pointer_cast<vx::ObjectBase>(a);
}

TEST(FileType, EncodeAndValidate) {
  const auto& t = DataTypes::File();
  EXPECT_EQ(t.str_encode(Value()), "");
  EXPECT_EQ(t.str_encode(""), "");
  EXPECT_EQ(t.str_encode(attachment("/tmp/a.txt")), "/tmp/a.txt");
  // No url gives no text at all, while an empty value gives the empty text, so callers have to
  // check the optional before they read it.
  EXPECT_EQ(t.str_encode(attachment(std::nullopt)), std::nullopt);
  // The dereference is never reached here: str_encode throws first, and text_outcome reports the
  // error.
  EXPECT_EQ(text_outcome([&] { return *t.str_encode("x"); }), "!TypeError: 'str' object has no attribute 'url'");
  EXPECT_TRUE(t.validate(attachment("u")));
  EXPECT_FALSE(t.validate("u"));
}

TEST(FileType, DecodeReadsOnlyFilesTheUserNamed) {
  const auto& t = DataTypes::File();
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vx_file_type_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "notes.txt";
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // str_decode reads the file.
  std::ofstream(path) << "hello";

  Value a = attachment("x");
  EXPECT_TRUE(t.str_decode(a) == a);
  EXPECT_TRUE(t.str_decode("").is_none());
  EXPECT_TRUE(t.str_decode(Value(), ValueOrigin::UserSetting).is_none());

  Value loaded = t.str_decode(path.string(), ValueOrigin::UserSetting);
  const auto* att = dynamic_cast<const Attachment*>(loaded.as_object().get());
  ASSERT_NE(att, nullptr);
  EXPECT_EQ(att->file_name, "notes.txt");
  EXPECT_EQ(att->url, path.string());
  // "hello" is five bytes. In base64 that makes two groups of four characters, the last one padded
  // with a single "=".
  EXPECT_EQ(att->file_size, 5);
  EXPECT_EQ(att->file_type, "text/plain");
  EXPECT_EQ(att->base64_data, "aGVsbG8=");

  // A path that came with record data is never opened, even when it exists.
  EXPECT_EQ(outcome([&] { return t.str_decode(path.string()); }).substr(0, 12), "!ValueError:");
  // The refusal has to quote the path, so the user can tell which value was turned down.
  EXPECT_EQ(outcome([&] { return t.str_decode(Value(path.string())); }).find(path.string()) != std::string::npos, true);
  // A user's path must name an existing regular file.
  EXPECT_EQ(outcome([&] { return t.str_decode((dir / "missing").string(), ValueOrigin::UserSetting); }).substr(0, 14),
            "!FileNotFound:");
  // The directory exists, so this is a ValueError and not the FileNotFound of the missing path.
  EXPECT_EQ(outcome([&] { return t.str_decode(dir.string(), ValueOrigin::UserSetting); }).substr(0, 12),
            "!ValueError:");
  // The origin does not help a value that is no path at all: the number is refused by its type.
  EXPECT_EQ(outcome([&] { return t.str_decode(5, ValueOrigin::UserSetting); }),
            "!TypeError: expected str, bytes or os.PathLike object, not int");
  std::filesystem::remove_all(dir);
}

// The cases fall into two groups. Values that JSON can hold come out as JSON text, with non-ASCII
// letters escaped and NaN and Infinity spelled out. Once a Decimal is inside, the items are joined
// by their plain text forms instead, so true turns into True, null into None, and strings lose
// their quotes. A map in that second form shows its keys alone, hence [k].
TEST(ListType, Encode) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value::list({"a", 1, true, Value()}), "[\"a\", 1, true, null]"},
      {Value::list({"é"}), "[\"\\u00e9\"]"},
      {Value::list(), "[]"},
      {Value(), "null"},
      {map_of({{"k", 1}}), "{\"k\": 1}"},
      {"abc", "\"abc\""},
      {Value::list({dec("1.5"), "a"}), "[1.5, a]"},
      {Value::list({dec("1.5"), true, Value()}), "[1.5, True, None]"},
      {map_of({{"k", dec("1")}}), "[k]"},
      {Value::list({std::nan(""), HUGE_VAL}), "[NaN, Infinity]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataTypes::List().str_encode(c.v), c.text) << vx::py_repr(c.v);
  // A lone Decimal has no items to join, so the second form fails as well and the TypeError comes
  // out.
  EXPECT_EQ(text_outcome([] { return *DataTypes::List().str_encode(dec("1.5")); }).substr(0, 11), "!TypeError:");
}

// Text is read as JSON first, so "5" gives the number 5 and not a list. Other text is split, and
// the parts are trimmed and empty ones dropped. The separator that occurs more often wins, and a
// tie goes to the comma: "a,b\nc" has one of each and splits into a and b\nc, while "a\nb\nc,d"
// has two newlines against one comma and keeps c,d whole. Empty values such as 0 and false give an
// empty list, but 5 is a TypeError.
TEST(ListType, Decode) {
  struct Case {
    Value v;
    const char* expected;
  } cases[] = {
      {Value(), "[]"},
      {"", "[]"},
      {Value::list(), "[]"},
      {0, "[]"},
      {false, "[]"},
      {"[1, 2]", "[1, 2]"},
      {"a, b, c", "['a', 'b', 'c']"},
      {"1,2,3", "['1', '2', '3']"},
      {"a\nb\nc", "['a', 'b', 'c']"},
      {"a\r\nb", "['a', 'b']"},
      {"   ", "[]"},
      {",  ,x", "['x']"},
      {"a,b\nc", "['a', 'b\\nc']"},
      {"a\nb\nc,d", "['a', 'b', 'c,d']"},
      {"5", "5"},
      {"null", "None"},
      {"\"a,b\"", "'a,b'"},
      {"{\"k\": [1]}", "{'k': [1]}"},
      {"NaN", "nan"},
      {5, "!TypeError: the JSON object must be str, bytes or bytearray, not int"},
      {map_of({{"k", 1}}), "!TypeError: the JSON object must be str, bytes or bytearray, not dict"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { return DataTypes::List().str_decode(c.v); }), c.expected) << vx::py_repr(c.v);
  Value l = Value::list({1});
  EXPECT_EQ(DataTypes::List().str_decode(l).list_ptr(), l.list_ptr());  // the same list, not a copy
  // Two decodes of nothing must not share one list, or an item added to the first would show up in
  // the second. Both temporaries live until the end of the statement, so the two addresses cannot
  // coincide by reuse.
  EXPECT_NE(DataTypes::List().str_decode(Value()).list_ptr(), DataTypes::List().str_decode(Value()).list_ptr());
}

TEST(CurrencyType, DecodeValidateEncodeAndJson) {
  const auto& t = DataTypes::Currency();
  struct Case {
    Value v;
    const char* expected;  // text form of the price, or "None", or "!Kind..."
  } cases[] = {
      {"", "None"},
      {dec("12.5"), "12.50"},
      {"£10.00", "GBP 10.00"},
      {map_of({{"decimal", 0}, {"currency", ""}}), "None"},
      {map_of({{"amount", 5}, {"currency", "eur"}}), "EUR 5.00"},
      {5, "!TypeError: expected string or bytes-like object, got 'int'"},
      {map_of({{"value", 1}}), "!ValueError: Invalid dictionary format for NormalisedPrice: {'value': 1}"},
  };
  // A map with a zero amount and an empty currency counts as no price and decodes to None, while a
  // map without a known key is an error.
  for (const auto& c : cases) {
    std::string got = text_outcome([&] {
      Value r = t.str_decode(c.v);
      return r.is_none() ? std::string("None") : r.as_price().to_string();
    });
    EXPECT_EQ(got, c.expected) << vx::py_repr(c.v);
  }
  Value from_dec = t.str_decode(dec("12.5"));
  EXPECT_EQ(from_dec.as_price().currency, std::nullopt);
  // The price keeps the amount as it was written, 12.5, and to_string pads it to the two places
  // seen in the table, 12.50.
  EXPECT_EQ(from_dec.as_price().amount_text, "12.5");
  Value p = std::make_shared<const vx::NormalisedPrice>(dec("10.00"), std::nullopt, std::string("GBP"));
  EXPECT_EQ(t.str_decode(p).price_ptr(), p.price_ptr());

  EXPECT_TRUE(t.validate(dec("5")));
  // A plain integer is not valid although the equal Decimal is, in line with str_decode, which
  // refuses 5 as well.
  EXPECT_FALSE(t.validate(5));
  EXPECT_TRUE(t.validate(map_of({{"amount", 5}})));
  EXPECT_TRUE(t.validate(map_of({{"amount", 5}, {"currency", "USD"}})));
  // The amount key decides for maps: currency may be left out, but an empty map or one with
  // another key fails.
  EXPECT_FALSE(t.validate(map_of({})));
  EXPECT_FALSE(t.validate(map_of({{"value", 5}})));
  EXPECT_FALSE(t.validate("USD 5"));
  EXPECT_TRUE(t.validate(p));

  EXPECT_EQ(vx::py_repr(t.to_json(p)), "{'amount': Decimal('10.00'), 'currency': 'GBP'}");
  // A price object with no amount still writes both keys, as None, whereas an absent value stays
  // None as a whole.
  Value empty = std::make_shared<const vx::NormalisedPrice>(Value());
  EXPECT_EQ(vx::py_repr(t.to_json(empty)), "{'amount': None, 'currency': None}");
  EXPECT_TRUE(t.to_json(Value()).is_none());
  EXPECT_EQ(vx::py_repr(t.to_json("x")), "'x'");

  EXPECT_EQ(t.str_encode(Value()), "");
  // Zero counts as empty here, so it gives the empty text and not a zero price.
  EXPECT_EQ(t.str_encode(0), "");
  EXPECT_EQ(t.str_encode(p), "GBP 10.00");
}

TEST(OtherType, PassesEverythingThrough) {
  const auto& t = DataTypes::Other();
  EXPECT_TRUE(t.validate(Value()));
  // The empty text stays a string here, unlike in the file and currency types, which decode it to
  // None.
  EXPECT_TRUE(t.str_decode("").is_string());
  Value m = map_of({{"k", 1}});
  EXPECT_EQ(t.str_decode(m).map_ptr(), m.map_ptr());
  EXPECT_EQ(t.str_encode(Value()), "");
  EXPECT_EQ(t.str_encode(m), "{'k': 1}");
  EXPECT_EQ(t.str_encode(vx::Date{2024, 3, 5}), "2024-03-05");
}

}  // namespace
