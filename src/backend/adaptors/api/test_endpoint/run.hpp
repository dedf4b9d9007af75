#pragma once
// The endpoint test: one endpoint of an adaptor still being edited, tried
// over a registered REST connection. The test runs on a private copy of
// the connection whose adaptor is the edited definition, so the registered
// connection, its adaptor and its tokens are never touched and other users
// of it never see the edited definition. Every outcome of a test is an
// answer: failures have `success` false and one message.
#include <functional>
#include <memory>
#include <string_view>

#include "backend/adaptors/api/test_endpoint/messages.hpp"

namespace vx::adaptors::api {
class APIAdaptor;
class APIConnection;
struct Endpoint;
}  // namespace vx::adaptors::api

namespace vx::adaptors::api::test_endpoint {

// Runs on the calling thread, watching `stop_check` while the exchange
// runs. Only a cancellation passes through (what `stop_check` throws among
// them), and PagingRefused (paging.hpp) for a page the request cannot ask
// for, raised before anything is sent.
[[nodiscard]] test_endpoint::TestEndpointResponse execute_test_endpoint(
    const test_endpoint::TestEndpointRequest& request, const APIConnection& connection,
    const std::function<void()>& stop_check = {});

// The first endpoint whose id is exactly `endpoint_id`; null when none.
[[nodiscard]] std::shared_ptr<Endpoint> find_endpoint(const APIAdaptor& adaptor, std::string_view endpoint_id);

}  // namespace vx::adaptors::api::test_endpoint
