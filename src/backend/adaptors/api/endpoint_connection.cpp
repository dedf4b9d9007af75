// The endpoint side of a REST connection: its adaptor's endpoints, and one
// request of one of them through the endpoint kind's own request.
#include <string>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::api {

// The cast looks at run time for the API connection within this same object; any other kind of
// connection ends in a TypeError rather than a null pointer.
APIConnection& EndpointConnection::endpoint_api_connection() {
  auto* api = dynamic_cast<APIConnection*>(this);
  if (api == nullptr) throw TypeError("Endpoint requests need a REST connection.");
  return *api;
}

const APIConnection& EndpointConnection::endpoint_api_connection() const {
  const auto* api = dynamic_cast<const APIConnection*>(this);
  if (api == nullptr) throw TypeError("Endpoint requests need a REST connection.");
  return *api;
}

EndpointPtr EndpointConnection::find_endpoint(std::string_view endpoint_id) const {
  const auto owner = endpoint_api_connection().api_adaptor();
  // A connection without an adaptor gives null, not an error, so callers have to test the result.
  if (!owner) return nullptr;
  return owner->find_endpoint(endpoint_id);
}

EndpointResponse EndpointConnection::request(const Endpoint& endpoint, const EndpointRequest& request) {
  APIConnection& api = endpoint_api_connection();
  RequestOptions options;
  options.endpoint_info = request.endpoint_info;
  options.variables = request.variables;
  options.force_new_url = request.force_new_url;
  options.logger = request.logger;
  options.method = request.method;
  options.inherit_headers = request.inherit_headers;
  if (request.stop_check) {
    // The caller's check stops a request by throwing, while the option wants a bool. The wrapper
    // therefore answers false whenever the check returns, and lets an exception through.
    options.stop_check = [check = request.stop_check] {
      check();
      return false;
    };
  }
  // The entry has to exist before the request starts, and it lives until the response has been
  // copied out for the return.
  APIConnection::Entry entry(api);
  return *endpoint.request(api, options);
}

}  // namespace vx::adaptors::api
