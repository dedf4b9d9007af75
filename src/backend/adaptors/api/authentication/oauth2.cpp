/*
 * Gets, renews and drops the bearer token of a connection. `apply` decides under `mutex_` whether
 * what is held will do, whether to run a renewal or whether to wait; `renew` picks the endpoint
 * and passes `fetch_token` to `run_fetch`; `fetch_token` sends the request, stores the answer and
 * writes the `Authorization` header and the request variables. The token counts as expired 5
 * seconds before its end, while its header serves up to the end itself, and much of `apply` turns
 * on that gap. `token_refused` clears the state so that the next `apply` renews.
 */
#include "backend/adaptors/api/authentication/oauth2.hpp"

#include <algorithm>

#include "backend/adaptors/api/authentication/scheme_schema.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {

OAuth2Scheme::OAuth2Scheme() {
  connection_fields = {"client_id", "client_secret", "code", "grant_type", "username", "password", "scope"};
}

const model::SchemaBase& OAuth2Scheme::model_schema() {
  static const auto& schema =
      scheme_schema<OAuth2Scheme>("OAuth2Scheme", kAnyFieldCount, [](model::Schema<OAuth2Scheme>& s) {
        s.field("access_token_endpoint_id", &OAuth2Scheme::access_token_endpoint_id)
            .describe("The id of the endpoint that gives an access token for the credentials.")
            .field("refresh_token_endpoint_id", &OAuth2Scheme::refresh_token_endpoint_id)
            .describe("The id of the endpoint that gives a new access token for a refresh token.");
      });
  return schema;
}

void OAuth2Scheme::load_endpoint_references(const APIAdaptor& adaptor) const {
  access_token_endpoint_.resolve(adaptor, access_token_endpoint_id);
  refresh_token_endpoint_.resolve(adaptor, refresh_token_endpoint_id);
}

// Sends nothing; the first `apply` fetches the token. The applier shares ownership of the scheme,
// so the endpoints it reads stay reachable through it. `shared_from_this` needs the scheme to be
// held by a `shared_ptr` already.
std::shared_ptr<AuthenticationApplier> OAuth2Scheme::apply_to_connection(APIConnection& connection, Logging* logger,
                                                                         const ValueMap& credentials) const {
  return std::make_shared<OAuth2Applier>(std::static_pointer_cast<const OAuth2Scheme>(shared_from_this()),
                                         connection.id, logger, credentials);
}

OAuth2Applier::OAuth2Applier(std::shared_ptr<const OAuth2Scheme> scheme, std::string connection_id, Logging* logger,
                             const ValueMap& credentials)
    : TokenApplier("OAuth2Applier", std::move(connection_id), logger, credentials), scheme_(std::move(scheme)) {}

std::string OAuth2Applier::repr() const {
  return "OAuth2Applier(connection_id='" + connection_id() + "'" + masked_credentials() +
         ", access_token='***', refresh_token='***')";
}

std::optional<std::string> OAuth2Applier::sent_token(const ValueMap& request_variables) const {
  return token_variable(request_variables, "access_token");
}

void OAuth2Applier::token_refused(const std::string& token) {
  std::lock_guard lock(mutex_);
  // A refusal can arrive after another request has renewed the token. It then matches neither the
  // held token nor the header's, and the newer token is left alone.
  if (token_text(access_token_) != token && header_token_ != token) return;
  // Without a token and an end the token counts as expired: the next
  // request renews it, through the refresh endpoint when it can.
  access_token_ = Value();
  // With the end gone `header_serves` is false too, so the next `apply` cannot fall back on the
  // refused header. The refresh token is kept, since the renewal may use it.
  expires_at_.reset();
  header_token_.reset();
  log_refused();
}

// The caller holds `mutex_`. `apply` already has it locked and must call this form, because
// `expired` would lock the same mutex a second time.
bool OAuth2Applier::expired_locked() const { return oauth2_expired(expires_at_, !access_token_.is_none(), now()); }

bool OAuth2Applier::expired() {
  std::lock_guard lock(mutex_);
  return expired_locked();
}

Value OAuth2Applier::access_token() {
  std::lock_guard lock(mutex_);
  return access_token_;
}

Value OAuth2Applier::refresh_token() {
  std::lock_guard lock(mutex_);
  return refresh_token_;
}

std::optional<AuthTime> OAuth2Applier::expires_at() {
  std::lock_guard lock(mutex_);
  return expires_at_;
}

void OAuth2Applier::apply(const std::function<bool()>& stop_check, std::chrono::milliseconds patience) {
  const auto connection = require_connection();
  // The deadline is taken before the mutex is locked, so time spent waiting for the lock counts
  // against `patience`.
  const TokenWait wait{deadline_after(patience), stop_check, "access token"};
  std::unique_lock lock(mutex_);
  end_backoff_on_change(*connection, lock);
  // A client that has not been given the token yet starts without the old tokens. `expires_at_`
  // and `header_token_` stay: a header with a known end more than 5 seconds away still passes the
  // expiry test below, while without a known end the missing token forces a fetch.
  if (!connection->auth_applied) {
    access_token_ = Value();
    refresh_token_ = Value();
  }
  // While the header held still serves, a renewal holds nobody back.
  if (applying_ && header_serves()) return;
  bool fetch_ended = false;
  if (!applying_) {
    log().debug("Applying OAuth 2.0 authentication to connection");
    if (!expired_locked()) {
      log().debug("Access token is not expired");
      return;
    }
    // After a failed renewal the header held serves until the token runs
    // out; the back-off decides when the renewal is tried again.
    if (backoff_running() && header_serves()) return;
    // With no back-off running, this request does the renewal itself. A failure is tolerated while
    // the old header serves; otherwise the request goes on to the wait below, with `fetch_ended`
    // telling it that a fetch has already ended in this call.
    if (!backoff_running()) {
      renew(lock, *connection, stop_check);
      if (!failure_ || header_serves()) return;
      fetch_ended = true;
    }
  }
  // Without a header that serves, the request waits for the token the
  // fetches bring: going out at once would send a burst of requests without
  // one.
  await_token(
      lock, [&] { return header_serves() || !expired_locked(); },
      [&](std::unique_lock<std::mutex>& held) { renew(held, *connection, stop_check); }, wait, fetch_ended);
}

// An unknown end gives false. With an end of 12:00:00 the token counts as expired from 11:59:55,
// yet the header serves up to and including 12:00:00; in those 5 seconds requests can go out while
// one of them renews.
bool OAuth2Applier::header_serves() const { return expires_at_ && now() <= *expires_at_; }

void OAuth2Applier::renew(std::unique_lock<std::mutex>& lock, APIConnection& connection,
                          const std::function<bool()>& stop_check) {
  // Refreshing needs both a token and an endpoint; if either is missing, the access-token endpoint
  // is asked directly.
  if (!refresh_token_.is_none() && scheme_->refresh_token_endpoint() != nullptr) {
    log().debug("Access token has expired, trying to refresh");
    // A refused refresh does not count against the token endpoint: the
    // back-off stays as it was before it.
    const auto failure_before = failure_;
    // `run_fetch` can change the failure state, so it is copied first and put back if the refresh
    // turns out to be refused.
    const auto passes_before = failure_passes_;
    const auto backoff_before = backoff_;
    const auto next_fetch_before = next_fetch_at_;
    refresh_refused_ = false;
    // `fetch_token` locks `mutex_` itself, so `run_fetch` is handed the lock and has to release it
    // while the fetch runs. Fields read before this call may differ after it.
    run_fetch(lock, [&] { fetch_token(connection, true, stop_check); });
    // Any other outcome ends the renewal here, success and passing failure alike. After a 503, for
    // example, `failure_` stays set, the refresh token is kept and the access-token endpoint is
    // not asked.
    if (!refresh_refused_) {
      if (!failure_) log().debug("Access token refreshed using refresh token");
      return;
    }
    // The service no longer takes the refresh token: asking with it again
    // would fail the same way, so it is dropped and the scheme's grant
    // fetches a new token.
    log().info("The refresh endpoint refused the refresh token; fetching a new access token");
    refresh_refused_ = false;
    refresh_token_ = Value();
    failure_ = failure_before;
    failure_passes_ = passes_before;
    backoff_ = backoff_before;
    next_fetch_at_ = next_fetch_before;
  }
  // Checked after the refresh attempt, so a refused refresh with no access-token endpoint to turn
  // to ends in this error.
  if (scheme_->access_token_endpoint() == nullptr) {
    log().error("No access token endpoint configured");
    throw ValueError("No access token endpoint configured");
  }
  run_fetch(lock, [&] { fetch_token(connection, false, stop_check); });
  if (!failure_) log().debug("Access token refreshed");
}

// Called without `mutex_`: the request goes out unlocked, and the lock is taken just to record a
// refusal or to store the answer.
void OAuth2Applier::fetch_token(APIConnection& connection, bool use_refresh_endpoint,
                                const std::function<bool()>& stop_check) {
  guarded_fetch(connection, "Failed to get access token: ", [&](FetchOutcome& outcome) {
    const Endpoint* endpoint =
        use_refresh_endpoint ? scheme_->refresh_token_endpoint() : scheme_->access_token_endpoint();
    if (endpoint == nullptr) {
      throw ValueError(std::string("No ") + (use_refresh_endpoint ? "refresh" : "access") +
                       " token endpoint configured");
    }
    // A refresh answer is read like an access-token answer, at the
    // access-token endpoint's paths.
    const auto* paths = dynamic_cast<const OAuth2Endpoint*>(scheme_->access_token_endpoint());
    // The cast also gives null for a null endpoint, so a refresh needs the access-token endpoint
    // as well. The check comes before the request, as an answer could not be read without the
    // paths.
    if (paths == nullptr) throw TypeError("The access token endpoint is not an OAuth 2.0 endpoint.");
    std::shared_ptr<EndpointResponse> response;
    try {
      response = send_token_request(connection, *endpoint, stop_check, outcome);
    } catch (const Error&) {
      // The service refused the refresh token itself. A 5xx or no answer
      // at all may pass, and 408 and 429 say when to ask, not what.
      const std::int64_t answered = outcome.answered;
      // Examples: 400 and 401 mark the refresh token as refused; 408, 429 and 503 do not. `renew`
      // reads the flag once the fetch has ended, and the error is rethrown in either case so that
      // the fetch still counts as failed.
      if (use_refresh_endpoint && answered >= 400 && answered <= 499 && answered != 408 && answered != 429) {
        std::lock_guard lock(mutex_);
        refresh_refused_ = true;
      }
      throw;
    }
    if (!response->is_success) {
      outcome.refused = joined_errors(*response);
      log().error("Failed to get access token: " + *outcome.refused);
      throw ValueError("Failed to get access token");
    }
    log().debug("Got OAuth 2.0 access token");
    // The paths are read before the lock is taken. A path that is not configured gives a null
    // value, not an error.
    const Value access = response->get_value_by_path(paths->access_token_path);
    const Value refresh = paths->refresh_token_path ? response->get_value_by_path(paths->refresh_token_path) : Value();
    const Value expires_in = paths->expires_in_path ? response->get_value_by_path(paths->expires_in_path) : Value();

    std::lock_guard lock(mutex_);
    // The old values are copied before the fields are overwritten, because `replace_credential`
    // needs both old and new.
    const Value previous_access = access_token_;
    const Value previous_refresh = refresh_token_;
    access_token_ = access;
    refresh_token_ = refresh;
    expires_in_ = expires_in;
    expires_in_unit_ = paths->expires_in_units;
    log().debug("Expires in: " + py_str(expires_in_));
    log().debug("Expires in unit: " + *expires_in_unit_);
    if (!access_token_.is_string()) {
      throw TypeError("The access token the response gave is " + access_token_.type_name() + ", not text.");
    }
    // A token that is not text, such as a missing refresh token, becomes an empty optional.
    const auto text_of = [](const Value& v) {
      return v.is_string() ? std::optional<std::string>(v.as_string()) : std::nullopt;
    };
    replace_credential(connection, text_of(previous_access), text_of(access_token_));
    replace_credential(connection, text_of(previous_refresh), text_of(refresh_token_));
    const std::string header = "Bearer " + access_token_.as_string();
    // The header and the variables are written in one update, so they carry the same token.
    // `sent_token` later reads `access_token` back from such variables to tell which token a
    // request used.
    connection.update_request_state([&](EndpointInfo& info, ValueMap& variables) {
      info.add_header(Value("Authorization"), Value(header));
      variables.set(Value("access_token"), access_token_);
      variables.set(Value("refresh_token"), refresh_token_);
      variables.set(Value("expires_in"), expires_in_);
      variables.set(Value("expires_in_unit"), Value(*expires_in_unit_));
    });
    // Remembered apart from `access_token_`, which a new client clears while this header may still
    // go out.
    header_token_ = access_token_.as_string();
    connection.auth_applied = true;
    outcome.written = true;
    // Cleared first, so a token without a readable lifetime does not inherit the previous end; it
    // then counts as unexpired for as long as it is held. A lifetime of one hour read at 12:00:00
    // gives an end of 13:00:00 and a renewal from 12:59:55 on.
    expires_at_.reset();
    if (const auto lifetime = oauth2_lifetime(expires_in_, *expires_in_unit_)) expires_at_ = now() + *lifetime;
  });
}

}  // namespace vx::adaptors::api
