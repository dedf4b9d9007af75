// The catalogue of database kinds, their connection URLs and URL text.
#include <gtest/gtest.h>

#include "backend/adaptors/database/database_types.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/secret_masking.hpp"

namespace vx::adaptors::database {
namespace {

ValueMap details(std::initializer_list<ValueMap::Entry> entries) { return ValueMap(entries); }

TEST(DatabaseTypes, SerialisedListHasSevenKindsWithKeyFirst) {
  const Value list = serialize_database_types();
  ASSERT_EQ(list.as_list().items.size(), 7u);
  EXPECT_EQ(json::dump(list.as_list().items[0]),
            R"({"key": "POSTGRESQL", "name": "postgresql", "label": "PostgreSQL", "connection_fields": ["host", "port", "username", "password", "database"], "drivers": ["asyncpg"], "default_port": 5432})");
  EXPECT_EQ(json::dump(list.as_list().items[5]),
            R"({"key": "SQLITE", "name": "sqlite", "label": "SQLite", "connection_fields": ["file_path"], "drivers": ["aiosqlite"], "default_port": null})");
  const char* keys[] = {"POSTGRESQL", "MYSQL", "MARIADB", "SQL_SERVER", "ORACLE", "SQLITE", "COCKROACHDB"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(list.as_list().items[i].as_map().find("key")->as_string(), keys[i]);
    EXPECT_EQ(database_type_from_key(keys[i]), kDatabaseTypes[i]);
  }
  EXPECT_EQ(database_type_repr(DatabaseType::SQL_SERVER), "DatabaseType.SQL_SERVER");
  EXPECT_EQ(database_type_from_dialect("mssql"), DatabaseType::SQL_SERVER);
  EXPECT_FALSE(database_type_from_key("mssql"));
}

TEST(DatabaseTypes, DisplayNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"service_name", "Service Name"}, {"trust_server_certificate", "Trust Server Certificate"},
      {"file_path", "File Path"},       {"ssl_root_cert", "Ssl Root Cert"},
      {"x2y_z", "X2Y Z"},               {"ALREADY_upper", "Already Upper"}};
  for (const auto& [key, name] : cases) EXPECT_EQ(display_field_name(key), name) << key;
}

struct UrlCase {
  const char* name;
  DatabaseType type;
  ValueMap details;
  const char* driver;
  const char* rendered;  // render(false), or the SQLite text
};

TEST(DatabaseTypes, BuildsUrls) {
  Value query = Value::map();
  query.as_map().set("driver", "My Driver");
  const UrlCase cases[] = {
      {"mysql default port", DatabaseType::MYSQL,
       details({{"host", "h"}, {"username", "u"}, {"password", "p@ss/w:rd"}, {"database", "d"}}), "",
       "mysql+asyncmy://u:p%40ss%2Fw%3Ard@h:3306/d"},
      {"mysql null port", DatabaseType::MYSQL, details({{"host", "h"}, {"username", "u"}, {"port", Value()}, {"database", "d"}}), "aiomysql",
       "mysql+aiomysql://u@h/d"},
      {"port as text", DatabaseType::POSTGRESQL, details({{"host", "h"}, {"username", "u"}, {"port", "6543"}, {"database", "d"}}), "",
       "postgresql+asyncpg://u@h:6543/d"},
      {"mssql defaults, certificate checked", DatabaseType::SQL_SERVER, details({{"host", "h"}, {"username", "u"}, {"database", "d"}}), "",
       "mssql+aioodbc://u@h:1433/d?driver=ODBC%20Driver%2018%20for%20SQL%20Server&TrustServerCertificate=no"},
      {"mssql trust from details", DatabaseType::SQL_SERVER,
       details({{"host", "h"}, {"username", "u"}, {"database", "d"}, {"trust_server_certificate", "yes"}}), "",
       "mssql+aioodbc://u@h:1433/d?driver=ODBC%20Driver%2018%20for%20SQL%20Server&TrustServerCertificate=yes"},
      {"mssql query driver kept", DatabaseType::SQL_SERVER, details({{"host", "h"}, {"username", "u"}, {"database", "d"}, {"query", query}}),
       "", "mssql+aioodbc://u@h:1433/d?driver=My%20Driver&TrustServerCertificate=no"},
      {"mssql other driver adds nothing", DatabaseType::SQL_SERVER, details({{"host", "h"}, {"username", "u"}, {"database", "d"}}), "pyodbc",
       "mssql+pyodbc://u@h:1433/d"},
      {"oracle service name", DatabaseType::ORACLE,
       details({{"host", "h"}, {"service_name", "XE"}, {"database", "ignored"}, {"username", "u"}}), "",
       "oracle+oracledb://u@h:1521?service_name=XE"},
      {"cockroach", DatabaseType::COCKROACHDB, details({{"host", "h"}, {"username", "u"}, {"database", "d"}, {"extra", "x"}}), "",
       "cockroachdb+asyncpg://u@h:26257/d"},
  };
  for (const auto& c : cases) {
    const SqlalchemyUrl url = build_sqlalchemy_url(c.type, c.details, c.driver);
    ASSERT_TRUE(std::holds_alternative<DbUrl>(url)) << c.name;
    EXPECT_EQ(std::get<DbUrl>(url).render(false), c.rendered) << c.name;
  }
  // Structured parts stay unescaped.
  const auto u = std::get<DbUrl>(build_sqlalchemy_url(DatabaseType::MYSQL, details({{"host", "h"}, {"username", "u"}, {"password", "p@ss"}, {"database", "d"}})));
  EXPECT_EQ(u.password, "p@ss");
  EXPECT_EQ(DbUrl::parse(u.render(false)), u);
}

TEST(DatabaseTypes, SqliteUrlsAreTextWithThePathUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\data\my file.db)", R"(sqlite+aiosqlite:///C:\data\my file.db)"},
      {"/tmp/a.db", "sqlite+aiosqlite:////tmp/a.db"},
      {"rel/a%20b.db", "sqlite+aiosqlite:///rel/a%20b.db"}};
  for (const auto& [path, text] : cases) {
    const SqlalchemyUrl url = build_sqlalchemy_url(DatabaseType::SQLITE, details({{"file_path", path}}));
    ASSERT_TRUE(std::holds_alternative<std::string>(url));
    EXPECT_EQ(std::get<std::string>(url), text);
    EXPECT_EQ(to_db_url(url).database, path);
  }
}

TEST(DatabaseTypes, EmptyRequiredFieldsAreNamedInFormOrder) {
  const struct {
    DatabaseType type;
    ValueMap details;
    const char* message;
  } cases[] = {
      {DatabaseType::POSTGRESQL, details({{"host", ""}, {"password", ""}, {"username", "u"}}),
       "Cannot connect to PostgreSQL: the following required connection field(s) are empty: Host, Database. Please "
       "populate them in the connection settings and try again."},
      {DatabaseType::SQLITE, details({{"file_path", ""}}),
       "Cannot connect to SQLite: the following required connection field(s) are empty: File Path. Please populate "
       "them in the connection settings and try again."},
      {DatabaseType::ORACLE, details({{"host", 0}, {"username", false}, {"database", "d"}}),
       "Cannot connect to Oracle: the following required connection field(s) are empty: Host, Username, Service Name. "
       "Please populate them in the connection settings and try again."},
  };
  for (const auto& c : cases) {
    try {
      (void)build_sqlalchemy_url(c.type, c.details, "");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW((void)build_sqlalchemy_url(DatabaseType::MYSQL, details({{"host", "h"}, {"username", "u"}, {"database", "d"}, {"port", "x"}})),
               ValueError);
}

TEST(DbUrl, ParsesStoredConnectionStrings) {
  const DbUrl u = DbUrl::parse("postgresql+asyncpg://us%65r:p%3Bw%40rd@db.example:5433/my%20db?sslmode=require&application_name=a+b");
  EXPECT_EQ(u.dialect(), "postgresql");
  EXPECT_EQ(u.driver(), "asyncpg");
  EXPECT_EQ(u.username, "user");
  EXPECT_EQ(u.password, "p;w@rd");
  EXPECT_EQ(u.host, "db.example");
  EXPECT_EQ(u.port, 5433);
  EXPECT_EQ(u.database, "my db");
  ASSERT_NE(u.query_value("application_name"), nullptr);
  EXPECT_EQ(*u.query_value("application_name"), "a b");

  const DbUrl v = DbUrl::parse("mssql+pyodbc://?odbc_connect=DRIVER%3D%7BFreeTDS%7D%3BSERVER%3Dh");
  EXPECT_EQ(*v.query_value("odbc_connect"), "DRIVER={FreeTDS};SERVER=h");
  EXPECT_FALSE(v.host);

  const DbUrl six = DbUrl::parse("mysql://u@[::1]:3307/d");
  EXPECT_EQ(six.host, "::1");
  EXPECT_EQ(six.port, 3307);

  for (const char* bad : {"not a url", "postgresql://h:notaport/d", "://h/d", "pg sql://h"}) {
    EXPECT_THROW((void)DbUrl::parse(bad), ValueError) << bad;
  }
  // The refusal quotes the text with its password masked, in whichever
  // form it was written.
  for (const char* bad : {"postgresql://u:secret@h:x/d", "u:secret@h/d", "host=h password=secret dbname=d",
                          "Server=h;PWD={se;cret};"}) {
    try {
      (void)DbUrl::parse(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("***"), std::string::npos) << e.what();
    }
  }
}

TEST(DbUrl, MasksPasswords) {
  EXPECT_EQ(vx::mask_connection_string("postgresql://u:secret@h/d"), "postgresql://u:***@h/d");
  EXPECT_EQ(vx::mask_connection_string("DRIVER={x};UID=u;PWD={se;}}cret};DATABASE=d"),
            "DRIVER={x};UID=u;PWD=***;DATABASE=d");
  EXPECT_EQ(vx::mask_connection_string("sqlite:///a.db"), "sqlite:///a.db");
}

}  // namespace
}  // namespace vx::adaptors::database
