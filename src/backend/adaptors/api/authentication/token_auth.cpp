#include "backend/adaptors/api/authentication/token_auth.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"

namespace vx::adaptors::api {

TokenAuthScheme::TokenAuthScheme() { connection_fields = {"username", "password"}; }

const model::SchemaBase& TokenAuthScheme::model_schema() {
  static const auto& schema =
      scheme_schema<TokenAuthScheme>("TokenAuthScheme", kAnyFieldCount, [](model::Schema<TokenAuthScheme>& s) {
        s.field("token_endpoint_id", &TokenAuthScheme::token_endpoint_id);
      });
  return schema;
}

void TokenAuthScheme::load_endpoint_references(const APIAdaptor& adaptor) const {
  token_endpoint_.resolve(adaptor, token_endpoint_id);
}

}  // namespace vx::adaptors::api
