// A REST table whose insert is a procedure of the adaptor's own project,
// over the HTTP API of a running program: the procedure's Call API Endpoint
// step names the project's one connection slot, and the requests must reach
// the service through the connection the Migrate Records run writes to,
// whichever connection the adaptor names as its sample (or none at all).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Items " + kSuffix;
const std::string kAdaptorId = "items-" + kSuffix;

// The "items" table is written by the procedure "Create Item" (named by its
// name), whose one step posts to "items" under the root of the project's
// connection slot.
OJson items_adaptor(const OJson& sample_connection_id) {
  const OJson post = {{"type_name", "Call API Endpoint"},
                      {"id", "post"},
                      {"identifier", "Post"},
                      {"connection_id", "placeholder_id"},
                      {"endpoint_id", "post"}};
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}};
  const OJson insert = {{"action_type", "procedure"}, {"procedure_id", "Create Item"}};
  return api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"sample_connection_id", sample_connection_id},
       {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "items"), endpoint("Basic", "post", "POST", "items")})},
       {"tables", {{"items", api_table(kAdaptorId, "items", fields, {{"insert", insert}})}}},
       {"project", {{"id", "items-project"},
                    {"path", ""},
                    {"procedures", OJson::array({{{"id", "create-item"},
                                                  {"name", "Create Item"},
                                                  {"steps", OJson::array({post})}}})}}}});
}

class RestProcedureActions : public JsonApiServer {
 protected:
  std::string save_connection(const OJson& connection) const {
    const HttpAnswer saved = post_json("/api/connections/save", connection);
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json()["id"].get<std::string>() : "";
  }

  std::string rest_connection(const std::string& name, const std::string& api_root) const {
    return save_connection(rest_connection_body(kAdaptorId, name, {{"api_root", api_root}}));
  }

  // Both hosts' roots answer the connection test and every write; only the
  // journal tells them apart.
  void serve_both_roots() {
    for (const char* root : {"/items", "/api/items"}) {
      service.route(FixtureHost::primary, "GET", root, [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
      service.route(FixtureHost::primary, "POST", root,
                    [](const FixtureRequest&) { return FixtureAnswer::json(R"({"id": 1})", 201); });
    }
  }

  // The writes that reached `path`.
  std::size_t posts_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service.journal()) n += r.method == "POST" && r.target == path ? 1 : 0;
    return n;
  }

  // The CSV folder's three people copied into "items" of the connection
  // `target_id`: the finished run's folder.
  fs::path copy_people(const std::string& name, const std::string& target_id) const {
    OJson project = new_project(name);
    project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                                  {"Items", {{"id", "dst"}, {"connection_id", target_id}}}};
    const OJson migrate = migrate_records("people", "items", {{"name", simple_mapping("name")}});
    project["procedures"] = main_procedure(OJson::array({migrate}));
    const fs::path run = save_and_start(project);
    if (run.empty()) return {};
    (void)final_status(run);
    return run;
  }

  FixtureService service;
  std::string csv_id;
};

TEST_F(RestProcedureActions, TheProcedureWritesThroughTheConnectionOfTheRunNotTheSampleOne) {
  serve_both_roots();
  write_adaptor_file(server.data_root(), items_adaptor(nullptr));
  start();
  if (HasFatalFailure()) return;
  const HttpAnswer listed = get("/api/adaptors/");
  ASSERT_NE(listed.text.find(kAdaptorId), std::string::npos) << listed.text << "\n" << slurp(server.log_file());

  // Two connections of the one adaptor, at different roots of the service.
  const std::string at_root = rest_connection("Items at root", service.url(FixtureHost::primary, "/"));
  const std::string under_api = rest_connection("Items under api", service.url(FixtureHost::primary, "/api/"));
  ASSERT_FALSE(at_root.empty());
  ASSERT_FALSE(under_api.empty());
  const fs::path folder = server.home() / "csv";
  fs::create_directories(folder);
  spit(folder / "people.csv", "name\nAda\nBruno\nChloé\n");
  csv_id = save_connection(csv_connection_body(folder));
  ASSERT_FALSE(csv_id.empty());

  auto check_run = [&](const fs::path& run) {
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
    const std::string log = slurp(run / "execution.log");
    EXPECT_EQ(log.find("Could not find connection"), std::string::npos) << log;
  };

  struct Case {
    const char* what;
    OJson sample;  // the adaptor's sample connection for this run
    std::string target;
    std::size_t at_root_posts;
    std::size_t under_api_posts;
  };
  // Each run's three records, one procedure run each, add to the counts.
  const std::vector<Case> cases = {
      {"no sample connection, into the root one", nullptr, at_root, 3, 0},
      {"the other as sample, into the root one", under_api, at_root, 6, 0},
      {"the root one as sample, into the other", at_root, under_api, 6, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer adaptor_saved = post_json("/api/adaptors/save", items_adaptor(c.sample));
    ASSERT_EQ(adaptor_saved.status, 200) << adaptor_saved.text;
    check_run(copy_people(std::string("Copy ") + std::to_string(&c - cases.data()), c.target));
    EXPECT_EQ(posts_to("/items"), c.at_root_posts);
    EXPECT_EQ(posts_to("/api/items"), c.under_api_posts);
  }
}

}  // namespace
}  // namespace vx::test
