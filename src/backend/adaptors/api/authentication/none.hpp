#pragma once
// The kind "None": requests go out without credentials. It makes no
// applier, so a connection of this kind keeps `authentication` null and
// its headers and variables untouched.
#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class NoAuthScheme final : public SchemeKind<NoAuthScheme> {
 public:
  static constexpr std::string_view kTypeName = "None";
  static const model::SchemaBase& model_schema();
  // connection_fields: always empty.
};

}  // namespace vx::adaptors::api
