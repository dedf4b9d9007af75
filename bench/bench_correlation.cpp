// A table correlation behind an ID mapping, both tables in PostgreSQL:
// 100,000 source records, each naming a distinct source identifier, sent in
// chunks of 1,000 through the mapping, first with an empty correlation cache
// (cold: two batched reads per chunk, the next two chunks' reads while the
// current one is matched) and then again (warm: all from the cache). The reference, in the same run, is python3 with psycopg2 making
// the same two batched "= ANY" reads per chunk and keeping a dict cache.
// Both must give every record its expected target id. The comparison runs
// twice: straight over loopback, then with both sides reaching the server
// through a forwarder that holds each direction 0.1 ms (a LAN's round
// trip); the RESULT line is the second.
//
//   source scripts/test-services.sh && vx_start_test_services
//   build/relwithdebinfo/bin/bench_correlation [ids]
//
// Needs VX_TEST_PG and python3 with psycopg2. The tables are made on the
// first run against a server. VX_BENCH_DEBUG=1 writes the run log at DEBUG
// (with its timings) to see where a chunk's time goes.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/mapping_fixtures.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"
#include "backend/core/json.hpp"
#include "bench_check.hpp"
#include "delay_forwarder.hpp"
#include "support/database_params.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vx;
using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using bench::shell_quote;

constexpr const char* kSource = "vx_bench_corr_src";
constexpr const char* kTarget = "vx_bench_corr_tgt";
constexpr std::int64_t kTargetOffset = 1'000'000;  // target id = offset + source id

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

// True when `table` holds `rows` rows, the lowest id being `first`.
bool has_rows(adaptors::database::DatabaseConnection& conn, const char* table, std::size_t rows, std::int64_t first) {
  if (run_sql(conn, std::string("SELECT to_regclass('") + table + "') IS NOT NULL", true) != Value(true)) return false;
  const Value n = run_sql(conn, std::string("SELECT count(*) FROM ") + table, true);
  const Value low = run_sql(conn, std::string("SELECT min(id) FROM ") + table, true);
  return n.is_int() && static_cast<std::size_t>(n.as_int()) == rows && low == Value(first);
}

// Source rows 1..rows (an id of 0 would read as no id); target rows keyed
// by the source id as text.
void make_tables(adaptors::database::DatabaseConnection& conn, const std::string& pg, std::size_t rows) {
  if (has_rows(conn, kSource, rows, 1) && has_rows(conn, kTarget, rows, kTargetOffset + 1)) return;
  std::printf("making %zu source and %zu target rows...\n", rows, rows);
  const std::string last = std::to_string(rows);
  run_sql(conn, std::string("DROP TABLE IF EXISTS ") + kSource);
  run_sql(conn, std::string("DROP TABLE IF EXISTS ") + kTarget);
  run_sql(conn, std::string("CREATE TABLE ") + kSource + " (id BIGINT PRIMARY KEY, name TEXT)");
  run_sql(conn, std::string("INSERT INTO ") + kSource + " SELECT i, 'company ' || i FROM generate_series(1, " + last +
                    ") AS i");
  run_sql(conn, std::string("CREATE TABLE ") + kTarget + " (id BIGINT PRIMARY KEY, ext_id TEXT NOT NULL, name TEXT)");
  run_sql(conn, std::string("INSERT INTO ") + kTarget + " SELECT " + std::to_string(kTargetOffset) +
                    " + i, i::text, 'target ' || i FROM generate_series(1, " + last + ") AS i");
  run_sql(conn, std::string("CREATE INDEX ON ") + kTarget + " (ext_id)");
  for (const char* table : {kSource, kTarget}) {
    const std::string vacuum = "psql " + shell_quote(pg) + " -q -c " + shell_quote(std::string("VACUUM ANALYZE ") + table);
    if (std::system(vacuum.c_str()) != 0) {
      std::fprintf(stderr, "VACUUM failed: %s\n", vacuum.c_str());
      std::exit(1);
    }
  }
}

// The reference: the same reads per chunk from python3 with psycopg2; prints
// "<seconds> <ids mapped right>".
constexpr const char* kReference = R"PY(
import sys, time
import psycopg2
dsn, ids, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
conn = psycopg2.connect(dsn)
cur = conn.cursor()
cache = {}
right = 0
start = time.perf_counter()
for first in range(0, ids, chunk):
    wanted = [((j * 7919) % ids) + 1 for j in range(first, min(ids, first + chunk))]
    missing = [i for i in wanted if str(i) not in cache]
    if missing:
        cur.execute("SELECT id, name FROM vx_bench_corr_src WHERE id = ANY(%s)", (missing,))
        sources = {str(row[0]): row for row in cur.fetchall()}
        cur.execute("SELECT id, ext_id, name FROM vx_bench_corr_tgt WHERE ext_id = ANY(%s)", (list(sources),))
        found = {}
        for row in cur.fetchall():
            found.setdefault(row[1], []).append(row)
        for key in sources:
            cache[key] = found.get(key, [])
    for i in wanted:
        targets = cache.get(str(i))
        value = targets[0][0] if targets else None
        if value == 1000000 + i:
            right += 1
elapsed = time.perf_counter() - start
conn.close()
print('seconds', elapsed)
print('right', right)
)PY";

using Owner = projects::test::TestOwner;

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
  const std::size_t ids = bench::size_arg<std::size_t>(argc, argv, 1, 100'000, 3'000);
  constexpr std::size_t kChunk = 1000;

  vx::bench::WorkDir dir;
  adaptors::ConnectionsRootOverride root(dir.path() / "Connections");
  auto adaptor = std::make_shared<adaptors::database::DatabaseAdaptor>();
  adaptors::ADAPTORS.append(adaptor);
  const adaptors::ConnectionParams p = ::vx::test::database_params("bench_correlation", "Bench", "POSTGRESQL", std::string(pg), 4);
  auto conn = std::static_pointer_cast<adaptors::database::DatabaseConnection>(adaptor->make_connection(p));
  adaptors::CONNECTIONS.append(conn);
  make_tables(*conn, pg, ids);

  // Both sides once straight over loopback, then through a forwarder that
  // holds each direction 0.1 ms, as a LAN's round trip would.
  struct Figures {
    double cold = 0, warm = 0, cold_cpu = 0, reference = 0;
    std::size_t right = 0, warm_right = 0;
    std::string reference_right;
  };
  const auto measure = [&](adaptors::database::DatabaseConnection& through, const std::string& url) {
    // A project holding the correlation, and a run of it.
    std::filesystem::create_directories(dir.path() / ("P-" + through.id));
    auto project = projects::Project::from_json(
        R"({"path": )" + json::dump(Value((dir.path() / ("P-" + through.id)).string())) + R"(, "procedures": [{"id": "main", "name": "Main"}]})",
        {});
    auto correlation = std::make_shared<projects::TableCorrelation>();
    correlation->id = "company";
    correlation->name = "company";
    correlation->source_connection_id = through.id;
    correlation->source_table_name = kSource;
    correlation->target_connection_id = through.id;
    correlation->target_table_name = kTarget;
    filter::QueryDict dict;
    dict.emplace_back("ext_id", projects::ValueOrFormula::formula("source_id"));
    correlation->query = filter::BasicQuery::create(through.id, kTarget, std::move(dict));
    correlation->project = project.get();
    correlation->model_post_init();
    project->table_correlations.push_back(correlation);
    // The run log takes the procedure's level: warnings only, as a run
    // outside debugging writes.
    project->get_procedure("main")->execution_settings->log_level = std::getenv("VX_BENCH_DEBUG") ? LogLevel::DEBUG : LogLevel::WARNING;
    auto execution =
        projects::Execution::create({.project = project, .procedure_id = "main", .execution_name = "Bench"});
    std::filesystem::create_directories(*execution->execution_path());

    // The mapped records: one field naming a source id, distinct ids spread
    // over the table.
    auto orders = std::make_shared<Table>("orders");
    for (const char* name : {"id", "company_id"}) {
      auto f = FieldTypes::kind(FieldKindId::Integer).make();
      f->name = name;
      orders->fields.add(std::move(f));
    }
    orders->primary_key_field_name = "id";
    const auto layout = orders->record_layout();
    std::vector<std::vector<RecordPtr>> chunks;
    for (std::size_t first = 0; first < ids; first += kChunk) {
      std::vector<RecordPtr> chunk;
      for (std::size_t j = first; j < std::min(ids, first + kChunk); ++j) {
        const auto id = static_cast<long long>((j * 7919) % ids + 1);
        chunk.push_back(Record::make(orders, layout, {Value(static_cast<long long>(j)), Value(id)}));
      }
      chunks.push_back(std::move(chunk));
    }

    Owner owner;
    owner.in_project = project.get();
    owner.table = orders;
    projects::IDMapping mapping;
    mapping.target_field = "CompanyRef";
    mapping.table_correlation_id = correlation->id;
    mapping.source_expression.expression_string = "[company_id]";
    mapping.target_field_name = "id";
    mapping.model_post_init();
    mapping.migrate_records = &owner;

    double cold = 0, warm = 0, cold_cpu = 0;
    std::size_t right = 0, warm_right = 0;
    through.scoped([&] {
      through.fetch_tables(true);
      correlation->initialise_lookups(*execution);
      // Each pass is timed whole, as the reference times its loop: the
      // reads ahead run between the mapping's calls, so timing the calls
      // alone would leave them out.
      for (const bool is_cold : {true, false}) {
        const auto pass = Clock::now();
        for (std::size_t c = 0; c < chunks.size(); ++c) {
          const auto& chunk = chunks[c];
          std::vector<projects::VariableList> variables(chunk.size());
          projects::VariableList procedure_variables;
          projects::ApplyContext context;
          context.variables = &variables;
          context.procedure_variables = &procedure_variables;
          context.logger = &execution->get_logger();
          context.execution = execution.get();
          // The next two chunks are known here, as the run's chunk pipeline
          // knows them: their reads may start while this one is matched.
          if (c + 1 < chunks.size()) context.next_source_records = &chunks[c + 1];
          if (c + 2 < chunks.size()) context.after_next_source_records = &chunks[c + 2];
          const double cpu = thread_cpu_seconds();
          const auto responses = mapping.apply(chunk, context);
          if (is_cold) cold_cpu += thread_cpu_seconds() - cpu;
          for (std::size_t i = 0; i < chunk.size(); ++i) {
            const Value expected(kTargetOffset + chunk[i]->data().find("company_id")->as_int());
            if (responses[i]->value == expected) ++(is_cold ? right : warm_right);
          }
        }
        (is_cold ? cold : warm) = seconds_since(pass);
      }
      correlation->drop_read_ahead();
    });

    // The reference, cold, in a child python3.
    const auto script = dir.path() / "reference.py";
    {
      std::ofstream out(script);
      out << kReference;
    }
    const std::string command = "/usr/bin/python3 " + shell_quote(script.string()) + " " + shell_quote(url) + " " +
                                std::to_string(ids) + " " + std::to_string(kChunk);
    const bench::Reference python = bench::run_reference(command);
    const double reference = python.positive("seconds");
    const std::string reference_right = python["right"];


    execution.reset();
    return Figures{cold, warm, cold_cpu, reference, right, warm_right, reference_right};
  };
  const double n = static_cast<double>(ids);
  const auto show = [&](const char* line, const Figures& f) {
    std::printf("%s: ids: %zu in chunks of %zu, both tables in PostgreSQL\n", line, ids, kChunk);
    std::printf("%s: cold cache: %.2f s, %.0f ids/s (%.2f s of it on the mapping's own thread); right target ids: %zu\n",
                line, f.cold, n / f.cold, f.cold_cpu, f.right);
    std::printf("%s: warm cache: %.3f s, %.0f ids/s\n", line, f.warm, n / f.warm);
    std::printf("%s: python3 + psycopg2, cold: %.2f s, %.0f ids/s; right target ids: %s\n", line, f.reference,
                n / f.reference, f.reference_right.c_str());
    bench::expect("right target ids, cold", f.right, ids);
    bench::expect("right target ids, warm", f.warm_right, ids);
    bench::agree("right target ids, cold, beside python3", std::to_string(f.right), f.reference_right);
  };
  const Figures loopback = measure(*conn, pg);
  show("loopback", loopback);
  std::printf("loopback: correlation %.0f ids/s vs python_psycopg2 %.0f ids/s ratio %.2f\n", n / loopback.cold,
              n / loopback.reference, loopback.reference / loopback.cold);
  bench::DelayForwarder lan("127.0.0.1", bench::port_of(pg), std::chrono::microseconds(100));
  const std::string lan_url = bench::with_port(pg, lan.port());
  const adaptors::ConnectionParams lan_params =
      ::vx::test::database_params("bench_correlation_lan", "Bench LAN", "POSTGRESQL", lan_url, 4);
  auto lan_conn =
      std::static_pointer_cast<adaptors::database::DatabaseConnection>(adaptor->make_connection(lan_params));
  adaptors::CONNECTIONS.append(lan_conn);
  const Figures network = measure(*lan_conn, lan_url);
  show("network (0.1 ms each way)", network);
  std::printf("RESULT correlation %.0f ids/s vs python_psycopg2 %.0f ids/s ratio %.2f\n", n / network.cold,
              n / network.reference, network.reference / network.cold);
  lan_conn.reset();
  adaptors::CONNECTIONS.clear();
  adaptors::ADAPTORS.clear();
  return 0;
}
