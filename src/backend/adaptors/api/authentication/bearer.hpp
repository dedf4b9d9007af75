#pragma once
// The kind "Bearer Token": a fixed token from the connection's details
// (`bearer_token`), sent as "Bearer <token>" and offered as `token`.
#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class BearerScheme final : public SchemeKind<BearerScheme> {
 public:
  static constexpr std::string_view kTypeName = "Bearer Token";
  static const model::SchemaBase& model_schema();
  BearerScheme();  // connection_fields: exactly one, "bearer_token" by default
};

}  // namespace vx::adaptors::api
