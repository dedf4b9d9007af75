#include "backend/adaptors/api/test_endpoint/run.hpp"

#include <exception>
#include <string>
#include <utility>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/test_endpoint/capture.hpp"
#include "backend/adaptors/api/test_endpoint/interpretation.hpp"
#include "backend/adaptors/api/test_endpoint/paging.hpp"
#include "backend/adaptors/api/test_endpoint/variables.hpp"
#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::adaptors::api::test_endpoint {

using test_endpoint::TestEndpointRequest;
using test_endpoint::TestEndpointResponse;

namespace {

// A message as an answer may show it: every current credential masked.
std::string shown(const APIConnection& connection, std::string message) {
  return connection.credentials().mask(std::move(message), ANSWER_MASK);
}

}  // namespace

std::shared_ptr<Endpoint> find_endpoint(const APIAdaptor& adaptor, std::string_view endpoint_id) {
  for (const auto& endpoint : adaptor.endpoints) {
    if (endpoint && endpoint->id == endpoint_id) return endpoint;
  }
  return nullptr;
}

TestEndpointResponse execute_test_endpoint(const TestEndpointRequest& request, const APIConnection& connection,
                                           const std::function<void()>& stop_check) {
  std::shared_ptr<APIAdaptor> definition;
  try {
    definition = APIAdaptor::from_value_in_memory(request.adaptor);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger.error(connection.mask_credentials(std::string("Failed to deserialize adaptor: ") + e.what()));
    logger.debug(stack_trace());
    return TestEndpointResponse::failure(shown(connection, std::string("Failed to deserialize adaptor: ") + e.what()));
  }
  const std::shared_ptr<Endpoint> endpoint = find_endpoint(*definition, request.endpoint_id);
  if (!endpoint) return TestEndpointResponse::failure("Endpoint with ID '" + request.endpoint_id + "' not found in adaptor.");
  // A page that cannot be asked for is a refused request, not a failed
  // test: it passes out to the router before the connection is touched.
  check_test_paging(request, *endpoint);

  std::shared_ptr<APIConnection> trial;
  try {
    trial = connection.private_copy(definition);
    std::vector<projects::VariablePtr> variables = build_variables(request, *definition, *trial, *endpoint);
    return execute_and_capture(*endpoint, *trial, std::move(variables), request, stop_check);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // A token the trial fetched is among its credentials, not the
    // registered connection's.
    const APIConnection& holder = trial ? *trial : connection;
    logger.error(holder.mask_credentials(std::string("Error executing test endpoint: ") + e.what()));
    logger.debug(stack_trace());
    return TestEndpointResponse::failure(shown(holder, e.what()));
  }
}

}  // namespace vx::adaptors::api::test_endpoint
