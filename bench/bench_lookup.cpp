// The batched related-record lookup against PostgreSQL: a table of
// 1,000,000 related rows with an indexed key, 100,000 source records with
// distinct keys in chunks of 1,000, through `fetch` (cache off) beside
// `fetch_individually` for the same records in the same run; both must give
// the same records. Also prints the batched figure with the pairwise match
// test instead of the hash join. The comparison runs twice: straight over
// loopback, then with both sides reaching the server through a forwarder
// that holds each direction 0.1 ms (a LAN's round trip); the RESULT line
// is the second.
//
//   source scripts/test-services.sh && vx_start_test_services
//   build/relwithdebinfo/bin/bench_lookup [source records] [related rows]
//
// Needs VX_TEST_PG. The table is made on the first run against a server.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/lookup/related_matcher.hpp"
#include "backend/projects/variables.hpp"
#include "bench_check.hpp"
#include "delay_forwarder.hpp"
#include "support/database_params.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vx;
using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr const char* kTable = "vx_bench_lookup";
using bench::shell_quote;

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A statement on a session of its own, committed at once; the first row's
// first value for a query.
Value run_sql(adaptors::database::DatabaseConnection& conn, const std::string& sql, bool query = false) {
  auto session = conn.engine()->connect();
  Value out;
  if (query) {
    const auto result = session->query(sql);
    if (!result.rows.empty() && !result.rows.front().empty()) out = result.rows.front().front();
  } else {
    session->exec(sql);
  }
  if (session->in_transaction()) session->commit();
  return out;
}

// The related table with `rows` rows, "k<id>" as the indexed key; kept
// between runs against the same server.
void make_table(adaptors::database::DatabaseConnection& conn, const std::string& pg, std::size_t rows) {
  if (run_sql(conn, std::string("SELECT to_regclass('") + kTable + "') IS NOT NULL", true) == Value(true)) {
    const Value n = run_sql(conn, std::string("SELECT count(*) FROM ") + kTable, true);
    if (n.is_int() && static_cast<std::size_t>(n.as_int()) == rows) return;
  }
  std::printf("making %zu related rows...\n", rows);
  run_sql(conn, std::string("DROP TABLE IF EXISTS ") + kTable);
  run_sql(conn, std::string("CREATE TABLE ") + kTable + " (id BIGINT PRIMARY KEY, key TEXT NOT NULL, name TEXT)");
  run_sql(conn, std::string("INSERT INTO ") + kTable + " SELECT i, 'k' || i, 'row ' || i FROM generate_series(0, " +
                    std::to_string(rows - 1) + ") AS i");
  run_sql(conn, std::string("CREATE INDEX ON ") + kTable + " (key)");
  // A settled table, as a live one would be: statistics, hint bits and the
  // visibility map written, so the first reads of each page do not pay for
  // them. VACUUM cannot run inside the session's transaction.
  const std::string vacuum = "psql " + shell_quote(pg) + " -q -c " + shell_quote(std::string("VACUUM ANALYZE ") + kTable);
  if (std::system(vacuum.c_str()) != 0) {
    std::fprintf(stderr, "VACUUM failed: %s\n", vacuum.c_str());
    std::exit(1);
  }
}

std::vector<Value> ids(const lookup::LookupResult& r) {
  std::vector<Value> out;
  if (r.records) {
    for (const auto& rec : *r.records) out.push_back(rec->primary_key_value());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* pg = std::getenv("VX_TEST_PG");
  if (pg == nullptr) {
    std::fprintf(stderr, "VX_TEST_PG is not set: source scripts/test-services.sh and run vx_start_test_services\n");
    return 1;
  }
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  formula::install_formula_expressions();
  const std::size_t sources = bench::size_arg<std::size_t>(argc, argv, 1, 100'000, 2'000);
  const std::size_t rows = bench::size_arg<std::size_t>(argc, argv, 2, 1'000'000, 5'000);
  constexpr std::size_t kChunk = 1000;

  vx::bench::WorkDir dir;
  adaptors::ConnectionsRootOverride root(dir.path() / "Connections");
  auto adaptor = std::make_shared<adaptors::database::DatabaseAdaptor>();
  adaptors::ADAPTORS.append(adaptor);
  const adaptors::ConnectionParams p = ::vx::test::database_params("bench_lookup", "Bench", "POSTGRESQL", std::string(pg), 4);
  auto conn = std::static_pointer_cast<adaptors::database::DatabaseConnection>(adaptor->make_connection(p));
  adaptors::CONNECTIONS.append(conn);
  make_table(*conn, pg, rows);

  // Both sides once straight over loopback, then through a forwarder that
  // holds each direction 0.1 ms, as a LAN's round trip would.
  struct Figures {
    double batched = 0, batched_cpu = 0, pairwise = 0, individual = 0;
    std::size_t found = 0;
    bool same = true;
  };
  const auto type = projects::variable_type("string");
  const auto measure = [&](adaptors::database::DatabaseConnection& through) {
    lookup::Lookup l;
    l.name = "Bench";
    l.connection_id = through.id;
    l.table_name = kTable;
    l.query = filter::AtomicStandardQuery::create(through.id, kTable, "key", filter::Connective::IsEqualTo,
                                                  filter::QueryExpression("key"));
    l.null_parameter_action = lookup::NullParameterAction::RUN_QUERY;
    l.cache_enabled = false;
    l.post_init();
    Logging log((dir.path() / ("run-" + through.id + ".log")).string(), LogLevel::WARNING);
    Figures f;
    through.scoped([&] {
      through.fetch_tables(true);
      for (std::size_t start = 0; start < sources; start += kChunk) {
        lookup::VariableLists lists;
        for (std::size_t j = start; j < std::min(sources, start + kChunk); ++j) {
          projects::VariableInit init;
          init.name = "key";
          init.data_type = type;
          // Distinct keys spread over the table.
          init.value = Value("k" + std::to_string((j * 7919) % rows));
          lists.emplace_back("s" + std::to_string(j), lookup::Variables{projects::Variable::make(std::move(init))});
        }
        auto t = Clock::now();
        const double cpu = thread_cpu_seconds();
        auto a = l.fetch(&log, lists);
        f.batched_cpu += thread_cpu_seconds() - cpu;
        f.batched += seconds_since(t);
        lookup::set_fetch_match_strategy(lookup::MatchStrategy::Pairwise);
        t = Clock::now();
        auto by_pairs = l.fetch(&log, lists);
        f.pairwise += seconds_since(t);
        lookup::set_fetch_match_strategy(lookup::MatchStrategy::Indexed);
        t = Clock::now();
        auto b = l.fetch_individually(&log, lists);
        f.individual += seconds_since(t);
        for (const auto& [key, result] : a) {
          const auto mine = ids(result);
          f.found += mine.size();
          if (mine != ids(b.at(key)) || mine != ids(by_pairs.at(key))) f.same = false;
        }
      }
    });
    return f;
  };
  const double n = static_cast<double>(sources);
  const auto show = [&](const char* line, const Figures& f) {
    std::printf("%s: related rows: %zu, source records: %zu in chunks of %zu, related records found: %zu\n", line,
                rows, sources, kChunk, f.found);
    std::printf("%s: batched (hash join): %.2f s, %.0f records/s (%.2f s of it on the lookup's own thread, the rest "
                "waiting for the server)\n",
                line, f.batched, n / f.batched, f.batched_cpu);
    std::printf("%s: batched (pairwise match): %.2f s, %.0f records/s\n", line, f.pairwise, n / f.pairwise);
    std::printf("%s: per-record queries: %.2f s, %.0f records/s\n", line, f.individual, n / f.individual);
    bench::require(f.same, "the batched lookups and the per-record queries found different records");
    bench::expect("related records found", f.found, sources);
    std::printf("%s: same records: yes\n", line);
  };
  const Figures loopback = measure(*conn);
  show("loopback", loopback);
  std::printf("loopback: lookup %.0f records/s vs per_record_queries %.0f records/s ratio %.2f\n",
              n / loopback.batched, n / loopback.individual, loopback.individual / loopback.batched);
  bench::DelayForwarder lan("127.0.0.1", bench::port_of(pg), std::chrono::microseconds(100));
  const adaptors::ConnectionParams lan_params = ::vx::test::database_params(
      "bench_lookup_lan", "Bench LAN", "POSTGRESQL", bench::with_port(pg, lan.port()), 4);
  auto lan_conn =
      std::static_pointer_cast<adaptors::database::DatabaseConnection>(adaptor->make_connection(lan_params));
  adaptors::CONNECTIONS.append(lan_conn);
  const Figures network = measure(*lan_conn);
  show("network (0.1 ms each way)", network);
  std::printf("RESULT lookup %.0f records/s vs per_record_queries %.0f records/s ratio %.2f\n",
              n / network.batched, n / network.individual, network.individual / network.batched);
  lan_conn.reset();
  adaptors::CONNECTIONS.clear();
  adaptors::ADAPTORS.clear();
  return 0;
}
