#pragma once
// The databases the session tests run against: the servers of the test
// script and SQLite files, each natively and through ODBC (drivers named by
// their library files, so no odbcinst.ini entry is needed).
#include <filesystem>
#include <memory>
#include <string>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/url.hpp"

namespace vx::adaptors::database::test {

enum class Server { Postgres, MariaDB, SQLite };

struct Target {
  const char* name;
  Server server;
  bool odbc;
};

inline const Target kTargets[] = {
    {"postgresql", Server::Postgres, false}, {"mariadb", Server::MariaDB, false}, {"sqlite", Server::SQLite, false},
    {"odbc_postgresql", Server::Postgres, true}, {"odbc_mariadb", Server::MariaDB, true},
    {"odbc_sqlite", Server::SQLite, true},
};

inline const char* service_env(Server s) {
  return s == Server::Postgres ? "VX_TEST_PG" : s == Server::MariaDB ? "VX_TEST_MARIADB" : nullptr;
}

inline const Dialect& odbc_dialect(Server s) {
  static const Dialect pg(DatabaseType::POSTGRESQL, Placeholders::Question);
  static const Dialect maria(DatabaseType::MARIADB, Placeholders::Question);
  static const Dialect lite(DatabaseType::SQLITE, Placeholders::Question);
  return s == Server::Postgres ? pg : s == Server::MariaDB ? maria : lite;
}

inline std::string odbc_library(const char* file) { return std::string("/usr/lib/x86_64-linux-gnu/odbc/") + file; }

// `address` is the service URL (servers) or the SQLite file path.
inline std::unique_ptr<Session> open_target(const Target& t, const std::string& address) {
  if (t.server == Server::SQLite) {
    if (!t.odbc) return open_session(DbUrl::parse("sqlite:///" + address));
    // These stand-in drivers take values as written (no braces), which
    // the test addresses allow.
    return open_odbc_session("DRIVER=" + odbc_library("libsqlite3odbc.so") + ";Database=" + address + ";",
                             odbc_dialect(t.server));
  }
  DbUrl url = DbUrl::parse(address);
  if (!t.odbc) {
    if (t.server == Server::MariaDB) url.drivername = "mariadb+asyncmy";
    return open_session(url);
  }
  const std::string lib = odbc_library(t.server == Server::Postgres ? "psqlodbcw.so" : "libmaodbc.so");
  std::string cs = "DRIVER=" + lib + ";SERVER=" + *url.host + ";PORT=" + std::to_string(*url.port) +
                   ";DATABASE=" + *url.database + ";UID=" + *url.username + ";PWD=" + *url.password + ";";
  // OPTION=2: an UPDATE reports the rows it matched, as SQL Server does.
  if (t.server == Server::MariaDB) cs += "CHARSET=utf8mb4;OPTION=2;";
  // Booleans as SQL_BIT; errors leave recovery to our own savepoints.
  if (t.server == Server::Postgres) cs += "BoolsAsChar=0;Protocol=7.4-0;";
  return open_odbc_session(cs, odbc_dialect(t.server));
}

}  // namespace vx::adaptors::database::test
