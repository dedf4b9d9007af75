// The JSON Web Token and Token Auth appliers over the fixture service's
// login route: one fetch per client, renewal at the refresh point, the
// lifetimes they read, and what a failed or empty answer leaves.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/authentication/json_web_token.hpp"
#include "backend/adaptors/api/authentication/token_auth.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "token_fixture.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using namespace std::chrono_literals;

double exp_of(const std::string& token) {
  const Value exp = *json::parse(jwt_payload(token)).as_map().find("exp");
  return exp.is_int() ? static_cast<double>(exp.as_int()) : exp.as_float();
}

AuthTime at_epoch(double seconds) {
  return AuthTime(std::chrono::duration_cast<AuthTime::duration>(std::chrono::duration<double>(seconds)));
}

TEST_F(TokenTest, JsonWebTokenIsFetchedOnceAndRenewedBeforeExpOrOnANewClient) {
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret()});
  login->set_exp_in(3000s);
  auto adaptor = token_adaptor();
  auto connection = token_connection(*adaptor, "jwt");
  auto& applier = dynamic_cast<JWTApplier&>(*connection->authentication);
  {
    APIConnection::Entry entry(*connection);
    EXPECT_EQ(send(*connection, "items"), 200);
    EXPECT_EQ(send(*connection, "items"), 200);
    ASSERT_EQ(login->issued().size(), 1U);
    const std::string token = login->issued()[0];
    EXPECT_EQ(items_authorizations(), std::vector<std::string>(2, "Bearer " + token));
    EXPECT_EQ(variable_of(*connection, "token"), Value(token));
    // Renewed 5 minutes before its exp.
    const AuthTime renew_at = at_epoch(exp_of(token)) - 5min;
    EXPECT_EQ(applier.expires(), renew_at);
    EXPECT_TRUE(logged("DEBUG JWT token expires at: " + local_moment_text(renew_at)));

    advance(std::chrono::duration_cast<std::chrono::microseconds>(renew_at - clock()));
    EXPECT_EQ(send(*connection, "items"), 200);  // exactly at the refresh point: still used
    EXPECT_EQ(login->issued().size(), 1U);
    advance(1s);
    EXPECT_EQ(send(*connection, "items"), 200);
    ASSERT_EQ(login->issued().size(), 2U);
    EXPECT_EQ(items_authorizations().back(), "Bearer " + login->issued()[1]);
  }
  // A new client fetches a new token, though the old one has time left.
  APIConnection::Entry entry(*connection);
  EXPECT_EQ(send(*connection, "items"), 200);
  EXPECT_EQ(login->issued().size(), 3U);
  // Fetching never applies authentication again: the first token request
  // went without a bearer token.
  const auto journal = service.journal();
  const auto first_login =
      std::find_if(journal.begin(), journal.end(), [](const FixtureRequest& r) { return r.target == "/login"; });
  ASSERT_NE(first_login, journal.end());
  EXPECT_EQ(first_login->header("Authorization"), "");
}

TEST_F(TokenTest, JsonWebTokenMarginsFollowTheTimeLeft) {
  struct Case {
    std::chrono::seconds exp_in;
    double margin_share;  // of the time left; 0: five minutes
  };
  const std::vector<Case> cases = {{3000s, 0}, {600s, 0}, {300s, 0.1}, {-100s, 0.1}};
  auto adaptor = token_adaptor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp_in.count());
    adaptors::CONNECTIONS.clear();
    login->set_exp_in(c.exp_in);
    auto connection = token_connection(*adaptor, "jwt");
    auto& applier = dynamic_cast<JWTApplier&>(*connection->authentication);
    APIConnection::Entry entry(*connection);
    const std::size_t before = login->issued().size();
    connection->authentication->apply();
    const double exp = exp_of(login->issued().back());
    const double left = std::chrono::duration<double>(at_epoch(exp) - clock()).count();
    const double expected_margin = c.margin_share == 0 ? 300.0 : left * c.margin_share;
    const double margin = std::chrono::duration<double>(at_epoch(exp) - *applier.expires()).count();
    EXPECT_NEAR(margin, expected_margin, 1e-3);
    // A token that arrives expired is fetched again by the next request.
    connection->authentication->apply();
    EXPECT_EQ(login->issued().size(), before + (c.exp_in < 0s ? 2 : 1));
  }
}

TEST_F(TokenTest, JsonWebTokenWithoutReadableExpiryLastsUntilTheNextClient) {
  auto adaptor = token_adaptor();
  auto connection = token_connection(*adaptor, "jwt");
  auto& applier = dynamic_cast<JWTApplier&>(*connection->authentication);
  APIConnection::Entry entry(*connection);
  // A first token with an exp, renewed once it passes ...
  login->set_exp_in(300s);
  connection->authentication->apply();
  ASSERT_TRUE(applier.expires());
  advance(1h);
  // ... by one that is no JSON Web Token: the passed expiry goes with the
  // old token, so the new one is not fetched again before every request.
  login->set_plain_token("opaque-session-token");
  connection->authentication->apply();
  EXPECT_EQ(applier.token(), "opaque-session-token");
  EXPECT_FALSE(applier.expires());
  const auto lines = log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ERROR Failed to get JWT token expiry: ");
  }));
  advance(24h);
  connection->authentication->apply();
  connection->authentication->apply();
  EXPECT_EQ(login->issued().size(), 2U);
  EXPECT_EQ(headers_of(*connection), "Authorization: Bearer opaque-session-token\n");
}

TEST_F(TokenTest, JsonWebTokenMissingFromTheAnswerOrItsEndpointIsLoggedAndFailsTheRequest) {
  auto adaptor = token_adaptor("", R"({"type_name": "JSON Web Token", "id": "jwt-nowhere", "token_endpoint_id": "nope"})");
  auto connection = token_connection(*adaptor, "jwt");
  APIConnection::Entry entry(*connection);
  login->set_plain_token("");
  try {
    connection->authentication->apply();
    ADD_FAILURE() << "applied without a token";
  } catch (const TokenFetchError& e) {
    EXPECT_STREQ(e.what(), "Failed to get JWT token: No token found in response");
  }
  auto lines = log_lines();
  const auto at = std::find(lines.begin(), lines.end(), "ERROR Failed to get JWT token: No token found in response");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 3);
  EXPECT_TRUE(at[1].starts_with("INFO ")) << at[1];
  EXPECT_EQ(at[2], "ERROR Failed to get JWT token: Failed to get JWT token: No token found in response");
  EXPECT_EQ(headers_of(*connection), "");

  // A scheme naming no endpoint fails every request that needs its token;
  // each fetch after the back-off logs again.
  auto nowhere = token_connection(*adaptor, "jwt-nowhere", "", 30s);
  adaptors::CONNECTIONS.clear();
  adaptors::CONNECTIONS.append(nowhere);
  APIConnection::Entry nowhere_entry(*nowhere);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(nowhere->authentication->apply(), TokenFetchError);
    advance(1s);
  }
  lines = log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("ERROR Failed to get JWT token: The scheme 'Auth Scheme' has no "
                                                 "token endpoint");
                          }),
            2);
}

TEST_F(TokenTest, TokenAuthLifetimeFromTheAnswerOrTheEndpoint) {
  struct Case {
    std::string endpoint;                    // the Token Auth endpoint's own fields
    std::optional<std::string> expires_in;   // JSON in the answer
    std::optional<std::chrono::milliseconds> runs_out;  // after the answer
  };
  const std::string by_path = R"("token_path": "token", "expires_in_path": "expires_in")";
  const std::vector<Case> cases = {
      {by_path, "3600", 3300s},
      {by_path, "599", 539100ms},
      {by_path, R"("3600")", 3300s},
      {by_path, "0", 0ms},
      {by_path, R"("3600.5")", std::nullopt},
      {by_path, std::nullopt, std::nullopt},
      {by_path + R"(, "expires_in_value": 1800)", std::nullopt, 1500s},
      {R"("token_path": "token", "expires_in_units": "hours", "expires_in_value": 2)", std::nullopt, 6900s},
      {R"("token_path": "token", "expires_in_path": "expires_in", "expires_in_units": "minutes")", "5", 270s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " / " + c.expires_in.value_or("none"));
    adaptors::CONNECTIONS.clear();
    adaptors::ADAPTORS.clear();
    login->set_expires_in(c.expires_in);
    auto adaptor = token_adaptor("", "", c.endpoint);
    auto connection = token_connection(*adaptor, "ta");
    auto& applier = dynamic_cast<TokenAuthApplier&>(*connection->authentication);
    APIConnection::Entry entry(*connection);
    const std::size_t before = login->issued().size();
    connection->authentication->apply();
    EXPECT_EQ(applier.token(), Value(login->issued().back()));
    EXPECT_EQ(variable_of(*connection, "token"), Value(login->issued().back()));
    if (!c.runs_out) {
      EXPECT_FALSE(applier.expires_at());
      continue;
    }
    EXPECT_EQ(applier.expires_at(), clock() + *c.runs_out);
    // Exactly at the moment it is still used; a moment later it is not.
    advance(std::chrono::duration_cast<std::chrono::microseconds>(*c.runs_out));
    connection->authentication->apply();
    EXPECT_EQ(login->issued().size(), before + 1);
    advance(1us);
    connection->authentication->apply();
    EXPECT_EQ(login->issued().size(), before + 2);
  }
  const auto all = log_lines();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& l) {
    return l.starts_with("WARNING Failed to calculate token expiry: ");
  }));
}

TEST_F(TokenTest, TokenAuthTokenTravelsWhereTheTemplatesPutIt) {
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret()});
  auto adaptor = token_adaptor();
  auto connection = token_connection(*adaptor, "ta");
  APIConnection::Entry entry(*connection);
  EXPECT_EQ(send(*connection, "items-by-variable"), 200);
  EXPECT_EQ(items_authorizations(), std::vector<std::string>{"Bearer " + login->issued()[0]});
  // The scheme adds no header of its own.
  EXPECT_EQ(headers_of(*connection), "");
  EXPECT_THROW((void)send(*connection, "items"), Error);
}

TEST_F(TokenTest, TokenAuthEmptyTokenFailsTheRequestAndWritesNothing) {
  auto adaptor = token_adaptor();
  auto connection = token_connection(*adaptor, "ta");
  APIConnection::Entry entry(*connection);
  login->set_plain_token("");
  try {
    connection->authentication->apply();
    ADD_FAILURE() << "applied without a token";
  } catch (const TokenFetchError& e) {
    EXPECT_STREQ(e.what(), "Failed to get auth token: No token found in response");
  }
  EXPECT_TRUE(logged("ERROR Failed to get auth token: No token found in response"));
  EXPECT_EQ(variable_of(*connection, "token"), Value("<absent>"));
  EXPECT_FALSE(connection->auth_applied);
  login->set_plain_token("second-try");
  advance(1s);
  connection->authentication->apply();
  EXPECT_EQ(variable_of(*connection, "token"), Value("second-try"));
}

}  // namespace
}  // namespace vx::test
