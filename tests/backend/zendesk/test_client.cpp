// The client's core against the fake help centre over TLS: construction,
// headers, paths, the rate-limit retry, error answers and the open state.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <thread>

#include "backend/core/base64.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "help_centre_test.hpp"

namespace vx::zendesk {
namespace {

using testing::drain;
using testing::HelpCentreTest;
using vx::test::FixtureAnswer;

constexpr const char* kCategories = "/api/v2/help_center/en-us/categories";

class ClientCore : public HelpCentreTest {};

// An OAuth token wins over an email and API token given with it and is sent as Bearer; the pair is
// sent as Basic. Credentials that make neither are refused by the constructor, before any request.
TEST(ClientConstruction, ChoosesTheAuthenticationMode) {
  struct Case {
    Credentials credentials;
    std::string authorization;  // "" : refused
  };
  // The Basic pair is the email with /token added, a colon and the API token, encoded as Base64.
  const std::string basic = "Basic " + base64_encode("me@acme.test/token:tok");
  const std::vector<Case> cases = {
      {{"me@acme.test", "tok", "oauth-1"}, "Bearer oauth-1"},
      {{"", "", "oauth-1"}, "Bearer oauth-1"},
      {{"me@acme.test", "tok", ""}, basic},
      {{"me@acme.test", "", ""}, ""},
      {{"", "tok", ""}, ""},
      {{"", "", ""}, ""},
  };
  for (const auto& c : cases) {
    vx::test::FakeHelpCentre hc(vx::test::FakeHelpCentre::Options{
        .email = c.credentials.email, .api_token = c.credentials.api_token, .oauth_token = c.credentials.oauth_token});
    if (c.authorization.empty()) {
      try {
        ZendeskHelpCenterClient client(hc.subdomain(), c.credentials, hc.client_options());
        ADD_FAILURE() << "accepted " << c.credentials.email << "/" << c.credentials.api_token;
      } catch (const vx::ValueError& e) {
        EXPECT_STREQ(e.what(), "Provide either (email + api_token) or oauth_token for authentication.");
      }
      continue;
    }
    ZendeskHelpCenterClient client(hc.subdomain(), c.credentials, hc.client_options());
    auto open = client.scope();
    (void)drain(client.list_categories());
    ASSERT_EQ(hc.requests().size(), 1u);
    EXPECT_EQ(hc.requests()[0].header("Authorization"), c.authorization);
  }
}

TEST(ClientConstruction, KeepsItsFieldsAndMakesNoConnection) {
  ZendeskHelpCenterClient client("acme", {.email = "a@b.c", .api_token = "t"},
                                 {.locale = "de", .timeout = 12.5, .domain = "zendesk.com"});
  EXPECT_EQ(client.subdomain(), "acme");
  EXPECT_EQ(client.locale(), "de");
  EXPECT_EQ(client.base_url(), "https://acme.zendesk.com");
  EXPECT_EQ(client.timeout(), 12.5);
  EXPECT_FALSE(client.is_open());
  EXPECT_EQ(ZendeskHelpCenterClient("x", {.oauth_token = "o"}).locale(), "en-us");
}

// The credentials go to "<subdomain>.<domain>": a subdomain that is more
// than one DNS label would send them to another host or path.
TEST(ClientConstruction, ASubdomainIsOneDnsLabel) {
  struct Case {
    std::string subdomain;
    bool accepted;
  };
  // A DNS label has at most 63 characters, so 63 pass and 64 do not. Letters of both cases, digits
  // and inner hyphens are allowed. Some of the refused signs would move the host: with acme@evil
  // it would be evil.zendesk.com, and other.example# would end it at other.example.
  const std::vector<Case> cases = {
      {"acme", true},
      {"Acme-2", true},
      {"12", true},
      {std::string(63, 'a'), true},
      {"other.example#", false},
      {"acme.hc.test/zz?", false},
      // A dot alone: "acme.other.zendesk.com" is a host the token was not meant for.
      {"acme.other", false},
      {"acme@evil", false},
      {"acme:8443", false},
      {"acme/x", false},
      {"ac me", false},
      {"", false},
      {"-acme", false},
      {"acme-", false},
      {std::string(64, 'a'), false},
      {"caf\u00e9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subdomain);
    // Both outcomes are asserted: a name that should be refused but builds fails right after the
    // constructor, and a good name that throws fails in the handler.
    try {
      ZendeskHelpCenterClient client(c.subdomain, {.oauth_token = "o"}, {.domain = "zendesk.com"});
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(client.base_url(), "https://" + c.subdomain + ".zendesk.com");
    } catch (const vx::ValueError& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_NE(std::string(e.what()).find("Invalid subdomain '" + c.subdomain + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(ClientConstruction, BuildsPaths) {
  ZendeskHelpCenterClient client("acme", {.oauth_token = "o"});
  struct Case {
    std::string path, locale, hc, api;
  };
  // All leading slashes go and inner ones stay, so ///articles//7 ends in articles//7. A locale
  // given replaces the client's own en-us in hc_url; api_url has no locale part.
  const std::vector<Case> cases = {
      {"categories", "", "/api/v2/help_center/en-us/categories", "/api/v2/help_center/categories"},
      {"/sections/12", "de", "/api/v2/help_center/de/sections/12", "/api/v2/help_center/sections/12"},
      {"///articles//7", "", "/api/v2/help_center/en-us/articles//7", "/api/v2/help_center/articles//7"},
      {"", "fr", "/api/v2/help_center/fr/", "/api/v2/help_center/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.hc_url(c.path, c.locale), c.hc);
    EXPECT_EQ(client.api_url(c.path), c.api);
  }
}

TEST_F(ClientCore, EveryRequestCarriesJsonHeadersAndUploadsTheirForm) {
  auto client = make_client();
  auto open = client->scope();
  (void)client->get_category(11);
  client->delete_category(12);
  const std::string file = (std::filesystem::temp_directory_path() / "vx-hc-header.png").string();
  std::ofstream(file) << "png";
  (void)client->upload_attachment(31, file);
  // Removed before the checks, as an ASSERT that fails ends the test at once and would leave the
  // file behind.
  std::filesystem::remove(file);
  const auto requests = hc.requests();
  ASSERT_EQ(requests.size(), 3u);
  // These are the category's GET and the deletion, in the order of the calls: even the deletion
  // declares a JSON content type.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json") << requests[i].request_line;
    EXPECT_EQ(requests[i].header("Accept"), "application/json");
  }
  // The boundary is generated, so only the start is compared. A JSON type here would keep the
  // form's parts from being read.
  EXPECT_TRUE(requests[2].header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(requests[2].header("Accept"), "application/json");
}

// Without a Retry-After header the wait starts at 1 second and doubles. A header sets it instead,
// as seconds or as an HTTP date, held between 0 and 300. After five waits the sixth 429 is final
// and throws, carrying the wait that would have come next.
TEST_F(ClientCore, RetriesRateLimitsWithTheirWaits) {
  struct Case {
    std::string name;
    std::vector<FixtureAnswer> answers;
    std::vector<double> waits;
    std::size_t requests;
    std::optional<double> retry_after;  // set: ends in ZendeskRateLimitError
  };
  const auto limited = [] { return FixtureAnswer::json(R"({"error": "TooManyRequests"})", 429); };
  const auto after = [](std::string when) { return FixtureAnswer::retry_after(429, std::move(when)); };
  const auto ok = [] { return FixtureAnswer::json(R"({"categories": [], "next_page": null})"); };
  char past[64];
  char future[64];
  // The clock is read once for both dates. The first is no longer ahead when the client reads it
  // and gives a wait of 0; the second lies 86400 seconds ahead and is cut to 300.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  std::strftime(past, sizeof past, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&now, &tm));
  const std::time_t later = now + 86400;
  std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&later, &tm));
  std::vector<Case> cases;
  cases.push_back({"two then success", {limited(), limited(), ok()}, {1.0, 2.0}, 3, std::nullopt});
  // Six limited answers make six requests and five waits, 31 seconds in sum. The error then
  // carries 32.0, the next step of the doubling.
  cases.push_back({"six", {limited(), limited(), limited(), limited(), limited(), limited()},
                   {1.0, 2.0, 4.0, 8.0, 16.0}, 6, 32.0});
  cases.push_back({"seconds", {after("3"), ok()}, {3.0}, 2, std::nullopt});
  cases.push_back({"fraction", {after(" 0.5 "), ok()}, {0.5}, 2, std::nullopt});
  cases.push_back({"bounded", {after("10000"), ok()}, {300.0}, 2, std::nullopt});
  cases.push_back({"negative", {after("-4"), ok()}, {0.0}, 2, std::nullopt});
  cases.push_back({"date passed", {after(past), ok()}, {0.0}, 2, std::nullopt});
  cases.push_back({"date ahead", {after(future), ok()}, {300.0}, 2, std::nullopt});
  // A header on the sixth answer takes the place of the doubling's 32.0, so the caller is told 7.
  cases.push_back({"last with header", {limited(), limited(), limited(), limited(), limited(), after("7")},
                   {1.0, 2.0, 4.0, 8.0, 16.0}, 6, 7.0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts the request count at zero and carries over no scripted
    // answers.
    vx::test::FakeHelpCentre fresh;
    fresh.script("GET", kCategories, c.answers);
    waits.clear();
    log_lines.clear();
    auto options = fresh.client_options();
    // The wait is recorded, not slept; otherwise the two cases cut to 300 seconds would take ten
    // minutes. The client calls this later, so waits has to outlive it, which a fixture member
    // does.
    options.sleeper = [this](double s) { waits.push_back(s); };
    options.log = [this](const std::string& line) { log_lines.push_back(line); };
    ZendeskHelpCenterClient client(fresh.subdomain(), fresh.credentials(), options);
    auto open = client.scope();
    if (c.retry_after) {
      try {
        (void)client.request("GET", kCategories);
        ADD_FAILURE() << "no rate-limit error";
      } catch (const ZendeskRateLimitError& e) {
        EXPECT_EQ(e.retry_after(), *c.retry_after);
        EXPECT_EQ(e.status_code(), 429);
        EXPECT_STREQ(e.what(), "Zendesk API error (429): Rate limit exceeded");
      }
    } else {
      EXPECT_EQ(client.request("GET", kCategories).status, 200);
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(fresh.requests().size(), c.requests);
    // The sizes are asserted first because the loop indexes log_lines by the number of waits.
    // Waits are logged with one decimal, so 300 reads "300.0s".
    ASSERT_EQ(log_lines.size(), c.waits.size());
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      char wait[32];
      std::snprintf(wait, sizeof wait, "%.1f", c.waits[i]);
      EXPECT_EQ(log_lines[i], "Zendesk rate limit hit. Retrying in " + std::string(wait) + "s (attempt " +
                                  std::to_string(i + 1) + ").");
    }
  }
}

// A header that cannot be read is not treated like a missing one: there is no doubling and no
// retry, but a ValueError. The second scripted answer would succeed, so a retry would show as no
// throw and two requests.
TEST_F(ClientCore, AnUnreadableRetryAfterFailsAtOnce) {
  for (const char* value : {"soon", "nan", "0x10", "1,5", ""}) {
    vx::test::FakeHelpCentre fresh;
    fresh.script("GET", kCategories, {FixtureAnswer::retry_after(429, value), FixtureAnswer::json("{}")});
    ZendeskHelpCenterClient client(fresh.subdomain(), fresh.credentials(), fresh.client_options());
    auto open = client.scope();
    EXPECT_THROW((void)client.request("GET", kCategories), vx::ValueError) << value;
    EXPECT_EQ(fresh.requests().size(), 1u) << value;
  }
}

// The status picks the kind of error: 404, 401 and 422 have their own, the others here are
// ZendeskAPIError. In a JSON object "error" is preferred to "message"; with neither, or with a
// body that is no object, the answer's text is the message.
TEST_F(ClientCore, TranslatesErrorAnswers) {
  struct Case {
    std::string name;
    FixtureAnswer answer;
    std::string kind;
    long status;
    std::string message;
    std::string details;  // JSON
  };
  // 2000 characters in all, of which the message keeps 500: the six of the tag and 494 of the x.
  FixtureAnswer html = FixtureAnswer::text("<html>" + std::string(1994, 'x'), "text/html");
  html.status = 500;
  FixtureAnswer empty = FixtureAnswer::text("", "text/plain");
  empty.status = 503;
  // The literal is split because e is a hex digit and would be read as part of the \xDF escape.
  // The answer declares ISO-8859-1, and the message comes out in UTF-8.
  FixtureAnswer latin1 = FixtureAnswer::text("Fehler: Gr\xF6\xDF" "e", "text/plain; charset=ISO-8859-1");
  latin1.status = 400;
  // The byte 0xFF is never valid in UTF-8; it becomes the replacement character, and the text
  // around it is kept.
  FixtureAnswer broken = FixtureAnswer::text("bad \xFF byte", "text/plain");
  broken.status = 400;
  // Values that are not text are written in Python's style, an object as {'title': 'T', 'n': 1}
  // and null as None. The redirect is not followed but reported as a 302.
  const std::vector<Case> cases = {
      {"not found", FixtureAnswer::json(R"({"error": "RecordNotFound", "description": "Not found"})", 404),
       "ZendeskNotFoundError", 404, "RecordNotFound", "{}"},
      {"error wins", FixtureAnswer::json(R"({"message": "m", "error": "e"})", 401), "ZendeskAuthenticationError", 401,
       "e", "{}"},
      {"validation", FixtureAnswer::json(R"({"message": "Bad", "details": {"name": [{"error": "BlankValue"}]}})", 422),
       "ZendeskValidationError", 422, "Bad", R"({"name": [{"error": "BlankValue"}]})"},
      {"html body", html, "ZendeskAPIError", 500, "<html>" + std::string(494, 'x'), "{}"},
      {"empty body", empty, "ZendeskAPIError", 503, "", "{}"},
      {"array body", FixtureAnswer::json(R"([{"error": "x"}])", 409), "ZendeskAPIError", 409, R"([{"error": "x"}])",
       "{}"},
      {"object as error", FixtureAnswer::json(R"({"error": {"title": "T", "n": 1}})", 400), "ZendeskAPIError", 400,
       "{'title': 'T', 'n': 1}", "{}"},
      {"null message", FixtureAnswer::json(R"({"message": null})", 400), "ZendeskAPIError", 400, "None", "{}"},
      {"charset", latin1, "ZendeskAPIError", 400, "Fehler: Gr\xC3\xB6\xC3\x9F" "e", "{}"},
      {"undecodable", broken, "ZendeskAPIError", 400, "bad \xEF\xBF\xBD byte", "{}"},
      {"redirect", FixtureAnswer::redirect("https://elsewhere.test/"), "ZendeskAPIError", 302, "", "{}"},
      {"other status", FixtureAnswer::json("{}", 418), "ZendeskAPIError", 418, "{}", "{}"},
  };
  auto client = make_client();
  auto open = client->scope();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hc.script("GET", "/api/v2/help_center/en-us/categories/1", {c.answer});
    try {
      (void)client->get_category(1);
      ADD_FAILURE() << "no error";
    } catch (const ZendeskAPIError& e) {
      EXPECT_STREQ(e.kind(), c.kind.c_str());
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(json::dump(e.details()), c.details);
      EXPECT_EQ(std::string(e.what()), "Zendesk API error (" + std::to_string(c.status) + "): " + c.message);
    }
  }
}

// A service that echoes the credential in its error does not make the
// tool show it: its own token and key are masked wherever the answer holds
// them, in OAuth and in token mode.
TEST_F(ClientCore, ACredentialEchoedInAnErrorIsMasked) {
  struct Case {
    std::string name;
    Credentials credentials;
    std::string body;  // an answer echoing what it was sent
    std::string message;
    std::string details;
  };
  const std::string basic = "YWdlbnRAYWNtZS50ZXN0L3Rva2VuOnRvay1hcGktOTg3";  // python3 base64 of the pair
  // The mask has ten asterisks whatever the credential's length. The encoded Basic value is masked
  // as a form of its own, since the API token does not appear in it literally. The last body lacks
  // its closing brace, so its raw text becomes the message, and the token is found there with its
  // slash still escaped.
  const std::vector<Case> cases = {
      {"bearer in the error", {.oauth_token = "oauth-secret-123"},
       R"({"error": "Invalid token oauth-secret-123", "details": {"sent": ["Bearer oauth-secret-123"]}})",
       "Invalid token **********", R"({"sent": ["Bearer **********"]})"},
      {"api token in the message", {.email = "agent@acme.test", .api_token = "tok-api-987"},
       R"({"message": "key tok-api-987 refused"})", "key ********** refused", "{}"},
      {"basic credential echoed", {.email = "agent@acme.test", .api_token = "tok-api-987"},
       R"({"error": "Basic )" + basic + R"( unknown"})", "Basic ********** unknown", "{}"},
      // Echoed as a query string or a JSON text holds it: percent-encoded
      // (either case of hex digit), "/" as "\/", any character as "\uXXXX".
      {"token percent-encoded", {.oauth_token = "oauth+secret/123="},
       R"({"error": "GET /x?access_token=oauth%2Bsecret%2F123%3D refused"})", "GET /x?access_token=********** refused",
       "{}"},
      {"token percent-encoded in lower case", {.oauth_token = "oauth+secret/123="},
       R"({"error": "token=oauth%2bsecret%2f123%3d"})", "token=**********", "{}"},
      {"token in a JSON text the details quote", {.oauth_token = "oauth+secret/123="},
       R"({"error": "bad", "details": {"echo": "{\"t\": \"oauth\\u002Bsecret\\/123=\"}"}})", "bad",
       R"({"echo": "{\"t\": \"**********\"}"})"},
      {"api token in a broken answer", {.email = "agent@acme.test", .api_token = "tok/api-987"},
       R"({"error": "key tok\/api-987 refused")", R"({"error": "key ********** refused")", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client(hc.client_options(), c.credentials);
    auto open = client->scope();
    hc.script("GET", "/api/v2/help_center/en-us/categories/1", {FixtureAnswer::json(c.body, 401)});
    try {
      (void)client->get_category(1);
      ADD_FAILURE() << "no error";
    } catch (const ZendeskAPIError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(json::dump(e.details()), c.details);
      EXPECT_EQ(std::string(e.what()).find("secret-123"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("api-987"), std::string::npos);
    }
  }
}

// An answer's text cut at its first 500 characters is masked before the
// cut: no part of a credential that straddles it is shown.
TEST_F(ClientCore, ACredentialAtTheEndOfALongErrorTextIsMasked) {
  auto client = make_client(hc.client_options(), {.oauth_token = "oauth-secret-123"});
  auto open = client->scope();
  // The credential has 16 characters and so crosses position 500 in all three cases. Its mask has
  // ten: after 490 it just fits, after 495 five asterisks remain and after 499 one.
  for (std::size_t before : {490U, 495U, 499U}) {
    SCOPED_TRACE(before);
    FixtureAnswer answer = FixtureAnswer::text(std::string(before, 'x') + "oauth-secret-123 and more", "text/plain");
    answer.status = 401;
    hc.script("GET", "/api/v2/help_center/en-us/categories/1", {answer});
    try {
      (void)client->get_category(1);
      ADD_FAILURE() << "no error";
    } catch (const ZendeskAPIError& e) {
      // A cut made before the masking would leave "oauth-secr" in the first case, which no longer
      // matches the whole credential.
      EXPECT_EQ(std::string(e.what()).find("oauth-se"), std::string::npos) << e.what();
      EXPECT_EQ(e.message(), (std::string(before, 'x') + "********** and more").substr(0, 500));
    }
  }
}

// The answer to a retry is judged afresh: after one wait of 1 second the 404 ends the call, with
// no further attempt.
TEST_F(ClientCore, RateLimitThenNotFoundEndsInNotFound) {
  hc.script("GET", "/api/v2/help_center/en-us/categories/5",
            {FixtureAnswer::json("{}", 429), FixtureAnswer::json(R"({"error": "RecordNotFound"})", 404)});
  auto client = make_client();
  auto open = client->scope();
  EXPECT_THROW((void)client->get_category(5), ZendeskNotFoundError);
  EXPECT_EQ(waits, std::vector<double>{1.0});
}

TEST_F(ClientCore, ANoContentAnswerIsASuccess) {
  FixtureAnswer none = FixtureAnswer::text("", "text/plain");
  none.status = 204;
  hc.script("POST", "/api/v2/anything", {none});
  auto client = make_client();
  auto open = client->scope();
  const HttpAnswer answer = client->request("POST", "/api/v2/anything");
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");
}

TEST_F(ClientCore, NeedsTheOpenStateAndClosesOnLeaving) {
  auto client = make_client();
  const auto not_open = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "ran while not open";
    } catch (const vx::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Client is not open. Use 'async with' to manage the session.");
    }
  };
  not_open([&] { (void)client->request("GET", kCategories); });
  // The attachment is blank, yet the error is about the open state, so that is tested before the
  // attachment's fields matter.
  not_open([&] { (void)client->download_attachment(ArticleAttachment{}); });
  // A pager can be made on a client that is not open; the state is tested when its first item is
  // asked for.
  auto pager = client->list_categories();  // nothing sent yet
  not_open([&] { (void)pager.next(); });
  client->close();  // never opened: nothing happens
  try {
    // The throw leaves the block by unwinding, and the destructor of the scope object is what
    // closes the client.
    auto open = client->scope();
    EXPECT_TRUE(client->is_open());
    throw std::runtime_error("inside");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inside");
  }
  EXPECT_FALSE(client->is_open());
  client->close();
  {
    auto again = client->scope();  // a left client opens anew
    EXPECT_EQ(drain(client->list_categories()).size(), 2u);
  }
  EXPECT_TRUE(hc.requests().size() == 1);
}

TEST_F(ClientCore, TransportFailuresAreNotHelpCentreErrorsAndAreNotRetried) {
  // No authority of our own: the fake's certificate is not trusted.
  auto options = hc.client_options();
  // With no authority named the TLS handshake fails and the request is never sent, which is why
  // the fake has recorded nothing afterwards.
  options.extra_ca_file.clear();
  auto untrusting = make_client(options, hc.credentials());
  auto open = untrusting->scope();
  // The ZendeskError handler comes first: if the transport error were derived from it, it would be
  // caught there and the test would fail.
  try {
    (void)untrusting->request("GET", kCategories);
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const ZendeskError&) {
    ADD_FAILURE() << "a transport failure became a help-centre error";
  } catch (const HelpCentreTransportError& e) {
    EXPECT_EQ(std::string(e.what()).find(hc.credentials().api_token), std::string::npos);
  }
  EXPECT_TRUE(hc.requests().empty());

  // An answer over the bound is refused, once.
  hc.service().route(vx::test::FixtureHost::primary, "GET", "/api/v2/big",
                     std::vector<FixtureAnswer>{FixtureAnswer::of_size(64 * 1024, "application/json")});
  auto bounded_options = hc.client_options();
  bounded_options.max_response_bytes = 1024;
  auto bounded = make_client(bounded_options, hc.credentials());
  auto open_bounded = bounded->scope();
  EXPECT_THROW((void)bounded->request("GET", "/api/v2/big"), HelpCentreTransportError);
  // One request in sum, as the first client never got as far as sending: the answer over the bound
  // is not asked for again.
  EXPECT_EQ(hc.requests().size(), 1u);
}

TEST_F(ClientCore, TheTimeOutBoundsSilenceNotAWholeTransfer) {
  auto options = hc.client_options();
  options.timeout = 1.0;
  auto client = make_client(options, hc.credentials());
  auto open = client->scope();
  // Answers that keep coming, a piece every 400 ms, outlast the time-out.
  FixtureAnswer slow = FixtureAnswer::json(R"({"categories": [], "next_page": null, "padding": ")" +
                                           std::string(40, 'x') + R"("})");
  // The text is 92 bytes, so it goes out in six pieces with at least five pauses, 2 seconds in all
  // and twice the time-out, while no single pause is longer than 0.4.
  slow.chunk_size = 16;
  slow.chunk_delay = std::chrono::milliseconds(400);
  hc.script("GET", kCategories, {slow});
  EXPECT_EQ(client->request("GET", kCategories).status, 200);
  // An answer that does not start within it fails, once.
  FixtureAnswer silent = FixtureAnswer::json("{}");
  silent.header_delay = std::chrono::milliseconds(4000);
  hc.script("GET", kCategories, {silent});
  EXPECT_THROW((void)client->request("GET", kCategories), HelpCentreTransportError);
  // One for the slow answer and one for the silent one: a time-out is not retried.
  EXPECT_EQ(hc.requests().size(), 2u);
}

// Eight threads list the fake's three articles five times each, 120 in all. The counter is atomic
// because they all add to it.
TEST_F(ClientCore, ConcurrentCallsShareOneOpenClient) {
  auto client = make_client();
  auto open = client->scope();
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) found += static_cast<int>(drain(client->list_articles()).size());
    });
  }
  // Joined before the count is read and before the scope ends, as the threads use the client by
  // reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8 * 5 * 3);
}

}  // namespace
}  // namespace vx::zendesk
