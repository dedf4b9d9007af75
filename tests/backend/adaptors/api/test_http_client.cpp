// The shared HTTP client of a REST connection: entries nest and share one
// client across threads, the last leave closes it; redirects come back as
// they are; TLS is verified against the installation's authorities unless
// the connection turns it off; proxies are probed and never logged with
// their credentials.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/authentication/applier.hpp"
#include "backend/adaptors/api/authentication/abstract.hpp"
#include "backend/adaptors/api/authentication/bearer.hpp"
#include "backend/adaptors/api/authentication/list.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/adaptors/proxy.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/environment.hpp"
#include "backend/util/ssl_certs.hpp"
#include "live_connection.hpp"
#include "support/fixture_service.hpp"

namespace vx::adaptors::api {
namespace {

namespace fs = std::filesystem;
using test::FixtureAnswer;
using test::FixtureService;

// Drives a REST connection through entries and leaves, mostly against a local fixture service, and
// checks the client it holds, the answers it gets and the lines it logs. app_log_count counts
// application log rows whose message contains a text; where a number of new rows matters, a test
// counts before and after and compares the difference, so rows already there do no harm. The
// connection holds a client only between an entry and the last matching leave, so requests are
// sent inside an Entry scope. The tests for proxies, certificates and authentication kinds change
// registries, files or environment variables, and these are put back or cleared for the next test.
int app_log_count(const std::string& text) {
  int n = 0;
  for (const auto& row : logger.get().rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
    if (row.message && row.message->find(text) != std::string::npos) ++n;
  }
  return n;
}

class HttpClientTest : public test::LiveConnectionTest {
 protected:
  void TearDown() override {
    // The proxy test appends to this registry, which outlives the fixture object, so it is emptied
    // before the base class takes down the rest.
    PROXIES.clear();
    LiveConnectionTest::TearDown();
  }
  // No status code leads to a retry and the backoff is zero, so a request that fails does so
  // without a pause.
  const std::shared_ptr<RetryStrategy> once =
      strategy(R"("total": 1, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0)");
};

// The depth goes 1, 2, 1, 0: only the step to 0 closes the client and clears auth_applied.
TEST_F(HttpClientTest, EntriesNestAndTheLastLeaveCloses) {
  auto connection = connect("http://127.0.0.1/");
  const int creating = app_log_count("Creating session for connection 'Live'...");
  const int closing = app_log_count("Closing session for connection 'Live'...");
  connection->enter();
  const HttpClientPtr first = connection->session();
  ASSERT_TRUE(first);
  connection->enter();
  // Set by hand, as no request is sent here; the inner leave must keep it and the last leave must
  // clear it.
  connection->auth_applied = true;
  connection->leave();
  EXPECT_EQ(connection->session(), first);
  EXPECT_EQ(connection->context_manager_depth(), 1);
  EXPECT_TRUE(connection->auth_applied);
  connection->leave();
  EXPECT_EQ(connection->session(), nullptr);
  // The test's own pointer keeps the client object alive after the connection has dropped it, so
  // its closed state can still be read.
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(connection->auth_applied);
  EXPECT_EQ(app_log_count("Closing session for connection 'Live'...") - closing, 1);

  // A leave without an entry changes nothing; the next pair still closes.
  connection->leave();
  // If the extra leave took the depth to -1, the next entry would bring it to 0 and the count
  // would no longer match the entries.
  EXPECT_EQ(connection->context_manager_depth(), 0);
  {
    APIConnection::Entry entry(*connection);
    // The old client is still held by first, so a new one cannot share its address and the
    // comparison is reliable.
    EXPECT_NE(connection->session(), first);
    EXPECT_FALSE(connection->session()->closed());
  }
  EXPECT_EQ(connection->session(), nullptr);
  // One client for the nested pair and one for the Entry block: the inner entry and the extra
  // leave create none.
  EXPECT_EQ(app_log_count("Creating session for connection 'Live'...") - creating, 2);

  // An error inside the block leaves through the entry unchanged.
  EXPECT_THROW(
      {
        APIConnection::Entry entry(*connection);
        throw ValueError("inside");
      },
      ValueError);
  // Depth 0 shows that the Entry destructor left while the exception was unwinding the block.
  EXPECT_EQ(connection->context_manager_depth(), 0);
}

TEST_F(HttpClientTest, FirstEntriesFromEightThreadsShareOneClient) {
  FixtureService service;
  service.route("GET", "/items", {FixtureAnswer::json("[]")});
  auto connection = connect(service.url());
  const int creating = app_log_count("Creating session for connection 'Live'...");
  std::atomic<bool> go{false};
  std::atomic<int> entered{0};
  // Each thread writes only its own element and the main thread reads after the joins, so these
  // vectors need no lock.
  std::vector<HttpClientPtr> seen(8);
  std::vector<std::int64_t> statuses(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    // What is captured by reference outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      APIConnection::Entry entry(*connection);
      seen[i] = connection->session();
      // Nobody leaves before all have entered.
      ++entered;
      while (entered < static_cast<int>(seen.size())) std::this_thread::yield();
      // The eight requests may run at the same moment through the one client, so this also checks
      // that it can be used from several threads.
      statuses[i] = once->request(*connection, *log, {}, {.url = service.url(test::FixtureHost::primary, "/items")})
                        .status_code;
    });
  }
  // The threads spin until this is set, so their first entries compete instead of following the
  // order in which the threads were started.
  go = true;
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(statuses[i], 200);
  }
  EXPECT_EQ(app_log_count("Creating session for connection 'Live'...") - creating, 1);
  // The joins have run all eight Entry destructors, so the count is back at zero and the client is
  // gone.
  EXPECT_EQ(connection->session(), nullptr);
  EXPECT_TRUE(seen[0]->closed());
}

TEST_F(HttpClientTest, RedirectsComeBackAsTheyAre) {
  FixtureService service;
  service.route("GET", "/old", {FixtureAnswer::redirect(service.url(test::FixtureHost::other, "/new"))});
  auto connection = connect(service.url());
  APIConnection::Entry entry(*connection);
  const HTTPResponse r = once->request(*connection, *log, {}, {.url = service.url(test::FixtureHost::primary, "/old")});
  EXPECT_EQ(r.status_code, 302);
  EXPECT_EQ(r.headers.get("location"), service.url(test::FixtureHost::other, "/new"));
  // An empty journal on the target host proves that the redirect was not followed; the 302 alone
  // would not show whether a second request went out.
  EXPECT_TRUE(service.journal(test::FixtureHost::other).empty());

  // Only http and https are sent.
  const auto message = [&] {
    // The lambda is called at once and yields the error's text, or an empty string if nothing was
    // thrown, so a request that wrongly succeeds fails the comparison below.
    try {
      (void)once->request(*connection, *log, {}, {.url = "file:///etc/hostname"});
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  EXPECT_EQ(message, "Request failed: Request URL has an unsupported protocol 'file': only http and https are sent.");
}

class HttpClientTls : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    // Cleaning before the test as well as after it removes files left by a run that ended before
    // its TearDown.
    clean();
  }
  void TearDown() override {
    clean();
    HttpClientTest::TearDown();
  }
  // Returns certificate handling to a bare start: no combined bundle, no custom certificates, no
  // remembered state and no authority file named by the environment. A certificate left behind
  // could make the first, untrusted request succeed.
  static void clean() {
    if (auto bundle = ssl_certs::combined_bundle_path()) fs::remove(*bundle);
    fs::remove_all(ssl_certs::custom_certs_dir());
    ssl_certs::reset_for_tests();
    set_environment("SSL_CERT_FILE", std::nullopt);
    set_environment("REQUESTS_CA_BUNDLE", std::nullopt);
  }
  // The status of one GET, or the text of the error it ends with.
  std::string outcome(APIConnection& connection, const std::string& url) {
    // With no entry open outside, every call gets a new client and closes it. That is why two
    // calls log two warnings, and why a certificate added between calls can take effect on the
    // same connection.
    APIConnection::Entry entry(connection);
    try {
      return std::to_string(once->request(connection, *log, {}, {.url = url}).status_code);
    } catch (const Error& e) {
      return e.what();
    }
  }
  FixtureService service{FixtureService::Options{.https = true}};
};

TEST_F(HttpClientTls, VerifiedAgainstTheInstallationsAuthoritiesUnlessTurnedOff) {
  service.route("GET", "/secure", {FixtureAnswer::json("{}")});
  auto verified = connect(service.https_url("/"));
  auto unverified = connect(service.https_url("/"), R"("verify_ssl": false)");
  const std::string url = service.https_url("/secure");
  // The same server under a host name its certificate does not cover, which separates the host
  // check from the authority check.
  const std::string wrong_host = service.wrong_host_https_url("/secure");

  EXPECT_NE(outcome(*verified, url).find("Request failed: SSL certificate problem"), std::string::npos);
  const int warnings = app_log_count("TLS certificate verification is off for connection 'Live'.");
  EXPECT_EQ(outcome(*unverified, url), "200");
  EXPECT_EQ(outcome(*unverified, wrong_host), "200");
  EXPECT_EQ(app_log_count("TLS certificate verification is off for connection 'Live'.") - warnings, 2);

  // Trusted once the authority is among the installation's certificates;
  // a certificate for another host still is not.
  fs::create_directories(ssl_certs::custom_certs_dir());
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the certificates are initialized.
  std::ofstream(ssl_certs::custom_certs_dir() / "fixture-ca.pem", std::ios::binary) << service.ca_pem();
  ssl_certs::initialize_custom_certificates();
  EXPECT_EQ(outcome(*verified, url), "200");
  // rfind with position 0 tests for a prefix, so the result 0 means that the text starts with it.
  // The rest of the message is left open.
  EXPECT_EQ(outcome(*verified, wrong_host).rfind("Request failed: ", 0), 0U);
}

TEST_F(HttpClientTest, ProxiesAreProbedAndTheirCredentialsNeverLogged) {
  FixtureService service;
  const std::string refused = service.refused_url();
  // Takes the digits after the last colon; stoll stops at the first other character, so an ending
  // ":5000/" would give 5000.
  const auto port = std::stoll(refused.substr(refused.rfind(':') + 1));
  auto proxy = std::make_shared<Proxy>();
  proxy->id = "p1";
  proxy->name = "Gate";
  proxy->host = "127.0.0.1";
  proxy->port = port;
  proxy->username = "proxy-user";
  proxy->password = "proxy-secret";
  PROXIES.append(proxy);
  auto connection = connect(service.url(), R"("proxy_id": "p1")");
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  const int using_lines = app_log_count("Using proxy Gate (" + address + ") for connection 'Live'");
  const int failed_lines = app_log_count("Proxy Gate failed connectivity test - proceeding anyway");
  {
    APIConnection::Entry entry(*connection);
    EXPECT_TRUE(connection->session());
    const auto settings = connection->session()->settings();
    // The address carries no user name or password. They travel in settings of their own, so the
    // address can be logged as it is.
    EXPECT_EQ(settings.proxy_url, address);
    EXPECT_EQ(settings.proxy_password, "proxy-secret");
    // Sending through the unreachable proxy fails when the request is sent.
    EXPECT_THROW((void)once->request(*connection, *log, {}, {.url = service.url(test::FixtureHost::primary, "/x")}),
                 Error);
  }
  EXPECT_EQ(app_log_count("Using proxy Gate (" + address + ") for connection 'Live'") - using_lines, 1);
  // A failed probe is only reported: the entry above still succeeded and gave a client.
  EXPECT_EQ(app_log_count("Proxy Gate failed connectivity test - proceeding anyway") - failed_lines, 1);
  // These are absolute counts, not differences: the credentials must appear nowhere in the rows,
  // whichever step wrote them.
  EXPECT_EQ(app_log_count("proxy-secret"), 0);
  EXPECT_EQ(app_log_count("proxy-user"), 0);
  for (const auto& line : log->take_held()) EXPECT_EQ(line.message.find("proxy-secret"), std::string::npos);

  // A kind the client does not take fails the entry, which gives its count
  // back.
  proxy->type = ProxyType::SOCKS4;
  EXPECT_THROW(connection->enter(), HttpTransportError);
  EXPECT_EQ(connection->context_manager_depth(), 0);
  EXPECT_EQ(connection->session(), nullptr);
}

// The applier slot: a scheme's applier gets the credentials the details
// hold (absent ones left out); a connection without a scheme has none.
TEST_F(HttpClientTest, TheSchemesApplierIsBoundWithTheCredentialsTheDetailsHold) {
  // Keeps the credentials it was given, so the test can compare them later; applying does nothing.
  struct Applier : AuthenticationApplier {
    void apply() override {}
    ValueMap credentials;
  };
  struct Scheme : AuthenticationScheme {
    [[nodiscard]] std::string_view type_name() const noexcept override { return "Bearer Token"; }
    bool read_json(const Value& stored, model::ReadContext&) override {
      id = stored.as_map().find("id")->as_string();
      for (const Value& field : stored.as_map().find("connection_fields")->as_list().items) {
        connection_fields.push_back(field.as_string());
      }
      return true;
    }
    [[nodiscard]] const model::SchemaBase& stored_schema() const override { return BearerScheme::model_schema(); }
    [[nodiscard]] Value to_json() const override { return Value::map(); }
    std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection&, Logging*,
                                                               const ValueMap& credentials) const override {
      auto applier = std::make_shared<Applier>();
      applier->credentials = credentials;
      return applier;
    }
  };
  EXPECT_EQ(connect("http://127.0.0.1/")->applier(), nullptr);

  auto& kinds = authentication_kinds();
  // register_kind hands back the factory it replaces. It must be kept, since the registry outlives
  // this test.
  auto previous = kinds.register_kind("Bearer Token", [] { return std::make_shared<Scheme>(); });
  // Emptied so that no earlier adaptor is registered when another with the id "live" is loaded.
  adaptors::ADAPTORS.clear();
  adaptor = load(R"({"name": "Live", "id": "live", "version": 1, "auth_schemes": [{"type_name": "Bearer Token", )"
                 R"("id": "b", "connection_fields": ["token", "user", "missing"]}]})");
  // The real factory can return as soon as the adaptor is loaded, because the scheme object has
  // been made by then.
  kinds.register_kind("Bearer Token", previous);
  auto connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
      json::parse(R"({"id": "c1", "name": "Live", "auth_scheme_id": "gone", "connection_details": )"
                  R"({"api_root": "http://127.0.0.1/", "token": "t0k", "user": "ann", "other": "x"}})")
          .as_map()));
  // The stored id "gone" names no scheme of the adaptor, so the connection takes the one that
  // exists, "b".
  EXPECT_EQ(connection->auth_scheme_id, "b");
  auto applier = std::dynamic_pointer_cast<Applier>(connection->applier());
  ASSERT_TRUE(applier);
  Value given = Value::map();
  given.as_map() = applier->credentials;
  // Of the three connection_fields, "missing" has no value in the details and is left out. "other"
  // and "api_root" have values but are not named by the scheme, so they are not passed on.
  EXPECT_EQ(json::dump(given), R"({"token": "t0k", "user": "ann"})");
}

TEST(HttpClientUrls, ParamsAreFormEncodedIntoTheQuery) {
  struct Case {
    std::string url;
    std::string params;
    std::string expected;
  };
  // Null or empty params leave the URL untouched. A list repeats its key, a null value leaves the
  // text after "=" empty, and a space becomes "+". An existing query is continued with "&", an
  // empty one gets no second "?", and the fragment stays at the end.
  const std::vector<Case> cases = {
      {"http://h/items", "null", "http://h/items"},
      {"http://h/items", "{}", "http://h/items"},
      {"http://h/items", R"({"q": "a b/c", "on": true, "off": false, "none": null})",
       "http://h/items?q=a+b%2Fc&on=true&off=false&none="},
      {"http://h/items?x=1", R"({"id": [1, 2]})", "http://h/items?x=1&id=1&id=2"},
      {"http://h/items?#top", R"({"é": "ü~"})", "http://h/items?%C3%A9=%C3%BC~#top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_with_params(c.url, json::parse(c.params)), c.expected) << c.params;
  }
}

}  // namespace
}  // namespace vx::adaptors::api
