#pragma once
// An endpoint as its adaptor holds it: an endpoint of one of the twenty
// kinds (kinds.hpp), under the base that steps call (`Endpoint`). The
// adaptor's code names them by this name.
#include <memory>

#include "backend/adaptors/api/endpoints/kinds.hpp"

namespace vx::adaptors::api {

using AdaptorEndpoint = Endpoint;
using AdaptorEndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace vx::adaptors::api
