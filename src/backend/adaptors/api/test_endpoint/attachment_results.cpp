#include "backend/adaptors/api/test_endpoint/attachment_results.hpp"

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints.hpp"

namespace vx::adaptors::api::test_endpoint {

void build_extract_attachment_results(const Endpoint&, const ExtractEndpointResponse&, const std::vector<Value>&,
                                      const std::vector<Value>&, ValueMap&, const std::optional<std::string>&) {}

}  // namespace vx::adaptors::api::test_endpoint
