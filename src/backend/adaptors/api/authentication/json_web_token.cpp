#include "backend/adaptors/api/authentication/json_web_token.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"

namespace vx::adaptors::api {

JWTScheme::JWTScheme() { connection_fields = {"username", "password"}; }

const model::SchemaBase& JWTScheme::model_schema() {
  static const auto& schema = scheme_schema<JWTScheme>("JWTScheme", 2, [](model::Schema<JWTScheme>& s) {
    s.field("token_endpoint_id", &JWTScheme::token_endpoint_id);
  });
  return schema;
}

void JWTScheme::load_endpoint_references(const APIAdaptor& adaptor) const {
  token_endpoint_.resolve(adaptor, token_endpoint_id);
}

}  // namespace vx::adaptors::api
