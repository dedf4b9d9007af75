#pragma once
// Where the page an Extract test fetched stands in the whole result: next
// and previous page, page number, totals, the next page's address (which
// the dialog sends back as `cursor`) and the page size the test used.
#include <memory>
#include <optional>
#include <vector>

#include "backend/adaptors/api/test_endpoint/messages.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

class APIConnection;
struct Endpoint;
struct HTTPResponse;

namespace test_endpoint {

// None for an endpoint outside the Extract family or without a pagination
// scheme, and when the report cannot be built (a warning says why). Never
// fails.
[[nodiscard]] std::optional<test_endpoint::PaginationInfo> build_pagination_info(
    const Endpoint& endpoint, APIConnection& connection, const std::shared_ptr<const HTTPResponse>& http_response,
    const std::vector<projects::VariablePtr>& variables, const test_endpoint::TestEndpointRequest& request);

}  // namespace test_endpoint
}  // namespace vx::adaptors::api
