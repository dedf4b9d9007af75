// The OAuth 2.0 applier against the OAuth2 issuer of the test services
// (client credentials, a password grant renewed through the refresh
// endpoint) and the fixture's login route (failures, a reopened client);
// then what every token kind does when many requests start at once, and
// where their secrets never show.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/authentication/json_web_token.hpp"
#include "backend/adaptors/api/authentication/oauth2.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "support/services.hpp"
#include "token_fixture.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using namespace std::chrono_literals;

const std::string kFormHeader = "application/x-www-form-urlencoded";

// The issuer's token endpoint and a refresh endpoint whose own paths name
// nothing (answers are read at the access endpoint's paths).
std::string issuer_endpoints(const std::string& issuer) {
  const std::string paths = R"("access_token_path": )" + text_vof("access_token") + R"(, "refresh_token_path": )" +
                            text_vof("refresh_token") + R"(, "expires_in_path": )" + text_vof("expires_in") +
                            R"(, "expires_in_units": "seconds")";
  const std::string nothing = R"("access_token_path": )" + text_vof("nothing") + R"(, "refresh_token_path": )" +
                              text_vof("nothing") + R"(, "expires_in_path": )" + text_vof("nothing") +
                              R"(, "expires_in_units": "hours")";
  return endpoint_json("OAuth 2.0", "issuer-token", "POST", issuer + "/token",
                       parts_json({{"grant_type", "<grant_type>"}, {"client_id", "<client_id>"},
                                   {"client_secret", "<client_secret>"}, {"username", "<username>"},
                                   {"password", "<password>"}, {"scope", "<scope>"}},
                                  {{"Content-Type", kFormHeader}}),
                       paths) +
         ", " +
         endpoint_json("OAuth 2.0", "issuer-refresh", "POST", issuer + "/token",
                       parts_json({{"grant_type", "refresh_token"}, {"refresh_token", "<refresh_token>"},
                                   {"client_id", "<client_id>"}},
                                  {{"Content-Type", kFormHeader}}),
                       nothing);
}

const std::string kIssuerScheme =
    R"({"type_name": "OAuth 2.0", "id": "issuer", "access_token_endpoint_id": "issuer-token", )"
    R"("refresh_token_endpoint_id": "issuer-refresh"})";

TEST_F(TokenTest, OAuth2ClientCredentialsTokenIsAcceptedAndRenewedFiveSecondsEarly) {
  VX_REQUIRE_SERVICE("VX_TEST_OAUTH2", issuer);
  ProtectedRoute items(service, "/items", {.jwks_url = issuer + "/jwks"});
  auto adaptor = token_adaptor(issuer_endpoints(issuer), kIssuerScheme);
  auto connection = token_connection(*adaptor, "issuer",
                                     R"("client_id": "vx-client", "client_secret": "vx-secret-value", )"
                                     R"("grant_type": "client_credentials", "scope": "read")");
  auto& applier = dynamic_cast<OAuth2Applier&>(*connection->authentication);
  APIConnection::Entry entry(*connection);
  EXPECT_EQ(send(*connection, "items"), 200);
  const Value first = applier.access_token();
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(items_authorizations(), std::vector<std::string>{"Bearer " + first.as_string()});
  EXPECT_EQ(variable_of(*connection, "access_token"), first);
  EXPECT_EQ(variable_of(*connection, "refresh_token"), Value());
  EXPECT_EQ(variable_of(*connection, "expires_in"), Value(3600));
  EXPECT_EQ(variable_of(*connection, "expires_in_unit"), Value("seconds"));
  EXPECT_EQ(applier.expires_at(), clock() + 3600s);

  const auto fetches = [&] {
    const auto all = log_lines();
    return std::count(all.begin(), all.end(), "DEBUG Got OAuth 2.0 access token");
  };
  advance(3600s - 6s);
  EXPECT_EQ(send(*connection, "items"), 200);
  EXPECT_EQ(fetches(), 1);
  advance(1s);
  EXPECT_EQ(send(*connection, "items"), 200);
  EXPECT_EQ(fetches(), 2);
  EXPECT_EQ(applier.expires_at(), clock() + 3600s);
  EXPECT_EQ(items_authorizations().back(), "Bearer " + applier.access_token().as_string());
}

TEST_F(TokenTest, OAuth2PasswordGrantIsRenewedThroughTheRefreshEndpoint) {
  VX_REQUIRE_SERVICE("VX_TEST_OAUTH2", issuer);
  ProtectedRoute items(service, "/items", {.jwks_url = issuer + "/jwks"});
  auto adaptor = token_adaptor(issuer_endpoints(issuer), kIssuerScheme);
  auto connection = token_connection(*adaptor, "issuer",
                                     R"("client_id": "vx-client", "client_secret": "vx-secret-value", )"
                                     R"("grant_type": "password", "username": "ann", "password": "s3cret-pass")");
  auto& applier = dynamic_cast<OAuth2Applier&>(*connection->authentication);
  APIConnection::Entry entry(*connection);
  EXPECT_EQ(send(*connection, "items"), 200);
  const Value refresh = applier.refresh_token();
  ASSERT_TRUE(refresh.is_string() && !refresh.as_string().empty());

  advance(3600s - 5s);
  EXPECT_EQ(send(*connection, "items"), 200);
  EXPECT_TRUE(logged("DEBUG Access token has expired, trying to refresh"));
  EXPECT_TRUE(logged("DEBUG Access token refreshed using refresh token"));
  // Read at the access endpoint's paths, not the refresh endpoint's.
  EXPECT_TRUE(applier.access_token().is_string());
  EXPECT_EQ(applier.expires_at(), clock() + 3600s);
  EXPECT_EQ(items_authorizations().back(), "Bearer " + applier.access_token().as_string());
}

TEST_F(TokenTest, ATokenEndpointThatIsNotThereIsNamedWithItsStatus) {
  // The service answers the token address as a missing route: 404, "{}".
  service.route("POST", "/oauth/token", {FixtureAnswer::json("{}", 404)});
  const auto missing = token_adaptor(
      endpoint_json("OAuth 2.0", "login-missing", "POST", "oauth/token",
                    parts_json({{"client_id", "<client_id>"}, {"client_secret", "<client_secret>"}}),
                    R"("access_token_path": )" + text_vof("token") + R"(, "refresh_token_path": )" + text_vof("") +
                        R"(, "expires_in_path": )" + text_vof("expires_in") + R"(, "expires_in_units": "seconds")"),
      R"({"type_name": "OAuth 2.0", "id": "oauth-missing", "access_token_endpoint_id": "login-missing"})");
  auto connection = token_connection(*missing, "oauth-missing");
  APIConnection::Entry entry(*connection);
  const std::string expected = "Failed to get access token: Error making endpoint request: {} (POST " + service.url() +
                               "/oauth/token answered 404)";
  try {
    connection->authentication->apply();
    ADD_FAILURE() << "applied without a token";
  } catch (const TokenFetchError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  const auto lines = log_lines();
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR " + expected), lines.end()) << all;
  // The secret sent in the body is in no line.
  for (const auto& line : lines) EXPECT_EQ(line.find("vx-secret-value"), std::string::npos) << line;
}

TEST_F(TokenTest, OAuth2FailuresAreLoggedAndTheNextApplyTriesAgain) {
  auto adaptor = token_adaptor(
      "", R"({"type_name": "OAuth 2.0", "id": "oauth-nowhere", "access_token_endpoint_id": "nope"})");
  {
    auto nowhere = token_connection(*adaptor, "oauth-nowhere");
    try {
      nowhere->authentication->apply();
      ADD_FAILURE() << "applied";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "No access token endpoint configured");
    }
    EXPECT_TRUE(logged("ERROR No access token endpoint configured"));
    adaptors::CONNECTIONS.clear();
  }

  // Requests that may not wait for a token: each one fails at once.
  auto connection = token_connection(*adaptor, "oauth", "", 0ms);
  auto& applier = dynamic_cast<OAuth2Applier&>(*connection->authentication);
  APIConnection::Entry entry(*connection);
  login->set_failure(503);
  // The request that needed the token fails with the fetch's error.
  try {
    connection->authentication->apply();
    ADD_FAILURE() << "applied without a token";
  } catch (const TokenFetchError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to get access token: ")) << e.what();
  }
  const auto lines = log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ERROR Failed to get access token: Error making endpoint request: ");
  }));
  EXPECT_EQ(headers_of(*connection), "");

  // The next fetch waits out its back-off.
  login->set_failure(std::nullopt);
  login->set_expires_in("3600");
  EXPECT_THROW(connection->authentication->apply(), TokenFetchError);
  EXPECT_EQ(login_requests(), 1U);
  advance(1s);
  connection->authentication->apply();
  EXPECT_EQ(log_lines().back(), "DEBUG Access token refreshed");
  EXPECT_EQ(login_requests(), 2U);
  EXPECT_EQ(headers_of(*connection), "Authorization: Bearer " + login->issued()[0] + "\n");

  // A reopened client with time left on the token fetches nothing and
  // keeps the header.
  connection->leave();
  connection->enter();
  EXPECT_FALSE(connection->auth_applied);
  connection->authentication->apply();
  EXPECT_EQ(login_requests(), 2U);
  EXPECT_EQ(applier.access_token(), Value());
  EXPECT_EQ(headers_of(*connection), "Authorization: Bearer " + login->issued()[0] + "\n");
  // Once it runs out, a full fetch follows.
  advance(3600s);
  connection->authentication->apply();
  EXPECT_EQ(login_requests(), 3U);
}

struct KindCase {
  std::string scheme;
  std::string items;  // the endpoint that carries the kind's token
};
const std::vector<KindCase> kKinds = {{"jwt", "items"}, {"ta", "items-by-variable"}, {"oauth", "items"}};

TEST_F(TokenTest, ParallelRequestsShareOneTokenFetch) {
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret(), .delay = 100ms});
  login->set_delay(300ms);
  auto adaptor = token_adaptor();
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    const std::size_t logins = login_requests();
    const std::size_t sent = items_authorizations().size();
    auto connection = token_connection(*adaptor, kind.scheme);
    APIConnection::Entry entry(*connection);
    const auto outcomes = send_together(*connection, kind.items, 10);
    EXPECT_EQ(outcomes, std::vector<std::string>(10, "200"));
    EXPECT_EQ(login_requests(), logins + 1);
    const auto authorizations = items_authorizations();
    ASSERT_EQ(authorizations.size(), sent + 10);
    for (std::size_t i = sent; i < authorizations.size(); ++i) {
      EXPECT_EQ(authorizations[i], "Bearer " + login->issued().back());
    }
  }
  // With the token held, the requests were answered side by side.
  EXPECT_GE(service.peak_in_flight(), 2);
}

// Requests that all carried one token the service refused with 401 drop it
// once between them: the next request fetches one new token and carries it.
TEST_F(TokenTest, ParallelRefusalsOfOneTokenFetchOneNewToken) {
  auto adaptor = token_adaptor();
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    // The refusals come late enough that all four requests have gone out
    // with the one token before the first of them is refused: a request
    // sent after a refusal rightly fetches a new token of its own.
    auto revoked = FixtureAnswer::json(R"({"error": "token revoked"})", 401);
    revoked.header_delay = 300ms;
    service.route("GET", "/items", {revoked, revoked, revoked, revoked, FixtureAnswer::json("[]")});
    const std::size_t logins = login_requests();
    const std::size_t sent = items_authorizations().size();
    auto connection = token_connection(*adaptor, kind.scheme);
    APIConnection::Entry entry(*connection);
    const auto outcomes = send_together(*connection, kind.items, 4);
    for (const auto& outcome : outcomes) EXPECT_NE(outcome.find("token revoked"), std::string::npos) << outcome;
    ASSERT_EQ(login_requests(), logins + 1);
    const std::string refused = "Bearer " + login->issued().back();

    EXPECT_EQ(send(*connection, kind.items), 200);
    EXPECT_EQ(login_requests(), logins + 2);
    const auto authorizations = items_authorizations();
    ASSERT_EQ(authorizations.size(), sent + 5);
    for (std::size_t i = sent; i + 1 < authorizations.size(); ++i) EXPECT_EQ(authorizations[i], refused);
    EXPECT_EQ(authorizations.back(), "Bearer " + login->issued().back());
    EXPECT_NE(authorizations.back(), refused);
  }
}

// Four requests at once on a connection without a token: one fetches, the
// others wait for it, and none goes on without the token. A fetch the token
// endpoint refused (403) fails them all with its error at once; one that
// failed in a way that may pass (500) has them wait for the next fetch,
// which the back-off puts past their limit (1 s), and then fail the same.
TEST_F(TokenTest, EveryRequestThatWaitedForAFailedFetchFailsWithItsError) {
  login->set_delay(200ms);
  auto adaptor = token_adaptor();
  for (const int status : {403, 500}) {
    login->set_failure(status);
    for (const auto& kind : kKinds) {
      SCOPED_TRACE(kind.scheme + ", " + std::to_string(status));
      adaptors::CONNECTIONS.clear();
      const std::size_t logins = login_requests();
      auto connection = token_connection(*adaptor, kind.scheme, "", 1s);
      APIConnection::Entry entry(*connection);
      std::vector<std::string> outcomes(4);
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        threads.emplace_back([&, i] {
          try {
            connection->authentication->apply();
            outcomes[i] = "sent";
          } catch (const TimeoutError&) {
            outcomes[i] = "timed out";
          } catch (const TokenFetchError&) {
            outcomes[i] = "failed";
          }
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(login_requests(), logins + 1);
      EXPECT_EQ(outcomes, std::vector<std::string>(4, "failed"));
    }
  }
}

TEST_F(TokenTest, AStopEndsTheWaitForAnotherRequestsToken) {
  login->set_delay(3s);
  auto adaptor = token_adaptor();
  auto connection = token_connection(*adaptor, "jwt");
  APIConnection::Entry entry(*connection);
  std::atomic<bool> fetch_done{false};
  std::thread fetching([&] {
    connection->authentication->apply();
    fetch_done = true;
  });
  while (login_requests() == 0) std::this_thread::sleep_for(10ms);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  EXPECT_THROW(connection->authentication->apply([&] { return stop.load(); }), RequestStopped);
  EXPECT_FALSE(fetch_done);
  stopper.join();
  fetching.join();
}

TEST_F(TokenTest, SecretsStayOutOfLogsFilesAndForeignHosts) {
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret()});
  auto adaptor = token_adaptor();
  auto connection = token_connection(*adaptor, "jwt");
  APIConnection::Entry entry(*connection);
  EXPECT_EQ(send(*connection, "items"), 200);
  const std::string token = login->issued()[0];
  RequestOptions elsewhere;
  elsewhere.force_new_url = service.url(FixtureHost::other, "/items");
  service.route(FixtureHost::other, "GET", "/items", {FixtureAnswer::json("{}")});
  EXPECT_EQ(send(*connection, "items", elsewhere), 200);
  ASSERT_EQ(service.journal(FixtureHost::other).size(), 1U);
  EXPECT_EQ(service.journal(FixtureHost::other)[0].header("Authorization"), "");

  const auto lines = log_lines();
  EXPECT_TRUE(logged("DEBUG Response body: ***REDACTED FOR LOGGING***"));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
  }
  const std::string stored = json::dump(connection->to_json());
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find("s3cret-pass"), std::string::npos);
  const std::string text = dynamic_cast<JWTApplier&>(*connection->authentication).repr();
  EXPECT_EQ(text, "JWTApplier(connection_id='c1', username='***', password='***', token='***')");
}

}  // namespace
}  // namespace vx::test
