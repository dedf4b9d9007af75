#pragma once
// What the tests that run the server program with a REST adaptor of their
// own share: the pieces of the adaptor files they install in its data folder
// (constant values, endpoints, json-server's paging and "field=value"
// filters, tables), the bodies of the connections they save, the steps of
// their projects, and the requests they make of the running program (JSON
// bodies, CSV uploads, projects saved and started, record reports).
//
// The names and ids of each file's adaptor stay in that file: they carry
// the test process's id, so parallel test processes never share a folder.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/filter/language/query_language.hpp"
#include "support/eventually.hpp"
#include "support/url_encode.hpp"

namespace vx::test {

// ---------------------------------------------------------- adaptor files

// A value written as it stands, assigned from nothing.
inline OJson constant(const OJson& value) { return {{"value", value}, {"assignment", nullptr}}; }

// The endpoint `id` of the kind `kind` (its "name"): `method` to `url`,
// relative to the connection's API root, with no parameters, data or
// headers of its own.
inline OJson endpoint(const std::string& kind, const std::string& id, const std::string& method,
                      const std::string& url) {
  return {{"name", kind},
          {"id", id},
          {"identifier", id},
          {"method", method},
          {"url", constant(url)},
          {"endpoint_info", {{"params", OJson::array()}, {"data", OJson::array()}, {"headers", OJson::array()},
                             {"custom_data", nullptr}}},
          {"inherit_headers", true}};
}

// An endpoint that sends each record in its body as a field-value
// dictionary, its values written through the data format set "plain" and
// its null fields left out.
inline OJson write_endpoint(const std::string& kind, const std::string& id, const std::string& method,
                            const std::string& url) {
  OJson e = endpoint(kind, id, method, url);
  e["record_format_method"] = {{"type", "Field-Value Dictionary"}};
  e["data_format_set_id"] = "plain";
  e["remove_null_fields"] = true;
  e["send_record_in_data"] = true;
  return e;
}

// The data format set "plain": values written bare, as json-server reads
// its "field=value" parameters.
inline OJson plain_format() {
  DataFormatSet plain;
  plain.id = "plain";
  plain.name = "Plain";
  plain.string_format = StringFormatOption::Unquoted;
  return OJson::parse(json::dump(plain.to_json()));
}

// The query language "params": json-server's "field=value" parameters,
// each value written through the data format set "plain". json-server reads
// a field given twice as either value, so an OR of equalities on one field,
// and so a list, is the same parameters side by side: a superset of what is
// asked for, which the reader narrows itself.
inline OJson params_language() {
  filter::QueryLanguage language;
  language.id = "params";
  language.name = "Parameters";
  language.data_format_set_id = "plain";
  language.connectives_map = {{"Is Equal To", "="}};
  language.atomic_query_format = projects::ValueOrFormula::constant(Value("<field><connective><value>"));
  language.and_format = projects::ValueOrFormula::constant(Value("<A>&<B>"));
  language.or_format = projects::ValueOrFormula::constant(Value("<A>&<B>"));
  filter::ListQueryFormat lists;
  lists.format_type = filter::FormatType::GroupedOrs;
  lists.grouped_or_max = 50;
  language.list_query_format = lists;
  language.final_format = projects::ValueOrFormula::constant(Value("<query>"));
  return OJson::parse(json::dump(model::to_value(language)));
}

// The paging scheme "offsets": json-server's "_limit" and "_start", 50
// records a page, its total in the X-Total-Count header.
inline OJson offsets_pagination() {
  return {{"id", "offsets"},
          {"name", "Offsets"},
          {"per_page_value", 50},
          {"per_page_parameter", "_limit"},
          {"offset_parameter", "_start"},
          {"total_entries_header", "X-Total-Count"}};
}

// A connection input `name` of the adaptor, a string.
inline OJson string_variable(const std::string& name) {
  return {{"id", name}, {"name", name}, {"data_type", {{"name", "string"}}}};
}

// A field of a table, of the type `type_name`.
inline OJson field(const std::string& name, const std::string& type_name) {
  return {{"name", name}, {"type_name", type_name}};
}

// A table action done by the adaptor's endpoint `endpoint_id`.
inline OJson endpoint_action(const std::string& endpoint_id) {
  return {{"action_type", "endpoint"}, {"endpoint_id", endpoint_id}};
}

// The table `name` of the adaptor `adaptor_id`, keyed on its field "id":
// `actions` maps each action it has ("extract", "insert", ...) to how it
// is done.
inline OJson api_table(const std::string& adaptor_id, const std::string& name, const OJson& fields,
                       const OJson& actions) {
  OJson action_set = {{"adaptor_id", adaptor_id}};
  action_set.update(actions);
  return {{"type", "APITable"},
          {"name", name},
          {"primary_key_field_name", "id"},
          {"fields", fields},
          {"specific_action_set", action_set}};
}

// The API adaptor `name` (`id`) at version 1, of the parts in `rest`.
inline OJson api_adaptor(const std::string& name, const std::string& id, const OJson& rest) {
  OJson adaptor = {{"type_name", "API Adaptor"}, {"name", name}, {"id", id}, {"version", 1}};
  adaptor.update(rest);
  return adaptor;
}

// An adaptor `name` (`id`, no authentication) of one table "items" of
// `fields`, read whole from GET items (its records the body's top list)
// and written record by record by POST items, whose answer gives the new
// record's "id".
inline OJson posted_items_adaptor(const std::string& name, const std::string& id, const OJson& fields) {
  OJson list = endpoint("Extract", "list", "GET", "items");
  list["record_list_path"] = constant("$");
  OJson create = write_endpoint("Insert", "create", "POST", "items");
  create["id_path"] = constant("id");
  return api_adaptor(name, id,
                     {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
                      {"data_schemes", OJson::array({plain_format()})},
                      {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "items"), list, create})},
                      {"tables", {{"items", api_table(id, "items", fields,
                                                      {{"extract", endpoint_action("list")},
                                                       {"insert", endpoint_action("create")}})}}}});
}

// The folder the program reads the adaptor `name` from, under its data
// folder `data_root`.
inline std::filesystem::path adaptor_folder(const std::filesystem::path& data_root, const std::string& name) {
  return data_root / "config" / "Adaptors" / name;
}

// `adaptor` written where the program finds it, in a file named after it.
inline void write_adaptor_file(const std::filesystem::path& data_root, const OJson& adaptor) {
  const std::string name = adaptor.at("name").get<std::string>();
  spit(adaptor_folder(data_root, name) / (name + ".json"), adaptor.dump(4));
}

// ------------------------------------------- json-server's notes of a tag

// The parts of an adaptor of json-server's "notes" of its connection input
// "tag": values written bare, pages of 50 by offsets with the service's
// totals, filters in json-server's "field=value" parameters.
inline OJson tagged_notes_parts() {
  return {{"data_schemes", OJson::array({plain_format()})},
          {"pagination_schemes", OJson::array({offsets_pagination()})},
          {"query_languages", OJson::array({params_language()})},
          {"variables", OJson::array({string_variable("tag")})}};
}

// The Extract endpoint "list": the notes of the connection's tag, paged by
// offsets and filtered through the language "params".
inline OJson tagged_notes_list() {
  OJson list = endpoint("Extract", "list", "GET", "notes?tag=<tag>&<extract_query>");
  list["pagination_id"] = "offsets";
  list["query_language_id"] = "params";
  list["record_list_path"] = constant("$[*]");
  return list;
}

// The Insert endpoint "create": one note posted, taking the id the service
// answers with.
inline OJson note_create() {
  OJson create = write_endpoint("Insert", "create", "POST", "notes");
  create["id_path"] = constant("id");
  return create;
}

// ------------------------------------------------------ connection bodies

// A REST connection `name` through the adaptor `adaptor_id`.
inline OJson rest_connection_body(const std::string& adaptor_id, const std::string& name, const OJson& details) {
  return {{"type", "APIConnection"}, {"adaptor_id", adaptor_id}, {"name", name}, {"connection_details", details}};
}

// A CSV connection `name` to the CSV files of `folder`.
inline OJson csv_connection_body(const std::filesystem::path& folder, const std::string& name = "Files") {
  return {{"type", "CSVConnection"},
          {"adaptor_id", "csv"},
          {"name", name},
          {"connection_details", {{"path", folder.string()}}}};
}

// A PostgreSQL connection `name` at `address` (a connection string).
inline OJson postgresql_connection_body(const std::string& name, const std::string& address) {
  return {{"type", "DatabaseConnection"},
          {"adaptor_id", "database"},
          {"name", name},
          {"db_type", "POSTGRESQL"},
          {"connection_details", {{"connection_string", address}}}};
}

// ---------------------------------------------------------- project steps

// A Simple mapping of the source field `name` onto the target field of the
// same name.
inline OJson simple_mapping(const std::string& name) {
  return {{"type_name", "Simple"}, {"target_field", name}, {"simple_mapping_type", "Source Field"},
          {"source_field", name}};
}

// A Migrate Records step "mr1" from `source_table` of the project's
// connection "src" into `target_table` of its connection "dst".
inline OJson migrate_records(const std::string& source_table, const std::string& target_table,
                             const OJson& mappings, const std::string& identifier = "Copy") {
  return {{"type_name", "Migrate Records"},
          {"id", "mr1"},
          {"identifier", identifier},
          {"source_connection_id", "src"},
          {"source_table_name", source_table},
          {"target_connection_id", "dst"},
          {"target_table_name", target_table},
          {"field_mappings", mappings}};
}

// A project's procedures: the one procedure "main" ("Main") of `steps`.
inline OJson main_procedure(const OJson& steps) {
  return OJson::array({{{"id", "main"}, {"name", "Main"}, {"steps", steps}}});
}

// ------------------------------------------------------ what a test reads

// The value of the first query parameter `name` of a request target (path
// and query as sent); none when it has none.
inline std::optional<std::string> query_parameter(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  const std::string query = "&" + target.substr(q + 1);
  const auto at = query.find("&" + name + "=");
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + name.size() + 2;
  return query.substr(begin, query.find('&', begin) - begin);
}

// The ids of the first column of a CSV file, in its order.
inline std::vector<long> csv_ids(const std::filesystem::path& file) {
  std::vector<long> ids;
  std::stringstream in(slurp(file));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::string cell = line.substr(0, line.find(','));
    cell.erase(std::remove(cell.begin(), cell.end(), '"'), cell.end());
    if (!cell.empty()) ids.push_back(std::stol(cell));
  }
  return ids;
}

inline std::vector<long> ids_between(long from, long to) {
  std::vector<long> ids;
  for (long id = from; id <= to; ++id) ids.push_back(id);
  return ids;
}

// ------------------------------------------------------ the running program

// The program in a child process, asked with JSON bodies and CSV uploads,
// its projects created, saved and started.
class JsonApiServer : public ExecutionsServer {
 protected:
  // `body` sent with `method` (POST or PUT), a minute allowed for the answer.
  HttpAnswer send_json(const std::string& method, const std::string& target, const OJson& body) const {
    auto cli = server.client();
    cli.set_read_timeout(60, 0);
    auto res = method == "PUT" ? cli.Put(target, server.own_host(), body.dump(), "application/json")
                               : cli.Post(target, server.own_host(), body.dump(), "application/json");
    if (!res) return {};
    return {res->status, res->body};
  }
  HttpAnswer post_json(const std::string& target, const OJson& body) const { return send_json("POST", target, body); }

  // A CSV connection to `folder`, made first: its id, or empty when it was
  // not saved.
  std::string save_csv_connection(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    const HttpAnswer saved = post_json("/api/connections/save", csv_connection_body(folder));
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }

  // `content` uploaded as the file `name` of the CSV connection `csv_id`.
  HttpAnswer upload_csv(const std::string& csv_id, const std::string& name, const std::string& content) const {
    auto cli = server.client();
    httplib::MultipartFormDataItems items = {{"files", content, name, "text/csv"}};
    auto res = cli.Post("/api/connections/" + csv_id + "/csv-files/upload", server.own_host(), items);
    if (!res) return {};
    return {res->status, res->body};
  }

  // A new project `name` in the projects folder, as the program made it.
  OJson new_project(const std::string& name) const {
    const HttpAnswer created = post("/api/projects/new?name=" + url_encode(name) + "&location=" +
                                    url_encode(projects().string()));
    EXPECT_EQ(created.status, 200) << created.text;
    return created.json();
  }

  // `project` saved and its procedure "main" started: the run's folder, or
  // empty when the run did not start.
  std::filesystem::path save_and_start(const OJson& project) const {
    const HttpAnswer saved = post_json("/api/projects/save", project);
    EXPECT_EQ(saved.status, 200) << saved.text;
    // A run's record turns final before its worker has exited, and one run
    // at a time is allowed: the test's previous run may still be leaving.
    HttpAnswer started;
    eventually([&] {
      started = execute(project["id"].get<std::string>());
      return started.text.find("An execution is already in progress") == std::string::npos;
    }, std::chrono::seconds(30), std::chrono::milliseconds(100));
    EXPECT_EQ(started.status, 200) << started.text;
    if (started.status != 200) return {};
    return started.json()["execution_path"].get<std::string>();
  }

  // The record report of the step `step_id` of the run in `run`.
  HttpAnswer record_report(const std::filesystem::path& run, const std::string& step_id = "mr1") const {
    return get("/api/executions/get_record_report?execution_path=" + url_encode(run.string()) +
               "&step_id=" + step_id);
  }

  // A new project `name` of the one step `step` (a Migrate Records "mr1")
  // between the CSV connection `files_id` ("src") and the REST connection
  // `rest_id` ("dst"), saved and run: the step's record report once the run
  // has completed, an empty object when there is none.
  OJson migrated_report(const std::string& name, const OJson& step, const std::string& files_id,
                        const std::string& rest_id) const {
    OJson project = new_project(name);
    project["connection_dict"] = {{"Files", {{"id", "src"}, {"connection_id", files_id}}},
                                  {"Notes", {{"id", "dst"}, {"connection_id", rest_id}}}};
    project["procedures"] = main_procedure(OJson::array({step}));
    const std::filesystem::path run = save_and_start(project);
    EXPECT_FALSE(run.empty());
    if (run.empty()) return OJson::object();
    EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
    const HttpAnswer report = record_report(run);
    EXPECT_EQ(report.status, 200) << report.text;
    return report.status == 200 ? report.json() : OJson::object();
  }
};

// The program read through its explorer: REST connections saved to a root
// with a thread budget, and pages of a table asked for by offset and limit.
class RestExplorerServer : public JsonApiServer {
 protected:
  // A connection `name` of the adaptor `adaptor_id` to `root` with
  // `threads` requests at a time: its id.
  std::string save_connection(const std::string& adaptor_id, const std::string& name, const std::string& root,
                              int threads) const {
    OJson body = rest_connection_body(adaptor_id, name, {{"api_root", root}});
    body["max_threads"] = threads;
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }

  HttpAnswer query(const std::string& connection, const std::string& table, long offset, long limit) const {
    return post_json("/api/connections/" + connection + "/query-data",
                     {{"table_name", table}, {"offset", offset}, {"limit", limit}});
  }

  // The ids of a page of `table` through the explorer.
  std::vector<long> explored(const std::string& connection, const std::string& table, long offset,
                             long limit) const {
    const HttpAnswer page = query(connection, table, offset, limit);
    EXPECT_EQ(page.status, 200) << page.text;
    std::vector<long> ids;
    if (page.status != 200) return ids;
    const OJson answer = page.json();
    for (const auto& r : answer.at("records")) ids.push_back(r.at("id").get<long>());
    return ids;
  }
};

}  // namespace vx::test
