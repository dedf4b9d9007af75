#pragma once
// One way a connection of a REST adaptor authenticates, of the six kinds
// told apart by `type_name`. Until a kind's full form is installed, a scheme
// keeps its stored object and is typed where the adaptor reads it: its `id`,
// the connection details it needs, and the token endpoints the token-based
// kinds name (linked when the adaptor is built).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/kind_registry.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
class Logging;
}

namespace vx::adaptors::api {

class APIAdaptor;
class APIConnection;
class AuthenticationApplier;
struct Endpoint;
using AdaptorEndpoint = Endpoint;

// In registry order.
inline constexpr std::array<std::string_view, 6> AUTH_KIND_NAMES = {"None",           "Basic",     "Bearer Token",
                                                                   "JSON Web Token", "OAuth 2.0", "Token"};

class AuthenticationScheme {
 public:
  AuthenticationScheme() = default;
  explicit AuthenticationScheme(std::string kind) : type_name(std::move(kind)) {}
  virtual ~AuthenticationScheme() = default;

  std::string type_name;
  std::string id;  // a new identifier unless given
  std::vector<std::string> connection_fields;
  // The token-based kinds: the endpoints that fetch (and refresh) a token.
  std::optional<std::string> token_endpoint_id;
  std::optional<std::string> access_token_endpoint_id;
  std::optional<std::string> refresh_token_endpoint_id;
  const AdaptorEndpoint* token_endpoint = nullptr;
  const AdaptorEndpoint* access_token_endpoint = nullptr;
  const AdaptorEndpoint* refresh_token_endpoint = nullptr;

  // JSON Web Token and Token: `token_endpoint` from `token_endpoint_id`
  // while it is unset; OAuth 2.0: the access- and refresh-token endpoints
  // alike; the other kinds do nothing.
  virtual void load_endpoint_references(const APIAdaptor& adaptor);

  // The applier of this scheme for `connection`, given the credentials that
  // the connection's details hold (only the names of `connection_fields`
  // that the details have). Null: no credentials are sent (the kind
  // "None", and every kind whose full form is not installed). Sends no
  // request: token kinds fetch their token when `apply` is first called.
  [[nodiscard]] virtual std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection& connection,
                                                                                   Logging* logger,
                                                                                   const ValueMap& credentials) const;

  virtual bool read_json(const Value& v, model::ReadContext& ctx);
  [[nodiscard]] virtual Value to_json() const;

  static const model::UnionBase<AuthenticationScheme>& model_union();

 protected:
  Value kept_;  // the stored object
};

using AuthenticationSchemePtr = std::shared_ptr<AuthenticationScheme>;

// The reader registry of the authentication family (tag "type_name").
[[nodiscard]] KindRegistry<AuthenticationScheme>& authentication_kinds();

}  // namespace vx::adaptors::api
