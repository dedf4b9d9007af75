#include "backend/adaptors/api/authentication/basic.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"

namespace vx::adaptors::api {

BasicScheme::BasicScheme() { connection_fields = {"username", "password"}; }

const model::SchemaBase& BasicScheme::model_schema() {
  static const auto& schema = scheme_schema<BasicScheme>("BasicScheme", 2);
  return schema;
}

}  // namespace vx::adaptors::api
