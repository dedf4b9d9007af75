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
}

}  // namespace vx::api
