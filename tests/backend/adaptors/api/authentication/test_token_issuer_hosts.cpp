// A token server whose address the user gives on the connection (an
// adaptor variable such as `<issuer_root>`, one per tenant): it is one of
// the connection's hosts, so the token request carries the secret it needs.
// The issuer here is the test's own, on another host than the API, and
// refuses a request without the right secret.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "support/url_encode.hpp"
#include "token_fixture.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;

// Sends an API request through each of three token schemes whose token endpoint sits at
// `<issuer_root>`, an address known only from the connection's details. The request makes the
// scheme fetch a token from the issuer on the other host. `issue_when` grants one only for the
// right secret, and the items route then checks the token's signature. The issuer's journal and
// the held log show afterwards that the secret was sent and not held back.
const std::string kSecretPassword = "s3cret-pass";
const std::string kClientSecret = "vx-secret-value";
// Signs the issued tokens and is also given to the items route, so the two must stay the same for
// a request to end in 200.
const std::string kIssuerSecret = "issuer-signing-key-7c1d";

// The issuer's answer to a request that gives `field` as `expected`: a
// token for an hour, else 401.
FixtureAnswer issue_when(const FixtureRequest& request, const std::string& field, const std::string& expected) {
  bool right = false;
  if (request.header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    std::string_view rest = request.body;
    // The wanted pair is encoded and compared with the raw body, so nothing in the body needs
    // decoding.
    const std::string wanted = field + "=" + url_encode(expected);
    while (!right) {
      const std::size_t amp = rest.find('&');
      // Compares a whole `name=value` piece, so a longer value that merely begins with the secret
      // does not match. On the last piece `amp` is `npos`, and `substr` then takes all that is
      // left.
      right = rest.substr(0, amp) == wanted;
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  } else {
    const Value body = json::parse(request.body);
    // A body that is not an object leaves `given` null, and a missing or non-text field fails the
    // same test below; each ends in the 401.
    const Value* given = body.is_map() ? body.as_map().find(std::string_view(field)) : nullptr;
    right = given != nullptr && given->is_string() && given->as_string() == expected;
  }
  if (!right) return FixtureAnswer::json(R"({"error": "invalid_client"})", 401);
  // `exp` is a fixed moment far ahead, so the token stays valid whenever the test runs. The
  // `expires_in` of the answer is what the Token and OAuth 2.0 endpoints read.
  const std::string token = mint_hs256(R"({"sub": "ann", "exp": 4102444800})", kIssuerSecret);
  return FixtureAnswer::json(R"({"token": ")" + token + R"(", "expires_in": 3600})");
}

struct Kind {
  const char* scheme;
  const char* items;  // the endpoint that carries the token to /items
  const char* field;  // the secret the issuer checks
  const std::string* secret;
};

TEST_F(TokenTest, AnIssuerAtAnAddressTheUserGaveGetsTheSecret) {
  ProtectedRoute items(service, "/items", {.hs256_secret = kIssuerSecret});
  service.route(FixtureHost::other, "POST", "/tenant-7/login",
                [](const FixtureRequest& r) { return issue_when(r, "password", kSecretPassword); });
  service.route(FixtureHost::other, "POST", "/tenant-7/token",
                [](const FixtureRequest& r) { return issue_when(r, "client_secret", kClientSecret); });
  const std::string credentials = parts_json({{"username", "<username>"}, {"password", "<password>"}});
  // The variable stands directly before the path, so `<issuer_root>login` becomes
  // `/tenant-7/login` only because the address given ends in a slash.
  const std::string endpoints =
      endpoint_json("JSON Web Token", "tenant-jwt", "POST", "<issuer_root>login", credentials,
                    R"("token_path": "token")") +
      ", " +
      endpoint_json("Token Auth", "tenant-ta", "POST", "<issuer_root>login", credentials,
                    R"("token_path": "token", "expires_in_path": "expires_in")") +
      ", " +
      endpoint_json("OAuth 2.0", "tenant-oauth", "POST", "<issuer_root>token",
                    parts_json({{"grant_type", "client_credentials"}, {"client_id", "<client_id>"},
                                {"client_secret", "<client_secret>"}},
                               {{"Content-Type", "application/x-www-form-urlencoded"}}),
                    R"("access_token_path": )" + text_vof("token") + R"(, "refresh_token_path": )" + text_vof("") +
                        R"(, "expires_in_path": )" + text_vof("expires_in") + R"(, "expires_in_units": "seconds")");
  const std::string schemes =
      R"({"type_name": "JSON Web Token", "id": "tenant-jwt", "token_endpoint_id": "tenant-jwt"}, )"
      R"({"type_name": "Token", "id": "tenant-ta", "token_endpoint_id": "tenant-ta"}, )"
      R"({"type_name": "OAuth 2.0", "id": "tenant-oauth", "access_token_endpoint_id": "tenant-oauth"})";
  // The empty third argument keeps the fixture's own Token Auth settings; the fourth declares
  // `issuer_root` as a variable of the adaptor.
  auto adaptor = token_adaptor(endpoints, schemes, "",
                               R"("variables": [{"id": "issuer_root", "name": "issuer_root", )"
                               R"("data_type": {"name": "string"}}])");
  const std::string issuer_root = service.url(FixtureHost::other, "/tenant-7/");
  // The Token scheme goes through `items-by-variable`, whose header template names `<token>`. The
  // other two use `items`, which has no header of its own, so the scheme has to add the token.
  const std::vector<Kind> kinds = {{"tenant-jwt", "items", "password", &kSecretPassword},
                                   {"tenant-ta", "items-by-variable", "password", &kSecretPassword},
                                   {"tenant-oauth", "items", "client_secret", &kClientSecret}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    // The journal keeps growing over the loop, so each kind is measured from the count before it.
    const std::size_t issued = service.journal(FixtureHost::other).size();
    // Details given here replace the fixture's default credentials altogether, so user name,
    // password and client values are all repeated beside `issuer_root`.
    auto connection = token_connection(*adaptor, kind.scheme,
                                       R"("issuer_root": ")" + issuer_root + R"(", "username": "ann", )"
                                       R"("password": ")" + kSecretPassword + R"(", "client_id": "vx-client", )"
                                       R"("client_secret": ")" + kClientSecret + R"(")");
    APIConnection::Entry entry(*connection);
    EXPECT_EQ(send(*connection, kind.items), 200);
    const auto journal = service.journal(FixtureHost::other);
    // Exactly one token request per kind; stopping here also keeps `back()` off an empty journal.
    ASSERT_EQ(journal.size(), issued + 1);
    EXPECT_NE(journal.back().body.find(*kind.secret), std::string::npos) << journal.back().body;
    // `log_lines` returns everything logged since the test began, so a line from an earlier kind
    // would be reported again under later ones.
    for (const auto& line : log_lines()) {
      EXPECT_EQ(line.find("Not sending the connection's credentials"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vx::test
