#pragma once
// The /run-script router: a Run Script body checked for syntax, and run
// once with test inputs through the same child-process runner the step uses.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router run_script_router();

}  // namespace vx::api
