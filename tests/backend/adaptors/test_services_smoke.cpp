// Proves that the database servers of the test script are reachable, so
// that later connection tests fail for their own reasons only.
#include <libpq-fe.h>
#include <mysql.h>

#include <memory>
#include <string>

#include "support/services.hpp"

namespace {

struct UriParts {
  std::string user, password, host, db;
  unsigned port = 0;
};

// mysql://user:password@host:port/db
UriParts parse_uri(const std::string& uri) {
  UriParts p;
  auto rest = uri.substr(uri.find("://") + 3);
  auto at = rest.find('@');
  auto cred = rest.substr(0, at);
  auto hostpart = rest.substr(at + 1);
  p.user = cred.substr(0, cred.find(':'));
  p.password = cred.substr(cred.find(':') + 1);
  auto slash = hostpart.find('/');
  auto hp = hostpart.substr(0, slash);
  p.db = hostpart.substr(slash + 1);
  p.host = hp.substr(0, hp.find(':'));
  p.port = static_cast<unsigned>(std::stoul(hp.substr(hp.find(':') + 1)));
  return p;
}

TEST(TestServices, PostgresAnswersASelect) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", uri);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SELECT 40 + 2"), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "42");
}

TEST(TestServices, MariaDbAnswersASelect) {
  VX_REQUIRE_SERVICE("VX_TEST_MARIADB", uri);
  auto p = parse_uri(uri);
  std::unique_ptr<MYSQL, decltype(&mysql_close)> conn(mysql_init(nullptr), &mysql_close);
  ASSERT_TRUE(mysql_real_connect(conn.get(), p.host.c_str(), p.user.c_str(), p.password.c_str(),
                                 p.db.c_str(), p.port, nullptr, 0))
      << mysql_error(conn.get());
  ASSERT_EQ(mysql_query(conn.get(), "SELECT 40 + 2"), 0) << mysql_error(conn.get());
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(conn.get()),
                                                               &mysql_free_result);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "42");
}

}  // namespace
