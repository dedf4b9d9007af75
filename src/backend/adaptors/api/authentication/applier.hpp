#pragma once
// The per-connection side of an authentication scheme: it holds the
// runtime token state and puts the credentials on the connection before a
// request is sent. A connection without an applier sends no credentials.
//
// The endpoint layer calls `apply` before every request that does not skip
// authentication; it writes the authorization header into the connection's
// request parts and credential values into its variables, through
// APIConnection::update_request_state, fetching or refreshing a token first
// where the scheme uses one (its own token requests skip authentication).
// Token kinds keep their token while the connection's `auth_applied` holds
// and the token has not expired; closing the connection's HTTP client
// clears `auth_applied`, so the next client fetches a fresh one.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "backend/core/value_map.hpp"

namespace vx::adaptors::api {

class AuthenticationApplier {
 public:
  AuthenticationApplier() = default;
  virtual ~AuthenticationApplier() = default;
  AuthenticationApplier(const AuthenticationApplier&) = delete;
  AuthenticationApplier& operator=(const AuthenticationApplier&) = delete;

  // Brings the credentials up to date; failures reach the caller. May be
  // called by several requests of one connection at once.
  virtual void apply() = 0;
  // The same for a request that can be stopped: while it waits for a token
  // (a fetch another request runs, the pause after a failed fetch), it
  // calls `stop_check` (RetryStopCheck) at every slice of the wait; true
  // ends the wait with RequestStopped.
  virtual void apply(const std::function<bool()>& stop_check) {
    (void)stop_check;
    apply();
  }
  // The same for a request with a time-out of its own: it waits for a token
  // at most `patience`, then fails as the kind says.
  virtual void apply(const std::function<bool()>& stop_check, std::chrono::milliseconds patience) {
    (void)patience;
    apply(stop_check);
  }

  // The token a request carries, read from the connection variables its
  // parts were filled from; none for the kinds without a token.
  [[nodiscard]] virtual std::optional<std::string> sent_token(const ValueMap& request_variables) const {
    (void)request_variables;
    return std::nullopt;
  }
  // A request carrying `token` was answered 401: while the applier still
  // holds that token it drops it, so the next request fetches a new one
  // instead of sending the refused one again. A token already replaced is
  // left alone, so refusals of one token fetch once.
  virtual void token_refused(const std::string& token) { (void)token; }
};

}  // namespace vx::adaptors::api
