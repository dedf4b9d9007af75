// A key mapping finds its rows by the key field's value, whatever the
// field is called: names that read as constants (None, True, False, 2024),
// as calls or lists (a(b), [a]), that hold brackets, signs, points, quotes
// or SQL, and the plain names beside them. Each name is the key of a table
// on PostgreSQL, MariaDB, SQLite and in a CSV file; three records are
// written three times, and every rerun must update the rows of the first
// run and create none. Each table is read back by the database's own
// client (python3's csv module for the file), and a filter on the key,
// written with the name between brackets as it is, reads the one row it
// names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/url.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "support/child_process.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors {
namespace {

namespace fs = std::filesystem;

// Picks the SQL quoting, the connection and the reading client of a case. Csv is the one kind that
// runs without a database connection.
enum class Kind { Postgres, MariaDB, SQLite, Csv };

// The result becomes part of table names, file names and test names, so it must stay plain
// letters.
const char* kind_name(Kind k) {
  return k == Kind::Postgres ? "pg" : k == Kind::MariaDB ? "mariadb" : k == Kind::SQLite ? "sqlite" : "csv";
}

// Cases refer to these names by position, and the position ends up in table and test names:
// inserting a name in the middle renumbers those after it. The list is static, so a reference to
// an entry stays valid for the whole run.
const std::vector<std::string>& key_names() {
  static const std::vector<std::string> names = {
      "None",    "True", "False", "2024", "Amount (EUR)", "Order #", "Customer No.", "a(b)",
      "[a]",     "x\"; DROP TABLE t; --", "a b", "E-mail", "\xC3\xBCn\xC3\xAF \xE5\x90\x8D\xE5\x89\x8D", "select",
      "[a]b]"};
  return names;
}

// Holds an index and not the text, because the names contain characters that neither a test name
// nor an unquoted table name can carry.
struct Case {
  Kind kind;
  std::size_t name;  // index into key_names()
};

// Splits at line feeds and drops empty lines; a last line without a line feed still counts.
// "a\n\nb" gives a and b.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `name` as an identifier of the kind's SQL.
std::string quoted(Kind k, const std::string& name) {
  // MariaDB quotes identifiers with backticks, the other databases with double quotes.
  const char q = k == Kind::MariaDB ? '`' : '"';
  std::string out(1, q);
  for (const char c : name) {
    out += c;
    // A quote inside the name is doubled, or it would end the identifier early: x"; DROP becomes
    // "x""; DROP" and stays one column name.
    if (c == q) out += c;
  }
  return out + q;
}

// `name` as a CSV header cell.
std::string csv_cell(const std::string& name) {
  // The cell is quoted whether or not it needs it, and inner quotes are doubled as a CSV reader
  // expects.
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += c;
  }
  return out + "\"";
}

// Runs one case per test. After connect() succeeds, exactly one of db and csv is set, and the test
// and TearDown choose their path by whether db is null.
class KeyFieldNames : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { formula::install_formula_expressions(); }
  void SetUp() override {
    // The registries outlive a single test, so they are emptied before and after each one; no
    // connection of an earlier case can be found by a later one.
    ADAPTORS.clear();
    CONNECTIONS.clear();
  }
  void TearDown() override {
    // db is null for CSV and also when the service address was missing, and then there is no table
    // to drop. Scopes a failed test left open are closed first.
    if (db) {
      while (db->depth() > 0) db->exit(nullptr);
      // The name is still empty if the test stopped before choosing one.
      if (!table_name.empty()) raw("DROP TABLE IF EXISTS " + table_name);
    }
    // The fixture lets go of its connections here, while the temporary folder that holds their
    // files still exists.
    db.reset();
    csv.reset();
    CONNECTIONS.clear();
    ADAPTORS.clear();
  }

  // The target connection; false when its service is not set.
  bool connect(Kind k) {
    if (k == Kind::Csv) {
      fs::create_directories(folder());
      auto adaptor = std::make_shared<csv::CSVAdaptor>();
      ADAPTORS.append(adaptor);
      ValueMap params;
      params.set(Value("name"), Value("Files"));
      params.set(Value("metadata_cache_enabled"), Value(false));
      params.set(Value("path"), Value(folder().string()));
      csv = std::dynamic_pointer_cast<csv::CSVConnection>(adaptor->make_connection(params));
      CONNECTIONS.append(csv);
      return true;
    }
    auto adaptor = std::make_shared<database::DatabaseAdaptor>();
    ADAPTORS.append(adaptor);
    ValueMap details;
    // SQLite needs just a file path; the two server kinds replace this type and take a connection
    // string.
    std::string db_type = "SQLITE";
    if (k == Kind::SQLite) {
      details.set(Value("file_path"), Value(sqlite_file().string()));
    } else {
      address = ::vx::test::service_address(k == Kind::Postgres ? "VX_TEST_PG" : "VX_TEST_MARIADB");
      // Leaves db null, so TearDown sends no SQL.
      if (address.empty()) return false;
      std::string given = address;
      if (k == Kind::MariaDB) given.replace(0, given.find("://"), "mariadb+asyncmy");
      details.set(Value("connection_string"), Value(given));
      db_type = k == Kind::Postgres ? "POSTGRESQL" : "MARIADB";
    }
    db = std::static_pointer_cast<database::DatabaseConnection>(
        adaptor->make_connection(::vx::test::database_params("kfn", "Key names", db_type, details, 2)));
    CONNECTIONS.append(db);
    return true;
  }
  fs::path folder() const { return dir.path() / "csv"; }
  fs::path sqlite_file() const { return dir.path() / "kfn.db"; }
  // Runs SQL directly on a leased engine connection. An open transaction is committed, because the
  // table must be visible to other connections and to the client process.
  void raw(const std::string& sql) {
    auto lease = db->engine()->connect();
    lease->exec(sql);
    if (lease->in_transaction()) lease->commit();
  }

  // The table's key and val, ordered by val, as the kind's own client
  // prints them (tab between fields).
  std::vector<std::string> client_rows(Kind k, const std::string& key) {
    // python3 serves both SQLite and CSV; the two server kinds put their own client here.
    std::filesystem::path program = "/usr/bin/python3";
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // The table name goes in unquoted, which works because the test builds it from letters, digits
    // and underscores.
    const std::string sql = "SELECT " + quoted(k, key) + ", val FROM " + table_name + " ORDER BY val";
    if (k == Kind::Postgres) {
      program = "/usr/bin/psql";
      // Unaligned output without headers, fields parted by a tab. NULL is spelled out so that a
      // lost key cannot pass for an empty text.
      args = {"-At", "-F", "\t", "-P", "null=NULL", "-d", address, "-c", sql};
    } else if (k == Kind::MariaDB) {
      const database::DbUrl url = database::DbUrl::parse(address);
      program = "/usr/bin/mariadb";
      // The address must name host, port, user, password and database, as each one is dereferenced
      // without a check.
      args = {"-N", "-B", "-h", *url.host, "-P", std::to_string(*url.port), "-u", *url.username, *url.database,
              "-e", sql};
      // The password travels in the environment and so does not show in the argument list.
      env = {{"MYSQL_PWD", *url.password}};
    } else if (k == Kind::SQLite) {
      args = {"-c",
              "import sqlite3, sys\n"
              "for row in sqlite3.connect(sys.argv[1]).execute(sys.argv[2]):\n"
              "    print('\\t'.join('NULL' if c is None else str(c) for c in row))\n",
              sqlite_file().string(), sql};
    } else {
      // The header must name the key as given; then key and val by val.
      args = {"-c",
              "import csv, sys\n"
              "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')))\n"
              "assert rows[0] == ['pk', sys.argv[2], 'val'], rows[0]\n"
              "for row in sorted(rows[1:], key=lambda r: r[2]):\n"
              "    print(row[1] + '\\t' + row[2])\n",
              (folder() / (table_name + ".csv")).string(), key};
    }
    ::vx::test::ChildProcess client(program, args, env);
    const ::vx::test::ChildResult r = client.wait();
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. The caller's comparison still runs on whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  }

  std::shared_ptr<database::DatabaseConnection> db;
  std::shared_ptr<csv::CSVConnection> csv;
  // Set for PostgreSQL and MariaDB only.
  std::string address;
  std::string table_name;
  ::vx::test::TempDir dir;
};

TEST_P(KeyFieldNames, RerunsUpdateAndCreateNothing) {
  const Case c = GetParam();
  const std::string& key = key_names()[c.name];
  if (!connect(c.kind)) {
    // A missing service fails the test instead of skipping it, so an unset address cannot look
    // like a pass.
    FAIL() << "database service for " << kind_name(c.kind) << " is not set: start it with scripts/test-services.sh";
  }
  // For example vx_kfn_pg_3 for the name 2024 on PostgreSQL.
  table_name = std::string("vx_kfn_") + kind_name(c.kind) + "_" + std::to_string(c.name);
  Connection& conn = db ? static_cast<Connection&>(*db) : static_cast<Connection&>(*csv);
  std::shared_ptr<Table> t;
  if (c.kind == Kind::Csv) {
    // The stream is a temporary, closed at the end of this statement, so the header is on disk
    // before the tables are fetched. Binary mode keeps the line end as written.
    std::ofstream(folder() / (table_name + ".csv"), std::ios::binary) << "pk," << csv_cell(key) << ",val\r\n";
    csv->fetch_tables(true);
    t = csv->get_table_by_name(table_name);
    ASSERT_TRUE(t);
    // A header row cannot say which column is the primary key, so it is set by hand.
    t->primary_key_field_name = "pk";
  } else {
    // Each database numbers this column itself, which is why its records carry no pk.
    const std::string pk = c.kind == Kind::Postgres  ? "pk serial PRIMARY KEY"
                           : c.kind == Kind::MariaDB ? "pk int AUTO_INCREMENT PRIMARY KEY"
                                                     : "pk integer PRIMARY KEY";
    // Clears what an interrupted run may have left on a server.
    raw("DROP TABLE IF EXISTS " + table_name);
    raw("CREATE TABLE " + table_name + " (" + pk + ", " + quoted(c.kind, key) + " text, val text)");
    t = db->scoped([&] {
      db->fetch_tables(true);
      return db->get_table_by_name(table_name);
    });
    ASSERT_TRUE(t);
  }
  // The field must be known under its exact name before matching by it means anything.
  ASSERT_TRUE(t->fields.find(key)) << key;

  OperationOptions o;
  o.stop_check = [] {};
  o.progress_fn = [](int) {};
  for (int run = 1; run <= 3; ++run) {
    const std::string label = std::string(kind_name(c.kind)) + " key '" + key + "' run " + std::to_string(run);
    RecordList records;
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i) {
      // The value differs by run while the keys k1 to k3 repeat, so an update shows in the data:
      // run 2, record 3 writes r2-3.
      const std::string val = "r" + std::to_string(run) + "-" + std::to_string(i);
      ValueMap data;
      // A CSV file makes no keys of its own: the records bring theirs.
      if (c.kind == Kind::Csv) data.set(Value("pk"), Value(std::to_string(i)));
      data.set(Value(key), Value("k" + std::to_string(i)));
      data.set(Value("val"), Value(val));
      RecordInit init;
      init.table = t;
      init.data = RecordData::from_map(data, t->record_layout());
      records.push_back(Record::make(std::move(init)));
      // Built in ascending order of val, the order in which the client lists the rows.
      expected.push_back("k" + std::to_string(i) + "\t" + val);
    }
    auto write = [&] {
      conn.upsert_with_key_mapping_actions(t, records, {key}, RecordExistsAction::Update,
                                           RecordDoesNotExistAction::Create, o);
    };
    if (db) {
      db->scoped(write);
    } else {
      write();
    }
    // The first run meets an empty table; later runs must find all three keys.
    const RecordStatus wanted = run == 1 ? RecordStatus::CREATED : RecordStatus::UPDATED;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& report = records[i]->record_report();
      EXPECT_EQ(report.status ? to_string(*report.status) : std::string("none"), to_string(wanted))
          << label << " record " << i << (report.errors.empty() ? "" : ": " + report.errors.front());
    }
    // The whole table is compared, so a rerun that inserted would show as six rows instead of
    // three.
    EXPECT_EQ(client_rows(c.kind, key), expected) << label;
  }

  // The name is not escaped, so the key [a] gives [[a]] = 'k2'.
  const std::string text = "[" + key + "] = 'k2'";
  ExtractOptions read;
  std::vector<std::string> found;
  auto filtered = [&] {
    read.query = filter::StandardQuery::load_from_vxn_query_string(conn.id, table_name, text, {});
    auto stream = conn.extract(t, read);
    while (auto chunk = stream->next()) {
      for (const auto& r : *chunk) found.push_back(py_str(r->data().at(key)) + "\t" + py_str(r->data().at("val")));
    }
  };
  // An exception becomes a failure that shows the filter text, and the comparison below still
  // runs.
  try {
    if (db) {
      db->scoped(filtered);
    } else {
      filtered();
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << text << ": " << e.what();
  }
  // The second record as the third run left it.
  EXPECT_EQ(found, std::vector<std::string>{"k2\tr3-2"}) << text;
}

// Four kinds times fifteen names make 60 cases.
std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Kind k : {Kind::Postgres, Kind::MariaDB, Kind::SQLite, Kind::Csv}) {
    for (std::size_t i = 0; i < key_names().size(); ++i) out.push_back({k, i});
  }
  return out;
}

// gtest accepts only letters, digits and underscores in these names, hence the index: mariadb_4 is
// the key "Amount (EUR)".
INSTANTIATE_TEST_SUITE_P(Targets, KeyFieldNames, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(kind_name(info.param.kind)) + "_" + std::to_string(info.param.name);
                         });

}  // namespace
}  // namespace vx::adaptors
