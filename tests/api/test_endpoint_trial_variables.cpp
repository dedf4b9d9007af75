// The variables an endpoint or query-language test runs with: the adaptor's
// values or defaults, the table's, the runtime defaults, the filter query's
// extract_query and the user's own values, in their order.
#include <string>
#include <vector>

#include "api/schemas/test_endpoint.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/test_endpoint/run.hpp"
#include "backend/adaptors/api/test_endpoint/variables.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/query.hpp"
#include "endpoint_trial_fixture.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace te = adaptors::api::test_endpoint;
using api::schemas::TestEndpointRequest;

// Value and default are separate arguments so that a case can show which of the two wins. The id
// is derived from the name: "ids" gets "var-ids".
Json variable_json(const std::string& name, const std::string& type, const Json& value, const Json& fallback) {
  return {{"id", "var-" + name}, {"name", name}, {"data_type", {{"name", type}}}, {"default", fallback}, {"value", value}};
}

// "name: type = repr" per entry, in order.
std::vector<std::string> listing(const te::TestVariables& variables) {
  std::vector<std::string> out;
  for (const auto& v : variables) {
    // The repr keeps text apart from numbers and lists, so a list variable that holds text shows
    // as list = 'a,b'.
    out.push_back(v->name + ": " + std::string(v->data_type->name()) + " = " + py_repr(v->value));
  }
  return out;
}

// Picks the entries of one name, duplicates included and in list order; an empty result means the
// variable is absent. The prefix ends in ": ", so asking for "id" does not also return "id_list".
std::vector<std::string> named(const te::TestVariables& variables, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& line : listing(variables)) {
    if (line.rfind(name + ": ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Most tests here call build, which runs build_variables directly on parsed records with no
// endpoint request sent. The service, the saved connection and the people table are set up once
// per test, while definition and request are replaced by each build call.
class TrialVariables : public EndpointTrialApi {
 protected:
  void SetUp() override {
    EndpointTrialApi::SetUp();
    service.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
    connection_id = save_connection(service.url(FixtureHost::primary, "/api/"));
    // The table is loaded under the id that save_connection returned, so the connection has to be
    // saved first. The key and field names expected for "people" come from this table.
    load_people_table(connection_id);
    connection = std::dynamic_pointer_cast<adaptors::api::APIConnection>(adaptors::find_loaded_connection(connection_id));
  }

  // The variables of a test of `endpoint` in an adaptor with `variables`.
  te::TestVariables build(const Json& variables, const Json& request_fields, const Json& endpoint,
                          const Json& extra_adaptor = Json::object()) {
    Json a = adaptor(Json::array({endpoint}), extra_adaptor);
    // Set after the extra fields are merged in, so a "variables" entry in extra_adaptor would be
    // replaced by this argument.
    a["variables"] = variables;
    // The test's Json and the backend's Value are different types; dumping and parsing again
    // carries the data from one to the other, here and for the request below.
    definition = adaptors::api::APIAdaptor::from_value_in_memory(json::parse(a.dump()));
    Json body = {{"adaptor", a}, {"connection_id", connection_id}, {"endpoint_id", endpoint["id"]}};
    // Laid over the body last, so a case can replace connection_id or endpoint_id as well as add
    // fields.
    for (const auto& [k, v] : request_fields.items()) body[k] = v;
    request = model::from_value<TestEndpointRequest>(json::parse(body.dump()));
    // The endpoint is looked up in the parsed definition by its id, so build_variables gets the
    // adaptor's own endpoint and not the Json passed in.
    return te::build_variables(request, *definition, *connection, *te::find_endpoint(*definition, endpoint["id"].get<std::string>()));
  }

  FixtureService service;
  std::string connection_id;
  std::shared_ptr<adaptors::api::APIConnection> connection;
  std::shared_ptr<adaptors::api::APIAdaptor> definition;
  TestEndpointRequest request;
};

const Json kBasic = endpoint_json("Basic", "b", "b");
const Json kExtract = endpoint_json("Extract", "x", "x", "GET", {{"record_list_path", {{"value", "$[*]"}}}});

// The full list is compared, so a variable that is added, dropped or moved fails here. The
// adaptor's limit comes first and shows its value 7, not its default 5; the request's page_size of
// 25 arrives as pagination_page_size.
TEST_F(TrialVariables, TheListInItsOrder) {
  const auto vars = build(Json::array({variable_json("limit", "integer", 7, 5)}),
                          {{"table_name", "people"}, {"table_id", "t-1"}, {"page_size", 25}}, kBasic);
  EXPECT_EQ(listing(vars), (std::vector<std::string>{
                               "limit: integer = 7",
                               "table_name: string = 'people'",
                               "table_id: string = 't-1'",
                               "primary_key_field_name: string = 'id'",
                               "field_names: list = ['id', 'age', 'status']",
                               "extract_query: string = ''",
                               "count_query: string = ''",
                               "pagination_offset: integer = 0",
                               "pagination_page_index: integer = 0",
                               "pagination_page_size: integer = 25",
                               "id: string = ''",
                               "id_list: list = []",
                               "attachment_url: string = ''",
                           }));
}

// Each case builds the full list but checks the entries of one name. An empty expected list says
// the variable must not exist at all, which differs from one holding an empty value.
TEST_F(TrialVariables, EdgesOfTheList) {
  struct Case {
    const char* what;
    Json variables;
    // Fields laid over the request body; {} adds none.
    Json request;
    std::string name;
    std::vector<std::string> expected;
  };
  // Values 0, false and "" count as unset and give way to the default, and a page size of null or
  // 0 becomes 100. An adaptor's own pagination_page_size suppresses the runtime one, so 50 stands
  // alone against a requested 25. table_name is different: the adaptor's and the table's entries
  // both stay, and an override changes only the first. An override replaces the value without
  // converting it, so field_names stays a list type holding 'a,b'.
  const std::vector<Case> cases = {
      {"value 0 takes the default", Json::array({variable_json("n", "integer", 0, 5)}), {}, "n", {"n: integer = 5"}},
      {"value false takes the default", Json::array({variable_json("n", "integer", false, 5)}), {}, "n",
       {"n: integer = 5"}},
      {"empty text takes the default", Json::array({variable_json("n", "string", "", "d")}), {}, "n",
       {"n: string = 'd'"}},
      {"no table: no key", Json::array(), {}, "primary_key_field_name", {}},
      {"no table: no fields", Json::array(), {}, "field_names", {"field_names: list = []"}},
      {"a table without a declared key", Json::array(), {{"table_name", "loose"}}, "primary_key_field_name", {}},
      {"page size null", Json::array(), {{"page_size", nullptr}}, "pagination_page_size",
       {"pagination_page_size: integer = 100"}},
      {"page size 0", Json::array(), {{"page_size", 0}}, "pagination_page_size", {"pagination_page_size: integer = 100"}},
      {"the adaptor's page size", Json::array({variable_json("pagination_page_size", "integer", 50, nullptr)}),
       {{"page_size", 25}}, "pagination_page_size", {"pagination_page_size: integer = 50"}},
      {"the adaptor's table_name stays first", Json::array({variable_json("table_name", "string", "mine", nullptr)}),
       {{"table_name", "people"}}, "table_name", {"table_name: string = 'mine'", "table_name: string = 'people'"}},
      {"an override changes the first", Json::array({variable_json("table_name", "string", "mine", nullptr)}),
       {{"table_name", "people"}, {"variables", {{"table_name", "yours"}}}}, "table_name",
       {"table_name: string = 'yours'", "table_name: string = 'people'"}},
      {"an override keeps the type", Json::array(), {{"variables", {{"field_names", "a,b"}}}}, "field_names",
       {"field_names: list = 'a,b'"}},
      {"an unknown override is text", Json::array(), {{"variables", {{"tenant", "acme"}}}}, "tenant",
       {"tenant: string = 'acme'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(named(build(c.variables, c.request, kBasic), c.name), c.expected);
  }
}

TEST_F(TrialVariables, FilterQueriesBecomeTheExtractQuery) {
  Json language = Json::parse(read_file(std::string(VX_FIXTURES_DIR) + "/query_language/golden_language.json"));
  language["data_format_set_id"] = "plain";
  // With at most one value per list, In over the three ids has to be split into three queries. The
  // extract_query takes only the first of them, "in (1)".
  language["list_query_format"]["list_max"] = 1;
  const std::string language_id = language["id"].get<std::string>();
  const Json with_language = {{"query_languages", Json::array({language})},
                              {"data_schemes", Json::array({plain_data_set("Single quotes")})}};
  Json extract = kExtract;
  extract["query_language_id"] = language_id;
  // The filter's expression names this variable instead of spelling out the values, so building
  // the query depends on the adaptor's variables being available by then.
  const Json ids = variable_json("ids", "list", {1, 2, 3}, nullptr);
  const Json split = {{"type_name", "atomic_standard"},
                      {"field", "id"},
                      {"connective", "In"},
                      {"expression", {{"expression_string", "ids"}}},
                      {"expression_value", nullptr}};
  // The same filter without its kind; it is kept out of the table because it must throw, not yield
  // a list.
  Json untyped = split;
  untyped.erase("type_name");
  struct Case {
    const char* what;
    Json endpoint;
    Json request;
    std::vector<std::string> expected;
    const char* logged;  // a line the log must hold, or null
  };
  // The filter's text fills the existing extract_query entry, since one entry is expected each
  // time, and the user's own value still replaces it. The last two cases leave the query empty for
  // different reasons: a Basic endpoint ignores the filter, while an Extract endpoint without a
  // language also logs that it did.
  const std::vector<Case> cases = {
      {"the first of three instances", extract, {{"filter_query", split}, {"table_name", "people"}},
       {"extract_query: string = '$filter=id in (1)'"}, "Filter query built extract_query: $filter=id in (1)"},
      {"the user's value wins", extract,
       {{"filter_query", split}, {"table_name", "people"}, {"variables", {{"extract_query", "mine"}}}},
       {"extract_query: string = 'mine'"}, nullptr},
      {"ignored by an endpoint that does not extract", kBasic, {{"filter_query", split}},
       {"extract_query: string = ''"}, nullptr},
      {"an endpoint without a language", kExtract, {{"filter_query", split}}, {"extract_query: string = ''"},
       "filter_query provided but endpoint has no query language \xE2\x80\x94 ignoring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json request_fields = c.request;
    request_fields["connection_id"] = connection_id;
    const auto vars = build(Json::array({ids}), request_fields, c.endpoint, with_language);
    EXPECT_EQ(named(vars, "extract_query"), c.expected);
    // Null means the case asserts nothing about the log, not that the log must be silent.
    if (c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << c.logged;
    }
  }
  // A query that cannot be read ends the test: dropped, it would show every
  // record as chosen by it.
  Json request_fields = {{"filter_query", untyped}, {"connection_id", connection_id}};
  try {
    (void)build(Json::array({ids}), request_fields, extract, with_language);
    // Reached only when build returns normally, which would mean the unreadable filter had been
    // ignored.
    ADD_FAILURE() << "a query without a kind was dropped";
  } catch (const ValueError& e) {
    // rfind with position 0 is a starts-with test; the detail after the prefix is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to parse filter query: ", 0), 0u) << e.what();
  }
  // The failure is logged as well as thrown, under a different wording from the exception's.
  EXPECT_NE(log_text().find("Failed to build extract_query from filter_query: "), std::string::npos);
}

TEST_F(TrialVariables, AFilterTheTestCannotApplyEndsItBeforeAnythingIsSent) {
  // Sent unfiltered, the test would show every record as the filter's.
  service.route(FixtureHost::primary, "GET", "/api/x", [](const FixtureRequest&) {
    // The route answers properly with two records, so a request that did slip out would succeed
    // and be noticed instead of failing for some other reason.
    return FixtureAnswer::json(R"([{"id": 1, "country": "DE"}, {"id": 2, "country": "FR"}])");
  });
  Json language = Json::parse(read_file(std::string(VX_FIXTURES_DIR) + "/query_language/golden_language.json"));
  language["data_format_set_id"] = "plain";
  Json extract = kExtract;
  extract["query_language_id"] = language["id"];
  const Json a = adaptor(Json::array({extract}), {{"query_languages", Json::array({language})},
                                                  {"data_schemes", Json::array({plain_data_set("Single quotes")})}});
  struct Case {
    const char* what;
    Json filter;
    const char* error_start;
  };
  // The two filters fail at different stages, which the prefixes tell apart. "standard" is not a
  // kind that can be read, so parsing stops; the Contains filter parses, but the language has no
  // way to write it, so building stops.
  const std::vector<Case> cases = {
      {"a kind no query has", {{"type_name", "standard"}, {"query_string", "[country] = 'DE'"}},
       "Failed to parse filter query: "},
      {"a connective the language cannot write",
       {{"type_name", "atomic_standard"}, {"field", "country"}, {"connective", "Contains"},
        {"expression", {{"expression_string", "'DE'"}}}, {"expression_value", nullptr}},
       "Error building query: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Posted over HTTP, unlike the tests that use build, because what matters is the reply as a
    // whole and whether the service was called.
    const Answer answer = post("/api/adaptors/test-endpoint", {{"adaptor", a},
                                                               {"connection_id", connection_id},
                                                               {"endpoint_id", "x"},
                                                               {"table_name", "people"},
                                                               {"filter_query", c.filter}});
    // A test that could not run is still an answered request: the status is 200 and the failure is
    // told by success and a single entry in errors.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json result = answer.json();
    EXPECT_EQ(result["success"], false) << answer.body;
    ASSERT_EQ(result["errors"].size(), 1u) << answer.body;
    EXPECT_EQ(result["errors"][0].get<std::string>().rfind(c.error_start, 0), 0u) << answer.body;
    // No request was built, so there is no URL to report.
    EXPECT_EQ(result["request_url"], "") << answer.body;
  }
  // Looks for the endpoint's own path instead of an empty journal, since requests to other routes
  // may be recorded too. Running after the loop, it covers both cases.
  for (const auto& request : service.journal()) EXPECT_NE(request.target.rfind("/api/x", 0), 0u) << request.target;
}

TEST_F(TrialVariables, TheQueryLanguageListAndTheFilterQueryCopy) {
  Json a = adaptor(Json::array());
  a["variables"] = Json::array({variable_json("table_name", "string", "mine", nullptr)});
  const auto definition = adaptors::api::APIAdaptor::from_value_in_memory(json::parse(a.dump()));
  // Here the table name passed in replaces the value of the adaptor's table_name, leaving one
  // entry, whereas build_variables keeps both. The name "tenant", unknown to the adaptor, is added
  // at the end as a string.
  const auto vars = te::build_adaptor_variables(*definition, {{"tenant", Value("acme")}}, std::string("people"));
  EXPECT_EQ(listing(vars), (std::vector<std::string>{"table_name: string = 'people'", "tenant: string = 'acme'"}));

  const Value filter = json::parse(R"({"type_name": "native", "query_string": "x", "table_name": "own", "connection_id": ""})");
  // The passed names only fill gaps. The filter's own table_name "own" is kept over "people", but
  // its empty connection_id counts as missing and becomes "c-9".
  const auto query = te::parse_filter_query(filter, std::string("people"), std::string("c-9"));
  EXPECT_EQ(query->table_name, "own");
  EXPECT_EQ(query->connection_id, "c-9");
  // With nothing in the filter and nothing passed in, both fields end up as empty text.
  const auto empty = te::parse_filter_query(json::parse(R"({"type_name": "native", "query_string": "x"})"),
                                            std::nullopt, std::nullopt);
  EXPECT_EQ(empty->table_name, "");
  EXPECT_EQ(empty->connection_id, "");
  // The filling in is done on a copy: the query now has "c-9", yet the map it was read from still
  // holds the empty text.
  EXPECT_EQ(json::dump(filter.as_map().at(Value("connection_id"))), "\"\"");  // the caller's map unchanged
}

}  // namespace
}  // namespace vx::test
