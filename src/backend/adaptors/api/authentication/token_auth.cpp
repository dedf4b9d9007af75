/*
 * Fetches a token for a connection and publishes it as the request variable `token`; no header is
 * set here. `apply` hands the shared routine `apply_held_token` the steps special to this kind,
 * `fetch_token` gets and checks a new token, `do_apply` writes it, and `calculate_expiry` sets the
 * two times that steer renewal: `expires_at_`, when to renew, and `runs_out_`, when the token
 * ends. These fields are guarded by `mutex_`, which `fetch_token` takes after its request has been
 * answered.
 */
#include "backend/adaptors/api/authentication/token_auth.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/steps/failure_trace.hpp"

namespace vx::adaptors::api {

TokenAuthScheme::TokenAuthScheme() { connection_fields = {"username", "password"}; }

const model::SchemaBase& TokenAuthScheme::model_schema() {
  static const auto& schema =
      scheme_schema<TokenAuthScheme>("TokenAuthScheme", kAnyFieldCount, [](model::Schema<TokenAuthScheme>& s) {
        s.field("token_endpoint_id", &TokenAuthScheme::token_endpoint_id).describe("The id of the endpoint that gives a token for the connection's credentials.");
      });
  return schema;
}

void TokenAuthScheme::load_endpoint_references(const APIAdaptor& adaptor) const {
  token_endpoint_.resolve(adaptor, token_endpoint_id);
}

// No request is sent here. The applier keeps the scheme alive through a shared pointer, which
// requires that the scheme itself is owned by one.
std::shared_ptr<AuthenticationApplier> TokenAuthScheme::apply_to_connection(APIConnection& connection,
                                                                            Logging* logger,
                                                                            const ValueMap& credentials) const {
  return std::make_shared<TokenAuthApplier>(std::static_pointer_cast<const TokenAuthScheme>(shared_from_this()),
                                            connection.id, logger, credentials);
}

TokenAuthApplier::TokenAuthApplier(std::shared_ptr<const TokenAuthScheme> scheme, std::string connection_id,
                                   Logging* logger, const ValueMap& credentials)
    : TokenApplier("TokenAuthApplier", std::move(connection_id), logger, credentials), scheme_(std::move(scheme)) {}

std::string TokenAuthApplier::repr() const {
  return "TokenAuthApplier(connection_id='" + connection_id() + "'" + masked_credentials() + ", token='***')";
}

Value TokenAuthApplier::token() {
  std::lock_guard lock(mutex_);
  return token_;
}

std::optional<AuthTime> TokenAuthApplier::expires_at() {
  std::lock_guard lock(mutex_);
  return expires_at_;
}

namespace {

// Null and empty text count as no token. A value of another type, such as a number, counts as a
// token.
bool empty_token(const Value& token) { return token.is_none() || (token.is_string() && token.as_string().empty()); }

}  // namespace

std::optional<std::string> TokenAuthApplier::sent_token(const ValueMap& request_variables) const {
  return token_variable(request_variables, "token");
}

void TokenAuthApplier::token_refused(const std::string& token) {
  std::lock_guard lock(mutex_);
  // A late refusal of a token that has since been replaced must not drop the new one.
  if (token_text(token_) != token) return;
  token_ = Value();
  expires_at_.reset();
  // Both times go with the token, so neither can steer the renewal of the next one.
  runs_out_.reset();
  log_refused();
}

// The caller holds `mutex_`: this reads `token_` without locking, and `fetch_token` calls it with
// the mutex already locked. Without a token it leaves the variables and `auth_applied` as they
// were.
void TokenAuthApplier::do_apply(APIConnection& connection) {
  if (empty_token(token_)) return;
  connection.update_request_state([&](EndpointInfo&, ValueMap& variables) { variables.set(Value("token"), token_); });
  connection.auth_applied = true;
}

void TokenAuthApplier::apply(const std::function<bool()>& stop_check, std::chrono::milliseconds patience) {
  const auto connection = require_connection();
  // Taken before locking, so a wait for the mutex uses up part of `patience`.
  const TokenWait wait{deadline_after(patience), stop_check, "auth token"};
  std::unique_lock lock(mutex_);
  // The two times are passed by address because a fetch run during this call changes them. The
  // callbacks capture locals by reference, so they must not be kept beyond the call.
  apply_held_token(*connection, lock,
                   {.drop = [&] { token_ = Value(); },
                    .usable = [&] { return token_.is_string() && !token_.as_string().empty(); },
                    .write = [&] { do_apply(*connection); },
                    .fetch = [&] { fetch_token(*connection, stop_check); },
                    .renew_at = &expires_at_,
                    .runs_out = &runs_out_},
                   wait);
}

void TokenAuthApplier::fetch_token(APIConnection& connection, const std::function<bool()>& stop_check) {
  guarded_fetch(connection, "Failed to get auth token: ", [&](FetchOutcome& outcome) {
    // Links are resolved again at each fetch when the connection has an adaptor; without one, the
    // links resolved earlier are used.
    if (const auto adaptor = connection.api_adaptor()) scheme_->load_endpoint_references(*adaptor);
    const Endpoint* endpoint = scheme_->token_endpoint();
    if (endpoint == nullptr) {
      throw ValueError("The scheme '" + scheme_->name + "' has no token endpoint (token_endpoint_id " +
                       (scheme_->token_endpoint_id ? "'" + *scheme_->token_endpoint_id + "'" : "None") + ").");
    }
    // `token_path` and the expiry settings belong to this endpoint type, so another type is turned
    // down before any request is sent.
    const auto* token_endpoint = dynamic_cast<const TokenAuthEndpoint*>(endpoint);
    if (token_endpoint == nullptr) {
      throw TypeError("The token endpoint '" + endpoint->identifier + "' is not a Token Auth endpoint.");
    }
    const auto response = send_token_request(connection, *endpoint, stop_check, outcome);
    if (!response->is_success) {
      outcome.refused = joined_errors(*response);
      log().error("Failed to get auth token: " + *outcome.refused);
      throw ValueError("Failed to get auth token");
    }
    const Value found = response->get_value_by_path(token_endpoint->token_path);
    // Locked after the answer has come, so other requests can read the held token while the
    // service is being asked.
    std::lock_guard lock(mutex_);
    if (empty_token(found)) {
      // A token still held stays in use.
      const std::string message = "Failed to get auth token: No token found in response";
      log().error(message);
      throw ValueError(message);
    }
    // The old token is copied before it is overwritten, since `replace_credential` takes old and
    // new.
    const Value previous = token_;
    token_ = found;
    log().debug("Got auth token");
    const auto text_of = [](const Value& v) {
      return v.is_string() ? std::optional<std::string>(v.as_string()) : std::nullopt;
    };
    replace_credential(connection, text_of(previous), text_of(token_));
    // The token is published before its lifetime is worked out, so an unreadable lifetime cannot
    // keep a good token from being used.
    do_apply(connection);
    outcome.written = true;
    calculate_expiry(*response, *token_endpoint);
  });
}

// Runs under the caller's lock on `mutex_`. The response's own lifetime comes first and the
// endpoint's fixed value fills in when it is null: with 600 in the response and 3600 on the
// endpoint, 600 is used; with nothing in the response, 3600.
void TokenAuthApplier::calculate_expiry(const EndpointResponse& response, const TokenAuthEndpoint& endpoint) {
  Value lifetime;
  // An empty path is treated like a missing one.
  if (endpoint.expires_in_path && !endpoint.expires_in_path->empty()) {
    lifetime = response.get_value_by_path(*endpoint.expires_in_path);
  }
  if (lifetime.is_none() && endpoint.expires_in_value) lifetime = Value(*endpoint.expires_in_value);
  // Without a readable lifetime the token lasts until the next client; an
  // earlier token's passed expiry would otherwise fetch before every
  // request.
  if (lifetime.is_none()) {
    expires_at_.reset();
    runs_out_.reset();
    return;
  }
  try {
    const std::int64_t whole = token_auth_whole_lifetime(lifetime);
    // A unit that is not set is passed on as empty text. Both ends come from one reading of the
    // clock, so they belong to the same moment.
    const TokenAuthEnds ends = token_auth_ends(whole, endpoint.expires_in_units.value_or(""), now(), &log());
    expires_at_ = ends.renew_at;
    runs_out_ = ends.runs_out;
    log().debug("Auth token expires at: " + local_moment_text(*expires_at_));
  } catch (const std::exception& e) {
    // A lifetime that cannot be worked out is logged and does not fail the fetch. Both times are
    // cleared, as they may still be those of the previous token, and the new token is kept without
    // a known end.
    expires_at_.reset();
    runs_out_.reset();
    log().info(projects::failure_trace(e));
    log().warning(std::string("Failed to calculate token expiry: ") + e.what());
  }
}

}  // namespace vx::adaptors::api
