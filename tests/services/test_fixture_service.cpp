// The in-process fixture service shows each of its behaviours to a real
// HTTP client (libcurl), so tests built on it fail for their own reasons.
#include "support/fixture_service.hpp"

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/curl_request.hpp"

namespace vx::test {
namespace {

using std::chrono::milliseconds;

// One row of the table: the name becomes part of the test name, so it must be unique and made of
// letters, digits or underscores.
struct Behaviour {
  const char* name;
  bool https = false;
  // Returns void because a failing ASSERT_ macro does a plain return, which ends this check and no
  // other.
  std::function<void(FixtureService&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Behaviour. It makes failure output show the row's name.
void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

// The table is built on the first call and lives until the program ends, so it does not depend on
// the order in which static objects are initialized.
const std::vector<Behaviour>& behaviours() {
  static const std::vector<Behaviour> rows = {
      {"JournalKeepsRequestLineHeadersBodyAndTime", false,
       [](FixtureService& s) {
         // The route gives the path alone; the request adds a query string and still matches it.
         s.route("POST", "/echo", {FixtureAnswer::json(R"({"ok": true})", 201)});
         // Service and client share one process and one clock, so the journaled time must fall
         // between these two readings.
         const auto before = std::chrono::system_clock::now();
         auto a = curl_request({.method = "POST",
                                .url = s.url(FixtureHost::primary, "/echo?x=1&y=%C3%A9"),
                                .headers = {"X-Trace: abc-1", "Content-Type: application/json"},
                                .body = R"({"name": "Zoë"})"});
         const auto after = std::chrono::system_clock::now();
         ASSERT_EQ(a.code, CURLE_OK) << a.error;
         EXPECT_EQ(a.status, 201);
         EXPECT_EQ(a.body, R"({"ok": true})");
         auto journal = s.journal();
         ASSERT_EQ(journal.size(), 1u);
         // The query is journaled as sent, with %C3%A9 left undecoded.
         EXPECT_EQ(journal[0].request_line, "POST /echo?x=1&y=%C3%A9 HTTP/1.1");
         EXPECT_EQ(journal[0].scheme, "http");
         // Sent as X-Trace and looked up in lower case: header names are matched without regard to
         // case.
         EXPECT_EQ(journal[0].header("x-trace"), "abc-1");
         EXPECT_EQ(journal[0].body, R"({"name": "Zoë"})");
         EXPECT_GE(journal[0].time, before);
         EXPECT_LE(journal[0].time, after);
         // Each host has its own journal, and journal() without an argument means the primary one.
         EXPECT_TRUE(s.journal(FixtureHost::other).empty());
       }},
      {"UnroutedRequestIs404AndStillJournaled", false,
       [](FixtureService& s) {
         auto a = curl_request({.url = s.url(FixtureHost::other, "/nowhere")});
         // A missing route is an ordinary HTTP answer, so the transfer itself succeeds and the 404
         // is found in the status.
         ASSERT_EQ(a.code, CURLE_OK) << a.error;
         EXPECT_EQ(a.status, 404);
         ASSERT_EQ(s.journal(FixtureHost::other).size(), 1u);
         EXPECT_TRUE(s.journal().empty());
       }},
      {"TooManyRequestsWithRetryAfterThenSuccess", false,
       [](FixtureService& s) {
         // Answers are used up in order, one per request: 429, then 200, then 200 again.
         s.route("GET", "/items", {FixtureAnswer::retry_after(429, "2"), FixtureAnswer::json("[1]")});
         auto first = curl_request({.url = s.url(FixtureHost::primary, "/items")});
         auto second = curl_request({.url = s.url(FixtureHost::primary, "/items")});
         auto third = curl_request({.url = s.url(FixtureHost::primary, "/items")});
         EXPECT_EQ(first.status, 429);
         EXPECT_EQ(first.header("Retry-After"), "2");
         EXPECT_EQ(second.status, 200);
         // An absent header reads as an empty string, so this shows that the second answer does
         // not carry over the first one's header.
         EXPECT_EQ(second.header("Retry-After"), "");
         EXPECT_EQ(third.body, "[1]");  // the last answer repeats
         EXPECT_EQ(s.journal().size(), 3u);
       }},
      {"UnavailableWithRetryAfterDate", false,
       [](FixtureService& s) {
         // HTTP allows Retry-After to be a number of seconds or a date; the helper takes text, so
         // both forms pass through unchanged.
         s.route("GET", "/busy", {FixtureAnswer::retry_after(503, "Wed, 21 Oct 2026 07:28:00 GMT")});
         auto a = curl_request({.url = s.url(FixtureHost::primary, "/busy")});
         EXPECT_EQ(a.status, 503);
         EXPECT_EQ(a.header("retry-after"), "Wed, 21 Oct 2026 07:28:00 GMT");
       }},
      {"DelayedHeadersOutlastTheClientTimeout", false,
       [](FixtureService& s) {
         FixtureAnswer late = FixtureAnswer::json("{}");
         // Sixty seconds against a one-second client timeout leaves a wide margin, so a slow
         // machine does not change the outcome.
         late.header_delay = milliseconds(60000);
         s.route("GET", "/late", {late});
         auto a = curl_request({.url = s.url(FixtureHost::primary, "/late"), .timeout_ms = 1000});
         EXPECT_EQ(a.code, CURLE_OPERATION_TIMEDOUT) << a.error;
         // No status line came before the timeout, so the status keeps its zero.
         EXPECT_EQ(a.status, 0);
         EXPECT_EQ(s.journal().size(), 1u);  // it arrived; only the answer is late
       }},
      {"SlowBodyDeliversTheFirstPieceThenStalls", false,
       [](FixtureService& s) {
         FixtureAnswer slow = FixtureAnswer::text("piece-1|piece-2|piece-3|", "text/plain");
         // Each piece is 8 characters, so the 24-byte body goes out as three chunks. The first is
         // sent at once and the second is due after 60 seconds, far beyond the 1.5-second timeout,
         // which leaves the client with exactly "piece-1|".
         slow.chunk_size = 8;
         slow.chunk_delay = milliseconds(60000);
         s.route("GET", "/slow", {slow});
         auto a = curl_request({.url = s.url(FixtureHost::primary, "/slow"), .timeout_ms = 1500});
         EXPECT_EQ(a.code, CURLE_OPERATION_TIMEDOUT) << a.error;
         // Unlike the delayed-header case, the headers did arrive, so status and full length are
         // known although the transfer timed out.
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.header("Content-Length"), "24");
         EXPECT_EQ(a.body, "piece-1|");
       }},
      {"CutBodyEndsBeforeItsDeclaredLength", false,
       [](FixtureService& s) {
         FixtureAnswer cut = FixtureAnswer::of_size(1000);
         // The headers promise 1000 bytes and the connection ends after 400. libcurl reports the
         // missing 600 as a partial file but keeps what it received.
         cut.cut_after = 400;
         s.route("GET", "/cut", {cut});
         auto a = curl_request({.url = s.url(FixtureHost::primary, "/cut")});
         EXPECT_EQ(a.code, CURLE_PARTIAL_FILE) << a.error;
         EXPECT_EQ(a.header("Content-Length"), "1000");
         EXPECT_EQ(a.body, fixture_pattern(0, 400));
       }},
      {"ConnectionReset", false,
       [](FixtureService& s) {
         FixtureAnswer reset;
         reset.reset = true;
         s.route("GET", "/reset", {reset});
         auto a = curl_request({.url = s.url(FixtureHost::primary, "/reset")});
         // A receive error means that the connection was made and then broke. An orderly close
         // without an answer would give CURLE_GOT_NOTHING instead, and the word "reset" in the
         // error text confirms the difference.
         EXPECT_EQ(a.code, CURLE_RECV_ERROR) << a.error;
         EXPECT_NE(a.error.find("reset"), std::string::npos) << a.error;
         // The request is journaled before the connection is reset, so a test can still count the
         // attempt.
         EXPECT_EQ(s.journal().size(), 1u);
       }},
      {"RefusedPort", false,
       [](FixtureService& s) {
         // Here no connection is made at all, which a client may treat differently from a reset
         // after sending.
         auto a = curl_request({.url = s.refused_url("/anything")});
         EXPECT_EQ(a.code, CURLE_COULDNT_CONNECT) << a.error;
       }},
      {"RedirectToTheOtherHost", false,
       [](FixtureService& s) {
         // The target is an absolute URL on the other host, so following it needs a second
         // connection, and the query must survive the hop.
         s.route("GET", "/start", {FixtureAnswer::redirect(s.url(FixtureHost::other, "/landing?from=primary"))});
         s.route(FixtureHost::other, "GET", "/landing", {FixtureAnswer::json(R"({"landed": true})")});
         auto a = curl_request({.url = s.url(FixtureHost::primary, "/start"), .follow_redirects = true});
         ASSERT_EQ(a.code, CURLE_OK) << a.error;
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.body, R"({"landed": true})");
         EXPECT_EQ(a.effective_url, s.url(FixtureHost::other, "/landing?from=primary"));
         // One entry in each journal proves that each host saw its own hop and nothing more.
         ASSERT_EQ(s.journal().size(), 1u);
         auto other = s.journal(FixtureHost::other);
         ASSERT_EQ(other.size(), 1u);
         EXPECT_EQ(other[0].request_line, "GET /landing?from=primary HTTP/1.1");
         EXPECT_EQ(other[0].header("Host"), s.url(FixtureHost::other).substr(7));
       }},
      {"BodiesArriveByteForByte", false,
       [](FixtureService& s) {
         struct Case {
           const char* path;
           std::string body;
           std::string content_type;
         };
         // The last body holds bytes that are not valid UTF-8, so any re-encoding on the way would
         // show. The space after \x80 also ends the escape; without it the 5 would be read as
         // another hex digit.
         const std::vector<Case> cases = {
             {"/malformed.json", std::string(fixture_bodies::malformed_json), "application/json"},
             {"/malformed.xml", std::string(fixture_bodies::malformed_xml), "application/xml"},
             {"/dtd.xml", std::string(fixture_bodies::xml_with_dtd), "application/xml"},
             {"/latin1.xml", std::string(fixture_bodies::latin1_xml), "application/xml; charset=ISO-8859-1"},
             {"/cp1252.txt", "caf\xE9 \x80 5", "text/plain; charset=windows-1252"},
         };
         for (const auto& c : cases) s.route("GET", c.path, {FixtureAnswer::text(c.body, c.content_type)});
         for (const auto& c : cases) {
           // Names the path in failure messages, since the assertions are the same for each case.
           SCOPED_TRACE(c.path);
           auto a = curl_request({.url = s.url(FixtureHost::primary, c.path)});
           ASSERT_EQ(a.code, CURLE_OK) << a.error;
           EXPECT_EQ(a.body, c.body);
           EXPECT_EQ(a.header("Content-Type"), c.content_type);
         }
       }},
      {"BodyOfAnySize", false,
       [](FixtureService& s) {
         // This is 25,165,831 bytes. The odd size is no multiple of a power-of-two buffer, so a
         // short last piece has to be sent correctly too.
         constexpr std::uint64_t size = 24ull * 1024 * 1024 + 7;
         s.route("GET", "/big", {FixtureAnswer::of_size(size)});
         auto a = curl_request({.url = s.url(FixtureHost::primary, "/big")});
         ASSERT_EQ(a.code, CURLE_OK) << a.error;
         EXPECT_EQ(a.header("Content-Length"), std::to_string(size));
         ASSERT_EQ(a.body.size(), size);
         // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 24 MiB strings on a
         // mismatch.
         EXPECT_TRUE(a.body == fixture_pattern(0, size));
       }},
      {"MultipartPartsAreJournaled", false,
       [](FixtureService& s) {
         s.route("POST", "/upload", {FixtureAnswer::json("{}", 201)});
         auto a = curl_request({.method = "POST",
                                .url = s.url(FixtureHost::primary, "/upload"),
                                .parts = {{"note", "hello"}, {"file", "id,name\n1,Zoë\n", "people.csv", "text/csv"}}});
         ASSERT_EQ(a.code, CURLE_OK) << a.error;
         EXPECT_EQ(a.status, 201);
         auto journal = s.journal();
         ASSERT_EQ(journal.size(), 1u);
         // rfind with position 0 tests for a prefix; the boundary after it is chosen by the client
         // and differs between runs.
         EXPECT_EQ(journal[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
         ASSERT_EQ(journal[0].parts.size(), 2u);
         // The parts are picked by name, so the test does not depend on their order in the
         // journal.
         const auto& file = journal[0].parts[0].name == "file" ? journal[0].parts[0] : journal[0].parts[1];
         const auto& note = journal[0].parts[0].name == "file" ? journal[0].parts[1] : journal[0].parts[0];
         EXPECT_EQ(note.content, "hello");
         // A plain form field has no filename, which is how it differs from an uploaded file.
         EXPECT_EQ(note.filename, "");
         EXPECT_EQ(file.filename, "people.csv");
         EXPECT_EQ(file.content_type, "text/csv");
         EXPECT_EQ(file.content, "id,name\n1,Zoë\n");
       }},
      {"PeakOfRequestsInFlight", false,
       [](FixtureService& s) {
         // Each answer is held back long enough that all four are open at once.
         FixtureAnswer held = FixtureAnswer::json("{}");
         held.header_delay = milliseconds(1500);
         s.route("GET", "/held", {held});
         s.route("GET", "/quick", {FixtureAnswer::json("{}")});
         // A lone request that has finished first sets the peak to 1, so the later 4 must come
         // from the overlapping ones.
         EXPECT_EQ(curl_request({.url = s.url(FixtureHost::primary, "/quick")}).status, 200);
         EXPECT_EQ(s.peak_in_flight(), 1);
         std::vector<CurlRequest> four(4, CurlRequest{.url = s.url(FixtureHost::primary, "/held")});
         for (const auto& a : curl_requests_at_once(four)) EXPECT_EQ(a.status, 200) << a.error;
         // The peak is a high-water mark: it is read after all four requests have ended and still
         // says 4.
         EXPECT_EQ(s.peak_in_flight(), 4);
         EXPECT_EQ(s.peak_in_flight(FixtureHost::other), 0);
       }},
      {"HttpsTrustedThroughTheAuthorityMadeAtStart", true,
       [](FixtureService& s) {
         s.route("GET", "/secure", {FixtureAnswer::json(R"({"tls": true})")});
         // The client is given the service's own authority, so certificate checking stays on and
         // passes.
         auto a = curl_request({.url = s.https_url("/secure"), .ca_file = s.ca_file().string()});
         ASSERT_EQ(a.code, CURLE_OK) << a.error;
         EXPECT_EQ(a.body, R"({"tls": true})");
         ASSERT_EQ(s.journal().size(), 1u);
         EXPECT_EQ(s.journal()[0].scheme, "https");
         EXPECT_EQ(s.ca_pem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
         // Without the authority the same server is not trusted.
         auto untrusted = curl_request({.url = s.https_url("/secure")});
         // The certificate is refused during the TLS handshake, before any HTTP request is sent.
         EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << untrusted.error;
       }},
      {"HttpsWrongHostCertificate", true,
       [](FixtureService& s) {
         s.route("GET", "/secure", {FixtureAnswer::json("{}")});
         // The authority is supplied here as well, so an unknown issuer cannot be the cause; what
         // fails is the match between the certificate and the host asked for.
         auto a = curl_request({.url = s.wrong_host_https_url("/secure"), .ca_file = s.ca_file().string()});
         EXPECT_EQ(a.code, CURLE_PEER_FAILED_VERIFICATION) << a.error;
         // The error text names the requested address, which ties the failure to the host name
         // check.
         EXPECT_NE(a.error.find("127.0.0.1"), std::string::npos) << a.error;
         // The handshake failed, so no request reached the journal even though the route exists.
         EXPECT_TRUE(s.journal().empty());
       }},
  };
  return rows;
}

class FixtureServiceBehaviour : public ::testing::TestWithParam<Behaviour> {};

TEST_P(FixtureServiceBehaviour, ShowsItToLibcurl) {
  // Each row gets a new service, so routes, journals and peaks start empty and rows can run in any
  // order or alone.
  FixtureService service(FixtureService::Options{.https = GetParam().https, .https_names = {}});
  GetParam().check(service);
}

// The row's name replaces the default index, so a single behaviour can be selected with a filter
// such as *ConnectionReset.
INSTANTIATE_TEST_SUITE_P(Table, FixtureServiceBehaviour, ::testing::ValuesIn(behaviours()),
                         [](const ::testing::TestParamInfo<Behaviour>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::test
