// Request parts: adding and replacing pairs, merging, resolving them into
// the plain parts of a request, and their dictionary text.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"

namespace vx::adaptors::api {
namespace {

using projects::ValueOrFormula;

// These two helpers choose the overload. A bare Value goes to add_param as it is, while c() and
// f() hand it a ready constant or formula input, so one case can mix both ways of adding.
ValueOrFormula c(Value v) { return ValueOrFormula::constant(std::move(v)); }
ValueOrFormula f(std::string text) { return ValueOrFormula::formula(std::move(text)); }

// The value is stored as given next to the named type. A null Value makes a variable that exists
// but resolves to null, which differs from a variable that is not there at all.
projects::VariablePtr variable(const std::string& name, const std::string& type, Value value) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type(type);
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

// "k=v; ..." of one list: constants by their repr, formulas as =text.
std::string pairs(const std::vector<EndpointInfoItem>& list) {
  // The assignment is dereferenced only behind is_formula(). Because constants are dumped as JSON,
  // the text 1 prints as "1" and the integer 1 as 1, so an expected string can tell keys of
  // different types apart.
  auto part = [](const ValueOrFormula& p) { return p.is_formula() ? "=" + *p.assignment : json::dump(p.value); };
  std::string out;
  // The separator goes in front of each pair but the first, so an empty list gives an empty
  // string. The cases use that to state that nothing was stored.
  for (const auto& [k, v] : list) out += (out.empty() ? "" : "; ") + part(k) + "=" + part(v);
  return out;
}

// Both expected texts are compared for each case, so an empty one also states that the build left
// that list alone. The build gets an EndpointInfo with nothing in it.
struct AddCase {
  const char* name;
  std::function<void(EndpointInfo&)> build;
  const char* params;
  const char* headers;
};

TEST(EndpointInfoParts, AddingReplacesTheFirstMatchingPairInPlace) {
  const std::vector<AddCase> cases{
      {"false keys add nothing",
       [](EndpointInfo& i) {
         // Only the key decides here: the empty text, null, an empty constant, an empty formula
         // and the integer 0 all count as false, whichever overload they come through. The values
         // 1 and "x" are not stored either.
         i.add_param(Value(""), Value(1));
         i.add_param(Value(), Value(1));
         i.add_param(c(Value("")), Value(1));
         i.add_param(f(""), Value(1));
         i.add_header(Value(0), Value("x"));
       },
       "", ""},
      {"a constant key twice keeps the first place and the second value",
       [](EndpointInfo& i) {
         // After two adds the list is a=1, b=5. The third finds a at the front and changes its
         // value there, giving a=2, b=5 rather than moving a behind b.
         i.add_param(Value("a"), Value(1));
         i.add_param(Value("b"), Value(5));
         i.add_param(Value("a"), Value(2));
       },
       R"("a"=2; "b"=5)", ""},
      {"a bulk add goes pair by pair",
       [](EndpointInfo& i) {
         // The repeated key sits inside one call. The third pair replaces the first one just
         // stored, so a bulk add follows the same matching rule as separate calls.
         i.add_params({{Value("a"), Value(1)}, {Value("b"), Value(2)}, {Value("a"), Value(3)}});
       },
       R"("a"=3; "b"=2)", ""},
      {"parameters keep case, headers take the later key's case",
       [](EndpointInfo& i) {
         i.add_param(Value("Page"), Value(1));
         i.add_param(Value("page"), Value(2));
         // Header names match without regard to case, and the replacement takes over key and value
         // together: one header remains, spelled content-type. Parameter names match exactly, so
         // Page and page stay two pairs.
         i.add_header(Value("Content-Type"), Value("text/plain"));
         i.add_header(Value("content-type"), Value("application/json"));
       },
       R"("Page"=1; "page"=2)", R"("content-type"="application/json")"},
      {"a text key matches a constant input of the same text",
       [](EndpointInfo& i) {
         i.add_param(c(Value("a")), Value(1));
         i.add_param(Value("a"), Value(2));
       },
       R"("a"=2)", ""},
      {"the integer 1 and the text 1 are different keys",
       [](EndpointInfo& i) {
         // Matching compares type as well as content. The quotes in the expected text show which
         // key is which.
         i.add_param(Value("1"), Value("text"));
         i.add_param(c(Value(1)), Value("int"));
       },
       R"("1"="text"; 1="int")", ""},
      {"a formula key never matches",
       [](EndpointInfo& i) {
         // Equal formula text is not taken as an equal key, so both k formulas stay. The constant
         // k does not match them either, which leaves three pairs in the order they were added.
         i.add_param(f("k"), Value(1));
         i.add_param(f("k"), Value(2));
         i.add_param(Value("k"), Value(3));
       },
       "=k=1; =k=2; \"k\"=3", ""},
      {"of two stored pairs with one key only the first is replaced",
       [](EndpointInfo& i) {
         // Assigning the list directly goes round the matching in add_param, which would have
         // merged the two a pairs. The search then stops at the first hit and the second pair
         // keeps its 2.
         i.params = {{c(Value("a")), c(Value(1))}, {c(Value("a")), c(Value(2))}};
         i.add_param(Value("a"), Value(9));
       },
       R"("a"=9; "a"=2)", ""},
      {"a null value is stored and replaces",
       [](EndpointInfo& i) {
         // A null is refused as a key but is a legal value: it overwrites the 1 and the pair stays
         // in the list.
         i.add_param(Value("a"), Value(1));
         i.add_param(Value("a"), Value());
       },
       R"("a"=null)", ""},
      {"headers from a mapping in its order; empty ones change nothing",
       [](EndpointInfo& i) {
         // The keys are set in the order X-B, X-A and come out that way, not sorted. An empty
         // mapping and an empty list are both accepted as empty input.
         Value headers = Value::map();
         headers.as_map().set(Value("X-B"), Value("2"));
         headers.as_map().set(Value("X-A"), Value("1"));
         i.add_headers(headers);
         i.add_headers(Value::map());
         i.add_headers(Value::list());
       },
       "", R"("X-B"="2"; "X-A"="1")"},
      {"a header key that is not a text matches only an equal constant",
       [](EndpointInfo& i) {
         // The second 5 equals the stored integer and replaces x with y. The text "5" is another
         // key, so it is appended.
         i.add_header(Value(5), Value("x"));
         i.add_header(Value(5), Value("y"));
         i.add_header(Value("5"), Value("z"));
       },
       "", R"(5="y"; "5"="z")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EndpointInfo info;
    tc.build(info);
    EXPECT_EQ(pairs(info.params), tc.params);
    EXPECT_EQ(pairs(info.headers), tc.headers);
  }
}

TEST(EndpointInfoParts, ABulkAddStopsAtTheFirstElementThatIsNoPair) {
  EndpointInfo info;
  // The third element has three members. The pairs a and b were stored before it was reached and
  // are not rolled back, and d is not read.
  const Value list = json::parse(R"([["a", 1], ["b", 2], ["c", 3, 4], ["d", 5]])");
  try {
    info.add_params(list);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "too many values to unpack (expected 2)");
  }
  EXPECT_EQ(pairs(info.params), R"("a"=1; "b"=2)");
  // A bare 7 cannot be unpacked at all and gives a TypeError, whereas a list of the wrong length
  // gives a ValueError. The pair before it is kept here too.
  EXPECT_THROW(info.add_datas(json::parse(R"([["a", 1], 7])")), TypeError);
  EXPECT_EQ(pairs(info.data), R"("a"=1)");
  EXPECT_THROW(info.add_headers(json::parse(R"([["only one"]])")), ValueError);
}

TEST(EndpointInfoParts, CustomDataIsTheBodyAndAddDataLeavesIt) {
  EndpointInfo info;
  // Custom data and the data pairs are stored side by side. extract() takes the custom data as the
  // body when it is set, so the pair a=1 is kept in the object but does not show in the result.
  info.update_custom_data(Value("raw"));
  info.add_data(Value("a"), Value(1));
  EXPECT_EQ(pairs(info.data), R"("a"=1)");
  EXPECT_EQ(json::dump(info.extract()), R"({"params": {}, "data": "raw", "headers": {}})");
}

struct ExtractCase {
  const char* name;
  std::function<void(EndpointInfo&)> build;
  const char* extracted;
};

TEST(EndpointInfoParts, ExtractResolvesThePartsAgainstTheVariables) {
  // One integer, one text and one null variable: the integer shows whether a type survives
  // substitution, and the null one serves as a key that resolves to nothing.
  const std::vector<projects::VariablePtr> variables{variable("page", "integer", Value(2)),
                                                     variable("who", "string", Value("Ann")),
                                                     variable("nothing", "string", Value())};
  // The returned function holds its own copy of v, since the parameter is gone once body returns.
  // The cases built with it show that placeholders are filled in before the text is read as JSON:
  // {"n": "<page>"} becomes {"n": "2"}, so n is a text and not the integer 2.
  auto body = [](Value v) { return [v](EndpointInfo& i) { i.custom_data = c(v); }; };
  const std::vector<ExtractCase> cases{
      {"no pairs", [](EndpointInfo&) {}, R"({"params": {}, "data": {}, "headers": {}})"},
      {"a null value stays",
       [](EndpointInfo& i) { i.add_param(Value("a"), Value()); },
       R"({"params": {"a": null}, "data": {}, "headers": {}})"},
      {"a repeated stored key: the first place, the later value",
       [](EndpointInfo& i) { i.params = {{c(Value("a")), c(Value(1))}, {c(Value("b")), c(Value(2))}, {c(Value("a")), c(Value(3))}}; },
       R"({"params": {"a": 3, "b": 2}, "data": {}, "headers": {}})"},
      {"a key whose formula gives null is left out",
       [](EndpointInfo& i) {
         // The key formula gives null and the whole pair is dropped, while a null value would be
         // kept. In the next pair the formula is the value and resolves to Ann.
         i.add_param(f("nothing"), Value(1));
         i.add_param(Value("kept"), f("who"));
       },
       R"({"params": {"kept": "Ann"}, "data": {}, "headers": {}})"},
      {"placeholders at any depth; a whole placeholder gives the value",
       [](EndpointInfo& i) {
         // "<page>" is the whole text, so the result is the integer 2 with its type. In "hi <who>"
         // the placeholder is only a part, so the value is written into the text, even inside a
         // list within a mapping.
         i.add_param(Value("page"), Value("<page>"));
         i.add_data(Value("greeting"), Value(json::parse(R"({"text": ["hi <who>"]})")));
         i.add_header(Value("X-Who"), Value("<who>"));
       },
       R"({"params": {"page": 2}, "data": {"greeting": {"text": ["hi Ann"]}}, "headers": {"X-Who": "Ann"}})"},
      {"custom data holding a JSON object", body(Value(R"({"n": "<page>"})")),
       R"({"params": {}, "data": {"n": "2"}, "headers": {}})"},
      {"custom data between double quotes stays", body(Value(R"("quoted")")),
       R"({"params": {}, "data": "\"quoted\"", "headers": {}})"},
      {"custom data that is not JSON stays", body(Value("a=1&b=2")),
       R"({"params": {}, "data": "a=1&b=2", "headers": {}})"},
      {"custom data null as text", body(Value("null")), R"({"params": {}, "data": {}, "headers": {}})"},
      {"empty custom data is not parsed", body(Value("")), R"({"params": {}, "data": "", "headers": {}})"},
      {"custom data with a null value", body(Value()), R"({"params": {}, "data": {}, "headers": {}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EndpointInfo info;
    tc.build(info);
    // The dumped text is compared, so the order of keys and the difference between 2 and "2" count
    // as well.
    EXPECT_EQ(json::dump(info.extract(variables)), tc.extracted);
  }
}

TEST(EndpointInfoParts, UpdateMergesCopiesStayApartAndStaticPartsLoad) {
  EndpointInfo connection;
  connection.add_header(Value("Authorization"), Value("Bearer t"));
  connection.add_param(Value("a"), Value(1));
  connection.update_custom_data(Value("old"));
  EndpointInfo endpoint;
  endpoint.add_header(Value("authorization"), Value("Basic b"));
  // Appended directly, because add_param would refuse the empty key. The merge has to skip it
  // itself, and the merged parameters hold only a and b.
  endpoint.params.emplace_back(c(Value("")), c(Value("skipped")));
  endpoint.add_param(Value("b"), Value(2));

  EndpointInfo copy = connection;
  // update changes the object it is called on and returns that same object, so calls can be
  // chained. The pairs go through the usual matching: the lower-case authorization replaces the
  // header of the connection, key included.
  EndpointInfo& merged = copy.update(endpoint);
  EXPECT_EQ(&merged, &copy);
  EXPECT_EQ(pairs(copy.params), R"("a"=1; "b"=2)");
  EXPECT_EQ(pairs(copy.headers), R"("authorization"="Basic b")");
  EXPECT_FALSE(copy.custom_data);  // the other's none clears it
  // The source of the copy is untouched.
  EXPECT_EQ(pairs(connection.headers), R"("Authorization"="Bearer t")");
  EXPECT_TRUE(connection.custom_data);

  // A body that is a mapping becomes data pairs. Any other shape cannot be split into pairs, so
  // the list [1, 2] is kept whole as custom data and data stays empty.
  const EndpointInfo rebuilt =
      EndpointInfo::load_from_static(json::parse(R"({"p": 1})"), json::parse("[1, 2]"), Value::map());
  EXPECT_EQ(pairs(rebuilt.params), R"("p"=1)");
  EXPECT_TRUE(rebuilt.data.empty());
  EXPECT_TRUE(rebuilt.headers.empty());
  ASSERT_TRUE(rebuilt.custom_data);
  EXPECT_EQ(json::dump(rebuilt.custom_data->value), "[1, 2]");
  EXPECT_EQ(pairs(EndpointInfo::load_from_static(Value::map(), json::parse(R"({"d": true})"), Value::map()).data),
            R"("d"=true)");
  // Empty headers are fine as a mapping, but null parameters with a null body are refused.
  EXPECT_THROW((void)EndpointInfo::load_from_static(Value(), Value(), Value::map()), model::ModelValidationError);
}

TEST(EndpointInfoParts, ToDictIsOneLineOfAsciiJson) {
  EndpointInfo info;
  info.add_param(Value("caf\xc3\xa9"), Value("\xf0\x9f\x98\x80"));
  // An input writes just the member it uses: "value" for a constant, "assignment" for a formula.
  info.add_header(Value("X"), f("token"));
  EXPECT_EQ(info.to_dict(),
            R"({"custom_data": null, "params": [[{"value": "caf\u00e9"}, {"value": "\ud83d\ude00"}]], )"
            R"("data": [], "headers": [[{"value": "X"}, {"assignment": "token"}]]})");
  info.update_custom_data(Value(""));  // false custom data is written as null
  EXPECT_NE(info.to_dict().find(R"("custom_data": null)"), std::string::npos);
  info.update_custom_data(Value(json::parse(R"({"a": 1})")));
  // The 33 characters reach just past the 1, which is enough to show that custom data comes first
  // and is wrapped in a "value" object.
  EXPECT_EQ(info.to_dict().substr(0, 33), R"({"custom_data": {"value": {"a": 1)");
}

}  // namespace
}  // namespace vx::adaptors::api
