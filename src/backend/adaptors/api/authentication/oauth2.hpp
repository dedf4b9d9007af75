#pragma once
// The kind "OAuth 2.0": bearer access tokens from an OAuth 2.0 endpoint of
// the adaptor, renewed 5 seconds before they run out through the refresh
// endpoint (when a refresh token and that endpoint exist) or fetched anew.
// A refresh the refresh endpoint refuses (a 4xx other than 408 and 429)
// drops the refresh token, and the token is fetched anew at once.
//
// A token a data request's 401 refused is never sent again: it is dropped
// whether it is the one held or only the one of the header a new client
// keeps sending until it runs out.
//
// A request that needs a token is never sent without one: after a failed
// fetch the next one waits its back-off, and the requests that need a token
// wait for it within their time-out (TokenApplier), then fail with "Failed
// to get access token: <why>". A failed renewal leaves the header of the
// held token in use until it runs out.
#include <optional>
#include <string>

#include "backend/adaptors/api/authentication/abstract.hpp"

namespace vx::adaptors::api {

class OAuth2Scheme final : public SchemeKind<OAuth2Scheme> {
 public:
  static constexpr std::string_view kTypeName = "OAuth 2.0";
  static const model::SchemaBase& model_schema();
  // connection_fields: any names; by default "client_id", "client_secret",
  // "code", "grant_type", "username", "password", "scope".
  OAuth2Scheme();

  std::optional<std::string> access_token_endpoint_id;
  std::optional<std::string> refresh_token_endpoint_id;

  void load_endpoint_references(const APIAdaptor& adaptor) const override;
  // The resolved endpoints, or null. Never written.
  [[nodiscard]] const Endpoint* access_token_endpoint() const { return access_token_endpoint_.get(); }
  [[nodiscard]] const Endpoint* refresh_token_endpoint() const { return refresh_token_endpoint_.get(); }

  [[nodiscard]] std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection& connection, Logging* logger,
                                                                           const ValueMap& credentials) const override;

 private:
  EndpointLink access_token_endpoint_;
  EndpointLink refresh_token_endpoint_;
};

class OAuth2Applier final : public TokenApplier {
 public:
  OAuth2Applier(std::shared_ptr<const OAuth2Scheme> scheme, std::string connection_id, Logging* logger,
                const ValueMap& credentials);

  using TokenApplier::apply;
  // Renews the token once it counts as expired: through the refresh
  // endpoint when a refresh token and that endpoint exist, else at the
  // access-token endpoint. While the header held comes from a token that
  // has not run out, the request goes with it when another request renews
  // it, when the back-off after a failed renewal runs, and when the renewal
  // it runs itself fails. Without such a header the request waits, at most
  // `patience`, for the fetch another request runs and for the fetches
  // after each back-off, and goes out with the header they leave.
  // ValueError "No access token endpoint configured" when a token is needed
  // and none can be fetched; TokenFetchError when the wait ends without a
  // token after a failed fetch, or at once when the token endpoint refused
  // the client; TimeoutError when another request's first fetch outlasts
  // the wait.
  void apply(const std::function<bool()>& stop_check, std::chrono::milliseconds patience) override;
  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] std::optional<std::string> sent_token(const ValueMap& request_variables) const override;
  void token_refused(const std::string& token) override;

  // True without a known end exactly when no token is held; else from 5
  // seconds before the end on.
  [[nodiscard]] bool expired();
  [[nodiscard]] Value access_token();
  [[nodiscard]] Value refresh_token();
  [[nodiscard]] std::optional<AuthTime> expires_at();

 private:
  [[nodiscard]] bool expired_locked() const;
  // Under mutex_: the connection holds the header of a token that has not
  // run out (its end known and not passed).
  [[nodiscard]] bool header_serves() const;
  // Under `lock`, with no fetch running: one renewal, through the refresh
  // endpoint when it can (a refused refresh token is dropped and the
  // scheme's grant asked instead), else at the access-token endpoint
  // (ValueError when there is none). Leaves `failure_` set when no token
  // came of it.
  void renew(std::unique_lock<std::mutex>& lock, APIConnection& connection, const std::function<bool()>& stop_check);
  void fetch_token(APIConnection& connection, bool use_refresh_endpoint, const std::function<bool()>& stop_check);

  std::shared_ptr<const OAuth2Scheme> scheme_;
  // As the token response gave them, null included.
  Value access_token_;
  Value refresh_token_;
  Value expires_in_;
  std::optional<std::string> expires_in_unit_;
  std::optional<AuthTime> expires_at_;
  // The token of the header written on the connection. A new client drops
  // `access_token_` while that header still goes out until it runs out, so
  // a refusal is matched against this one.
  std::optional<std::string> header_token_;
  // Set by a refresh the refresh endpoint refused (4xx): the refresh token
  // no longer serves and a fetch by the scheme's grant follows.
  bool refresh_refused_ = false;
};

}  // namespace vx::adaptors::api
