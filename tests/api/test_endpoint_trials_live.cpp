// Endpoint tests end to end over HTTP against the REST services of
// scripts/test-services.sh: an extract page read with its paging report,
// flat records and attachments, the next page reached through the reported
// cursor; writes of sample records traced through the schemes; and token
// endpoints whose tokens and client secret never reach the answer.
#include <httplib.h>

#include <string>
#include <vector>

#include "endpoint_trial_fixture.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

// The posted notes carry this tag and the extract filters on it, so a total of 2 records holds
// even when the table has other rows.
const std::string kTag = "trial-" + kTrialSuffix;
// A fixed literal, so that the token test can search the raw answers for it word for word.
const std::string kClientSecret = "cs-4be1d07f9a";

// Collects the ids of rows that its tests create, so that cleaning up does not depend on a test
// reaching its end.
class LiveTrials : public EndpointTrialApi {
 protected:
  // googletest runs this after a fatal assertion too, so a test that stops halfway still loses the
  // rows whose ids it stored. The results of the deletes are dropped: a failed delete does not
  // fail the test. The base class is torn down last.
  void TearDown() override {
    // dump() writes a numeric id bare, so id 7 gives the path /notes/7.
    for (const auto& id : notes) (void)httplib::Client(json_server_).Delete("/notes/" + id.dump());
    for (const auto& id : written) (void)httplib::Client(json_server_).Delete("/scratch/" + id.dump());
    EndpointTrialApi::TearDown();
  }
  // Sets the server address before posting, because TearDown needs it as soon as an id is in the
  // list. The return type has to stay void, since ASSERT_TRUE leaves the function with a plain
  // return.
  void add_note(const std::string& json_server, const Json& note) {
    json_server_ = json_server;
    Json body = note;
    body["tag"] = kTag;
    const auto res = httplib::Client(json_server).Post("/notes", body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 201);
    notes.push_back(Json::parse(res->body)["id"]);
  }
  // Empty until a test or add_note sets it. It must be set before the first id is stored, since
  // TearDown builds its clients from it.
  std::string json_server_;
  std::vector<Json> notes;
  std::vector<Json> written;  // in "scratch"
};

TEST_F(LiveTrials, AnExtractPageItsPagingAndTheNextThroughTheCursor) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  // The field "a" stands in both "values" and "extra" with different numbers, which shows below
  // which of the two wins.
  add_note(json_server, {{"values", {{"id", "n1"}, {"a", 1}}},
                         {"extra", {{"a", 2}, {"b", 3}}},
                         {"files", {{{"url", "http://files.test/f1"}, {"name", "f1.txt"}}}}});
  // Two files here against one in the first note, so the attachment counts tell the pages apart.
  add_note(json_server, {{"values", {{"id", "n2"}, {"a", 4}}},
                         {"extra", {{"b", 5}}},
                         {"files", {{{"url", "http://files.test/f2"}, {"name", "f2.txt"}},
                                    {{"url", "http://files.test/f3"}, {"name", "f3.txt"}}}}});
  const std::string id = save_connection(json_server + "/");
  // The record path takes the items of the top-level list. The attachment list path is read within
  // one record, and the url and name paths within one file. Sorting by id fixes which note lands
  // on page 1; without it the checks on n1 and n2 would rest on the server's order.
  const Json list = endpoint_json(
      "Extract", "notes", "notes", "GET",
      {{"pagination_id", "pages"},
       {"record_list_path", {{"value", "$[*]"}}},
       {"field_dict_paths", {"values", "extra"}},
       {"attachment_list_path", {{"value", "files[*]"}}},
       {"attachment_url_path", {{"value", "url"}}},
       {"attachment_file_name_path", {{"value", "name"}}},
       {"endpoint_info", {{"params", Json::array({part("tag", kTag), part("_sort", "id")})},
                          {"data", Json::array()}, {"headers", Json::array()}, {"custom_data", nullptr}}}});
  const Json a = adaptor(Json::array({list}));

  // One record per page over two tagged notes gives 2 / 1 = 2 pages, the smallest set with a next
  // page.
  const Json first = trial(id, a, "notes", {{"page_size", 1}}).json();
  ASSERT_EQ(first["success"], true) << first.dump();
  const Json pagination = first["pagination"];
  ASSERT_TRUE(pagination.is_object()) << first.dump();
  EXPECT_EQ(pagination["has_next_page"], true);
  EXPECT_EQ(pagination["has_previous_page"], false);
  EXPECT_EQ(pagination["current_page"], 1);
  EXPECT_EQ(pagination["total_records"], 2);
  EXPECT_EQ(pagination["total_pages"], 2);
  EXPECT_EQ(pagination["page_size"], 1);
  // Fatal, because the cursor is read as a string further down and that read throws on another
  // type.
  ASSERT_TRUE(pagination["next_cursor"].is_string());
  const Json interpreted = first["interpreted"];
  // Both field maps are merged into one flat record: "a" is 1 in "values" and 2 in "extra" and
  // stays 1, while "b" comes from "extra".
  EXPECT_EQ(interpreted["records"], Json::parse(R"([{"id": "n1", "a": 1, "b": 3}])"));
  EXPECT_EQ(interpreted["attachment_count"], 1);
  ASSERT_EQ(interpreted["attachments"].size(), 1U);
  EXPECT_EQ(interpreted["attachments"][0]["url"], "http://files.test/f1");
  EXPECT_EQ(interpreted["attachments"][0]["file_name"], "f1.txt");

  // The dialog sends the reported address back for the next page.
  const std::string cursor = pagination["next_cursor"].get<std::string>();
  const Json second = trial(id, a, "notes", {{"page_size", 1}, {"page_number", 2}, {"cursor", cursor}}).json();
  ASSERT_EQ(second["success"], true) << second.dump();
  // rfind with position 0 finds a match only at the start, so this is a prefix check: the cursor
  // must lead back to the same table.
  EXPECT_EQ(second["request_url"].get<std::string>().rfind(json_server + "/notes", 0), 0U);
  EXPECT_EQ(second["interpreted"]["records"], Json::parse(R"([{"id": "n2", "a": 4, "b": 5}])"));
  // The outer list has one entry per record. This page holds just n2, so entry 0 carries its two
  // files.
  EXPECT_EQ(second["interpreted"]["attachments_per_record"][0].size(), 2U);
  EXPECT_EQ(second["pagination"]["has_previous_page"], true);
  EXPECT_EQ(second["pagination"]["has_next_page"], false);
}

TEST_F(LiveTrials, WritesOfSampleRecordsThroughTheSchemes) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  // This test does not go through add_note, so it has to give TearDown the address itself.
  json_server_ = json_server;
  const std::string id = save_connection(json_server + "/");
  // Row order matters, as the first row that holds decides. The last row holds for every field, so
  // it must stay last or it would hide the others.
  const Json scheme = Json::parse(R"J({"id": "shout", "name": "Shout", "rows": [
      {"label": "names", "condition": {"expression_string": "name == 'name'"}, "format": {"expression_string": "value.upper()"}},
      {"label": "tags", "condition": {"expression_string": "name == 'tag'"}, "format": {"expression_string": "'#' + value"}},
      {"label": "rest", "condition": {"expression_string": "True"}, "format": {"expression_string": "value"}}]})J");
  // The kind and the flag belong together: "Insert" goes with send_record_in_data, "Insert
  // Multiple" with send_record_list_in_data. The two set ids are references that the adaptor has
  // to resolve through the schemes passed in "extra".
  const auto writer = [](const std::string& kind, const std::string& flag) {
    // Written where no test reads: json-server keeps a list body as one
    // record without an id, which no one can delete and every read of the
    // table would meet.
    return endpoint_json(kind, "w", "scratch", "POST",
                         {{"record_format_method", {{"type", "Field-Value Dictionary"}}},
                          {"data_format_set_id", "plain"},
                          {"field_format_scheme_id", "shout"},
                          {"remove_null_fields", true},
                          {"exclude_fields", {"internal"}},
                          {flag, true}});
  };
  const Json extra = {{"data_schemes", Json::array({plain_data_set("Unquoted")})}, {"field_schemes", Json::array({scheme})}};
  // The first sample sends a field down each route: "name" is upper-cased with a non-ASCII letter,
  // "tag" is prefixed, "internal" is on the exclude list and "gone" is null.
  const Json samples = Json::array({{{"name", "zoë"}, {"tag", kTag}, {"internal", "x"}, {"gone", nullptr}},
                                    {{"name", "bob"}, {"tag", kTag}}});

  const Json one = trial(id, adaptor(Json::array({writer("Insert", "send_record_in_data")}), extra), "w",
                         {{"sample_records", samples}}).json();
  ASSERT_EQ(one["success"], true) << one.dump();
  // Stored before the checks that follow, so the row is deleted even if one of them stops the
  // test.
  written.push_back(Json::parse(one["response_body"].get<std::string>())["id"]);
  // Both excluded fields are missing here, although the trace below still lists them.
  EXPECT_EQ(one["request_body"], "{\n  \"name\": \"ZOË\",\n  \"tag\": \"#" + kTag + "\"\n}");
  const Json debug = one["scheme_debug"];
  ASSERT_EQ(debug["applicable"], true) << debug.dump();
  EXPECT_EQ(debug["field_format_scheme"]["rows"].size(), 3U);
  EXPECT_EQ(debug["exclude_fields"], Json::array({"internal"}));
  // The insert sends the first sample alone, but the trace covers both.
  ASSERT_EQ(debug["records"].size(), 2U);
  const Json steps = debug["records"][0]["field_transformations"];
  // An unknown field gives a null Json. Indexing that gives null again, so a missing step shows up
  // as a failed comparison and not as an exception.
  const auto step = [&](const std::string& field) {
    for (const auto& s : steps) {
      if (s["field_name"] == field) return s;
    }
    return Json();
  };
  EXPECT_EQ(step("name")["field_formatted_value"], "ZOË");
  EXPECT_EQ(step("name")["matched_row_index"], 0);
  // Row 0 already matched, yet all three rows are reported, the later ones marked as skipped.
  EXPECT_EQ(step("name")["row_evaluations"].size(), 3U);
  EXPECT_EQ(step("name")["row_evaluations"][2]["skipped_after_match"], true);
  EXPECT_EQ(step("tag")["matched_row_label"], "tags");
  EXPECT_EQ(step("internal")["excluded"], true);
  EXPECT_EQ(step("internal")["exclusion_reason"], "Field is in the endpoint's 'exclude fields' list.");
  EXPECT_EQ(step("gone")["excluded"], true);
  EXPECT_EQ(step("gone")["exclusion_reason"], "Value is null and 'remove null fields' is enabled.");

  // Insert Multiple sends every sample as one list; json-server keeps it as one record.
  const Json many = trial(id, adaptor(Json::array({writer("Insert Multiple", "send_record_list_in_data")}), extra), "w",
                          {{"sample_records", samples}}).json();
  ASSERT_EQ(many["success"], true) << many.dump();
  const Json sent = Json::parse(many["request_body"].get<std::string>());
  ASSERT_TRUE(sent.is_array());
  EXPECT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1]["name"], "BOB");
  EXPECT_EQ(many["interpreted"]["formatted_payload"].size(), 2U);
  const Json created = Json::parse(many["response_body"].get<std::string>());
  // TearDown deletes by id, so the list may only hold ids that the server really gave.
  if (created.contains("id")) written.push_back(created["id"]);
}

TEST_F(LiveTrials, TokenEndpointsShowNoTokenAndNoSecret) {
  VX_REQUIRE_SERVICE("VX_TEST_OAUTH2", oauth2);
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  // The form below names these two values by placeholder and never spells them out.
  const std::string id = save_connection(json_server + "/", {{"client_id", "trial-client"}, {"client_secret", kClientSecret}});
  // Shared by both token endpoints, so they send the same request and differ in how they read the
  // answer.
  const Json form = {{"params", Json::array()},
                     {"data", Json::array({part("grant_type", "client_credentials"), part("client_id", "<client_id>"),
                                           part("client_secret", "<client_secret>")})},
                     {"headers", Json::array({part("Content-Type", "application/x-www-form-urlencoded")})},
                     {"custom_data", nullptr}};
  // The address is absolute and points to the OAuth2 service, while the connection's own base is
  // the JSON server.
  const Json token_auth = endpoint_json("Token Auth", "token", oauth2 + "/token", "POST",
                                        {{"endpoint_info", form},
                                         {"inherit_headers", false},
                                         {"token_path", "access_token"},
                                         {"expires_in_path", "expires_in"},
                                         {"expires_in_units", "seconds"}});
  Json oauth = endpoint_json("OAuth 2.0", "oauth", oauth2 + "/token", "POST",
                             {{"endpoint_info", form},
                              {"inherit_headers", false},
                              {"access_token_path", {{"value", "access_token"}}},
                              {"refresh_token_path", {{"value", "refresh_token"}}},
                              {"expires_in_path", {{"value", "expires_in"}}},
                              {"expires_in_units", "seconds"}});
  Json a = adaptor(Json::array({token_auth, oauth}));
  // The variables are declared with neither default nor value, which leaves the values saved with
  // the connection to fill the placeholders.
  for (const char* name : {"client_id", "client_secret"}) {
    a["variables"].push_back({{"id", std::string("var-") + name},
                              {"name", name},
                              {"data_type", {{"name", "string"}}},
                              {"default", nullptr},
                              {"value", nullptr}});
  }

  // The whole answer is kept, not just its parsed JSON, because the raw body is searched at the
  // end.
  const Answer token = trial(id, a, "token");
  ASSERT_EQ(token.status, 200);
  const Json t = token.json();
  ASSERT_EQ(t["success"], true) << token.body;
  EXPECT_EQ(t["interpreted"]["token_path"], "access_token");
  EXPECT_EQ(t["interpreted"]["token_value"], "***REDACTED***");
  EXPECT_EQ(t["interpreted"]["expires_in_value"], 3600);
  EXPECT_EQ(t["interpreted"]["expires_in_units"], "seconds");
  // The parameter's name must still be there: the request body is shown with its value masked, not
  // left out.
  EXPECT_NE(t["request_body"].get<std::string>().find("client_secret"), std::string::npos);

  const Answer second = trial(id, a, "oauth");
  ASSERT_EQ(second.status, 200);
  ASSERT_EQ(second.json()["success"], true) << second.body;
  // Pointers let the loop visit both answers without copying them.
  for (const Answer* answer : {&token, &second}) {
    // The issuer's tokens are signed JWTs: their first part always reads "eyJ".
    EXPECT_EQ(answer->body.find("eyJ"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->body.find(kClientSecret), std::string::npos) << answer->body;
    // Guards the two searches above, which an answer that merely dropped the fields would pass as
    // well.
    EXPECT_NE(answer->body.find("***REDACTED***"), std::string::npos);
  }
}

}  // namespace
}  // namespace vx::test
