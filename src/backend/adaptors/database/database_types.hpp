#pragma once
// The catalogue of the seven database kinds a database connection can
// reach: dialect name, label, form fields, drivers and default port, the
// connection URL of a configured connection, and the list the connection
// form is drawn from.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/adaptors/database/url.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::database {

struct DatabaseInfo {
  std::string name;
  std::string label;
  std::vector<std::string> connection_fields;
  std::optional<std::vector<std::string>> drivers;
  std::optional<int> default_port;
};

// In member order; a kind travels in JSON as its member name ("SQL_SERVER").
enum class DatabaseType { POSTGRESQL, MYSQL, MARIADB, SQL_SERVER, ORACLE, SQLITE, COCKROACHDB };

inline constexpr std::array<DatabaseType, 7> kDatabaseTypes = {
    DatabaseType::POSTGRESQL, DatabaseType::MYSQL,  DatabaseType::MARIADB,    DatabaseType::SQL_SERVER,
    DatabaseType::ORACLE,     DatabaseType::SQLITE, DatabaseType::COCKROACHDB};

[[nodiscard]] const DatabaseInfo& database_info(DatabaseType type);
inline const std::string& label(DatabaseType type) { return database_info(type).label; }
inline const std::vector<std::string>& connection_fields(DatabaseType type) {
  return database_info(type).connection_fields;
}
inline const std::optional<std::vector<std::string>>& drivers(DatabaseType type) { return database_info(type).drivers; }
inline std::optional<int> default_port(DatabaseType type) { return database_info(type).default_port; }

// The member name ("POSTGRESQL"), which is also the `DatabaseKey` value.
[[nodiscard]] std::string_view database_key(DatabaseType type);
// "DatabaseType.POSTGRESQL", the enumeration as log lines show it.
[[nodiscard]] std::string database_type_repr(DatabaseType type);
// By member name; nullopt for any other text.
[[nodiscard]] std::optional<DatabaseType> database_type_from_key(std::string_view key);
// By dialect name ("postgresql", "mssql"); nullopt for any other text.
[[nodiscard]] std::optional<DatabaseType> database_type_from_dialect(std::string_view dialect);

// The display name of a connection field key: "service_name" -> "Service Name".
[[nodiscard]] std::string display_field_name(std::string_view key);

// A structured URL for every kind but SQLite, URL text for SQLite.
using SqlalchemyUrl = std::variant<DbUrl, std::string>;

// The connection URL of a kind from its connection details (field keys,
// plus the optional `query` map and `trust_server_certificate`); `driver`
// overrides the kind's default driver when non-empty. Throws vx::ValueError
// when a required field is empty.
[[nodiscard]] SqlalchemyUrl build_sqlalchemy_url(DatabaseType type, const ValueMap& details,
                                                 std::string_view driver = {});

// The structured form of either result (SQLite text parsed).
[[nodiscard]] DbUrl to_db_url(const SqlalchemyUrl& url);

// One map per kind, in member order: key, name, label, connection_fields,
// drivers, default_port.
[[nodiscard]] Value serialize_database_types();

}  // namespace vx::adaptors::database
