#pragma once
// /certificates: list, upload and delete custom CA certificates.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router certificates_router();

}  // namespace vx::api
