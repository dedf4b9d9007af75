// Reading a REST table through the paged extraction into typed records:
// 200,000 records of 12 fields in pages of 100, served pre-rendered by the
// in-process fixture service, read through the connection's paged read and
// the pages' make_records at max_threads 1, beside a python3 loop paging the
// same route over one kept-alive http.client connection with json and the
// same int/Decimal/date-time conversions (timed inside python3). Also the
// read at max_threads 8, and the peak memory of reading 20,000 and 200,000
// records, each in a fresh child process.
//
//   build/release/bin/bench_rest_extract [records]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "bench_check.hpp"
#include "support/fixture_service.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vx;
using namespace vx::adaptors::api;

namespace {

// The pagination settings in read_ours and the request line of the python script repeat this 100
// as a literal, so all three have to change together.
constexpr long kPage = 100;
// Every kSample-th record (counting from 0) is compared field by field.
constexpr long kSample = 997;
// The python script lists the same five names in the same order when it tallies its kept rows; a
// change to one list needs the same change in the other.
const char* const kSampled[] = {"id", "amount", "created", "active", "name"};

// Renders one page as a JSON array. Ids start at 1, so start 0 gives ids 1 to 100, and start 200
// of 250 records gives 201 to 250. A start at or past the end gives an empty array.
std::string page_body(long start, long records) {
  std::string out = "[";
  for (long i = start + 1; i <= std::min(start + kPage, records); ++i) {
    // More than the opening bracket means that a record is already there, so a separator is due.
    if (out.size() > 1) out += ", ";
    // Added offsets keep the dates well formed: 10 + i % 50 has two digits, and the month runs
    // from 1 to 9. Record 1234 has qty 234, amount "234.74", price "70.25", active false and
    // created 2024-02-14T12:44:00. Amount and price are strings in the JSON, so both readers have
    // to convert them to decimals.
    out += "{\"id\": " + std::to_string(i) + ", \"code\": \"C" + std::to_string(i % 7919) + "\", \"name\": \"Name " +
           std::to_string(i % 977) + "\", \"qty\": " + std::to_string(i % 1000) + ", \"amount\": \"" +
           std::to_string(i % 500) + "." + std::to_string(10 + i % 90) + "\", \"price\": \"" +
           std::to_string(i % 97) + ".25\", \"active\": " + (i % 2 ? "true" : "false") + ", \"created\": \"2024-0" +
           std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T12:" + std::to_string(10 + i % 50) +
           ":00\", \"updated\": \"2024-11-0" + std::to_string(1 + i % 9) + "T08:30:" + std::to_string(10 + i % 50) +
           "\", \"country\": \"" + (i % 3 ? "DE" : "FR") + "\", \"score\": " + std::to_string(i % 101) +
           ", \"note\": \"note " + std::to_string(i) + "\"}";
  }
  return out + "]";
}

// The pages of `records` rows, answered by their start: rendered once
// (`prerender`), or while they are asked for, so that a child measuring its
// own peak memory holds no table of pages.
struct Service {
  // The pages are filled before the route is registered, so no request can meet a half-filled
  // list. The handler captures `this`, so the object has to stay where it was built.
  Service(long records, bool prerender) {
    if (prerender) {
      for (long start = 0; start < records; start += kPage) pages.push_back(page_body(start, records));
    }
    service.route(test::FixtureHost::primary, "GET", "/items", [this, records](const test::FixtureRequest& r) {
      // A request without start= gets the first page. Otherwise the number begins six characters
      // on, after "start=", and atol stops at the first character that is not a digit, so
      // start=300&limit=100 reads as 300.
      const auto at = r.target.find("start=");
      const long start = at == std::string::npos ? 0 : std::atol(r.target.c_str() + at + 6);
      // Start 300 is page 3. The index fits starts that are multiples of the page size, which is
      // how both readers step.
      const auto index = static_cast<std::size_t>(start / kPage);
      // Past the end the answer is an empty list, which also ends the python loop. Without
      // prerendering the list of pages is empty, so the index test fails and the page is rendered
      // on request.
      auto answer = test::FixtureAnswer::json(start >= records     ? std::string("[]")
                                              : index < pages.size() ? pages[index]
                                                                     : page_body(start, records));
      // The header name matches total_entries_header in the pagination settings of read_ours.
      answer.headers.emplace_back("X-Total-Count", std::to_string(records));
      return answer;
    });
  }
  test::FixtureService service;
  std::vector<std::string> pages;
};

// The declared types set the conversions being measured: three Integer, two Numeric and two
// DateTime fields, the same ones the python script converts by hand.
std::shared_ptr<adaptors::api::APITable> items_table() {
  auto table = std::make_shared<adaptors::api::APITable>("items");
  const std::pair<const char*, const char*> fields[] = {
      {"id", "Integer"},       {"code", "String"},     {"name", "String"},     {"qty", "Integer"},
      {"amount", "Numeric"},   {"price", "Numeric"},   {"active", "Boolean"},  {"created", "DateTime"},
      {"updated", "DateTime"}, {"country", "String"},  {"score", "Integer"},   {"note", "String"}};
  for (const auto& [name, type] : fields) {
    table->fields.add(Field::from_json(
        json::parse(std::string(R"({"type_name": ")") + type + R"(", "name": ")" + name + R"("})")));
  }
  table->primary_key_field_name = "id";
  return table;
}

// The result of one read. `sampled` is the finished tally text, so no records outlive the call
// through it.
struct Read {
  long records = 0;
  double seconds = 0;
  std::string sampled;
};

// Reads the whole table with the given number of threads. Setup happens before the clock starts.
// Each call makes its own adaptor and connection, so the runs at 1 and 8 threads do not share a
// connection.
Read read_ours(const std::string& base, int threads) {
  install_rest_kinds();
  formula::install_formula_expressions();
  auto adaptor = APIAdaptor::from_value(json::parse(R"({"name": "Bench", "id": "bench", "version": 1})"));
  adaptors::ADAPTORS.append(adaptor);
  auto connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
      json::parse(R"({"id": "c1", "name": "Bench", "connection_details": {"api_root": ")" + base + R"("}})").as_map()));
  // These names make up the query the fixture answers: limit=100 together with a start that moves
  // on page by page.
  const auto scheme = model::from_json<Pagination>(R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
      "offset_parameter": "start", "total_entries_header": "X-Total-Count"})");
  auto endpoint = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(
      R"({"name": "Extract", "identifier": "items", "method": "GET", "url": "/items", "endpoint_info": {},
          "inherit_headers": true, "record_list_path": {"value": "$", "assignment": null}})")));
  // The endpoint keeps the address of the local `scheme`, which is why all pages are read before
  // this function returns.
  endpoint->pagination = &scheme;
  // The reference reads plain bodies; the fixture's server would otherwise
  // compress every page for our client (brotli, tens of ms a page).
  endpoint->endpoint_info.add_header(Value("Accept-Encoding"), Value("identity"));
  const auto table = items_table();
  auto log = Logging::holding(LogLevel::WARNING);
  APIConnection::Entry entry(*connection);
  const auto start = std::chrono::steady_clock::now();
  long n = 0;
  std::vector<RecordPtr> sampled;
  auto pages = paginated_requests(page_reader(*endpoint, *connection), {.max_threads = threads, .logger = log.get()});
  while (auto page = pages->next()) {
    auto records = (*page)->make_records(table);
    const long size = static_cast<long>(records.size());
    // Finds the sampled positions in this page from n, the number of records read before it. With
    // n = 900 the first is at (997 - 900) % 997 = 97, which is record 997 overall. With n = 0 the
    // outer modulo turns 997 into 0, so the first record is included. This needs the pages in
    // order, at 8 threads too.
    for (long at = (kSample - n % kSample) % kSample; at < size; at += kSample)
      sampled.push_back(records[static_cast<std::size_t>(at)]);
    // Advanced only after sampling, as the loop above needs the count before this page.
    n += size;
    (void)log->take_held();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The tally is made after the clock is read; the script also prints its seconds before tallying.
  bench::Tally tally;
  for (const auto& r : sampled) {
    for (const char* field : kSampled) {
      // A missing field is tallied as a marker, so it shows up as a difference. For present
      // values, py_str has to give the same text as python's str(), such as True for a boolean, or
      // the digests differ.
      const Value* v = r->data().find(field);
      tally.add(v ? py_str(*v) : "<missing>");
    }
  }
  return {n, secs, tally.str()};
}

// Pages through the same route until a page is empty or the known total is reached: 250 records
// take the starts 0, 100 and 200. It keeps every row whose position from 0 is a multiple of
// kSample, the same rows read_ours picks. The connection is made inside the timed part.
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
      " for r in rows:\n"
      "  for k in ints: r[k]=int(r[k])\n"
      "  for k in decs: r[k]=Decimal(r[k])\n"
      "  for k in dts: r[k]=datetime.fromisoformat(r[k])\n"
      "  if n%" + std::to_string(kSample) + "==0: kept.append(r)\n"
      "  n+=1\n"
      " start+=len(rows)\n"
      " if start>=total: break\n"
      "print('seconds',time.perf_counter()-t)\nprint('rows',n)\ntally=Tally()\n"
      "for r in kept:\n"
      " for k in ('id','amount','created','active','name'): tally.add(str(r[k]))\n"
      "print('sampled',tally)\n";
  const fs::path py = dir / "read.py";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // python3 runs it.
  std::ofstream(py) << script;
  return bench::run_reference(std::string(bench::kInterpreter) + " " + bench::shell_quote(py.string()) + " " + host + " " + std::to_string(port) +
                              " " + std::to_string(records));
}

// Peak memory is a high-water mark of a whole process and does not fall again, so each size needs
// a fresh child. This process would also count its pre-rendered pages. The pid is written out
// because /proc/self, used in the command, would mean the shell that popen starts. A result of 0
// means no figure was read.
long child_peak_kb(long records) {
  const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --rss " + std::to_string(records);
  FILE* p = ::popen(cmd.c_str(), "r");
  // The figure is the child's last line: start-up notices may come first.
  long kb = 0;
  char line[512];
  while (p && std::fgets(line, sizeof line, p)) {
    long n = 0;
    char rest = 0;
    // Accepts a line that starts with a number followed directly by the line's end: "48211\n"
    // counts, while "12 notices" leaves a space in `rest` and is passed over. Later matches
    // replace earlier ones.
    if (std::sscanf(line, "%ld%c", &n, &rest) >= 1 && (rest == '\n' || rest == 0)) kb = n;
  }
  if (p) ::pclose(p);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  // Desktop mode: loopback addresses stay loopback addresses.
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  // The child mode is checked before the ordinary size argument is read. Its own service renders
  // pages on request, and its figure goes to standard output as a bare number, the form
  // child_peak_kb looks for.
  if (argc == 3 && std::string(argv[1]) == "--rss") {
    Service service(std::atol(argv[2]), false);
    (void)read_ours(service.service.url(), 1);
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Linux gives ru_maxrss in kilobytes. It covers the whole child, including the fixture service
    // that runs inside it.
    std::printf("%ld\n", u.ru_maxrss);
    return 0;
  }
  const long records = bench::size_arg(argc, argv, 1, 200'000L, 2'000L);
  vx::bench::WorkDir dir;
  Service service(records, true);
  const std::string base = service.service.url();
  const Read ours = read_ours(base, 1);
  const auto colon = base.rfind(':');
  // The port is the text after the last colon of the service's url, so the script reads from the
  // same service and the same rendered pages.
  const bench::Reference python =
      read_python("127.0.0.1", std::atoi(base.c_str() + colon + 1), records, dir.path());
  const double theirs = python.positive("seconds");
  bench::agree("records read", std::to_string(ours.records), python["rows"]);
  bench::agree("sampled records (count, digest)", ours.sampled, python["sampled"]);
  // Both readers could agree on a count that is too low, so ours is also checked against the
  // number asked for.
  bench::require(ours.records == records, "read " + std::to_string(ours.records) + " of " + std::to_string(records));
  const Read eight = read_ours(base, 8);
  bench::agree("records read at 8 threads", std::to_string(eight.records), std::to_string(ours.records));
  // Compared with the single-threaded read, which has already been matched with python3. A page
  // lost or out of order would shift the sampled positions.
  bench::agree("sampled records at 8 threads", eight.sampled, ours.sampled);
  const double ours_rate = static_cast<double>(ours.records) / ours.seconds;
  // Dividing by our count is fair here because the two row counts were compared above.
  const double theirs_rate = static_cast<double>(ours.records) / theirs;
  std::printf("%ld records of 12 fields in pages of %ld: ours %.2f s (%.0f rec/s), python http.client %.2f s (%.0f rec/s)\n",
              ours.records, kPage, ours.seconds, ours_rate, theirs, theirs_rate);
  std::printf("max_threads 8: %.2f s (%.0f rec/s)\n", eight.seconds, static_cast<double>(eight.records) / eight.seconds);
  // A tenth of the size, but at least 1, so 200,000 records are set beside 20,000. Two sizes show
  // whether peak memory grows with the number of records.
  const long small_records = std::max(1L, records / 10);
  const long small_kb = child_peak_kb(small_records), big_kb = child_peak_kb(records);
  bench::require(small_kb > 0 && big_kb > 0, "a child reading the records for its peak memory failed");
  std::printf("peak RSS reading %ld records: %ld kB; %ld records: %ld kB\n", small_records, small_kb, records, big_kb);
  // The ratio is python's seconds over ours from the single-threaded read; the 8-thread figure has
  // its own line above.
  std::printf("RESULT rest_extract %.0f rec/s vs python_http %.0f rec/s ratio %.2f\n", ours_rate, theirs_rate,
              theirs / ours.seconds);
  return 0;
}
