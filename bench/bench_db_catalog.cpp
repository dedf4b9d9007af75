// Lists the tables of a MariaDB database holding 600 tables, each with an
// id, a LONGTEXT and a JSON column, through the database connection (its
// columns, keys and which columns are JSON), beside the mariadb client
// reading the schema's columns from information_schema.COLUMNS: the plain
// catalog statement a user would reach for. Both count the same columns of
// the tables made here, and the JSON columns we know are those made JSON.
//
//   source scripts/test-services.sh && vx_start_test_services
//   build/relwithdebinfo/bin/bench_db_catalog [tables]
//
// Needs VX_TEST_MARIADB. VX_BENCH_RUNS rounds (default 3; best of them),
// each ours then the client's. The tables are made for the run and dropped
// when it ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/adaptors/registries.hpp"
#include "bench_check.hpp"
#include "support/database_params.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vx;
using namespace vx::adaptors::database;
using Clock = std::chrono::steady_clock;
using vx::bench::shell_quote;

constexpr const char* kPrefix = "vx_bench_cat_";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string table_name(long i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%05ld", kPrefix, i);
  return buf;
}

// The client's command for one statement, its rows tab-separated.
std::string client(const DbUrl& url, const std::string& sql) {
  return "mariadb --no-defaults --batch --skip-column-names -h " + shell_quote(*url.host) + " -P " +
         std::to_string(*url.port) + " -u " + shell_quote(*url.username) + " -p" + shell_quote(*url.password) +
         " " + shell_quote(*url.database) + " -e " + shell_quote(sql);
}

std::string drop_command;  // drops this run's tables, at exit however it ends
void drop_tables() {
  if (!drop_command.empty()) (void)std::system((drop_command + " > /dev/null").c_str());
}

struct Listed {
  long columns = 0;
  long json = 0;
};

// Our listing: the connection reads its tables afresh; then the columns of
// this run's tables, and those it knows as JSON.
Listed list_ours(DatabaseConnection& conn) {
  Listed out;
  conn.scoped([&] {
    conn.fetch_tables(true);
    for (const auto& [name, table] : conn.tables().value_or(adaptors::TableMap{})) {
      if (name.rfind(kPrefix, 0) != 0) continue;
      for (const ColumnInfo& c : conn.get_sqlalchemy_table(*table)->columns) {
        ++out.columns;
        out.json += c.kind == ColumnKind::Json;
      }
    }
  });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  const long n = std::max(1L, bench::size_arg(argc, argv, 1, 600L, 30L));
  const char* runs_env = std::getenv("VX_BENCH_RUNS");
  const int runs = std::max(1, runs_env ? std::atoi(runs_env) : 3);
  const char* maria = std::getenv("VX_TEST_MARIADB");
  if (maria == nullptr) {
    std::fprintf(stderr, "VX_TEST_MARIADB is not set: source scripts/test-services.sh and run vx_start_test_services\n");
    return 1;
  }
  const DbUrl url = DbUrl::parse(maria);
  vx::bench::WorkDir dir;
  adaptors::ConnectionsRootOverride root(dir.path() / "Connections");
  auto adaptor = std::make_shared<DatabaseAdaptor>();
  adaptors::ADAPTORS.append(adaptor);
  std::string address = maria;
  address.replace(0, address.find("://"), "mariadb+asyncmy");
  ValueMap details;
  details.set(Value("connection_string"), Value(address));
  auto conn = std::static_pointer_cast<DatabaseConnection>(adaptor->make_connection(
      ::vx::test::database_params("bench_db_catalog", "Bench", "MARIADB", details, 2)));

  // The tables, made in one client call; any left by an earlier run go first.
  std::string drops = "SET SESSION group_concat_max_len = 1000000; SELECT CONCAT('DROP TABLE ', "
                      "GROUP_CONCAT(CONCAT('`', TABLE_NAME, '`')), ';') FROM information_schema.TABLES "
                      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME LIKE '" + std::string(kPrefix) + "%'";
  drop_command = client(url, drops) + " | grep -v NULL | " +
                 "mariadb --no-defaults -h " + shell_quote(*url.host) + " -P " + std::to_string(*url.port) + " -u " +
                 shell_quote(*url.username) + " -p" + shell_quote(*url.password) + " " + shell_quote(*url.database);
  drop_tables();
  std::atexit(drop_tables);
  std::string ddl;
  for (long i = 0; i < n; ++i) {
    ddl += "CREATE TABLE `" + table_name(i) + "` (id INT PRIMARY KEY, note LONGTEXT, doc JSON);";
  }
  const auto made = Clock::now();
  vx::bench::run_reference(client(url, ddl));
  std::printf("made %ld tables in %.2f s\n", n, seconds_since(made));

  const std::string reference =
      client(url, "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS "
                  "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION");
  double ours = 1e9, theirs = 1e9;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const Listed listed = list_ours(*conn);
    const double took = seconds_since(start);
    bench::expect("columns we list, round " + std::to_string(r + 1), listed.columns, 3 * n);
    bench::expect("JSON columns we know, round " + std::to_string(r + 1), listed.json, n);
    ours = std::min(ours, took);
    const auto their_start = Clock::now();
    vx::bench::run_reference(reference + " > /dev/null");
    theirs = std::min(theirs, seconds_since(their_start));
    std::printf("round %d: ours %.3f s, mariadb %.3f s\n", r + 1, took, seconds_since(their_start));
  }
  // The client's rows, once more untimed: this run's tables' columns, and
  // those made JSON (named doc), as it lists them.
  const vx::bench::Reference counted = vx::bench::run_reference(
      reference + " | awk -F '\\t' " +
      shell_quote("index($1, \"" + std::string(kPrefix) +
                  "\") == 1 { n++; if ($2 == \"doc\") j++ } END { printf \"columns %d\\njson %d\\n\", n, j }"));
  const Listed listed = list_ours(*conn);
  bench::agree("columns", std::to_string(listed.columns), counted["columns"]);
  bench::agree("JSON columns", std::to_string(listed.json), counted["json"]);
  std::printf("RESULT db_catalog_mariadb %.1f ms vs mariadb_columns %.1f ms ratio %.3f\n", 1000 * ours, 1000 * theirs,
              theirs / ours);
  adaptors::ADAPTORS.clear();
  return 0;
}
