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

  [[nodiscard]] std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection& connection, Logging* logger,
                                                                           const ValueMap& credentials) const override;
};

// Writes "Authorization: Basic <base64 of user:password>" and the variables
// `username` and `password` from the connection's current details (always
// these two names, whatever connection_fields lists). Holds no state.
class BasicApplier final : public ConnectionApplier {
 public:
  BasicApplier(std::string connection_id, Logging* logger);
  using ConnectionApplier::apply;
  // KeyError or TypeError, before anything is written, when a detail is
  // missing or not text.
  void apply(const std::function<bool()>& stop_check) override;
};

}  // namespace vx::adaptors::api
