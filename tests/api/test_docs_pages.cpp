// The API documentation pages (/docs, /docs/oauth2-redirect, /redoc): what
// they load, what they answer when their files are missing, and, in a real
// headless Chromium, that a person can read the operations and send a
// request from the page without anything leaving the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/docs_pages.hpp"
#include "api/http/server.hpp"
#include "in_a_browser.hpp"
#include "native_process.hpp"
#include "support/child_process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using api::http::App;
using api::http::Request;
using api::http::Response;

// What the build put beside the executables: the folder the program serves.
fs::path built_assets() { return vx::testing::bin_dir() / "docs-assets"; }

Response get(const App& app, const std::string& path) {
  Request req("GET", path, {}, {});
  return app.dispatch(req);
}

std::string header(const Response& res, const std::string& name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string body_of(const Response& res) { return res.file_path ? read_file(*res.file_path) : res.body; }

// The directives of a Content-Security-Policy value, by name.
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::stringstream in(policy);
  for (std::string part; std::getline(in, part, ';');) {
    const auto start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part = part.substr(start);
    const auto space = part.find(' ');
    out[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
  }
  return out;
}

// Every address a page's markup loads (src= and href=).
std::vector<std::string> loaded_addresses(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex attribute(R"re(\b(?:src|href)="([^"]*)")re");
  for (std::sregex_iterator it(html.begin(), html.end(), attribute), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

const std::vector<std::string> kPages = {"/docs", "/docs/oauth2-redirect", "/redoc"};

TEST(DocsPages, LoadOnlyFilesTheProgramServesFromBesideItself) {
  ASSERT_TRUE(fs::is_regular_file(built_assets() / "swagger-ui" / "swagger-ui-bundle.js") &&
              fs::is_regular_file(built_assets() / "redoc" / "redoc.standalone.js"))
      << "the build copies the documentation pages' files to " << built_assets()
      << " once scripts/install-deps.sh has installed docs-assets/node_modules";
  App app;
  api::add_docs_pages(app, built_assets());
  for (const auto& page : kPages) {
    SCOPED_TRACE(page);
    const Response res = get(app, page);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "text/html; charset=utf-8");
    const auto policy = directives(header(res, "Content-Security-Policy"));
    // Scripts, connections and everything not named come from this server
    // alone, and no script is written into the page.
    EXPECT_EQ(policy.count("default-src") ? policy.at("default-src") : "<none>", "'none'");
    EXPECT_EQ(policy.count("script-src") ? policy.at("script-src") : "<none>", "'self'");
    EXPECT_EQ(policy.count("connect-src") ? policy.at("connect-src") : "<none>", "'self'");
    EXPECT_EQ(res.body.find("<script>"), std::string::npos) << "an inline script would be refused";
    const auto addresses = loaded_addresses(res.body);
    EXPECT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
      SCOPED_TRACE(address);
      ASSERT_TRUE(address.starts_with("/docs/assets/")) << "every file comes from our own assets";
      const Response file = get(app, address);
      EXPECT_EQ(file.status, 200);
      EXPECT_FALSE(body_of(file).empty());
    }
  }
  // The bundles are served with the types a browser runs and applies.
  EXPECT_EQ(get(app, "/docs/assets/swagger-ui/swagger-ui-bundle.js").content_type, "application/javascript");
  EXPECT_EQ(get(app, "/docs/assets/swagger-ui/swagger-ui.css").content_type, "text/css; charset=utf-8");
  EXPECT_EQ(get(app, "/docs/assets/redoc/redoc.standalone.js").content_type, "application/javascript");
}

TEST(DocsPages, CopyNoBundleThatNamesAHostItWouldLoadFrom) {
  // The reference page's bundle shows its maker's logo from another host;
  // the build takes the address out.
  const std::string bundle = read_file(built_assets() / "redoc" / "redoc.standalone.js");
  ASSERT_FALSE(bundle.empty());
  EXPECT_EQ(bundle.find("cdn.redoc.ly"), std::string::npos);
  // Only what the pages load is copied: no source maps, no other bundles.
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(built_assets())) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), built_assets()).string());
  }
  for (const auto& file : files) {
    EXPECT_FALSE(file.ends_with(".map")) << file;
    EXPECT_FALSE(file.find("es-bundle") != std::string::npos) << file;
  }
}

TEST(DocsPages, SayWhichFileIsMissingInsteadOfAnEmptyPage) {
  struct Case {
    std::string page;
    std::string removed;
  };
  const std::vector<Case> cases = {
      {"/docs", "swagger-ui/swagger-ui-bundle.js"},
      {"/docs", "swagger-ui/swagger-ui.css"},
      {"/docs", "swagger-init.js"},
      {"/docs/oauth2-redirect", "swagger-ui/oauth2-redirect.js"},
      {"/redoc", "redoc/redoc.standalone.js"},
      {"/redoc", "redoc-init.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " without " + c.removed);
    TempDir dir;
    const fs::path assets = dir.path() / "docs-assets";
    fs::copy(built_assets(), assets, fs::copy_options::recursive);
    fs::remove(assets / c.removed);
    App app;
    api::add_docs_pages(app, assets);
    const Response res = get(app, c.page);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.content_type, "text/html; charset=utf-8");
    EXPECT_NE(res.body.find((assets / c.removed).string()), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("scripts/install-deps.sh"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("/openapi.json"), std::string::npos) << res.body;
    EXPECT_FALSE(header(res, "Content-Security-Policy").empty());
    // The pages that have their files still work.
    for (const auto& other : kPages) {
      if (other != c.page) { EXPECT_EQ(get(app, other).status, 200) << other; }
    }
  }
  // With no folder at all, as when the program was built before the
  // packages were installed.
  App app;
  api::add_docs_pages(app, "/nonexistent/docs-assets");
  for (const auto& page : kPages) EXPECT_EQ(get(app, page).status, 503) << page;
  EXPECT_EQ(get(app, "/docs/assets/swagger-ui/swagger-ui-bundle.js").status, 404);
}

std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

class DocsPagesInABrowser : public InABrowser {};

TEST_F(DocsPagesInABrowser, ListTheOperationsAndSendARequestFromThePage) {
  vx::testing::NativeProcess server;
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.console();
  auto cli = server.client();
  const std::string marker = "Docs page check " + std::to_string(server.port());
  TempDir folder;
  const Json connection = {{"type", "CSVConnection"},
                           {"adaptor_id", "csv"},
                           {"name", marker},
                           {"connection_details", {{"path", folder.path().string()}}}};
  const auto saved = cli.Post("/api/connections/save", server.own_host(), connection.dump(), "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // What the page must show, asked of the server directly.
  const auto listed = cli.Get("/api/connections", server.own_host());
  ASSERT_TRUE(listed && listed->status == 200);
  ASSERT_NE(listed->body.find(marker), std::string::npos);
  const auto described = cli.Get("/openapi.json", server.own_host());
  ASSERT_TRUE(described && described->status == 200);
  const Json doc = Json::parse(described->body);

  const fs::path shots = vx::testing::bin_dir().parent_path() / "test-output" / "docs-pages";
  fs::create_directories(shots);
  for (const char* shot : {"docs.png", "redoc.png"}) fs::remove(shots / shot);
  const std::string base = "http://localhost:" + std::to_string(server.port());
  ChildProcess browser(*node_,
                       {script("docs_pages.js").string(), base,
                        chromium_->string(), shots.string()},
                       {{"NODE_PATH", driver_.parent_path().string()}});
  const bool finished = browser.wait_for_output("\n", std::chrono::seconds(240));
  const ChildResult run = finished ? browser.wait() : ChildResult{};
  ASSERT_TRUE(finished) << "the browser did not finish";
  ASSERT_EQ(run.status, 0) << run.err;
  const Json seen = Json::parse(run.out);
  ASSERT_FALSE(seen.contains("error")) << seen["error"].get<std::string>() << "\n" << run.err;

  // Every operation of the description is listed on /docs, and only those.
  std::set<std::string> described_operations, listed_operations;
  std::set<std::string> tags;
  for (const auto& [path, operations] : doc["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      std::string upper = method;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      described_operations.insert(upper + " " + path);
      if (operation.contains("tags")) {
        for (const auto& tag : operation["tags"]) tags.insert(tag.get<std::string>());
      }
    }
  }
  for (const auto& operation : seen["docs_operations"]) listed_operations.insert(operation.get<std::string>());
  EXPECT_EQ(listed_operations, described_operations);

  // "Try it out" and "Execute" on GET /api/connections show the server's answer.
  EXPECT_EQ(seen["docs_response_status"], "200");
  EXPECT_EQ(Json::parse(seen["docs_response_body"].get<std::string>()), Json::parse(listed->body));

  // /redoc lists the same groups and shows the operation.
  std::set<std::string> menu;
  for (const auto& label : seen["redoc_menu"]) menu.insert(label.get<std::string>());
  for (const auto& tag : tags) EXPECT_TRUE(menu.count(tag)) << "no menu entry for the tag " << tag;
  const std::string redoc_text = seen["redoc_text"].get<std::string>();
  EXPECT_NE(redoc_text.find("/api/connections"), std::string::npos);
  const Json& list_operation = doc["paths"]["/api/connections"]["get"];
  if (list_operation.contains("summary")) {
    EXPECT_TRUE(menu.count("get" + list_operation["summary"].get<std::string>())) << seen["redoc_menu"].dump();
  }

  // Nothing was asked of another host, and the pages' own policy refused nothing.
  ASSERT_FALSE(seen["requests"].empty());
  for (const auto& request : seen["requests"]) {
    std::string url = request.get<std::string>();
    if (url.starts_with("blob:")) url = url.substr(5);
    if (url.starts_with("data:")) continue;
    EXPECT_EQ(origin_of(url), base) << url;
  }
  for (const auto& message : seen["console_errors"]) {
    EXPECT_EQ(message.get<std::string>().find("Content Security Policy"), std::string::npos) << message;
  }
  EXPECT_TRUE(seen["page_errors"].empty()) << seen["page_errors"].dump();

  // The screenshots are there for a person to look at; no pixel is judged.
  for (const char* shot : {"docs.png", "redoc.png"}) {
    EXPECT_EQ(read_file(shots / shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << shots / shot;
  }
  std::cout << "screenshots: " << shots.string() << "\n";
}

}  // namespace
}  // namespace vx::test
