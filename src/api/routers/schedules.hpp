#pragma once
// The /schedules router: the recurring runs of procedures.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router schedules_router();

}  // namespace vx::api
