#pragma once
// The /executions router: list runs, load one run's record and project
// snapshot, ask a run to stop, and read what a run left behind for a step.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router executions_router();

}  // namespace vx::api
