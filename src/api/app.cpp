#include "api/app.hpp"

#include "api/docs_pages.hpp"
#include "api/openapi.hpp"
#include "api/http/route_doc.hpp"
#include "api/services/executions.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/util/ssl_certs.hpp"
#include "backend/util/stale_temp_files.hpp"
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

// The folders this program writes files to: the data directory, and the
// folders of recent projects that live elsewhere.
std::vector<fs::path> written_folders() {
  std::vector<fs::path> out = {settings().ROOT};
  try {
    const Value recent = json::parse_file(settings().RECENT_PROJECTS);
    if (!recent.is_map()) return out;
    for (const auto& [id, entry] : recent.as_map()) {
      const Value* path = entry.is_map() ? entry.as_map().find("path") : nullptr;
      if (!path || !path->is_string() || path->as_string().empty()) continue;
      std::error_code ec;
      // Only a folder that still holds its project: a listed path may since
      // have become anything.
      if (fs::is_regular_file(fs::path(path->as_string()) / "project.json", ec)) out.emplace_back(path->as_string());
    }
  } catch (const std::exception&) {
    // No readable list: the data directory alone.
  }
  return out;
}

// A process killed while it wrote a file leaves the file's temporary copy
// behind; only the server's start sweeps them, so a worker starting beside
// a running server never removes what that server is writing.
void remove_leftover_temp_files() {
  const auto removed = remove_stale_temp_files(written_folders());
  for (const auto& file : removed) vx::logger.debug("Removed the leftover temporary file " + file.string());
  if (!removed.empty()) {
    vx::logger.info("Removed " + std::to_string(removed.size()) +
                    " temporary files left by writes that did not finish");
  }
}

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
  remove_leftover_temp_files();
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
