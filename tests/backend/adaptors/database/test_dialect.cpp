// The SQL each dialect writes, and tables built from canned catalog rows.
#include <gtest/gtest.h>

#include "backend/adaptors/database/dialect/dialect.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::database {
namespace {

const Dialect& pg = Dialect::of(DatabaseType::POSTGRESQL);
const Dialect& my = Dialect::of(DatabaseType::MYSQL);
const Dialect& ms = Dialect::of(DatabaseType::SQL_SERVER);
const Dialect& ora = Dialect::of(DatabaseType::ORACLE);
const Dialect& lite = Dialect::of(DatabaseType::SQLITE);

TEST(Dialect, QuotingDoublesEmbeddedQuotes) {
  EXPECT_EQ(pg.quote("we\"ird name"), "\"we\"\"ird name\"");
  EXPECT_EQ(my.quote("a`b"), "`a``b`");
  EXPECT_EQ(ms.quote("a]b"), "[a]]b]");
  EXPECT_EQ(ora.quote("people"), "\"PEOPLE\"");
  EXPECT_EQ(ora.quote("MixedCase"), "\"MixedCase\"");
  EXPECT_EQ(lite.quote("x"), "\"x\"");
  EXPECT_EQ(pg.placeholder(3), "$3");
  EXPECT_EQ(ms.placeholder(3), "?");
}

TEST(Dialect, Paging) {
  const struct {
    const Dialect* d;
    const char* order;
    std::optional<std::int64_t> limit, offset;
    const char* sql;
  } cases[] = {
      {&pg, "", 1000, 2000, "SELECT * FROM t LIMIT 1000 OFFSET 2000"},
      {&pg, "", std::nullopt, 20, "SELECT * FROM t OFFSET 20"},
      {&lite, "", std::nullopt, 20, "SELECT * FROM t LIMIT -1 OFFSET 20"},
      {&my, "", std::nullopt, 20, "SELECT * FROM t LIMIT 18446744073709551615 OFFSET 20"},
      {&ms, "[id]", 1000, 0, "SELECT * FROM t ORDER BY [id] OFFSET 0 ROWS FETCH NEXT 1000 ROWS ONLY"},
      {&ms, "", 10, std::nullopt, "SELECT * FROM t ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"},
      {&ora, "", 10, 5, "SELECT * FROM t OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY"},
      {&ora, "\"ID\"", std::nullopt, std::nullopt, "SELECT * FROM t ORDER BY \"ID\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d->paginate("SELECT * FROM t", c.order, c.limit, c.offset), c.sql);
}

TEST(Dialect, Savepoints) {
  EXPECT_EQ(pg.savepoint_sql("sp_1"), "SAVEPOINT \"sp_1\"");
  EXPECT_EQ(pg.release_savepoint_sql("sp_1"), "RELEASE SAVEPOINT \"sp_1\"");
  EXPECT_EQ(pg.rollback_to_savepoint_sql("sp_1"), "ROLLBACK TO SAVEPOINT \"sp_1\"");
  EXPECT_EQ(ms.savepoint_sql("sp_1"), "SAVE TRANSACTION [sp_1]");
  EXPECT_EQ(ms.release_savepoint_sql("sp_1"), "");
  EXPECT_EQ(ms.rollback_to_savepoint_sql("sp_1"), "ROLLBACK TRANSACTION [sp_1]");
  EXPECT_EQ(ora.release_savepoint_sql("sp_1"), "");
  EXPECT_EQ(ora.rollback_to_savepoint_sql("sp_1"), "ROLLBACK TO SAVEPOINT \"SP_1\"");
  EXPECT_EQ(my.savepoint_sql("sp_1"), "SAVEPOINT `sp_1`");
}

TEST(Dialect, CreateTableGolden) {
  const std::vector<ColumnDef> cols = {
      {"vexilon_id", GenericType::String, 32, true}, {"name", GenericType::String, 255, false},
      {"notes", GenericType::Text, std::nullopt, false}, {"active", GenericType::Boolean, std::nullopt, false},
      {"n", GenericType::Integer, std::nullopt, false},  {"amount", GenericType::Numeric, std::nullopt, false},
      {"day", GenericType::Date, std::nullopt, false},   {"at", GenericType::DateTime, std::nullopt, false},
      {"clock", GenericType::Time, std::nullopt, false}, {"span", GenericType::Interval, std::nullopt, false},
      {"data", GenericType::LongText, std::nullopt, false}};
  EXPECT_EQ(pg.create_table_sql("t", cols),
            "CREATE TABLE \"t\" (\n\t\"vexilon_id\" VARCHAR(32) NOT NULL, \n\t\"name\" VARCHAR(255), \n\t\"notes\" "
            "TEXT, \n\t\"active\" BOOLEAN, \n\t\"n\" BIGINT, \n\t\"amount\" NUMERIC, \n\t\"day\" DATE, \n\t\"at\" "
            "TIMESTAMP WITHOUT TIME ZONE, \n\t\"clock\" TIME WITHOUT TIME ZONE, \n\t\"span\" INTERVAL, \n\t\"data\" "
            "TEXT, \n\tPRIMARY KEY (\"vexilon_id\")\n)");
  EXPECT_EQ(my.create_table_sql("t", cols),
            "CREATE TABLE `t` (\n\t`vexilon_id` VARCHAR(32) NOT NULL, \n\t`name` VARCHAR(255), \n\t`notes` TEXT, "
            "\n\t`active` BOOL, \n\t`n` BIGINT, \n\t`amount` DECIMAL(38,10), \n\t`day` DATE, \n\t`at` DATETIME(6), "
            "\n\t`clock` TIME(6), \n\t`span` DATETIME(6), \n\t`data` LONGTEXT, \n\tPRIMARY KEY (`vexilon_id`)\n) "
            "DEFAULT CHARSET=utf8mb4");
  EXPECT_EQ(ms.create_table_sql("t", cols),
            "CREATE TABLE [t] (\n\t[vexilon_id] VARCHAR(32) NOT NULL, \n\t[name] VARCHAR(255), \n\t[notes] "
            "VARCHAR(max), \n\t[active] BIT, \n\t[n] BIGINT, \n\t[amount] DECIMAL(38,10), \n\t[day] DATE, \n\t[at] "
            "DATETIME2, \n\t[clock] TIME, \n\t[span] DATETIME2, \n\t[data] VARCHAR(max), \n\tPRIMARY KEY "
            "([vexilon_id])\n)");
  EXPECT_EQ(pg.create_table_sql(TableRef("public", "pg_class"), {cols[0]}),
            "CREATE TABLE \"public\".\"pg_class\" (\n\t\"vexilon_id\" VARCHAR(32) NOT NULL, \n\tPRIMARY KEY "
            "(\"vexilon_id\")\n)");
  EXPECT_EQ(ora.create_table_sql("t", cols),
            "CREATE TABLE \"T\" (\n\t\"VEXILON_ID\" VARCHAR2(32 CHAR) NOT NULL, \n\t\"NAME\" VARCHAR2(255 CHAR), "
            "\n\t\"NOTES\" CLOB, \n\t\"ACTIVE\" SMALLINT, \n\t\"N\" INTEGER, \n\t\"AMOUNT\" NUMERIC, \n\t\"DAY\" DATE, "
            "\n\t\"AT\" TIMESTAMP, \n\t\"CLOCK\" TIMESTAMP, \n\t\"SPAN\" INTERVAL DAY TO SECOND, \n\t\"DATA\" CLOB, "
            "\n\tPRIMARY KEY (\"VEXILON_ID\")\n)");
  EXPECT_EQ(lite.type_name(GenericType::DateTime), "DATETIME");
  EXPECT_EQ(lite.type_name(GenericType::Timestamp), "TIMESTAMP");
  // Documents and bytes on the kinds the servers of the tests do not cover:
  // without a JSON type a document is text; a bounded binary keeps its bound.
  EXPECT_EQ(ms.type_name(GenericType::Json), "VARCHAR(max)");
  EXPECT_EQ(ora.type_name(GenericType::Json), "CLOB");
  EXPECT_EQ(ms.type_name(GenericType::Binary), "VARBINARY(max)");
  EXPECT_EQ(ms.type_name(GenericType::Binary, 16), "VARBINARY(16)");
  EXPECT_EQ(my.type_name(GenericType::Binary, 16), "VARBINARY(16)");
  EXPECT_EQ(ora.type_name(GenericType::Binary), "BLOB");
}

// A key column of text without a length is a string of what the kind's key
// index holds where a key cannot be unbounded text (MySQL and MariaDB: 3072
// bytes of utf8mb4, 768 characters; SQL Server: 900 bytes of a clustered
// key; Oracle: 4000 bytes of AL32UTF8), shared by the key's unbounded columns
// after its bounded ones; elsewhere, and off the key, it stays text.
TEST(Dialect, UnboundedTextKeys) {
  const std::vector<ColumnDef> one = {{"code", GenericType::Text, std::nullopt, true},
                                      {"note", GenericType::Text, std::nullopt, false}};
  const std::vector<ColumnDef> three = {{"a", GenericType::Text, std::nullopt, true},
                                        {"b", GenericType::String, 100, true},
                                        {"c", GenericType::String, std::nullopt, true}};
  struct Case {
    const Dialect& dialect;
    const std::vector<ColumnDef>& columns;
    const char* expected;
  };
  const Case cases[] = {
      {my, one,
       "CREATE TABLE `t` (\n\t`code` VARCHAR(768) NOT NULL, \n\t`note` TEXT, \n\tPRIMARY KEY (`code`)\n) DEFAULT "
       "CHARSET=utf8mb4"},
      {my, three,
       "CREATE TABLE `t` (\n\t`a` VARCHAR(334) NOT NULL, \n\t`b` VARCHAR(100) NOT NULL, \n\t`c` VARCHAR(334) NOT NULL, "
       "\n\tPRIMARY KEY (`a`, `b`, `c`)\n) DEFAULT CHARSET=utf8mb4"},
      {ms, one,
       "CREATE TABLE [t] (\n\t[code] VARCHAR(900) NOT NULL, \n\t[note] VARCHAR(max), \n\tPRIMARY KEY ([code])\n)"},
      {ora, one,
       "CREATE TABLE \"T\" (\n\t\"CODE\" VARCHAR2(1000 CHAR) NOT NULL, \n\t\"NOTE\" CLOB, \n\tPRIMARY KEY "
       "(\"CODE\")\n)"},
      {pg, one, "CREATE TABLE \"t\" (\n\t\"code\" TEXT NOT NULL, \n\t\"note\" TEXT, \n\tPRIMARY KEY (\"code\")\n)"},
      {lite, one, "CREATE TABLE \"t\" (\n\t\"code\" TEXT NOT NULL, \n\t\"note\" TEXT, \n\tPRIMARY KEY (\"code\")\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.dialect.create_table_sql("t", c.columns), c.expected);
}

// Numbers whose digits are known get a decimal column that holds every one
// of them where the kind's decimal columns are of a fixed size (MySQL and
// MariaDB: 65 digits, 30 after the point; SQL Server: 38, 38 after the
// point), with at least the room of the default DECIMAL(38,10) beside them;
// text where no such column holds them; SQLite's NUMERIC (a double) for
// up to 15 digits, text beyond; the bare NUMERIC elsewhere.
TEST(Dialect, NumericColumnsHoldTheDigitsTheirNumbersNeed) {
  struct Case {
    const Dialect& dialect;
    std::int64_t whole, fraction;
    const char* type;  // as a created column's SQL names it
  };
  const Case cases[] = {
      {my, 0, 0, "DECIMAL(38,10)"},       {my, 3, 2, "DECIMAL(38,10)"},     {my, 28, 10, "DECIMAL(38,10)"},
      {my, 0, 11, "DECIMAL(39,11)"},      {my, 1, 15, "DECIMAL(43,15)"},    {my, 1, 30, "DECIMAL(58,30)"},
      {my, 35, 2, "DECIMAL(45,10)"},      {my, 60, 5, "DECIMAL(65,5)"},     {my, 65, 0, "DECIMAL(65,0)"},
      {my, 35, 30, "DECIMAL(65,30)"},     {my, 0, 31, "TEXT"},              {my, 40, 30, "TEXT"},
      {my, 66, 0, "TEXT"},                {ms, 0, 15, "DECIMAL(38,15)"},    {ms, 30, 5, "DECIMAL(38,8)"},
      {ms, 0, 38, "DECIMAL(38,38)"},      {ms, 30, 10, "VARCHAR(max)"},     {pg, 40, 30, "NUMERIC"},
      {ora, 0, 11, "NUMERIC"},            {lite, 0, 11, "NUMERIC"},         {lite, 3, 12, "NUMERIC"},
      {lite, 0, 16, "TEXT"},              {lite, 17, 1, "TEXT"},            {lite, 35, 0, "TEXT"},
  };
  for (const auto& c : cases) {
    const NumericColumn n = c.dialect.numeric_column(c.whole, c.fraction);
    ColumnDef column{"x", n.type, std::nullopt, false, false, n.precision, n.scale};
    const std::string sql = c.dialect.create_table_sql("t", {column});
    const std::string quoted = c.dialect.quote("x") + " ";
    const std::size_t at = sql.find(quoted) + quoted.size();
    const std::size_t end = sql.find('\n', at);
    EXPECT_EQ(sql.substr(at, end - at), c.type) << c.whole << " and " << c.fraction << " digits: " << sql;
    if (n.precision) {
      EXPECT_GE(*n.precision - n.scale.value_or(0), c.whole) << sql;
      EXPECT_GE(n.scale.value_or(0), c.fraction) << sql;
    }
  }
}

TEST(Dialect, LikeAndInLists) {
  EXPECT_EQ(pg.contains_sql("\"name\"", "$1"), "\"name\" LIKE '%' || $1 || '%'");
  EXPECT_EQ(my.contains_sql("`name`", "?"), "`name` LIKE concat('%', ?, '%')");
  EXPECT_EQ(ms.contains_sql("[name]", "?"), "[name] LIKE '%' + ? + '%'");
  EXPECT_EQ(Dialect::escape_like("50%_a\\b"), "50\\%\\_a\\\\b");
  EXPECT_EQ(pg.like_sql("c", "$1"), "c LIKE $1 ESCAPE '\\'");
  EXPECT_EQ(my.like_sql("c", "?"), "c LIKE ? ESCAPE '\\\\'");

  EXPECT_EQ(pg.in_list_sql("c", 2, 3).sql, "c IN ($2, $3, $4)");
  EXPECT_EQ(my.in_list_sql("c", 1, 0).sql, "1 != 1");
  const auto big = pg.in_list_sql("c", 1, 70000);
  EXPECT_TRUE(big.array_param);
  EXPECT_EQ(big.sql, "c = ANY($1)");
  EXPECT_EQ(pg.in_list_sql("c", 1, 65535).array_param, false);
  EXPECT_THROW((void)ms.in_list_sql("c", 1, 2101), ValueError);
  EXPECT_NO_THROW((void)ms.in_list_sql("c", 1, 2100));
  EXPECT_THROW((void)lite.in_list_sql("c", 1, 32767), ValueError);
  const std::string oracle = ora.in_list_sql("c", 1, 2001).sql;
  EXPECT_EQ(oracle.substr(0, 12), "(c IN (?, ?,");
  EXPECT_EQ(std::count(oracle.begin(), oracle.end(), '?'), 2001);
  EXPECT_NE(oracle.find(") OR c IN (?"), std::string::npos);
  EXPECT_EQ(oracle.substr(oracle.size() - 13), " OR c IN (?))");
  EXPECT_EQ(pg.max_parameters(), 65535u);
  EXPECT_EQ(my.max_parameters(), 65535u);
}

TEST(Dialect, DisplayLiterals) {
  EXPECT_EQ(pg.literal(Value("O'Brien")), "'O''Brien'");
  EXPECT_EQ(pg.literal(Value(true)), "true");
  EXPECT_EQ(ms.literal(Value(true)), "1");
  EXPECT_EQ(pg.literal(Value()), "NULL");
  EXPECT_EQ(pg.literal(Value(Decimal::parse("1.50"))), "1.50");
  EXPECT_EQ(ora.literal(Value(Date{2024, 3, 1})), "DATE '2024-03-01'");
  EXPECT_EQ(pg.literal(Value(Bytes{std::string("\x01\xff", 2)})), "'\\x01FF'");
  EXPECT_EQ(lite.literal(Value(Bytes{std::string("\x01\xff", 2)})), "X'01FF'");
}

using Rows = std::vector<std::vector<Value>>;

TEST(Dialect, SqlServerCatalogRows) {
  const Rows columns = {
      {"orders", "id", "int", Value(), 10, 0, "NO"},
      {"orders", "code", "varchar", 50, Value(), Value(), "YES"},
      {"orders", "total", "decimal", Value(), 12, 2, "YES"},
      {"orders", "paid", "bit", Value(), Value(), Value(), "YES"},
      {"orders", "notes", "nvarchar", -1, Value(), Value(), "YES"},
      {"orders", "at", "datetimeoffset", Value(), Value(), Value(), "YES"},
      {"orders", "parent", "int", Value(), 10, 0, "YES"},
      {"lines", "order_id", "int", Value(), 10, 0, "NO"},
      {"lines", "n", "int", Value(), 10, 0, "NO"},
      {"lines", "blob", "geography", Value(), Value(), Value(), "YES"},
  };
  const Rows pks = {{"orders", "id"}, {"lines", "order_id"}, {"lines", "n"}};
  const Rows fks = {{"fk_parent", "orders", "parent", "orders", "id"}, {"fk_order", "lines", "order_id", "orders", "id"}};
  const auto tables = ms.tables_from_catalog(columns, pks, fks);
  ASSERT_EQ(tables.size(), 2u);
  const TableInfo& o = tables[0];
  EXPECT_EQ(o.name, "orders");
  EXPECT_EQ(o.primary_key, std::vector<std::string>{"id"});
  const std::vector<std::pair<std::string, ColumnKind>> expect = {
      {"INTEGER", ColumnKind::Integer},  {"VARCHAR(50)", ColumnKind::Text},   {"DECIMAL(12, 2)", ColumnKind::Decimal},
      {"BIT", ColumnKind::Boolean},      {"NVARCHAR(max)", ColumnKind::Text}, {"DATETIMEOFFSET", ColumnKind::DateTime},
      {"INTEGER", ColumnKind::Integer}};
  ASSERT_EQ(o.columns.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(o.columns[i].type_text, expect[i].first) << i;
    EXPECT_EQ(o.columns[i].kind, expect[i].second) << i;
  }
  EXPECT_EQ(o.columns[1].length, 50);
  EXPECT_FALSE(o.columns[0].nullable);
  ASSERT_EQ(o.foreign_keys.size(), 1u);
  EXPECT_EQ(o.foreign_keys[0].referred_table, "orders");
  EXPECT_EQ(tables[1].primary_key, (std::vector<std::string>{"order_id", "n"}));
  EXPECT_EQ(tables[1].columns[2].kind, ColumnKind::Unknown);
}

TEST(Dialect, OracleCatalogRowsShowUpperCaseNamesInLowerCase) {
  const Rows columns = {
      {"PEOPLE", "ID", "NUMBER", Value(), 10, 0, "N"},
      {"PEOPLE", "NAME", "VARCHAR2", 50, Value(), Value(), "Y"},
      {"PEOPLE", "SCORE", "NUMBER", Value(), 12, 2, "Y"},
      {"PEOPLE", "RAW_NUMBER", "NUMBER", Value(), Value(), Value(), "Y"},
      {"PEOPLE", "BORN", "DATE", Value(), Value(), Value(), "Y"},
      {"PEOPLE", "SEEN", "TIMESTAMP(6) WITH TIME ZONE", Value(), Value(), Value(), "Y"},
      {"PEOPLE", "MixedCol", "CLOB", Value(), Value(), Value(), "Y"},
      {"PEOPLE", "SPAN", "INTERVAL DAY(2) TO SECOND(6)", Value(), Value(), Value(), "Y"},
  };
  const auto tables = ora.tables_from_catalog(columns, {{"PEOPLE", "ID"}}, {});
  ASSERT_EQ(tables.size(), 1u);
  const TableInfo& t = tables[0];
  EXPECT_EQ(t.name, "people");
  EXPECT_EQ(t.primary_key, std::vector<std::string>{"id"});
  const std::vector<std::tuple<std::string, std::string, ColumnKind>> expect = {
      {"id", "INTEGER", ColumnKind::Integer},
      {"name", "VARCHAR2(50 CHAR)", ColumnKind::Text},
      {"score", "NUMBER(12, 2)", ColumnKind::Decimal},
      {"raw_number", "NUMBER", ColumnKind::Decimal},
      {"born", "DATE", ColumnKind::DateTime},
      {"seen", "TIMESTAMP WITH TIME ZONE", ColumnKind::DateTime},
      {"MixedCol", "CLOB", ColumnKind::Text},
      {"span", "INTERVAL DAY TO SECOND", ColumnKind::Interval}};
  ASSERT_EQ(t.columns.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(t.columns[i].name, std::get<0>(expect[i]));
    EXPECT_EQ(t.columns[i].type_text, std::get<1>(expect[i])) << i;
    EXPECT_EQ(t.columns[i].kind, std::get<2>(expect[i])) << i;
  }
  EXPECT_EQ(t.columns[1].length, 50);
  EXPECT_FALSE(t.columns[0].nullable);
}

}  // namespace
}  // namespace vx::adaptors::database
