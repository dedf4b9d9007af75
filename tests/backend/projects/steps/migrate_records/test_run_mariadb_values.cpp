// Values that MariaDB holds in ways of its own, carried by Migrate Records
// runs and read back by each side's own client (mariadb -N -B, psql -At,
// python3's csv): doubles beyond DECIMAL's 65 digits, TIME and DATETIME at
// midnight and TIME beyond a day, JSON columns (LONGTEXT with a json_valid
// check in the catalog).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../data_step_support.hpp"
#include "backend/core/decimal.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "support/child_process.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using adaptors::database::DatabaseConnection;
using projects::MigrateRecords;

// The lines a client printed, without the last line break.
std::vector<std::string> lines_of(const ChildResult& r) {
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> client(const std::vector<std::string>& args) {
  ChildProcess p("/usr/bin/env", args);
  const ChildResult r = p.wait();
  EXPECT_EQ(r.status, 0) << args.at(0) << ": " << r.err;
  return lines_of(r);
}

// "scheme://user:password@host:port/database", as the test services give it.
struct ServerAddress {
  std::string user, password, host, port, database;
  explicit ServerAddress(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    const auto at = rest.rfind('@');
    const std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    user = credentials.substr(0, credentials.find(':'));
    password = credentials.substr(credentials.find(':') + 1);
    const auto slash = rest.find('/');
    database = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    host = rest.substr(0, rest.find(':'));
    port = rest.substr(rest.find(':') + 1);
  }
};

// Tab-separated rows as the MariaDB client prints them (NULL as "NULL").
std::vector<std::string> mariadb_rows(const std::string& url, const std::string& select) {
  const ServerAddress a(url);
  return client({"mariadb", "--no-defaults", "-N", "-B", "-h", a.host, "-P", a.port, "-u", a.user,
                 "-p" + a.password, a.database, "-e", select});
}

std::vector<std::string> psql_rows(const std::string& url, const std::string& select) {
  return client({"psql", "-X", "-At", "-F", "\t", url, "-c", select});
}

// The rows of a CSV file as python3's csv module reads them, tab-joined.
std::vector<std::string> csv_rows(const std::filesystem::path& file) {
  return client({"python3", "-c",
                 "import csv, sys\n"
                 "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8')):\n"
                 "    print('\\t'.join(row))\n",
                 file.string()});
}

// JSON texts in one form (python3's json module), so that two servers'
// spellings of the same document compare equal; other cells stay.
std::vector<std::string> json_normalised(const std::vector<std::string>& rows) {
  std::vector<std::string> args{"python3", "-c",
                                "import json, sys\n"
                                "for row in sys.argv[1:]:\n"
                                "    cells = row.split('\\t')\n"
                                "    out = []\n"
                                "    for c in cells:\n"
                                "        try: out.append(json.dumps(json.loads(c), sort_keys=True))\n"
                                "        except ValueError: out.append(c)\n"
                                "    print('\\t'.join(out))\n"};
  args.insert(args.end(), rows.begin(), rows.end());
  return client(args);
}

std::string simple(const std::string& field) {
  return "\"" + field + R"(": {"type_name": "Simple", "target_field": ")" + field +
         R"(", "simple_mapping_type": "Source Field", "source_field": ")" + field + "\"}";
}

class MariaDBValues : public DataStepTest {
 protected:
  std::shared_ptr<DatabaseConnection> server(const std::string& name, const std::string& db_type,
                                             const std::string& address) {
    ValueMap details;
    details.set(Value("connection_string"), Value(address));
    auto c = database_connection(name, db_type, details);
    c->metadata_cache_enabled = false;
    return c;
  }
  static std::string maria_address(std::string address) {
    address.replace(0, address.find("://"), "mariadb+asyncmy");
    return address;
  }

  // Copies every field of `fields` from one table to another in one run;
  // the report's rows as "status|error", in the source's order.
  std::vector<std::string> migrate(adaptors::Connection& from, const std::string& from_table,
                                   adaptors::Connection& to, const std::string& to_table,
                                   const std::vector<std::string>& fields) {
    from.fetch_tables(true);
    to.fetch_tables(true);
    std::string mappings;
    for (const auto& f : fields) mappings += (mappings.empty() ? "" : ", ") + simple(f);
    const auto s = add_step<MigrateRecords>(
        R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + from.id +
        R"(", "source_table_name": ")" + from_table + R"(", "target_connection_id": ")" + to.id +
        R"(", "target_table_name": ")" + to_table + R"(", "field_mappings": {)" + mappings + "}}");
    s->validate();
    EXPECT_TRUE(s->valid);
    (void)s->execute(*run, nullptr);
    const auto rec = record_of(*s);
    EXPECT_EQ(rec->error_message(), std::nullopt);
    const auto r = rec->report();
    r->load_report_from_csv();
    std::vector<std::string> out;
    for (const auto& row : *r->record_reports) {
      out.push_back(std::string(to_string(*row.status)) + "|" + row.error_message.value_or(""));
    }
    return out;
  }

  void write_file(const std::string& folder, const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / folder / name, std::ios::binary) << text;
  }
};

// A double column takes every double whole, from a CSV file's number texts
// and from a PostgreSQL numeric, where the server would read a DECIMAL
// parameter into 65 digits first (1e300 arriving as 1e65, 5e-324 as 0).
TEST_F(MariaDBValues, DoublesArriveWhole) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria_url);
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_url);
  const std::vector<std::string> texts{"1e300", "1.7976931348623157e308", "5e-324", "6.02214076e23", "-2.5e-300"};
  auto files = csv_connection("Files", "csv");
  std::string csv = "id,f\n";
  for (std::size_t i = 0; i < texts.size(); ++i) csv += std::to_string(i + 1) + "," + texts[i] + "\n";
  write_file("csv", "dbl.csv", csv);
  auto pg = server("PG", "POSTGRESQL", pg_url);
  sql(*pg, {"DROP TABLE IF EXISTS mv_dbl_source", "CREATE TABLE mv_dbl_source (id int PRIMARY KEY, f numeric)"});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sql(*pg, {"INSERT INTO mv_dbl_source VALUES (" + std::to_string(i + 1) + ", " + texts[i] + ")"});
  }
  auto maria = server("Maria", "MARIADB", maria_address(maria_url));
  sql(*maria, {"DROP TABLE IF EXISTS mv_dbl_csv", "DROP TABLE IF EXISTS mv_dbl_pg",
               "CREATE TABLE mv_dbl_csv (id int PRIMARY KEY, f double)",
               "CREATE TABLE mv_dbl_pg (id int PRIMARY KEY, f double)"});
  // The server's own reading of each text as a double.
  std::string expected_sql;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    expected_sql += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i + 1) + ", CAST('" +
                    texts[i] + "' AS DOUBLE)";
  }
  const auto expected = mariadb_rows(maria_url, expected_sql);
  ASSERT_EQ(expected.size(), texts.size());
  struct Case {
    adaptors::Connection* from;
    const char* from_table;
    const char* to_table;
  } const cases[] = {{files.get(), "dbl", "mv_dbl_csv"}, {pg.get(), "mv_dbl_source", "mv_dbl_pg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to_table);
    const auto report = migrate(*c.from, c.from_table, *maria, c.to_table, {"id", "f"});
    EXPECT_EQ(report, std::vector<std::string>(5, "CREATED|"));
    EXPECT_EQ(mariadb_rows(maria_url, std::string("SELECT id, f FROM ") + c.to_table + " ORDER BY id"), expected);
  }
}

// A number beyond DECIMAL's 65 digits for a DECIMAL(65,0) column, on each
// database kind: the record is refused where the database itself refuses
// the number (MariaDB cut it to 65 nines and stored it), and where it is
// taken the column holds what the database makes of the number's text. A
// number with a fraction, which such a column would round (to 13, to 0),
// is refused too where the database would store it so.
struct DecimalTarget {
  const char* kind;
  const char* service;  // "" for a file
  const char* refusal;  // the start of a refused record's message
};

void PrintTo(const DecimalTarget& t, std::ostream* os) { *os << t.kind; }

class DecimalBeyondDigits : public MariaDBValues, public ::testing::WithParamInterface<DecimalTarget> {
 protected:
  // What the database makes of `text` put into a DECIMAL(65,0) column by
  // its own client: the value it shows, or nothing when it refuses it.
  static std::optional<std::string> direct(const std::string& kind, const std::string& url, const std::string& text) {
    std::vector<std::string> args;
    if (kind == "MARIADB") {
      const ServerAddress a(url);
      args = {"mariadb", "--no-defaults", "-N", "-B", "-h", a.host, "-P", a.port, "-u", a.user, "-p" + a.password,
              a.database, "-e",
              "CREATE TEMPORARY TABLE o (d DECIMAL(65,0)); INSERT INTO o VALUES ('" + text + "'); SELECT d FROM o"};
    } else if (kind == "POSTGRESQL") {
      args = {"psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", url, "-c",
              "CREATE TEMPORARY TABLE o (d numeric(65,0)); INSERT INTO o VALUES ('" + text + "'); SELECT d FROM o"};
    } else {
      args = {"python3", "-c",
              "import sqlite3, sys\n"
              "c = sqlite3.connect(':memory:')\n"
              "c.execute('CREATE TABLE o (d DECIMAL(65,0))')\n"
              "c.execute('INSERT INTO o VALUES (?)', (sys.argv[1],))\n"
              "print(c.execute('SELECT d FROM o').fetchone()[0])\n",
              text};
    }
    ChildProcess p("/usr/bin/env", args);
    const ChildResult r = p.wait();
    if (r.status != 0) return std::nullopt;
    const auto lines = lines_of(r);
    EXPECT_FALSE(lines.empty()) << r.err;
    return lines.empty() ? std::string() : lines.back();
  }
};

TEST_P(DecimalBeyondDigits, IsRefusedOrHeldAsTheDatabaseReadsIt) {
  const DecimalTarget& target = GetParam();
  std::string url;
  if (*target.service) {
    VX_REQUIRE_SERVICE(target.service, address);
    url = address;
  }
  // 1e300, ten to the 65th (66 digits), and two fractions.
  const std::vector<std::string> texts{"1e300", "1" + std::string(65, '0'), "12.5", "1e-40"};
  auto files = csv_connection("Files", "csv");
  std::string csv = "id,d\n";
  for (std::size_t i = 0; i < texts.size(); ++i) csv += std::to_string(i + 1) + "," + texts[i] + "\n";
  write_file("csv", "big.csv", csv);

  std::shared_ptr<DatabaseConnection> to;
  std::function<std::vector<std::string>()> written;
  const std::string kind = target.kind;
  if (kind == "MARIADB") {
    to = server("Maria", "MARIADB", maria_address(url));
    sql(*to, {"DROP TABLE IF EXISTS mv_big", "CREATE TABLE mv_big (id int PRIMARY KEY, d DECIMAL(65,0))"});
    written = [&] { return mariadb_rows(url, "SELECT id, d FROM mv_big ORDER BY id"); };
  } else if (kind == "POSTGRESQL") {
    to = server("PG", "POSTGRESQL", url);
    sql(*to, {"DROP TABLE IF EXISTS mv_big", "CREATE TABLE mv_big (id int PRIMARY KEY, d numeric(65,0))"});
    written = [&] { return psql_rows(url, "SELECT id, d FROM mv_big ORDER BY id"); };
  } else {
    to = sqlite_connection("Lite", "big.db");
    sql(*to, {"CREATE TABLE mv_big (id int PRIMARY KEY, d DECIMAL(65,0))"});
    written = [&] {
      return client({"python3", "-c",
                     "import sqlite3, sys\n"
                     "for i, d in sqlite3.connect(sys.argv[1]).execute('SELECT id, d FROM mv_big ORDER BY id'):\n"
                     "    print(f'{i}\\t{d}')\n",
                     (dir.path() / "big.db").string()});
    };
  }

  std::vector<std::string> held;
  std::vector<bool> refused, rounded;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto d = direct(kind, url, texts[i]);
    refused.push_back(!d);
    rounded.push_back(d && Decimal::parse(*d).compare(Decimal::parse(texts[i])) != 0);
    if (d && !rounded.back()) held.push_back(std::to_string(i + 1) + "\t" + *d);
  }
  // The MariaDB server refuses the two beyond its digits and rounds the
  // fractions; not every kind does.
  if (kind == "MARIADB") {
    EXPECT_EQ(refused, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(rounded, (std::vector<bool>{false, false, true, true}));
  }

  const auto report = migrate(*files, "big", *to, "mv_big", {"id", "d"});
  ASSERT_EQ(report.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    if (refused[i]) {
      EXPECT_TRUE(report[i].starts_with(std::string("ERROR|") + target.refusal)) << report[i];
    } else if (rounded[i]) {
      EXPECT_TRUE(report[i].starts_with("ERROR|") && report[i].find("would round the value '") != std::string::npos)
          << report[i];
    } else {
      EXPECT_EQ(report[i], "CREATED|");
    }
  }
  EXPECT_EQ(written(), held);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DecimalBeyondDigits,
                         ::testing::Values(DecimalTarget{"MARIADB", "VX_TEST_MARIADB",
                                                         "Numeric value out of range for column 'd'"},
                                           DecimalTarget{"POSTGRESQL", "VX_TEST_PG", ""},
                                           DecimalTarget{"SQLITE", "", ""}),
                         [](const auto& info) { return std::string(info.param.kind); });

// TIME, DATETIME and DATE read by the column's type: a zero TIME is a time
// and a DATETIME at midnight a datetime; a TIME beyond a day, negative or
// of 24 hours and more, arrives as the server shows it.
TEST_F(MariaDBValues, TimesAndMidnightsKeepTheirColumnsType) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria_url);
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_url);
  auto maria = server("Maria", "MARIADB", maria_address(maria_url));
  sql(*maria, {"DROP TABLE IF EXISTS mv_tm0", "DROP TABLE IF EXISTS mv_tm_copy",
               "CREATE TABLE mv_tm0 (id int PRIMARY KEY, tm time, dt datetime, d date)",
               "INSERT INTO mv_tm0 VALUES (1, '00:00:00', '2024-01-01 00:00:00', '2024-01-01'), "
               "(2, '-01:00:00', '2024-02-29 23:59:59', '1999-12-31'), "
               "(3, '25:00:00', '2024-03-01 00:00:00', '2024-03-01'), "
               "(4, '12:34:56', '2024-03-01 12:00:00', '2024-03-02')",
               "CREATE TABLE mv_tm_copy LIKE mv_tm0"});
  const auto source = mariadb_rows(maria_url, "SELECT id, tm, dt, d FROM mv_tm0 ORDER BY id");
  ASSERT_EQ(source.size(), 4U);
  const std::vector<std::string> created(4, "CREATED|");

  auto pg = server("PG", "POSTGRESQL", pg_url);
  sql(*pg, {"DROP TABLE IF EXISTS mv_tm_interval", "DROP TABLE IF EXISTS mv_tm_time",
            "CREATE TABLE mv_tm_interval (id int PRIMARY KEY, tm interval, dt timestamp, d date)",
            "CREATE TABLE mv_tm_time (id int PRIMARY KEY, tm time, dt timestamp, d date)"});
  {
    SCOPED_TRACE("PostgreSQL interval");
    EXPECT_EQ(migrate(*maria, "mv_tm0", *pg, "mv_tm_interval", {"id", "tm", "dt", "d"}), created);
    EXPECT_EQ(psql_rows(pg_url, "SELECT id, tm, dt, d FROM mv_tm_interval ORDER BY id"), source);
  }
  {
    // A time column takes the times of day; the elapsed times fail their
    // records, as PostgreSQL refuses them.
    SCOPED_TRACE("PostgreSQL time");
    const auto report = migrate(*maria, "mv_tm0", *pg, "mv_tm_time", {"id", "tm", "dt", "d"});
    ASSERT_EQ(report.size(), 4U);
    EXPECT_EQ(report[0], "CREATED|");
    EXPECT_TRUE(report[1].starts_with("ERROR|")) << report[1];
    EXPECT_TRUE(report[2].starts_with("ERROR|")) << report[2];
    EXPECT_EQ(report[3], "CREATED|");
    EXPECT_EQ(psql_rows(pg_url, "SELECT id, tm, dt, d FROM mv_tm_time ORDER BY id"),
              (std::vector<std::string>{source[0], source[3]}));
  }
  {
    SCOPED_TRACE("CSV");
    auto out = csv_connection("Out", "out");
    write_file("out", "tm.csv", "id,tm,dt,d\n");
    EXPECT_EQ(migrate(*maria, "mv_tm0", *out, "tm", {"id", "tm", "dt", "d"}), created);
    auto rows = csv_rows(dir.path() / "out" / "tm.csv");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "id\ttm\tdt\td");
    rows.erase(rows.begin());
    EXPECT_EQ(rows, source);
  }
  {
    SCOPED_TRACE("MariaDB");
    EXPECT_EQ(migrate(*maria, "mv_tm0", *maria, "mv_tm_copy", {"id", "tm", "dt", "d"}), created);
    EXPECT_EQ(mariadb_rows(maria_url, "SELECT id, tm, dt, d FROM mv_tm_copy ORDER BY id"), source);
  }
}

// A MariaDB JSON column is known as JSON: maps, lists and JSON scalars go
// in as JSON documents, a document's text as it stands, an empty cell as
// NULL, where each failed the column's json_valid check.
TEST_F(MariaDBValues, JsonColumnsTakeDocuments) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria_url);
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_url);
  auto maria = server("Maria", "MARIADB", maria_address(maria_url));
  sql(*maria, {"DROP TABLE IF EXISTS mv_json_pg", "DROP TABLE IF EXISTS mv_json_csv",
               "CREATE TABLE mv_json_pg (id int PRIMARY KEY, j json)",
               "CREATE TABLE mv_json_csv (id int PRIMARY KEY, j json, n text)"});

  auto pg = server("PG", "POSTGRESQL", pg_url);
  sql(*pg, {"DROP TABLE IF EXISTS mv_json_source", "CREATE TABLE mv_json_source (id int PRIMARY KEY, j jsonb)",
            "INSERT INTO mv_json_source VALUES (1, '{\"a\": [1, 2.5]}'), (2, '[]'), (3, '\"str\"'), "
            "(4, '{\"k\": {\"n\": null, \"t\": true, \"s\": \"Zoë\"}}'), (5, '7'), (6, NULL)"});
  const std::vector<std::string> six(6, "CREATED|");
  {
    SCOPED_TRACE("PostgreSQL jsonb");
    EXPECT_EQ(migrate(*pg, "mv_json_source", *maria, "mv_json_pg", {"id", "j"}), six);
    // psql -At shows a NULL as the empty text.
    auto arrived = mariadb_rows(maria_url, "SELECT id, IFNULL(j, '') FROM mv_json_pg ORDER BY id");
    EXPECT_EQ(json_normalised(arrived),
              json_normalised(psql_rows(pg_url, "SELECT id, j FROM mv_json_source ORDER BY id")));
  }
  {
    SCOPED_TRACE("CSV");
    auto files = csv_connection("Files", "csv");
    write_file("csv", "mjson.csv", "id,j,n\n1,,a\n2,\"{\"\"a\"\": [1, 2.5]}\",b\n3,[],c\n4,,d\n");
    EXPECT_EQ(migrate(*files, "mjson", *maria, "mv_json_csv", {"id", "j", "n"}),
              std::vector<std::string>(4, "CREATED|"));
    auto rows = csv_rows(dir.path() / "csv" / "mjson.csv");
    rows.erase(rows.begin());
    for (auto& r : rows) {
      // python3's csv reads an empty cell as the empty text; the column holds NULL.
      if (const auto tab = r.find("\t\t"); tab != std::string::npos) r.replace(tab, 2, "\tNULL\t");
    }
    EXPECT_EQ(json_normalised(mariadb_rows(maria_url, "SELECT id, IFNULL(j, 'NULL'), n FROM mv_json_csv ORDER BY id")),
              json_normalised(rows));
  }
}


// A JSON column's number beyond the doubles' range (MariaDB takes 1e400 and
// 1e-400 as valid JSON) arrives as written, into MariaDB's JSON and
// PostgreSQL's jsonb alike, where it turned into infinity or zero on the
// way and the record was written with NULL or 0.
TEST_F(MariaDBValues, JsonNumbersBeyondDoublesArriveWhole) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", maria_url);
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg_url);
  const std::vector<std::string> documents{"1e400", "-1e400", "1e-400", "[1e400, 2.5, 7]", R"({"a": {"b": -2.5e-999}})"};
  auto maria = server("Maria", "MARIADB", maria_address(maria_url));
  auto pg = server("PG", "POSTGRESQL", pg_url);
  std::string values;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    values += (i ? ", (" : "(") + std::to_string(i + 1) + ", '" + documents[i] + "')";
  }
  sql(*maria, {"DROP TABLE IF EXISTS mv_jbig", "DROP TABLE IF EXISTS mv_jbig_copy",
               "CREATE TABLE mv_jbig (id int PRIMARY KEY, j json)", "INSERT INTO mv_jbig VALUES " + values,
               "CREATE TABLE mv_jbig_copy LIKE mv_jbig"});
  sql(*pg, {"DROP TABLE IF EXISTS mv_jbig_pg", "CREATE TABLE mv_jbig_pg (id int PRIMARY KEY, j jsonb)"});
  // MariaDB keeps a JSON document's text; the numbers compare as exact decimals.
  const auto exact = [&](const std::vector<std::string>& rows) {
    std::vector<std::string> args{"python3", "-c",
                                  "import json, sys\n"
                                  "from decimal import Decimal\n"
                                  "for row in sys.argv[1:]:\n"
                                  "    i, doc = row.split('\\t')\n"
                                  "    v = doc if doc == 'NULL' else json.loads(doc, parse_float=Decimal, parse_int=Decimal)\n"
                                  "    print(i, repr(v))\n"};
    args.insert(args.end(), rows.begin(), rows.end());
    return client(args);
  };
  const auto source = mariadb_rows(maria_url, "SELECT id, j FROM mv_jbig ORDER BY id");
  ASSERT_EQ(source.size(), documents.size());
  // PostgreSQL's own reading of each document MariaDB holds.
  std::string as_jsonb;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    as_jsonb += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i + 1) + ", '" + documents[i] +
                "'::jsonb";
  }
  const std::vector<std::string> created(documents.size(), "CREATED|");
  struct Case {
    const char* name;
    adaptors::Connection* to;
    const char* table;
    std::function<std::vector<std::string>()> written;
    std::vector<std::string> expected;
  } const cases[] = {
      {"MariaDB JSON", maria.get(), "mv_jbig_copy",
       [&] { return exact(mariadb_rows(maria_url, "SELECT id, j FROM mv_jbig_copy ORDER BY id")); }, exact(source)},
      {"PostgreSQL jsonb", pg.get(), "mv_jbig_pg",
       [&] { return psql_rows(pg_url, "SELECT id, j FROM mv_jbig_pg ORDER BY id"); },
       psql_rows(pg_url, as_jsonb + " ORDER BY 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migrate(*maria, "mv_jbig", *c.to, c.table, {"id", "j"}), created);
    EXPECT_EQ(c.written(), c.expected);
  }
}

}  // namespace
}  // namespace vx::test
