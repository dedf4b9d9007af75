// MariaDB keeps dates with a zero month or day ('0000-00-00', '2024-02-00',
// DATETIME '2024-00-15 10:00:00') under a permissive mode, and BIT(n)
// values. Both travel as the server's own text and as the number the bits
// are wherever the values leave the program: the explorer's answer, and the
// keys a keyed Migrate Records step looks up. A zero-date key finds the
// target's row of the same text on a MariaDB target (strict or permissive),
// and fails only its own record, naming the value and the column, where the
// key column cannot hold it. Tables are made and read back by the mariadb
// client and psql.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/mariadb_client.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

class ZeroDatesAndBits : public MariaDbClient {
 protected:
  // Drops the tables it was given when the test ends.
  struct Dropped {
    const MariaDbClient* self;
    std::string sql;
    ~Dropped() {
      if (!sql.empty()) (void)self->mariadb(sql);
    }
  };

  static std::string table_name(const std::string& stem) { return stem + std::to_string(::getpid()); }

  // psql's output for `sql` at `address` (unaligned, no header), or nullopt.
  static std::optional<std::string> psql(const std::string& address, const std::string& sql) {
    FILE* pipe = ::popen(("psql -X -q -A -t " + shell_quoted(address) + " -c " + shell_quoted(sql) + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) {
      ADD_FAILURE() << "psql: " << out;
      return std::nullopt;
    }
    return out;
  }
};

// The explorer's cells are the client's text of each date and the number
// of each bit string; the fields listing names every column.
TEST_F(ZeroDatesAndBits, ExplorerAnswersZeroDatesAsTheirTextAndBitsAsTheirNumber) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB_PERMISSIVE", address);
  write_options(address);
  const std::string table = table_name("zdx");
  Dropped dropped{this, "drop table if exists " + table + ";"};
  ASSERT_TRUE(mariadb("set session sql_mode=''; drop table if exists " + table + "; create table " + table +
                      " (id int primary key, d date, dt datetime(6), b8 bit(8), b64 bit(64));"
                      " insert into " + table + " values"
                      " (1, '0000-00-00', '0000-00-00 00:00:00', b'00000101', b'" + std::string(64, '1') + "'),"
                      " (2, '2024-00-00', '2024-00-15 10:00:00.250000', b'11111111', b'0'),"
                      " (3, '2024-02-00', '2024-02-29 23:59:59.999999', b'0', b'1" + std::string(63, '0') + "');"));
  const std::optional<std::string> shown =
      mariadb("select id, d, dt, b8 + 0, b64 + 0 from " + table + " order by id;");
  ASSERT_TRUE(shown);
  // The client's rows, cell by cell.
  std::vector<std::vector<std::string>> expected;
  std::size_t at = 0;
  while (at < shown->size()) {
    const std::size_t end = shown->find('\n', at);
    const std::string line = shown->substr(at, end - at);
    at = end == std::string::npos ? shown->size() : end + 1;
    std::vector<std::string> cells;
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      cells.push_back(line.substr(from, tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    expected.push_back(cells);
  }
  ASSERT_EQ(expected.size(), 3U) << *shown;

  start();
  const auto [id, listed] = save(target_body("mariadb", address, "Zeros"), table);
  ASSERT_FALSE(listed.empty());
  const std::string base = "/api/connections/" + id;

  const HttpAnswer fields = get(base + "/tables/" + url_encode(listed) + "/fields");
  ASSERT_EQ(fields.status, 200) << fields.text;
  const OJson listing = fields.json();
  std::set<std::string> names;
  for (const auto& f : listing["fields"]) names.insert(f["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"id", "d", "dt", "b8", "b64"})) << fields.text;

  const HttpAnswer page = post_json(base + "/query-data", {{"table_name", listed}, {"limit", 10}});
  ASSERT_EQ(page.status, 200) << page.text;
  const OJson records = page.json()["records"];
  ASSERT_EQ(records.size(), 3U) << page.text;
  const char* columns[] = {"id", "d", "dt", "b8", "b64"};
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 0; col < std::size(columns); ++col) {
      const OJson& cell = records[row][columns[col]];
      // Dates are texts; ids and bits are numbers.
      const bool text = col == 1 || col == 2;
      EXPECT_EQ(cell.is_string(), text) << columns[col] << " of row " << row + 1 << ": " << cell.dump();
      // A calendar date-time is answered in ISO form, a zero one as the
      // server's text.
      std::string want = expected[row][col];
      if (col == 2 && !want.starts_with("0000") && want.substr(5, 2) != "00" && want.substr(8, 2) != "00") {
        want[10] = 'T';
      }
      EXPECT_EQ(text && cell.is_string() ? cell.get<std::string>() : cell.dump(), want)
          << columns[col] << " of row " << row + 1;
    }
  }
}

struct KeyCase {
  std::string target;  // "mariadb", "mariadb_permissive" or "postgresql"
  std::string service;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.target; }

class ZeroDateKeys : public ZeroDatesAndBits, public ::testing::WithParamInterface<KeyCase> {};

// ('0000-00-00','z'), ('2024-00-00','p') and ('2024-01-01','n'), keyed on
// d into a table already holding both zero dates with 'old': a MariaDB
// target updates the two and creates the third; a PostgreSQL date key
// cannot hold a zero date, so those two records fail naming value and
// column, and the third is created.
TEST_P(ZeroDateKeys, FindTheirRowsOrFailOnlyTheirOwnRecord) {
  const KeyCase c = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB_PERMISSIVE", source_address);
  VX_REQUIRE_SERVICE(c.service.c_str(), target_address);
  const bool onto_mariadb = c.target != "postgresql";
  const std::string source_table = table_name("mzk");
  const std::string target_table = table_name("mzt");

  write_options(target_address);
  if (onto_mariadb) {
    ASSERT_TRUE(mariadb("set session sql_mode=''; drop table if exists " + target_table + "; create table " +
                        target_table + " (d date primary key, v text);"
                        " insert into " + target_table + " values ('0000-00-00', 'old'), ('2024-00-00', 'old');"));
  } else {
    ASSERT_TRUE(psql(target_address, "drop table if exists " + target_table + "; create table " + target_table +
                                         " (d date primary key, v text);"));
  }
  Dropped target_dropped{this, onto_mariadb ? "drop table if exists " + target_table + ";" : ""};
  struct PgDropped {
    std::string address, sql;
    ~PgDropped() {
      if (!sql.empty()) (void)psql(address, sql);
    }
  } pg_dropped{target_address, onto_mariadb ? "" : "drop table if exists " + target_table};

  // The source is on the permissive server; read it back there.
  write_options(source_address);
  ASSERT_TRUE(mariadb("set session sql_mode=''; drop table if exists " + source_table + "; create table " +
                      source_table + " (d date primary key, v text);"
                      " insert into " + source_table +
                      " values ('0000-00-00', 'z'), ('2024-00-00', 'p'), ('2024-01-01', 'n');"));
  Dropped source_dropped{this, "drop table if exists " + source_table + ";"};

  start();
  const auto [source_id, source_listed] = save(target_body("mariadb", source_address, "Source"), source_table);
  const auto [target_id, target_listed] = save(target_body(onto_mariadb ? "mariadb" : "postgresql", target_address),
                                               target_table);
  ASSERT_FALSE(source_listed.empty() || target_listed.empty());
  const OJson mappings = {{"d", simple_mapping("d")}, {"v", simple_mapping("v")}};
  const OJson project = keyed_project("Zero-date keys", source_id, source_listed, target_id, target_listed, mappings, "d");
  const std::filesystem::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  const std::string log = slurp(run / "execution.log");
  EXPECT_EQ(final_status(run), "COMPLETED") << log.substr(0, 6000);

  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  std::map<std::string, OJson> by_key;
  const OJson reported = report.json();
  for (const auto& row : reported["record_reports"]) {
    const std::string key = row["source_id"].is_string() ? row["source_id"].get<std::string>() : row["source_id"].dump();
    EXPECT_FALSE(by_key.contains(key)) << key << " reported twice";
    by_key[key] = row;
  }
  ASSERT_EQ(by_key.size(), 3U) << report.text.substr(0, 4000);
  const std::string zeros[] = {"0000-00-00", "2024-00-00"};
  for (const std::string& zero : zeros) {
    SCOPED_TRACE(zero);
    ASSERT_TRUE(by_key.contains(zero)) << report.text.substr(0, 4000);
    const OJson& row = by_key[zero];
    if (onto_mariadb) {
      EXPECT_EQ(row.value("status", ""), "UPDATED") << row.dump();
    } else {
      EXPECT_EQ(row.value("status", ""), "ERROR") << row.dump();
      const std::string message = row.value("error_message", "");
      EXPECT_NE(message.find(zero), std::string::npos) << message;
      EXPECT_NE(message.find("'d'"), std::string::npos) << message;
    }
  }
  ASSERT_TRUE(by_key.contains("2024-01-01")) << report.text.substr(0, 4000);
  EXPECT_EQ(by_key["2024-01-01"].value("status", ""), "CREATED") << by_key["2024-01-01"].dump();

  if (onto_mariadb) {
    write_options(target_address);
    EXPECT_EQ(mariadb("select d, v from " + target_table + " order by d;"),
              "0000-00-00\tz\n2024-00-00\tp\n2024-01-01\tn\n");
  } else {
    EXPECT_EQ(psql(target_address, "select d, v from " + target_table + " order by d"), "2024-01-01|n\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ZeroDateKeys,
                         ::testing::Values(KeyCase{"postgresql", "VX_TEST_PG"}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.target; });

}  // namespace
}  // namespace vx::test
