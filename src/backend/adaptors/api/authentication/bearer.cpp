#include "backend/adaptors/api/authentication/bearer.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"
#include "backend/adaptors/api/connection.hpp"

namespace vx::adaptors::api {

BearerScheme::BearerScheme() { connection_fields = {"bearer_token"}; }

const model::SchemaBase& BearerScheme::model_schema() {
  static const auto& schema = scheme_schema<BearerScheme>("BearerScheme", 1);
  return schema;
}

std::shared_ptr<AuthenticationApplier> BearerScheme::apply_to_connection(APIConnection& connection, Logging* logger,
                                                                         const ValueMap&) const {
  return std::make_shared<BearerApplier>(connection.id, logger);
}

BearerApplier::BearerApplier(std::string connection_id, Logging* logger)
    : ConnectionApplier("BearerApplier", std::move(connection_id), logger) {}

void BearerApplier::apply(const std::function<bool()>&) {
  const auto connection = require_connection();
  const std::string token = detail_text(*connection, "bearer_token");
  connection->update_request_state([&](EndpointInfo& info, ValueMap& variables) {
    info.add_header(Value("Authorization"), Value("Bearer " + token));
    variables.set(Value("token"), Value(token));
  });
}

}  // namespace vx::adaptors::api
