/*
 * Turns a database URL into an open session. The dialect names the database kind; an opener
 * registered for that kind is tried first, and otherwise a switch picks the built-in transport.
 * SQL Server and Oracle go through one more step, which assembles an ODBC connection string from
 * the URL's parts and the drivers registered on the machine. The registered openers are
 * process-wide state guarded by one mutex.
 */
#include "backend/adaptors/database/driver/connect.hpp"

#include <map>
#include <mutex>

#include <algorithm>

#include "backend/core/helpers.hpp"
#include "backend/adaptors/database/database_types.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::database {

// For example, "a}b" becomes "{a}}b}", and a ";" inside the braces stays part of the value.
std::string odbc_brace(std::string_view value) {
  std::string out = "{";
  for (const char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}

namespace {

// Names must match exactly, case included.
bool is_registered(const std::vector<std::string>& drivers, std::string_view name) {
  // A driver named by its library file needs no registration.
  if (!name.empty() && name.front() == '/') return true;
  return std::find(drivers.begin(), drivers.end(), name) != drivers.end();
}

// An absent value writes nothing, while a present but empty one still writes "KEY={};".
void add(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out += std::string(key) + "=" + odbc_brace(*value) + ";";
}

}  // namespace

std::string odbc_connection_string(const DbUrl& url) {
  // Returned as it stands: neither the dialect nor the driver is checked, and the URL's other
  // parts are ignored.
  if (const std::string* raw = url.query_value("odbc_connect")) return *raw;
  // May be empty for an unknown dialect; an empty optional equals neither kind below, so it ends
  // in the final throw.
  const auto type = database_type_from_dialect(url.dialect());
  const std::vector<std::string> drivers = registered_odbc_drivers();
  const std::string* wanted = url.query_value("driver");
  std::string driver;
  std::string out;
  if (type == DatabaseType::SQL_SERVER) {
    // A requested driver that is not registered falls back to FreeTDS without an error; the throw
    // needs both to be missing.
    if (wanted != nullptr && is_registered(drivers, *wanted)) {
      driver = *wanted;
    } else if (is_registered(drivers, "FreeTDS")) {
      driver = "FreeTDS";
    } else {
      throw ValueError("The ODBC driver '" + (wanted ? *wanted : std::string("FreeTDS")) +
                       "' for SQL Server is not installed. Install it (or FreeTDS, package tdsodbc) and try again.");
    }
    out = "DRIVER=" + odbc_brace(driver) + ";";
    if (driver == "FreeTDS") {
      add(out, "SERVER", url.host);
      if (url.port) add(out, "PORT", std::to_string(*url.port));
      out += "TDS_Version=7.4;ClientCharset=UTF-8;";
    } else {
      // Here the port travels inside SERVER, as in "db1,1433", where the FreeTDS branch writes its
      // own PORT entry. Without a host the port is left out too.
      add(out, "SERVER", url.host ? std::optional<std::string>(*url.host + (url.port ? "," + std::to_string(*url.port) : ""))
                                  : std::nullopt);
    }
    add(out, "DATABASE", url.database);
  } else if (type == DatabaseType::ORACLE) {
    if (wanted != nullptr) {
      if (!is_registered(drivers, *wanted)) {
        throw ValueError("The ODBC driver '" + *wanted + "' for Oracle is not installed. Register it in odbcinst.ini and try again.");
      }
      driver = *wanted;
    } else {
      // Without a requested driver, the first registered name containing "oracle" in any letter
      // case wins, so registration order matters.
      const auto it = std::find_if(drivers.begin(), drivers.end(),
                                   [](const std::string& d) { return lower_ascii(d).find("oracle") != std::string::npos; });
      if (it == drivers.end()) {
        throw ValueError("No ODBC driver for Oracle is installed. Register Oracle's ODBC driver in odbcinst.ini, "
                         "or name it in the connection's 'driver' option, and try again.");
      }
      driver = *it;
    }
    out = "DRIVER=" + odbc_brace(driver) + ";";
    // Host "db1", port 1521 and service_name "ORCL" give "db1:1521/ORCL"; the URL's database is
    // used only when there is no service_name.
    std::string dbq = url.host.value_or("");
    if (url.port) dbq += ":" + std::to_string(*url.port);
    if (const std::string* service = url.query_value("service_name")) dbq += "/" + *service;
    else if (url.database) dbq += "/" + *url.database;
    add(out, "DBQ", dbq);
  } else {
    throw ValueError("ODBC connection strings are built for SQL Server and Oracle only, not '" + url.dialect() + "'");
  }
  add(out, "UID", url.username);
  add(out, "PWD", url.password);
  // Remaining query entries pass through as ODBC options. The three skipped keys steer this
  // function and are not options themselves.
  for (const auto& [k, v] : url.query) {
    if (k == "driver" || k == "odbc_connect" || k == "service_name") continue;
    // Keys are words; anything else could smuggle in a keyword.
    if (k.empty() || !std::all_of(k.begin(), k.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })) {
      throw ValueError("Invalid ODBC option name '" + k + "'");
    }
    out += k + "=" + odbc_brace(v) + ";";
  }
  return out;
}

namespace {

std::mutex openers_mutex;
std::map<DatabaseType, SessionOpener>& openers() {
  // Built on the first call, so it exists even for a caller running during static initialization.
  static std::map<DatabaseType, SessionOpener> map;
  return map;
}

}  // namespace

void set_session_opener(DatabaseType type, SessionOpener opener) {
  std::lock_guard lock(openers_mutex);
  if (opener) {
    openers()[type] = std::move(opener);
  } else {
    openers().erase(type);
  }
}

std::unique_ptr<Session> open_session(const DbUrl& url) {
  const auto type = database_type_from_dialect(url.dialect());
  if (!type) throw ValueError("Can't load plugin: database dialect '" + url.dialect() + "' is not supported");
  const Dialect& dialect = Dialect::of(*type);
  {
    // Copied under the lock but called after it is dropped: a slow connect then blocks nobody
    // else, and an opener may itself call set_session_opener without deadlocking.
    SessionOpener opener;
    {
      std::lock_guard lock(openers_mutex);
      const auto it = openers().find(*type);
      if (it != openers().end()) opener = it->second;
    }
    if (opener) return opener(url);
  }
  switch (*type) {
    case DatabaseType::POSTGRESQL:
    case DatabaseType::COCKROACHDB: return open_postgres_session(url, dialect);
    case DatabaseType::MYSQL:
    case DatabaseType::MARIADB: return open_mariadb_session(url, dialect);
    case DatabaseType::SQLITE: {
      int timeout_ms = 5000;
      if (const std::string* t = url.query_value("timeout")) {
        try {
          // The URL gives seconds, fractions allowed: "2.5" becomes 2500 ms.
          timeout_ms = static_cast<int>(std::stod(*t) * 1000);
        } catch (...) {
          throw ValueError("Invalid SQLite timeout '" + *t + "'");
        }
      }
      // A URL without a database opens SQLite's in-memory database.
      return open_sqlite_session(url.database.value_or(":memory:"), dialect, timeout_ms);
    }
    case DatabaseType::SQL_SERVER:
    case DatabaseType::ORACLE: return open_odbc_session(odbc_connection_string(url), dialect);
  }
  throw ValueError("unsupported dialect");
}

}  // namespace vx::adaptors::database
