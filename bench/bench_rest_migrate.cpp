// A Migrate Records run from PostgreSQL into a REST service, each run in a
// fresh worker process of this program (the engine's worker routine on a
// prepared run folder), beside python3 doing the same by hand: psycopg2
// reading the rows, then one `http.client` POST per record on a kept-alive
// connection, or, beside our max_threads 8, from 8 threads each on a
// kept-alive connection of its own.
//
// The source: a table of N rows of 8 typed columns (bigint key, two texts,
// integer, numeric, boolean, date, timestamp). Each record goes through the
// REST table's Insert endpoint as a Field-Value Dictionary and takes the id
// the service answers with. Lines:
//
//   json-server, connection max_threads 1 and 8, vs python3 on 1 and on 8
//       threads: a json-server the benchmark starts in memory (a fresh one
//       for every run, python3's too); each line prints json-server's CPU
//       seconds over the run's wall time
//   fixture, max_threads 1 and 8, vs python3 on 1 and on 8 threads: the
//       same against the in-process fixture service's echo route, whose own
//       cost per request is small
//   fixture, Insert Multiple by 100 (max_page_size 100: the batches start
//       at 10 and grow by 10 a batch while the replies are quick), vs
//       python3 posting batches of 100 in turn on one connection
//
// The RESULT line is an 8-thread pair: at a CPU share of 0.9 or more in our
// max_threads 8 run json-server is the bound, not either client, and the
// RESULT then comes from the fixture's max_threads 8 line, else from
// json-server's. json-server takes about
// 5 ms a request here and finds each new id by scanning its whole
// collection, so 100,000 rows would keep one thread's run there for over
// eight minutes: its lines use 5,000 rows by default.
//
//   source scripts/test-services.sh && vx_start_test_services
//   build/relwithdebinfo/bin/bench_rest_migrate [json-server rows] [fixture rows]
//
// Needs VX_TEST_PG, node, the json-server module under tests/services, and
// /usr/bin/python3 with psycopg2. Both sides' stores must hold the same
// records (count and a digest of every record less its id) before any
// figure counts.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_check.hpp"
#include "worker_run.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "settings/settings.hpp"
#include "support/database_params.hpp"
#include "support/fixture_service.hpp"
#include "support/temp_dir.hpp"

#ifndef VX_SOURCE_DIR
#error "VX_SOURCE_DIR names the source tree, where the json-server module is"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vx;
using adaptors::database::DatabaseConnection;

// The stored fields, in the order a record's digest line lists them.
const char* const kFields[] = {"ref", "name", "email", "age", "balance", "active", "signup", "last_login"};

// One canonical line per stored record: its fields but the service's id.
std::string record_line(const Value& record) {
  bench::require(record.is_map(), "a stored record is not an object: " + json::dump(record).substr(0, 200));
  std::string line;
  for (const char* field : kFields) {
    const Value* v = record.as_map().find(field);
    line += (line.empty() ? "" : "\t") + (v ? json::dump(*v) : std::string("-"));
  }
  return line;
}

// Both sides' records, sorted (records in flight arrive in any order): the
// first pair that differs is shown before the check stops the benchmark.
void agree_records(const std::string& what, std::vector<std::string> ours, std::vector<std::string> theirs) {
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const auto [a, b] = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  if (a != ours.end() || b != theirs.end()) {
    std::printf("first record that differs:\n  ours:      %s\n  reference: %s\n", a != ours.end() ? a->c_str() : "(none)",
                b != theirs.end() ? b->c_str() : "(none)");
  }
  bench::Tally ours_tally, theirs_tally;
  for (const auto& line : ours) ours_tally.add(line);
  for (const auto& line : theirs) theirs_tally.add(line);
  bench::agree(what, ours_tally.str(), theirs_tally.str());
}

// --- json-server ----------------------------------------------------------------------

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    bench::fail("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The json-servers running: a check that stops the benchmark stops them too.
std::vector<pid_t>& running_servers() {
  static std::vector<pid_t> pids;
  static const bool registered = [] {
    std::atexit([] {
      for (const pid_t pid : running_servers()) ::kill(pid, SIGTERM);
    });
    return true;
  }();
  (void)registered;
  return pids;
}

// A json-server holding an empty "people" collection in memory (its data
// from a module, so nothing is written back to a file), stopped with it.
class JsonServer {
 public:
  explicit JsonServer(const fs::path& folder) : port_(free_port()) {
    fs::create_directories(folder);
    std::ofstream(folder / "db.js") << "module.exports = () => ({people: []});\n";
    const std::string bin = std::string(VX_SOURCE_DIR) + "/tests/services/node_modules/json-server/lib/cli/bin.js";
    bench::require(fs::exists(bin), bin + " is missing: run scripts/install-deps.sh --tests");
    pid_ = ::fork();
    if (pid_ == 0) {
      (void)!::chdir(folder.c_str());
      const std::string port = std::to_string(port_);
      const std::string log = (folder / "json-server.log").string();
      (void)!std::freopen(log.c_str(), "w", stdout);
      (void)!std::freopen(log.c_str(), "a", stderr);
      ::execlp("node", "node", bin.c_str(), "--host", "127.0.0.1", "--port", port.c_str(), "--quiet", "db.js",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    running_servers().push_back(pid_);
    for (int i = 0; i < 300; ++i) {
      if (get("/people").status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bench::fail("json-server did not answer on port " + std::to_string(port_) + "; see " +
                (folder / "json-server.log").string());
  }
  ~JsonServer() {
    auto& pids = running_servers();
    pids.erase(std::remove(pids.begin(), pids.end(), pid_), pids.end());
    ::kill(pid_, SIGTERM);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
  }
  JsonServer(const JsonServer&) = delete;
  JsonServer& operator=(const JsonServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Its user and system CPU seconds so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis, from field 3 on.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Every stored person's line.
  std::vector<std::string> records() const {
    const auto answer = get("/people");
    bench::require(answer.status == 200, "json-server's records could not be read: " + answer.body.substr(0, 200));
    std::vector<std::string> lines;
    const Value stored = json::parse(answer.body);
    bench::require(stored.is_list(), "json-server's records are not a list: " + answer.body.substr(0, 200));
    for (const auto& record : stored.as_list().items) lines.push_back(record_line(record));
    return lines;
  }

 private:
  struct Got {
    int status = 0;
    std::string body;
  };
  Got get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    const auto response = client.Get(path);
    if (!response) return {};
    return {response->status, response->body};
  }

  int port_;
  pid_t pid_ = -1;
};

// --- the fixture service -----------------------------------------------------------------

// The echo routes: each record answered with an id, its line kept per side.
class Echo {
 public:
  explicit Echo(test::FixtureService& service) {
    // The connection test before each run.
    service.route(test::FixtureHost::primary, "GET", "/api/people",
                  [](const test::FixtureRequest&) { return test::FixtureAnswer::json("[]"); });
    for (const std::string side : {"ours", "theirs"}) {
      const std::string root = side == "ours" ? "/api/" : "/ref/";
      service.route(test::FixtureHost::primary, "POST", root + "people", [this, side](const test::FixtureRequest& r) {
        const Value record = json::parse(r.body);
        const std::int64_t id = keep(side, {record_line(record)});
        return test::FixtureAnswer::json("{\"id\": " + std::to_string(id) + "}", 201);
      });
      service.route(test::FixtureHost::primary, "POST", root + "bulk", [this, side](const test::FixtureRequest& r) {
        const Value rows = json::parse(r.body);
        std::vector<std::string> lines;
        for (const auto& row : rows.as_list().items) lines.push_back(record_line(row));
        const std::size_t n = lines.size();
        const std::int64_t last = keep(side, std::move(lines));
        std::string ids;
        for (std::int64_t id = last - static_cast<std::int64_t>(n) + 1; id <= last; ++id) {
          ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        }
        return test::FixtureAnswer::json("{\"ids\": [" + ids + "]}");
      });
    }
  }
  // What `side` sent since the last call, forgotten then.
  std::vector<std::string> take(const std::string& side) {
    std::lock_guard lock(mutex_);
    auto& kept = side == "ours" ? ours_ : theirs_;
    std::vector<std::string> taken = std::move(kept);
    kept.clear();
    return taken;
  }

 private:
  // The last id given.
  std::int64_t keep(const std::string& side, std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    auto& kept = side == "ours" ? ours_ : theirs_;
    kept.insert(kept.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    next_id_ += static_cast<std::int64_t>(lines.size());
    return next_id_;
  }

  std::mutex mutex_;
  std::vector<std::string> ours_, theirs_;
  std::int64_t next_id_ = 0;
};

// --- the adaptor and the projects --------------------------------------------------------------

Value adaptor_json() {
  Value adaptor = json::parse(R"({
    "type_name": "API Adaptor", "name": "Bench People", "id": "bench-people", "version": 1,
    "endpoints": [
      {"name": "Test", "id": "ping", "identifier": "ping", "method": "GET",
       "url": {"value": "people?_limit=1", "assignment": null}, "inherit_headers": true,
       "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}},
      {"name": "Insert", "id": "create", "identifier": "create", "method": "POST",
       "url": {"value": "people", "assignment": null}, "inherit_headers": true,
       "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null},
       "record_format_method": {"type": "Field-Value Dictionary"}, "data_format_set_id": "plain",
       "remove_null_fields": true, "send_record_in_data": true, "id_path": {"value": "id", "assignment": null}},
      {"name": "Insert Multiple", "id": "create_many", "identifier": "create_many", "method": "POST",
       "url": {"value": "bulk", "assignment": null}, "inherit_headers": true,
       "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null},
       "record_format_method": {"type": "Field-Value Dictionary"}, "data_format_set_id": "plain",
       "remove_null_fields": true, "send_record_list_in_data": true, "max_page_size": 100,
       "ids_path": {"value": "ids", "assignment": null}}
    ],
    "tables": {}})");
  DataFormatSet plain;
  plain.id = "plain";
  plain.name = "Plain";
  plain.string_format = StringFormatOption::Unquoted;
  adaptor.as_map().set(Value("data_schemes"), Value::list({plain.to_json()}));
  const std::string fields = R"({"id": {"name": "id", "type_name": "Integer"}, "ref": {"name": "ref", "type_name": "Integer"},
      "name": {"name": "name", "type_name": "String"}, "email": {"name": "email", "type_name": "String"},
      "age": {"name": "age", "type_name": "Integer"}, "balance": {"name": "balance", "type_name": "Numeric"},
      "active": {"name": "active", "type_name": "Boolean"}, "signup": {"name": "signup", "type_name": "Date"},
      "last_login": {"name": "last_login", "type_name": "DateTime"}})";
  Value tables = Value::map();
  for (const auto& [table, action, endpoint] : {std::tuple{"people", "insert", "create"},
                                                std::tuple{"people_bulk", "insert_multiple", "create_many"}}) {
    tables.as_map().set(Value(table), json::parse(std::string(R"({"type": "APITable", "name": ")") + table +
                                                  R"(", "primary_key_field_name": "id", "fields": )" + fields +
                                                  R"(, "specific_action_set": {"adaptor_id": "bench-people", ")" +
                                                  action + R"(": {"action_type": "endpoint", "endpoint_id": ")" +
                                                  endpoint + R"("}}})"));
  }
  adaptor.as_map().set(Value("tables"), tables);
  return adaptor;
}

// One project of one procedure holding one Migrate Records step from the
// PostgreSQL table into the REST table, saved where the worker reads it.
projects::ProjectPtr make_project(const std::string& name, const std::string& source_table,
                                  const std::string& rest_connection, const std::string& rest_table) {
  Value step = Value::map();
  auto& s = step.as_map();
  s.set(Value("type_name"), Value("Migrate Records"));
  s.set(Value("id"), Value("migrate"));
  s.set(Value("identifier"), Value("Migrate people"));
  s.set(Value("source_connection_id"), Value("bench-pg"));
  s.set(Value("source_table_name"), Value(source_table));
  s.set(Value("target_connection_id"), Value(rest_connection));
  s.set(Value("target_table_name"), Value(rest_table));
  s.set(Value("field_mappings"), bench::source_field_mappings(kFields));
  return bench::save_one_step_project(settings().PROJECTS / name, std::move(step));
}

// --- the reference ------------------------------------------------------------------------

// Reads the rows with psycopg2 and POSTs each (or each batch of 100) with
// http.client, as a hand-written loader would: on `threads` threads, each
// taking every threads-th record on a kept-alive connection of its own. The
// values are written as the step's plain data format writes them.
constexpr const char* kPython = R"PY(
import http.client, json, sys, threading, urllib.parse
import psycopg2
dsn, table, url, batch, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
target = urllib.parse.urlsplit(url)
conn = psycopg2.connect(dsn)
cur = conn.cursor()
cur.execute('SELECT ref, name, email, age, balance, active, signup, last_login FROM %s ORDER BY ref' % table)
rows = cur.fetchall()
conn.close()
def record(r):
    return {'ref': r[0], 'name': r[1], 'email': r[2], 'age': r[3], 'balance': float(r[4]), 'active': r[5],
            'signup': r[6].isoformat(), 'last_login': str(r[7])}
if batch == 1:
    units = [[r] for r in rows]
else:
    units = [rows[b:b + batch] for b in range(0, len(rows), batch)]
ids = [0] * threads
failures = []
def post_share(slot):
    try:
        link = http.client.HTTPConnection(target.hostname, target.port)
        for unit in units[slot::threads]:
            body = record(unit[0]) if batch == 1 else [record(r) for r in unit]
            link.request('POST', target.path, body=json.dumps(body).encode('utf-8'),
                         headers={'Content-Type': 'application/json'})
            reply = link.getresponse()
            data = reply.read()
            if reply.status not in (200, 201):
                raise RuntimeError('HTTP %d: %r' % (reply.status, data[:200]))
            answer = json.loads(data)
            ids[slot] += (answer.get('id') is not None) if batch == 1 else len(answer['ids'])
        link.close()
    except Exception as e:
        failures.append(repr(e))
workers = [threading.Thread(target=post_share, args=(slot,)) for slot in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
if failures:
    sys.exit('failed: %s' % failures[0])
print('ids %d' % sum(ids))
)PY";

struct Line {
  std::string name;
  double ours_s = 0, theirs_s = 0;
  long rows = 0;
  double cpu_share = -1, ref_cpu_share = -1;  // json-server's CPU seconds over wall, per side
  double ours_rate() const { return static_cast<double>(rows) / ours_s; }
  double theirs_rate() const { return static_cast<double>(rows) / theirs_s; }
  double ratio() const { return theirs_s / ours_s; }
};

}  // namespace

int main(int argc, char** argv) {
  if (const auto rc = bench::worker_role(argc, argv)) return *rc;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* pg = std::getenv("VX_TEST_PG");
  if (pg == nullptr) bench::fail("VX_TEST_PG is not set: source scripts/test-services.sh and run vx_start_test_services");
  const long json_rows = bench::size_arg(argc, argv, 1, 5'000L, 200L);
  const long fixture_rows = bench::size_arg(argc, argv, 2, 100'000L, 1'000L);
  bench::require(json_rows >= 1 && fixture_rows >= 1, "the row counts must be positive");

  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  vx::bench::WorkDir work;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::printf("rows: %ld on json-server, %ld on the fixture service; work folder %s\n", json_rows, fixture_rows,
              work.path().c_str());
  formula::install_formula_expressions();
  adaptors::api::install_rest_kinds();

  // The source tables, one per size.
  auto db_adaptor = std::make_shared<adaptors::database::DatabaseAdaptor>();
  adaptors::ADAPTORS.append(db_adaptor);
  auto db = std::static_pointer_cast<DatabaseConnection>(
      db_adaptor->make_connection(test::database_params("bench-pg", "bench-pg", "POSTGRESQL", std::string(pg), 4)));
  db->save();
  auto exec = [&](const std::string& sql) {
    auto lease = db->engine()->connect();
    lease->exec(sql);
    if (lease->in_transaction()) lease->commit();
  };
  const std::string small_table = "vx_rest_src_" + std::to_string(json_rows);
  const std::string large_table = "vx_rest_src_" + std::to_string(fixture_rows);
  for (const auto& [table, n] : {std::pair{small_table, json_rows}, std::pair{large_table, fixture_rows}}) {
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table +
         " (ref BIGINT PRIMARY KEY, name TEXT, email TEXT, age INTEGER, balance NUMERIC(12,2), active BOOLEAN, "
         "signup DATE, last_login TIMESTAMP)");
    exec("INSERT INTO " + table +
         " SELECT i, 'Name ' || i || CASE WHEN i % 7 = 0 THEN ' Zoë' ELSE '' END, 'user' || i || '@example.test', "
         "i % 90, ((i * 37) % 1000000) / 100.0, i % 3 = 0, DATE '2015-01-01' + (i % 3650), "
         "TIMESTAMP '2025-01-01 00:00:00' + (i * 7919 % 31536000) * INTERVAL '1 second' "
         "FROM generate_series(1, " + std::to_string(n) + ") AS i");
  }

  // The adaptor, where the workers load it, and a connection per service
  // and thread count.
  auto adaptor = adaptors::api::APIAdaptor::from_value(adaptor_json());
  adaptor->save();
  adaptors::ADAPTORS.append(adaptor);
  auto save_connection = [&](const std::string& id, const std::string& root, int threads) {
    Value details = Value::map();
    details.as_map().set(Value("api_root"), Value(root));
    ValueMap p;
    p.set(Value("id"), Value(id));
    p.set(Value("name"), Value(id));
    p.set(Value("max_threads"), Value(std::int64_t{threads}));
    p.set(Value("connection_details"), details);
    adaptor->make_connection(p)->save();
  };

  test::FixtureService service;
  Echo echo(service);
  const fs::path script = work / "reference.py";
  std::ofstream(script) << kPython;
  auto reference = [&](const std::string& table, const std::string& url, int batch, int threads) {
    const auto start = std::chrono::steady_clock::now();
    const auto ref = bench::run_reference("/usr/bin/python3 " + bench::shell_quote(script.string()) + " " +
                                          bench::shell_quote(pg) + " " + table + " " + bench::shell_quote(url) + " " +
                                          std::to_string(batch) + " " + std::to_string(threads));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair{seconds, std::stol(ref["ids"])};
  };
  int run_number = 0;
  auto ours = [&](const std::string& connection, const std::string& table, const std::string& rest_table) {
    const std::string name = "Bench " + std::to_string(++run_number);
    const fs::path run = bench::prepare_run(make_project(name, table, connection, rest_table), name);
    const bench::Ran ran = bench::run_process({self, bench::worker_arg(run)}, work / (name + ".log"));
    const std::string summary = bench::check_run(run);
    return std::pair{ran.seconds, run};
  };

  std::vector<Line> lines;
  auto show = [](const Line& l) {
    std::printf("%s: ours %.0f rec/s (%.2f s) vs python3 %.0f rec/s (%.2f s), ratio %.3f", l.name.c_str(),
                l.ours_rate(), l.ours_s, l.theirs_rate(), l.theirs_s, l.ratio());
    if (l.cpu_share >= 0) std::printf(", json-server CPU/wall ours %.2f, python3 %.2f", l.cpu_share, l.ref_cpu_share);
    std::printf("\n");
  };

  // json-server, a fresh one for each side of each line.
  for (const int threads : {1, 8}) {
    Line line{.name = "json-server, max_threads " + std::to_string(threads), .rows = json_rows};
    std::vector<std::string> ours_records, theirs_records;
    {
      JsonServer server(work / ("json-ours-" + std::to_string(threads)));
      const std::string id = "bench-json-" + std::to_string(threads);
      save_connection(id, server.url() + "/", threads);
      const double cpu0 = server.cpu_seconds();
      const auto [seconds, run] = ours(id, small_table, "people");
      line.ours_s = seconds;
      line.cpu_share = (server.cpu_seconds() - cpu0) / seconds;
      ours_records = server.records();
      if (ours_records.size() != static_cast<std::size_t>(json_rows)) bench::show_errors(run);
    }
    {
      JsonServer server(work / ("json-ref-" + std::to_string(threads)));
      const double cpu0 = server.cpu_seconds();
      const auto [seconds, ids] = reference(small_table, server.url() + "/people", 1, threads);
      line.theirs_s = seconds;
      line.ref_cpu_share = (server.cpu_seconds() - cpu0) / seconds;
      bench::expect("reference ids", ids, json_rows, "python3");
      theirs_records = server.records();
    }
    bench::expect("records stored", ours_records.size(), static_cast<std::size_t>(json_rows));
    agree_records("records stored, " + line.name, std::move(ours_records), std::move(theirs_records));
    show(line);
    lines.push_back(line);
  }

  // The fixture service's echo routes.
  struct FixtureLine {
    std::string name, rest_table;
    int threads, batch;
  };
  for (const FixtureLine& f : {FixtureLine{"fixture, max_threads 1", "people", 1, 1},
                               FixtureLine{"fixture, max_threads 8", "people", 8, 1},
                               FixtureLine{"fixture, Insert Multiple by 100", "people_bulk", 1, 100}}) {
    Line line{.name = f.name, .rows = fixture_rows};
    const std::string id = "bench-fixture-" + std::to_string(f.threads) + "-" + std::to_string(f.batch);
    save_connection(id, service.url(test::FixtureHost::primary, "/api/"), f.threads);
    const auto [seconds, run] = ours(id, large_table, f.rest_table);
    line.ours_s = seconds;
    std::vector<std::string> ours_records = echo.take("ours");
    if (ours_records.size() != static_cast<std::size_t>(fixture_rows)) bench::show_errors(run);
    bench::expect("records received", ours_records.size(), static_cast<std::size_t>(fixture_rows));
    const auto [ref_seconds, ids] =
        reference(large_table, service.url(test::FixtureHost::primary, f.batch == 1 ? "/ref/people" : "/ref/bulk"),
                  f.batch, f.threads);
    line.theirs_s = ref_seconds;
    bench::expect("reference ids", ids, fixture_rows, "python3");
    agree_records("records received, " + line.name, std::move(ours_records), echo.take("theirs"));
    show(line);
    lines.push_back(line);
  }

  for (const auto& table : {small_table, large_table}) exec("DROP TABLE IF EXISTS " + table);
  // json-server at max_threads 8 unless it was the bound of our run there.
  const Line& json8 = lines[1];
  const Line& chosen = json8.cpu_share >= 0.9 ? lines[3] : json8;
  std::printf("the result is the %s line's (json-server CPU/wall at max_threads 8: %.2f)\n", chosen.name.c_str(),
              json8.cpu_share);
  std::printf("RESULT rest_migrate %.0f rec/s vs python_http_client %.0f rec/s ratio %.3f\n", chosen.ours_rate(),
              chosen.theirs_rate(), chosen.ratio());
  adaptors::ADAPTORS.clear();
  return 0;
}
