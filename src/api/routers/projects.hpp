#pragma once
// The /projects router: list, load, create, save, copy, version, rename and
// delete projects and templates, browse their folders, carry them between
// installations as files, and propose field matches for a step.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router projects_router();

}  // namespace vx::api
