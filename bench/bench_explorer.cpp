// Pages through a 1,000,000-row PostgreSQL table over HTTP, as the explorer
// does when a user scrolls a table by key: `query-data` with the filter
// `[id] > <last id>`, offset 0 and 100 records a page, 1,000 consecutive
// pages from each of three starting keys, one client. Beside it, one psql
// session runs per page the two statements the server runs (the count and
// the page SELECT, printed below). Also the first page's latency right after
// the connection is saved, against psql's first page including its start
// and connect.
//
// Needs the PostgreSQL server of scripts/test-services.sh (VX_TEST_PG). The
// table is made in the run unless it is there already, then vacuumed, so
// both sides read a settled table. `bench_explorer [rounds] [pages]` keeps
// the best of that many rounds (default 1) of that many pages from each
// starting key (default 1,000). psql's pages are written to a file and
// checked after the timing: every page there, the count of the first and
// the last page's last key right.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "api/globals.hpp"
#include "api/http/event.hpp"
#include "api/http/server.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/filter/query.hpp"
#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/url.hpp"
#include "bench_check.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vx::adaptors::database;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The table's rows: 10,000 in a smoke run, with 5 pages from each start.
long table_rows = 1'000'000;
int pages_per_start = 1000;  // from each starting key; the second argument
constexpr int kPageSize = 100;
constexpr const char* kTable = "vx_bench_explorer";
// The three starting keys: the table's start, 40 % and 85 % into it.
std::vector<long> starts() { return {0, table_rows * 2 / 5, table_rows * 17 / 20}; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using vx::bench::shell_quote;

void make_table(Session& s) {
  try {
    const ResultSet rs = s.query(std::string("SELECT count(*) FROM ") + kTable);
    s.commit();
    const vx::Value& n = rs.rows.at(0).at(0);
    if (n.is_int() && n.as_int() == table_rows) return;
  } catch (const std::exception&) {
    s.rollback();
  }
  std::printf("making %s (%ld rows)\n", kTable, table_rows);
  s.exec(std::string("DROP TABLE IF EXISTS ") + kTable);
  s.exec(std::string("CREATE TABLE ") + kTable +
         " (id INTEGER PRIMARY KEY, qty INTEGER, price NUMERIC(12,2), ratio DOUBLE PRECISION, name TEXT, "
         "code VARCHAR(40), day DATE, at TIMESTAMP, seen TIMESTAMP, flag BOOLEAN, big BIGINT, note TEXT)");
  s.exec(std::string("INSERT INTO ") + kTable +
         " SELECT i, i % 1000, (i % 100000) / 100.0, i * 0.25, 'name ' || i, 'C' || (i % 977), "
         "DATE '2024-01-01' + (i % 365), TIMESTAMP '2024-01-01' + (i % 86400) * INTERVAL '1 second', "
         "TIMESTAMP '2024-02-01 10:00:00.000001', i % 2 = 0, i::bigint * 1000003, 'note' "
         "FROM generate_series(1, " + std::to_string(table_rows) + ") i");
  s.exec(std::string("ANALYZE ") + kTable);
  s.commit();
}

// The server's two statements for the page after `last`, values inline.
std::pair<std::string, std::string> statements(long last) {
  const Dialect& d = Dialect::of(DatabaseType::POSTGRESQL);
  const std::string table = d.quote(kTable);
  const std::string where = d.quote("id") + " > " + std::to_string(last);
  std::string columns;
  for (const char* c : {"id", "qty", "price", "ratio", "name", "code", "day", "at", "seen", "flag", "big", "note"}) {
    columns += (columns.empty() ? "" : ", ") + d.quote(c);
  }
  const std::string count = "SELECT count(*) FROM " + table + " WHERE " + where;
  const std::string page =
      d.paginate("SELECT " + columns + " FROM " + table + " WHERE (" + where + ")", d.quote("id"), kPageSize,
                 std::nullopt);
  return {count, page};
}

// The same pages through one driver session, the key bound as the server
// binds it: what the server pays below the HTTP layer and the explorer.
double driver_pages(Session& session) {
  const Dialect& d = Dialect::of(DatabaseType::POSTGRESQL);
  auto [count_sql, page_sql] = statements(0);
  const std::string bound = d.quote("id") + " > " + d.placeholder(1);
  const std::string literal = d.quote("id") + " > 0";
  for (std::string* sql : {&count_sql, &page_sql}) sql->replace(sql->find(literal), literal.size(), bound);
  const auto start = Clock::now();
  for (const long from : starts()) {
    long last = from;
    for (int p = 0; p < pages_per_start; ++p) {
      const std::vector<vx::Value> params = {vx::Value(static_cast<long long>(last))};
      (void)session.query(count_sql, params);
      const ResultSet page = session.query(page_sql, params);
      last = page.rows.back().front().as_int();
    }
    session.commit();
  }
  return seconds_since(start);
}

// The same pages through the connection's own count and extract, the key
// filter built as the explorer builds it: what the server pays below HTTP.
double connection_pages(const std::string& id) {
  auto c = vx::adaptors::find_loaded_connection(id);
  auto tables = c->tables();
  std::shared_ptr<vx::Table> table;
  for (const auto& [key, t] : *tables) {
    if (key == kTable || key.ends_with(std::string(".") + kTable)) table = t;
  }
  const auto start = Clock::now();
  for (const long from : starts()) {
    long last = from;
    for (int p = 0; p < pages_per_start; ++p) {
      c->scoped([&] {
        vx::adaptors::ExtractOptions options;
        options.query = vx::filter::AtomicStandardQuery::create(c->id, table->name, "id",
                                                                vx::filter::Connective::GreaterThan, std::nullopt,
                                                                vx::Value(static_cast<long long>(last)));
        options.limit = kPageSize;
        options.offset = 0;
        (void)c->source_count(table, options.query);
        auto stream = c->extract(table, options);
        while (auto chunk = stream->next()) {
          if (!chunk->empty()) last = chunk->back()->data().find("id")->as_int();
        }
      });
    }
  }
  return seconds_since(start);
}

Json query_page(httplib::Client& client, const std::string& id, long last) {
  const Json body = {{"table_name", kTable},
                     {"query", {{"type_name", "standard"}, {"query_string", "[id] > " + std::to_string(last)}}},
                     {"offset", 0},
                     {"limit", kPageSize}};
  auto res = client.Post("/api/connections/" + id + "/query-data", body.dump(), "application/json");
  if (!res || res->status != 200) {
    std::fprintf(stderr, "query-data failed: %s\n", res ? res->body.substr(0, 400).c_str() : "no answer");
    std::exit(1);
  }
  return Json::parse(res->body);
}

double run_command(const std::string& command, const std::string& output = "/dev/null") {
  const auto start = Clock::now();
  const int rc = std::system((command + " > " + shell_quote(output)).c_str());
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// What psql printed for `pages` pages after key `from` (aligned output: a
// count, then a page, each with its "(n rows)" footer): stops unless every
// page is there, the first count is right and the last page ends at the
// key our pages ended at.
void check_psql_pages(const std::filesystem::path& file, long from, int pages) {
  std::ifstream in(file);
  std::string line, last_row, first_count;
  int page_footers = 0, count_footers = 0;
  bool after_rule = false;
  while (std::getline(in, line)) {
    const auto text = line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                                                    : line.find_first_not_of(' '));
    if (text == "(" + std::to_string(kPageSize) + " rows)") {
      ++page_footers;
    } else if (text == "(1 row)") {
      ++count_footers;
    } else if (!text.empty() && text.find_first_not_of('-') == std::string::npos) {
      after_rule = true;
    } else if (after_rule && !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
      if (first_count.empty()) first_count = text;
      last_row = text;
    }
  }
  const std::string what = "psql's pages after " + std::to_string(from);
  vx::bench::expect(what + ", pages", page_footers, pages, "psql");
  vx::bench::expect(what + ", counts", count_footers, pages, "psql");
  vx::bench::expect(what + ", first count", first_count, std::to_string(table_rows - from), "psql");
  vx::bench::expect(what + ", last key", last_row.substr(0, last_row.find(' ')),
                    std::to_string(from + static_cast<long>(pages) * kPageSize), "psql");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (vx::bench::smoke()) {
    table_rows = 10'000;
    pages_per_start = 5;
  }
  pages_per_start = std::max(1, vx::bench::size_arg(argc, argv, 2, pages_per_start, pages_per_start));
  const char* pg = std::getenv("VX_TEST_PG");
  if (pg == nullptr) {
    std::fprintf(stderr, "VX_TEST_PG is not set: source scripts/test-services.sh and run vx_start_test_services\n");
    return 1;
  }
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  const DbUrl url = DbUrl::parse(pg);
  {
    auto s = open_session(url);
    make_table(*s);
  }
  const std::string psql = "psql -X -q " + shell_quote(pg);
  // A table just filled has no visibility map yet and its rows no hint
  // bits: whoever reads it first pays for that, and once the server's count
  // (a prepared statement) turns to a generic plan, an index-only scan that
  // visits the heap for every row, until autovacuum gets round to the table
  // half a minute later. Vacuumed here, both sides read the same settled
  // table.
  (void)run_command(psql + " -c " + shell_quote(std::string("VACUUM ANALYZE ") + kTable));

  vx::bench::WorkDir dir;
  vx::adaptors::ConnectionsRootOverride root(dir.path() / "Connections");
  vx::api::http::Event stop;
  auto app = std::make_shared<vx::api::http::App>();
  app->include(vx::api::api_router());
  vx::api::http::Server server(app, {.host = "127.0.0.1", .port = 0, .threads = 8, .stop = &stop});
  if (!server.bind()) {
    std::fprintf(stderr, "could not bind a loopback port\n");
    return 1;
  }
  std::thread serving([&] { server.serve(); });
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(120, 0);
  client.set_keep_alive(true);
  // A POST leaves in two writes (head, then body): without this the body
  // waits for the server's delayed acknowledgement, 40 ms a request.
  client.set_tcp_nodelay(true);
  for (int i = 0; i < 200 && !client.Get("/api/nothing"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Save the connection, then the first page.
  const Json connection = {{"type", "DatabaseConnection"}, {"adaptor_id", "database"}, {"name", "Bench"},
                           {"db_type", "POSTGRESQL"},
                           {"connection_details", {{"host", url.host.value_or("")}, {"port", url.port.value_or(0)},
                                                   {"username", url.username.value_or("")},
                                                   {"password", url.password.value_or("")},
                                                   {"database", url.database.value_or("")}}}};
  auto saved = client.Post("/api/connections/save", connection.dump(), "application/json");
  if (!saved || saved->status != 200) {
    std::fprintf(stderr, "save failed: %s\n", saved ? saved->body.c_str() : "no answer");
    return 1;
  }
  const std::string id = Json::parse(saved->body)["id"].get<std::string>();
  const auto first_start = Clock::now();
  const Json first = query_page(client, id, 0);
  const double first_ours = seconds_since(first_start);
  if (first["records"].size() != static_cast<std::size_t>(kPageSize) || first["total_count"] != table_rows) {
    std::fprintf(stderr, "unexpected first page: %s\n", first.dump().substr(0, 300).c_str());
    return 1;
  }

  const auto [count_sql, page_sql] = statements(0);
  std::printf("server statements per page (values inline):\n  %s\n  %s\n", count_sql.c_str(), page_sql.c_str());
  double first_theirs = 1e9;
  for (int i = 0; i < 3; ++i) {
    first_theirs = std::min(first_theirs, run_command(psql + " -c " + shell_quote(count_sql) + " -c " +
                                                      shell_quote(page_sql)));
  }

  // The psql scripts, one a starting key: the same statements for the same
  // pages.
  std::vector<std::filesystem::path> scripts;
  for (const long start : starts()) {
    scripts.push_back(dir.path() / ("pages_" + std::to_string(start) + ".sql"));
    std::ofstream out(scripts.back());
    for (int p = 0; p < pages_per_start; ++p) {
      const auto [c, s] = statements(start + static_cast<long>(p) * kPageSize);
      out << c << ";\n" << s << ";\n";
    }
  }

  // Every page is counted, and a count reads every row after the key, so a
  // round takes minutes; more rounds on request. The two sides take turns a
  // starting key at a time, so a change in the machine's load falls on both.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  double best_ours = 1e9, best_theirs = 1e9;
  for (int round = 0; round < rounds; ++round) {
    double ours_round = 0, theirs_round = 0;
    for (std::size_t k = 0; k < starts().size(); ++k) {
      const long from = starts()[k];
      const auto start = Clock::now();
      long last = from;
      for (int p = 0; p < pages_per_start; ++p) {
        const Json page = query_page(client, id, last);
        const auto& records = page["records"];
        if (records.size() != static_cast<std::size_t>(kPageSize)) {
          std::fprintf(stderr, "page after %ld held %zu records\n", last, records.size());
          return 1;
        }
        last = records.back()["id"].get<long>();
      }
      ours_round += seconds_since(start);
      if (last != from + static_cast<long>(pages_per_start) * kPageSize) {
        std::fprintf(stderr, "pages from %ld ended at %ld\n", from, last);
        return 1;
      }
      const std::filesystem::path printed = dir.path() / "psql_pages.txt";
      theirs_round += run_command(psql + " -f " + shell_quote(scripts[k].string()), printed.string());
      check_psql_pages(printed, from, pages_per_start);
    }
    best_ours = std::min(best_ours, ours_round);
    best_theirs = std::min(best_theirs, theirs_round);
  }

  // Below the HTTP layer: the connection's own count and extract, then the
  // bare statements through one driver session.
  const double through_connection = connection_pages(id);
  double driver = 1e9;
  {
    auto session = open_session(url);
    driver = driver_pages(*session);
  }

  const double pages = 3.0 * pages_per_start;
  const double ours = pages / best_ours;
  const double theirs = pages / best_theirs;
  std::printf("first page after save: %.1f ms vs psql start, connect and first page %.1f ms (%.2fx)\n",
              first_ours * 1000, first_theirs * 1000, first_ours / first_theirs);
  std::printf("pages: %.0f pages in %.2f s vs psql %.2f s\n", pages, best_ours, best_theirs);
  std::printf("below HTTP: the connection's count and extract %.2f s (%.0f pages/s); the same statements through "
              "one driver session %.2f s (%.0f pages/s)\n",
              through_connection, pages / through_connection, driver, pages / driver);
  std::printf("RESULT explorer %.0f pages/s vs psql %.0f pages/s ratio %.3f\n", ours, theirs, ours / theirs);

  stop.set();
  server.stop();
  serving.join();
  vx::api::CONNECTIONS.clear();
  return 0;
}
