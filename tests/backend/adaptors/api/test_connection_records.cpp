// Records of a REST table through its connection: what the connection
// hands each action (the completed field list, the batch size or the
// execution by the write's form), what it refuses before any action runs,
// the small-table cache answering reads and counts, and the count's choice
// of path, down to an extract endpoint's page totals on the fixture
// service.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "live_connection.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using adaptors::ExtractOptions;
using adaptors::OperationOptions;
using adaptors::QueryPtr;
using adaptors::RecordChunks;
using adaptors::RecordList;
using RestTable = adaptors::api::APITable;

// What an action was asked to do.
struct ActionCall {
  std::string operation;
  // Filled for extract calls only. An empty optional after an extract means that every field was
  // asked for, which is different from an empty list.
  std::optional<std::vector<std::string>> fields;
  // Set by the two multi forms only, so an empty value after a write shows that the single form
  // ran and got no batch size.
  std::optional<std::int64_t> batch_size;
  const projects::Execution* execution = nullptr;
  std::size_t records = 0;
  std::vector<std::string> variable_names;
  QueryPtr query;
};

// An action of the test's own kind: it notes every call and gives the
// chunks or count it was set up with, or fails.
class RecordingAction final : public Action {
 public:
  [[nodiscard]] std::string_view action_type() const noexcept override { return "test"; }
  // The copy takes the calls noted so far and then keeps its own list. The tests look at the
  // instance they put in the slot, so a call made on a clone would not show there.
  [[nodiscard]] ActionPtr clone() const override { return std::make_shared<RecordingAction>(*this); }

  // The call is noted as soon as this runs, not when the stream is read. Offset, limit, field list
  // and query are not applied to the chunks, so any narrowing a test sees was done by the
  // connection.
  RecordChunks extract(const RestTable&, APIConnection*, const ExtractOptions& options) override {
    note("extract", options).fields = options.fields;
    calls.back().query = options.query;
    return from_vector(chunks);
  }
  std::int64_t source_count(const RestTable&, APIConnection*, const QueryPtr& query,
                            const OperationOptions& options) override {
    note("source_count", options).query = query;
    return count;
  }
  void insert(const RestTable&, const RecordList& records, APIConnection*, const OperationOptions& options) override {
    note("insert", options).records = records.size();
  }
  void insert_multi(const RestTable&, const RecordList& records, APIConnection*, std::optional<std::int64_t> batch_size,
                    const OperationOptions& options) override {
    // The reference points into the calls vector and is valid only until the next call is noted,
    // so it is filled in at once.
    ActionCall& call = note("insert_multi", options);
    call.records = records.size();
    call.batch_size = batch_size;
  }
  void update(const RestTable&, const RecordList& records, const RecordList&, APIConnection*,
              const OperationOptions& options) override {
    note("update", options).records = records.size();
  }
  // Only the first record list is counted; the second is ignored, as in update.
  void update_multi(const RestTable&, const RecordList& records, const RecordList&, APIConnection*,
                    std::optional<std::int64_t> batch_size, const OperationOptions& options) override {
    ActionCall& call = note("update_multi", options);
    call.records = records.size();
    call.batch_size = batch_size;
  }

  std::vector<RecordList> chunks;
  std::int64_t count = 0;
  // Makes every operation throw, but only after its call has been noted.
  bool fail = false;
  std::vector<ActionCall> calls;

 private:
  // Shared first step of all operations. The call is stored before the failure check, so a refused
  // operation still counts as one that reached the action. Variable names keep the order in which
  // the connection supplied them.
  ActionCall& note(const std::string& operation, const OperationOptions& options) {
    ActionCall call;
    call.operation = operation;
    call.execution = options.execution;
    for (const auto& v : options.variables) call.variable_names.push_back(v->name);
    calls.push_back(std::move(call));
    if (fail) throw RuntimeError("the service refused");
    return calls.back();
  }
};

// Stands for the run's execution; the connection only hands it on.
int execution_stand_in = 0;
// Only the address matters: tests compare it with what arrived. The object behind it is an int, so
// nothing may read through this pointer.
const auto* const kExecution = reinterpret_cast<const projects::Execution*>(&execution_stand_in);

class ConnectionRecords : public LiveConnectionTest {
 protected:
  void SetUp() override {
    LiveConnectionTest::SetUp();
    connection = connect(service.url(FixtureHost::primary, "/api/"));
  }

  // A table with a key field "id", a "name" field and the given slots.
  std::shared_ptr<RestTable> table(const std::vector<std::pair<std::string, ActionPtr>>& slots, bool in_memory = false) {
    // The cast gives null if the JSON's type does not produce a RestTable, and the lines below use
    // the result without a check, so the type has to stay in step with the alias above.
    auto t = std::dynamic_pointer_cast<RestTable>(read_table_annotated(json::parse(
        R"({"type": "APITable", "name": "people", "id": "t-people", "primary_key_field_name": "id", )"
        R"("fields": {"id": {"name": "id", "type_name": "Integer"}, "name": {"name": "name", "type_name": "String"}}})")));
    auto set = std::make_shared<ActionSet>();
    // Read from the adaptor at the time of the call, so a derived fixture that swaps the adaptor
    // in its set-up gets tables tied to the new one.
    set->adaptor_id = adaptor->id;
    for (const auto& [slot, action] : slots) {
      // Slot names are those of the action set, not of the recorded operations: slot
      // "insert_multiple" is noted as "insert_multi". A name that matches none of these lines is
      // ignored and leaves its slot empty.
      if (slot == "extract") set->extract = action;
      if (slot == "source_count") set->source_count = action;
      if (slot == "insert") set->insert = action;
      if (slot == "insert_multiple") set->insert_multiple = action;
      if (slot == "update") set->update = action;
      if (slot == "update_multiple") set->update_multiple = action;
    }
    set->model_post_init();
    t->specific_action_set = set;
    t->fetch_in_memory = in_memory;
    // Remembered so that TearDown can detach the action set from each table made here.
    made_.push_back(t);
    return t;
  }

  // Half-open range: rows(t, 2, 3) gives one record with id 2 and name "n2", and equal bounds give
  // an empty list. Each record refers to the table passed in, so the table has to be made first.
  static RecordList rows(const std::shared_ptr<Table>& t, int from, int to) {
    RecordList out;
    for (int i = from; i < to; ++i) {
      RecordInit init;
      init.table = t;
      init.data.set("id", Value(std::int64_t{i}));
      init.data.set("name", Value("n" + std::to_string(i)));
      out.push_back(Record::make(std::move(init)));
    }
    return out;
  }

  // Built-in query text over `t`, which the connection then holds.
  QueryPtr parse(const std::shared_ptr<RestTable>& t, const std::string& text) {
    // The query text is loaded by connection id and table name rather than by object, so both the
    // table and the connection are put where they can be looked up before the text is parsed.
    connection->set_tables(adaptors::TableMap{{t->name, t}});
    // The registry outlives a single call, and a test may parse several queries; the check keeps
    // the same connection from being appended twice.
    if (!adaptors::find_loaded_connection(connection->id)) adaptors::CONNECTIONS.append(connection);
    return filter::StandardQuery::load_from_vxn_query_string(connection->id, t->name, text, {});
  }
  void TearDown() override {
    // A test action holds records of its own table, and the table holds
    // the action: the loop is cut here so that the test leaves nothing.
    for (const auto& t : made_) t->specific_action_set.reset();
    made_.clear();
    // The registry is global, so the connection is taken out here to keep later tests from finding
    // it.
    adaptors::CONNECTIONS.clear();
    LiveConnectionTest::TearDown();
  }

  // Reads the stream to its end and gives its chunks unmerged, so callers can check chunk sizes.
  // Options are taken by value, which keeps the logger set here out of the caller's copy.
  std::vector<RecordList> read(const std::shared_ptr<Table>& t, ExtractOptions options = {}) {
    options.logger = log.get();
    auto stream = connection->extract(t, options);
    return collect(*stream);
  }

  // Declared before the connection and therefore destroyed after it, so the service outlasts the
  // fixture's hold on the connection that points at its address.
  FixtureService service;
  std::shared_ptr<APIConnection> connection;
  std::vector<std::shared_ptr<RestTable>> made_;
};

TEST_F(ConnectionRecords, ExtractCompletesTheFieldListAndPassesEveryChunkOn) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> fields;
    bool keyed;
    std::optional<std::vector<std::string>> handed;
  };
  using Names = std::vector<std::string>;
  // The key is added at the end and only when it is missing: {"name"} becomes {"name", "id"},
  // while {"id", "name"} keeps its order. An absent list stays absent, since it already covers the
  // key.
  for (const auto& c : std::vector<Case>{{"key appended", Names{"name"}, true, Names{"name", "id"}},
                                         {"key already there", Names{"id", "name"}, true, Names{"id", "name"}},
                                         {"every field", std::nullopt, true, std::nullopt},
                                         {"table without a key", Names{"name"}, false, Names{"name"}}}) {
    SCOPED_TRACE(c.name);
    auto action = std::make_shared<RecordingAction>();
    auto t = table({{"extract", action}});
    if (!c.keyed) t->primary_key_field_name.reset();
    // The empty chunk sits in the middle on purpose: a connection that took it for the end of the
    // data would lose the third chunk, and the size check below would see one or two chunks
    // instead of three.
    action->chunks = {rows(t, 0, 2), RecordList{}, rows(t, 2, 3)};
    ExtractOptions options;
    options.fields = c.fields;
    options.execution = kExecution;
    options.logger = log.get();
    auto stream = connection->extract(t, options);
    EXPECT_TRUE(action->calls.empty());  // nothing happens before the first read
    const auto chunks = collect(*stream);
    ASSERT_EQ(action->calls.size(), 1U);
    EXPECT_EQ(action->calls[0].fields, c.handed);
    EXPECT_EQ(action->calls[0].execution, kExecution);
    EXPECT_EQ(options.fields, c.fields);  // the caller's list is its own
    ASSERT_EQ(chunks.size(), 3U);
    EXPECT_EQ(chunks[1].size(), 0U);
    EXPECT_EQ(lines_with(log->take_held(), "Extracted batch of"),
              (std::vector<std::string>{"Extracted batch of 2 records", "Extracted batch of 0 records",
                                        "Extracted batch of 1 records"}));
  }
}

TEST_F(ConnectionRecords, RefusesWhatNoActionCanDoBeforeAnyRequest) {
  // One recorder serves both tables, so a single look at its calls at the end covers every refusal
  // in this test.
  auto reader = std::make_shared<RecordingAction>();
  auto t = table({{"extract", reader}});
  const RecordList records = rows(t, 0, 2);
  auto unreadable = table({{"insert", reader}});
  // The refusal of a read comes with the first chunk asked for.
  auto stream = connection->extract(unreadable, {});
  // ADD_FAILURE notes the failure and lets the test go on, so the refusals further down are still
  // checked when one of them does not come.
  try {
    (void)stream->next();
    ADD_FAILURE() << "read without an extract action";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot extract records from target table 'people' - no extract action has been specified for this "
                 "table in the 'Live' adaptor.");
  }
  // This table has only an extract action. The message names both insert forms because either one
  // would have been enough.
  try {
    connection->insert(t, records);
    ADD_FAILURE() << "insert without an insert action";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot insert records into target table 'people' - no insert or insert multiple action has been "
                 "specified for this table in the 'Live' adaptor.");
  }
  try {
    connection->update(t, records, records);
    ADD_FAILURE() << "update without an update action";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot update records on target table 'people' - no update or update multiple action has been "
                 "specified for this table in the 'Live' adaptor.");
  }
  try {
    connection->create_tables({t}, true);
    ADD_FAILURE() << "tables created";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Cannot create tables on an API connection.");
  }
  EXPECT_TRUE(reader->calls.empty());
  // A refused write leaves the records as they were, with no status in their report.
  EXPECT_FALSE(records[0]->record_report().status.has_value());
  EXPECT_TRUE(service.journal().empty());
}

TEST_F(ConnectionRecords, WritesPreferTheMultipleActionAndHandEachFormItsOwnArguments) {
  struct Case {
    std::string name;
    std::vector<std::string> slots;
    std::string called;
    std::optional<std::int64_t> batch_size;
    const projects::Execution* execution;
  };
  // The batch size of 50 and the execution are passed in every case, but each form receives just
  // one of them: the multiple form gets 50 and a null execution, the single form gets the
  // execution and no batch size.
  for (const auto& c : std::vector<Case>{
           {"insert, both set", {"insert", "insert_multiple"}, "insert_multi", 50, nullptr},
           {"insert, single only", {"insert"}, "insert", std::nullopt, kExecution},
           {"update, both set", {"update", "update_multiple"}, "update_multi", 50, nullptr},
           {"update, single only", {"update"}, "update", std::nullopt, kExecution}}) {
    SCOPED_TRACE(c.name);
    auto action = std::make_shared<RecordingAction>();
    std::vector<std::pair<std::string, ActionPtr>> slots;
    // The same action fills both slots, so the noted operation name is what tells which form was
    // used.
    for (const auto& s : c.slots) slots.emplace_back(s, action);
    auto t = table(slots);
    const RecordList records = rows(t, 0, 3);
    OperationOptions options;
    options.execution = kExecution;
    // The first slot name picks the kind of write. A new case has to list the single form first,
    // because "insert_multiple" in front would lead to the update branch.
    if (c.slots.front() == "insert") {
      connection->insert(t, records, 50, options);
    } else {
      connection->update(t, records, records, 50, options);
    }
    ASSERT_EQ(action->calls.size(), 1U);
    EXPECT_EQ(action->calls[0].operation, c.called);
    EXPECT_EQ(action->calls[0].records, 3U);
    EXPECT_EQ(action->calls[0].batch_size, c.batch_size);
    EXPECT_EQ(action->calls[0].execution, c.execution);
  }
}

TEST_F(ConnectionRecords, ASmallTableIsReadFromMemoryUntilAWriteSucceeds) {
  auto reader = std::make_shared<RecordingAction>();
  auto writer = std::make_shared<RecordingAction>();
  auto t = table({{"extract", reader}, {"insert", writer}}, /*in_memory=*/true);
  // Ten records in chunks of 4 and 6. A read from memory gives them back as one chunk, which is
  // why the unbounded case below expects {10} and not {4, 6}.
  reader->chunks = {rows(t, 0, 4), rows(t, 4, 10)};
  struct Case {
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
    std::vector<std::size_t> chunk_sizes;
  };
  // Offset 8 with limit 5 leaves only records 8 and 9, hence one chunk of 2. A limit of 0 gives no
  // chunk at all rather than an empty one.
  for (const auto& c : std::vector<Case>{{8, 5, {2}}, {std::nullopt, std::nullopt, {10}}, {0, std::nullopt, {10}},
                                         {std::nullopt, 0, {}}}) {
    SCOPED_TRACE(std::to_string(c.offset.value_or(-1)) + "/" + std::to_string(c.limit.value_or(-1)));
    ExtractOptions options;
    options.offset = c.offset;
    options.limit = c.limit;
    std::vector<std::size_t> sizes;
    for (const auto& chunk : read(t, options)) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.chunk_sizes);
  }
  EXPECT_EQ(lines_with(log->take_held(), "In-memory cache returned").at(0),
            "In-memory cache returned 0 records for table 'people'");
  // A filter no cached record passes ends the read without a chunk.
  ExtractOptions nobody;
  nobody.query = parse(t, "[name] = 'nobody'");
  EXPECT_TRUE(read(t, nobody).empty());
  // The four bounded reads and the filtered one share a single call. The first read already had an
  // offset and a limit, yet the whole table was loaded, or the later reads could not have returned
  // all ten records.
  ASSERT_EQ(reader->calls.size(), 1U);  // the one fill
  EXPECT_EQ(reader->calls[0].fields, std::nullopt);

  // A failed write keeps the records in memory; a finished one drops them.
  writer->fail = true;
  // The action's error passes through the connection to the caller unchanged in type.
  EXPECT_THROW(connection->insert(t, rows(t, 10, 11)), RuntimeError);
  EXPECT_TRUE(connection->in_memory_cache().is_cached("people"));
  writer->fail = false;
  connection->insert(t, rows(t, 10, 11));
  EXPECT_FALSE(connection->in_memory_cache().is_cached("people"));
  (void)read(t);
  // With the cached records gone, the read above had to go back to the extract action.
  EXPECT_EQ(reader->calls.size(), 2U);
}

TEST_F(ConnectionRecords, ACountTakesTheFirstPathThatCanAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> slots;  // each holds a recording action
    bool in_memory;
    std::string query;               // built-in query text, "" for none
    std::int64_t count;
    std::vector<std::string> called;
  };
  // The order follows the choice of path. An empty IN list matches nothing, so the answer is 0
  // without a call. In memory, all 42 records count, or the 10 with ids 0 to 9 under "[id] < 10".
  // Only the last case, not held in memory, reaches the count action and its 7.
  const std::vector<Case> cases = {
      {"filter that matches nothing", {"extract", "source_count"}, true, "[id] IN []", 0, {}},
      {"small table in memory", {"extract", "source_count"}, true, "", 42, {"extract"}},
      {"small table, filtered", {"extract"}, true, "[id] < 10", 10, {"extract"}},
      {"dedicated count action", {"extract", "source_count"}, false, "[id] = 1 AND [name] = 'a'", 7, {"source_count"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case names its table "people" and the cache goes by table name, so records left from
    // one case would answer the next and its extract call would be missing.
    connection->clear_in_memory_cache();
    auto action = std::make_shared<RecordingAction>();
    std::vector<std::pair<std::string, ActionPtr>> slots;
    for (const auto& s : c.slots) slots.emplace_back(s, action);
    auto t = table(slots, c.in_memory);
    action->chunks = {rows(t, 0, 42)};
    // Differs from the 42 records on purpose, so that the number alone shows whether the count
    // action or the loaded records gave the answer.
    action->count = 7;
    QueryPtr query;
    if (!c.query.empty()) query = parse(t, c.query);
    EXPECT_EQ(connection->source_count(t, query, {}, log.get()), c.count);
    std::vector<std::string> called;
    for (const auto& call : action->calls) called.push_back(call.operation);
    EXPECT_EQ(called, c.called);
    // Counting must leave the query addressed to the same connection and table as before.
    if (query) {
      EXPECT_EQ(query->connection_id, connection->id);
      EXPECT_EQ(query->table_name, "people");
    }
    if (c.called == std::vector<std::string>{"source_count"}) {
      // The table's own variables come first.
      const auto& names = action->calls[0].variable_names;
      // Only the first three names are compared, so further variables may follow them.
      EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
                (std::vector<std::string>{"table_name", "table_id", "field_names"}));
    }
  }
  EXPECT_EQ(lines_with(log->take_held(), "is 0").at(0), "Source count for table 'people' is 0 - query is unsatisfiable.");

  struct Refusal {
    std::vector<std::string> slots;
    std::string reason;
  };
  // An extract action alone is not enough for a count: the recording action has no endpoint behind
  // it and so no page totals to ask for. The two cases differ only in the reason at the end of the
  // message.
  for (const auto& r : std::vector<Refusal>{
           {{}, "no source_count or extract action configured."},
           {{"extract"},
            "the extract action is not an endpoint action, and no dedicated source_count action is configured."}}) {
    SCOPED_TRACE(r.reason);
    std::vector<std::pair<std::string, ActionPtr>> slots;
    for (const auto& s : r.slots) slots.emplace_back(s, std::make_shared<RecordingAction>());
    try {
      (void)connection->source_count(table(slots));
      ADD_FAILURE() << "counted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot perform source count for table 'people' - " + r.reason);
    }
  }
}

// ---- counting through the extract endpoint's page totals ------------------------

std::string plain_json() {
  // Built through the model and then dumped, so the text follows the model's own serialised form.
  // The id is what the query language below refers to; the endpoint that is also called "plain" is
  // a separate thing.
  DataFormatSet plain;
  plain.id = "plain";
  plain.name = "Plain";
  plain.string_format = StringFormatOption::Unquoted;
  return json::dump(plain.to_json());
}

std::string language_json() {
  // IN lists of at most two values, so a longer list needs several requests.
  filter::QueryLanguage ql;
  ql.id = "ql";
  ql.name = "Filter";
  ql.data_format_set_id = "plain";
  // Only equality and IN have a spelling here, so the filters in these tests keep to those two.
  // With the formats below, "[id] = 1" becomes id=1.
  ql.connectives_map = {{"Is Equal To", "="}, {"In", " in "}};
  ql.atomic_query_format = projects::ValueOrFormula::constant(Value("<field><connective><value>"));
  ql.and_format = projects::ValueOrFormula::constant(Value("<A>;<B>"));
  ql.or_format = projects::ValueOrFormula::constant(Value("<A>|<B>"));
  ql.final_format = projects::ValueOrFormula::constant(Value("<query>"));
  filter::ListQueryFormat list;
  list.format_type = filter::FormatType::InList;
  list.separator = ",";
  // With this limit, the three values of [1, 2, 3] do not fit in one list and take two requests.
  list.list_max = 2;
  ql.list_query_format = list;
  return json::dump(model::to_value(ql));
}

// Swaps in an adaptor with real endpoints, so that counts go out as requests to the fixture
// service. The two endpoints are alike except that one has a query language and the other has
// none.
class CountThroughExtract : public ConnectionRecords {
 protected:
  void SetUp() override {
    ConnectionRecords::SetUp();
    adaptors::ADAPTORS.clear();
    adaptor = load(R"({"name": "Counted", "id": "counted", "version": 1, )"
                   R"("data_schemes": [)" + plain_json() + "], "
                   R"("pagination_schemes": [{"id": "p", "name": "Paged", "per_page_parameter": "limit", )"
                   R"("offset_parameter": "start", "total_entries_header": "X-Total-Count"}], )"
                   R"("query_languages": [)" + language_json() + R"(], "endpoints": [)" +
                   extract("with_language", R"(, "query_language_id": "ql")") + ", " + extract("plain", "") + "]}");
    // Replaces the connection made by the base set-up, which was opened before this adaptor was
    // loaded.
    connection = connect(service.url(FixtureHost::primary, "/api/"));
    entry.emplace(*connection);
    service.route(FixtureHost::primary, "GET", "/api/people", [this](const FixtureRequest& r) {
      // One target is kept per request, so the length of this list is the number of requests sent.
      filters.push_back(r.target);
      FixtureAnswer a = FixtureAnswer::json(R"({"items": [{"id": 1}]})");
      // The body holds one item while the header says 5, so a count of 5 can only come from the
      // header.
      a.headers.emplace_back("X-Total-Count", "5");
      return a;
    });
  }
  // The filter text travels in the "q" parameter through <extract_query>. The extra text goes in
  // just before the closing brace, so it must be empty or start with a comma to keep the JSON
  // valid.
  static std::string extract(const std::string& id, const std::string& extra) {
    return R"({"name": "Extract", "id": ")" + id + R"(", "identifier": ")" + id +
           R"(", "method": "GET", "url": "people", "pagination_id": "p", )"
           R"("endpoint_info": {"params": [[{"value": "q", "assignment": null}, )"
           R"({"value": "<extract_query>", "assignment": null}]], "data": [], "headers": [], "custom_data": null}, )"
           R"("inherit_headers": true, "record_list_path": {"value": "items", "assignment": null})" + extra + "}";
  }
  // Fills only the extract slot and leaves the table out of memory, so neither a count action nor
  // cached records can answer first. The id has to be one of the two endpoints loaded in the
  // set-up.
  std::shared_ptr<RestTable> counted_by(const std::string& endpoint_id) {
    auto action = std::make_shared<EndpointAction>();
    action->endpoint_id = endpoint_id;
    return table({{"extract", action}});
  }

  // Belongs to the derived class, so it is destroyed before the connection it was made from.
  std::optional<APIConnection::Entry> entry;
  std::vector<std::string> filters;
};

TEST_F(CountThroughExtract, SumsTheTotalsOfEveryRequestTheFilterNeeds) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::string query;
    std::int64_t count;  // -1: refused
    std::size_t requests;
  };
  // Each request reports 5, so the split IN list gives 5 + 5 = 10 over two requests. Beside
  // another condition the same list is refused, and so is a combined filter on the endpoint
  // without a language.
  for (const auto& c : std::vector<Case>{
           {"no filter", "plain", "", 5, 1},
           {"a long IN on its own is split and summed", "with_language", "[id] IN [1, 2, 3]", 10, 2},
           {"a long IN beside another condition", "with_language", "[id] IN [1, 2, 3] AND [name] = 'a'", -1, 0},
           {"a combined filter with no language to write it", "plain", "[id] = 1 AND [name] = 'a'", -1, 0}}) {
    SCOPED_TRACE(c.name);
    filters.clear();
    QueryPtr query;
    const auto t = counted_by(c.endpoint);
    if (!c.query.empty()) query = parse(t, c.query);
    if (c.count >= 0) {
      EXPECT_EQ(connection->source_count(t, query, {}, log.get()), c.count);
    } else {
      EXPECT_THROW((void)connection->source_count(t, query, {}, log.get()), ValueError);
    }
    // For the refused filters this expects 0: the error has to come before anything is sent, not
    // after a partial sum.
    EXPECT_EQ(filters.size(), c.requests);
  }
}

}  // namespace
}  // namespace vx::test
