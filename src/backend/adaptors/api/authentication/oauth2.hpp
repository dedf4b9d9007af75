#pragma once
// The kind "OAuth 2.0": bearer access tokens from an OAuth 2.0 endpoint of
// the adaptor, renewed 5 seconds before they run out through the refresh
// endpoint (when a refresh token and that endpoint exist) or fetched anew.
#include <optional>
#include <string>

#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class OAuth2Scheme final : public SchemeKind<OAuth2Scheme> {
 public:
  static constexpr std::string_view kTypeName = "OAuth 2.0";
  static const model::SchemaBase& model_schema();
  // connection_fields: any names; by default "client_id", "client_secret",
  // "code", "grant_type", "username", "password", "scope".
  OAuth2Scheme();

  std::optional<std::string> access_token_endpoint_id;
  std::optional<std::string> refresh_token_endpoint_id;

  void load_endpoint_references(const APIAdaptor& adaptor) const override;
  // The resolved endpoints, or null. Never written.
  [[nodiscard]] const Endpoint* access_token_endpoint() const { return access_token_endpoint_.get(); }
  [[nodiscard]] const Endpoint* refresh_token_endpoint() const { return refresh_token_endpoint_.get(); }

 private:
  EndpointLink access_token_endpoint_;
  EndpointLink refresh_token_endpoint_;
};

}  // namespace vx::adaptors::api
