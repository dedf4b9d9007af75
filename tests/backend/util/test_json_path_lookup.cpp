/*
 * Checks how find_by_json_path reads a path as a plain key, as a dotted walk with list indexes, or
 * as a JSONPath query. Each table row parses a document, runs one lookup and ends either in a
 * value compared as JSON text or in an exception whose type and message are compared. With
 * multiple set, JSONPath matches come back as a list, while a plain key still gives the bare
 * value.
 */
#include "backend/util/json_path_lookup.hpp"

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"

namespace {

using vx::Value;

// Value stands for a normal return; the other three each belong to one catch block in the table
// loop.
enum class Outcome { Value, NotFound, Invalid, IndexOutOfRange };

struct Case {
  const char* obj;
  const char* path;
  bool multiple;
  Outcome outcome;
  const char* expected;  // JSON of the value, or the error message
};

// The list b has three elements, so indexes -3 to 2 are in range and -4 and 7 are not. The null
// under a.n shows that a stored null counts as found.
constexpr const char* kDoc = R"({"a": {"b": [10, 20, 30], "n": null}, "x": 1, "items": [{"id": 1}, {"id": 2}]})";

TEST(FindByJsonPath, LooksUpByKeyDottedPathOrJsonPath) {
  // The underscore keeps first_name from being a plain key, so its failure is worded as a JSONPath
  // one, unlike that of b. The empty path is invalid unless the object really has an empty key, as
  // in the last row.
  const Case cases[] = {
      // Plain keys: letters and digits of any script; never wrapped in a list.
      {R"({"a": 1})", "a", false, Outcome::Value, "1"},
      {R"({"a": 1})", "a", true, Outcome::Value, "1"},
      {R"({"ключ1": "v"})", "ключ1", false, Outcome::Value, R"("v")"},
      {R"({"a": 1})", "b", false, Outcome::NotFound, "Could not find key 'b' in dictionary '{'a': 1}'."},
      {R"({"a": 1})", "b", true, Outcome::NotFound, "Could not find key 'b' in dictionary '{'a': 1}'."},
      // Dotted walk with list indexes.
      {kDoc, "a.b[1]", false, Outcome::Value, "20"},
      {kDoc, "a.b[-1]", false, Outcome::Value, "30"},
      {kDoc, "a.b[ +2 ]", false, Outcome::Value, "30"},
      {kDoc, "a.b[7]", false, Outcome::IndexOutOfRange, "list index out of range"},
      {kDoc, "a.b[-4]", false, Outcome::IndexOutOfRange, "list index out of range"},
      {kDoc, "a.n", false, Outcome::Value, "null"},
      {kDoc, "a.b", false, Outcome::Value, "[10, 20, 30]"},
      // The walk is not tried with `multiple`: JSONPath answers instead.
      {kDoc, "a.b[1]", true, Outcome::Value, "[20]"},
      {kDoc, "a.b[7]", true, Outcome::Value, "[]"},
      // A walk that does not apply falls through to JSONPath.
      {kDoc, "$.items[*].id", false, Outcome::Value, "1"},
      {kDoc, "$.items[*].id", true, Outcome::Value, "[1, 2]"},
      {kDoc, "items[1].id", false, Outcome::Value, "2"},
      {kDoc, "$.items[?(@.id == 2)]", false, Outcome::Value, R"({"id": 2})"},
      {kDoc, "a.b[x]", false, Outcome::NotFound,
       "Could not find value in json path 'a.b[x]' in object '{'a': {'b': [10, 20, 30], 'n': None}, 'x': 1, "
       "'items': [{'id': 1}, {'id': 2}]}'."},
      {R"({"a": 1})", "first_name", false, Outcome::NotFound,
       "Could not find value in json path 'first_name' in object '{'a': 1}'."},
      {R"({"a": 1})", "first_name", true, Outcome::Value, "[]"},
      // A plain key on a list is a JSONPath field, which a list does not have.
      {"[1, 2]", "abc", false, Outcome::NotFound, "Could not find value in json path 'abc' in object '[1, 2]'."},
      {kDoc, "$..[", false, Outcome::Invalid, "Invalid json path specified '$..['."},
      {kDoc, "$..[", true, Outcome::Invalid, "Invalid json path specified '$..['."},
      {kDoc, "", false, Outcome::Invalid, "Invalid json path specified ''."},
      {R"({"": 5})", "", false, Outcome::Value, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.multiple ? " (multiple)" : ""));
    const Value obj = vx::json::parse(c.obj);
    try {
      Value v = vx::find_by_json_path(obj, c.path, c.multiple);
      // Reaching this line in a row that expects an exception is a failure; the dump then shows
      // what was returned instead.
      ASSERT_EQ(c.outcome, Outcome::Value) << vx::json::dump(v);
      vx::json::WriteOptions options;
      options.ensure_ascii = false;
      EXPECT_EQ(vx::json::dump(v, options), c.expected);
    } catch (const vx::PathNotFoundError& e) {
      EXPECT_EQ(c.outcome, Outcome::NotFound);
      EXPECT_STREQ(e.what(), c.expected);
    } catch (const vx::IndexError& e) {
      EXPECT_EQ(c.outcome, Outcome::IndexOutOfRange);
      EXPECT_STREQ(e.what(), c.expected);
    } catch (const vx::ValueError& e) {
      EXPECT_EQ(c.outcome, Outcome::Invalid);
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}

TEST(FindByJsonPath, NotFoundIsAKeyErrorAndInvalidPathIsNot) {
  const Value obj = vx::json::parse(R"({"a": 1})");
  EXPECT_THROW((void)vx::find_by_json_path(obj, "zz"), vx::KeyError);
  // FAIL is reached only if the lookup returns; the empty ValueError handler is the passing way
  // out.
  try {
    (void)vx::find_by_json_path(obj, "$[");
    FAIL();
  } catch (const vx::PathNotFoundError&) {
    FAIL() << "an invalid path is not a missing value";
  } catch (const vx::ValueError&) {
  }
}

}  // namespace
