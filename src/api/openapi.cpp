#include "api/openapi.hpp"

#include <mutex>

#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"

namespace vx::api {
namespace {

std::vector<Value> path_parameters(const std::string& path) {
  std::vector<Value> out;
  for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
    const size_t close = path.find('}', open);
    if (close == std::string::npos) break;
    out.push_back(http::object({{"name", path.substr(open + 1, close - open - 1)},
                                {"in", "path"},
                                {"required", true},
                                {"schema", http::object({{"type", "string"}})}}));
  }
  return out;
}

// A page that lists the operations of /openapi.json, without any script or
// style from elsewhere.
constexpr const char* kDocsPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Vexilon API</title>
<style>body{font-family:system-ui,sans-serif;margin:2rem auto;max-width:60rem}
code{background:#eef2f6;padding:.1rem .3rem}li{margin:.2rem 0}</style></head>
<body><h1>Vexilon API</h1><p>The description is at <a href="/openapi.json"><code>/openapi.json</code></a>.</p>
<ul id="ops"></ul>
<script>
fetch('/openapi.json').then(r => r.json()).then(doc => {
  const list = document.getElementById('ops');
  for (const [path, ops] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(ops)) {
      const li = document.createElement('li');
      li.textContent = method.toUpperCase() + ' ' + path + (op.summary ? ' - ' + op.summary : '');
      list.appendChild(li);
    }
  }
});
</script></body></html>
)";

constexpr const char* kRedirectPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Vexilon API</title></head>
<body><p>Nothing to authorise: this API needs no sign-in.</p></body></html>
)";

}  // namespace

Value openapi_document(const std::vector<http::Route>& routes) {
  Value paths = Value::map();
  for (const auto& route : routes) {
    Value* entry = paths.as_map().find(route.path);
    if (!entry) {
      paths.as_map().set(Value(route.path), Value::map());
      entry = paths.as_map().find(route.path);
    }
    std::vector<Value> tags(route.tags.begin(), route.tags.end());
    Value responses = http::object({{"200", http::object({{"description", "Successful Response"}})}});
    if (!route.tags.empty() && route.tags.front() == "api") {
      responses.as_map().set(Value("404"), http::object({{"description", "Not found"}}));
    }
    Value operation = http::object({{"tags", http::array(std::move(tags))}});
    if (!route.summary.empty()) operation.as_map().set(Value("summary"), Value(route.summary));
    auto parameters = path_parameters(route.path);
    if (!parameters.empty()) operation.as_map().set(Value("parameters"), http::array(std::move(parameters)));
    operation.as_map().set(Value("responses"), std::move(responses));
    entry->as_map().set(Value(lower_ascii(route.method)), std::move(operation));
  }
  return http::object({{"openapi", "3.1.0"},
                       {"info", http::object({{"title", "FastAPI"}, {"version", "0.1.0"}})},
                       {"paths", std::move(paths)}});
}

void add_api_description(const std::shared_ptr<http::App>& app) {
  std::weak_ptr<http::App> weak = app;
  auto cached = std::make_shared<std::pair<std::once_flag, std::string>>();
  app->route("GET", "/openapi.json", [weak, cached](http::Request&) {
    std::call_once(cached->first, [&] {
      if (auto strong = weak.lock()) cached->second = vx::json::dump(openapi_document(strong->routes()));
    });
    return http::Response::json_text(cached->second);
  });
  auto page = [](const char* html) {
    return [html](http::Request&) { return http::Response::text(html, "text/html; charset=utf-8"); };
  };
  app->route("GET", "/docs", page(kDocsPage));
  app->route("GET", "/docs/oauth2-redirect", page(kRedirectPage));
  app->route("GET", "/redoc", page(kDocsPage));
}

}  // namespace vx::api
