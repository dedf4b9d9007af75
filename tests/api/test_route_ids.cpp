// Ids in requests, against the program in a child process: an id that is
// empty, left out or names nothing is refused with a 4xx, nothing is
// written, and the program goes on answering; a project or adaptor that
// holds two items of one id is refused naming it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// An id no object has: twelve hexadecimal digits, as ids are.
const char* const kUnknownId = "0123456789ab";

class RouteIds : public JsonApiServer {
 protected:
  void SetUp() override { start(); }

  // `method` to `target` with `body` (JSON, or nothing when null).
  HttpAnswer send(const std::string& method, const std::string& target, const OJson& body = nullptr) const {
    auto cli = server.client();
    cli.set_read_timeout(60, 0);
    const std::string text = body.is_null() ? std::string() : body.dump();
    const auto answer = [](const httplib::Result& res) { return res ? HttpAnswer{res->status, res->body} : HttpAnswer{}; };
    if (method == "GET") return answer(cli.Get(target, server.own_host()));
    if (method == "DELETE") {
      return answer(body.is_null() ? cli.Delete(target, server.own_host())
                                   : cli.Delete(target, server.own_host(), text, "application/json"));
    }
    if (method == "PUT") return answer(cli.Put(target, server.own_host(), text, "application/json"));
    return answer(cli.Post(target, server.own_host(), text, "application/json"));
  }
  bool still_answers() const { return get("/check-loop").status == 200; }

  // A CSV connection of one file: its id.
  std::string csv_connection(const std::string& name) const {
    spit(server.home() / name / "people.csv", "id,name\n1,Ada\n");
    const HttpAnswer saved = post_json("/api/connections/save", csv_connection_body(server.home() / name, name));
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }
};

OJson issue_location(const HttpAnswer& a) {
  const OJson j = OJson::parse(a.text, nullptr, false);
  if (!j.is_object() || !j["detail"].is_array() || j["detail"].empty()) return nullptr;
  return j["detail"][0]["loc"];
}

TEST_F(RouteIds, AConnectionChangeWithAnEmptyIdIsRefusedAndTheProgramStaysUp) {
  const std::string id = csv_connection("People files");
  ASSERT_FALSE(id.empty());
  const fs::path stored = server.data_root() / "Connections" / "People files" / "connection.json";
  const std::string before = slurp(stored);
  OJson body = csv_connection_body(server.home() / "People files", "People files");
  body["id"] = "";
  body["max_threads"] = 1;
  body["metadata_cache_enabled"] = true;
  const HttpAnswer answer = send("PUT", "/api/connections/" + id + "/update", body);
  EXPECT_EQ(answer.status, 422) << answer.text;
  EXPECT_EQ(issue_location(answer), OJson::array({"body", "id"})) << answer.text;
  ASSERT_TRUE(still_answers()) << server.console();
  EXPECT_EQ(slurp(stored), before);
  EXPECT_EQ(get("/api/connections/" + id + "/tables").status, 200);
}

TEST_F(RouteIds, SavesThatGiveAnEmptyIdAreRefusedAndWriteNothing) {
  OJson project = new_project("Empty id");
  const fs::path stored = fs::path(project["path"].get<std::string>()) / "project.json";
  const std::string before = slurp(stored);
  project["id"] = "";
  const HttpAnswer refused_project = post_json("/api/projects/save", project);
  EXPECT_EQ(refused_project.status, 422) << refused_project.text;
  EXPECT_EQ(issue_location(refused_project), OJson::array({"body", "id"})) << refused_project.text;
  EXPECT_EQ(slurp(stored), before);

  const fs::path adaptors = server.data_root() / "config" / "Adaptors";
  const HttpAnswer refused_adaptor =
      post_json("/api/adaptors/save", {{"type_name", "API Adaptor"}, {"name", "Empty id"}, {"id", ""}});
  EXPECT_EQ(refused_adaptor.status, 422) << refused_adaptor.text;
  EXPECT_EQ(issue_location(refused_adaptor), OJson::array({"body", "id"})) << refused_adaptor.text;
  EXPECT_FALSE(fs::exists(adaptors / "Empty id"));
  const HttpAnswer listed = get("/api/adaptors/?force_fetch=true");
  ASSERT_EQ(listed.status, 200) << listed.text;
  for (const auto& a : listed.json()) EXPECT_NE(a["id"], "") << listed.text;
}

TEST_F(RouteIds, AProcedureWithTwoStepsOfOneIdIsRefusedNamingTheId) {
  OJson project = new_project("Twice");
  const fs::path stored = fs::path(project["path"].get<std::string>()) / "project.json";
  const std::string before = slurp(stored);
  const OJson step = {{"type_name", "Assign Variables"}, {"id", "27a98bf55a9f"}, {"identifier", "First"}};
  OJson second = step;
  second["identifier"] = "Second";
  project["procedures"] = main_procedure(OJson::array({step, second}));
  for (const char* route : {"/api/projects/save", "/api/projects/save-as?new_name=Twice%20copy&new_location="}) {
    SCOPED_TRACE(route);
    std::string target = route;
    if (target.ends_with("=")) target += url_encode(projects().string());
    const HttpAnswer refused = post_json(target, project);
    EXPECT_EQ(refused.status, 422) << refused.text;
    EXPECT_EQ(issue_location(refused), OJson::parse(R"(["body", "procedures", "0", "steps", "1", "id"])"))
        << refused.text;
    EXPECT_NE(refused.text.find("27a98bf55a9f"), std::string::npos) << refused.text;
  }
  EXPECT_EQ(slurp(stored), before);
  EXPECT_FALSE(fs::exists(projects() / "Twice copy"));
  // One id each, the same project saves.
  project["procedures"][0]["steps"][1]["id"] = "5c0ffee5c0ff";
  EXPECT_EQ(post_json("/api/projects/save", project).status, 200);
}

// A step names a connection through a reference of the project, and the
// reference names the machine's connection by its id: one of an empty id
// names none, so a save through the API refuses it at that member. A
// project already stored with one still loads.
TEST_F(RouteIds, AConnectionReferenceOfAnEmptyIdIsRefusedAtItsMember) {
  const std::string csv_id = csv_connection("Reference files");
  ASSERT_FALSE(csv_id.empty());
  OJson project = new_project("Empty reference");
  const fs::path stored = fs::path(project["path"].get<std::string>()) / "project.json";
  const std::string before = slurp(stored);
  project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", csv_id}}},
                                {"Nowhere", {{"id", "dst"}, {"connection_id", ""}}}};
  project["procedures"] = main_procedure(OJson::array(
      {{{"type_name", "Extract Records"}, {"id", "ex1"}, {"identifier", "Extract"}, {"connection_id", "dst"},
        {"table_name", "people"}}}));
  const std::string version_route =
      "/api/projects/save-as-version?project_path=" + url_encode(project["path"].get<std::string>());
  for (const char* blank : {"", " ", "\t\n"}) {
    project["connection_dict"]["Nowhere"]["connection_id"] = blank;
    for (const std::string& route :
         {std::string("/api/projects/save"), "/api/projects/save-as?new_name=Empty%20reference%20copy&new_location=" +
                                                 url_encode(projects().string()),
          version_route}) {
      SCOPED_TRACE(route + " with the id '" + blank + "'");
      OJson body = project;
      if (route == version_route) body["version_name"] = "v1";
      const HttpAnswer refused = post_json(route, body);
      EXPECT_EQ(refused.status, 422) << refused.text;
      EXPECT_EQ(issue_location(refused), OJson::parse(R"(["body", "connection_dict", "Nowhere", "connection_id"])"))
          << refused.text;
    }
  }
  project["connection_dict"]["Nowhere"]["connection_id"] = "";
  EXPECT_EQ(slurp(stored), before);
  EXPECT_FALSE(fs::exists(fs::path(project["path"].get<std::string>()) / "versions" / "v1.json"));
  EXPECT_FALSE(fs::exists(projects() / "Empty reference copy"));
  ASSERT_TRUE(still_answers()) << server.console();

  // Stored so by hand, or by an earlier version, the project loads as it is.
  OJson on_disk = OJson::parse(before);
  on_disk["connection_dict"] = project["connection_dict"];
  spit(stored, on_disk.dump(4));
  const HttpAnswer loaded =
      get("/api/projects/load?project_id=&force_fetch=true&project_path=" + url_encode(project["path"].get<std::string>()));
  ASSERT_EQ(loaded.status, 200) << loaded.text;
  EXPECT_EQ(loaded.json()["connection_dict"]["Nowhere"]["connection_id"], "") << loaded.text;

  // A reference that names its connection saves.
  project["connection_dict"]["Nowhere"]["connection_id"] = csv_id;
  EXPECT_EQ(post_json("/api/projects/save", project).status, 200);
}

// --- every route that takes an id, from the program's own description ------

// A value of `schema` (a JSON Schema of the description) made of its
// required members only: enough for most bodies to be read, so that the
// one id a case changes is what the route answers.
OJson sample(const OJson& schema, const OJson& components, int depth = 0) {
  OJson s = schema;
  while (s.is_object() && s.contains("$ref")) {
    const std::string ref = s["$ref"].get<std::string>();
    s = components.value(ref.substr(ref.rfind('/') + 1), OJson::object());
  }
  if (!s.is_object() || depth > 6) return nullptr;
  if (s.contains("const")) return s["const"];
  if (s.contains("enum") && !s["enum"].empty()) return s["enum"][0];
  if (s.contains("default") && !s["default"].is_null()) return s["default"];
  for (const char* choice : {"oneOf", "anyOf"}) {
    if (!s.contains(choice)) continue;
    for (const auto& alternative : s[choice]) {
      const OJson picked = sample(alternative, components, depth + 1);
      if (!picked.is_null()) return picked;
    }
    return nullptr;
  }
  if (s.contains("allOf") && !s["allOf"].empty()) return sample(s["allOf"][0], components, depth + 1);
  std::string type = s.value("type", OJson()).is_string() ? s["type"].get<std::string>() : "";
  if (s.contains("type") && s["type"].is_array()) {
    for (const auto& t : s["type"]) {
      if (t != "null") type = t.get<std::string>();
    }
  }
  if (type == "object" || s.contains("properties")) {
    OJson out = OJson::object();
    for (const auto& name : s.value("required", OJson::array())) {
      const std::string key = name.get<std::string>();
      out[key] = sample(s["properties"].value(key, OJson::object()), components, depth + 1);
    }
    return out;
  }
  if (type == "array") return OJson::array();
  if (type == "string") return "x";
  if (type == "integer" || type == "number") {
    return s.contains("minimum") && s["minimum"].is_number() && s["minimum"].get<double>() > 1 ? s["minimum"] : OJson(1);
  }
  if (type == "boolean") return false;
  return nullptr;
}

bool names_an_id(const std::string& name) { return name == "id" || name.ends_with("_id"); }

// Ids that routes take and answer without looking up, by design.
const std::set<std::string> kIdNotRead = {
    "get /api/adaptors/{adaptor_id}/scripts/descriptions adaptor_id",  // the same descriptions for every adaptor
    "put /api/proxies/{proxy_id} body id",                             // the path's id names the proxy
};

// A refusal: a 4xx, 501 for a switch this mode does not have, or the
// result record of a test or check that says it failed.
bool refused(const HttpAnswer& a) {
  if ((a.status >= 400 && a.status < 500) || a.status == 501) return true;
  if (a.status != 200) return false;
  const OJson j = OJson::parse(a.text, nullptr, false);
  return j.is_object() && ((j.contains("success") && j["success"] == false) || (j.contains("valid") && j["valid"] == false));
}

TEST_F(RouteIds, EveryRouteRefusesAnEmptyAMissingAndAnUnknownIdAndGoesOnAnswering) {
  const OJson document = get("/openapi.json").json();
  const OJson components = document["components"].value("schemas", OJson::object());
  // The one case a route answers is for the id it changes: every other
  // id names an object that exists.
  const std::string connection = csv_connection("Known files");
  const OJson project = new_project("Known");
  const HttpAnswer adaptor = post("/api/adaptors/new?name=Known");
  ASSERT_EQ(adaptor.status, 200) << adaptor.text;
  const HttpAnswer proxy = post_json("/api/proxies", {{"name", "Known"}, {"host", "127.0.0.1"}, {"port", 3128}});
  ASSERT_EQ(proxy.status, 200) << proxy.text;
  const std::map<std::string, std::string> known = {{"connection_id", connection},
                                                    {"project_id", project["id"].get<std::string>()},
                                                    {"adaptor_id", adaptor.json()["id"].get<std::string>()},
                                                    {"proxy_id", proxy.json()["id"].get<std::string>()}};
  const auto value_of = [&](const std::string& name) {
    auto it = known.find(name);
    return it == known.end() ? std::string("x") : it->second;
  };

  struct Case {
    std::string name, method, target;
    OJson body;
  };
  std::vector<Case> cases;
  std::set<std::string> literal_paths;
  for (const auto& [path, _] : document["paths"].items()) {
    if (path.find('{') == std::string::npos) literal_paths.insert(path);
  }
  for (const auto& [path, operations] : document["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      const std::string key = method + " " + path;
      std::vector<OJson> path_params, query_params;
      for (const auto& p : operation.value("parameters", OJson::array())) {
        (p["in"] == "path" ? path_params : query_params).push_back(p);
      }
      OJson body = nullptr;
      OJson body_schema = nullptr;
      if (operation.contains("requestBody") && operation["requestBody"]["content"].contains("application/json")) {
        body_schema = operation["requestBody"]["content"]["application/json"].value("schema", OJson::object());
        while (body_schema.contains("$ref")) {
          const std::string ref = body_schema["$ref"].get<std::string>();
          body_schema = components.value(ref.substr(ref.rfind('/') + 1), OJson::object());
        }
        body = sample(body_schema, components);
      }
      // The operation's 200 answer is a list: its optional query ids filter it.
      OJson answer = operation["responses"].value("200", OJson::object());
      const OJson answer_schema =
          answer.contains("content") && answer["content"].contains("application/json")
              ? answer["content"]["application/json"].value("schema", OJson::object())
              : OJson::object();
      const bool listing = answer_schema.value("type", OJson()) == "array";

      // Each target: the id `changed` given `value` (nothing: left out).
      const auto target = [&](const std::string& changed, const std::optional<std::string>& value) {
        std::string t = path;
        for (const auto& p : path_params) {
          const std::string name = p["name"].get<std::string>();
          const std::string segment = "{" + name + "}";
          const std::string given = name == changed ? value.value_or("") : value_of(name);
          if (name == changed && !value) {
            t.replace(t.find(segment) - 1, segment.size() + 1, "");  // the segment left out
          } else {
            t.replace(t.find(segment), segment.size(), url_encode(given));
          }
        }
        std::string query;
        for (const auto& p : query_params) {
          const std::string name = p["name"].get<std::string>();
          if (name == changed && !value) continue;
          if (name != changed && !p.value("required", false)) continue;
          const std::string given = name == changed ? *value : (p["schema"].value("type", OJson()) == "integer" ? "1" : value_of(name));
          query += (query.empty() ? "?" : "&") + name + "=" + url_encode(given);
        }
        return t + query;
      };
      const std::string upper = [&] {
        std::string m = method;
        for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return m;
      }();
      for (const auto& p : path_params) {
        const std::string name = p["name"].get<std::string>();
        if (!names_an_id(name) || name == "record_id") continue;  // a record of a connected system
        if (kIdNotRead.count(key + " " + name)) continue;
        // Without its id the path may be another route's ("/api/proxies"):
        // that route answers.
        for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
          const std::string t = target(name, value);
          if (literal_paths.count(t)) continue;
          cases.push_back({key + " " + name + (value ? " empty" : " left out"), upper, t, body});
        }
        cases.push_back({key + " " + name + " unknown", upper, target(name, std::string(kUnknownId)), body});
      }
      for (const auto& p : query_params) {
        const std::string name = p["name"].get<std::string>();
        if (!names_an_id(name)) continue;
        const bool required = p.value("required", false);
        if (!required && listing) continue;  // a filter: nothing found is an empty list
        cases.push_back({key + " " + name + " empty", upper, target(name, std::string()), body});
        if (required) cases.push_back({key + " " + name + " left out", upper, target(name, std::nullopt), body});
        cases.push_back({key + " " + name + " unknown", upper, target(name, std::string(kUnknownId)), body});
      }
      if (body.is_object() && body_schema.is_object()) {
        const OJson required = body_schema.value("required", OJson::array());
        const OJson properties = body_schema.value("properties", OJson::object());
        for (const auto& [name, _] : properties.items()) {
          if (!names_an_id(name) || kIdNotRead.count(key + " body " + name)) continue;
          const bool is_required = std::find(required.begin(), required.end(), name) != required.end();
          // An optional id of its own is made by the program when left out,
          // and a new one is a new object; other optional ids refer to
          // objects the body is stored with.
          if (!is_required && name != "id") continue;
          const std::string t = target("", std::nullopt);
          OJson with = body;
          with[name] = "";
          cases.push_back({key + " body " + name + " empty", upper, t, with});
          if (!is_required) continue;
          OJson without = body;
          without.erase(name);
          cases.push_back({key + " body " + name + " left out", upper, t, without});
          OJson unknown = body;
          unknown[name] = kUnknownId;
          cases.push_back({key + " body " + name + " unknown", upper, t, unknown});
        }
      }
    }
  }
  // The change of a connection by an empty id, which once ended the
  // program, is among them.
  ASSERT_TRUE(std::any_of(cases.begin(), cases.end(), [](const Case& c) {
    return c.name == "put /api/connections/{connection_id}/update body id empty";
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.method + " " + c.target + (c.body.is_null() ? "" : " " + c.body.dump()));
    const HttpAnswer answer = send(c.method, c.target, c.body);
    EXPECT_TRUE(refused(answer)) << answer.status << " " << answer.text.substr(0, 400);
    ASSERT_TRUE(still_answers()) << "the program stopped answering\n" << server.console().substr(0, 4000);
  }
}

}  // namespace
}  // namespace vx::test
