// Reading a REST table in single-record mode: 20,000 records of 12 typed
// fields, the Extract endpoint's pages giving 100 identifiers each and an
// Extract Single request per identifier giving the record, all served
// pre-rendered by the in-process fixture service and read through the
// endpoint action's extract at max_threads 2 (one page request, then one
// read at a time), beside a python3 loop reading the same pages and records
// in turn over one kept-alive http.client connection with json and the same
// int/Decimal/date-time conversions (timed inside python3). Also the read at
// max_threads 8 (seven reads at a time).
//
//   build/relwithdebinfo/bin/bench_rest_single_extract [records]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "bench_check.hpp"
#include "support/fixture_service.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vx;
using namespace vx::adaptors::api;

namespace {

// The fixture slices its pages by this number and the request handler divides start by it, so it
// has to equal per_page_value in read_ours, or offsets would land on the wrong page.
constexpr long kPage = 100;
// Every kSample-th record (counting from 0) is compared field by field.
constexpr long kSample = 97;
// The python3 script names the same six fields in the same order when it fills its tally; change
// both lists together, or equal records would give different tallies.
const char* const kSampled[] = {"id", "amount", "created", "active", "name", "note"};

// Builds the body from i alone, so a record is the same in every run. Record 1 has amount "1.11",
// price "1.25", active true and created "2024-02-11T12:11:00". The moduli keep the dates valid
// without padding: the month is 1 to 9 after a literal 0, the day 10 to 19, the minute or second
// 10 to 59. Amount and price are JSON strings, so both readers have to convert them.
std::string record_body(long i) {
  return "{\"record\": {\"id\": " + std::to_string(i) + ", \"code\": \"C" + std::to_string(i % 7919) +
         "\", \"name\": \"Name " + std::to_string(i % 977) + "\", \"qty\": " + std::to_string(i % 1000) +
         ", \"amount\": \"" + std::to_string(i % 500) + "." + std::to_string(10 + i % 90) + "\", \"price\": \"" +
         std::to_string(i % 97) + ".25\", \"active\": " + (i % 2 ? "true" : "false") + ", \"created\": \"2024-0" +
         std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T12:" + std::to_string(10 + i % 50) +
         ":00\", \"updated\": \"2024-11-0" + std::to_string(1 + i % 9) + "T08:30:" + std::to_string(10 + i % 50) +
         "\", \"country\": \"" + (i % 3 ? "DE" : "FR") + "\", \"score\": " + std::to_string(i % 101) +
         ", \"note\": \"note " + std::to_string(i) + "\"}}";
}

// Offsets count from 0 but ids from 1: start 100 gives ids 101 to 200. The last page is cut at
// records, and a start at or past records gives an empty array.
std::string id_page(long start, long records) {
  std::string out = "[";
  for (long i = start + 1; i <= std::min(start + kPage, records); ++i) {
    // The opening bracket alone has size 1, so the first entry gets no separator.
    if (out.size() > 1) out += ", ";
    out += "{\"id\": " + std::to_string(i) + "}";
  }
  return out + "]";
}

// The pages of identifiers at /items (by start) and the records at
// /items/<id>, every body rendered before the runs.
struct Service {
  // Both handlers capture this, so a Service has to stay where it was built. The bodies are
  // rendered before the routes are registered, which keeps rendering out of each timed read.
  explicit Service(long records) {
    // With 250 records this makes three pages, at starts 0, 100 and 200, the last holding 50 ids.
    for (long start = 0; start < records; start += kPage) pages.push_back(id_page(start, records));
    for (long i = 1; i <= records; ++i) bodies.push_back(record_body(i));
    service.route(test::FixtureHost::primary, "GET", "/items", [this, records](const test::FixtureRequest& r) {
      const auto at = r.target.find("start=");
      // The 6 skips the text "start=", and atol stops at the first character that is no digit, so
      // further parameters may follow. A request without start gets the first page.
      const long start = at == std::string::npos ? 0 : std::atol(r.target.c_str() + at + 6);
      const auto index = static_cast<std::size_t>(start / kPage);
      // A start past the last page is answered with an empty array and status 200, not an error;
      // the python3 loop also stops on such a page.
      auto answer = test::FixtureAnswer::json(index < pages.size() ? pages[index] : std::string("[]"));
      // The total goes out with every page, under the header name that read_ours gives its
      // pagination scheme.
      answer.headers.emplace_back("X-Total-Count", std::to_string(records));
      return answer;
    });
    service.fallback(test::FixtureHost::primary, [this](const test::FixtureRequest& r) {
      // The id is what follows the last slash: "/items/42" gives 42 and is answered from
      // bodies[41]. Text that is no number gives 0, which the range check turns into a 404.
      const long id = std::atol(r.target.c_str() + r.target.rfind('/') + 1);
      if (id < 1 || id > static_cast<long>(bodies.size())) return test::FixtureAnswer::json("{}", 404);
      return test::FixtureAnswer::json(bodies[static_cast<std::size_t>(id - 1)]);
    });
  }
  test::FixtureService service;
  std::vector<std::string> pages;
  std::vector<std::string> bodies;
};

// The endpoint ids "pages" and "one" and the adaptor id "bench" have to match those read_ours sets
// up.
const char* kTable = R"({"type": "APITable", "name": "items", "id": "items", "primary_key_field_name": "id",
  "fields": {"id": {"name": "id", "type_name": "Integer"}, "code": {"name": "code", "type_name": "String"},
    "name": {"name": "name", "type_name": "String"}, "qty": {"name": "qty", "type_name": "Integer"},
    "amount": {"name": "amount", "type_name": "Numeric"}, "price": {"name": "price", "type_name": "Numeric"},
    "active": {"name": "active", "type_name": "Boolean"}, "created": {"name": "created", "type_name": "DateTime"},
    "updated": {"name": "updated", "type_name": "DateTime"}, "country": {"name": "country", "type_name": "String"},
    "score": {"name": "score", "type_name": "Integer"}, "note": {"name": "note", "type_name": "String"}},
  "specific_action_set": {"adaptor_id": "bench",
    "extract": {"action_type": "endpoint", "endpoint_id": "pages"},
    "extract_single": {"action_type": "endpoint", "endpoint_id": "one"}}})";

// The time covers the extract loop only, and sampled is the tally text of the compared fields.
struct Read {
  long records = 0;
  double seconds = 0;
  std::string sampled;
};

// Builds adaptor, connection and table anew on each call, so the runs at 2 and 8 threads share
// only the fixture service. The registry is emptied at both ends, which keeps one call's "bench"
// adaptor from standing beside the next one's.
Read read_ours(const std::string& base, int threads) {
  install_rest_kinds();
  formula::install_formula_expressions();
  adaptors::ADAPTORS.clear();
  auto adaptor = APIAdaptor::from_value(json::parse(R"({"name": "Bench", "id": "bench", "version": 1})"));
  const auto scheme = model::from_json<Pagination>(R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
      "offset_parameter": "start", "total_entries_header": "X-Total-Count"})");
  auto pages = std::make_shared<ExtractEndpoint>();
  pages->id = pages->identifier = "pages";
  pages->url = projects::ValueOrFormula::constant(Value("items"));
  pages->record_list_path = projects::ValueOrFormula::constant(Value("$"));
  // The endpoint keeps only the address of this local, so scheme has to outlive the extraction.
  pages->pagination = &scheme;
  auto one = std::make_shared<ExtractSingleEndpoint>();
  one->id = one->identifier = "one";
  one->url = projects::ValueOrFormula::constant(Value("items/<id>"));
  // The fixture wraps each record in an object under "record"; this path leads to the fields
  // inside it.
  one->record_path = "record";
  // Both sides read plain bodies: the fixture's server would otherwise
  // compress every reply for our client.
  for (Endpoint* e : {static_cast<Endpoint*>(pages.get()), static_cast<Endpoint*>(one.get())}) {
    e->method = "GET";
    e->endpoint_info.add_header(Value("Accept-Encoding"), Value("identity"));
  }
  adaptor->endpoints = {pages, one};
  adaptors::ADAPTORS.append(adaptor);
  // The connection's own setting is 8, the higher of the two values main passes; the value for
  // this run goes into the extract options.
  auto connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
      json::parse(R"({"id": "c1", "name": "Bench", "max_threads": 8, "connection_details": {"api_root": ")" + base +
                  R"(/"}})")
          .as_map()));
  const auto table = std::dynamic_pointer_cast<adaptors::api::APITable>(read_table_annotated(json::parse(kTable)));
  table->adaptor_id = "bench";
  auto log = Logging::holding(LogLevel::WARNING);
  APIConnection::Entry entry(*connection);
  adaptors::ExtractOptions options;
  options.logger = log.get();
  options.max_threads = threads;
  // Setup stays outside the clock, but creating the extraction is inside it, as opening the
  // connection is in python3.
  const auto start = std::chrono::steady_clock::now();
  long n = 0;
  std::vector<RecordPtr> sampled;
  auto chunks = table->action_set()->extract->extract(*table, connection.get(), options);
  while (auto chunk = chunks->next()) {
    const long size = static_cast<long>(chunk->size());
    // n records came before this chunk, so this finds the first position where n + at is a
    // multiple of 97. For n = 100 the remainder is 3 and at starts at 94, which is record 194. The
    // outer modulo turns 97 into 0 when n is itself a multiple, as for the first chunk.
    for (long at = (kSample - n % kSample) % kSample; at < size; at += kSample) {
      sampled.push_back((*chunk)[static_cast<std::size_t>(at)]);
    }
    n += size;
    (void)log->take_held();
  }
  // The clock stops before the sampled fields are turned into text, just as python3 prints its
  // seconds before filling its tally.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bench::Tally tally;
  for (const auto& r : sampled) {
    for (const char* field : kSampled) {
      const Value* v = r->data().find(field);
      // The text has to equal python's str() of the same value, for example True for a boolean. A
      // field that was not read adds a marker, so the comparison fails instead of a null being
      // dereferenced.
      tally.add(v ? py_str(*v) : "<missing>");
    }
  }
  // Ends the extraction while its adaptor is still registered.
  chunks.reset();
  adaptors::ADAPTORS.clear();
  return {n, secs, tally.str()};
}

// Writes the script into dir and runs it with host, port and record count as arguments. It prints
// seconds, rows and sampled, the names main looks up in the result.
bench::Reference read_python(const std::string& host, int port, long records, const fs::path& dir) {
  const std::string script =
      std::string(bench::kPythonTally) +
      "import http.client,json,sys,time\nfrom decimal import Decimal\nfrom datetime import datetime\n"
      "host,port,total=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
      "ints=('id','qty','score')\ndecs=('amount','price')\ndts=('created','updated')\n"
      "t=time.perf_counter()\nc=http.client.HTTPConnection(host,port)\nn=0\nkept=[]\nstart=0\n"
      "while True:\n"
      " c.request('GET','/items?limit=100&start=%d'%start)\n"
      " rows=json.loads(c.getresponse().read())\n"
      " if not rows: break\n"
      " for row in rows:\n"
      "  c.request('GET','/items/%d'%row['id'])\n"
      "  r=json.loads(c.getresponse().read())['record']\n"
      "  for k in ints: r[k]=int(r[k])\n"
      "  for k in decs: r[k]=Decimal(r[k])\n"
      "  for k in dts: r[k]=datetime.fromisoformat(r[k])\n"
      "  if n%" + std::to_string(kSample) + "==0: kept.append(r)\n"
      "  n+=1\n"
      " start+=len(rows)\n"
      " if start>=total: break\n"
      "print('seconds',time.perf_counter()-t)\nprint('rows',n)\ntally=Tally()\n"
      "for r in kept:\n"
      " for k in ('id','amount','created','active','name','note'): tally.add(str(r[k]))\n"
      "print('sampled',tally)\n";
  const fs::path py = dir / "read_single.py";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before the interpreter opens it.
  std::ofstream(py) << script;
  return bench::run_reference(std::string(bench::kInterpreter) + " " + bench::shell_quote(py.string()) + " " + host + " " + std::to_string(port) +
                              " " + std::to_string(records));
}

}  // namespace

int main(int argc, char** argv) {
  // Desktop mode: loopback addresses stay loopback addresses.
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  const long records = bench::size_arg(argc, argv, 1, 20'000L, 300L);
  vx::bench::WorkDir dir;
  Service service(records);
  const std::string base = service.service.url();
  const Read ours = read_ours(base, 2);
  const auto colon = base.rfind(':');
  // The port is the text after the last colon of the service's address.
  const bench::Reference python =
      read_python("127.0.0.1", std::atoi(base.c_str() + colon + 1), records, dir.path());
  const double theirs = python.positive("seconds");
  bench::agree("records read", std::to_string(ours.records), python["rows"]);
  bench::agree("sampled records (count, digest)", ours.sampled, python["sampled"]);
  // Agreement alone would not show both sides stopping early, so the count is also held against
  // the number served.
  bench::require(ours.records == records, "read " + std::to_string(ours.records) + " of " + std::to_string(records));
  const Read eight = read_ours(base, 8);
  bench::agree("records read at 8 threads", std::to_string(eight.records), std::to_string(ours.records));
  bench::agree("sampled records at 8 threads", eight.sampled, ours.sampled);
  const double ours_rate = static_cast<double>(ours.records) / ours.seconds;
  const double theirs_rate = static_cast<double>(ours.records) / theirs;
  std::printf("%ld records of 12 fields, pages of %ld ids and one read per id: ours %.2f s (%.0f rec/s), "
              "python http.client %.2f s (%.0f rec/s)\n",
              ours.records, kPage, ours.seconds, ours_rate, theirs, theirs_rate);
  std::printf("max_threads 8: %.2f s (%.0f rec/s)\n", eight.seconds, static_cast<double>(eight.records) / eight.seconds);
  // The ratio is python3's time over ours: 10 s against 5 s prints 2.00, so above 1 means ours was
  // faster.
  std::printf("RESULT rest_single_extract %.0f rec/s vs python_http %.0f rec/s ratio %.2f\n", ours_rate, theirs_rate,
              theirs / ours.seconds);
  return 0;
}
