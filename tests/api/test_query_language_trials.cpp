// Rendering a filter query through one query language of an unsaved
// adaptor, over HTTP: the instances with their context variables, a split
// IN list, the language's capabilities, the user's values reaching the
// rendering, and every refusal answered inside the test record.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "endpoint_trial_fixture.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

// Builds an adaptor around one query language, posts it inline with a filter to the rendering
// route and compares the JSON that comes back. The language is parsed afresh from a fixture on
// each call and then altered; its list limit of 2 is what makes three ids render as two instances.
// atomic and both write the filter, language_adaptor wraps the language together with a list
// variable, and render joins them into one request body. SetUp has to save the connection and load
// its table first, because the requests carry that connection's id.
Json golden_language() {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/query_language/golden_language.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Json language = Json::parse(text.str());
  language["data_format_set_id"] = "plain";
  language["list_query_format"]["list_max"] = 2;
  return language;
}

// The right-hand side travels as expression text and expression_value stays null. The text "1"
// renders as the number 1, while "ids" renders as the value of the adaptor variable with that
// name.
Json atomic(const std::string& field, const std::string& connective, const std::string& expression) {
  return {{"type_name", "atomic_standard"},
          {"field", field},
          {"connective", connective},
          {"expression", {{"expression_string", expression}}},
          {"expression_value", nullptr}};
}

// The parts of a combined query name their own table and connection, as
// the editor sends them; only the whole query's are filled in.
Json both(Json a, Json b, const std::string& connection_id = "") {
  // a and b are this function's own copies, so the caller's filters stay as they were. The fields
  // must be set before the return, which copies both parts into sub_queries.
  for (Json* part : {&a, &b}) {
    (*part)["table_name"] = "people";
    (*part)["connection_id"] = connection_id;
  }
  return {{"type_name", "combined_standard"}, {"connective", "AND"}, {"sub_queries", Json::array({a, b})}};
}

class QueryLanguageTrials : public EndpointTrialApi {
 protected:
  // The filter query finds its table through the request's connection.
  void SetUp() override {
    // The order matters: the connection is saved with the running service's URL, and
    // load_people_table needs the id that saving returns.
    EndpointTrialApi::SetUp();
    service.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
    connection_id = save_connection(service.url(FixtureHost::primary, "/api/"));
    load_people_table(connection_id);
  }
  // A lone atomic filter names no table of its own, so these two keys go at the top level of the
  // request.
  [[nodiscard]] Json on_people() const { return {{"table_name", "people"}, {"connection_id", connection_id}}; }

  static Json language_adaptor(const Json& languages) {
    const Json data_set = plain_data_set("Single quotes");
    Json a = adaptor(Json::array(), {{"query_languages", languages}, {"data_schemes", Json::array({data_set})}});
    // The default is the list [9] and the value is null, so a request that sends nothing for ids
    // renders 9, and one that sends [1, 2, 3] renders those instead.
    a["variables"].push_back(
        {{"id", "var-ids"}, {"name", "ids"}, {"data_type", {{"name", "list"}}}, {"default", {9}}, {"value", nullptr}});
    return a;
  }
  static Answer render(const Json& adaptor_json, const std::string& language_id, const Json& filter,
                       const Json& extra = Json::object()) {
    Json body = {{"adaptor", adaptor_json}, {"query_language_id", language_id}, {"filter_query", filter}};
    // Written last, so a key in extra replaces a body key of the same name.
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return post("/api/adaptors/test-query-language", body);
  }

  FixtureService service;
  std::string connection_id;
};

TEST_F(QueryLanguageTrials, InstancesContextsSplitsAndCapabilities) {
  const Json languages = Json::array({golden_language()});
  const Json a = language_adaptor(languages);
  // Read from the fixture rather than spelled out; golden_language leaves the id alone, so it also
  // fits the altered language further down.
  const std::string id = languages[0]["id"].get<std::string>();
  const Json all_four = {{"supports_and", true}, {"supports_or", true}, {"supports_not", true}, {"supports_in", true}};

  // The user's value of `ids` reaches the rendering and splits the IN list.
  const Answer split = render(a, id, both(atomic("id", "In", "ids"), atomic("age", "Is Equal To", "1"), connection_id),
                              {{"variables", {{"ids", {1, 2, 3}}}}, {"table_name", "people"}, {"connection_id", connection_id}});
  ASSERT_EQ(split.status, 200) << split.body;
  // A list_max of 2 cuts [1, 2, 3] into [1, 2] and [3], hence two instances, numbered from 1. The
  // age condition is repeated in both, and context_variables holds age but not ids. The whole body
  // is compared, so an extra or missing key fails as well.
  const Json expected = {
      {"success", true},
      {"errors", Json::array()},
      {"query_instances",
       Json::array({{{"query_string", "$filter=id in (1,2) and age eq 1"}, {"context_variables", {{"age", 1}}},
                     {"instance_index", 1}},
                    {{"query_string", "$filter=id in (3) and age eq 1"}, {"context_variables", {{"age", 1}}},
                     {"instance_index", 2}}})},
      {"is_split", true},
      {"capabilities", all_four}};
  EXPECT_EQ(split.json(), expected);

  // The adaptor's own default, one instance.
  const Json single = render(a, id, atomic("id", "In", "ids"), on_people()).json();
  ASSERT_EQ(single["success"], true) << single.dump();
  // Checked before indexing, since reading element 0 of an empty const array is undefined.
  ASSERT_EQ(single["query_instances"].size(), 1U);
  EXPECT_EQ(single["query_instances"][0]["query_string"], "$filter=id in (9)");
  EXPECT_EQ(single["is_split"], false);

  // Without a list-query format the language cannot write IN.
  Json no_lists = golden_language();
  // The key stays, with null as its value. The filter below uses no IN, so rendering still
  // succeeds and only the reported capability changes.
  no_lists["list_query_format"] = nullptr;
  const Json limited =
      render(language_adaptor(Json::array({no_lists})), id, atomic("age", "Is Equal To", "1"), on_people()).json();
  ASSERT_EQ(limited["success"], true) << limited.dump();
  EXPECT_EQ(limited["capabilities"]["supports_in"], false);
  EXPECT_EQ(limited["capabilities"]["supports_and"], true);
}

TEST_F(QueryLanguageTrials, RefusalsAreAnswersWithStatus200) {
  const Json languages = Json::array({golden_language()});
  const Json a = language_adaptor(languages);
  const std::string id = languages[0]["id"].get<std::string>();
  const std::string name = languages[0]["name"].get<std::string>();
  Json broken = a;
  // A string where a list belongs, changed on a copy so that a stays valid for the other cases.
  broken["query_languages"] = "not a list";
  Json untyped = atomic("age", "Is Equal To", "1");
  untyped.erase("type_name");
  struct Case {
    const char* what;
    Json adaptor;
    std::string language;
    Json filter;
    std::string message;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  // Each case spoils one thing and keeps the rest usable, so the message can be tied to its cause.
  // The name case relies on the fixture's name and id being different. Cases marked true compare
  // only the start of the message, leaving the detail after the colon free.
  const std::vector<Case> cases = {
      {"no such language", a, "nowhere", atomic("age", "Is Equal To", "1"),
       "Query language with ID 'nowhere' not found in adaptor."},
      {"a language's name is not its id", a, name, atomic("age", "Is Equal To", "1"),
       "Query language with ID '" + name + "' not found in adaptor."},
      {"adaptor not valid", broken, id, atomic("age", "Is Equal To", "1"), "Failed to deserialize adaptor: ", true},
      {"filter without a kind", a, id, untyped, "Failed to parse filter query: ", true},
      {"two IN connectives", a, id, both(atomic("id", "In", "ids"), atomic("age", "In", "ids")),
       "Error building query: Query contains more than one IN connective."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = render(c.adaptor, c.language, c.filter, on_people());
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json j = answer.json();
    // A refusal keeps the keys of a success but empties them: no instances, no split, and null for
    // capabilities instead of an object of false flags.
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["query_instances"], Json::array());
    EXPECT_EQ(j["is_split"], false);
    EXPECT_EQ(j["capabilities"], nullptr);
    ASSERT_EQ(j["errors"].size(), 1U) << j.dump();
    const std::string error = j["errors"][0].get<std::string>();
    if (c.prefix) {
      // rfind with position 0 can match only at the very start, so this is a starts-with test.
      EXPECT_EQ(error.rfind(c.message, 0), 0U) << error;
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
  // Unlike the endpoint test's, this filter query is required.
  EXPECT_EQ(post("/api/adaptors/test-query-language", {{"adaptor", a}, {"query_language_id", id}}).status, 422);
}

}  // namespace
}  // namespace vx::test
