#pragma once
// The /proxies router: outbound proxies listed, read, created, changed,
// deleted, tested, exported and imported. No answer holds a password.
#include "api/http/http.hpp"

namespace vx::api {

[[nodiscard]] http::Router proxies_router();

}  // namespace vx::api
