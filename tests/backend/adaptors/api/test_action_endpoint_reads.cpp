// Reading REST tables through endpoint actions: paged reads on json-server
// (every record once, in order), counts that agree with the service's own
// total, and on the fixture service the reads a real service shows only by
// accident: a service that cycles back to its first page, failed and empty
// pages, full reads of single records with gaps filled and failures left
// out.
#include "backend/adaptors/api/action_endpoint.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/inflight_budget.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "paging_fixture.hpp"
#include "rest_adaptor_fixture.hpp"
#include "support/curl_request.hpp"
#include "support/fixture_service.hpp"
#include "support/in_memory_connection.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using adaptors::RecordList;
using projects::ValueOrFormula;

ValueOrFormula c(Value v) { return ValueOrFormula::constant(std::move(v)); }

// Offsets go out as _start and page sizes as _limit. The X-Total-Count header carries the
// service's own total, which the count test compares with.
const char* kStartLimit = R"({"name": "sl", "per_page_value": 100, "per_page_parameter": "_limit",
    "offset_parameter": "_start", "total_entries_header": "X-Total-Count"})";
// No header for a total is named here, so a read over this scheme can learn where the rows end
// only from the pages themselves.
const char* kFixtureOffsets = R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
    "offset_parameter": "start"})";

// Each test adds endpoints to the shared adaptor, connects to a service root, then builds a table
// whose slots name those endpoints by id. Table and adaptor meet through the adaptor id "shop", so
// the id in SetUp and the one written by table() have to stay the same.
class EndpointReads : public RestAdaptorTest {
 protected:
  void SetUp() override {
    RestAdaptorTest::SetUp();
    formula::install_formula_expressions();
    adaptor = load(R"({"name": "Shop", "id": "shop", "version": 1})");
    // Filters look their table up among the registered connections.
    adaptors::CONNECTIONS.clear();
    // The queries in these tests name connection "filters" and table "typed", and their columns id
    // and country have to be declared here with a kind. This connection serves no rows to the
    // reads under test; those go through the connection made by connect().
    auto filters = InMemoryConnection::bare("filters", "a1", "Filters");
    auto typed = std::make_shared<Table>("typed");
    for (const auto& [name, kind] : {std::pair{"id", FieldKindId::Integer}, std::pair{"country", FieldKindId::String}}) {
      auto f = FieldTypes::kind(kind).make();
      f->name = name;
      typed->fields.set(name, std::move(f));
    }
    filters->set_tables(adaptors::TableMap{{"typed", typed}});
    adaptors::CONNECTIONS.append(filters);
  }
  // The entries go first, while the connections they were made from are still held by `kept`, and
  // the global connection list is emptied so that the next test doesn't meet this one's "filters"
  // connection.
  void TearDown() override {
    entries.clear();
    adaptors::CONNECTIONS.clear();
    RestAdaptorTest::TearDown();
  }

  // Makes an endpoint of the given kind with a GET method and registers it under `id`. The
  // endpoint is returned so that a test can set what only its kind has, such as record_path or
  // query_language, before the first read.
  template <class Kind>
  std::shared_ptr<Kind> add(const std::string& id, const std::string& url, const char* paging = nullptr) {
    auto e = std::make_shared<Kind>();
    e->id = id;
    e->identifier = id;
    e->url = c(Value(url));
    e->method = "GET";
    // "$" names the whole answer as the list of records, which is why the list routes of the
    // fixture service answer with a bare JSON array. Kinds not derived from ExtractEndpoint skip
    // this at compile time.
    if constexpr (std::is_base_of_v<ExtractEndpoint, Kind>) e->record_list_path = c(Value("$"));
    if (paging != nullptr) {
      // The endpoint gets only a bare pointer, so the scheme has to live in the fixture. Holding
      // each one by unique_ptr keeps its address the same when the vector grows with a later
      // add().
      schemes.push_back(std::make_unique<Pagination>(model::from_json<Pagination>(paging)));
      // The requires test lets kinds without a pagination member compile; for them the scheme is
      // parsed and kept but attached to nothing.
      if constexpr (requires { e->pagination; }) e->pagination = schemes.back().get();
    }
    adaptor->endpoints.push_back(e);
    return e;
  }

  // Endpoint addresses are relative, so callers pass a root ending in a slash: "/api/" and
  // "items/<id>" together give "/api/items/1". The root is pasted into the JSON text unescaped and
  // so can't contain quotes or backslashes.
  std::shared_ptr<APIConnection> connect(const std::string& root, int max_threads = 4) {
    const std::string params = R"({"id": "c1", "name": "Shop", "max_threads": )" + std::to_string(max_threads) +
                               R"(, "connection_details": {"api_root": ")" + root + R"("}})";
    auto made = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(params).as_map()));
    // The entry is made from the connection itself, and the shared pointer in `kept` keeps that
    // connection alive for as long as the fixture, even if a test drops the pointer it was given.
    entries.push_back(std::make_unique<APIConnection::Entry>(*made));
    kept.push_back(made);
    return made;
  }

  // A table whose slots hold endpoint actions (`slots`: "slot": "endpoint
  // id" members) and whose fields are `fields` (name: type members).
  static std::shared_ptr<adaptors::api::APITable> table(const std::string& name, const std::string& slots,
                                         const std::string& fields = R"("id": "Integer", "name": "String")",
                                         bool keyed = true) {
    std::string actions;
    const Value slot_map = json::parse("{" + slots + "}");
    for (const auto& [slot, id] : slot_map.as_map()) {
      // Every action starts with a comma because the action set below already opens with
      // adaptor_id. For example, "extract": "list" becomes , "extract": {"action_type":
      // "endpoint", "endpoint_id": "list"}. The id is not checked here, so a test can name an
      // endpoint that was never added.
      actions += ", " + json::dump(slot) + R"(: {"action_type": "endpoint", "endpoint_id": )" + json::dump(id) + "}";
    }
    std::string declared;
    const Value field_map = json::parse("{" + fields + "}");
    for (const auto& [field, type] : field_map.as_map()) {
      // Here the comma is left out before the first field, since the fields object has nothing in
      // front of it. Each field's name is written twice, as its key and as its own name member.
      declared += std::string(declared.empty() ? "" : ", ") + json::dump(field) + R"(: {"name": )" + json::dump(field) +
                  R"(, "type_name": )" + json::dump(type) + "}";
    }
    // An unkeyed table gets a null primary key, which the refused reads at the end of the file
    // rely on. The table's name is pasted in as it is and also forms its id, "t-" plus the name.
    auto t = std::dynamic_pointer_cast<adaptors::api::APITable>(read_table_annotated(json::parse(
        R"({"type": "APITable", "name": ")" + name + R"(", "id": "t-)" + name + R"(", "primary_key_field_name": )" +
        (keyed ? R"("id")" : "null") + R"(, "fields": {)" + declared + R"(}, "specific_action_set": {"adaptor_id": "shop")" +
        actions + "}}")));
    t->adaptor_id = "shop";
    return t;
  }

  // The options write to the fixture's log, so logged() and take_held() see what the read
  // reported. Without an argument the thread count stays unset rather than becoming some default
  // chosen here.
  adaptors::ExtractOptions reading(std::optional<int> max_threads = std::nullopt) {
    adaptors::ExtractOptions o;
    o.logger = log.get();
    o.max_threads = max_threads;
    return o;
  }

  // Every chunk of a read, in order.
  static std::vector<RecordList> chunks_of(adaptors::RecordChunks chunks) {
    // The iterator is taken by value and is gone when this returns, so a test that looks at the
    // read's state afterwards has to loop by itself. An error thrown by next() passes straight
    // through, and the chunks gathered so far are lost with it.
    std::vector<RecordList> out;
    while (auto chunk = chunks->next()) out.push_back(std::move(*chunk));
    return out;
  }

  // Flattens the chunks, so it proves order and completeness across the whole read but not where
  // one chunk ends. The keys are read as integers; a table with keys of mixed kinds needs py_repr
  // instead.
  static std::vector<int> ids_of(const std::vector<RecordList>& chunks) {
    std::vector<int> out;
    for (const auto& chunk : chunks) {
      for (const auto& r : chunk) out.push_back(static_cast<int>(r->primary_key_value().as_int()));
    }
    return out;
  }

  // Compares the whole message, not a part of it. The held lines are taken from the log to do so,
  // so a test that looks for several messages of one read takes them once and searches that list.
  bool logged(const std::string& line) {
    for (const auto& held : log->take_held()) {
      if (held.message == line) return true;
    }
    return false;
  }

  std::shared_ptr<APIAdaptor> adaptor;
  // Owns the paging schemes that the endpoints point to, so it has to outlive any read through
  // them.
  std::vector<std::unique_ptr<Pagination>> schemes;
  std::vector<std::shared_ptr<APIConnection>> kept;
  // Declared after `kept`, so that these are destroyed before the connections even when TearDown
  // has not cleared them.
  std::vector<std::unique_ptr<APIConnection::Entry>> entries;
  // Holds lines from DEBUG upwards, so tests that check warnings pick them out by level.
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
};

// The service's own total for a collection address (sent for sliced reads).
int service_total(const std::string& url) {
  // The address may already carry a filter, in which case the paging parameters are joined with
  // "&" instead of "?". One row is enough, since only the header is used. A header value that
  // isn't a number makes std::stoi throw, which fails the calling test.
  const auto answer =
      curl_request({.url = url + (url.find('?') == std::string::npos ? "?" : "&") + "_start=0&_limit=1"});
  return std::stoi(answer.header("X-Total-Count"));
}

// Names the connection and the table that SetUp registers, so it can only be built after SetUp has
// run.
filter::QueryPtr any_filter() {
  return filter::AtomicStandardQuery::create("filters", "typed", "country", filter::Connective::IsEqualTo,
                                             std::nullopt, Value("FR"));
}

TEST_F(EndpointReads, PagedReadsHandOutEveryRecordOnceInOrderOnJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  add<ExtractEndpoint>("list", "typed", kStartLimit);
  const auto t = table("typed", R"("extract": "list")", R"("id": "Integer", "code": "String", "quantity": "Integer")");
  // The connection allows 2 threads while the read asks for 4. Whatever number the read settles
  // on, the order of the ids checked below may not depend on which page arrives first.
  auto connection = connect(json_server + "/", 2);
  const auto caller = std::vector<projects::VariablePtr>{make_variable("table_name", "string", Value("mine"))};
  auto options = reading(4);
  options.variables = caller;
  const auto chunks = chunks_of(t->action_set()->extract->extract(*t, connection.get(), options));
  // 1234 rows at 100 a page are twelve full pages and one of 34.
  ASSERT_EQ(chunks.size(), 13U);
  EXPECT_EQ(chunks.back().size(), 34U);
  EXPECT_EQ(ids_of(chunks), test_support::range(1, 1234));
  EXPECT_EQ(chunks[0][0]->data().at("code"), Value("T0001"));
  EXPECT_EQ(chunks[0][0]->data().at("quantity"), Value(3));
  ASSERT_EQ(options.variables.size(), 1U);  // the caller's list is left as it was
}

TEST_F(EndpointReads, CountsAgreeWithTheServiceTotalWithAndWithoutAFilter) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  filter::QueryLanguage language;
  auto filter_text = std::make_shared<formula::ExpressionRecord>();
  // The inner single quotes make this a formula giving the constant text country=FR. It takes the
  // place of <count_query> and <extract_query> in the addresses below when a filter is given.
  filter_text->expression_string = "'country=FR'";
  language.custom_query_build = filter_text;
  auto counting = add<SourceCountEndpoint>("count", "typed?<count_query>", kStartLimit);
  // The endpoints keep a bare pointer to the local `language`, so every count through them has to
  // happen inside this test's body.
  counting->query_language = &language;
  auto listing = add<ExtractEndpoint>("list", "typed?<extract_query>", kStartLimit);
  listing->query_language = &language;
  auto connection = connect(json_server + "/");
  // The expected numbers are asked of the service directly, past the adaptor, so both sides can't
  // share the same mistake.
  const int all = service_total(json_server + "/typed");
  const int french = service_total(json_server + "/typed?country=FR");
  ASSERT_EQ(all, 1234);
  // If the filter matched every row, a count that ignored it would still pass, so the test first
  // makes sure that it narrows the table.
  ASSERT_LT(french, all);
  // These are endpoint ids, both put into the source_count slot: once an endpoint of the count
  // kind, once a plain list endpoint. Both have to give the same totals.
  for (const char* slot : {"count", "list"}) {
    SCOPED_TRACE(slot);
    const auto t = table("typed", std::string(R"("source_count": ")") + slot + "\"");
    const auto& action = t->action_set()->source_count;
    adaptors::OperationOptions o;
    o.logger = log.get();
    EXPECT_EQ(action->source_count(*t, connection.get(), nullptr, o), all);
    EXPECT_EQ(action->source_count(*t, connection.get(), any_filter(), o), french);
  }
}

TEST_F(EndpointReads, ACountThroughAnotherKindFailsBeforeAnyRequest) {
  FixtureService service;
  add<InsertEndpoint>("ins", "items");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  struct Case {
    const char* endpoint_id;
    const char* message;
  };
  // "ins" exists but is of a kind that can't count; "gone" was never added, and the message then
  // gives its type as 'None'. Both end in the same ValueError.
  for (const Case& tc : {Case{"ins", "Endpoint type 'InsertEndpoint' does not support source count."},
                         Case{"gone", "Endpoint type 'None' does not support source count."}}) {
    SCOPED_TRACE(tc.endpoint_id);
    const auto t = table("items", std::string(R"("source_count": ")") + tc.endpoint_id + "\"");
    adaptors::OperationOptions o;
    o.logger = log.get();
    try {
      (void)t->action_set()->source_count->source_count(*t, connection.get(), nullptr, o);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
  }
  // The journal holds the requests that reached the service. Being empty, it shows that the kind
  // was checked before anything was sent.
  EXPECT_TRUE(service.journal().empty());
}

TEST_F(EndpointReads, AServiceCyclingBackToItsFirstPageEndsTheRead) {
  // Page k starts at 100k: the second page overlaps the first by half, the
  // third is the first again, and the service would go on for ever.
  FixtureService service;
  // The handler looks up "start" with at(), so each request has to carry it, the first page
  // included, as start=0.
  service.route(FixtureHost::primary, "GET", "/api/cycle", [](const FixtureRequest& r) {
    const int page = std::stoi(test_support::query_of(r.target).at("start")) / 100;
    // Even pages give ids 1 to 100, odd pages 51 to 150. The page at offset 100 therefore still
    // adds 101 to 150, while the page at offset 200 adds nothing and ends the read.
    const int first = page % 2 == 0 ? 1 : 51;
    std::string rows;
    for (int id = first; id < first + 100; ++id) {
      rows += (rows.empty() ? "" : ", ") + std::string(R"({"id": )") + std::to_string(id) + "}";
    }
    return FixtureAnswer::json("[" + rows + "]");
  });
  add<ExtractEndpoint>("list", "cycle", kFixtureOffsets);
  const auto t = table("cycle", R"("extract": "list")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  // With 3 threads pages may be asked for ahead of need; the chunks and the message have to be the
  // same as with one.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const auto chunks = chunks_of(t->action_set()->extract->extract(*t, connection.get(), reading(threads)));
    // The first chunk has 100 rows and the second the 50 new ones. The page of repeats gives no
    // chunk, not even an empty one.
    ASSERT_EQ(chunks.size(), 2U);
    EXPECT_EQ(ids_of(chunks), test_support::range(1, 150));
    // The read says why it ended before the service ran out of pages.
    EXPECT_TRUE(logged("The page at offset 200 of table 'cycle' held only rows that earlier pages had given - the "
                       "service ignores or clamps the position; paging ends"));
  }
}

TEST_F(EndpointReads, RowsWhoseIdAnEarlierPageGaveAreLeftOutWithOneWarning) {
  // Pages of 100 from offset 0: the second starts `overlap` ids back into
  // the first, the third is empty and ends the read.
  FixtureService service;
  // The handler reads this by reference. Each read is drained completely before the next case
  // changes it.
  int overlap = 0;
  service.route(FixtureHost::primary, "GET", "/api/rows", [&overlap](const FixtureRequest& r) {
    const int start = std::stoi(test_support::query_of(r.target).at("start"));
    if (start >= 200) return FixtureAnswer::json("[]");
    // With an overlap of 37 the second page runs from 64 to 163. Ids 64 to 100 are the 37 repeats,
    // and what remains is 1 to 163, that is 200 - 37.
    const int first = start == 0 ? 1 : 101 - overlap;
    std::string rows;
    for (int id = first; id < first + 100; ++id) {
      rows += (rows.empty() ? "" : ", ") + std::string(R"({"id": )") + std::to_string(id) + "}";
    }
    return FixtureAnswer::json("[" + rows + "]");
  });
  // Answers the full reads of single records: any address without a route of its own, such as
  // /api/items/64, gets a record whose id is its last path segment.
  service.fallback(FixtureHost::primary, [](const FixtureRequest& r) {
    const std::string id = r.target.substr(r.target.rfind('/') + 1);
    return FixtureAnswer::json(R"({"record": {"id": )" + id + R"(, "name": "full"}})");
  });
  add<ExtractEndpoint>("list", "rows", kFixtureOffsets);
  add<ExtractSingleEndpoint>("one", "items/<id>")->record_path = "record";
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  struct Case {
    int overlap;
    const char* slots;
    std::vector<std::string> warnings;
  };
  // The cases cover the plural and the singular wording, tables with and without full reads, and
  // no overlap at all, which may not warn. Each warning names the first repeated id: 64 for an
  // overlap of 37, 100 for an overlap of 1.
  const std::vector<Case> cases = {
      {37, R"("extract": "list")", {"Left out 37 rows of table 'rows' whose id an earlier page had given (first "
                                    "repeated id: 64)."}},
      {1, R"("extract": "list", "extract_single": "one")",
       {"Left out 1 row of table 'rows' whose id an earlier page had given (first repeated id: 100)."}},
      {0, R"("extract": "list")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots + std::string(" overlap ") + std::to_string(c.overlap));
    overlap = c.overlap;
    const auto t = table("rows", c.slots);
    (void)log->take_held();
    const auto chunks = chunks_of(t->action_set()->extract->extract(*t, connection.get(), reading(2)));
    // Every id once, in order: the repeated rows are left out.
    EXPECT_EQ(ids_of(chunks), test_support::range(1, 200 - c.overlap));
    std::vector<std::string> warnings;
    for (const auto& line : log->take_held()) {
      // Other levels are passed over, so new debug or info lines don't break the comparison, while
      // a second warning for the same read would.
      if (line.level == LogLevel::WARNING) warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A read with a limit takes no repeated row towards it, whether the table
// reads its records from the pages or each by its identifier: pages of 100
// from offset 0, the second starting `overlap` ids back into the first.
TEST_F(EndpointReads, RowsLeftOutAsRepeatsDoNotCountTowardsTheLimit) {
  FixtureService service;
  int overlap = 0;
  service.route(FixtureHost::primary, "GET", "/api/rows", [&overlap](const FixtureRequest& r) {
    const int start = std::stoi(test_support::query_of(r.target).at("start"));
    if (start >= 300) return FixtureAnswer::json("[]");
    // Each page after the first is moved back by the same amount, so only the second repeats rows.
    // With an overlap of 37 the pages are 1 to 100, 64 to 163 and 164 to 263.
    const int first = start + 1 - (start == 0 ? 0 : overlap);
    std::string rows;
    for (int id = first; id < first + 100; ++id) {
      rows += (rows.empty() ? "" : ", ") + std::string(R"({"id": )") + std::to_string(id) + "}";
    }
    return FixtureAnswer::json("[" + rows + "]");
  });
  service.fallback(FixtureHost::primary, [](const FixtureRequest& r) {
    const std::string id = r.target.substr(r.target.rfind('/') + 1);
    return FixtureAnswer::json(R"({"record": {"id": )" + id + R"(, "name": "full"}})");
  });
  add<ExtractEndpoint>("list", "rows", kFixtureOffsets);
  add<ExtractSingleEndpoint>("one", "items/<id>")->record_path = "record";
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  struct Case {
    const char* slots;
    int overlap;
    int limit;
  };
  // If repeats counted, the second case would fill its last 50 places with rows 64 to 113 and end
  // at id 113 instead of 150; with an overlap of 1 it would end at 149. The last case is already
  // met by the first page.
  const std::vector<Case> cases = {
      {R"("extract": "list")", 1, 150},
      {R"("extract": "list")", 37, 150},
      {R"("extract": "list", "extract_single": "one")", 1, 150},
      {R"("extract": "list", "extract_single": "one")", 37, 150},
      {R"("extract": "list", "extract_single": "one")", 37, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots + std::string(" overlap ") + std::to_string(c.overlap) + " limit " +
                 std::to_string(c.limit));
    overlap = c.overlap;
    const auto t = table("rows", c.slots);
    auto options = reading(2);
    options.limit = c.limit;
    const auto chunks = chunks_of(t->action_set()->extract->extract(*t, connection.get(), options));
    // The first `limit` ids, each once (python3: list(range(1, limit + 1))).
    EXPECT_EQ(ids_of(chunks), test_support::range(1, c.limit));
  }
}

// A read with a limit asks the service for the rows it still needs, so the
// last page it asks for may be cut short of a whole page and hold only
// rows an earlier page gave (the service's pages overlap): that page does
// not end the read, whether the table reads its records from the pages or
// each by its identifier. Pages of 10 by offsets, the size asked for
// honoured, ids 1-22 with the second page starting 3 ids back into the
// first; a service that answers every offset with its first rows still
// ends the read once the rows it repeats fill a page.
TEST_F(EndpointReads, APageTheLimitCutShortHoldingOnlyRepeatsDoesNotEndTheRead) {
  FixtureService service;
  bool cycling = false;
  service.route(FixtureHost::primary, "GET", "/api/rows", [&cycling](const FixtureRequest& r) {
    const auto q = test_support::query_of(r.target);
    // A cycling service ignores the offset but still honours the page size.
    const int start = cycling ? 0 : std::stoi(q.at("start"));
    std::string rows;
    // The service has 25 positions. Positions 1 to 10 hold ids 1 to 10, and later ones hold their
    // position less 3, so positions 11 to 13 repeat ids 8 to 10 and position 25 holds id 22.
    for (int i = start + 1; i <= std::min(25, start + std::stoi(q.at("limit"))); ++i) {
      rows += (rows.empty() ? "" : ", ") + std::string(R"({"id": )") + std::to_string(i > 10 ? i - 3 : i) + "}";
    }
    return FixtureAnswer::json("[" + rows + "]");
  });
  service.fallback(FixtureHost::primary, [](const FixtureRequest& r) {
    const std::string id = r.target.substr(r.target.rfind('/') + 1);
    return FixtureAnswer::json(R"({"record": {"id": )" + id + R"(, "name": "full"}})");
  });
  add<ExtractEndpoint>("list", "rows",
                       R"({"name": "o10", "per_page_value": 10, "per_page_parameter": "limit",
                           "offset_parameter": "start"})");
  add<ExtractSingleEndpoint>("one", "items/<id>")->record_path = "record";
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  struct Case {
    int limit;
    bool cycling;
    int last;  // the ids read are 1 to `last` (python3: list(range(1, last + 1)))
  };
  // With limit 11 the first page gives ids 1 to 10 and one row is still wanted, but id 11 only
  // comes at position 14, after three repeats. Limit 30 asks for more than there is and ends at
  // 22. The cycling cases never get past id 10, whatever the limit.
  const std::vector<Case> cases = {
      {11, false, 11}, {12, false, 12}, {13, false, 13}, {14, false, 14}, {21, false, 21}, {30, false, 22},
      {11, true, 10},  {25, true, 10},
  };
  for (const char* slots : {R"("extract": "list")", R"("extract": "list", "extract_single": "one")"}) {
    const auto t = table("rows", slots);
    for (const int threads : {1, 4}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(slots + std::string(" threads ") + std::to_string(threads) + " limit " +
                     std::to_string(c.limit) + (c.cycling ? " cycling" : ""));
        cycling = c.cycling;
        auto options = reading(threads);
        options.limit = c.limit;
        const auto chunks = chunks_of(t->action_set()->extract->extract(*t, connection.get(), options));
        EXPECT_EQ(ids_of(chunks), test_support::range(1, c.last));
      }
    }
  }
}

// Identifiers of any kind, as the service gives them: a repeat is a row
// whose id equals an earlier one as python3's == holds it (2.0 == 2), while
// "3" and 3, or 4 and "4", are different records.
TEST_F(EndpointReads, ARepeatedIdIsOneThatEqualsAnEarlierOneWhateverItsKind) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/api/mixed", [](const FixtureRequest& r) {
    const int start = std::stoi(test_support::query_of(r.target).at("start"));
    if (start == 0) return FixtureAnswer::json(R"([{"id": 1}, {"id": 2}, {"id": 3}, {"id": "4"}])");
    // This page is given at offset 4, so the read has to move on by the four rows it received, not
    // by the page size of 100. Otherwise nothing after '4' would be found.
    if (start == 4) return FixtureAnswer::json(R"([{"id": 2.0}, {"id": "3"}, {"id": 4}, {"id": 5}])");
    return FixtureAnswer::json("[]");
  });
  add<ExtractEndpoint>("list", "mixed", kFixtureOffsets);
  // The ids come as whole numbers, floats and texts, and the field type "Other" is used so that
  // they reach the comparison in the kind the service sent.
  const auto t = table("mixed", R"("extract": "list")", R"("id": "Other")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  (void)log->take_held();
  const auto chunks = chunks_of(t->action_set()->extract->extract(*t, connection.get(), reading(1)));
  std::vector<std::string> ids;
  for (const auto& chunk : chunks) {
    // py_repr puts quotes around texts, so '4' and 4 stay apart in the expected list.
    for (const auto& record : chunk) ids.push_back(py_repr(record->primary_key_value()));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "'4'", "'3'", "4", "5"}));
  std::vector<std::string> warnings;
  for (const auto& line : log->take_held()) {
    if (line.level == LogLevel::WARNING) warnings.push_back(line.message);
  }
  // The warning shows the id as the repeating row gave it, 2.0, not as the earlier row did, 2.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Left out 1 row of table 'mixed' whose id an earlier page had given (first repeated id: 2.0)."}));
}

TEST_F(EndpointReads, RecordsHeldWholeKeepTheirPagesRoomUntilTheReadIsGone) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/api/rows", [](const FixtureRequest& r) {
    const int start = std::stoi(test_support::query_of(r.target).at("start"));
    std::string rows;
    for (int id = start + 1; id <= std::min(start + 100, 250); ++id) {
      rows += (rows.empty() ? "" : ", ") + std::string(R"({"id": )") + std::to_string(id) + "}";
    }
    return FixtureAnswer::json("[" + rows + "]");
  });
  add<ExtractEndpoint>("list", "rows", kFixtureOffsets);
  const auto t = table("rows", R"("extract": "list")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  // The connection's budget counts the room taken by pages still being handled. Both reads use
  // this same budget, so each has to leave it at zero for the next.
  const auto budget = connection->inflight_budget();
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "held whole" : "let go chunk by chunk");
    auto options = reading(2);
    options.holds_records_whole = whole;
    auto chunks = t->action_set()->extract->extract(*t, connection.get(), options);
    // Read by hand instead of with chunks_of, which would destroy the iterator before the budget
    // can be looked at.
    std::vector<RecordList> read;
    while (auto chunk = chunks->next()) read.push_back(std::move(*chunk));
    EXPECT_EQ(ids_of(read), test_support::range(1, 250));
    // In both cases `read` still holds all 250 records here. Only the option decides: without it
    // the room is given back by the end of the loop, with it the room stays taken until the
    // iterator goes.
    if (whole) {
      EXPECT_GT(budget->held(), 0u);
    } else {
      EXPECT_EQ(budget->held(), 0u);
    }
    chunks.reset();
    EXPECT_EQ(budget->held(), 0u);
  }
}

// The bytes this thread's heap holds: small blocks and mapped large ones.
std::size_t heap_in_use() {
  // uordblks leaves out blocks that were mapped on their own, as large tables usually are, so
  // hblkhd is added to it.
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A read remembers every id it handed out, to leave out rows that repeat
// one. A million ids given in order are a single run of whole numbers: the
// read's heap grows by a few bytes for them, where an entry per id (a hash
// set of values) would hold tens of MiB until the read is gone.
constexpr int kRows = 1'000'000;

TEST_F(EndpointReads, AMillionIdsReadInOrderAreHeldAsRunsNotOneByOne) {
  FixtureService service;
  service.route(FixtureHost::primary, "GET", "/api/many", [](const FixtureRequest& r) {
    const auto q = test_support::query_of(r.target);
    const int start = std::stoi(q.at("start"));
    const int size = std::stoi(q.at("limit"));
    std::string rows;
    // A row with a six-digit id takes 14 characters with its comma, so the text is built with
    // hardly any regrowth.
    rows.reserve(static_cast<std::size_t>(size) * 14);
    // A page past the last id comes out as an empty list, which is how the read learns that there
    // is no more.
    for (int id = start + 1; id <= std::min(start + size, kRows); ++id) {
      rows += (rows.empty() ? "" : ",") + std::string(R"({"id":)") + std::to_string(id) + "}";
    }
    return FixtureAnswer::json("[" + rows + "]");
  });
  add<ExtractEndpoint>("list", "many",
                       R"({"name": "o", "per_page_value": 10000, "per_page_parameter": "limit",
                           "offset_parameter": "start"})");
  const auto t = table("many", R"("extract": "list")", R"("id": "Integer")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"), 1);
  // No debug lines held: only the read itself grows this thread's heap.
  const auto quiet = Logging::holding(LogLevel::WARNING);
  adaptors::ExtractOptions options;
  options.logger = quiet.get();
  options.max_threads = 1;
  auto chunks = t->action_set()->extract->extract(*t, connection.get(), options);
  // The first chunk read, so that what the read sets up once is counted
  // before the ids are.
  auto first = chunks->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->empty());
  // The first chunk's size and last id are noted before it is let go, so that the loop below can
  // go on counting from there.
  long count = static_cast<long>(first->size());
  long last = first->back()->primary_key_value().as_int();
  // Released before the first measurement. Freed later, it would lower the second figure and hide
  // part of the growth.
  first.reset();
  const std::size_t before = heap_in_use();
  bool in_order = true;
  while (auto chunk = chunks->next()) {
    for (const auto& r : *chunk) {
      const long id = r->primary_key_value().as_int();
      // `last` is carried from chunk to chunk, so a gap or a repeat at a page border is caught as
      // well.
      in_order = in_order && id == last + 1;
      last = id;
      ++count;
    }
  }
  const std::size_t after = heap_in_use();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(count, kRows);
  EXPECT_EQ(last, kRows);
  // The read is still alive, its ids still held.
  const std::size_t grown = after > before ? after - before : 0;
  // 4 MiB over a million ids is about four bytes an id, too little for a set with a node or a
  // value for each.
  EXPECT_LT(grown, std::size_t{4} << 20) << "the read's heap grew by " << grown << " bytes for " << kRows
                                           << " ids in order";
  // Kept until after the measurement, because destroying the read earlier would free the very ids
  // being measured.
  chunks.reset();
}

TEST_F(EndpointReads, ASingleRecordComesWithTheTablesFieldsOnlyOrNotAtAll) {
  FixtureService service;
  service.route("GET", "/api/items/1", {FixtureAnswer::json(R"({"record": {"id": 1, "name": "one", "other": 5}})")});
  service.route("GET", "/api/items/2", {FixtureAnswer::json(R"({"record": null})")});
  add<ExtractSingleEndpoint>("one", "items/<id>")->record_path = "record";
  const auto t = table("items", R"("extract_single": "one")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  adaptors::OperationOptions o;
  o.logger = log.get();
  // The caller already has a variable called "id", the same name the address uses for the record's
  // identifier. The read has to use "1" and leave this list with its one entry.
  o.variables = {make_variable("id", "string", Value("caller's"))};
  const auto& action = t->action_set()->extract_single;
  const auto found = action->extract_single_record(*t, "1", connection.get(), o);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data().at("name"), Value("one"));
  EXPECT_FALSE(found->data().contains("other"));
  EXPECT_EQ(service.journal().back().target, "/api/items/1");  // the id added last wins
  ASSERT_EQ(o.variables.size(), 1U);

  // A null record is not an error for the caller: the read returns a null pointer and gives the
  // reason in the log.
  EXPECT_EQ(action->extract_single_record(*t, "2", connection.get(), o), nullptr);
  const auto lines = log->take_held();
  // Guards the index below, which would wrap for a shorter list. The line naming the record comes
  // first and the reason follows it; earlier lines don't matter.
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2].message, "Failed to extract record with id '2' from table 'items'.");
  EXPECT_NE(lines.back().message.find("No record data found in the response"), std::string::npos) << lines.back().message;
}

TEST_F(EndpointReads, SingleRecordReadsFillTheirGapsFromThePageAndLeaveFailuresOut) {
  // 25 rows in pages of 10; each full read is held a moment so that the
  // reads a pool lets out overlap.
  FixtureService service;
  std::mutex mutex;
  // The peaks show how many requests the service saw at the same moment. Requests can be handled
  // side by side, so the counters are only touched under the mutex.
  int pages_in_flight = 0, most_pages = 0, reads_in_flight = 0, most_reads = 0;
  auto enter = [&](int& now, int& most) {
    std::lock_guard lock(mutex);
    most = std::max(most, ++now);
  };
  auto leave = [&](int& now) {
    // The wait comes before the lock is taken. Sleeping with the mutex held would keep other
    // requests out of enter(), and their overlap would never be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mutex);
    --now;
  };
  service.route(FixtureHost::primary, "GET", "/api/items", [&](const FixtureRequest& r) {
    enter(pages_in_flight, most_pages);
    const auto q = test_support::query_of(r.target);
    const int start = std::stoi(q.at("start"));
    std::string rows;
    for (int id = start + 1; id <= std::min(25, start + std::stoi(q.at("limit"))); ++id) {
      rows += std::string(rows.empty() ? "" : ", ") + R"({"id": )" + std::to_string(id) + R"(, "name": "page )" +
              std::to_string(id) + R"(", "tag": "row"})";
    }
    leave(pages_in_flight);
    return FixtureAnswer::json("[" + rows + "]");
  });
  service.fallback(FixtureHost::primary, [&](const FixtureRequest& r) {
    enter(reads_in_flight, most_reads);
    const int id = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    leave(reads_in_flight);
    // The two failures take different ways: 7 is answered with a 404, 13 has its connection
    // dropped without an answer. Each has its own log line below, and neither may end the read.
    if (id == 7) return FixtureAnswer::json(R"({"error": "gone"})", 404);
    FixtureAnswer dropped;
    dropped.reset = true;
    if (id == 13) return dropped;
    // Even ids come without a name; "extra" is no field of the table.
    const std::string name = id % 2 == 0 ? "" : R"(, "name": "full )" + std::to_string(id) + "\"";
    return FixtureAnswer::json(R"({"record": {"id": )" + std::to_string(id) + name + R"(, "extra": "x"}})");
  });
  add<ExtractEndpoint>("list", "items", kFixtureOffsets);
  add<ExtractSingleEndpoint>("one", "items/<id>")->record_path = "record";
  const auto t = table("items", R"("extract": "list", "extract_single": "one")",
                       R"("id": "Integer", "name": "String", "tag": "String")");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  struct Case {
    int threads;
    int reads_at_once;
  };
  // One thread's share goes to the pages, and the rest may read single records: 7 of 8, or 1 of 2.
  for (const Case& tc : {Case{8, 7}, Case{2, 1}}) {
    SCOPED_TRACE(tc.threads);
    most_pages = most_reads = 0;
    auto options = reading(tc.threads);
    // The batch size takes the place of the scheme's 100 rows a page, and the service honours it,
    // so the 25 rows come as 10, 10 and 5. Leaving out 7 and 13 shortens the first two chunks
    // without emptying either.
    options.batch_size = 10;
    const auto chunks = chunks_of(t->action_set()->extract->extract(*t, connection.get(), options));
    std::vector<int> expected = test_support::range(1, 25);
    std::erase_if(expected, [](int id) { return id == 7 || id == 13; });
    EXPECT_EQ(ids_of(chunks), expected);
    ASSERT_EQ(chunks.size(), 3U);
    for (const auto& chunk : chunks) {
      for (const auto& r : chunk) {
        const int id = static_cast<int>(r->primary_key_value().as_int());
        // Where both sources have a name the full record wins, so id 5 is "full 5"; id 4 has none
        // in its full record and keeps "page 4" from the list.
        EXPECT_EQ(py_repr(r->data().at("name")), py_repr(Value((id % 2 == 0 ? "page " : "full ") + std::to_string(id))));
        // The full records never carry a tag, so this value can only have come from the page.
        EXPECT_EQ(r->data().at("tag"), Value("row"));
        EXPECT_FALSE(r->data().contains("extra"));
      }
    }
    EXPECT_EQ(most_pages, 1);
    EXPECT_LE(most_reads, tc.reads_at_once);
    // The upper bound is exact, but how many reads really overlap depends on timing. The lower
    // bound therefore only asks for two at once where more than one is allowed.
    EXPECT_GE(most_reads, std::min(tc.reads_at_once, 2));
    const auto lines = log->take_held();
    auto has = [&](const std::string& start) {
      // rfind from position 0 tests for a prefix. The message for id 13 goes on with the text of
      // the connection error, which isn't compared.
      return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("Failed to extract record with id '7' from table 'items'."));
    EXPECT_TRUE(has("Error extracting record with id '13' from table 'items': "));
  }
}

TEST_F(EndpointReads, FailedEmptyAndUnsatisfiableReads) {
  FixtureService service;
  // 2000 characters make 4000 bytes. The error keeps 500 characters, which are the first 1000
  // bytes compared below; a cut after 500 bytes would keep only 250 of them.
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "\xc3\xa9";  // "é": two bytes, one character
  auto refusal = FixtureAnswer::text(long_text, "text/plain; charset=utf-8");
  refusal.status = 400;
  service.route("GET", "/api/failing", {refusal});
  service.route("GET", "/api/empty", {FixtureAnswer::json("[]")});
  add<ExtractEndpoint>("failing", "failing");
  add<ExtractEndpoint>("empty", "empty");
  add<InsertEndpoint>("ins", "items");
  add<ExtractSingleEndpoint>("one", "items/<id>");
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));

  // An unsuccessful page: its first 500 characters are the error.
  const auto t = table("items", R"("extract": "failing")");
  try {
    (void)chunks_of(t->action_set()->extract->extract(*t, connection.get(), reading()));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              long_text.substr(0, 1000) + " (GET " + service.url(FixtureHost::primary, "/api/failing") +
                  " answered 400)");
  }
  // A page without rows gives no chunk.
  const auto empty = table("items", R"("extract": "empty")");
  EXPECT_TRUE(chunks_of(empty->action_set()->extract->extract(*empty, connection.get(), reading())).empty());
  // From here on nothing may reach the service; both later checks compare with this count.
  const std::size_t sent = service.journal().size();

  // An IN condition over an empty list sends nothing.
  auto options = reading();
  // No id can be in an empty list, so the read can tell from the condition alone that there is
  // nothing to fetch.
  options.query = filter::AtomicStandardQuery::create("filters", "typed", "id", filter::Connective::In,
                                                      filter::QueryExpression("[]"));
  EXPECT_TRUE(chunks_of(empty->action_set()->extract->extract(*empty, connection.get(), options)).empty());
  EXPECT_TRUE(logged("Query is unsatisfiable, yielding no results."));
  EXPECT_EQ(service.journal().size(), sent);

  struct Case {
    std::string slots;
    bool keyed;
    std::string message;
  };
  // A table without a primary key can't fill its records one by one, an endpoint id may be
  // unknown, and an endpoint may be of the wrong kind for the slot.
  const std::vector<Case> refused{
      {R"("extract": "empty", "extract_single": "one")", false,
       "Primary key must be specified for table 'items' in order to extract single records."},
      {R"("extract": "gone")", true, "Could not find endpoint 'gone' for the 'extract' action."},
      {R"("extract": "ins")", true,
       "Endpoint 'ins' is a 'Insert' endpoint; the 'extract' action needs a 'Extract' endpoint."},
  };
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.slots);
    const auto r = table("items", tc.slots, R"("id": "Integer", "name": "String")", tc.keyed);
    // The options still carry the condition that nothing can meet, yet each read fails instead of
    // ending quietly, so these checks come before the condition is used. The call stands outside
    // the try because it doesn't throw itself: the error comes with the first next().
    auto chunks = r->action_set()->extract->extract(*r, connection.get(), options);
    try {
      (void)chunks->next();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
  }
  EXPECT_EQ(service.journal().size(), sent);
}

}  // namespace
}  // namespace vx::test
