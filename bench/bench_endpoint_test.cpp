// Trying an Extract endpoint whose one page is a 20 MB JSON array of
// 100,000 rows with two field dict paths, as the adaptor editor's endpoint
// test does it: the exchange captured, the body pretty-printed and cut at
// 10,000,000 characters, the rows read and flattened, the paging reported.
// Beside it python3 in the same run fetches the same reply with urllib, then
// json.loads, json.dumps(indent=2, ensure_ascii=False), the cut and the
// flattening loop up to the records the shown body's bound keeps (each
// record's indented text counted as it is made; timed inside python3, and
// checked after it against json.dumps of the kept records and of one more).
// The connection holds a secret
// (an API key), so the masker looks for it in every form over the whole
// captured body; one row not sampled carries it, so the shown bodies agree
// only when both sides masked it (python3 replaces it as written with the
// answer's mask).
//
// Then the server's memory for a reply far larger than what is shown: the
// running program (VexilonNative, in a home of its own) tries an Extract
// endpoint whose page is a JSON array of zeros gzipped to some hundreds of
// kilobytes, 268 MB unpacked (134,000,000 rows, just under the 256 MiB a
// reply may hold), as a hostile service sends it; its peak memory (VmHWM)
// is the figure, and it fails above 1 GiB. python3 does the same work in
// its own process (urllib, gzip, json.loads of the whole page, then
// json.dumps(indent=2) of as many rows as the cut can reach, the cut, the
// rows whose list fits in it) and its peak is the reference; json.dumps of
// the whole page before the cut would take python3 past 7 GB. Both sides
// agree on the rows kept and left out and on the shown body (length and
// digest).
//
//   build/release/bin/bench_endpoint_test [rows] [zero rows]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/schemas/test_endpoint.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/api/test_endpoint/run.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "api/native_process.hpp"
#include "bench_check.hpp"
#include "support/fixture_service.hpp"
#include "support/gzip_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vx;

namespace {

// Every kSample-th flat record is compared whole.
constexpr long kSample = 997;
// The connection's API key: a credential, so masked wherever it shows.
constexpr const char* kSecret = "vx-bench-Key-7f3a9c21";

std::string reply_body(long rows) {
  std::string out = "[";
  out.reserve(static_cast<std::size_t>(rows) * 210);
  for (long i = 1; i <= rows; ++i) {
    if (i > 1) out += ", ";
    out += "{\"id\": " + std::to_string(i) + ", \"values\": {\"name\": \"Name " + std::to_string(i % 977) +
           "\", \"qty\": " + std::to_string(i % 1000) + ", \"city\": \"Zürich\", \"note\": \"row " +
           std::to_string(i) + " of the trial page, padded to size" + (i == 2 ? std::string(" ") + kSecret : "") +
           "\"}, \"extra\": {\"code\": \"C" +
           std::to_string(i % 7919) + "\", \"qty\": -1, \"active\": " + (i % 2 ? "true" : "false") +
           ", \"score\": " + std::to_string(i % 101) + ".5}}";
  }
  return out + "]";
}

struct Ours {
  double ms = 0;
  long records = 0;
  long left_out = 0;
  long body_characters = 0;
  std::string sampled;
  long total_records = -1;
};

Ours run_ours(const std::string& root, long rows) {
  adaptors::api::install_rest_kinds();
  formula::install_formula_expressions();
  const Value definition = json::parse(R"({"type_name": "API Adaptor", "name": "Bench", "id": "bench",
    "pagination_schemes": [{"id": "o", "name": "o", "type": "Query parameters", "per_page_value": 100,
      "per_page_parameter": "limit", "offset_parameter": "start", "total_entries_header": "X-Total-Count"}],
    "endpoints": [{"name": "Extract", "id": "rows", "identifier": "rows", "method": "GET",
      "url": {"value": "rows", "assignment": null}, "pagination_id": "o", "inherit_headers": true,
      "record_list_path": {"value": "$[*]", "assignment": null}, "field_dict_paths": ["values", "extra"],
      "endpoint_info": {"params": [], "data": [], "custom_data": null,
        "headers": [[{"value": "Accept-Encoding"}, {"value": "identity"}]]}}]})");
  auto adaptor = adaptors::api::APIAdaptor::from_value_in_memory(definition);
  adaptors::ADAPTORS.append(adaptor);
  auto connection = std::dynamic_pointer_cast<adaptors::api::APIConnection>(adaptor->make_connection(
      json::parse(R"({"id": "c1", "name": "Bench", "connection_details": {"api_root": ")" + root +
                  R"(", "api_key": ")" + kSecret + R"("}})")
          .as_map()));
  Value body = Value::map();
  body.as_map().set(Value("adaptor"), definition);
  body.as_map().set(Value("connection_id"), Value("c1"));
  body.as_map().set(Value("endpoint_id"), Value("rows"));
  body.as_map().set(Value("page_size"), Value(static_cast<std::int64_t>(rows)));
  const auto request = model::from_value<api::schemas::TestEndpointRequest>(body);

  const auto start = std::chrono::steady_clock::now();
  const api::schemas::TestEndpointResponse answer =
      adaptors::api::test_endpoint::execute_test_endpoint(request, *connection);
  Ours out;
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  bench::require(answer.success, answer.errors.empty() ? "the test failed" : answer.errors.front());
  bench::require(answer.interpreted.is_map(), "no interpretation");
  const Value* records = answer.interpreted.as_map().find("records");
  bench::require(records && records->is_list(), "no records in the interpretation");
  out.records = static_cast<long>(records->as_list().items.size());
  if (const Value* left_out = answer.interpreted.as_map().find("records_left_out")) {
    out.left_out = static_cast<long>(left_out->as_int());
  }
  bench::Tally tally;
  for (long i = 0; i < out.records; i += kSample) tally.add(json::dump(records->as_list().items[static_cast<std::size_t>(i)]));
  out.sampled = tally.str();
  out.body_characters = static_cast<long>(
      utf8::count_code_points(answer.response_body.data(), answer.response_body.data() + answer.response_body.size()));
  if (answer.pagination && answer.pagination->total_records) out.total_records = *answer.pagination->total_records;
  return out;
}

bench::Reference run_python(const std::string& url, const fs::path& dir) {
  const std::string script =
      std::string(bench::kPythonTally) +
      "import json,sys,time,urllib.request\n"
      "t=time.perf_counter()\n"
      "req=urllib.request.Request(sys.argv[1],headers={'Accept-Encoding':'identity'})\n"
      "rows=json.loads(urllib.request.urlopen(req).read())\n"
      "text=json.dumps(rows,indent=2,ensure_ascii=False).replace(sys.argv[2],'***REDACTED***')\n"
      "if len(text)>10000000: text=text[:10000000]+'\\n\\n... [truncated at 10MB]'\n"
      "def flat_of(row):\n"
      " flat={}\n"
      " for p in ('values','extra'):\n"
      "  d=row.get(p)\n"
      "  if isinstance(d,dict):\n"
      "   for k,v in d.items():\n"
      "    if k not in flat: flat[k]=v\n"
      " return flat\n"
      "records=[]\n"
      "shown=2\n"
      "for row in rows:\n"
      " flat=flat_of(row)\n"
      " item=json.dumps(flat,indent=2,ensure_ascii=False)\n"
      " shown+=len(item)+2*item.count('\\n')+4\n"
      " if shown>10000000: break\n"
      " records.append(flat)\n"
      "print('seconds',time.perf_counter()-t)\n"
      "shown_length=lambda r: len(json.dumps(r,indent=2,ensure_ascii=False))\n"
      "assert shown_length(records)<=10000000\n"
      "assert len(records)==len(rows) or shown_length(records+[flat_of(rows[len(records)])])>10000000\n"
      "print('records',len(records))\nprint('left_out',len(rows)-len(records))\nprint('characters',len(text))\ntally=Tally()\n"
      "for i in range(0,len(records)," + std::to_string(kSample) + "): tally.add(json.dumps(records[i]))\n"
      "print('sampled',tally)\n";
  const fs::path py = dir / "trial.py";
  std::ofstream(py) << script;
  return bench::run_reference(std::string(bench::kInterpreter) + " " + bench::shell_quote(py.string()) + " " + bench::shell_quote(url) +
                             " " + bench::shell_quote(kSecret));
}

// --- the server's memory for a large reply ---------------------------------------------

constexpr double kServerBoundMiB = 1024;

// "[0,0,...,0]" of `rows` zeros, gzipped.
std::string gzipped_zeros(long rows) {
  std::string body;
  body.reserve(static_cast<std::size_t>(rows) * 2 + 1);
  body += '[';
  for (long i = 0; i < rows; ++i) body += i == 0 ? "0" : ",0";
  body += ']';
  return test::gzip_text(body, Z_BEST_COMPRESSION);
}

struct Served {
  double peak_mib = 0;
  long records = 0;
  long left_out = 0;
  long body_characters = 0;
  std::string body;  // tally of the shown body
};

long member_count(const Value& map, const char* key) {
  const Value* v = map.is_map() ? map.as_map().find(key) : nullptr;
  return v != nullptr && v->is_int() ? static_cast<long>(v->as_int()) : 0;
}

// One endpoint test of the zeros at `root` through a fresh server: what it
// answered, and its peak memory.
Served serve_zeros(const std::string& root) {
  const std::string adaptor = R"({"type_name": "API Adaptor", "name": "Bench Zeros", "id": "bench-zeros", "version": 1,
    "endpoints": [{"name": "Extract", "id": "zeros", "identifier": "zeros", "method": "GET",
      "url": {"value": "zeros", "assignment": null}, "inherit_headers": true,
      "record_list_path": {"value": "$", "assignment": null},
      "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}}]})";
  vx::testing::NativeProcess server;
  const fs::path folder = server.data_root() / "config" / "Adaptors" / "Bench Zeros";
  fs::create_directories(folder);
  std::ofstream(folder / "Bench Zeros.json") << adaptor;
  server.start();
  bench::require(server.wait_ready(std::chrono::seconds(60)), "the server did not start");
  httplib::Client client = server.client();
  client.set_read_timeout(600, 0);
  const auto saved = client.Post("/api/connections/save", server.own_host(),
                                 R"({"type": "APIConnection", "adaptor_id": "bench-zeros", "name": "Bench zeros",
                                     "connection_details": {"api_root": ")" + root + R"("}})",
                                 "application/json");
  bench::require(saved && saved->status == 200, "the connection was not saved: " + (saved ? saved->body : "no answer"));
  const std::string id = py_str(*json::parse(saved->body).as_map().find("id"));
  const auto tried = client.Post("/api/adaptors/test-endpoint", server.own_host(),
                                 R"({"adaptor": )" + adaptor + R"(, "connection_id": ")" + id +
                                     R"(", "endpoint_id": "zeros"})",
                                 "application/json");
  Served out;
  out.peak_mib = static_cast<double>(bench::process_peak_kib(server.pid())) / 1024.0;
  bench::require(tried && tried->status == 200, "the endpoint test failed: " + (tried ? tried->body.substr(0, 500) : "no answer"));
  const Value answer = json::parse(tried->body);
  const Value* success = answer.as_map().find("success");
  bench::require(success != nullptr && success->truthy(), "the endpoint test failed: " + tried->body.substr(0, 500));
  const Value* interpreted = answer.as_map().find("interpreted");
  bench::require(interpreted != nullptr && interpreted->is_map(), "no interpretation");
  const Value* records = interpreted->as_map().find("records");
  bench::require(records != nullptr && records->is_list(), "no records in the interpretation");
  out.records = static_cast<long>(records->as_list().items.size());
  bench::expect("record_count", member_count(*interpreted, "record_count"), out.records);
  out.left_out = member_count(*interpreted, "records_left_out");
  const std::string& body = answer.as_map().find("response_body")->as_string();
  out.body_characters = static_cast<long>(utf8::count_code_points(body.data(), body.data() + body.size()));
  bench::Tally tally;
  tally.add(body);
  out.body = tally.str();
  server.signal(SIGINT);
  (void)server.wait_exit(std::chrono::seconds(30));
  return out;
}

bench::Reference python_zeros(const std::string& url, const fs::path& dir) {
  const std::string script =
      std::string(bench::kPythonTally) +
      "import gzip,json,resource,sys,urllib.request\n"
      "limit=10_000_000\n"
      "req=urllib.request.Request(sys.argv[1],headers={'Accept-Encoding':'gzip'})\n"
      "rows=json.loads(gzip.decompress(urllib.request.urlopen(req).read()))\n"
      // Every row shows at least four characters ("\n  0"): the rows past
      // these lie beyond the cut.
      "reach=limit//4+1\n"
      "text=json.dumps(rows[:reach],indent=2,ensure_ascii=False)\n"
      "if len(rows)>reach or len(text)>limit: text=text[:limit]+'\\n\\n... [truncated at 10MB]'\n"
      "fits=lambda n: len(json.dumps(rows[:n],indent=2,ensure_ascii=False))<=limit\n"
      "lo,hi=0,min(len(rows),reach)\n"
      "while lo<hi:\n"
      " mid=(lo+hi+1)//2\n"
      " lo,hi=(mid,hi) if fits(mid) else (lo,mid-1)\n"
      "tally=Tally()\ntally.add(text)\n"
      "print('records',lo)\nprint('left_out',len(rows)-lo)\nprint('characters',len(text))\nprint('body',tally)\n"
      "print('peak_mib',resource.getrusage(resource.RUSAGE_SELF).ru_maxrss/1024)\n";
  const fs::path py = dir / "zeros.py";
  std::ofstream(py) << script;
  return bench::run_reference(std::string(bench::kInterpreter) + " " + bench::shell_quote(py.string()) + " " +
                              bench::shell_quote(url));
}

}  // namespace

int main(int argc, char** argv) {
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  // 40,000 rows are the fewest whose pretty-printed body is cut.
  const long rows = bench::size_arg(argc, argv, 1, 100'000L, 40'000L);
  vx::bench::WorkDir dir;
  test::FixtureService service;
  const std::string body = reply_body(rows);
  service.route(test::FixtureHost::primary, "GET", "/api/rows", [&](const test::FixtureRequest&) {
    auto answer = test::FixtureAnswer::json(body);
    answer.headers.emplace_back("X-Total-Count", std::to_string(rows));
    return answer;
  });
  std::printf("reply: %ld rows, %.1f MB\n", rows, static_cast<double>(body.size()) / 1e6);
  const Ours ours = run_ours(service.url(test::FixtureHost::primary, "/api/"), rows);
  const bench::Reference python =
      run_python(service.url(test::FixtureHost::primary, "/api/rows?limit=" + std::to_string(rows) + "&start=0"),
                 dir.path());
  const double theirs_ms = python.positive("seconds") * 1000.0;
  bench::agree("records", std::to_string(ours.records), python["records"]);
  bench::agree("records left out", std::to_string(ours.left_out), python["left_out"]);
  bench::agree("sampled records (count, digest)", ours.sampled, python["sampled"]);
  bench::agree("shown body characters", std::to_string(ours.body_characters), python["characters"]);
  bench::expect("records shown and left out", ours.records + ours.left_out, rows);
  bench::expect("total records reported", ours.total_records, rows);
  std::printf("endpoint test of %ld rows: ours %.0f ms, python3 %.0f ms\n", rows, ours.ms, theirs_ms);
  std::printf("RESULT endpoint_test %.0f ms vs python3 %.0f ms ratio %.2f\n", ours.ms, theirs_ms, theirs_ms / ours.ms);

  // 2,100,000 rows are about the fewest whose records are cut.
  const long zero_rows = bench::size_arg(argc, argv, 2, 134'000'000L, 2'100'000L);
  const std::string zeros = gzipped_zeros(zero_rows);
  service.route(test::FixtureHost::primary, "GET", "/api/zeros", [&](const test::FixtureRequest&) {
    test::FixtureAnswer answer;
    answer.body = zeros;
    // A type the fixture's server does not compress once more itself.
    answer.content_type = "application/json; charset=utf-8";
    answer.headers.emplace_back("Content-Encoding", "gzip");
    return answer;
  });
  std::printf("zeros: %ld rows, %.1f MB, %.1f kB gzipped\n", zero_rows, static_cast<double>(zero_rows * 2 + 1) / 1e6,
              static_cast<double>(zeros.size()) / 1e3);
  const Served served = serve_zeros(service.url(test::FixtureHost::primary, "/api/"));
  std::printf("server peak for %ld zero rows: %.0f MiB (bound %.0f MiB)\n", zero_rows, served.peak_mib,
              kServerBoundMiB);
  const bench::Reference python_served =
      python_zeros(service.url(test::FixtureHost::primary, "/api/zeros"), dir.path());
  bench::agree("zero rows shown", std::to_string(served.records), python_served["records"]);
  bench::agree("zero rows left out", std::to_string(served.left_out), python_served["left_out"]);
  bench::agree("zeros' shown body characters", std::to_string(served.body_characters), python_served["characters"]);
  bench::agree("zeros' shown body (count, digest)", served.body, python_served["body"]);
  const double python_mib = python_served.positive("peak_mib");
  std::printf("python3's peak for the same work: %.0f MiB\n", python_mib);
  bench::require(served.peak_mib <= kServerBoundMiB, "the server's peak memory is above 1 GiB");
  std::printf("RESULT endpoint_test_server_peak %.0f MiB vs python3 %.0f MiB (%ld zero rows)\n", served.peak_mib,
              python_mib, zero_rows);
  return 0;
}
