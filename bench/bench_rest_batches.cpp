// Batch writes to a REST service: 100,000 records of 12 fields through an
// Insert Multiple endpoint (data format set, Field-Value Dictionary, the
// record list as the body, batches of 100, ids read at `ids_path`), one
// `request` per batch to the in-process fixture service's bulk route,
// beside python3 formatting the same records, `json.dumps` of each batch
// and a POST on one kept-alive `http.client` connection. The route answers
// the ids and keeps every parsed record, so both sides' records are
// compared (count and digest) before the RESULT line. A further line sends
// the same batches four at a time.
//
//   build/relwithdebinfo/bin/bench_rest_batches [records]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_check.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/attachment_responses.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/temporal.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/fixture_service.hpp"

namespace {

using namespace vx;
using namespace vx::adaptors::api;
using Clock = std::chrono::steady_clock;

// The python script has its own literal 100 in its range and its slice. Change all of them
// together, or the two sides send batches of different sizes.
constexpr int kBatch = 100;
// The script lists the same four names in the same order, with escapes for the letters outside
// ASCII. Records pick one by i % 4, so order matters, and two of the names test that such letters
// arrive intact.
const char* kCities[] = {"Berlin", "Zoë-on-Sea", "Porto", "Kraków"};

// What every parsed record of each side became, one canonical line each.
class Received {
 public:
  // Called by the route handlers, with tally called from main; the mutex covers both vectors. A
  // side other than "ours" is kept as theirs. The lines are moved in, so the caller's vector is
  // used up.
  void add(const std::string& side, std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    auto& kept = side == "ours" ? ours_ : theirs_;
    kept.insert(kept.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  // Digests and then empties one side, so a later call covers only what arrived since. That lets
  // main use "ours" for the sequential round and again for the round with four batches in flight.
  std::string tally(const std::string& side) {
    std::lock_guard lock(mutex_);
    auto& kept = side == "ours" ? ours_ : theirs_;
    std::sort(kept.begin(), kept.end());  // batches in flight arrive in any order
    bench::Tally t;
    for (const auto& line : kept) t.add(line);
    kept.clear();
    return t.str();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ours_, theirs_;
};

// The field names become the keys of the JSON objects sent, and they match the keys of the
// script's dictionaries. The handler relies on "id" being among them.
std::shared_ptr<Table> people_table() {
  return Table::from_json(json::parse(R"({"name": "People", "id": "t-people", "primary_key_field_name": "id", "fields": {
      "id": {"name": "id", "type_name": "String"}, "name": {"name": "name", "type_name": "String"},
      "email": {"name": "email", "type_name": "String"}, "age": {"name": "age", "type_name": "Integer"},
      "balance": {"name": "balance", "type_name": "Numeric"}, "active": {"name": "active", "type_name": "Boolean"},
      "city": {"name": "city", "type_name": "String"}, "country": {"name": "country", "type_name": "String"},
      "created": {"name": "created", "type_name": "Date"}, "score": {"name": "score", "type_name": "Integer"},
      "note": {"name": "note", "type_name": "String"}, "code": {"name": "code", "type_name": "String"}}})"));
}

// Uses the same formulas as the `records` list in the script, so a change belongs in both. Record
// 10, for example, has age 10, balance 12.5, active false, city Porto, country DE, created
// 2020-01-11, score 70, a null note and code C010.
std::vector<RecordPtr> make_records(int n, const std::shared_ptr<Table>& table) {
  std::vector<RecordPtr> out;
  out.reserve(static_cast<std::size_t>(n));
  const std::int64_t epoch = days_from_civil(Date{2020, 1, 1});
  for (int i = 0; i < n; ++i) {
    ValueMap m;
    // The longest text is four characters, such as C096, plus the terminator, so eight bytes are
    // enough.
    char code[8];
    std::snprintf(code, sizeof code, "C%03d", i % 97);
    m.set(Value("id"), Value("r" + std::to_string(i)));
    m.set(Value("name"), Value("Name " + std::to_string(i)));
    m.set(Value("email"), Value("user" + std::to_string(i) + "@example.test"));
    m.set(Value("age"), Value(std::int64_t{i % 90}));
    // Multiples of 1.25 up to 1248.75 are exact in binary floating point, so neither side has
    // rounding noise to print differently.
    m.set(Value("balance"), Value((i % 1000) * 1.25));
    m.set(Value("active"), Value(i % 3 == 0));
    m.set(Value("city"), Value(kCities[i % 4]));
    m.set(Value("country"), Value(i % 2 == 0 ? "DE" : "PT"));
    m.set(Value("created"), Value(civil_from_days(epoch + i % 1000)));
    m.set(Value("score"), Value(std::int64_t{(i * 7) % 1000}));
    // Every tenth note is null, which the script sends as None, so the comparison also covers how
    // a missing value is written.
    m.set(Value("note"), i % 10 == 0 ? Value() : Value("note " + std::to_string(i)));
    m.set(Value("code"), Value(std::string(code)));
    RecordInit init;
    init.table = table;
    init.data = RecordData::from_map(m);
    out.push_back(Record::make(std::move(init)));
  }
  return out;
}

// Takes the record count and the port as arguments. The records are built before the clock starts;
// formatting, json.dumps, the POST and parsing the reply are timed. Each reply is read to its end
// before the next request, which http.client needs in order to reuse the connection.
const char* kPython = R"PY(
import datetime, http.client, json, sys, time
n, port = int(sys.argv[1]), int(sys.argv[2])
cities = ["Berlin", "Zo\u00eb-on-Sea", "Porto", "Krak\u00f3w"]
epoch = datetime.date(2020, 1, 1)
records = [{"id": "r%d" % i, "name": "Name %d" % i, "email": "user%d@example.test" % i, "age": i % 90,
            "balance": (i % 1000) * 1.25, "active": i % 3 == 0, "city": cities[i % 4],
            "country": "DE" if i % 2 == 0 else "PT", "created": epoch + datetime.timedelta(days=i % 1000),
            "score": (i * 7) % 1000, "note": None if i % 10 == 0 else "note %d" % i, "code": "C%03d" % (i % 97)}
           for i in range(n)]
def fmt(v):
    if isinstance(v, datetime.date):
        return v.strftime("%Y-%m-%d")
    return v
conn = http.client.HTTPConnection("127.0.0.1", port)
ids = 0
start = time.perf_counter()
for b in range(0, n, 100):
    batch = [{k: fmt(v) for k, v in r.items()} for r in records[b:b + 100]]
    conn.request("POST", "/ref/bulk", json.dumps(batch), {"Content-Type": "application/json"})
    reply = conn.getresponse()
    ids += len(json.loads(reply.read())["ids"])
elapsed = time.perf_counter() - start
print("seconds %.6f" % elapsed)
print("ids %d" % ids)
)PY";

}  // namespace

int main(int argc, char** argv) {
  const int n = bench::size_arg(argc, argv, 1, 100000, 1000);
  formula::install_formula_expressions();
  install_rest_kinds();
  // Declared before the service, so it is destroyed after it: the route handlers hold a reference
  // to this object.
  Received received;
  test::FixtureService service;
  // Makes the handler for one side. Both routes run the same code, so their answers cost the same
  // and their records go through the same parse and dump. The side's name is copied into the
  // handler, while `received` is shared by reference.
  auto bulk = [&received](const std::string& side) {
    return [&received, side](const test::FixtureRequest& r) {
      // Parsing the body and dumping each row again removes differences in spacing between the two
      // senders, so the comparison is about content.
      const Value rows = json::parse(r.body);
      std::vector<std::string> lines;
      std::string ids;
      for (const auto& row : rows.as_list().items) {
        lines.push_back(json::dump(row));
        // The ids are joined in row order and keep their JSON quotes: rows r0 and r1 give {"ids":
        // ["r0", "r1"]}. Each row must have an "id", as the result of find is dereferenced.
        ids += (ids.empty() ? "" : ", ") + json::dump(*row.as_map().find("id"));
      }
      received.add(side, std::move(lines));
      return test::FixtureAnswer::json("{\"ids\": [" + ids + "]}");
    };
  };
  service.route(test::FixtureHost::primary, "POST", "/api/bulk", bulk("ours"));
  service.route(test::FixtureHost::primary, "POST", "/ref/bulk", bulk("theirs"));

  auto adaptor = APIAdaptor::from_value(json::parse(R"({"name": "Bulk", "id": "bulk"})"));
  vx::adaptors::ADAPTORS.append(adaptor);
  auto connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
      json::parse(R"({"id": "c1", "name": "Bulk", "connection_details": {"api_root": ")" +
                  service.url(test::FixtureHost::primary, "/api/") + R"("}})")
          .as_map()));
  // The fixture service is on this machine's loopback, in a container too.
  connection->redirect_localhost = false;
  // The endpoint, and the copy of it made for the warm-up, hold a pointer to this object, so it
  // has to live as long as they are in use.
  DataFormatSet plain;
  plain.string_format = StringFormatOption::Unquoted;
  InsertMultipleEndpoint endpoint;
  endpoint.identifier = "bulk";
  endpoint.method = "POST";
  // The connection's root ends in /api/, so this relative url reaches the route /api/bulk
  // registered above.
  endpoint.url = projects::ValueOrFormula::constant(Value("bulk"));
  endpoint.record_format_method = std::make_shared<FieldValueDictFormat>();
  endpoint.data_format_set = &plain;
  // The record list itself is the request body, which is the JSON array the handler iterates over.
  endpoint.send_record_list_in_data = true;
  // Names the key under which the handler returns its ids; the two must match for the ids to be
  // counted.
  endpoint.ids_path = projects::ValueOrFormula::constant(Value("ids"));
  auto quiet = Logging::holding(LogLevel::INFO);

  const auto table = people_table();
  const auto records = make_records(n, table);
  // Stays in scope until main returns, so the warm-up, the sequential round and the worker threads
  // all run while it exists.
  APIConnection::Entry entry(*connection);

  // Sends the batch that starts at `first`, which must be below the record count, and returns how
  // many ids were read from the answer. With 250 records the call for 200 sends the last 50.
  auto send = [&](std::size_t first) {
    RequestOptions options;
    options.logger = quiet.get();
    options.record_list.assign(records.begin() + static_cast<std::ptrdiff_t>(first),
                               records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), first + kBatch)));
    auto response = std::dynamic_pointer_cast<InsertMultipleEndpointResponse>(endpoint.request(*connection, options));
    (void)quiet->take_held();
    // Counts ids found in the reply rather than records sent, so a batch that was not fully
    // answered shows in the total.
    return response->target_ids.as_list().items.size();
  };

  // Where the time goes: formatting the batches alone.
  const auto prepare_start = Clock::now();
  // Nothing is sent in this loop, so `received` stays empty and the later tallies are unaffected.
  for (std::size_t first = 0; first < records.size(); first += kBatch) {
    std::vector<RecordPtr> batch(records.begin() + static_cast<std::ptrdiff_t>(first),
                                 records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), first + kBatch)));
    (void)endpoint.prepare_record_list_request(batch, nullptr, nullptr, quiet.get());
  }
  const double prepare_s = std::chrono::duration<double>(Clock::now() - prepare_start).count();
  std::printf("formatting alone: %.0f rec/s (%.3f s)\n", static_cast<double>(n) / prepare_s, prepare_s);

  // One untimed batch first, to a route that keeps nothing: the embedded
  // interpreter and the client's connection start outside the figures.
  {
    // This route answers with no ids and does not touch `received`, so the warm-up batch appears
    // in neither the counts nor the digests.
    service.route("POST", "/api/warm", {test::FixtureAnswer::json(R"({"ids": []})")});
    InsertMultipleEndpoint warm = endpoint;
    warm.url = projects::ValueOrFormula::constant(Value("warm"));
    RequestOptions options;
    options.logger = quiet.get();
    // The count may be smaller than one batch, so the end is capped at n.
    options.record_list.assign(records.begin(), records.begin() + std::min<std::ptrdiff_t>(kBatch, n));
    (void)warm.request(*connection, options);
  }

  std::size_t ids = 0;
  const auto start = Clock::now();
  for (std::size_t first = 0; first < records.size(); first += kBatch) ids += send(first);
  const double ours_s = std::chrono::duration<double>(Clock::now() - start).count();
  bench::expect("ids", ids, records.size());
  // Taken before the parallel round because it also empties the "ours" side; otherwise the next
  // tally would hold both rounds.
  const std::string ours_tally = received.tally("ours");

  const std::string script = std::string(kPython);
  // The script needs only the port, which is what follows the last colon of the service's url: a
  // url ending in :8123 gives 8123.
  const auto ref = bench::run_reference("/usr/bin/python3 -c " + bench::shell_quote(script) + " " +
                                        std::to_string(n) + " " + service.url().substr(service.url().rfind(':') + 1));
  const double theirs_s = ref.positive("seconds");
  bench::expect("reference ids", std::stoul(ref["ids"]), records.size(), "python3");
  // Equal id counts say nothing about content, so the digests of the records the service parsed
  // are compared as well.
  bench::agree("records received", ours_tally, received.tally("theirs"));

  // Four batches in flight on the connection's one client.
  std::atomic<std::size_t> next{0};
  // Atomic because the workers add to it at the same time.
  std::atomic<std::size_t> parallel_ids{0};
  const auto parallel_start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // Each fetch_add claims one batch start, so the workers receive 0, 100, 200 and so on, with
      // no start handed out twice. A worker stops once its claim lies at or past the end, which
      // leaves the counter beyond the record count.
      for (std::size_t first = next.fetch_add(kBatch); first < records.size(); first = next.fetch_add(kBatch)) {
        parallel_ids += send(first);
      }
    });
  }
  // The threads use locals of main by reference and add to the total, so they are joined before
  // the clock and the total are read.
  for (auto& w : workers) w.join();
  const double parallel_s = std::chrono::duration<double>(Clock::now() - parallel_start).count();
  bench::expect("ids, 4 in flight", parallel_ids.load(), records.size());
  // Compared with the tally of the sequential round. Batches now arrive in varying order, which
  // the sorting inside tally cancels out.
  bench::agree("records received, 4 in flight", received.tally("ours"), ours_tally);

  const double ours_rate = static_cast<double>(n) / ours_s;
  const double theirs_rate = static_cast<double>(n) / theirs_s;
  std::printf("4 batches in flight: %.0f rec/s (%.3f s)\n", static_cast<double>(n) / parallel_s, parallel_s);
  std::printf("one at a time: %.0f rec/s (%.3f s) vs python3 http.client %.0f rec/s (%.3f s)\n", ours_rate, ours_s,
              theirs_rate, theirs_s);
  // The ratio is python's seconds over ours: 1.0 s against 0.5 s gives 2.000, so above 1 means
  // ours is faster.
  std::printf("RESULT rest_batches %.0f rec/s vs python_http %.0f rec/s ratio %.3f\n", ours_rate, theirs_rate,
              theirs_s / ours_s);
  return 0;
}
