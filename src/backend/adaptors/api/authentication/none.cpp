/*
 * Defines the stored form of the kind without credentials: the shared scheme fields, with
 * `connection_fields` held to length 0.
 */
#include "backend/adaptors/api/authentication/none.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"

namespace vx::adaptors::api {

const model::SchemaBase& NoAuthScheme::model_schema() {
  static const auto& schema = scheme_schema<NoAuthScheme>("NoAuthScheme", 0);
  return schema;
}

}  // namespace vx::adaptors::api
