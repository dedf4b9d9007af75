/*
 * Installs an adaptor by writing its JSON file below the settings' ADAPTORS folder, then lets
 * tests save connections to it and post edited copies of it for trial. The same adaptor() builder
 * makes both the stored file and the request bodies, so an edited copy differs from the installed
 * one just where a test says so. Because the router runs inside the test process,
 * load_people_table can reach a saved connection directly and give it tables without a request.
 * SetUp and TearDown wrap those of ConnectionsApi, and the ids gathered in `saved` tell TearDown
 * which connections to delete.
 */
#pragma once
// The /api router (ConnectionsApi) with one REST adaptor installed and a
// REST connection of it saved through the connections API, and builders for
// the edited, unsaved adaptor that the endpoint and query-language tests
// send in their bodies.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "api/services/adaptors.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/data_model/table_union.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"

namespace vx::test {

// The process id keeps test processes that run at the same time from sharing an adaptor folder:
// process 4242 gets the id "trial-4242" and the folder "Trial 4242". This constant must stay above
// the ones built from it, since they are initialized in order of definition.
inline const std::string kTrialSuffix = std::to_string(::getpid());
inline const std::string kTrialAdaptorId = "trial-" + kTrialSuffix;
inline const std::string kTrialAdaptorName = "Trial " + kTrialSuffix;
inline const std::string kTrialToken = "tok-5b7e93c1";
inline const std::string kTrialApiKey = "key-0d4f2a77";

// A pair of a REST endpoint's request parts.
inline Json part(const Json& key, const Json& value) { return Json::array({{{"value", key}}, {{"value", value}}}); }

// An endpoint of kind `kind` with the fields every kind shares.
inline Json endpoint_json(const std::string& kind, const std::string& id, const std::string& url,
                          const std::string& method = "GET", const Json& extra = Json::object()) {
  Json e = {{"name", kind},
            {"id", id},
            {"identifier", id},
            {"method", method},
            {"url", {{"value", url}, {"assignment", nullptr}}},
            {"endpoint_info", {{"params", Json::array()}, {"data", Json::array()}, {"headers", Json::array()},
                               {"custom_data", nullptr}}},
            {"inherit_headers", true}};
  // Members of `extra` replace a default whole and are not merged into it: an `extra` with "url"
  // must bring the complete object, "assignment" included, and one with "endpoint_info" all of its
  // lists.
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

class EndpointTrialApi : public ConnectionsApi {
 protected:
  void SetUp() override {
    // The base SetUp empties the adaptor registry, so it comes first. The JSON file must then be
    // on disk before AdaptorService::all(true) is called, whose result is not needed here.
    ConnectionsApi::SetUp();
    adaptor_dir = settings().ADAPTORS / kTrialAdaptorName;
    std::filesystem::create_directories(adaptor_dir);
    Json stored = adaptor({endpoint_json("Test", "ping", "ping")});
    write_file(adaptor_dir / (kTrialAdaptorName + ".json"), stored.dump(4));
    (void)api::AdaptorService::all(true);
  }
  void TearDown() override {
    // Connections are deleted through the API while the server's registries and the adaptor folder
    // still exist; the base TearDown, which clears the registries, therefore runs last. The answer
    // is dropped, so a test may have deleted a connection itself, though the client's logger still
    // holds the status to the declared ones.
    for (const auto& id : saved) (void)del("/api/connections/" + id + "/delete");
    std::filesystem::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }

  // The adaptor as the editor sends it: the installed one's identity,
  // schemes and variables with `endpoints` and any further members.
  static Json adaptor(Json endpoints, const Json& extra = Json::object()) {
    // The ids here are what other JSON refers to: save_connection sends "bearer" as its
    // auth_scheme_id and kTrialAdaptorId as its adaptor_id, so a change here has to be made there
    // too. The variable "api_key" has the same name as one of the connection details saved there.
    Json a = {{"type_name", "API Adaptor"},
              {"name", kTrialAdaptorName},
              {"id", kTrialAdaptorId},
              {"auth_schemes", Json::array({{{"type_name", "Bearer Token"}, {"id", "bearer"}}})},
              {"retry_strategies",
               Json::array({{{"id", "twice"}, {"name", "Twice"}, {"total", 2}, {"status_forcelist", {503}},
                             {"backoff_factor", 0}, {"backoff_max", 0}, {"timeout", 10}}})},
              {"pagination_schemes",
               Json::array({{{"id", "offsets"}, {"name", "Offsets"}, {"type", "Query parameters"},
                             {"per_page_value", 10}, {"per_page_parameter", "_limit"},
                             {"offset_parameter", "_start"}, {"total_entries_header", "X-Total-Count"}},
                            {{"id", "pages"}, {"name", "Pages"}, {"type", "Query parameters"},
                             {"per_page_value", 10}, {"per_page_parameter", "_limit"},
                             {"page_number_parameter", "_page"}, {"page_number_start_index", 1},
                             {"next_url_link_header", "next"}, {"total_entries_header", "X-Total-Count"}}})},
              {"variables", Json::array({{{"id", "var-api-key"},
                                          {"name", "api_key"},
                                          {"data_type", {{"name", "string"}}},
                                          {"default", nullptr},
                                          {"value", nullptr}}})},
              {"endpoints", std::move(endpoints)}};
    // Replacement is by top-level member: an `extra` holding "variables" drops the "api_key"
    // variable unless it lists it again.
    for (const auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // A data format set "plain" writing texts by `string_format`.
  static Json plain_data_set(const std::string& string_format) {
    // The literal needs its J delimiter because the text itself contains a parenthesis followed by
    // a quote, as in the list format's join(value), which would end a plain raw string there.
    Json set = Json::parse(R"J({"id": "plain", "name": "Plain", "null_format": "Literal 'null' value",
        "boolean_format": "Literal boolean values", "numeric_format": "Literal numeric value",
        "datetime_format": {"format_string": "%Y-%m-%d %H:%M:%S"}, "date_format": {"format_string": "%Y-%m-%d"},
        "time_format": {"format_string": "%H:%M:%S"}, "duration_format": {"format_formula": {"expression_string": "seconds"}},
        "list_format": {"format_formula": {"expression_string": "','.join(value)"}},
        "currency_format": {"format_formula": {"expression_string": "currency_code + ' ' + amount"}},
        "schema_version": 1})J");
    set["string_format"] = string_format;
    return set;
  }

  // Saves a REST connection of the installed adaptor on `api_root`; its id.
  // `details` join the root and the two credentials.
  std::string save_connection(const std::string& api_root, const Json& details = Json::object()) {
    // `details` can also override the defaults, since a member of the same name replaces the value
    // set here.
    Json all = {{"api_root", api_root}, {"bearer_token", kTrialToken}, {"api_key", kTrialApiKey}};
    for (const auto& [k, v] : details.items()) all[k] = v;
    Answer answer = post("/api/connections/save", Json{{"type", "APIConnection"},
                                                       {"adaptor_id", kTrialAdaptorId},
                                                       {"name", "Trial API " + kTrialSuffix},
                                                       {"auth_scheme_id", "bearer"},
                                                       {"connection_details", all}});
    // EXPECT is used because ASSERT cannot return from a function with a result. When a refusal
    // has no string "id", reading it below throws, which ends the test before anything is added to
    // `saved`.
    EXPECT_EQ(answer.status, 200) << answer.body;
    const std::string id = answer.json()["id"].get<std::string>();
    saved.push_back(id);
    return id;
  }

  // Gives the registered connection `connection_id` loaded tables: "people"
  // (id, age, status; key id) and "loose" (no declared key).
  static void load_people_table(const std::string& connection_id) {
    // The lookup works because server and test share one process, so the connection must have been
    // saved in this test beforehand. A failed ASSERT leaves this helper but not the calling test.
    auto connection = adaptors::find_loaded_connection(connection_id);
    ASSERT_TRUE(connection);
    auto table = read_table_annotated(json::parse(
        R"({"type": "APITable", "name": "people", "primary_key_field_name": "id", "fields": {)"
        R"("id": {"type_name": "Integer", "name": "id"}, "age": {"type_name": "Integer", "name": "age"}, )"
        R"("status": {"type_name": "String", "name": "status"}}})"));
    auto loose = read_table_annotated(json::parse(
        R"({"type": "APITable", "name": "loose", "primary_key_field_name": "", "fields": {)"
        R"("code": {"type_name": "String", "name": "code"}}})"));
    connection->set_tables(adaptors::TableMap{{"people", table}, {"loose", loose}});
  }

  // The endpoint test of `endpoint_id` in `adaptor_json` over `connection_id`.
  static Answer trial(const std::string& connection_id, const Json& adaptor_json, const std::string& endpoint_id,
                      const Json& extra = Json::object()) {
    // The adaptor travels in the body, so edits are tried without being saved. `extra` is applied
    // last and can replace even these three members.
    Json body = {{"adaptor", adaptor_json}, {"connection_id", connection_id}, {"endpoint_id", endpoint_id}};
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return post("/api/adaptors/test-endpoint", body);
  }

  std::filesystem::path adaptor_dir;
  // Filled by save_connection alone; a connection made by a direct post is not deleted by TearDown
  // unless the test adds its id. Each test has its own fixture object, so the list starts empty.
  std::vector<std::string> saved;
};

}  // namespace vx::test
