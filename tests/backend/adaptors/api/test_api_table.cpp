// API tables: the action set in force, the views derived from it, the merge
// of an adaptor-defined table, their JSON forms, and the once-only fetch of
// their field metadata.
#include "backend/adaptors/api/table.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/lookup/lookup.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {
namespace {

using adaptors::api::ActionSet;
using adaptors::api::APITable;

// Builds the JSON text of an endpoint. The id doubles as its identifier, and extra is a run of
// further members without a leading comma, so endpoint("Extract", "plain") ends at
// "inherit_headers": true and its closing brace. Arguments are pasted in unescaped; a quote inside
// a plain name or id would break the parse.
std::string endpoint(const std::string& kind, const std::string& id, const std::string& extra = "") {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": "x", "endpoint_info": {"params": [], "data": [], "headers": [], )"
         R"("custom_data": null}, "inherit_headers": true)" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Reads a table named "orders" from JSON members through the annotated reader, so that reader's
// handling of old forms is exercised too. The result is null if the reader yields another kind of
// table.
std::shared_ptr<APITable> table_of(const std::string& members) {
  auto table = std::dynamic_pointer_cast<APITable>(read_table_annotated(json::parse(
      R"({"type": "APITable", "name": "orders")" + (members.empty() ? "" : ", " + members) + "}")));
  // Set after the parse, so it replaces an adaptor_id given in members. "shop" is the id of the
  // adaptor the fixture loads, which is how endpoint ids in a table's actions find their
  // endpoints.
  if (table) table->adaptor_id = "shop";
  return table;
}

std::unique_ptr<Field> field(const std::string& name, bool primary = false, const std::string& label = "") {
  return Field::from_json(json::parse(R"({"type_name": "String", "name": ")" + name + R"(", "label": ")" + label +
                                      R"(", "is_primary_key": )" + (primary ? "true" : "false") + "}"));
}

// A bare member without enclosing braces, to be spliced into an action set after its adaptor_id.
const std::string kProcedureInsert = R"("insert": {"action_type": "procedure", "procedure_id": "p"})";

class ApiTables : public RestAdaptorTest {
 protected:
  std::shared_ptr<adaptors::api::APIAdaptor> adaptor;
  void SetUp() override {
    RestAdaptorTest::SetUp();
    // The order of the endpoints matters: TheActionSetInForce erases the first one and means
    // "tables". "create" maps new_id before etag, and DerivedViews expects the names in that
    // order.
    adaptor = load(R"({"name": "Shop", "id": "shop", "endpoints": [)" +
                   endpoint("Metadata Tables", "tables",
                            R"("action_set": {"adaptor_id": "shop", "extract": {"action_type": "script", "script_file": "t.py"}}, )"
                            R"("table_name_path": "name")") +
                   ", " +
                   endpoint("Insert", "create",
                            R"("response_parameters": {"new_id": "$.id", "etag": "$.etag"}, )"
                            R"("record_format_method": {"type": "Field-Value Dictionary"}, "remove_null_fields": false, )"
                            R"("send_record_in_data": true)") +
                   "]}");
  }
};

TEST_F(ApiTables, TheActionSetInForce) {
  const std::string own = R"("specific_action_set": {"adaptor_id": "shop", )" + kProcedureInsert + "}";
  // Both sources are present and hold different slots: the endpoint's set has extract alone, the
  // table's own set insert alone. Which slot is non-null therefore tells which set is in force,
  // and the null one shows that the two are not merged.
  auto listed = table_of(R"("table_metadata_endpoint_id": "tables", )" + own);
  EXPECT_NE(listed->action_set()->extract, nullptr);
  EXPECT_EQ(listed->action_set()->insert, nullptr);
  // Removes "tables", so the table's metadata endpoint id names nothing and its own set takes
  // over. The same table object changes its answer, so the set has to be worked out on request and
  // not stored at first use.
  adaptor->endpoints.erase(adaptor->endpoints.begin());
  EXPECT_EQ(listed->action_set()->extract, nullptr);
  EXPECT_NE(listed->action_set()->insert, nullptr);
  // An empty endpoint id counts as no id and goes straight to the table's own set.
  EXPECT_NE(table_of(R"("table_metadata_endpoint_id": "", )" + own)->action_set()->insert, nullptr);
  // Neither: an empty set, every operation unsupported.
  EXPECT_EQ(table_of("")->supported_actions(), (SupportedTableActions{false, false, false, false, false, false, false, false}));
}

TEST_F(ApiTables, DerivedViews) {
  // One extract action is enough here: with the records held in memory, querying and counting work
  // on them and need no action of their own. Writes still need theirs, and keyset pagination stays
  // off.
  auto in_memory = table_of(R"("fetch_in_memory": true, "specific_action_set": {"adaptor_id": "shop", )"
                            R"("extract": {"action_type": "procedure", "procedure_id": "p"}})");
  const auto s = in_memory->supported_actions();
  EXPECT_TRUE(s.extract && s.query && s.source_count);
  EXPECT_FALSE(s.insert || s.update || s.keyset_pagination);

  // A procedure has no endpoint and so no query language to take parameters from. The result must
  // then equal that of the base class; the qualified call Table::queryable_parameters() reaches
  // that version directly.
  auto by_procedure = table_of(R"("specific_action_set": {"adaptor_id": "shop", )"
                               R"("extract": {"action_type": "procedure", "procedure_id": "p"}}, )"
                               R"("fields": {"id": {"type_name": "Integer", "name": "id"}})");
  EXPECT_EQ(json::dump(by_procedure->queryable_parameters()), json::dump(by_procedure->Table::queryable_parameters()));

  struct Case {
    std::string slots;
    std::vector<std::string> names;
  };
  // Response parameters come from the endpoint behind the insert slot. A procedure has none,
  // insert_multiple is not consulted although it names the same endpoint, and an unknown endpoint
  // id gives an empty list instead of an error.
  const std::vector<Case> cases = {
      {R"("insert": {"action_type": "endpoint", "endpoint_id": "create"})", {"new_id", "etag"}},
      {kProcedureInsert, {}},
      {R"("insert_multiple": {"action_type": "endpoint", "endpoint_id": "create"})", {}},
      {R"("insert": {"action_type": "endpoint", "endpoint_id": "gone"})", {}},
  };
  for (const auto& c : cases) {
    auto t = table_of(R"("specific_action_set": {"adaptor_id": "shop", )" + c.slots + "}");
    EXPECT_EQ(t->insert_response_parameters(), c.names) << c.slots;
  }
}

TEST_F(ApiTables, QueryableParametersComeFromTheExtractLanguage) {
  filter::QueryLanguage ql;
  ql.id = "search";
  ql.name = "Search";
  // With table fields left out, the language's answer cannot be mistaken for the table's own: the
  // table has a field "id", and the expected list holds just the custom "q".
  ql.query_parameters.include_table_fields = false;
  ql.query_parameters.custom_parameters.push_back({"q", "String", true, 1});
  ql.and_format = projects::ValueOrFormula::constant(Value("<A> AND <B>"));
  ql.or_format = projects::ValueOrFormula::constant(Value("<A> OR <B>"));
  // The fixture's adaptor is already registered as "shop". The registry is emptied first so that
  // the id leads to the adaptor loaded next.
  adaptors::ADAPTORS.clear();
  // The endpoint refers to the language by its name "Search", not by its id "search".
  adaptor = load(R"({"name": "Searchable", "id": "shop", "query_languages": [)" + json::dump(model::to_value(ql)) +
                 R"(], "endpoints": [)" + endpoint("Extract", "list", R"("query_language_id": "Search")") + "]}");
  auto t = table_of(R"("specific_action_set": {"adaptor_id": "shop", "extract": {"action_type": "endpoint", )"
                    R"("endpoint_id": "list"}}, "fields": {"id": {"type_name": "Integer", "name": "id"}})");
  EXPECT_EQ(json::dump(t->queryable_parameters()),
            R"([{"type": "custom", "name": "q", "required": true, "type_name": "String"}])");
  EXPECT_TRUE(t->supported_actions().query);
  // Once the records are held in memory, filtering no longer goes through the endpoint, so the
  // table's own parameters replace the language's although the extract action is unchanged.
  t->fetch_in_memory = true;
  EXPECT_EQ(json::dump(t->queryable_parameters()), json::dump(t->Table::queryable_parameters()));
}

// A lookup into a REST table takes the query language of the endpoint that
// extracts the table; other tables leave it without one. The language stays
// usable after its adaptor is unloaded.
TEST_F(ApiTables, ALookupFindsTheLanguageOfTheTablesExtractEndpoint) {
  filter::QueryLanguage ql;
  ql.id = "search";
  ql.name = "Search";
  ql.and_format = projects::ValueOrFormula::constant(Value("<A> AND <B>"));
  ql.or_format = projects::ValueOrFormula::constant(Value("<A> OR <B>"));
  // Builds one entry of the adaptor's "tables" object, with the name as both key and member and an
  // action set that holds extract alone.
  const auto extracted_by = [](const std::string& name, const std::string& action) {
    return R"(")" + name + R"(": {"name": ")" + name +
           R"(", "specific_action_set": {"adaptor_id": "shop", "extract": )" + action + "}}";
  };
  adaptors::ADAPTORS.clear();
  // Each table stands for one way the search for a language can go: "orders" finds it, "notes" has
  // an endpoint without a language, "items" an endpoint naming a language the adaptor lacks,
  // "files" a script, and "bare" no action at all.
  adaptor = load(R"({"name": "Searchable", "id": "shop", "query_languages": [)" + json::dump(model::to_value(ql)) +
                 R"(], "endpoints": [)" + endpoint("Extract", "list", R"("query_language_id": "Search")") + ", " +
                 endpoint("Extract", "plain") + ", " +
                 endpoint("Extract", "elsewhere", R"("query_language_id": "Gone")") +
                 R"(], "tables": {)" + extracted_by("orders", R"({"action_type": "endpoint", "endpoint_id": "list"})") +
                 ", " + extracted_by("notes", R"({"action_type": "endpoint", "endpoint_id": "plain"})") + ", " +
                 extracted_by("items", R"({"action_type": "endpoint", "endpoint_id": "elsewhere"})") + ", " +
                 extracted_by("files", R"({"action_type": "script", "script_file": "files.py"})") + ", " +
                 R"("bare": {"name": "bare"}})" + "}");
  std::shared_ptr<adaptors::Connection> connection =
      adaptor->make_connection(json::parse(R"({"id": "c1", "name": "Shop"})").as_map());
  connection->fetch_tables();

  // A migration step reduced to what a lookup asks of it: it hands out the same connection
  // whatever id is requested, and it has no source table.
  struct Step final : lookup::LookupStep {
    std::shared_ptr<adaptors::Connection> connection;
    [[nodiscard]] std::shared_ptr<adaptors::Connection> get_connection(
        const std::optional<std::string>& /*connection_id*/) const override {
      return connection;
    }
    [[nodiscard]] std::shared_ptr<Table> source_table() const override { return nullptr; }
  } step;
  step.connection = connection;
  // The table name and the step are set before post_init, which can then resolve the table through
  // the step's connection. The lookup is given the address of the local step, which is declared
  // earlier and so outlives the lookups.
  const auto lookup_into = [&](const std::string& table) {
    auto l = std::make_unique<lookup::Lookup>();
    l->table_name = table;
    l->set_migrate_records_step(&step);
    l->post_init();
    return l;
  };

  auto orders = lookup_into("orders");
  ASSERT_NE(orders->table(), nullptr);
  // Compares addresses: the lookup refers to the adaptor's own language object, not to a copy.
  EXPECT_EQ(orders->query_language(), adaptor->query_languages[0].get());
  // "missing" is in no connection. It too must leave the lookup without a language, and post_init
  // must not throw for it.
  for (const std::string table : {"notes", "items", "files", "bare", "missing"}) {
    EXPECT_EQ(lookup_into(table)->query_language(), nullptr) << table;
  }

  // Drops the test's references one by one: the registry, the adaptor, the step's connection and
  // the connection itself. What the lookup still holds must keep the language alive, or the last
  // line would read a freed object.
  adaptors::ADAPTORS.clear();
  adaptor.reset();
  step.connection.reset();
  connection.reset();
  EXPECT_EQ(orders->query_language()->name, "Search");
}

TEST_F(ApiTables, JsonFormsAndTheOldForm) {
  // The old form keeps the table's actions under "action_set". Reading it moves them to
  // specific_action_set and raises the schema version from 1 to 2.
  auto old = table_of(R"("schema_version": 1, "action_set": {"adaptor_id": "shop", )" + kProcedureInsert + "}");
  EXPECT_EQ(old->schema_version, 2);
  ASSERT_NE(old->specific_action_set, nullptr);
  // The cached form holds what was configured. Views that can be worked out again from it are left
  // out, as is the old "action_set" key, so a cached table is not taken for the old form when read
  // back.
  const Value cache = old->cache_obj();
  EXPECT_NE(cache.as_map().find("specific_action_set"), nullptr);
  for (const char* key : {"action_set", "queryable_parameters", "supported_actions", "insert_response_parameters"}) {
    EXPECT_EQ(cache.as_map().find(key), nullptr) << key;
  }
  // The full form adds the derived views for its readers.
  const Value full = old->to_json();
  for (const char* key : {"queryable_parameters", "supported_actions", "insert_response_parameters"}) {
    EXPECT_NE(full.as_map().find(key), nullptr) << key;
  }
  // Version 1 alone does not trigger the upgrade: without an "action_set" there is nothing to move
  // and the number stays 1.
  EXPECT_EQ(table_of(R"("schema_version": 1)")->schema_version, 1);
  // This set names an adaptor but holds no action, and no schema version is given; no specific set
  // results.
  EXPECT_EQ(table_of(R"("action_set": {"adaptor_id": "shop"})")->specific_action_set, nullptr);
  // An adaptor's table of another kind is refused.
  EXPECT_THROW((void)adaptors::api::APIAdaptor::from_value(
                   json::parse(R"({"name": "Kinds", "tables": {"x": {"type": "Table", "name": "x"}}})")),
               model::ModelValidationError);
}

TEST_F(ApiTables, UpdateMergesADiscoveredTable) {
  // The merge starts from "a" and "b" and brings in "b" and "c". "a" survives although the other
  // table lacks it, "b" takes the incoming label "B2", and "c" goes to the end.
  auto mine = table_of(R"("label": "Mine", "description": "kept")");
  mine->fields.add(field("a", false, "A"));
  mine->fields.add(field("b"));
  APITable other("orders");
  other.fields.add(field("b", false, "B2"));
  other.fields.add(field("c"));
  // An empty label counts as not given, so "Mine" stays. The display name and the metadata
  // endpoint id are given and do replace the old values.
  other.label = "";
  other.appearance.display_name = "label";
  other.table_metadata_endpoint_id = "tables";
  mine->update(other);
  EXPECT_EQ(mine->field_names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mine->fields.find("b")->label, "B2");
  EXPECT_EQ(mine->label, "Mine");
  EXPECT_EQ(mine->description, "kept");
  EXPECT_EQ(mine->appearance.display_name, "label");
  EXPECT_EQ(mine->table_metadata_endpoint_id, "tables");
  // Tables are merged by name; a different name is an error and not a rename.
  APITable stranger("customers");
  EXPECT_THROW(mine->update(stranger), ValueError);
}

// ---- fetch ---------------------------------------------------------------------

// A connection that knows its tables and counts what it is asked.
struct CountingConnection final : TableConnection {
  std::vector<std::shared_ptr<Table>> tables;
  // The counters are atomic because ConcurrentCallersWaitForTheFirstFetch uses the connection from
  // two threads.
  std::atomic<int> table_loads{0};
  std::atomic<int> cache_saves{0};
  [[nodiscard]] std::string connection_name() const override { return "Counting"; }
  // Counts the request and loads nothing; tables holds what a test puts there.
  void fetch_tables(bool) override { ++table_loads; }
  // An unknown name throws instead of returning null.
  std::shared_ptr<Table> get_table_by_name(const std::string& name) override {
    for (const auto& t : tables) {
      if (t->name == name) return t;
    }
    throw ValueError("No table with name or id '" + name + "' in connection 'Counting'.");
  }
  void save_cache() override { ++cache_saves; }
};

// Field metadata from a test action: the fields it is given, or a failure.
struct MetadataAction final : adaptors::api::Action {
  [[nodiscard]] std::string_view action_type() const noexcept override { return "script"; }
  // A clone copies the shared pointers, so it counts into the same calls and obeys the same fail
  // switch. A test can then watch its own action even if the table works on a clone.
  [[nodiscard]] adaptors::api::ActionPtr clone() const override { return std::make_shared<MetadataAction>(*this); }
  FieldMap extract_field_metadata(APITable&, adaptors::api::APIConnection*, const adaptors::OperationOptions& o) override {
    // Counted before the wait and before the failure, so a test can see that a call has begun
    // while it is still held, and failed calls count too.
    ++*calls;
    seen_variables = o.variables.size();
    if (hold) hold->wait();
    if (*fail) throw RuntimeError("metadata request failed");
    FieldMap out;
    // The label carries the number of the call, which lets a test tell a second fetch ("Id 2")
    // from kept fields ("Id 1").
    out.add(field("id", true, "Id " + std::to_string(calls->load())));
    out.add(field("name"));
    return out;
  }
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  // Borrowed from the test; null means no waiting. The future must outlive every call of the
  // action.
  std::shared_future<void>* hold = nullptr;
  std::size_t seen_variables = 0;
};

// A table whose own set holds just the metadata action. The caller keeps the same action and reads
// its counters.
std::shared_ptr<APITable> fetchable(const std::shared_ptr<MetadataAction>& action) {
  auto t = table_of("");
  t->specific_action_set = std::make_shared<ActionSet>();
  t->specific_action_set->field_metadata = action;
  return t;
}

TEST_F(ApiTables, FetchRunsOnceAndAgainWhenAsked) {
  CountingConnection connection;
  auto bare = table_of("");
  // Without a metadata action the table turns to the connection to load its tables. No field
  // metadata was read, so the flag stays false and the cache is not saved.
  bare->fetch(connection, true);
  EXPECT_EQ(connection.table_loads, 1);
  EXPECT_EQ(connection.cache_saves, 0);
  EXPECT_FALSE(bare->metadata_fields_fetched);

  auto action = std::make_shared<MetadataAction>();
  auto t = fetchable(action);
  // The second argument asks for the cache to be saved after a fetch. The primary key name was
  // empty and is taken from the field marked as primary.
  t->fetch(connection, true);
  EXPECT_TRUE(t->metadata_fields_fetched);
  EXPECT_EQ(t->primary_key_field_name, "id");
  EXPECT_EQ(*action->calls, 1);
  EXPECT_EQ(connection.cache_saves, 1);
  t->fetch(connection, false);
  EXPECT_EQ(*action->calls, 1);
  // The third argument forces a new fetch although the fields are there. The second is false this
  // time, so the save count stays at 1.
  t->fetch(connection, false, true);
  EXPECT_EQ(*action->calls, 2);
  EXPECT_EQ(t->fields.find("id")->label, "Id 2");
  EXPECT_EQ(connection.cache_saves, 1);
  // Flagged as fetched but without fields: fetched again.
  t->fields = FieldMap();
  t->fetch(connection, true);
  EXPECT_EQ(*action->calls, 3);
}

TEST_F(ApiTables, FetchKeepsANamedPrimaryKeyAndRecoversFromFailure) {
  CountingConnection connection;
  auto action = std::make_shared<MetadataAction>();
  auto t = fetchable(action);
  t->fields.add(field("name"));
  // The fetched fields mark "id" as the primary key, but a name chosen beforehand wins over that
  // mark.
  t->primary_key_field_name = "name";
  *action->fail = true;
  // The action's error reaches the caller. The flag stays false and nothing is cached, which
  // leaves the table free to try again.
  EXPECT_THROW(t->fetch(connection, true), RuntimeError);
  EXPECT_FALSE(t->metadata_fields_fetched);
  EXPECT_EQ(connection.cache_saves, 0);
  *action->fail = false;
  t->fetch(connection, true);
  EXPECT_TRUE(t->metadata_fields_fetched);
  EXPECT_EQ(t->primary_key_field_name, "name");
}

TEST_F(ApiTables, ConcurrentCallersWaitForTheFirstFetch) {
  CountingConnection connection;
  auto action = std::make_shared<MetadataAction>();
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // The first call will block inside the action until release is set, which keeps the fetch open
  // while the second thread starts.
  action->hold = &held;
  auto t = fetchable(action);
  std::thread first([&] { t->fetch(connection, true); });
  while (*action->calls == 0) std::this_thread::yield();
  // Started once the count shows the first caller inside the action. The second may find the fetch
  // running or already finished; either way it must not call the action again, so the count ends
  // at 1.
  std::thread second([&] { t->fetch(connection, true); });
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(*action->calls, 1);
  EXPECT_TRUE(t->metadata_fields_fetched);
}

TEST_F(ApiTables, AParentChainBackToTheFetchingTableIsRefused) {
  CountingConnection connection;
  auto action = std::make_shared<MetadataAction>();
  auto child = fetchable(action);
  auto parent = fetchable(action);
  // table_of names its tables "orders", so the parent has to be renamed. The chain then runs from
  // "orders" to "parent" and back to "orders".
  parent->name = "parent";
  child->parent_table_name = "parent";
  parent->parent_table_name = "orders";
  connection.tables = {child, parent};
  try {
    child->fetch(connection, true);
    // Reached if no error was thrown; without it a fetch that succeeds would pass unnoticed.
    ADD_FAILURE() << "fetched";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'orders'"), std::string::npos) << e.what();
  }
  // Both tables share this action, so a count of 0 shows that the loop is found before metadata is
  // requested for either of them.
  EXPECT_EQ(*action->calls, 0);
  // Nothing is left waiting: the next fetch fails the same way at once.
  EXPECT_THROW(child->fetch(connection, true), ValueError);
}

}  // namespace
}  // namespace vx::test
