#include "backend/adaptors/api/endpoints.hpp"

#include "backend/adaptors/connection.hpp"

namespace vx::adaptors::api {

bool is_http_method(std::string_view method) noexcept {
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    if (m == method) return true;
  }
  return false;
}

std::optional<std::string> http_method_problem(const Value& method) {
  if (method.is_none() || (method.is_string() && is_http_method(method.as_string()))) return std::nullopt;
  return std::string("Input should be 'GET', 'POST', 'PUT', 'PATCH' or 'DELETE'");
}

EndpointConnection* endpoints_of(Connection& connection) noexcept {
  return dynamic_cast<EndpointConnection*>(&connection);
}

}  // namespace vx::adaptors::api
