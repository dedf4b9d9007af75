#include "backend/adaptors/api/authentication/oauth2.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"

namespace vx::adaptors::api {

OAuth2Scheme::OAuth2Scheme() {
  connection_fields = {"client_id", "client_secret", "code", "grant_type", "username", "password", "scope"};
}

const model::SchemaBase& OAuth2Scheme::model_schema() {
  static const auto& schema =
      scheme_schema<OAuth2Scheme>("OAuth2Scheme", kAnyFieldCount, [](model::Schema<OAuth2Scheme>& s) {
        s.field("access_token_endpoint_id", &OAuth2Scheme::access_token_endpoint_id)
            .field("refresh_token_endpoint_id", &OAuth2Scheme::refresh_token_endpoint_id);
      });
  return schema;
}

void OAuth2Scheme::load_endpoint_references(const APIAdaptor& adaptor) const {
  access_token_endpoint_.resolve(adaptor, access_token_endpoint_id);
  refresh_token_endpoint_.resolve(adaptor, refresh_token_endpoint_id);
}

}  // namespace vx::adaptors::api
