// The database connection on real PostgreSQL, MariaDB and SQLite files:
// lifecycle, discovery, casts and filters, paged reads, and writes in which
// one bad record costs no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/adaptors/union.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_expression.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/variables.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::database {
namespace {

using filter::AtomicStandardQuery;
using filter::CombinedStandardQuery;
using filter::Connective;

Value map_value(const ValueMap& m) {
  Value v = Value::map();
  v.as_map() = m;
  return v;
}

// `by_layout`: the data in the table's slots, as records read or mapped by
// a run carry it (the insert's fast path); otherwise a plain name map.
RecordPtr rec(const std::shared_ptr<Table>& table, const ValueMap& data, bool by_layout = false) {
  RecordInit init;
  init.table = table;
  init.data = RecordData::from_map(data, by_layout ? table->record_layout() : nullptr);
  return Record::make(std::move(init));
}

enum class Target { Postgres, MariaDB, SQLite };

const char* target_name(Target t) {
  return t == Target::Postgres ? "postgresql" : t == Target::MariaDB ? "mariadb" : "sqlite";
}

class DbFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { formula::install_formula_expressions(); }
  void SetUp() override {
    ADAPTORS.clear();
    adaptor = std::make_shared<DatabaseAdaptor>();
    ADAPTORS.append(adaptor);
  }
  void TearDown() override {
    if (conn) {
      while (conn->depth() > 0) conn->exit(nullptr);
      if (!created.empty()) {
        conn->scoped([&] {
          for (const auto& t : created) raw("DROP TABLE IF EXISTS " + q(t));
        });
      }
    }
    conn.reset();
    CONNECTIONS.clear();
    ADAPTORS.clear();
  }

  // A connection to `t`, or nothing after a skip (or failure under CI).
  std::shared_ptr<DatabaseConnection> connect(Target t, bool cache = false) {
    ValueMap details;
    std::string db_type;
    if (t == Target::SQLite) {
      details.set(Value("file_path"), Value((dir.path() / "test.db").string()));
      db_type = "SQLITE";
    } else {
      const char* env = t == Target::Postgres ? "VX_TEST_PG" : "VX_TEST_MARIADB";
      std::string address = ::vx::test::service_address(env);
      if (address.empty()) {
        if (::vx::test::running_in_ci()) ADD_FAILURE() << env << " is not set";
        return nullptr;
      }
      if (t == Target::MariaDB) address.replace(0, address.find("://"), "mariadb+asyncmy");
      details.set(Value("connection_string"), Value(address));
      db_type = t == Target::Postgres ? "POSTGRESQL" : "MARIADB";
    }
    const ConnectionParams p = ::vx::test::database_params("c1", "Test DB", db_type, details, 1, cache);
    conn = std::static_pointer_cast<DatabaseConnection>(adaptor->make_connection(p));
    target = t;
    return conn;
  }

  std::string q(const std::string& name) const { return Dialect::of(*conn->db_type).quote(name); }
  // A statement on a session of its own, committed at once.
  void raw(const std::string& sql) {
    auto lease = conn->engine()->connect();
    lease->exec(sql);
    if (lease->in_transaction()) lease->commit();
  }
  std::int64_t count(const std::string& table) {
    auto lease = conn->engine()->connect();
    auto r = lease->query("SELECT count(*) FROM " + q(table));
    if (lease->in_transaction()) lease->commit();
    const Value& v = r.rows.at(0).at(0);
    return v.is_int() ? v.as_int() : std::stoll(v.is_string() ? v.as_string() : "0");
  }
  // A unique table name for this test and target (tests run in parallel).
  std::string table_name(const std::string& stem) {
    const std::string n = "vx_dbc_" + stem + "_" + target_name(target);
    created.push_back(n);
    raw("DROP TABLE IF EXISTS " + q(n));  // left by an interrupted run
    return n;
  }
  std::shared_ptr<Table> table_of(const std::string& n) {
    conn->fetch_tables(true);
    return conn->get_table_by_name(n);
  }
  std::vector<std::int64_t> ids_of(RecordChunks stream) {
    std::vector<std::int64_t> out;
    while (auto chunk = stream->next()) {
      for (auto& r : *chunk) out.push_back(r->data().find("id")->as_int());
    }
    return out;
  }
  // Rows of `log` at `level` or above containing `text`.
  static int log_count(const Logging& log, LogLevel level, const std::string& text) {
    int n = 0;
    for (const auto& row : log.rows(level, std::nullopt, std::nullopt)) {
      if (row.message && row.message->find(text) != std::string::npos) ++n;
    }
    return n;
  }

  ::vx::test::TempDir dir;
  ConnectionsRootOverride root_override{dir.path() / "Connections"};
  std::shared_ptr<DatabaseAdaptor> adaptor;
  std::shared_ptr<DatabaseConnection> conn;
  Target target = Target::SQLite;
  std::vector<std::string> created;
};

#define VX_CONNECT(t)           \
  if (!connect(t)) {            \
    GTEST_SKIP() << "no server"; \
  }

// --- record, adaptor, lifecycle ------------------------------------------------

TEST_F(DbFixture, AdaptorBuildsBoundConnectionsAndWritesItsInputs) {
  Value json = adaptor->to_json();
  EXPECT_EQ(json::dump(*json.as_map().find("connection_inputs")), R"(["name", "connection_string"])");
  EXPECT_EQ(json.as_map().find("type_name")->as_string(), "Database Adaptor");
  ASSERT_TRUE(connect(Target::SQLite));
  EXPECT_EQ(conn->adaptor_id, "database");
  EXPECT_EQ(conn->type(), "DatabaseConnection");
  EXPECT_TRUE(conn->engine());
  Value cj = conn->to_json();
  EXPECT_EQ(cj.as_map().find("db_type")->as_string(), "SQLITE");
  EXPECT_EQ(cj.as_map().find("attachment_table_name")->as_string(), "vexilon_attachment");
  EXPECT_EQ(cj.as_map().find("server")->as_string(), (dir.path() / "test.db").string());
}

TEST_F(DbFixture, ServerNameHidesCredentialsAndDatabase) {
  ASSERT_TRUE(connect(Target::SQLite));
  struct Case {
    std::optional<DatabaseType> type;
    std::vector<std::pair<std::string, Value>> details;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {DatabaseType::SQLITE, {{"connection_string", Value("sqlite:///C:/data/x.db")}}, "C:/data/x.db"},
      {DatabaseType::SQLITE, {{"connection_string", Value("sqlite+pysqlite:///x.db")}}, "sqlite+pysqlite:///x.db"},
      {DatabaseType::POSTGRESQL, {{"connection_string", Value("postgresql://u:secret@db.example:5432/app")}},
       "db.example:5432"},
      {DatabaseType::SQL_SERVER, {{"connection_string", Value("DRIVER=x;SERVER=y;PWD=secret")}}, "unknown"},
      {DatabaseType::POSTGRESQL, {{"host", Value("db")}, {"port", Value(std::int64_t{5433})}}, "db:5433"},
      {DatabaseType::MARIADB, {{"host", Value("db")}}, "db:None"},
      {DatabaseType::SQLITE, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    conn->db_type = c.type;
    conn->connection_details = ValueMap{};
    for (const auto& [k, v] : c.details) conn->connection_details.set(Value(k), v);
    EXPECT_EQ(conn->server(), c.expected);
  }
}

TEST_F(DbFixture, EmptyRequiredFieldLeavesNoEngineAndEntryFails) {
  ConnectionParams p;
  p.set(Value("id"), Value("c2"));
  p.set(Value("name"), Value("Broken"));
  p.set(Value("max_threads"), Value(std::int64_t{1}));
  p.set(Value("metadata_cache_enabled"), Value(false));
  ValueMap details;
  details.set(Value("host"), Value(""));
  p.set(Value("connection_details"), map_value(details));
  p.set(Value("db_type"), Value("POSTGRESQL"));
  auto c = std::static_pointer_cast<DatabaseConnection>(adaptor->make_connection(p));
  EXPECT_FALSE(c->engine());
  EXPECT_THROW(c->enter(), ValueError);
  EXPECT_EQ(c->depth(), 0);
  EXPECT_FALSE(c->is_open());
}

TEST_F(DbFixture, NestedEntriesOpenAndCommitOnce) {
  ASSERT_TRUE(connect(Target::SQLite));
  const std::string t = table_name("nest");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY)");
  conn->enter();
  conn->enter();
  EXPECT_EQ(conn->depth(), 2);
  auto table = table_of(t);
  conn->insert(table, RecordList{rec(table, ValueMap{{Value("id"), Value(1)}})});
  conn->exit(nullptr);
  EXPECT_TRUE(conn->is_open());  // the inner exit neither commits nor closes
  conn->exit(nullptr);
  EXPECT_FALSE(conn->is_open());
  EXPECT_EQ(count(t), 1);

  // An error that leaves the outermost block rolls everything back.
  EXPECT_THROW(conn->scoped([&] {
    conn->insert(table, RecordList{rec(table, ValueMap{{Value("id"), Value(2)}})});
    throw RuntimeError("boom");
  }),
               RuntimeError);
  EXPECT_EQ(conn->depth(), 0);
  EXPECT_EQ(count(t), 1);
}

TEST_F(DbFixture, TestConnectionReportsOnTheRecord) {
  ASSERT_TRUE(connect(Target::SQLite));
  EXPECT_TRUE(conn->test_connection());
  EXPECT_TRUE(conn->valid.value_or(false));
  EXPECT_TRUE(conn->errors->empty());

  conn->db_type = DatabaseType::POSTGRESQL;
  conn->connection_details = ValueMap{};
  conn->connection_details.set(Value("connection_string"), Value("postgresql://vx:vx@127.0.0.1:1/none"));
  EXPECT_FALSE(conn->test_connection());
  EXPECT_FALSE(*conn->valid);
  ASSERT_EQ(conn->errors->size(), 1u);
  EXPECT_FALSE(conn->errors->front().empty());
  EXPECT_THROW(conn->enter(), std::exception);
  EXPECT_EQ(conn->depth(), 0);
}

// --- per server --------------------------------------------------------------------

class DbServerTest : public DbFixture, public ::testing::WithParamInterface<Target> {};

TEST_P(DbServerTest, DiscoversTablesFieldKindsAndKeys) {
  VX_CONNECT(GetParam());
  const std::string main = table_name("kinds");
  const std::string nokey = table_name("nokey");
  const std::string twokey = table_name("twokey");
  const bool pg = GetParam() == Target::Postgres;
  raw("CREATE TABLE " + q(main) + " (id INTEGER PRIMARY KEY, name VARCHAR(50), notes TEXT, flag BOOLEAN, " +
      "amount NUMERIC(12,2), d DATE, ts TIMESTAMP" + (pg ? ", bits BIT, span INTERVAL, doc JSON" : "") + ")");
  raw("CREATE TABLE " + q(nokey) + " (a INTEGER)");
  raw("CREATE TABLE " + q(twokey) + " (a INTEGER NOT NULL, b INTEGER NOT NULL, PRIMARY KEY (a, b))");
  conn->scoped([&] { conn->fetch_tables(true); });
  auto table = conn->get_table_by_name(main);
  EXPECT_EQ(table->primary_key_field_name, "id");
  std::vector<std::pair<std::string, std::string>> expected = {
      // MariaDB's BOOLEAN is TINYINT(1), which reads as a whole number.
      {"id", "Integer"}, {"name", "String"}, {"notes", "String"},
      {"flag", GetParam() == Target::MariaDB ? "Integer" : "Boolean"},
      {"amount", "Numeric"}, {"d", "Date"}, {"ts", "DateTime"}};
  if (pg) expected.insert(expected.end(), {{"bits", "Boolean"}, {"span", "Duration"}, {"doc", "String"}});
  ASSERT_EQ(table->fields.size(), expected.size());
  for (const auto& [field, kind] : expected) {
    ASSERT_TRUE(table->fields.find(field)) << field;
    EXPECT_EQ(table->fields.find(field)->type_name(), kind) << field;
  }
  EXPECT_EQ(static_cast<StringField*>(table->fields.find("name"))->max_length, 50);
  EXPECT_EQ(static_cast<StringField*>(table->fields.find("notes"))->max_length, std::nullopt);
  EXPECT_THROW((void)conn->get_table_by_name(nokey), std::exception);
  EXPECT_THROW((void)conn->get_table_by_name(twokey), std::exception);
}

TEST_P(DbServerTest, RelationshipsFromForeignKeysBothWays) {
  VX_CONNECT(GetParam());
  const std::string child = table_name("child");
  const std::string parent = table_name("parent");
  raw("CREATE TABLE " + q(parent) + " (id INTEGER PRIMARY KEY)");
  raw("CREATE TABLE " + q(child) + " (id INTEGER PRIMARY KEY, parent_id INTEGER, FOREIGN KEY (parent_id) REFERENCES " + q(parent) +
      " (id))");
  conn->scoped([&] {
    conn->fetch_tables(true);
    TableRelationships out = conn->discover_relationships(child, true);
    ASSERT_EQ(out.outgoing.size(), 1u);
    EXPECT_EQ(out.outgoing[0].first, "parent_id");
    EXPECT_EQ(out.outgoing[0].second.target_table, parent);
    TableRelationships in = conn->discover_relationships(parent, true);
    ASSERT_EQ(in.incoming.size(), 1u);
    EXPECT_EQ(in.incoming[0].first, child);
    EXPECT_EQ(in.incoming[0].second.at(0).field, "parent_id");
    EXPECT_THROW((void)conn->discover_relationships("vx_no_such_table", true), ValueError);
  });
}

TEST_P(DbServerTest, FiltersBindValuesAndMatchWildcardsLiterally) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("filter");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, name VARCHAR(50), n INTEGER)");
  raw("INSERT INTO " + q(t) + " VALUES (1, 'a%b', 1), (2, 'axb', 2), (3, 'it''s', 3), (4, NULL, NULL)");
  conn->scoped([&] {
    auto table = table_of(t);
    auto atomic = [&](const std::string& f, Connective c, Value v) -> std::shared_ptr<filter::StandardQuery> {
      return AtomicStandardQuery::create("c1", t, f, c, std::nullopt, std::move(v));
    };
    struct Case {
      std::shared_ptr<filter::StandardQuery> query;
      std::vector<std::int64_t> ids;
    };
    const std::vector<Case> cases = {
        {atomic("name", Connective::Contains, Value("%")), {1}},
        {atomic("name", Connective::Contains, Value("_")), {}},
        {atomic("name", Connective::DoesNotContain, Value("x")), {1, 3}},
        {atomic("name", Connective::IsEqualTo, Value("it's")), {3}},
        {atomic("n", Connective::IsEqualTo, Value("")), {4}},
        {atomic("n", Connective::GreaterThanOrEqualTo, Value(" 2 ")), {2, 3}},
        {atomic("n", Connective::In, Value::list({Value(1), Value("3")})), {1, 3}},
        {atomic("n", Connective::IsNotNull, Value()), {1, 2, 3}},
        // A stored null test keeps the empty formula it was saved with;
        // its value is evaluated but never bound.
        {AtomicStandardQuery::create("c1", t, "name", Connective::IsNull, filter::QueryExpression("")), {4}},
        {AtomicStandardQuery::create("c1", t, "name", Connective::IsNotNull, filter::QueryExpression("")), {1, 2, 3}},
        // A list compared other than by In is compared as null.
        {atomic("name", Connective::IsEqualTo, Value::list({Value("axb")})), {4}},
        {CombinedStandardQuery::create("c1", t, filter::LogicalConnective::OR,
                                       {atomic("n", Connective::LessThan, Value(2)),
                                        atomic("name", Connective::IsEqualTo, Value("axb"))}),
         {1, 2}},
        {CombinedStandardQuery::create("c1", t, filter::LogicalConnective::NOT,
                                       {atomic("n", Connective::LessThan, Value(3))}),
         {3}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ExtractOptions o;
      o.query = cases[i].query;
      EXPECT_EQ(ids_of(conn->extract(table, o)), cases[i].ids) << "case " << i;
      EXPECT_EQ(conn->source_count(table, cases[i].query), static_cast<std::int64_t>(cases[i].ids.size()))
          << "case " << i;
    }
  });
}

TEST_P(DbServerTest, ExtractsInChunksByKey) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("pages");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, v INTEGER, label VARCHAR(10))");
  conn->scoped([&] {
    auto table = table_of(t);
    RecordList records;
    for (int i = 2500; i >= 1; --i) {
      records.push_back(rec(table, ValueMap{{Value("id"), Value(i)}, {Value("v"), Value(i * 2)}, {Value("label"), Value("x")}}));
    }
    conn->insert(table, records);
  });
  conn->scoped([&] {
    auto table = conn->get_table_by_name(t);
    std::vector<std::size_t> sizes;
    int stops = 0;
    ExtractOptions o;
    o.stop_check = [&] { ++stops; };
    auto stream = conn->extract(table, o);
    std::int64_t expected_next = 1;
    bool ordered = true;
    while (auto chunk = stream->next()) {
      sizes.push_back(chunk->size());
      for (auto& r : *chunk) ordered &= r->data().find("id")->as_int() == expected_next++;
      // A row changed between pages is neither lost nor repeated.
      if (sizes.size() == 1 && GetParam() != Target::SQLite) {
        auto lease = conn->engine()->connect();
        lease->exec("UPDATE " + q(t) + " SET v = 0 WHERE id = 1500");
        if (lease->in_transaction()) lease->commit();
      }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_TRUE(ordered);
    EXPECT_EQ(stops, 4);

    ExtractOptions lim;
    lim.limit = 1500;
    lim.offset = 20;
    lim.fields = std::vector<std::string>{"v"};
    auto ids = ids_of(conn->extract(table, lim));
    ASSERT_EQ(ids.size(), 1500u);
    EXPECT_EQ(ids.front(), 21);
    EXPECT_EQ(ids.back(), 1520);
    auto chunk = conn->extract(table, lim)->next();
    EXPECT_TRUE((*chunk)[0]->data().find("label")->is_none());
    EXPECT_EQ((*chunk)[0]->primary_key_value(), Value(21));

    ExtractOptions bad;
    bad.fields = std::vector<std::string>{"colour", "v", "size"};
    try {
      (void)conn->extract(table, bad)->next();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid fields requested do not exist on '" + t + "': ['colour', 'size']");
    }
    ExtractOptions zero;
    zero.limit = 0;
    EXPECT_FALSE(conn->extract(table, zero)->next());
  });
}

// A caller that gathers the whole answer gets it in pages of its limit; a
// page shorter than asked for ends the read without asking again, so a row
// added after it is not read.
TEST_P(DbServerTest, AWholeAnswerComesInPagesOfItsLimitAndAShortPageEndsTheRead) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("whole");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, v INTEGER)");
  conn->scoped([&] {
    auto table = table_of(t);
    RecordList records;
    for (int i = 1; i <= 2500; ++i) records.push_back(rec(table, ValueMap{{Value("id"), Value(i)}, {Value("v"), Value(i)}}));
    conn->insert(table, records);
  });
  conn->scoped([&] {
    auto table = conn->get_table_by_name(t);
    struct Case {
      const char* what;
      std::optional<std::int64_t> limit;
      bool whole;
      std::vector<std::size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"whole, limit above the rows", 10'000, true, {2500}},
        {"whole, limit below the rows", 2000, true, {2000}},
        {"whole without a limit", std::nullopt, true, {1000, 1000, 500}},
        {"in chunks", 10'000, false, {1000, 1000, 500}},
    };
    for (const auto& c : cases) {
      ExtractOptions o;
      o.limit = c.limit;
      o.gathers_whole_answer = c.whole;
      auto stream = conn->extract(table, o);
      std::vector<std::size_t> sizes;
      std::int64_t next_id = 1;
      bool ordered = true;
      while (auto chunk = stream->next()) {
        sizes.push_back(chunk->size());
        for (auto& r : *chunk) ordered &= r->data().find("id")->as_int() == next_id++;
      }
      EXPECT_EQ(sizes, c.sizes) << c.what;
      EXPECT_TRUE(ordered) << c.what;
    }
    if (GetParam() == Target::SQLite) return;  // one session: no writer beside the read
    ExtractOptions o;
    o.limit = 10'000;
    o.gathers_whole_answer = true;
    auto stream = conn->extract(table, o);
    ASSERT_EQ(stream->next()->size(), 2500u);
    auto lease = conn->engine()->connect();
    lease->exec("INSERT INTO " + q(t) + " (id, v) VALUES (2501, 2501)");
    if (lease->in_transaction()) lease->commit();
    EXPECT_FALSE(stream->next());
  });
}

// PostgreSQL looks for an unqualified name in its own catalog before the
// schema the table was listed from: a table of the user's named like a
// catalog table is read and written in its own schema.
TEST_F(DbFixture, ATableNamedLikeACatalogTableIsReadAndWrittenInItsOwnSchema) {
  ASSERT_TRUE(connect(Target::Postgres)) << "VX_TEST_PG is not set: start the test services";
  raw("DROP TABLE IF EXISTS public.pg_class");
  raw("CREATE TABLE public.pg_class (id int PRIMARY KEY, mine text)");
  raw("INSERT INTO public.pg_class VALUES (1, 'a'), (2, 'b')");
  struct Drop {
    std::function<void()> run;
    ~Drop() { run(); }
  } drop{[this] { raw("DROP TABLE IF EXISTS public.pg_class"); }};
  RecordList written;
  conn->scoped([&] {
    auto table = table_of("pg_class");
    EXPECT_EQ(table->fields.keys(), (std::vector<std::string>{"id", "mine"}));
    std::vector<std::string> read;
    auto stream = conn->extract(table);
    while (auto chunk = stream->next()) {
      for (auto& r : *chunk) read.push_back(py_str(*r->data().find("id")) + "=" + py_str(*r->data().find("mine")));
    }
    EXPECT_EQ(read, (std::vector<std::string>{"1=a", "2=b"}));
    EXPECT_EQ(conn->source_count(table), 2);
    written = {rec(table, {{Value("id"), Value(2)}, {Value("mine"), Value("B")}}, true),
               rec(table, {{Value("id"), Value(3)}, {Value("mine"), Value("c")}}, true)};
    conn->upsert_with_key_mapping_actions(table, written, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create);
  });
  ASSERT_TRUE(written[0]->record_report().status);
  EXPECT_EQ(to_string(*written[0]->record_report().status), "UPDATED");
  ASSERT_TRUE(written[1]->record_report().status);
  EXPECT_EQ(to_string(*written[1]->record_report().status), "CREATED");
  auto lease = conn->engine()->connect();
  std::vector<std::string> rows;
  for (const auto& row : lease->query("SELECT id::text || '=' || mine FROM public.pg_class ORDER BY id").rows) {
    rows.push_back(row.at(0).as_string());
  }
  if (lease->in_transaction()) lease->commit();
  EXPECT_EQ(rows, (std::vector<std::string>{"1=a", "2=B", "3=c"}));
}

TEST_P(DbServerTest, OneBadRecordCostsNoOther) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("halving");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL, n INTEGER)");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  RecordList records;
  conn->scoped([&] {
    auto table = table_of(t);
    for (int i = 1; i <= 1000; ++i) {
      ValueMap data{{Value("id"), Value(i)}, {Value("name"), i == 637 ? Value() : Value("r")}};
      // The cast fails: written as NULL (SQLite's column holds the text).
      if (i == 5) data.set(Value("n"), Value("abc"));
      records.push_back(rec(table, data, true));
    }
    OperationOptions o;
    o.logger = &log;
    conn->insert(table, records, 1000, o);
  });
  int created_count = 0;
  for (auto& r : records) created_count += r->record_report().status == RecordStatus::CREATED;
  EXPECT_EQ(created_count, 999);
  EXPECT_EQ(records[636]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(count(t), 999);
  EXPECT_EQ(log_count(log, LogLevel::ERROR, "Error inserting record: "), 1);
  // At most 1 + 2 * ceil(log2 1000) = 21 attempts: one warning per failed batch.
  EXPECT_LE(log_count(log, LogLevel::WARNING, "failed, splitting in half"), 10);
  const bool holds = target == Target::SQLite;
  EXPECT_EQ(log_count(log, LogLevel::WARNING, "Could not cast value 'abc' to type Integer for field 'n'"),
            holds ? 0 : 1);
  EXPECT_EQ(records[4]->record_report().status, RecordStatus::CREATED);
  const std::vector<std::string> warned = {"Could not cast value 'abc' to type Integer for field 'n' in table '" + t +
                                           "'. This value will be set to None.'"};
  EXPECT_EQ(records[4]->record_report().warnings, holds ? std::vector<std::string>{} : warned);
  auto lease = conn->engine()->connect();
  const auto stored = lease->query("SELECT n FROM " + q(t) + " WHERE id = 5");
  if (lease->in_transaction()) lease->commit();
  EXPECT_EQ(stored.rows.at(0).at(0), holds ? Value("abc") : Value());
}

TEST_P(DbServerTest, UpdatesByKeyReportingEachRecord) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("update");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, name VARCHAR(5) NOT NULL)");
  raw("INSERT INTO " + q(t) + " VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  std::vector<int> progress;
  RecordList records;
  conn->scoped([&] {
    auto table = table_of(t);
    const std::vector<std::pair<int, Value>> rows = {{1, Value("A")}, {2, Value()}, {3, Value("C")}, {9, Value("Z")}};
    for (const auto& [id, name] : rows) {
      records.push_back(rec(table, ValueMap{{Value("id"), Value(id)}, {Value("name"), name}}));
    }
    OperationOptions o;
    o.logger = &log;
    o.progress_fn = [&](int p) { progress.push_back(p); };
    conn->update(table, records, {}, std::nullopt, o);
  });
  EXPECT_EQ(records[0]->record_report().status, RecordStatus::UPDATED);
  EXPECT_EQ(records[1]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(records[2]->record_report().status, RecordStatus::UPDATED);
  EXPECT_EQ(records[3]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(records[3]->record_report().errors.at(0),
            "Could not find record with primary key '9' in table '" + t + "' to update.");
  EXPECT_EQ(progress, (std::vector<int>{25, 75}));
  EXPECT_EQ(count(t), 4);
}

TEST_P(DbServerTest, UpdatesInBatchesWithTheMessagesOfSingleRecords) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("bulkupd");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, name VARCHAR(8) NOT NULL, n INTEGER)");
  conn->scoped([&] {
    auto table = table_of(t);
    RecordList rows;
    for (int i = 1; i <= 2500; ++i) rows.push_back(rec(table, ValueMap{{Value("id"), Value(i)}, {Value("name"), Value("old")}}));
    conn->insert(table, rows);
  });
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  // The message a record gets when it is updated alone.
  std::string alone;
  conn->scoped([&] {
    auto table = conn->get_table_by_name(t);
    RecordList one{rec(table, ValueMap{{Value("id"), Value(7)}, {Value("name"), Value()}, {Value("n"), Value(7)}})};
    OperationOptions o;
    o.logger = &log;
    conn->update(table, one, {}, std::nullopt, o);
    ASSERT_EQ(one[0]->record_report().status, RecordStatus::ERROR);
    alone = one[0]->record_report().errors.at(0);
  });
  RecordList records;
  std::vector<int> progress;
  conn->scoped([&] {
    auto table = conn->get_table_by_name(t);
    for (int i = 1; i <= 2500; ++i) {
      ValueMap data{{Value("id"), Value(i)}, {Value("name"), Value("new")}, {Value("n"), Value(i)}};
      if (i == 7) data.set(Value("name"), Value());  // NOT NULL refuses it
      if (i == 1500) data.set(Value("id"), Value(99999));  // matches no row
      records.push_back(rec(table, data));
    }
    // The same key twice in one batch: applied in order, the later wins.
    records[2001]->data().set("id", Value(2001));
    OperationOptions o;
    o.logger = &log;
    o.progress_fn = [&](int p) { progress.push_back(p); };
    conn->update(table, records, {}, 1000, o);
  });
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i]->record_report().status != RecordStatus::UPDATED) failed.push_back(i);
  }
  EXPECT_EQ(failed, (std::vector<std::size_t>{6, 1499}));
  EXPECT_EQ(records[6]->record_report().errors.at(0), alone);
  EXPECT_EQ(records[1499]->record_report().errors.at(0),
            "Could not find record with primary key '99999' in table '" + t + "' to update.");
  ASSERT_EQ(progress.size(), 2498u);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  auto lease = conn->engine()->connect();
  auto r = lease->query("SELECT count(*), sum(n) FROM " + q(t) + " WHERE name = 'new'");
  if (lease->in_transaction()) lease->commit();
  // Rows 7 and 1500 keep their old name, and so does 2002, whose key the
  // 2002nd record gave up for 2001: row 2001 ends with that record's n.
  EXPECT_EQ(py_str(r.rows.at(0).at(0)), "2497");
  EXPECT_EQ(py_str(r.rows.at(0).at(1)), std::to_string(2500 * 2501 / 2 - 7 - 1500 - 2002 - 2001 + 2002));
}

// A batch updated in one statement stores what each record's own statement
// stores: texts with quotes, backslashes and separators, empty texts and
// nulls, and values of every kind read with their columns' types; a value
// its column refuses fails its record alone, with that record's message.
TEST_F(DbFixture, BatchedUpdatesStoreWhatSingleUpdatesStore) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  ASSERT_TRUE(connect(Target::Postgres));
  const std::vector<Value> texts = {Value("plain"), Value(""), Value("say \"hi\""), Value("back\\slash \\\""),
                                    Value("a,b"), Value("(x),(y)"), Value("{y}"), Value("Zoë – ü"), Value(" NULL "),
                                    Value()};
  std::vector<std::string> tables;
  // Batched from records by name and from records in the table's slots, and one by one.
  for (const char* stem : {"batched", "single", "slotted"}) {
    tables.push_back(table_name(stem));
    raw("CREATE TABLE " + q(tables.back()) +
        " (id INTEGER PRIMARY KEY, name TEXT, code VARCHAR(8), amount NUMERIC(12,2), flag BOOLEAN, day DATE, "
        "at TIMESTAMP, raw BYTEA, doc JSONB, tags TEXT[], score DOUBLE PRECISION)");
    raw("INSERT INTO " + q(tables.back()) + " (id) SELECT g FROM generate_series(1, " +
        std::to_string(texts.size() + 1) + ") g");
  }
  std::vector<RecordList> written(3);
  for (std::size_t t = 0; t < 3; ++t) {
    conn->scoped([&] {
      auto table = table_of(tables[t]);
      for (std::size_t i = 0; i <= texts.size(); ++i) {
        const Value& text = texts[i % texts.size()];
        const auto n = static_cast<std::int64_t>(i);
        Value doc = Value::map();
        doc.as_map().set(Value("k"), text);
        ValueMap data{{Value("id"), Value(n + 1)},
                      {Value("name"), text},
                      {Value("code"), i == 3 ? Value("far too long") : Value("c" + std::to_string(i))},
                      {Value("amount"), Value(Decimal::parse(std::to_string(i) + ".5"))},
                      {Value("flag"), Value(i % 2 == 0)},
                      {Value("day"), Value(Date{2024, 2, static_cast<std::uint8_t>(1 + i)})},
                      {Value("at"), Value(DateTime{Date{2025, 1, 2}, 3, 4, 5, static_cast<std::uint32_t>(i * 7), {}})},
                      {Value("raw"), Value(Bytes{std::string{'\0', '\xff', '"', ',', '\\'} + std::to_string(i)})},
                      {Value("doc"), doc},
                      {Value("tags"), Value::list({text, Value("t,{}")})},
                      {Value("score"), Value(i == 4 ? std::numeric_limits<double>::infinity() : 0.1 * n)}};
        written[t].push_back(rec(table, data, t == 2));
      }
      Logging log((dir.path() / ("run" + std::to_string(t) + ".csv")).string(), LogLevel::DEBUG);
      OperationOptions o;
      o.logger = &log;
      if (t == 1) {
        for (const auto& r : written[t]) conn->update(table, RecordList{r}, {}, std::nullopt, o);
      } else {
        conn->update(table, written[t], {}, std::nullopt, o);
      }
    });
  }
  for (const std::size_t t : {0, 2}) {
    for (std::size_t i = 0; i < written[t].size(); ++i) {
      SCOPED_TRACE(std::to_string(t) + " " + std::to_string(i));
      EXPECT_EQ(written[t][i]->record_report().status, i == 3 ? RecordStatus::ERROR : RecordStatus::UPDATED);
      EXPECT_EQ(written[t][i]->record_report().errors, written[1][i]->record_report().errors);
    }
  }
  std::vector<std::vector<std::string>> rows(3);
  auto lease = conn->engine()->connect();
  for (std::size_t t = 0; t < 3; ++t) {
    for (const auto& row : lease->query("SELECT t::text FROM " + q(tables[t]) + " t ORDER BY id").rows) {
      rows[t].push_back(py_str(row.at(0)));
    }
  }
  if (lease->in_transaction()) lease->commit();
  ASSERT_EQ(rows[0].size(), texts.size() + 1);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(rows[2], rows[1]);
  auto names = lease->query("SELECT name, raw FROM " + q(tables[0]) + " ORDER BY id").rows;
  if (lease->in_transaction()) lease->commit();
  ASSERT_EQ(names.size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == 3) continue;
    EXPECT_EQ(names[i][0], texts[i]) << i;
    EXPECT_EQ(names[i][1], Value(Bytes{std::string{'\0', '\xff', '"', ',', '\\'} + std::to_string(i)})) << i;
  }
}

// Inserts of many records and batched updates reach PostgreSQL through COPY's
// text format, where a line feed or carriage return ends a row, a tab ends a
// field, a backslash starts an escape and "\." alone ends the data: every
// such character must arrive as itself, on both paths. A NUL cannot be
// stored in a text column at all, so its record fails alone, on either path,
// and is never stored cut short.
TEST_F(DbFixture, SpecialCharactersCrossCopyAndStagedUpdatesAsThemselves) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  ASSERT_TRUE(connect(Target::Postgres));
  const std::vector<std::string> texts = {
      "cr\rmid",   "\r",          "lf\nmid",        "crlf\r\n",         "tab\tmid",      "back\\slash",
      "\\.",       "end\n\\.\nx", "\\N",            "\\r not a cr",     "Zo\xC3\xAB \xE2\x80\x93 \xC3\xBC",
      "astral \xF0\x9F\x98\x80\xF0\x9D\x84\x9E", "",
  };
  const std::string with_nul("nul\0byte", 8);
  // What the server stores, as hexadecimal UTF-8, worked out here from the
  // bytes themselves rather than read back through the driver.
  const auto hex = [](const std::string& s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : s) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  };
  const std::string t = table_name("copychars");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, txt TEXT)");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  const auto write = [&](bool update, const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    RecordList records;
    conn->scoped([&] {
      auto table = table_of(t);
      for (const auto& row : rows) {
        records.push_back(rec(table, ValueMap{{Value("id"), Value(row.first)}, {Value("txt"), Value(row.second)}},
                              true));
      }
      OperationOptions o;
      o.logger = &log;
      if (update) {
        conn->update(table, records, {}, std::nullopt, o);
      } else {
        conn->insert(table, records, 1000, o);
      }
    });
    std::vector<std::optional<RecordStatus>> statuses;
    for (const auto& r : records) statuses.push_back(r->record_report().status);
    return statuses;
  };
  const auto stored = [&] {
    auto lease = conn->engine()->connect();
    std::vector<std::string> out;
    for (const auto& row :
         lease->query("SELECT encode(convert_to(txt, 'UTF8'), 'hex') FROM " + q(t) + " ORDER BY id").rows) {
      out.push_back(row.at(0).is_string() ? row.at(0).as_string() : "<null>");
    }
    if (lease->in_transaction()) lease->commit();
    return out;
  };

  // One batch of every special text: a single COPY.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rows.emplace_back(static_cast<std::int64_t>(i + 1), texts[i]);
    expected.push_back(hex(texts[i]));
  }
  using Statuses = std::vector<std::optional<RecordStatus>>;
  EXPECT_EQ(write(false, rows), Statuses(texts.size(), RecordStatus::CREATED));
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(log_count(log, LogLevel::WARNING, "splitting in half"), 0);

  // The same texts written back in reverse order through a batched update,
  // which stages its rows with COPY before one UPDATE ... FROM.
  rows.clear();
  expected.clear();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rows.emplace_back(static_cast<std::int64_t>(i + 1), texts[texts.size() - 1 - i]);
    expected.push_back(hex(texts[texts.size() - 1 - i]));
  }
  EXPECT_EQ(write(true, rows), Statuses(texts.size(), RecordStatus::UPDATED));
  EXPECT_EQ(stored(), expected);

  // A NUL fails its own record, whether its batch is cut down to single
  // statements or not, and leaves the stored text as it was.
  const auto n = static_cast<std::int64_t>(texts.size());
  EXPECT_EQ(write(false, {{n + 1, "fine"}, {n + 2, with_nul}}),
            (Statuses{RecordStatus::CREATED, RecordStatus::ERROR}));
  EXPECT_EQ(write(true, {{1, with_nul}, {2, "fine"}}),
            (Statuses{RecordStatus::ERROR, RecordStatus::UPDATED}));
  expected[1] = hex("fine");
  expected.push_back(hex("fine"));
  EXPECT_EQ(stored(), expected);
}

// The staging table of batched updates outlives a chunk's commit but not a
// rollback of the transaction that made it, and a table that changes gets
// one of its new shape: every batch still goes in one statement.
TEST_F(DbFixture, BatchedUpdatesGoOnAfterARollbackAndATableChange) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  ASSERT_TRUE(connect(Target::Postgres));
  const std::string t = table_name("restaged");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, name TEXT)");
  raw("INSERT INTO " + q(t) + " SELECT g, 'old' FROM generate_series(1, 4) g");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  OperationOptions o;
  o.logger = &log;
  auto update = [&](const std::shared_ptr<Table>& table, std::vector<ValueMap> rows) {
    RecordList records;
    for (const auto& data : rows) records.push_back(rec(table, data, true));
    conn->update(table, records, {}, std::nullopt, o);
    for (const auto& r : records) EXPECT_EQ(r->record_report().status, RecordStatus::UPDATED);
  };
  auto names = [&] {
    auto lease = conn->engine()->connect();
    auto r = lease->query("SELECT string_agg(id || ':' || name || ':' || coalesce(n::text, '-'), ',' ORDER BY id) "
                          "FROM " + q(t));
    if (lease->in_transaction()) lease->commit();
    return py_str(r.rows.at(0).at(0));
  };
  conn->enter();
  update(table_of(t), {{{Value("id"), Value(1)}, {Value("name"), Value("gone")}},
                       {{Value("id"), Value(2)}, {Value("name"), Value("gone")}}});
  conn->exit(std::make_exception_ptr(RuntimeError("the run failed")));
  conn->scoped([&] {
    const auto table = table_of(t);
    update(table, {{{Value("id"), Value(1)}, {Value("name"), Value("a")}},
                   {{Value("id"), Value(2)}, {Value("name"), Value("a")}}});
    conn->commit();
    update(table, {{{Value("id"), Value(2)}, {Value("name"), Value("b")}},
                   {{Value("id"), Value(3)}, {Value("name"), Value("b")}}});
  });
  raw("ALTER TABLE " + q(t) + " ADD COLUMN n INTEGER");
  conn->scoped([&] {
    update(table_of(t), {{{Value("id"), Value(3)}, {Value("name"), Value("c")}, {Value("n"), Value(30)}},
                         {{Value("id"), Value(4)}, {Value("name"), Value("c")}, {Value("n"), Value(40)}}});
  });
  EXPECT_EQ(names(), "1:a:-,2:b:-,3:c:30,4:c:40");
  EXPECT_EQ(log_count(log, LogLevel::DEBUG, "splitting in half"), 0);
  EXPECT_EQ(log_count(log, LogLevel::DEBUG, "Updating record by record"), 0);
}

TEST_P(DbServerTest, NativeQueryPlacesHostileValuesAsText) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("native");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, name VARCHAR(40))");
  // One backslash stored: MariaDB reads backslash escapes in literals.
  const std::string backslash = GetParam() == Target::MariaDB ? "\\\\" : "\\";
  raw("INSERT INTO " + q(t) + " VALUES (1, 'O''Brien'), (2, 'plain'), (3, 'back" + backslash + "slash')");
  auto var = [](const std::string& name, Value value) {
    projects::VariableInit init;
    init.name = name;
    init.data_type = projects::variable_type("other");
    init.value = std::move(value);
    return projects::Variable::make(std::move(init));
  };
  const std::string col = "name";
  struct Case {
    std::string formula;
    Value name;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"\"" + col + " = '<Name>'\"", Value("O'Brien"), {1}},
      {"\"" + col + " = '<Name>'\"", Value("x' OR '1'='1"), {}},
      {"\"" + col + " = '\" + Name + \"'\"", Value("x' OR 'a'='a"), {}},
      {"\"" + col + " = '\" + Name + \"' OR id = 2\"", Value("\\' OR 1=1 -- "), {2}},
      {"\"" + col + " = \" + Name", Value("'' OR 1=1"), {}},
      {"\"" + col + " = \" + Name", Value("plain"), {2}},
      {"\"id = 2 -- \" + Name", Value("x\nOR 1=1"), {2}},
      {"\"" + col + " = '\" + Name[1:] + \"'\"", Value("plain"), {}},
  };
  conn->scoped([&] {
    auto table = table_of(t);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ExtractOptions o;
      o.query = filter::NativeQuery::create("c1", t, projects::ValueOrFormula::formula(cases[i].formula));
      o.variables = {var("Name", cases[i].name)};
      EXPECT_EQ(ids_of(conn->extract(table, o)), cases[i].ids) << "case " << i << ": " << cases[i].formula;
    }
    // A changed value that is more than a word is refused, not placed.
    ExtractOptions o;
    o.query = filter::NativeQuery::create("c1", t, projects::ValueOrFormula::formula("\"" + col + " = '\" + Name[1:] + \"'\""));
    o.variables = {var("Name", Value("x' OR 'a'='a"))};
    EXPECT_THROW((void)conn->extract(table, o)->next(), ValueError);
    // The backslash a MariaDB literal reads as an escape stays a character.
    o.query = filter::NativeQuery::create("c1", t, projects::ValueOrFormula::formula("\"" + col + " = '<Name>'\""));
    o.variables = {var("Name", Value("back\\slash"))};
    EXPECT_EQ(ids_of(conn->extract(table, o)), (std::vector<std::int64_t>{3}));
  });
}

TEST_P(DbServerTest, CreatedTablesKeepFractionsAndMicroseconds) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("created");
  auto source = std::make_shared<Table>(t);
  auto add = [&](FieldKindId kind, const std::string& n, bool key = false) {
    auto f = FieldTypes::kind(kind).make();
    f->name = n;
    f->is_primary_key = key;
    f->post_init();
    source->fields.add(std::move(f));
  };
  add(FieldKindId::Integer, "code", true);
  add(FieldKindId::Numeric, "amount");
  add(FieldKindId::DateTime, "at");
  const DateTime at{Date{2024, 5, 6}, 7, 8, 9, 123456, std::nullopt};
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  conn->scoped([&] {
    conn->create_tables({source}, true, &log, false);
    auto table = conn->get_table_by_name(t);
    EXPECT_EQ(table->primary_key_field_name, "vexilon_id");
    auto r = rec(table, ValueMap{{Value("code"), Value(7)}, {Value("amount"), Value(Decimal::parse("1.25"))},
                                 {Value("at"), Value(at)}});
    conn->insert(table, RecordList{r});
    EXPECT_EQ(r->record_report().status, RecordStatus::CREATED);
    EXPECT_EQ(r->primary_key_value().as_string().size(), 32u);
    auto chunk = conn->extract(table)->next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(py_str(*(*chunk)[0]->data().find("amount")).substr(0, 4), "1.25");
    EXPECT_EQ((*chunk)[0]->data().find("at")->as_datetime(), at);
    // A second call finds the table listed and leaves it alone.
    conn->create_tables({source}, true, &log, false);
  });
  EXPECT_EQ(log_count(log, LogLevel::INFO, "Creating database table " + t + "."), 1);
  EXPECT_THROW(conn->create_tables({source}, false, &log), NotImplementedError);
  // A caller holding any connection, leaving skip_existing out, gets this
  // kind's default: existing tables are skipped, nothing is refused.
  Connection& any = *conn;
  EXPECT_NO_THROW(conn->scoped([&] { any.create_tables({source}); }));
}

TEST_P(DbServerTest, AttachmentsRoundTrip) {
  VX_CONNECT(GetParam());
  conn->attachment_table_name = table_name("att");
  const std::string t = table_name("owner");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY)");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  conn->scoped([&] {
    conn->fetch_tables(true);
    auto owner_table = conn->get_table_by_name(t);
    auto owner = rec(owner_table, ValueMap{{Value("id"), Value(42)}});
    EXPECT_THROW(conn->insert_attachment(owner, Attachment("a.txt", "http://x/a.txt", "QQ=="), &log), RuntimeError);
    EXPECT_TRUE(conn->attachment_extract_methods(*owner_table).empty());
    conn->create_attachment_table();
    ASSERT_TRUE(conn->attachment_table());
    EXPECT_EQ(conn->attachment_insert_methods(*owner_table), std::vector<std::string>{"Database Attachment Table"});
    const std::string big(100 * 1024 / 3 * 4, 'A');  // ~100 KB of content
    Attachment file("big.bin", "http://x/big.bin", big, "application/octet-stream");
    conn->insert_attachment(owner, file, &log);
    conn->insert_attachment(owner, Attachment("b.txt", "http://x/b.txt", "QQ=="), &log);
    ASSERT_EQ(owner->attachments().size(), 2u);
    auto other = rec(owner_table, ValueMap{{Value("id"), Value(43)}});
    RecordList both{owner, other};
    OperationOptions o;
    o.max_threads = 2;
    conn->extract_attachment_metadata(both, o);
    ASSERT_TRUE(owner->attachment_metadata());
    EXPECT_EQ(owner->attachment_metadata()->size(), 2u);
    EXPECT_FALSE(other->attachment_metadata());
    auto back = conn->extract_attachment(owner, (*owner->attachment_metadata())[0].file_name == "big.bin"
                                                    ? (*owner->attachment_metadata())[0]
                                                    : (*owner->attachment_metadata())[1],
                                         &log);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->base64_data, big);
    EXPECT_EQ(back->file_size, file.file_size);
    AttachmentMetadata missing;
    missing.file_name = "none.txt";
    EXPECT_FALSE(conn->extract_attachment(owner, missing, &log));
  });
}

// Records that leave the key empty: the table numbers them itself, also when
// records with keys of their own stand between them in one chunk.
TEST_P(DbServerTest, TableNumbersRecordsThatCarryNoKey) {
  VX_CONNECT(GetParam());
  CONNECTIONS.append(conn);  // key-mapping lookups find the connection through the registry
  const std::string t = table_name("autokey");
  const std::string key = GetParam() == Target::Postgres  ? "id SERIAL PRIMARY KEY"
                          : GetParam() == Target::MariaDB ? "id INTEGER AUTO_INCREMENT PRIMARY KEY"
                                                          : "id INTEGER PRIMARY KEY";
  raw("CREATE TABLE " + q(t) + " (" + key + ", name VARCHAR(20) NOT NULL)");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  OperationOptions o;
  o.logger = &log;
  RecordList mapped, unmapped;
  conn->scoped([&] {
    auto table = table_of(t);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->primary_key_field_name, "id");
    // Records built in the table's layout carry the key as None.
    const std::vector<Value> keys = {Value(), Value(), Value(500), Value(501), Value(), Value()};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ValueMap data{{Value("id"), keys[i]}, {Value("name"), Value("m" + std::to_string(i))}};
      mapped.push_back(rec(table, data, true));
    }
    ASSERT_TRUE(mapped[0]->data().find("id") && mapped[0]->data().find("id")->is_none());
    conn->upsert_with_key_mapping_actions(table, mapped, {"name"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, o, true);
    // No key mapping, with the check for existing keys a run makes.
    for (int i = 0; i < 3; ++i) {
      unmapped.push_back(rec(table, {{Value("id"), Value()}, {Value("name"), Value("u" + std::to_string(i))}}, true));
    }
    conn->upsert_with_key_mapping_actions(table, unmapped, {}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, o, true);
  });
  for (const auto& r : mapped) EXPECT_EQ(r->record_report().status, RecordStatus::CREATED) << r->record_report().errors.size();
  for (const auto& r : unmapped) EXPECT_EQ(r->record_report().status, RecordStatus::CREATED);
  EXPECT_EQ(log_count(log, LogLevel::WARNING, "failed, splitting in half"), 0);
  EXPECT_EQ(count(t), 9);
  auto lease = conn->engine()->connect();
  const auto rows = lease->query("SELECT name, id FROM " + q(t) + " ORDER BY name").rows;
  if (lease->in_transaction()) lease->commit();
  ASSERT_EQ(rows.size(), 9U);
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) {
    ASSERT_TRUE(row.at(1).is_int()) << py_str(row.at(0));
    ids.push_back(row.at(1).as_int());
  }
  EXPECT_EQ(ids[2], 500);  // m2
  EXPECT_EQ(ids[3], 501);  // m3
  if (GetParam() == Target::Postgres) {
    // Keys drawn from the table's sequence reach the records.
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      EXPECT_EQ(mapped[i]->primary_key_value(), Value(ids[i])) << i;
      EXPECT_EQ(*mapped[i]->data().find("id"), Value(ids[i])) << i;
    }
    for (std::size_t i = 0; i < unmapped.size(); ++i) {
      EXPECT_EQ(unmapped[i]->primary_key_value(), Value(ids[mapped.size() + i])) << i;
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "every row has a key of its own";
}

// A key without a default: a record with no key fails with the database's
// own error, and the records with keys are written.
TEST_P(DbServerTest, KeyWithoutDefaultFailsOnlyRecordsThatCarryNone) {
  VX_CONNECT(GetParam());
  CONNECTIONS.append(conn);  // key-mapping lookups find the connection through the registry
  const std::string t = table_name("nokeydefault");
  raw("CREATE TABLE " + q(t) + " (id VARCHAR(10) NOT NULL PRIMARY KEY, name VARCHAR(20))");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  OperationOptions o;
  o.logger = &log;
  RecordList records;
  conn->scoped([&] {
    auto table = table_of(t);
    ASSERT_TRUE(table);
    const std::vector<Value> keys = {Value("a"), Value(), Value("b"), Value(), Value()};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      records.push_back(rec(table, {{Value("id"), keys[i]}, {Value("name"), Value("n" + std::to_string(i))}}, true));
    }
    conn->upsert_with_key_mapping_actions(table, records, {"name"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, o, false);
  });
  const std::vector<RecordStatus> want = {RecordStatus::CREATED, RecordStatus::ERROR, RecordStatus::CREATED,
                                          RecordStatus::ERROR, RecordStatus::ERROR};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->record_report().status, want[i]) << i;
    if (want[i] == RecordStatus::ERROR) {
      ASSERT_EQ(records[i]->record_report().errors.size(), 1U) << i;
      EXPECT_NE(records[i]->record_report().errors[0].find("id"), std::string::npos)
          << records[i]->record_report().errors[0];
    }
  }
  EXPECT_EQ(log_count(log, LogLevel::ERROR, "Error inserting record: "), 3);
  EXPECT_EQ(count(t), 2);
}

// The records of a batch that names a column dropped since the table was
// read all fail, each with the server's message naming the column: every
// row names it, so the batch is not tried again record by record. A keyed
// update of batches (PostgreSQL and MariaDB stage the batch and apply it by
// one statement) fails the same way as an insert.
struct DroppedColumnWrite {
  Target target;
  bool update;
};
void PrintTo(const DroppedColumnWrite& w, std::ostream* os) {
  *os << target_name(w.target) << (w.update ? " update" : " insert");
}

class DroppedColumnWrites : public DbFixture, public ::testing::WithParamInterface<DroppedColumnWrite> {};

TEST_P(DroppedColumnWrites, FailTheBatchWithoutTryingEachRecord) {
  const DroppedColumnWrite write = GetParam();
  VX_CONNECT(write.target);
  const std::string t = table_name(write.update ? "dropped_update" : "dropped");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, name VARCHAR(20), city VARCHAR(20))");
  if (write.update) {
    std::string rows;
    for (int i = 1; i <= 1000; ++i) rows += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'old', 'old')";
    raw("INSERT INTO " + q(t) + " VALUES " + rows);
  }
  std::shared_ptr<Table> table;
  conn->scoped([&] { table = table_of(t); });
  ASSERT_TRUE(table);
  raw("ALTER TABLE " + q(t) + " DROP COLUMN city");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  RecordList records;
  conn->scoped([&] {
    for (int i = 1; i <= 1000; ++i) {
      records.push_back(
          rec(table, {{Value("id"), Value(i)}, {Value("name"), Value("new")}, {Value("city"), Value("c")}}, true));
    }
    OperationOptions o;
    o.logger = &log;
    if (write.update) {
      conn->update(table, records, {}, 1000, o);
    } else {
      conn->insert(table, records, 1000, o);
    }
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& report = records[i]->record_report();
    ASSERT_EQ(report.status, RecordStatus::ERROR) << i;
    ASSERT_EQ(report.errors.size(), 1U) << i;
    const std::string& message = report.errors[0];
    EXPECT_NE(message.find("city"), std::string::npos) << message;
    // The server's words, not the statement with its rows.
    EXPECT_EQ(message.find("[SQL:"), std::string::npos) << message;
    EXPECT_EQ(message.find("VALUES ("), std::string::npos) << message;
  }
  auto lease = conn->engine()->connect();
  const auto r = lease->query("SELECT count(*) FROM " + q(t) + " WHERE name = 'old'");
  if (lease->in_transaction()) lease->commit();
  EXPECT_EQ(py_str(r.rows.at(0).at(0)), write.update ? "1000" : "0");
  EXPECT_EQ(count(t), write.update ? 1000 : 0);
  EXPECT_EQ(log_count(log, LogLevel::DEBUG, "splitting in half"), 0);
  EXPECT_EQ(log_count(log, LogLevel::DEBUG, "Updating record by record"), 0);
  EXPECT_LE(log_count(log, LogLevel::DEBUG, "city"), 2);
}

// A unique index made since the table was read refuses only the rows that
// repeat a value: the batch halves down to them, and only they fail, each
// with the server's words naming the repeated value's constraint.
TEST_P(DbServerTest, AUniqueIndexMadeSinceTheTableWasReadFailsOnlyTheRecordsItHits) {
  VX_CONNECT(GetParam());
  const std::string t = table_name("uniquelate");
  raw("CREATE TABLE " + q(t) + " (id INTEGER PRIMARY KEY, name VARCHAR(20), city VARCHAR(20))");
  std::shared_ptr<Table> table;
  conn->scoped([&] { table = table_of(t); });
  ASSERT_TRUE(table);
  raw("CREATE UNIQUE INDEX " + q(t + "_city") + " ON " + q(t) + " (city)");
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  RecordList records;
  conn->scoped([&] {
    for (int i = 1; i <= 1000; ++i) {
      const std::string city = i == 10 || i == 700 ? "c1" : "c" + std::to_string(i);
      records.push_back(
          rec(table, {{Value("id"), Value(i)}, {Value("name"), Value("n")}, {Value("city"), Value(city)}}, true));
    }
    OperationOptions o;
    o.logger = &log;
    conn->insert(table, records, 1000, o);
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& report = records[i]->record_report();
    if (i != 9 && i != 699) {
      EXPECT_EQ(report.status, RecordStatus::CREATED) << i;
      continue;
    }
    ASSERT_EQ(report.status, RecordStatus::ERROR) << i;
    ASSERT_EQ(report.errors.size(), 1U) << i;
    EXPECT_NE(report.errors[0].find(target == Target::SQLite ? t + ".city" : t + "_city"), std::string::npos)
        << report.errors[0];
    EXPECT_EQ(report.errors[0].find("[SQL:"), std::string::npos) << report.errors[0];
  }
  EXPECT_EQ(count(t), 998);
  EXPECT_GT(log_count(log, LogLevel::WARNING, "failed, splitting in half"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, DroppedColumnWrites,
                         ::testing::Values(DroppedColumnWrite{Target::Postgres, false},
                                           DroppedColumnWrite{Target::MariaDB, false},
                                           DroppedColumnWrite{Target::SQLite, false},
                                           DroppedColumnWrite{Target::Postgres, true},
                                           DroppedColumnWrite{Target::MariaDB, true}),
                         [](const auto& info) {
                           return std::string(target_name(info.param.target)) +
                                  (info.param.update ? "_update" : "_insert");
                         });

INSTANTIATE_TEST_SUITE_P(Servers, DbServerTest,
                         ::testing::Values(Target::Postgres, Target::MariaDB, Target::SQLite),
                         [](const auto& info) { return std::string(target_name(info.param)); });

// --- casts -------------------------------------------------------------------------

// A column "f" of `kind`, as reflection gives it.
ColumnInfo column_of(ColumnKind kind, std::string type_text, bool timezone = false,
                     std::optional<int> length = std::nullopt) {
  ColumnInfo c;
  c.name = "f";
  c.kind = kind;
  c.type_text = std::move(type_text);
  c.timezone = timezone;
  c.length = length;
  return c;
}

TEST_F(DbFixture, CastsValuesToTheirColumns) {
  ASSERT_TRUE(connect(Target::SQLite));
  conn->db_type = DatabaseType::POSTGRESQL;
  auto col = [](ColumnKind kind, std::string type_text = "X", std::optional<int> length = std::nullopt) {
    return column_of(kind, std::move(type_text), false, length);
  };
  const DateTime midnight{Date{2024, 3, 1}, 0, 0, 0, 0, std::nullopt};
  struct Case {
    ColumnInfo column;
    Value in;
    Value out;
  };
  const std::vector<Case> cases = {
      {col(ColumnKind::Boolean), Value("Yes"), Value(true)},
      {col(ColumnKind::Boolean), Value(" true"), Value(false)},
      {col(ColumnKind::Boolean), Value(2.5), Value(true)},
      {col(ColumnKind::Integer), Value("007"), Value(7)},
      {col(ColumnKind::Integer), Value(" +5 "), Value(5)},
      {col(ColumnKind::Integer), Value(3.0), Value(3)},
      {col(ColumnKind::Integer), Value(""), Value()},
      {col(ColumnKind::Decimal), Value("12.50"), Value(Decimal::parse("12.50"))},
      {col(ColumnKind::DateTime), Value("2024-03-01"), Value(midnight)},
      {col(ColumnKind::Date), Value("2024-3-1"), Value(Date{2024, 3, 1})},
      {col(ColumnKind::Date), Value(midnight), Value(Date{2024, 3, 1})},
      {col(ColumnKind::Text), Value::list({Value("a"), Value(1), Value()}), Value("a,1,None")},
      {col(ColumnKind::Text), Value(true), Value("True")},
      {col(ColumnKind::Text), Value(""), Value("")},
      {col(ColumnKind::Text, "BIT", 1), Value(0), Value("0")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(conn->cast_value(cases[i].column, cases[i].in), cases[i].out) << "case " << i;
  }
  struct Failure {
    ColumnInfo column;
    Value in;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {col(ColumnKind::Integer), Value("3.5"), "Cannot convert value '3.5' to Integer for field 'f'."},
      // A number with a fraction is not cut to fit: the column would hold another number.
      {col(ColumnKind::Integer), Value(3.9),
       "Cannot convert value '3.9' to Integer for field 'f': it has a fraction, which the integer column would not "
       "keep."},
      {col(ColumnKind::Decimal), Value("abc"), "Cannot convert value 'abc' to Numeric for field 'f'."},
      {col(ColumnKind::Boolean), Value(Decimal::parse("1.5")), "Cannot convert value '1.5' to Boolean for field 'f'."},
      {col(ColumnKind::Date), Value("01/03/2024"), "Cannot convert string '01/03/2024' to Date for field 'f'."},
      {col(ColumnKind::DateTime), Value::list({}), "Cannot convert value '[]' to DateTime for field 'f'."},
      {col(ColumnKind::Integer), Value(std::string(101, 'x')),
       "Cannot convert value '" + std::string(100, 'x') + "...' to Integer for field 'f'."},
  };
  for (const auto& f : failures) {
    try {
      (void)conn->cast_value(f.column, f.in);
      ADD_FAILURE() << f.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), f.message);
    }
  }
  conn->db_type = DatabaseType::ORACLE;
  EXPECT_EQ(conn->cast_value(col(ColumnKind::Boolean), Value(true)), Value(1));
}

// PostgreSQL holds dates before the year 1, which no value of the program
// does: its text of them goes back to it as written (a date-time's to a
// date column as its date). Leap years as PostgreSQL's: 1 BC and 5 BC have
// a 29 February, 2 BC has none. A time with an offset into a column of
// times without zone is its UTC time of day (Python's
// (datetime.combine(d, t) - t.utcoffset()).time()).
TEST_F(DbFixture, CastsDatesBeforeTheYearOneAndTimesWithAnOffset) {
  ASSERT_TRUE(connect(Target::SQLite));
  conn->db_type = DatabaseType::POSTGRESQL;
  const auto at = [](int hours, int minutes) { return UtcOffset{(hours * 60LL + minutes) * 60 * 1000000}; };
  struct Case {
    ColumnInfo column;
    Value in;
    Value out;
  };
  const std::vector<Case> cases = {
      {column_of(ColumnKind::DateTime, "TIMESTAMP"), Value("0044-03-15 12:00:00 BC"), Value("0044-03-15 12:00:00 BC")},
      {column_of(ColumnKind::DateTime, "TIMESTAMP WITH TIME ZONE", true), Value("0044-03-15 12:00:00+05:30 BC"),
       Value("0044-03-15 12:00:00+05:30 BC")},
      {column_of(ColumnKind::DateTime, "TIMESTAMP"), Value("0044-03-15 12:00:00+00 BC"),
       Value("0044-03-15 12:00:00+00 BC")},
      {column_of(ColumnKind::DateTime, "TIMESTAMP"), Value("0044-03-15 BC"), Value("0044-03-15 BC")},
      {column_of(ColumnKind::Date, "DATE"), Value("0044-03-15 12:00:00+00 BC"), Value("0044-03-15 BC")},
      {column_of(ColumnKind::Date, "DATE"), Value("0001-02-29 BC"), Value("0001-02-29 BC")},
      {column_of(ColumnKind::Date, "DATE"), Value("0005-02-29 BC"), Value("0005-02-29 BC")},
      {column_of(ColumnKind::Time, "TIME"), Value(Time{12, 0, 0, 0, at(5, 30)}), Value(Time{6, 30, 0, 0, std::nullopt})},
      {column_of(ColumnKind::Time, "TIME"), Value(Time{12, 0, 0, 0, at(-12, 0)}), Value(Time{0, 0, 0, 0, std::nullopt})},
      {column_of(ColumnKind::Time, "TIME"), Value(Time{23, 30, 0, 7, at(-1, 0)}), Value(Time{0, 30, 0, 7, std::nullopt})},
      {column_of(ColumnKind::Time, "TIME"), Value(Time{0, 15, 0, 0, at(0, 30)}), Value(Time{23, 45, 0, 0, std::nullopt})},
      {column_of(ColumnKind::Time, "TIME WITH TIME ZONE", true), Value(Time{12, 0, 0, 0, at(5, 30)}),
       Value(Time{12, 0, 0, 0, at(5, 30)})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(conn->cast_value(cases[i].column, cases[i].in), cases[i].out) << "case " << i;
  }
  conn->db_type = DatabaseType::MARIADB;
  EXPECT_EQ(conn->cast_value(column_of(ColumnKind::Time, "TIME(6)"), Value(Time{12, 0, 0, 0, at(5, 30)})),
            Value(Time{6, 30, 0, 0, std::nullopt}));
  conn->db_type = DatabaseType::POSTGRESQL;
  // A date that is none, and a wall time with an offset for a column
  // without zone, which would read it as if it had none.
  for (const auto& [column, text, type] :
       std::vector<std::tuple<ColumnInfo, std::string, std::string>>{
           {column_of(ColumnKind::Date, "DATE"), "0002-02-29 BC", "Date"},
           {column_of(ColumnKind::DateTime, "TIMESTAMP"), "0044-03-15 12:00:00+05 BC", "DateTime"}}) {
    try {
      (void)conn->cast_value(column, Value(text));
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot convert string '" + text + "' to " + type + " for field 'f'.");
    }
  }
}

// A value that its column would store as another fails its record, naming
// the value and the column: a finite number that a double holds only as
// infinity or zero (Python's float('1e400') is inf, float('1e-500') and
// float('2e-324') are 0.0, float('3e-324') is 5e-324), in a floating-point
// column or an SQLite column whose affinity makes a double of it; a date
// before the year 1 where the kind has no such date. Numbers that merely
// round, and the same values for columns that hold them, pass.
TEST_F(DbFixture, NamesValuesThatTheirColumnWouldStoreAsAnother) {
  ASSERT_TRUE(connect(Target::SQLite));
  const auto number = [](const char* text) { return Value(Decimal::parse(text)); };
  const std::string doubles = " holds floating-point numbers from 5e-324 to 1.7976931348623157e+308 in size only: ";
  struct Case {
    DatabaseType type;
    ColumnInfo column;
    Value in;
    std::string message;  // empty: stored as it is, or as its nearest double
  };
  const std::vector<Case> cases = {
      {DatabaseType::SQLITE, column_of(ColumnKind::Float, "REAL"), number("1E+400"),
       "SQLite" + doubles + "the value '1E+400' for column 'f' (type: REAL) would be stored as inf."},
      {DatabaseType::SQLITE, column_of(ColumnKind::Decimal, "NUMERIC"), number("-1E+400"),
       "SQLite" + doubles + "the value '-1E+400' for column 'f' (type: NUMERIC) would be stored as -inf."},
      {DatabaseType::MARIADB, column_of(ColumnKind::Float, "DOUBLE"), number("1E-500"),
       "MariaDB" + doubles + "the value '1E-500' for column 'f' (type: DOUBLE) would be stored as 0.0."},
      {DatabaseType::MARIADB, column_of(ColumnKind::Float, "DOUBLE"), number("2E-324"),
       "MariaDB" + doubles + "the value '2E-324' for column 'f' (type: DOUBLE) would be stored as 0.0."},
      {DatabaseType::POSTGRESQL, column_of(ColumnKind::Float, "DOUBLE PRECISION"), number("1E+400"),
       "PostgreSQL" + doubles + "the value '1E+400' for column 'f' (type: DOUBLE PRECISION) would be stored as inf."},
      {DatabaseType::MARIADB, column_of(ColumnKind::Float, "DOUBLE"), number("3E-324"), ""},
      {DatabaseType::MARIADB, column_of(ColumnKind::Float, "DOUBLE"), number("0.1"), ""},
      {DatabaseType::MARIADB, column_of(ColumnKind::Float, "DOUBLE"), number("1234567890123456789.0123456789"), ""},
      {DatabaseType::MARIADB, column_of(ColumnKind::Float, "DOUBLE"), number("0"), ""},
      {DatabaseType::SQLITE, column_of(ColumnKind::Text, "TEXT"), number("1E+400"), ""},
      {DatabaseType::POSTGRESQL, column_of(ColumnKind::Decimal, "NUMERIC"), number("1E+400"), ""},
      {DatabaseType::MARIADB, column_of(ColumnKind::Decimal, "DECIMAL(65,10)"), number("1E-500"), ""},
      {DatabaseType::MARIADB, column_of(ColumnKind::DateTime, "DATETIME(6)"), Value("0044-03-15 12:00:00 BC"),
       "MariaDB holds no dates before the year 1: the value '0044-03-15 12:00:00 BC' for column 'f' (type: "
       "DATETIME(6)) cannot be stored."},
      {DatabaseType::SQLITE, column_of(ColumnKind::Date, "DATE"), Value("0044-03-15 BC"),
       "SQLite holds no dates before the year 1: the value '0044-03-15 BC' for column 'f' (type: DATE) cannot be "
       "stored."},
      {DatabaseType::POSTGRESQL, column_of(ColumnKind::DateTime, "TIMESTAMP"), Value("0044-03-15 12:00:00 BC"), ""},
      {DatabaseType::MARIADB, column_of(ColumnKind::Text, "LONGTEXT"), Value("0044-03-15 12:00:00 BC"), ""},
      {DatabaseType::MARIADB, column_of(ColumnKind::DateTime, "DATETIME(6)"), Value("the year 44 BC"), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    conn->db_type = cases[i].type;
    EXPECT_EQ(conn->value_not_stored(cases[i].column, cases[i].in).value_or(""), cases[i].message) << "case " << i;
  }
}

}  // namespace
}  // namespace vx::adaptors::database
