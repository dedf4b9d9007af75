// A REST connection over the connections API: saved and tested against the
// fixture service, updated to another authentication scheme (the next test
// sends the new credentials), and updates that leave a REST field out keep
// its stored value.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/services/adaptors.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/base64.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "kind-" + kSuffix;
const std::string kToken = "tok-8e21d0";

class RestConnectionApi : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    adaptor_dir = settings().ADAPTORS / ("Kind " + kSuffix);
    fs::create_directories(adaptor_dir);
    write_file(adaptor_dir / ("Kind " + kSuffix + ".json"),
               R"({"type_name": "API Adaptor", "name": "Kind )" + kSuffix + R"(", "id": ")" + kAdaptorId +
                   R"(", "auth_schemes": [{"type_name": "Bearer Token", "id": "bearer"}, )"
                   R"({"type_name": "Basic", "id": "basic", "connection_fields": ["username", "password"]}], )"
                   R"("endpoints": [{"name": "Test", "id": "ping", "identifier": "Ping", "method": "GET", "url": "ping", )"
                   R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, "inherit_headers": true}]})");
    (void)api::AdaptorService::all(true);
    service.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
  }
  void TearDown() override {
    if (!id.empty()) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }
  Json stored() const {
    return Json::parse(read_file(adaptors::connections_root() / ("Kind API " + kSuffix) / "connection.json"));
  }
  Json update(Json details, Json extra = Json::object()) {
    Json body = {{"id", id},
                 {"name", "Kind API " + kSuffix},
                 {"connection_details", std::move(details)},
                 {"max_threads", 1},
                 {"metadata_cache_enabled", true}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    Answer a = put("/api/connections/" + id + "/update", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }

  FixtureService service;
  fs::path adaptor_dir;
  std::string id;
};

TEST_F(RestConnectionApi, SavedTestedAndUpdatedToAnotherScheme) {
  const std::string root = service.url(FixtureHost::primary, "/api/");
  Answer saved = post("/api/connections/save", Json{{"type", "APIConnection"},
                                                     {"adaptor_id", kAdaptorId},
                                                     {"name", "Kind API " + kSuffix},
                                                     {"auth_scheme_id", "bearer"},
                                                     {"connection_details", {{"api_root", root}, {"bearer_token", kToken}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  id = saved.json()["id"].get<std::string>();
  ASSERT_FALSE(service.journal().empty());
  EXPECT_EQ(service.journal().back().header("Authorization"), "Bearer " + kToken);
  Json file = stored();
  EXPECT_EQ(file["server"], root);
  EXPECT_EQ(file["api_root"], root);
  EXPECT_EQ(file["supports_create_tables"], false);
  EXPECT_EQ(file["default_retry_strategy"]["id"], "default-" + id);
  EXPECT_EQ(file.dump().find(kToken), std::string::npos);

  // Another scheme and details: the next test carries the new credentials.
  update({{"api_root", root}, {"username", "ann"}, {"password", "pw-3c9f"}},
         {{"auth_scheme_id", "basic"}, {"verify_ssl", false}, {"default_timeout_seconds", 9}});
  Answer tested = post("/api/connections/" + id + "/test");
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(service.journal().back().header("Authorization"), "Basic " + base64_encode("ann:pw-3c9f"));

  // An update that leaves the REST fields out keeps them.
  update({{"api_root", root}, {"username", "ann"}, {"password", "pw-3c9f"}});
  file = stored();
  EXPECT_EQ(file["auth_scheme_id"], "basic");
  EXPECT_EQ(file["verify_ssl"], false);
  EXPECT_EQ(file["default_timeout_seconds"], 9);
  EXPECT_EQ(file.dump().find("pw-3c9f"), std::string::npos);
}

}  // namespace
}  // namespace vx::test
