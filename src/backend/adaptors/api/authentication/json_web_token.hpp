#pragma once
// The kind "JSON Web Token": the connection's `username` and `password` go
// to a JSON Web Token endpoint of the adaptor; the token it answers travels
// as "Bearer <token>" and as the variable `token` until shortly before the
// token's own `exp` (read without verifying anything), or until the
// connection opens a new HTTP client.
#include <optional>
#include <string>

#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class JWTScheme final : public SchemeKind<JWTScheme> {
 public:
  static constexpr std::string_view kTypeName = "JSON Web Token";
  static const model::SchemaBase& model_schema();
  JWTScheme();  // connection_fields: exactly two, "username" and "password" by default

  std::optional<std::string> token_endpoint_id;  // id or identifier of the adaptor's endpoint

  void load_endpoint_references(const APIAdaptor& adaptor) const override;
  // The resolved token endpoint, or null. Never written.
  [[nodiscard]] const Endpoint* token_endpoint() const { return token_endpoint_.get(); }

 private:
  EndpointLink token_endpoint_;
};

}  // namespace vx::adaptors::api
