// Records through a script action's insert on the REST connection itself:
// per record the script POSTs the record's data to an echo route of the
// in-process fixture service and sets the id it answers. Each request takes
// the connection's own path: the Bearer token applied and laid over the
// script's headers, the credential host rule and masking, the retry
// strategy and the connection's shared client. Against python3 running the
// same body in a loop over one keep-alive http.client connection to the same
// route, with the same token, in the same run. Both sides' (name, id) pairs
// must agree, and every request must have arrived with the token. Extra
// line: the cost of one cached run of a trivial `execute`.
//
//   build/relwithdebinfo/bin/bench_script_action [records]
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
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/api/script_loader.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/interpreter.hpp"
#include "backend/python/pybind.hpp"
#include "bench_check.hpp"
#include "support/fixture_service.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx;
using namespace vx::adaptors::api;
using vx::adaptors::RecordList;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr const char* kToken = "bench-token-7f3a";

constexpr const char* kScriptBody = R"PY(
async def execute(context):
    response = await context.connection.request("POST", "/echo", data=context.record.data)
    context.record.data["id"] = response.json()["id"]
    context.record.set_primary_key_value()
    return context.record
)PY";

constexpr const char* kReference = R"PY(
import http.client, json, sys, time
port, n, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port)
headers = {"Content-Type": "application/json", "Authorization": "Bearer " + token}
tally = Tally()
records = [{"id": None, "name": f"u{i}"} for i in range(n)]
start = time.perf_counter()
for data in records:
    conn.request("POST", "/api/echo", body=json.dumps(data), headers=headers)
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
  const long n = bench::size_arg(argc, argv, 1, 20'000L, 200L);
  // A data root of its own, in desktop mode, so loopback stays loopback.
  bench::remove_at_exit(test::isolate_process_data_root());
  test::FixtureService service;
  // The id is derived from the name, so both sides get the same ones.
  service.route(test::FixtureHost::primary, "POST", "/api/echo", [](const test::FixtureRequest& r) {
    Value body = json::parse(r.body);
    const std::string& name = body.as_map().find(std::string_view("name"))->as_string();
    body.as_map().set("id", 1'000'000 + std::stol(name.substr(1)));
    return test::FixtureAnswer::json(json::dump(body), 201);
  });

  const bench::WorkDir work("script");
  const fs::path& dir = work.path();
  std::ofstream(dir / "insert.py") << kScriptBody;

  // The connection as a run opens it: an adaptor with a Bearer token
  // scheme, a connection of it whose root is the fixture service.
  formula::install_formula_expressions();
  install_rest_kinds();
  adaptors::ConnectionsRootOverride connections_root(dir / "Connections");
  AdaptorsRootOverride adaptors_root(dir / "Adaptors");
  auto adaptor = APIAdaptor::from_value(json::parse(
      R"({"name": "Bench", "id": "bench", "version": 1, "auth_schemes": [{"type_name": "Bearer Token", "id": "bearer"}]})"));
  adaptors::ADAPTORS.append(adaptor);
  const std::string details = R"({"id": "c1", "name": "Bench", "connection_details": {"api_root": )" +
                              json::dump(Value(service.url(test::FixtureHost::primary, "/api/"))) +
                              R"(, "bearer_token": ")" + kToken + R"("}})";
  auto connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(details).as_map()));
  bench::require(connection != nullptr, "the adaptor made no REST connection");
  adaptors::CONNECTIONS.append(connection);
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
  ScriptAction action;
  action.script_file = (dir / "insert.py").string();

  double ours_seconds = 0;
  {
    const APIConnection::Entry entry(*connection);
    // Warm up: the interpreter, the script cache, the token, the client.
    {
      RecordInit init;
      init.table = table;
      init.data.set("name", "u0");
      (void)action.insert_records(*table, {Record::make(std::move(init))}, connection.get(), {});
    }
    const auto start = std::chrono::steady_clock::now();
    const RecordList returned = action.insert_records(*table, records, connection.get(), {});
    ours_seconds = seconds_since(start);
    bench::require(returned.size() == records.size(), "the action returned another number of records");
  }
  bench::Tally ours;
  for (const auto& r : records) ours.add(r->data().find("name")->as_string() + "=" + py_str(r->primary_key_value()));
  // Every request of ours went out with the connection's credentials.
  std::size_t with_token = 0;
  const auto journal = service.journal();
  for (const auto& request : journal) with_token += request.header("Authorization") == std::string("Bearer ") + kToken;
  bench::expect("requests of ours with the token", with_token, static_cast<std::size_t>(n) + 1);

  const fs::path reference = dir / "reference.py";
  std::ofstream(reference) << bench::kPythonTally << kReference;
  const std::string port = service.url().substr(service.url().rfind(':') + 1);
  const bench::Reference theirs = bench::run_reference(std::string(bench::kInterpreter) + " " +
                                                       bench::shell_quote(reference.string()) + " " + port + " " +
                                                       std::to_string(n) + " " + kToken);
  bench::agree("(name, id) pairs", ours.str(), theirs["tally"]);
  bench::expect("requests of python3", service.journal().size() - journal.size(), static_cast<std::size_t>(n),
                "python3");

  // One cached run of a trivial plain execute.
  const std::string trivial = (dir / "trivial.py").string();
  python::PyRef none;
  {
    python::Gil gil;
    none = python::ref_of(pybind11::object(pybind11::none()));
  }
  const long runs = bench::smoke_or(20'000L, 200L);
  for (long i = 0; i < runs / 20; ++i) (void)run_script(trivial, none);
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
  adaptors::CONNECTIONS.clear();
  adaptors::ADAPTORS.clear();
  return 0;
}
