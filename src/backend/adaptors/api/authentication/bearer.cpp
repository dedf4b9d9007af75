#include "backend/adaptors/api/authentication/bearer.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"

namespace vx::adaptors::api {

BearerScheme::BearerScheme() { connection_fields = {"bearer_token"}; }

const model::SchemaBase& BearerScheme::model_schema() {
  static const auto& schema = scheme_schema<BearerScheme>("BearerScheme", 1);
  return schema;
}

}  // namespace vx::adaptors::api
