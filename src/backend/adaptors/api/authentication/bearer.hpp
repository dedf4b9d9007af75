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

  [[nodiscard]] std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection& connection, Logging* logger,
                                                                           const ValueMap& credentials) const override;
};

// Writes "Authorization: Bearer <token>" and the variable `token` from the
// connection's current `bearer_token` detail, unchanged. Holds no state.
class BearerApplier final : public ConnectionApplier {
 public:
  BearerApplier(std::string connection_id, Logging* logger);
  using ConnectionApplier::apply;
  // KeyError or TypeError, before anything is written, when the detail is
  // missing or not text.
  void apply(const std::function<bool()>& stop_check) override;
};

}  // namespace vx::adaptors::api
