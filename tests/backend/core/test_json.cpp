// The JSON codec's own contract beyond the Python tables: round trips,
// guards against cycles and deep nesting, options of ours, and files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/json_strict.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace {

namespace json = vx::json;
using vx::Value;

TEST(Json, RoundTripsKeepKindsAndOrder) {
  const char* docs[] = {
      R"({"z": 1, "a": [1.0, 2, true, null, "x"], "m": {"big": 123456789012345678901234567890}})",
      R"([-0.0, 1e-05, 1e+16, 0.30000000000000004, -9223372036854775808])",
      R"({"s": "\u00e9\ud83d\ude00\n\"\\", "e": {}, "l": []})",
  };
  for (const char* doc : docs) {
    const Value v = json::parse(doc);
    EXPECT_EQ(json::dump(v), doc);
    // Comparing reprs checks the rebuilt values themselves, so 1 and 1.0 or true and 1 cannot pass
    // for each other.
    EXPECT_EQ(vx::py_repr(json::parse(json::dump(v))), vx::py_repr(v)) << doc;
  }
  const Value v = json::parse(R"({"n": 1, "f": 1.0, "b": true})");
  EXPECT_TRUE(v.as_map().find("n")->is_int());
  EXPECT_TRUE(v.as_map().find("f")->is_float());
  EXPECT_TRUE(v.as_map().find("b")->is_bool());
}

TEST(Json, DuplicateKeysKeepFirstPlaceAndLastValue) {
  const Value v = json::parse(R"({"a": 1, "b": 2, "a": 3})");
  // The key "a" keeps the slot of its first appearance but takes the value 3 of its second.
  EXPECT_EQ(json::dump(v), R"({"a": 3, "b": 2})");
  // Containers of changing sizes side by side (the reader sizes each from
  // its predecessor).
  const Value mixed = json::parse(R"([{"a": 1, "b": 2, "c": 3}, {"x": 1, "x": 2}, {}, {"y": [1, 2, 3]}, {"z": []}])");
  // The object with "x" twice has two members in the text but one entry in the map, and an empty
  // object follows it, so a size carried over wrongly would show as lost or extra entries.
  EXPECT_EQ(json::dump(mixed), R"([{"a": 1, "b": 2, "c": 3}, {"x": 2}, {}, {"y": [1, 2, 3]}, {"z": []}])");
}

TEST(Json, ErrorsCarryPythonPositions) {
  try {
    (void)json::parse("[\"\u00e9\u00e9\",\n  1 x]");
    FAIL();
  } catch (const json::JSONDecodeError& e) {
    EXPECT_EQ(e.msg, "Expecting ',' delimiter");
    // Counted from 0, the bracket, the quoted pair of letters and the comma take 0 to 5, the line
    // break is 6, and x is 11. Each é is two bytes, so a byte count would give 13. The column is
    // 11 - 6 = 5.
    EXPECT_EQ(e.pos, 11u);  // characters, not bytes
    EXPECT_EQ(e.lineno, 2u);
    EXPECT_EQ(e.colno, 5u);
    EXPECT_STREQ(e.what(), "Expecting ',' delimiter: line 2 column 5 (char 11)");
    EXPECT_STREQ(e.kind(), "JSONDecodeError");
  }
}

TEST(Json, NanWordsOnlyWhenAllowed) {
  json::ParseOptions strict;
  strict.allow_nan = false;
  // The default options accept NaN, as Python does; the strict ones must refuse the words both at
  // the top level and inside an array.
  EXPECT_TRUE(std::isnan(json::parse("NaN").as_float()));
  EXPECT_THROW((void)json::parse("[Infinity]", strict), json::JSONDecodeError);
  EXPECT_THROW((void)json::parse("-Infinity", strict), json::JSONDecodeError);
}

TEST(Json, DeepNestingFailsCleanly) {
  const std::string ok = std::string(900, '[') + std::string(900, ']');
  EXPECT_NO_THROW((void)json::parse(ok));
  // Such depth has to end in an exception raised by the parser's own limit; plain recursion this
  // deep could exhaust the native stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW((void)json::parse(deep), vx::RecursionError);
  // These objects are never closed, so the depth limit must strike before the end of the text,
  // which would give a JSONDecodeError instead.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_THROW((void)json::parse(deep_objects), vx::RecursionError);
  // Built by hand because parse() would refuse a text this deep; dump() needs a limit of its own.
  Value nested = Value::list();
  for (int i = 0; i < 5000; ++i) nested = Value::list({nested});
  EXPECT_THROW((void)json::dump(nested), vx::RecursionError);
}

TEST(Json, BudgetRefusesDocumentsOverItsLimits) {
  using Limit = json::JSONBudgetError::Limit;
  struct Case {
    // 0 switches this limit off, and the same holds for max_depth.
    std::uint64_t max_elements;
    int max_depth;
    std::string text;
    std::optional<Limit> refused;
  };
  std::string wide = "[0";  // an array of 100,000 zeros: 100,001 values
  for (int i = 1; i < 100000; ++i) wide += ",0";
  wide += "]";
  // The container counts as a value beside its items, so "[1, 2, 3]" holds four and goes over a
  // limit of 3. Depth counts the outermost container as level one, so "[[1]]" just fits into 2.
  for (const auto& c : std::vector<Case>{
           {3, 0, "[1, 2]", std::nullopt},                        // the array and its two items
           {3, 0, "[1, 2, 3]", Limit::Elements},
           {3, 0, R"({"a": [1]})", std::nullopt},                 // keys are not values
           {3, 0, R"({"a": 1, "b": 2, "c": 3})", Limit::Elements},
           {0, 2, "[[1]]", std::nullopt},
           {0, 2, "[[[1]]]", Limit::Depth},
           {0, 2, R"({"a": {"b": {}}})", Limit::Depth},
           {0, 0, wide, std::nullopt},                            // no budget: as before
           {100000, 0, wide, Limit::Elements},
       }) {
    json::ParseOptions options;
    options.max_elements = c.max_elements;
    options.max_depth = c.max_depth;
    // Keeps the failure message short for the 100,000-item array.
    const std::string shown = c.text.substr(0, 40);
    if (!c.refused) {
      EXPECT_NO_THROW((void)json::parse(c.text, options)) << shown;
      continue;
    }
    try {
      (void)json::parse(c.text, options);
      ADD_FAILURE() << shown << " was read";
    } catch (const json::JSONBudgetError& e) {
      EXPECT_EQ(e.limit, *c.refused) << shown;
      EXPECT_STREQ(e.kind(), "JSONBudgetError");
      // The depth message has its 2 written out because the Depth cases above all use max_depth 2;
      // a case with another depth needs this text changed too.
      EXPECT_EQ(std::string(e.what()), *c.refused == Limit::Depth
                                           ? "The JSON document nests arrays and objects deeper than 2 levels."
                                           : "The JSON document holds more than " + std::to_string(c.max_elements) +
                                                 " values.")
          << shown;
    }
  }
  // A refusal is a ValueError, as every bad document is.
  json::ParseOptions tight;
  // "[1]" holds two values, the array and its item, so it is over this limit.
  tight.max_elements = 1;
  EXPECT_THROW((void)json::parse("[1]", tight), vx::ValueError);
}

TEST(Json, CyclesAreRefused) {
  Value list = Value::list();
  // Copies of a Value share one container, so this push makes the list an item of itself.
  list.as_list().items.push_back(list);
  try {
    (void)json::dump(list);
    FAIL();
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Circular reference detected");
  }
  list.as_list().items.clear();  // break the cycle so the list is freed
  Value map = Value::map();
  map.as_map().set("self", map);
  EXPECT_THROW((void)json::dump(map), vx::ValueError);
  // The map holds a reference to itself too and would otherwise never be freed.
  map.as_map().clear();
  // The same list twice is not a cycle.
  Value shared = Value::list({Value(1)});
  // A container counts as circular only when it is met again inside itself, so a repeat beside it
  // is simply written out twice.
  EXPECT_EQ(json::dump(Value::list({shared, shared})), "[[1], [1]]");
}

TEST(Json, DecimalsOnlyAsNumbersWhenAskedFor) {
  const Value v = Value::list({Value(vx::Decimal::parse("1.50")), Value(vx::Decimal::parse("1E+2"))});
  // Without the option a Decimal cannot be written, as in Python's json module.
  EXPECT_THROW((void)json::dump(v), vx::TypeError);
  json::WriteOptions o;
  o.decimal_as_number = true;
  // The decimal's own text is kept: the trailing zero of 1.50 survives and 1E+2 is not spelled out
  // as 100.
  EXPECT_EQ(json::dump(v, o), "[1.50, 1E+2]");
  o.allow_nan = false;
  // A Decimal NaN has no JSON number form, so allow_nan applies to decimals as it does to floats.
  EXPECT_THROW((void)json::dump(Value(vx::Decimal::parse("NaN")), o), vx::ValueError);
}

// For strict readers the non-finite values are the strings PostgreSQL's
// to_json gives (psql: select to_json('-Infinity'::float8) is "-Infinity"),
// decimals written as numbers stay numbers, and dump() still writes the
// words Python's json.dumps writes. Expected texts from python3's json.dumps.
TEST(Json, NonFiniteValuesAsTextForStrictReaders) {
  const double inf = std::numeric_limits<double>::infinity();
  // The largest finite double stands beside the infinities to show that it stays a number.
  const Value v = Value::list({Value(std::nan("")), Value(inf), Value(-inf), Value(1.7976931348623157e308),
                               Value(vx::Decimal::parse("NaN")), Value(vx::Decimal::parse("Infinity")),
                               Value(vx::Decimal::parse("-Infinity")), Value(vx::Decimal::parse("1.50"))});
  json::WriteOptions o;
  o.decimal_as_number = true;
  EXPECT_EQ(json::dump_for_strict_readers(v, o),
            R"(["NaN", "Infinity", "-Infinity", 1.7976931348623157e+308, "NaN", "Infinity", "-Infinity", 1.50])");
  o.allow_nan = false;  // nothing left to refuse
  EXPECT_EQ(json::dump_for_strict_readers(Value(-inf), o), R"("-Infinity")");
  EXPECT_EQ(json::dump(Value::list({Value(std::nan("")), Value(inf), Value(-inf)})), "[NaN, Infinity, -Infinity]");
}

TEST(Json, BytesThatAreNotUtf8SurviveARoundTrip) {
  // The literal is split because a hex escape takes as many hex digits as follow, and "\xffb"
  // would be read as one escape.
  const std::string raw = std::string("a\xff") + "b";
  json::WriteOptions keep;
  keep.ensure_ascii = false;
  const std::string text = json::dump(Value(raw), keep);
  EXPECT_EQ(json::parse(text).as_string(), raw);
  EXPECT_EQ(json::dump(Value(raw)), "\"a\\udcffb\"");  // surrogateescape, as Python shows it
}

TEST(Json, DamagedInputGivesDecodeErrorsOnly) {
  const std::string doc =
      R"({"a": [1, -2.5e3, "x\u00e9\ud83d\ude00", {"b": null}], "c": true, "d": "\n\"", "e": 123456789012345678901})";
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', 'e', '-', '0', '\x01', '\xff', 'u', ' '};
  std::size_t errors = 0;
  // Each position gives the text cut off there, the text with that character removed, and one text
  // per replacement. i also reaches doc.size(), where the variants are the whole document;
  // std::min keeps substr() from starting past the end and throwing std::out_of_range.
  for (std::size_t i = 0; i <= doc.size(); ++i) {
    std::vector<std::string> variants = {doc.substr(0, i), doc.substr(0, i) + doc.substr(std::min(i + 1, doc.size()))};
    for (char r : replacements) {
      std::string v = doc;
      if (i < v.size()) v[i] = r;
      variants.push_back(v);
    }
    // A variant may still be valid JSON and read without error. An exception of another type is
    // not caught here and so fails the test.
    for (const auto& v : variants) {
      try {
        (void)json::parse(v);
      } catch (const json::JSONDecodeError&) {
        ++errors;
      }
    }
  }
  // Cutting an object short at whatever position leaves it incomplete, so the truncations alone
  // account for doc.size() errors. The sum must be larger, which shows that removals and
  // replacements were refused as well.
  EXPECT_GT(errors, doc.size());
}

// check() accepts what parse() accepts and refuses the rest with the same
// error, without building the document. Expected messages and kinds are
// python3's json.loads on the same texts.
TEST(JsonCheck, AcceptsAndRefusesAsParseDoes) {
  using Top = json::DocumentShape::Top;
  struct Case {
    std::string text;
    std::optional<Top> top;  // none: refused with `error`
    std::string error;
  };
  // A number ends where its grammar ends, and what is left over decides the error. "1." reads as 1
  // and leaves the dot, which is extra data at the top level but a missing comma inside an array;
  // "[01]" likewise reads 0 and then meets 1.
  const std::vector<Case> cases{
      {R"({"a": [1, 2], "b": {"c": "d"}, "a": []})", Top::Object, ""},
      {"[1, 2", std::nullopt, "Expecting ',' delimiter: line 1 column 6 (char 5)"},
      {R"({"a": 1} x)", std::nullopt, "Extra data: line 1 column 10 (char 9)"},
      {"\xEF\xBB\xBF[1]", std::nullopt, "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"1.", std::nullopt, "Extra data: line 1 column 2 (char 1)"},
      {"[1.]", std::nullopt, "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"-", std::nullopt, "Expecting value: line 1 column 1 (char 0)"},
      {"[-]", std::nullopt, "Expecting value: line 1 column 2 (char 1)"},
      {"NaN", Top::Scalar, ""},
      {"[-Infinity, Infinity]", Top::Array, ""},
      {"[1,]", std::nullopt, "Expecting value: line 1 column 4 (char 3)"},
      {R"({"a" 1})", std::nullopt, "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {R"({"a": 1,})", std::nullopt, "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"\"\x01\"", std::nullopt, "Invalid control character at: line 1 column 2 (char 1)"},
      {R"("\q")", std::nullopt, "Invalid \\escape: line 1 column 2 (char 1)"},
      {R"("\u12")", std::nullopt, "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {R"(["\ud800"])", Top::Array, ""},
      {"[1e5, 1E+2, -0, 0.5e-3]", Top::Array, ""},
      {"[01]", std::nullopt, "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"{1: 2}", std::nullopt, "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"  [ ] ", Top::Array, ""},
      {"", std::nullopt, "Expecting value: line 1 column 1 (char 0)"},
      {"null", Top::Scalar, ""},
      {R"({"k": "\u00e9\ud83d\ude00", "l": ["a\"b", {"m": [[]]}]})", Top::Object, ""},
      {"tru", std::nullopt, "Expecting value: line 1 column 1 (char 0)"},
      {"123456789012345678901234567890", Top::Scalar, ""},
      {R"({"é": "x)", std::nullopt, "Unterminated string starting at: line 1 column 7 (char 6)"},
  };
  for (const auto& c : cases) {
    if (c.top) {
      // parse() must accept these texts as well, so check() cannot be the laxer of the two.
      EXPECT_NO_THROW((void)json::parse(c.text)) << c.text;
      try {
        EXPECT_EQ(json::check(c.text).top, *c.top) << c.text;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.text << ": " << e.what();
      }
      continue;
    }
    try {
      (void)json::check(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const json::JSONDecodeError& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
  // Nesting past the reader's depth fails as Python's recursion limit does.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  EXPECT_THROW((void)json::check(deep), vx::RecursionError);
  const std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(json::check(fine).top, json::DocumentShape::Top::Array);
}

TEST(JsonCheck, NotesWhereTheTopLevelMembersLie) {
  // Members are listed as written, so "a" appears twice, although a parsed map would keep it once.
  // The second key is compared in decoded form, "b!".
  const std::string text = R"({"a": [1, {"x": 2}], "b\u0021": {"c": "d"}, "n": 5, "a": [], "l": [[1], 2]})";
  const auto shape = json::check(text);
  struct Expected {
    std::string key;
    std::string value;  // the member's text
    // The first character of the member's text: a bracket, a brace, or for 5 the digit itself.
    char kind;
    // Counted for arrays only; the object member "b!" has one entry of its own but gives 0.
    std::size_t elements;
    // The first character of an array's first item, or '\0' when the array is empty or the value
    // is no array.
    char first_kind;
  };
  const std::vector<Expected> expected{{"a", R"([1, {"x": 2}])", '[', 2, '1'},
                                       {"b!", R"({"c": "d"})", '{', 0, '\0'},
                                       {"n", "5", '5', 0, '\0'},
                                       {"a", "[]", '[', 0, '\0'},
                                       {"l", "[[1], 2]", '[', 2, '['}};
  ASSERT_EQ(shape.members.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& m = shape.members[i];
    EXPECT_EQ(m.key, expected[i].key);
    // end lies one past the value's last character, so end - begin is its length.
    EXPECT_EQ(text.substr(m.begin, m.end - m.begin), expected[i].value) << m.key;
    EXPECT_EQ(m.kind, expected[i].kind) << m.key;
    EXPECT_EQ(m.elements, expected[i].elements) << m.key;
    EXPECT_EQ(m.first_kind, expected[i].first_kind) << m.key;
  }
  EXPECT_TRUE(json::check("[1, 2]").members.empty());
}

// Walking rows with the cursor: the values read are those parse() builds
// (python3's repr of json.loads), the members passed over cost nothing, and
// keys come decoded.
TEST(JsonCursor, ReadsWhatItIsAskedForAndPassesOverTheRest) {
  const std::string text =
      R"({"rows": [{"a": 1, "s\u0074": "x\u00e9", "skip": {"deep": [1, {"z": null}]}, "f": 2.50},)"
      R"( 7, {"b": [true, "\n"]}, {}]})";
  const auto shape = json::check(text);
  ASSERT_EQ(shape.members.size(), 1U);
  // Starting at the member's offset puts the cursor straight on the array, without walking the
  // outer object.
  json::Cursor cursor(text, shape.members[0].begin);
  ASSERT_TRUE(cursor.enter('['));
  std::vector<std::string> seen;
  std::string_view key;
  while (cursor.next_element()) {
    // enter() returns false and consumes nothing when another kind of value comes next, so the 7
    // can still be read by read_value().
    if (!cursor.enter('{')) {
      seen.push_back("row " + vx::py_repr(cursor.read_value()));
      continue;
    }
    std::string row = "{";
    // Each member's value is read or skipped before the next member is asked for. The call that
    // finds the closing brace returns false and leaves the object, after which the outer loop goes
    // on with the array.
    while (cursor.next_member(key)) {
      if (key == "skip") {
        cursor.skip_value();
        row += "skip ";
        continue;
      }
      row += std::string(key) + "=" + vx::py_repr(cursor.read_value()) + " ";
    }
    seen.push_back(row + "}");
  }
  // The last next_element() stepped over the closing bracket, so the cursor stands exactly where
  // check() said the member ends.
  EXPECT_EQ(cursor.offset(), shape.members[0].end);
  EXPECT_EQ(seen, (std::vector<std::string>{"{a=1 st='xé' skip f=2.5 }", "row 7", "{b=[True, '\\n'] }", "{}"}));
  // Offset 0 holds the outer object's brace, so entering an array there is refused.
  EXPECT_FALSE(json::Cursor(text, 0).enter('['));
}

// A value passed over ends where Python's raw_decode says it ends, whatever
// brackets, quotes and escapes its strings hold, and the next member reads
// as before.
TEST(JsonCursor, PassesOverAnyValueToWhereItEnds) {
  const struct {
    const char* value;
    std::size_t end;  // json.JSONDecoder().raw_decode(text, 6)[1]
  } cases[] = {
      {R"("a]\"}")", 13}, {R"("\\")", 10},  {R"("x\\\"y")", 14}, {"-Infinity", 15},
      {"12.5e-3", 13},    {"true", 10},     {"null", 10},        {"[]", 8},
      {R"({"a": [{"b": "]]"}, "}"]})", 31}, {"[1,[2,[3]]]", 17}, {"0", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The prefix is six characters long, so each value starts at offset 6: "true" ends at 10 and
    // "12.5e-3" at 13. The member "n" behind it shows whether reading goes on in the right place.
    const std::string text = std::string(R"({"k": )") + c.value + R"(, "n": 1})";
    ASSERT_NO_THROW((void)json::check(text));
    json::Cursor cursor(text);
    std::string_view key;
    ASSERT_TRUE(cursor.enter('{'));
    ASSERT_TRUE(cursor.next_member(key));
    cursor.skip_value();
    EXPECT_EQ(cursor.offset(), c.end);
    ASSERT_TRUE(cursor.next_member(key));
    EXPECT_EQ(key, "n");
    EXPECT_EQ(vx::py_repr(cursor.read_value()), "1");
    // Finding no further member also moves past the closing brace, which here is the end of the
    // text.
    EXPECT_FALSE(cursor.next_member(key));
    EXPECT_EQ(cursor.offset(), text.size());
  }
}

// A row read part way and then read again from its mark gives what one
// reading gives, and the items after it follow as before.
TEST(JsonCursor, GoesBackToAMarkAndReadsTheSameAgain) {
  const std::string text = R"([{"a": 1, "b": {"c": [2, 3]}, "d": "e"}, {"f": null}])";
  json::Cursor cursor(text);
  ASSERT_TRUE(cursor.enter('['));
  ASSERT_TRUE(cursor.next_element());
  // The mark is taken in front of the row, before its brace is entered, so the whole row can be
  // read again from it.
  const json::Cursor::Mark row = cursor.mark();
  std::string_view key;
  ASSERT_TRUE(cursor.enter('{'));
  ASSERT_TRUE(cursor.next_member(key));
  cursor.skip_value();
  ASSERT_TRUE(cursor.next_member(key));
  ASSERT_TRUE(cursor.enter('{'));  // two containers deep when it goes back
  // Going back must also drop the row and the inner object from the open containers; otherwise the
  // next_element() below would not be working on the outer array.
  cursor.reset(row);
  EXPECT_EQ(vx::py_repr(cursor.read_value()), "{'a': 1, 'b': {'c': [2, 3]}, 'd': 'e'}");
  ASSERT_TRUE(cursor.next_element());
  EXPECT_EQ(vx::py_repr(cursor.read_value()), "{'f': None}");
  // This call leaves the array, and with it the container to which the mark belongs.
  EXPECT_FALSE(cursor.next_element());
  EXPECT_EQ(cursor.offset(), text.size());
  // Back into the array the cursor has left: refused.
  EXPECT_THROW(cursor.reset(row), vx::ValueError);
}

// Gives each test a directory of its own and removes it afterwards with all it holds.
class JsonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep test processes running at the same time out
    // of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("vx_json_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  [[nodiscard]] std::size_t entries() const {
    // Counts the direct entries of the directory; the empty braces stand for the end iterator.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  std::filesystem::path dir_;
};

TEST_F(JsonFiles, AtomicWriteReplacesAndLeavesNoTemporaries) {
  const auto path = dir_ / "data.json";
  json::write_file_atomic(path, "{\"v\": 1}");
  // Here the target exists already, so the write must replace it and not fail or append.
  json::write_file_atomic(path, "{\"v\": 2}");
  EXPECT_EQ(json::parse_file(path).as_map().find("v")->as_int(), 2);
  // A temporary file left beside the target would make this 2.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(JsonFiles, FailuresNameThePathAndLeaveNothingBehind) {
  try {
    // The parent directory does not exist. The writer must fail and not create it, which the count
    // of 0 below confirms.
    json::write_file_atomic(dir_ / "missing" / "data.json", "{}");
    FAIL();
  } catch (const vx::FileNotFound& e) {
    // The check stops at the opening quote because the path behind it differs from run to run.
    EXPECT_NE(std::string(e.what()).find("[Errno 2] No such file or directory: '"), std::string::npos);
  }
  EXPECT_EQ(entries(), 0u);
  EXPECT_THROW((void)json::parse_file(dir_ / "absent.json"), vx::FileNotFound);
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before parse_file() opens it.
  std::ofstream(dir_ / "bad.json") << "{\"a\": }";
  EXPECT_THROW((void)json::parse_file(dir_ / "bad.json"), json::JSONDecodeError);
}

// The texts noted beside a tree are those of the values the tree keeps: a
// key written twice keeps its last value (as Python's json.loads does),
// so its text is the last one written, or none when that value is a whole
// number; numbers that are not floats, and floats that are not finite,
// are never noted.
TEST(JsonNumberTexts, EachKeyHasTheTextOfTheValueTheTreeKeeps) {
  struct Case {
    const char* body;
    const char* key;
    const char* text;  // "" for none
  };
  // Texts are kept as written, so 1.50 keeps its zero. With "a" given as 1.5, then "x", then 3E+2,
  // the first text must go when the string replaces it, and 3E+2 is noted after that. 1e400
  // overflows to infinity, so it has none.
  const std::vector<Case> cases = {
      {R"({"a": 99999999999999.99})", "a", "99999999999999.99"},
      {R"({"a": 1.5, "a": 2})", "a", ""},
      {R"({"a": 2, "a": 1.50})", "a", "1.50"},
      {R"({"a": 1.5, "a": 2.50})", "a", "2.50"},
      {R"({"a": 1.5, "b": 7, "a": "x"})", "a", ""},
      {R"({"a": 1.5, "b": 7, "a": "x", "a": 3E+2})", "a", "3E+2"},
      {R"({"a": 12345678901234567890})", "a", ""},
      {R"({"a": 1e400})", "a", ""},
      {R"({"b": -0.0, "a": 1})", "b", "-0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    json::NumberTexts texts;
    const Value tree = json::parse_noting_numbers(c.body, texts);
    // Noting the texts must not change the tree, so it is compared with that of a plain parse().
    EXPECT_EQ(json::dump(tree), json::dump(json::parse(c.body)));
    // The lookup takes the object as well as the key, since the same key may occur in several
    // objects of one tree.
    EXPECT_EQ(std::string(texts.find(tree.as_map(), c.key)), c.text);
  }
  // An object of many members noted in one pass.
  std::string big = "{";
  // Comparing each key with all those before it would take about 20 billion steps for 200,000
  // members, so a quadratic search for duplicates would make this test crawl.
  for (int i = 0; i < 200000; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i) + ".25";
  big += "}";
  json::NumberTexts texts;
  const Value tree = json::parse_noting_numbers(big, texts);
  EXPECT_EQ(std::string(texts.find(tree.as_map(), "k199999")), "199999.25");
}

}  // namespace
