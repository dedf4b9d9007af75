#pragma once
// The /formula router: checks a formula against an optional connection's
// table and typed variables, without evaluating it over real data.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router formula_router();

}  // namespace vx::api
