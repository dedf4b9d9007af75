// Records through a script action's insert: per record the script POSTs the
// record's data to an echo route of the in-process fixture service and sets
// the id it answers, against python3 running the same body in a loop over
// one keep-alive http.client connection to the same route, in the same run.
// Both sides' (name, id) pairs must agree. Extra line: the cost of one
// cached run of a trivial `execute`.
//
//   build/relwithdebinfo/bin/bench_script_action [records]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/script_context.hpp"
#include "backend/adaptors/api/script_errors.hpp"
#include "backend/adaptors/api/script_loader.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/interpreter.hpp"
#include "backend/python/pybind.hpp"
#include "bench_check.hpp"
#include "support/fixture_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx;
using namespace vx::adaptors::api;
using vx::adaptors::RecordList;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Script requests over one kept-alive libcurl handle per sending thread.
class BenchConnection final : public APIConnection {
 public:
  explicit BenchConnection(std::string root) : root_(std::move(root)) { name = "Bench"; }
  ScriptHttpResponse script_request(const ScriptHttpRequest& request) override {
    thread_local CURL* h = curl_easy_init();
    thread_local curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    ScriptHttpResponse answer;
    const std::string url = root_ + request.url;
    const std::string body = json::dump(request.data);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) throw RuntimeError(curl_easy_strerror(code));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status_code);
    if (request.raise_on_error && (answer.status_code < 200 || answer.status_code > 299)) {
      throw script_http_error(request.method, request.url, answer.status_code, answer.body);
    }
    return answer;
  }
  [[nodiscard]] ValueMap script_connection_details() const override { return {}; }
  [[nodiscard]] ValueMap script_variable_dictionary() const override { return {}; }

 private:
  std::string root_;
};

constexpr const char* kScriptBody = R"PY(
async def execute(context):
    response = await context.connection.request("POST", "/echo", data=context.record.data)
    context.record.data["id"] = response.json()["id"]
    context.record.set_primary_key_value()
    return context.record
)PY";

constexpr const char* kReference = R"PY(
import http.client, json, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port)
tally = Tally()
records = [{"id": None, "name": f"u{i}"} for i in range(n)]
start = time.perf_counter()
for data in records:
    conn.request("POST", "/echo", body=json.dumps(data), headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    data["id"] = json.loads(response.read())["id"]
seconds = time.perf_counter() - start
for data in records:
    tally.add(f"{data['name']}={data['id']}")
print("seconds", seconds)
print("tally", tally)
)PY";

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 20000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test::FixtureService service;
  // The id is derived from the name, so both sides get the same ones.
  service.route(test::FixtureHost::primary, "POST", "/echo", [](const test::FixtureRequest& r) {
    Value body = json::parse(r.body);
    const std::string& name = body.as_map().find(std::string_view("name"))->as_string();
    body.as_map().set("id", 1'000'000 + std::stol(name.substr(1)));
    return test::FixtureAnswer::json(json::dump(body), 201);
  });

  const fs::path dir = fs::temp_directory_path() / ("vx-bench-script-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench::remove_at_exit(dir);
  std::ofstream(dir / "insert.py") << kScriptBody;
  std::ofstream(dir / "trivial.py") << "def execute(context):\n    return 1\n";

  auto table = std::make_shared<vx::adaptors::api::APITable>("users");
  for (auto [name, kind] : {std::pair{"id", FieldKindId::Integer}, {"name", FieldKindId::String}}) {
    auto f = field_kind(kind).make();
    f->name = name;
    f->post_init();
    table->fields.add(std::move(f));
  }
  table->primary_key_field_name = "id";
  RecordList records;
  records.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    RecordInit init;
    init.table = table;
    init.data.set("name", "u" + std::to_string(i));
    records.push_back(Record::make(std::move(init)));
  }
  BenchConnection connection(service.url());
  ScriptAction action;
  action.script_file = (dir / "insert.py").string();

  // Warm up: the interpreter, the script cache, the request threads.
  {
    RecordInit init;
    init.table = table;
    init.data.set("name", "u0");
    (void)action.insert_records(*table, {Record::make(std::move(init))}, &connection, {});
  }
  const auto start = std::chrono::steady_clock::now();
  const RecordList returned = action.insert_records(*table, records, &connection, {});
  const double ours_seconds = seconds_since(start);
  bench::require(returned.size() == records.size(), "the action returned another number of records");
  bench::Tally ours;
  for (const auto& r : records) ours.add(r->data().find("name")->as_string() + "=" + py_str(r->primary_key_value()));

  const fs::path reference = dir / "reference.py";
  std::ofstream(reference) << bench::kPythonTally << kReference;
  const std::string port = service.url().substr(service.url().rfind(':') + 1);
  const bench::Reference theirs = bench::run_reference(std::string(python::executable()) + " " +
                                                       bench::shell_quote(reference.string()) + " " + port + " " +
                                                       std::to_string(n));
  bench::agree("(name, id) pairs", ours.str(), theirs["tally"]);

  // One cached run of a trivial plain execute.
  const std::string trivial = (dir / "trivial.py").string();
  python::PyRef none;
  {
    python::Gil gil;
    none = python::ref_of(pybind11::object(pybind11::none()));
  }
  for (int i = 0; i < 1000; ++i) (void)run_script(trivial, none);
  const long runs = 20000;
  const auto trivial_start = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) (void)run_script(trivial, none);
  const double per_run_us = seconds_since(trivial_start) / static_cast<double>(runs) * 1e6;

  const double ours_rate = static_cast<double>(n) / ours_seconds;
  const double theirs_rate = static_cast<double>(n) / theirs.positive("seconds");
  std::printf("records: %ld through insert, one request each\n", n);
  std::printf("ours: %.0f rec/s (%.1f us/record)\n", ours_rate, 1e6 / ours_rate);
  std::printf("python3 http.client loop: %.0f rec/s (%.1f us/record)\n", theirs_rate, 1e6 / theirs_rate);
  std::printf("trivial execute: %.2f us per cached run\n", per_run_us);
  std::printf("RESULT script_action %.0f rec/s vs python3 %.0f rec/s ratio %.3f\n", ours_rate, theirs_rate,
              ours_rate / theirs_rate);
  return 0;
}
