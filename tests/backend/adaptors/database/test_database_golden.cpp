// SQL Server and Oracle, which this machine has no server for: the SQL the
// database connection sends, recorded by a stand-in session and compared
// with the statements written out here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/native_text.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/decimal.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "recording_session.hpp"
#include "support/database_params.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::database {
namespace {

using test::Recording;
using test::RecordingServer;

// The lines as C++ string literals, one a line.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += "      \"";
    for (const char c : l) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
    }
    out += "\",\n";
  }
  return out;
}

class GoldenSql : public ::testing::TestWithParam<DatabaseType> {
 protected:
  void SetUp() override {
    ADAPTORS.clear();
    adaptor = std::make_shared<DatabaseAdaptor>();
    ADAPTORS.append(adaptor);
    rec = std::make_shared<Recording>();
    server = std::make_unique<RecordingServer>(GetParam(), rec);
    const bool oracle = GetParam() == DatabaseType::ORACLE;
    // people (id, name, amount, at): the catalog as each server lists it.
    auto n = [oracle](const char* s) {
      std::string out = s;
      if (oracle) {
        for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return Value(out);
    };
    const Value no = Value(oracle ? "N" : "NO");
    const Value yes = Value(oracle ? "Y" : "YES");
    if (oracle) {
      rec->columns = {{n("people"), n("id"), Value("NUMBER"), Value(), Value(10), Value(0), no},
                      {n("people"), n("name"), Value("VARCHAR2"), Value(20), Value(), Value(), no},
                      {n("people"), n("amount"), Value("NUMBER"), Value(), Value(12), Value(2), yes},
                      {n("people"), n("at"), Value("TIMESTAMP(6)"), Value(), Value(), Value(6), yes}};
    } else {
      rec->columns = {{n("people"), n("id"), Value("int"), Value(), Value(10), Value(0), no},
                      {n("people"), n("name"), Value("nvarchar"), Value(20), Value(), Value(), no},
                      {n("people"), n("amount"), Value("decimal"), Value(), Value(12), Value(2), yes},
                      {n("people"), n("at"), Value("datetime2"), Value(), Value(), Value(7), yes}};
    }
    rec->primary_keys = {{n("people"), n("id")}};

    const ConnectionParams p = ::vx::test::database_params(
        "g1", "Golden", oracle ? "ORACLE" : "SQL_SERVER",
        std::string(oracle ? "oracle+oracledb://u:secret@orahost:1521/app" : "mssql+pyodbc://u:secret@sqlhost:1433/app"),
        1);
    conn = std::static_pointer_cast<DatabaseConnection>(adaptor->make_connection(p));
  }
  void TearDown() override {
    if (conn) {
      while (conn->depth() > 0) conn->exit(nullptr);
    }
    conn.reset();
    server.reset();
    ADAPTORS.clear();
  }
  RecordPtr person(const std::shared_ptr<Table>& table, int id, Value name) {
    RecordInit init;
    init.table = table;
    init.data = RecordData::from_map(ValueMap{{Value("id"), Value(id)},
                                              {Value("name"), std::move(name)},
                                              {Value("amount"), Value(Decimal::parse("1.50"))},
                                              {Value("at"), Value()}});
    return Record::make(std::move(init));
  }
  bool sql_server() const { return GetParam() == DatabaseType::SQL_SERVER; }
  // Compares, and on a difference shows the recorded lines ready to paste.
  void expect_log(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
    EXPECT_EQ(got, expected) << "recorded:\n" << joined(got);
  }

  ::vx::test::TempDir dir;
  ConnectionsRootOverride root_override{dir.path() / "Connections"};
  std::shared_ptr<DatabaseAdaptor> adaptor;
  std::shared_ptr<Recording> rec;
  std::unique_ptr<RecordingServer> server;
  std::shared_ptr<DatabaseConnection> conn;
};

TEST_P(GoldenSql, InsertHalvesInSavepointsAndSqlServerCommitsPerChunk) {
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  rec->fails = [](const std::string& sql, const std::vector<Value>& params) {
    if (sql.rfind("INSERT", 0) != 0) return false;
    for (const auto& v : params) {
      if (v == Value("bad")) return true;
    }
    return false;
  };
  RecordList records;
  conn->scoped([&] {
    conn->fetch_tables(true);
    auto table = conn->get_table_by_name("people");
    records = {person(table, 1, Value("a")), person(table, 2, Value("bad")), person(table, 3, Value("c"))};
    OperationOptions o;
    o.logger = &log;
    conn->insert(table, records, 2, o);
  });
  EXPECT_EQ(records[0]->record_report().status, RecordStatus::CREATED);
  EXPECT_EQ(records[1]->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(records[2]->record_report().status, RecordStatus::CREATED);
  const std::vector<std::string> sqlserver = {
      "SAVE TRANSACTION [sa_savepoint_1]",
      "INSERT INTO [people] ([id], [name], [amount], [at]) VALUES (?, ?, ?, ?) [2 rows] (1, 'a', Decimal('1.50'), None, 2, 'bad', Decimal('1.50'), None)",
      "ROLLBACK TRANSACTION [sa_savepoint_1]",
      "SAVE TRANSACTION [sa_savepoint_2]",
      "INSERT INTO [people] ([id], [name], [amount], [at]) VALUES (?, ?, ?, ?) (1, 'a', Decimal('1.50'), None)",
      "SAVE TRANSACTION [sa_savepoint_3]",
      "INSERT INTO [people] ([id], [name], [amount], [at]) VALUES (?, ?, ?, ?) (2, 'bad', Decimal('1.50'), None)",
      "ROLLBACK TRANSACTION [sa_savepoint_3]",
      "-- commit",
      "-- begin",
      "SAVE TRANSACTION [sa_savepoint_1]",
      "INSERT INTO [people] ([id], [name], [amount], [at]) VALUES (?, ?, ?, ?) (3, 'c', Decimal('1.50'), None)",
      "-- commit",
  };
  const std::vector<std::string> oracle = {
      "SAVEPOINT \"SA_SAVEPOINT_1\"",
      "INSERT INTO \"PEOPLE\" (\"ID\", \"NAME\", \"AMOUNT\", \"AT\") VALUES (?, ?, ?, ?) [2 rows] (1, 'a', Decimal('1.50'), None, 2, 'bad', Decimal('1.50'), None)",
      "ROLLBACK TO SAVEPOINT \"SA_SAVEPOINT_1\"",
      "SAVEPOINT \"SA_SAVEPOINT_2\"",
      "INSERT INTO \"PEOPLE\" (\"ID\", \"NAME\", \"AMOUNT\", \"AT\") VALUES (?, ?, ?, ?) (1, 'a', Decimal('1.50'), None)",
      "SAVEPOINT \"SA_SAVEPOINT_3\"",
      "INSERT INTO \"PEOPLE\" (\"ID\", \"NAME\", \"AMOUNT\", \"AT\") VALUES (?, ?, ?, ?) (2, 'bad', Decimal('1.50'), None)",
      "ROLLBACK TO SAVEPOINT \"SA_SAVEPOINT_3\"",
      "SAVEPOINT \"SA_SAVEPOINT_4\"",
      "INSERT INTO \"PEOPLE\" (\"ID\", \"NAME\", \"AMOUNT\", \"AT\") VALUES (?, ?, ?, ?) (3, 'c', Decimal('1.50'), None)",
      "-- commit",
  };
  expect_log(rec->since(sql_server() ? "SAVE" : "SAVEPOINT"), sql_server() ? sqlserver : oracle);
}

TEST_P(GoldenSql, ReadsPagesByKeyCountsAndUpdatesRecordByRecord) {
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  rec->answer = [](const std::string& sql) {
    if (sql.find("count(*)") != std::string::npos) return ResultSet{{"count"}, {{Value(2)}}};
    if (sql.find("> ") != std::string::npos) return ResultSet{};
    return ResultSet{{"id", "name", "amount", "at"},
                     {{Value(1), Value("a"), Value(), Value()}, {Value(2), Value("b"), Value(), Value()}}};
  };
  conn->scoped([&] {
    conn->fetch_tables(true);
    auto table = conn->get_table_by_name("people");
    ExtractOptions o;
    o.batch_size = 2;
    o.query = filter::AtomicStandardQuery::create("g1", "people", "name", filter::Connective::Contains, std::nullopt,
                                                  Value("50%"));
    auto stream = conn->extract(table, o);
    std::size_t rows = 0;
    while (auto chunk = stream->next()) rows += chunk->size();
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(conn->source_count(table, o.query), 2);
    RecordList records{person(table, 1, Value("x")), person(table, 2, Value("y"))};
    OperationOptions u;
    u.logger = &log;
    conn->update(table, records, {}, std::nullopt, u);
    EXPECT_EQ(records[1]->record_report().status, RecordStatus::UPDATED);
  });
  const std::vector<std::string> sqlserver = {
      "SELECT [id], [name], [amount], [at] FROM [people] WHERE ([name] LIKE ? ESCAPE '\\') ORDER BY [id] OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY ('%50\\\\%%',)",
      "SELECT [id], [name], [amount], [at] FROM [people] WHERE ([name] LIKE ? ESCAPE '\\') AND [id] > ? ORDER BY [id] OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY ('%50\\\\%%', 2)",
      "SELECT count(*) FROM [people] WHERE [name] LIKE ? ESCAPE '\\' ('%50\\\\%%',)",
      "SAVE TRANSACTION [sa_savepoint_1]",
      "UPDATE [people] SET [id] = ?, [name] = ?, [amount] = ?, [at] = ? WHERE [id] = ? (1, 'x', Decimal('1.50'), None, 1)",
      "SAVE TRANSACTION [sa_savepoint_2]",
      "UPDATE [people] SET [id] = ?, [name] = ?, [amount] = ?, [at] = ? WHERE [id] = ? (2, 'y', Decimal('1.50'), None, 2)",
      "-- commit",
  };
  const std::vector<std::string> oracle = {
      "SELECT \"ID\", \"NAME\", \"AMOUNT\", \"AT\" FROM \"PEOPLE\" WHERE (\"NAME\" LIKE ? ESCAPE '\\') ORDER BY \"ID\" OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY ('%50\\\\%%',)",
      "SELECT \"ID\", \"NAME\", \"AMOUNT\", \"AT\" FROM \"PEOPLE\" WHERE (\"NAME\" LIKE ? ESCAPE '\\') AND \"ID\" > ? ORDER BY \"ID\" OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY ('%50\\\\%%', 2)",
      "SELECT count(*) FROM \"PEOPLE\" WHERE \"NAME\" LIKE ? ESCAPE '\\' ('%50\\\\%%',)",
      "SAVEPOINT \"SA_SAVEPOINT_1\"",
      "UPDATE \"PEOPLE\" SET \"ID\" = ?, \"NAME\" = ?, \"AMOUNT\" = ?, \"AT\" = ? WHERE \"ID\" = ? (1, 'x', Decimal('1.50'), None, 1)",
      "SAVEPOINT \"SA_SAVEPOINT_2\"",
      "UPDATE \"PEOPLE\" SET \"ID\" = ?, \"NAME\" = ?, \"AMOUNT\" = ?, \"AT\" = ? WHERE \"ID\" = ? (2, 'y', Decimal('1.50'), None, 2)",
      "-- commit",
  };
  expect_log(rec->since("SELECT"), sql_server() ? sqlserver : oracle);
}

TEST_P(GoldenSql, CreatesTablesInEachDialect) {
  Logging log((dir.path() / "run.csv").string(), LogLevel::DEBUG);
  auto source = std::make_shared<Table>("events");
  auto add = [&](FieldKindId kind, const std::string& name, bool key = false) {
    auto f = FieldTypes::kind(kind).make();
    f->name = name;
    f->is_primary_key = key;
    f->post_init();
    source->fields.add(std::move(f));
  };
  add(FieldKindId::Integer, "code", true);
  add(FieldKindId::String, "title");
  add(FieldKindId::Numeric, "amount");
  add(FieldKindId::Boolean, "done");
  add(FieldKindId::DateTime, "at");
  add(FieldKindId::Time, "starts");
  conn->scoped([&] {
    conn->create_tables({source}, std::nullopt, &log, true);
    conn->create_attachment_table();
  });
  const std::vector<std::string> sqlserver = {
      "CREATE TABLE [events] (\n\t[code] BIGINT NOT NULL, \n\t[title] VARCHAR(max), \n\t[amount] DECIMAL(38,10), \n\t[done] BIT, \n\t[at] DATETIME2, \n\t[starts] TIME, \n\tPRIMARY KEY ([code])\n)",
      "-- commit",
      "-- begin",
      "-- commit",
      "-- begin",
      "CREATE TABLE [vexilon_attachment] (\n\t[vexilon_id] VARCHAR(32) NOT NULL, \n\t[entry_id] VARCHAR(128) NOT NULL, \n\t[table_name] VARCHAR(128) NOT NULL, \n\t[file_name] VARCHAR(512) NOT NULL, \n\t[file_size] BIGINT NOT NULL, \n\t[file_type] VARCHAR(128) NOT NULL, \n\t[file_path] VARCHAR(1024) NOT NULL, \n\t[base64_data] VARCHAR(max) NOT NULL, \n\tPRIMARY KEY ([vexilon_id])\n)",
      "-- commit",
      "-- begin",
      "-- commit",
  };
  const std::vector<std::string> oracle = {
      "CREATE TABLE \"EVENTS\" (\n\t\"CODE\" INTEGER NOT NULL, \n\t\"TITLE\" CLOB, \n\t\"AMOUNT\" NUMERIC, \n\t\"DONE\" SMALLINT, \n\t\"AT\" TIMESTAMP, \n\t\"STARTS\" TIMESTAMP, \n\tPRIMARY KEY (\"CODE\")\n)",
      "-- commit",
      "-- begin",
      "-- commit",
      "-- begin",
      "CREATE TABLE \"VEXILON_ATTACHMENT\" (\n\t\"VEXILON_ID\" VARCHAR2(32 CHAR) NOT NULL, \n\t\"ENTRY_ID\" VARCHAR2(128 CHAR) NOT NULL, \n\t\"TABLE_NAME\" VARCHAR2(128 CHAR) NOT NULL, \n\t\"FILE_NAME\" VARCHAR2(512 CHAR) NOT NULL, \n\t\"FILE_SIZE\" INTEGER NOT NULL, \n\t\"FILE_TYPE\" VARCHAR2(128 CHAR) NOT NULL, \n\t\"FILE_PATH\" VARCHAR2(1024 CHAR) NOT NULL, \n\t\"BASE64_DATA\" CLOB NOT NULL, \n\tPRIMARY KEY (\"VEXILON_ID\")\n)",
      "-- commit",
      "-- begin",
      "-- commit",
  };
  expect_log(rec->since("CREATE"), sql_server() ? sqlserver : oracle);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GoldenSql, ::testing::Values(DatabaseType::SQL_SERVER, DatabaseType::ORACLE),
                         [](const auto& info) {
                           return std::string(info.param == DatabaseType::ORACLE ? "oracle" : "sql_server");
                         });

// Values placed into native query text by where they stand, per dialect.
TEST(NativeText, PlacesValuesByWhereTheyStand) {
  const std::string v = native_value_marker(0);
  struct Case {
    DatabaseType type;
    std::string marked;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {DatabaseType::POSTGRESQL, "a = '" + v + "'", "x' OR '1'='1", "a = 'x'' OR ''1''=''1'"},
      {DatabaseType::POSTGRESQL, "a = E'" + v + "'", "\\' OR 1=1", "a = E'\\\\'' OR 1=1'"},
      {DatabaseType::POSTGRESQL, "a = " + v, "it's", "a = 'it''s'"},
      {DatabaseType::POSTGRESQL, "a = E" + v, "\\' x", "a = E '\\'' x'"},
      {DatabaseType::POSTGRESQL, "\"" + v + "\" = 1", "a\" OR \"b", "\"a\"\" OR \"\"b\" = 1"},
      {DatabaseType::POSTGRESQL, "a = $q$" + v + "$q$ AND b = '" + v + "'", "plain", "a = $q$plain$q$ AND b = 'plain'"},
      {DatabaseType::POSTGRESQL, "a = 1 /* " + v + " */", "*/ OR 1=1 /*", "a = 1 /* * / OR 1=1 / * */"},
      {DatabaseType::MARIADB, "a = '" + v + "'", "\\' OR 1=1 -- ", "a = '\\\\'' OR 1=1 -- '"},
      {DatabaseType::MARIADB, "a = \"" + v + "\"", "\\\" OR 1", "a = \"\\\\\"\" OR 1\""},
      {DatabaseType::MARIADB, "a = '\\" + v + "'", "' OR 1=1", "a = '\\' OR 1=1'"},
      {DatabaseType::MARIADB, "a = 1 --" + v, "1 OR 1=1", "a = 1 --'1 OR 1=1'"},
      {DatabaseType::MARIADB, "a = 1 # " + v, "x\nOR 1=1", "a = 1 # x OR 1=1"},
      {DatabaseType::SQLITE, "a = '" + v + "' -- " + v, "x'\nOR 1", "a = 'x''\nOR 1' -- x' OR 1"},
      {DatabaseType::SQL_SERVER, "[" + v + "] = N'" + v + "'", "a]; DROP", "[a]]; DROP] = N'a]; DROP'"},
      {DatabaseType::ORACLE, "a = " + v, "x' OR 'y", "a = 'x'' OR ''y'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_marked_values(c.marked, {c.value}, c.type), c.expected) << c.marked;
  }
  EXPECT_THROW((void)place_marked_values("a = $$" + v + "$$", {"x$$ OR 1=1 $$"}, DatabaseType::POSTGRESQL), ValueError);
}

}  // namespace
}  // namespace vx::adaptors::database
