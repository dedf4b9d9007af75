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
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Items " + kSuffix;
const std::string kAdaptorId = "items-" + kSuffix;

OJson constant(const OJson& value) { return {{"value", value}, {"assignment", nullptr}}; }

OJson endpoint(const std::string& kind, const std::string& id, const std::string& method, const std::string& url) {
  return {{"name", kind},
          {"id", id},
          {"identifier", id},
          {"method", method},
          {"url", constant(url)},
          {"endpoint_info", {{"params", OJson::array()}, {"data", OJson::array()}, {"headers", OJson::array()},
                             {"custom_data", nullptr}}},
          {"inherit_headers", true}};
}

// The "items" table is written by the procedure "Create Item" (named by its
// name), whose one step posts to "items" under the root of the project's
// connection slot.
OJson items_adaptor(const OJson& sample_connection_id) {
  const OJson post = {{"type_name", "Call API Endpoint"},
                      {"id", "post"},
                      {"identifier", "Post"},
                      {"connection_id", "placeholder_id"},
                      {"endpoint_id", "post"}};
  const OJson fields = {{"id", {{"name", "id"}, {"type_name", "Integer"}}},
                        {"name", {{"name", "name"}, {"type_name", "String"}}}};
  return {{"type_name", "API Adaptor"},
          {"name", kAdaptorName},
          {"id", kAdaptorId},
          {"version", 1},
          {"sample_connection_id", sample_connection_id},
          {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "items"), endpoint("Basic", "post", "POST", "items")})},
          {"tables", {{"items", {{"type", "APITable"},
                                 {"name", "items"},
                                 {"primary_key_field_name", "id"},
                                 {"fields", fields},
                                 {"specific_action_set",
                                  {{"adaptor_id", kAdaptorId},
                                   {"insert", {{"action_type", "procedure"}, {"procedure_id", "Create Item"}}}}}}}}},
          {"project", {{"id", "items-project"},
                       {"path", ""},
                       {"procedures", OJson::array({{{"id", "create-item"},
                                                     {"name", "Create Item"},
                                                     {"steps", OJson::array({post})}}})}}}};
}

class RestProcedureActions : public ExecutionsServer {
 protected:
  HttpAnswer post_json(const std::string& target, const OJson& body) const {
    auto cli = server.client();
    cli.set_read_timeout(60, 0);
    auto res = cli.Post(target, server.own_host(), body.dump(), "application/json");
    if (!res) return {};
    return {res->status, res->body};
  }

  std::string save_connection(const OJson& connection) const {
    const HttpAnswer saved = post_json("/api/connections/save", connection);
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json()["id"].get<std::string>() : "";
  }

  std::string rest_connection(const std::string& name, const std::string& api_root) const {
    return save_connection({{"type", "APIConnection"},
                            {"adaptor_id", kAdaptorId},
                            {"name", name},
                            {"connection_details", {{"api_root", api_root}}}});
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
    const HttpAnswer created = post("/api/projects/new?name=" + url_encode(name) + "&location=" +
                                    url_encode(projects().string()));
    EXPECT_EQ(created.status, 200) << created.text;
    OJson project = created.json();
    project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                                  {"Items", {{"id", "dst"}, {"connection_id", target_id}}}};
    const OJson migrate = {{"type_name", "Migrate Records"},
                           {"id", "mr1"},
                           {"identifier", "Copy"},
                           {"source_connection_id", "src"},
                           {"source_table_name", "people"},
                           {"target_connection_id", "dst"},
                           {"target_table_name", "items"},
                           {"field_mappings", {{"name", {{"type_name", "Simple"},
                                                         {"target_field", "name"},
                                                         {"simple_mapping_type", "Source Field"},
                                                         {"source_field", "name"}}}}}};
    project["procedures"] = OJson::array({{{"id", "main"}, {"name", "Main"}, {"steps", OJson::array({migrate})}}});
    const HttpAnswer saved = post_json("/api/projects/save", project);
    EXPECT_EQ(saved.status, 200) << saved.text;
    // One run at a time: the previous run's worker may still be leaving.
    HttpAnswer started;
    eventually([&] {
      started = execute(project["id"].get<std::string>());
      return started.text.find("An execution is already in progress") == std::string::npos;
    }, std::chrono::seconds(30), std::chrono::milliseconds(100));
    EXPECT_EQ(started.status, 200) << started.text;
    if (started.status != 200) return {};
    const fs::path run = started.json()["execution_path"].get<std::string>();
    (void)final_status(run);
    return run;
  }

  FixtureService service;
  std::string csv_id;
};

TEST_F(RestProcedureActions, TheProcedureWritesThroughTheConnectionOfTheRunNotTheSampleOne) {
  serve_both_roots();
  spit(server.data_root() / "config" / "Adaptors" / kAdaptorName / (kAdaptorName + ".json"),
       items_adaptor(nullptr).dump(4));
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
  csv_id = save_connection(
      {{"type", "CSVConnection"}, {"adaptor_id", "csv"}, {"name", "Files"}, {"connection_details", {{"path", folder.string()}}}});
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
