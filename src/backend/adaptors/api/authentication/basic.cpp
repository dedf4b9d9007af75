#include "backend/adaptors/api/authentication/basic.hpp"

#include "backend/adaptors/api/authentication/scheme_schema.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/logging/secret_masking.hpp"

namespace vx::adaptors::api {

BasicScheme::BasicScheme() { connection_fields = {"username", "password"}; }

const model::SchemaBase& BasicScheme::model_schema() {
  static const auto& schema = scheme_schema<BasicScheme>("BasicScheme", 2);
  return schema;
}

namespace {

std::string user_and_password(std::string_view username, std::string_view password) {
  return std::string(username) + ":" + std::string(password);
}

// A service that echoes the Authorization header shows the Base64 text,
// which is the password as plainly as the password itself: it is masked as
// one of the connection's credentials, in each form of Base64 an echo may
// write it in (padded or not, standard or URL-safe alphabet). So it is
// when the user name is the secret and the password empty, the usual way
// of sending an API key as Basic; a public user name without a password
// hides nothing.
void hold_as_credential(const APIConnection& connection, std::string_view password, std::string_view credentials) {
  if (password.empty() && !connection.is_secret_detail("username")) return;
  for (auto& form : base64_forms_of(credentials)) connection.credentials().add(std::move(form));
}

}  // namespace

std::shared_ptr<AuthenticationApplier> BasicScheme::apply_to_connection(APIConnection& connection, Logging* logger,
                                                                        const ValueMap&) const {
  // Held from the start, so a message written before the first request
  // masks it too; apply fails on details that are missing or not text.
  const Value* username = connection.connection_details.find(std::string_view("username"));
  const Value* password = connection.connection_details.find(std::string_view("password"));
  if (username != nullptr && password != nullptr && username->is_string() && password->is_string()) {
    hold_as_credential(connection, password->as_string(),
                       user_and_password(username->as_string(), password->as_string()));
  }
  return std::make_shared<BasicApplier>(connection.id, logger);
}

BasicApplier::BasicApplier(std::string connection_id, Logging* logger)
    : ConnectionApplier("BasicApplier", std::move(connection_id), logger) {}

void BasicApplier::apply(const std::function<bool()>&) {
  const auto connection = require_connection();
  const std::string username = detail_text(*connection, "username");
  const std::string password = detail_text(*connection, "password");
  const std::string credentials = user_and_password(username, password);
  hold_as_credential(*connection, password, credentials);
  const std::string header = "Basic " + base64_encode(credentials);
  connection->update_request_state([&](EndpointInfo& info, ValueMap& variables) {
    info.add_header(Value("Authorization"), Value(header));
    variables.set(Value("username"), Value(username));
    variables.set(Value("password"), Value(password));
  });
}

}  // namespace vx::adaptors::api
