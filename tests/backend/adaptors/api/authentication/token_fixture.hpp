#pragma once
// An adaptor whose three token schemes fetch from the fixture service's
// login route (and, for OAuth 2.0, from the OAuth2 issuer), with a
// protected items route; connections whose appliers log into a held log
// and read a clock the test moves.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/fixture_service.hpp"
#include "support/token_routes.hpp"

namespace vx::test {

// A value-or-formula constant in its stored form.
inline std::string vof(const std::string& json_value) {
  return R"({"value": )" + json_value + R"(, "assignment": null})";
}
inline std::string text_vof(const std::string& text) { return vof(json::dump(Value(text))); }

// The stored request parts: pairs of (name, value) texts per part.
inline std::string parts_json(const std::vector<std::pair<std::string, std::string>>& data,
                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto pairs = [](const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "[";
    for (const auto& [k, v] : items) out += (out.size() > 1 ? ", [" : "[") + text_vof(k) + ", " + text_vof(v) + "]";
    return out + "]";
  };
  return R"({"params": [], "data": )" + pairs(data) + R"(, "headers": )" + pairs(headers) +
         R"(, "custom_data": null})";
}

inline std::string endpoint_json(const std::string& kind, const std::string& id, const std::string& method,
                                 const std::string& url, const std::string& parts, const std::string& extra = "") {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id + R"(", "method": ")" + method +
         R"(", "url": )" + text_vof(url) + R"(, "endpoint_info": )" + parts + R"(, "inherit_headers": true)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

class TokenTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    login = std::make_unique<LoginRoute>(service, "/login");
  }

  // The adaptor: token endpoints at the login route, "items" and
  // "items-by-variable" (the token in a header template) at /items, and the
  // three token schemes, with `more_endpoints` and `more_schemes` added,
  // and `more_members` (further members of the adaptor, as JSON text).
  std::shared_ptr<adaptors::api::APIAdaptor> token_adaptor(const std::string& more_endpoints = "",
                                                           const std::string& more_schemes = "",
                                                           const std::string& token_auth_extra = "",
                                                           const std::string& more_members = "") {
    const std::string credentials = parts_json({{"username", "<username>"}, {"password", "<password>"}});
    std::string endpoints =
        endpoint_json("JSON Web Token", "login-jwt", "POST", "login", credentials, R"("token_path": "token")") + ", " +
        endpoint_json("Token Auth", "login-ta", "POST", "login", credentials,
                      token_auth_extra.empty() ? R"("token_path": "token", "expires_in_path": "expires_in")"
                                               : token_auth_extra) +
        ", " +
        endpoint_json("OAuth 2.0", "login-oauth", "POST", "login",
                      parts_json({{"client_id", "<client_id>"}, {"client_secret", "<client_secret>"}}),
                      R"("access_token_path": )" + text_vof("token") + R"(, "refresh_token_path": )" + text_vof("") +
                          R"(, "expires_in_path": )" + text_vof("expires_in") + R"(, "expires_in_units": "seconds")") +
        ", " + endpoint_json("Basic", "items", "GET", "items", parts_json({})) + ", " +
        endpoint_json("Basic", "items-by-variable", "GET", "items",
                      parts_json({}, {{"Authorization", "Bearer <token>"}}));
    if (!more_endpoints.empty()) endpoints += ", " + more_endpoints;
    std::string schemes =
        R"({"type_name": "JSON Web Token", "id": "jwt", "token_endpoint_id": "login-jwt"}, )"
        R"({"type_name": "Token", "id": "ta", "token_endpoint_id": "login-ta"}, )"
        R"({"type_name": "OAuth 2.0", "id": "oauth", "access_token_endpoint_id": "login-oauth"})";
    if (!more_schemes.empty()) schemes += ", " + more_schemes;
    return adaptor_with(R"("endpoints": [)" + endpoints + R"(], "auth_schemes": [)" + schemes + "]" +
                        (more_members.empty() ? "" : ", " + more_members));
  }

  // A registered connection of `scheme_id` whose applier logs into `log`
  // and reads `clock()`.
  std::shared_ptr<adaptors::api::APIConnection> token_connection(const adaptors::api::APIAdaptor& adaptor,
                                                                 const std::string& scheme_id,
                                                                 const std::string& details = "",
                                                                 std::chrono::milliseconds wait_limit =
                                                                     std::chrono::seconds(30)) {
    const std::string root = R"("api_root": ")" + service.url() + R"(/")";
    auto connection = connect(adaptor, scheme_id,
                              "{" + root + (details.empty() ? std::string(
                                                                  R"(, "username": "ann", "password": "s3cret-pass", )"
                                                                  R"("client_id": "vx-client", "client_secret": "vx-secret-value")")
                                                            : ", " + details) +
                                  "}");
    const auto scheme = connection->auth_scheme();
    ValueMap credentials;
    for (const auto& name : scheme->connection_fields) {
      if (const Value* v = connection->connection_details.find(std::string_view(name))) {
        credentials.set(Value(name), *v);
      }
    }
    auto applier = scheme->apply_to_connection(*connection, log.get(), credentials);
    auto& token_applier = dynamic_cast<adaptors::api::TokenApplier&>(*applier);
    adaptors::api::TokenTiming timing;
    timing.now = [this] { return clock(); };
    timing.wait_limit = wait_limit;
    token_applier.set_timing(timing);
    connection->authentication = applier;
    return connection;
  }

  // One request of the endpoint `endpoint_id`; its status.
  std::int64_t send(adaptors::api::APIConnection& connection, const std::string& endpoint_id,
                    adaptors::api::RequestOptions options = {}) {
    if (!options.logger) options.logger = log.get();
    const auto endpoint = connection.find_endpoint(endpoint_id);
    return endpoint->request(connection, options)->status_code;
  }

  // What one request of `endpoint_id` ended with: its status as text, or
  // its error's message (an error thrown on a thread of the test's own
  // would end the whole program).
  std::string send_outcome(adaptors::api::APIConnection& connection, const std::string& endpoint_id) {
    try {
      return std::to_string(send(connection, endpoint_id));
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // `n` requests at once of `endpoint_id`; what each one ended with.
  std::vector<std::string> send_together(adaptors::api::APIConnection& connection, const std::string& endpoint_id,
                                         int n) {
    std::vector<std::string> outcomes(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] { outcomes[static_cast<std::size_t>(i)] = send_outcome(connection, endpoint_id); });
    }
    for (auto& t : threads) t.join();
    return outcomes;
  }

  // The Authorization headers the items route was sent, in order.
  std::vector<std::string> items_authorizations() const {
    std::vector<std::string> out;
    for (const auto& r : service.journal()) {
      if (r.target.starts_with("/items")) out.push_back(r.header("Authorization"));
    }
    return out;
  }
  std::size_t login_requests() const {
    std::size_t n = 0;
    for (const auto& r : service.journal()) n += r.target.starts_with("/login") ? 1 : 0;
    return n;
  }

  // The held log's lines so far, "LEVEL message" each.
  std::vector<std::string> log_lines() {
    for (auto& line : log->take_held()) {
      lines.push_back(std::string(log_level_name(line.level)) + " " + line.message);
    }
    return lines;
  }
  bool logged(const std::string& line) {
    const auto all = log_lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  adaptors::api::AuthTime clock() {
    std::lock_guard lock(clock_mutex);
    return now;
  }
  void advance(std::chrono::microseconds by) {
    std::lock_guard lock(clock_mutex);
    now += by;
  }

  FixtureService service;
  std::unique_ptr<LoginRoute> login;
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
  std::vector<std::string> lines;
  std::mutex clock_mutex;
  // A whole second behind the real clock, so a token minted with `exp` a
  // whole number of seconds ahead has at least that long left here.
  adaptors::api::AuthTime now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::seconds(1);
};

}  // namespace vx::test
