// Sessions against real databases: exact values both ways, savepoints,
// bulk inserts, paged reads, reflection, and errors the servers raise.
#include <gtest/gtest.h>

#include <climits>

#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/adaptors/database/driver/engine.hpp"
#include "backend/adaptors/database/error_formatting.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "session_targets.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::database::test {
namespace {

class SessionTest : public ::testing::TestWithParam<Target> {
 protected:
  // Opens the target, or leaves `session` empty after a skip or failure.
  void open() {
    const Target& t = GetParam();
    std::string address;
    if (t.server == Server::SQLite) {
      address = (dir_.path() / "test.db").string();
    } else {
      address = ::vx::test::service_address(service_env(t.server));
      if (address.empty()) {
        if (::vx::test::running_in_ci()) FAIL() << service_env(t.server) << " is not set";
        GTEST_SKIP() << "MISSING SERVICE " << service_env(t.server);
      }
    }
    session = open_target(t, address);
    table = std::string("vx_") + t.name;
    drop(table);
  }
  void TearDown() override {
    if (session) {
      session->rollback();
      drop(table);
      session->commit();
    }
  }
  void drop(const std::string& name) {
    session->exec("DROP TABLE IF EXISTS " + session->dialect().quote(name));
    session->commit();
  }
  [[nodiscard]] Server server() const { return GetParam().server; }
  [[nodiscard]] std::string p(std::size_t n) const { return session->dialect().placeholder(n); }

  ::vx::test::TempDir dir_;
  std::unique_ptr<Session> session;
  std::string table;
};

DateTime dt(int y, int mo, int d, int h, int mi, int s, int us, std::optional<int> offset_minutes = std::nullopt) {
  DateTime v{Date{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)}, static_cast<std::uint8_t>(h),
             static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(s), static_cast<std::uint32_t>(us), std::nullopt};
  if (offset_minutes) v.offset = UtcOffset{static_cast<std::int64_t>(*offset_minutes) * 60000000};
  return v;
}

TEST_P(SessionTest, ValuesRoundTripExactly) {
  open();
  if (!session) return;
  const Server s = server();
  const bool odbc = GetParam().odbc;
  const char* ddl = s == Server::Postgres
                        ? "(id INTEGER PRIMARY KEY, num NUMERIC(38,10), naive TIMESTAMP(6), aware TIMESTAMPTZ(6), "
                          "span INTERVAL, raw BYTEA, txt TEXT, big BIGINT, flag BOOLEAN)"
                    : s == Server::MariaDB
                        ? "(id INTEGER PRIMARY KEY, num NUMERIC(38,10), naive DATETIME(6), aware DATETIME(6), "
                          "span TIME(6), raw LONGBLOB, txt LONGTEXT, big BIGINT, flag BOOL) CHARACTER SET utf8mb4"
                        : "(id INTEGER PRIMARY KEY, num NUMERIC(38,10), naive DATETIME, aware DATETIME, "
                          "span INTERVAL, raw BLOB, txt TEXT, big BIGINT, flag BOOLEAN)";
  session->exec("CREATE TABLE " + session->dialect().quote(table) + " " + ddl);
  session->commit();

  // SQLite's NUMERIC affinity keeps 15 significant digits, as its files do.
  const Decimal num = Decimal::parse(s == Server::SQLite ? "1234.5678901234" : "12345678901234567890.1234567890");
  const DateTime naive = dt(2024, 2, 29, 23, 59, 59, 123456);
  // MariaDB keeps no offset; over ODBC its driver takes naive values only.
  const DateTime aware = odbc && s == Server::MariaDB ? dt(2024, 2, 29, 21, 59, 59, 654321)
                                                      : dt(2024, 2, 29, 23, 59, 59, 654321, 120);
  // Over ODBC a duration crosses as the date-time that far after the epoch
  // (SQL Server's form), which these stand-in columns do not take.
  const Value span = odbc ? Value() : Value(Duration{3, 3723, 456789});
  const Bytes raw{std::string("a\0b\xff", 4)};
  const std::string txt = "\xF0\x9F\x98\x80 na\xC3\xAFve 'quoted' \\ tab\t";
  const std::vector<std::string> columns = {"id", "num", "naive", "aware", "span", "raw", "txt", "big", "flag"};
  std::vector<Row> rows = {
      {1, num, naive, aware, span, raw, txt, Value(static_cast<long long>(INT64_MAX)), true},
      {2, Value(), Value(), Value(), Value(), Value(), Value(), Value(static_cast<long long>(INT64_MIN)), false},
  };
  // One row through a plain INSERT, one through the bulk path.
  std::string insert = "INSERT INTO " + session->dialect().quote(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) insert += (i ? ", " : "") + session->dialect().quote(columns[i]);
  insert += ") VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) insert += (i ? ", " : "") + p(i + 1);
  insert += ")";
  EXPECT_EQ(session->exec(insert, rows[0]), 1);
  session->insert_rows(table, columns, {rows[1]});
  session->commit();

  const ResultSet rs = session->query("SELECT * FROM " + session->dialect().quote(table) + " ORDER BY id");
  ASSERT_EQ(rs.rows.size(), 2u);
  EXPECT_EQ(rs.columns, columns);
  const Row& got = rs.rows[0];
  EXPECT_EQ(got[0], Value(1));
  EXPECT_EQ(py_str(got[1]), py_str(Value(num))) << py_repr(got[1]);
  EXPECT_EQ(got[2], Value(naive)) << py_repr(got[2]);
  if (s == Server::MariaDB || (odbc && s == Server::Postgres)) {
    // No offset is stored (or, through psqlODBC, returned): aware values arrive as UTC.
    EXPECT_EQ(got[3], Value(dt(2024, 2, 29, 21, 59, 59, 654321))) << py_repr(got[3]);
  } else if (!(odbc && s == Server::SQLite)) {
    EXPECT_EQ(got[3], Value(aware)) << py_repr(got[3]);
    EXPECT_TRUE(got[3].as_datetime().offset.has_value());
  }
  if (!odbc) {
    EXPECT_EQ(got[4], span) << py_repr(got[4]);
  }
  EXPECT_EQ(got[5], Value(raw)) << py_repr(got[5]);
  EXPECT_EQ(got[6], Value(txt)) << py_repr(got[6]);
  EXPECT_EQ(got[7], Value(static_cast<long long>(INT64_MAX)));
  EXPECT_EQ(got[8], Value(true)) << py_repr(got[8]);
  const Row& nulls = rs.rows[1];
  for (std::size_t c = 1; c <= 6; ++c) EXPECT_TRUE(nulls[c].is_none()) << c << py_repr(nulls[c]);
  EXPECT_EQ(nulls[7], Value(static_cast<long long>(INT64_MIN)));
  EXPECT_EQ(nulls[8], Value(false));
}

TEST_P(SessionTest, AFailedStatementInASavepointLeavesTheTransactionAlive) {
  open();
  if (!session) return;
  const std::string t = session->dialect().quote(table);
  session->exec("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, name VARCHAR(20))");
  session->commit();
  session->exec("INSERT INTO " + t + " (id, name) VALUES (" + p(1) + ", " + p(2) + ")", {1, "one"});
  const std::string sp = session->savepoint();
  try {
    session->exec("INSERT INTO " + t + " (id, name) VALUES (" + p(1) + ", " + p(2) + ")", {1, "again"});
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const DbError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_NE(std::string(e.what()).find("\n[SQL: INSERT INTO"), std::string::npos) << e.what();
  }
  session->rollback_to_savepoint(sp);
  const std::string sp2 = session->savepoint();
  session->exec("INSERT INTO " + t + " (id, name) VALUES (" + p(1) + ", " + p(2) + ")", {2, "two"});
  session->release_savepoint(sp2);
  session->commit();
  const ResultSet rs = session->query("SELECT id, name FROM " + t + " ORDER BY id");
  ASSERT_EQ(rs.rows.size(), 2u);
  EXPECT_EQ(rs.rows[1][1], Value("two"));
  // Rows matched, not rows changed, on every server.
  EXPECT_EQ(session->exec("UPDATE " + t + " SET name = " + p(1) + " WHERE id = " + p(2), {"two", 2}), 1);
}

TEST_P(SessionTest, BulkInsertAndPagedRead) {
  open();
  if (!session) return;
  const std::string t = session->dialect().quote(table);
  session->exec("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, label VARCHAR(40))");
  session->commit();
  std::vector<Row> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back({i, "row\t" + std::to_string(i) + (i % 7 == 0 ? "\n\\N" : "")});
  session->insert_rows(table, {"id", "label"}, rows);
  session->commit();
  auto stream = session->stream("SELECT id, label FROM " + t + " ORDER BY id");
  std::vector<Row> page;
  std::vector<std::size_t> sizes;
  std::size_t seen = 0;
  while (stream->next_page(1000, page)) {
    sizes.push_back(page.size());
    for (const Row& r : page) {
      ASSERT_EQ(r[0], Value(static_cast<int>(seen)));
      ASSERT_EQ(r[1], rows[seen][1]);
      ++seen;
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  stream.reset();
  const ResultSet count = session->query("SELECT count(*) FROM " + t + " WHERE id >= " + p(1), {2000});
  EXPECT_EQ(count.rows.at(0).at(0), Value(500));
}

INSTANTIATE_TEST_SUITE_P(Targets, SessionTest, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::adaptors::database::test
