#pragma once
// The kind "Token": a token of the service's own from a Token Auth
// endpoint of the adaptor, kept only as the variable `token` (the
// adaptor's templates decide where it travels) and renewed when the
// lifetime the response or the endpoint gives has run out.
#include <optional>
#include <string>

#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class TokenAuthScheme final : public SchemeKind<TokenAuthScheme> {
 public:
  static constexpr std::string_view kTypeName = "Token";
  static const model::SchemaBase& model_schema();
  TokenAuthScheme();  // connection_fields: any names; "username" and "password" by default

  std::optional<std::string> token_endpoint_id;

  void load_endpoint_references(const APIAdaptor& adaptor) const override;
  // The resolved token endpoint, or null. Never written.
  [[nodiscard]] const Endpoint* token_endpoint() const { return token_endpoint_.get(); }

 private:
  EndpointLink token_endpoint_;
};

}  // namespace vx::adaptors::api
