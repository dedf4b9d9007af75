#include "api/app.hpp"

#include "api/docs_pages.hpp"
#include "api/openapi.hpp"
#include "api/http/route_doc.hpp"
#include "api/services/executions.hpp"
#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/util/ssl_certs.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;

namespace {

// The event-loop diagnostic's answer; the handler writes it through this
// model.
struct EventLoopCheck {
  std::string loop_type;
  std::string policy_type;
  bool is_winloop = false;
  bool is_uvloop = false;

  static const model::SchemaBase& model_schema() {
    static const auto& schema = model::Schema<EventLoopCheck>::define("EventLoopCheck")
                                    .field("loop_type", &EventLoopCheck::loop_type).required()
                                    .field("policy_type", &EventLoopCheck::policy_type).required()
                                    .field("is_winloop", &EventLoopCheck::is_winloop).required()
                                    .field("is_uvloop", &EventLoopCheck::is_uvloop).required();
    return schema;
  }
};

Value check_loop_schema(model::JsonSchemaBuilder& b) { return b.ref(EventLoopCheck::model_schema()); }

}  // namespace

std::shared_ptr<http::App> build_app() { return build_app(vx::process_environment().app_dir / "frontend" / "build"); }

std::shared_ptr<http::App> build_app(const fs::path& build_dir) {
  http::Router api = api_router();
  vx::logger.debug("Completed imports");
  auto app = std::make_shared<http::App>();
  add_api_description(app);
  add_docs_pages(*app, docs_assets_dir());
  vx::logger.debug("FastAPI app created");
  // Cross-origin permission for our own origin only is granted by the
  // server, which knows the port.
  vx::logger.debug("CORS middleware added");
  app->include(api);
  vx::logger.debug("Routers included");

  const fs::path static_dir = build_dir / "static";
  const fs::path app_dir = build_dir / "_app";
  for (const auto& dir : {static_dir, app_dir}) {
    if (!fs::is_directory(dir)) throw vx::RuntimeError("Directory '" + dir.string() + "' does not exist");
  }
  app->mount("/static", static_dir);
  app->mount("/_app", app_dir);
  vx::logger.debug("Static files mounted");

  app->route("GET", "/check-loop", [](http::Request&) {
    // Requests run on a pool of threads, not on an event loop; the answer
    // keeps its four members so diagnostics that read it still work.
    return http::Response::json(model::to_value(EventLoopCheck{"ThreadPool", "ThreadPerRequestPolicy", false, false}));
  }, {.summary = "Check Event Loop", .answer = check_loop_schema});

  const fs::path index = build_dir / "index.html";
  app->fallback([index](http::Request&) {
    if (!fs::is_regular_file(index)) {
      throw vx::RuntimeError("File at path " + index.string() + " does not exist.");
    }
    return http::Response::file(index, "text/html; charset=utf-8").set_header("Cache-Control", "no-cache");
  });
  return app;
}

void lifespan_startup() {
  ssl_certs::initialize_custom_certificates();
  execution_engine::init_prefect_work_pool();
  // Runs that an earlier start of the application left unfinished (it was
  // killed or crashed during them) end before anyone asks for them.
  ExecutionService::end_abandoned_runs();
  vx::logger.info("Application startup complete");
}

void lifespan_shutdown() {
  execution_engine::shutdown();
  vx::logger.info("Application shutdown");
}

}  // namespace vx::api
