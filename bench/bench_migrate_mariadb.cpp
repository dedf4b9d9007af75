// A Migrate Records step run from a CSV folder into MariaDB, each run in a
// fresh worker process of this program, beside what a MariaDB expert would
// type into the `mariadb` client, also a fresh process each time:
//
//   (a) twelve simple mappings, insert only      vs  LOAD DATA LOCAL INFILE
//   (b) key mapping on id: ids N/2+1 … 1.5N, shuffled, onto the N loaded rows
//       (half updated, half created)              vs  LOAD DATA LOCAL INFILE
//       into a staging table and one INSERT … SELECT … ON DUPLICATE KEY UPDATE
//   (c) the same keyed by a DATETIME(6) column `stamp` (the primary key; the
//       id an ordinary column)                    vs  the same staging upsert
//
// The data: bench_migrate's seeded CSV file of N rows (default 1,000,000) of
// 12 columns (people_data.hpp), for (c) with a 13th column, the row's own
// instant to the microsecond. The CSV connection reads `active` as a
// boolean and an empty notes cell as an empty text, so LOAD DATA is told
// the same (`SET active = (@active = 'true')`; an empty field of a TEXT
// column is '').
//
// Before every run, untimed, the target table is emptied (for (b) and (c)
// then loaded with rows 1 … N by LOAD DATA and analysed), the same for both
// sides. Ours and the reference run in alternating rounds (five each by
// default, the side that goes first alternating too); each round's ratio is
// the reference's time over ours and the figure is the median of those
// ratios. After every round the two tables must be equal (count and a sum
// of the rows' CRC32s) and hold the rows expected, or the run stops
// without a figure. Each keyed case also prints its median time against
// that of (a), our plain first run.
//
//   source scripts/test-services.sh && vx_start_test_services
//   build/relwithdebinfo/bin/bench_migrate_mariadb [rows] [chunk size]
//
// Needs VX_TEST_MARIADB and the `mariadb` client. VX_BENCH_ONLY=a (or b, c)
// runs some cases; VX_BENCH_RUNS sets the rounds (a smoke run makes one).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/pytext.hpp"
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
using adaptors::database::DbUrl;
using bench::people::kColumns;

struct Case {
  std::string key;             // "a", "b", "c"
  std::string csv_connection;  // the CSV folder it reads
  bool keyed = false;
  bool stamp = false;          // the 13th column and the key by it
  fs::path csv_file;           // what both sides write
  std::string target, reference;
  projects::ProjectPtr project;
};

std::vector<std::string> columns_of(const Case& c) {
  std::vector<std::string> out(std::begin(kColumns), std::end(kColumns));
  if (c.stamp) out.emplace_back("stamp");
  return out;
}

std::string joined(const std::vector<std::string>& names, const std::string& format) {
  std::string out;
  for (const auto& n : names) {
    std::string item = format;
    for (std::size_t at; (at = item.find('@')) != std::string::npos;) item.replace(at, 1, n);
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}

std::string ddl(const Case& c) {
  std::string d = std::string("(id BIGINT") + (c.stamp ? " NOT NULL" : " PRIMARY KEY") +
                  ", first_name TEXT, last_name TEXT, email TEXT, age INTEGER, balance DECIMAL(12,2), "
                  "active BOOLEAN, signup_date DATE, last_login DATETIME(6), country CHAR(2), score DOUBLE, notes TEXT";
  if (c.stamp) d += ", stamp DATETIME(6) PRIMARY KEY";
  return d + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

// LOAD DATA of `file` into `table`, reading `active` as the CSV connection
// does.
std::string load_data(const Case& c, const fs::path& file, const std::string& table) {
  std::vector<std::string> fields = columns_of(c);
  for (auto& f : fields) {
    if (f == "active") f = "@active";
  }
  std::string list;
  for (const auto& f : fields) list += (list.empty() ? "" : ", ") + f;
  return "LOAD DATA LOCAL INFILE '" + file.string() + "' INTO TABLE " + table +
         " CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
         "LINES TERMINATED BY '\\n' IGNORE 1 LINES (" +
         list + ") SET active = (@active = 'true')";
}

// The expert's upsert: the file into a staging table, then one statement.
std::string staging_upsert(const Case& c, const std::string& table) {
  const std::vector<std::string> cols = columns_of(c);
  std::vector<std::string> rest;
  for (const auto& col : cols) {
    if (col != (c.stamp ? "stamp" : "id")) rest.push_back(col);
  }
  const std::string stage = table + "_stage";
  return "CREATE TEMPORARY TABLE " + stage + " LIKE " + table + "; " + load_data(c, c.csv_file, stage) +
         "; INSERT INTO " + table + " (" + joined(cols, "@") + ") SELECT " + joined(cols, "@") + " FROM " + stage +
         " ON DUPLICATE KEY UPDATE " + joined(rest, "@ = VALUES(@)") + ";";
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto rc = bench::worker_role(argc, argv)) return *rc;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* maria = std::getenv("VX_TEST_MARIADB");
  if (maria == nullptr || *maria == '\0') {
    std::fprintf(stderr, "VX_TEST_MARIADB is not set: source scripts/test-services.sh and run vx_start_test_services\n");
    return 1;
  }
  const long rows = bench::size_arg(argc, argv, 1, 1'000'000L, 2'000L);
  const std::int64_t chunk = bench::size_arg<std::int64_t>(argc, argv, 2, 10'000, 500);
  const int runs =
      std::getenv("VX_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("VX_BENCH_RUNS"))) : bench::smoke_or(5, 1);
  const std::string only = std::getenv("VX_BENCH_ONLY") ? std::getenv("VX_BENCH_ONLY") : "";
  auto wanted = [&](const std::string& key) { return only.empty() || only.find(key) != std::string::npos; };
  if (rows < 2) {
    std::fprintf(stderr, "rows must be at least 2\n");
    return 1;
  }

  bench::remove_at_exit(test::isolate_process_data_root());
  bench::WorkDir work("migrate-mariadb");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::printf("rows: %ld, chunk size: %lld, rounds: %d, work folder %s\n", rows, static_cast<long long>(chunk), runs,
              work.path().c_str());

  // The client's command line: its password from a file of its own, never
  // on the command line.
  const DbUrl url = DbUrl::parse(maria);
  const fs::path client_options = work / "client.cnf";
  {
    std::ofstream cnf(client_options);
    cnf << "[client]\nhost=" << url.host.value_or("127.0.0.1") << "\nport=" << url.port.value_or(3306)
        << "\nuser=" << url.username.value_or("") << "\npassword=" << url.password.value_or("") << "\n";
  }
  fs::permissions(client_options, fs::perms::owner_read | fs::perms::owner_write);
  auto client = [&](const std::string& sql) -> std::vector<std::string> {
    return {"mariadb", "--defaults-file=" + client_options.string(), "--local-infile=1", url.database.value_or(""),
            "-e", sql};
  };

  // The data files.
  std::vector<long> ids(static_cast<std::size_t>(rows));
  std::iota(ids.begin(), ids.end(), 1L);
  std::vector<long> upsert_ids(static_cast<std::size_t>(rows));
  std::iota(upsert_ids.begin(), upsert_ids.end(), rows / 2 + 1);
  std::shuffle(upsert_ids.begin(), upsert_ids.end(), std::mt19937_64(20261218));
  const fs::path full = work / "full" / "people.csv", upsert = work / "upsert" / "people.csv";
  const fs::path full_stamp = work / "full_stamp" / "people.csv", upsert_stamp = work / "upsert_stamp" / "people.csv";
  bench::people::write_csv(full, ids, 0);
  if (wanted("b")) bench::people::write_csv(upsert, upsert_ids, 1);
  if (wanted("c")) {
    bench::people::write_csv(full_stamp, ids, 0, true);
    bench::people::write_csv(upsert_stamp, upsert_ids, 1, true);
  }
  std::printf("data: %s (%.0f MB)\n", full.c_str(), static_cast<double>(fs::file_size(full)) / 1e6);

  auto csv_adaptor = std::make_shared<adaptors::csv::CSVAdaptor>();
  auto db_adaptor = std::make_shared<adaptors::database::DatabaseAdaptor>();
  adaptors::ADAPTORS.append(csv_adaptor);
  adaptors::ADAPTORS.append(db_adaptor);
  for (const auto& [id, file] : {std::pair{"bench-csv-full", full}, std::pair{"bench-csv-upsert", upsert},
                                 std::pair{"bench-csv-upsert-stamp", upsert_stamp}}) {
    ValueMap p;
    p.set(Value("id"), Value(id));
    p.set(Value("name"), Value(id));
    p.set(Value("metadata_cache_enabled"), Value(false));
    p.set(Value("path"), Value(file.parent_path().string()));
    csv_adaptor->make_connection(p)->save();
  }
  std::string address = maria;
  address.replace(0, address.find("://"), "mariadb+asyncmy");
  auto db = std::static_pointer_cast<DatabaseConnection>(
      db_adaptor->make_connection(test::database_params("bench-mariadb", "bench-mariadb", "MARIADB", address, 4)));
  db->save();
  auto exec = [&](const std::string& sql) {
    auto lease = db->engine()->connect();
    lease->exec(sql);
    if (lease->in_transaction()) lease->commit();
  };

  // Tables of this process only: the server is shared.
  const std::string tag = "_" + std::to_string(::getpid());
  std::vector<Case> cases = {
      {"a", "bench-csv-full", false, false, full, "vx_mmig_a" + tag, "vx_mmig_a_ref" + tag, {}},
      {"b", "bench-csv-upsert", true, false, upsert, "vx_mmig_b" + tag, "vx_mmig_b_ref" + tag, {}},
      {"c", "bench-csv-upsert-stamp", true, true, upsert_stamp, "vx_mmig_c" + tag, "vx_mmig_c_ref" + tag, {}},
  };
  for (auto& c : cases) {
    if (!wanted(c.key)) continue;
    Value options = Value::map();
    options.as_map().set(Value("retrieve_size"), Value(chunk));
    options.as_map().set(Value("override_retrieve_size"), Value(true));
    if (c.keyed) options.as_map().set(Value("key_mapping"), Value::list({Value(c.stamp ? "stamp" : "id")}));
    Value step = Value::map();
    auto& s = step.as_map();
    s.set(Value("type_name"), Value("Migrate Records"));
    s.set(Value("id"), Value("migrate-" + c.key));
    s.set(Value("identifier"), Value("Migrate people"));
    s.set(Value("source_connection_id"), Value(c.csv_connection));
    s.set(Value("source_table_name"), Value("people"));
    s.set(Value("target_connection_id"), Value("bench-mariadb"));
    s.set(Value("target_table_name"), Value(c.target));
    s.set(Value("field_mappings"), bench::source_field_mappings(columns_of(c)));
    s.set(Value("options"), options);
    c.project = bench::save_one_step_project(settings().PROJECTS / ("Bench " + c.key), step);
    for (const auto& table : {c.target, c.reference}) {
      exec("DROP TABLE IF EXISTS " + table);
      exec("CREATE TABLE " + table + " " + ddl(c));
    }
  }
  auto drop_tables = [&] {
    for (const auto& c : cases) {
      if (!wanted(c.key)) continue;
      for (const auto& table : {c.target, c.reference}) exec("DROP TABLE IF EXISTS " + table);
    }
  };

  // Untimed, before every run of either side.
  auto fresh_table = [&](const Case& c, const std::string& table) {
    exec("TRUNCATE TABLE " + table);
    if (c.keyed) {
      (void)bench::run_process(client(load_data(c, c.stamp ? full_stamp : full, table) + "; ANALYZE TABLE " + table),
                               work / "load.log");
    }
  };
  auto checksum = [&](const Case& c, const std::string& table) {
    auto lease = db->engine()->connect();
    const auto r = lease->query("SELECT count(*), coalesce(sum(crc32(concat_ws('|', " + joined(columns_of(c), "@") +
                                "))), 0) FROM " + table);
    if (lease->in_transaction()) lease->commit();
    return py_str(r.rows.at(0).at(0)) + " rows, crc sum " + py_str(r.rows.at(0).at(1));
  };

  struct Figures {
    std::vector<double> ours, theirs, ratios, mib, loads;
  };
  std::vector<Figures> figures(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!wanted(c.key)) continue;
    Figures& f = figures[i];
    for (int r = 0; r < runs; ++r) {
      fs::path run;
      std::string summary;
      double ours_seconds = 0, theirs_seconds = 0;
      auto ours_side = [&] {
        fresh_table(c, c.target);
        run = bench::prepare_run(c.project, "Run " + c.key + std::to_string(r));
        const bench::Ran ran = bench::run_process({self, bench::worker_arg(run)}, work / "ours.log");
        ours_seconds = ran.seconds;
        f.mib.push_back(ran.peak_mib);
        summary = bench::check_run(run);
      };
      auto reference_side = [&] {
        fresh_table(c, c.reference);
        const std::string sql = c.keyed ? staging_upsert(c, c.reference) : load_data(c, c.csv_file, c.reference);
        theirs_seconds = bench::run_process(client(sql), work / "reference.log").seconds;
      };
      const double load_before = bench::load_average();
      if (r % 2 == 0) {
        ours_side();
        reference_side();
      } else {
        reference_side();
        ours_side();
      }
      const double load = std::max(load_before, bench::load_average());
      const std::string a = checksum(c, c.target), b = checksum(c, c.reference);
      // The keyed ids N/2+1 … N/2+N over the loaded 1 … N leave 1 … N/2+N.
      const long expected = c.keyed ? rows / 2 + rows : rows;
      if (a != b || !a.starts_with(std::to_string(expected) + " rows,")) {
        std::fprintf(stderr, "(%s): the run's first errors:\n", c.key.c_str());
        bench::show_errors(run);
        drop_tables();
        bench::fail("(" + c.key + "): our table (" + a + ") differs from the reference's (" + b +
                    ") or does not hold " + std::to_string(expected) + " rows");
      }
      f.ours.push_back(ours_seconds);
      f.theirs.push_back(theirs_seconds);
      f.ratios.push_back(theirs_seconds / ours_seconds);
      f.loads.push_back(load);
      std::printf("  (%s) round %d: ours %.2f s, peak %.0f MiB [%s]; reference %.2f s; ratio %.3f; load %.1f%s; both %s\n",
                  c.key.c_str(), r + 1, ours_seconds, f.mib.back(), summary.c_str(), theirs_seconds, f.ratios.back(),
                  load, load > bench::kQuietLoad ? " †" : "", a.c_str());
    }
  }
  drop_tables();

  using bench::median_of;
  const char* topics[] = {"migrate_mariadb", "migrate_mariadb_upsert_id", "migrate_mariadb_upsert_datetime"};
  const char* references[] = {"load_data_local_infile", "staging_upsert", "staging_upsert"};
  std::string result;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Figures& f = figures[i];
    if (f.ours.empty()) continue;
    const auto [low, high] = std::minmax_element(f.ratios.begin(), f.ratios.end());
    const auto [quiet, busy] = std::minmax_element(f.loads.begin(), f.loads.end());
    char line[320];
    std::snprintf(line, sizeof line, "%s %.0f rec/s vs %s %.0f rec/s ratio %.3f", topics[i],
                  static_cast<double>(rows) / median_of(f.ours), references[i],
                  static_cast<double>(rows) / median_of(f.theirs), median_of(f.ratios));
    std::printf("%s (rounds %.3f-%.3f, peak %.0f MiB, load %.1f-%.1f%s)\n", line, *low, *high, median_of(f.mib), *quiet,
                *busy, *busy > bench::kQuietLoad ? " †" : "");
    if (cases[i].keyed && !figures[0].ours.empty()) {
      std::printf("  (%s) keyed run %.2f s against the plain run's %.2f s: %.2f times\n", cases[i].key.c_str(),
                  median_of(f.ours), median_of(figures[0].ours), median_of(f.ours) / median_of(figures[0].ours));
    }
    if (result.empty() || i == 0) result = line;
  }
  std::printf("RESULT %s\n", result.c_str());
  adaptors::ADAPTORS.clear();
  return 0;
}
