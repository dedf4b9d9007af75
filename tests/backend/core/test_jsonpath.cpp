#include "backend/core/jsonpath.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace {

using vx::Value;
namespace jp = vx::jsonpath;

// Results compare as JSON text, so 1, 1.0 and true stay apart.
std::string as_json(const std::vector<Value>& values) { return vx::json::dump(Value::list(values)); }

// The reference table of the dialect, generated once from the reference
// implementation (tests/fixtures/jsonpath/generate.py).
TEST(JsonPath, MatchesTheReferenceTable) {
  const Value table = vx::json::parse_file(std::filesystem::path(VX_FIXTURES_DIR) / "jsonpath" / "jsonpath_cases.json");
  const vx::ValueMap& docs = std::as_const(table.as_map()).at(Value("documents")).as_map();
  const auto& cases = std::as_const(table.as_map()).at(Value("cases")).as_list().items;
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const vx::ValueMap& m = c.as_map();
    const std::string& path = m.at(Value("path")).as_string();
    const Value& doc = docs.at(m.at(Value("doc")));
    SCOPED_TRACE(m.at(Value("doc")).as_string() + ": " + path);
    if (m.contains(Value("invalid"))) {
      EXPECT_THROW((void)jp::parse(path), jp::JsonPathError);
      continue;
    }
    jp::JsonPathPtr compiled;
    ASSERT_NO_THROW(compiled = jp::parse(path));
    EXPECT_EQ(as_json(compiled->find(doc)), vx::json::dump(m.at(Value("values"))));
  }
}

struct Case {
  const char* doc;
  const char* path;
  const char* expected;  // JSON list of the values
};

// What the dialect offers beyond the reference table, and our choices where
// the reference crashed on ordinary data.
TEST(JsonPath, ExtendedFeaturesAndSoundAnswers) {
  const char* doc = R"({"a": [1, 2, 3, 4, 5], "m": {"x": {"v": 1}, "y": {"v": 2}}, "s": "a,b,c", "n": null,
                        "r": [{"k": "ab1"}, {"k": "xy"}, {"k": 5}, {"k": null}]})";
  const Case cases[] = {
      // Slice steps and index lists.
      {doc, "$.a[::2]", "[1, 3, 5]"},
      {doc, "$.a[::-1]", "[5, 4, 3, 2, 1]"},
      {doc, "$.a[3:0:-1]", "[4, 3, 2]"},
      {doc, "$.a[0,2,-1]", "[1, 3, 5]"},
      // An index outside the list, or on something that is not a list.
      {doc, "$.a[-9]", "[]"},
      {doc, "$.m[0]", "[]"},
      {doc, "$.s[0]", R"(["a"])"},
      {doc, "$.s[-1]", R"(["c"])"},
      {doc, "$.s[9]", "[]"},
      {R"({"u": "été"})", "$.u[1]", R"(["t"])"},
      {doc, "$.n[*]", "[]"},
      // Indexes and slice bounds beyond 64 bits are past any list, as the
      // reference reads them: no match, or the whole list (a text is a list
      // of its characters; a negative index past it matches nothing here
      // too, where the reference crashed).
      {doc, "$.a[99999999999999999999]", "[]"},
      {doc, "$.a[-99999999999999999999]", "[]"},
      {doc, "$.s[99999999999999999999]", "[]"},
      {doc, "$.a[0,99999999999999999999,-1]", "[1, 5]"},
      {doc, "$.a[0:1000000000000000000000]", "[1, 2, 3, 4, 5]"},
      {doc, "$.a[-1000000000000000000000:2]", "[1, 2]"},
      {doc, "$.a[3:-99999999999999999999:-1]", "[4, 3, 2, 1]"},
      {doc, "$.a[::99999999999999999999]", "[1]"},
      // A filter over a mapping filters its values.
      {doc, "$.m[?(@.v > 1)]", R"([{"v": 2}])"},
      // Regular expressions; a non-text item does not match.
      {doc, "$.r[?(@.k =~ '^a')].k", R"(["ab1"])"},
      {doc, "$.r[?(@.k =~ '\\\\d')].k", R"(["ab1"])"},
      // A backslash in a quoted text takes the next character as it is.
      {doc, "$.r[?(@.k =~ '\\d')].k", "[]"},
      // Integer comparison against items without an integer reading.
      {doc, "$.r[?(@.k == 5)].k", "[5]"},
      {doc, "$.r[?(@.k > 1)].k", "[5]"},
      // Ordering across kinds is no match, not a failure.
      {doc, "$.r[?(@.k < 'b')].k", R"(["ab1"])"},
      {doc, "$.m.`keys`", R"(["x", "y"])"},
      {doc, "$.a[0].`str()`", R"(["1"])"},
      {doc, "$.s.`split(',', *, -1)`", R"([["a", "b", "c"]])"},
      {doc, "$.s.`split(\",\", 1, -1)`", R"(["b"])"},
      {doc, "$.s.`split(',', 5, -1)`", "[]"},
      {doc, "$.s.`sub(/,/, -)`", R"(["a-b-c"])"},
      {doc, "$.s.`sub(/(a),(b)/, \\\\2\\\\1)`", R"(["ba,c"])"},
      {doc, "$.s.`sub(/z/, -)`", "[]"},
      {doc, "$.a.`sorted`", "[[1, 2, 3, 4, 5]]"},
      {doc, "$.m.`sorted`", R"([["x", "y"]])"},
      {doc, "$.a[*] wherenot `this`", "[]"},
      {doc, "$.a[0].`parent`.`len`", "[5]"},
      {doc, "`parent`", "[]"},
      {doc, "$.a[0] + $.a[1]", "[3]"},
      {doc, "$.s + 1", "[]"},
      {doc, "$.a[1] * 2.5", "[5.0]"},
      {doc, "$.s * 2", R"(["a,b,ca,b,c"])"},
      // Bare numbers on both sides; after a float a bare integer is a name.
      {doc, "1 + 2 * 3", "[7]"},
      {doc, "1.5 + 2.5", "[4.0]"},
      {doc, "1.5 * 2", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Value data = vx::json::parse(c.doc);
    jp::JsonPathPtr compiled;
    ASSERT_NO_THROW(compiled = jp::parse(c.path));
    EXPECT_EQ(as_json(compiled->find(data)), c.expected);
  }
}

TEST(JsonPath, ParsesWithTheDialectsPrecedence) {
  const std::pair<const char*, const char*> cases[] = {
      {"$.a | $.b", "(($.('a' | $)).'b')"},
      {"$..c[0]", "(($..'c').[0])"},
      {"$.a.b[1:2]", "((($.'a').'b').[1:2:])"},
      {"($.a.b)[0]", "((($.'a').'b').[0])"},
      {"$.a + 1", "(($.'a') + 1)"},
      {"a + b", "('a' + 'b')"},
      {"$.x[?(@.a == 'q' & b)]", "(($.'x').[?(`this`.'a') == 'q' & 'b'])"},
      {"$.x[/a,\\b]", "(($.'x').[/'a'\\'b'])"},
  };
  for (const auto& [path, tree] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(jp::parse(path)->describe(), tree);
  }
}

TEST(JsonPath, RefusesWhatItCannotEvaluate) {
  for (const char* path :
       {"$.a & $.b", "$.a[::0]", "1 + 1.5", "$.a[?(@.k =~ '(')]", "$.`split(x)`", "$.`nope`", "$.\x01",
        // A number beyond 64 bits anywhere but an index or a slice bound
        // cannot be compared or counted with as it is written.
        "$.r[?(@.k == 12345678901234567890)]", "$.a[0] + 99999999999999999999", "99999999999999999999 + 1",
        "$.99999999999999999999"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW((void)jp::parse(path), jp::JsonPathError);
  }
}

TEST(JsonPath, DeepNestingIsRefusedNotACrash) {
  const std::string deep = std::string(100000, '(') + "$" + std::string(100000, ')');
  EXPECT_THROW((void)jp::parse(deep), jp::JsonPathError);
  const std::string filters = "$.a" + std::string(50000, '[') ;
  EXPECT_THROW((void)jp::parse(filters), jp::JsonPathError);
  EXPECT_NO_THROW((void)jp::parse(std::string(50, '(') + "$.a" + std::string(50, ')')));
}

// Every `$` or `..` multiplies the matches before it: a short path over a
// small document could ask for billions of them. Such an evaluation stops
// with an error; a large document still gets a budget in step with its size.
TEST(JsonPath, MultiplyingPathsAreStoppedLargeDocumentsAreNot) {
  const Value small = vx::json::parse(R"({"store": {"book": [
      {"category": "reference", "author": "Nigel Rees", "title": "Sayings", "price": 8.95, "tags": ["a", "b"]},
      {"category": "fiction", "author": "Evelyn Waugh", "title": "Sword", "price": 12.99, "isbn": "0-553"},
      {"category": "fiction", "author": "Herman", "title": "Moby Dick", "price": 8, "n": null, "ok": true}],
      "bicycle": {"color": "red", "price": 19.95}},
    "numbers": [1, 2, 3, 4, 5, -1, 0, 1e300, 12345678901234567890123],
    "nested": {"a": {"b": {"c": [[1, 2], [3, [4, 5]]]}}}, "text": "one,two;three", "empty": {}, "list": []})");
  EXPECT_THROW((void)jp::parse("*.$.$..*.$..*.$.$.*..*.$..*.*")->find(small), vx::ValueError);
  // A repetition is counted by what it would make, before it is made.
  for (const char* path : {"$.text * 10000000000000", "10000000000000 * $.store.book", "$.text * 2 * 3000000"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW((void)jp::parse(path)->find(small), vx::ValueError);
  }
  // Python: "one,two;three" * -1 == "", [] * 5 == [], "ab" * 2 == "abab".
  EXPECT_EQ(vx::py_repr(Value::list(jp::parse("$.text * -1")->find(small))), "['']");
  EXPECT_EQ(vx::py_repr(Value::list(jp::parse("$.list * 5")->find(small))), "[[]]");
  // Python: [] * 10**13 == [] at once; nothing is made, so nothing is spent.
  EXPECT_EQ(vx::py_repr(Value::list(jp::parse("$.list * 10000000000000")->find(small))), "[[]]");

  const Value large = Value::list(std::vector<Value>(800000, Value(1)));
  EXPECT_EQ(jp::parse("$..*..*")->find(large).size(), 0u);  // past the fixed budget, within the sized one
  EXPECT_EQ(jp::parse("$[*]")->find(large).size(), 800000u);
}

TEST(JsonPath, SortingTextAgainstNumbersFailsAsPythonDoes) {
  const Value data = vx::json::parse(R"({"x": [{"v": "3"}, {"v": 1}]})");
  EXPECT_THROW((void)jp::parse("$.x[/v]")->find(data), vx::TypeError);
}

TEST(JsonPath, CompileSharesOneParsePerTextAcrossThreads) {
  const auto first = jp::compile("$.shared.path[0]");
  EXPECT_EQ(jp::compile("$.shared.path[0]"), first);
  EXPECT_NE(jp::compile("$.shared.path[1]"), first);

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto p = jp::compile("$.k" + std::to_string((i + t) % 50));
        if (p->text() != "$.k" + std::to_string((i + t) % 50)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
