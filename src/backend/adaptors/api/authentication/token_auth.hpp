#pragma once
// The kind "Token": a token of the service's own from a Token Auth
// endpoint of the adaptor, kept only as the variable `token` (the
// adaptor's templates decide where it travels) and renewed when the
// lifetime the response or the endpoint gives has run out.
#include <optional>
#include <string>

#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class TokenAuthScheme final : public SchemeKind<TokenAuthScheme> {
 public:
  static constexpr std::string_view kTypeName = "Token";
  static const model::SchemaBase& model_schema();
  TokenAuthScheme();  // connection_fields: any names; "username" and "password" by default

  std::optional<std::string> token_endpoint_id;

  void load_endpoint_references(const APIAdaptor& adaptor) const override;
  // The resolved token endpoint, or null. Never written.
  [[nodiscard]] const Endpoint* token_endpoint() const { return token_endpoint_.get(); }

  [[nodiscard]] std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection& connection, Logging* logger,
                                                                           const ValueMap& credentials) const override;

 private:
  EndpointLink token_endpoint_;
};

struct TokenAuthEndpoint;
struct EndpointResponse;

class TokenAuthApplier final : public TokenApplier {
 public:
  TokenAuthApplier(std::shared_ptr<const TokenAuthScheme> scheme, std::string connection_id, Logging* logger,
                   const ValueMap& credentials);

  using TokenApplier::apply;
  // Fetches a token when there is none usable (first request on this
  // client, past the token's lifetime), or waits for the fetch another
  // request runs, then writes the variable `token`; past `expires_at` it
  // renews the token first, keeping the held one when the renewal fails
  // (TokenApplier). Without a usable token the request waits for one at
  // most `patience` (the fetches after each back-off included), then fails
  // with TokenFetchError ("Failed to get auth token: <why>"), or with
  // TimeoutError while another request's first fetch still runs; a refusal
  // fails it at once.
  void apply(const std::function<bool()>& stop_check, std::chrono::milliseconds patience) override;
  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] std::optional<std::string> sent_token(const ValueMap& request_variables) const override;
  void token_refused(const std::string& token) override;

  [[nodiscard]] Value token();
  [[nodiscard]] std::optional<AuthTime> expires_at();

 private:
  void fetch_token(APIConnection& connection, const std::function<bool()>& stop_check);
  // Under mutex_.
  void do_apply(APIConnection& connection);
  void calculate_expiry(const EndpointResponse& response, const TokenAuthEndpoint& endpoint);

  std::shared_ptr<const TokenAuthScheme> scheme_;
  Value token_;  // as the response gave it
  std::optional<AuthTime> expires_at_;  // renewed from then on
  std::optional<AuthTime> runs_out_;    // the end of its lifetime
};

}  // namespace vx::adaptors::api
