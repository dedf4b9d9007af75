// The API root of a REST connection as users type it, over the HTTP API of
// a running program against json-server: without its final "/" or with
// blanks around it, given when the connection is created, imported, tried
// out before saving, or edited afterwards. Every way leaves the connection
// reading the same records json-server itself answers, with no restart in
// between (an edited root used to join "customers" onto the port).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Customers " + kSuffix;
const std::string kAdaptorId = "customers-" + kSuffix;

// json-server's seeded "customers", read only: every URL is relative to the
// connection's root.
OJson customers_adaptor() {
  OJson list = endpoint("Extract", "list", "GET", "customers");
  list["pagination_id"] = "offsets";
  list["record_list_path"] = constant("$[*]");
  OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}};
  return api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"pagination_schemes", OJson::array({offsets_pagination()})},
       {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "customers?_limit=1"), list})},
       {"tables", {{"customers", api_table(kAdaptorId, "customers", fields, {{"extract", endpoint_action("list")}})}}}});
}

class RestApiRootForms : public JsonApiServer {
 protected:
  HttpAnswer import_json(const std::string& filename, const OJson& data) const {
    auto cli = server.client();
    cli.set_read_timeout(60, 0);
    const httplib::MultipartFormDataItems items = {{"file", data.dump(4), filename, "application/json"}};
    auto res = cli.Post("/api/connections/import", server.own_host(), items);
    if (!res) return {};
    return {res->status, res->body};
  }
  OJson create_body(const std::string& name, const std::string& root) const {
    return rest_connection_body(kAdaptorId, name, {{"api_root", root}});
  }
  // The (id, name) pairs of json-server's customers as the explorer shows
  // them through connection `id`.
  std::vector<std::pair<long, std::string>> explored(const std::string& id) const {
    const HttpAnswer page =
        send_json("POST", "/api/connections/" + id + "/query-data", {{"table_name", "customers"}, {"limit", 100}});
    EXPECT_EQ(page.status, 200) << page.text;
    std::vector<std::pair<long, std::string>> out;
    if (page.status != 200) return out;
    const OJson answer = page.json();
    for (const auto& r : answer.at("records")) out.emplace_back(r.at("id").get<long>(), r.at("name").get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The same pairs as json-server answers them itself.
std::vector<std::pair<long, std::string>> served(const std::string& json_server) {
  const auto res = httplib::Client(json_server).Get("/customers");
  std::vector<std::pair<long, std::string>> out;
  if (!res || res->status != 200) return out;
  for (const auto& r : OJson::parse(res->body)) out.emplace_back(r.at("id").get<long>(), r.at("name").get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RestApiRootForms, EveryWayOfGivingTheRootReadsTheService) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  write_adaptor_file(server.data_root(), customers_adaptor());
  start();
  if (HasFatalFailure()) return;
  const HttpAnswer listed = get("/api/adaptors/");
  ASSERT_NE(listed.text.find(kAdaptorId), std::string::npos) << listed.text;
  const auto expected = served(json_server);
  ASSERT_FALSE(expected.empty()) << "json-server answered no customers";
  const std::string normal = json_server + "/";

  struct Case {
    std::string how;   // "create", "update", "import" or "temporary"
    std::string root;  // as the user gave it
  };
  const std::vector<Case> cases = {
      {"create", json_server},          {"create", "  " + json_server + " \t"},
      {"update", json_server},          {"update", "  " + json_server + " \t"},
      {"import", json_server},          {"import", " " + json_server + " "},
      {"temporary", json_server},       {"temporary", "  " + json_server + " \t"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + " with root '" + c.root + "'");
    const std::string name = "Root " + std::to_string(++n);
    if (c.how == "temporary") {
      const HttpAnswer tried = send_json("POST", "/api/connections/test-temporary", create_body(name, c.root));
      ASSERT_EQ(tried.status, 200) << tried.text;
      EXPECT_EQ(tried.json()["success"], true) << tried.text;
      EXPECT_EQ(tried.json()["errors"], OJson::array()) << tried.text;
      continue;
    }
    std::string id;
    if (c.how == "create" || c.how == "update") {
      const HttpAnswer saved =
          send_json("POST", "/api/connections/save", create_body(name, c.how == "create" ? c.root : normal));
      ASSERT_EQ(saved.status, 200) << saved.text;
      EXPECT_EQ(saved.json()["valid"], true) << saved.text;
      id = saved.json()["id"].get<std::string>();
    } else {
      const OJson data = {{"type", "APIConnection"},
                          {"adaptor_id", kAdaptorId},
                          {"adaptor_version", 1},
                          {"name", name},
                          {"connection_details", {{"api_root", c.root}}}};
      const HttpAnswer imported = import_json(name + ".json", data);
      ASSERT_EQ(imported.status, 200) << imported.text;
      id = imported.json()["entity_id"].get<std::string>();
    }
    if (c.how == "update") {
      ASSERT_EQ(explored(id), expected);
      const HttpAnswer updated = send_json("PUT", "/api/connections/" + id + "/update",
                                           {{"id", id},
                                            {"name", name},
                                            {"connection_details", {{"api_root", c.root}}},
                                            {"max_threads", 1},
                                            {"metadata_cache_enabled", true}});
      ASSERT_EQ(updated.status, 200) << updated.text;
      EXPECT_EQ(updated.json()["api_root"], normal) << updated.text;
      EXPECT_EQ(updated.json()["server"], normal) << updated.text;
    }
    // Tested, read through the explorer, and stored the way a new
    // connection is.
    const HttpAnswer tested = post("/api/connections/" + id + "/test?force_fetch=true");
    ASSERT_EQ(tested.status, 200) << tested.text;
    EXPECT_EQ(tested.json()["valid"], true) << tested.text;
    EXPECT_EQ(tested.json()["server"], normal) << tested.text;
    EXPECT_EQ(explored(id), expected);
    const OJson stored = OJson::parse(slurp(server.data_root() / "Connections" / name / "connection.json"));
    EXPECT_EQ(stored["api_root"], normal);
    EXPECT_EQ(stored["server"], normal);
  }
}

}  // namespace
}  // namespace vx::test
