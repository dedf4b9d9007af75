#pragma once
// The /volume router: the data folder's standard folders, its export as one
// ZIP, and files and archives brought into it without leaving it.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router volume_router();

}  // namespace vx::api
