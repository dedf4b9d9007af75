// Endpoint actions of a REST table: how an action finds its endpoint and
// what it refuses before any request, per-record writes on json-server
// (ids copied back, updates, a refused record alone in ERROR) and batched
// writes against the fixture service (each record's outcome from the
// reply's lists, failed batches, progress, the adaptive batch size).
#include "backend/adaptors/api/action_endpoint.hpp"

#include <memory>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/logging/csv_logging.hpp"
#include "rest_adaptor_fixture.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using projects::ValueOrFormula;
using adaptors::RecordList;
using Table_ = adaptors::api::APITable;

// Wraps a literal in the form that endpoint addresses, reply paths and custom data take. The text
// may still hold placeholders: "items/<id>" is stored as it stands and gets its id when a request
// is prepared for a record.
ValueOrFormula c(Value v) { return ValueOrFormula::constant(std::move(v)); }

// Shared ground for the endpoint action tests. add() registers endpoints with the adaptor, table()
// makes a table whose slots name them by id, and connect() opens a connection to the service that
// answers. The three meet through the adaptor id "shop", which table() writes into the action set,
// so a test that swaps the adaptor must keep that id.
class EndpointActions : public RestAdaptorTest {
 protected:
  void SetUp() override {
    // The base empties the adaptor registry, so it has to run before load() below puts the shop
    // adaptor into it.
    RestAdaptorTest::SetUp();
    plain.id = "plain";
    plain.string_format = StringFormatOption::Unquoted;
    adaptor = load(R"({"name": "Shop", "id": "shop", "version": 1})");
  }
  void TearDown() override {
    // Leaves the connections while the adaptor is still registered and the log still exists. Left
    // to the destructors this would come later, after the log, since members are destroyed in
    // reverse order of declaration.
    entries.clear();
    RestAdaptorTest::TearDown();
  }

  // Makes an endpoint of the given kind and appends it to the adaptor, with the id doubling as
  // identifier. The place in the list matters, because a lookup that fits two endpoints takes the
  // earlier one. The caller may go on changing the returned endpoint, as the adaptor holds the
  // same object.
  template <class Kind>
  std::shared_ptr<Kind> add(const std::string& id, const std::string& url, const std::string& method) {
    auto e = std::make_shared<Kind>();
    e->id = id;
    e->identifier = id;
    e->url = c(Value(url));
    e->method = method;
    // The record format settings exist on the kinds built on AbstractInsertEndpoint, so for a
    // plain Endpoint this block must not even be compiled. The format set is a bare pointer to the
    // fixture's member; an endpoint must not be used after the fixture is gone.
    if constexpr (std::is_base_of_v<AbstractInsertEndpoint, Kind>) {
      e->record_format_method = std::make_shared<FieldValueDictFormat>();
      e->data_format_set = &plain;
      e->remove_null_fields = true;
    }
    adaptor->endpoints.push_back(e);
    return e;
  }

  // Makes a connection to `root` and enters it, so that it is ready for requests on return.
  // Endpoint addresses such as "items" are relative, hence the callers' roots end in a slash. The
  // root goes into the JSON text unescaped and so must hold no quote or backslash.
  std::shared_ptr<APIConnection> connect(const std::string& root, int max_threads = 4) {
    const std::string params = R"({"id": "c1", "name": "Shop", "max_threads": )" + std::to_string(max_threads) +
                               R"(, "connection_details": {"api_root": ")" + root + R"("}})";
    auto made = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(params).as_map()));
    // The entry is built from a reference, so `kept` holds the owning pointer beside it for the
    // rest of the test.
    entries.push_back(std::make_unique<APIConnection::Entry>(*made));
    kept.push_back(made);
    return made;
  }

  // A table of `name` whose slots hold endpoint actions: `slots` is
  // "slot": "endpoint id" pairs as JSON members.
  static std::shared_ptr<Table_> table(const std::string& name, const std::string& slots) {
    // Each pair grows into a full action: "insert": "first" becomes , "insert": {"action_type":
    // "endpoint", "endpoint_id": "first"}. The leading comma fits because the text is placed right
    // after the adaptor_id member, and with no slots at all the JSON stays valid.
    std::string actions;
    const Value parsed = json::parse("{" + slots + "}");
    for (const auto& [slot, id] : parsed.as_map()) {
      actions += ", " + json::dump(slot) + R"(: {"action_type": "endpoint", "endpoint_id": )" + json::dump(id) + "}";
    }
    auto t = std::dynamic_pointer_cast<Table_>(read_table_annotated(json::parse(
        R"({"type": "APITable", "name": ")" + name + R"(", "id": "t-)" + name +
        R"(", "primary_key_field_name": "id", "fields": {"id": {"name": "id", "type_name": "Integer"}, )"
        R"("name": {"name": "name", "type_name": "String"}, "tag": {"name": "tag", "type_name": "String"}}, )"
        R"("specific_action_set": {"adaptor_id": "shop")" + actions + "}}")));
    t->adaptor_id = "shop";
    return t;
  }

  // Builds a record of `t` from a JSON object text. The text is parsed as it is, so a value
  // holding quotes must be dumped as JSON by the caller first.
  static RecordPtr record(const std::shared_ptr<Table>& t, const std::string& data_json) {
    RecordInit init;
    init.table = t;
    init.data = RecordData::from_map(json::parse(data_json).as_map());
    return Record::make(std::move(init));
  }

  // Makes `count` records named n0, n1 and so on, with null ids for an insert to fill. The names
  // differ within one list, which lets a test tell from a request body which record arrived.
  static RecordList records(const std::shared_ptr<Table>& t, int count, const std::string& tag) {
    RecordList out;
    for (int i = 0; i < count; ++i) {
      out.push_back(record(t, R"({"id": null, "name": "n)" + std::to_string(i) + R"(", "tag": ")" + tag + R"("})"));
    }
    return out;
  }

  // The status as text, with "none" for a record that no operation has reported on, so that a
  // comparison fails with a readable word instead of reading an empty optional.
  static std::string status(const RecordPtr& r) {
    const auto& s = r->record_report().status;
    return s ? std::string(to_string(*s)) : "none";
  }

  // Options that log into the fixture's log, which is lent as a bare pointer. Tests that depend on
  // the order of requests pass one thread: then the first scripted answer meets the first batch,
  // the second answer the second batch, and so on.
  adaptors::OperationOptions options(std::optional<int> max_threads = std::nullopt, adaptors::ProgressFn progress = {}) {
    adaptors::OperationOptions o;
    o.logger = log.get();
    o.max_threads = max_threads;
    o.progress_fn = std::move(progress);
    return o;
  }

  // Declared before the adaptor so that it is destroyed after it: add() leaves pointers to this
  // set in the adaptor's endpoints.
  DataFormatSet plain;
  std::shared_ptr<APIAdaptor> adaptor;
  std::vector<std::shared_ptr<APIConnection>> kept;
  std::vector<std::unique_ptr<APIConnection::Entry>> entries;
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
};

TEST_F(EndpointActions, FindTheirEndpointAnewAndRefuseBeforeAnyRequest) {
  FixtureService service;
  add<InsertEndpoint>("first", "a", "POST");
  add<InsertMultipleEndpoint>("bulk", "b", "POST");
  // Another endpoint's identifier equal to the first one's id: the earlier
  // in the list wins.
  auto later = add<InsertEndpoint>("later", "c", "POST");
  later->identifier = "first";
  // The update slot names an insert-multiple endpoint on purpose. Reading the table raises no
  // objection; the mismatch comes to light when the action is used.
  const auto t = table("items", R"("insert": "first", "insert_multiple": "bulk", "update": "bulk", "extract": "")");
  const auto set = t->action_set();
  // The address tells the two candidates apart: "a" belongs to the endpoint with the id "first",
  // "c" to the later one that has it as identifier.
  EXPECT_EQ(std::static_pointer_cast<EndpointAction>(set->insert)->endpoint()->url.value, Value("a"));
  EXPECT_EQ(std::static_pointer_cast<EndpointAction>(set->extract)->endpoint(), nullptr);

  // Written with its type and id only.
  const Value stored = ActionSet::from_json(json::parse(R"({"adaptor_id": "shop", "insert": {"action_type": "endpoint", )"
                                                      R"("endpoint_id": "first", "response_parameter": "x"}})"))
                           .to_json();
  EXPECT_EQ(json::dump(*stored.as_map().find("insert")), R"({"action_type": "endpoint", "endpoint_id": "first"})");
  // An action outside any action set has no adaptor to search, so it finds nothing although an
  // endpoint "first" is registered.
  EndpointAction alone;
  alone.endpoint_id = "first";
  EXPECT_EQ(alone.endpoint(), nullptr);

  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  const auto one = records(t, 1, "x");
  struct Case {
    std::string slot;
    std::string message;
  };
  for (const Case& tc : std::vector<Case>{
           {"update", "Endpoint 'bulk' is a 'Insert Multiple' endpoint; the 'update' action needs a 'Update' endpoint."},
           {"update_multiple", "Could not find endpoint 'none' for the 'update_multiple' action."}}) {
    SCOPED_TRACE(tc.slot);
    auto action = std::make_shared<EndpointAction>();
    // The action reaches its adaptor through this back pointer and would find no endpoint without
    // it. The cast is needed because the table hands its set out as const.
    action->action_set = const_cast<ActionSet*>(set.get());
    action->endpoint_id = tc.slot == "update" ? "bulk" : "none";
    // The two refusals surface differently. update() returns normally and leaves the message as
    // the record's last error, while update_multi() throws, so the line after it is reached only
    // when the refusal failed to come.
    try {
      if (tc.slot == "update") {
        action->update(*t, one, one, connection.get(), options());
        // A wrong kind fails the record, not the call: nothing was sent.
        EXPECT_EQ(one[0]->record_report().errors.back(), tc.message);
      } else {
        action->update_multi(*t, one, one, connection.get(), std::nullopt, options());
        ADD_FAILURE() << "no error";
      }
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), tc.message);
    }
  }
  // Checked once after both cases: neither refusal, nor entering the connection, left a request at
  // the service.
  EXPECT_TRUE(service.journal().empty());
}

TEST_F(EndpointActions, PerRecordWritesOnJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  auto connection = connect(json_server + "/");
  auto insert = add<InsertEndpoint>("ins", "notes", "POST");
  // The record itself becomes the body, and id_path says where in the reply the new id stands.
  // Both are needed for the ids checked further down.
  insert->send_record_in_data = true;
  insert->id_path = c(Value("id"));
  auto update = add<UpdateEndpoint>("upd", "notes/<id>", "PUT");
  update->send_record_in_data = true;
  // Not named in any slot of the table; it serves the clean-up at the end of the test.
  auto remove = add<Endpoint>("del", "notes/<id>", "DELETE");
  const auto t = table("notes", R"("insert": "ins", "update": "upd")");
  const auto set = t->action_set();
  // The json-server may hold notes of other tests, so this tag marks the ones made here and
  // narrows the later read to them.
  const std::string tag = "ra-per-record";

  auto written = records(t, 5, tag);
  std::vector<int> progress;
  std::mutex progress_mutex;
  set->insert->insert(*t, written, connection.get(),
                      options(std::nullopt, [&](int p) {
                        std::lock_guard lock(progress_mutex);
                        progress.push_back(p);
                      }));
  EXPECT_EQ(progress, (std::vector<int>{20, 40, 60, 80, 100}));
  std::vector<Value> ids;
  for (const auto& r : written) {
    EXPECT_EQ(status(r), "CREATED");
    // The records started with a null id, so an integer here can only have come from the reply.
    // The test stops if it is missing, since the addresses built below need it.
    ASSERT_TRUE(r->primary_key_value().is_int()) << json::dump(r->primary_key_value());
    ids.push_back(r->primary_key_value());
  }
  // Deletes the created notes in its destructor, so they also go when a later assertion leaves the
  // test early. It refers to the connection and the endpoint and therefore has to be declared
  // after them; the ids are its own copy.
  struct Cleanup {
    Logging* log;
    APIConnection& connection;
    const Endpoint& remove;
    std::vector<Value> ids;
    ~Cleanup() {
      for (const auto& id : ids) {
        RequestOptions o;
        o.logger = log;
        o.force_new_url = "notes/" + json::dump(id);
        (void)remove.send_http_request(connection, o);
      }
    }
  } cleanup{log.get(), *connection, *remove, ids};

  // Two changed records and one whose target is gone: that one alone fails.
  RecordList changed;
  RecordList existing;
  // Rounds 0 and 1 take ids that were just created. Round 2 takes 987654321, which the server does
  // not hold, so its PUT is refused while the other two go through.
  for (int i = 0; i < 3; ++i) {
    const std::string id = i < 2 ? json::dump(ids[static_cast<std::size_t>(i)]) : "987654321";
    changed.push_back(record(t, R"({"id": )" + id + R"(, "name": "changed", "tag": ")" + tag + R"("})"));
    existing.push_back(record(t, R"({"id": )" + id + R"(, "name": "old", "tag": ")" + tag + R"("})"));
  }
  set->update->update(*t, changed, existing, connection.get(), options(8));
  EXPECT_EQ(status(changed[0]), "UPDATED");
  EXPECT_EQ(status(changed[1]), "UPDATED");
  EXPECT_EQ(status(changed[2]), "ERROR");
  ASSERT_FALSE(changed[2]->record_report().errors.empty());
  EXPECT_NE(changed[2]->record_report().errors[0].find("Error making endpoint request"), std::string::npos);

  // What json-server holds now.
  Endpoint read;
  // Asks the server instead of trusting the reports: two notes carry both this tag and the new
  // name, and the third record must not have been created by its refused PUT.
  read.url = c(Value("notes?tag=" + tag + "&name=changed"));
  RequestOptions o;
  o.logger = log.get();
  const auto held = json::parse(read.send_http_request(*connection, o)->text);
  EXPECT_EQ(held.as_list().items.size(), 2U);

  // Changed and existing records are paired by position. Lists of different length (3 against 0)
  // are an error of the whole call, thrown instead of being noted on the records.
  EXPECT_THROW(set->update->update(*t, changed, {}, connection.get(), options()), ValueError);
}

TEST_F(EndpointActions, PerRecordWritesKeepTheirRequestsInFlightBounded) {
  FixtureService service;
  std::mutex mutex;
  int in_flight = 0;
  int most = 0;
  // Counts the requests being answered at one moment and remembers the highest count. The lock is
  // let go during the pause; holding it would make the handlers wait for each other and the count
  // could not pass 1.
  auto held = [&](const FixtureRequest&) {
    {
      std::lock_guard lock(mutex);
      most = std::max(most, ++in_flight);
    }
    // Held a moment so that the requests a pool lets out overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    return FixtureAnswer::json(R"({"id": 1})");
  };
  service.route(FixtureHost::primary, "POST", "/api/items", held);
  // Every update has its own address, items/1 to items/24, so these are caught by the fallback
  // while the inserts share one route.
  service.fallback(FixtureHost::primary, held);
  auto insert = add<InsertEndpoint>("ins", "items", "POST");
  add<UpdateEndpoint>("upd", "items/<id>", "PUT");
  const auto t = table("items", R"("insert": "ins", "update": "upd")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  // The bound is what the slot may have in flight when 6 threads are asked for: 6 for inserts, but
  // 3 for updates.
  struct Case {
    const char* slot;
    int bound;
  };
  for (const Case& tc : std::vector<Case>{{"insert", 6}, {"update", 3}}) {
    SCOPED_TRACE(tc.slot);
    // Can be reset without the lock, because the writes of the previous round have all been
    // answered by the time its call returned.
    most = 0;
    auto written = records(t, 24, "bound");
    // Gives the records the ids 1 to 24. An update needs one to fill <id> in its address.
    for (std::size_t i = 0; i < written.size(); ++i) written[i]->data().set("id", Value(static_cast<std::int64_t>(i + 1)));
    if (std::string(tc.slot) == "insert") {
      t->action_set()->insert->insert(*t, written, connection.get(), options(6));
    } else {
      t->action_set()->update->update(*t, written, written, connection.get(), options(6));
    }
    EXPECT_LE(most, tc.bound);
    // The lower limit gives the upper one its meaning: writes sent strictly one after another
    // would stay under any bound.
    EXPECT_GE(most, 2);
    for (const auto& r : written) EXPECT_NE(status(r), "ERROR") << r->record_report().errors.front();
  }
}

// Adds a bulk endpoint whose reply is read through five parallel lists, an open connection and the
// fixture service. The tests differ in what the service answers and in the batch size they ask
// for.
class BatchedActions : public EndpointActions {
 protected:
  void SetUp() override {
    EndpointActions::SetUp();
    bulk = add<InsertMultipleEndpoint>("bulk", "bulk", "POST");
    // The placeholder stands without quotes because it is replaced by JSON, the list of the
    // batch's records. The body is then {"records": [{...}, {...}]}, the shape batch_sizes()
    // relies on.
    bulk->endpoint_info.custom_data = c(Value(R"({"records": <writable_record_data_json>})"));
    // These paths name lists in the reply that are matched to the batch by position: the second
    // entry of "errors" belongs to the second record sent. A reply may leave out any of them, as
    // the cases below do.
    bulk->ids_path = c(Value("ids"));
    bulk->error_messages_path = c(Value("errors"));
    bulk->success_flags_path = c(Value("ok"));
    bulk->skipped_flags_path = c(Value("skipped"));
    bulk->warning_messages_path = c(Value("warnings"));
    t = table("items", R"("insert_multiple": "bulk")");
    connection = connect(service.url(FixtureHost::primary, "/api/"));
  }

  // The number of records in each batch that arrived, in arrival order.
  std::vector<std::size_t> batch_sizes() {
    // Reads the sizes from the request bodies the service kept. Arrival order is the order of the
    // records only if the batches were sent on one thread.
    std::vector<std::size_t> out;
    for (const auto& r : service.journal()) out.push_back(json::parse(r.body).as_map().find("records")->as_list().items.size());
    return out;
  }

  FixtureService service;
  std::shared_ptr<InsertMultipleEndpoint> bulk;
  std::shared_ptr<Table_> t;
  std::shared_ptr<APIConnection> connection;
};

TEST_F(BatchedActions, EachRecordTakesItsOutcomeFromTheReply) {
  struct Case {
    const char* reply;
    int count;
    std::vector<std::string> statuses;
    std::vector<std::string> first_errors;  // "" for none
    std::vector<Value> keys;
    std::vector<std::string> warnings;      // "" for none
  };
  // How the lists combine: an error text or a false flag fails its record, which still takes the
  // returned id (2 beside "bad"). A false flag without a text gets a standard message. A null id
  // fails that record alone, but one id for two records cannot be matched to either, so both fail
  // and keep their null keys.
  const std::vector<Case> cases = {
      {R"({"ids": [1, 2], "errors": ["", "bad"]})", 2, {"CREATED", "ERROR"}, {"", "bad"}, {Value(1), Value(2)}, {"", ""}},
      {R"({"ids": [1, 2], "ok": [true, false], "errors": [null, "dup"]})", 2, {"CREATED", "ERROR"},
       {"", "dup"}, {Value(1), Value(2)}, {"", ""}},
      {R"({"ids": [1], "ok": [false]})", 1, {"ERROR"}, {"Record was not created."}, {Value(1)}, {""}},
      {R"({"ids": [7, null]})", 2, {"CREATED", "ERROR"}, {"", "No id was returned for record"}, {Value(7), Value()}, {"", ""}},
      {R"({"ids": [5], "skipped": [1], "warnings": ["late"]})", 1, {"SKIPPED"}, {""}, {Value(5)}, {"late"}},
      {R"({"ids": [1]})", 2, {"ERROR", "ERROR"},
       {"Number of ids returned (1) does not match number of records sent (2) for insert multiple endpoint: the "
        "service may hold the records.",
        "Number of ids returned (1) does not match number of records sent (2) for insert multiple endpoint: the "
        "service may hold the records."},
       {Value(), Value()}, {"", ""}},
      // Accepted with no per-record lists: the batch went in whole.
      {R"({})", 2, {"CREATED", "CREATED"}, {"", ""}, {Value(), Value()}, {"", ""}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reply);
    // Each case replaces the scripted answer. The batch size of 10 exceeds every case's record
    // count, so one case is exactly one request.
    service.route("POST", "/api/bulk", {FixtureAnswer::json(tc.reply)});
    auto written = records(t, tc.count, "batch");
    t->action_set()->insert_multiple->insert_multi(*t, written, connection.get(), 10, options());
    for (std::size_t i = 0; i < written.size(); ++i) {
      const auto& report = written[i]->record_report();
      EXPECT_EQ(status(written[i]), tc.statuses[i]) << i;
      if (tc.first_errors[i].empty()) {
        EXPECT_TRUE(report.errors.empty()) << i;
      } else {
        ASSERT_FALSE(report.errors.empty()) << i;
        // Compares the beginning only, since a message may go on after the expected text.
        EXPECT_EQ(report.errors[0].rfind(tc.first_errors[i], 0), 0U) << report.errors[0];
      }
      EXPECT_EQ(written[i]->primary_key_value(), tc.keys[i]) << i;
      EXPECT_EQ(report.warnings.empty() ? "" : report.warnings[0], tc.warnings[i]) << i;
    }
  }
}

TEST_F(BatchedActions, AFailedBatchMarksItsRecordsAndTheOthersGoOn) {
  // The second of three batches is refused.
  service.route("POST", "/api/bulk",
                {FixtureAnswer::json(R"({"ids": [1,2,3,4,5,6,7,8,9,10]})"), FixtureAnswer::json(R"({"e": "no"})", 500),
                 FixtureAnswer::json(R"({"ids": [1,2,3,4,5]})")});
  // 25 records in batches of 10 go out as 10, 10 and 5. One thread makes the three scripted
  // answers meet them in that order, so the 500 hits the records 10 to 19.
  auto written = records(t, 25, "batch");
  std::vector<int> progress;
  t->action_set()->insert_multiple->insert_multi(*t, written, connection.get(), 10,
                                                 options(1, [&](int p) { progress.push_back(p); }));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{10, 10, 5}));
  // Progress counts written records, not finished batches: 10 of 25 is 40, the refused batch adds
  // nothing and reports 40 again, and the last 5 bring 15 of 25, which is 60.
  EXPECT_EQ(progress, (std::vector<int>{40, 40, 60}));
  EXPECT_EQ(status(written[0]), "CREATED");
  EXPECT_EQ(status(written[10]), "ERROR");
  EXPECT_EQ(status(written[24]), "CREATED");
  EXPECT_NE(written[10]->record_report().errors[0].find("Error making endpoint request"), std::string::npos);
  // Fixed batches teach the adaptive size too: the first, quick, raised it;
  // the refused one taught nothing; the last, of 5, no longer matched it.
  EXPECT_EQ(bulk->get_current_batch_size("items"), 20);

  // A batch size of zero could never get through the list, so the call itself throws instead of
  // marking records.
  EXPECT_THROW(t->action_set()->insert_multiple->insert_multi(*t, written, connection.get(), 0, options()),
               AssertionError);
}

TEST_F(BatchedActions, TheAdaptiveSizeGrowsFromATenthOfTheLargestBatch) {
  // The batch size changes during the run, so the ids have to be made to fit each request: a batch
  // of 3 is answered with [1,2,3]. A fixed list would fail a batch of any other size for its wrong
  // number of ids.
  service.route(FixtureHost::primary, "POST", "/api/bulk", [](const FixtureRequest& r) {
    const auto n = json::parse(r.body).as_map().find("records")->as_list().items.size();
    std::string ids;
    for (std::size_t i = 0; i < n; ++i) ids += (i ? "," : "") + std::to_string(i + 1);
    return FixtureAnswer::json(R"({"ids": [)" + ids + "]}");
  });
  auto written = records(t, 150, "adaptive");
  t->action_set()->insert_multiple->insert_multi(*t, written, connection.get(), std::nullopt,
                                                 options(1));
  const auto sizes = batch_sizes();
  // Guards the indexes below, and asks for at least one batch beyond the first three, without
  // which no growth could show.
  ASSERT_GE(sizes.size(), 4U);
  // The first three are cut before any reply.
  EXPECT_EQ(sizes[0], 10U);
  EXPECT_EQ(sizes[1], 10U);
  EXPECT_EQ(sizes[2], 10U);
  // Once replies have come back quickly, later batches grow beyond the starting size. No exact
  // size is asked for, because the growth depends on how fast the replies are.
  EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 10U);
  // However the sizes change between cuts, the batches must add up to the 150 records handed in,
  // with none left out or sent twice.
  std::size_t total = 0;
  for (auto s : sizes) total += s;
  EXPECT_EQ(total, 150U);
  for (const auto& r : written) EXPECT_EQ(status(r), "CREATED");
}

TEST_F(BatchedActions, ABatchThatTimesOutIsNeverSentAgain) {
  // The status line comes long after the strategy's one second.
  auto late = FixtureAnswer::json(R"({"ids": [1, 2]})");
  late.header_delay = std::chrono::milliseconds(3500);
  service.route("POST", "/api/bulk", {late});
  // Local to the test and lent to the endpoint as a bare pointer, so it has to live until the
  // insert has returned.
  auto strategy = RetryStrategy::make("r", "Impatient", 1);
  bulk->retry_strategy = strategy.get();
  auto written = records(t, 2, "late");
  t->action_set()->insert_multiple->insert_multi(*t, written, connection.get(), 10, options(1));
  // A time-out leaves open whether the service took the records, and a second request could create
  // them twice. One journal entry shows that the batch went out once.
  EXPECT_EQ(service.journal().size(), 1U);
  for (const auto& r : written) {
    EXPECT_EQ(status(r), "ERROR");
    ASSERT_FALSE(r->record_report().errors.empty());
    EXPECT_EQ(r->record_report().errors.front(),
              "Connection timeout while attempting to insert multiple records. The insert may or may not have "
              "succeeded.");
  }
}

TEST_F(EndpointActions, ARefusedWriteNamesItsRequestAndStatusOnTheRecord) {
  // A service that takes neither POST on its collection nor PATCH on a
  // record; the second says so with an empty answer.
  FixtureService service;
  const std::string refusal = R"({"message": "Method Not Allowed"})";
  // A refusal without a body, so that the record's message has nothing to quote from the service
  // and must still name method, address and status.
  auto empty_refusal = FixtureAnswer::text("", "text/plain");
  empty_refusal.status = 405;
  service.route(FixtureHost::primary, "POST", "/api/items", {FixtureAnswer::json(refusal, 405)});
  service.route(FixtureHost::primary, "PATCH", "/api/items/7", {empty_refusal});
  add<InsertEndpoint>("ins", "items", "POST");
  add<UpdateEndpoint>("upd", "items/<id>", "PATCH");
  const auto t = table("items", R"("insert": "ins", "update": "upd")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));

  auto inserted = records(t, 1, "refused");
  t->action_set()->insert->insert(*t, inserted, connection.get(), options(1));
  RecordList updated = {record(t, R"({"id": 7, "name": "n", "tag": "refused"})")};
  t->action_set()->update->update(*t, updated, updated, connection.get(), options(1));

  // The message is a fixed beginning, the answer's body, then method, address and status in
  // brackets. With an empty body nothing stands between the two blanks, which is why the second
  // expected text has a double space before its bracket.
  const std::vector<std::pair<RecordPtr, std::string>> outcomes = {
      {inserted[0], "Error making endpoint request: " + refusal + " (POST " +
                        service.url(FixtureHost::primary, "/api/items") + " answered 405)"},
      {updated[0], "Error making endpoint request:  (PATCH " + service.url(FixtureHost::primary, "/api/items/7") +
                       " answered 405)"},
  };
  for (const auto& [record, expected] : outcomes) {
    EXPECT_EQ(status(record), "ERROR");
    ASSERT_EQ(record->record_report().errors.size(), 1U);
    EXPECT_EQ(record->record_report().errors[0], expected);
  }
}

// A stop of the run while a write is out: the service takes each record
// as its request arrives; the request the stop lands on is answered soon
// (inside the grace the write waits for), late or never, or refused with
// a back-off the strategy would wait out (long, or short enough to end
// inside the grace). What the report says must match what the service
// holds: every record the service holds is reported written or, when its
// answer never came, as possibly held; no record is reported written or
// possibly held that the service lacks; and no request goes out after the
// stop.
TEST_F(EndpointActions, AStopWhileAWriteIsOutReportsWhatTheServiceHolds) {
  // Searched for as a part of the first error. It also matches the batch wording "the service may
  // hold the records", so one phrase serves the single and the batched writes.
  constexpr const char* kMayHold = "the service may hold the record";
  struct Timing {
    const char* name;
    std::chrono::milliseconds delay;
    int status;                // of the answer the stop lands on
    const char* retry_after;   // its Retry-After, or none
    bool answered;             // a 2xx within the grace
  };
  // The two refusals count as answered although they are no 2xx: a 429 or 503 settles that the
  // record was not taken, so no record may be reported as possibly held. For "late" and "never"
  // the outcome stays open.
  const std::vector<Timing> timings = {
      {"soon", std::chrono::milliseconds(300), 201, nullptr, true},
      {"late", std::chrono::milliseconds(2500), 201, nullptr, false},
      {"never", std::chrono::milliseconds(60000), 201, nullptr, false},
      {"429, back-off of 3 s", std::chrono::milliseconds(0), 429, "3", true},
      {"503, back-off of 0.3 s", std::chrono::milliseconds(0), 503, nullptr, true},
  };
  struct Kind {
    const char* slot;
    std::size_t per_request;  // records in one request
    const char* written;      // the status of a written record
  };
  const std::vector<Kind> kinds = {{"insert", 1, "CREATED"}, {"update", 1, "UPDATED"},
                                   {"insert_multiple", 2, "CREATED"}};
  // With 60 seconds allowed per request, the strategy's own time-out cannot be what ends the
  // silent case. Retries are enabled for 429 and 503, so without the stop both refusals would be
  // sent again.
  auto strategy = RetryStrategy::make("r", "Patient", 60);
  strategy->total = 3;
  strategy->status_forcelist = {429, 503};
  strategy->backoff_factor = 0.3;
  add<InsertEndpoint>("ins", "items", "POST")->send_record_in_data = true;
  add<UpdateEndpoint>("upd", "items/<id>", "PUT")->send_record_in_data = true;
  auto bulk = add<InsertMultipleEndpoint>("bulk", "bulk", "POST");
  bulk->endpoint_info.custom_data = c(Value(R"({"records": <writable_record_data_json>})"));
  bulk->ids_path = c(Value("ids"));
  for (const auto& e : adaptor->endpoints) e->retry_strategy = strategy.get();
  const auto t = table("items", R"("insert": "ins", "update": "upd", "insert_multiple": "bulk")");
  for (const Kind& kind : kinds) {
    for (const Timing& timing : timings) {
      SCOPED_TRACE(std::string(kind.slot) + " answered " + timing.name);
      FixtureService service;
      // Written by the service's handlers and read by the write's stop check, hence atomic.
      std::atomic<bool> stop{false};
      std::atomic<int> arrived{0};
      std::atomic<int> after_stop{0};
      // The records the service holds: the names in the bodies it took.
      std::mutex held_mutex;
      std::set<std::string> held;
      // The third request to arrive stops the run and is answered after
      // the timing's delay, with its status; the others at once.
      auto answer = [&](const FixtureRequest& r) {
        // One reply serves all three slots: "id" for a single insert, and two ids for a batch,
        // matching the two records each batch holds.
        auto a = FixtureAnswer::json(R"({"id": 41, "ids": [41, 42]})", 201);
        // Answered before any counting, so a read would not shift which write is the third.
        if (r.method == "GET") return FixtureAnswer::json("[]");
        // Tested before the third request sets the flag below, so that request does not count
        // itself; any write arriving later does.
        if (stop) ++after_stop;
        if (++arrived == 3) {
          stop = true;
          a.header_delay = timing.delay;
          a.status = timing.status;
          if (timing.retry_after != nullptr) a.headers.emplace_back("Retry-After", timing.retry_after);
        }
        // Records are taken only on a 2xx. A batch body carries them under "records", while a
        // single write's body is the record itself, which is then treated as a list of one.
        if (a.status / 100 == 2) {
          const Value body = json::parse(r.body);
          const Value* list = body.is_map() ? body.as_map().find("records") : nullptr;
          std::lock_guard lock(held_mutex);
          for (const Value& one : list != nullptr ? list->as_list().items : std::vector<Value>{body}) {
            held.insert(one.as_map().find("name")->as_string());
          }
        }
        return a;
      };
      service.route(FixtureHost::primary, "POST", "/api/items", answer);
      service.route(FixtureHost::primary, "POST", "/api/bulk", answer);
      service.fallback(FixtureHost::primary, answer);
      auto connection = connect(service.url(FixtureHost::primary, "/api/"));
      // Ten records make ten single requests or five batches of two. Either way some are still
      // unsent when the third request stops the run, and they must end up neither written nor
      // possibly held.
      auto written = records(t, 10, "stop");
      for (std::size_t i = 0; i < written.size(); ++i) {
        written[i]->data().set("id", Value(static_cast<std::int64_t>(i + 1)));
      }
      auto o = options(1);
      // The write learns of the stop through this check, which throws from wherever the write
      // calls it. The exception must come out of the action, but not before the records have been
      // reported on.
      o.stop_check = [&stop] {
        if (stop) throw ExecutionCancelled();
      };
      const auto began = std::chrono::steady_clock::now();
      bool cancelled = false;
      try {
        const std::string slot = kind.slot;
        if (slot == "insert") {
          t->action_set()->insert->insert(*t, written, connection.get(), o);
        } else if (slot == "update") {
          t->action_set()->update->update(*t, written, written, connection.get(), o);
        } else {
          t->action_set()->insert_multiple->insert_multi(*t, written, connection.get(), 2, o);
        }
      } catch (const ExecutionCancelled&) {
        cancelled = true;
      }
      // The grace ends the write, not the service's silence.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
      EXPECT_TRUE(cancelled);
      EXPECT_EQ(after_stop, 0);

      const bool landing_held = timing.status / 100 == 2;
      const std::lock_guard lock(held_mutex);
      // Two requests were answered before the stop; the third adds its records only if its answer
      // is a 2xx. For batches that is 3 * 2 = 6 names after "soon", and 2 * 2 = 4 after a 429.
      EXPECT_EQ(held.size(), (landing_held ? 3 : 2) * kind.per_request);
      std::size_t reported_written = 0;
      std::size_t reported_unknown = 0;
      for (const auto& r : written) {
        const std::string name = r->data().find("name")->as_string();
        const auto& errors = r->record_report().errors;
        const bool may_hold = !errors.empty() && errors.front().find(kMayHold) != std::string::npos;
        const bool is_written = status(r) == kind.written;
        SCOPED_TRACE(name + " " + status(r) + (errors.empty() ? "" : " " + errors.front()));
        // Works in both directions: a held record must be reported in one of the two ways, and a
        // record the service lacks in neither.
        if (held.contains(name)) {
          EXPECT_TRUE(is_written || may_hold);
        } else {
          EXPECT_FALSE(is_written || may_hold);
        }
        reported_written += is_written ? 1 : 0;
        reported_unknown += may_hold ? 1 : 0;
      }
      // For a "late" batch the service holds 6 records: 4 are reported written and the 2 of the
      // open request as possibly held. For a 503 it holds 4, all reported written and none in
      // doubt.
      EXPECT_EQ(reported_written, held.size() - (timing.answered ? 0 : kind.per_request));
      EXPECT_EQ(reported_unknown, timing.answered ? 0 : kind.per_request);
    }
  }
}

// A write whose status line came but whose body was cut (the connection
// closed short of its Content-Length): the service acted on it, so it is
// never sent again, whatever the strategy's attempts; a 2xx is reported
// as a record the service may hold, never as one not written.
TEST_F(EndpointActions, AWriteWhoseAnswerIsCutIsNeverSentAgain) {
  constexpr const char* kMayHold = "the service may hold the record";
  struct Kind {
    const char* slot;
    std::size_t per_request;
  };
  const std::vector<Kind> kinds = {{"insert", 1}, {"update", 1}, {"insert_multiple", 2}};
  auto strategy = RetryStrategy::make("r", "Patient", 60);
  strategy->total = 3;
  // A complete 500 would be sent again under this list. Having it here shows that a cut answer is
  // not retried even when its status asks for it.
  strategy->status_forcelist = {500, 503};
  add<InsertEndpoint>("ins", "items", "POST")->send_record_in_data = true;
  add<UpdateEndpoint>("upd", "items/<id>", "PATCH")->send_record_in_data = true;
  auto bulk = add<InsertMultipleEndpoint>("bulk", "bulk", "POST");
  bulk->endpoint_info.custom_data = c(Value(R"({"records": <writable_record_data_json>})"));
  bulk->ids_path = c(Value("ids"));
  for (const auto& e : adaptor->endpoints) e->retry_strategy = strategy.get();
  const auto t = table("items", R"("insert": "ins", "update": "upd", "insert_multiple": "bulk")");
  for (const Kind& kind : kinds) {
    for (const int answered : {201, 200, 500}) {
      SCOPED_TRACE(std::string(kind.slot) + " answered " + std::to_string(answered) + ", cut");
      FixtureService service;
      auto cut = FixtureAnswer::json(R"({"id": 41, "ids": [41, 42], "note": "some more of the answer"})", answered);
      // Short enough to end inside the JSON, so no id can be read from the answer although its
      // status is known.
      cut.cut_after = 10;
      service.fallback(FixtureHost::primary, [&](const FixtureRequest&) { return cut; });
      auto connection = connect(service.url(FixtureHost::primary, "/api/"));
      auto written = records(t, 4, "cut");
      for (std::size_t i = 0; i < written.size(); ++i) {
        written[i]->data().set("id", Value(static_cast<std::int64_t>(i + 1)));
      }
      const std::string slot = kind.slot;
      if (slot == "insert") {
        t->action_set()->insert->insert(*t, written, connection.get(), options(1));
      } else if (slot == "update") {
        t->action_set()->update->update(*t, written, written, connection.get(), options(1));
      } else {
        t->action_set()->insert_multiple->insert_multi(*t, written, connection.get(), 2, options(1));
      }
      // One request per write and no more: 4 for the single slots, 2 for the batches. It also
      // shows that a cut answer does not keep the following records from being sent.
      EXPECT_EQ(service.journal().size(), written.size() / kind.per_request);
      for (const auto& r : written) {
        EXPECT_EQ(status(r), "ERROR");
        ASSERT_FALSE(r->record_report().errors.empty());
        const std::string& error = r->record_report().errors.front();
        SCOPED_TRACE(error);
        // A 201 or 200 means the service accepted the write, so the error must say that the record
        // may exist. A 500 is a refusal even when cut, and the error must not claim that.
        EXPECT_EQ(error.find(kMayHold) != std::string::npos, answered / 100 == 2);
        if (answered / 100 == 2) {
          EXPECT_NE(error.find("answered " + std::to_string(answered)), std::string::npos);
        }
      }
    }
  }
}

// A stop while the write about to go out renews its OAuth 2.0 token (the
// held one still serves a few seconds): the renewal ends at once, and the
// write is never sent with the old token after the stop.
TEST_F(EndpointActions, AStopDuringATokenRenewalSendsNoWrite) {
  // Writes a text in the stored form of a value without a formula, which the adaptor's JSON below
  // needs for its address, names and paths.
  auto vof = [](const std::string& text) { return R"({"value": )" + json::dump(Value(text)) + R"(, "assignment": null})"; };
  const auto plain_shop = adaptor;
  adaptor = APIAdaptor::from_value(json::parse(
      R"({"name": "Shop", "id": "shop", "version": 1, "endpoints": [{"name": "OAuth 2.0", "id": "token", )"
                 R"("identifier": "token", "method": "POST", "url": )" + vof("token") +
                 R"(, "endpoint_info": {"params": [], "data": [[)" + vof("client_id") + ", " + vof("<client_id>") +
                 "], [" + vof("client_secret") + ", " + vof("<client_secret>") +
                 R"(]], "headers": [], "custom_data": null}, "access_token_path": )" + vof("access_token") +
                 R"(, "refresh_token_path": )" + vof("") + R"(, "expires_in_path": )" + vof("expires_in") +
                 R"(, "expires_in_units": "seconds", "inherit_headers": true}], "auth_schemes": [{"type_name": "OAuth 2.0", "id": "oauth", )"
                 R"("connection_fields": ["client_id", "client_secret"], "access_token_endpoint_id": "token"}]})"));
  // Puts the new adaptor in the place of the plain one, found by its address. Both have the id
  // "shop", and the table must find the one that has the token endpoint. add() below works on the
  // `adaptor` member and so must come after the swap.
  adaptors::ADAPTORS.replace_first([&plain_shop](const auto& a) { return &a == plain_shop.get(); }, adaptor);
  add<InsertEndpoint>("ins", "items", "POST")->send_record_in_data = true;
  const auto t = table("items", R"("insert": "ins")");
  FixtureService service;
  std::atomic<bool> stop{false};
  std::atomic<int> tokens{0};
  std::atomic<int> after_stop{0};
  std::atomic<int> held{0};
  // The first token serves six seconds, so the write after a second
  // renews it; the renewal's answer takes three seconds, and its request
  // stops the run.
  service.route(FixtureHost::primary, "POST", "/api/token", [&](const FixtureRequest&) {
    auto a = FixtureAnswer::json(R"({"access_token": "tok-)" + std::to_string(++tokens) + R"(", "expires_in": 6})");
    // The first token is handed out at once. From the second on the request is a renewal, which
    // stops the run while its own answer is still held back.
    if (tokens > 1) {
      stop = true;
      a.header_delay = std::chrono::milliseconds(3000);
    }
    return a;
  });
  service.route(FixtureHost::primary, "POST", "/api/items", [&](const FixtureRequest&) {
    // A write arriving after the stop is counted as a violation, and it also counts as held, since
    // the service would have taken it.
    if (stop) ++after_stop;
    ++held;
    auto a = FixtureAnswer::json(R"({"id": 41})", 201);
    a.header_delay = std::chrono::milliseconds(400);
    return a;
  });
  service.fallback(FixtureHost::primary, [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  const std::string params = R"({"id": "c1", "name": "Shop", "max_threads": 1, "auth_scheme_id": "oauth", )"
                             R"("connection_details": {"api_root": ")" +
                             service.url(FixtureHost::primary, "/api/") +
                             R"(", "client_id": "vx-client", "client_secret": "vx-secret"}})";
  // Made here and not through connect(), which knows neither the auth scheme nor its fields. Entry
  // and owner are therefore stored by hand, in the same two lists that the tear-down expects.
  auto connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(params).as_map()));
  entries.push_back(std::make_unique<APIConnection::Entry>(*connection));
  kept.push_back(connection);
  // The token applier finds its connection among the loaded ones.
  adaptors::CONNECTIONS.clear();
  adaptors::CONNECTIONS.append(connection);
  // Twenty writes at 400 ms each on one thread need 8 seconds, longer than the token's six, so the
  // renewal is sure to fall between two of them.
  auto written = records(t, 20, "renewal");
  auto o = options(1);
  o.stop_check = [&stop] {
    if (stop) throw ExecutionCancelled();
  };
  bool cancelled = false;
  try {
    t->action_set()->insert->insert(*t, written, connection.get(), o);
  } catch (const ExecutionCancelled&) {
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  // Shows that a renewal took place; otherwise nothing would have stopped the run and the checks
  // below would prove little.
  EXPECT_GE(tokens, 2);
  EXPECT_EQ(after_stop, 0);
  std::size_t created = 0;
  for (const auto& r : written) {
    const auto& errors = r->record_report().errors;
    SCOPED_TRACE(status(r) + (errors.empty() ? "" : " " + errors.front()));
    EXPECT_TRUE(errors.empty() || errors.front().find("the service may hold the record") == std::string::npos);
    created += status(r) == "CREATED" ? 1 : 0;
  }
  // The stop fell between writes, so each write that was sent also got its answer: the records
  // reported created must match the service's count exactly, with none in doubt.
  EXPECT_EQ(created, static_cast<std::size_t>(held.load()));
  // The shared tear-down empties the adaptor registry but not this one, so the connection has to
  // be taken out here.
  adaptors::CONNECTIONS.clear();
}

TEST_F(EndpointActions, AttachmentsComeDownBinaryOrBase64AndGoUpAsAPart) {
  FixtureService service;
  // Two control bytes and two letters, to show that the content passes unchanged. The escape \x02
  // ends before the z, which is not a hexadecimal digit.
  service.route("GET", "/api/files/1", {FixtureAnswer::text(std::string("\x01\x02zz", 4), "application/octet-stream")});
  service.route("GET", "/api/files/2", {FixtureAnswer::text(base64_encode("file!"), "text/plain")});
  service.route(FixtureHost::other, "GET", "/cdn/3", {FixtureAnswer::text("elsewhere", "text/plain")});
  service.route("GET", "/api/files/gone", {FixtureAnswer::json(R"({"error": "gone"})", 404)});
  service.route("POST", "/api/items/5/files", {FixtureAnswer::json(R"({"ok": true})")});
  // The whole address comes from the attachment's metadata, so one endpoint can fetch from any
  // host. That is why credentials have to be decided per request.
  auto binary = add<ExtractAttachmentEndpoint>("down", "<attachment_url>", "GET");
  auto encoded = add<ExtractAttachmentEndpoint>("down64", "<attachment_url>", "GET");
  encoded->attachment_response_format = AttachmentResponseFormat::Base64;
  auto upload = add<InsertAttachmentEndpoint>("up", "items/<record_id>/files", "POST");
  // The formula yields the attachment itself, not a text, which makes the field "file" go out as a
  // file part with its name and content.
  upload->endpoint_info.add_data(Value("file"), ValueOrFormula::formula("attachment"));
  const auto t = table("items", R"("extract_attachment": "down", "insert_attachment": "up")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  constexpr const char* kToken = "tok-a77c0e";
  // Adds the token to the headers of the connection's requests, and the line after the block lists
  // it among the connection's credentials. The checks below expect it on the primary host and not
  // on the other.
  connection->update_request_state([&](EndpointInfo& info, ValueMap&) {
    info.add_header(Value("Authorization"), Value(std::string("Bearer ") + kToken));
  });
  connection->credentials().add(kToken);
  const auto owner = record(t, R"({"id": 5, "name": "n", "tag": "files"})");
  const auto set = t->action_set();

  AttachmentMetadata meta;
  meta.file_name = "b.bin";
  meta.url = service.url(FixtureHost::primary, "/api/files/1");
  const auto got = set->extract_attachment->extract_attachment(owner, meta, connection.get(), options());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->decoded_data(), std::string("\x01\x02zz", 4));
  EXPECT_EQ(service.journal().back().header("Authorization"), std::string("Bearer ") + kToken);

  // The table has one slot for fetching attachments, already taken by the binary endpoint, so the
  // base64 one gets an action of its own. It needs the set to find its endpoint.
  EndpointAction base64;
  base64.action_set = const_cast<ActionSet*>(set.get());
  base64.endpoint_id = "down64";
  meta.url = service.url(FixtureHost::primary, "/api/files/2");
  EXPECT_EQ(base64.extract_attachment(owner, meta, connection.get(), options())->decoded_data(), "file!");

  // A file on another host comes down without the connection's credentials.
  meta.url = service.url(FixtureHost::other, "/cdn/3");
  EXPECT_EQ(set->extract_attachment->extract_attachment(owner, meta, connection.get(), options())->decoded_data(),
            "elsewhere");
  EXPECT_EQ(service.journal(FixtureHost::other).back().header("Authorization"), "");
  // Each successful fetch has also attached its file to the record. The failed one that follows
  // must throw and leave this count at 3.
  ASSERT_EQ(owner->attachments().size(), 3U);

  meta.url = service.url(FixtureHost::primary, "/api/files/gone");
  EXPECT_THROW((void)set->extract_attachment->extract_attachment(owner, meta, connection.get(), options()), Error);
  EXPECT_EQ(owner->attachments().size(), 3U);

  // An attachment holds its content as base64, but the part that arrives must carry the plain
  // text.
  const Attachment file("notes.txt", std::nullopt, base64_encode("hello files"));
  // A fresh record, so that the single attachment counted at the end is the uploaded one and not
  // one of the three fetched above.
  const auto target = record(t, R"({"id": 5, "name": "n", "tag": "files"})");
  set->insert_attachment->insert_attachment(target, file, connection.get(), options());
  const auto sent = service.journal().back();
  EXPECT_EQ(sent.target, "/api/items/5/files");
  ASSERT_EQ(sent.parts.size(), 1U);
  EXPECT_EQ(sent.parts[0].filename, "notes.txt");
  EXPECT_EQ(sent.parts[0].content, "hello files");
  ASSERT_EQ(target->attachments().size(), 1U);
}

TEST_F(EndpointActions, TheStepSeamSendsThroughTheKindsOwnRequestsOnJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  auto connection = connect(json_server + "/");
  auto create = add<Endpoint>("create", "notes", "POST");
  create->endpoint_info.add_data(Value("name"), Value("seam"));
  create->endpoint_info.add_data(Value("tag"), Value("ra-seam"));
  add<Endpoint>("read", "notes/<id>", "GET");
  // Same address as "read" but of the extract kind, so that one missing note shows how the two
  // kinds differ in handing back a failure.
  auto listing = add<ExtractEndpoint>("list", "notes/<id>", "GET");
  listing->record_list_path = c(Value("items"));
  EndpointConnection* seam = endpoints_of(*connection);
  ASSERT_NE(seam, nullptr);
  ASSERT_EQ(seam->find_endpoint("create").get(), create.get());
  EXPECT_EQ(seam->find_endpoint("nope"), nullptr);

  EndpointRequest request;
  request.logger = log.get();
  const auto made = seam->request(*create, request);
  ASSERT_TRUE(made.is_success);
  const Value id = *made.json_object.as_map().find("id");
  // Makes the variable list that fills <id> in an address. A step passes such variables in place
  // of a record.
  const auto id_is = [](std::string text) {
    projects::VariableInit init;
    init.name = "id";
    init.data_type = projects::variable_type("string");
    init.value = Value(std::move(text));
    return std::vector<projects::VariablePtr>{projects::Variable::make(std::move(init))};
  };
  request.variables = id_is(json::dump(id));

  // The URL given by the step, with the method it names.
  EndpointRequest remove = request;
  remove.force_new_url = "notes/" + json::dump(id);
  remove.method = "DELETE";
  const auto removed = seam->request(*seam->find_endpoint("read"), remove);
  EXPECT_TRUE(removed.is_success);
  // json-server answers a DELETE with an empty object and a GET of the same
  // URL with the note itself, so the answer tells which method went out.
  EXPECT_TRUE(removed.json_object.is_map() && removed.json_object.as_map().empty())
      << json::dump(removed.json_object);

  // A note that is not there: the plain kind raises, the extract kind hands
  // the failure back. Not the one just deleted: json-server hands out the
  // highest id plus one, so a parallel test may be given that id again at
  // once. It counts from 1, so 0 is never there.
  request.variables = id_is("0");
  try {
    (void)seam->request(*seam->find_endpoint("read"), request);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error making endpoint request: ", 0), 0U) << e.what();
  }
  // Same address and id as the request that just threw. Here the 404 comes back as a reply with
  // is_success false, so a caller has to look at the flag.
  const auto failed = seam->request(*listing, request);
  EXPECT_FALSE(failed.is_success);
  EXPECT_EQ(failed.status_code, 404);
}


// A batch sends each record exactly as the single-record request sends it,
// whatever the data format set writes texts as. json-server has no batch
// route: patching one note with the list stores each element under its
// position, so the service shows what the batch carried.
TEST_F(EndpointActions, ABatchReachesJsonServerWithTheValuesASingleInsertWrites) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  auto connection = connect(json_server + "/");
  auto remove = add<Endpoint>("del", "notes/<id>", "DELETE");
  auto read = add<Endpoint>("get", "notes/<id>", "GET");
  const auto t = table("notes", R"("extract": "")");
  const std::string tag = "ra-batch-formats";
  RequestOptions plain_request;
  plain_request.logger = log.get();
  std::vector<Value> created;
  struct Cleanup {
    RequestOptions request;
    APIConnection& connection;
    const Endpoint& remove;
    // Held by reference, unlike a copy taken at the end: notes created later in the loop are
    // deleted too, even when an assertion leaves the test halfway. The list must be declared
    // before this object.
    std::vector<Value>& ids;
    ~Cleanup() {
      for (const auto& id : ids) {
        request.force_new_url = "notes/" + json::dump(id);
        (void)remove.send_http_request(connection, request);
      }
    }
  } cleanup{plain_request, *connection, *remove, created};
  auto stored = [&](const Value& id) {
    RequestOptions o = plain_request;
    o.force_new_url = "notes/" + json::dump(id);
    return json::parse(read->send_http_request(*connection, o)->text);
  };

  // Each text as the format's rules write it: only the enclosing quote is
  // escaped, with a backslash.
  const std::vector<std::string> names = {"item01", R"(it's "odd")"};
  struct Case {
    StringFormatOption format;
    std::vector<std::string> written;
  };
  for (const Case& tc : std::vector<Case>{
           {StringFormatOption::InSingleQuotes, {"'item01'", R"('it\'s "odd"')"}},
           {StringFormatOption::InDoubleQuotes, {"\"item01\"", R"("it's \"odd\"")"}},
           {StringFormatOption::Unquoted, {"item01", R"(it's "odd")"}}}) {
    SCOPED_TRACE(std::string(option_value(tc.format)));
    DataFormatSet set;
    set.id = "texts";
    set.string_format = tc.format;
    // Every round adds another "one" and "many". They are used through the returned pointers,
    // because a lookup by id would find those of the first round, with that round's format.
    auto single = add<InsertEndpoint>("one", "notes", "POST");
    single->send_record_in_data = true;
    single->data_format_set = &set;
    // The holder note the batch is patched into, tagged in the clear.
    Endpoint make_holder;
    make_holder.url = c(Value("notes"));
    make_holder.method = "POST";
    make_holder.endpoint_info.add_data(Value("tag"), Value(tag));
    const Value holder = *json::parse(make_holder.send_http_request(*connection, plain_request)->text).as_map().find("id");
    // Noted before anything else can fail, so that the holder is removed in any case.
    created.push_back(holder);
    auto batch = add<InsertMultipleEndpoint>("many", "notes/" + json::dump(holder), "PATCH");
    batch->send_record_list_in_data = true;
    batch->data_format_set = &set;

    std::vector<RecordPtr> records;
    for (const auto& name : names) {
      // The name is dumped as JSON first, since its quotes would otherwise break the record's
      // text.
      records.push_back(record(t, R"({"id": null, "name": )" + json::dump(Value(name)) + R"(, "tag": ")" + tag + R"("})"));
    }
    std::vector<std::string> singly;
    for (const auto& r : records) {
      RequestOptions o = plain_request;
      o.record = r;
      const auto answer = single->request(*connection, o);
      ASSERT_TRUE(answer->is_success);
      const Value id = *answer->json_object.as_map().find("id");
      created.push_back(id);
      singly.push_back(stored(id).as_map().find("name")->as_string());
    }
    RequestOptions o = plain_request;
    o.record_list = records;
    ASSERT_TRUE(batch->request(*connection, o)->is_success);
    const Value held = stored(holder);
    std::vector<std::string> batched;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Patching an object with a list stores the elements under "0", "1" and so on, so the
      // position is looked up as a text key.
      const Value* element = held.as_map().find(std::to_string(i));
      ASSERT_NE(element, nullptr) << json::dump(held);
      batched.push_back(element->as_map().find("name")->as_string());
    }
    // Both ways are compared with the written-out texts and not just with each other, so a mistake
    // shared by the two would still show.
    EXPECT_EQ(singly, tc.written);
    EXPECT_EQ(batched, tc.written);
  }
}

}  // namespace
}  // namespace vx::test
