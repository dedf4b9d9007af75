#include "backend/adaptors/api/authentication/basic.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::api {

BasicScheme::BasicScheme() { connection_fields = {"username", "password"}; }

const model::SchemaBase& BasicScheme::model_schema() {
  static const auto& schema = scheme_schema<BasicScheme>("BasicScheme", 2);
  return schema;
}

std::shared_ptr<AuthenticationApplier> BasicScheme::apply_to_connection(APIConnection& connection, Logging* logger,
                                                                        const ValueMap&) const {
  return std::make_shared<BasicApplier>(connection.id, logger);
}

BasicApplier::BasicApplier(std::string connection_id, Logging* logger)
    : ConnectionApplier("BasicApplier", std::move(connection_id), logger) {}

void BasicApplier::apply(const std::function<bool()>&) {
  const auto connection = require_connection();
  const std::string username = detail_text(*connection, "username");
  const std::string password = detail_text(*connection, "password");
  const std::string header = "Basic " + base64_encode(username + ":" + password);
  connection->update_request_state([&](EndpointInfo& info, ValueMap& variables) {
    info.add_header(Value("Authorization"), Value(header));
    variables.set(Value("username"), Value(username));
    variables.set(Value("password"), Value(password));
  });
}

}  // namespace vx::adaptors::api
