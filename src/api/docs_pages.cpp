/*
 * Answers three fixed HTML pages and mounts the folder their scripts and styles come from. A
 * request for a page first looks for the files it needs on disk, and the first one missing turns
 * the answer into a 503 page. Both outcomes pass through html_page, so they carry the same
 * Content-Security-Policy.
 */
#include "api/docs_pages.hpp"

#include <array>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
namespace {

// What the pages may load: their own scripts, styles, images and the API,
// all from this server. The two page libraries set styles at run time, and
// the reference page runs its search in a worker made from a blob.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; base-uri 'none'; form-action 'self'";

// The HTML below spells this prefix out in its links, so a change here must be made there too.
constexpr std::string_view kAssetsPrefix = "/docs/assets";

// The views point into string literals, which live as long as the process, so a Page can be copied
// freely. Unused slots of needs are empty.
struct Page {
  std::string_view path;
  std::string_view html;
  // Files below the assets folder that the page cannot work without.
  std::array<std::string_view, 3> needs;
};

// Plain script tags run in document order: the container and the bundle are in place when
// swagger-init.js runs.
constexpr std::string_view kSwaggerPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vexilon API - Swagger UI</title>
<link rel="stylesheet" href="/docs/assets/swagger-ui/swagger-ui.css">
<link rel="icon" type="image/png" href="/docs/assets/swagger-ui/favicon-32x32.png">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/assets/swagger-ui/swagger-ui-bundle.js"></script>
<script src="/docs/assets/swagger-init.js"></script>
</body>
</html>
)";

// The script stays in a file of its own because script-src 'self' blocks inline scripts.
constexpr std::string_view kRedirectPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vexilon API - Swagger UI: OAuth2 Redirect</title>
</head>
<body>
<script src="/docs/assets/swagger-ui/oauth2-redirect.js"></script>
</body>
</html>
)";

constexpr std::string_view kRedocPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vexilon API - ReDoc</title>
<link rel="icon" type="image/png" href="/docs/assets/swagger-ui/favicon-32x32.png">
<style>body { margin: 0; padding: 0; }</style>
</head>
<body>
<div id="redoc"></div>
<script src="/docs/assets/redoc/redoc.standalone.js"></script>
<script src="/docs/assets/redoc-init.js"></script>
</body>
</html>
)";

// The needs are relative to the assets folder, not URLs. The icon is not listed, so its absence
// does not withhold a page.
constexpr std::array<Page, 3> kPages = {{
    {"/docs", kSwaggerPage, {"swagger-ui/swagger-ui-bundle.js", "swagger-ui/swagger-ui.css", "swagger-init.js"}},
    {"/docs/oauth2-redirect", kRedirectPage, {"swagger-ui/oauth2-redirect.js", "", ""}},
    {"/redoc", kRedocPage, {"redoc/redoc.standalone.js", "redoc-init.js", ""}},
}};

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b becomes
// a&lt;b. Both quote characters are covered, which also suits quoted attribute values.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

http::Response html_page(std::string body, int status) {
  http::Response res = http::Response::text(std::move(body), "text/html; charset=utf-8", status);
  res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
  return res;
}

// The program runs without the pages' packages (a build before they were
// installed); the page then says so instead of showing an empty screen.
http::Response missing_files_page(const fs::path& missing) {
  return html_page(R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Vexilon API</title></head>
<body>
<h1>Vexilon API</h1>
<p>This documentation page cannot be shown: the file <code>)" +
                       escape_html(missing.string()) + R"(</code> that it needs is missing beside the program.</p>
<p>Install the documentation pages' packages with <code>scripts/install-deps.sh</code> and build again.
The API description itself is at <a href="/openapi.json"><code>/openapi.json</code></a>.</p>
</body>
</html>
)",
                   503);
}

}  // namespace

fs::path docs_assets_dir() { return vx::process_environment().app_dir / "docs-assets"; }

void add_docs_pages(http::App& app, const fs::path& assets_dir) {
  for (const Page& page : kPages) {
    // Captured by value, since the handler runs after this function has returned. The files are
    // looked for on each request, so ones added later are found without a restart.
    app.route("GET", std::string(page.path), [page, assets_dir](http::Request&) {
      for (const std::string_view need : page.needs) {
        // An empty need would name the folder itself, which is not a regular file, and the page
        // would answer 503.
        if (need.empty()) continue;
        const fs::path file = assets_dir / need;
        // With an error code, a path that cannot be examined counts as missing instead of
        // throwing.
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return missing_files_page(file);
      }
      return html_page(std::string(page.html), 200);
    }, {.summary = "A documentation page", .in_schema = false});
  }
  app.mount(std::string(kAssetsPrefix), assets_dir);
}

}  // namespace vx::api
