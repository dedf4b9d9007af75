#pragma once
// The kind "Basic": HTTP Basic authentication from the `username` and
// `password` the connection's details hold, read anew before every request.
#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class BasicScheme final : public SchemeKind<BasicScheme> {
 public:
  static constexpr std::string_view kTypeName = "Basic";
  static const model::SchemaBase& model_schema();
  BasicScheme();  // connection_fields: exactly two, "username" and "password" by default
};

}  // namespace vx::adaptors::api
