// The appliers that need no token: Basic and Bearer Token write the
// Authorization header and their variables from the connection's current
// details; None makes no applier. Appliers find their connection by id.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;

const std::string kSchemes =
    R"("auth_schemes": [{"type_name": "Basic", "id": "basic", "connection_fields": ["login", "secret"]}, )"
    R"({"type_name": "Bearer Token", "id": "bearer"}, {"type_name": "None", "id": "none"}])";

TEST_F(AuthTest, BasicAndBearerWriteHeaderAndVariables) {
  struct Case {
    std::string scheme;
    std::string details;
    std::string header;
    std::vector<std::pair<std::string, std::string>> variables;
  };
  const std::vector<Case> cases = {
      {"basic", R"({"username": "", "password": ""})", "Basic " + base64_encode(":"), {{"username", ""}, {"password", ""}}},
      {"basic", R"({"username": "ann", "password": "a:b:c"})", "Basic " + base64_encode("ann:a:b:c"),
       {{"username", "ann"}, {"password", "a:b:c"}}},
      {"basic", R"({"username": "José", "password": "pässwörd"})", "Basic " + base64_encode("José:pässwörd"),
       {{"username", "José"}, {"password", "pässwörd"}}},
      // The scheme lists other names; the applier reads these two.
      {"basic", R"({"login": "x", "username": "u", "password": "p"})", "Basic dTpw", {{"username", "u"}}},
      {"bearer", R"({"bearer_token": "  tok en  "})", "Bearer   tok en  ", {{"token", "  tok en  "}}},
  };
  auto adaptor = adaptor_with(kSchemes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    adaptors::CONNECTIONS.clear();
    auto connection = connect(*adaptor, c.scheme, c.details);
    // A header of that name in another case is replaced, not doubled, and
    // a second apply changes nothing.
    connection->update_request_state([](EndpointInfo& info, ValueMap&) {
      info.add_header(Value("X-Keep"), Value("1"));
      info.headers.emplace_back(projects::ValueOrFormula::constant(Value("authorization")),
                                projects::ValueOrFormula::constant(Value("old")));
    });
    ASSERT_TRUE(connection->authentication);
    connection->authentication->apply();
    connection->authentication->apply();
    EXPECT_EQ(headers_of(*connection), "X-Keep: 1\nAuthorization: " + c.header + "\n");
    for (const auto& [name, value] : c.variables) EXPECT_EQ(variable_of(*connection, name), Value(value)) << name;
    EXPECT_FALSE(connection->auth_applied);
  }
}

TEST_F(AuthTest, DetailsAreReadAtEveryApplyAndBadOnesWriteNothing) {
  auto adaptor = adaptor_with(kSchemes);
  auto connection = connect(*adaptor, "basic", R"({"username": "ann", "password": "one"})");
  connection->authentication->apply();
  connection->connection_details.set(Value("password"), Value("two"));
  connection->authentication->apply();
  EXPECT_EQ(headers_of(*connection), "Authorization: Basic " + base64_encode("ann:two") + "\n");

  struct Case {
    std::string scheme;
    std::string details;
    bool key_error;  // else a type error
  };
  const std::vector<Case> cases = {
      {"basic", R"({"username": "ann"})", true},
      {"basic", R"({"username": "ann", "password": 7})", false},
      {"bearer", R"({})", true},
      {"bearer", R"({"bearer_token": 7})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    adaptors::CONNECTIONS.clear();
    auto bad = connect(*adaptor, c.scheme, c.details);
    if (c.key_error) {
      EXPECT_THROW(bad->authentication->apply(), KeyError);
    } else {
      EXPECT_THROW(bad->authentication->apply(), TypeError);
    }
    EXPECT_EQ(headers_of(*bad), "");
    EXPECT_EQ(variable_of(*bad, "username"), Value("<absent>"));
  }
}

// A connection whose details lack a value its scheme reads says which
// value that is, whether it names its scheme or was saved without one and
// takes the adaptor's only scheme.
TEST_F(AuthTest, AMissingDetailIsNamedByItsName) {
  struct Case {
    std::string schemes;
    std::string scheme_member;  // "" for a connection saved without one
    std::string details;
    std::string missing;
  };
  const std::string basic_only = R"("auth_schemes": [{"type_name": "Basic", "id": "b1"}])";
  const std::string jwt_only =
      R"("auth_schemes": [{"type_name": "JSON Web Token", "id": "j1", "token_endpoint_id": "none"}])";
  const std::vector<Case> cases = {
      {basic_only, "", R"({})", "username"},
      {basic_only, "", R"({"username": "ann"})", "password"},
      {basic_only, "", R"({"password": "pw"})", "username"},
      {kSchemes, R"("auth_scheme_id": "basic", )", R"({"username": "ann"})", "password"},
      {kSchemes, R"("auth_scheme_id": "bearer", )", R"({})", "bearer_token"},
      {jwt_only, "", R"({"password": "pw"})", "username"},
      {jwt_only, "", R"({"username": "ann"})", "password"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schemes + " " + c.scheme_member + c.details);
    adaptors::CONNECTIONS.clear();
    const std::string adaptor_id = "missing-" + std::to_string(++n);
    auto adaptor = load(R"({"name": "Auth )" + std::to_string(n) + R"(", "id": ")" + adaptor_id + R"(", )" +
                        c.schemes + "}");
    std::string message;
    try {
      auto connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
          json::parse(R"({"id": "c1", "name": "Conn", )" + c.scheme_member + R"("connection_details": )" +
                      c.details + "}")
              .as_map()));
      adaptors::CONNECTIONS.append(connection);
      ASSERT_TRUE(connection->authentication);
      connection->authentication->apply();
      ADD_FAILURE() << "applied";
    } catch (const std::exception& e) {
      message = e.what();
    }
    // A scheme that checks its values as the connection is made lists the
    // missing one among its validation issues; the others say it at use.
    const std::string named = c.schemes == jwt_only
                                  ? "\n" + c.missing + "\n  Field required"
                                  : "The connection has no value for '" + c.missing + "', ";
    EXPECT_NE(message.find(named), std::string::npos) << message;
  }
}

TEST_F(AuthTest, AppliersFindTheirConnectionByIdAtEachCall) {
  auto adaptor = adaptor_with(kSchemes);
  auto first = connect(*adaptor, "bearer", R"({"bearer_token": "first"})");
  auto second = connect(*adaptor, "bearer", R"({"bearer_token": "second"})");
  const auto* applier = dynamic_cast<const BearerApplier*>(second->authentication.get());
  ASSERT_NE(applier, nullptr);
  EXPECT_EQ(applier->type(), "BearerApplier");
  EXPECT_EQ(applier->connection_id(), "c1");
  EXPECT_EQ(applier->connection(), first);
  // Of two connections with one id, the first registered is the one.
  second->authentication->apply();
  EXPECT_EQ(variable_of(*first, "token"), Value("first"));
  EXPECT_EQ(variable_of(*second, "token"), Value("<absent>"));

  adaptors::CONNECTIONS.clear();
  EXPECT_THROW(second->authentication->apply(), ValueError);

  // "None" makes no applier and leaves the connection as it was.
  auto open = connect(*adaptor, "none", R"({"username": "ann", "password": "p"})");
  EXPECT_EQ(open->authentication, nullptr);
  EXPECT_EQ(headers_of(*open), "");
}

}  // namespace
}  // namespace vx::test
