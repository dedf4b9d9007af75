#pragma once
// The /preferences router: the stored preferences read and saved.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router preferences_router();

}  // namespace vx::api
