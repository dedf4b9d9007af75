#pragma once
// The kind "JSON Web Token": the connection's `username` and `password` go
// to a JSON Web Token endpoint of the adaptor; the token it answers travels
// as "Bearer <token>" and as the variable `token` until shortly before the
// token's own `exp` (read without verifying anything), or until the
// connection opens a new HTTP client.
#include <optional>
#include <string>

#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class JWTScheme final : public SchemeKind<JWTScheme> {
 public:
  static constexpr std::string_view kTypeName = "JSON Web Token";
  static const model::SchemaBase& model_schema();
  JWTScheme();  // connection_fields: exactly two, "username" and "password" by default

  std::optional<std::string> token_endpoint_id;  // id or identifier of the adaptor's endpoint

  void load_endpoint_references(const APIAdaptor& adaptor) const override;
  // The resolved token endpoint, or null. Never written.
  [[nodiscard]] const Endpoint* token_endpoint() const { return token_endpoint_.get(); }

  // ModelValidationError when the details lack `username` or `password` as
  // text, so the connection's authentication cannot be set up.
  [[nodiscard]] std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection& connection, Logging* logger,
                                                                           const ValueMap& credentials) const override;

 private:
  EndpointLink token_endpoint_;
};

class JWTApplier final : public TokenApplier {
 public:
  JWTApplier(std::shared_ptr<const JWTScheme> scheme, std::string connection_id, Logging* logger,
             const std::string& username, const std::string& password);

  using TokenApplier::apply;
  // Fetches a token when there is none usable (first request on this
  // client, past the token's `exp`), or waits for the fetch another request
  // runs, then writes the token; past `expires` it renews the token first,
  // keeping the held one when the renewal fails (TokenApplier). Without a
  // usable token the request waits for one at most `patience` (the fetches
  // after each back-off included), then fails with TokenFetchError
  // ("Failed to get JWT token: <why>"), or with TimeoutError while another
  // request's first fetch still runs; a refusal fails it at once.
  void apply(const std::function<bool()>& stop_check, std::chrono::milliseconds patience) override;
  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] std::optional<std::string> sent_token(const ValueMap& request_variables) const override;
  void token_refused(const std::string& token) override;

  [[nodiscard]] std::optional<std::string> token();
  [[nodiscard]] std::optional<AuthTime> expires();

 private:
  void fetch_token(APIConnection& connection, const std::function<bool()>& stop_check);
  // Under mutex_.
  void do_apply(APIConnection& connection);

  std::shared_ptr<const JWTScheme> scheme_;
  std::optional<std::string> token_;
  std::optional<AuthTime> expires_;    // renewed from then on
  std::optional<AuthTime> runs_out_;   // the token's `exp`
};

}  // namespace vx::adaptors::api
