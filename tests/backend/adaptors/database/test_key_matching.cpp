// Matching records against a PostgreSQL table by its primary key: the one
// read per chunk must give the answer of the general matching (which serves
// any other key), for whole numbers and for text with the characters an
// array literal must escape, and the keyed write built on it must create,
// update and refuse the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/database_params.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::database {
namespace {

class PrimaryKeyMatching : public ::testing::Test {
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
      for (const auto& t : created) raw("DROP TABLE IF EXISTS " + t);
    }
    conn.reset();
    CONNECTIONS.clear();
    ADAPTORS.clear();
  }

  bool connect() {
    const std::string address = ::vx::test::service_address("VX_TEST_PG");
    if (address.empty()) return false;
    const ConnectionParams p = ::vx::test::database_params("km", "Keys", "POSTGRESQL", address, 2);
    conn = std::static_pointer_cast<DatabaseConnection>(adaptor->make_connection(p));
    // The general matching finds the connection through the registry.
    CONNECTIONS.append(conn);
    return true;
  }
  void raw(const std::string& sql) {
    auto lease = conn->engine()->connect();
    lease->exec(sql);
    if (lease->in_transaction()) lease->commit();
  }
  std::vector<Value> column(const std::string& sql) {
    auto lease = conn->engine()->connect();
    const auto r = lease->query(sql);
    if (lease->in_transaction()) lease->commit();
    std::vector<Value> out;
    for (const auto& row : r.rows) out.push_back(row.at(0));
    return out;
  }
  // A fresh table of this test (tests run in parallel).
  std::shared_ptr<Table> table(const std::string& name, const std::string& columns) {
    created.push_back(name);
    raw("DROP TABLE IF EXISTS " + name);
    raw("CREATE TABLE " + name + " " + columns);
    return nullptr;
  }
  std::shared_ptr<Table> reflected(const std::string& name) {
    return conn->scoped([&] {
      conn->fetch_tables(true);
      return conn->get_table_by_name(name);
    });
  }
  // A fresh table whose first two columns are the key and a name, holding
  // the rows 1 … `rows` named 'old', reflected; `after` runs once the table
  // is made, before the rows go in.
  std::shared_ptr<Table> old_rows(const std::string& name, std::int64_t rows, const std::vector<std::string>& after = {},
                                  const std::string& columns = "(id BIGINT PRIMARY KEY, name TEXT)") {
    table(name, columns);
    for (const auto& statement : after) raw(statement);
    raw("INSERT INTO " + name + " SELECT i, 'old' FROM generate_series(1, " + std::to_string(rows) + ") i");
    return reflected(name);
  }
  static RecordPtr record(const std::shared_ptr<Table>& t, const ValueMap& data) {
    RecordInit init;
    init.table = t;
    init.data = RecordData::from_map(data, t->record_layout());
    return Record::make(std::move(init));
  }
  // Records of `t` with ids first … last and the name `name` gives each.
  static RecordList keyed_records(const std::shared_ptr<Table>& t, std::int64_t first, std::int64_t last,
                                  const std::function<Value(std::int64_t)>& name) {
    RecordList out;
    for (std::int64_t i = first; i <= last; ++i) {
      ValueMap data;
      data.set(Value("id"), Value(i));
      data.set(Value("name"), name(i));
      out.push_back(record(t, data));
    }
    return out;
  }
  // Per record, the primary keys of its matches as text.
  static std::vector<std::string> keys_of(const MatchMap& matches, const RecordList& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      std::string keys;
      for (const auto& m : matches.at(r)) keys += (keys.empty() ? "" : "|") + py_repr(m->primary_key_value());
      out.push_back(keys.empty() ? "-" : keys);
    }
    return out;
  }

  ::vx::test::TempDir dir;
  ConnectionsRootOverride root_override{dir.path() / "Connections"};
  std::shared_ptr<DatabaseAdaptor> adaptor;
  std::shared_ptr<DatabaseConnection> conn;
  std::vector<std::string> created;
};

#define VX_REQUIRE_PG()                                                              \
  if (!connect()) {                                                                  \
    if (::vx::test::running_in_ci()) FAIL() << "VX_TEST_PG is not set";              \
    GTEST_SKIP() << "MISSING SERVICE VX_TEST_PG: run the tests through scripts/test.sh"; \
  }

TEST_F(PrimaryKeyMatching, WholeNumbersAsTheGeneralMatchingFindsThem) {
  VX_REQUIRE_PG();
  table("vx_km_numbers", "(id BIGINT PRIMARY KEY, code BIGINT UNIQUE, name TEXT)");
  raw("INSERT INTO vx_km_numbers SELECT i, i, 'n' || i FROM generate_series(1, 20) i");
  const auto t = reflected("vx_km_numbers");
  ASSERT_TRUE(t);
  // Missing keys, a repeated key, the smallest and largest rows.
  const std::vector<std::int64_t> wanted = {3, 25, 7, 7, 1, 20, 0, -4};
  RecordList by_id, by_code;
  for (const auto k : wanted) {
    ValueMap data;
    data.set(Value("id"), Value(k));
    data.set(Value("code"), Value(k));
    by_id.push_back(record(t, data));
    by_code.push_back(record(t, data));
  }
  conn->scoped([&] {
    const auto direct = keys_of(conn->get_key_mapping_matches(t, by_id, {"id"}), by_id);
    // The same values through a unique column that is not the primary key:
    // the general matching.
    const auto general = keys_of(conn->get_key_mapping_matches(t, by_code, {"code"}), by_code);
    EXPECT_EQ(direct, (std::vector<std::string>{"3", "-", "7", "7", "1", "20", "-", "-"}));
    EXPECT_EQ(direct, general);
  });
}

TEST_F(PrimaryKeyMatching, TextComparedExactlyWithEveryCharacterAnArrayEscapes) {
  VX_REQUIRE_PG();
  table("vx_km_texts", "(key VARCHAR(40) PRIMARY KEY, alt TEXT UNIQUE)");
  const std::vector<std::string> stored = {"abc", "a\"b", "c\\d", "{x,y}", "Zoë", "", "NULL", " padded "};
  const auto t0 = reflected("vx_km_texts");
  ASSERT_TRUE(t0);
  conn->scoped([&] {
    RecordList rows;
    for (const auto& s : stored) {
      ValueMap data;
      data.set(Value("key"), Value(s));
      data.set(Value("alt"), Value(s));
      rows.push_back(record(t0, data));
    }
    conn->insert(t0, rows);
  });
  ASSERT_EQ(column("SELECT count(*) FROM vx_km_texts").front(), Value(std::int64_t{8}));
  const auto t = reflected("vx_km_texts");
  const std::vector<std::string> wanted = {"ABC", "abc", "a\"b", "c\\d", "{x,y}", "Zoë", "Zoe", "", "NULL", "padded",
                                           " padded "};
  RecordList by_key, by_alt;
  for (const auto& k : wanted) {
    ValueMap data;
    data.set(Value("key"), Value(k));
    data.set(Value("alt"), Value(k));
    by_key.push_back(record(t, data));
    by_alt.push_back(record(t, data));
  }
  conn->scoped([&] {
    const auto direct = keys_of(conn->get_key_mapping_matches(t, by_key, {"key"}), by_key);
    const auto general = keys_of(conn->get_key_mapping_matches(t, by_alt, {"alt"}), by_alt);
    EXPECT_EQ(direct, (std::vector<std::string>{"-", "'abc'", "'a\"b'", "'c\\\\d'", "'{x,y}'", "'Zoë'", "-", "''",
                                                "'NULL'", "-", "' padded '"}));
    EXPECT_EQ(direct, general);
  });
}

TEST_F(PrimaryKeyMatching, KeyedWriteCreatesUpdatesAndRefusesTheSameRecords) {
  VX_REQUIRE_PG();
  table("vx_km_write", "(id BIGINT PRIMARY KEY, name TEXT)");
  raw("INSERT INTO vx_km_write SELECT i, 'old ' || i FROM generate_series(1, 10) i");
  const auto t = reflected("vx_km_write");
  ASSERT_TRUE(t);
  auto records_for = [&](std::int64_t first, std::int64_t last) {
    return keyed_records(t, first, last, [](std::int64_t i) { return Value("new " + std::to_string(i)); });
  };
  test::TempDir logs;
  Logging log((logs.path() / "run.log").string(), LogLevel::INFO);
  OperationOptions options;
  options.logger = &log;

  // Key mapping on the primary key: existing rows updated, the others created.
  const RecordList upserted = records_for(6, 15);
  conn->scoped([&] {
    conn->upsert_with_key_mapping_actions(t, upserted, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
  });
  for (const auto& r : upserted) {
    const auto id = r->data().find("id")->as_int();
    EXPECT_EQ(r->record_report().status, id <= 10 ? RecordStatus::UPDATED : RecordStatus::CREATED) << id;
  }
  EXPECT_EQ(column("SELECT name FROM vx_km_write WHERE id IN (5, 6, 15) ORDER BY id"),
            (std::vector<Value>{Value("old 5"), Value("new 6"), Value("new 15")}));

  // No key mapping, the primary-key check on: an existing key is refused.
  const RecordList inserted = records_for(14, 17);
  conn->scoped([&] {
    conn->upsert_with_key_mapping_actions(t, inserted, {}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
  });
  EXPECT_EQ(inserted[0]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(inserted[0]->record_report().errors,
            (std::vector<std::string>{"Primary key '14' already exists on target table 'vx_km_write'"}));
  EXPECT_EQ(inserted[1]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(inserted[2]->record_report().status, RecordStatus::CREATED);
  EXPECT_EQ(inserted[3]->record_report().status, RecordStatus::CREATED);
  EXPECT_EQ(column("SELECT count(*) FROM vx_km_write").front(), Value(std::int64_t{17}));
}

// A keyed insert with the primary-key check writes new keys without reading
// them first where the write itself proves none existed; every table where
// it could not (a deferred key, a trigger that drops rows) must still get
// the check's outcomes, and a commit that goes through.
TEST_F(PrimaryKeyMatching, KeyedInsertRefusesExistingKeysWhateverTheTable) {
  VX_REQUIRE_PG();
  struct Case {
    std::string name;
    std::string columns;
    std::vector<std::string> after;  // statements run after the table is made
    bool read_first;    // the check reads the keys before writing
  };
  const std::vector<Case> cases = {
      {"vx_km_plain", "(id BIGINT PRIMARY KEY, name TEXT)", {}, false},
      {"vx_km_deferred", "(id BIGINT PRIMARY KEY DEFERRABLE INITIALLY DEFERRED, name TEXT)", {}, true},
      {"vx_km_trigger",
       "(id BIGINT PRIMARY KEY, name TEXT)",
       {"CREATE OR REPLACE FUNCTION vx_km_trigger_skip() RETURNS trigger AS $$ BEGIN "
        "IF EXISTS (SELECT 1 FROM vx_km_trigger WHERE id = NEW.id) THEN RETURN NULL; END IF; RETURN NEW; END "
        "$$ LANGUAGE plpgsql",
        "CREATE TRIGGER vx_km_trigger_skip BEFORE INSERT ON vx_km_trigger "
        "FOR EACH ROW EXECUTE FUNCTION vx_km_trigger_skip()"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = old_rows(c.name, 3, c.after, c.columns);
    ASSERT_TRUE(t);
    auto records_for = [&](std::int64_t first, std::int64_t last) {
      return keyed_records(t, first, last, [](std::int64_t) { return Value("new"); });
    };
    test::TempDir logs;
    Logging log((logs.path() / "run.log").string(), LogLevel::DEBUG);
    OperationOptions options;
    options.logger = &log;

    const RecordList clashing = records_for(3, 8);
    const RecordList fresh = records_for(9, 12);
    conn->scoped([&] {
      conn->upsert_with_key_mapping_actions(t, clashing, {}, RecordExistsAction::Update,
                                            RecordDoesNotExistAction::Create, options, true);
    });
    const std::size_t first_call = log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt).size();
    conn->scoped([&] {
      conn->upsert_with_key_mapping_actions(t, fresh, {}, RecordExistsAction::Update,
                                            RecordDoesNotExistAction::Create, options, true);
    });
    EXPECT_EQ(clashing[0]->record_report().status, RecordStatus::ERROR);
    EXPECT_EQ(clashing[0]->record_report().errors,
              (std::vector<std::string>{"Primary key '3' already exists on target table '" + c.name + "'"}));
    for (std::size_t i = 1; i < clashing.size(); ++i) {
      EXPECT_EQ(clashing[i]->record_report().status, RecordStatus::CREATED) << i;
    }
    for (const auto& r : fresh) EXPECT_EQ(r->record_report().status, RecordStatus::CREATED);
    EXPECT_EQ(column("SELECT count(*) FROM " + c.name).front(), Value(std::int64_t{12}));
    EXPECT_EQ(column("SELECT name FROM " + c.name + " WHERE id = 3").front(), Value("old"));

    std::vector<std::string> lines;
    const auto rows = log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt);
    for (std::size_t i = first_call; i < rows.size(); ++i) {
      if (rows[i].message->starts_with("Matched ")) {
        lines.push_back("(read)");
      } else {
        lines.push_back(*rows[i].log_level + " " + *rows[i].message);
      }
    }
    std::vector<std::string> expected = {"DEBUG Checking primary key conflicts for 4 records..."};
    if (c.read_first) expected.emplace_back("(read)");
    expected.emplace_back("DEBUG 4 records passed primary key conflict check, 0 records had conflicts.");
    expected.emplace_back("INFO Inserting 4 records into table '" + c.name + "'...");
    EXPECT_EQ(lines, expected);
  }
}

// The keyed insert's check of its keys may be decided where the chunk's
// COPY text is prepared, beside the write before. Prepared or not, the
// records get the same outcomes, the table the same rows and the log the
// same lines; keys the one write cannot take, or a preparation made for
// other records, leave the check to the write.
TEST_F(PrimaryKeyMatching, KeysCheckedWhereTheInsertIsPreparedGiveTheSameOutcomes) {
  VX_REQUIRE_PG();
  struct Case {
    std::string name;
    std::function<Value(std::int64_t)> key;
    bool prepared_for_others;
  };
  const std::vector<Case> cases = {
      {"keys that fit", [](std::int64_t i) { return Value(i); }, false},
      {"a key as text", [](std::int64_t i) { return i == 7 ? Value("7") : Value(i); }, false},
      {"a key already there", [](std::int64_t i) { return Value(i == 7 ? std::int64_t{2} : i); }, false},
      {"prepared for other records", [](std::int64_t i) { return Value(i); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> outcomes[2];
    for (const bool prepared : {false, true}) {
      const auto t = old_rows("vx_km_beside", 3);
      ASSERT_TRUE(t);
      test::TempDir logs;
      Logging log((logs.path() / "run.log").string(), LogLevel::DEBUG);
      OperationOptions options;
      options.logger = &log;
      auto write = [&](const RecordList& records) {
        conn->scoped([&] {
          conn->upsert_with_key_mapping_actions(t, records, {}, RecordExistsAction::Update,
                                                RecordDoesNotExistAction::Create, options, true);
        });
      };
      // A first write at once, as the chunk before: only a table written so
      // is prepared for.
      write(keyed_records(t, 4, 5, [](std::int64_t) { return Value("first"); }));
      const std::size_t before = log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt).size();
      RecordList chunk;
      for (std::int64_t i = 6; i <= 9; ++i) {
        ValueMap data;
        data.set(Value("id"), c.key(i));
        data.set(Value("name"), Value("new " + std::to_string(i)));
        chunk.push_back(record(t, data));
      }
      if (prepared) {
        conn->prepare_insert_beside(
            t, c.prepared_for_others ? keyed_records(t, 6, 9, [](std::int64_t) { return Value("other"); }) : chunk);
      }
      write(chunk);

      std::vector<std::string>& out = outcomes[prepared ? 1 : 0];
      for (const auto& r : chunk) {
        std::string errors;
        for (const auto& e : r->record_report().errors) errors += " " + e;
        out.push_back(r->record_report().status ? std::to_string(static_cast<int>(*r->record_report().status)) + errors
                                                : "-");
      }
      for (const auto& v : column("SELECT id::text || ' ' || name FROM vx_km_beside ORDER BY id")) out.push_back(py_str(v));
      const auto rows = log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt);
      for (std::size_t i = before; i < rows.size(); ++i) out.push_back(*rows[i].log_level + " " + *rows[i].message);
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
    EXPECT_FALSE(outcomes[0].empty());
  }
}

// A stop while new records are written at once leaves none of them: the
// write is one unit, as if the stop had come before it.
TEST_F(PrimaryKeyMatching, AStopDuringAnInsertLeavesNoneOfIt) {
  VX_REQUIRE_PG();
  table("vx_km_stop", "(id BIGINT PRIMARY KEY, name TEXT)");
  const auto t = reflected("vx_km_stop");
  ASSERT_TRUE(t);
  const RecordList records = keyed_records(t, 1, 6, [](std::int64_t) { return Value("n"); });
  test::TempDir logs;
  Logging log((logs.path() / "run.log").string(), LogLevel::DEBUG);
  OperationOptions options;
  options.logger = &log;
  int checks = 0;
  options.stop_check = [&] {
    if (++checks == 2) throw ExecutionCancelled();
  };
  conn->scoped([&] { EXPECT_THROW(conn->insert(t, records, 2, options), ExecutionCancelled); });
  EXPECT_EQ(column("SELECT count(*) FROM vx_km_stop").front(), Value(std::int64_t{0}));
  for (const auto& r : records) EXPECT_FALSE(r->record_report().status);
  EXPECT_TRUE(log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt).empty());

  // The same records, no stop: three batches of two, each announced.
  options.stop_check = nullptr;
  conn->scoped([&] { conn->insert(t, records, 2, options); });
  EXPECT_EQ(column("SELECT count(*) FROM vx_km_stop").front(), Value(std::int64_t{6}));
  for (const auto& r : records) EXPECT_EQ(r->record_report().status, RecordStatus::CREATED);
  const auto rows = log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 3U);
  for (const auto& row : rows) EXPECT_EQ(*row.message, "Inserting 2 records into table 'vx_km_stop'...");
}

// A bad record in a later batch of an insert written at once undoes the
// whole try; the rule then writes every batch again, each line once.
TEST_F(PrimaryKeyMatching, ALateBadRecordLeavesTheRuleItsWholeInsert) {
  VX_REQUIRE_PG();
  table("vx_km_late", "(id BIGINT PRIMARY KEY, name TEXT NOT NULL)");
  const auto t = reflected("vx_km_late");
  ASSERT_TRUE(t);
  const RecordList records = keyed_records(t, 1, 6, [](std::int64_t i) { return i == 5 ? Value() : Value("n"); });
  test::TempDir logs;
  Logging log((logs.path() / "run.log").string(), LogLevel::DEBUG);
  OperationOptions options;
  options.logger = &log;
  conn->scoped([&] { conn->insert(t, records, 2, options); });
  EXPECT_EQ(column("SELECT count(*) FROM vx_km_late").front(), Value(std::int64_t{5}));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->record_report().status, i == 4 ? RecordStatus::ERROR : RecordStatus::CREATED) << i;
  }
  std::vector<std::string> lines;
  for (const auto& row : log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
    lines.push_back(*row.log_level + " " + row.message->substr(0, row.message->find(':')));
  }
  const std::string inserting = "INFO Inserting 2 records into table 'vx_km_late'...";
  EXPECT_EQ(lines, (std::vector<std::string>{inserting, inserting, inserting,
                                             "WARNING Batch of 2 failed, splitting in half to isolate errors",
                                             "ERROR Error inserting record"}));
}

// Batches of one insert written at once may differ in their rows' form: a
// batch holding a value without a binary form (a decimal NaN) goes as text
// between batches of binary rows. Every record is created, each value
// stored as given, and no batch is cut in half.
TEST_F(PrimaryKeyMatching, BatchesOfTextAndOfBinaryRowsStoreTheirValues) {
  VX_REQUIRE_PG();
  table("vx_km_forms", "(id BIGINT PRIMARY KEY, name TEXT, amount NUMERIC)");
  const auto t = reflected("vx_km_forms");
  ASSERT_TRUE(t);
  const RecordList records = keyed_records(t, 1, 7, [](std::int64_t i) { return Value("n" + std::to_string(i)); });
  const char* amounts[] = {"1.50", "2", "NaN", "4E+2", "-0.5", "6", "NaN"};
  for (std::size_t i = 0; i < records.size(); ++i) records[i]->data().set("amount", Value(Decimal::parse(amounts[i])));
  test::TempDir logs;
  Logging log((logs.path() / "run.log").string(), LogLevel::DEBUG);
  OperationOptions options;
  options.logger = &log;
  conn->scoped([&] { conn->insert(t, records, 2, options); });
  for (const auto& r : records) EXPECT_EQ(r->record_report().status, RecordStatus::CREATED);
  std::vector<std::string> stored;
  for (const auto& v : column("SELECT id::text || ' ' || name || ' ' || amount::text FROM vx_km_forms ORDER BY id")) {
    stored.push_back(py_str(v));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"1 n1 1.50", "2 n2 2", "3 n3 NaN", "4 n4 400", "5 n5 -0.5", "6 n6 6",
                                              "7 n7 NaN"}));
  EXPECT_EQ(log.rows(LogLevel::WARNING, std::nullopt, std::nullopt).size(), 0U);
}

// A later batch that cannot go in the one write (a record there leaves its
// key to the table) ends the try before anything is kept; the rule then
// writes every batch, drawing that record's key from the table's sequence.
TEST_F(PrimaryKeyMatching, ALateRecordWithoutItsKeyLeavesTheRuleItsWholeInsert) {
  VX_REQUIRE_PG();
  table("vx_km_latekey", "(id BIGSERIAL PRIMARY KEY, name TEXT)");
  const auto t = reflected("vx_km_latekey");
  ASSERT_TRUE(t);
  const RecordList records = keyed_records(t, 101, 106, [](std::int64_t) { return Value("n"); });
  records[4]->data().set("id", Value());
  test::TempDir logs;
  Logging log((logs.path() / "run.log").string(), LogLevel::DEBUG);
  OperationOptions options;
  options.logger = &log;
  conn->scoped([&] { conn->insert(t, records, 2, options); });
  EXPECT_EQ(column("SELECT count(*) FROM vx_km_latekey").front(), Value(std::int64_t{6}));
  for (const auto& r : records) EXPECT_EQ(r->record_report().status, RecordStatus::CREATED);
  const Value drawn = records[4]->primary_key_value();
  ASSERT_TRUE(drawn.is_int()) << py_repr(drawn);
  EXPECT_LT(drawn.as_int(), 101);
  EXPECT_EQ(column("SELECT count(*) FROM vx_km_latekey WHERE id = " + std::to_string(drawn.as_int())).front(),
            Value(std::int64_t{1}));
  std::vector<std::string> lines;
  for (const auto& row : log.rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
    lines.push_back(*row.log_level + " " + *row.message);
  }
  const std::string inserting = "INFO Inserting 2 records into table 'vx_km_latekey'...";
  EXPECT_EQ(lines, (std::vector<std::string>{inserting, inserting, inserting}));
}

// The keys of a later chunk read beside the writes of the one before: the
// match must get what the data session would read then, the keys that
// chunk created (uncommitted when the read went) included. A row committed
// by someone else after the read is missed, as by any read made before it:
// that shows which read answered.
TEST_F(PrimaryKeyMatching, KeysReadAheadTakeInTheKeysCreatedMeanwhile) {
  VX_REQUIRE_PG();
  table("vx_km_ahead", "(id BIGINT PRIMARY KEY, name TEXT)");
  raw("INSERT INTO vx_km_ahead SELECT i, 'old ' || i FROM generate_series(1, 20) i");
  const auto t = reflected("vx_km_ahead");
  ASSERT_TRUE(t);
  auto records_for = [&](std::int64_t first, std::int64_t last) {
    return keyed_records(t, first, last, [](std::int64_t i) { return Value("new " + std::to_string(i)); });
  };
  test::TempDir logs;
  Logging log((logs.path() / "run.log").string(), LogLevel::INFO);
  OperationOptions options;
  options.logger = &log;
  auto upsert = [&](const RecordList& records) {
    conn->upsert_with_key_mapping_actions(t, records, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
  };

  conn->enter();
  const RecordList first = records_for(15, 30);
  conn->read_keys_ahead(t, first, {"id"}, options);
  upsert(first);
  // Read while the first chunk is uncommitted: keys it created (25-30), one
  // it updated (16), an older row (3) and new keys.
  RecordList second = records_for(25, 40);
  for (const std::int64_t k : {16, 3}) second.push_back(records_for(k, k).front());
  conn->read_keys_ahead(t, second, {"id"}, options);
  raw("INSERT INTO vx_km_ahead VALUES (40, 'outside')");
  conn->commit();
  upsert(second);
  conn->exit(nullptr);

  for (const auto& r : first) {
    const auto id = r->data().find("id")->as_int();
    EXPECT_EQ(r->record_report().status, id <= 20 ? RecordStatus::UPDATED : RecordStatus::CREATED) << id;
  }
  for (const auto& r : second) {
    const auto id = r->data().find("id")->as_int();
    const RecordStatus expected =
        id == 40 ? RecordStatus::ERROR : (id <= 30 ? RecordStatus::UPDATED : RecordStatus::CREATED);
    EXPECT_EQ(r->record_report().status, expected) << id;
  }
  EXPECT_EQ(column("SELECT count(*) FROM vx_km_ahead").front(), Value(std::int64_t{40}));
  EXPECT_EQ(column("SELECT name FROM vx_km_ahead WHERE id IN (3, 16, 27, 40) ORDER BY id"),
            (std::vector<Value>{Value("new 3"), Value("new 16"), Value("new 27"), Value("outside")}));
}

// Wherever the keys read ahead may be stale (a write of the table not noted
// as the keyed writes are, an update by keys the column does not hold as
// they stand, a rollback, a table a trigger writes), the match reads again
// on the data session, and then sees the row committed after the read.
TEST_F(PrimaryKeyMatching, KeysReadAheadAreReadAgainWhereTheyMayBeStale) {
  VX_REQUIRE_PG();
  struct Case {
    std::string name;
    std::vector<std::string> after;  // statements run after the table is made
    std::function<void(const std::shared_ptr<Table>&, const OperationOptions&)> between;
    bool read_again;
  };
  auto keyed = [&](const std::shared_ptr<Table>& t, const Value& id) {
    ValueMap data;
    data.set(Value("id"), id);
    data.set(Value("name"), Value("between"));
    return RecordList{record(t, data)};
  };
  const std::vector<Case> cases = {
      {"vx_km_stale_none", {}, nullptr, false},
      {"vx_km_stale_write",
       {},
       [&](const std::shared_ptr<Table>& t, const OperationOptions& o) {
         // A keyed insert that proves its keys new by the write itself.
         const RecordList records = keyed(t, Value(std::int64_t{50}));
         RecordList two = records;
         two.push_back(keyed(t, Value(std::int64_t{51})).front());
         conn->upsert_with_key_mapping_actions(t, two, {}, RecordExistsAction::Update,
                                               RecordDoesNotExistAction::Create, o, true);
       },
       true},
      {"vx_km_stale_update",
       {},
       [&](const std::shared_ptr<Table>& t, const OperationOptions& o) {
         conn->update(t, keyed(t, Value("7")), {}, std::nullopt, o);
       },
       true},
      {"vx_km_stale_rollback",
       {},
       [&](const std::shared_ptr<Table>&, const OperationOptions&) {
         conn->exit(std::make_exception_ptr(RuntimeError("failed")));
         conn->enter();
       },
       true},
      {"vx_km_stale_trigger",
       {"CREATE OR REPLACE FUNCTION vx_km_stale_trigger_fn() RETURNS trigger AS $$ BEGIN RETURN NEW; END "
        "$$ LANGUAGE plpgsql",
        "CREATE TRIGGER vx_km_stale_trigger_fn BEFORE INSERT ON vx_km_stale_trigger "
        "FOR EACH ROW EXECUTE FUNCTION vx_km_stale_trigger_fn()"},
       nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = old_rows(c.name, 10, c.after);
    ASSERT_TRUE(t);
    test::TempDir logs;
    Logging log((logs.path() / "run.log").string(), LogLevel::INFO);
    OperationOptions options;
    options.logger = &log;
    const RecordList records = keyed_records(t, 8, 12, [](std::int64_t) { return Value("new"); });

    conn->enter();
    conn->read_keys_ahead(t, records, {"id"}, options);
    raw("INSERT INTO " + c.name + " VALUES (12, 'outside')");
    if (c.between) c.between(t, options);
    conn->upsert_with_key_mapping_actions(t, records, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
    conn->exit(nullptr);
    EXPECT_EQ(records.back()->record_report().status, c.read_again ? RecordStatus::UPDATED : RecordStatus::ERROR);
    EXPECT_EQ(column("SELECT name FROM " + c.name + " WHERE id = 12").front(),
              Value(c.read_again ? "new" : "outside"));
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      EXPECT_EQ(records[i]->record_report().status, i < 3 ? RecordStatus::UPDATED : RecordStatus::CREATED) << i;
    }
  }
}

// An answer read ahead serves only a match of the very keys it read, in
// their order; any other list of keys is read again on the data session,
// and then sees the row committed after the read.
TEST_F(PrimaryKeyMatching, KeysReadAheadServeOnlyTheSameKeys) {
  VX_REQUIRE_PG();
  struct Case {
    std::string name;
    std::function<RecordList(const std::shared_ptr<Table>&, const RecordList&)> matched;
    bool read_again;
  };
  const std::vector<Case> cases = {
      {"vx_km_same_keys", [](const std::shared_ptr<Table>&, const RecordList& r) { return r; }, false},
      {"vx_km_same_reordered",
       [](const std::shared_ptr<Table>&, const RecordList& r) { return RecordList(r.rbegin(), r.rend()); }, true},
      {"vx_km_same_fewer",
       [](const std::shared_ptr<Table>&, const RecordList& r) { return RecordList(r.begin() + 1, r.end()); }, true},
      {"vx_km_same_other",
       [](const std::shared_ptr<Table>& t, const RecordList& r) {
         RecordList out = keyed_records(t, 13, 13, [](std::int64_t) { return Value("new"); });
         out.insert(out.end(), r.begin() + 1, r.end());
         return out;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = old_rows(c.name, 10);
    ASSERT_TRUE(t);
    test::TempDir logs;
    Logging log((logs.path() / "run.log").string(), LogLevel::INFO);
    OperationOptions options;
    options.logger = &log;
    const RecordList read = keyed_records(t, 8, 12, [](std::int64_t) { return Value("new"); });
    const RecordList records = c.matched(t, read);

    conn->enter();
    conn->read_keys_ahead(t, read, {"id"}, options);
    raw("INSERT INTO " + c.name + " VALUES (12, 'outside')");
    conn->upsert_with_key_mapping_actions(t, records, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
    conn->exit(nullptr);
    for (const auto& r : records) {
      const auto id = r->data().find("id")->as_int();
      const RecordStatus expected = id == 12 ? (c.read_again ? RecordStatus::UPDATED : RecordStatus::ERROR)
                                             : (id <= 10 ? RecordStatus::UPDATED : RecordStatus::CREATED);
      EXPECT_EQ(r->record_report().status, expected) << id;
    }
    EXPECT_EQ(column("SELECT name FROM " + c.name + " WHERE id = 12").front(),
              Value(c.read_again ? "new" : "outside"));
  }
}

// A read ahead that fails is read again on the data session, which then
// fails the same way; the connection goes on.
TEST_F(PrimaryKeyMatching, AFailedReadAheadFailsAsTheMatchWould) {
  VX_REQUIRE_PG();
  table("vx_km_ahead_fails", "(id TEXT PRIMARY KEY, name TEXT)");
  const auto t = reflected("vx_km_ahead_fails");
  ASSERT_TRUE(t);
  auto keyed = [&](const std::string& id) {
    ValueMap data;
    data.set(Value("id"), Value(id));
    data.set(Value("name"), Value("n"));
    return record(t, data);
  };
  // Not UTF-8: the server refuses the array.
  const RecordList bad = {keyed("a"), keyed("b\xff")};
  test::TempDir logs;
  Logging log((logs.path() / "run.log").string(), LogLevel::INFO);
  OperationOptions options;
  options.logger = &log;
  std::vector<std::string> failures;
  for (const bool ahead : {false, true}) {
    conn->enter();
    if (ahead) conn->read_keys_ahead(t, bad, {"id"}, options);
    try {
      (void)conn->match_primary_keys(t, bad, {"id"}, options);
      failures.emplace_back("(none)");
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
    conn->exit(std::make_exception_ptr(RuntimeError("failed")));
  }
  ASSERT_EQ(failures.size(), 2U);
  EXPECT_EQ(failures[0], failures[1]);
  EXPECT_NE(failures[0], "(none)");
  const RecordList good = {keyed("a"), keyed("b")};
  conn->scoped([&] {
    conn->upsert_with_key_mapping_actions(t, good, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
  });
  for (const auto& r : good) EXPECT_EQ(r->record_report().status, RecordStatus::CREATED);
}

// The rows of a keyed write's updates are prepared while its new records
// are written: what the preparation logs still comes after the update's
// announcement, in the order a preparation then would give it.
TEST_F(PrimaryKeyMatching, UpdateRowsPreparedBesideTheInsertLogInTheirPlace) {
  VX_REQUIRE_PG();
  table("vx_km_update_beside", "(id BIGINT PRIMARY KEY, name TEXT, amount BIGINT)");
  raw("INSERT INTO vx_km_update_beside SELECT i, 'old', i FROM generate_series(1, 3) i");
  const auto t = reflected("vx_km_update_beside");
  ASSERT_TRUE(t);
  RecordList records;
  for (std::int64_t i = 2; i <= 5; ++i) {
    ValueMap data;
    data.set(Value("id"), Value(i));
    data.set(Value("name"), Value("new"));
    data.set(Value("amount"), i == 3 ? Value("not a number " + std::to_string(i)) : Value(i * 10));
    records.push_back(record(t, data));
  }
  test::TempDir logs;
  Logging log((logs.path() / "run.log").string(), LogLevel::INFO);
  OperationOptions options;
  options.logger = &log;
  conn->scoped([&] {
    conn->upsert_with_key_mapping_actions(t, records, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
  });
  for (const auto& r : records) {
    const auto id = r->data().find("id")->as_int();
    EXPECT_EQ(r->record_report().status, id <= 3 ? RecordStatus::UPDATED : RecordStatus::CREATED) << id;
  }
  std::vector<std::string> lines;
  for (const auto& row : log.rows(LogLevel::INFO, std::nullopt, std::nullopt)) lines.push_back(*row.message);
  const std::vector<std::string> expected = {
      "Identified 2 records to be created and 2 to be updated",
      "Inserting 2 records...",
      "Inserting 2 records into table 'vx_km_update_beside'...",
      "Updating 2 records...",
      "Could not cast value 'not a number 3' to type Integer for field 'amount' in table 'vx_km_update_beside'. This "
      "value will be set to None.'"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(column("SELECT coalesce(amount, -1) FROM vx_km_update_beside ORDER BY id"),
            (std::vector<Value>{Value(std::int64_t{1}), Value(std::int64_t{20}), Value(std::int64_t{-1}),
                                Value(std::int64_t{40}), Value(std::int64_t{50})}));
}

// The staging rows prepared beside the insert serve every half of a
// failing update: each half finds its own rows, and only the record the
// server refuses fails.
TEST_F(PrimaryKeyMatching, AFailingUpdateHalvesOverTheRowsPreparedBeside) {
  VX_REQUIRE_PG();
  table("vx_km_update_halves", "(id BIGINT PRIMARY KEY, amount BIGINT CHECK (amount <> 200))");
  raw("INSERT INTO vx_km_update_halves SELECT i, i FROM generate_series(1, 8) i");
  const auto t = reflected("vx_km_update_halves");
  ASSERT_TRUE(t);
  RecordList records;
  for (std::int64_t i = 1; i <= 10; ++i) {
    ValueMap data;
    data.set(Value("id"), Value(i));
    data.set(Value("amount"), Value(i == 2 ? 200 : i * 10));
    records.push_back(record(t, data));
  }
  OperationOptions options;
  conn->scoped([&] {
    conn->upsert_with_key_mapping_actions(t, records, {"id"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, options, true);
  });
  for (const auto& r : records) {
    const auto id = r->data().find("id")->as_int();
    const RecordStatus expected = id == 2 ? RecordStatus::ERROR : id <= 8 ? RecordStatus::UPDATED : RecordStatus::CREATED;
    EXPECT_EQ(r->record_report().status, expected) << id;
  }
  EXPECT_EQ(column("SELECT amount FROM vx_km_update_halves ORDER BY id"),
            (std::vector<Value>{Value(std::int64_t{10}), Value(std::int64_t{2}), Value(std::int64_t{30}),
                                Value(std::int64_t{40}), Value(std::int64_t{50}), Value(std::int64_t{60}),
                                Value(std::int64_t{70}), Value(std::int64_t{80}), Value(std::int64_t{90}),
                                Value(std::int64_t{100})}));
}

// Without debug details, a key mapping on the primary key decides from
// whether each key was found, without a record per row found: every pair
// of actions must give the records, log lines and table that the general
// matching (the same values through a unique column) gives.
TEST_F(PrimaryKeyMatching, KeyedDecisionsAsTheGeneralMatchingTakesThem) {
  VX_REQUIRE_PG();
  table("vx_km_decide", "(id BIGINT PRIMARY KEY, code BIGINT UNIQUE, name TEXT)");
  const auto t = reflected("vx_km_decide");
  ASSERT_TRUE(t);
  struct Case {
    RecordExistsAction exists;
    RecordDoesNotExistAction missing;
  };
  std::vector<Case> cases;
  for (const auto exists : {RecordExistsAction::Update, RecordExistsAction::Warning, RecordExistsAction::Error,
                            RecordExistsAction::Skip}) {
    for (const auto missing : {RecordDoesNotExistAction::Create, RecordDoesNotExistAction::Warning,
                               RecordDoesNotExistAction::Error, RecordDoesNotExistAction::Skip}) {
      cases.push_back({exists, missing});
    }
  }
  cases.push_back({static_cast<RecordExistsAction>(99), RecordDoesNotExistAction::Create});
  cases.push_back({RecordExistsAction::Update, static_cast<RecordDoesNotExistAction>(99)});
  for (const auto& c : cases) {
    const std::string label =
        std::to_string(static_cast<int>(c.exists)) + "/" + std::to_string(static_cast<int>(c.missing));
    // Per side (the primary key, then the general matching): the failure,
    // each record's outcome, the log's lines, the rows.
    std::vector<std::string> outcomes[2];
    for (int side = 0; side < 2; ++side) {
      raw("TRUNCATE vx_km_decide");
      raw("INSERT INTO vx_km_decide SELECT i, i, 'old ' || i FROM generate_series(1, 4) i");
      RecordList records;
      // Found, missing, a key given twice, found.
      for (const std::int64_t id : {3, 7, 5, 5, 1}) {
        ValueMap data;
        data.set(Value("id"), Value(id));
        data.set(Value("code"), Value(id));
        data.set(Value("name"), Value("new " + std::to_string(id)));
        records.push_back(record(t, data));
      }
      const std::unique_ptr<Logging> log = Logging::holding(LogLevel::INFO);
      OperationOptions options;
      options.logger = log.get();
      std::vector<std::string>& out = outcomes[side];
      try {
        conn->scoped([&] {
          conn->upsert_with_key_mapping_actions(t, records, {side == 0 ? "id" : "code"}, c.exists, c.missing,
                                                options, true);
        });
      } catch (const std::exception& e) {
        out.push_back(std::string("failed: ") + e.what());
      }
      for (const auto& r : records) {
        const auto& report = r->record_report();
        std::string text = py_repr(r->primary_key_value()) + " " +
                           (report.status ? std::to_string(static_cast<int>(*report.status)) : std::string("-"));
        for (const auto* list : {&report.messages, &report.warnings, &report.errors}) {
          for (const auto& m : *list) text += " | " + m;
        }
        out.push_back(text);
      }
      for (const auto& line : log->take_held()) {
        // A failure's stack trace names the functions on the way, which differ.
        if (static_cast<int>(line.level) < static_cast<int>(LogLevel::INFO) ||
            line.message.starts_with("Traceback")) {
          continue;
        }
        out.push_back(line.message);
      }
      for (const auto& v : column("SELECT id || ':' || name FROM vx_km_decide ORDER BY id")) out.push_back(py_str(v));
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << label;
  }
}

}  // namespace
}  // namespace vx::adaptors::database
