// The record of one HTTP exchange and the base response built from it:
// classification of the body, the readable copy, success, errors,
// response parameters and value lookups by formula, header, JSON path,
// ElementPath and the whole text, all on real replies of the in-process
// fixture service.
#include "backend/adaptors/api/endpoint_response/endpoint_response.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_response/element_path.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/xml_document.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/projects/variables.hpp"
#include "http_reply.hpp"

namespace vx::adaptors::api {
namespace {

using projects::ValueOrFormula;
using test::FixtureAnswer;

// A Basic endpoint with `extra` stored fields.
std::shared_ptr<Endpoint> endpoint_with(const std::string& extra = "") {
  // The object is joined together as text, so `extra` must be one or more complete `"key": value`
  // members with no leading comma and no closing brace. An empty `extra` adds no comma, which
  // keeps the JSON well formed.
  return endpoint_from_json(json::parse(R"({"name": "Basic", "identifier": "e", "method": "GET", "endpoint_info": {},
      "inherit_headers": true)" + (extra.empty() ? "" : ", " + extra) + "}"));
}

// The assignment replaces the whole header list instead of adding to it, so pass every extra
// header in one call. A name may occur twice in the list, which the tests of joined headers rely
// on.
FixtureAnswer with_headers(FixtureAnswer a, test::FixtureHeaders headers) {
  a.headers = std::move(headers);
  return a;
}

// Python-style text lets one string comparison cover a nested value, the order of its map keys and
// the difference between a missing value and a string: None against 'None'.
std::string repr(const Value& v) { return py_repr(v); }

// `type` must be a name that projects::variable_type knows. The tests pass "string" or "integer"
// where the kind is meant to fit the value and otherwise leave "other".
projects::VariablePtr variable(std::string name, Value value, const char* type = "other") {
  projects::VariableInit init;
  init.name = std::move(name);
  init.data_type = projects::variable_type(type);
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

// GoogleTest builds a new fixture object for each test, so every test gets its own service, reply
// source and Basic endpoint.
class EndpointResponseTest : public ::testing::Test {
 protected:
  test::FixtureService service;
  // `replies` is built from `service`, so it has to be declared after it: members are constructed
  // in order of declaration and destroyed in reverse, which keeps the service alive for as long as
  // its reply source.
  test_support::ReplySource replies{service};
  std::shared_ptr<Endpoint> basic = endpoint_with();

  // Sends the answer through the fixture service and builds the response from the resulting
  // record. A null `endpoint` selects the Basic one; a given pointer stays owned by the caller.
  // The variables live in this function's own parameter, so the address handed to the constructor
  // is good only until the function returns.
  EndpointResponse respond(FixtureAnswer answer, const Endpoint* endpoint = nullptr,
                           std::vector<projects::VariablePtr> variables = {}) {
    return EndpointResponse(endpoint ? *endpoint : *basic, nullptr, replies.of(std::move(answer)), &variables);
  }
};

// --- the record -----------------------------------------------------------------

TEST(HTTPResponseRecord, OkCoversTheSuccessRangeOnly) {
  // Both edges are tested from each side: 199 and 300 are out, 200 and 299 are in. A default
  // record with only its status set is enough, since ok() needs no exchange.
  for (auto [status, ok] : std::vector<std::pair<int, bool>>{{200, true}, {299, true}, {199, false}, {300, false}, {404, false}}) {
    HTTPResponse r;
    r.status_code = status;
    EXPECT_EQ(r.ok(), ok) << status;
  }
  EXPECT_EQ(HTTPResponse{}.schema_version, 1);
}

TEST_F(EndpointResponseTest, RecordKeepsWhatCameBackAndWhatWasSent) {
  // The map describes the request as it was sent. It carries both "data" and "content" so that the
  // precedence between them shows, and no "params" entry, so request_params has to stay none.
  auto plain = replies.of(FixtureAnswer::text("<html><body>hi</body></html>", "text/html"),
                          ValueMap{{Value("data"), Value("a=1")}, {Value("content"), Value("raw")},
                                   {Value("headers"), Value(std::make_shared<ValueMap>(ValueMap{{Value("X-A"), Value("1")}}))}});
  // The first half of the check matters: links can also be unset, and an unset value is a
  // different state from an empty map, as the link lookup at the end of these tests shows.
  EXPECT_TRUE(plain->links && plain->links->empty()) << "no Link header: an empty map";
  EXPECT_TRUE(plain->json().is_none());
  EXPECT_EQ(plain->request_body, Value("a=1")) << "form data wins over raw content";
  EXPECT_TRUE(plain->request_params.is_none());
  EXPECT_EQ(plain->request_headers.as_map().at(Value("X-A")), Value("1"));
  EXPECT_EQ(plain->content, "<html><body>hi</body></html>");

  // "5", "null" and the quoted string are valid JSON, yet they leave json_obj none just like an
  // empty or non-JSON body. A none json_obj therefore does not tell whether the body could be
  // parsed.
  for (const char* body : {"", "plain words", "5", "null", R"("text")"}) {
    EXPECT_TRUE(replies.of(FixtureAnswer::text(body, "text/plain"))->json_obj.is_none()) << body;
  }

  // X-Tag is sent twice to show that repeated headers are joined with ", " in sending order, and
  // that a lookup ignores the case of the name.
  auto twice = replies.of(with_headers(FixtureAnswer::json("[1]"),
                                       {{"X-Tag", "a"}, {"X-Tag", "b"},
                                        {"Link", R"(<http://h/items?_page=2>; rel="next", <http://h/items?_page=5>; rel="last")"}}));
  EXPECT_EQ(twice->headers.get("x-tag"), "a, b");
  EXPECT_EQ(twice->headers.get("X-TAG"), "a, b");
  EXPECT_EQ(repr(twice->json()), "[1]");
  // The links are copied into a new shared map because a Value holds its map through a shared
  // pointer. Comparing the repr also fixes the order: relations as they stand in the header, and
  // 'url' before 'rel' in each entry.
  EXPECT_EQ(repr(Value(std::make_shared<ValueMap>(*twice->links))),
            "{'next': {'url': 'http://h/items?_page=2', 'rel': 'next'}, 'last': {'url': 'http://h/items?_page=5', 'rel': 'last'}}");
}

TEST_F(EndpointResponseTest, RecordDecodesByCharsetAndJsonByItsBytes) {
  auto latin1 = replies.of(FixtureAnswer::text(std::string(test::fixture_bodies::latin1_xml), "application/xml; charset=ISO-8859-1"));
  // The record's text is UTF-8 whatever charset the reply declares: the bytes C3 A9 searched for
  // here are the UTF-8 form of the "é" that ISO-8859-1 writes as the single byte E9.
  EXPECT_NE(latin1->text.find("Jos\xC3\xA9"), std::string::npos) << latin1->text;

  // "é" in UTF-16 little-endian with a byte-order mark.
  const char raw[] = "\xFF\xFE{\0\"\0a\0\"\0:\0 \0\"\0\xE9\0\"\0}\0";
  // The length has to be given explicitly, because the body contains NUL bytes and a plain
  // conversion from `raw` would stop after the third byte. sizeof also counts the literal's
  // terminator, hence the minus one, which leaves 22 bytes: the mark and ten two-byte characters.
  const std::string utf16(raw, sizeof raw - 1);
  auto wide = replies.of(FixtureAnswer::text(utf16, "application/json"));
  // No charset is declared, so the encoding of the JSON has to be recognised from the bytes
  // themselves. The decoded value comes out as UTF-8.
  ASSERT_TRUE(wide->json_obj.is_map());
  EXPECT_EQ(wide->json_obj.as_map().at(Value("a")), Value("\xC3\xA9"));
}

// Text and content may share one buffer only when decoding changes no byte, that is when the
// charset is UTF-8 or absent and the body is valid UTF-8. Any conversion or replacement needs a
// buffer of its own.
TEST_F(EndpointResponseTest, ABodyThatDecodingLeavesAsItIsIsHeldOnce) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    bool shared;       // the text is the raw body's own buffer
    std::string text;  // bytes.decode(charset or "utf-8", "replace")
  };
  std::vector<Case> cases{
      {"UTF-8 JSON", R"({"name": "Jos\u00e9", "raw": "Jos)" "\xC3\xA9" R"("})", "application/json", true,
       R"({"name": "Jos\u00e9", "raw": "Jos)" "\xC3\xA9" R"("})"},
      {"UTF-8 declared", "caf\xC3\xA9", "text/plain; charset=UTF-8", true, "caf\xC3\xA9"},
      {"Latin-1 declared", "caf\xE9", "text/plain; charset=ISO-8859-1", false, "caf\xC3\xA9"},
      {"not UTF-8, nothing declared", "a\xFF" "b", "text/plain", false, "a\xEF\xBF\xBD" "b"},
  };
  // Long ASCII runs are passed over eight bytes at a time: a byte that is
  // not UTF-8 is found at every place in such a run, and a sequence across
  // the boundary of two runs is still read whole.
  for (std::size_t at = 0; at < 17; ++at) {
    // The body is 21 bytes long with FF at offset `at`, from 0 to 16, which covers two full
    // eight-byte steps and the start of a third. FF turns into the three bytes of U+FFFD, so the
    // text is 23 bytes long and cannot share the buffer.
    cases.push_back({"a bad byte in a long ASCII run", std::string(at, 'a') + "\xFF" + std::string(20 - at, 'b'),
                     "text/plain", false, std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(20 - at, 'b')});
    // With `at` = 7 the sequence takes offsets 7 and 8, and with 15 it takes 15 and 16, so each of
    // these pairs lies across two eight-byte steps. It is valid UTF-8 all the same, so the buffer
    // must stay shared.
    cases.push_back({"a whole sequence in a long ASCII run", std::string(at, 'a') + "\xC3\xA9" + std::string(20 - at, 'b'),
                     "text/plain", true, std::string(at, 'a') + "\xC3\xA9" + std::string(20 - at, 'b')});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = respond(FixtureAnswer::text(c.body, c.content_type));
    EXPECT_EQ(r.http_response->content, c.body);
    EXPECT_EQ(r.text, c.text);
    // same_buffer is about identity, not equal contents. Together with the next check it covers
    // the whole chain: the response's text is always the record's buffer, and that one is the raw
    // body's buffer only where the case says so.
    EXPECT_EQ(r.http_response->text.same_buffer(r.http_response->content), c.shared);
    EXPECT_TRUE(r.text.same_buffer(r.http_response->text));
    // Formulas still read the whole text.
    EXPECT_EQ(r.get_value_by_path(ValueOrFormula::formula("text")), Value(c.text));
  }
}

// --- classification and the readable copy ---------------------------------------

TEST_F(EndpointResponseTest, ClassifiesTheBody) {
  struct Case {
    std::string body;
    std::string content_type;
    ResponseType type;
    std::string pretty;  // empty: the text itself
  };
  // The body decides, not the content type. XML needs "<?xml" and a space at the very first byte,
  // so a leading blank or newline, or a newline after "<?xml", gives OTHER, while an unclosed
  // document still counts as XML and only loses its readable copy. "42" is OTHER even as
  // application/json. The readable XML drops the encoding and indents by one space; the JSON
  // indents by two and escapes non-ASCII characters.
  const std::vector<Case> cases{
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><a>1</a><b x=\"y\"/><c><d>2</d></c></r>", "application/xml",
       ResponseType::XML, "<?xml version=\"1.0\" ?>\n<r>\n <a>1</a>\n <b x=\"y\"/>\n <c>\n  <d>2</d>\n </c>\n</r>\n"},
      {" <?xml version=\"1.0\"?><r/>", "application/xml", ResponseType::OTHER, ""},
      {"\n<?xml version=\"1.0\"?><r/>", "application/xml", ResponseType::OTHER, ""},
      {"<?xml\nversion=\"1.0\"?><r/>", "application/xml", ResponseType::OTHER, ""},
      {"<?xml version=\"1.0\"?><r><unclosed>", "application/xml", ResponseType::XML, ""},
      {R"([{"a": "\u00e9"}])", "application/json", ResponseType::JSON, "[\n  {\n    \"a\": \"\\u00e9\"\n  }\n]"},
      {R"({"z": 1, "a": [true, null]})", "application/json", ResponseType::JSON,
       "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}"},
      {"<html><body>hi</body></html>", "text/html", ResponseType::OTHER, ""},
      {"42", "application/json", ResponseType::OTHER, ""},
  };
  for (const auto& c : cases) {
    const auto r = respond(FixtureAnswer::text(c.body, c.content_type));
    EXPECT_EQ(r.response_type, c.type) << c.body;
    EXPECT_EQ(r.pretty(), c.pretty.empty() ? c.body : c.pretty) << c.body;
    // The "json" variable is present for every type, but it holds a value only for JSON bodies, so
    // a formula can test it without a missing-name error.
    EXPECT_EQ(r.variable_dict.at(Value("json")).is_none(), c.type != ResponseType::JSON) << c.body;
  }
  const auto array = respond(FixtureAnswer::json("[1, 2]"));
  EXPECT_EQ(repr(array.variable_dict.at(Value("json"))), "[1, 2]");
}

TEST_F(EndpointResponseTest, OffersItsVariablesToFormulas) {
  auto r = respond(with_headers(FixtureAnswer::json(R"({"a": 1})", 201), {{"X-Tag", "a"}, {"X-Tag", "b"}}), nullptr,
                   {variable("mine", Value("v"), "string")});
  std::vector<std::string> names;
  for (const auto& [k, v] : r.variable_dict) names.push_back(k.as_string());
  // The order is checked too: the built-in names come first, then the caller's variables, and
  // "item" last.
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "status_code", "text", "json", "parameters", "url", "headers",
                                             "mine", "item"}));
  EXPECT_EQ(r.variable_dict.at(Value("headers")).as_map().at(Value("x-tag")), Value("a, b"));
  // Worked through: the status is 201 and json['a'] is 1, so 201 * 10 + 1 gives 2011.
  EXPECT_EQ(r.get_value_by_path(ValueOrFormula::formula("status_code * 10 + json['a']")), Value(2011));
  EXPECT_EQ(r.get_value_by_path(ValueOrFormula::formula("mine + headers['x-tag']")), Value("va, b"));
  // The third argument is what the formula sees as `item`, so json::parse supplies a map whose 'k'
  // is 7.
  EXPECT_EQ(r.get_value_by_path(ValueOrFormula::formula("item['k']"), false, json::parse(R"({"k": 7})")), Value(7));
}

// --- success and errors ------------------------------------------------------------

TEST_F(EndpointResponseTest, JudgesSuccessByTheCondition) {
  struct Case {
    std::string condition;  // stored form of success_condition
    int status;
    bool success;
  };
  // A stored null acts like a field that was left out: 204 succeeds and 302 does not. An empty
  // expression is different, as it fails even a 200. A condition of its own replaces the status
  // check altogether, so a 500 whose json['ok'] is 1 succeeds.
  const std::vector<Case> cases{
      {"", 204, true},   // the default condition
      {"", 302, false},
      {R"("success_condition": null)", 204, true},
      {R"("success_condition": null)", 302, false},
      {R"("success_condition": {"expression_string": ""})", 200, false},
      {R"("success_condition": {"expression_string": "json['ok']"})", 500, true},
  };
  for (const auto& c : cases) {
    auto endpoint = endpoint_with(c.condition);
    auto answer = c.status == 302 ? FixtureAnswer::redirect("/elsewhere") : FixtureAnswer::json(R"({"ok": 1})", c.status);
    EXPECT_EQ(respond(answer, endpoint.get()).is_success, c.success) << c.condition << " " << c.status;
  }
  // A variable named status_code stands in for the real one.
  EXPECT_FALSE(respond(FixtureAnswer::json("{}"), nullptr, {variable("status_code", Value(500), "integer")}).is_success);
  // An error raised while the condition is evaluated leaves the constructor, so no response object
  // exists afterwards. The error path behaves the opposite way: its failures are swallowed.
  auto failing = endpoint_with(R"("success_condition": {"expression_string": "1/0"})");
  EXPECT_THROW((void)respond(FixtureAnswer::json("{}"), failing.get()), ZeroDivisionError);
}

TEST_F(EndpointResponseTest, CollectsErrorsByTheErrorPath) {
  // Only non-empty strings are collected from a list, so '' and 3 are dropped without notice.
  auto listing = endpoint_with(R"("error_path": {"expression_string": "['first', '', 3, 'second']"})");
  EXPECT_EQ(respond(FixtureAnswer::json("{}"), listing.get()).errors, (std::vector<std::string>{"first", "second"}));
  // A single string becomes a list of one. The failure checked below comes from status 400 under
  // the default condition, not from the error that was found.
  auto single = endpoint_with(R"("error_path": {"expression_string": "json['message']"})");
  auto r = respond(FixtureAnswer::json(R"({"message": "bad input"})", 400), single.get());
  EXPECT_EQ(r.errors, (std::vector<std::string>{"bad input"}));
  EXPECT_FALSE(r.is_success);
  // json['missing'] raises on an empty object; the constructor turns that into an empty error list
  // and carries on.
  auto raising = endpoint_with(R"("error_path": {"expression_string": "json['missing']"})");
  auto quiet = respond(FixtureAnswer::json("{}"), raising.get());
  EXPECT_TRUE(quiet.errors.empty());
  EXPECT_TRUE(quiet.is_success) << "errors do not decide success";
}

TEST_F(EndpointResponseTest, ReadsResponseParametersBeforeErrorsAndSuccess) {
  // One parameter is a JSON path and the other a header name, so both kinds of lookup are used.
  // The condition reads parameters['id'], which works only if the parameters are stored before it
  // is evaluated.
  auto endpoint = endpoint_with(R"("response_parameters": {"id": "data.id", "kind": "content-type"},
      "success_condition": {"expression_string": "parameters['id'] == 7"})");
  auto r = respond(FixtureAnswer::json(R"({"data": {"id": 7}})"), endpoint.get());
  EXPECT_EQ(repr(Value(std::make_shared<ValueMap>(r.parameter_data))), "{'id': 7, 'kind': 'application/json'}");
  EXPECT_TRUE(r.is_success);

  auto on_text = endpoint_with(R"("response_parameters": {"id": "data.id"})");
  try {
    (void)respond(FixtureAnswer::text("plain", "text/plain"), on_text.get());
    // Reaching this statement means nothing was thrown. The try block is used in place of
    // EXPECT_THROW because the message, with its path and response type, is checked as well.
    ADD_FAILURE() << "a body path on a text reply fails the construction";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Could not fetch value for path 'data.id' from response of type OTHER.");
  }
}

// --- lookups --------------------------------------------------------------------------

TEST_F(EndpointResponseTest, LooksUpHeadersAndJson) {
  // The body has a "content-type" key of its own, so the first lookup shows which side wins: the
  // header's "application/json" and not "body".
  auto r = respond(FixtureAnswer::json(R"({"content-type": "body", "a": {"b": [10, 20]}, "n": null})"));
  EXPECT_EQ(r.get_value_by_path("Content-Type"), Value("application/json")) << "a header name never reaches the body";
  EXPECT_EQ(r.get_value_by_path("a.b[1]"), Value(20));
  EXPECT_EQ(repr(r.get_value_by_path("$.a.b[*]", true)), "[10, 20]");
  EXPECT_TRUE(r.get_value_by_path("missing").is_none());
  // A JSON path without a match gives none even when several values are asked for. An empty
  // constant behaves differently below: with the same flag it gives an empty list.
  EXPECT_TRUE(r.get_value_by_path("missing", true).is_none());
  // A path that cannot be parsed raises, unlike a well-formed path that merely finds nothing.
  EXPECT_THROW((void)r.get_value_by_path("$[?(", false), ValueError);
  EXPECT_TRUE(r.get_value_by_path(ValueOrFormula::constant(Value())).is_none());
  EXPECT_EQ(repr(r.get_value_by_path(ValueOrFormula::constant(Value()), true)), "[]");
  EXPECT_EQ(r.get_value_by_path(ValueOrFormula::constant(Value(5))), Value(5));
  EXPECT_EQ(r.get_value_by_path(ValueOrFormula::formula("")), Value());
  // A root passed as third argument replaces the body as the place to search: "b" is found at its
  // top level, where the body has no such key.
  EXPECT_EQ(r.get_value_by_path("b", false, json::parse(R"({"b": 3})")), Value(3));
  EXPECT_EQ(repr(r.get_value_by_path("a", false, Value::map())), "{'b': [10, 20]}") << "an empty root means the body";
}

TEST_F(EndpointResponseTest, LooksUpXmlByElementPath) {
  struct Case {
    std::string body;
    std::string path;
    bool multiple;
    std::string expected;  // repr
  };
  const std::string three = "<?xml version=\"1.0\"?><r><a>1</a><a>2</a><a/></r>";
  const std::string ns = "<?xml version=\"1.0\"?><r xmlns:p=\"urn:p\"><p:a>in</p:a><a>out</a></r>";
  const std::string items =
      "<?xml version=\"1.0\"?><r><items><item kind=\"x\"><n>1</n>one</item><item kind=\"y\"><n>2</n>two</item>"
      "<item><n>3</n>three</item></items></r>";
  // Paths start below the root element, so "r/a" finds nothing in a document whose root is r.
  // Positions count from 1, and without `multiple` the first match is taken. An element's value is
  // only the text before its first child: "one" follows <n>, so the item itself gives None. An
  // ISO-8859-1 declaration over UTF-8 bytes still reads "José", while an ascii one drops the "é".
  const std::vector<Case> cases{
      {three, "a", false, "'1'"},
      {three, "a", true, "['1', '2', None]"},
      {three, "r/a", false, "None"},
      {three, "", false, "None"},
      {three, "./a[2]", false, "'2'"},
      {three, "a[last()]", true, "[None]"},
      {three, "*", true, "['1', '2', None]"},
      {ns, "{urn:p}a", false, "'in'"},
      {ns, "a", true, "['out']"},
      {ns, "{*}a", true, "['in', 'out']"},
      {items, ".//n", true, "['1', '2', '3']"},
      {items, "items/item[@kind='y']/n", false, "'2'"},
      {items, "items/item[@kind]", true, "[None, None]"},
      {items, "items/item[n='3']/n", false, "'3'"},
      {items, "items/item/n/../n", true, "['1', '2', '3']"},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><r><a>Jos\xC3\xA9</a></r>", "a", false, "'Jos\xC3\xA9'"},
      {"<?xml version=\"1.0\" encoding=\"ascii\"?><r><a>Jos\xC3\xA9</a></r>", "a", false, "'Jos'"},
      {"<?xml version=\"1.0\"?><r encoding='ascii'><a>\xC3\xA9x</a></r>", "a", false, "'x'"},
  };
  for (const auto& c : cases) {
    auto r = respond(FixtureAnswer::text(c.body, "application/xml"));
    // ASSERT is used because a body classified otherwise would take another lookup path, and the
    // comparison after it would mean nothing.
    ASSERT_EQ(r.response_type, ResponseType::XML) << c.body;
    EXPECT_EQ(repr(r.get_value_by_path(c.path, c.multiple)), c.expected) << c.body << " " << c.path;
  }
}

TEST_F(EndpointResponseTest, RefusesUnsafeOrBrokenXml) {
  // Building the response succeeds although the document has a DOCTYPE. The refusal appears only
  // when a path lookup needs the parsed tree, and the readable copy falls back to the text.
  auto dtd = respond(FixtureAnswer::text(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE items [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>\n<items><item>&secret;</item></items>",
      "application/xml"));
  EXPECT_EQ(dtd.response_type, ResponseType::XML);
  EXPECT_EQ(dtd.pretty(), dtd.text) << "a refused document keeps its text";
  EXPECT_THROW((void)dtd.get_value_by_path("item"), XmlDoctypeError);
  // Classification does not need a well-formed document, so both this body and the one with an
  // unknown encoding name fail at the lookup, each with its own error type.
  auto broken = respond(FixtureAnswer::text("<?xml version=\"1.0\"?><r><a>", "application/xml"));
  EXPECT_THROW((void)broken.get_value_by_path("a"), XmlSyntaxError);
  auto unknown = respond(FixtureAnswer::text("<?xml version=\"1.0\" encoding=\"no-such-code\"?><r/>", "application/xml"));
  EXPECT_THROW((void)unknown.get_value_by_path("a"), LookupError);
  // These paths are rejected by compile alone, with no document involved: an absolute path, an
  // unclosed predicate, position 0 where counting starts at 1, a predicate without a tag before
  // it, and an attribute test without a name.
  for (const char* path : {"/r", "a[", "a[0]", "[1]", "a[@]", "a/[1]"}) {
    EXPECT_THROW((void)ElementPath::compile(path), ElementPathError) << path;
  }
}

TEST_F(EndpointResponseTest, OtherBodiesGiveTheirTextForTheEmptyPathOnly) {
  auto r = respond(FixtureAnswer::text("just words", "text/plain"));
  EXPECT_EQ(r.get_value_by_path(""), Value("just words"));
  // Asking for several values does not wrap the text in a list here, unlike a JSON or XML lookup
  // that finds matches.
  EXPECT_EQ(r.get_value_by_path("", true), Value("just words"));
  try {
    (void)r.get_value_by_path("a.b");
    ADD_FAILURE() << "a body path on a text reply fails";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Could not fetch value for path 'a.b' from response of type OTHER.");
  }
}

TEST_F(EndpointResponseTest, FindsLinksByRelation) {
  auto r = respond(with_headers(FixtureAnswer::json("[]"), {{"Link", R"(<http://h/items?_page=2>; rel="next")"}}));
  EXPECT_EQ(r.get_link_header_by_rel("next"), "http://h/items?_page=2");
  EXPECT_EQ(r.get_link_header_by_rel("prev"), std::nullopt);
  // This record is made by hand so that its links can be unset. An unset value raises, whereas a
  // map that merely lacks the relation gives nullopt, as "prev" does above.
  auto record = std::make_shared<HTTPResponse>();
  record->links.reset();
  EXPECT_THROW((void)EndpointResponse(*basic, nullptr, record).get_link_header_by_rel("next"), ValueError);
}

// Link headers as RFC 8288 lets a service write them: a target in angle
// brackets may hold ';' and ',', a quoted parameter may hold them too, and
// "rel" is a list of relation types, apart by blanks and read without
// regard to case.
TEST_F(EndpointResponseTest, FindsTheNextLinkInEveryFormALinkHeaderTakes) {
  // Each row names one target as "next" and surrounds it with text a simple split would trip over:
  // other relations, separators inside quotes or brackets, and an escaped quote followed by
  // rel=prev inside a title.
  const std::vector<std::string> headers = {
      R"(<http://h/items?page=2>; rel="next")",
      R"(<http://h/items?page=2>; rel=next)",
      R"(<http://h/items?page=1>; rel="prev", <http://h/items?page=2>; rel="next")",
      R"(<http://h/items?page=2>; rel="next prefetch")",
      R"(<http://h/items?page=2>; rel="prefetch  next")",
      R"(<http://h/items?page=2>; REL="Next")",
      R"(<http://h/items?page=2>;rel=NEXT)",
      R"(<http://h/items?page=1>; rel="first"; title="First, <page>", <http://h/items?page=2>; title="Next; then, <more>"; rel="next")",
      R"(<http://h/items?page=2>; title="say \"rel=prev\"; then, <x>"; rel="next")",
      R"(<http://h/items;v=1?page=2>; rel="next")",
      R"(<http://h/items?page=2&ids=1,2;3>; rel="next")",
      R"(<http://h/items?page=9>; rel="prefetch", <http://h/items?page=2>; rel="next", <http://h/items?page=5>; rel="last")",
  };
  for (const std::string& header : headers) {
    SCOPED_TRACE(header);
    auto r = respond(with_headers(FixtureAnswer::json("[]"), {{"Link", header}}));
    const auto next = r.get_link_header_by_rel("next");
    // Recording the failure and moving on keeps the remaining headers tested, and it avoids
    // reading an empty optional.
    if (!next) {
      ADD_FAILURE() << "no next link";
      continue;
    }
    // Two rows have a separator inside the target itself, and these must come back whole up to the
    // closing bracket. All the others point to plain page 2.
    const std::string expected = header.find("items;v=1") != std::string::npos ? "http://h/items;v=1?page=2"
                                 : header.find("ids=") != std::string::npos    ? "http://h/items?page=2&ids=1,2;3"
                                                                               : "http://h/items?page=2";
    EXPECT_EQ(*next, expected);
  }
}

}  // namespace
}  // namespace vx::adaptors::api
