#pragma once
// The documentation pages of the API: /docs (the interactive page, where an
// operation's schema is read and a request sent), /docs/oauth2-redirect (the
// page a sign-in returns to) and /redoc (the reference page), each reading
// /openapi.json. Their scripts and styles are served by the program itself,
// below /docs/assets/, from a folder beside the executable; the pages load
// nothing from another host.
#include <filesystem>

#include "api/http/server.hpp"

namespace vx::api {

// The folder beside the executable that the build fills with the pages'
// scripts and styles.
[[nodiscard]] std::filesystem::path docs_assets_dir();

// Registers the three pages and the /docs/assets/ mount on `app`. A page
// whose files are missing from `assets_dir` answers 503 with a page that
// names the missing file and says how to install it.
void add_docs_pages(http::App& app, const std::filesystem::path& assets_dir);

}  // namespace vx::api
