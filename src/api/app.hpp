#pragma once
// The HTTP application: the /api router, the frontend's static files, the
// loop check and the single-page fallback, plus the start-up and shutdown
// hook that runs around serving.
#include <filesystem>
#include <memory>

#include "api/http/http.hpp"
#include "api/http/server.hpp"

namespace vx::api {

// The /api router: every resource router in order, then /formula-functions.
[[nodiscard]] http::Router api_router();

// Builds the application; throws when frontend/build/static or _app is
// missing beside the executable.
[[nodiscard]] std::shared_ptr<http::App> build_app();
[[nodiscard]] std::shared_ptr<http::App> build_app(const std::filesystem::path& build_dir);

// Start-up hook: custom certificates, the work pool, "Application startup
// complete". Shutdown hook: only when the server gives up by itself.
void lifespan_startup();
void lifespan_shutdown();

}  // namespace vx::api
