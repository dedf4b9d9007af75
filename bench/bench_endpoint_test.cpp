// Trying an Extract endpoint whose one page is a 20 MB JSON array of
// 100,000 rows with two field dict paths, as the adaptor editor's endpoint
// test does it: the exchange captured, the body pretty-printed and cut at
// 10,000,000 characters, the rows read and flattened, the paging reported.
// Beside it python3 in the same run fetches the same reply with urllib, then
// json.loads, json.dumps(indent=2, ensure_ascii=False), the cut and the
// flattening loop (timed inside python3). The connection holds a secret
// (an API key), so the masker looks for it in every form over the whole
// captured body; one row not sampled carries it, so the shown bodies agree
// only when both sides masked it (python3 replaces it as written with the
// answer's mask).
//
//   build/release/bin/bench_endpoint_test [rows]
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
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "bench_check.hpp"
#include "support/fixture_service.hpp"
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
      "records=[]\n"
      "for row in rows:\n"
      " flat={}\n"
      " for p in ('values','extra'):\n"
      "  d=row.get(p)\n"
      "  if isinstance(d,dict):\n"
      "   for k,v in d.items():\n"
      "    if k not in flat: flat[k]=v\n"
      " records.append(flat)\n"
      "print('seconds',time.perf_counter()-t)\n"
      "print('records',len(records))\nprint('characters',len(text))\ntally=Tally()\n"
      "for i in range(0,len(records)," + std::to_string(kSample) + "): tally.add(json.dumps(records[i]))\n"
      "print('sampled',tally)\n";
  const fs::path py = dir / "trial.py";
  std::ofstream(py) << script;
  return bench::run_reference(std::string(bench::kInterpreter) + " " + bench::shell_quote(py.string()) + " " + bench::shell_quote(url) +
                             " " + bench::shell_quote(kSecret));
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
  bench::agree("sampled records (count, digest)", ours.sampled, python["sampled"]);
  bench::agree("shown body characters", std::to_string(ours.body_characters), python["characters"]);
  bench::expect("records", ours.records, rows);
  bench::expect("total records reported", ours.total_records, rows);
  std::printf("endpoint test of %ld rows: ours %.0f ms, python3 %.0f ms\n", rows, ours.ms, theirs_ms);
  std::printf("RESULT endpoint_test %.0f ms vs python3 %.0f ms ratio %.2f\n", ours.ms, theirs_ms, theirs_ms / ours.ms);
  return 0;
}
