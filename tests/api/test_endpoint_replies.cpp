// How an endpoint test reads a reply: the interpretation by endpoint kind
// (records, attachments, counts, tokens and their lifetime, metadata), its
// display form and masking of secrets, and the paging report. Replies come
// from the fixture service, the JSON REST server and the OAuth2 issuer.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_response/http_response.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/adaptors/api/http_reply.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/test_endpoint/interpretation.hpp"
#include "backend/adaptors/api/test_endpoint/pagination_report.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/json.hpp"
#include "endpoint_test_fixture.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using namespace adaptors::api::test_endpoint;
using adaptors::api::test_support::ReplySource;

// Makes a path setting holding a fixed text: constant("rows") gives {"value": "rows",
// "assignment": null}. The text is pasted in unescaped, so a quote or a backslash in it would
// break the JSON that endpoint_of parses.
std::string constant(const std::string& text) { return R"({"value": ")" + text + R"(", "assignment": null})"; }

// Parses an endpoint from JSON text, with extra pasted in as raw members after a comma that is
// left out when extra is empty. Kind has to be a class that the parser's result for this kind can
// be cast to: otherwise the failure is recorded, the test goes on, and the caller holds a null
// pointer.
template <class Kind = Endpoint>
std::shared_ptr<Kind> endpoint_of(const std::string& kind, const std::string& extra = "") {
  auto e = std::dynamic_pointer_cast<Kind>(endpoint_from_json(json::parse(
      R"({"name": ")" + kind + R"(", "id": "e", "identifier": "e", "method": "GET", "endpoint_info": {}, )"
      R"("inherit_headers": true)" + (extra.empty() ? "" : ", " + extra) + "}")));
  EXPECT_TRUE(e) << kind;
  return e;
}

// Fixes the record list path to "rows", so replies meant to yield records put their list under
// that key. Further settings come as raw JSON members, as for endpoint_of.
std::shared_ptr<ExtractEndpoint> extract_with(const std::string& extra = "") {
  return endpoint_of<ExtractEndpoint>("Extract", R"("record_list_path": )" + constant("rows") +
                                                     (extra.empty() ? "" : ", " + extra));
}

// Counts pieces, not bytes: 81 times "é" is 81 code points but 162 bytes in UTF-8, which is what
// the preview test relies on. Zero times gives an empty text.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Replaces the answer's whole header list and does not merge into it. The answer is taken by
// value, so the caller's own stays as it was.
FixtureAnswer with_headers(FixtureAnswer answer, FixtureHeaders headers) {
  answer.headers = std::move(headers);
  return answer;
}

// Each test gets a new fixture object, and with it a service and a connection of its own. Replies
// are fetched from that service and handed straight to the interpretation or the paging report, so
// what is under test is the reading of a reply and not the endpoint route around it.
class EndpointTestReplies : public EndpointTestSteps {
 protected:
  // The base class is set up first and the connection is made after it, to the service this object
  // has already constructed.
  void SetUp() override {
    EndpointTestSteps::SetUp();
    connection = connect(service.url());
  }

  // Interprets a reply as if the dialog had sent the given request members, which are raw JSON
  // such as "page_number": 3. No variables are passed, and the payload stays null except for the
  // batch kind, whose result gives it back.
  Value interpret(const Endpoint& endpoint, const std::shared_ptr<const HTTPResponse>& reply,
                  const std::string& members = "", const Value& payload = Value()) {
    return build_interpreted_results(endpoint, *connection, reply, {}, request(members), payload);
  }
  // Joins the keys in the map's own order, so a comparison checks their order as well as their
  // presence. The keys have to be strings.
  static std::string keys_of(const Value& map) {
    std::string out;
    for (const auto& [key, value] : map.as_map()) out += (out.empty() ? "" : " ") + key.as_string();
    return out;
  }
  // Gives the member as JSON text, so the text "17" comes back with its quotes and differs from
  // the number 17. A missing key gives <absent>, which is no JSON and so cannot be mistaken for a
  // null member.
  static std::string at(const Value& map, const char* key) {
    const Value* v = map.as_map().find(key);
    return v ? json::dump(*v) : "<absent>";
  }

  // Declared before replies, which is constructed from it: members are initialised in the order of
  // declaration.
  FixtureService service;
  ReplySource replies{service};
  // Null until SetUp has run.
  std::shared_ptr<APIConnection> connection;
};

TEST(EndpointTestDisplay, ValuesTheDialogCannotShowBecomeTheirRepresentation) {
  // A map that holds itself, to see that the display form ends on a cycle. The shared pointer
  // inside the map keeps its count above zero, which is why the entry is cleared at the end.
  auto self = std::make_shared<ValueMap>();
  self->set(Value("me"), Value(self));
  // Whatever JSON can carry is kept as it is; anything else turns into a string of its Python
  // representation. One date inside a list turns the whole list into a single string, not just
  // that element. The j delimiter is needed because these texts contain a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "null"},
      {json::parse(R"({"a": [1, 2.5, true]})"), R"({"a": [1, 2.5, true]})"},
      {Value("text"), R"("text")"},
      {Value(Decimal::parse("1.5")), R"j("Decimal('1.5')")j"},
      {Value(Date{2024, 5, 6}), R"j("datetime.date(2024, 5, 6)")j"},
      {Value::list({Value(Date{2024, 5, 6})}), R"j("[datetime.date(2024, 5, 6)]")j"},
      {Value::list({Value(1)}, SeqKind::Set), R"("{1}")"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(json::dump(to_display_value(value)), shown) << shown;
  // The inner occurrence of the map prints as {...}, as Python's repr does for a dictionary that
  // contains itself.
  const Value cyclic = to_display_value(Value(self));
  EXPECT_TRUE(cyclic.is_string());
  EXPECT_EQ(cyclic.as_string(), "{'me': {...}}");
  self->set(Value("me"), Value());  // breaks the cycle for the leak checks
}

TEST(EndpointTestDisplay, TokenPreviewsCutAfterEightyCharacters) {
  const std::string eighty(80, 'a');
  // The limit is 80 characters before the dots: 81 characters become the first 80 plus "...", and
  // exactly 80 stay untouched. Empty and null tokens both preview as null, and a number previews
  // as its text.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(eighty + "b"), json::dump(Value(eighty + "..."))},
      {Value(eighty), json::dump(Value(eighty))},
      // Code points, not bytes.
      {Value(repeat("é", 81)), json::dump(Value(repeat("é", 80) + "..."))},
      {Value(""), "null"},
      {Value(), "null"},
      {Value(12345), R"("12345")"},
  };
  for (const auto& [token, preview] : cases) EXPECT_EQ(json::dump(token_preview(token)), preview);
}

// A number whose text is a secret shows as the mask, wherever it stands; a
// secret that no number's text can be leaves every number as it is. The
// expected texts are python3's: json.dumps of the parsed document with each
// number whose str() is the secret replaced by the mask, and the secret
// replaced inside texts.
TEST(EndpointTestDisplay, ANumberThatIsASecretShowsAsTheMask) {
  // Holds near misses on purpose. 12345679 differs from the first secret in one digit, and the
  // thirty-digit number begins with 12345678. The float is written 1e20 here but prints as 1e+20,
  // and it is the printed form that a secret has to equal.
  const std::string document =
      R"({"n": [12345678, -1234567, 1234.5, 1e20, 123456789012345678901234567890, 12345679, "12345678 in text", )"
      R"(true, null], "m": {"k": 12345678}})";
  // A number is masked when its whole text equals the secret, while a text is masked wherever the
  // secret occurs in it. With 12345678 the long number that begins with those digits therefore
  // stays, but "12345678 in text" becomes "***REDACTED*** in text".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12345678",
       R"({"n": ["***REDACTED***", -1234567, 1234.5, 1e+20, 123456789012345678901234567890, 12345679, )"
       R"("***REDACTED*** in text", true, null], "m": {"k": "***REDACTED***"}})"},
      {"-1234567",
       R"({"n": [12345678, "***REDACTED***", 1234.5, 1e+20, 123456789012345678901234567890, 12345679, )"
       R"("12345678 in text", true, null], "m": {"k": 12345678}})"},
      {"1234.5",
       R"({"n": [12345678, -1234567, "***REDACTED***", 1e+20, 123456789012345678901234567890, 12345679, )"
       R"("12345678 in text", true, null], "m": {"k": 12345678}})"},
      {"1e+20",
       R"({"n": [12345678, -1234567, 1234.5, "***REDACTED***", 123456789012345678901234567890, 12345679, )"
       R"("12345678 in text", true, null], "m": {"k": 12345678}})"},
      {"123456789012345678901234567890",
       R"({"n": [12345678, -1234567, 1234.5, 1e+20, "***REDACTED***", 12345679, "12345678 in text", true, null], )"
       R"("m": {"k": 12345678}})"},
      {"vx-key-1234",
       R"({"n": [12345678, -1234567, 1234.5, 1e+20, 123456789012345678901234567890, 12345679, "12345678 in text", )"
       R"(true, null], "m": {"k": 12345678}})"},
  };
  const Value parsed = json::parse(document);
  for (const auto& [secret, shown] : cases) {
    // The same parsed document serves all the cases, so masking has to leave its argument alone:
    // masks written in place by the first secret would show up in the next case's result.
    EXPECT_EQ(json::dump(mask_answer_secrets(parsed, {secret})), shown) << secret;
  }
}

TEST(EndpointTestDisplay, RowsAreFlattenedByTheirDictionaryPaths) {
  struct Case {
    std::string row;
    std::vector<std::string> paths;
    std::string flat;
  };
  // A flattened row holds just what its paths lead to, so id is lost in the first case. When two
  // paths give the same key the earlier one wins: a stays 1 from values and extra adds only c. A
  // path that is missing, malformed, or leads to a list or a text adds nothing, and a row left
  // with nothing is {} and no error.
  const std::vector<Case> cases = {
      {R"({"id": "7", "values": {"a": 1, "b": 2}})", {"values"}, R"({"a": 1, "b": 2})"},
      {R"({"values": {"a": 1}, "extra": {"a": 2, "c": 3}})", {"values", "extra"}, R"({"a": 1, "c": 3})"},
      {R"({"values": [1], "name": "x", "deep": {"in": {"z": 0}}})", {"missing", "values", "name", "deep.in"}, R"({"z": 0})"},
      {R"({"values": "text"})", {"values", "$[bad"}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(flatten_by_field_dict_paths(json::parse(c.row), c.paths)), c.flat) << c.row;
  }
}

TEST_F(EndpointTestReplies, ExtractReadsTheRowsAsARunWouldAndFailsSoftly) {
  auto plain = extract_with();
  auto flat = extract_with(R"("field_dict_paths": ["values"])");
  const auto ok = replies.of(FixtureAnswer::json(R"({"rows": [{"id": 1, "values": {"a": 1}}, {"id": 2}]})"));
  Value result = interpret(*plain, ok);
  EXPECT_EQ(keys_of(result), "type success response_parameters records record_count is_last_page total_pages");
  EXPECT_EQ(at(result, "records"), R"([{"id": 1, "values": {"a": 1}}, {"id": 2}])");
  EXPECT_EQ(at(result, "record_count"), "2");
  // The second row has no values member and becomes an empty object. It is not dropped, so the
  // records still match the reply's rows one for one.
  EXPECT_EQ(at(interpret(*flat, ok), "records"), R"([{"a": 1}, {}])");

  // The page's offset falls back to 100 records a page, not the scheme's
  // size: page 3 starts at 200, and two rows then end a total of 202.
  Pagination scheme;
  scheme.name = "Pages";
  scheme.per_page_value = 50;
  scheme.offset_parameter = "offset";
  scheme.total_entries_header = "X-Total";
  auto paged = extract_with();
  // The endpoint points at the local scheme without owning it, so the scheme has to outlive each
  // use of the endpoint.
  paged->pagination = &scheme;
  const auto counted = replies.of(with_headers(FixtureAnswer::json(R"({"rows": [{"id": 1}, {"id": 2}]})"), {{"X-Total", "202"}}));
  EXPECT_EQ(at(interpret(*paged, counted, R"("page_number": 3)"), "is_last_page"), "true");
  // With a page size in the request the offset follows it: page 3 starts at 100, its two rows end
  // at 102, and 202 records are not yet reached.
  EXPECT_EQ(at(interpret(*paged, counted, R"("page_number": 3, "page_size": 50)"), "is_last_page"), "false");
  // The page count does use the scheme's size of 50 when the request gives none: 202 / 50 rounds
  // up to 5. At the offset's fallback of 100 it would be 3.
  EXPECT_EQ(at(interpret(*paged, counted, R"("page_number": 3)"), "total_pages"), "5");

  // Unsuccessful: no rows, the last page, no total.
  result = interpret(*plain, replies.of(FixtureAnswer::json(R"({"rows": [{"id": 1}]})", 500)));
  // Five members read in one string: success false, records [], count 0, last page true, total
  // pages null. The row in the body is ignored because the status is 500.
  EXPECT_EQ(at(result, "success") + at(result, "records") + at(result, "record_count") + at(result, "is_last_page") +
                at(result, "total_pages"),
            "false[]0truenull");
  // A successful reply without the record list.
  result = interpret(*plain, replies.of(FixtureAnswer::json(R"({"other": 1})")));
  // Success follows the status of the reply; a missing list shows as no records and does not turn
  // it false.
  EXPECT_EQ(at(result, "success") + at(result, "records") + at(result, "record_count"), "true[]0");
}

TEST_F(EndpointTestReplies, ExtractRowsCarryTheAttachmentsARunWouldBind) {
  // The record id of an attachment is read through the key field of the table named in the
  // request, so the table has to be loaded before a request names docs.
  load_tables(*connection, {table("docs", R"({"key": {"type_name": "String"}})", "key")});
  const std::string paths = R"("attachment_url_path": )" + constant("href") + R"(, "attachment_file_name_path": )" +
                            constant("name") + R"(, "attachment_file_size_path": )" + constant("size");
  // Flattening by meta would drop files from a row, so finding the attachments at all shows that
  // they are read from the row as it was received.
  auto listed = extract_with(R"("field_dict_paths": ["meta"], "attachment_list_path": )" + constant("files") + ", " + paths);
  const auto reply = replies.of(FixtureAnswer::json(
      R"({"rows": [{"meta": {"key": "K1"}, "files": [{"name": "a.txt", "size": 1, "href": "u/a"}, {"name": "b.txt"}]},)"
      R"( {"meta": {"key": "K2"}, "files": [{"name": "c"}, {"name": "d"}, {"name": "e"}]},)"
      R"( {"meta": {}, "files": [{"size": 4}]}]})"));
  Value result = interpret(*listed, reply, R"("table_name": "docs")");
  // Refers into result, so it may be used only until result is assigned again further down.
  const auto& per_record = result.as_map().find("attachments_per_record")->as_list().items;
  ASSERT_EQ(per_record.size(), 3u);
  EXPECT_EQ(per_record[0].as_list().items.size(), 2u);
  EXPECT_EQ(per_record[1].as_list().items.size(), 3u);
  // A row whose description has no file name contributes nothing.
  EXPECT_TRUE(per_record[2].as_list().items.empty());
  // Two from the first row, three from the second and none from the third.
  EXPECT_EQ(at(result, "attachment_count"), "5");
  // The key is read from the flattened row.
  EXPECT_EQ(json::dump(result.as_map().find("attachments")->as_list().items[0]),
            R"({"record_id": "K1", "file_name": "a.txt", "file_type": null, "file_size": 1, "url": "u/a", "schema_version": 1})");
  // The flat list keeps the order of the rows: items 0 and 1 belong to K1, items 2 to 4 to K2. A
  // missing record_id shows as "absent", so the comparison fails without a null pointer being
  // read.
  EXPECT_EQ(json::dump(result.as_map().find("attachments")->as_list().items[4].as_map().find("record_id") != nullptr
                           ? *result.as_map().find("attachments")->as_list().items[4].as_map().find("record_id")
                           : Value("absent")),
            R"("K2")");

  // No table selected: no key. Both paths set: the list path alone.
  auto both = extract_with(R"("attachment_list_path": )" + constant("files") + R"(, "attachment_path": )" +
                           constant("first") + ", " + paths);
  result = interpret(*both, replies.of(FixtureAnswer::json(
                                R"({"rows": [{"first": {"name": "x"}, "files": [{"name": "y"}]}]})")));
  EXPECT_EQ(at(result, "attachments"),
            R"([{"record_id": null, "file_name": "y", "file_type": null, "file_size": null, "url": null, "schema_version": 1}])");

  // No rows: empty lists. No paths, or another kind: none of the keys.
  result = interpret(*listed, replies.of(FixtureAnswer::json(R"({"rows": []})")));
  EXPECT_EQ(at(result, "attachments_per_record") + at(result, "attachments") + at(result, "attachment_count"), "[][]0");
  EXPECT_EQ(at(interpret(*extract_with(), reply), "attachments"), "<absent>");
  auto single = endpoint_of("Extract Single", R"("record_path": "rows", "field_dict_paths": [])");
  // A single record gets no attachment keys, even though the rows in this reply carry files.
  EXPECT_EQ(keys_of(interpret(*single, reply)), "type success response_parameters record");
}

TEST_F(EndpointTestReplies, EachKindReadsItsOwnPartOfTheReply) {
  // One reply serves all the kinds below, with a member for each path they name, so the
  // differences between the results come from the kind alone.
  const auto plain = replies.of(FixtureAnswer::json(R"({"count": "17", "rows": [[1, 2]], "id": 9})"));
  struct Case {
    std::string kind;
    std::string extra;
    std::string keys;
  };
  // The keys column lists what a kind adds after the three common keys, with a leading space
  // because it is appended to them. OAuth 2.0 and JSON Web Token add nothing, although their token
  // paths do find a value in this reply.
  const std::vector<Case> cases = {
      {"Basic", "", ""},
      {"Test", "", ""},
      {"OAuth 2.0",
       R"("access_token_path": )" + constant("id") + R"(, "refresh_token_path": {"value": false, "assignment": null}, )"
       R"("expires_in_path": {"value": false, "assignment": null}, "expires_in_units": "seconds")",
       ""},
      {"JSON Web Token", R"("token_path": "id")", ""},
      {"Extract HTML", R"("html_xpath": "//p")", ""},
      {"Insert Attachment", R"("send_attachment_in_data": false)", ""},
      {"Source Count", R"("count_path": )" + constant("count"), " count"},
      {"Extract Single", R"("record_path": "rows")", " record"},
  };
  for (const auto& c : cases) {
    auto endpoint = endpoint_of(c.kind, c.extra);
    // Stops the test before a failed cast is dereferenced in the next call.
    ASSERT_TRUE(endpoint) << c.kind;
    const Value result = interpret(*endpoint, plain);
    EXPECT_EQ(keys_of(result), "type success response_parameters" + c.keys) << c.kind << " " << json::dump(result);
    EXPECT_EQ(at(result, "type"), json::dump(Value(c.kind)));
  }
  // The count as found, not converted; a single record that is a list
  // stays a list.
  EXPECT_EQ(at(interpret(*endpoint_of("Source Count", R"("count_path": )" + constant("count")), plain), "count"), R"("17")");
  // Flattening applies to dictionaries. The record here is a list, so the path x is passed over
  // and the record is not emptied to {}.
  EXPECT_EQ(at(interpret(*endpoint_of("Extract Single", R"("record_path": "rows", "field_dict_paths": ["x"])"), plain),
               "record"),
            "[[1, 2]]");

  // A refused batch: the payload as prepared, the five lists null.
  auto multiple = endpoint_of("Insert Multiple", R"("record_format_method": {"type": "Field-Value Dictionary"}, )"
                                                 R"("remove_null_fields": false, "send_record_list_in_data": true, )"
                                                 R"("ids_path": )" + constant("ids"));
  // The reply does hold ids, but its status is 400: target_ids has to be null and not [1]. The
  // payload argument is what comes back as formatted_payload.
  const Value refused = interpret(*multiple, replies.of(FixtureAnswer::json(R"({"ids": [1]})", 400)), "",
                                  json::parse(R"([{"a": 1}])"));
  EXPECT_EQ(at(refused, "formatted_payload") + at(refused, "target_ids") + at(refused, "error_messages") +
                at(refused, "warning_messages") + at(refused, "success_flags") + at(refused, "skipped_flags"),
            R"([{"a": 1}]nullnullnullnullnull)");

  // Metadata the record cannot read: no tables.
  auto tables = endpoint_of("Metadata Tables", R"("record_list_path": )" + constant("tables") +
                                                   R"(, "action_set": {"adaptor_id": "live"}, "table_name_path": "name")");
  EXPECT_EQ(at(interpret(*tables, replies.of(FixtureAnswer::json(R"({"tables": [{"nameless": 1}]})"))), "tables"), "[]");

  // A download: its type, size and content in Base64.
  auto download = endpoint_of("Extract Attachment", R"("attachment_response_format": "binary")");
  Value file = interpret(*download, replies.of(FixtureAnswer::text("abc", "text/plain")));
  // The three bytes of "abc" encode to YWJj. The length is that of the content, not of its Base64
  // form.
  EXPECT_EQ(at(file, "content_type") + at(file, "content_length") + at(file, "base64_data"), R"("text/plain"3"YWJj")");
  FixtureAnswer empty = FixtureAnswer::text("", "");
  file = interpret(*download, replies.of(empty));
  // An empty download is reported as length 0 and an empty text, not as null.
  EXPECT_EQ(at(file, "content_length") + at(file, "base64_data"), R"(0"")");
}

TEST_F(EndpointTestReplies, TokenLifetimeIsReportedAsFoundOrConfigured) {
  struct Case {
    std::string settings;
    std::string body;
    std::string expiry;  // the expires_in_* keys and values
  };
  // A lifetime found in the reply comes first, in seconds unless units are set. If the path finds
  // null, the configured value steps in with its own units, as with 60 minutes. If nothing is
  // configured either, the keys remain with null values. The expires_in_path key appears when a
  // path is set, and with neither path nor value there are no expiry keys at all.
  const std::vector<Case> cases = {
      {"", R"({"t": "tok-1"})", ""},
      {R"("expires_in_path": "exp")", R"({"t": "tok-1", "exp": 3600})",
       R"(expires_in_path="exp" expires_in_source="response" expires_in_value=3600 expires_in_units="seconds")"},
      {R"("expires_in_path": "exp", "expires_in_value": 60, "expires_in_units": "minutes")", R"({"t": "tok-1", "exp": null})",
       R"(expires_in_path="exp" expires_in_source="constant" expires_in_value=60 expires_in_units="minutes")"},
      {R"("expires_in_path": "exp")", R"({"t": "tok-1", "exp": null})",
       R"(expires_in_path="exp" expires_in_source=null expires_in_value=null expires_in_units=null)"},
      {R"("expires_in_value": 900)", R"({"t": "tok-1"})",
       R"(expires_in_source="constant" expires_in_value=900 expires_in_units="seconds")"},
  };
  for (const auto& c : cases) {
    auto token = endpoint_of("Token Auth", R"("token_path": "t")" + (c.settings.empty() ? "" : ", " + c.settings));
    const Value result = interpret(*token, replies.of(FixtureAnswer::json(c.body)));
    std::string expiry;
    for (const auto& [key, value] : result.as_map()) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix. The matches are joined in the map's order, which makes that order part of the
      // expectation.
      if (key.as_string().rfind("expires_in", 0) == 0) {
        expiry += (expiry.empty() ? "" : " ") + key.as_string() + "=" + json::dump(value);
      }
    }
    EXPECT_EQ(expiry, c.expiry) << c.settings;
    EXPECT_EQ(at(result, "token_path"), R"("t")");
  }

  // A token path the reply lacks: the error form with the lookup's message.
  auto token = endpoint_of("Token Auth", R"("token_path": "access.token")");
  const Value failed = interpret(*token, replies.of(FixtureAnswer::json(R"({"other": 1})")));
  // The error form replaces the usual members: neither success nor response_parameters is there
  // beside the error.
  EXPECT_EQ(keys_of(failed), "type error");
  EXPECT_EQ(at(failed, "type"), R"("Token Auth")");
  EXPECT_NE(at(failed, "error").find("access.token"), std::string::npos) << at(failed, "error");
  // An empty token: nothing to preview, nothing to mask.
  const Value empty = interpret(*endpoint_of("Token Auth", R"("token_path": "t")"), replies.of(FixtureAnswer::json(R"({"t": ""})")));
  EXPECT_EQ(at(empty, "token_value") + at(empty, "token_preview"), R"(""null)");
}

TEST_F(EndpointTestReplies, TokensFromTheIssuerAndTheClientSecretNeverShow) {
  VX_REQUIRE_SERVICE("VX_TEST_OAUTH2", issuer);
  // Holds the same client secret that the form below sends, so that the interpretation can find it
  // on the connection. The fixture's own connection has no part in this test.
  auto secured = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
      json::parse(R"({"id": "c2", "name": "Issuer", "connection_details": {"api_root": ")" + issuer +
                  R"(", "client_id": "vx-client", "client_secret": "vx-secret-value"}})")
          .as_map()));
  // Gives one name and value pair as a JSON array of two constants, the shape that the data and
  // headers lists below are made of.
  auto pair = [](const std::string& name, const std::string& value) {
    return "[" + constant(name) + ", " + constant(value) + "]";
  };
  // Members shared by both token endpoints: a client credentials request sent as a form, and two
  // response parameters. One of these reads the token itself under the harmless name access, so a
  // mask that went by member names would miss it.
  const std::string form =
      R"("endpoint_info": {"params": [], "data": [)" + pair("grant_type", "client_credentials") + ", " +
      pair("client_id", "vx-client") + ", " + pair("client_secret", "vx-secret-value") + R"(], "headers": [)" +
      pair("Content-Type", "application/x-www-form-urlencoded") + R"(], "custom_data": null}, )"
      R"("url": )" + constant("token") + R"(, "response_parameters": {"access": "access_token", "kind": "token_type"})";
  // Sends the endpoint as configured, with an empty list of variables. The entry on the connection
  // is a local object: it is made before the request and ends when the reply has been returned.
  auto send = [&](const Endpoint& endpoint) {
    APIConnection::Entry entry(*secured);
    RequestOptions options;
    options.variables = std::vector<projects::VariablePtr>{};
    return endpoint.send_http_request(*secured, options);
  };
  // endpoint_of writes GET into the JSON it parses, so the method is changed on the finished
  // endpoint.
  auto method_post = [](std::shared_ptr<Endpoint> e) {
    e->method = "POST";
    return e;
  };
  auto token = method_post(endpoint_of("Token Auth", R"("token_path": "access_token", "expires_in_path": "expires_in", )" + form));
  auto reply = send(*token);
  ASSERT_EQ(reply->status_code, 200) << reply->text;
  // Taken from the reply itself, which keeps the token in clear; masking concerns the interpreted
  // result.
  const std::string issued = reply->json_obj.as_map().find("access_token")->as_string();
  // Called directly and not through interpret, which would pass the fixture's connection in place
  // of the one that holds the secret.
  Value result = build_interpreted_results(*token, *secured, reply, {}, request(), Value());
  // The preview has to be the mask too. Cut by the usual rule it would show up to 80 characters of
  // a live token.
  EXPECT_EQ(at(result, "token_path") + at(result, "token_value") + at(result, "token_preview"),
            R"("access_token""***REDACTED***""***REDACTED***")");
  EXPECT_EQ(at(result, "expires_in_source") + at(result, "expires_in_value") + at(result, "expires_in_units"),
            R"("response"3600"seconds")");
  std::string shown = json::dump(result);
  // Looks for the first 20 characters and not the whole token, so that a shortened copy is caught
  // as well.
  EXPECT_EQ(shown.find(issued.substr(0, 20)), std::string::npos) << shown;
  EXPECT_EQ(shown.find("vx-secret-value"), std::string::npos) << shown;
  // A parameter the author chose to read is masked by value as well.
  EXPECT_EQ(at(result.as_map().find("response_parameters") ? *result.as_map().find("response_parameters") : Value(), "access"),
            R"("***REDACTED***")");

  auto oauth = method_post(endpoint_of(
      "OAuth 2.0", R"("access_token_path": )" + constant("access_token") +
                       R"(, "refresh_token_path": {"value": false, "assignment": null}, "expires_in_path": )" +
                       constant("expires_in") + R"(, "expires_in_units": "seconds", )" + form));
  reply = send(*oauth);
  ASSERT_EQ(reply->status_code, 200) << reply->text;
  result = build_interpreted_results(*oauth, *secured, reply, {}, request(), Value());
  // This kind reports no token members of its own, so the response parameters are the one place
  // where the token could appear.
  EXPECT_EQ(keys_of(result), "type success response_parameters");
  // The token type still reads Bearer: values that are not secret pass through, so the parameters
  // are not blanked as a whole.
  EXPECT_EQ(at(result.as_map().find("response_parameters") ? *result.as_map().find("response_parameters") : Value(), "access") +
                at(*result.as_map().find("response_parameters"), "kind"),
            R"("***REDACTED***""Bearer")");
  shown = json::dump(result);
  EXPECT_EQ(shown.find(reply->json_obj.as_map().find("access_token")->as_string()), std::string::npos) << shown;
}

TEST_F(EndpointTestReplies, PagingIsReportedForTheExtractFamilyWithASchemeOnly) {
  Pagination scheme;
  scheme.name = "Pages";
  scheme.per_page_value = 50;
  scheme.per_page_parameter = "limit";
  scheme.offset_parameter = "offset";
  scheme.total_entries_header = "X-Total";
  auto paged = extract_with();
  // The endpoint reads the scheme through this pointer, so the changes made to the scheme further
  // down take effect without building a new endpoint.
  paged->pagination = &scheme;
  // An empty total leaves the header out; it does not send an empty one. The body has two rows
  // whatever the total says, and the offset cases count on that.
  auto page_of = [&](const std::string& total, int status = 200) {
    return replies.of(with_headers(FixtureAnswer::json(R"({"rows": [{"id": 1}, {"id": 2}]})", status),
                                   total.empty() ? FixtureHeaders{} : FixtureHeaders{{"X-Total", total}}));
  };
  const auto reply = page_of("250");
  // Puts a report on one line so that a case can compare all of it at once. The word none stands
  // for no report, a question mark for an unknown total, and a dash for a page or cursor that is
  // not there.
  auto report = [&](const Endpoint& endpoint, const std::shared_ptr<const HTTPResponse>& r, const std::string& members) {
    const auto info = build_pagination_info(endpoint, *connection, r, {}, request(members));
    if (!info) return std::string("none");
    return std::string(info->has_next_page ? "next" : "-") + " " + (info->has_previous_page ? "prev" : "-") + " page " +
           std::to_string(info->current_page) + " of " + (info->total_pages ? std::to_string(*info->total_pages) : "?") +
           " records " + (info->total_records ? std::to_string(*info->total_records) : "?") + " size " +
           std::to_string(info->page_size) + " cursor " + info->next_cursor.value_or("-");
  };
  // The scheme reads no next link, so the cursor expected is the address the reply came from. The
  // cases share it because they all use the same reply.
  const std::string here = service.url(FixtureHost::primary, "/reply/0");
  struct Case {
    std::string members;
    std::string seen;
  };
  // A total of 250 gives 5 pages at 50 and 3 at 100. A requested size of 0 counts as not given and
  // falls back to 50. Either a page number above 1 or an offset above 0 means there is a previous
  // page, so offset 25 has one while the page still reads 1. Offset 248 plus the two rows reaches
  // 250, which leaves no next page.
  const std::vector<Case> cases = {
      {"", "next - page 1 of 5 records 250 size 50 cursor " + here},
      {R"("page_number": 3)", "next prev page 3 of 5 records 250 size 50 cursor " + here},
      {R"("page_size": 0)", "next - page 1 of 5 records 250 size 50 cursor " + here},
      {R"("page_size": 100)", "next - page 1 of 3 records 250 size 100 cursor " + here},
      {R"("offset": 0, "page_number": 1)", "next - page 1 of 5 records 250 size 50 cursor " + here},
      {R"("offset": 25)", "next prev page 1 of 5 records 250 size 50 cursor " + here},
      {R"("offset": 0, "page_number": 2)", "next prev page 2 of 5 records 250 size 50 cursor " + here},
      // The reply's rows end the total: the last page.
      {R"("offset": 248)", "- prev page 1 of 5 records 250 size 50 cursor -"},
  };
  for (const auto& c : cases) EXPECT_EQ(report(*paged, reply, c.members), c.seen) << c.members;
  // A total of zero gives zero pages and no next page, even though the reply holds two rows.
  EXPECT_EQ(report(*paged, page_of("0"), ""), "- - page 1 of 0 records 0 size 50 cursor -");
  // The header the scheme reads is missing: no report.
  EXPECT_EQ(report(*paged, page_of(""), ""), "none");
  // The failure goes to the application's log and not to the caller, who just receives no report.
  EXPECT_TRUE(app_logged("Error building pagination info: "));

  // Without total settings the rest is still reported; an unsuccessful
  // reply has no next page.
  scheme.total_entries_header.reset();
  // The header is missing here as well, but the scheme no longer names one, so the total is merely
  // unknown and the report is still made.
  EXPECT_EQ(report(*paged, page_of("", 500), ""), "- - page 1 of ? records ? size 50 cursor -");
  // A page size of 0 with a known total cannot be divided: no report.
  scheme.total_entries_header = "X-Total";
  // Unlike a size of 0 in the request, which falls back to the scheme's, a 0 in the scheme itself
  // has nothing to fall back on.
  scheme.per_page_value = 0;
  EXPECT_EQ(report(*paged, reply, ""), "none");

  // Kinds outside the family, or no scheme: no report.
  EXPECT_EQ(report(*extract_with(), reply, ""), "none");
  for (const auto& [kind, extra] : std::vector<std::pair<std::string, std::string>>{
           {"Source Count", R"("count_path": )" + constant("x")},
           {"Extract Single", R"("record_path": "rows")"},
           {"Token Auth", R"("token_path": "t")"}}) {
    EXPECT_EQ(report(*endpoint_of(kind, extra), reply, ""), "none") << kind;
  }
}

// The pages a reported total fills: the exact quotient rounded up, for any
// page size a scheme may hold. Expected values are Python's
// -(-total // page_size); a quotient past 64 bits gives no report.
TEST_F(EndpointTestReplies, TotalPagesAreTheTotalOverThePageSizeRoundedUp) {
  Pagination scheme;
  scheme.name = "Pages";
  scheme.per_page_parameter = "limit";
  scheme.offset_parameter = "offset";
  scheme.total_entries_header = "X-Total";
  auto paged = extract_with();
  paged->pagination = &scheme;
  // The total is kept as text because it travels in a header and is compared as text afterwards.
  // Pages without a value mean that no report is expected.
  struct Case {
    std::string total;
    std::int64_t per_page;
    std::optional<std::int64_t> pages;
  };
  // Rounding goes towards positive infinity, whatever the signs: 250 / -100 is -2.5 and gives -2,
  // while -250 / -100 is 2.5 and gives 3. Adding the size less one before dividing would overflow
  // at the largest size, and floating point would lose the last digits of 4611686018427387904. The
  // smallest total over -1 is 2 to the power 63, one more than 64 signed bits hold.
  const std::vector<Case> cases = {
      {"250", 100, 3},
      {"200", 100, 2},
      {"0", 100, 0},
      {"1", 9223372036854775807, 1},
      {"9223372036854775807", 1, 9223372036854775807},
      {"9223372036854775807", 2, 4611686018427387904},
      {"9223372036854775807", 9223372036854775807, 1},
      {"9223372036854775807", -1, -9223372036854775807},
      {"250", -100, -2},
      {"7", -2, -3},
      {"-250", 100, -2},
      {"-250", -100, 3},
      {"-9223372036854775808", 1, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total + " at " + std::to_string(c.per_page));
    scheme.per_page_value = c.per_page;
    const auto reply = replies.of(
        with_headers(FixtureAnswer::json(R"({"rows": [{"id": 1}, {"id": 2}]})"), {{"X-Total", c.total}}));
    const auto info = build_pagination_info(*paged, *connection, reply, {}, request());
    // The whole report is withheld when the quotient does not fit, not just its page count.
    if (!c.pages) {
      EXPECT_FALSE(info.has_value());
      continue;
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->total_pages, c.pages);
    // Compared as text with the header that was sent, so the extreme totals have to come through
    // to the last digit.
    EXPECT_EQ(std::to_string(info->total_records.value_or(0)), c.total);
  }
}

TEST_F(EndpointTestReplies, JsonServerPagesReportTheirTotalAndNextLink) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", server);
  auto live = connect(server + "/");
  Pagination scheme;
  scheme.name = "Pages";
  scheme.per_page_parameter = "_limit";
  scheme.page_number_parameter = "_page";
  scheme.page_number_start_index = 1;
  scheme.total_entries_header = "X-Total-Count";
  scheme.next_url_link_header = "next";
  // The server answers with a bare array, so the record list is the root of the reply.
  auto customers = endpoint_of<ExtractEndpoint>("Extract", R"("url": )" + constant("customers") +
                                                               R"(, "record_list_path": )" + constant("$"));
  customers->pagination = &scheme;
  // Describes the same page that is really requested below: page 2 at 5 rows starts at offset 5.
  // Results and report are worked out from this request, so the two have to be changed together.
  const auto req = request(R"("page_number": 2, "page_size": 5)");
  // A copy, so that the paging parameters are added for this one request and the endpoint's own
  // settings stay as they are.
  EndpointInfo info = customers->endpoint_info;
  // The variables from both paging steps are gathered in one list, which goes to the request, the
  // interpretation and the report alike.
  auto variables = scheme.apply_offset(info, 5, 5);
  variables.push_back(scheme.apply_per_page(info, 5));
  APIConnection::Entry entry(*live);
  RequestOptions options;
  // The options keep a pointer to the local copy, which therefore has to live until the request
  // has been sent.
  options.endpoint_info = &info;
  options.variables = variables;
  const auto reply = customers->send_http_request(*live, options);
  ASSERT_EQ(reply->status_code, 200);
  const Value result = build_interpreted_results(*customers, *live, reply, variables, req, Value());
  EXPECT_EQ(at(result, "record_count"), "5");
  // The first page holds ids 1 to 5, so a first id of 6 shows that the paging parameters reached
  // the server.
  EXPECT_EQ(json::dump(result.as_map().find("records")->as_list().items[0].as_map().find("id") ? *result.as_map().find("records")->as_list().items[0].as_map().find("id") : Value()), "6");
  const auto info_seen = build_pagination_info(*customers, *live, reply, variables, req);
  ASSERT_TRUE(info_seen);
  EXPECT_EQ(info_seen->total_records, 12);
  // 12 records at 5 a page are 2.4 pages, rounded up to 3; page 2 therefore has a neighbour on
  // both sides.
  EXPECT_EQ(info_seen->total_pages, 3);
  EXPECT_TRUE(info_seen->has_next_page && info_seen->has_previous_page);
  ASSERT_TRUE(info_seen->next_cursor);
  // The cursor comes from the reply's next link, which names page 3. The address of the reply
  // itself would still name page 2.
  EXPECT_NE(info_seen->next_cursor->find("_page=3"), std::string::npos) << *info_seen->next_cursor;
}

}  // namespace
}  // namespace vx::test
