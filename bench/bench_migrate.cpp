// A Migrate Records step run from a CSV folder into PostgreSQL, each run in a
// fresh worker process of this program (the engine's worker routine on a
// prepared run folder), beside the tools a user would otherwise reach for,
// each also a fresh process:
//
//   (a) twelve simple mappings, insert only        vs  psql \copy … CSV HEADER
//   (b) the twelve plus five formula mappings       vs  python3: csv module, the
//       same five transforms, psycopg2 execute_values in chunks of 1000
//   (c) key mapping on id: ids N/2+1 … 1.5N, shuffled, onto the N loaded rows
//       (half updated, half created)                vs  python3 + psycopg2
//       INSERT … ON CONFLICT (id) DO UPDATE in chunks of 1000
//   (d) peak memory (wait4) of run (a) at N rows against 100,000 rows
//
// The data: a seeded CSV file of N rows (default 1,000,000) of 12 columns.
// An empty notes cell reads as an empty text, as the CSV connection reads
// it (the references are told so: FORCE_NOT_NULL, and the csv module's '').
// Before every run, untimed, the target table is emptied (for (c): emptied,
// loaded with rows 1 … N and analysed) and the server checkpointed. Ours and
// the reference run in alternating rounds (five each by default, the side
// that goes first alternating too), each round's ratio is the reference's
// time over ours, and the figure is the median of those ratios; each round
// shows the one-minute load beside it, marked † above 2. After every round
// the table we wrote must equal the reference's (count and a sum of row
// hashes).
//
//   source scripts/test-services.sh && vx_start_test_services
//   build/relwithdebinfo/bin/bench_migrate [rows] [chunk size]
//
// Needs VX_TEST_PG, psql, and /usr/bin/python3 with psycopg2.
// VX_BENCH_ONLY=a (or b, c, d) runs one case; VX_BENCH_RUNS sets the rounds
// (default 5, at least 5 for a figure that counts; a smoke run makes one);
// VX_BENCH_KEEP=1 keeps the work folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "settings/settings.hpp"
#include "support/database_params.hpp"
#include "support/temp_dir.hpp"
#include "bench_check.hpp"
#include "people_data.hpp"
#include "worker_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx;
using adaptors::database::DatabaseConnection;
using bench::check_run;
using bench::Ran;
using bench::run_process;
using bench::show_errors;

constexpr long kSmallRows = 100'000;
const char* const kFormulaColumns[] = {"name_upper", "balance_vat", "age_bucket", "email_domain", "days_since_signup"};

// --- the data ---------------------------------------------------------------------

using bench::people::kColumns;
using bench::people::write_csv;

using bench::median_of;

// --- PostgreSQL -------------------------------------------------------------------

void exec(DatabaseConnection& conn, const std::string& sql) {
  auto lease = conn.engine()->connect();
  lease->exec(sql);
  if (lease->in_transaction()) lease->commit();
}

// "<rows> rows, hash sum <sum of the rows' hashes>".
std::string checksum(DatabaseConnection& conn, const std::string& table) {
  auto lease = conn.engine()->connect();
  const auto r = lease->query("SELECT count(*), coalesce(sum(('x' || substr(md5(t::text), 1, 15))::bit(60)::bigint), 0) FROM " +
                              table + " t");
  if (lease->in_transaction()) lease->commit();
  return py_str(r.rows.at(0).at(0)) + " rows, hash sum " + py_str(r.rows.at(0).at(1));
}

std::string column_ddl(bool formulas) {
  std::string ddl =
      "(id BIGINT PRIMARY KEY, first_name TEXT, last_name TEXT, email TEXT, age INTEGER, balance NUMERIC(12,2), "
      "active BOOLEAN, signup_date DATE, last_login TIMESTAMP, country CHAR(2), score DOUBLE PRECISION, notes TEXT";
  if (formulas) {
    ddl += ", name_upper TEXT, balance_vat NUMERIC(14,2), age_bucket TEXT, email_domain TEXT, days_since_signup INTEGER";
  }
  return ddl + ")";
}

// --- the references ----------------------------------------------------------------

// Reads the CSV file with the csv module and writes through psycopg2's
// execute_values in chunks of 1000, as a hand-written loader would.
constexpr const char* kPythonLoader = R"PY(
import csv, sys
from datetime import date
from decimal import Decimal, ROUND_HALF_UP
import psycopg2
from psycopg2.extras import execute_values

dsn, path, table, mode = sys.argv[1:5]
COLUMNS = ['id', 'first_name', 'last_name', 'email', 'age', 'balance', 'active', 'signup_date',
           'last_login', 'country', 'score', 'notes']
FORMULAS = ['name_upper', 'balance_vat', 'age_bucket', 'email_domain', 'days_since_signup']
RATE, CENT, DAY0 = Decimal('1.2'), Decimal('0.01'), date(2026, 1, 1)

def bucket(age):
    if age < 18:
        return 'under 18'
    if age < 35:
        return '18-34'
    if age < 55:
        return '35-54'
    return '55+'

if mode == 'formulas':
    names = COLUMNS + FORMULAS
    sql = 'INSERT INTO %s (%s) VALUES %%s' % (table, ', '.join(names))
else:
    sql = 'INSERT INTO %s (%s) VALUES %%s ON CONFLICT (id) DO UPDATE SET %s' % (
        table, ', '.join(COLUMNS), ', '.join('%s = EXCLUDED.%s' % (c, c) for c in COLUMNS[1:]))

conn = psycopg2.connect(dsn)
cur = conn.cursor()
batch = []
with open(path, newline='', encoding='utf-8') as f:
    rows = csv.reader(f)
    next(rows)
    for row in rows:
        if mode == 'formulas':
            first, last, email, age, balance, signup = row[1], row[2], row[3], int(row[4]), Decimal(row[5]), row[7]
            row += [(first + ' ' + last).upper(), (balance * RATE).quantize(CENT, rounding=ROUND_HALF_UP),
                    bucket(age), email.split('@')[-1].lower(), (DAY0 - date.fromisoformat(signup)).days]
        batch.append(row)
        if len(batch) == 1000:
            execute_values(cur, sql, batch, page_size=1000)
            batch = []
if batch:
    execute_values(cur, sql, batch, page_size=1000)
conn.commit()
conn.close()
)PY";

// --- the projects --------------------------------------------------------------------

struct Case {
  std::string key;            // "a", "b", "c", "d"
  std::string csv_connection; // id of the CSV folder connection
  std::string target;         // our table
  std::string reference;      // the reference's table ("" for d)
  bool formulas = false;
  bool upsert = false;
  long rows = 0;
  fs::path csv_file;
  fs::path project_folder;
  projects::ProjectPtr project;
};

Value mapping(const std::string& target, const std::string& kind, const std::string& key, const std::string& text) {
  Value m = Value::map();
  m.as_map().set(Value("type_name"), Value(kind));
  m.as_map().set(Value("target_field"), Value(target));
  m.as_map().set(Value(key), Value(text));
  return m;
}

// One project of one procedure holding one Migrate Records step.
void make_project(Case& c, const std::string& pg_id, std::int64_t chunk) {
  Value fields = Value::map();
  for (const char* column : kColumns) {
    Value simple = mapping(column, "Simple", "source_field", column);
    simple.as_map().set(Value("simple_mapping_type"), Value("Source Field"));
    fields.as_map().set(Value(column), simple);
  }
  if (c.formulas) {
    const char* formulas[] = {
        "([first_name] + ' ' + [last_name]).upper()",
        // The balance has two decimals, so [balance] * 0 is Decimal('0.00'):
        // quantize to cents without a Decimal constructor.
        "([balance] * 12 / 10).quantize([balance] * 0, 'ROUND_HALF_UP')",
        "'under 18' if [age] < 18 else ('18-34' if [age] < 35 else ('35-54' if [age] < 55 else '55+'))",
        "[email].split('@')[-1].lower()",
        "(date(2026, 1, 1) - [signup_date]).days",
    };
    for (std::size_t i = 0; i < std::size(kFormulaColumns); ++i) {
      fields.as_map().set(Value(kFormulaColumns[i]), mapping(kFormulaColumns[i], "Formula", "expression", formulas[i]));
    }
  }
  Value options = Value::map();
  options.as_map().set(Value("retrieve_size"), Value(chunk));
  options.as_map().set(Value("override_retrieve_size"), Value(true));
  if (c.upsert) options.as_map().set(Value("key_mapping"), Value::list({Value("id")}));
  Value step = Value::map();
  auto& s = step.as_map();
  s.set(Value("type_name"), Value("Migrate Records"));
  s.set(Value("id"), Value("migrate-" + c.key));
  s.set(Value("identifier"), Value("Migrate people"));
  s.set(Value("source_connection_id"), Value(c.csv_connection));
  s.set(Value("source_table_name"), Value("people"));
  s.set(Value("target_connection_id"), Value(pg_id));
  s.set(Value("target_table_name"), Value(c.target));
  s.set(Value("field_mappings"), fields);
  s.set(Value("options"), options);
  Value procedure = Value::map();
  procedure.as_map().set(Value("id"), Value("main"));
  procedure.as_map().set(Value("name"), Value("Main"));
  procedure.as_map().set(Value("steps"), Value::list({step}));

  c.project_folder = settings().PROJECTS / ("Bench " + c.key);
  fs::create_directories(c.project_folder);
  Value project = Value::map();
  project.as_map().set(Value("path"), Value(c.project_folder.string()));
  project.as_map().set(Value("procedures"), Value::list({procedure}));
  c.project = projects::Project::from_json(json::dump(project), {});
  json::write_file_atomic(c.project_folder / "project.json", c.project->to_json());
}

// A run folder as the executions API prepares it for a worker.
fs::path prepare_run(Case& c, int n) { return bench::prepare_run(c.project, "Run " + c.key + std::to_string(n)); }

struct Figures {
  std::vector<double> ours, theirs, ratios, ours_mib, loads;
};

// "load 3.2" with † above the quiet load.
std::string load_text(double load) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "load %.1f%s", load, load > bench::kQuietLoad ? " †" : "");
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // The worker role: the engine's own routine on a prepared run folder.
  if (const auto rc = bench::worker_role(argc, argv)) return *rc;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* pg = std::getenv("VX_TEST_PG");
  if (pg == nullptr) {
    std::fprintf(stderr, "VX_TEST_PG is not set: source scripts/test-services.sh and run vx_start_test_services\n");
    return 1;
  }
  const long rows = bench::size_arg(argc, argv, 1, 1'000'000L, 2'000L);
  const std::int64_t chunk = bench::size_arg<std::int64_t>(argc, argv, 2, 10'000, 500);
  const int runs =
      std::getenv("VX_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("VX_BENCH_RUNS"))) : bench::smoke_or(5, 1);
  const std::string only = std::getenv("VX_BENCH_ONLY") ? std::getenv("VX_BENCH_ONLY") : "";
  auto wanted = [&](const char* key) { return only.empty() || only.find(key) != std::string::npos; };
  if (rows < 2) {
    std::fprintf(stderr, "rows must be at least 2\n");
    return 1;
  }

  // A throw-away data root, inherited by the workers.
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  // Some hundred megabytes of data: removed also when a check stops the run.
  vx::bench::WorkDir work;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::printf("rows: %ld, chunk size: %lld, rounds: %d, work folder %s\n", rows, static_cast<long long>(chunk), runs,
              work.path().c_str());

  // The data files.
  std::vector<long> ids(static_cast<std::size_t>(rows));
  std::iota(ids.begin(), ids.end(), 1L);
  const fs::path full = work / "full" / "people.csv";
  write_csv(full, ids, 0);
  const long small_rows = std::min(rows, kSmallRows);
  const fs::path small = work / "small" / "people.csv";
  write_csv(small, std::vector<long>(ids.begin(), ids.begin() + small_rows), 0);
  std::vector<long> upsert_ids(static_cast<std::size_t>(rows));
  std::iota(upsert_ids.begin(), upsert_ids.end(), rows / 2 + 1);
  std::shuffle(upsert_ids.begin(), upsert_ids.end(), std::mt19937_64(20261218));
  const fs::path upsert = work / "upsert" / "people.csv";
  write_csv(upsert, upsert_ids, 1);
  std::printf("data: %s (%.0f MB)\n", full.c_str(), static_cast<double>(fs::file_size(full)) / 1e6);

  // The connections, saved where the workers load them.
  auto csv_adaptor = std::make_shared<adaptors::csv::CSVAdaptor>();
  auto db_adaptor = std::make_shared<adaptors::database::DatabaseAdaptor>();
  adaptors::ADAPTORS.append(csv_adaptor);
  adaptors::ADAPTORS.append(db_adaptor);
  auto csv_connection = [&](const std::string& id, const fs::path& folder) {
    ValueMap p;
    p.set(Value("id"), Value(id));
    p.set(Value("name"), Value(id));
    p.set(Value("metadata_cache_enabled"), Value(false));
    p.set(Value("path"), Value(folder.string()));
    auto c = csv_adaptor->make_connection(p);
    c->save();
  };
  csv_connection("bench-csv-full", full.parent_path());
  csv_connection("bench-csv-small", small.parent_path());
  csv_connection("bench-csv-upsert", upsert.parent_path());
  std::shared_ptr<DatabaseConnection> db;
  {
    const adaptors::ConnectionParams p = ::vx::test::database_params("bench-pg", "bench-pg", "POSTGRESQL", std::string(pg), 4);
    db = std::static_pointer_cast<DatabaseConnection>(db_adaptor->make_connection(p));
    db->save();
  }

  std::vector<Case> cases(4);
  // Tables of this process only: a run beside another one on the same
  // server (a smoke pass, say) neither empties nor drops them.
  const std::string tag = "_" + std::to_string(::getpid());
  cases[0] = {"a", "bench-csv-full", "vx_migrate_a" + tag, "vx_migrate_a_ref" + tag, false, false, rows, full, {}, {}};
  cases[1] = {"b", "bench-csv-full", "vx_migrate_b" + tag, "vx_migrate_b_ref" + tag, true, false, rows, full, {}, {}};
  cases[2] = {"c", "bench-csv-upsert", "vx_migrate_c" + tag, "vx_migrate_c_ref" + tag, false, true, rows, upsert, {}, {}};
  cases[3] = {"d", "bench-csv-small", "vx_migrate_a" + tag, "", false, false, small_rows, small, {}, {}};
  for (auto& c : cases) {
    make_project(c, "bench-pg", chunk);
    for (const std::string& table : {c.target, c.reference}) {
      if (table.empty() || c.key == "d") continue;
      exec(*db, "DROP TABLE IF EXISTS " + table);
      exec(*db, "CREATE TABLE " + table + " " + column_ddl(c.formulas));
    }
  }

  // Untimed, before every run.
  auto fresh_table = [&](const Case& c, const std::string& table) {
    exec(*db, "TRUNCATE " + table);
    if (c.upsert) {
      (void)run_process({"psql", pg, "-q", "-v", "ON_ERROR_STOP=1", "-c",
                         "\\copy " + table + " (" + [] {
                           std::string cols;
                           for (const char* col : kColumns) cols += std::string(cols.empty() ? "" : ", ") + col;
                           return cols;
                         }() + ") FROM '" + full.string() + "' WITH (FORMAT csv, HEADER, FORCE_NOT_NULL (notes))"},
                        work / "load.log");
      exec(*db, "ANALYZE " + table);
    }
    exec(*db, "CHECKPOINT");
  };
  const fs::path script = work / "reference.py";
  std::ofstream(script) << kPythonLoader;
  auto reference = [&](const Case& c) -> std::vector<std::string> {
    if (c.key == "a") {
      return {"psql", pg, "-q", "-v", "ON_ERROR_STOP=1", "-c",
              "\\copy " + c.reference + " FROM '" + c.csv_file.string() + "' WITH (FORMAT csv, HEADER, FORCE_NOT_NULL (notes))"};
    }
    return {"/usr/bin/python3", script.string(), pg, c.csv_file.string(), c.reference,
            c.formulas ? "formulas" : "upsert"};
  };

  std::vector<Figures> figures(4);
  // Each round ends with both tables compared: a round whose sides did not
  // do the same work counts for nothing.
  auto agree = [&](const Case& c, const fs::path& run) {
    const std::string a = checksum(*db, c.target);
    const std::string b = checksum(*db, c.reference);
    // The upsert's ids N/2+1 … N/2+N over the loaded 1 … N leave 1 … N/2+N.
    const long expected = c.upsert ? c.rows / 2 + c.rows : c.rows;
    if (a != b || !a.starts_with(std::to_string(expected) + " rows,")) {
      std::fprintf(stderr, "(%s): the run's first errors:\n", c.key.c_str());
      show_errors(run);
      bench::fail("(" + c.key + "): our table (" + a + ") differs from the reference's (" + b +
                  ") or does not hold " + std::to_string(expected) + " rows");
    }
    return a;
  };
  // Run (a) at the full size also gives (d) its large figure.
  const std::vector<std::size_t> order = {1, 2, 3, 0};
  for (const std::size_t index : order) {
    Case& c = cases[index];
    const bool needed = wanted(c.key.c_str()) || (c.key == "a" && wanted("d"));
    if (!needed) continue;
    Figures& f = figures[index];
    for (int r = 0; r < runs; ++r) {
      double ours_seconds = 0;
      double theirs_seconds = 0;
      fs::path run;
      auto ours_side = [&] {
        fresh_table(c, c.target);
        run = prepare_run(c, r);
        const Ran ours = run_process({self, bench::worker_arg(run)}, work / "ours.log");
        ours_seconds = ours.seconds;
        f.ours_mib.push_back(ours.peak_mib);
        return check_run(run);
      };
      auto reference_side = [&] {
        fresh_table(c, c.reference);
        theirs_seconds = run_process(reference(c), work / "reference.log").seconds;
      };
      const double load_before = bench::load_average();
      std::string summary;
      // The side that goes first alternates, so neither always runs on a
      // server just warmed (or just tired) by the other.
      if (c.reference.empty() || r % 2 == 0) {
        summary = ours_side();
        if (!c.reference.empty()) reference_side();
      } else {
        reference_side();
        summary = ours_side();
      }
      const double load = std::max(load_before, bench::load_average());
      f.ours.push_back(ours_seconds);
      f.loads.push_back(load);
      std::printf("  (%s) round %d: ours %.2f s, peak %.0f MiB [%s]", c.key.c_str(), r + 1, ours_seconds,
                  f.ours_mib.back(), summary.c_str());
      if (c.reference.empty()) {
        std::printf("; %s\n", load_text(load).c_str());
        continue;
      }
      f.theirs.push_back(theirs_seconds);
      f.ratios.push_back(theirs_seconds / ours_seconds);
      const std::string tables = agree(c, run);
      std::printf("; reference %.2f s; ratio %.3f; %s; both %s\n", theirs_seconds, f.ratios.back(),
                  load_text(load).c_str(), tables.c_str());
    }
  }

  // Rates from the median times; the ratio is the median of the rounds'.
  auto rate = [&](const std::vector<double>& seconds, long n) { return static_cast<double>(n) / median_of(seconds); };
  auto loads = [&](const Figures& f) {
    const auto [low, high] = std::minmax_element(f.loads.begin(), f.loads.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "load %.1f-%.1f%s", *low, *high, *high > bench::kQuietLoad ? " †" : "");
    return std::string(buf);
  };
  auto line = [&](const char* prefix, const char* topic, const char* ref, std::size_t i) {
    const Figures& f = figures[i];
    const auto [low, high] = std::minmax_element(f.ratios.begin(), f.ratios.end());
    if (*prefix == '\0') {
      std::printf("%s %.0f rec/s vs %s %.0f rec/s ratio %.3f (rounds %.3f-%.3f, %s)\n", topic,
                  rate(f.ours, cases[i].rows), ref, rate(f.theirs, cases[i].rows), median_of(f.ratios), *low, *high,
                  loads(f).c_str());
      return;
    }
    std::printf("(a) rounds %.3f-%.3f, %s\n", *low, *high, loads(f).c_str());
    std::printf("%s%s %.0f rec/s vs %s %.0f rec/s ratio %.3f\n", prefix, topic, rate(f.ours, cases[i].rows), ref,
                rate(f.theirs, cases[i].rows), median_of(f.ratios));
  };
  if (!figures[1].ours.empty()) line("", "migrate_formulas", "python_loop", 1);
  if (!figures[2].ours.empty()) line("", "migrate_upsert", "psycopg2_on_conflict", 2);
  if (!figures[3].ours_mib.empty() && !figures[0].ours_mib.empty()) {
    const double big = median_of(figures[0].ours_mib), little = median_of(figures[3].ours_mib);
    std::printf("migrate_memory %.0f MiB vs migrate_100k %.0f MiB ratio %.3f (%s)\n", big, little, little / big,
                loads(figures[0]).c_str());
  }
  if (!figures[0].ours.empty()) line("RESULT ", "migrate", "psql_copy", 0);
  if (std::getenv("VX_BENCH_KEEP")) {
    const fs::path kept = fs::temp_directory_path() / "vx-bench-migrate-kept";
    std::error_code ec;
    fs::remove_all(kept, ec);
    fs::rename(work.path(), kept, ec);
    std::printf("work folder kept in %s\n", kept.c_str());
  }
  for (const auto& c : cases) {
    for (const std::string& table : {c.target, c.reference}) {
      if (!table.empty()) exec(*db, "DROP TABLE IF EXISTS " + table);
    }
  }
  adaptors::ADAPTORS.clear();
  return 0;
}
