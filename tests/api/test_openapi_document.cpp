// The served API description, checked from outside: node runs a standard
// OpenAPI 3.1 validator over /openapi.json and a JSON Schema (2020-12)
// validator over real request bodies, each against its operation's
// requestBody schema, and over real answers of the server, each against its
// operation's answer schema. Bodies the server accepts must validate; a body
// with a tag no union knows must not; every answer must validate.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/app.hpp"
#include "api/http/http.hpp"
#include "api/openapi_traffic.hpp"
#include "api/rest_adaptor_files.hpp"
#include "backend/core/helpers.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// One request body and whether the description must accept it.
struct BodyCase {
  std::string name;
  std::string method;
  std::string path;
  OJson body;
  bool valid;
};

// The five kinds of field mapping, as the stored project files hold them,
// by target field.
OJson all_mapping_kinds() {
  const OJson list = OJson::array({
      simple_mapping("name"),
      {{"type_name", "Formula"}, {"target_field", "Total"}, {"target_data_type", {{"name", "numeric"}}},
       {"on_error", "Set default"}, {"default_value", "0"}, {"expression", "[Price] * 2"}},
      {{"type_name", "Match"}, {"target_field", "Status"}, {"target_data_type", {{"name", "integer"}}},
       {"source_expression", {{"expression_string", "[State]"}, {"validation_issues", OJson::array()}}},
       {"matches", OJson::array({{{"key", "open"}, {"value", 1}}, {{"key", nullptr}, {"value", "x"}}})},
       {"no_match_action", "Use source value"}},
      {{"type_name", "Lookup"}, {"target_field", "OwnerEmail"}, {"lookup_id", "l1"}, {"lookup_field", "Email"},
       {"no_match_action", "Skip this record"}, {"multi_match_action", "Create a list of matches"}},
      {{"type_name", "ID"}, {"target_field", "AccountId"}, {"table_correlation_id", "abc123"},
       {"source_expression", {{"expression_string", "[AccountId]"}, {"validation_issues", OJson::array()}}},
       {"target_field_name", "Id"}, {"no_match_action", "Set null value"},
       {"multi_match_action", "Use the first match"}},
  });
  OJson by_target = OJson::object();
  for (const auto& m : list) by_target[m["target_field"].get<std::string>()] = m;
  return by_target;
}

// A REST adaptor as the REST run tests write it: a Test, an Extract and an
// Insert endpoint, paging, a query language, and a table whose action set
// uses them.
OJson rest_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}};
  OJson parts = tagged_notes_parts();
  parts["auth_schemes"] = OJson::array();
  parts["endpoints"] = OJson::array({endpoint("Test", "ping", "GET", "notes?_limit=1"), tagged_notes_list(), note_create()});
  parts["tables"] = {{"notes", api_table("described-notes", "notes", fields,
                                         {{"extract", endpoint_action("list")}, {"insert", endpoint_action("create")}})}};
  return api_adaptor("Described notes", "described-notes", parts);
}

// What node printed, as JSON; a failure to run it fails the test.
OJson run_checker(const fs::path& document, const fs::path& cases) {
  const fs::path script = fs::path(VX_SOURCE_DIR) / "tests" / "services" / "openapi_check.mjs";
  const std::string command = "node '" + script.string() + "' '" + document.string() + "' '" + cases.string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "could not run node";
    return nullptr;
  }
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << "the checker failed (is node with tests/services' packages installed?): " << output;
    return nullptr;
  }
  return OJson::parse(output);
}

// One answer the server gave, for its operation's answer schema.
struct AnswerCase {
  std::string name;
  std::string method;
  std::string path;  // the operation's path, with its `{name}` segments
  HttpAnswer answer;
  int status = 200;  // the status the answer must have, and whose schema it is held to
};

class ApiDescription : public JsonApiServer {
 protected:
  void SetUp() override { start(); }
  OJson document() const {
    const HttpAnswer answer = get("/openapi.json");
    EXPECT_EQ(answer.status, 200);
    return answer.json();
  }
  // The checker's verdicts on `table` against the server's description,
  // both written into `folder` for it.
  OJson checked(const fs::path& folder, const OJson& table) const {
    const fs::path document_file = folder / "openapi.json";
    const fs::path cases_file = folder / "cases.json";
    spit(document_file, document().dump());
    spit(cases_file, table.dump());
    return run_checker(document_file, cases_file);
  }
  // Every answer of `cases` has its status and validates against its
  // operation's answer schema for that status, which is more than "any JSON".
  void check_answers(const fs::path& folder, const std::vector<AnswerCase>& cases) const {
    OJson table = OJson::array();
    for (const auto& c : cases) {
      ASSERT_EQ(c.answer.status, c.status) << c.name << ": " << c.answer.text.substr(0, 1500);
      table.push_back(
          {{"name", c.name}, {"method", c.method}, {"path", c.path}, {"status", c.status}, {"answer", c.answer.json()}});
    }
    const OJson result = checked(folder, table);
    ASSERT_TRUE(result.is_object());
    ASSERT_EQ(result["cases"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const OJson& r = result["cases"][i];
      EXPECT_TRUE(r["found"].get<bool>()) << cases[i].name << ": no answer schema for " << cases[i].method << " "
                                          << cases[i].path;
      EXPECT_TRUE(r["valid"].get<bool>()) << cases[i].name << ": " << r["errors"].dump().substr(0, 1500) << "\n"
                                          << cases[i].answer.text.substr(0, 1500);
    }
  }
};

TEST_F(ApiDescription, ValidatesAndDescribesTheBodiesTheServerAccepts) {
  const fs::path folder = server.home() / "described";
  fs::create_directories(folder / "csv");

  // A project as the program made it, given a Migrate Records step with
  // every kind of mapping: the server must accept it before the description
  // is asked to.
  OJson project = new_project("Described");
  project["procedures"] = main_procedure(OJson::array({migrate_records("people", "people", all_mapping_kinds())}));
  const HttpAnswer saved = post_json("/api/projects/save", project);
  ASSERT_EQ(saved.status, 200) << saved.text;
  // As the server gives it back: its step has no filter, written as null.
  const HttpAnswer loaded = get("/api/projects/load?project_id=" + project["id"].get<std::string>());
  ASSERT_EQ(loaded.status, 200) << loaded.text;
  ASSERT_TRUE(loaded.json()["procedures"][0]["steps"][0]["options"]["query"].is_null()) << loaded.text;
  ASSERT_EQ(post_json("/api/projects/save", loaded.json()).status, 200);

  OJson unknown_mapping = project;
  unknown_mapping["procedures"] = main_procedure(
      OJson::array({migrate_records("people", "people", {{"name", {{"type_name", "Simple Mapping"},
                                                                                  {"target_field", "name"}}}})}));
  OJson unknown_step = project;
  unknown_step["procedures"] = main_procedure(OJson::array({{{"type_name", "Migrate Everything"}, {"id", "x"}}}));

  OJson adaptor = rest_adaptor();
  const HttpAnswer adaptor_saved = post_json("/api/adaptors/save", adaptor);
  ASSERT_EQ(adaptor_saved.status, 200) << adaptor_saved.text;
  OJson unknown_endpoint = adaptor;
  unknown_endpoint["endpoints"][0]["name"] = "Ping";
  OJson unknown_action = adaptor;
  unknown_action["tables"]["notes"]["specific_action_set"]["extract"]["action_type"] = "telepathy";

  const OJson standard_filter = {{"type_name", "standard"}, {"query_string", "[name] = 'Ada'"}};
  const OJson basic_filter = {{"type_name", "basic"}, {"query_string", "name = 'Ada'"}};

  const std::vector<BodyCase> cases = {
      {"csv connection", "POST", "/api/connections/save", csv_connection_body(folder / "csv", "Files"), true},
      {"sqlite connection", "POST", "/api/connections/save",
       {{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", "Lite"}, {"db_type", "SQLITE"},
        {"connection_details", {{"database", (folder / "lite.db").string()}}}},
       true},
      {"postgresql connection", "POST", "/api/connections/save",
       postgresql_connection_body("Pg", "postgresql://user@127.0.0.1/db"), true},
      {"rest connection", "POST", "/api/connections/test-temporary",
       rest_connection_body("described-notes", "Notes", {{"api_root", "http://127.0.0.1:1/"}, {"token", "t"}}), true},
      {"connection without its name", "POST", "/api/connections/save",
       {{"type", "CSVConnection"}, {"adaptor_id", "csv"}}, false},
      {"project with every mapping kind", "POST", "/api/projects/save", project, true},
      {"project as loaded, its step unfiltered", "POST", "/api/projects/save", loaded.json(), true},
      {"project with an unknown mapping kind", "POST", "/api/projects/save", unknown_mapping, false},
      {"project with an unknown step kind", "POST", "/api/projects/save", unknown_step, false},
      {"filter text", "POST", "/api/connections/{connection_id}/query-data",
       {{"table_name", "people"}, {"query", standard_filter}, {"limit", 10}}, true},
      {"stored filter", "POST", "/api/connections/{connection_id}/source-count",
       {{"table_name", "people"}, {"query", basic_filter}}, true},
      {"filter of an unknown kind", "POST", "/api/connections/{connection_id}/query-data",
       {{"table_name", "people"}, {"query", {{"type_name", "fuzzy"}, {"query_string", "x"}}}, {"limit", 10}}, false},
      {"page past the largest size", "POST", "/api/connections/{connection_id}/query-data",
       {{"table_name", "people"}, {"limit", 5000}}, false},
      {"rest adaptor", "POST", "/api/adaptors/save", adaptor, true},
      {"adaptor with an unknown endpoint kind", "POST", "/api/adaptors/save", unknown_endpoint, false},
      {"adaptor with an unknown action kind", "POST", "/api/adaptors/save", unknown_action, false},
      {"proxy", "POST", "/api/proxies", {{"name", "office"}, {"host", "127.0.0.1"}, {"port", 3128}}, true},
  };

  OJson table = OJson::array();
  for (const auto& c : cases) {
    table.push_back({{"name", c.name}, {"method", c.method}, {"path", c.path}, {"body", c.body}});
  }
  const OJson result = checked(folder, table);
  ASSERT_TRUE(result.is_object());
  EXPECT_TRUE(result["document"]["valid"].get<bool>()) << result["document"]["errors"].dump(2).substr(0, 4000);
  EXPECT_TRUE(result["components"].empty()) << result["components"].dump(2).substr(0, 4000);
  // A default is a value its own property takes.
  EXPECT_TRUE(result["defaults"].empty()) << result["defaults"].dump(2).substr(0, 4000);
  ASSERT_EQ(result["cases"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OJson& r = result["cases"][i];
    EXPECT_TRUE(r["found"].get<bool>()) << cases[i].name << ": no requestBody for " << cases[i].path;
    EXPECT_EQ(r["valid"].get<bool>(), cases[i].valid) << cases[i].name << ": " << r["errors"].dump().substr(0, 1500);
  }
}

// One request the server is sent: its operation, the target it is sent to
// and its body or query values. Whether the server refuses it (422) is
// what the description must say of it.
struct RequestCase {
  std::string name;
  std::string method;
  std::string path;    // the operation's path, with its `{name}` segments
  std::string target;  // the concrete path sent to
  OJson body = nullptr;           // a JSON body, when not null
  OJson query = OJson::object();  // query values, by the type their parameter reads
  int status = 200;               // what the server answers; only a 422 calls the request invalid
};

TEST_F(ApiDescription, CallsInvalidWhatTheServerRefuses) {
  const fs::path folder = server.home() / "refused";
  spit(folder / "csv" / "people.csv", "id,name\n1,Ada\n");
  const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder / "csv", "People"));
  ASSERT_EQ(csv.status, 200) << csv.text;
  const std::string csv_id = csv.json()["id"].get<std::string>();
  const HttpAnswer made = post("/api/adaptors/new?name=Scripted");
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string made_id = made.json()["id"].get<std::string>();

  OJson project = new_project("Refused");
  project["procedures"] = main_procedure(OJson::array({migrate_records("people", "people", all_mapping_kinds())}));
  OJson unknown_type = project;
  unknown_type["procedures"][0]["steps"][0]["field_mappings"]["Total"]["target_data_type"] = {{"name", "texty"}};
  OJson correlated = project;
  correlated["table_correlations"] = OJson::array(
      {{{"id", "c1"}, {"name", "By email"}, {"source_connection_id", "src"}, {"source_table_name", "people"},
        {"target_connection_id", "dst"}, {"target_table_name", "people"}, {"query", nullptr},
        {"use_simple_mapping", true}}});
  OJson correlation_unnamed = correlated;
  correlation_unnamed["table_correlations"][0]["name"] = 5;

  OJson adaptor = rest_adaptor();
  adaptor["endpoints"][1]["parameters"] =
      OJson::array({{{"name", "since"}, {"data_type", {{"name", "date"}}}, {"description", "Changed since"}}});
  OJson parameter_undescribed = adaptor;
  parameter_undescribed["endpoints"][1]["parameters"][0].erase("description");
  OJson odd_format = adaptor;
  odd_format["data_schemes"][0]["null_format"] = "Sometimes";
  OJson old_format = adaptor;
  old_format["data_schemes"][0] = {{"id", "old"}, {"name", "Old"}, {"null_format", "EmptyString"},
                                   {"boolean_format", "LowerCase"}, {"string_format", "Unquoted"},
                                   {"numeric_format", "Literal"}, {"datetime_format", "%Y-%m-%dT%H:%M:%S"}};

  const OJson rest_details = {{"api_root", "http://127.0.0.1:1/"}, {"tag", "t"}};
  const std::string records = "/api/connections/" + csv_id + "/relationships/people/1/query";
  const OJson matching = {{"step_data", {{"source_connection_id", "src"}, {"source_table_name", "people"}}},
                          {"connection_dict", {{"src", {{"connection_id", csv_id}}}}},
                          {"target_field_names", OJson::array({"name"})}};
  OJson loose_matching = matching;
  loose_matching["type_conversion"] = "loose";
  const OJson formula = {{"expression_string", "1 + 1"}};
  const OJson text_variable = {{"name", "who"}, {"data_type", {{"name", "string"}}}, {"value", "Ada"}};

  const std::vector<RequestCase> cases = {
      {"a connection of an unknown kind", "POST", "/api/connections/save", "/api/connections/save",
       {{"type", "FTPConnection"}, {"adaptor_id", "csv"}, {"name", "Odd"}, {"connection_details", {{"path", "/tmp"}}}},
       {}, 422},
      {"connection details holding a flag", "POST", "/api/connections/save", "/api/connections/save",
       {{"type", "CSVConnection"}, {"adaptor_id", "csv"}, {"name", "Flagged"},
        {"connection_details", {{"path", (folder / "csv").string()}, {"recursive", true}}}},
       {}, 422},
      {"connection details holding a list", "POST", "/api/connections/test-temporary",
       "/api/connections/test-temporary",
       rest_connection_body("described-notes", "Listed", {{"api_root", OJson::array({"http://127.0.0.1:1/"})}}),
       {}, 422},
      {"an SQLite connection to its file", "POST", "/api/connections/save", "/api/connections/save",
       {{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", "Lite"}, {"db_type", "SQLITE"},
        {"connection_details", {{"file_path", (folder / "lite.db").string()}}}},
       {}, 200},
      {"a database of an unknown kind", "POST", "/api/connections/save", "/api/connections/save",
       {{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", "Odd"}, {"db_type", "DBASE"},
        {"connection_details", {{"file_path", (folder / "odd.db").string()}}}},
       {}, 422},
      {"a connection with more threads than 64 bits hold", "POST", "/api/connections/save", "/api/connections/save",
       {{"type", "CSVConnection"}, {"adaptor_id", "csv"}, {"name", "Busy"},
        {"connection_details", {{"path", (folder / "csv").string()}}}, {"max_threads", 1e20}},
       {}, 422},
      {"an updated connection's details holding a flag", "PUT", "/api/connections/{connection_id}/update",
       "/api/connections/" + csv_id + "/update",
       {{"id", csv_id}, {"name", "People"}, {"connection_details", {{"path", (folder / "csv").string()}, {"x", false}}},
        {"max_threads", 1}, {"metadata_cache_enabled", true}},
       {}, 422},
      {"a project whose mapping has a type not of the twelve", "POST", "/api/projects/save", "/api/projects/save",
       unknown_type, {}, 422},
      {"a project with a table correlation", "POST", "/api/projects/save", "/api/projects/save", correlated, {}, 200},
      {"a project whose correlation's name is a number", "POST", "/api/projects/save", "/api/projects/save",
       correlation_unnamed, {}, 422},
      {"an adaptor whose endpoint takes a parameter", "POST", "/api/adaptors/save", "/api/adaptors/save", adaptor, {},
       200},
      {"an adaptor whose parameter has no description", "POST", "/api/adaptors/save", "/api/adaptors/save",
       parameter_undescribed, {}, 422},
      {"an adaptor's format set with an unknown null format", "POST", "/api/adaptors/save", "/api/adaptors/save",
       odd_format, {}, 422},
      {"an adaptor's format set in the older form", "POST", "/api/adaptors/save", "/api/adaptors/save", old_format,
       {}, 200},
      {"an endpoint test of an adaptor that is a text", "POST", "/api/adaptors/test-endpoint",
       "/api/adaptors/test-endpoint",
       {{"adaptor", "described-notes"}, {"connection_id", csv_id}, {"endpoint_id", "list"}}, {}, 422},
      // A table without a key has no record to follow from: refused, but
      // not as a body of the wrong shape.
      {"related records followed outgoing", "POST", "/api/connections/{connection_id}/relationships/{table_name}/{record_id}/query",
       records, {{"field_name", "name"}, {"relationship_type", "outgoing"}}, {}, 400},
      {"related records followed sideways", "POST",
       "/api/connections/{connection_id}/relationships/{table_name}/{record_id}/query", records,
       {{"field_name", "name"}, {"relationship_type", "sideways"}}, {}, 422},
      // A step without its target is answered, but not as a body of the wrong shape.
      {"fields matched", "POST", "/api/projects/match-fields", "/api/projects/match-fields", matching, {}, 400},
      {"fields matched loosely", "POST", "/api/projects/match-fields", "/api/projects/match-fields", loose_matching,
       {}, 422},
      {"fields matched from a step that is a list", "POST", "/api/projects/match-fields", "/api/projects/match-fields",
       {{"step_data", OJson::array()}, {"connection_dict", OJson::object()}, {"target_field_names", OJson::array()}},
       {}, 422},
      {"a formula with a variable", "POST", "/api/formula/validate", "/api/formula/validate",
       {{"formula", formula}, {"variables", OJson::array({text_variable})}}, {}, 200},
      {"a formula that is not an expression", "POST", "/api/formula/validate", "/api/formula/validate",
       {{"formula", {{"text", "1 + 1"}}}}, {}, 422},
      {"a formula with a variable of no name", "POST", "/api/formula/validate", "/api/formula/validate",
       {{"formula", formula}, {"variables", OJson::array({{{"data_type", {{"name", "string"}}}}})}}, {}, 422},
      {"a formula with a variable of a type not of the twelve", "POST", "/api/formula/validate",
       "/api/formula/validate",
       {{"formula", formula}, {"variables", OJson::array({{{"name", "who"}, {"data_type", {{"name", "texty"}}}}})}},
       {}, 422},
      {"a page of runs", "GET", "/api/executions/paginated", "/api/executions/paginated", nullptr,
       {{"offset", 0}, {"limit", 5}}, 200},
      {"a page of runs before the first", "GET", "/api/executions/paginated", "/api/executions/paginated", nullptr,
       {{"offset", -1}}, 422},
      {"a page of runs of fewer than none", "GET", "/api/executions/paginated", "/api/executions/paginated", nullptr,
       {{"limit", -1}}, 422},
      {"a script", "POST", "/api/adaptors/{adaptor_id}/scripts", "/api/adaptors/" + made_id + "/scripts", nullptr,
       {{"name", "rows.py"}, {"action_name", "extract"}}, 200},
      {"a script named into a folder", "POST", "/api/adaptors/{adaptor_id}/scripts",
       "/api/adaptors/" + made_id + "/scripts", nullptr, {{"name", "a/b"}, {"action_name", "extract"}}, 422},
      {"a script named with a backslash", "POST", "/api/adaptors/{adaptor_id}/scripts",
       "/api/adaptors/" + made_id + "/scripts", nullptr, {{"name", "a\\b"}, {"action_name", "extract"}}, 422},
      {"a script of no name", "POST", "/api/adaptors/{adaptor_id}/scripts", "/api/adaptors/" + made_id + "/scripts",
       nullptr, {{"name", ""}, {"action_name", "extract"}}, 422},
      {"a script named with a NUL", "POST", "/api/adaptors/{adaptor_id}/scripts",
       "/api/adaptors/" + made_id + "/scripts", nullptr, {{"name", std::string("a\0b", 3)}, {"action_name", "extract"}},
       422},
  };

  OJson table = OJson::array();
  for (const auto& c : cases) {
    std::string target = c.target;
    char joint = '?';
    for (const auto& [key, value] : c.query.items()) {
      target += joint + key + "=" + url_encode(value.is_string() ? value.get<std::string>() : value.dump());
      joint = '&';
    }
    const HttpAnswer answer = c.body.is_null() ? (c.method == "GET" ? get(target) : post(target))
                                               : send_json(c.method, target, c.body);
    // The server's answer is the oracle: the fixture must reach the check it names.
    ASSERT_EQ(answer.status, c.status) << c.name << ": " << answer.text.substr(0, 1500);
    OJson row = {{"name", c.name}, {"method", c.method}, {"path", c.path}};
    if (c.body.is_null()) {
      row["query"] = c.query;
    } else {
      row["body"] = c.body;
    }
    table.push_back(row);
  }
  const OJson result = checked(folder, table);
  ASSERT_TRUE(result.is_object());
  EXPECT_TRUE(result["document"]["valid"].get<bool>()) << result["document"]["errors"].dump(2).substr(0, 4000);
  EXPECT_TRUE(result["components"].empty()) << result["components"].dump(2).substr(0, 4000);
  ASSERT_EQ(result["cases"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OJson& r = result["cases"][i];
    EXPECT_TRUE(r["found"].get<bool>()) << cases[i].name << ": no " << cases[i].method << " " << cases[i].path;
    EXPECT_EQ(r["valid"].get<bool>(), cases[i].status != 422)
        << cases[i].name << " (the server answered " << cases[i].status << "): " << r["errors"].dump().substr(0, 1500);
  }
  // The records read by readers of their own are described by what those
  // readers take, not as any object.
  const OJson described = document();
  const OJson& schemas = described["components"]["schemas"];
  EXPECT_EQ(schemas["DataType"]["properties"]["name"]["enum"],
            OJson::array({"boolean", "integer", "numeric", "string", "datetime", "date", "time", "duration", "file",
                          "list", "currency", "other"}));
  for (const char* name : {"Variable", "DataType", "TableCorrelation", "DataFormatSet", "EndpointParameter"}) {
    EXPECT_TRUE(schemas[name].contains("properties")) << name << ": " << schemas[name].dump();
  }
}

TEST_F(ApiDescription, DescribesTheAnswersTheServerGives) {
  const fs::path folder = server.home() / "answers";
  spit(folder / "csv" / "people.csv", "id,name\n1,Ada\n2,Grace\n");
  auto del = [&](const std::string& target) {
    auto cli = server.client();
    cli.set_read_timeout(30, 0);
    auto res = cli.Delete(target, server.own_host());
    return res ? HttpAnswer{res->status, res->body} : HttpAnswer{};
  };

  std::vector<AnswerCase> cases;
  const HttpAnswer saved = post_json("/api/connections/save", csv_connection_body(folder / "csv", "People"));
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::string csv_id = saved.json()["id"].get<std::string>();
  const std::string base = "/api/connections/" + csv_id;
  const OJson filter = {{"type_name", "standard"}, {"query_string", "[name] = 'Ada'"}};
  cases.push_back({"a saved connection", "POST", "/api/connections/save", saved});
  cases.push_back({"the listing of connections", "GET", "/api/connections", get("/api/connections")});
  cases.push_back({"a tested connection", "POST", "/api/connections/{connection_id}/test", post(base + "/test")});
  cases.push_back({"the tables", "GET", "/api/connections/{connection_id}/tables", get(base + "/tables")});
  cases.push_back({"a table", "GET", "/api/connections/{connection_id}/tables/{table_name}",
                   get(base + "/tables/people")});
  cases.push_back({"a table's fields", "GET", "/api/connections/{connection_id}/tables/{table_name}/fields",
                   get(base + "/tables/people/fields")});
  cases.push_back({"a page of records", "POST", "/api/connections/{connection_id}/query-data",
                   post_json(base + "/query-data", {{"table_name", "people"}, {"query", filter}, {"limit", 10}})});
  cases.push_back({"a count", "POST", "/api/connections/{connection_id}/source-count",
                   post_json(base + "/source-count", {{"table_name", "people"}, {"query", filter}})});
  cases.push_back({"a parsed query", "POST", "/api/connections/{connection_id}/parse-query",
                   post_json(base + "/parse-query", {{"table_name", "people"}, {"query", filter}})});
  cases.push_back({"a query that does not parse", "POST", "/api/connections/{connection_id}/parse-query",
                   post_json(base + "/parse-query",
                             {{"table_name", "people"}, {"query", {{"type_name", "standard"}, {"query_string", "[name] ="}}}})});
  cases.push_back({"uploaded CSV files", "POST", "/api/connections/{connection_id}/csv-files/upload",
                   upload_csv(csv_id, "extra.csv", "a,b\n1,2\n")});
  cases.push_back({"the CSV files", "GET", "/api/connections/{connection_id}/csv-files", get(base + "/csv-files")});
  cases.push_back({"the message of a CSV file's delete", "DELETE", "/api/connections/{connection_id}/csv-files/{file_name}",
                   del(base + "/csv-files/extra.csv")});
  cases.push_back({"an updated connection", "PUT", "/api/connections/{connection_id}/update",
                   send_json("PUT", base + "/update",
                             {{"id", csv_id}, {"name", "People"}, {"connection_details", {{"path", (folder / "csv").string()}}},
                              {"max_threads", 2}, {"metadata_cache_enabled", true}})});
  cases.push_back({"the tables in memory of a CSV connection", "GET", "/api/connections/{connection_id}/in-memory-cache",
                   get(base + "/in-memory-cache")});
  cases.push_back({"a cleared cache", "POST", "/api/connections/{connection_id}/clear-cache", post(base + "/clear-cache")});
  cases.push_back({"the relationships", "GET", "/api/connections/{connection_id}/relationships",
                   get(base + "/relationships")});
  cases.push_back({"the message of a relationship cache's delete", "DELETE",
                   "/api/connections/{connection_id}/relationships", del(base + "/relationships")});

  const HttpAnswer proxy = post_json("/api/proxies", {{"name", "office"}, {"host", "127.0.0.1"}, {"port", 3128}});
  ASSERT_EQ(proxy.status, 200) << proxy.text;
  const std::string proxy_id = proxy.json()["id"].get<std::string>();
  cases.push_back({"a created proxy", "POST", "/api/proxies", proxy});
  cases.push_back({"a proxy", "GET", "/api/proxies/{proxy_id}", get("/api/proxies/" + proxy_id)});
  cases.push_back({"the proxies", "GET", "/api/proxies", get("/api/proxies")});
  cases.push_back({"the message of a proxy's delete", "DELETE", "/api/proxies/{proxy_id}",
                   del("/api/proxies/" + proxy_id)});

  // A project whose one step runs a line of Python: its run leaves a record.
  OJson project = new_project("Answered");
  project["procedures"] = main_procedure(OJson::array({script_step("s1", "pass")}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED");
  const std::string project_id = project["id"].get<std::string>();
  cases.push_back({"a loaded project", "GET", "/api/projects/load", get("/api/projects/load?project_id=" + project_id)});
  cases.push_back({"every project", "GET", "/api/projects/all", get("/api/projects/all")});
  cases.push_back({"the recent projects", "GET", "/api/projects/recent", get("/api/projects/recent?count=5")});
  cases.push_back({"an execution record", "GET", "/api/executions/load", load(run)});
  cases.push_back({"a run's project", "GET", "/api/executions/project",
                   get("/api/executions/project?execution_path=" + url_encode(run.string()))});
  // A project whose steps read every record: no filter on either, which
  // the server writes as a null query.
  OJson unfiltered = new_project("Unfiltered");
  unfiltered["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", csv_id}}},
                                   {"Target", {{"id", "dst"}, {"connection_id", csv_id}}}};
  unfiltered["procedures"] = main_procedure(OJson::array(
      {{{"type_name", "Extract Records"}, {"id", "er1"}, {"identifier", "Read"}, {"connection_id", "src"},
        {"table_name", "people"}},
       migrate_records("people", "people", {{"name", simple_mapping("name")}})}));
  const HttpAnswer unfiltered_saved = post_json("/api/projects/save", unfiltered);
  ASSERT_EQ(unfiltered_saved.status, 200) << unfiltered_saved.text;
  const HttpAnswer unfiltered_loaded = get("/api/projects/load?project_id=" + unfiltered["id"].get<std::string>());
  ASSERT_EQ(unfiltered_loaded.status, 200) << unfiltered_loaded.text;
  const OJson loaded_steps = unfiltered_loaded.json()["procedures"][0]["steps"];
  ASSERT_TRUE(loaded_steps[0]["query"].is_null()) << loaded_steps.dump();
  ASSERT_TRUE(loaded_steps[1]["options"]["query"].is_null()) << loaded_steps.dump();
  cases.push_back({"a loaded project whose steps have no filter", "GET", "/api/projects/load", unfiltered_loaded});
  // Sent back as it came, the server takes it again.
  const HttpAnswer resaved = post_json("/api/projects/save", unfiltered_loaded.json());
  ASSERT_EQ(resaved.status, 200) << resaved.text;
  cases.push_back({"a saved project whose steps have no filter", "POST", "/api/projects/save", resaved});

  cases.push_back({"the preferences", "GET", "/api/preferences", get("/api/preferences")});
  cases.push_back({"the volume", "GET", "/api/volume/info", get("/api/volume/info")});

  check_answers(folder, cases);
}

TEST_F(ApiDescription, DescribesTheAnswersOfAdaptorsRunsAndFormulas) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  const fs::path folder = server.home() / "more-answers";
  spit(folder / "source" / "people.csv", "id,name\n1,Ada\n2,Grace\n");
  spit(folder / "target" / "copy.csv", "id,name\n");
  std::vector<AnswerCase> cases;

  // Adaptors: the built-in kinds, one made here with a script, one loaded
  // from a file and one uploaded.
  cases.push_back({"the adaptors", "GET", "/api/adaptors/", get("/api/adaptors/")});
  cases.push_back({"the database types", "GET", "/api/adaptors/database-types", get("/api/adaptors/database-types")});
  cases.push_back({"the CSV adaptor", "GET", "/api/adaptors/{adaptor_id}", get("/api/adaptors/csv")});
  cases.push_back({"the database adaptor", "GET", "/api/adaptors/{adaptor_id}", get("/api/adaptors/database")});
  const HttpAnswer made = post("/api/adaptors/new?name=Made");
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string made_id = made.json()["id"].get<std::string>();
  cases.push_back({"a new adaptor", "POST", "/api/adaptors/new", made});
  const HttpAnswer script = post("/api/adaptors/" + made_id + "/scripts?name=rows.py&action_name=extract");
  ASSERT_EQ(script.status, 200) << script.text;
  cases.push_back({"an adaptor's scripts", "GET", "/api/adaptors/{adaptor_id}/scripts-info",
                   get("/api/adaptors/" + made_id + "/scripts-info")});
  cases.push_back({"what each action's script does", "GET", "/api/adaptors/{adaptor_id}/scripts/descriptions",
                   get("/api/adaptors/" + made_id + "/scripts/descriptions")});

  OJson notes = rest_adaptor();
  notes["tables"]["notes"]["fetch_in_memory"] = true;
  spit(folder / "notes.json", notes.dump());
  cases.push_back({"a loaded adaptor", "POST", "/api/adaptors/load",
                   post("/api/adaptors/load?file_path=" + url_encode((folder / "notes.json").string()))});
  cases.push_back({"a REST adaptor", "GET", "/api/adaptors/{adaptor_id}", get("/api/adaptors/described-notes")});
  OJson uploaded = api_adaptor("Uploaded notes", "uploaded-notes", tagged_notes_parts());
  uploaded["endpoints"] = OJson::array({endpoint("Test", "ping", "GET", "notes?_limit=1")});
  // This one declares a secret input, so its answer carries the list that
  // the other adaptors' answers leave out.
  uploaded["secret_connection_inputs"] = OJson::array({"tag"});
  {
    auto cli = server.client();
    httplib::MultipartFormDataItems items = {{"file", uploaded.dump(), "uploaded.json", "application/json"}};
    auto res = cli.Post("/api/adaptors/upload", server.own_host(), items);
    ASSERT_TRUE(res);
    cases.push_back({"an uploaded adaptor", "POST", "/api/adaptors/upload", HttpAnswer{res->status, res->body}});
  }

  // A REST connection to json-server's notes of a tag of this test alone:
  // its endpoints, and its table fetched into memory.
  const HttpAnswer rest = post_json(
      "/api/connections/save",
      rest_connection_body("described-notes", "Notes",
                           {{"api_root", json_server + "/"}, {"tag", "described-" + std::to_string(::getpid())}}));
  ASSERT_EQ(rest.status, 200) << rest.text;
  const std::string rest_id = rest.json()["id"].get<std::string>();
  const std::string rest_base = "/api/connections/" + rest_id;
  cases.push_back({"an updated REST connection", "PUT", "/api/connections/{connection_id}/update",
                   send_json("PUT", rest_base + "/update",
                             {{"id", rest_id}, {"name", "Notes"},
                              {"connection_details", {{"api_root", json_server + "/"}, {"tag", "described-updated"}}},
                              {"max_threads", 2}, {"metadata_cache_enabled", true}})});
  cases.push_back({"a REST connection's endpoints", "GET", "/api/connections/{connection_id}/endpoints",
                   get(rest_base + "/endpoints")});
  cases.push_back({"a table fetched into memory", "POST",
                   "/api/connections/{connection_id}/in-memory-cache/fetch/{table_name}",
                   post(rest_base + "/in-memory-cache/fetch/notes")});
  cases.push_back({"the tables in memory", "GET", "/api/connections/{connection_id}/in-memory-cache",
                   get(rest_base + "/in-memory-cache")});

  // Formulas: checked on a CSV table, and the function documentation.
  const HttpAnswer source = post_json("/api/connections/save", csv_connection_body(folder / "source", "Source"));
  ASSERT_EQ(source.status, 200) << source.text;
  const std::string source_id = source.json()["id"].get<std::string>();
  const HttpAnswer target = post_json("/api/connections/save", csv_connection_body(folder / "target", "Target"));
  ASSERT_EQ(target.status, 200) << target.text;
  const std::string target_id = target.json()["id"].get<std::string>();
  const std::string formula_route = "/api/connections/" + source_id + "/validate-formula?table_name=people&formula=";
  cases.push_back({"a sound formula", "GET", "/api/connections/{connection_id}/validate-formula",
                   get(formula_route + url_encode("[name] + '!'"))});
  cases.push_back({"a formula with an issue", "GET", "/api/connections/{connection_id}/validate-formula",
                   get(formula_route + url_encode("[nobody] +"))});
  cases.push_back({"the formula functions", "GET", "/api/formula-functions", get("/api/formula-functions")});

  // A migration from one CSV folder to the other: its start, its report and
  // the lists of runs.
  OJson project = new_project("Migrated");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(
      OJson::array({migrate_records("people", "copy", {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}})}));
  const HttpAnswer saved = post_json("/api/projects/save", project);
  ASSERT_EQ(saved.status, 200) << saved.text;
  const HttpAnswer started = execute(project["id"].get<std::string>());
  ASSERT_EQ(started.status, 200) << started.text;
  cases.push_back({"a saved project", "POST", "/api/projects/save", saved});
  cases.push_back({"a started run", "POST", "/api/projects/execute", started});
  const fs::path run = started.json()["execution_path"].get<std::string>();
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text;
  cases.push_back({"a run's record report", "GET", "/api/executions/get_record_report", record_report(run)});
  cases.push_back({"the runs", "GET", "/api/executions", get("/api/executions")});
  cases.push_back({"a page of runs", "GET", "/api/executions/paginated", get("/api/executions/paginated?limit=5")});

  check_answers(folder, cases);
}

TEST_F(ApiDescription, HoldsTheTrafficOfAProjectWithUnfilteredSteps) {
  // A project of a Migrate Records and an Extract Records step, neither
  // filtered, made, saved, loaded and saved back as loaded, versioned and
  // run, every request and answer through the recording proxy.
  const fs::path folder = server.home() / "traffic";
  spit(folder / "source" / "people.csv", "id,name\n1,Ada\n2,Grace\n");
  spit(folder / "target" / "copy.csv", "id,name\n");
  traffic::RecordingProxy proxy(server.port());
  httplib::Client through("127.0.0.1", proxy.port());
  through.set_read_timeout(120, 0);
  const auto answer = [](const httplib::Result& res) { return res ? HttpAnswer{res->status, res->body} : HttpAnswer{}; };
  const auto send = [&](const std::string& method, const std::string& target, const OJson& body = nullptr) {
    if (method == "GET") return answer(through.Get(target.c_str()));
    if (body.is_null()) return answer(through.Post(target.c_str()));
    return answer(through.Post(target.c_str(), body.dump(), "application/json"));
  };

  const HttpAnswer source = send("POST", "/api/connections/save", csv_connection_body(folder / "source", "Source"));
  ASSERT_EQ(source.status, 200) << source.text;
  const HttpAnswer target = send("POST", "/api/connections/save", csv_connection_body(folder / "target", "Target"));
  ASSERT_EQ(target.status, 200) << target.text;
  const HttpAnswer created = send("POST", "/api/projects/new?name=Unfiltered&location=" + url_encode(projects().string()));
  ASSERT_EQ(created.status, 200) << created.text;
  OJson project = created.json();
  const std::string id = project["id"].get<std::string>();
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source.json()["id"]}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target.json()["id"]}}}};
  project["procedures"] = main_procedure(OJson::array(
      {{{"type_name", "Extract Records"}, {"id", "ex1"}, {"identifier", "Extract"}, {"connection_id", "src"},
        {"table_name", "people"}},
       migrate_records("people", "copy", {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}})}));
  ASSERT_EQ(send("POST", "/api/projects/save", project).status, 200);
  const HttpAnswer loaded = send("GET", "/api/projects/load?project_id=" + id);
  ASSERT_EQ(loaded.status, 200) << loaded.text;
  ASSERT_TRUE(loaded.json()["procedures"][0]["steps"][0]["query"].is_null()) << loaded.text;
  ASSERT_EQ(send("POST", "/api/projects/save", loaded.json()).status, 200);
  const std::string path = loaded.json()["path"].get<std::string>();
  OJson as_version = loaded.json();
  as_version["version_name"] = "first";
  const HttpAnswer version = send("POST", "/api/projects/save-as-version?project_path=" + url_encode(path), as_version);
  ASSERT_EQ(version.status, 200) << version.text;
  const HttpAnswer versions = send("GET", "/api/projects/versions?project_path=" + url_encode(path));
  ASSERT_EQ(versions.status, 200) << versions.text;
  ASSERT_FALSE(versions.json().empty()) << versions.text;
  EXPECT_EQ(send("POST", "/api/projects/revert-to-version?project_path=" + url_encode(path) + "&version_name=first")
                .status, 200);
  ASSERT_EQ(send("POST", "/api/projects/save-as?new_name=Unfiltered%20copy&new_location=" + url_encode(projects().string()),
                 loaded.json()).status, 200);
  const HttpAnswer started = send("POST", "/api/projects/execute?project_id=" + id + "&procedure_id=main");
  ASSERT_EQ(started.status, 200) << started.text;
  const fs::path run = started.json()["execution_path"].get<std::string>();
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text;
  EXPECT_EQ(send("GET", "/api/executions/load?execution_path=" + url_encode(run.string())).status, 200);
  EXPECT_EQ(send("GET", "/api/executions/project?execution_path=" + url_encode(run.string())).status, 200);
  EXPECT_EQ(send("GET", "/api/executions/get_record_report?execution_path=" + url_encode(run.string()) + "&step_id=mr1")
                .status, 200);

  traffic::expect_described(document().dump(), proxy.exchanges(), folder / "checked");
}

// One refusal the server answers, of each kind it gives: what is sent
// and the status it comes back with.
struct RefusalCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body = {};  // sent as `content_type`
  std::string content_type = "application/json";
  int status = 0;
};

TEST_F(ApiDescription, DeclaresEveryRefusalItAnswers) {
  // Each answer, through the recording proxy, is held to the description:
  // its status one its operation declares, its body the declared error body.
  const fs::path folder = server.home() / "refusals";
  fs::create_directories(folder / "csv");
  traffic::RecordingProxy proxy(server.port());
  httplib::Client through("127.0.0.1", proxy.port());
  through.set_read_timeout(60, 0);
  const auto send = [&](const RefusalCase& c) {
    httplib::Result res = c.method == "GET"   ? through.Get(c.target.c_str())
                          : c.method == "PUT" ? through.Put(c.target.c_str(), c.body, c.content_type.c_str())
                                              : through.Post(c.target.c_str(), c.body, c.content_type.c_str());
    return res ? HttpAnswer{res->status, res->body} : HttpAnswer{};
  };
  const std::string people = csv_connection_body(folder / "csv", "People").dump();
  ASSERT_EQ(send({"a connection", "POST", "/api/connections/save", people}).status, 200);
  const HttpAnswer made = send({"an adaptor", "POST", "/api/adaptors/new?name=Refusing"});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string script = "/api/adaptors/" + made.json()["id"].get<std::string>() + "/scripts?name=rows.py&action_name=extract";
  ASSERT_EQ(send({"a script", "POST", script}).status, 200);
  // A run folder whose record the worker has not written yet.
  const HttpAnswer project =
      send({"a project", "POST", "/api/projects/new?name=Waiting&location=" + url_encode(projects().string())});
  ASSERT_EQ(project.status, 200) << project.text;
  const fs::path run = fs::path(project.json()["path"].get<std::string>()) / "executions" / "Main" / "Execution 1";
  fs::create_directories(run);

  const std::vector<RefusalCase> cases = {
      {"a connection named as one that exists", "POST", "/api/connections/save", people, "application/json", 400},
      {"a project of an id nobody saved, run", "POST", "/api/projects/execute?project_id=nosuch&procedure_id=main", "",
       "application/json", 404},
      {"a script made again", "POST", script, "", "application/json", 409},
      {"a run whose record is not written yet", "GET", "/api/executions/load?execution_path=" + url_encode(run.string()),
       "", "application/json", 202},
      {"a schedule switched on the desktop", "POST", "/api/schedules/activate?deployment_id=d1", "", "application/json",
       501},
      {"a body sent as text", "POST", "/api/connections/save", people, "text/plain", 415},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = send(c);
    // The server's answer is the oracle: the fixture must reach the refusal it names.
    ASSERT_EQ(answer.status, c.status) << c.name << ": " << answer.text.substr(0, 1500);
  }
  traffic::expect_described(document().dump(), proxy.exchanges(), folder / "checked");

  // A target beyond what the server reads is refused before any route
  // sees it (and before the proxy would pass it on): the operation it names
  // declares that answer too.
  const HttpAnswer long_target = get("/api/connections?force_fetch=" + std::string(9000, 'x'));
  EXPECT_EQ(long_target.status, 414) << long_target.text;
  EXPECT_TRUE(document()["paths"]["/api/connections"]["get"]["responses"].contains("414"));
}

// Every schema in `node` (any depth) that `fits`, with where it is.
void walk_schemas(const OJson& node, const std::string& at,
                  const std::function<void(const OJson&, const std::string&)>& visit) {
  if (node.is_object()) {
    visit(node, at);
    for (const auto& [key, value] : node.items()) walk_schemas(value, at + "/" + key, visit);
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) walk_schemas(node[i], at + "/" + std::to_string(i), visit);
  }
}

// The values a default could take from the clock or the id generator
// around now: the date in any zone (a day either side of UTC's), or an id
// of the generator's shape.
bool made_from_clock_or_ids(const std::string& text) {
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  for (const auto day : {today - std::chrono::days(1), today, today + std::chrono::days(1)}) {
    const std::chrono::year_month_day date{day};
    char text_of_day[16];
    std::snprintf(text_of_day, sizeof text_of_day, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    if (text.find(text_of_day) != std::string::npos) return true;
  }
  return std::regex_search(text, uuid);
}

TEST_F(ApiDescription, IsTheSameAtEveryStart) {
  // A second program over a home of its own, started after the wall
  // clock's second has changed: both describe the API byte for byte alike,
  // so nothing made when a program starts (ids, times) is written as a
  // default a client would copy into every object it makes.
  const std::string first = traffic::server_description(server.port());
  ASSERT_FALSE(first.empty());
  std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                std::chrono::seconds(1));
  testing::NativeProcess other;
  other.start();
  ASSERT_TRUE(other.wait_ready()) << other.console();
  const std::string second = traffic::server_description(other.port());
  EXPECT_EQ(first, second);
  // Nor does any default hold a value made from the clock or the id
  // generator, which a start within the same second would not tell apart.
  std::vector<std::string> made_defaults;
  walk_schemas(OJson::parse(first), "#", [&](const OJson& schema, const std::string& at) {
    if (schema.contains("default") && made_from_clock_or_ids(schema["default"].dump())) {
      made_defaults.push_back(at + ": " + schema["default"].dump());
    }
  });
  EXPECT_TRUE(made_defaults.empty()) << ::testing::PrintToString(made_defaults);
  // A step's id, made by the server for each new step, has no default
  // and says who makes it.
  const OJson doc = OJson::parse(first);
  const OJson& step_id = doc["components"]["schemas"]["ExtractRecords"]["properties"]["id"];
  EXPECT_FALSE(step_id.contains("default")) << step_id.dump();
  EXPECT_NE(step_id.value("description", "").find("the server makes one"), std::string::npos) << step_id.dump();
}

TEST_F(ApiDescription, SaysWhatEveryArrayHoldsAndOneBoundASide) {
  // What linters of descriptions ask: an array schema says what its items
  // are (a pair given by prefixItems says nothing comes after it), and no
  // number has both an inclusive and an exclusive bound on one side.
  const OJson doc = document();
  std::vector<std::string> arrays_without_items, doubly_bounded;
  walk_schemas(doc, "#", [&](const OJson& schema, const std::string& at) {
    if (schema.value("type", OJson()) == "array" && !schema.contains("items")) arrays_without_items.push_back(at);
    if ((schema.contains("minimum") && schema.contains("exclusiveMinimum")) ||
        (schema.contains("maximum") && schema.contains("exclusiveMaximum"))) {
      doubly_bounded.push_back(at);
    }
  });
  EXPECT_TRUE(arrays_without_items.empty()) << ::testing::PrintToString(arrays_without_items);
  EXPECT_TRUE(doubly_bounded.empty()) << ::testing::PrintToString(doubly_bounded);
  const OJson& limit = doc["components"]["schemas"]["QueryDataRequest"]["properties"]["limit"];
  EXPECT_EQ(limit.value("exclusiveMinimum", OJson()), 0) << limit.dump();
  EXPECT_EQ(limit.value("maximum", OJson()), 1000) << limit.dump();
}

TEST_F(ApiDescription, DescribesEveryRouteAndNothingElse) {
  // The application as the program builds it: the /api router, the loop
  // check and the description's own pages, which the description leaves out.
  const fs::path frontend = server.home() / "frontend-build";
  fs::create_directories(frontend / "static");
  fs::create_directories(frontend / "_app");
  const auto app = api::build_app(frontend);
  std::set<std::pair<std::string, std::string>> served;
  std::set<std::string> own_pages;
  for (const auto& route : app->routes()) {
    if (route.doc.in_schema) {
      served.emplace(lower_ascii(route.method), route.path);
    } else {
      own_pages.insert(route.path);
    }
  }
  EXPECT_TRUE(served.count({"get", "/check-loop"}));
  EXPECT_EQ(own_pages, (std::set<std::string>{"/openapi.json", "/docs", "/docs/oauth2-redirect", "/redoc"}));

  const OJson doc = document();
  std::set<std::pair<std::string, std::string>> described;
  for (const auto& [path, operations] : doc["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) described.emplace(method, path);
  }
  EXPECT_EQ(described, served);
}

TEST_F(ApiDescription, IsReachedFromTheNoticePage) {
  // The page at / of a build without the web frontend leads to the pages
  // that read the description, and they are there.
  const HttpAnswer notice = get("/");
  ASSERT_EQ(notice.status, 200);
  for (const std::string page : {"/docs", "/redoc"}) {
    EXPECT_NE(notice.text.find("href=\"" + page + "\""), std::string::npos) << page << " in:\n" << notice.text;
    EXPECT_EQ(get(page).status, 200) << page;
  }
}

TEST_F(ApiDescription, DescribesTheBodyOfEveryAnswerItDeclares) {
  // Every status an operation declares comes with the body the server sends.
  const OJson doc = document();
  for (const auto& [path, operations] : doc["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      for (const auto& [status, response] : operation["responses"].items()) {
        EXPECT_TRUE(response.contains("content") && !response["content"].empty())
            << method << " " << path << " declares " << status << " without its body";
      }
    }
  }
  // Answers of things that are not there are held to their declared 404.
  std::vector<AnswerCase> cases;
  cases.push_back({"an unknown project", "GET", "/api/projects/load", get("/api/projects/load?project_id=nosuch"), 404});
  cases.push_back({"an unknown proxy", "GET", "/api/proxies/{proxy_id}", get("/api/proxies/nosuch"), 404});
  check_answers(server.home() / "not-found", cases);
}

TEST_F(ApiDescription, GivesParametersAndUnionsTheirShapes) {
  const OJson doc = document();
  // The log stream's history size, an integer query parameter.
  bool has_last_n = false;
  for (const auto& p : doc["paths"]["/api/logs"]["get"]["parameters"]) {
    if (p["name"] == "last_n") has_last_n = p["in"] == "query" && p["schema"]["type"] == "integer";
  }
  EXPECT_TRUE(has_last_n);
  // A boolean parameter with its default.
  bool has_force_fetch = false;
  for (const auto& p : doc["paths"]["/api/connections"]["get"]["parameters"]) {
    if (p["name"] == "force_fetch") has_force_fetch = p["schema"] == OJson({{"type", "boolean"}, {"default", false}});
  }
  EXPECT_TRUE(has_force_fetch);
  // Every 422 answer is the validation-error shape.
  EXPECT_EQ(doc["paths"]["/api/projects/save"]["post"]["responses"]["422"]["content"]["application/json"]["schema"],
            OJson({{"$ref", "#/components/schemas/HTTPValidationError"}}));
  // The tagged unions list their tags.
  const OJson& schemas = doc["components"]["schemas"];
  const std::vector<std::pair<std::string, std::vector<std::string>>> unions = {
      {"FieldMapping", {"Formula", "ID", "Lookup", "Match", "Simple"}},
      {"ActionUnion", {"endpoint", "procedure", "script"}},
      {"EndpointUnion", {"Test", "Extract", "Insert"}},
      {"QueryAnnotated", {"basic", "native", "list", "atomic_standard", "combined_standard"}},
  };
  for (const auto& [name, tags] : unions) {
    ASSERT_TRUE(schemas.contains(name)) << name;
    const OJson& mapping = schemas[name]["discriminator"]["mapping"];
    EXPECT_FALSE(mapping.empty()) << name;
    for (const auto& tag : tags) EXPECT_TRUE(mapping.contains(tag)) << name << " lacks " << tag;
  }
}

// The requests the guides (README.md, docs/api.md, docs/adaptors.md) send
// or name: {method, concrete path}, as their curl lines and their prose
// (`POST /api/...`) give them.
std::set<std::pair<std::string, std::string>> guide_requests() {
  std::set<std::pair<std::string, std::string>> out;
  static const std::regex sent(R"(\$[A-Z0-9_]+(/api/[^\s"'?]*))");
  static const std::regex named("`(GET|POST|PUT|PATCH|DELETE) (/api/[^\\s`?]*)");
  static const std::regex explicit_method(R"(-X\s+([A-Z]+))");
  static const std::regex as_query(R"(\s-G\b)");
  static const std::regex with_body(R"(\s(-F|-d|--data)\b)");
  for (const char* guide : {"README.md", "docs/api.md", "docs/adaptors.md"}) {
    std::string text = slurp(fs::path(VX_SOURCE_DIR) / guide);
    for (std::size_t at = 0; (at = text.find("\\\n", at)) != std::string::npos;) text.replace(at, 2, " ");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::string method = "get";
      std::smatch m;
      if (line.find("curl") != std::string::npos) {
        if (std::regex_search(line, m, explicit_method)) {
          method = lower_ascii(m[1].str());
        } else if (!std::regex_search(line, as_query) && std::regex_search(line, with_body)) {
          method = "post";
        }
      }
      for (std::sregex_iterator it(line.begin(), line.end(), sent), end; it != end; ++it) {
        out.emplace(method, (*it)[1].str());
      }
      for (std::sregex_iterator it(line.begin(), line.end(), named), end; it != end; ++it) {
        out.emplace(lower_ascii((*it)[1].str()), (*it)[2].str());
      }
    }
  }
  return out;
}

// The described path `concrete` is sent to: its `{name}` segments stand
// for any one segment, and the path with fewest of them wins.
std::string described_path(const OJson& paths, const std::string& concrete) {
  std::string best;
  int fewest = 1 << 30;
  for (const auto& [path, operations] : paths.items()) {
    const std::string pattern =
        "^" + std::regex_replace(path, std::regex(R"(\{[^}]+\})"), std::string("[^/]+")) + "$";
    if (!std::regex_match(concrete, std::regex(pattern))) continue;
    const auto holes = static_cast<int>(std::count(path.begin(), path.end(), '{'));
    if (holes < fewest) best = path, fewest = holes;
  }
  return best;
}

// The object schema `schema` stands for: through a reference, and through
// a union of it with null.
const OJson& model_behind(const OJson& schemas, const OJson& schema) {
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"].get<std::string>();
    return model_behind(schemas, schemas[ref.substr(ref.rfind('/') + 1)]);
  }
  for (const char* key : {"allOf", "anyOf", "oneOf"}) {
    if (!schema.contains(key)) continue;
    const OJson* only = nullptr;
    int others = 0;
    for (const auto& member : schema[key]) {
      if (member.value("type", OJson()) == "null") continue;
      only = &member;
      ++others;
    }
    if (others == 1) return model_behind(schemas, *only);
  }
  return schema;
}

// Adds to `without` every property under `node`, in the schemas it refers
// to and in their nested schemas, that has no description; `where` names
// the component (or body) it belongs to. Each component is walked once.
void collect_undescribed(const OJson& schemas, const OJson& node, const std::string& where,
                         std::set<std::string>& walked, std::set<std::string>& without) {
  if (node.is_array()) {
    for (const auto& item : node) collect_undescribed(schemas, item, where, walked, without);
    return;
  }
  if (!node.is_object()) return;
  if (node.contains("$ref")) {
    const std::string ref = node["$ref"].get<std::string>();
    const std::string name = ref.substr(ref.rfind('/') + 1);
    if (walked.insert(name).second) collect_undescribed(schemas, schemas[name], name, walked, without);
  }
  for (const auto& [key, value] : node.items()) {
    // Values given as examples, defaults or constants are data, not schemas.
    if (key == "$ref" || key == "discriminator" || key == "default" || key == "const" || key == "enum" ||
        key == "examples" || key == "example") {
      continue;
    }
    if (key == "properties" && value.is_object()) {
      for (const auto& [member, schema] : value.items()) {
        if (!schema.is_object() || !schema.contains("description") || !schema["description"].is_string() ||
            schema["description"].get<std::string>().empty()) {
          without.insert(where + "." + member);
        }
        collect_undescribed(schemas, schema, where + "." + member, walked, without);
      }
      continue;
    }
    collect_undescribed(schemas, value, where, walked, without);
  }
}

TEST_F(ApiDescription, DescribesEveryOperationAndBodyMemberTheGuidesUse) {
  // A reader of the guides who looks a route up in /docs finds what the
  // operation does and what each member of its body means.
  const OJson doc = document();
  const OJson& paths = doc["paths"];
  const OJson& schemas = doc["components"]["schemas"];
  const auto requests = guide_requests();
  ASSERT_GT(requests.size(), 20U);
  std::set<std::string> unknown, operations_without, members_without;
  for (const auto& [method, concrete] : requests) {
    const std::string path = described_path(paths, concrete);
    if (path.empty() || !paths[path].contains(method)) {
      unknown.insert(method + " " + concrete);
      continue;
    }
    const OJson& operation = paths[path][method];
    const std::string name = method + " " + path;
    if (operation.value("description", "").empty()) operations_without.insert(name);
    if (!operation.contains("requestBody")) continue;
    for (const auto& [type, content] : operation["requestBody"]["content"].items()) {
      const OJson& model = model_behind(schemas, content["schema"]);
      const OJson properties = model.contains("properties") ? model["properties"] : OJson::object();
      for (const auto& [member, schema] : properties.items()) {
        if (schema.value("description", "").empty()) members_without.insert(name + ": " + member);
      }
    }
  }
  EXPECT_TRUE(unknown.empty()) << "the guides send requests the description lacks: "
                               << ::testing::PrintToString(unknown);
  EXPECT_TRUE(operations_without.empty()) << operations_without.size() << " operations without a description: "
                                          << ::testing::PrintToString(operations_without);
  EXPECT_TRUE(members_without.empty()) << members_without.size() << " body members without a description: "
                                       << ::testing::PrintToString(members_without);
}

TEST_F(ApiDescription, DescribesEverythingTheGuidesRequestBodiesAndQueriesReach) {
  // Past a body's own members, what they hold (a step's mappings, an
  // endpoint's paths, a filter's parts) is described too, as is every query
  // and path input of those operations.
  const OJson doc = document();
  const OJson& paths = doc["paths"];
  const OJson& schemas = doc["components"]["schemas"];
  const auto requests = guide_requests();
  ASSERT_GT(requests.size(), 20U);
  std::set<std::string> walked, without, parameters_without;
  std::size_t bodies = 0;
  for (const auto& [method, concrete] : requests) {
    const std::string path = described_path(paths, concrete);
    if (path.empty() || !paths[path].contains(method)) continue;  // the test above reports it
    const OJson& operation = paths[path][method];
    const std::string name = method + " " + path;
    for (const auto& parameter : operation.value("parameters", OJson::array())) {
      if (parameter.value("description", "").empty()) {
        parameters_without.insert(name + " " + parameter.value("name", ""));
      }
    }
    if (!operation.contains("requestBody")) continue;
    for (const auto& [type, content] : operation["requestBody"]["content"].items()) {
      ++bodies;
      collect_undescribed(schemas, content["schema"], name, walked, without);
    }
  }
  ASSERT_GT(bodies, 10U);
  // The bodies reach the models of projects and adaptors, not a handful.
  EXPECT_GT(walked.size(), 100U);
  EXPECT_TRUE(without.empty()) << without.size() << " properties without a description: "
                               << ::testing::PrintToString(without);
  EXPECT_TRUE(parameters_without.empty()) << parameters_without.size() << " parameters without a description: "
                                          << ::testing::PrintToString(parameters_without);
}

}  // namespace
}  // namespace vx::test
