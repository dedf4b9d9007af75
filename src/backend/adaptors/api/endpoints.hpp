#pragma once
// The narrow face through which steps call one endpoint of a connection.
// A connection kind that offers endpoints (REST) also derives from
// `EndpointConnection`: it finds an endpoint by its id or identifier and
// sends one request of it. Every other kind offers none; `endpoints_of`
// tells them apart.
//
//   auto* api = endpoints_of(*connection);
//   auto endpoint = api ? api->find_endpoint(endpoint_id) : nullptr;
//   EndpointRequest request{.endpoint_info = &info, .variables = inputs, ...};
//   EndpointResponse response = api->request(*endpoint, request);
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Logging;
}

namespace vx::adaptors {
class Connection;
}

namespace vx::adaptors::api {

// What a caller sees of one endpoint. The adaptor's endpoint kinds derive
// from it (endpoints/adaptor_endpoint.hpp).
struct Endpoint {
  Endpoint() = default;
  Endpoint(const Endpoint&) = default;
  Endpoint& operator=(const Endpoint&) = default;
  Endpoint(Endpoint&&) = default;
  Endpoint& operator=(Endpoint&&) = default;
  virtual ~Endpoint() = default;

  std::string id;
  std::string identifier;
  projects::ValueOrFormula url;  // absolute, or relative to the API root; may hold <name> placeholders
  std::string method = "GET";    // "GET", "POST", "PUT", "PATCH" or "DELETE"
  EndpointInfo endpoint_info;    // the endpoint's own request template
  bool inherit_headers = true;
};
using EndpointPtr = std::shared_ptr<const Endpoint>;

// The arguments of one request.
struct EndpointRequest {
  // Laid over a copy of the connection's own request parts; none: a copy of
  // the endpoint's template.
  const EndpointInfo* endpoint_info = nullptr;
  std::vector<projects::VariablePtr> variables;
  // Replaces the endpoint's URL when set.
  std::optional<std::string> force_new_url;
  Logging* logger = nullptr;
  // Called before the request is sent (and while it runs); throws to stop.
  std::function<void()> stop_check;
  // Replace the endpoint's own method and header inheritance when set.
  std::optional<std::string> method;
  std::optional<bool> inherit_headers;
};

// What came back.
struct EndpointResponse {
  std::int64_t status_code = 0;
  std::string url;  // where the request went
  std::string text;
  std::vector<std::string> errors;  // read at the endpoint's error path
  bool is_success = false;
  ValueMap parameter_data;  // response-parameter name -> value read from the response
};

class EndpointConnection {
 public:
  EndpointConnection() = default;
  virtual ~EndpointConnection() = default;
  EndpointConnection(const EndpointConnection&) = delete;
  EndpointConnection& operator=(const EndpointConnection&) = delete;

  // The first endpoint whose id or identifier equals `endpoint_id`, or
  // nullptr.
  [[nodiscard]] virtual EndpointPtr find_endpoint(std::string_view endpoint_id) const = 0;
  // Sends one request of `endpoint`. Transport failures, a stop and, for
  // kinds that refuse an unsuccessful response, that response raise.
  [[nodiscard]] virtual EndpointResponse request(const Endpoint& endpoint, const EndpointRequest& request) = 0;
};

// The five methods an endpoint or a method override may name, in upper case.
[[nodiscard]] bool is_http_method(std::string_view method) noexcept;
// For a stored method override: nothing for none or one of the five, else
// "Input should be 'GET', 'POST', 'PUT', 'PATCH' or 'DELETE'".
[[nodiscard]] std::optional<std::string> http_method_problem(const Value& method);

// The endpoint side of `connection`, or nullptr for kinds without endpoints.
[[nodiscard]] EndpointConnection* endpoints_of(Connection& connection) noexcept;

}  // namespace vx::adaptors::api
