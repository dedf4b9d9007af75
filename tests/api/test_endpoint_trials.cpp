// Trying one endpoint of an unsaved adaptor over a saved REST connection,
// over HTTP: the refusals answered inside the test record, the request as
// sent and the reply as received from the fixture service (statuses,
// documents of every shape, the cut of very long bodies, failed sends),
// secrets kept out of the answer, and the request a page of an extract or
// a write of sample records makes on json-server.
#include <filesystem>
#include <string>
#include <vector>

#include "api/services/adaptors.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "endpoint_trial_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"
#include "support/python_prints.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The bound counts characters, not bytes. The Python scripts below spell it out as 10_000_000 and
// LongBodiesAreCutByCharacters has its own literal, so a change here has to be made in those
// places too.
constexpr std::size_t kShownCharacters = 10'000'000;

// The defaults of every field but `success` and `errors`.
void expect_failure_answer(const Answer& answer, const std::string& message) {
  // A failed ASSERT in a helper returns from the helper only: it skips the JSON comparison below,
  // while the calling test runs on.
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The answer is compared as a whole object, so a field added to, dropped from or renamed in the
  // test record fails every test that uses this helper. The braces around the message make a list
  // of exactly one error.
  const Json expected = {{"success", false},
                         {"errors", {message}},
                         {"request_url", ""},
                         {"request_method", ""},
                         {"request_headers", Json::object()},
                         {"request_body", nullptr},
                         {"request_params", Json::object()},
                         {"response_status_code", 0},
                         {"response_headers", Json::object()},
                         {"response_body", ""},
                         {"response_time_ms", 0},
                         {"response_content_type", "text"},
                         {"interpreted", nullptr},
                         {"pagination", nullptr},
                         {"scheme_debug", nullptr}};
  EXPECT_EQ(answer.json(), expected);
}

// Each test gets a fixture service of its own and a REST connection saved against it, because
// gtest builds a new fixture object per test. SetUp notes which adaptor object the loaded
// connection holds and TearDown compares it, so every test here also checks that trying an unsaved
// adaptor does not swap the adaptor of the live connection.
class EndpointTrials : public EndpointTrialApi {
 protected:
  void SetUp() override {
    EndpointTrialApi::SetUp();
    service.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
    // The base address ends in "/api/", so an endpoint with the path "ping" is requested at
    // /api/ping. The routes of the tests below are written with that prefix.
    connection_id = save_connection(service.url(FixtureHost::primary, "/api/"));
    // The cast gives null both when the connection is not loaded and when it is of another kind.
    // The ASSERT then ends SetUp, and gtest skips the test body but still runs TearDown, which is
    // why TearDown tests the pointer before using it.
    registered = std::dynamic_pointer_cast<adaptors::api::APIConnection>(adaptors::find_loaded_connection(connection_id));
    ASSERT_TRUE(registered);
    registered_adaptor = registered->adaptor;
  }
  void TearDown() override {
    // Whatever a test did, the registered connection kept its own adaptor.
    if (registered) {
      // This compares addresses, not contents: an adaptor with equal fields but built anew would
      // fail here.
      EXPECT_EQ(registered->adaptor, registered_adaptor);
    }
    EndpointTrialApi::TearDown();
  }

  // Wraps one endpoint in an adaptor and tries it by its own id, so the two cannot disagree. The
  // endpoint must have a string "id", since operator[] on a const Json does not add a missing key.
  // `extra` carries the further fields of the request, such as {"cursor": ..., "offset": 20}.
  Answer trial_of(const Json& endpoint, const Json& extra = Json::object()) {
    return trial(connection_id, adaptor(Json::array({endpoint})), endpoint["id"].get<std::string>(), extra);
  }

  FixtureService service;
  std::string connection_id;
  std::shared_ptr<adaptors::api::APIConnection> registered;
  // Holding a share in the first adaptor keeps it alive, so its address cannot be reused by a
  // replacement and make the comparison in TearDown pass by chance.
  std::shared_ptr<adaptors::Adaptor> registered_adaptor;
};

TEST_F(EndpointTrials, RefusalsAreAnswersWithStatus200) {
  // The lambda returns a value, and gtest's ASSERT macros work only in functions returning void,
  // hence EXPECT inside it. `this->saved` is written out because the local answer named `saved`
  // hides the fixture's member.
  const std::string csv_id = [&] {
    Answer saved = post("/api/connections/save", Json{{"type", "CSVConnection"},
                                                     {"adaptor_id", "csv"},
                                                     {"name", "Trial CSV " + kTrialSuffix},
                                                     {"connection_details", {{"path", dir.path().string()}}}});
    EXPECT_EQ(saved.status, 200) << saved.body;
    const std::string id = saved.json()["id"].get<std::string>();
    this->saved.push_back(id);
    return id;
  }();
  const Json good = adaptor(Json::array({endpoint_json("Basic", "one", "one"), endpoint_json("Basic", "one", "two")}));
  // Only "endpoints" differs from the good adaptor, so the refusal in that case can come from
  // nothing else.
  Json endpoints_as_text = good;
  endpoints_as_text["endpoints"] = "not a list";
  struct Case {
    const char* what;
    std::string connection;
    Json adaptor;
    std::string endpoint;
    std::string message;  // exact, or the start when `prefix`
    // Set for the deserialization error, where only the opening words are fixed and the detail
    // after them is left open.
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"no such connection", "nowhere", good, "one", "Connection with ID 'nowhere' not found."},
      {"not a REST connection", csv_id, good, "one", "Connection '" + csv_id + "' is not an API connection."},
      {"endpoints not a list", connection_id, endpoints_as_text, "one", "Failed to deserialize adaptor: ", true},
      {"no such endpoint", connection_id, good, "none", "Endpoint with ID 'none' not found in adaptor."},
      {"ids compare with letter case", connection_id, good, "ONE", "Endpoint with ID 'ONE' not found in adaptor."},
  };
  // The count is taken after SetUp and the saving of the CSV connection, so requests made by those
  // do not matter. An equal count after the loop shows that no refused trial sent a request to the
  // service.
  const auto sent = service.journal().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = trial(c.connection, c.adaptor, c.endpoint);
    if (!c.prefix) {
      expect_failure_answer(answer, c.message);
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json errors = answer.json()["errors"];
    ASSERT_EQ(errors.size(), 1U);
    // rfind with position 0 can match only at index 0, so a result of 0 means "starts with". The
    // same idiom is used in the tests below.
    EXPECT_EQ(errors[0].get<std::string>().rfind(c.message, 0), 0U) << errors[0];
  }
  EXPECT_EQ(service.journal().size(), sent);
}

TEST_F(EndpointTrials, BodiesTheRequestRecordRefusesAre422) {
  // This body is valid as it stands: with an empty endpoint list it is answered with 200 and "not
  // found", as the end of the test shows. A 422 in the loop is therefore due to the one key
  // changed there.
  const Json good = {{"adaptor", adaptor(Json::array())}, {"connection_id", connection_id}, {"endpoint_id", "x"}};
  struct Case {
    const char* what;
    const char* key;
    Json value;  // null: the key left out
  };
  for (const auto& c : std::vector<Case>{{"no endpoint_id", "endpoint_id", Json()},
                                         {"page_number null", "page_number", Json()},
                                         {"variables null", "variables", Json()},
                                         {"adaptor a list", "adaptor", Json::array()}}) {
    SCOPED_TRACE(c.what);
    Json body = good;
    // Only endpoint_id is taken out of the body. For page_number and variables the null value is
    // sent as an explicit JSON null, which is refused, although leaving those keys out is
    // accepted.
    if (std::string(c.key) == "endpoint_id") {
      body.erase("endpoint_id");
    } else {
      body[c.key] = c.value;
    }
    EXPECT_EQ(post("/api/adaptors/test-endpoint", body).status, 422);
  }
  // A key of a newer frontend is ignored.
  Json newer = good;
  // The expected answer is the refusal for the unknown endpoint, which is reached only after the
  // body has been accepted, so it proves the extra key did no harm.
  newer["shown_in_dialog"] = true;
  expect_failure_answer(post("/api/adaptors/test-endpoint", newer), "Endpoint with ID 'x' not found in adaptor.");
}

TEST_F(EndpointTrials, TheEditedAdaptorIsNeverPlacedOnDisk) {
  // Of two endpoints with one id, the first is tried.
  Json renamed = adaptor(Json::array({endpoint_json("Basic", "one", "ping"), endpoint_json("Basic", "one", "nowhere")}));
  // The new name is one that no saved adaptor has, so a folder or a registered adaptor under it
  // could only come from this trial.
  renamed["name"] = "Never Saved " + kTrialSuffix;
  const Json answer = trial(connection_id, renamed, "one").json();
  ASSERT_EQ(answer["success"], true) << answer.dump();
  // The first endpoint asks for "ping" and the second for "nowhere", so the address tells which of
  // the two was used.
  EXPECT_EQ(answer["request_url"], service.url(FixtureHost::primary, "/api/ping"));
  // Both places are checked: the adaptors folder on disk here, and the registry in memory on the
  // next line.
  EXPECT_FALSE(fs::exists(settings().ADAPTORS / ("Never Saved " + kTrialSuffix)));
  for (const auto& a : adaptors::ADAPTORS.snapshot()) EXPECT_NE(a->name, "Never Saved " + kTrialSuffix);
}

// What the reply's body becomes in the answer, by its shape.
TEST_F(EndpointTrials, RepliesAreShownByTheirShape) {
  // The expected form indents by two spaces, writes <empty></empty> as <empty/> and ends in a
  // newline. The declaration is put in front even when the reply had none, so the first two cases
  // share this text.
  const std::string items_pretty = "<?xml version=\"1.0\" ?>\n<items>\n  <item>one</item>\n  <empty/>\n</items>\n";
  struct Case {
    const char* what;
    FixtureAnswer reply;
    std::string content_type;
    std::string body;
  };
  // The content type in the answer follows from the body, not from the reply's header: XML without
  // a declaration is "text" though it is laid out like the other, and malformed JSON sent as JSON
  // is "text" and unchanged. XML with a document type is not laid out again. The lone byte E9 is
  // not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"XML with a declaration", FixtureAnswer::text("<?xml version=\"1.0\"?><items><item>one</item><empty></empty></items>",
                                                      "application/xml"),
       "xml", items_pretty},
      {"XML without one", FixtureAnswer::text("  <items><item>one</item><empty/></items>", "application/xml"), "text",
       items_pretty},
      {"XML with a document type", FixtureAnswer::text(std::string(fixture_bodies::xml_with_dtd), "application/xml"),
       "xml", std::string(fixture_bodies::xml_with_dtd)},
      {"HTML document", FixtureAnswer::text("<!DOCTYPE html><p>hi</p>", "text/html"), "text",
       "<!DOCTYPE html><p>hi</p>"},
      {"malformed JSON", FixtureAnswer::json(std::string(fixture_bodies::malformed_json)), "text",
       std::string(fixture_bodies::malformed_json)},
      {"a bare number", FixtureAnswer::json("42"), "text", "42"},
      {"invalid UTF-8", FixtureAnswer::text("caf\xE9 ok", "text/plain"), "text", "caf\xEF\xBF\xBD ok"},
      {"JSON, non-ASCII as itself", FixtureAnswer::json(R"({"name":"Zoë","tags":[1,{}]})"), "json",
       "{\n  \"name\": \"Zoë\",\n  \"tags\": [\n    1,\n    {}\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same path is routed again for every case, so the new reply has to take the place of the
    // previous one.
    service.route("GET", "/api/shape", {c.reply});
    const Json answer = trial_of(endpoint_json("Basic", "shape", "shape")).json();
    // A body that cannot be parsed is no failure: success is expected for every shape, malformed
    // JSON included.
    EXPECT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["response_content_type"], c.content_type);
    EXPECT_EQ(answer["response_body"], c.body);
  }
}

// A JSON body is shown as python3 writes the value it reads from it:
// repeated keys once, where they first stand, with their last value;
// escapes read; numbers in Python's forms.
TEST_F(EndpointTrials, JsonBodiesAreShownAsPythonWritesTheirValues) {
  // In the raw strings the backslashes belong to the JSON and are read by the server and by
  // python3; the whitespace body is an ordinary literal, so its \n and \t are real characters. In
  // the first body "a" stays in front of "b" but ends up as {"x": "z"}. Among the numbers, 1E400
  // becomes Infinity, -0 becomes 0, 1E+2 becomes 100.0, and the 23-digit integer keeps all its
  // digits.
  const std::vector<std::string> bodies = {
      R"({"a": 1, "b": [1, 2], "a": {"x": "y", "x": "z"}})",
      R"([{"k": 1, "k": 2, "m": 3}, {"k": [], "j": {}, "k": {"k": null}}])",
      R"({"r": [1, [2, {"s": 3}]], "t": 4, "r": 5})",
      R"({"a\u0062": 1, "ab": 2, "c": true, "d": false})",
      R"({"q\"uote": 1, "new\nline": 2, "tab\t": 3, "back\\slash": 4, "ctl\u0001": 5, "Zoë": 6, "\u00e9": 7})",
      R"(["caf\u00e9", "\ud83d\ude00", "tab\tnew\nline \"q\" \\ \/", "Zoë 😀", "\u001f\u007f"])",
      R"([1.0, 1e5, -0, -0.0, 1E400, -1E400, 12345678901234567890123, 0.1, 1.5e-7, 123456789012345678,
          -123456789012345678, 1E+2, NaN, -Infinity, Infinity, 0.30000000000000004, 1.7976931348623157e308,
          5e-324, 2.5E-3, 1e16, 1e-5, 123.456e2, 0.1000000000000000055511151231257827])",
      " \n [ [ ] , { } , [ [ ] ,\t{\"e\" : [ ]} ] ] \r\n",
      R"([[[[[[["deep", {"deeper": [[{}]]}]]]]]]])",
  };
  // One python3 run handles all the bodies: they go in as a single JSON list and come back as a
  // list of texts in the same order. The outer dumps escapes non-ASCII characters, so the printed
  // output is plain ASCII whatever the locale.
  const std::string expected_text = python3_prints(
      "import json, sys\n"
      "print(json.dumps([json.dumps(json.loads(b), indent=2, ensure_ascii=False) for b in json.loads(sys.argv[1])]))\n",
      {Json(bodies).dump()});
  const Json expected = Json::parse(expected_text);
  // Guards the indexing below, which pairs body i with text i.
  ASSERT_EQ(expected.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i]);
    service.route("GET", "/api/shape", {FixtureAnswer::json(bodies[i])});
    const Json answer = trial_of(endpoint_json("Basic", "shape", "shape")).json();
    EXPECT_EQ(answer["response_content_type"], "json");
    EXPECT_EQ(answer["response_body"], expected[i]);
  }
}

// A secret of the connection that the cut would split is masked whole, in
// a JSON body and in a text alike: what shows is python3's masked body cut.
TEST_F(EndpointTrials, ASecretAcrossTheCutIsMaskedWhole) {
  // Rows of 95 characters take 101 of the shown body each ("\n  \"", the
  // row, "\","); the secret starts 80 characters into row 99,009, six
  // before the cut.
  std::vector<std::string> rows(100'000, std::string(95, 'a'));
  // The shown list opens with "[", so the text of row i starts at 1 + 101 * i + 4. For row 99,009
  // that is 9,999,914, and 80 further on is 9,999,994, six short of 10,000,000. Replacing from 80
  // onwards leaves this start where it is whatever the length of the key; only what follows would
  // move.
  rows[99'009].replace(80, kTrialApiKey.size(), kTrialApiKey);
  // The text is shown as it is, so the key can be placed directly at the same offset, with enough
  // text behind it for the cut to happen.
  std::string text(kShownCharacters + 1000, 'b');
  text.replace(kShownCharacters - 6, kTrialApiKey.size(), kTrialApiKey);
  TempDir files;
  struct Case {
    const char* what;
    FixtureAnswer reply;
    std::string python;  // the shown body before masking
  };
  const std::vector<Case> cases = {
      {"JSON", FixtureAnswer::json(Json(rows).dump()), "json.dumps(json.loads(body), indent=2, ensure_ascii=False)"},
      {"text", FixtureAnswer::text(text, "text/plain; charset=utf-8"), "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path served = files.path() / "served.txt";
    const fs::path shown = files.path() / "shown.txt";
    // The body goes to python3 through a file, as ten million characters are too long for a
    // command-line argument.
    write_file(served, c.reply.body);
    // The script masks first and cuts second, and that order is the point: cutting first would
    // leave the first six characters of the key at the end, where a search for the whole key no
    // longer finds them. It prints where the key stood before masking, so the next check can tell
    // whether the case still tests the cut.
    const std::string at = python3_prints(
        "import json, sys\n"
        "body = open(sys.argv[1], encoding='utf-8').read()\n"
        "text = " + c.python + "\n"
        "at = text.index(sys.argv[3])\n"
        "text = text.replace(sys.argv[3], '***REDACTED***')\n"
        "open(sys.argv[2], 'w', encoding='utf-8').write(text[:10_000_000] + '\\n\\n... [truncated at 10MB]')\n"
        "print(at)\n",
        {served.string(), shown.string(), kTrialApiKey});
    // The secret does stand across the cut.
    ASSERT_EQ(std::stoul(at), kShownCharacters - 6);
    service.route("GET", "/api/long", {c.reply});
    const Answer answer = trial_of(endpoint_json("Basic", "long", "long"));
    ASSERT_EQ(answer.status, 200);
    const std::string body = answer.json()["response_body"].get<std::string>();
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, keeps a failure from printing two bodies of ten
    // million characters; the last 100 are enough to see the cut.
    EXPECT_TRUE(body == read_file(shown)) << body.substr(body.size() > 100 ? body.size() - 100 : 0);
    // Six characters of the key lie before the cut, so these are what a split secret would leave
    // behind. The whole answer is searched, not just the shown body.
    EXPECT_EQ(answer.body.find(kTrialApiKey.substr(0, 6)), std::string::npos);
  }
}

// The records of a page of more than the shown body can hold are kept as
// far as their list, written as the shown body is, stays within its
// 10,000,000 characters, and the answer says how many rows it left out:
// for both kinds that read records (Extract, Extract Attachment Metadata),
// with and without field dict paths, for rows read from the body's text
// (the body itself, an array under keys, a member of every row) and rows
// a filter made, for one row alone longer than the bound, for long rows
// of which the last shown just fits, and for a row of a list longer than
// the bound. An Extract's
// attachments are those of the records shown. python3 applies the record
// path, flattens the rows and finds how many fit.
TEST_F(EndpointTrials, RecordsAreKeptAsFarAsTheShownBodyGoes) {
  // Rows of about 2,540 shown characters: some 3,900 fit.
  Json rows = Json::array();
  // 4,200 rows of about 2,540 characters make some 10.7 million, so the last few hundred do not
  // fit. Each row's text is 5,000 bytes but 2,500 characters, so counting bytes would keep only
  // about half as many rows and fail the comparison. The id equals the row's index, which the
  // attachment check relies on.
  for (int i = 0; i < 4'200; ++i) {
    std::string text;
    for (int j = 0; j < 2'500; ++j) text += "\xC3\xA9";  // é: two bytes, one character
    rows.push_back({{"id", i}, {"values", {{"n", i}, {"text", text}}},
                    {"files", Json::array({{{"url", "http://files.test/" + std::to_string(i)}, {"name", "f.txt"}}})}});
  }
  // The letters alone fill the bound, so with the quotes, key and brackets around them not even
  // this one row fits: none is kept and one is left out.
  const Json lone = {{"data", {{"text", std::string(kShownCharacters, 'x')}}}};
  // Rows each shown as 5,000,000 characters (4,999,993 letters, quotes,
  // indentation and separator): the list of two is 10,000,000 exactly.
  const std::string letters(4'999'993, 'a');
  // For two rows: 1 for "[", twice 3 + 4,999,995 for the newline, indentation and quoted letters,
  // 1 for the comma and 2 for the newline and "]", which is 10,000,000. Two rows must be kept and
  // the third left out, so the bound itself still counts as fitting.
  const Json exact = Json::array({letters, letters, letters});
  // The path "$[*].v" takes the strings out of these objects, so the list of records has the same
  // length as the one above although the body is longer.
  const Json exact_members = Json::array({{{"v", letters}}, {{"v", letters}}, {{"v", letters}}});
  // One row of 3,000,000 numbers, 15,000,000 characters shown.
  const Json numbers = Json::array({Json(std::vector<int>(3'000'000, 0))});
  // record_list_path and python_rows have to name the same rows, one for the server and one for
  // python3. Nothing checks that they agree except the comparison of the results.
  struct Case {
    const char* what;
    std::string kind;
    Json body;
    std::string record_list_path;
    Json field_dict_paths;
    std::string python_rows;  // the rows the record path finds in `body`, in python3
    bool attachments = false;
  };
  const Json under_keys = {{"data", {{"items", rows}}}};
  // The filter on id >= 0 matches every row, so its expected rows are simply the body, yet the
  // server has to build the list from the matches. The cases for both kinds use the same rows, so
  // a difference between the kinds shows up as a failing case.
  const std::vector<Case> cases = {
      {"Extract, flattened, with attachments", "Extract", rows, "$[*]", {"values"}, "body", true},
      {"Extract, the body's array", "Extract", rows, "$", Json::array(), "body"},
      {"Extract, an array under keys", "Extract", under_keys, "data.items", Json::array(), "body['data']['items']"},
      {"Extract, a member of every row", "Extract", rows, "$[*].values", Json::array(),
       "[r['values'] for r in body]"},
      {"Extract, rows a filter made", "Extract", rows, "$[?(@.id >= 0)]", {"values"}, "body"},
      {"Extract, one row longer than the bound", "Extract", lone, "data", Json::array(), "[body['data']]"},
      {"Extract, long rows, the last to fit exactly", "Extract", exact, "$", Json::array(), "body"},
      {"Extract, long members, the last to fit exactly", "Extract", exact_members, "$[*].v", Json::array(),
       "[r['v'] for r in body]"},
      {"Extract, a row of a list longer than the bound", "Extract", numbers, "$", Json::array(), "body"},
      {"Attachment Metadata, flattened", "Extract Attachment Metadata", rows, "$[*]", {"values"}, "body"},
      {"Attachment Metadata, an array under keys", "Extract Attachment Metadata", under_keys, "data.items",
       Json::array(), "body['data']['items']"},
  };
  TempDir files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path served = files.path() / "rows.json";
    write_file(served, c.body.dump());
    // With paths given, flat() merges the dicts found under them, and the first value of a
    // repeated key wins; a row without such a dict gives an empty record. The largest number of
    // rows that fits is found by bisection, which works because the list only gets longer with
    // more rows. The middle is rounded up: with lo = 3 and hi = 4 it tries 4, whereas rounding
    // down would try 3 for ever. If no row fits, lo stays 0.
    const Json expected = Json::parse(python3_prints(
        "import json, sys\n"
        "body = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "paths = json.loads(sys.argv[2])\n"
        "def flat(row):\n"
        "    out = {}\n"
        "    for p in paths:\n"
        "        for k, v in (row.get(p) if isinstance(row.get(p), dict) else {}).items():\n"
        "            out.setdefault(k, v)\n"
        "    return out\n"
        "records = [flat(r) if paths else r for r in " + c.python_rows + "]\n"
        "fits = lambda n: len(json.dumps(records[:n], indent=2, ensure_ascii=False)) <= 10_000_000\n"
        "lo, hi = 0, len(records)\n"
        "while lo < hi:\n"
        "    mid = (lo + hi + 1) // 2\n"
        "    lo, hi = (mid, hi) if fits(mid) else (lo, mid - 1)\n"
        "print(json.dumps({'kept': lo, 'left_out': len(records) - lo, 'records': records[:lo]}, ensure_ascii=False))\n",
        {served.string(), c.field_dict_paths.dump()}));
    const std::size_t kept = expected["kept"].get<std::size_t>();
    // Makes sure the case really exceeds the bound; otherwise it would pass without testing what
    // is left out.
    ASSERT_GT(expected["left_out"].get<std::size_t>(), 0U);
    service.route("GET", "/api/rows", {FixtureAnswer::json(c.body.dump())});
    Json extra = {{"record_list_path", {{"value", c.record_list_path}}}, {"field_dict_paths", c.field_dict_paths}};
    // The flattened records hold only "n" and "text", not "files", so the attachments have to be
    // read from the rows as they arrived, before flattening.
    if (c.attachments) {
      extra["attachment_list_path"] = {{"value", "files[*]"}};
      extra["attachment_url_path"] = {{"value", "url"}};
      extra["attachment_file_name_path"] = {{"value", "name"}};
    }
    const Json answer = trial_of(endpoint_json(c.kind, "rows", "rows", "GET", extra)).json();
    ASSERT_EQ(answer["success"], true) << answer["errors"].dump();
    const Json& interpreted = answer["interpreted"];
    ASSERT_FALSE(interpreted.contains("error")) << interpreted["error"];
    // Compared as a bool so that a failure prints two counts instead of millions of characters.
    EXPECT_TRUE(interpreted["records"] == expected["records"])
        << interpreted["records"].size() << " records, python3 kept " << kept;
    EXPECT_EQ(interpreted["record_count"], kept);
    EXPECT_EQ(interpreted["records_left_out"], expected["left_out"]);
    if (c.attachments) {
      EXPECT_EQ(interpreted["attachments_per_record"].size(), kept);
      EXPECT_EQ(interpreted["attachment_count"], kept);
      // Each row has one attachment whose address ends in the row's index, so the last one must
      // belong to row kept - 1. Attachments of rows left out would show up here or in the counts
      // above.
      EXPECT_EQ(interpreted["attachments"].back()["url"], "http://files.test/" + std::to_string(kept - 1));
    }
  }
}

// A page the shown body holds whole keeps all its records and says nothing
// of rows left out.
TEST_F(EndpointTrials, APageTheBodyHoldsKeepsAllItsRecords) {
  service.route("GET", "/api/rows", {FixtureAnswer::json(R"([{"id": 1}, {"id": 2}, {"id": 3}])")});
  for (const std::string kind : {"Extract", "Extract Attachment Metadata"}) {
    SCOPED_TRACE(kind);
    const Json answer =
        trial_of(endpoint_json(kind, "rows", "rows", "GET", {{"record_list_path", {{"value", "$[*]"}}}})).json();
    const Json& interpreted = answer["interpreted"];
    EXPECT_EQ(interpreted["records"], Json::parse(R"([{"id": 1}, {"id": 2}, {"id": 3}])"));
    EXPECT_EQ(interpreted["record_count"], 3);
    // The key has to be absent, not 0, so a reader of the answer must test for it before using it.
    EXPECT_FALSE(interpreted.contains("records_left_out")) << interpreted.dump();
  }
}

TEST_F(EndpointTrials, AnErrorStatusIsCapturedNotAFailure) {
  service.route("GET", "/api/gone", {FixtureAnswer::json(R"({"message":"no such thing"})", 404)});
  const Json answer = trial_of(endpoint_json("Basic", "gone", "gone")).json();
  EXPECT_EQ(answer["success"], false);
  // An empty error list beside success = false tells a reply with an error status from a send that
  // failed: the reply is still reported in full, with its address, headers and body.
  EXPECT_EQ(answer["errors"], Json::array());
  EXPECT_EQ(answer["response_status_code"], 404);
  EXPECT_EQ(answer["request_url"], service.url(FixtureHost::primary, "/api/gone"));
  EXPECT_EQ(answer["request_method"], "GET");
  EXPECT_EQ(answer["response_body"], "{\n  \"message\": \"no such thing\"\n}");
  EXPECT_EQ(answer["response_content_type"], "json");
  EXPECT_EQ(answer["response_headers"]["content-type"], "application/json");
}

TEST_F(EndpointTrials, LongBodiesAreCutByCharacters) {
  // Two bytes a character: the cut counts characters, not bytes.
  std::string exact;
  // Ten million characters in twenty million bytes: exactly the bound, so this body must come back
  // whole. One more character brings the cut, and the note about it is added after the 10,000,000
  // characters, not counted among them.
  for (int i = 0; i < 10'000'000; ++i) exact += "\xC3\xA9";
  service.route("GET", "/api/exact", {FixtureAnswer::text(exact, "text/plain; charset=utf-8")});
  service.route("GET", "/api/longer", {FixtureAnswer::text(exact + "x", "text/plain; charset=utf-8")});
  EXPECT_EQ(trial_of(endpoint_json("Basic", "exact", "exact")).json()["response_body"], exact);
  EXPECT_EQ(trial_of(endpoint_json("Basic", "longer", "longer")).json()["response_body"],
            exact + "\n\n... [truncated at 10MB]");
}

TEST_F(EndpointTrials, SendsThatGetNoReplyAreFailureAnswers) {
  // The service answers each attempt with 503, and the strategy "twice" gives up after the second.
  service.route("GET", "/api/busy", {FixtureAnswer::json("{}", 503)});
  const Answer retried = trial_of(endpoint_json("Basic", "busy", "busy", "GET", {{"retry_strategy_id", "twice"}}));
  ASSERT_EQ(retried.status, 200);
  const Json errors = retried.json()["errors"];
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].get<std::string>().rfind("Request failed after 2 attempts", 0), 0U) << errors[0];
  // The 503 is not passed on once the attempts are used up; the status stays 0, as when no reply
  // came at all.
  EXPECT_EQ(retried.json()["response_status_code"], 0);

  const Answer refused = trial_of(endpoint_json("Basic", "refused", service.refused_url("/x")));
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.json()["success"], false);
  // Only the number of errors is checked here, not the wording.
  ASSERT_EQ(refused.json()["errors"].size(), 1U);
  EXPECT_EQ(refused.json()["request_url"], "");
  EXPECT_EQ(refused.json()["interpreted"], nullptr);
}

TEST_F(EndpointTrials, SecretsNeverReachTheAnswer) {
  // The service sends back what it was given, in the body and in the headers, so the test covers
  // secrets returned by a reply as well as those in the request.
  service.route(FixtureHost::primary, "POST", "/api/echo", [](const FixtureRequest& r) {
    FixtureAnswer a = FixtureAnswer::json(R"({"seen": ")" + r.header("X-Api-Key") + R"(", "auth": ")" +
                                          r.header("Authorization") + R"("})");
    a.headers = {{"Set-Cookie", "sid=cookie-7f3a"}, {"X-Echo", r.header("Authorization")}};
    return a;
  });
  // The endpoint does not set Authorization; it comes from the connection. The API key is written
  // as a placeholder that is filled in on sending, while the cookie is a plain value in the
  // endpoint itself and has to be masked all the same.
  const Json echo = endpoint_json(
      "Basic", "echo", "echo", "POST",
      {{"endpoint_info", {{"params", Json::array()},
                          {"data", Json::array({part("note", "plain")})},
                          {"headers", Json::array({part("X-Api-Key", "<api_key>"), part("Cookie", "sid=cookie-7f3a"),
                                                   part("X-Plain", "visible")})},
                          {"custom_data", nullptr}}}});
  const Answer answer = trial_of(echo);
  ASSERT_EQ(answer.status, 200);
  const Json j = answer.json();
  ASSERT_EQ(j["success"], true) << answer.body;
  // The service did get them.
  EXPECT_EQ(service.journal().back().header("Authorization"), "Bearer " + kTrialToken);
  EXPECT_EQ(service.journal().back().header("X-Api-Key"), kTrialApiKey);
  for (const char* name : {"Authorization", "X-Api-Key", "Cookie"}) {
    EXPECT_EQ(j["request_headers"][name], "***REDACTED***") << name;
  }
  // A header without a secret must stay readable, so masking every header would not do.
  EXPECT_EQ(j["request_headers"]["X-Plain"], "visible");
  // Reply headers are looked up by lower-case names, though the service set "Set-Cookie"; the
  // request headers above keep the case they were written in.
  EXPECT_EQ(j["response_headers"]["set-cookie"], "***REDACTED***");
  EXPECT_EQ(answer.body.find(kTrialToken), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find(kTrialApiKey), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("cookie-7f3a"), std::string::npos) << answer.body;
  // The mask must stand in the body, which rules out that the secrets are missing only because the
  // body was dropped.
  EXPECT_NE(j["response_body"].get<std::string>().find("***REDACTED***"), std::string::npos);
}

TEST_F(EndpointTrials, ACursorOnAnotherHostGetsNoCredentials) {
  service.route(FixtureHost::other, "GET", "/api/next", [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  const Json list = endpoint_json("Extract", "list", "list", "GET",
                                  {{"pagination_id", "offsets"}, {"record_list_path", {{"value", "$[*]"}}}});
  // The cursor is a complete address on the second host, while the connection and its credentials
  // belong to the first.
  const std::string cursor = service.url(FixtureHost::other, "/api/next?_start=20");
  const Json j = trial_of(list, {{"cursor", cursor}, {"offset", 20}}).json();
  ASSERT_EQ(j["response_status_code"], 200) << j.dump();
  // back() on an empty journal would be undefined, so the request must be known to have arrived
  // before its header is read.
  ASSERT_FALSE(service.journal(FixtureHost::other).empty());
  EXPECT_EQ(service.journal(FixtureHost::other).back().header("Authorization"), "");
  EXPECT_EQ(j["request_url"].get<std::string>().rfind(service.url(FixtureHost::other, "/api/next"), 0), 0U);
}

// --- json-server -------------------------------------------------------------------

class JsonServerTrials : public EndpointTrialApi {};

TEST_F(JsonServerTrials, AnExtractPageIsAskedForByItsScheme) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  const std::string id = save_connection(json_server + "/");
  struct Case {
    const char* scheme;
    Json page;
    Json params;
  };
  // Under "offsets" the start is (page - 1) * size: page 3 of 25 gives 50. An explicit offset wins
  // over the page number even when it is 0. A size that is missing or 0 becomes 10, so page 2
  // starts at 10. The values are expected as strings.
  const std::vector<Case> cases = {
      {"offsets", {{"page_number", 3}, {"page_size", 25}}, {{"_limit", "25"}, {"_start", "50"}}},
      {"offsets", {{"page_number", 3}, {"page_size", 25}, {"offset", 0}}, {{"_limit", "25"}, {"_start", "0"}}},
      {"offsets", {{"page_number", 2}}, {{"_limit", "10"}, {"_start", "10"}}},
      {"pages", {{"page_number", 3}, {"page_size", 25}}, {{"_limit", "25"}, {"_page", "3"}}},
      {"pages", {{"page_number", 2}, {"page_size", 0}}, {{"_limit", "10"}, {"_page", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.page.dump());
    const Json list = endpoint_json("Extract", "list", "pages130", "GET",
                                    {{"pagination_id", c.scheme}, {"record_list_path", {{"value", "$[*]"}}}});
    const Json j = trial(id, adaptor(Json::array({list})), "list", c.page).json();
    ASSERT_EQ(j["success"], true) << j.dump();
    EXPECT_EQ(j["request_params"], c.params);
    EXPECT_EQ(j["response_headers"]["x-total-count"], "130");
    // response_body is a string that itself holds JSON, so it has to be parsed a second time.
    const Json rows = Json::parse(j["response_body"].get<std::string>());
    const int size = std::stoi(c.params["_limit"].get<std::string>());
    // The furthest page asked for ends at row 75 of 130, so each page must be full and its size
    // equals _limit.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(size));
  }
  // Without a scheme the endpoint's own request goes out.
  const Json plain = endpoint_json("Extract", "plain", "customers", "GET", {{"record_list_path", {{"value", "$[*]"}}}});
  // The page number given has no effect here: no parameters are added. The address also shows that
  // the closing slash of the base does not lead to a double one.
  const Json j = trial(id, adaptor(Json::array({plain})), "plain", {{"page_number", 3}}).json();
  EXPECT_EQ(j["request_params"], Json::object());
  EXPECT_EQ(j["request_url"], json_server + "/customers");
}

TEST_F(JsonServerTrials, EndpointParametersAndTheCursor) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  const std::string id = save_connection(json_server + "/");
  // A parameter under a name the test has already (table_name) is not
  // added: the request would resolve the name to it.
  const Json country = {{"name", "country"}, {"data_type", {{"name", "string"}}}, {"default", "FR"},
                        {"description", "Country filter"}};
  // The default "elsewhere" differs from the "pages130" given with the trial, so the value of "t"
  // below shows which of the two was used.
  const Json table = {{"name", "table_name"}, {"data_type", {{"name", "string"}}}, {"default", "elsewhere"},
                      {"description", "Set by the test"}};
  const Json list = endpoint_json(
      "Extract", "list", "pages130", "GET",
      {{"pagination_id", "pages"},
       {"record_list_path", {{"value", "$[*]"}}},
       {"parameters", Json::array({country, table})},
       {"endpoint_info", {{"params", Json::array({part("country", "<country>"), part("t", "<table_name>")})},
                          {"data", Json::array()}, {"headers", Json::array()}, {"custom_data", nullptr}}}});
  const Json first =
      trial(id, adaptor(Json::array({list})), "list", {{"page_size", 5}, {"table_name", "pages130"}}).json();
  ASSERT_EQ(first["success"], true) << first.dump();
  // "country" falls back to its default because the trial gives no value for it, and _page is 1
  // because no page number was given.
  EXPECT_EQ(first["request_params"], (Json{{"country", "FR"}, {"t", "pages130"}, {"_limit", "5"}, {"_page", "1"}}));

  const std::string cursor = json_server + "/pages130?_page=4&_limit=5";
  const Json next = trial(id, adaptor(Json::array({list})), "list", {{"page_size", 5}, {"page_number", 4}, {"cursor", cursor}}).json();
  ASSERT_EQ(next["success"], true) << next.dump();
  EXPECT_EQ(next["request_url"].get<std::string>().rfind(json_server + "/pages130", 0), 0U);
  // Three pages of 5 come before page 4, so its first row is the sixteenth, with id 16.
  EXPECT_EQ(Json::parse(next["response_body"].get<std::string>())[0]["id"], 16);
}

TEST_F(JsonServerTrials, AWriteOfSampleRecordsShowsItsBodyOrItsPayload) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  const std::string id = save_connection(json_server + "/");
  const Json data_set = plain_data_set("Unquoted");
  // Builds the same insert endpoint twice over, differing only in whether the record travels in
  // the body.
  const auto insert = [](bool in_body) {
    return endpoint_json("Insert", "add", "notes", "POST",
                         {{"record_format_method", {{"type", "Field-Value Dictionary"}}},
                          {"data_format_set_id", "plain"},
                          {"remove_null_fields", true},
                          {"send_record_in_data", in_body}});
  };
  // Two records are given, but the request body expected below holds the first one alone.
  const Json samples = Json::array({{{"name", "Zoë"}, {"tag", "trial"}}, {{"name", "second"}}});
  const Json body = trial(id, adaptor(Json::array({insert(true)}), {{"data_schemes", {data_set}}}), "add",
                          {{"sample_records", samples}, {"table_name", "notes"}})
                        .json();
  ASSERT_EQ(body["success"], true) << body.dump();
  EXPECT_EQ(body["request_method"], "POST");
  // A record sent in the body is shown as laid-out JSON with "ë" as itself; compare the escaped
  // form in the second half of the test.
  EXPECT_EQ(body["request_body"], "{\n  \"name\": \"Zoë\",\n  \"tag\": \"trial\"\n}");
  const Json created = Json::parse(body["response_body"].get<std::string>());
  // The id is needed to delete the note again, so that runs of this test do not pile up records on
  // the server.
  ASSERT_TRUE(created.contains("id"));
  (void)httplib::Client(json_server).Delete("/notes/" + created["id"].dump());

  // Sent elsewhere than in the body: the formatted payload, non-ASCII escaped.
  const Json elsewhere = trial(id, adaptor(Json::array({insert(false)}), {{"data_schemes", {data_set}}}), "add",
                               {{"sample_records", samples}})
                             .json();
  EXPECT_EQ(elsewhere["request_body"], "{\n  \"name\": \"Zo\\u00eb\",\n  \"tag\": \"trial\"\n}");
  const Json stray = Json::parse(elsewhere["response_body"].get<std::string>());
  // Here it is left open whether the server made a record, so the clean-up depends on an id being
  // present.
  if (stray.contains("id")) (void)httplib::Client(json_server).Delete("/notes/" + stray["id"].dump());

  // Without a data format set the preparation fails the test with its message.
  Json no_set = insert(true);
  // Erased from a fresh copy of the endpoint that worked above, so the missing format set is the
  // only difference in the endpoint itself.
  no_set.erase("data_format_set_id");
  const Json failed = trial(id, adaptor(Json::array({no_set})), "add", {{"sample_records", samples}}).json();
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["errors"],
            Json::array({"Invalid endpoint - no data format set has been specified for the insert endpoint 'add'."}));
}

}  // namespace
}  // namespace vx::test
