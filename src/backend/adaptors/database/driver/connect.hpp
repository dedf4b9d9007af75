#pragma once
// Opening sessions. The transport follows the URL's dialect, never its
// driver word: postgresql and cockroachdb over libpq, mysql and mariadb over
// the MariaDB client, sqlite over SQLite, mssql and oracle over unixODBC.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/database/driver/session.hpp"
#include "backend/adaptors/database/url.hpp"

namespace vx::adaptors::database {

// Throws vx::ValueError for a dialect no kind has, DbError when the server
// refuses or cannot be reached.
[[nodiscard]] std::unique_ptr<Session> open_session(const DbUrl& url);

// Sessions of `type` come from `opener` while one is set (an empty opener
// removes it): a stand-in for a server this machine lacks.
using SessionOpener = std::function<std::unique_ptr<Session>(const DbUrl& url)>;
void set_session_opener(DatabaseType type, SessionOpener opener);

[[nodiscard]] std::unique_ptr<Session> open_postgres_session(const DbUrl& url, const Dialect& dialect);
[[nodiscard]] std::unique_ptr<Session> open_mariadb_session(const DbUrl& url, const Dialect& dialect);
// `busy_timeout_ms`: how long a statement waits for another writer's lock.
[[nodiscard]] std::unique_ptr<Session> open_sqlite_session(const std::string& path, const Dialect& dialect,
                                                           int busy_timeout_ms = 5000);
// `connection_string` is a whole ODBC connection string.
[[nodiscard]] std::unique_ptr<Session> open_odbc_session(const std::string& connection_string, const Dialect& dialect);

// The ODBC connection string of an mssql or oracle URL: the `odbc_connect`
// entry when present, else built from the parts with every value
// brace-quoted. SQL Server takes the URL's `driver` when that driver is
// registered, else FreeTDS; Oracle needs a registered driver. Throws
// vx::ValueError naming a driver that is not there.
[[nodiscard]] std::string odbc_connection_string(const DbUrl& url);
// "{value}" with "}" doubled, so no value can add a keyword.
[[nodiscard]] std::string odbc_brace(std::string_view value);

}  // namespace vx::adaptors::database

namespace vx::adaptors::database {
// The driver names unixODBC has registered (odbcinst.ini), in its order.
[[nodiscard]] std::vector<std::string> registered_odbc_drivers();
}  // namespace vx::adaptors::database
