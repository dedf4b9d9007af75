#include "backend/adaptors/api/test_endpoint/pagination_report.hpp"

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints.hpp"

namespace vx::adaptors::api::test_endpoint {

std::optional<vx::api::schemas::PaginationInfo> build_pagination_info(
    const Endpoint&, APIConnection&, const std::shared_ptr<const HTTPResponse>&,
    const std::vector<projects::VariablePtr>&, const vx::api::schemas::TestEndpointRequest&) {
  return std::nullopt;
}

}  // namespace vx::adaptors::api::test_endpoint
