#pragma once
// The generated API description (/openapi.json); the pages that show it are
// in docs_pages.hpp. Nothing in the system reads them; they are for people
// exploring the API.
#include <memory>
#include <vector>

#include "api/http/server.hpp"

namespace vx::api {

// An OpenAPI 3.1 document of the routes: paths, methods, tags, summaries,
// parameters, bodies, and every status each route answers with its body.
// It is the same at every start: nothing made for a new object (an id, a
// time) is written as a default.
[[nodiscard]] Value openapi_document(const std::vector<http::Route>& routes);

// Registers /openapi.json on `app`; the document describes whatever
// routes `app` holds when it is first asked for.
void add_api_description(const std::shared_ptr<http::App>& app);

}  // namespace vx::api
