#pragma once
// The /connections router: list, try out, save, test, change and delete
// connections, load and clear their caches, export and import them, and
// manage a CSV connection's files. Every failure of a route is answered by
// its own row: logged once, secrets masked, never a 500.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router connections_router();

}  // namespace vx::api
