// Reads 1,000,000 rows of 12 columns into values, in pages of 1000, from
// PostgreSQL, beside psql writing the same rows as CSV (its output dropped):
// the reference a user would reach for. Extra lines compare MariaDB with
// the mariadb client and SQLite with the sqlite3 shell. Each reference's
// rows are counted and their ids summed in one more, untimed run.
//
//   build/relwithdebinfo/bin/bench_db_read [rows]
//
// Needs the servers of scripts/test-services.sh (VX_TEST_PG, and
// VX_TEST_MARIADB for the MariaDB line). The tables are made on the first run.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/url.hpp"
#include "bench_check.hpp"

namespace {

using namespace vx::adaptors::database;
using Clock = std::chrono::steady_clock;

// The rows of each table: 1,000,000 unless the command line says otherwise
// (2,000 in a smoke run).
long table_rows = 1'000'000;
constexpr const char* kSelect = "SELECT * FROM vx_bench_read";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Our read: every row decoded into values, page by page; the rows and the
// sum of their ids.
double read_with_session(Session& session, long& rows_out, long long& ids_out) {
  const auto start = Clock::now();
  auto stream = session.stream(kSelect);
  std::vector<Row> page;
  long rows = 0;
  long long ids = 0;
  while (stream->next_page(1000, page)) {
    rows += static_cast<long>(page.size());
    for (const Row& row : page) ids += row.at(0).as_int();
  }
  stream.reset();
  session.commit();
  rows_out = rows;
  ids_out = ids;
  return seconds_since(start);
}

double run_command(const std::string& command) {
  const auto start = Clock::now();
  const int rc = std::system((command + " > /dev/null").c_str());
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

using vx::bench::shell_quote;

bool has_rows(Session& s) {
  try {
    const ResultSet rs = s.query("SELECT count(*) FROM vx_bench_read");
    s.commit();
    return rs.rows.at(0).at(0) == vx::Value(static_cast<long long>(table_rows));
  } catch (const std::exception&) {
    s.rollback();
    return false;
  }
}

struct Pair {
  double ours;
  double theirs;
};

// How a reference client writes the rows: its field separator and the
// header lines before them.
struct Output {
  const char* separator;
  int header_lines;
};

// Best of three, each alternating ours and theirs. Then, untimed, the
// reference once more with its rows counted and their ids summed (the
// first field), which must be what we read.
Pair measure(const char* topic, Session& session, const std::string& reference, Output output) {
  const long long ids_sum = static_cast<long long>(table_rows) * (table_rows + 1) / 2;
  Pair best{1e9, 1e9};
  for (int i = 0; i < 3; ++i) {
    long rows = 0;
    long long ids = 0;
    best.ours = std::min(best.ours, read_with_session(session, rows, ids));
    vx::bench::require(rows == table_rows && ids == ids_sum, std::string(topic) + ": read " + std::to_string(rows) +
                                                         " rows, ids summing to " + std::to_string(ids));
    best.theirs = std::min(best.theirs, run_command(reference));
  }
  const vx::bench::Reference counted = vx::bench::run_reference(
      reference + " | awk -F " + shell_quote(output.separator) + " " +
      shell_quote("NR > " + std::to_string(output.header_lines) +
                  " { n++; s += $1 } END { printf \"rows %d\\nids %.0f\\n\", n, s }"));
  vx::bench::agree(std::string(topic) + " rows", std::to_string(table_rows), counted["rows"]);
  vx::bench::agree(std::string(topic) + " sum of ids", std::to_string(ids_sum), counted["ids"]);
  return best;
}

void print(const char* topic, const char* reference, const Pair& p, bool result_line) {
  const double ours = table_rows / p.ours;
  const double theirs = table_rows / p.theirs;
  std::printf("%s%s %.0f rows/s vs %s %.0f rows/s ratio %.3f\n", result_line ? "RESULT " : "", topic, ours, reference,
              theirs, p.theirs / p.ours);
}

}  // namespace

int main(int argc, char** argv) {
  table_rows = std::max(1L, vx::bench::size_arg(argc, argv, 1, table_rows, 2'000L));
  const std::string last = std::to_string(table_rows);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* pg = std::getenv("VX_TEST_PG");
  if (pg == nullptr) {
    std::fprintf(stderr, "VX_TEST_PG is not set: source scripts/test-services.sh and run vx_start_test_services\n");
    return 1;
  }
  const std::string columns =
      "(id BIGINT PRIMARY KEY, qty INTEGER, price NUMERIC(12,2), ratio DOUBLE PRECISION, name TEXT, "
      "code VARCHAR(40), day DATE, at TIMESTAMP, seen TIMESTAMP, flag BOOLEAN, big BIGINT, note TEXT)";

  // SQLite.
  // Kept between full runs, so the table is made once; a smoke run's own
  // small file goes when it ends.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / (vx::bench::smoke() ? "vx_bench_read_smoke.db" : "vx_bench_read.db");
  if (vx::bench::smoke()) vx::bench::remove_at_exit(file);
  {
    auto s = open_session(DbUrl::parse("sqlite:///" + file.string()));
    if (!has_rows(*s)) {
      s->exec("DROP TABLE IF EXISTS vx_bench_read");
      s->exec("CREATE TABLE vx_bench_read (id BIGINT PRIMARY KEY, qty INTEGER, price NUMERIC(12,2), ratio REAL, "
              "name TEXT, code VARCHAR(40), day DATE, at DATETIME, seen DATETIME, flag BOOLEAN, big BIGINT, note TEXT)");
      s->exec("WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < " + last + ") "
              "INSERT INTO vx_bench_read SELECT i, i % 1000, (i % 100000) / 100.0, i * 0.25, 'name ' || i, "
              "'C' || (i % 977), date('2024-01-01', '+' || (i % 365) || ' days'), "
              "strftime('%Y-%m-%d %H:%M:%f000', '2024-01-01', '+' || (i % 86400) || ' seconds'), "
              "'2024-02-01 10:00:00.000001', i % 2, i * 1000003, 'note' FROM g");
      s->commit();
    }
    print("db_read_sqlite", "sqlite3",
          measure("db_read_sqlite", *s, "sqlite3 " + shell_quote(file.string()) + " " + shell_quote(kSelect), {"|", 0}),
          false);
  }

  // MariaDB.
  if (const char* maria = std::getenv("VX_TEST_MARIADB")) {
    const DbUrl url = DbUrl::parse(maria);
    auto s = open_session(url);
    if (!has_rows(*s)) {
      s->exec("DROP TABLE IF EXISTS vx_bench_read");
      s->exec("CREATE TABLE vx_bench_read (id BIGINT PRIMARY KEY, qty INTEGER, price NUMERIC(12,2), ratio DOUBLE, "
              "name TEXT, code VARCHAR(40), day DATE, at DATETIME(6), seen DATETIME(6), flag BOOL, big BIGINT, "
              "note TEXT)");
      s->exec("INSERT INTO vx_bench_read SELECT seq, seq % 1000, (seq % 100000) / 100, seq * 0.25, "
              "concat('name ', seq), concat('C', seq % 977), '2024-01-01' + INTERVAL (seq % 365) DAY, "
              "'2024-01-01' + INTERVAL (seq % 86400) SECOND, '2024-02-01 10:00:00.000001', seq % 2, seq * 1000003, "
              "'note' FROM seq_1_to_" + last);
      s->commit();
    }
    const std::string client = "mariadb --no-defaults --batch -h " + shell_quote(*url.host) + " -P " +
                               std::to_string(*url.port) + " -u " + shell_quote(*url.username) + " -p" +
                               shell_quote(*url.password) + " " + shell_quote(*url.database) + " -e " +
                               shell_quote(kSelect);
    print("db_read_mariadb", "mariadb", measure("db_read_mariadb", *s, client, {"\t", 1}), false);
  }

  // PostgreSQL, the RESULT line.
  auto s = open_session(DbUrl::parse(pg));
  if (!has_rows(*s)) {
    s->exec("DROP TABLE IF EXISTS vx_bench_read");
    s->exec("CREATE TABLE vx_bench_read " + columns);
    s->exec("INSERT INTO vx_bench_read SELECT i, i % 1000, (i % 100000) / 100.0, i * 0.25, 'name ' || i, "
            "'C' || (i % 977), DATE '2024-01-01' + (i % 365), TIMESTAMP '2024-01-01' + (i % 86400) * INTERVAL '1 second', "
            "TIMESTAMP '2024-02-01 10:00:00.000001', i % 2 = 0, i::bigint * 1000003, 'note' FROM generate_series(1, " + last + ") i");
    s->commit();
  }
  const std::string psql = "psql " + shell_quote(pg) + " -c " + shell_quote(std::string("\\copy (") + kSelect + ") TO STDOUT CSV");
  print("db_read", "psql_copy_out", measure("db_read", *s, psql, {",", 0}), true);
  return 0;
}
