// Writes 1,000,000 records of 12 columns through the database connection's
// `insert` (chunks of 1000, each in its savepoint) into PostgreSQL, up to the
// commit, beside psql's \copy of the same rows from a CSV file: the bulk
// path a user would reach for. Both tables must match by checksum. Extra
// lines compare MariaDB with LOAD DATA LOCAL INFILE and SQLite with the
// sqlite3 shell's .import --csv.
//
//   source scripts/test-services.sh && vx_start_test_services
//   build/relwithdebinfo/bin/bench_db_write [rows]
//
// Needs VX_TEST_PG (VX_TEST_MARIADB for the MariaDB line).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/logging/csv_logging.hpp"
#include "bench_check.hpp"
#include "support/database_params.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vx;
using namespace vx::adaptors::database;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted, so differences are true
// durations.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Two tables of the same shape in the same database: ours is filled by insert, the other by the
// reference client.
constexpr const char* kOurs = "vx_bench_write";
constexpr const char* kTheirs = "vx_bench_write_ref";
// This order is shared by row_values and by the column list in each ddl. The CSV has no header and
// loads by position, so a change to one needs the same change in the others.
const char* const kColumns[] = {"id",    "first_name", "last_name", "city", "qty",   "price",
                                "active", "day",       "at",        "code", "ratio", "notes"};

using vx::bench::shell_quote;

// Times a whole shell command, including the client's start-up and its connection. Its standard
// output is dropped but its errors stay visible, and a non-zero status ends the benchmark, so a
// failed load never yields a figure.
double run_command(const std::string& command) {
  const auto start = Clock::now();
  const int rc = std::system((command + " > /dev/null").c_str());
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// The values of row i, the same for both sides.
std::vector<Value> row_values(long i) {
  // The divisors used below, 8, 7 and 6, are the lengths of these arrays. Accented letters and the
  // apostrophe put multi-byte text and quoting through both paths.
  static const char* first[] = {"Ann", "Bob", "Chloé", "Dmitri", "Eve", "Farid", "Grace", "Hiro"};
  static const char* last[] = {"O'Neil", "Smith", "Müller", "Nakamura", "Okafor", "García", "Ivanova"};
  static const char* city[] = {"Berlin", "São Paulo", "Osaka", "Lagos", "Toronto", "Zürich"};
  char price[32];
  // Row 12345 gives 12345 * 7 = 86415 and 45 cents, so "86415.45". The whole part stays below
  // 100,000, well within NUMERIC(12,2).
  std::snprintf(price, sizeof price, "%ld.%02ld", (i * 7) % 100000, i % 100);
  // Always two letters, to fill CHAR(2): row 27 gives BB, and the sequence starts over at AA after
  // 676 rows.
  const std::string code{static_cast<char>('A' + i % 26), static_cast<char>('A' + (i / 26) % 26)};
  // Ids start at 1. Days stay within 1 to 28, so every date is valid, and microseconds within 1 to
  // 999999, so each timestamp carries a fraction that both loaders must keep. Dividing by 7 gives
  // mostly endless fractions, which show up any loss of digits in the ratio column.
  return {
      Value(static_cast<std::int64_t>(i + 1)),
      Value(std::string(first[i % 8]) + " " + std::to_string(i % 997)),
      Value(last[i % 7]),
      Value(city[i % 6]),
      Value(static_cast<std::int64_t>(i % 10000)),
      Value(Decimal::parse(price)),
      Value(i % 3 == 0),
      Value(Date{static_cast<int>(2020 + i % 5), static_cast<std::uint8_t>(1 + i % 12), static_cast<std::uint8_t>(1 + i % 28)}),
      Value(DateTime{Date{2024, static_cast<std::uint8_t>(1 + i % 12), static_cast<std::uint8_t>(1 + i % 28)},
                     static_cast<std::uint8_t>(i % 24), static_cast<std::uint8_t>(i % 60),
                     static_cast<std::uint8_t>((i / 60) % 60), static_cast<std::uint32_t>(1 + i % 999999), std::nullopt}),
      Value(code),
      Value(static_cast<double>(i % 1000) / 7.0),
      Value("Note " + std::to_string(i) + ", with \"quotes\", commas, and it's done"),
  };
}

// One CSV line of the row; booleans as the loader of the target reads them.
void csv_line(std::string& out, const std::vector<Value>& row, bool bool_digits) {
  // Appends to out without clearing it, so the caller can gather many rows in one buffer.
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (c) out.push_back(',');
    const Value& v = row[c];
    std::string text;
    if (v.is_bool()) {
      text = bool_digits ? (v.as_bool() ? "1" : "0") : (v.as_bool() ? "true" : "false");
    } else if (v.is_float()) {
      // The Python form of a float has enough digits to read back as the same double; a rounded
      // text would make the two tables differ.
      text = py_float_repr(v.as_float());
    } else {
      text = py_str(v);
    }
    // Only fields holding a comma, a quote or a newline are quoted, with inner quotes doubled:
    // "quotes" in the notes is written as ""quotes"". The loaders' quoting options must fit this
    // form.
    if (text.find_first_of(",\"\n") != std::string::npos) {
      out.push_back('"');
      for (const char ch : text) {
        if (ch == '"') out.push_back('"');
        out.push_back(ch);
      }
      out.push_back('"');
    } else {
      out += text;
    }
  }
  out.push_back('\n');
}

void write_csv(const std::filesystem::path& path, long rows, bool bool_digits) {
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  for (long i = 0; i < rows; ++i) {
    csv_line(buf, row_values(i), bool_digits);
    // Writing out at about one mebibyte keeps memory flat however many rows are asked for. What is
    // left after the last row is written below the loop.
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

// One database to measure. The reference_command must read the file that run writes, the topic
// plus .csv in the work directory, and load it into kTheirs. The flag bool_digits picks 1 and 0
// over true and false in that file, and result_line marks the headline figure.
struct Target {
  const char* topic;
  const char* reference;
  DatabaseType type;
  ValueMap details;
  std::string ddl;                  // column list of both tables
  std::string reference_command;    // loads the CSV file into kTheirs
  bool bool_digits = false;
  bool result_line = false;
};

// Commits at once if the statement left a transaction open, because the reference client uses its
// own connection and would not see uncommitted tables.
void exec(DatabaseConnection& conn, const std::string& sql) {
  auto lease = conn.engine()->connect();
  lease->exec(sql);
  if (lease->in_transaction()) lease->commit();
}

// The rows are held in r before the commit ends the transaction.
ResultSet query(DatabaseConnection& conn, const std::string& sql) {
  auto lease = conn.engine()->connect();
  ResultSet r = lease->query(sql);
  if (lease->in_transaction()) lease->commit();
  return r;
}

// Rows of one table missing from the other, both ways, and a checksum
// where the server has one.
std::string checksum(DatabaseConnection& conn, const std::string& table) {
  const Dialect& d = Dialect::of(*conn.db_type);
  std::string sql;
  if (conn.db_type == DatabaseType::POSTGRESQL) {
    // The first 15 hex digits of each row's md5 make 60 bits, which fit a bigint without touching
    // its sign. A sum does not depend on row order, so the tables may return their rows
    // differently and still match.
    sql = "SELECT count(*), sum(('x' || substr(md5(t::text), 1, 15))::bit(60)::bigint) FROM " + d.quote(table) + " t";
  } else if (conn.db_type == DatabaseType::MARIADB) {
    std::string cols;
    for (const char* c : kColumns) cols += std::string(cols.empty() ? "" : ", ") + d.quote(c);
    // The same idea with crc32 over the columns joined by a bar, again summed so that row order
    // does not matter.
    sql = "SELECT count(*), sum(crc32(concat_ws('|', " + cols + "))) FROM " + d.quote(table);
  } else {
    // Gives the row count and the number of this table's rows absent from the other. The caller
    // asks once for each table, which covers both directions.
    const std::string other = table == kOurs ? kTheirs : kOurs;
    sql = "SELECT (SELECT count(*) FROM " + d.quote(table) + "), (SELECT count(*) FROM (SELECT * FROM " +
          d.quote(table) + " EXCEPT SELECT * FROM " + d.quote(other) + "))";
  }
  const ResultSet r = query(conn, sql);
  std::string out;
  for (const Value& v : r.rows.at(0)) out += py_str(v) + " ";
  return out;
}

// Measures one target: makes both tables, writes the CSV, builds the records, times our insert and
// then the reference, compares the tables and drops them. Everything up to the insert is
// preparation and stays outside both timings.
void run(DatabaseAdaptor& adaptor, const Target& t, long rows, const std::filesystem::path& dir) {
  const adaptors::ConnectionParams p =
      ::vx::test::database_params(std::string("bench_") + t.topic, "Bench", std::string(database_key(t.type)), t.details, 4);
  auto conn = std::static_pointer_cast<DatabaseConnection>(adaptor.make_connection(p));
  const Dialect& d = Dialect::of(t.type);
  // Clears what an earlier run may have left, then gives both tables the same columns so that
  // their checksums can be compared.
  for (const char* name : {kOurs, kTheirs}) {
    exec(*conn, "DROP TABLE IF EXISTS " + d.quote(name));
    exec(*conn, "CREATE TABLE " + d.quote(name) + " " + t.ddl);
  }
  const std::filesystem::path csv = dir / (std::string(t.topic) + ".csv");
  write_csv(csv, rows, t.bool_digits);

  std::shared_ptr<Table> table;
  // The table list is read after the CREATE statements, so that the new table can be found by
  // name.
  conn->scoped([&] {
    conn->fetch_tables(true);
    table = conn->get_table_by_name(kOurs);
  });
  auto layout = table->record_layout();
  adaptors::RecordList records;
  records.reserve(static_cast<std::size_t>(rows));
  for (long i = 0; i < rows; ++i) {
    std::vector<Value> values(layout->size());
    std::vector<Value> row = row_values(i);
    // Values are placed by column name, since the layout's slots need not follow the order of
    // kColumns. Moving from row is fine because it is built anew for every record.
    for (std::size_t c = 0; c < row.size(); ++c) values[static_cast<std::size_t>(layout->slot_of(kColumns[c]))] = std::move(row[c]);
    records.push_back(Record::make(table, layout, std::move(values)));
  }

  Logging log((dir / (std::string(t.topic) + ".log")).string(), LogLevel::WARNING);
  adaptors::OperationOptions options;
  options.logger = &log;
  // The connection was already used above, so our figure leaves out opening it.
  const auto start = Clock::now();
  conn->scoped([&] { conn->insert(table, records, 1000, options); });
  const double ours = seconds_since(start);
  long created = 0;
  // Counts the records that the insert itself reports as created, a check separate from the
  // checksums.
  for (const auto& r : records) created += r->record_report().status == RecordStatus::CREATED;
  const double theirs = run_command(t.reference_command + "");

  const std::string a = checksum(*conn, kOurs);
  const std::string b = checksum(*conn, kTheirs);
  std::printf("%s: ours %.2f s, %s %.2f s, created %ld of %ld; checksums %s| %s\n", t.topic, ours, t.reference, theirs,
              created, rows, a.c_str(), b.c_str());
  // Equal texts are not enough for SQLite, as both tables could lack the same number of rows. The
  // part after the first space must also be zero: "1000000 0 " leaves "0 " and passes, while
  // "1000000 5 " on both sides fails.
  const bool same = conn->db_type == DatabaseType::SQLITE ? a == b && a.substr(a.find(' ') + 1) == "0 " : a == b;
  if (created != rows || !same) {
    std::fprintf(stderr, "%s: the tables differ\n", t.topic);
    std::exit(1);
  }
  // The ratio is their time over ours: 12 seconds against 6 gives 2.000, and above 1 we are
  // faster.
  std::printf("%s%s %.0f rec/s vs %s %.0f rec/s ratio %.3f\n", t.result_line ? "RESULT " : "", t.topic,
              static_cast<double>(rows) / ours, t.reference, static_cast<double>(rows) / theirs, theirs / ours);
  for (const char* name : {kOurs, kTheirs}) exec(*conn, "DROP TABLE IF EXISTS " + d.quote(name));
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is printed, even through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  const long rows = bench::size_arg(argc, argv, 1, 1'000'000L, 2'000L);
  const char* pg = std::getenv("VX_TEST_PG");
  if (pg == nullptr) {
    std::fprintf(stderr, "VX_TEST_PG is not set: source scripts/test-services.sh and run vx_start_test_services\n");
    return 1;
  }
  vx::bench::WorkDir dir;
  adaptors::ConnectionsRootOverride root(dir.path() / "Connections");
  auto adaptor = std::make_shared<DatabaseAdaptor>();
  adaptors::ADAPTORS.append(adaptor);

  std::vector<Target> targets;
  {
    Target t{"db_write_sqlite", "sqlite3_import", DatabaseType::SQLITE, {}, {}, {}, true, false};
    // The connection and the sqlite3 shell open this same file, so both tables sit in one
    // database.
    const std::string file = (dir.path() / "bench.db").string();
    t.details.set(Value("file_path"), Value(file));
    t.ddl = "(id BIGINT PRIMARY KEY, first_name TEXT, last_name TEXT, city VARCHAR(60), qty INTEGER, "
            "price NUMERIC(12,2), active BOOLEAN, day DATE, at TIMESTAMP, code CHAR(2), ratio DOUBLE, notes TEXT)";
    // The table already exists, so .import takes the first CSV line as data and not as column
    // names.
    t.reference_command = "sqlite3 " + shell_quote(file) + " " +
                          shell_quote(".import --csv " + (dir.path() / "db_write_sqlite.csv").string() + " " + kTheirs);
    targets.push_back(std::move(t));
  }
  if (const char* maria = std::getenv("VX_TEST_MARIADB")) {
    const DbUrl url = DbUrl::parse(maria);
    Target t{"db_write_mariadb", "load_data_local_infile", DatabaseType::MARIADB, {}, {}, {}, true, false};
    std::string address = maria;
    // Only the scheme before :// is replaced; user, host and database stay as given. The url
    // parsed above supplies the same server's details to the mariadb client.
    address.replace(0, address.find("://"), "mariadb+asyncmy");
    t.details.set(Value("connection_string"), Value(address));
    t.ddl = "(id BIGINT PRIMARY KEY, first_name TEXT, last_name TEXT, city VARCHAR(60), qty INTEGER, "
            "price NUMERIC(12,2), active BOOLEAN, day DATE, at DATETIME(6), code CHAR(2), ratio DOUBLE, notes TEXT)";
    // An empty ESCAPED BY makes backslashes plain characters, which fits a file that marks quotes
    // only by doubling them.
    const std::string load = "LOAD DATA LOCAL INFILE '" + (dir.path() / "db_write_mariadb.csv").string() +
                             "' INTO TABLE " + kTheirs +
                             " FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
                             "LINES TERMINATED BY '\\n'";
    // The client accepts --no-defaults only as its first option, and the password must follow -p
    // without a space, or it would prompt for one.
    t.reference_command = "mariadb --no-defaults --local-infile=1 -h " + shell_quote(*url.host) + " -P " +
                          std::to_string(*url.port) + " -u " + shell_quote(*url.username) + " -p" +
                          shell_quote(*url.password) + " " + shell_quote(*url.database) + " -e " + shell_quote(load);
    targets.push_back(std::move(t));
  }
  {
    // PostgreSQL goes last, so its RESULT line closes the output.
    Target t{"db_write", "psql_copy", DatabaseType::POSTGRESQL, {}, {}, {}, false, true};
    t.details.set(Value("connection_string"), Value(std::string(pg)));
    t.ddl = "(id BIGINT PRIMARY KEY, first_name TEXT, last_name TEXT, city VARCHAR(60), qty INTEGER, "
            "price NUMERIC(12,2), active BOOLEAN, day DATE, at TIMESTAMP, code CHAR(2), ratio DOUBLE PRECISION, "
            "notes TEXT)";
    // With \copy, psql itself reads the file and sends it, so the server needs no access to the
    // work directory.
    t.reference_command = "psql " + shell_quote(pg) + " -q -c " +
                          shell_quote(std::string("\\copy ") + kTheirs + " FROM '" +
                                      (dir.path() / "db_write.csv").string() + "' CSV");
    targets.push_back(std::move(t));
  }
  const char* only = std::getenv("VX_BENCH_ONLY");  // e.g. db_write_sqlite
  for (const auto& t : targets) {
    // The whole topic must match: db_write selects PostgreSQL alone, not the topics that begin
    // with it.
    if (only && std::string(only) != t.topic) continue;
    run(*adaptor, t, rows, dir.path());
  }
  // Empties the global registry while the objects in main are still alive, rather than leaving the
  // adaptor to be released during static destruction.
  adaptors::ADAPTORS.clear();
  return 0;
}
