// Reads 200,000 records of 12 fields from a REST service in 2,000 pages of
// 100 (prepared gzip pages served by an in-process loopback service, next
// page by the Link header, X-Total-Count beside it): one exchange at a time
// through a connection's retry strategy on its shared client, each page an
// Extract response (rows at a JSON path) whose rows become records of a
// table (integer id, three texts with non-ASCII, an integer, a decimal, a
// boolean, a date, a date-time with offset, a choice sent by its label, a
// double, and a nested object the table does not hold).
//
// Reference, in the same run against the same service: python3 with
// http.client (one kept-alive connection, asking for the same gzip or
// deflate bodies as our client), json, and the same conversions into dicts. Both sides tally every record's values as Python writes them;
// the tallies must agree, on every round. Ours and the reference run in
// alternating rounds (five each by default, the side that goes first
// alternating too); each round's ratio is the reference's time over ours,
// and the figure is the median of those ratios, with the one-minute load
// beside each round (marked † above 2). Extra line: the same pages with 8
// exchanges in flight on the one client.
//
//   build/relwithdebinfo/bin/bench_rest_records [pages]   (VX_BENCH_RUNS: rounds, default 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/retry.hpp"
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
#include "support/gzip_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vx;
using adaptors::api::APIConnection;
using adaptors::api::ExtractEndpoint;
using adaptors::api::ExtractEndpointResponse;
using adaptors::api::HTTPResponse;

constexpr int kPerPage = 100;
const char* const kFields[] = {"id", "name", "city", "note", "qty", "price", "active", "born", "seen", "colour",
                               "score"};

// One page's body: {"data": [rows], "page": n}.
std::string page_body(int page) {
  static const char* const cities[] = {"Köln", "Łódź", "São Paulo", "Zürich", "東京"};
  static const char* const colours[] = {"Red", "Green", "Blue"};
  static const char* const offsets[] = {"+02:00", "-05:30", "+00:00"};
  std::string out = R"({"data": [)";
  for (int k = 0; k < kPerPage; ++k) {
    const long i = static_cast<long>(page - 1) * kPerPage + k;
    char row[1024];
    std::snprintf(row, sizeof row,
                  R"(%s{"id": %ld, "name": "Zoë %ld", "city": "%s", "note": "naïve café №%ld", "qty": %ld, )"
                  R"("price": "%ld.%02ld", "active": %s, "born": "%04ld-%02ld-%02ld", )"
                  R"("seen": "2024-%02ld-%02ldT%02ld:%02ld:%02ld%s", "colour": "%s", "score": %ld.25, )"
                  R"("meta": {"tags": ["a", "b"], "source": {"batch": %ld}}})",
                  k == 0 ? "" : ", ", i + 1, i, cities[i % 5], i % 97, i % 1000, i % 10000, i % 100,
                  i % 3 == 0 ? "true" : "false", 1950 + i % 50, 1 + i % 12, 1 + i % 28, 1 + i % 12, 1 + i % 28,
                  i % 24, i % 60, (i * 7) % 60, offsets[i % 3], colours[i % 3], i % 5000, i % 7);
    out += row;
  }
  out += R"(], "page": )" + std::to_string(page) + "}";
  return out;
}

constexpr const char* kPython = R"PY(
import gzip, http.client, json, sys, time, zlib
from datetime import date, datetime
from decimal import Decimal
host, port, pages, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
FIELDS = ['id', 'name', 'city', 'note', 'qty', 'price', 'active', 'born', 'seen', 'colour', 'score']
COLOURS = {'Red': 'R', 'Green': 'G', 'Blue': 'B'}
def convert(row):
    return {'id': int(row['id']), 'name': str(row['name']), 'city': str(row['city']), 'note': str(row['note']),
            'qty': int(row['qty']), 'price': Decimal(row['price']), 'active': bool(row['active']),
            'born': date.fromisoformat(row['born']), 'seen': datetime.fromisoformat(row['seen']),
            'colour': COLOURS.get(row['colour'], row['colour']), 'score': float(row['score'])}
best = None
for _ in range(runs):
    records = []
    start = time.perf_counter()
    conn = http.client.HTTPConnection(host, port)
    for page in range(1, pages + 1):
        conn.request('GET', '/records?_page=%d&_limit=100' % page, headers={'Accept-Encoding': 'gzip, deflate'})
        reply = conn.getresponse()
        body = reply.read()
        if reply.status != 200: raise SystemExit('status %d' % reply.status)
        encoding = reply.getheader('Content-Encoding')
        if encoding == 'gzip': body = gzip.decompress(body)
        elif encoding == 'deflate': body = zlib.decompress(body)
        total = int(reply.getheader('X-Total-Count'))
        for row in json.loads(body)['data']:
            records.append(convert(row))
    conn.close()
    took = time.perf_counter() - start
    best = took if best is None else min(best, took)
tally = Tally()
for r in records:
    tally.add('|'.join(str(r[f]) for f in FIELDS))
print('seconds', best)
print('records', len(records))
print('tally', tally)
)PY";

std::string record_text(const Record& r) {
  std::string line;
  for (const char* name : kFields) {
    if (!line.empty()) line += '|';
    line += py_str(r.data().at(name));
  }
  return line;
}

struct Setup {
  std::shared_ptr<adaptors::api::APITable> table;
  std::shared_ptr<ExtractEndpoint> endpoint;
  adaptors::api::Pagination scheme;
  std::shared_ptr<APIConnection> connection;
  std::shared_ptr<adaptors::api::RetryStrategy> strategy;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  const int pages = std::max(1, bench::size_arg(argc, argv, 1, 2000, 5));
  const int rounds =
      std::getenv("VX_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("VX_BENCH_RUNS"))) : bench::smoke_or(5, 1);
  const long expected_records = static_cast<long>(pages) * kPerPage;

  formula::install_formula_expressions();
  adaptors::api::install_rest_kinds();

  // The prepared pages, and a service that answers them by _page.
  std::vector<std::string> bodies;
  bodies.reserve(static_cast<std::size_t>(pages));
  for (int p = 1; p <= pages; ++p) bodies.push_back(test::gzip_text(page_body(p)));
  test::FixtureService service;
  const std::string base = service.url(test::FixtureHost::primary, "/records");
  service.route(test::FixtureHost::primary, "GET", "/records", [&](const test::FixtureRequest& request) {
    const auto at = request.target.find("_page=");
    const int page = at == std::string::npos ? 1 : std::atoi(request.target.c_str() + at + 6);
    if (page < 1 || page > pages) return test::FixtureAnswer::json("{}", 404);
    // A JSON media type the loopback service does not compress again.
    test::FixtureAnswer answer = test::FixtureAnswer::text(bodies[static_cast<std::size_t>(page - 1)],
                                                           "application/vnd.api+json");
    answer.headers.emplace_back("Content-Encoding", "gzip");
    answer.headers.emplace_back("X-Total-Count", std::to_string(expected_records));
    if (page < pages) {
      answer.headers.emplace_back("Link", "<" + base + "?_page=" + std::to_string(page + 1) + "&_limit=100>; rel=\"next\"");
    }
    return answer;
  });

  Setup s;
  s.table = std::make_shared<adaptors::api::APITable>("records");
  for (const char* text :
       {R"({"type_name": "Integer", "name": "id"})", R"({"type_name": "String", "name": "name"})",
        R"({"type_name": "String", "name": "city"})", R"({"type_name": "String", "name": "note"})",
        R"({"type_name": "Integer", "name": "qty"})", R"({"type_name": "Numeric", "name": "price"})",
        R"({"type_name": "Boolean", "name": "active"})", R"({"type_name": "Date", "name": "born"})",
        R"({"type_name": "DateTime", "name": "seen"})",
        R"({"type_name": "Choice", "name": "colour", "values": ["R", "G", "B"], "labels": ["Red", "Green", "Blue"]})",
        R"({"type_name": "Other", "name": "score"})"}) {
    s.table->fields.add(Field::from_json(json::parse(text)));
  }
  s.table->primary_key_field_name = "id";
  s.scheme = model::from_json<adaptors::api::Pagination>(
      R"({"name": "pages", "per_page_value": 100, "per_page_parameter": "_limit", "page_number_parameter": "_page",
          "page_number_start_index": 1, "next_url_link_header": "next", "total_entries_header": "X-Total-Count"})");
  s.endpoint = std::dynamic_pointer_cast<ExtractEndpoint>(adaptors::api::endpoint_from_json(json::parse(
      R"({"name": "Extract", "identifier": "records", "method": "GET", "endpoint_info": {}, "inherit_headers": true,
          "record_list_path": {"value": "$.data", "assignment": null}})")));
  bench::require(s.endpoint != nullptr, "the Extract endpoint could not be made");
  s.endpoint->pagination = &s.scheme;

  auto adaptor = adaptors::api::APIAdaptor::from_value(json::parse(R"({"name": "Bench", "id": "bench", "version": 1})"));
  adaptors::ADAPTORS.append(adaptor);
  s.connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
      json::parse(R"({"id": "b1", "name": "Bench", "connection_details": {"api_root": )" +
                  json::dump(Value(service.url(test::FixtureHost::primary, "/"))) + "}}")
          .as_map()));
  s.strategy = s.connection->default_retry_strategy;
  auto log = Logging::holding(LogLevel::INFO);

  // One page: the exchange, the page, its records.
  auto fetch = [&](const std::string& url, std::int64_t offset) {
    HTTPResponse reply = s.strategy->request(*s.connection, *log, {}, {.method = "GET", .url = url});
    auto page = std::make_unique<ExtractEndpointResponse>(*s.endpoint, s.connection.get(),
                                                          std::make_shared<const HTTPResponse>(std::move(reply)), offset);
    if (!page->is_success) bench::fail("a page failed: " + bench::text_of(page->errors.size()));
    auto records = page->make_records(s.table);
    return std::make_pair(std::move(page), std::move(records));
  };

  APIConnection::Entry entry(*s.connection);
  // One round of ours: every page in turn, timed up to the last record;
  // then, untimed, the tally of what it read.
  auto ours_round = [&](long& records_read, bench::Tally& tally) {
    std::vector<std::shared_ptr<Record>> all;
    all.reserve(static_cast<std::size_t>(expected_records));
    const auto start = std::chrono::steady_clock::now();
    std::string url = base + "?_page=1&_limit=100";
    std::int64_t offset = 0;
    for (int guard = 0; guard <= pages; ++guard) {
      auto [page, records] = fetch(url, offset);
      offset += static_cast<std::int64_t>(records.size());
      for (auto& r : records) all.push_back(std::move(r));
      if (page->is_last_page) break;
      url = *page->next_url;
    }
    const double took = seconds_since(start);
    records_read = static_cast<long>(all.size());
    for (const auto& r : all) tally.add(record_text(*r));
    return took;
  };
  // The reference against the same service, one run per round.
  const std::string host_port = service.url().substr(std::string("http://").size());
  const std::string host = host_port.substr(0, host_port.find(':'));
  const std::string port = host_port.substr(host_port.find(':') + 1);
  const std::string script = std::string(bench::kPythonTally) + kPython;
  setenv("VX_BENCH_SCRIPT", script.c_str(), 1);
  auto reference_round = [&] {
    return bench::run_reference("/usr/bin/python3 -I -c \"$VX_BENCH_SCRIPT\" " + host + " " + port + " " +
                                std::to_string(pages) + " 1");
  };

  std::vector<double> ours_seconds, theirs_seconds, ratios, loads;
  long ours_records = 0;
  for (int round = 0; round < rounds; ++round) {
    const double load_before = bench::load_average();
    long records_read = 0;
    bench::Tally tally;
    double ours = 0;
    bench::Reference ref;
    // The side that goes first alternates.
    if (round % 2 == 0) {
      ours = ours_round(records_read, tally);
      ref = reference_round();
    } else {
      ref = reference_round();
      ours = ours_round(records_read, tally);
    }
    const double load = std::max(load_before, bench::load_average());
    bench::expect("records", records_read, expected_records);
    bench::agree("records", std::to_string(records_read), ref["records"]);
    bench::agree("tally", tally.str(), ref["tally"]);
    ours_records = records_read;
    const double theirs = ref.positive("seconds");
    ours_seconds.push_back(ours);
    theirs_seconds.push_back(theirs);
    ratios.push_back(theirs / ours);
    loads.push_back(load);
    std::printf("round %d: ours %.3f s, python3 %.3f s, ratio %.2f, load %.1f%s\n", round + 1, ours, theirs,
                ratios.back(), load, load > bench::kQuietLoad ? " †" : "");
  }

  // Eight exchanges in flight, each thread taking every eighth page.
  constexpr int kThreads = 8;
  std::atomic<long> parallel_records{0};
  const auto parallel_start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int p = 1 + t; p <= pages; p += kThreads) {
          auto [page, records] = fetch(base + "?_page=" + std::to_string(p) + "&_limit=100", (p - 1) * kPerPage);
          parallel_records += static_cast<long>(records.size());
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const double parallel_took = seconds_since(parallel_start);
  bench::expect("records with 8 in flight", parallel_records.load(), expected_records);

  // Rates from the median times; the ratio is the median of the rounds'.
  const double ours = bench::median_of(ours_seconds);
  const double theirs = bench::median_of(theirs_seconds);
  const double ours_rate = static_cast<double>(ours_records) / ours;
  const double theirs_rate = static_cast<double>(expected_records) / theirs;
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  const auto [least, most] = std::minmax_element(loads.begin(), loads.end());
  std::printf("pages %d of %d records, %d alternating rounds\n", pages, kPerPage, rounds);
  std::printf("ours: %.3f s, %.0f rec/s, %.1f us/record\n", ours, ours_rate, ours / static_cast<double>(ours_records) * 1e6);
  std::printf("python3 http.client + json: %.3f s, %.0f rec/s\n", theirs, theirs_rate);
  std::printf("ours with %d exchanges in flight: %.3f s, %.0f rec/s\n", kThreads, parallel_took,
              static_cast<double>(expected_records) / parallel_took);
  std::printf("ratio over the rounds %.2f-%.2f, load %.1f-%.1f%s\n", *low, *high, *least, *most,
              *most > bench::kQuietLoad ? " †" : "");
  std::printf("RESULT rest_records %.0f rec/s vs python_http %.0f rec/s ratio %.2f\n", ours_rate, theirs_rate,
              bench::median_of(ratios));
  return 0;
}
