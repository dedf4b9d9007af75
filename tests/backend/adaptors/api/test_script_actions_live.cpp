// Adaptor scripts carried out by the REST connection itself: an adaptor
// whose tables' slots are all script actions, each script started from its
// template. Against json-server: every record operation, the count from the
// service's total header, and a Migrate Records run of a thousand SQLite
// rows through the insert script. Against the fixture service: attachments
// uploaded as multipart and bound to their records, an OAuth 2.0 token on
// script requests but never on another host, artifacts registered when the
// script raises, and a stop while a script waits on a slow answer.
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_script.hpp"
#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/api/script_errors.hpp"
#include "backend/adaptors/api/script_templates.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/steps/data_step_support.hpp"
#include "rest_adaptor_fixture.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"
#include "support/token_routes.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using adaptors::api::APIAdaptor;
using adaptors::api::APIConnection;

// The process id keeps runs apart. json-server holds the notes of several tests and perhaps of
// several runs, so the adaptor's name and id and the json-server tests' tags carry this suffix,
// and exact counts such as 3 or 1000 stay true whatever else the server stores.
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Scripted " + kSuffix;
const std::string kAdaptorId = "scripted-" + kSuffix;

// What a slot's script does in place of its template's stub result; each
// line is indented as the body of `execute`. json-server's "notes" stand
// for the users; every script reads and writes only the connection's tag.
struct Script {
  // The table name serves as the key in the adaptor's table map, and the action as both the slot's
  // key and the choice of template. A null body keeps the generated script as it is.
  const char* table;
  const char* action;
  const char* body;
};

// The order of rows does not matter, since a table is made at the first row that names it. The
// pair of table and action must stay unique because it forms the script's name: a second "users",
// "extract" row would write over users_extract. A body opens with a newline and four spaces,
// because it is pasted straight after the template text that is kept.
const Script kScripts[] = {
    {"users", "extract", R"PY(
    response = await context.connection.request("GET", "/notes", params={
        "tag": context.connection.variable_dictionary["tag"], "_sort": "id",
        "_start": context.offset or 0, "_limit": context.limit or 5000})
    return [Record(table=context.table, data=item) for item in response.json()]
)PY"},
    {"users", "extract_single", R"PY(
    response = await context.connection.request("GET", f"/notes/{context.record_id}")
    return Record(table=context.table, data=response.json())
)PY"},
    {"users", "source_count", R"PY(
    response = await context.connection.request(
        "GET", "/notes", params={"tag": context.connection.variable_dictionary["tag"], "_limit": 1})
    return int({k.lower(): v for k, v in response.headers.items()}["x-total-count"])
)PY"},
    {"users", "insert", R"PY(
    body = {k: v for k, v in context.record.data.items() if v is not None}
    response = await context.connection.request("POST", "/notes", data=body)
    context.record.data["id"] = response.json()["id"]
    context.record.set_primary_key_value()
    return context.record
)PY"},
    {"users", "update", R"PY(
    await context.connection.request("PATCH", f"/notes/{context.record_id}", data={"name": context.record.data["name"]})
    return context.record
)PY"},
    {"users", "field_metadata", R"PY(
    fields = {"id": Field.load_from_data(name="id", label="Id", field_type_name="Integer", creatable=False)}
    for name in ("name", "tag"):
        fields[name] = Field.load_from_data(name=name, label=name.title(), field_type_name="String")
    return fields
)PY"},
    // The template's own body, as a new adaptor has it.
    {"users", "choice_field_metadata", nullptr},
    {"users", "extract_attachment_metadata", R"PY(
    response = await context.connection.request("GET", f"/users/{context.record_id}/attachments")
    return [AttachmentMetadata(file_name=i["file_name"], file_size=i["size"], url=i["url"],
                               record_id=context.record_id) for i in response.json()]
)PY"},
    {"users", "extract_attachment", R"PY(
    meta = context.attachment_metadata
    response = await context.connection.request("GET", meta.url)
    return Attachment(file_name=meta.file_name, base64_data=base64.b64encode(response.content), url=meta.url,
                      record_id=context.record_id)
)PY"},
    {"users", "insert_attachment", R"PY(
    a = context.attachment
    await context.connection.request("POST", f"/users/{context.record_id}/attachments",
                                     files={"file": (a.file_name, a.decoded_data(), a.file_type)})
    return a
)PY"},
    {"user_batches", "insert_multiple", R"PY(
    import asyncio
    tag = context.connection.variable_dictionary["tag"]
    answers = await asyncio.gather(*[
        context.connection.request("POST", "/notes", data={"name": r.data["name"], "tag": tag})
        for r in context.records])
    for record, answer in zip(context.records, answers):
        record.data["id"] = answer.json()["id"]
        record.set_primary_key_value()
    return context.records
)PY"},
    {"user_batches", "update_multiple", R"PY(
    for record in context.records:
        await context.connection.request("PATCH", f"/notes/{record.primary_key_value}",
                                         data={"name": record.data["name"]})
    return context.records
)PY"},
    // Turns the filter it is given into json-server's own parameters.
    {"filtered", "extract", R"PY(
    params = {"tag": context.connection.variable_dictionary["tag"], "_sort": "id"}
    q = context.query
    if q is not None and q.type_name == "basic":
        for name, wanted in q.query_dict.items():
            params[name] = wanted.value
    elif q is not None:
        suffixes = {"Is Equal To": "", "Is Not Equal To": "_ne", "Contains": "_like"}
        for condition in ([q] if q.is_atomic else q.leaves()):
            params[condition.field + suffixes[condition.connective]] = condition.expression_value
    response = await context.connection.request("GET", "/notes", params=params)
    return [Record(table=context.table, data=item) for item in response.json()]
)PY"},
    // Asks for two shared files, writes them and fails.
    {"reports", "insert", R"PY(
    for name in ("report.csv", "sub/out.json"):
        with open(context.shared_artifact_path(name), "w") as f:
            f.write(context.record.data["name"])
    raise RuntimeError("the report could not be sent")
)PY"},
    // One request to the API root, one to another host.
    {"secured", "source_count", R"PY(
    mine = await context.connection.request("GET", "/items")
    other = await context.connection.request("GET", context.connection.connection_details["elsewhere"])
    return mine.status_code + other.status_code
)PY"},
    {"slow", "source_count", R"PY(
    await context.connection.request("GET", "/slow")
    return 1
)PY"},
};

// The generated script for `action` with its closing stub line (the last
// "return" or "pass" at the body's indent) replaced by `body`.
std::string script_from_template(const fs::path& adaptor_dir, const std::string& name, const std::string& action,
                                 const char* body) {
  // The file has to be created before anything else, since the rest of the function edits it in
  // place. The result is a path relative to the adaptor's directory, so it is joined to that
  // directory before reading.
  const std::string relative =
      adaptors::api::create_script_file(adaptor_dir.string(), name, action, kAdaptorName);
  if (body == nullptr) return relative;
  const fs::path path = adaptor_dir / relative;
  std::string text = read_text(path);
  // The later of the two endings wins, so an early return at the body's indent is kept and the
  // last one is cut. Both patterns hold the newline and exactly four spaces: a return nested eight
  // spaces deep does not match and cannot be taken for the stub.
  std::size_t stub = std::string::npos;
  for (const char* ending : {"\n    return ", "\n    pass\n"}) {
    const std::size_t at = text.rfind(ending);
    if (at != std::string::npos && (stub == std::string::npos || at > stub)) stub = at;
  }
  // A template without either ending stops the test here. Going on would pass npos to substr, keep
  // the whole text and append the body after it.
  if (stub == std::string::npos) throw RuntimeError("no stub result in the template of " + action);
  // The cut drops the newline before the stub and all text after it; the body brings its own
  // leading newline. The stream is a temporary, so it is flushed and closed at the end of this
  // statement, before a connection can run the script.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, stub) << body;
  return relative;
}

// Builds the token endpoint's request description: the form fields as pairs of name and value, and
// the form content type as a header. The values are the field names in angle brackets, and the
// connection of the token test has a detail under each of those four names.
std::string token_parts() {
  auto vof = [](const std::string& text) { return R"({"value": )" + json::dump(Value(text)) + R"(, "assignment": null})"; };
  std::string data = "[";
  for (const char* name : {"grant_type", "client_id", "client_secret", "scope"}) {
    // The text starts as a single bracket, so its size is 1 for the first pair and that pair gets
    // no comma; later pairs do. The result opens as [[{"value": "grant_type", ...}, {"value":
    // "<grant_type>", ...}], and the closing bracket of the outer list comes from the return
    // expression.
    data += (data.size() > 1 ? ", [" : "[") + vof(name) + ", " + vof(std::string("<") + name + ">") + "]";
  }
  return R"({"params": [], "data": )" + data +
         R"(], "headers": [[{"value": "Content-Type", "assignment": null}, )"
         R"({"value": "application/x-www-form-urlencoded", "assignment": null}]], "custom_data": null})";
}

// Shared ground for the live tests. A test calls load_adaptor first, then connect or tagged,
// because connect makes its connection from the adaptor that load_adaptor stores; before that call
// the pointer is null.
class ScriptActionsLive : public DataStepTest {
 protected:
  void SetUp() override {
    DataStepTest::SetUp();
    // Has to come before load_adaptor parses any adaptor JSON, which names REST kinds such as
    // APITable and script actions.
    adaptors::api::install_rest_kinds();
  }

  // The adaptor with every script made; `issuer`, when given, adds an
  // OAuth 2.0 scheme whose token comes from it.
  void load_adaptor(const std::string& issuer = "") {
    // Works in two passes over kScripts. The first builds the JSON definition with a slot for each
    // script; the second writes the files, which it can do only once the adaptor exists and gives
    // its directory.
    Value tables = Value::map();
    for (const auto& s : kScripts) {
      // A table is made the first time its name comes up and later rows just add slots to it: the
      // ten "users" rows give one table with ten scripted slots.
      if (tables.as_map().find(std::string_view(s.table)) == nullptr) {
        // The users' fields are their field metadata script's alone: fields
        // the adaptor declares are laid over what the script gives.
        const std::string fields = std::string(s.table) == "users" ? ""
                                   : R"("fields": {"id": {"name": "id", "type_name": "Integer"}, )"
                                     R"("name": {"name": "name", "type_name": "String"}, )"
                                     R"("tag": {"name": "tag", "type_name": "String"}}, )";
        tables.as_map().set(s.table, json::parse(R"({"type": "APITable", "name": ")" + std::string(s.table) +
                                                 R"(", "primary_key_field_name": "id", )" + fields +
                                                 R"("specific_action_set": {"adaptor_id": ")" + kAdaptorId + R"("}})"));
      }
      // The same stem, table and action joined by an underscore, is passed to script_from_template
      // in the second pass. The two must agree or the slot names a file that was not written:
      // "reports" and "insert" give scripts/reports_insert.py.
      const std::string file = std::string(s.table) + "_" + s.action;
      tables.as_map().find(std::string_view(s.table))->as_map().find(std::string_view("specific_action_set"))
          ->as_map().set(s.action, json::parse(R"({"action_type": "script", "script_file": "scripts/)" + file + R"(.py"})"));
    }
    // The object is left open on purpose so that the endpoint and scheme members can be appended;
    // the closing brace is added at the parse below.
    std::string text = R"({"name": )" + json::dump(Value(kAdaptorName)) + R"(, "id": ")" + kAdaptorId +
                       R"(", "version": 1, "variables": [{"id": "tag", "name": "tag", "data_type": {"name": "string"}}], )"
                       R"("tables": )" + json::dump(tables);
    // Two ids tie the parts together: the scheme's access_token_endpoint_id is the endpoint's id
    // "token", and the scheme's own id "issuer" is what a connection gives as its auth_scheme_id.
    // Change one side and the other must follow.
    if (!issuer.empty()) {
      text += R"(, "endpoints": [{"name": "OAuth 2.0", "id": "token", "identifier": "token", "method": "POST", )"
              R"("url": {"value": )" + json::dump(Value(issuer + "/token")) + R"(, "assignment": null}, )"
              R"("endpoint_info": )" + token_parts() + R"(, "inherit_headers": true, )"
              R"("access_token_path": {"value": "access_token", "assignment": null}, )"
              R"("refresh_token_path": {"value": "refresh_token", "assignment": null}, )"
              R"("expires_in_path": {"value": "expires_in", "assignment": null}, "expires_in_units": "seconds"}], )"
              R"("auth_schemes": [{"type_name": "OAuth 2.0", "id": "issuer", "access_token_endpoint_id": "token"}])";
    }
    adaptor = APIAdaptor::from_value(json::parse(text + "}"));
    adaptors::ADAPTORS.append(adaptor);
    for (const auto& s : kScripts) {
      (void)script_from_template(adaptor->directory(), std::string(s.table) + "_" + s.action, s.action, s.body);
    }
  }

  // A registered connection of the adaptor; `more` are further members of
  // its details as JSON text.
  std::shared_ptr<APIConnection> connect(const std::string& id, const std::string& api_root,
                                         const std::string& more = "", const std::string& scheme = "") {
    // `more` holds bare members without a leading comma, which is added here, so an empty string
    // still leaves valid JSON. With a tag the details read {"api_root": "...", "tag": "..."}. An
    // empty scheme leaves auth_scheme_id out altogether.
    const std::string text = R"({"id": ")" + id + R"(", "name": "Users )" + id + R"(", )" +
                             (scheme.empty() ? "" : R"("auth_scheme_id": ")" + scheme + R"(", )") +
                             R"("connection_details": {"api_root": )" + json::dump(Value(api_root)) +
                             (more.empty() ? "" : ", " + more) + "}}";
    auto c = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(text).as_map()));
    // Put in the shared list because other parts refer to a connection by id: the stored filters
    // name "c-filter", and the Migrate Records step names its target this way.
    adaptors::CONNECTIONS.append(c);
    // Its tables are the adaptor's own, with no request.
    c->fetch_tables(false);
    return c;
  }

  // A connection to json-server whose scripts keep to the notes of `tag`.
  std::shared_ptr<APIConnection> tagged(const std::string& id, const std::string& json_server, const std::string& tag) {
    // The detail's key is the id of the adaptor's one variable, and the scripts read it back as
    // variable_dictionary["tag"]. The value goes through json::dump, so it is quoted properly.
    return connect(id, json_server + "/", R"("tag": )" + json::dump(Value(tag)));
  }

  // Without an id the field is present but null. The insert script leaves out None values, so
  // json-server receives no id and assigns one; a record meant for an update passes its id here.
  RecordPtr user(const std::shared_ptr<Table>& table, const std::string& name, Value id = {}) {
    RecordInit init;
    init.table = table;
    init.data.set("name", name);
    init.data.set("id", std::move(id));
    return Record::make(std::move(init));
  }

  // The options hold a bare pointer to the fixture's log, so they are good for as long as the
  // fixture object lives.
  [[nodiscard]] adaptors::OperationOptions logged() const {
    adaptors::OperationOptions options;
    options.logger = log.get();
    return options;
  }

  std::shared_ptr<APIAdaptor> adaptor;
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
  // Set up from the base class's directory, which exists by the time derived members are
  // initialised. It is a member so that the override covers the whole test, and the scripts are
  // written below this directory.
  adaptors::api::AdaptorsRootOverride adaptors_root{dir.path() / "Adaptors"};
};

// The notes of one tag on json-server, read over plain HTTP and removed
// when the test ends.
struct TaggedNotes {
  // The tag goes into the query string as it stands, so it must need no escaping; the tests use
  // letters, digits and hyphens. The same text must reach the notes, or all() finds nothing and
  // the destructor removes nothing.
  TaggedNotes(const std::string& base, std::string tag) : client(base), tag(std::move(tag)) {}
  // Being a destructor, this also runs when a failed ASSERT leaves the test early, so the notes do
  // not pile up on the server. The answers to the deletes are ignored.
  ~TaggedNotes() {
    for (const Value& note : all()) {
      (void)client.Delete("/notes/" + py_str(*note.as_map().find(std::string_view("id"))));
    }
  }
  [[nodiscard]] std::vector<Value> all() {
    // Sorting by id gives the notes in the order they were created, which lets tests compare names
    // as a plain list. No limit is sent, as the migration test needs its thousand rows in one
    // answer. A failed request gives an empty list, which then shows up as a mismatch in the
    // caller.
    auto res = client.Get("/notes?tag=" + tag + "&_sort=id");
    if (!res || res->status != 200) return {};
    return json::parse(res->body).as_list().items;
  }
  [[nodiscard]] std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Value& note : all()) out.push_back(note.as_map().find(std::string_view("name"))->as_string());
    return out;
  }
  httplib::Client client;
  std::string tag;
};

TEST_F(ScriptActionsLive, EveryRecordOperationRunsItsScriptOnJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  load_adaptor();
  const std::string tag = "scripted-ops-" + kSuffix;
  TaggedNotes notes(json_server, tag);
  auto c = tagged("c-json", json_server, tag);
  APIConnection::Entry entry(*c);

  // The table's fields come from its field metadata script; the choice
  // script, as generated, changes nothing.
  const auto users = c->get_table_by_name("users");
  ASSERT_NE(users, nullptr);
  // Runs the field metadata script. Its labels come from Python's title(), so "tag" becomes "Tag",
  // and its creatable=False on the id has to survive the trip back into the C++ field.
  users->fetch(*c, false);
  EXPECT_EQ(users->field_names(), (std::vector<std::string>{"id", "name", "tag"}));
  EXPECT_EQ(users->fields.find("tag")->label, "Tag");
  EXPECT_FALSE(users->fields.find("id")->creatable);
  EXPECT_EQ(c->source_count(users), 0);

  adaptors::RecordList written;
  for (const char* name : {"Ada", "Bruno", "Chloé"}) {
    written.push_back(user(users, name));
    // The users insert script posts the record's own data and adds nothing, so the tag must be on
    // the record. Without it the note would be stored but missed by every tagged read, count and
    // clean-up below.
    written.back()->data().set("tag", Value(tag));
  }
  c->insert(users, written);
  std::vector<Value> ids;
  for (const auto& r : written) {
    EXPECT_EQ(r->record_report().status, RecordStatus::CREATED);
    // The id was not in the record that went out. It gets here because the script copies it from
    // the answer into the data and then calls set_primary_key_value(), and the changed record
    // comes back to this same object.
    ASSERT_TRUE(r->primary_key_value().is_int()) << json::dump(r->primary_key_value());
    ids.push_back(r->primary_key_value());
  }
  EXPECT_EQ(notes.names(), (std::vector<std::string>{"Ada", "Bruno", "Chloé"}));
  // The count script asks for one note at most, yet the result is 3: the total header counts the
  // matches of the tag, not the notes in the page.
  EXPECT_EQ(c->source_count(users), 3);

  // Paging is the script's: the connection hands on offset and limit.
  adaptors::ExtractOptions page;
  // With three notes, offset 1 and limit 5 become _start=1 and _limit=5 and leave Bruno and Chloé.
  // If the connection applied the offset again to what the script returned, only Chloé would be
  // left. The script's one list arrives as one batch.
  page.offset = 1;
  page.limit = 5;
  std::vector<std::string> extracted;
  int batches = 0;
  for (auto chunks = c->extract(users, page); auto chunk = chunks->next();) {
    ++batches;
    for (const auto& r : *chunk) extracted.push_back(r->data().find("name")->as_string());
  }
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(extracted, (std::vector<std::string>{"Bruno", "Chloé"}));
  const auto& api_users = dynamic_cast<const adaptors::api::APITable&>(*users);
  // Goes to the slot directly through the table's action set. The key is passed as text because
  // the script puts it into the path: id 2 gives /notes/2.
  const RecordPtr single =
      api_users.action_set()->extract_single->extract_single_record(api_users, py_str(ids[1]), c.get(), {});
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(*single->data().find("name"), Value("Bruno"));

  // The update script gets the record's key as its id.
  adaptors::RecordList changed = {user(users, "Ada Lovelace", ids[0])};
  c->update(users, changed, {});
  EXPECT_EQ(changed[0]->record_report().status, RecordStatus::UPDATED);
  EXPECT_EQ(notes.names(), (std::vector<std::string>{"Ada Lovelace", "Bruno", "Chloé"}));

  // A table with the multiple-record slots writes through them.
  const auto batches_table = c->get_table_by_name("user_batches");
  ASSERT_NE(batches_table, nullptr);
  // These records carry no tag, unlike those for "users"; the insert_multiple script adds the
  // connection's tag itself.
  adaptors::RecordList batch = {user(batches_table, "Dmitri"), user(batches_table, "Emma")};
  c->insert(batches_table, batch, 2);
  // The posts run side by side, but asyncio.gather returns answers in the order of its arguments,
  // so zip pairs each answer with its own record. Emma gets Emma's id even if her post finishes
  // first, and the update below relies on that.
  ASSERT_TRUE(batch[1]->primary_key_value().is_int());
  batch[1]->data().set("name", "Emma Lind");
  // Just the second record is updated, so the first must still report CREATED afterwards while the
  // second moves on to UPDATED.
  c->update(batches_table, {batch[1]}, {}, 2);
  EXPECT_EQ(batch[0]->record_report().status, RecordStatus::CREATED);
  EXPECT_EQ(batch[1]->record_report().status, RecordStatus::UPDATED);
  // The batch's requests went out together, so in no set order.
  std::vector<std::string> held = notes.names();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"Ada Lovelace", "Bruno", "Chloé", "Dmitri", "Emma Lind"}));
  EXPECT_EQ(c->source_count(users), 5);
}

TEST_F(ScriptActionsLive, AnExtractScriptReadsTheFilterAsAQueryObject) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  load_adaptor();
  const std::string tag = "scripted-filter-" + kSuffix;
  TaggedNotes notes(json_server, tag);
  for (const char* name : {"Ada", "Bruno", "Chloé"}) {
    // The notes are posted over plain HTTP so that this test depends on the extract script alone
    // and not on the insert script.
    const std::string body = R"({"name": )" + json::dump(Value(name)) + R"(, "tag": )" + json::dump(Value(tag)) + "}";
    auto res = notes.client.Post("/notes", body, "application/json");
    ASSERT_TRUE(res && res->status == 201);
  }
  auto c = tagged("c-filter", json_server, tag);
  APIConnection::Entry entry(*c);
  const auto filtered = c->get_table_by_name("filtered");
  ASSERT_NE(filtered, nullptr);

  // Makes a stored condition on the name field. The connection id and table name in it must match
  // the connection and table that the test opens below.
  auto atomic = [](const char* connective, const char* value) {
    return R"({"type_name": "atomic_standard", "connection_id": "c-filter", "table_name": "filtered", )"
           R"("field": "name", "connective": ")" + std::string(connective) + R"(", "expression": null, )"
           R"("expression_value": )" + json::dump(Value(value)) + "}";
  };
  struct Case {
    const char* what;
    std::string stored;  // empty: no filter
    std::vector<std::string> names;
  };
  // Expected names are in id order, since the script sorts by id. In the combined case the two
  // leaves become name_like=o and name_ne=Bruno: the first keeps Bruno and Chloé, the second takes
  // Bruno away. The suffixes make the keys differ, so neither condition replaces the other in the
  // parameters.
  const Case cases[] = {
      {"no filter", "", {"Ada", "Bruno", "Chloé"}},
      {"basic", R"({"type_name": "basic", "connection_id": "c-filter", "table_name": "filtered", )"
                R"("query_dict": {"name": {"value": "Bruno", "assignment": null}}})",
       {"Bruno"}},
      {"atomic", atomic("Is Equal To", "Ada"), {"Ada"}},
      // json-server's _like is a pattern: "o" is in Bruno and Chloé.
      {"combined", R"({"type_name": "combined_standard", "connection_id": "c-filter", "table_name": "filtered", )"
                   R"("connective": "AND", "sub_queries": [)" + atomic("Contains", "o") + ", " +
                       atomic("Is Not Equal To", "Bruno") + "]}",
       {"Chloé"}},
  };
  for (const auto& k : cases) {
    // Made anew in each round so that the query of one case cannot carry over into the next. An
    // empty stored text leaves the query unset, and the script sees None.
    adaptors::ExtractOptions options;
    options.logger = log.get();
    if (!k.stored.empty()) options.query = filter::Query::from_value(json::parse(k.stored));
    std::vector<std::string> names;
    // Catching here names the case that failed and lets the remaining cases run.
    try {
      for (auto chunks = c->extract(filtered, options); auto chunk = chunks->next();) {
        for (const auto& r : *chunk) names.push_back(r->data().find("name")->as_string());
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << k.what << ": " << e.what();
    }
    EXPECT_EQ(names, k.names) << k.what;
  }
}

TEST_F(ScriptActionsLive, MigrateRecordsWritesAThousandSqliteRowsThroughTheInsertScript) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  load_adaptor();
  const std::string tag = "scripted-migrate-" + kSuffix;
  TaggedNotes notes(json_server, tag);
  auto target = tagged("c-migrate", json_server, tag);
  auto source = sqlite_connection("People", "people.db");
  // The recursive query counts from 1 and stops adding once i reaches 1000, giving exactly a
  // thousand rows. The tag is a column of the source because the insert script posts mapped data
  // only; the tag holds no quote, so it can stand inside the SQL text.
  sql(*source, {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, tag TEXT)",
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                "INSERT INTO people (id, name, tag) SELECT i, 'Person ' || i, '" + tag + "' FROM n"});

  // Gives one member of field_mappings that copies a source column to the target field of the same
  // name. The id is left unmapped, so the service assigns its own.
  auto mapping = [](const char* field) {
    return "\"" + std::string(field) + R"(": {"type_name": "Simple", "target_field": ")" + field +
           R"(", "simple_mapping_type": "Source Field", "source_field": ")" + field + "\"}";
  };
  auto step = add_step<projects::MigrateRecords>(
      R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + source->id +
      R"(", "source_table_name": "people", "target_connection_id": ")" + target->id +
      R"(", "target_table_name": "users", "field_mappings": {)" + mapping("name") + ", " + mapping("tag") + "}}");
  step->validate();
  ASSERT_TRUE(step->valid);
  APIConnection::Entry entry(*target);
  (void)step->execute(*run, nullptr);
  const auto rec = record_of(*step);
  ASSERT_EQ(rec->error_message(), std::nullopt);
  const auto report = rec->report();
  EXPECT_EQ(report->created, 1000);
  EXPECT_EQ(report->errors, 0);

  // Read back over HTTP: every row once, each report row naming the id the
  // service gave it.
  const std::vector<Value> held = notes.all();
  ASSERT_EQ(held.size(), 1000U);
  // A set drops duplicates, so a thousand notes with a thousand different names means no row was
  // lost and none was written twice.
  std::set<std::string> names;
  std::set<std::string> ids;
  for (const Value& note : held) {
    names.insert(note.as_map().find(std::string_view("name"))->as_string());
    ids.insert(py_str(*note.as_map().find(std::string_view("id"))));
  }
  EXPECT_EQ(names.size(), 1000U);
  EXPECT_TRUE(names.contains("Person 1") && names.contains("Person 1000"));
  // The rows are read from the report's CSV file, so this call must come before record_reports is
  // used.
  report->load_report_from_csv();
  ASSERT_EQ(report->record_reports->size(), 1000U);
  for (const auto& row : *report->record_reports) {
    EXPECT_EQ(row.status, RecordStatus::CREATED);
    // A row without a target id falls back to an empty string, which is not among the ids, so a
    // missing id fails the check instead of passing unseen.
    EXPECT_TRUE(ids.contains(row.target_id.value_or("")));
  }
  EXPECT_EQ(target->source_count(target->get_table_by_name("users")), 1000);
}

TEST_F(ScriptActionsLive, AttachmentsGoThroughTheMultipartRouteBoundToTheirRecords) {
  FixtureService service;
  service.fallback(FixtureHost::primary, [](const FixtureRequest& r) {
    if (r.method == "GET" && r.target.ends_with("/attachments")) {
      // "/users/" is seven characters long, so the id starts at position 7 and runs to the next
      // slash: in "/users/2/attachments" that slash is at 8, which gives a length of 1 and the id
      // "2". The id then goes into the file name and address, so an answer shows which record was
      // asked for.
      const std::string id = r.target.substr(7, r.target.find('/', 7) - 7);
      return FixtureAnswer::json(R"([{"file_name": "n)" + id + R"(.txt", "size": 4, "url": "/files/)" + id + R"("}])");
    }
    if (r.method == "GET" && r.target.starts_with("/files/")) return FixtureAnswer::text("note", "text/plain");
    if (r.method == "POST" && r.target.ends_with("/attachments")) return FixtureAnswer::json(R"({"ok": true})", 201);
    return FixtureAnswer::json("{}", 404);
  });
  load_adaptor();
  auto c = connect("c-files", service.url());
  const auto users = c->get_table_by_name("users");
  users->fetch(*c, false);
  const auto& api_users = dynamic_cast<const adaptors::api::APITable&>(*users);
  // The cast to a reference throws if the slot holds anything but a script action. It is needed to
  // call the script action directly with an empty list, and the empty journal then shows that no
  // request went out.
  auto& metadata = dynamic_cast<adaptors::api::ScriptAction&>(*api_users.action_set()->extract_attachment_metadata);
  EXPECT_TRUE(metadata.attachment_metadata_lists({}, c.get(), {}).empty());
  EXPECT_TRUE(service.journal().empty()) << "no records run no script";
  adaptors::RecordList records = {user(users, "Ada", 1), user(users, "Bruno", 2)};
  c->extract_attachment_metadata(records, logged());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(records[i]->attachment_metadata().has_value());
    ASSERT_EQ(records[i]->attachment_metadata()->size(), 1U);
    EXPECT_EQ(records[i]->attachment_metadata()->front().file_name, "n" + std::to_string(i + 1) + ".txt");
    EXPECT_EQ(records[i]->attachment_metadata()->front().record_id, Value(i + 1));
  }

  // The script gives a name, the data, an address and a record id, but no type or size. The type
  // and the size of 4, the length of "note", are therefore filled in outside the script.
  const auto got = c->extract_attachment(records[0], records[0]->attachment_metadata()->front(), log.get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->decoded_data(), "note");
  EXPECT_EQ(got->file_type, "text/plain");
  EXPECT_EQ(got->file_size, 4);
  c->insert_attachment(records[1], *got, log.get());
  // Kept in a local because `upload` below refers to an element inside it.
  const auto journal = service.journal();
  ASSERT_FALSE(journal.empty());
  const FixtureRequest& upload = journal.back();
  // The attachment was read from record 1 and inserted on record 2. The path must therefore carry
  // the id 2, while the file name stays n1.txt.
  EXPECT_EQ(upload.target, "/users/2/attachments");
  ASSERT_EQ(upload.parts.size(), 1U);
  EXPECT_EQ(upload.parts[0].name, "file");
  EXPECT_EQ(upload.parts[0].filename, "n1.txt");
  EXPECT_EQ(upload.parts[0].content_type, "text/plain");
  EXPECT_EQ(upload.parts[0].content, "note");
}

TEST_F(ScriptActionsLive, TheTokenGoesOnScriptRequestsToTheApiRootOnly) {
  VX_REQUIRE_SERVICE("VX_TEST_OAUTH2", issuer);
  FixtureService service;
  // The route checks tokens against the keys the issuer publishes, so a 200 from it needs a token
  // that really came from that issuer.
  ProtectedRoute items(service, "/items", {.jwks_url = issuer + "/jwks"});
  service.route(FixtureHost::other, "GET", "/elsewhere", {FixtureAnswer::json("{}")});
  load_adaptor(issuer);
  auto c = connect("c-secured", service.url() + "/",
                   R"("client_id": "vx-client", "client_secret": "vx-secret-value", )"
                   R"("grant_type": "client_credentials", "scope": "read", "elsewhere": )" +
                       json::dump(Value(service.url(FixtureHost::other, "/elsewhere"))),
                   "issuer");
  APIConnection::Entry entry(*c);
  // Both answered 200: the protected route let the token in.
  EXPECT_EQ(c->source_count(c->get_table_by_name("secured"), nullptr, {}, log.get()), 400);
  const auto mine = service.journal();
  // The script makes one request to each host. The token request goes to the issuer and so does
  // not count in this journal; a second entry would mean a repeated call.
  ASSERT_EQ(mine.size(), 1U);
  EXPECT_TRUE(mine[0].header("Authorization").starts_with("Bearer ")) << mine[0].header("Authorization");
  const auto other = service.journal(FixtureHost::other);
  ASSERT_EQ(other.size(), 1U);
  EXPECT_EQ(other[0].header("Authorization"), "");
}

TEST_F(ScriptActionsLive, ArtifactsAreRegisteredWhenTheInsertScriptRaises) {
  FixtureService service;
  load_adaptor();
  auto c = connect("c-reports", service.url());
  fake->add_procedure("proc00000001", "Nightly", {{"s1", "Run Script", "Tidy", true}});
  auto execution = projects::Execution::create({.project = fake, .procedure_id = "proc00000001"});
  (void)execution->get_logger();
  const auto reports = c->get_table_by_name("reports");
  // The script writes both files before it raises, so one run shows that the error reaches the
  // caller and that the files are still registered. The ADD_FAILURE after the insert catches a run
  // that wrongly succeeds.
  try {
    adaptors::OperationOptions in_run = logged();
    in_run.execution = execution.get();
    c->insert(reports, {user(reports, "weekly")}, std::nullopt, in_run);
    ADD_FAILURE() << "no error";
  } catch (const adaptors::api::ScriptExecutionError& e) {
    // The prefix ends in a newline on purpose: the message goes on after it, and what follows is
    // not pinned down here.
    EXPECT_TRUE(std::string(e.what()).starts_with("Error in script 'reports_insert.py': the report could not be sent\n"))
        << e.what();
  }
  std::vector<std::string> names;
  for (const auto& f : execution->shared_artifact_files()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"report.csv", "sub/out.json"}));
  // Without an execution nothing can be asked for, so nothing is registered.
  try {
    // This time the script stops at its first call for a shared path and does not reach its own
    // raise, which is why a different message is expected.
    c->insert(reports, {user(reports, "weekly")}, std::nullopt, logged());
    ADD_FAILURE() << "no error";
  } catch (const adaptors::api::ScriptExecutionError& e) {
    EXPECT_NE(std::string(e.what()).find("context.shared_artifact_path() is not available in this context."),
              std::string::npos)
        << e.what();
  }
}

TEST_F(ScriptActionsLive, AStopEndsAScriptWaitingOnASlowAnswer) {
  FixtureService service;
  FixtureAnswer slow = FixtureAnswer::json("[]");
  // The delay comes before the headers, so the script's request stays unanswered and the wait can
  // end early only through the stop.
  slow.header_delay = std::chrono::seconds(30);
  service.route(FixtureHost::primary, "GET", "/slow", {slow});
  load_adaptor();
  auto c = connect("c-slow", service.url());
  APIConnection::Entry entry(*c);
  // The stop comes once the request is with the service.
  const StopCheck stop = [&service] {
    // The check does nothing until the journal has an entry, and from then on it throws whenever
    // it is called. This makes sure the stop falls during the wait and not before the script has
    // sent its request.
    if (!service.journal().empty()) throw ExecutionCancelled("Execution stopped by user.");
  };
  // A steady clock is used so that a change of the system time cannot distort the measurement. The
  // limit of 15 seconds leaves room for a slow start of the script, yet is half the route's delay
  // of 30.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)c->source_count(c->get_table_by_name("slow"), nullptr, {}, log.get(), stop), ExecutionCancelled);
  // A stop that did not end the wait would sit out the route's delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // A single entry shows that the cancelled request was not sent again.
  EXPECT_EQ(service.journal().size(), 1U);
}

}  // namespace
}  // namespace vx::test
