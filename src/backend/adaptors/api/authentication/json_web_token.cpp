#include "backend/adaptors/api/authentication/json_web_token.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {

JWTScheme::JWTScheme() { connection_fields = {"username", "password"}; }

const model::SchemaBase& JWTScheme::model_schema() {
  static const auto& schema = scheme_schema<JWTScheme>("JWTScheme", 2, [](model::Schema<JWTScheme>& s) {
    s.field("token_endpoint_id", &JWTScheme::token_endpoint_id).describe("The id of the endpoint that gives a token for the username and password.");
  });
  return schema;
}

void JWTScheme::load_endpoint_references(const APIAdaptor& adaptor) const {
  token_endpoint_.resolve(adaptor, token_endpoint_id);
}

std::shared_ptr<AuthenticationApplier> JWTScheme::apply_to_connection(APIConnection& connection, Logging* logger,
                                                                      const ValueMap& credentials) const {
  std::vector<model::Issue> issues;
  auto text_of = [&](std::string_view key) -> std::string {
    const Value* value = credentials.find(key);
    if (value == nullptr) {
      issues.push_back(model::Issue{{std::string(key)}, "Field required", "missing"});
    } else if (!value->is_string()) {
      issues.push_back(model::Issue{{std::string(key)}, "Input should be a valid string", "string_type"});
    } else {
      return value->as_string();
    }
    return {};
  };
  const std::string username = text_of("username");
  const std::string password = text_of("password");
  if (!issues.empty()) throw model::ModelValidationError("JWTApplier", std::move(issues));
  return std::make_shared<JWTApplier>(std::static_pointer_cast<const JWTScheme>(shared_from_this()), connection.id,
                                      logger, username, password);
}

namespace {

ValueMap jwt_credentials(const std::string& username, const std::string& password) {
  ValueMap out;
  out.set(Value("username"), Value(username));
  out.set(Value("password"), Value(password));
  return out;
}

}  // namespace

JWTApplier::JWTApplier(std::shared_ptr<const JWTScheme> scheme, std::string connection_id, Logging* logger,
                       const std::string& username, const std::string& password)
    : TokenApplier("JWTApplier", std::move(connection_id), logger, jwt_credentials(username, password)),
      scheme_(std::move(scheme)) {}

std::optional<std::string> JWTApplier::token() {
  std::lock_guard lock(mutex_);
  return token_;
}

std::optional<AuthTime> JWTApplier::expires() {
  std::lock_guard lock(mutex_);
  return expires_;
}

std::string JWTApplier::repr() const {
  return "JWTApplier(connection_id='" + connection_id() + "'" + masked_credentials() + ", token='***')";
}

std::optional<std::string> JWTApplier::sent_token(const ValueMap& request_variables) const {
  return token_variable(request_variables, "token");
}

void JWTApplier::token_refused(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (token_ != token) return;
  token_.reset();
  expires_.reset();
  runs_out_.reset();
  log_refused();
}

void JWTApplier::do_apply(APIConnection& connection) {
  if (!token_ || token_->empty()) return;
  const std::string& token = *token_;
  connection.update_request_state([&](EndpointInfo& info, ValueMap& variables) {
    variables.set(Value("token"), Value(token));
    info.add_header(Value("Authorization"), Value("Bearer " + token));
  });
  connection.auth_applied = true;
}

void JWTApplier::apply(const std::function<bool()>& stop_check, std::chrono::milliseconds patience) {
  const auto connection = require_connection();
  const TokenWait wait{deadline_after(patience), stop_check, "JSON Web Token"};
  std::unique_lock lock(mutex_);
  apply_held_token(*connection, lock,
                   {.drop = [&] { token_.reset(); },
                    .usable = [&] { return token_ && !token_->empty(); },
                    .write = [&] { do_apply(*connection); },
                    .fetch = [&] { fetch_token(*connection, stop_check); },
                    .renew_at = &expires_,
                    .runs_out = &runs_out_},
                   wait);
}

void JWTApplier::fetch_token(APIConnection& connection, const std::function<bool()>& stop_check) {
  guarded_fetch(connection, "Failed to get JWT token: ", [&](FetchOutcome& outcome) {
    if (const auto adaptor = connection.api_adaptor()) scheme_->load_endpoint_references(*adaptor);
    const Endpoint* endpoint = scheme_->token_endpoint();
    if (endpoint == nullptr) {
      throw ValueError("The scheme '" + scheme_->name + "' has no token endpoint (token_endpoint_id " +
                       (scheme_->token_endpoint_id ? "'" + *scheme_->token_endpoint_id + "'" : "None") + ").");
    }
    const auto* token_endpoint = dynamic_cast<const JsonWebTokenEndpoint*>(endpoint);
    if (token_endpoint == nullptr) {
      throw TypeError("The token endpoint '" + endpoint->identifier + "' is not a JSON Web Token endpoint.");
    }
    const auto response = send_token_request(connection, *endpoint, stop_check, outcome);
    const Value found = response->get_value_by_path(token_endpoint->token_path);
    if (!found.is_none() && !found.is_string()) {
      throw TypeError("The token at '" + token_endpoint->token_path + "' is not text.");
    }
    std::lock_guard lock(mutex_);
    if (found.is_none() || found.as_string().empty()) {
      // A token still held stays in use.
      const std::string message = "Failed to get JWT token: No token found in response";
      log().error(message);
      throw ValueError(message);
    }
    const std::optional<std::string> previous = token_;
    token_ = found.as_string();
    log().debug("Got JWT token");
    replace_credential(connection, previous, token_);
    do_apply(connection);
    outcome.written = true;
    try {
      const double exp = jwt_exp_claim(*token_);
      expires_ = jwt_refresh_point(exp, now());
      runs_out_ = jwt_expiry(exp);
      log().debug("JWT token expires at: " + local_moment_text(*expires_));
    } catch (const Error& e) {
      // Without a readable expiry the token lasts until the next client; an
      // earlier token's passed expiry would otherwise fetch before every
      // request.
      expires_.reset();
      runs_out_.reset();
      log_failure("Failed to get JWT token expiry: ", e);
    }
  });
}

}  // namespace vx::adaptors::api
