/*
 * Turns the server's route table into one OpenAPI document and serves it as JSON. Each route
 * becomes an operation with its parameters, body, success answer and error answers, filed under
 * its path and lower-case method. One schema builder is passed through every operation, so its
 * components are read only after the last route. The error schemas are then added and all
 * components sorted by name. The served text is built on the first request and kept, so routes
 * added after that do not show in it.
 */
#include "api/openapi.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value_map.hpp"

namespace vx::api {
namespace {

// Shared by ref_to and the schema builder, so that references written by either point into the one
// "schemas" map at the end of the document.
constexpr const char* kComponents = "#/components/schemas/";

// Writes the reference only. The named schema must reach the components by another way, as
// add_error_components does for the error bodies.
Value ref_to(const std::string& name) { return http::object({{"$ref", Value(kComponents + name)}}); }

// The bodies of the error answers, as the server writes them: a refused
// request's 422 and every other error's {"detail": message}.
void add_error_components(Value& components) {
  components.as_map().set(Value("HTTPError"),
                          http::object({{"type", "object"},
                                        {"title", "HTTPError"},
                                        {"properties", http::object({{"detail", http::object({{"type", "string"}})}})},
                                        {"required", http::array({Value("detail")})}}));
  // A step of "loc" may be text, such as a member's name, or a whole number.
  Value loc_item = http::object({{"anyOf", http::array({http::object({{"type", "string"}}),
                                                        http::object({{"type", "integer"}})})}});
  components.as_map().set(
      Value("ValidationError"),
      http::object({{"type", "object"},
                    {"title", "ValidationError"},
                    {"properties", http::object({{"loc", http::object({{"type", "array"}, {"items", loc_item}})},
                                                 {"msg", http::object({{"type", "string"}})},
                                                 {"type", http::object({{"type", "string"}})}})},
                    {"required", http::array({Value("loc"), Value("msg"), Value("type")})}}));
  components.as_map().set(
      Value("HTTPValidationError"),
      http::object({{"type", "object"},
                    {"title", "HTTPValidationError"},
                    {"properties", http::object({{"detail", http::object({{"type", "array"},
                                                                          {"items", ref_to("ValidationError")}})}})}}));
}

// The type's own schema comes first and the rest is laid over it. The Integer case replaces the
// whole map, so choices, keywords and default must stay after the switch or they would be lost. A
// String parameter with a "minLength" keyword of 1 gives {"type": "string", "minLength": 1}.
Value param_schema(const http::QueryParam& p) {
  Value schema = Value::map();
  switch (p.type) {
    case http::QueryParam::Type::String:
      schema.as_map().set(Value("type"), Value("string"));
      break;
    case http::QueryParam::Type::Integer:
      // Read as 64-bit whole numbers; a larger one is refused.
      schema = model::detail::json_integer(std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max());
      break;
    case http::QueryParam::Type::Boolean:
      schema.as_map().set(Value("type"), Value("boolean"));
      break;
    case http::QueryParam::Type::StringList:
      schema.as_map().set(Value("type"), Value("array"));
      schema.as_map().set(Value("items"), http::object({{"type", "string"}}));
      break;
  }
  if (!p.choices.empty()) {
    std::vector<Value> members(p.choices.begin(), p.choices.end());
    schema.as_map().set(Value("enum"), http::array(std::move(members)));
  }
  if (p.keywords.is_map()) {
    for (const auto& [keyword, value] : p.keywords.as_map()) schema.as_map().set(keyword, value);
  }
  // Only a none value counts as no default: a default of false is still written, as for a Boolean
  // flag that is off unless asked for.
  if (!p.default_value.is_none()) schema.as_map().set(Value("default"), p.default_value);
  return schema;
}

// What a segment of a path names, by the segment's name; the same name
// means the same thing on every route.
std::string path_parameter_description(std::string_view name) {
  if (name == "connection_id") return "The id of a saved connection.";
  if (name == "adaptor_id") return "The id of an installed adaptor.";
  if (name == "table_name") return "The name of a table of the connection.";
  if (name == "proxy_id") return "The id of a saved proxy.";
  if (name == "record_id") return "The key of a record of the table.";
  if (name == "filename") return "The file name of one of the adaptor's scripts.";
  if (name == "file_name") return "The name of a file.";
  return "";
}

// Path parameters come first, in the order they stand in the path, then the query parameters in
// the order the route documents them. Path parameters are always required strings; a query
// parameter carries its own type and required flag.
std::vector<Value> parameters_of(const http::Route& route) {
  std::vector<Value> out;
  const std::string& path = route.path;
  // Each search starts just after the last opening brace, so every braced segment is found once. A
  // brace that is never closed ends the scan, and the parameters found so far are kept.
  for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
    const size_t close = path.find('}', open);
    if (close == std::string::npos) break;
    // Takes the text between the braces: in "/a/{id}" open is 3 and close is 6, so 2 characters
    // from position 4 give "id".
    const std::string name = path.substr(open + 1, close - open - 1);
    Value param = http::object({{"name", name}, {"in", "path"}, {"required", true}});
    // A name without a known description yields an empty string, and the key is then left out
    // instead of written empty.
    if (const std::string description = path_parameter_description(name); !description.empty()) {
      param.as_map().set(Value("description"), Value(description));
    }
    param.as_map().set(Value("schema"), http::object({{"type", "string"}}));
    out.push_back(std::move(param));
  }
  for (const auto& p : route.doc.query) {
    Value param = http::object({{"name", p.name}, {"in", "query"}, {"required", p.required}});
    if (!p.description.empty()) param.as_map().set(Value("description"), Value(p.description));
    param.as_map().set(Value("schema"), param_schema(p));
    out.push_back(std::move(param));
  }
  return out;
}

Value form_body(const std::vector<http::FormPart>& parts) {
  Value properties = Value::map();
  std::vector<Value> required;
  for (const auto& part : parts) {
    Value one = part.file ? http::object({{"type", "string"}, {"contentMediaType", "application/octet-stream"}})
                          : http::object({{"type", "string"}});
    // Wrapped before the description is set, so the description speaks of the whole list and not
    // of one item.
    if (part.repeated) one = http::object({{"type", "array"}, {"items", one}});
    if (!part.description.empty()) one.as_map().set(Value("description"), Value(part.description));
    properties.as_map().set(Value(part.name), std::move(one));
    if (part.required) required.emplace_back(part.name);
  }
  Value schema = http::object({{"type", "object"}, {"properties", std::move(properties)}});
  // The key appears only when at least one part is required.
  if (!required.empty()) schema.as_map().set(Value("required"), http::array(std::move(required)));
  return http::object(
      {{"required", true}, {"content", http::object({{"multipart/form-data", http::object({{"schema", schema}})}})}});
}

// What an answer of `status` means, as its description says it.
std::string status_description(int status) {
  switch (status) {
    case 202: return "Not ready yet: ask again in a moment";
    case 400: return "Bad Request";
    case 403: return "Forbidden: a request sent by another site's page";
    case 404: return "Not found";
    case 409: return "Conflict: it exists already";
    case 413: return "Request body too large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type: the body must be sent as application/json";
    case 422: return "Validation Error";
    case 500: return "Internal Server Error: the operation failed";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // A status listed in a route's refusals without a case here is described only as "Error"; give
    // a new status its own case.
    default: return "Error";
  }
}

// Every status a route can answer besides its success, in order: the
// handler's own (RouteDoc::refusals) and those every route of its kind
// can answer. Routes under /api answer 404 for what does not exist; input
// that does not read answers 422; a body beyond its limit 413, a JSON body
// not sent as JSON 415; a request addressed to another host (its Host
// header not this server's) 400, a request sent by another site's page 403
// and a target beyond the server's length 414, whichever route it names.
std::vector<int> answered_statuses(const http::Route& route, bool takes_input) {
  // A copy, so the route's own documentation stays as it was.
  std::vector<int> out = route.doc.refusals;
  out.push_back(400);
  out.push_back(403);
  out.push_back(414);
  if (!route.tags.empty() && route.tags.front() == "api") out.push_back(404);
  if (takes_input) out.push_back(422);
  if (route.doc.body != nullptr || !route.doc.form.empty()) out.push_back(413);
  if (route.doc.body != nullptr) out.push_back(415);
  // Sorting must come first, because std::unique drops only neighbouring repeats. An "api" route
  // with refusals 400 and 409 and a query parameter but no body collects 400, 409, 400, 403, 414,
  // 404, 422, and ends as 400, 403, 404, 409, 414, 422.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// "get_api_connections__id_": the method and path, unique per route.
std::string operation_id(const http::Route& route) {
  // Trailing underscores are stripped at the end, so GET on "/api/connections/{id}" gives
  // "get_api_connections__id", and GET on "/" gives "get".
  std::string id = lower_ascii(route.method) + "_";
  // Drops the leading slash. The path must not be empty, since substr(1) throws on an empty view.
  for (const char c : std::string_view(route.path).substr(1)) {
    // The cast matters: std::isalnum is undefined for a negative char, which a byte above 127 can
    // be.
    id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  while (id.size() > 1 && id.back() == '_') id.pop_back();
  return id;
}

// "Get Api Connections {Id}" when a route gives no summary of its own.
std::string summary_of(const http::Route& route) {
  if (!route.doc.summary.empty()) return route.doc.summary;
  // The fallback is the bare method and path, such as "GET /api/volume".
  return route.method + " " + route.path;
}

Value operation_of(const http::Route& route, model::JsonSchemaBuilder& builder) {
  const http::RouteDoc& doc = route.doc;
  std::vector<Value> tags(route.tags.begin(), route.tags.end());
  Value operation = http::object({{"tags", http::array(std::move(tags))},
                                  {"summary", summary_of(route)},
                                  {"operationId", operation_id(route)}});
  if (!doc.description.empty()) operation.as_map().set(Value("description"), Value(doc.description));
  auto parameters = parameters_of(route);
  // Worked out before the parameters are moved into the operation below; after the move the vector
  // could no longer tell whether there were some.
  const bool takes_input = !parameters.empty() || doc.body != nullptr || !doc.form.empty();
  if (!parameters.empty()) operation.as_map().set(Value("parameters"), http::array(std::move(parameters)));
  // A JSON body takes precedence: the form is described only when the route has no JSON body.
  if (doc.body != nullptr) {
    operation.as_map().set(
        Value("requestBody"),
        http::object({{"required", !doc.body_optional},
                      {"content", http::object({{"application/json",
                                                 http::object({{"schema", doc.body(builder)}})}})}}));
  } else if (!doc.form.empty()) {
    operation.as_map().set(Value("requestBody"), form_body(doc.form));
  }

  Value success = http::object({{"description", "Successful Response"}});
  // A schema for the answer wins over a bare content type.
  if (doc.answer != nullptr) {
    success.as_map().set(Value("content"),
                         http::object({{"application/json", http::object({{"schema", doc.answer(builder)}})}}));
  } else if (!doc.answer_type.empty()) {
    // Only the content type is named, with no schema, as for a ZIP download.
    success.as_map().set(Value("content"), http::object({{doc.answer_type, http::object({})}}));
  } else {
    // An empty schema accepts any JSON value, so nothing is promised about the answer's shape.
    success.as_map().set(Value("content"), http::object({{"application/json", http::object({{"schema", Value::map()}})}}));
  }
  Value responses = http::object({{std::to_string(doc.status), std::move(success)}});
  for (const int status : answered_statuses(route, takes_input)) {
    // The success entry is already in the map under this status, and an error entry must not take
    // its place.
    if (status == doc.status) continue;
    const bool refused_input = status == 422;
    responses.as_map().set(
        Value(std::to_string(status)),
        http::object({{"description", status_description(status)},
                      {"content", http::object({{"application/json",
                                                 http::object({{"schema", ref_to(refused_input ? "HTTPValidationError"
                                                                                               : "HTTPError")}})}})}}));
  }
  operation.as_map().set(Value("responses"), std::move(responses));
  return operation;
}

}  // namespace

Value openapi_document(const std::vector<http::Route>& routes) {
  model::JsonSchemaBuilder builder(kComponents);
  Value paths = Value::map();
  for (const auto& route : routes) {
    if (!route.doc.in_schema) continue;
    // Methods on the same path share one entry, so GET, PUT and DELETE of one script sit side by
    // side under it.
    Value* entry = paths.as_map().find(route.path);
    if (!entry) {
      paths.as_map().set(Value(route.path), Value::map());
      // Looked up again to point at the map as stored. The pointer is used before the next path is
      // added to the map.
      entry = paths.as_map().find(route.path);
    }
    entry->as_map().set(Value(lower_ascii(route.method)), operation_of(route, builder));
  }
  // Components in name order, as readers of the description look them up.
  Value components = builder.components();
  // Added before the sort, so the error schemas take their place in name order too.
  add_error_components(components);
  std::vector<std::pair<std::string, Value>> sorted;
  for (const auto& [name, schema] : components.as_map()) sorted.emplace_back(name.as_string(), schema);
  // Compares bytes, so upper-case letters sort before lower-case ones.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value schemas = Value::map();
  for (auto& [name, schema] : sorted) schemas.as_map().set(Value(name), std::move(schema));
  return http::object({{"openapi", "3.1.0"},
                       {"info", http::object({{"title", "FastAPI"}, {"version", "0.1.0"}})},
                       {"paths", std::move(paths)},
                       {"components", http::object({{"schemas", std::move(schemas)}})}});
}

void add_api_description(const std::shared_ptr<http::App>& app) {
  // The app holds this handler, so a strong pointer inside it would form a cycle and the app would
  // never be freed.
  std::weak_ptr<http::App> weak = app;
  // Shared because a std::once_flag can be neither copied nor moved, while the handler that
  // captures it may be.
  auto cached = std::make_shared<std::pair<std::once_flag, std::string>>();
  app->route("GET", "/openapi.json", [weak, cached](http::Request&) {
    // Requests that arrive together wait for one build. If the build throws, the flag stays unset
    // and the next request tries again.
    std::call_once(cached->first, [&] {
      if (auto strong = weak.lock()) cached->second = vx::json::dump(openapi_document(strong->routes()));
    });
    // Needs no lock: call_once has returned, and the text is not written again after it.
    return http::Response::json_text(cached->second);
  }, {.summary = "The API description", .in_schema = false});
}

}  // namespace vx::api
