/*
 * Checks how placeholders such as <name> are filled in single values and in nested containers. A
 * table drives most cases through replace_variables and compares both the kind and the content of
 * the result, because a placeholder that makes up the whole text gives back the bound value
 * itself, while one inside longer text is written into it. The remaining tests pass the variables
 * in other forms, feed a value that cannot be decoded, and walk a nested map that must stay
 * unchanged.
 */
#include <gtest/gtest.h>

#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/util/utils.hpp"

using vx::Bytes;
using vx::Value;
using vx::VariableBinding;

namespace {

using Vars = std::vector<VariableBinding>;

// A record shaped like a project's variable.
struct Variable {
  // Plays no part in matching: <count> below is found through name, not through "v1".
  std::string id;
  std::string name;
  Value value;
};

Value text(const char* s) { return Value(std::string(s)); }
Value bytes(const std::string& s) { return Value(Bytes{s}); }

TEST(ReplaceVariables, Table) {
  // encode asks for JSON string escaping of inserted text; expected fixes the kind of the result
  // as well as its content.
  struct Case {
    const char* what;
    Value s;
    Vars vars;
    bool encode;
    Value expected;
  };
  // Bindings apply in order, each over the output of the last: with A then B, "1<A>" becomes
  // "1<B>" and then "1x", but with B first nothing matches B yet and "1<B>" remains. In "<A><B>"
  // the empty A leaves exactly "<B>", so the integer 7 comes back, not the text "7". A name bound
  // twice counts once with its last value; otherwise <a> would already have become the number 1,
  // which later bindings pass through.
  const std::vector<Case> cases = {
      {"exactly TRUE gives the boolean", text("<TRUE>"), {}, false, Value(true)},
      {"TRUE inside text", text("x=<TRUE>"), {}, false, text("x=True")},
      {"FALSE inside text", text("<FALSE>!"), {}, false, text("False!")},
      {"exactly NONE gives null", text("<NONE>"), {}, false, Value()},
      {"NONE inside text disappears", text("a<NONE>b"), {}, false, text("ab")},
      {"built-in wins over a given TRUE", text("<TRUE>"), {{"TRUE", Value(5)}}, false, Value(true)},
      {"unknown names stay", text("<x> <X> < x>"), {{"x", text("1")}}, false, text("1 <X> < x>")},
      {"every occurrence", text("<a>-<a>-<a>"), {{"a", Value(7)}}, false, text("7-7-7")},
      {"later entries see earlier output", text("1<A>"), {{"A", text("<B>")}, {"B", text("x")}}, false, text("1x")},
      {"earlier entries never see later output", text("1<A>"), {{"B", text("x")}, {"A", text("<B>")}}, false,
       text("1<B>")},
      {"exact placeholder reached mid-way", text("<A><B>"), {{"A", text("")}, {"B", Value(7)}}, false, Value(7)},
      {"a later binding replaces the value", text("<a>"), {{"a", Value(1)}, {"a", Value(2)}}, false, Value(2)},
      {"floats as Python writes them", text("<a>|<b>|<c>|<d>"),
       {{"a", Value(10.0)}, {"b", Value(0.0001)}, {"c", Value(1e16)}, {"d", Value(1.5e-5)}}, false,
       text("10.0|0.0001|1e+16|1.5e-05")},
      {"JSON escaping of text values", text("{\"v\": \"<v>\", \"n\": <n>}"),
       {{"v", text("say \"hi\"\nd\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80 /")}, {"n", Value(3)}}, true,
       text("{\"v\": \"say \\\"hi\\\"\\nd\\u00e9j\\u00e0 \\ud83d\\ude00 /\", \"n\": 3}")},
      {"exact placeholder with escaping", text("<v>"), {{"v", text("a\"b")}}, true, text("a\\\"b")},
      {"bytes in, bytes out", bytes("id=<id>"), {{"id", Value(4)}}, false, bytes("id=4")},
      {"bytes that are not UTF-8 come back unchanged", bytes("\xFF<id>"), {{"id", Value(4)}}, false, bytes("\xFF<id>")},
      {"a bytes value makes bytes", text("k=<b>"), {{"b", bytes("v\xC3\xA9")}}, false, bytes("k=v\xC3\xA9")},
      {"bytes exactly one placeholder", bytes("<n>"), {{"n", Value(9)}}, false, Value(9)},
      {"numbers pass through", Value(12), {{"a", Value(1)}}, false, Value(12)},
      {"null passes through", Value(), {}, false, Value()},
      {"a list value inserted as Python shows it", text("l=<l>"),
       {{"l", Value::list({Value(1), text("a")})}}, false, text("l=[1, 'a']")},
  };
  for (const auto& c : cases) {
    const Value got = vx::replace_variables(c.s, c.vars, c.encode);
    // Compared separately so that a failure shows a wrong kind, such as text "7" where the integer
    // 7 is due.
    EXPECT_EQ(got.kind(), c.expected.kind()) << c.what;
    EXPECT_EQ(got, c.expected) << c.what << ": " << vx::py_repr(got);
  }
}

TEST(ReplaceVariables, MappingsRecordsAndNoVariables) {
  vx::ValueMap map;
  map.set(text("name"), text("Ada"));
  // Tries to override a built-in name; the result must still read True, and the 0 must survive in
  // the map.
  map.set(text("TRUE"), Value(0));
  EXPECT_EQ(vx::replace_variables(text("<name>:<TRUE>"), map), text("Ada:True"));
  EXPECT_EQ(map.find(text("TRUE"))->as_int(), 0);  // the caller's mapping is untouched

  const std::vector<Variable> records = {{"v1", "count", Value(3)}, {"v2", "unit", text("kg")}};
  EXPECT_EQ(vx::replace_variables(text("<count> <unit>"), records), text("3 kg"));
  // Built-in names are resolved even when no variables are passed.
  EXPECT_EQ(vx::replace_variables(text("<NONE>")), Value());
}

TEST(ReplaceVariables, BytesValueThatIsNotUtf8Fails) {
  // 0xC3 opens a two-byte UTF-8 sequence that never ends here. A template with bad bytes comes
  // back unchanged, but a bad bytes value throws.
  EXPECT_THROW((void)vx::replace_variables(text("x<b>"), Vars{{"b", bytes("\xC3")}}), vx::ValueError);
}

TEST(ReplaceNestedVariables, WalksContainersAndKeepsKeys) {
  Value obj = Value::map();
  // Key and value are the same placeholder, so a substituted key would show up.
  obj.as_map().set(text("<k>"), text("<k>"));
  obj.as_map().set(text("n"), text("<n>"));
  obj.as_map().set(text("list"), Value::list({text("a<k>"), Value(1), Value(), Value(true)}));
  obj.as_map().set(text("tuple"), Value::list({text("<k>")}, vx::SeqKind::Tuple));
  obj.as_map().set(text("set"), Value::list({text("<k>"), text("v")}, vx::SeqKind::Set));
  obj.as_map().set(text("bytes"), bytes("<k>!"));
  const Vars vars = {{"k", text("v")}, {"n", Value(2.5)}};
  const Value out = vx::replace_nested_variables(obj, vars);
  const auto& m = out.as_map();
  // Stops the test here on a wrong size, before entries are read by index.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m.entries()[0].first, text("<k>"));  // keys are never substituted
  EXPECT_EQ(m.entries()[0].second, text("v"));
  EXPECT_EQ(*m.find(text("n")), Value(2.5));  // a typed value where the template held text
  EXPECT_EQ(*m.find(text("list")), Value::list({text("av"), Value(1), Value(), Value(true)}));
  EXPECT_EQ(m.find(text("tuple"))->as_list().kind, vx::SeqKind::Tuple);
  // Sets are deduplicated after substitution, not before.
  EXPECT_EQ(m.find(text("set"))->as_list().items.size(), 1u);  // both became "v"
  EXPECT_EQ(*m.find(text("bytes")), bytes("v!"));
  // The input is unchanged.
  EXPECT_EQ(*obj.as_map().find(text("n")), text("<n>"));
  // A value that is no container and no text passes straight through.
  EXPECT_EQ(vx::replace_nested_variables(Value(5), vars), Value(5));
}

}  // namespace
