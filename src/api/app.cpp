#include "api/app.hpp"

#include "api/docs_pages.hpp"
#include "api/openapi.hpp"
#include "api/http/route_doc.hpp"
#include "api/services/execution_paths.hpp"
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

// A project folder's own files: project.json, its versions and its runs'
// records. Whatever else the folder holds (the user's files) is left alone.
void add_project_folders(const fs::path& project, std::vector<fs::path>& out) {
  out.push_back(project);
  out.push_back(project / "versions");
  for (fs::path& run : project_run_folders(project)) out.push_back(std::move(run));
}

// Project folders under `root` (Projects, Templates), which may be grouped
// in folders of their own; a project's own subfolders hold no projects.
void add_projects_below(const fs::path& root, std::vector<fs::path>& out, int depth = 0) {
  if (depth > 8) return;
  for (const fs::path& folder : subfolders(root)) {
    std::error_code ec;
    if (fs::is_regular_file(folder / "project.json", ec)) {
      add_project_folders(folder, out);
    } else {
      add_projects_below(folder, out, depth + 1);
    }
  }
}

// The folders this program's atomic writes go to: settings, each stored
// connection, adaptor and proxy, and each project's own files, in the data
// directory and in recent projects that live elsewhere. The rest of the data
// directory (uploaded volume files, CSV data) holds the user's files, whose
// names are theirs to choose.
std::vector<fs::path> written_folders() {
  const auto& s = settings();
  std::vector<fs::path> out = {s.CONFIG_DIR};
  for (const fs::path& c : subfolders(s.CONNECTIONS)) out.push_back(c);
  for (const fs::path& a : subfolders(s.ADAPTORS)) {
    out.push_back(a);
    out.push_back(a / "scripts");
  }
  for (const fs::path& x : subfolders(s.PROXIES)) out.push_back(x);
  add_projects_below(s.PROJECTS, out);
  add_projects_below(s.TEMPLATES, out);
  try {
    const Value recent = json::parse_file(s.RECENT_PROJECTS);
    if (!recent.is_map()) return out;
    for (const auto& [id, entry] : recent.as_map()) {
      const Value* path = entry.is_map() ? entry.as_map().find("path") : nullptr;
      if (!path || !path->is_string() || path->as_string().empty()) continue;
      std::error_code ec;
      // Only a folder that still holds its project: a listed path may since
      // have become anything.
      if (fs::is_regular_file(fs::path(path->as_string()) / "project.json", ec)) {
        add_project_folders(path->as_string(), out);
      }
    }
  } catch (const std::exception&) {
    // No readable list: the data directory's folders alone.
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
