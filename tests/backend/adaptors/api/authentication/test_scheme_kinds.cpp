// The authentication scheme kinds as an adaptor file holds them: each read
// as the kind its `type_name` names and written back as it was read, their
// defaults, and the stored forms they refuse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../rest_adaptor_fixture.hpp"
#include "backend/adaptors/api/authentication/list.hpp"
#include "backend/core/errors.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;

// Loads small adaptor documents and checks what their authentication schemes turn into. Test text
// goes through `adaptor_with`, which wraps a list of schemes in the least an adaptor needs. It is
// then read either by the fixture's `load` or straight by `APIAdaptor::from_value` when a refusal
// is expected. Results are checked on the scheme objects and on the JSON they write, so key order
// and layout count as much as values.
std::string adaptor_with(const std::string& schemes) {
  return R"({"name": "Auth", "auth_schemes": )" + schemes + "}";
}

// Takes only the scheme list out of the written adaptor and dumps it by itself, so its indentation
// starts at column zero. Expected text must therefore be laid out with four spaces a level,
// exactly as the dump does it.
std::string written_schemes(const APIAdaptor& adaptor) {
  json::WriteOptions options;
  options.indent = 4;
  return json::dump(*adaptor.to_json().as_map().find("auth_schemes"), options);
}

// The text doubles as input and expected output, so it has to stay in the writer's own layout. The
// schemes also have to stay in the order of `AUTH_CLASSES`, because the kinds are compared index
// by index.
TEST_F(RestAdaptorTest, EveryKindIsReadAsItselfAndWrittenBackByteForByte) {
  const std::string schemes = R"([
    {
        "type_name": "None",
        "id": "open",
        "name": "Open",
        "connection_fields": [],
        "schema_version": 1
    },
    {
        "type_name": "Basic",
        "id": "basic",
        "name": "Basic",
        "connection_fields": [
            "user",
            "pass"
        ],
        "schema_version": 1
    },
    {
        "type_name": "Bearer Token",
        "id": "bearer",
        "name": "Auth Scheme",
        "connection_fields": [
            "bearer_token"
        ],
        "schema_version": 1
    },
    {
        "type_name": "JSON Web Token",
        "id": "jwt",
        "name": "Login",
        "connection_fields": [
            "username",
            "password"
        ],
        "token_endpoint_id": "login",
        "schema_version": 1
    },
    {
        "type_name": "OAuth 2.0",
        "id": "oauth",
        "name": "OAuth",
        "connection_fields": [
            "client_id",
            "client_secret",
            "scope"
        ],
        "access_token_endpoint_id": "token",
        "refresh_token_endpoint_id": null,
        "schema_version": 1
    },
    {
        "type_name": "Token",
        "id": "token",
        "name": "Token",
        "connection_fields": [
            "username",
            "password"
        ],
        "token_endpoint_id": null,
        "schema_version": 1
    }
])";
  auto adaptor = load(adaptor_with(schemes));
  // Stops the test on a mismatch, since the loop below indexes the schemes by the length of
  // `AUTH_CLASSES`. A kind added there needs an entry in the text above.
  ASSERT_EQ(adaptor->auth_schemes.size(), AUTH_CLASSES.size());
  for (std::size_t i = 0; i < AUTH_CLASSES.size(); ++i) {
    EXPECT_EQ(adaptor->auth_schemes[i]->type_name(), AUTH_CLASSES[i]);
  }
  // The type name alone could come from a shared class; the cast shows that the fifth entry, index
  // 4, really is an `OAuth2Scheme`.
  EXPECT_NE(dynamic_cast<const OAuth2Scheme*>(adaptor->auth_schemes[4].get()), nullptr);
  EXPECT_EQ(written_schemes(*adaptor), schemes);

  // A stored scheme keeps the keys it was stored with, and gains one it
  // lacked only when that field no longer holds its default; one made in
  // code writes every field of its kind, in order.
  auto partial = load(adaptor_with(R"([{"type_name": "Token", "id": "t", "token_endpoint_id": "login"}])"));
  // `name`, `connection_fields` and `schema_version` hold values by now but were not stored, so
  // they stay out of the output.
  EXPECT_EQ(json::dump(partial->auth_schemes[0]->to_json()),
            R"({"type_name": "Token", "id": "t", "token_endpoint_id": "login"})");
  // "Renamed" differs from the default "Auth Scheme", so `name` now gets written. It lands between
  // `id` and `token_endpoint_id`, its place in the field order, rather than at the end.
  partial->auth_schemes[0]->name = "Renamed";
  EXPECT_EQ(json::dump(partial->auth_schemes[0]->to_json()),
            R"({"type_name": "Token", "id": "t", "name": "Renamed", "token_endpoint_id": "login"})");
  // Never read from a file, so there are no stored keys to limit the output: even the null
  // endpoint ids and the default name are written.
  OAuth2Scheme made;
  made.id = "new";
  EXPECT_EQ(json::dump(made.to_json()),
            R"({"type_name": "OAuth 2.0", "id": "new", "name": "Auth Scheme", "connection_fields": ["client_id", )"
            R"("client_secret", "code", "grant_type", "username", "password", "scope"], )"
            R"("access_token_endpoint_id": null, "refresh_token_endpoint_id": null, "schema_version": 1})");
}

TEST_F(RestAdaptorTest, SchemeDefaultsByKind) {
  struct Case {
    std::string type_name;
    std::vector<std::string> connection_fields;
  };
  // Only "None" starts without fields. These defaults are what a scheme stored with nothing but
  // its `type_name` ends up with.
  const std::vector<Case> cases = {
      {"None", {}},
      {"Basic", {"username", "password"}},
      {"Bearer Token", {"bearer_token"}},
      {"JSON Web Token", {"username", "password"}},
      {"OAuth 2.0", {"client_id", "client_secret", "code", "grant_type", "username", "password", "scope"}},
      {"Token", {"username", "password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_name);
    // Two schemes of the same kind, neither with an `id`, so that the identifiers generated for
    // them can be compared within one adaptor.
    auto adaptor = load(adaptor_with(R"([{"type_name": ")" + c.type_name + R"("}, {"type_name": ")" + c.type_name +
                                     R"("}])"));
    const auto& first = *adaptor->auth_schemes[0];
    EXPECT_EQ(first.connection_fields, c.connection_fields);
    EXPECT_EQ(first.name, "Auth Scheme");
    // A generated identifier is 12 lower-case hexadecimal digits; the next check finds the first
    // character outside that set and expects none.
    EXPECT_EQ(first.id.size(), 12U);
    EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos) << first.id;
    EXPECT_NE(first.id, adaptor->auth_schemes[1]->id);
    // The identifier it was given is written, so the file names it again.
    EXPECT_EQ(*first.to_json().as_map().find("id"), Value(first.id));
    // Empties the shared registry so that the next kind does not start with this adaptor still in
    // it.
    adaptors::ADAPTORS.clear();
  }
}

TEST_F(RestAdaptorTest, RefusedSchemesFailTheAdaptorAtTheirPlace) {
  struct Case {
    std::string scheme;
    std::string location;  // empty: reads
  };
  // An unknown kind is reported at the scheme itself, a bad field at that field. "Token Auth" is
  // refused here although endpoints use that name; the scheme's name is "Token". For "Basic" the
  // number of fields matters and not their names: one or three are refused, while "user" and
  // "pass" read. "OAuth 2.0" takes three names of any sort and "Token" takes an empty list.
  const std::vector<Case> cases = {
      {R"({"type_name": "Bearer"})", "auth_schemes.0"},
      {R"({"type_name": "Token Auth"})", "auth_schemes.0"},
      {R"({"type_name": "Basic", "connection_fields": ["username", "password", "otp"]})",
       "auth_schemes.0.connection_fields"},
      {R"({"type_name": "Basic", "connection_fields": ["username"]})", "auth_schemes.0.connection_fields"},
      {R"({"type_name": "None", "connection_fields": ["username"]})", "auth_schemes.0.connection_fields"},
      {R"({"type_name": "Bearer Token", "connection_fields": ["a", "b"]})", "auth_schemes.0.connection_fields"},
      {R"({"type_name": "JSON Web Token", "connection_fields": ["a", "b", "c"]})", "auth_schemes.0.connection_fields"},
      {R"({"type_name": "JSON Web Token", "token_endpoint_id": 7})", "auth_schemes.0.token_endpoint_id"},
      {R"({"type_name": "Basic", "connection_fields": ["user", "pass"]})", ""},
      {R"({"type_name": "OAuth 2.0", "connection_fields": ["a", "b", "c"]})", ""},
      {R"({"type_name": "Token", "connection_fields": []})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    // Each scheme is the sole entry of its list, which is why every expected location starts with
    // `auth_schemes.0`.
    const Value stored = json::parse(adaptor_with("[" + c.scheme + "]"));
    if (c.location.empty()) {
      EXPECT_NO_THROW((void)APIAdaptor::from_value(stored));
      continue;
    }
    try {
      (void)APIAdaptor::from_value(stored);
      // Reached only when the read did not throw, so a scheme that is wrongly accepted fails the
      // test instead of passing unnoticed.
      ADD_FAILURE() << "read";
    } catch (const model::ModelValidationError& e) {
      // Guards the `front()` below, which must not be called on an empty list. Only the first
      // issue's location is compared.
      ASSERT_FALSE(e.issues().empty());
      EXPECT_EQ(e.issues().front().loc_text(), c.location);
    }
  }
}

}  // namespace
}  // namespace vx::test
