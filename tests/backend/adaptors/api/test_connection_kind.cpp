// The REST connection as a kind: its stored record, raw script requests
// on its shared client (through the credential host rule), its test, its
// table discovery with the adaptor's own tables, and relationship search,
// all against the in-process fixture service (127.0.0.2 as another host).
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_script.hpp"
#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/script_errors.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "live_connection.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using adaptors::OperationOptions;
using adaptors::RecordList;
using RestTable = adaptors::api::APITable;
namespace fs = std::filesystem;

const std::string kToken = "tok-5f1c9a";

std::string constant(const std::string& json_value) { return R"({"value": )" + json_value + R"(, "assignment": null})"; }

std::string endpoint_json(const std::string& kind, const std::string& id, const std::string& url,
                          const std::string& extra = "") {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": )" + constant(json::dump(Value(url))) +
         R"(, "endpoint_info": {}, "inherit_headers": true)" + (extra.empty() ? "" : ", " + extra) + "}";
}

class ConnectionKindTest : public LiveConnectionTest {
 protected:
  void SetUp() override {
    LiveConnectionTest::SetUp();
    connections_root.emplace(dir.path() / "Connections");
  }
  void TearDown() override {
    adaptors::CONNECTIONS.clear();
    connections_root.reset();
    LiveConnectionTest::TearDown();
  }

  // An adaptor with a Bearer scheme and the given endpoints and tables.
  void adaptor_with(const std::string& endpoints, const std::string& tables = "{}") {
    adaptors::ADAPTORS.clear();
    adaptor = load(R"({"name": "Kind", "id": "kind", "version": 1, )"
                   R"("auth_schemes": [{"type_name": "Bearer Token", "id": "bearer"}], )"
                   R"("endpoints": [)" + endpoints + R"(], "tables": )" + tables + "}");
  }
  std::shared_ptr<APIConnection> bearer_connection(const std::string& fields = "") {
    const std::string text = R"({"id": "c1", "name": "Kind", "connection_details": {"api_root": )" +
                             json::dump(Value(service.url(FixtureHost::primary, "/api/"))) +
                             R"(, "bearer_token": ")" + kToken + R"(", "other": )" +
                             json::dump(Value(service.url(FixtureHost::other, "/elsewhere"))) + "}" +
                             (fields.empty() ? "" : ", " + fields) + "}";
    auto made = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(text).as_map()));
    adaptors::CONNECTIONS.append(made);
    return made;
  }

  FixtureService service;
  std::optional<adaptors::ConnectionsRootOverride> connections_root;
};

// ---- the stored record ---------------------------------------------------------

TEST_F(ConnectionKindTest, StoredRecordCarriesTheDerivedValuesAndRebuildsTheStrategy) {
  adaptor_with("");
  auto connection = bearer_connection(R"("default_timeout_seconds": 7)");
  const Value form = connection->to_json();
  const ValueMap& m = form.as_map();
  EXPECT_EQ(*m.find("api_root"), Value(service.url(FixtureHost::primary, "/api/")));
  EXPECT_EQ(*m.find("server"), *m.find("api_root"));
  EXPECT_EQ(*m.find("supports_create_tables"), Value(false));
  EXPECT_EQ(m.find("connection_details"), nullptr);
  const Value& strategy = *m.find("default_retry_strategy");
  EXPECT_EQ(*strategy.as_map().find("id"), Value("default-c1"));
  EXPECT_EQ(*strategy.as_map().find("name"), Value("Kind - Default Retry Strategy"));
  EXPECT_EQ(*strategy.as_map().find("timeout"), Value(std::int64_t{7}));

  // A stored strategy is written but never read back; the derived values
  // are ignored on reading.
  Value stored = form;
  stored.as_map().set("default_retry_strategy", json::parse(R"({"id": "x", "name": "Stored", "total": 9})"));
  stored.as_map().set("server", Value("http://elsewhere/"));
  Value details = Value::map();
  for (const auto& [key, value] : connection->connection_details) details.as_map().set(key, value);
  stored.as_map().set("connection_details", std::move(details));
  auto again = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(stored.as_map()));
  EXPECT_EQ(again->default_retry_strategy->total, 1);
  EXPECT_EQ(again->default_retry_strategy->id, "default-c1");
  EXPECT_EQ(again->server(), connection->server());
  EXPECT_EQ(again->attachment_extract_methods(RestTable("t")), std::vector<std::string>{"Attachment Endpoint"});
  EXPECT_EQ(again->attachment_insert_methods(RestTable("t")), std::vector<std::string>{"Attachment Endpoint"});
}

// ---- raw requests --------------------------------------------------------------

TEST_F(ConnectionKindTest, ScriptRequestsResolveTheirUrlAndChooseTheirBody) {
  adaptor_with("");
  auto connection = bearer_connection();
  service.fallback(FixtureHost::primary, [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
  APIConnection::Entry entry(*connection);
  struct Case {
    std::string url;
    Value data;
    Value files;
    std::string target;
    std::string content_type;  // prefix
    std::string body;
  };
  const Value file = json::parse(R"({"doc": ["a.txt", "hello", "text/plain"]})");
  const std::vector<Case> cases{
      {"/items", json::parse(R"({"a": 1})"), Value(), "/api/items", "application/json", R"({"a": 1})"},
      {"items", Value("x=1"), file, "/api/items", "", "x=1"},
      {"//items", json::parse(R"({"a": 1})"), file, "/api/items", "multipart/form-data", ""},
      {"items", json::parse("{}"), Value(), "/api/items", "", ""},
      {"items", Value(""), Value(), "/api/items", "", ""},
      {"items", json::parse("[1, 2]"), Value(), "/api/items", "", ""},
      {service.url(FixtureHost::primary, "/direct"), Value(), file, "/direct", "multipart/form-data", ""},
      // A scheme is read without regard to case.
      {"HTTP" + service.url(FixtureHost::primary, "/direct").substr(4), Value(), Value(), "/direct", "", ""},
      {"hTtP" + service.url(FixtureHost::primary, "/direct").substr(4), Value(), Value(), "/direct", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + json::dump(c.data));
    ScriptHttpRequest request;
    request.method = "post";
    request.url = c.url;
    request.data = c.data;
    request.files = c.files;
    const auto answer = connection->script_request(request);
    EXPECT_EQ(answer.status_code, 200);
    const auto journal = service.journal();
    ASSERT_FALSE(journal.empty());
    const auto& sent = journal.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.target);
    EXPECT_TRUE(sent.header("Content-Type").starts_with(c.content_type)) << sent.header("Content-Type");
    if (c.content_type != "multipart/form-data") {
      EXPECT_EQ(sent.body.empty() ? "" : json::dump(json::parse(sent.body.front() == '{' ? sent.body : "\"" + sent.body + "\"")),
                c.body.empty() ? "" : json::dump(json::parse(c.body.front() == '{' ? c.body : "\"" + c.body + "\"")));
    } else {
      EXPECT_FALSE(sent.parts.empty());
    }
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + kToken);
  }
}

TEST_F(ConnectionKindTest, ScriptRequestsKeepCredentialsAtHomeAndReportFailuresMasked) {
  adaptor_with("");
  auto connection = bearer_connection();
  service.route(FixtureHost::primary, "GET", "/api/missing",
                [](const FixtureRequest&) { return FixtureAnswer::json(R"({"error": "no )" + kToken + R"("})", 404); });
  service.route(FixtureHost::primary, "GET", "/api/empty", [](const FixtureRequest&) { return FixtureAnswer::json("", 404); });
  service.fallback(FixtureHost::primary, [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
  service.fallback(FixtureHost::other, [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });

  // Before the connection is entered nothing is sent.
  ScriptHttpRequest early;
  early.method = "GET";
  early.url = "items";
  EXPECT_THROW((void)connection->script_request(early), ConnectionError);
  EXPECT_TRUE(service.journal().empty());

  APIConnection::Entry entry(*connection);
  // A caller's "Authorization" gives way to the credential; "authorization" goes beside it.
  ScriptHttpRequest own;
  own.method = "GET";
  own.url = "items";
  own.headers = json::parse(R"({"Authorization": "mine", "X-Case": "1"})");
  (void)connection->script_request(own);
  EXPECT_EQ(service.journal().back().header("Authorization"), "Bearer " + kToken);

  // Another host gets neither the Authorization header nor a header holding the token.
  ScriptHttpRequest away;
  away.method = "GET";
  away.url = connection->connection_details.find(std::string_view("other"))->as_string();
  away.headers = json::parse(R"({"X-Token": ")" + kToken + R"(", "X-Plain": "kept"})");
  (void)connection->script_request(away);
  const auto elsewhere = service.journal(FixtureHost::other);
  ASSERT_EQ(elsewhere.size(), 1U);
  EXPECT_EQ(elsewhere[0].header("Authorization"), "");
  EXPECT_EQ(elsewhere[0].header("X-Token"), "");
  EXPECT_EQ(elsewhere[0].header("X-Plain"), "kept");

  struct Failure {
    std::string url;
    bool raise;
    std::string message;
  };
  const std::string root = service.url(FixtureHost::primary, "/api/");
  const std::vector<Failure> failures{
      {"missing", true,
       "HTTP GET " + root + "missing returned 404. Response: {\"error\": \"no " +
           std::string(CurrentCredentials::kMask) + "\"}"},
      {"empty", true, "HTTP GET " + root + "empty returned 404. Response: "},
      {"missing", false, ""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.url);
    ScriptHttpRequest request;
    request.method = "get";
    request.url = f.url;
    request.raise_on_error = f.raise;
    request.timeout = 0;
    if (f.raise) {
      try {
        (void)connection->script_request(request);
        ADD_FAILURE() << "no error";
      } catch (const ScriptExecutionError& e) {
        EXPECT_EQ(std::string(e.what()), f.message);
      }
    } else {
      EXPECT_EQ(connection->script_request(request).status_code, 404);
    }
  }
  // A request's own time-out leaves the connection's strategy alone.
  ScriptHttpRequest timed = own;
  timed.timeout = 5;
  (void)connection->script_request(timed);
  EXPECT_EQ(connection->default_retry_strategy->timeout, 60);
}

TEST_F(ConnectionKindTest, AScriptActionRunsOnTheRealConnection) {
  adaptor_with("");
  auto connection = bearer_connection();
  service.route(FixtureHost::primary, "POST", "/api/users", [](const FixtureRequest& r) {
    Value body = json::parse(r.body);
    body.as_map().set("id", 41);
    return FixtureAnswer::json(json::dump(body), 201);
  });
  service.fallback(FixtureHost::other, [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });
  const fs::path script = dir.path() / "insert.py";
  std::ofstream(script) << R"PY(
async def execute(context):
    response = await context.connection.request("POST", "/users", data=context.record.data)
    context.record.data["id"] = response.json()["id"]
    await context.connection.request("GET", context.connection.connection_details["other"])
    return context.record
)PY";
  ScriptAction action;
  action.script_file = script.string();
  auto table = std::make_shared<RestTable>("users");
  RecordInit init;
  init.table = table;
  init.data.set("name", "Ada");
  RecordList records{Record::make(std::move(init))};
  APIConnection::Entry entry(*connection);
  (void)action.insert_records(*table, records, connection.get(), OperationOptions{});
  EXPECT_EQ(*records[0]->data().find("id"), Value(41));
  ASSERT_EQ(service.journal().size(), 1U);
  EXPECT_EQ(service.journal()[0].header("Authorization"), "Bearer " + kToken);
  ASSERT_EQ(service.journal(FixtureHost::other).size(), 1U);
  EXPECT_EQ(service.journal(FixtureHost::other)[0].header("Authorization"), "");
}

// ---- the connection test -------------------------------------------------------

TEST_F(ConnectionKindTest, TheTestReportsThroughItsFields) {
  adaptor_with("");
  auto without = bearer_connection();
  EXPECT_FALSE(without->test_connection());
  EXPECT_EQ(without->errors, std::vector<std::string>{"No test endpoint has been configured for this adaptor."});
  EXPECT_TRUE(service.journal().empty());

  adaptor_with(endpoint_json("Test", "ping", "ping"));
  auto connection = bearer_connection();
  service.route(FixtureHost::primary, "GET", "/api/ping",
                {FixtureAnswer::json(R"({"error": "bad token )" + kToken + R"("})", 401), FixtureAnswer::json("{}")});
  EXPECT_FALSE(connection->test_connection());
  EXPECT_EQ(connection->valid, false);
  ASSERT_TRUE(connection->errors && connection->errors->size() == 1U);
  EXPECT_TRUE(connection->errors->front().starts_with("Error making endpoint request: ")) << connection->errors->front();
  EXPECT_EQ(connection->errors->front().find(kToken), std::string::npos);
  EXPECT_TRUE(connection->test_connection());
  EXPECT_EQ(connection->errors, std::vector<std::string>{});
  EXPECT_EQ(connection->warnings, std::vector<std::string>{});
  EXPECT_EQ(connection->context_manager_depth(), 0);

  // A stop passes through and leaves valid as it was.
  EXPECT_THROW(connection->test_connection([] { throw ExecutionCancelled(); }), ExecutionCancelled);
  EXPECT_EQ(connection->valid, true);
  EXPECT_EQ(connection->context_manager_depth(), 0);
}

TEST_F(ConnectionKindTest, AdaptorVersionMovesForwardOnly) {
  adaptor_with("");
  struct Case {
    std::int64_t adaptor_version, connection_version;
    bool result;
    std::int64_t after;
    bool saved;
  };
  for (const auto& c : std::vector<Case>{{3, 2, true, 3, true}, {2, 3, false, 3, false}, {2, 2, true, 2, false}}) {
    SCOPED_TRACE(c.adaptor_version);
    adaptor->version = c.adaptor_version;
    auto connection = bearer_connection();
    connection->adaptor_version = c.connection_version;
    fs::remove_all(dir.path() / "Connections");
    EXPECT_EQ(connection->test_adaptor_version(), c.result);
    EXPECT_EQ(connection->adaptor_version, c.after);
    EXPECT_EQ(fs::exists(connection->json_filepath()), c.saved);
    adaptors::CONNECTIONS.clear();
  }
}

// ---- tables --------------------------------------------------------------------

const std::string kTablesEndpoint = endpoint_json(
    "Metadata Tables", "tables", "tables",
    R"("action_set": {"name": "A", "adaptor_id": "kind"}, "primary_key_field_name": "id", )"
    R"("record_list_path": {"value": "tables", "assignment": null}, "table_name_path": "name", )"
    R"("table_id_path": "id", "parent_table_id_path": "parent")");

TEST_F(ConnectionKindTest, FetchedTablesGetTheAdaptorsOwnLaidOverThem) {
  adaptor_with(kTablesEndpoint, R"({"orders": {"type": "APITable", "name": "orders", "label": "Own orders"},
                                    "extra": {"type": "APITable", "name": "extra"}})");
  service.route(FixtureHost::primary, "GET", "/api/tables",
                {FixtureAnswer::json(R"({"tables": [{"name": "orders", "id": "7", "parent": null}, {"name": "lines", "id": "8", "parent": "7"},
                                                   {"name": "loose", "id": "9", "parent": "99"}]})"),
                 FixtureAnswer::json(R"({"error": "down"})", 500)});
  auto connection = bearer_connection();
  connection->fetch_tables();
  std::string names;
  const auto fetched = connection->tables().value_or(adaptors::TableMap{});
  for (const auto& [key, table] : fetched) {
    names += key + ":" + table->label.value_or("-") + ":" + table->parent_table_name.value_or("-") + " ";
  }
  // A page's tables come sorted by name; the adaptor's own merge in place or follow.
  EXPECT_EQ(names, "lines:-:orders loose:-:- orders:Own orders:- extra:-:- ");
  ASSERT_TRUE(fs::exists(connection->cache_filepath()));
  const std::string cache = read_text(connection->cache_filepath());

  // A failing refresh leaves the tables and the cache as they were.
  EXPECT_THROW(connection->fetch_tables(true), Error);
  EXPECT_EQ(connection->tables()->size(), 4U);
  EXPECT_EQ(read_text(connection->cache_filepath()), cache);
  EXPECT_EQ(service.journal().size(), 2U);

  // Memory answers without a request.
  connection->fetch_tables();
  EXPECT_EQ(service.journal().size(), 2U);
}

TEST_F(ConnectionKindTest, ASecondCallerWaitsForTheRunningFetch) {
  adaptor_with(kTablesEndpoint);
  FixtureAnswer slow = FixtureAnswer::json(R"({"tables": [{"name": "orders", "id": "1", "parent": null}]})");
  slow.header_delay = std::chrono::milliseconds(300);
  service.route(FixtureHost::primary, "GET", "/api/tables", {slow, slow});
  auto connection = bearer_connection(R"("metadata_cache_enabled": false)");
  std::thread first([&] {
    try {
      connection->fetch_tables(true);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  while (service.journal().empty() && service.peak_in_flight() == 0) std::this_thread::yield();
  connection->fetch_tables(true);
  first.join();
  EXPECT_EQ(service.journal().size(), 1U);
  EXPECT_EQ(connection->tables()->size(), 1U);
}

// The adaptor's own tables as the tests below lay them over: "orders",
// which the service lists too, and "extra", which only the adaptor has.
const std::string kOwnTables = R"({
  "orders": {"type": "APITable", "name": "orders", "label": "Own orders", "primary_key_field_name": "id",
             "fields": {"id": {"name": "id", "type_name": "Integer"}},
             "specific_action_set": {"adaptor_id": "kind", "extract": {"action_type": "endpoint", "endpoint_id": "tables"}}},
  "extra": {"type": "APITable", "name": "extra", "primary_key_field_name": "id",
            "fields": {"id": {"name": "id", "type_name": "Integer"}},
            "specific_action_set": {"adaptor_id": "kind", "extract": {"action_type": "endpoint", "endpoint_id": "tables"}}}})";

// What a reader of a loaded table holds on to. The sets are held, so a set
// put in their place cannot take their address.
struct HeldParts {
  std::shared_ptr<const vx::Table> table;
  std::shared_ptr<const ActionSet> own_set;
  std::shared_ptr<const ActionSet> set_in_force;
  const Field* key_field;
  bool operator==(const HeldParts&) const = default;
};

HeldParts held_parts(APIConnection& connection, const std::string& name) {
  const auto table = std::dynamic_pointer_cast<RestTable>(connection.get_table_by_name(name));
  return {table, table->specific_action_set, table->action_set(), table->fields.find("id")};
}

TEST_F(ConnectionKindTest, LaterFetchesLeaveALoadedTableAsItIs) {
  adaptor_with(kTablesEndpoint, kOwnTables);
  service.route(FixtureHost::primary, "GET", "/api/tables",
                {FixtureAnswer::json(R"({"tables": [{"name": "orders", "id": "7", "parent": null}]})")});
  auto connection = bearer_connection();
  connection->fetch_tables();
  for (const std::string name : {"orders", "extra"}) {
    SCOPED_TRACE(name);
    const HeldParts first = held_parts(*connection, name);
    ASSERT_NE(first.own_set, nullptr);
    ASSERT_NE(first.key_field, nullptr);
    // A memory hit, directly and through the table's own refresh.
    connection->fetch_tables();
    connection->get_table_by_name(name)->fetch(*connection);
    EXPECT_EQ(held_parts(*connection, name), first);
  }
  EXPECT_EQ(connection->get_table_by_name("orders")->label, "Own orders");
  EXPECT_EQ(service.journal().size(), 1U);
}

TEST_F(ConnectionKindTest, ReadersOfALoadedTableMeetNoWritesFromLaterFetches) {
  // A run's source and target tables on one connection: one thread's
  // refreshes while another reads the same table object.
  adaptor_with(kTablesEndpoint, kOwnTables);
  service.route(FixtureHost::primary, "GET", "/api/tables",
                {FixtureAnswer::json(R"({"tables": [{"name": "orders", "id": "7", "parent": null}]})")});
  auto connection = bearer_connection();
  connection->fetch_tables();
  const auto table = std::dynamic_pointer_cast<RestTable>(connection->get_table_by_name("extra"));
  const HeldParts first = held_parts(*connection, "extra");
  std::thread refresher([&] {
    for (int i = 0; i < 300; ++i) table->fetch(*connection, true);
  });
  int seen = 0;
  for (int i = 0; i < 300; ++i) {
    const auto set = table->action_set();
    if (set->extract && set->extract->action_type() == "endpoint") ++seen;
    if (const Field* key = table->fields.find("id"); key != nullptr && key->name == "id") ++seen;
    if (table->primary_key_field_name == "id") ++seen;
  }
  refresher.join();
  EXPECT_EQ(seen, 900);
  EXPECT_EQ(held_parts(*connection, "extra"), first);
}

TEST_F(ConnectionKindTest, TheAdaptorsOwnFieldsStandOverTheServicesFieldMetadata) {
  adaptor_with(endpoint_json("Metadata Fields", "fields", "fields",
                             R"("record_list_path": {"value": "fields", "assignment": null}, "field_name_path": "name", )"
                             R"("field_label_path": "label", "primary_key": {"value": "id", "assignment": null})"),
               R"({"orders": {"type": "APITable", "name": "orders",
                              "fields": {"name": {"name": "name", "type_name": "String", "label": "Own name"}},
                              "specific_action_set": {"adaptor_id": "kind",
                                                      "field_metadata": {"action_type": "endpoint", "endpoint_id": "fields"}}}})");
  service.route(FixtureHost::primary, "GET", "/api/fields",
                {FixtureAnswer::json(R"({"fields": [{"name": "id", "label": "Service id"},
                                                    {"name": "name", "label": "Service name"},
                                                    {"name": "note", "label": "Service note"}]})")});
  auto connection = bearer_connection();
  connection->fetch_tables();
  const auto table = connection->get_table_by_name("orders");
  table->fetch(*connection);
  ASSERT_EQ(service.journal().size(), 1U);
  std::string labels;
  for (const auto& [key, f] : table->fields) labels += key + ":" + f->label.value_or("-") + "; ";
  EXPECT_EQ(labels, "name:Own name; id:Service id; note:Service note; ");
}

// ---- relationships -------------------------------------------------------------

TEST_F(ConnectionKindTest, RelationshipSearchWalksAncestorsAndStopsAtACycle) {
  adaptor_with(endpoint_json("Metadata Relationships", "rel", "related",
                             R"("record_list_path": {"value": "items", "assignment": null}, "source_table_path": )" +
                                 constant(R"("table")") + R"(, "source_field_path": )" + constant(R"("field")") +
                                 R"(, "endpoint_info": {"params": [[{"value": "of"}, {"value": "<table_name>"}]]})"),
               R"({"a": {"type": "APITable", "name": "a", "parent_table_name": "b"},
                   "b": {"type": "APITable", "name": "b", "parent_table_name": "a"}})");
  service.route(FixtureHost::primary, "GET", "/api/related", [](const FixtureRequest& r) {
    const std::string of = r.target.substr(r.target.find("of=") + 3);
    return FixtureAnswer::json(R"({"items": [{"table": "src_)" + of + R"(", "field": "ref"}, {"table": "shared", "field": "x"}]})");
  });
  auto connection = bearer_connection();
  const auto found = connection->discover_relationships("a");
  std::string incoming;
  for (const auto& [source, entries] : found.incoming) {
    for (const auto& e : entries) incoming += source + "." + e.field + " ";
  }
  EXPECT_EQ(incoming, "src_a.ref shared.x src_b.ref ");
  EXPECT_EQ(service.journal().size(), 2U);
  // The cache answers the next call.
  (void)connection->discover_relationships("a");
  EXPECT_EQ(service.journal().size(), 2U);
}

}  // namespace
}  // namespace vx::test

namespace vx::test {
namespace {

// ---- small tables in memory ------------------------------------------------------

class InMemoryCacheTest : public ConnectionKindTest {
 protected:
  // A table read whole by a script that fetches /api/rows.
  std::shared_ptr<RestTable> small_table() {
    const fs::path script = dir.path() / "rows.py";
    std::ofstream(script) << R"PY(
async def execute(context):
    r = await context.connection.request("GET", "rows")
    return [Record(table=context.table, data=item) for item in r.json()]
)PY";
    auto action = std::make_shared<ScriptAction>();
    action->script_file = script.string();
    auto set = std::make_shared<ActionSet>();
    set->extract = action;
    auto table = std::make_shared<RestTable>("small");
    table->fetch_in_memory = true;
    table->specific_action_set = set;
    return table;
  }
  static FixtureAnswer rows(int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += (i ? ", " : "") + std::string(R"({"id": )") + std::to_string(i) + "}";
    return FixtureAnswer::json(body + "]");
  }
};

TEST_F(InMemoryCacheTest, FillsOnceUpToTheLimit) {
  adaptor_with("");
  auto table = small_table();
  struct Case {
    std::int64_t limit;
    int records;
    bool used;
    bool cached;
  };
  int row_count = 0;
  service.route(FixtureHost::primary, "GET", "/api/rows", [&](const FixtureRequest&) { return rows(row_count); });
  for (const auto& c : std::vector<Case>{{10, 10, true, true}, {10, 11, true, false}, {0, 1, false, false}}) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.records));
    row_count = c.records;
    adaptors::CONNECTIONS.clear();
    auto connection = bearer_connection();
    connection->small_table_max_records = c.limit;
    APIConnection::Entry entry(*connection);
    EXPECT_EQ(connection->should_use_in_memory(*table), c.used);
    if (!c.used) continue;
    OperationOptions options;
    options.logger = log.get();
    EXPECT_EQ(connection->ensure_in_memory_cache(*table, options), c.cached);
    EXPECT_EQ(connection->in_memory_cache().is_cached("small"), c.cached);
    if (!c.cached) {
      EXPECT_EQ(lines_with(log->take_held(), "has more than").at(0),
                "Table 'small' has more than 10 records (11+). Skipping in-memory cache.");
      continue;
    }
    EXPECT_EQ(connection->in_memory_cache().get_record_count("small"), c.records);
    // A second call answers from memory; clearing one table forgets it.
    const auto sent = service.journal().size();
    EXPECT_TRUE(connection->ensure_in_memory_cache(*table, options));
    EXPECT_EQ(service.journal().size(), sent);
    connection->clear_in_memory_cache(std::string("other"));
    EXPECT_TRUE(connection->in_memory_cache().is_cached("small"));
    connection->clear_in_memory_cache();
    EXPECT_FALSE(connection->in_memory_cache().is_cached("small"));
  }
}

TEST_F(InMemoryCacheTest, ACallerDuringAFillWaitsForItsOutcome) {
  adaptor_with("");
  auto table = small_table();
  FixtureAnswer slow = rows(3);
  slow.header_delay = std::chrono::milliseconds(300);
  service.route(FixtureHost::primary, "GET", "/api/rows", {slow, rows(3)});
  auto connection = bearer_connection();
  APIConnection::Entry entry(*connection);
  bool first_result = false;
  std::thread first([&] { first_result = connection->ensure_in_memory_cache(*table); });
  while (service.peak_in_flight() == 0) std::this_thread::yield();
  EXPECT_TRUE(connection->ensure_in_memory_cache(*table));
  first.join();
  EXPECT_TRUE(first_result);
  EXPECT_EQ(service.journal().size(), 1U);
}

// ---- the setup procedure -----------------------------------------------------------

TEST_F(ConnectionKindTest, SetupWithoutOrWithAMissingProcedure) {
  adaptor_with("");
  auto connection = bearer_connection();
  auto table = std::make_shared<RestTable>("t");
  auto project = std::make_shared<FakeProject>();
  project->path = dir.path() / "Orders";
  project->add_procedure("proc00000001", "Nightly", {{"s1", "Run Script", "Tidy", true}});
  auto run = projects::Execution::create({.project = project, .procedure_id = "proc00000001"});
  // No setup procedure: ready, nothing sent, no child run.
  EXPECT_TRUE(connection->execution_setup(*run, {}, {table}));
  EXPECT_TRUE(run->connection_setup_executions().empty());

  adaptor->execution_setup_procedure_id = "Prepare";
  EXPECT_FALSE(connection->execution_setup(*run, {}, {table}));
  EXPECT_TRUE(run->connection_setup_executions().empty());
  EXPECT_TRUE(service.journal().empty());
  const std::string log_text = read_text(fs::path(*run->execution_path()) / "execution.log");
  EXPECT_NE(log_text.find("Cannot run execution setup procedure - no procedure with ID Prepare found on the adaptor "
                          "project."),
            std::string::npos)
      << log_text;

}

}  // namespace
}  // namespace vx::test

namespace vx::test {
namespace {

// ---- through a proxy -----------------------------------------------------------

std::shared_ptr<adaptors::Proxy> proxy_from(const std::string& address, const std::string& user,
                                            const std::string& password) {
  auto proxy = std::make_shared<adaptors::Proxy>();
  proxy->id = "gate";
  proxy->name = "Gate";
  proxy->host = "127.0.0.1";
  proxy->port = std::stoll(address.substr(address.rfind(':') + 1));
  proxy->username = user;
  proxy->password = password;
  return proxy;
}

TEST_F(ConnectionKindTest, TheTestGoesThroughAProxyAndNamesItWhenItFails) {
  VX_REQUIRE_SERVICE("VX_TEST_PROXY", proxy_url);
  // "http://USER:PASSWORD@127.0.0.1:PORT"
  const std::string credentials = proxy_url.substr(7, proxy_url.find('@') - 7);
  const std::string user = credentials.substr(0, credentials.find(':'));
  const std::string password = credentials.substr(credentials.find(':') + 1);
  adaptor_with(endpoint_json("Test", "ping", "ping"));
  service.route(FixtureHost::primary, "GET", "/api/ping", [](const FixtureRequest&) { return FixtureAnswer::json("{}"); });

  adaptors::PROXIES.clear();
  adaptors::PROXIES.append(proxy_from(proxy_url, user, password));
  auto connection = bearer_connection(R"("proxy_id": "gate")");
  EXPECT_TRUE(connection->test_connection()) << (connection->errors ? json::dump(Value(connection->errors->front())) : "");
  ASSERT_EQ(service.journal().size(), 1U);
  // The proxy's credentials stop at the proxy.
  EXPECT_EQ(service.journal()[0].header("Proxy-Authorization"), "");

  // A proxy that is not there: the failed test names it.
  const std::string refused = service.refused_url();
  adaptors::PROXIES.clear();
  adaptors::PROXIES.append(proxy_from(refused, user, password));
  EXPECT_FALSE(connection->test_connection());
  ASSERT_TRUE(connection->errors && connection->errors->size() == 1U);
  EXPECT_TRUE(connection->errors->front().ends_with(" (using proxy Gate)")) << connection->errors->front();
  EXPECT_EQ(connection->errors->front().find(password), std::string::npos);
  adaptors::PROXIES.clear();
}

}  // namespace
}  // namespace vx::test
