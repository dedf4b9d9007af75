// Sessions against real databases: exact values both ways, savepoints,
// bulk inserts, paged reads, reflection, and errors the servers raise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <thread>
#include <map>

#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/adaptors/database/driver/engine.hpp"
#include "backend/adaptors/database/error_formatting.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/decimal.hpp"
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
  void open(const std::string& prefix = "t") {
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
    // Tests run in parallel processes: every test has tables of its own.
    table = "vx_" + prefix + "_" + t.name;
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
  open("values");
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
    // PostgreSQL answers an interval as its own text of the parts it keeps.
    EXPECT_EQ(got[4], s == Server::Postgres ? Value("3 days 01:02:03.456789") : span) << py_repr(got[4]);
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
  open("savepoint");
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

// A savepoint as a transaction's first statement opens the transaction too
// (on PostgreSQL both go in one message): a rollback takes everything since.
TEST_P(SessionTest, ASavepointOpensTheTransactionItNeeds) {
  open("sp_open");
  if (!session) return;
  const std::string t = session->dialect().quote(table);
  session->exec("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY)");
  session->commit();
  const auto insert = [&](int id) { session->exec("INSERT INTO " + t + " (id) VALUES (" + p(1) + ")", {id}); };
  std::string sp = session->savepoint();
  EXPECT_TRUE(session->in_transaction());
  insert(1);
  session->rollback_to_savepoint(sp);
  insert(2);
  session->rollback();
  sp = session->savepoint();
  insert(3);
  session->release_savepoint(sp);
  sp = session->savepoint();
  insert(4);
  session->release_savepoint(sp);
  session->commit();
  const ResultSet rs = session->query("SELECT id FROM " + t + " ORDER BY id");
  ASSERT_EQ(rs.rows.size(), 2u);
  EXPECT_EQ(rs.rows[0][0], Value(3));
  EXPECT_EQ(rs.rows[1][0], Value(4));
}

TEST_P(SessionTest, BulkInsertAndPagedRead) {
  open("bulk");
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

// A read of many statements in one snapshot: another session's insert and
// key change, committed between them, are not seen until it ends. In a
// SQLite file in write-ahead-log mode that writer goes on beside the read.
TEST_P(SessionTest, ASnapshotSeesTheRowsOfItsFirstReadWhileAnotherSessionWrites) {
  open("snap");
  if (!session) return;
  const Target& target = GetParam();
  const std::string address = target.server == Server::SQLite
                                  ? (dir_.path() / "test.db").string()
                                  : ::vx::test::service_address(service_env(target.server));
  if (target.odbc) {
    // Over ODBC transactions span statements already, at the driver's isolation.
    EXPECT_FALSE(session->begin_snapshot());
    return;
  }
  if (target.server == Server::SQLite) session->exec("PRAGMA journal_mode=WAL");
  const std::string t = session->dialect().quote(table);
  session->exec("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, label VARCHAR(40))");
  session->insert_rows(table, {"id", "label"}, {{2, std::string("b")}, {4, std::string("d")}, {6, std::string("f")}});
  session->commit();
  const std::string ids = "SELECT id FROM " + t + " ORDER BY id";
  auto read_ids = [&](Session& s) {
    std::vector<Value> out;
    for (const Row& r : s.query(ids).rows) out.push_back(r.at(0));
    return out;
  };
  const std::vector<Value> at_start = {Value(2), Value(4), Value(6)};
  ASSERT_TRUE(session->begin_snapshot());
  EXPECT_TRUE(session->in_transaction());
  EXPECT_FALSE(session->begin_snapshot()) << "one is open already";
  EXPECT_EQ(session->query("SELECT count(*) FROM " + t).rows.at(0).at(0), Value(3));

  std::unique_ptr<Session> other = open_target(target, address);
  other->exec("INSERT INTO " + t + " (id, label) VALUES (3, 'c')");
  other->exec("UPDATE " + t + " SET id = 1 WHERE id = 6");
  other->commit();

  EXPECT_EQ(session->query("SELECT count(*) FROM " + t).rows.at(0).at(0), Value(3));
  EXPECT_EQ(read_ids(*session), at_start);
  session->rollback();
  EXPECT_EQ(read_ids(*session), (std::vector<Value>{Value(1), Value(2), Value(3), Value(4)}));
  session->rollback();
}

TEST_P(SessionTest, ReflectsKeysAndTypeTexts) {
  open("refl");
  if (!session) return;
  const Server s = server();
  const Dialect& d = session->dialect();
  const std::string parent = table + "_parent";
  const std::string pair = table + "_pair";
  const std::string child = table + "_child";
  for (const auto& name : {child, pair, parent}) drop(name);
  const std::string bit = s == Server::MariaDB ? "BIT(1)" : "BIT";
  // Foreign key names are per database on MariaDB: each test names its own.
  session->exec("CREATE TABLE " + d.quote(parent) + " (id INTEGER NOT NULL, name VARCHAR(50) NOT NULL, " +
                "amount NUMERIC(12, 2), flag " + bit + ", PRIMARY KEY (id))");
  session->exec("CREATE TABLE " + d.quote(pair) + " (a INTEGER NOT NULL, b INTEGER NOT NULL, note TEXT, " +
                "PRIMARY KEY (a, b))");
  session->exec("CREATE TABLE " + d.quote(child) + " (id INTEGER NOT NULL, parent_id INTEGER, pa INTEGER, " +
                "pb INTEGER, boss_id INTEGER, PRIMARY KEY (id), " + "CONSTRAINT " + table + "_fk1 FOREIGN KEY (parent_id) REFERENCES " +
                d.quote(parent) + " (id), CONSTRAINT " + table + "_fk2 FOREIGN KEY (pa, pb) REFERENCES " + d.quote(pair) +
                " (a, b), CONSTRAINT " + table + "_fk3 FOREIGN KEY (boss_id) REFERENCES " + d.quote(child) + " (id))");
  session->commit();
  const std::vector<TableInfo> tables = session->reflect_tables();
  session->commit();
  auto find = [&](const std::string& name) -> const TableInfo* {
    for (const auto& t : tables) {
      if (t.name == name) return &t;
    }
    return nullptr;
  };
  const TableInfo* p = find(parent);
  const TableInfo* pr = find(pair);
  const TableInfo* c = find(child);
  EXPECT_TRUE(session->has_table(child));
  EXPECT_FALSE(session->has_table(child + "_missing"));
  const auto one = session->reflect_table(pair);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->primary_key, (std::vector<std::string>{"a", "b"}));
  session->commit();
  for (const auto& name : {child, pair, parent}) drop(name);
  ASSERT_TRUE(p && pr && c);

  ASSERT_EQ(p->columns.size(), 4u);
  EXPECT_EQ(p->primary_key, std::vector<std::string>{"id"});
  EXPECT_EQ(p->columns[0].type_text, "INTEGER");
  EXPECT_EQ(p->columns[0].kind, ColumnKind::Integer);
  EXPECT_FALSE(p->columns[0].nullable);
  EXPECT_EQ(p->columns[1].type_text, "VARCHAR(50)");
  EXPECT_EQ(p->columns[1].length, 50);
  EXPECT_EQ(p->columns[1].kind, ColumnKind::Text);
  EXPECT_EQ(p->columns[2].type_text, s == Server::MariaDB ? "DECIMAL(12, 2)" : "NUMERIC(12, 2)");
  EXPECT_EQ(p->columns[2].kind, ColumnKind::Decimal);
  EXPECT_TRUE(p->columns[2].nullable);
  EXPECT_EQ(p->columns[3].type_text, s == Server::MariaDB ? "BIT(1)" : "BIT");

  EXPECT_EQ(pr->primary_key, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pr->columns[2].type_text, "TEXT");
  EXPECT_FALSE(pr->columns[2].length);

  ASSERT_EQ(c->foreign_keys.size(), 3u);
  std::map<std::string, ForeignKeyInfo> fks;
  for (const auto& fk : c->foreign_keys) fks[fk.referred_table] = fk;
  EXPECT_EQ(fks[parent].columns, std::vector<std::string>{"parent_id"});
  EXPECT_EQ(fks[parent].referred_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(fks[pair].columns, (std::vector<std::string>{"pa", "pb"}));
  EXPECT_EQ(fks[pair].referred_columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fks[child].columns, std::vector<std::string>{"boss_id"});
}

INSTANTIATE_TEST_SUITE_P(Targets, SessionTest, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

struct ProvokedError {
  std::vector<std::string> setup;
  std::string statement;
  std::vector<Value> params;
  std::string expected;
};

// Errors the servers raise, turned into record messages: one per formatter
// that recognises the server's phrasing, and the servers' phrasings that
// no formatter takes.
TEST(DatabaseErrors, ProvokedOnRealServers) {
  ::vx::test::TempDir dir;
  const Target native[] = {kTargets[0], kTargets[1], kTargets[2]};
  for (const Target& t : native) {
    std::string address;
    if (t.server == Server::SQLite) {
      address = (dir.path() / "errors.db").string();
    } else {
      address = ::vx::test::service_address(service_env(t.server));
      if (address.empty()) {
        if (::vx::test::running_in_ci()) ADD_FAILURE() << service_env(t.server) << " is not set";
        continue;
      }
    }
    auto session = open_target(t, address);
    const std::string p = "vx_err_" + std::string(t.name);
    const std::string parent = p + "_parent";
    const std::string child = p + "_child";
    for (const auto& name : {child, parent}) {
      session->exec("DROP TABLE IF EXISTS " + name);
      session->commit();
    }
    std::vector<ProvokedError> cases;
    std::string label;
    if (t.server == Server::Postgres) {
      label = "PostgreSQL";
      cases = {
          {{"CREATE TABLE " + parent + " (id INTEGER PRIMARY KEY, name VARCHAR(5) NOT NULL, age INTEGER CONSTRAINT age_ok CHECK (age < 150))",
            "INSERT INTO " + parent + " VALUES (1, 'a', 1)",
            "CREATE TABLE " + child + " (id INTEGER PRIMARY KEY, parent_id INTEGER CONSTRAINT fk_parent REFERENCES " + parent + " (id))"},
           "INSERT INTO " + parent + " VALUES ($1, $2, $3)", {1, "b", 2},
           "Duplicate value, constraint violated: '" + parent + "_pkey'"},
          {{}, "INSERT INTO " + child + " VALUES ($1, $2)", {1, 99}, "Foreign key constraint 'fk_parent' violated"},
          {{}, "INSERT INTO " + parent + " VALUES ($1, $2, $3)", {2, "b", 200}, "Check constraint 'age_ok' violated"},
          {{}, "INSERT INTO " + parent + " VALUES ($1, $2, $3)", {2, Value(), 2}, "Column 'name' cannot be NULL"},
          {{}, "INSERT INTO " + parent + " VALUES ($1, $2, $3)", {3, "toolong", 2},
           "value too long for type character varying(5)"},
      };
    } else if (t.server == Server::MariaDB) {
      label = "MariaDB";
      cases = {
          {{"CREATE TABLE " + parent + " (id INTEGER PRIMARY KEY, name VARCHAR(5) NOT NULL, age TINYINT, kind ENUM('a', 'b'), born DATETIME, CONSTRAINT age_ok CHECK (age < 100))",
            "INSERT INTO " + parent + " VALUES (1, 'a', 1, 'a', NULL)",
            "CREATE TABLE " + child + " (id INTEGER PRIMARY KEY, parent_id INTEGER, CONSTRAINT fk_err_parent FOREIGN KEY (parent_id) REFERENCES " + parent + " (id))"},
           "INSERT INTO " + parent + " (id, name) VALUES (?, ?)", {2, "Alexander"},
           "Data too long for column 'name' Attempted to insert value 'Alexander' (length: 9). (MariaDB 1406)"},
          {{}, "INSERT INTO " + parent + " (id, name, age) VALUES (?, ?, ?)", {2, "b", 300},
           "Numeric value out of range for column 'age' Attempted to insert value '300'. (MariaDB 1264)"},
          {{}, "INSERT INTO " + parent + " (id, name, kind) VALUES (?, ?, ?)", {2, "b", "c"},
           "Data truncated for column 'kind' Attempted to insert value 'c' (length: 1). (MariaDB 1265)"},
          {{}, "INSERT INTO " + parent + " (id, name) VALUES (?, ?)", {2, Value()}, "Column 'name' cannot be NULL (MariaDB 1048)"},
          {{}, "INSERT INTO " + parent + " (id, name) VALUES (?, ?)", {1, "b"}, "Duplicate value '1' for key 'PRIMARY' (MariaDB 1062)"},
          {{}, "INSERT INTO " + child + " VALUES (?, ?)", {1, 99},
           "Foreign key constraint 'fk_err_parent' violated: column 'parent_id' references table '" + parent + "' (MariaDB 1452)"},
          // MariaDB names the column as `db`.`table`.`column`.
          {{}, "INSERT INTO " + parent + " (id, name, born) VALUES (?, ?, ?)", {2, "b", "2024-13-01"},
           "Invalid datetime value for column 'born' Attempted to insert value '2024-13-01'. (MariaDB 1292)"},
          {{}, "INSERT INTO " + parent + " (id, name, age) VALUES (?, ?, ?)", {2, "b", 120},
           "Check constraint 'age_ok' violated (MariaDB 4025)"},
      };
    } else {
      label = "SQLite";
      cases = {
          {{"PRAGMA foreign_keys = ON",
            "CREATE TABLE " + parent + " (id INTEGER PRIMARY KEY, name VARCHAR(5) NOT NULL, age INTEGER CONSTRAINT age_ok CHECK (age < 150))",
            "INSERT INTO " + parent + " VALUES (1, 'a', 1)",
            "CREATE TABLE " + child + " (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES " + parent + " (id))"},
           "INSERT INTO " + parent + " VALUES (?, ?, ?)", {1, "b", 2},
           "Duplicate value, constraint violated: '" + parent + ".id'"},
          {{}, "INSERT INTO " + child + " VALUES (?, ?)", {1, 99}, "Foreign key constraint violated"},
          {{}, "INSERT INTO " + parent + " VALUES (?, ?, ?)", {2, "b", 200}, "Check constraint 'age_ok' violated"},
          // The statement lines follow the driver's text.
          {{}, "INSERT INTO " + parent + " VALUES (?, ?, ?)", {2, Value(), 2}, "Column 'name' cannot be NULL"},
      };
    }
    for (const auto& c : cases) {
      for (const auto& sql : c.setup) session->exec(sql);
      session->commit();
      ValueMap record;
      for (std::size_t i = 0; i < c.params.size(); ++i) record.set("c" + std::to_string(i), c.params[i]);
      try {
        session->exec(c.statement, c.params);
        ADD_FAILURE() << t.name << ": no error for " << c.statement;
      } catch (const DbError& e) {
        // The record's values by column, as the insert prepared them.
        ValueMap row;
        const char* names[] = {"id", "name", "age"};
        for (std::size_t i = 0; i < c.params.size(); ++i) {
          std::string col = names[std::min<std::size_t>(i, 2)];
          if (c.statement.find("kind") != std::string::npos && i == 2) col = "kind";
          if (c.statement.find("born") != std::string::npos && i == 2) col = "born";
          if (c.statement.find(child) != std::string::npos) col = i == 0 ? "id" : "parent_id";
          row.set(col, c.params[i]);
        }
        EXPECT_EQ(format_record_error(e, nullptr, &row, label), c.expected) << t.name << "\n" << e.what();
      }
      session->rollback();
    }
    for (const auto& name : {child, parent}) {
      session->exec("DROP TABLE IF EXISTS " + name);
      session->commit();
    }
  }
}

TEST(Engine, PoolIsBoundedAndReusesSessions) {
  ::vx::test::TempDir dir;
  EngineOptions options;
  options.pool_size = 1;
  options.max_overflow = 1;
  options.pool_timeout = std::chrono::milliseconds(100);
  auto engine = Engine::create(DbUrl::parse("sqlite+aiosqlite:///" + (dir.path() / "pool.db").string()), options);
  EXPECT_EQ(engine->type(), DatabaseType::SQLITE);
  Session* first = nullptr;
  {
    auto a = engine->connect();
    auto b = engine->connect();
    first = &*b;  // b goes back first and fills the one idle place
    EXPECT_EQ(engine->checked_out(), 2u);
    try {
      (void)engine->connect();
      ADD_FAILURE() << "third session handed out";
    } catch (const TimeoutError& e) {
      EXPECT_EQ(std::string(e.what()),
                "QueuePool limit of size 1 overflow 1 reached, connection timed out, timeout 0.10");
    }
    a->exec("CREATE TABLE t (x INTEGER)");
    // Given back with an open transaction: rolled back, then pooled.
  }
  EXPECT_EQ(engine->checked_out(), 0u);
  EXPECT_EQ(engine->idle(), 1u);  // the overflow session was closed
  auto again = engine->connect();
  EXPECT_EQ(&*again, first);
  EXPECT_FALSE(again->in_transaction());
  again.release();
  engine->dispose();
  EXPECT_EQ(engine->idle(), 0u);
  EXPECT_THROW((void)Engine::create(DbUrl::parse("db2://h/d")), ValueError);
}

TEST(Engine, ThreadsShareTheBoundedPool) {
  ::vx::test::TempDir dir;
  EngineOptions options;
  options.pool_size = 2;
  options.max_overflow = 2;
  auto engine = Engine::create(DbUrl::parse("sqlite:///" + (dir.path() / "threads.db").string()), options);
  {
    auto setup = engine->connect();
    setup->exec("CREATE TABLE t (n INTEGER)");
    setup->commit();
  }
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        try {
          auto lease = engine->connect();
          most = std::max<int>(most, static_cast<int>(engine->checked_out()));
          lease->exec("INSERT INTO t (n) VALUES (?)", {i * 100 + k});
          lease->commit();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, 4);
  EXPECT_EQ(engine->checked_out(), 0u);
  EXPECT_LE(engine->idle(), 2u);
  auto check = engine->connect();
  EXPECT_EQ(check->query("SELECT count(*) FROM t").rows[0][0], Value(200));
}

TEST(Engine, UnreachableServerIsADbErrorAndFreesItsSlot) {
  EngineOptions options;
  options.pool_size = 1;
  options.max_overflow = 0;
  auto engine = Engine::create(DbUrl::parse("postgresql://u:secret@127.0.0.1:1/d?connect_timeout=2"), options);
  EXPECT_THROW((void)engine->connect(), DbError);
  EXPECT_EQ(engine->checked_out(), 0u);
  EXPECT_THROW((void)engine->connect(), DbError);
}

TEST(Odbc, ConnectionStringsQuoteValuesAndNameMissingDrivers) {
  DbUrl url = DbUrl::parse("mssql+aioodbc://sa:pa%3Bss%7D@db.example:1433/app?driver=FreeTDS&TrustServerCertificate=no");
  EXPECT_EQ(odbc_connection_string(url),
            "DRIVER={FreeTDS};SERVER={db.example};PORT={1433};TDS_Version=7.4;ClientCharset=UTF-8;DATABASE={app};"
            "UID={sa};PWD={pa;ss}}};TrustServerCertificate={no};");
  url.set_query("driver", "ODBC Driver 18 for SQL Server");
  // Not installed here: FreeTDS serves instead.
  EXPECT_EQ(odbc_connection_string(url).rfind("DRIVER={FreeTDS};", 0), 0u);
  EXPECT_EQ(odbc_connection_string(DbUrl::parse("mssql+aioodbc://?odbc_connect=DSN%3Dx")), "DSN=x");
  try {
    (void)odbc_connection_string(DbUrl::parse("oracle+oracledb://u:p@h:1521?service_name=XE"));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("No ODBC driver for Oracle is installed"), std::string::npos);
  }
  EXPECT_THROW((void)odbc_connection_string(DbUrl::parse("mssql+aioodbc://u@h/d?driver=FreeTDS&bad%3Bkey=1")), ValueError);
}

}  // namespace
}  // namespace vx::adaptors::database::test

namespace vx::adaptors::database::test {
namespace {

Value json_map() {
  Value m = Value::map();
  m.as_map().set("k", "v");
  return m;
}

std::unique_ptr<Session> open_service(const char* env, const char* drivername = nullptr) {
  const std::string address = ::vx::test::service_address(env);
  if (address.empty()) return nullptr;
  DbUrl url = DbUrl::parse(address);
  if (drivername != nullptr) url.drivername = drivername;
  return open_session(url);
}

TEST(PostgresValues, JsonArraysIntervalsAndLongInLists) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  const ResultSet rs = s->query(
      "SELECT '{\"a\": [1, 2.5, null], \"b\": \"x\"}'::jsonb, ARRAY[1, 2, NULL]::int[], ARRAY['a b', 'c\"d', NULL], "
      "INTERVAL '1 mon 2 days 03:00:00.25', INTERVAL '-1 days +00:00:01', 99999999999999999999999::numeric, "
      "TIME '23:59:59.999999', B'1'::bit(1), 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid");
  ASSERT_EQ(rs.rows.size(), 1u);
  const Row& r = rs.rows[0];
  EXPECT_EQ(py_repr(r[0]), "{'a': [1, 2.5, None], 'b': 'x'}");
  EXPECT_EQ(py_repr(r[1]), "[1, 2, None]");
  EXPECT_EQ(py_repr(r[2]), "['a b', 'c\"d', None]");
  // Intervals as the server writes them: a month is not 30 days.
  EXPECT_EQ(r[3], Value("1 mon 2 days 03:00:00.25"));
  EXPECT_EQ(r[4], Value("-1 days +00:00:01"));
  EXPECT_EQ(py_str(r[5]), "99999999999999999999999");
  EXPECT_EQ(r[6], Value(Time{23, 59, 59, 999999, std::nullopt}));
  EXPECT_EQ(r[7], Value(true));
  EXPECT_EQ(r[8], Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"));

  // A list beyond the parameter cap travels as one array.
  std::vector<Value> ids;
  for (int i = 0; i < 70000; ++i) ids.emplace_back(i);
  const auto in = s->dialect().in_list_sql("g", 1, ids.size());
  ASSERT_TRUE(in.array_param);
  const ResultSet count =
      s->query("SELECT count(*) FROM generate_series(1, 100000) g WHERE " + in.sql, {Value::list(ids)});
  EXPECT_EQ(count.rows[0][0], Value(69999));
  // Lists and maps bind as arrays and JSON.
  const ResultSet back = s->query("SELECT $1::text[], ($2::jsonb)->>'k'", {Value::list({"x,y", Value(), "q\""}),
                                                                          json_map()});
  EXPECT_EQ(py_repr(back.rows[0][0]), "['x,y', None, 'q\"']");
  EXPECT_EQ(back.rows[0][1], Value("v"));
}

TEST(PostgresValues, TablesChangedByDdlAreReadAfresh) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  s->exec("DROP TABLE IF EXISTS vx_pg_ddl");
  s->exec("CREATE TABLE vx_pg_ddl (a INTEGER)");
  EXPECT_TRUE(s->query("SELECT * FROM vx_pg_ddl").rows.empty());
  s->exec("ALTER TABLE vx_pg_ddl ADD COLUMN b TEXT");
  EXPECT_EQ(s->query("SELECT * FROM vx_pg_ddl").columns, (std::vector<std::string>{"a", "b"}));
  s->exec("DROP TABLE vx_pg_ddl");
  s->commit();
}

// A statement run once is planned for its values and not kept prepared; a
// plain query is prepared once for its text.
TEST(PostgresValues, StatementsRunOnceAreNotKeptPrepared) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  const std::string count = "SELECT count(*) FROM generate_series(1, $1::int) g";
  const auto kept = [&] {
    return s->query("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {Value(count)}).rows[0][0];
  };
  for (int n = 0; n < 7; ++n) EXPECT_EQ(s->query_once(count, {Value(n)}).rows[0][0], Value(n));
  EXPECT_EQ(kept(), Value(0));
  EXPECT_EQ(s->query(count, {Value(3)}).rows[0][0], Value(3));
  EXPECT_EQ(kept(), Value(1));
  s->commit();
}

// Statements sent together in a savepoint: each answer in order; a failure
// in the middle is the failing statement's own error, the statements after
// it did not run, and a rollback to the savepoint keeps the transaction and
// what came before the savepoint.
TEST(PostgresValues, PipelinedStatementsAnswerInOrderAndStopAtAFailure) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  s->exec("DROP TABLE IF EXISTS vx_pg_pipeline");
  s->exec("CREATE TABLE vx_pg_pipeline (id INTEGER PRIMARY KEY)");
  s->commit();
  s->exec("INSERT INTO vx_pg_pipeline VALUES (1)");
  std::string savepoint;
  const auto results = s->pipeline({{"INSERT INTO vx_pg_pipeline VALUES ($1), ($2)", {Value(2), Value(3)}},
                                    {"SELECT id FROM vx_pg_pipeline ORDER BY id", {}},
                                    {"DELETE FROM vx_pg_pipeline WHERE id = 3 RETURNING id", {}}},
                                   &savepoint);
  EXPECT_FALSE(savepoint.empty());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].rows.empty());
  EXPECT_EQ(py_repr(Value::list({results[1].rows.at(0).at(0), results[1].rows.at(1).at(0),
                                 results[1].rows.at(2).at(0)})),
            "[1, 2, 3]");
  EXPECT_EQ(results[2].rows.at(0).at(0), Value(3));
  s->release_savepoint(savepoint);

  std::string failed;
  try {
    (void)s->pipeline({{"INSERT INTO vx_pg_pipeline VALUES ($1)", {Value(4)}},
                       {"INSERT INTO vx_pg_pipeline VALUES ($1)", {Value(1)}},
                       {"INSERT INTO vx_pg_pipeline VALUES ($1)", {Value(5)}}},
                      &failed);
    ADD_FAILURE() << "a duplicate key was accepted";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("[parameters: (1,)]"), std::string::npos) << e.what();
  }
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed, savepoint);
  s->rollback_to_savepoint(failed);
  s->exec("INSERT INTO vx_pg_pipeline VALUES (6)");
  s->commit();
  const ResultSet rs = s->query("SELECT string_agg(id::text, ',' ORDER BY id) FROM vx_pg_pipeline");
  EXPECT_EQ(rs.rows.at(0).at(0), Value("1,2,6"));
  s->exec("DROP TABLE vx_pg_pipeline");
  s->commit();
}

// A pipeline with a savepoint outside a transaction opens the transaction
// with it: a rollback takes what it wrote. A statement failing after the
// savepoint leaves its name to roll back to; a savepoint that could not
// open leaves no name.
TEST(PostgresValues, APipelineOpensItsTransactionAndNamesOnlyAnOpenedSavepoint) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  s->exec("DROP TABLE IF EXISTS vx_pg_pipeline_open");
  s->exec("CREATE TABLE vx_pg_pipeline_open (id INTEGER PRIMARY KEY)");
  s->commit();
  auto count = [&] { return s->query("SELECT count(*) FROM vx_pg_pipeline_open").rows.at(0).at(0); };

  std::string savepoint;
  (void)s->pipeline({{"INSERT INTO vx_pg_pipeline_open VALUES ($1)", {Value(1)}}}, &savepoint);
  EXPECT_EQ(savepoint, "sa_savepoint_1");
  EXPECT_TRUE(s->in_transaction());
  s->release_savepoint(savepoint);
  s->rollback();
  EXPECT_EQ(count(), Value(0));
  s->commit();

  // Failing after the savepoint, as the first statements of a transaction.
  s->exec("INSERT INTO vx_pg_pipeline_open VALUES (1)");
  s->commit();
  std::string failed;
  EXPECT_THROW((void)s->pipeline({{"INSERT INTO vx_pg_pipeline_open VALUES ($1)", {Value(1)}}}, &failed), DbError);
  ASSERT_EQ(failed, "sa_savepoint_1");
  EXPECT_TRUE(s->in_transaction());
  s->rollback_to_savepoint(failed);
  s->exec("INSERT INTO vx_pg_pipeline_open VALUES (2)");
  s->commit();
  EXPECT_EQ(count(), Value(2));
  s->commit();

  // A savepoint refused in an aborted transaction.
  EXPECT_THROW(s->exec("INSERT INTO vx_pg_pipeline_open VALUES (1)"), DbError);
  std::string refused = "unchanged";
  try {
    (void)s->pipeline({{"SELECT 1", {}}}, &refused);
    ADD_FAILURE() << "a savepoint opened in an aborted transaction";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("SAVEPOINT"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(refused.empty());
  EXPECT_TRUE(s->in_transaction());
  s->rollback();
  EXPECT_EQ(count(), Value(2));
  s->exec("DROP TABLE vx_pg_pipeline_open");
  s->commit();
}

// A commit that carries the next write's opening: the rows are committed
// (another session sees them at once), the next transaction is open, and a
// pipeline with the same statements and a savepoint takes the savepoint and
// the answers read at the commit, while one with other statements runs them
// itself, after the waiting savepoint is released. Either savepoint still
// rolls back only what came after it.
TEST(PostgresValues, ACommitCarriesTheNextOpeningUntilItIsTaken) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  auto other = open_service("VX_TEST_PG");
  s->exec("DROP TABLE IF EXISTS vx_pg_carried");
  s->exec("CREATE TABLE vx_pg_carried (id INTEGER PRIMARY KEY)");
  s->commit();
  const std::vector<Session::PipelinedStatement> opening = {{"SELECT count(*) FROM vx_pg_carried", {}, true}};
  auto ids = [&] {
    const ResultSet rs = other->query_alone("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM vx_pg_carried");
    return py_str(rs.rows.at(0).at(0));
  };

  s->exec("INSERT INTO vx_pg_carried VALUES (1)");
  s->commit_and_open(opening);
  EXPECT_EQ(ids(), "1");
  EXPECT_TRUE(s->in_transaction());
  // Written after the commit's message: an opening run again would count it.
  other->exec("INSERT INTO vx_pg_carried VALUES (2)");
  other->commit();
  std::string savepoint;
  const auto taken = s->pipeline(opening, &savepoint);
  EXPECT_EQ(savepoint, "sa_savepoint_1");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].rows.at(0).at(0), Value(1));
  s->exec("INSERT INTO vx_pg_carried VALUES (3)");
  s->rollback_to_savepoint(savepoint);
  s->exec("INSERT INTO vx_pg_carried VALUES (4)");
  s->commit();
  EXPECT_EQ(ids(), "1,2,4");

  // Not taken: other statements, and a write before them.
  s->exec("INSERT INTO vx_pg_carried VALUES (5)");
  s->commit_and_open(opening);
  s->exec("INSERT INTO vx_pg_carried VALUES (6)");
  std::string second;
  const auto own = s->pipeline({{"SELECT count(*) FROM vx_pg_carried WHERE id > $1", {Value(4)}, true}}, &second);
  EXPECT_EQ(second, "sa_savepoint_2");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].rows.at(0).at(0), Value(2));
  s->exec("INSERT INTO vx_pg_carried VALUES (7)");
  s->rollback_to_savepoint(second);
  // The waiting one was released: it is no longer there to roll back to.
  EXPECT_THROW(s->rollback_to_savepoint("sa_savepoint_1"), DbError);
  s->rollback();
  EXPECT_EQ(ids(), "1,2,4,5");

  // The same opening asked with other values is not the one carried.
  s->exec("INSERT INTO vx_pg_carried VALUES (8)");
  const std::vector<Session::PipelinedStatement> by_key = {
      {"SELECT count(*) FROM vx_pg_carried WHERE id > $1", {Value(4)}, true}};
  s->commit_and_open(by_key);
  std::string third;
  const auto other_values =
      s->pipeline({{"SELECT count(*) FROM vx_pg_carried WHERE id > $1", {Value(7)}, true}}, &third);
  EXPECT_EQ(other_values[0].rows.at(0).at(0), Value(1));
  EXPECT_EQ(third, "sa_savepoint_2");
  s->commit();
  s->exec("DROP TABLE vx_pg_carried");
  s->commit();
}

// The COMMIT decides: one that fails (a deferred key checked at the commit)
// or whose answer never comes (the server ended the session) throws and
// leaves nothing open or waiting; a failure of what follows a COMMIT that
// went through leaves the rows committed and nothing open.
TEST(PostgresValues, ACommitCarryingTheNextOpeningFailsOnlyWithItsCommit) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  auto other = open_service("VX_TEST_PG");
  s->exec("DROP TABLE IF EXISTS vx_pg_carried_fail");
  s->exec("CREATE TABLE vx_pg_carried_fail (id INTEGER, UNIQUE (id) DEFERRABLE INITIALLY DEFERRED)");
  s->commit();
  const std::vector<Session::PipelinedStatement> opening = {{"SELECT count(*) FROM vx_pg_carried_fail", {}, true}};
  auto count = [&] { return other->query_alone("SELECT count(*) FROM vx_pg_carried_fail").rows.at(0).at(0); };

  s->exec("INSERT INTO vx_pg_carried_fail VALUES (1), (1)");
  try {
    s->commit_and_open(opening);
    ADD_FAILURE() << "a commit that broke a deferred key passed";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(s->in_transaction());
  EXPECT_EQ(count(), Value(0));

  s->exec("INSERT INTO vx_pg_carried_fail VALUES (2)");
  s->commit_and_open({{"SELECT 1 / (count(*) - 1) FROM vx_pg_carried_fail", {}, false}});
  EXPECT_FALSE(s->in_transaction());
  EXPECT_EQ(count(), Value(1));
  // Nothing waits: the statement runs again, and fails again.
  std::string savepoint;
  EXPECT_THROW((void)s->pipeline({{"SELECT 1 / (count(*) - 1) FROM vx_pg_carried_fail", {}, false}}, &savepoint),
               DbError);
  s->rollback();

  const Value pid = s->query("SELECT pg_backend_pid()").rows.at(0).at(0);
  s->exec("INSERT INTO vx_pg_carried_fail VALUES (3)");
  (void)other->query_alone("SELECT pg_terminate_backend($1)", {pid});
  for (int i = 0; i < 100; ++i) {
    const Value left = other->query_alone("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}).rows.at(0).at(0);
    if (left == Value(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THROW(s->commit_and_open(opening), DbError);
  EXPECT_EQ(count(), Value(1));
  other->exec("DROP TABLE vx_pg_carried_fail");
  other->commit();
}

// A statement kept prepared answers as the same statement sent plain: it is
// prepared once in the session (not where a failure before it skipped it,
// and kept through a rollback), fails with the plain statement's error, and
// is prepared again after DDL lets the session's statements go.
TEST(PostgresValues, APipelinedStatementKeptPreparedAnswersAsWhenSentPlain) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  s->exec("DROP TABLE IF EXISTS vx_pg_kept");
  s->exec("CREATE TABLE vx_pg_kept (id INTEGER PRIMARY KEY)");
  s->exec("INSERT INTO vx_pg_kept SELECT generate_series(1, 10)");
  s->commit();
  const std::string counted = "SELECT count(*) FROM vx_pg_kept WHERE id >= $1";
  auto kept = [&](int from) { return Session::PipelinedStatement{counted, {Value(from)}, true}; };
  auto times_prepared = [&] {
    return s->query("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {Value(counted)}).rows.at(0).at(0);
  };

  std::string savepoint;
  EXPECT_THROW((void)s->pipeline({{"INSERT INTO vx_pg_kept VALUES ($1)", {Value(1)}}, kept(1)}, &savepoint), DbError);
  s->rollback();
  EXPECT_EQ(times_prepared(), Value(0));
  for (int from = 1; from <= 8; ++from) {
    const auto results = s->pipeline({kept(from), {"SELECT $1::int", {Value(from)}}}, &savepoint);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].rows.at(0).at(0), Value(11 - from)) << from;
    EXPECT_EQ(results[1].rows.at(0).at(0), Value(from));
    if (from == 1) {
      s->rollback();
    } else {
      s->release_savepoint(savepoint);
    }
  }
  EXPECT_EQ(times_prepared(), Value(1));
  s->commit();

  auto error_of = [&](bool keep) {
    try {
      (void)s->pipeline({{"SELECT nope FROM vx_pg_kept WHERE id = $1", {Value(3)}, keep}}, &savepoint);
    } catch (const DbError& e) {
      s->rollback();
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string plain = error_of(false);
  EXPECT_NE(plain.find("nope"), std::string::npos) << plain;
  EXPECT_EQ(error_of(true), plain);

  s->exec("ALTER TABLE vx_pg_kept ADD COLUMN note TEXT");
  s->commit();
  EXPECT_EQ(times_prepared(), Value(0));
  EXPECT_EQ(s->pipeline({kept(4)}).at(0).rows.at(0).at(0), Value(7));
  EXPECT_EQ(times_prepared(), Value(1));
  s->commit();
  s->exec("DROP TABLE vx_pg_kept");
  s->commit();
}

// Rows whose values have a binary form are stored exactly as their COPY
// text is: each case is written once as text (the server reads it: the
// reference) and once in the form the encoder picks, and the stored text,
// or the server's refusal, must be the same. A value the server would read
// from its text in a way of its own (a session's zone, a rounding of its
// own), or refuse for its text, has no binary form, and its row goes as
// text. The session's zone is not UTC, so a naive value written as UTC
// would show.
TEST(PostgresValues, BinaryCopyRowsStoreWhatTheirTextStores) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG");
  const std::string domain = "vx_bin_positive";
  const std::string tables[2] = {"vx_bin_as_text", "vx_bin_as_binary"};
  for (const auto& t : tables) s->exec("DROP TABLE IF EXISTS " + t);
  s->exec("DROP DOMAIN IF EXISTS " + domain);
  s->exec("CREATE DOMAIN " + domain + " AS NUMERIC(6,1) CHECK (VALUE > 0)");
  for (const auto& t : tables) {
    s->exec("CREATE TABLE " + t +
            " (k INTEGER, i2 SMALLINT, i4 INTEGER, i8 BIGINT, b BOOLEAN, f DOUBLE PRECISION, n NUMERIC, "
            "n2 NUMERIC(12,2), t TEXT, vc VARCHAR(5), c CHAR(3), raw BYTEA, d DATE, ts TIMESTAMP, ts0 TIMESTAMP(0), "
            "tz TIMESTAMPTZ, pos " + domain + ")");
  }
  s->exec("SET TIME ZONE 'America/New_York'");
  s->commit();
  const std::optional<TableInfo> info = s->reflect_table(tables[1]);
  ASSERT_TRUE(info);

  const auto dec = [](const char* text) { return Value(Decimal::parse(text)); };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* column;
    Value value;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"i2", Value(32767), true}, {"i2", Value(-32768), true}, {"i2", Value(32768), false},
      {"i4", Value(2147483647), true}, {"i4", Value(-2147483648LL), true}, {"i4", Value(2147483648LL), false},
      {"i8", Value(LLONG_MIN), true}, {"i8", Value(LLONG_MAX), true}, {"i8", Value(true), false},
      {"b", Value(true), true}, {"b", Value(false), true}, {"b", Value(), true},
      {"f", Value(397.08), true}, {"f", Value(-0.0), true}, {"f", Value(5e-324), true},
      {"f", Value(1.7976931348623157e308), true}, {"f", Value(std::nan("")), true}, {"f", Value(-inf), true},
      {"f", dec("0.1"), true}, {"f", dec("-2.5E-3"), true}, {"f", dec("1E+400"), false},
      {"f", Value(9007199254740993LL), true},
      {"n", dec("0"), true}, {"n", dec("-0.00"), true}, {"n", dec("1E+5"), true}, {"n", dec("1.50"), true},
      {"n", dec("123456789.123456789"), true}, {"n", dec("0.000001"), true}, {"n", dec("1.23E-7"), true},
      {"n", dec("-9999.9999"), true}, {"n", dec("10000"), true}, {"n", dec("0.0001"), true},
      {"n", dec("99999999"), true}, {"n", dec("1E-999"), true}, {"n", dec("5E+1000"), true},
      {"n", dec("NaN"), false}, {"n", Value(12345678901234LL), true}, {"n", Value(0.1), true},
      {"n", Value(1e-07), true}, {"n", Value(1e16), true}, {"n", Value(inf), false},
      {"n2", dec("601790.125"), true}, {"n2", dec("-0.005"), true}, {"n2", dec("0.004"), true},
      {"n2", dec("9999999999.995"), true},
      {"t", Value("Zo\xC3\xAB \"q\"\ttab\nnl\\back \\N \\."), true}, {"t", Value(""), true},
      {"t", Value(std::string("a\0b", 3)), false},
      {"vc", Value("abcde"), true}, {"vc", Value("abcdef"), true}, {"vc", Value("abcde   "), true},
      {"c", Value("A"), true}, {"c", Value("abcd"), true}, {"c", Value("ab  "), true},
      {"raw", Value(Bytes{std::string("\0\xff\\x", 4)}), true}, {"raw", Value("\\x00"), false},
      {"d", Value(Date{1, 1, 1}), true}, {"d", Value(Date{9999, 12, 31}), true}, {"d", Value(Date{2000, 1, 1}), true},
      {"d", Value(Date{1999, 12, 31}), true}, {"d", Value(Date{2024, 2, 29}), true},
      {"ts", Value(dt(2025, 2, 14, 10, 56, 33, 1)), true}, {"ts", Value(dt(2025, 2, 14, 10, 56, 33, 0, 330)), true},
      {"ts", Value(Date{2021, 12, 5}), true}, {"ts", Value(dt(1, 1, 1, 0, 0, 0, 0)), true},
      {"ts", Value(dt(9999, 12, 31, 23, 59, 59, 999999)), true},
      {"ts0", Value(dt(2025, 2, 14, 10, 56, 33, 500000)), true}, {"ts0", Value(dt(2025, 2, 14, 10, 56, 33, 499999)), true},
      {"tz", Value(dt(2025, 2, 14, 10, 56, 33, 1, 330)), true}, {"tz", Value(dt(1999, 12, 31, 23, 59, 59, 999999, -480)), true},
      {"tz", Value(dt(1, 1, 1, 0, 0, 0, 0, 60)), true}, {"tz", Value(dt(2025, 2, 14, 10, 56, 33, 0)), false},
      {"tz", Value(Date{2025, 2, 14}), false},
      {"pos", dec("12.34"), true}, {"pos", dec("-1"), true},
  };
  // The case's stored text, or the server's refusal.
  const auto write = [&](const std::string& table, const std::string& column, const BulkText& bulk, int k) {
    const std::string savepoint = s->savepoint();
    try {
      s->insert_bulk_text(table, {"k", column}, bulk.rows(0, 1), bulk.binary);
      s->release_savepoint(savepoint);
    } catch (const DbError& e) {
      s->rollback_to_savepoint(savepoint);
      return "refused: " + e.message();
    }
    const Value stored =
        s->query("SELECT " + column + "::text FROM " + table + " WHERE k = " + std::to_string(k)).rows.at(0).at(0);
    return stored.is_none() ? std::string("NULL") : "stored: " + stored.as_string();
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.column) + " " + py_repr(c.value));
    const int k = static_cast<int>(i);
    const std::vector<Row> rows = {{Value(k), c.value}};
    const std::vector<const ColumnInfo*> columns = {info->column("k"), info->column(c.column)};
    ASSERT_TRUE(columns[1]);
    BulkText as_text;
    BulkText picked;
    ASSERT_TRUE(encode_bulk_text(DatabaseType::POSTGRESQL, rows, as_text));
    ASSERT_TRUE(encode_bulk_text(DatabaseType::POSTGRESQL, rows, picked, &columns));
    EXPECT_FALSE(as_text.binary);
    EXPECT_EQ(picked.binary, c.binary);
    EXPECT_EQ(write(tables[1], c.column, picked, k), write(tables[0], c.column, as_text, k));
  }
  s->rollback();
  for (const auto& t : tables) s->exec("DROP TABLE " + t);
  s->exec("DROP DOMAIN " + domain);
  s->commit();
}

TEST(PostgresValues, CockroachDialectRidesLibpq) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  auto s = open_service("VX_TEST_PG", "cockroachdb+asyncpg");
  EXPECT_EQ(s->dialect().type(), DatabaseType::COCKROACHDB);
  EXPECT_EQ(s->query("SELECT $1::int + 1", {41}).rows[0][0], Value(42));
}

TEST(MariaDbValues, DurationsUnsignedBigintsAndJson) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  auto s = open_service("VX_TEST_MARIADB");
  s->exec("DROP TABLE IF EXISTS vx_maria_values");
  s->exec("CREATE TABLE vx_maria_values (id INTEGER PRIMARY KEY, u BIGINT UNSIGNED, doc JSON, t TIME(6))");
  s->exec("INSERT INTO vx_maria_values VALUES (?, ?, ?, ?)",
          {1, Value::from_big(BigInt::parse("18446744073709551615")), json_map(), Duration{1, 7200, 5}});
  s->commit();
  const ResultSet rs = s->query("SELECT u, doc, t, CAST('10:00:00.5' AS TIME(6)), CAST('-01:00:00' AS TIME) "
                                "FROM vx_maria_values");
  s->exec("DROP TABLE vx_maria_values");
  s->commit();
  const Row& r = rs.rows.at(0);
  EXPECT_EQ(py_str(r[0]), "18446744073709551615");
  EXPECT_TRUE(r[0].is_big_int());
  EXPECT_EQ(py_repr(r[1]), "{'k': 'v'}");
  EXPECT_EQ(r[2], Value(Duration{1, 7200, 5}));
  EXPECT_EQ(r[3], Value(Time{10, 0, 0, 500000, std::nullopt}));
  EXPECT_EQ(r[4], Value(Duration::from_microseconds(-3600000000LL)));
  // One statement per call: a second one is refused, not run.
  EXPECT_THROW(s->exec("SELECT 1; SELECT 2"), DbError);
}

// MariaDB's catalog compares table names without case, yet `t` and `T` are
// two tables: each keeps its own columns, once each, and a LONGTEXT column
// is JSON only by its own json_valid check, not one of a table named alike,
// nor one named like it with another clause; a view is no table. What each
// column is comes from the tables' own definitions below.
TEST(MariaDbCatalog, TablesNamedAlikeButForCaseKeepTheirOwnColumns) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", address);
  auto s = open_service("VX_TEST_MARIADB", "mariadb+asyncmy");
  const std::string lower = "vx_cat_case", upper = "VX_CAT_CASE";
  const std::string view = lower + "_view";
  s->exec("DROP VIEW IF EXISTS " + view);
  for (const auto& t : {lower, upper}) s->exec("DROP TABLE IF EXISTS " + t);
  s->exec("CREATE TABLE " + lower + " (id INT PRIMARY KEY, doc JSON, note LONGTEXT, `b``q` JSON)");
  s->exec("CREATE TABLE " + upper + " (id INT PRIMARY KEY, doc LONGTEXT, note JSON, tag LONGTEXT, "
          "CONSTRAINT tag CHECK (tag <> ''), `b``q` LONGTEXT)");
  s->exec("CREATE VIEW " + view + " AS SELECT id, doc FROM " + lower);
  s->commit();
  const std::vector<TableInfo> tables = s->reflect_tables();
  s->commit();
  s->exec("DROP VIEW " + view);
  for (const auto& t : {lower, upper}) s->exec("DROP TABLE " + t);
  s->commit();
  using Columns = std::vector<std::pair<std::string, ColumnKind>>;
  const std::map<std::string, Columns> expected = {
      {lower, {{"id", ColumnKind::Integer}, {"doc", ColumnKind::Json}, {"note", ColumnKind::Text},
               {"b`q", ColumnKind::Json}}},
      {upper, {{"id", ColumnKind::Integer}, {"doc", ColumnKind::Text}, {"note", ColumnKind::Json},
               {"tag", ColumnKind::Text}, {"b`q", ColumnKind::Text}}}};
  std::map<std::string, Columns> seen;
  for (const TableInfo& t : tables) {
    if (!expected.count(t.name) && t.name != view) continue;
    for (const ColumnInfo& c : t.columns) seen[t.name].emplace_back(c.name, c.kind);
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace vx::adaptors::database::test
