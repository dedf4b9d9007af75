// Endpoint requests over real HTTP: what arrives at the in-process fixture
// service (method, raw target, headers, body bytes, multipart parts) for
// each way a request is built, what is logged, the outcome of a reply, and
// the credentials a connection keeps to its own hosts.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/authentication/applier.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/attachment_responses.hpp"
#include "backend/adaptors/api/endpoint_response/table_metadata_response.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/expression.hpp"
#include "backend/logging/csv_logging.hpp"
#include "rest_adaptor_fixture.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using projects::ValueOrFormula;

// Three distinct values, so an assertion can tell which one travelled: the token comes only from
// BearerApplier, the other two from the connection details built in connect(). The long-body test
// searches for the token's first five characters, so that prefix must not occur in its padding,
// its row text or its word "token".
constexpr const char* kToken = "tok-5f3a9c1e77";
constexpr const char* kApiKey = "key-81d2e6b409";
constexpr const char* kPassword = "pw-c0ffee-4242";

// The test applier: a bearer header from a fetched token, which becomes a
// current credential.
class BearerApplier final : public AuthenticationApplier {
 public:
  // The applier refers to its connection without owning it. The connection owns the applier
  // through its authentication pointer, so an owning pointer back would form a cycle and neither
  // would be released.
  explicit BearerApplier(APIConnection& connection) : connection_(connection) {}
  void apply() override {
    // Both steps are needed. The header is what gets sent, and adding the token to the credentials
    // makes it a value to mask, even where a reply echoes it far from any Authorization header.
    connection_.update_request_state([](EndpointInfo& info, ValueMap&) {
      info.add_header(Value("Authorization"), Value(std::string("Bearer ") + kToken));
    });
    connection_.credentials().add(kToken);
  }

 private:
  APIConnection& connection_;
};

// Builds a variable the way a caller would hand one over in RequestOptions. Passing Value() gives
// a variable that has a name and type but no value, which the tests use to see the connection's
// value take its place.
projects::VariablePtr variable(const std::string& name, Value value, const std::string& type = "string") {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type(type);
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

// A constant here may still hold placeholders such as <api_key>, which are filled in when the
// request is built. Values that must be evaluated as an expression use ValueOrFormula::formula
// instead.
ValueOrFormula c(Value v) { return ValueOrFormula::constant(std::move(v)); }

// Gives each test its own service, an adaptor with two declared variables, and one connection
// already entered under /api/. Tests set up endpoints by hand with endpoint(), send them, then
// compare the service's journal and the held log lines. Further connections made with connect()
// stay entered beside the first until TearDown.
class EndpointRequests : public RestAdaptorTest {
 protected:
  void SetUp() override {
    RestAdaptorTest::SetUp();
    // The fallback answers whatever has no route of its own, so a test routes only the paths whose
    // reply it looks at. The log test depends on this exact body for its last line.
    service.fallback(FixtureHost::primary, [](const FixtureRequest&) { return FixtureAnswer::json(R"({"ok": true})"); });
    service.fallback(FixtureHost::other, [](const FixtureRequest&) { return FixtureAnswer::json(R"({"ok": true})"); });
    // Insert endpoints made by endpoint() point at this member without owning it. It belongs to
    // the test object, so it outlives the endpoints a test body creates.
    plain.id = "plain";
    plain.string_format = StringFormatOption::Unquoted;
    // The X-Shared default deliberately collides with the header of the same name that connect()
    // puts on the connection, so a test can see which source wins. The two declared variables get
    // their values from the connection details by name, which is how <api_key> and <password> can
    // be filled.
    adaptor = load(R"({"name": "Echo", "id": "echo", )"
                   R"("default_headers": [[{"value": "X-Shared"}, {"value": "adaptor"}]], )"
                   R"("variables": [{"id": "k", "name": "api_key", "data_type": {"name": "string"}}, )"
                   R"({"id": "p", "name": "password", "data_type": {"name": "string"}}]})");
    connection = connect(service.url(FixtureHost::primary, "/api/"));
  }

  std::shared_ptr<APIConnection> connect(const std::string& root) {
    // The root is pasted into the JSON text unescaped, so it must not contain quotes or
    // backslashes.
    const std::string params = R"({"id": "c1", "name": "Echo", "connection_details": {"api_root": ")" + root +
                               R"(", "api_key": ")" + kApiKey + R"(", "password": ")" + kPassword + R"("}})";
    auto made = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(params).as_map()));
    made->authentication = std::make_shared<BearerApplier>(*made);
    // These headers go in before the applier has run, so Authorization is added after them. The
    // log test compares the whole header list as text and therefore depends on this order.
    made->update_request_state([](EndpointInfo& info, ValueMap&) {
      info.add_header(Value("X-Connection"), Value("conn"));
      info.add_header(Value("X-Shared"), Value("connection"));
    });
    // The Entry is built from a reference to the connection, so the connection has to be kept
    // alive for as long as the Entry exists. Storing both here lets a test drop the returned
    // pointer without ending the entry.
    entered.push_back(made);
    entries.push_back(std::make_unique<APIConnection::Entry>(*made));
    return made;
  }

  // Makes an endpoint that belongs to no adaptor, so nothing links its references: a test that
  // needs a retry strategy or pagination sets the pointer itself. The method defaults to GET for
  // every kind, insert kinds included, so writing tests pass theirs.
  template <class Kind = Endpoint>
  std::shared_ptr<Kind> endpoint(const std::string& url, const std::string& method = "GET") {
    auto e = std::make_shared<Kind>();
    e->identifier = "e-" + url;
    e->url = c(Value(url));
    e->method = method;
    // This has to be a compile-time branch, because the plain Endpoint has no record format
    // members and an ordinary if would not compile for it. The kinds built on
    // AbstractInsertEndpoint get a record format and a data format set here.
    if constexpr (std::is_base_of_v<AbstractInsertEndpoint, Kind>) {
      e->record_format_method = std::make_shared<FieldValueDictFormat>();
      e->data_format_set = &plain;
    }
    return e;
  }

  // Counts everything the host has received since the test began, so it suits tests that send a
  // single request there. A wrong count is recorded but does not stop the test; an empty journal
  // yields a blank request, since back() on an empty vector is undefined.
  FixtureRequest only_request(FixtureHost host = FixtureHost::primary) {
    const auto journal = service.journal(host);
    EXPECT_EQ(journal.size(), 1U);
    return journal.empty() ? FixtureRequest{} : journal.back();
  }

  // Takes the held lines out of the log, so a second call returns only what was logged in between.
  // Lines of every level are returned, not just the debug ones.
  std::vector<std::string> debug_lines() {
    std::vector<std::string> out;
    for (auto& line : log->take_held()) out.push_back(line.message);
    return out;
  }

  // Declared before the other members and so destroyed after them: the service is still there
  // while connections and the adaptor are released.
  FixtureService service;
  DataFormatSet plain;
  std::shared_ptr<APIAdaptor> adaptor;
  // Kept entered, and alive, until the test ends.
  std::vector<std::shared_ptr<APIConnection>> entered;
  std::vector<std::unique_ptr<APIConnection::Entry>> entries;
  std::shared_ptr<APIConnection> connection;
  // Holds lines in memory from DEBUG upwards, because the request, timing and response body lines
  // are logged at that level. It sees only requests whose options name it as logger.
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);

  void TearDown() override {
    // Entries go first because each was made from a reference to a connection that the next line
    // may release. The base class is torn down last, the reverse of SetUp.
    entries.clear();
    entered.clear();
    RestAdaptorTest::TearDown();
  }
};

// One row of the table below. An empty setup sends the endpoint unchanged, and an empty check
// leaves only the target to be compared, which is done for every row.
struct SendCase {
  const char* name;
  const char* url;
  std::function<void(Endpoint&, RequestOptions&)> setup;
  std::string target;  // path and query as they arrived
  std::function<void(const FixtureRequest&)> check;
};

TEST_F(EndpointRequests, WhatArrivesForEachWayARequestIsBuilt) {
  // The returned function captures the value by copy, since it runs long after this helper has
  // returned. The header helper below does the same.
  auto body = [](Value v) { return [v](Endpoint& e, RequestOptions&) { e.endpoint_info.custom_data = c(v); }; };
  auto header = [](const char* k, Value v) {
    return [k, v](Endpoint& e, RequestOptions&) { e.endpoint_info.add_header(Value(k), v); };
  };
  // The target shows how a URL's own query merges with the endpoint's params. For "items?a=1&b=&c"
  // with a param a=2, the URL's a=1 is dropped, b stays blank, c gains its equals sign, and the
  // param follows at the end: "b=&c=&a=2". A query written in the URL is also re-encoded, so
  // "a%20b" arrives as "a+b".
  const std::vector<SendCase> cases = {
      {"a relative URL joins the root without its leading slashes", "//items", {}, "/api/items", {}},
      {"the URL keeps blank parameters; params replace its own and follow", "items?a=1&b=&c",
       [](Endpoint& e, RequestOptions&) { e.endpoint_info.add_param(Value("a"), Value("2")); }, "/api/items?b=&c=&a=2",
       {}},
      {"repeated names group in first-seen order", "items?x=1&y=2&x=3", {}, "/api/items?x=1&x=3&y=2", {}},
      {"escapes are written in form encoding", "items?q=a%20b", {}, "/api/items?q=a+b", {}},
      {"a bare ? goes away", "items?", {}, "/api/items", {}},
      {"a mapping body is JSON", "items",
       [](Endpoint& e, RequestOptions&) { e.endpoint_info.add_data(Value("a"), Value(1)); }, "/api/items",
       [](const FixtureRequest& r) {
         EXPECT_EQ(r.body, R"({"a": 1})");
         // The endpoint names no content type in this row; it follows from the body being a
         // mapping.
         EXPECT_EQ(r.header("Content-Type"), "application/json");
       }},
      {"a text body is raw content", "items", body(Value("plain é")), "/api/items",
       [](const FixtureRequest& r) { EXPECT_EQ(r.body, "plain é"); }},
      {"a text body with a form type is form data", "items",
       [](Endpoint& e, RequestOptions&) {
         e.endpoint_info.custom_data = c(Value("a=1&b=2"));
         e.endpoint_info.add_header(Value("Content-Type"), Value("application/x-www-form-urlencoded"));
       },
       "/api/items", [](const FixtureRequest& r) { EXPECT_EQ(r.body, "a=1&b=2"); }},
      {"charset=UTF-8 sends the text's UTF-8 bytes", "items",
       [](Endpoint& e, RequestOptions&) {
         e.endpoint_info.custom_data = c(Value("\"é\""));
         e.endpoint_info.add_header(Value("Content-Type"), Value("application/json; charset=UTF-8"));
       },
       "/api/items", [](const FixtureRequest& r) { EXPECT_EQ(r.body, "\"é\""); }},
      {"a header without a value is not sent", "items", header("X-None", Value()), "/api/items",
       [](const FixtureRequest& r) { EXPECT_EQ(r.header("X-None"), ""); }},
      {"inherited: the adaptor's default beats the endpoint's header in any case", "items",
       header("x-shared", Value("endpoint")), "/api/items",
       [](const FixtureRequest& r) {
         // Three sources compete for this name: the endpoint's "x-shared", the connection's
         // "connection" and the adaptor's "adaptor". The adaptor's value is the one that arrives.
         EXPECT_EQ(r.header("X-Shared"), "adaptor");
         EXPECT_EQ(r.header("X-Connection"), "conn");
         EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
       }},
      {"not inherited: only the connection's authorization goes along", "items",
       [](Endpoint& e, RequestOptions&) { e.inherit_headers = false; }, "/api/items",
       [](const FixtureRequest& r) {
         // Without inheritance both the adaptor's default and the connection's own headers stay
         // away. The bearer still goes, because authentication is governed by skip_auth and not by
         // inherit_headers.
         EXPECT_EQ(r.header("X-Connection"), "");
         EXPECT_EQ(r.header("X-Shared"), "");
         EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
       }},
      {"a caller's variable without a value takes the connection's", "items?k=<api_key>&p=<who>",
       [](Endpoint&, RequestOptions& o) {
         // The two variables show both sides of the rule: api_key has no value, so the
         // connection's key fills the placeholder, while who has one and arrives as "me".
         o.variables = std::vector<projects::VariablePtr>{variable("api_key", Value()), variable("who", Value("me"))};
       },
       std::string("/api/items?k=") + kApiKey + "&p=me", {}},
      {"skip_auth sends no bearer", "items", [](Endpoint&, RequestOptions& o) { o.skip_auth = true; }, "/api/items",
       [](const FixtureRequest& r) { EXPECT_EQ(r.header("Authorization"), ""); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row gets a connection of its own, so request state left by one row cannot reach the
    // next. The service is shared, which is why the journal is counted before and after.
    auto fresh = connect(service.url(FixtureHost::primary, "/api/"));
    const std::size_t before = service.journal().size();
    auto e = endpoint(tc.url, "POST");
    RequestOptions options;
    options.logger = log.get();
    if (tc.setup) tc.setup(*e, options);
    (void)e->send_http_request(*fresh, options);
    const auto journal = service.journal();
    // This must stop the test on a mismatch. If a row sent nothing, back() would return the
    // previous row's request and the checks below would judge the wrong one.
    ASSERT_EQ(journal.size(), before + 1);
    EXPECT_EQ(journal.back().target, tc.target);
    if (tc.check) tc.check(journal.back());
  }
}

// A scheme is read without regard to case: an address whose scheme is
// written in capitals, or in a mix, is absolute and goes where it says.
TEST_F(EndpointRequests, AnAbsoluteAddressWithItsSchemeInCapitalsGoesWhereItSays) {
  const std::string root = service.url(FixtureHost::primary, "/api/");
  // Cuts the scheme off and leaves "://host:port/api/". Dropping the last five characters,
  // "/api/", later gives "://host:port", to which the test adds its own scheme and path.
  const std::string rest = root.substr(root.find("://"));
  for (const std::string scheme : {"HTTP", "Http", "hTTp"}) {
    SCOPED_TRACE(scheme);
    auto fresh = connect(root);
    const std::size_t before = service.journal().size();
    auto e = endpoint(scheme + rest.substr(0, rest.size() - 5) + "/elsewhere/y?page=2", "POST");
    RequestOptions options;
    options.logger = log.get();
    (void)e->send_http_request(*fresh, options);
    const auto journal = service.journal();
    ASSERT_EQ(journal.size(), before + 1);
    // The missing "/api" is the proof: had the address been taken as relative, it would have been
    // joined to the root and arrived below /api/.
    EXPECT_EQ(journal.back().target, "/elsewhere/y?page=2");
  }
}

TEST_F(EndpointRequests, TheLogShowsTheRequestWithCredentialsMasked) {
  auto e = endpoint("items?key=<api_key>", "POST");
  e->endpoint_info.add_data(Value("name"), Value("Ann"));
  e->endpoint_info.add_data(Value("pass"), Value("<password>"));
  // A header whose value is null is removed before sending, and that removal is what produces the
  // first of the five log lines.
  e->endpoint_info.add_header(Value("X-None"), Value());
  RequestOptions options;
  options.logger = log.get();
  const auto response = e->send_http_request(*connection, options);
  const auto lines = debug_lines();
  // The number and order of lines are both part of the expectation: removed headers, body form,
  // request, timing, response body. The fixture's log starts empty, and connecting must add
  // nothing to it.
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0], "Removing headers 'X-None' with None values");
  EXPECT_EQ(lines[1], "use_content=False, use_data=False, use_json=True");
  EXPECT_EQ(lines[2], "Making endpoint request to POST " + service.url(FixtureHost::primary, "/api/items") +
                          "?key=***REDACTED FOR LOGGING***\nWith params: {}\nWith data: "
                          R"({"name": "Ann", "pass": "<masked>"})"
                          "\nWith headers: {'X-Shared': 'adaptor', 'X-Connection': 'conn', 'Authorization': "
                          "'Bearer ***REDACTED FOR LOGGING***'}");
  // The duration is read back from the response, so the line can be compared exactly without
  // depending on how long the request took.
  EXPECT_EQ(lines[3], "Endpoint request completed in " + std::to_string(response->response_time_ms) +
                          "ms with status code 200.");
  EXPECT_EQ(lines[4], R"(Response body: {"ok": true})");
  // The request itself carries the real values.
  const auto sent = only_request();
  // Masking applies to the logged text alone. The service must receive the real key and password,
  // or the masked form would have leaked into the request.
  EXPECT_EQ(sent.target, std::string("/api/items?key=") + kApiKey);
  EXPECT_EQ(sent.body, std::string(R"({"name": "Ann", "pass": ")") + kPassword + R"("})");
  for (const auto& line : lines) {
    for (const char* secret : {kToken, kApiKey, kPassword}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// A body of megabytes is logged as the start of its text, as it came,
// never decoded into a value tree (whose cost is many times the body's
// size) just to write one line: its first 10,000 characters and how long
// it is. A credential across that cut is masked whole, never shown in part.
TEST_F(EndpointRequests, ALongBodyIsLoggedAsTheStartOfItsTextCredentialsMaskedAcrossTheCut) {
  struct Case {
    std::string path;
    std::string head;  // the body's start, up to the token
    std::string content_type;
  };
  // The token runs from character 9,993 to past the 10,000th.
  const std::vector<Case> cases = {
      {"/api/long-json", R"({"pad": ")" + std::string(9993 - 21, 'x') + R"(", "echo": ")", "application/json"},
      {"/api/long-text", "pad " + std::string(9993 - 12, 'x') + " token: ", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    // The JSON head has 9 + 12 = 21 characters around its padding and the text head 4 + 8 = 12, so
    // the padding brings each to 9,993. The token is 14 characters long, so a cut at 10,000 falls
    // after its seventh. With a head of another length the cut could miss the token and the test
    // would prove nothing.
    ASSERT_EQ(c.head.size(), 9993U);
    std::string body = c.head + kToken + R"(", "rows": [)";
    // Adds rows until the body passes 3 MiB (3 << 20 = 3,145,728 bytes). Only the first row goes
    // without a leading comma.
    for (int i = 0; body.size() < (std::size_t{3} << 20); ++i) {
      body += (i == 0 ? "" : ", ") + std::string(R"({"id": )") + std::to_string(i) + R"(, "name": "row"})";
    }
    body += "]}";
    // The route needs the full path, while the endpoint's URL has the first five characters,
    // "/api/", cut off again because the connection's root supplies them.
    service.route("GET", c.path, {FixtureAnswer::text(body, c.content_type)});
    RequestOptions options;
    options.logger = log.get();
    (void)endpoint(c.path.substr(5))->send_http_request(*connection, options);
    // The response body is the last thing logged for a request, so the line under test is the last
    // one held.
    const std::string line = debug_lines().back();
    // The body is ASCII: its length in characters is its size.
    const std::string marker = "... <truncated, " + std::to_string(body.size()) + " chars total>";
    EXPECT_TRUE(line.starts_with("Response body: " + c.head)) << line.substr(0, 200);
    EXPECT_TRUE(line.ends_with(marker)) << line.substr(line.size() > 200 ? line.size() - 200 : 0);
    const std::string token(kToken);
    // Looks for the start of the token rather than the whole: a token cut short at the limit would
    // not match the full text but would still show its first characters.
    EXPECT_EQ(line.find(token.substr(0, 5)), std::string::npos) << line.substr(9900, 300);
    // An upper bound rather than an exact length, because replacing the token with a mask changes
    // how many characters remain before the marker.
    EXPECT_LE(line.size(), std::string("Response body: ").size() + 10000 + marker.size());
  }
}

TEST_F(EndpointRequests, BinaryRepliesAreLoggedByTypeAndSize) {
  // The length is given explicitly because the text contains a null byte; built from the literal
  // alone, the string would end after "ab".
  service.route("GET", "/api/nul", {FixtureAnswer::text(std::string("ab\0cd", 5), "application/octet-stream")});
  // Here the null byte is the 10,001st, just past the 10,000 characters that get logged. The reply
  // is then logged as text, unlike the five-byte one whose null byte is near the start.
  service.route("GET", "/api/late-nul",
                {FixtureAnswer::text(std::string(10000, 'a') + std::string("\0", 1), "text/plain")});
  RequestOptions options;
  options.logger = log.get();
  (void)endpoint("nul")->send_http_request(*connection, options);
  EXPECT_EQ(debug_lines().back(), "Response body: <binary application/octet-stream, 5 bytes>");
  (void)endpoint("late-nul")->send_http_request(*connection, options);
  const std::string late = debug_lines().back();
  EXPECT_TRUE(late.starts_with("Response body: ") && !late.starts_with("Response body: <binary")) << late;
}

TEST_F(EndpointRequests, RetriesFollowTheStrategyUnlessDisabled) {
  service.route("GET", "/api/flaky", {FixtureAnswer::json("{}", 503), FixtureAnswer::json("{}", 200)});
  auto strategy = RetryStrategy::make("r", "Patient", 5);
  strategy->total = 3;
  // With 503 on this list and three retries allowed, the strategy would repeat the first reply.
  // The single journal entry after the first call is therefore due to disable_retries.
  strategy->status_forcelist = {503};
  auto e = endpoint("flaky");
  // The endpoint does not own its strategy, so the local shared pointer has to live until the last
  // request is done.
  e->retry_strategy = strategy.get();
  RequestOptions options;
  options.logger = log.get();
  options.disable_retries = true;
  EXPECT_EQ(e->send_http_request(*connection, options)->status_code, 503);
  EXPECT_EQ(service.journal().size(), 1U);
  options.disable_retries = false;
  EXPECT_EQ(e->send_http_request(*connection, options)->status_code, 200);
  EXPECT_EQ(service.journal().size(), 2U);
}

// A null error means the expected text is too long to write in the table and is built in the loop;
// an empty one means the reply counts as a success. full_response_line says whether a second line
// above debug level, with the full response, follows the error.
struct OutcomeCase {
  const char* name;
  FixtureAnswer answer;
  const char* error_path;
  const char* success_condition;
  const char* error;  // "" for success
  bool full_response_line;
};

TEST_F(EndpointRequests, TheOutcomeOfAReplyAndTheStepSeam) {
  // Longer than the 10,000 characters an error message keeps of a body, so the 404 row can see the
  // cut.
  const std::string long_text(12000, 'x');
  const std::vector<OutcomeCase> cases = {
      {"2xx succeeds", FixtureAnswer::json(R"({"id": 1})"), "", nullptr, "", false},
      {"404 without an error path: the body's start", FixtureAnswer::text(long_text, "text/plain"), "", nullptr,
       nullptr, false},
      // The request and its status follow; the body too when the errors are
      // not the body already.
      {"two messages at the error path", FixtureAnswer::json(R"({"errors": ["bad a", "bad b"]})", 422),
       "json['errors']", nullptr,
       R"(Error making endpoint request: ['bad a', 'bad b'] (GET <url> answered 422: {"errors": ["bad a", "bad b"]}))",
       true},
      {"200 with a false success condition fails the same way", FixtureAnswer::json(R"({"ok": false})"), "",
       "json['ok']", R"(Error making endpoint request: {"ok": false} (GET <url> answered 200))", true},
  };
  // Copied on purpose: the 404 row changes its answer's status below, which the const table would
  // not allow.
  for (auto tc : cases) {
    SCOPED_TRACE(tc.name);
    if (std::string(tc.name).starts_with("404")) tc.answer.status = 404;
    // Every row puts its answer on the same path. A failing row sends three requests there, one
    // through the endpoint and two through the connection, and the single answer has to serve all
    // of them.
    service.route("GET", "/api/outcome", {tc.answer});
    auto e = endpoint("outcome");
    auto error_path = std::make_shared<formula::ExpressionRecord>();
    error_path->expression_string = tc.error_path;
    e->error_path = error_path;
    if (tc.success_condition) {
      auto condition = std::make_shared<formula::ExpressionRecord>();
      condition->expression_string = tc.success_condition;
      e->success_condition = condition;
    }
    RequestOptions options;
    options.logger = log.get();
    const std::string url = service.url(FixtureHost::primary, "/api/outcome");
    std::string expected = tc.error == nullptr
                               ? "Error making endpoint request: " + std::string(10000, 'x') + " (GET <url> answered 404)"
                               : std::string(tc.error);
    // The service's address is not known when the table is written, so the rows carry a
    // five-character "<url>" that is replaced here. Rows without it are left as they are.
    if (const auto at = expected.find("<url>"); at != std::string::npos) expected.replace(at, 5, url);
    (void)log->take_held();
    // A success ends the row here, so the error lines and the step seam below are checked for
    // failing replies only.
    if (expected.empty()) {
      EXPECT_TRUE(e->request(*connection, options)->is_success);
      continue;
    }
    try {
      (void)e->request(*connection, options);
      ADD_FAILURE() << "no error";
    } catch (const Error& err) {
      // The exception carries the same text as the logged error line. EXPECT_THROW could check
      // only the type, hence the try block.
      EXPECT_EQ(err.what(), expected);
    }
    std::vector<Logging::HeldLine> errors;
    for (auto& line : log->take_held()) {
      // Debug lines for the request and its body are logged as well; leaving them out makes the
      // count below one of problems only.
      if (line.level != LogLevel::DEBUG) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), tc.full_response_line ? 2U : 1U);
    EXPECT_EQ(errors[0].level, LogLevel::ERROR);
    EXPECT_EQ(errors[0].message, expected);
    if (tc.full_response_line) {
      EXPECT_TRUE(errors[1].message.starts_with("Full response: "));
    }

    // The step seam: the basic kind raises; the Extract kind returns the
    // failed response.
    EndpointRequest seam;
    seam.logger = log.get();
    EXPECT_THROW((void)connection->request(*e, seam), Error);
    auto extract = endpoint<ExtractEndpoint>("outcome");
    extract->error_path = e->error_path;
    extract->success_condition = e->success_condition;
    EXPECT_FALSE(connection->request(*extract, seam).is_success);
  }

  // A stop check that throws stops the request before it is sent; one that
  // gives true does not stop the first attempt.
  const std::size_t before = service.journal().size();
  RequestOptions options;
  options.logger = log.get();
  // The exception must come out with its own type and before anything is sent, which the unchanged
  // journal size confirms.
  options.stop_check = []() -> bool { throw RuntimeError("stopped"); };
  EXPECT_THROW((void)endpoint("items")->request(*connection, options), RuntimeError);
  EXPECT_EQ(service.journal().size(), before);
  options.stop_check = [] { return true; };
  EXPECT_TRUE(endpoint("items")->request(*connection, options)->is_success);
}

TEST_F(EndpointRequests, CredentialsGoOnlyToTheConnectionsOwnHosts) {
  auto e = endpoint("items?key=<api_key>");
  // The key is placed in a header as well as in the URL, so that the checks below cover both ways
  // it could travel, besides the bearer.
  e->endpoint_info.add_header(Value("X-Api-Key"), Value("<api_key>"));
  RequestOptions options;
  options.logger = log.get();
  // A reply's next URL on another host: no bearer, no key, a warning.
  options.force_new_url = service.url(FixtureHost::other, "/page2?key=<api_key>&page=2");
  (void)e->send_http_request(*connection, options);
  const auto sent = only_request(FixtureHost::other);
  // The parameter holding the key is removed altogether, not sent empty, while page=2 survives.
  // The reply's next page can still be reached without the credential.
  EXPECT_EQ(sent.target, "/page2?page=2");
  EXPECT_EQ(sent.header("Authorization"), "");
  EXPECT_EQ(sent.header("X-Api-Key"), "");
  bool warned = false;
  for (const auto& line : log->take_held()) {
    if (line.level == LogLevel::WARNING) {
      warned = true;
      // The warning names only the origin of the address. Its path and query, which may hold
      // placeholders or values, are not repeated.
      EXPECT_EQ(line.message, "Not sending the connection's credentials to " +
                                  *url_origin(service.url(FixtureHost::other)) +
                                  ": it is not one of the connection's hosts.");
    }
  }
  EXPECT_TRUE(warned);
  // The same next URL on the connection's own host keeps them.
  options.force_new_url = service.url(FixtureHost::primary, "/api/page2?key=<api_key>");
  (void)e->send_http_request(*connection, options);
  // Counting exactly one request here also shows that the earlier call, forced to the other host,
  // never touched this one.
  const auto own = only_request();
  EXPECT_EQ(own.target, std::string("/api/page2?key=") + kApiKey);
  EXPECT_EQ(own.header("Authorization"), std::string("Bearer ") + kToken);

  // An absolute constant URL of the adaptor's endpoints is a host of its own
  // (a token server elsewhere).
  auto token_endpoint = endpoint(service.url(FixtureHost::other, "/token"), "POST");
  // The endpoint is added after the connection was made and still counts, so the connection's
  // hosts must not be settled once at connection time. Being in the adaptor's list is what makes
  // the difference: the other host was refused the bearer a moment ago.
  adaptor->endpoints.push_back(token_endpoint);
  RequestOptions own_options;
  own_options.logger = log.get();
  (void)token_endpoint->send_http_request(*connection, own_options);
  EXPECT_EQ(service.journal(FixtureHost::other).back().header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(EndpointRequests, AConnectionsValueInAUrlsQueryArrivesAsItIs) {
  // The targets are Python's urlencode of the value (the query is written
  // in form encoding); before the query the value goes as written.
  struct Case {
    const char* name;
    const char* api_key;
    const char* url;
    bool caller_variable;  // a variable of the caller's without a value takes the connection's
    const char* target;
  };
  // In form encoding a bare "+" reads as a space and a bare "&" starts a new parameter, so
  // "APIKEY+q/2=x" has to arrive as "APIKEY%2Bq%2F2%3Dx" to decode to the same key. In a path "+"
  // stands for itself, and "t1+v2" goes through unchanged.
  const std::vector<Case> cases = {
      {"+, / and = in a query value", "APIKEY+q/2=x", "items?key=<api_key>", false, "/api/items?key=APIKEY%2Bq%2F2%3Dx"},
      {"& = space % # in a query value", "a&b=c d%e#f", "items?key=<api_key>&n=1", false,
       "/api/items?key=a%26b%3Dc+d%25e%23f&n=1"},
      {"non-ASCII and ? in a query value", "Zo\xC3\xAB?1", "items?key=<api_key>", false, "/api/items?key=Zo%C3%AB%3F1"},
      {"a caller's variable filled from the connection", "APIKEY+q/2=x", "items?key=<api_key>", true,
       "/api/items?key=APIKEY%2Bq%2F2%3Dx"},
      {"a path segment goes as written", "t1+v2", "tenants/<api_key>/items", false, "/api/tenants/t1+v2/items"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The key is written with json::dump because these values hold characters chosen to cause
    // trouble; the root is pasted in as it is.
    const std::string params = R"({"id": "c2", "name": "Keyed", "connection_details": {"api_root": ")" +
                               service.url(FixtureHost::primary, "/api/") + R"(", "api_key": )" +
                               json::dump(Value(std::string(tc.api_key))) + "}}";
    auto keyed = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(params).as_map()));
    // Declared after the connection, so it is left before the connection is released at the end of
    // each round. These connections have no applier, so only the key is in play.
    APIConnection::Entry entry(*keyed);
    const std::size_t before = service.journal().size();
    RequestOptions options;
    options.logger = log.get();
    if (tc.caller_variable) options.variables = std::vector<projects::VariablePtr>{variable("api_key", Value())};
    (void)endpoint(tc.url)->send_http_request(*keyed, options);
    const auto journal = service.journal();
    ASSERT_EQ(journal.size(), before + 1);
    EXPECT_EQ(journal.back().target, tc.target);
  }
}

// --- writing records -------------------------------------------------------------------------------

std::shared_ptr<Table> orders_table() {
  return Table::from_json(json::parse(R"({"name": "Orders", "id": "t-orders", "primary_key_field_name": "id",
      "fields": {"id": {"name": "id", "type_name": "String"}, "name": {"name": "name", "type_name": "String"},
                 "note": {"name": "note", "type_name": "String"}}})"));
}

// Builds a record from JSON text against whichever table is passed, so the json-server tests use
// it for notes too. The text must be a JSON object.
RecordPtr order(const std::shared_ptr<Table>& table, const std::string& data_json) {
  RecordInit init;
  init.table = table;
  init.data = RecordData::from_map(json::parse(data_json).as_map());
  return Record::make(std::move(init));
}

TEST_F(EndpointRequests, RecordTextAndIdsArriveAsWritten) {
  const auto table = orders_table();
  auto insert = endpoint<InsertEndpoint>("orders/<id>/lines?name=<name>", "PUT");
  insert->send_record_in_data = true;
  struct Case {
    const char* id;
    const char* target;
  };
  // A record's id must stay one path segment: in "a/../b?x=1" the slashes, "?" and "=" are
  // escaped, so the id can neither climb the path nor start a query. Characters a segment may
  // hold, as in "a:b@c~d", are left alone. The name is "<password>" as plain data; it arrives as
  // "%3Cpassword%3E" because text from a record is not filled in a second time.
  for (const Case& tc : std::vector<Case>{{"a/../b?x=1", "/api/orders/a%2F..%2Fb%3Fx%3D1/lines?name=%3Cpassword%3E"},
                                          {"a:b@c~d", "/api/orders/a:b@c~d/lines?name=%3Cpassword%3E"}}) {
    SCOPED_TRACE(tc.id);
    const auto record = order(table, std::string(R"({"id": ")") + tc.id + R"(", "name": "<password>", "note": "<id> <TRUE>"})");
    RequestOptions options;
    options.logger = log.get();
    options.record = record;
    EXPECT_TRUE(insert->request(*connection, options)->is_success);
    const auto sent = service.journal().back();
    EXPECT_EQ(sent.target, tc.target);
    // The body carries the record's text literally. "<id>" and "<TRUE>" look like placeholders but
    // came from the record, so they must not be replaced.
    EXPECT_EQ(sent.body, std::string(R"({"id": ")") + tc.id + R"(", "name": "<password>", "note": "<id> <TRUE>"})");
  }
  // Had the record's "<password>" been filled in anywhere along the way, the real password could
  // show up in one of these lines.
  for (const auto& line : log->take_held()) EXPECT_EQ(line.message.find(kPassword), std::string::npos) << line.message;
}

TEST_F(EndpointRequests, ABatchOfRecordsIsOneRequestAndConcurrentBatchesStayApart) {
  // Answers with the ids found in the request body, in their order. A reply therefore identifies
  // the batch it belongs to, which is how the test notices batches getting mixed.
  service.route(FixtureHost::primary, "POST", "/api/bulk", [](const FixtureRequest& r) {
    const Value rows = json::parse(r.body);
    std::string ids;
    for (const auto& row : rows.as_map().find("records")->as_list().items) {
      ids += (ids.empty() ? "" : ", ") + json::dump(*row.as_map().find("id"));
    }
    return FixtureAnswer::json(R"({"ids": [)" + ids + "]}");
  });
  auto bulk = endpoint<InsertMultipleEndpoint>("bulk", "POST");
  // The records placeholder stands without quotes because it expands to a JSON array, one object
  // per record; the table name is text and keeps its quotes.
  bulk->endpoint_info.custom_data = c(Value(R"({"records": <writable_record_data_json>, "table": "<table_name>"})"));
  bulk->ids_path = ValueOrFormula::constant(Value("ids"));
  const auto table = orders_table();

  auto batch_of = [&](int first) {
    std::vector<RecordPtr> batch;
    for (int i = first; i < first + 3; ++i) {
      batch.push_back(order(table, R"({"id": "o)" + std::to_string(i) + R"(", "name": "Zoë <id>", "note": null})"));
    }
    return batch;
  };
  // Sized before the threads start, so each thread appends to its own element and no lock is
  // needed.
  std::vector<std::string> seen(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The thread number is captured by value, since the loop variable goes on changing while the
    // threads run. The endpoint and the connection are shared by reference on purpose: what
    // belongs to one call has to stay in that call's options.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        RequestOptions options;
        // The id ranges never meet: the first thread uses o0 to o14 and the second o100 to o114,
        // three per round. An id from the wrong range would expose a mix-up.
        options.record_list = batch_of(t * 100 + round * 3);
        auto response = std::dynamic_pointer_cast<InsertMultipleEndpointResponse>(bulk->request(*connection, options));
        seen[static_cast<std::size_t>(t)] += json::dump(response->target_ids) + ";";
      }
    });
  }
  // Both threads must be finished before their results and the journal are read.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 2; ++t) {
    std::string expected;
    for (int round = 0; round < 5; ++round) {
      const int first = t * 100 + round * 3;
      expected += "[\"o" + std::to_string(first) + "\", \"o" + std::to_string(first + 1) + "\", \"o" +
                  std::to_string(first + 2) + "\"];";
    }
    EXPECT_EQ(seen[static_cast<std::size_t>(t)], expected);
  }
  // The batch as JSON text, non-ASCII escaped, record text not filled in.
  EXPECT_EQ(service.journal().back().body.find(R"("name": "Zo\u00eb <id>")") != std::string::npos, true)
      << service.journal().back().body;
}

TEST_F(EndpointRequests, AttachmentsGoUpAsAPartRawOrBase64) {
  auto upload = endpoint<InsertAttachmentEndpoint>("records/<record_id>/files", "POST");
  auto attachment = std::make_shared<Attachment>("notes.txt", std::nullopt, base64_encode("hello files"), "text/plain");
  const auto record = order(orders_table(), R"({"id": "r1", "name": "n", "note": null})");
  RequestOptions options;
  options.logger = log.get();
  options.attachment = attachment;
  options.record = record;

  // The formula yields the attachment itself rather than text, and that turns the body into
  // multipart. The title next to it becomes an ordinary part.
  upload->endpoint_info.add_data(Value("file"), ValueOrFormula::formula("attachment"));
  upload->endpoint_info.add_data(Value("title"), Value("<file_name>"));
  EXPECT_TRUE(upload->request(*connection, options)->is_success);
  auto sent = service.journal().back();
  EXPECT_EQ(sent.target, "/api/records/r1/files");
  ASSERT_EQ(sent.parts.size(), 2U);
  // The parts are told apart by name, so the test does not depend on the order in which they are
  // written.
  const auto& file = sent.parts[0].name == "file" ? sent.parts[0] : sent.parts[1];
  const auto& title = sent.parts[0].name == "file" ? sent.parts[1] : sent.parts[0];
  EXPECT_EQ(file.filename, "notes.txt");
  EXPECT_EQ(file.content_type, "text/plain");
  EXPECT_EQ(file.content, "hello files");
  EXPECT_EQ(title.content, "notes.txt");

  auto raw = endpoint<InsertAttachmentEndpoint>("raw", "PUT");
  // With this flag the decoded bytes are the whole body and the endpoint's custom data is not
  // sent. It must still be there afterwards, as checked below, because the same endpoint serves
  // later requests.
  raw->send_attachment_in_data = true;
  raw->endpoint_info.custom_data = c(Value("ignored"));
  EXPECT_TRUE(raw->request(*connection, options)->is_success);
  EXPECT_EQ(service.journal().back().body, "hello files");
  EXPECT_EQ(raw->endpoint_info.custom_data->value, Value("ignored"));

  auto text = endpoint<InsertAttachmentEndpoint>("b64", "POST");
  text->endpoint_info.custom_data = c(Value(R"({"name": "<file_name>", "content": "<attachment_base64>"})"));
  EXPECT_TRUE(text->request(*connection, options)->is_success);
  EXPECT_EQ(service.journal().back().body,
            std::string(R"({"name": "notes.txt", "content": ")") + base64_encode("hello files") + R"("})");

  // Content that is not base64 fails before anything is sent.
  const std::size_t before = service.journal().size();
  // "abc" has three characters, and padded base64 comes in groups of four, so decoding fails while
  // the request is still being built.
  options.attachment = std::make_shared<Attachment>("bad.bin", std::nullopt, "abc", "application/octet-stream", 3);
  EXPECT_THROW((void)text->request(*connection, options), ValueError);
  EXPECT_EQ(service.journal().size(), before);
}

TEST_F(EndpointRequests, AnAttachmentFileIsReadOnlyFromItsFolders) {
  TempDir source;
  const auto inside = source.path() / "attachments" / "a.txt";
  const auto outside = dir.path() / "secret.txt";
  std::filesystem::create_directories(inside.parent_path());
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before anything reads it.
  std::ofstream(inside) << "inside";
  std::ofstream(outside) << "outside";
  auto upload = endpoint<InsertAttachmentEndpoint>("files", "POST");
  upload->endpoint_info.add_data(Value("file"), ValueOrFormula::formula("attachment"));
  RequestOptions options;
  options.logger = log.get();
  options.attachment_folders = {source.path() / "attachments"};
  // This attachment has a path and no content of its own, so its bytes come from the file. The
  // size given matches the text, six for "inside" and seven for "outside" below.
  options.attachment = std::make_shared<Attachment>("a.txt", inside.string(), "", "text/plain", 6);
  EXPECT_TRUE(upload->request(*connection, options)->is_success);
  EXPECT_EQ(service.journal().back().parts.at(0).content, "inside");
  const std::size_t before = service.journal().size();
  // A link inside the folder that leads out of it counts where it leads.
  const auto link = source.path() / "attachments" / "link.txt";
  std::filesystem::create_symlink(outside, link);
  // Three ways out of the folder: a direct path elsewhere, a path that begins with the folder's
  // own name and climbs two levels with "..", and the link. The last two start with the folder's
  // text, so the check has to compare where a path leads and not how it is spelled.
  for (const auto& path : {outside, source.path() / "attachments" / ".." / ".." / outside.filename(), link}) {
    options.attachment = std::make_shared<Attachment>("s.txt", path.string(), "", "text/plain", 7);
    EXPECT_THROW((void)upload->request(*connection, options), PermissionError) << path;
  }
  EXPECT_EQ(service.journal().size(), before);
}

// --- reading one thing -------------------------------------------------------------------------

TEST_F(EndpointRequests, SingleRecordsPagesFilesAndTheirMetadata) {
  service.route("GET", "/api/orders/7", {FixtureAnswer::json(R"({"data": {"id": 7, "name": "Seven"}})")});
  service.route("GET", "/api/missing", {FixtureAnswer::json(R"({"error": "gone"})", 404)});
  service.route("GET", "/api/page", {FixtureAnswer::text("<html><p>Hi</p></html>", "text/html")});
  service.route("GET", "/api/blob", {FixtureAnswer::text(std::string("\x01\x02zz", 4), "application/octet-stream")});
  service.route("GET", "/api/blob64", {FixtureAnswer::text(base64_encode("file!"), "text/plain")});

  RequestOptions options;
  options.logger = log.get();
  options.variables = std::vector<projects::VariablePtr>{variable("id", Value("7"))};
  auto single = endpoint<ExtractSingleEndpoint>("orders/<id>");
  // The path reaches below the reply's top level: record_data is the object under "data", without
  // the wrapper.
  single->record_path = "data";
  auto got = std::dynamic_pointer_cast<ExtractSingleEndpointResponse>(single->request(*connection, options));
  ASSERT_TRUE(got->is_success);
  EXPECT_EQ(json::dump(got->record_data), R"({"id": 7, "name": "Seven"})");

  (void)log->take_held();
  auto missing = endpoint<ExtractSingleEndpoint>("missing");
  missing->record_path = "data";
  // A failed reply is returned by this kind rather than raised, and a single error line is logged
  // for it.
  EXPECT_FALSE(missing->request(*connection, options)->is_success);
  int error_lines = 0;
  for (const auto& line : log->take_held()) error_lines += line.level == LogLevel::ERROR ? 1 : 0;
  EXPECT_EQ(error_lines, 1);

  auto html = endpoint<ExtractHTMLEndpoint>("page");
  EXPECT_EQ(html->request(*connection, options)->text, "<html><p>Hi</p></html>");

  AttachmentMetadata details;
  details.file_name = "b.bin";
  details.url = service.url(FixtureHost::primary, "/api/blob");
  options.attachment_details = details;
  // The whole URL is one placeholder, filled from the attachment details. The value is a complete
  // address, so it replaces the connection's root instead of being joined to it.
  auto download = endpoint<ExtractAttachmentEndpoint>("<attachment_url>");
  auto file = std::dynamic_pointer_cast<ExtractAttachmentResponse>(download->request(*connection, options));
  ASSERT_TRUE(file->attachment);
  EXPECT_EQ(file->attachment->decoded_data(), std::string("\x01\x02zz", 4));
  details.url = service.url(FixtureHost::primary, "/api/blob64");
  options.attachment_details = details;
  // The reply's text is now taken as base64, so decoded_data() gives "file!" and not the encoded
  // text that arrived.
  download->attachment_response_format = AttachmentResponseFormat::Base64;
  file = std::dynamic_pointer_cast<ExtractAttachmentResponse>(download->request(*connection, options));
  ASSERT_TRUE(file->attachment);
  EXPECT_EQ(file->attachment->decoded_data(), "file!");
  // With the details gone nothing can fill <attachment_url>, and the request ends in a KeyError.
  options.attachment_details.reset();
  EXPECT_THROW((void)download->request(*connection, options), KeyError);
}

// A Call API Endpoint step that names an endpoint of the Extract kinds
// reaches it through the connection's endpoint call: the page is prepared
// as every Extract request is (page size, filter text, parameter defaults),
// and the step's method and header choice do not reach the exchange.
TEST_F(EndpointRequests, AnExtractEndpointCalledByAStepSendsItsPreparedPage) {
  // The endpoint keeps only a pointer to this scheme, which therefore has to outlive every row. A
  // page size of 10 under the name "limit" is what adds "&limit=10" after the endpoint's own
  // parameters.
  const auto scheme = model::from_json<Pagination>(R"({"name": "p", "per_page_value": 10, "per_page_parameter": "limit"})");
  struct Case {
    const char* name;
    bool fields_kind;  // a metadata kind built on the Extract kind
    bool paged;
    std::vector<projects::VariablePtr> variables;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"the filter text is empty, the default fills its placeholder, the page has the scheme's size", false, true, {},
       "/api/echo/xq?q=&p=D&limit=10"},
      {"the caller's own values stand", false, true,
       {variable("extract_query", Value("tag")), variable("pdef", Value("mine"))}, "/api/echo/xq?q=tag&p=mine&limit=10"},
      {"without a scheme no page size", false, false, {}, "/api/echo/xq?q=&p=D"},
      {"a metadata kind prepares the same page", true, true, {}, "/api/echo/xq?q=&p=D&limit=10"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Held as the Extract kind in both cases; the fields kind derives from it, so preparation and
    // assertions are the same for both.
    std::shared_ptr<ExtractEndpoint> e;
    if (tc.fields_kind) {
      e = endpoint<FieldsEndpoint>("echo/xq");
    } else {
      e = endpoint<ExtractEndpoint>("echo/xq");
    }
    e->endpoint_info.add_param(Value("q"), Value("<extract_query>"));
    e->endpoint_info.add_param(Value("p"), Value("<pdef>"));
    projects::VariableInit declared;
    declared.name = "pdef";
    declared.data_type = projects::variable_type("string");
    // The variable has a default and no value. The default fills <pdef> with "D" unless the caller
    // sends a variable of the same name.
    declared.default_value = Value("D");
    e->parameters = {{projects::Variable::make(std::move(declared)), "a defaulted parameter"}};
    e->pagination = tc.paged ? &scheme : nullptr;

    EndpointRequest seam;  // what the step hands the connection
    seam.variables = tc.variables;
    // POST and no inheritance are set so that ignoring them shows: the request must arrive as a
    // GET with the connection's header.
    seam.method = "POST";
    seam.inherit_headers = false;
    seam.logger = log.get();
    const std::size_t before = service.journal().size();
    (void)connection->request(*e, seam);
    const auto journal = service.journal();
    ASSERT_EQ(journal.size(), before + 1);
    EXPECT_EQ(journal.back().method, "GET");
    EXPECT_EQ(journal.back().target, tc.target);
    // The endpoint's own header inheritance: the connection's headers go along.
    EXPECT_EQ(journal.back().header("X-Connection"), "conn");
    // The page size and the filled-in values belong to one request. Written into the endpoint they
    // would pile up with each further page.
    EXPECT_EQ(e->endpoint_info.params.size(), 2U);  // the endpoint's own parts are untouched
  }
}

TEST_F(EndpointRequests, AttachmentMetadataPerRecordByIdListAndPagedByNextUrl) {
  service.route("GET", "/api/records/r1/files", {FixtureAnswer::json(
      R"({"files": [{"rid": "r1", "name": "a.txt"}], "next": ")" + service.url(FixtureHost::primary, "/api/more") +
      R"("})")});
  service.route("GET", "/api/more", {FixtureAnswer::json(R"({"files": [{"rid": "r1", "name": "b.txt"}], "next": null})")});
  service.route("GET", "/api/files", {FixtureAnswer::json(R"({"files": [{"rid": "r1", "name": "a"}, {"rid": "r2", "name": "b"}]})")});
  auto metadata = endpoint<AttachmentMetadataEndpoint>("records/<id>/files");
  // The list path is applied to the whole reply, the two paths after it to each item of that list.
  metadata->record_list_path = c(Value("files"));
  metadata->attachment_record_id_path = c(Value("rid"));
  metadata->attachment_file_name_path = c(Value("name"));

  const auto record = order(orders_table(), R"({"id": "r1", "name": "n", "note": null})");
  record->context().set(Value("owner"), Value("me"));
  RequestOptions options;
  options.logger = log.get();
  options.record = record;
  options.offset = 200;
  auto first = std::dynamic_pointer_cast<ExtractAttachmentMetadataResponse>(metadata->request(*connection, options));
  ASSERT_TRUE(first->is_success);
  ASSERT_EQ(first->attachment_metadata_list.size(), 1U);
  EXPECT_EQ(first->attachment_metadata_list[0].file_name, "a.txt");
  // The caller's offset comes back unchanged with the page, so a caller can tell which page it
  // holds.
  EXPECT_EQ(first->pagination_offset_value, 200);
  // The next page's URL is followed, so the pages end.
  options.force_new_url = service.url(FixtureHost::primary, "/api/more");
  auto second = std::dynamic_pointer_cast<ExtractAttachmentMetadataResponse>(metadata->request(*connection, options));
  ASSERT_EQ(second->attachment_metadata_list.size(), 1U);
  EXPECT_EQ(second->attachment_metadata_list[0].file_name, "b.txt");

  // Batched: the caller's id_list, no record.
  auto batched = endpoint<AttachmentMetadataEndpoint>("files?ids=<id_list>");
  batched->record_list_path = c(Value("files"));
  batched->attachment_record_id_path = c(Value("rid"));
  batched->attachment_file_name_path = c(Value("name"));
  RequestOptions by_list;
  by_list.logger = log.get();
  by_list.variables = std::vector<projects::VariablePtr>{variable("id_list", json::parse(R"(["r1", "r2"])"), "list")};
  auto both = std::dynamic_pointer_cast<ExtractAttachmentMetadataResponse>(batched->request(*connection, by_list));
  ASSERT_EQ(both->attachment_metadata_list.size(), 2U);
  EXPECT_EQ(both->attachment_metadata_list[1].record_id, Value("r2"));

  // A record without a key fails before anything is sent.
  const std::size_t before = service.journal().size();
  // The forced URL from the previous page is still set in these options, so the record's key is
  // required even when the address does not need it.
  options.record = order(orders_table(), R"({"id": null, "name": "n", "note": null})");
  EXPECT_THROW((void)metadata->request(*connection, options), ValueError);
  EXPECT_EQ(service.journal().size(), before);
}

// --- on json-server ---------------------------------------------------------------------------------

std::shared_ptr<Table> notes_table() {
  // The id is an Integer here, unlike in the orders table, because json-server hands out numeric
  // ids.
  return Table::from_json(json::parse(R"({"name": "notes", "id": "t-notes", "primary_key_field_name": "id",
      "fields": {"id": {"name": "id", "type_name": "Integer"}, "name": {"name": "name", "type_name": "String"},
                 "country": {"name": "country", "type_name": "String"}, "tag": {"name": "tag", "type_name": "String"}}})"));
}

// json-server keeps what the tests write: each test takes out its own.
class JsonServerNotes {
 public:
  JsonServerNotes(APIConnection& connection, Logging* log) : connection_(connection), log_(log) {}
  // Runs when the test body ends, including after a failed ASSERT, so entries are removed either
  // way. The object is declared after its connection, which stays entered until TearDown, and so
  // the deletions can still use it.
  ~JsonServerNotes() {
    for (const auto& id : ids_) {
      Endpoint remove;
      remove.method = "DELETE";
      remove.url = ValueOrFormula::constant(Value("notes/" + id));
      RequestOptions options;
      options.logger = log_;
      (void)remove.send_http_request(connection_, options);
    }
  }
  // The id is kept as JSON text and goes straight into the URL: the number 7 becomes "notes/7". A
  // text id would bring its quotes along, so numeric ids are expected.
  void keep(const Value& id) { ids_.push_back(json::dump(id)); }

 private:
  APIConnection& connection_;
  Logging* log_;
  std::vector<std::string> ids_;
};

TEST_F(EndpointRequests, InsertAndUpdateOneRecordOnJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  auto rest = connect(json_server + "/");
  JsonServerNotes cleanup(*rest, log.get());
  const auto table = notes_table();
  auto insert = endpoint<InsertEndpoint>("notes", "POST");
  // The record's id is null; dropping null fields keeps it out of the JSON text.
  insert->remove_null_fields = true;  // json-server gives the id
  insert->id_path = c(Value("id"));
  // The body: the record's fields by their variables, and its JSON text.
  insert->endpoint_info.add_data(Value("name"), ValueOrFormula::formula("name"));
  insert->endpoint_info.add_data(Value("country"), Value("<country>"));
  insert->endpoint_info.add_data(Value("as_json"), Value("<writable_record_data_json>"));
  RequestOptions options;
  options.logger = log.get();
  options.record = order(table, R"({"id": null, "name": "Zoë <password>", "country": "FR", "tag": null})");
  const auto created = insert->request(*rest, options);
  ASSERT_TRUE(created->is_success);
  const Value id = created->get_value_by_path(insert->id_path);
  // Checked before the id is registered for removal, since it becomes part of the delete URL.
  ASSERT_TRUE(id.is_int()) << json::dump(id);
  // Registered right after the insert, so the note is removed even if a later check ends the test.
  cleanup.keep(id);
  EXPECT_EQ(json::dump(created->json_object.as_map().find("name") ? *created->json_object.as_map().find("name") : Value()),
            R"("Zo\u00eb <password>")");
  EXPECT_EQ(*created->json_object.as_map().find("as_json"),
            Value(R"({"name": "Zo\u00eb <password>", "country": "FR"})"));

  auto update = endpoint<UpdateEndpoint>("notes/<id>", "PATCH");
  update->send_record_in_data = true;
  update->remove_null_fields = true;
  // The id is written as JSON, so it stays a number and fills <id> in the URL. Country changes
  // from "FR" to "ES", which shows the reply reflects this update.
  options.record = order(table, R"({"id": )" + json::dump(id) + R"(, "name": "Zoé", "country": "ES", "tag": null})");
  const auto changed = update->request(*rest, options);
  ASSERT_TRUE(changed->is_success);
  EXPECT_EQ(*changed->json_object.as_map().find("country"), Value("ES"));
  EXPECT_EQ(update->variable_names(), insert->variable_names());
}

TEST_F(EndpointRequests, MetadataPagesOnJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  auto rest = connect(json_server + "/");
  JsonServerNotes cleanup(*rest, log.get());
  // A tag new to each run keeps the query below to this run's two entries, whatever else the
  // collection holds.
  const std::string tag = "meta-" + projects::new_variable_id();
  auto post = endpoint("notes", "POST");
  for (const char* table : {R"({"name": "orders", "fields": [{"name": "total", "type": "Money"}, {"name": "due", "type": "money"}]})",
                            R"({"name": "Accounts", "fields": [{"name": "code", "type": "Weird Type"}]})"}) {
    Value entry = json::parse(table);
    entry.as_map().set(Value("tag"), Value(tag));
    post->endpoint_info.custom_data = c(entry);
    RequestOptions options;
    options.logger = log.get();
    const auto created = post->request(*rest, options);
    ASSERT_TRUE(created->is_success);
    cleanup.keep(*created->json_object.as_map().find("id"));
  }
  // The mapping matches exact spelling: "total" has type "Money" and becomes Choice, while "due"
  // has "money" and falls to the built-in rules, which make it Currency.
  adaptor->field_types = {{"Money", "Choice"}};
  // One entry per page, sorted by name, puts "Accounts" on page 1 and "orders" on page 2, so the
  // two rounds of the loop each see one known table.
  auto tables = endpoint<TablesEndpoint>("notes?tag=" + tag + "&_page=<page>&_limit=1&_sort=name");
  // "$" stands for the reply itself, which is the list of tables; the endpoint's other paths are
  // read within each entry.
  tables->record_list_path = c(Value("$"));
  tables->table_name_path = "name";
  tables->field_list_path = "fields";
  tables->field_name_path = "name";
  tables->field_type_path = "type";
  std::vector<std::string> found;
  for (int page = 1; page <= 2; ++page) {
    RequestOptions options;
    options.logger = log.get();
    options.variables = std::vector<projects::VariablePtr>{variable("page", Value(page), "integer")};
    // The offset counts from zero while the service's pages count from one, and the response must
    // return the offset it was given.
    options.offset = page - 1;
    auto response = std::dynamic_pointer_cast<TableMetadataEndpointResponse>(tables->request(*rest, options));
    ASSERT_TRUE(response->is_success) << (response->errors.empty() ? response->text.str() : response->errors[0]);
    EXPECT_EQ(response->pagination_offset_value, page - 1);
    ASSERT_EQ(response->table_list.size(), 1U);
    const auto& t = *response->table_list[0];
    found.push_back(t.name);
    for (const auto& [name, field] : t.fields) found.push_back(name + ":" + std::string(field->type_name()));
  }
  // The adaptor's type names win exactly as written; others are matched by
  // the built-in rules, and what nothing matches is text.
  EXPECT_EQ(found, (std::vector<std::string>{"Accounts", "code:String", "orders", "total:Choice", "due:Currency"}));

  // A failed page is logged twice and returned, not raised.
  auto missing = endpoint<TablesEndpoint>("no-such-collection");
  missing->table_name_path = "name";
  RequestOptions options;
  options.logger = log.get();
  (void)log->take_held();
  EXPECT_FALSE(missing->request(*rest, options)->is_success);
  // Counts only what was logged since the log was emptied just above, so the successful pages do
  // not add to it.
  int error_lines = 0;
  for (const auto& line : log->take_held()) error_lines += line.level == LogLevel::ERROR ? 1 : 0;
  EXPECT_EQ(error_lines, 2);
}

}  // namespace
}  // namespace vx::test
