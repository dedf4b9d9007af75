#pragma once
// Token services on the fixture service, for the authentication tests:
//
// - LoginRoute: a login endpoint that answers {"token": ..., "expires_in":
//   ...} with HS256 JSON Web Tokens whose `exp` the test chooses, or a
//   token that is no JSON Web Token, or a failure, each after a chosen
//   delay. Every token it mints is new (a counter in its claims).
// - ProtectedRoute: a resource that answers 200 only to a bearer token that
//   has not expired and whose signature checks out: RS256 against the keys
//   an OAuth2 issuer's /jwks lists, or HS256 under the login route's secret.
//   Anything else gets 401.
//
//   FixtureService service;
//   LoginRoute login(service, "/login");
//   login.set_exp_in(std::chrono::seconds(3000));
//   ProtectedRoute items(service, "/items", {.jwks_url = oauth2 + "/jwks", .hs256_secret = login.secret()});
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixture_service.hpp"

namespace vx::test {

// "<header>.<payload>.<signature>", base64url without padding.
[[nodiscard]] std::string mint_hs256(std::string_view claims_json, std::string_view secret);
// The JSON text of a token's payload (no check of anything).
[[nodiscard]] std::string jwt_payload(std::string_view token);

class LoginRoute {
 public:
  LoginRoute(FixtureService& service, std::string path, FixtureHost host = FixtureHost::primary);

  // What later answers carry. The token's `exp` lies this far from the
  // moment of the answer (negative: already passed); none: no `exp`.
  void set_exp_in(std::optional<std::chrono::seconds> exp_in);
  // Answers this text as the token in place of a JSON Web Token.
  void set_plain_token(std::optional<std::string> token);
  // The raw JSON of "expires_in" in the answer; none leaves the key out.
  void set_expires_in(std::optional<std::string> json_value);
  // Answers this status with an error body (none: 200 with a token).
  void set_failure(std::optional<int> status);
  void set_delay(std::chrono::milliseconds delay);

  [[nodiscard]] const std::string& secret() const;
  // The tokens answered so far, oldest first.
  [[nodiscard]] std::vector<std::string> issued() const;

 private:
  // Shared with the service's handler, which may outlive this object.
  struct State;
  std::shared_ptr<State> state_;
};

class ProtectedRoute {
 public:
  struct Keys {
    // An OAuth2 issuer's key set, read once when the route is made.
    std::optional<std::string> jwks_url{};
    std::optional<std::string> hs256_secret{};
    // Each answer waits this long, so requests overlap.
    std::chrono::milliseconds delay{0};
  };
  ProtectedRoute(FixtureService& service, const std::string& path, Keys keys,
                 FixtureHost host = FixtureHost::primary);
  ~ProtectedRoute();
  ProtectedRoute(const ProtectedRoute&) = delete;
  ProtectedRoute& operator=(const ProtectedRoute&) = delete;

  // Whether `token` would be let in now.
  [[nodiscard]] bool accepts(std::string_view token) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vx::test
