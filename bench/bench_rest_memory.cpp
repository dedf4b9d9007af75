// The memory of a paged REST read with large pages: 50 pages of 50 MiB
// (records of an id, a name and a text of about 2 KB) from the loopback
// fixture service, read through the connection's paged read at max_threads
// 8 and each page made into records, in a child process of its own whose
// peak memory (VmHWM) is the figure; python3 reads the same pages with
// http.client and json in its own process. Both sides' records agree by
// count and by a digest of every record before the figure counts. The
// reference figure is what eight pages in flight hold as bodies alone.
//
// Then pages of many small records (about 40 bytes each) from a service
// that ignores the page size asked for: a read of 500 records, as the
// explorer reads, of one 200 MiB page (alone and four at once), and a
// whole read of 10 such pages taking its records a chunk at a time, each
// in a fresh child; python3 reads the same page and takes its first 500
// records, and the records of both sides agree by count and digest.
//
// Then the explorer's read of 500 of one such page through the running
// program as a user starts it (VexilonNative with its default settings, so
// its application log at DEBUG, in a home of its own, the adaptor file
// where it finds adaptors, the connection saved through the API), for each
// record list path the guides teach: "$", "$[*]" and "data.items" (the
// page's array inside its "data" member), and the other JSONPath forms over
// the same rows: bracketed names ("$['data']", "$[\"data\"]",
// "$['my.data']"), a slice ("$.results[0:100]"), every member of an object
// ("$.data.*"), a descent ("$..items[*]"), a filter ("$[?(@.a)]"), several
// names ("$['a','b']"), several indexes ("$.data[0,1,2]") and an escaped
// quote ("$['my\'data'][*]"), and "$" again for a table whose records are
// each read by its id through an Extract Single endpoint ("one/<id>"),
// python3 picking the same rows; alone and four at once, each in
// a fresh server whose peak memory (VmHWM) is the figure. Every answer's
// 500 records agree by count and digest with python3's first 500 of the
// same page. RESULT rest_memory_small_records is the largest single read.
//
// Last, a whole Migrate Records run of those 10 pages into a CSV file, as
// the program runs it: a worker process of its own on a prepared run folder,
// the pages asked for by offset, 100 records a page (the service ignoring
// that size), max_threads 10, each page linked to the next by a Link header
// (record list path "$[*]"), again with the next address in the body beside
// the rows ("items", "$['items']", "$..items[*]", "$['my\'data'][*]"), and the first again with
// the run's log at DEBUG; its
// peak memory is the figure (the largest of the runs). python3 reads the
// same pages with http.client and json and writes them with csv. Each file
// must hold every record the service served exactly once before a figure
// counts.
//
//   build/relwithdebinfo/bin/bench_rest_memory [pages] [MiB per page] [MiB per small-records page]
//   VX_BENCH_SMOKE=1 build/relwithdebinfo/bin/bench_rest_memory   (4 pages of 1 MiB; small records 2 pages of 2 MiB)
//   VX_BENCH_ONLY=server (the reads through the running program alone) or =migrate (the runs alone);
//   VX_BENCH_SERVER_ALONE=1 (the reads through the running program one at a time only);
//   VX_BENCH_FORMS=bracketed,sliced,... (the explorer reads of those tables only);
//   VX_BENCH_ONLY=migrate-forms (the runs by "$['items']", "$..items[*]" and "$['my\'data'][*]" alone)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "bench_check.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"
#include "support/temp_dir.hpp"
#include "worker_run.hpp"
#include "api/native_process.hpp"

namespace fs = std::filesystem;
using namespace vx;
using namespace vx::adaptors::api;

namespace {

constexpr int kThreads = 8;
constexpr long kTextBytes = 2000;

// One record's text: its id's digits, then letters that depend on the id.
std::string record_text(long id) {
  std::string out = std::to_string(id) + ":";
  out.reserve(kTextBytes);
  for (long i = 0; static_cast<long>(out.size()) < kTextBytes; ++i) out += static_cast<char>('a' + (id * 7 + i) % 26);
  return out;
}

// The page of `per_page` records starting after `start`, of `total`.
std::string page_body(long start, long per_page, long total) {
  std::string out = "[";
  out.reserve(static_cast<std::size_t>(per_page * (kTextBytes + 48)) + 2);
  for (long id = start + 1; id <= std::min(start + per_page, total); ++id) {
    if (out.size() > 1) out += ", ";
    out += "{\"id\": " + std::to_string(id) + ", \"name\": \"r" + std::to_string(id) + "\", \"body\": \"" +
           record_text(id) + "\"}";
  }
  return out + "]";
}

std::shared_ptr<adaptors::api::APITable> rows_table() {
  auto table = std::make_shared<adaptors::api::APITable>("rows");
  const std::pair<const char*, const char*> fields[] = {{"id", "Integer"}, {"name", "String"}, {"body", "String"}};
  for (const auto& [name, type] : fields) {
    table->fields.add(Field::from_json(
        json::parse(std::string(R"({"type_name": ")") + type + R"(", "name": ")" + name + R"("})")));
  }
  table->primary_key_field_name = "id";
  return table;
}

// One small record, as a service of many small rows sends it.
void small_record(std::string& out, long id) {
  out += "{\"id\":" + std::to_string(id) + ",\"a\":\"abcdefgh\",\"b\":12345,\"c\":true}";
}

// The page of `rows` small records after `start`, of `total`, whatever
// page size was asked for.
std::string small_page_body(long start, long rows, long total) {
  std::string out = "[";
  out.reserve(static_cast<std::size_t>(rows * 52) + 2);
  for (long id = start + 1; id <= std::min(start + rows, total); ++id) {
    if (out.size() > 1) out += ',';
    small_record(out, id);
  }
  return out + "]";
}

// The same rows as the members of one object, each under its id.
std::string small_members_body(long start, long rows, long total) {
  std::string out = "{";
  out.reserve(static_cast<std::size_t>(rows * 64) + 2);
  for (long id = start + 1; id <= std::min(start + rows, total); ++id) {
    if (out.size() > 1) out += ',';
    out += "\"" + std::to_string(id) + "\":";
    small_record(out, id);
  }
  return out + "}";
}

std::shared_ptr<adaptors::api::APITable> small_table() {
  auto table = std::make_shared<adaptors::api::APITable>("small");
  const std::pair<const char*, const char*> fields[] = {
      {"id", "Integer"}, {"a", "String"}, {"b", "Integer"}, {"c", "Boolean"}};
  for (const auto& [name, type] : fields) {
    table->fields.add(Field::from_json(
        json::parse(std::string(R"({"type_name": ")") + type + R"(", "name": ")" + name + R"("})")));
  }
  table->primary_key_field_name = "id";
  return table;
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The bench's connection and endpoint: offset paging of `per_page`, the
// rows the body's top-level array.
struct Reading {
  std::shared_ptr<APIConnection> connection;
  Pagination scheme;
  std::shared_ptr<ExtractEndpoint> endpoint;
  std::shared_ptr<Logging> log = Logging::holding(LogLevel::WARNING);
};

std::unique_ptr<Reading> reading(const std::string& base, long per_page, const std::string& path) {
  install_rest_kinds();
  formula::install_formula_expressions();
  auto adaptor = APIAdaptor::from_value(json::parse(R"({"name": "Bench", "id": "bench", "version": 1})"));
  adaptors::ADAPTORS.append(adaptor);
  auto r = std::make_unique<Reading>();
  r->connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
      json::parse(R"({"id": "c1", "name": "Bench", "max_threads": )" + std::to_string(kThreads) +
                  R"(, "connection_details": {"api_root": ")" + base + R"("}})")
          .as_map()));
  r->scheme = model::from_json<Pagination>(
      R"({"name": "o", "per_page_value": )" + std::to_string(per_page) +
      R"(, "per_page_parameter": "limit", "offset_parameter": "start", "total_entries_header": "X-Total-Count"})");
  r->endpoint = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(
      R"({"name": "Extract", "identifier": "rows", "method": "GET", "url": ")" + path + R"(", "endpoint_info": {},
          "inherit_headers": true, "record_list_path": {"value": "$", "assignment": null}})")));
  r->endpoint->pagination = &r->scheme;
  // Plain bodies, as the reference reads them.
  r->endpoint->endpoint_info.add_header(Value("Accept-Encoding"), Value("identity"));
  return r;
}

// Our read, in the child: every page made into records, tallied, let go.
int read_ours(const std::string& base, long per_page) {
  auto r = reading(base, per_page, "/rows");
  const auto table = rows_table();
  APIConnection::Entry entry(*r->connection);
  bench::Tally tally;
  long n = 0;
  {
    auto pages = paginated_requests(page_reader(*r->endpoint, *r->connection), {.logger = r->log.get()});
    while (auto page = pages->next()) {
      for (const auto& record : (*page)->make_records(table)) {
        std::string line;
        for (const char* field : {"id", "name", "body"}) {
          const Value* v = record->data().find(field);
          line += (line.empty() ? "" : "|") + (v ? py_str(*v) : std::string("<missing>"));
        }
        tally.add(line);
        ++n;
      }
      (void)r->log->take_held();
    }
  }
  std::printf("records %ld\ntally %s\npeak_kib %ld\n", n, tally.str().c_str(), peak_kib());
  return 0;
}

std::string small_line(const Record& record) {
  std::string line;
  for (const char* field : {"id", "a", "b", "c"}) {
    const Value* v = record.data().find(field);
    line += (line.empty() ? "" : "|") + (v ? py_str(*v) : std::string("<missing>"));
  }
  return line;
}

// Reads of small records, in the child: `reads` reads at once of `limit`
// records each (0: the whole table, its records taken a chunk at a time).
int read_small(const std::string& base, long per_page, int reads, long limit) {
  auto r = reading(base, per_page, "/small");
  const auto table = small_table();
  APIConnection::Entry entry(*r->connection);
  std::vector<bench::Tally> tallies(static_cast<std::size_t>(reads));
  std::vector<long> counts(static_cast<std::size_t>(reads), 0);
  std::vector<std::string> failures(static_cast<std::size_t>(reads));
  std::vector<std::thread> threads;
  for (int i = 0; i < reads; ++i) {
    threads.emplace_back([&, i] {
      try {
        PagedReadOptions options{.logger = r->log.get()};
        if (limit > 0) options.limit = limit;
        auto pages = paginated_requests(page_reader(*r->endpoint, *r->connection), std::move(options));
        while (auto page = pages->next()) {
          // A chunk at a time, as a run takes them; the page let go first.
          PageRecords records(std::move(*page), table);
          while (!records.done()) {
            for (const auto& record : records.take(10'000)) {
              tallies[static_cast<std::size_t>(i)].add(small_line(*record));
              ++counts[static_cast<std::size_t>(i)];
            }
          }
        }
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < reads; ++i) {
    bench::require(failures[static_cast<std::size_t>(i)].empty(), "read failed: " + failures[static_cast<std::size_t>(i)]);
    bench::expect("every read's records", tallies[static_cast<std::size_t>(i)].str(), tallies[0].str());
  }
  std::printf("records %ld\ntally %s\npeak_kib %ld\n", counts[0], tallies[0].str().c_str(), peak_kib());
  return 0;
}

// python3 reads page after page and takes the first `limit` records (0:
// all of them), as our reads do.
bench::Reference read_python_small(const std::string& base, long total, long per_page, long limit,
                                   const fs::path& dir, const std::string& route = "small",
                                   const std::string& pick = "") {
  const std::string script = std::string(bench::kPythonTally) +
                             "import http.client,json,sys,resource\nfrom urllib.parse import urlparse\n"
                             "u=urlparse(sys.argv[1])\ntotal,per,limit=int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])\n"
                             "route=sys.argv[5]\npick=sys.argv[6] if len(sys.argv)>6 else ''\n"
                             "n=0\ntally=Tally()\nstart=0\n"
                             "def s(v): return 'True' if v is True else str(v)\n"
                             "while start<total and (limit==0 or n<limit):\n"
                             " c=http.client.HTTPConnection(u.hostname,u.port)\n"
                             " c.request('GET','/%s?limit=%d&start=%d'%(route,per,start))\n"
                             " rows=json.loads(c.getresponse().read())\n"
                             " if route=='nested': rows=rows['data']['items']\n"
                             " if pick: rows=eval(pick,{'body':rows})\n"
                             " for r in rows:\n"
                             "  if limit and n>=limit: break\n"
                             "  tally.add('%s|%s|%s|%s'%(r['id'],r['a'],r['b'],s(r['c'])))\n"
                             "  n+=1\n"
                             " start+=len(rows)\n"
                             " rows=None\n"
                             " c.close()\n"
                             "print('records',n)\nprint('tally',tally)\n"
                             "print('peak_kib',resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n";
  const fs::path py = dir / "read_small.py";
  std::ofstream(py) << script;
  return bench::run_reference("/usr/bin/python3 " + bench::shell_quote(py.string()) + " " + bench::shell_quote(base) +
                              " " + std::to_string(total) + " " + std::to_string(per_page) + " " +
                              std::to_string(limit) + " " + route + (pick.empty() ? "" : " " + bench::shell_quote(pick)));
}

bench::Reference read_python(const std::string& base, long total, long per_page, const fs::path& dir) {
  const std::string script = std::string(bench::kPythonTally) +
                             "import http.client,json,sys\nfrom urllib.parse import urlparse\n"
                             "u=urlparse(sys.argv[1])\ntotal,per=int(sys.argv[2]),int(sys.argv[3])\n"
                             "c=http.client.HTTPConnection(u.hostname,u.port)\nn=0\ntally=Tally()\nstart=0\n"
                             "while start<total:\n"
                             " c.request('GET','/rows?limit=%d&start=%d'%(per,start))\n"
                             " for r in json.loads(c.getresponse().read()):\n"
                             "  tally.add('%s|%s|%s'%(r['id'],r['name'],r['body']))\n"
                             "  n+=1\n"
                             " start+=per\n"
                             "print('records',n)\nprint('tally',tally)\n";
  const fs::path py = dir / "read.py";
  std::ofstream(py) << script;
  return bench::run_reference("/usr/bin/python3 " + bench::shell_quote(py.string()) + " " + bench::shell_quote(base) +
                              " " + std::to_string(total) + " " + std::to_string(per_page));
}


// --- the explorer through a running server ------------------------------------------------

// The record list paths of the explorer's reads: a table for each, the
// route whose page it reads, and how python3 picks the same rows from the
// parsed page (`body`; for "nested" from its items). "bare" ("$") and
// "each" ("$[*]") read the page's top-level array, "nested" ("data.items")
// the array inside its "data" member, the rest the same rows through the
// other forms JSONPath has: bracketed names, a slice, every member of an
// object, a descent and a filter of the items, several names ("a" holds
// the rows, "b" is not there), several indexes (the rows are the one item
// of "data") and a name with an escaped quote.
struct ExplorerForm {
  const char* table;
  const char* route;
  const char* path;
  const char* pick;
  bool single = false;  // each record read by its id ("one/<id>")
};
constexpr ExplorerForm kExplorerForms[] = {
    {"bare", "small", "$", ""},
    {"each", "small", "$[*]", ""},
    {"nested", "nested", "data.items", ""},
    {"bracketed", "keyed", "$['data']", "body['data']"},
    {"quoted", "keyed", "$[\"data\"]", "body['data']"},
    {"dotted", "dotted", "$['my.data']", "body['my.data']"},
    {"sliced", "results", "$.results[0:100]", "body['results'][0:100]"},
    {"members", "members", "$.data.*", "list(body['data'].values())"},
    {"descent", "nested", "$..items[*]", ""},
    {"filtered", "small", "$[?(@.a)]", "[r for r in body if 'a' in r]"},
    {"names", "lettered", "$['a','b']", "body['a']"},
    {"indexes", "listed", "$.data[0,1,2]", "body['data'][0]"},
    {"escaped", "apostrophe", "$['my\\'data'][*]", "body[\"my'data\"]"},
    {"single", "small", "$", "", true},
};

// A text as a JSON string's inside.
std::string json_inside(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The adaptor file of the small records as a user writes it, one table
// for each record list path of the explorer's reads. Pages by offset,
// `per_page` records a page asked for (the service gives its own pages),
// the total in a header.
std::string explorer_adaptor_json(long per_page) {
  std::string endpoints;
  std::string tables;
  for (const auto& [table, route, path, pick, single] : kExplorerForms) {
    endpoints += std::string(endpoints.empty() ? "" : ",") + R"({"name": "Extract", "id": ")" + table +
                 R"(", "identifier": ")" + table + R"(", "method": "GET", "url": {"value": ")" + route +
                 R"(", "assignment": null}, "inherit_headers": true,
         "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null},
         "pagination_id": "offsets", "record_list_path": {"value": ")" + json_inside(path) + R"(", "assignment": null}})";
    tables += std::string(tables.empty() ? "" : ",") + "\"" + table + R"(": {"type": "APITable", "name": ")" + table +
              R"(", "primary_key_field_name": "id",
      "fields": {"id": {"name": "id", "type_name": "Integer"}, "a": {"name": "a", "type_name": "String"},
                 "b": {"name": "b", "type_name": "Integer"}, "c": {"name": "c", "type_name": "Boolean"}},
      "specific_action_set": {"adaptor_id": "bench-explorer",
                              "extract": {"action_type": "endpoint", "endpoint_id": ")" + table + R"("})" +
              (single ? R"(, "extract_single": {"action_type": "endpoint", "endpoint_id": "one"})" : "") + "}}";
  }
  endpoints += R"(, {"name": "Extract Single", "id": "one", "identifier": "one", "method": "GET",
         "url": {"value": "one/<id>", "assignment": null}, "inherit_headers": true,
         "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, "record_path": "$"})";
  return R"({"type_name": "API Adaptor", "name": "Bench Explorer", "id": "bench-explorer", "version": 1,
    "pagination_schemes": [{"id": "offsets", "name": "Offsets", "per_page_value": )" +
         std::to_string(per_page) + R"(, "per_page_parameter": "limit",
                            "offset_parameter": "start", "total_entries_header": "X-Total-Count"}],
    "endpoints": [)" + endpoints + R"(], "tables": {)" + tables + "}}";
}

// The tally of the records of one explorer answer, as small_line writes a
// record's values.
std::pair<long, std::string> answer_tally(const std::string& body) {
  const Value answer = json::parse(body);
  const Value* records = answer.is_map() ? answer.as_map().find("records") : nullptr;
  bench::require(records != nullptr && records->is_list(), "the explorer answered no records: " + body.substr(0, 300));
  bench::Tally tally;
  long n = 0;
  for (const Value& record : records->as_list().items) {
    std::string line;
    for (const char* field : {"id", "a", "b", "c"}) {
      const Value* v = record.is_map() ? record.as_map().find(field) : nullptr;
      line += (line.empty() ? "" : "|") + (v ? py_str(*v) : std::string("<missing>"));
    }
    tally.add(line);
    ++n;
  }
  return {n, tally.str()};
}

struct ServedRead {
  double mib = 0;  // the server's peak
  std::vector<std::pair<long, std::string>> answers;
};

// The program as a user starts it (its default settings: the application
// log at DEBUG), the adaptor file where it finds adaptors: a connection
// saved through the API, then `reads` explorer reads at once of `limit`
// records of `table`. Its peak memory (VmHWM) after them is the figure.
ServedRead serve_reads(const std::string& base, long per_page, const std::string& table, int reads, long limit) {
  vx::testing::NativeProcess server;
  const fs::path folder = server.data_root() / "config" / "Adaptors" / "Bench Explorer";
  fs::create_directories(folder);
  std::ofstream(folder / "Bench Explorer.json") << explorer_adaptor_json(per_page);
  server.start();
  bench::require(server.wait_ready(std::chrono::seconds(60)), "the server did not start");
  auto client = [&server] {
    httplib::Client c = server.client();
    c.set_read_timeout(1800, 0);
    return c;
  };
  const std::string connection =
      R"({"type": "APIConnection", "adaptor_id": "bench-explorer", "name": "Bench explorer", "max_threads": 8,
          "connection_details": {"api_root": ")" + base + R"(/"}})";
  const auto saved = client().Post("/api/connections/save", server.own_host(), connection, "application/json");
  bench::require(saved && saved->status == 200, "the connection was not saved: " + (saved ? saved->body : "no answer"));
  const Value saved_json = json::parse(saved->body);
  const std::string id = py_str(*saved_json.as_map().find("id"));
  ServedRead out;
  out.answers.resize(static_cast<std::size_t>(reads));
  std::vector<std::string> failures(static_cast<std::size_t>(reads));
  std::vector<std::thread> threads;
  for (int i = 0; i < reads; ++i) {
    threads.emplace_back([&, i] {
      const std::string query = R"({"table_name": ")" + table + R"(", "offset": 0, "limit": )" + std::to_string(limit) + "}";
      const auto answer =
          client().Post("/api/connections/" + id + "/query-data", server.own_host(), query, "application/json");
      if (!answer || answer->status != 200) {
        failures[static_cast<std::size_t>(i)] = answer ? std::to_string(answer->status) + " " + answer->body.substr(0, 500)
                                                       : std::string("no answer");
        return;
      }
      out.answers[static_cast<std::size_t>(i)] = answer_tally(answer->body);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) bench::require(f.empty(), "an explorer read of '" + table + "' failed: " + f);
  out.mib = bench::process_peak_kib(server.pid()) / 1024.0;
  server.signal(SIGINT);
  (void)server.wait_exit(std::chrono::seconds(30));
  return out;
}

// --- the Migrate Records run -------------------------------------------------------------

constexpr int kMigrateThreads = 10;

// The adaptor of the small records, read by offsets, 100 records a page
// asked for (the service gives its own pages): the tables "small" (rows by
// `$[*]`) and "bare" (by `$`) follow each page's "next" link to the next
// one, the tables "wrapped" (rows in `items`) and "nested" (in `data.items`)
// the next address in the body beside the rows.
Value small_adaptor_json() {
  struct Read {
    const char* table;
    const char* route;
    const char* paging;
    const char* path;
  };
  const Read reads[] = {{"small", "pages", "pages", "$[*]"},
                        {"wrapped", "wrapped", "in_body", "items"},
                        {"bare", "pages", "pages", "$"},
                        {"nested", "nested-pages", "in_body", "data.items"},
                        {"bracketed", "wrapped", "in_body", "$['items']"},
                        {"descent", "nested-pages", "in_body", "$..items[*]"},
                        {"escaped", "apostrophe-pages", "in_body", "$['my\\'data'][*]"}};
  std::string endpoints = R"({"name": "Test", "id": "ping", "identifier": "ping", "method": "GET",
       "url": {"value": "ping", "assignment": null}, "inherit_headers": true,
       "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}})";
  std::string tables;
  for (const auto& [table, route, paging, path] : reads) {
    const std::string id = std::string("list_") + table;
    endpoints += R"(, {"name": "Extract", "id": ")" + id + R"(", "identifier": ")" + id +
                 R"(", "method": "GET", "url": {"value": ")" + route +
                 R"(", "assignment": null}, "inherit_headers": true,
       "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null},
       "pagination_id": ")" + paging + R"(", "record_list_path": {"value": ")" + json_inside(path) + R"(", "assignment": null}})";
    tables += std::string(tables.empty() ? "" : ", ") + "\"" + table + R"(": {"type": "APITable", "name": ")" + table +
              R"(", "primary_key_field_name": "id",
      "fields": {"id": {"name": "id", "type_name": "Integer"}, "a": {"name": "a", "type_name": "String"},
                 "b": {"name": "b", "type_name": "Integer"}, "c": {"name": "c", "type_name": "Boolean"}},
      "specific_action_set": {"adaptor_id": "bench-small",
                              "extract": {"action_type": "endpoint", "endpoint_id": ")" + id + R"("}}})";
  }
  return json::parse(R"({
    "type_name": "API Adaptor", "name": "Bench Small", "id": "bench-small", "version": 1,
    "pagination_schemes": [{"id": "pages", "name": "Pages", "per_page_value": 100, "per_page_parameter": "limit",
                            "offset_parameter": "start", "next_url_link_header": "next"},
                           {"id": "in_body", "name": "In the body", "per_page_value": 100, "per_page_parameter": "limit",
                            "offset_parameter": "start", "next_url_path": "next"}],
    "endpoints": [)" + endpoints + R"(],
    "tables": {)" + tables + "}}");
}

// One project of one procedure holding one Migrate Records step from the
// REST table `table` into the CSV file "copy", saved where the worker reads it.
projects::ProjectPtr migrate_project(const std::string& name, const std::string& table, bool debug_log = false) {
  Value step = Value::map();
  auto& s = step.as_map();
  s.set(Value("type_name"), Value("Migrate Records"));
  s.set(Value("id"), Value("migrate"));
  s.set(Value("identifier"), Value("Migrate small records"));
  s.set(Value("source_connection_id"), Value("bench-small-rest"));
  s.set(Value("source_table_name"), Value(table));
  s.set(Value("target_connection_id"), Value("bench-small-csv"));
  s.set(Value("target_table_name"), Value("copy"));
  s.set(Value("field_mappings"), bench::source_field_mappings(std::vector<std::string>{"id", "a", "b", "c"}));
  Value run_settings;
  if (debug_log) {
    run_settings = Value::map();
    run_settings.as_map().set(Value("log_level"), Value(static_cast<std::int64_t>(LogLevel::DEBUG)));
  }
  return bench::save_one_step_project(settings().PROJECTS / name, std::move(step), run_settings);
}

// Holds `file` (a header "id,a,b,c", then one line a record) to the records
// served: ids 1 to `total`, each exactly once, each with the page's other
// values. `truth` is how that side writes true.
void expect_each_record_once(const std::string& who, const fs::path& file, long total, const std::string& truth) {
  std::ifstream in(file);
  bench::require(static_cast<bool>(in), who + ": " + file.string() + " cannot be read");
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  bench::expect(who + "'s header", line, std::string("id,a,b,c"));
  const std::string rest = ",abcdefgh,12345," + truth;
  std::vector<bool> seen(static_cast<std::size_t>(total) + 1, false);
  long rows = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto comma = line.find(',');
    char* end = nullptr;
    const long id = std::strtol(line.c_str(), &end, 10);
    bench::require(comma != std::string::npos && end == line.c_str() + comma && id >= 1 && id <= total,
                   who + ": a line that is not a record served: " + line.substr(0, 200));
    bench::require(!seen[static_cast<std::size_t>(id)], who + ": record " + std::to_string(id) + " written twice");
    bench::require(line.compare(comma, std::string::npos, rest) == 0, who + ": record " + std::to_string(id) +
                                                                           " written as " + line.substr(0, 200));
    seen[static_cast<std::size_t>(id)] = true;
    ++rows;
  }
  bench::expect(who + ": records written once each", rows, total);
}

// python3 pages through the same pages and writes each record with csv.
bench::Reference migrate_python(const std::string& base, const fs::path& out, const fs::path& dir) {
  const std::string script =
      "import csv,http.client,json,sys,resource\nfrom urllib.parse import urlparse\n"
      "u=urlparse(sys.argv[1])\nn=0\n"
      "with open(sys.argv[2],'w',newline='') as f:\n"
      " w=csv.writer(f)\n w.writerow(['id','a','b','c'])\n"
      " while True:\n"
      "  c=http.client.HTTPConnection(u.hostname,u.port)\n"
      "  c.request('GET','/pages?limit=100&start=%d'%n)\n"
      "  rows=json.loads(c.getresponse().read())\n"
      "  c.close()\n"
      "  if not rows: break\n"
      "  for r in rows:\n"
      "   w.writerow([r['id'],r['a'],r['b'],r['c']])\n"
      "   n+=1\n"
      "  rows=None\n"
      "print('records',n)\n"
      "print('peak_kib',resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n";
  const fs::path py = dir / "migrate.py";
  std::ofstream(py) << script;
  return bench::run_reference("/usr/bin/python3 " + bench::shell_quote(py.string()) + " " + bench::shell_quote(base) +
                              " " + bench::shell_quote(out.string()));
}

// Runs the worker on `run`, its output into `log`, and gives its peak
// memory (VmHWM) and seconds. The peak is read from the worker's own
// status while it runs: the resource usage a parent gets back also counts
// what the process held before it became the worker, which here is the
// benchmark's own memory.
std::pair<double, double> run_worker(const fs::path& run, const fs::path& log) {
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  const std::string arg = bench::worker_arg(run);
  char* args[] = {const_cast<char*>(self.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  bench::require(rc == 0, "the worker could not be started");
  const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
  long peak_kib = 0;
  int status = 0;
  for (;;) {
    {
      std::ifstream in(status_file);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::max(peak_kib, std::atol(line.c_str() + 6));
      }
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    bench::require(done == 0, "waitpid failed for the worker");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::show_errors(run);
    bench::fail("the worker failed (status " + std::to_string(status) + "); its output: " + log.string());
  }
  return {peak_kib / 1024.0, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  // The worker role: the engine's own routine on a prepared run folder,
  // in the data root of the benchmark that started it.
  if (const auto rc = bench::worker_role(argc, argv)) return *rc;
  // Desktop mode: loopback addresses stay loopback addresses.
  (void)test::isolate_process_data_root();
  if (argc == 4 && std::string(argv[1]) == "--read") return read_ours(argv[2], std::atol(argv[3]));
  if (argc == 6 && std::string(argv[1]) == "--small") {
    return read_small(argv[2], std::atol(argv[3]), std::atoi(argv[4]), std::atol(argv[5]));
  }

  const bool smoke = get_environment("VX_BENCH_SMOKE").value_or("") == "1";
  const long pages = argc > 1 ? std::atol(argv[1]) : smoke ? 4 : 50;
  const long mb = argc > 2 ? std::atol(argv[2]) : smoke ? 1 : 50;
  const long small_mb = argc > 3 ? std::atol(argv[3]) : smoke ? 2 : 200;
  const long small_pages = smoke ? 2 : 10;
  bench::require(pages > 0 && mb > 0 && small_mb > 0, "pages and MiB per page must be positive");
  const long per_page = mb * (1L << 20) / (kTextBytes + 40);
  const long total = pages * per_page;

  test::TempDir dir;
  bench::remove_at_exit(dir.path());
  test::FixtureService service;
  service.route(test::FixtureHost::primary, "GET", "/rows", [total](const test::FixtureRequest& r) {
    auto number = [&](const char* key) {
      const auto at = r.target.find(key);
      return at == std::string::npos ? 0L : std::atol(r.target.c_str() + at + std::string(key).size());
    };
    const long start = number("start=");
    const long limit = number("limit=");
    auto answer = test::FixtureAnswer::json(page_body(start, limit > 0 ? limit : 1, total));
    answer.headers.emplace_back("X-Total-Count", std::to_string(total));
    return answer;
  });
  // Small records: whole pages of `small_rows` whatever the size asked for.
  std::string sample;
  small_record(sample, 1);
  const long small_rows = small_mb * (1L << 20) / static_cast<long>(sample.size() + 7);
  const long small_total = small_pages * small_rows;
  service.route(test::FixtureHost::primary, "GET", "/small", [small_rows, small_total](const test::FixtureRequest& r) {
    const auto at = r.target.find("start=");
    const long start = at == std::string::npos ? 0L : std::atol(r.target.c_str() + at + 6);
    auto answer = test::FixtureAnswer::json(small_page_body(start, small_rows, small_total));
    answer.headers.emplace_back("X-Total-Count", std::to_string(small_total));
    return answer;
  });
  service.route(test::FixtureHost::primary, "GET", "/nested", [small_rows, small_total](const test::FixtureRequest& r) {
    const auto at = r.target.find("start=");
    const long start = at == std::string::npos ? 0L : std::atol(r.target.c_str() + at + 6);
    auto answer = test::FixtureAnswer::json("{\"meta\": {\"total\": " + std::to_string(small_total) +
                                            "}, \"data\": {\"items\": " + small_page_body(start, small_rows, small_total) +
                                            "}}");
    answer.headers.emplace_back("X-Total-Count", std::to_string(small_total));
    return answer;
  });
  // The same rows inside an object: `{"<member>": rows}`, or as the
  // members of an object inside it (`{"data": {"<id>": row, ...}}`).
  auto wrapped = [small_rows, small_total](const std::string& member, bool as_members) {
    return [=](const test::FixtureRequest& r) {
      const auto at = r.target.find("start=");
      const long start = at == std::string::npos ? 0L : std::atol(r.target.c_str() + at + 6);
      const std::string rows = as_members ? small_members_body(start, small_rows, small_total)
                                          : small_page_body(start, small_rows, small_total);
      auto answer = test::FixtureAnswer::json("{\"" + member + "\": " + rows + "}");
      answer.headers.emplace_back("X-Total-Count", std::to_string(small_total));
      return answer;
    };
  };
  service.route(test::FixtureHost::primary, "GET", "/keyed", wrapped("data", false));
  service.route(test::FixtureHost::primary, "GET", "/dotted", wrapped("my.data", false));
  service.route(test::FixtureHost::primary, "GET", "/results", wrapped("results", false));
  service.route(test::FixtureHost::primary, "GET", "/members", wrapped("data", true));
  service.route(test::FixtureHost::primary, "GET", "/lettered", wrapped("a", false));
  service.route(test::FixtureHost::primary, "GET", "/apostrophe", wrapped("my'data", false));
  // One record by its id, as its row on the page holds it.
  service.fallback(test::FixtureHost::primary, [](const test::FixtureRequest& r) {
    if (r.target.rfind("/one/", 0) != 0) return test::FixtureAnswer::json("{}", 404);
    std::string record;
    small_record(record, std::atol(r.target.c_str() + 5));
    return test::FixtureAnswer::json(record);
  });
  // The rows as the one item of a list: {"data": [rows]}.
  service.route(test::FixtureHost::primary, "GET", "/listed", [small_rows, small_total](const test::FixtureRequest& r) {
    const auto at = r.target.find("start=");
    const long start = at == std::string::npos ? 0L : std::atol(r.target.c_str() + at + 6);
    auto answer = test::FixtureAnswer::json("{\"data\": [" + small_page_body(start, small_rows, small_total) + "]}");
    answer.headers.emplace_back("X-Total-Count", std::to_string(small_total));
    return answer;
  });
  const std::string base = service.url();

  // VX_BENCH_ONLY=migrate: the Migrate Records runs alone; =migrate-info:
  // those at INFO alone; =migrate-debug: the run at DEBUG alone (its report
  // takes the most disk); =server: the explorer through the running program
  // alone.
  const std::string only = get_environment("VX_BENCH_ONLY").value_or("");
  if (only.empty()) {
    // Our read in a fresh process of its own, so its peak is the read's.
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --read " + bench::shell_quote(base) + " " +
                                std::to_string(per_page);
    const bench::Reference ours = bench::run_reference(command);
    const bench::Reference python = read_python(base, total, per_page, dir.path());
    bench::agree("records read", ours["records"], python["records"]);
    bench::expect("records read", ours["records"], std::to_string(total));
    bench::agree("records (count, digest)", ours["tally"], python["tally"]);
    const double peak_mib = ours.positive("peak_kib") / 1024.0;
    const long in_flight_mib = kThreads * mb;
    std::printf("%ld pages of %ld MiB (%ld records of about %ld bytes each), max_threads %d: peak RSS of our read %.0f MiB\n",
                pages, mb, total, kTextBytes + 40, kThreads, peak_mib);
    std::printf("RESULT rest_memory %.0f MiB vs pages_in_flight %ld MiB\n", peak_mib, in_flight_mib);

    // The explorer's read of 500, alone and four at once, and a whole read.
    constexpr long kExplorerLimit = 500;
    auto small = [&](int reads, long limit, long per_page) {
      return bench::run_reference("/proc/" + std::to_string(::getpid()) + "/exe --small " + bench::shell_quote(base) +
                                  " " + std::to_string(per_page) + " " + std::to_string(reads) + " " +
                                  std::to_string(limit));
    };
    const bench::Reference one = small(1, kExplorerLimit, kExplorerLimit);
    const bench::Reference four = small(4, kExplorerLimit, kExplorerLimit);
    const bench::Reference py_one = read_python_small(base, small_total, kExplorerLimit, kExplorerLimit, dir.path());
    for (const bench::Reference* r : {&one, &four}) {
      bench::agree("explorer records (count, digest)", (*r)["tally"], py_one["tally"]);
      bench::expect("explorer records", (*r)["records"], std::to_string(kExplorerLimit));
    }
    const bench::Reference whole = small(1, 0, small_rows);
    const bench::Reference py_whole = read_python_small(base, small_total, small_rows, 0, dir.path());
    bench::agree("whole read's records (count, digest)", whole["tally"], py_whole["tally"]);
    bench::expect("whole read's records", whole["records"], std::to_string(small_total));
    const double one_mib = one.positive("peak_kib") / 1024.0;
    std::printf("small records: pages of %ld MiB (%ld records of %zu bytes), service ignoring the page size:\n",
                small_mb, small_rows, sample.size());
    std::printf("  read of %ld: %.0f MiB (python3 %.0f MiB); four at once %.0f MiB\n", kExplorerLimit, one_mib,
                py_one.positive("peak_kib") / 1024.0, four.positive("peak_kib") / 1024.0);
    std::printf("  whole read of %ld pages: %.0f MiB (python3 %.0f MiB)\n", small_pages,
                whole.positive("peak_kib") / 1024.0, py_whole.positive("peak_kib") / 1024.0);
  }

  // The explorer's read of 500 through the running program, for each of
  // the record list paths the guides teach, alone and four at once.
  if (only.empty() || only == "server") {
    constexpr long kExplorerLimit = 500;
    // python3's rows of each route and pick, read once.
    std::map<std::string, bench::Reference> references;
    auto reference = [&](const ExplorerForm& form) -> const bench::Reference& {
      const std::string key = std::string(form.route) + "|" + form.pick;
      auto it = references.find(key);
      if (it == references.end()) {
        it = references
                 .emplace(key, read_python_small(base, small_total, kExplorerLimit, kExplorerLimit, dir.path(),
                                                 form.route, form.pick))
                 .first;
      }
      return it->second;
    };
    // VX_BENCH_FORMS: the tables of the forms to read, by commas (all when unset).
    const std::string chosen = get_environment("VX_BENCH_FORMS").value_or("");
    // VX_BENCH_SERVER_ALONE=1: the single reads only (as for a build whose
    // four reads at once would take more memory than the machine spares).
    const bool alone = get_environment("VX_BENCH_SERVER_ALONE").value_or("") == "1";
    double largest = 0;
    double largest_four = 0;
    std::printf("explorer reads of %ld through the running program (default settings), pages of %ld MiB:\n",
                kExplorerLimit, small_mb);
    for (const ExplorerForm& form : kExplorerForms) {
      const std::string table = form.table;
      const char* path = form.path;
      if (!chosen.empty() && ("," + chosen + ",").find("," + table + ",") == std::string::npos) continue;
      const bench::Reference& py = reference(form);
      const ServedRead one = serve_reads(base, kExplorerLimit, table, 1, kExplorerLimit);
      const ServedRead four = alone ? ServedRead{} : serve_reads(base, kExplorerLimit, table, 4, kExplorerLimit);
      for (const ServedRead* r : {&one, &four}) {
        for (const auto& [count, tally] : r->answers) {
          bench::expect(std::string("explorer records of '") + path + "'", std::to_string(count),
                        std::to_string(kExplorerLimit));
          bench::agree(std::string("explorer records of '") + path + "' (count, digest)", tally, py["tally"]);
        }
      }
      std::printf("  '%s'%s: server peak %.0f MiB, four at once %.0f MiB (python3 %.0f MiB)\n", path,
                  form.single ? " (each record by its id)" : "", one.mib, four.mib, py.positive("peak_kib") / 1024.0);
      std::fflush(stdout);
      largest = std::max(largest, one.mib);
      largest_four = std::max(largest_four, four.mib);
    }
    std::printf("RESULT rest_memory_small_records %.0f MiB (four at once %.0f MiB) vs page_body %ld MiB\n", largest,
                largest_four, small_mb);
  }

  if (only == "server") return 0;

  // A whole Migrate Records run of the small pages into a CSV file: the
  // service's page from the offset asked, whatever size is asked, with a
  // link to the next one while there is one, in a Link header (as
  // json-server links them) or in the body beside the rows.
  service.route(test::FixtureHost::primary, "GET", "/ping",
                [](const test::FixtureRequest&) { return test::FixtureAnswer::json("[]"); });
  auto page_requests = std::make_shared<std::atomic<long>>(0);
  service.route(test::FixtureHost::primary, "GET", "/pages",
                [small_rows, small_total, base, page_requests](const test::FixtureRequest& r) {
                  ++*page_requests;
                  const auto at = r.target.find("start=");
                  const long start = at == std::string::npos ? 0L : std::atol(r.target.c_str() + at + 6);
                  auto answer = test::FixtureAnswer::json(small_page_body(start, small_rows, small_total));
                  if (start + small_rows < small_total) {
                    answer.headers.emplace_back("Link", "<" + base + "/pages?limit=100&start=" +
                                                            std::to_string(start + small_rows) + ">; rel=\"next\"");
                  }
                  return answer;
                });
  // The rows in a member of the body ("items"), or of a member of it
  // ("data.items"), the next address beside them.
  auto in_body = [small_rows, small_total, base, page_requests](const char* route, bool nested,
                                                               const std::string& member = "items") {
    return [=](const test::FixtureRequest& r) {
      ++*page_requests;
      const auto at = r.target.find("start=");
      const long start = at == std::string::npos ? 0L : std::atol(r.target.c_str() + at + 6);
      const std::string next = start + small_rows < small_total ? "\"" + base + route + "?limit=100&start=" +
                                                                      std::to_string(start + small_rows) + "\""
                                                                : std::string("null");
      const std::string rows = small_page_body(start, small_rows, small_total);
      return test::FixtureAnswer::json(nested ? "{\"data\": {\"items\": " + rows + "}, \"next\": " + next + "}"
                                              : "{\"" + member + "\": " + rows + ", \"next\": " + next + "}");
    };
  };
  service.route(test::FixtureHost::primary, "GET", "/wrapped", in_body("/wrapped", false));
  service.route(test::FixtureHost::primary, "GET", "/nested-pages", in_body("/nested-pages", true));
  service.route(test::FixtureHost::primary, "GET", "/apostrophe-pages", in_body("/apostrophe-pages", false, "my'data"));
  {
    auto adaptor = APIAdaptor::from_value(small_adaptor_json());
    adaptor->save();
    adaptors::ADAPTORS.append(adaptor);
    ValueMap rest;
    Value details = Value::map();
    details.as_map().set(Value("api_root"), Value(base + "/"));
    rest.set(Value("id"), Value("bench-small-rest"));
    rest.set(Value("name"), Value("bench-small-rest"));
    rest.set(Value("max_threads"), Value(std::int64_t{kMigrateThreads}));
    rest.set(Value("connection_details"), details);
    adaptor->make_connection(rest)->save();
  }
  const fs::path csv_folder = dir.path() / "csv";
  fs::create_directories(csv_folder);
  std::ofstream(csv_folder / "copy.csv") << "id,a,b,c\n";
  {
    auto csv_adaptor = std::make_shared<adaptors::csv::CSVAdaptor>();
    adaptors::ADAPTORS.append(csv_adaptor);
    ValueMap p;
    p.set(Value("id"), Value("bench-small-csv"));
    p.set(Value("name"), Value("bench-small-csv"));
    p.set(Value("metadata_cache_enabled"), Value(false));
    p.set(Value("path"), Value(csv_folder.string()));
    csv_adaptor->make_connection(p)->save();
  }
  struct Ran {
    double mib = 0, seconds = 0;
    long requests = 0;
    std::uintmax_t run_folder_bytes = 0;  // its report, log and state, once checked
    std::string summary;
  };
  std::vector<Ran> runs;
  struct Migration {
    const char* table;
    bool debug_log;
    const char* how;
  };
  const Migration migrations[] = {{"small", false, "'$[*]', next page by Link header"},
                                  {"wrapped", false, "'items', next page in the body"},
                                  {"bare", false, "'$', next page by Link header"},
                                  {"nested", false, "'data.items', next page in the body"},
                                  {"small", true, "'$[*]', next page by Link header, run's log at DEBUG"},
                                  {"bare", true, "'$', next page by Link header, run's log at DEBUG"},
                                  {"nested", true, "'data.items', next page in the body, run's log at DEBUG"},
                                  {"bracketed", false, "'$['items']', next page in the body"},
                                  {"descent", false, "'$..items[*]', next page in the body"},
                                  {"escaped", false, "'$['my\\'data'][*]', next page in the body"}};
  std::vector<const char*> made;
  for (const auto& [table, debug_log, how] : migrations) {
    if ((only == "migrate-debug" && !debug_log) || (only == "migrate-info" && debug_log)) continue;
    // VX_BENCH_ONLY=migrate-forms: the runs by the JSONPath forms alone.
    const bool form_run =
        std::string(table) == "bracketed" || std::string(table) == "descent" || std::string(table) == "escaped";
    if (only == "migrate-forms" && !form_run) continue;
    made.push_back(how);
    const std::string name = std::string("Migrate ") + table + (debug_log ? " at DEBUG" : "");
    const fs::path run = bench::prepare_run(migrate_project(name, table, debug_log), name);
    Ran ran;
    std::tie(ran.mib, ran.seconds) = run_worker(run, dir.path() / "worker.log");
    ran.summary = bench::check_run(run);
    ran.requests = page_requests->exchange(0);
    expect_each_record_once(std::string("our run of '") + table + "'", csv_folder / "copy.csv", small_total, "True");
    std::ofstream(csv_folder / "copy.csv") << "id,a,b,c\n";
    // Its report of every record is checked: the next run needs the disk.
    for (const auto& entry : fs::recursive_directory_iterator(run)) {
      if (entry.is_regular_file()) ran.run_folder_bytes += entry.file_size();
    }
    fs::remove_all(run);
    std::printf("run %zu (%s%s): worker peak %.0f MiB, run folder %.0f MiB\n", runs.size() + 1, table,
                debug_log ? ", log at DEBUG" : "", ran.mib, static_cast<double>(ran.run_folder_bytes) / (1 << 20));
    std::fflush(stdout);
    runs.push_back(ran);
  }
  const fs::path py_csv = dir.path() / "python.csv";
  const bench::Reference py_migrate = migrate_python(base, py_csv, dir.path());
  bench::expect("python3's records", py_migrate["records"], std::to_string(small_total));
  expect_each_record_once("python3", py_csv, small_total, "True");
  fs::remove(py_csv);
  const double py_mib = py_migrate.positive("peak_kib") / 1024.0;
  std::printf("Migrate Records of %ld pages (%ld records) into CSV, max_threads %d (python3 %.0f MiB):\n", small_pages,
              small_total, kMigrateThreads, py_mib);
  double largest = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    largest = std::max(largest, runs[i].mib);
    std::printf("  %s: worker peak %.0f MiB, %ld page requests, %.1f s, run folder %.0f MiB; %s\n", made[i],
                runs[i].mib, runs[i].requests, runs[i].seconds,
                static_cast<double>(runs[i].run_folder_bytes) / (1 << 20), runs[i].summary.c_str());
  }
  // The largest of the runs.
  std::printf("RESULT rest_memory_migrate_small_records %.0f MiB vs python3 %.0f MiB\n", largest, py_mib);
  return 0;
}
