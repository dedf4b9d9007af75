/*
 * Answers every question about a database kind by indexing fixed tables with the enumeration's
 * value, so the rows, the key names and the enumeration must keep one order. Building a connection
 * URL first reads the kind's row for its fields and default driver, rejects empty required fields,
 * and then gives text for SQLite or a structured URL for the rest. A second step brings both
 * results to the structured form. The list for the connection form is made from the same rows, so
 * a changed row shows in the form and in the field check alike.
 */
#include "backend/adaptors/database/database_types.hpp"

#include <charconv>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::database {

namespace {

// The rows copy this list when infos() first runs, so that call must come after this global has
// been constructed.
const std::vector<std::string> kServerFields = {"host", "port", "username", "password", "database"};

// Built once on first use and constant afterwards, so references into it stay valid. Row i belongs
// to the enumeration value i: SQL_SERVER is 3 and finds the "mssql" row.
const std::array<DatabaseInfo, 7>& infos() {
  static const std::array<DatabaseInfo, 7> table = {{
      {"postgresql", "PostgreSQL", kServerFields, std::vector<std::string>{"asyncpg"}, 5432},
      {"mysql", "MySQL", kServerFields, std::vector<std::string>{"asyncmy", "aiomysql"}, 3306},
      {"mariadb", "MariaDB", kServerFields, std::vector<std::string>{"asyncmy", "aiomysql"}, 3306},
      {"mssql", "SQL Server", kServerFields, std::vector<std::string>{"aioodbc"}, 1433},
      {"oracle", "Oracle", {"host", "port", "username", "password", "service_name"},
       std::vector<std::string>{"oracledb"}, 1521},
      {"sqlite", "SQLite", {"file_path"}, std::vector<std::string>{"aiosqlite"}, std::nullopt},
      {"cockroachdb", "CockroachDB", kServerFields, std::vector<std::string>{"asyncpg"}, 26257},
  }};
  return table;
}

// Indexed like infos(); database_type_from_key also uses the position to pick from kDatabaseTypes.
constexpr std::array<std::string_view, 7> kKeys = {"POSTGRESQL", "MYSQL",  "MARIADB",    "SQL_SERVER",
                                                   "ORACLE",     "SQLITE", "COCKROACHDB"};

// An absent field and a None both give nullopt, while an empty string stays an empty string.
std::optional<std::string> text_of(const Value* v) {
  if (v == nullptr || v->is_none()) return std::nullopt;
  if (v->is_string()) return v->as_string();
  return py_str(*v);
}

// Follows Python's int() for text: " +5432 " gives 5432. A None gives no port at all.
std::optional<int> port_of(const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (v.is_int()) return static_cast<int>(v.as_int());
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  const std::string text = v.is_string() ? v.as_string() : py_str(v);
  // int() accepts surrounding blanks and a sign.
  std::string_view s = text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars takes a minus sign but refuses a plus, so the plus goes first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int port = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // from_chars stops at the first character it can't use, so the end pointer must be compared too:
  // "5432x" would otherwise pass as 5432. A number too large for an int is caught by ec.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    throw ValueError("invalid literal for int() with base 10: " + py_repr(Value(text)));
  }
  return port;
}

}  // namespace

// There is no range check: the value must be one of the seven enumerators.
const DatabaseInfo& database_info(DatabaseType type) { return infos()[static_cast<std::size_t>(type)]; }

std::string_view database_key(DatabaseType type) { return kKeys[static_cast<std::size_t>(type)]; }

std::string database_type_repr(DatabaseType type) { return "DatabaseType." + std::string(database_key(type)); }

// The match is exact and case-sensitive, so "mssql" or "mysql" finds nothing here.
std::optional<DatabaseType> database_type_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return kDatabaseTypes[i];
  }
  return std::nullopt;
}

std::optional<DatabaseType> database_type_from_dialect(std::string_view dialect) {
  for (const DatabaseType t : kDatabaseTypes) {
    if (database_info(t).name == dialect) return t;
  }
  return std::nullopt;
}

// Known keys have fixed names; any other key is title-cased, "ssl_mode" becoming "Ssl Mode".
std::string display_field_name(std::string_view key) {
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"host", "Host"},         {"port", "Port"},
      {"username", "Username"}, {"password", "Password"},
      {"database", "Database"}, {"service_name", "Service Name"},
      {"file_path", "File Path"}, {"trust_server_certificate", "Trust Server Certificate"}};
  for (const auto& [k, v] : names) {
    if (k == key) return std::string(v);
  }
  // str.title() over ASCII letters: a letter after a non-letter starts a word.
  std::string out(key);
  bool after_letter = false;
  for (auto& c : out) {
    if (c == '_') c = ' ';
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter) c = static_cast<char>(after_letter ? std::tolower(static_cast<unsigned char>(c))
                                                   : std::toupper(static_cast<unsigned char>(c)));
    // A digit also ends a word, so "tls1cert" becomes "Tls1Cert".
    after_letter = letter;
  }
  return out;
}

SqlalchemyUrl build_sqlalchemy_url(DatabaseType type, const ValueMap& details, std::string_view driver) {
  const DatabaseInfo& info = database_info(type);
  // Every row of the table has a driver list with at least one entry, which makes this dereference
  // and front() valid.
  const std::string driver_name = !driver.empty() ? std::string(driver) : info.drivers->front();

  std::vector<std::string> empty;
  for (const auto& field : info.connection_fields) {
    // A missing port has a default below, and an account may have no password.
    if (field == "password" || field == "port") continue;
    const Value* v = details.find(field);
    if (v == nullptr || !v->truthy()) empty.push_back(display_field_name(field));
  }
  if (!empty.empty()) {
    std::string joined;
    for (const auto& e : empty) joined += (joined.empty() ? "" : ", ") + e;
    throw ValueError("Cannot connect to " + info.label + ": the following required connection field(s) are empty: " +
                     joined + ". Please populate them in the connection settings and try again.");
  }

  if (type == DatabaseType::SQLITE) {
    // The check above has already refused a missing or empty file_path. An absolute path gives
    // four slashes: "/tmp/a.db" ends as ":////tmp/a.db".
    return "sqlite+" + driver_name + ":///" + *text_of(details.find("file_path"));
  }

  DbUrl url;
  url.drivername = info.name + "+" + driver_name;
  url.host = text_of(details.find("host"));
  // A port that is present but None leaves the URL without one; the default applies just where the
  // key is absent.
  if (const Value* p = details.find("port")) {
    url.port = port_of(*p);
  } else {
    url.port = info.default_port;
  }
  url.username = text_of(details.find("username"));
  url.password = text_of(details.find("password"));
  url.database = text_of(details.find("database"));
  if (const Value* q = details.find("query"); q != nullptr && q->is_map() && !q->as_map().empty()) {
    for (const auto& [k, v] : q->as_map()) url.query.emplace_back(py_str(k), text_of(&v).value_or("None"));
  }
  // Oracle is reached by service name, which travels in the query, so a database given in the
  // details is dropped.
  if (type == DatabaseType::ORACLE) {
    if (const Value* s = details.find("service_name"); s != nullptr && s->truthy()) {
      url.set_query("service_name", *text_of(s));
      url.database.reset();
    }
  }
  // These options are ODBC's own, so another driver gets none of them. A value the query map
  // already brought is kept.
  if (type == DatabaseType::SQL_SERVER && driver_name == "aioodbc") {
    if (url.query_value("driver") == nullptr) url.query.emplace_back("driver", "ODBC Driver 18 for SQL Server");
    if (url.query_value("TrustServerCertificate") == nullptr) {
      // Certificates are checked unless the user says otherwise.
      const Value* t = details.find("trust_server_certificate");
      url.query.emplace_back("TrustServerCertificate", t != nullptr ? text_of(t).value_or("None") : "no");
    }
  }
  return url;
}

// Lets a caller read parts of the URL without asking which kind it came from.
DbUrl to_db_url(const SqlalchemyUrl& url) {
  if (const auto* u = std::get_if<DbUrl>(&url)) return *u;
  return DbUrl::parse(std::get<std::string>(url));
}

Value serialize_database_types() {
  auto strings = [](const std::vector<std::string>& items) {
    std::vector<Value> out;
    for (const auto& s : items) out.emplace_back(s);
    return Value::list(std::move(out));
  };
  std::vector<Value> out;
  for (const DatabaseType t : kDatabaseTypes) {
    const DatabaseInfo& info = database_info(t);
    Value m = Value::map();
    m.as_map().set("key", std::string(database_key(t)));
    m.as_map().set("name", info.name);
    m.as_map().set("label", info.label);
    m.as_map().set("connection_fields", strings(info.connection_fields));
    // An absent list or port becomes None rather than being left out, so each map has the same
    // keys; SQLite's default_port is None.
    m.as_map().set("drivers", info.drivers ? strings(*info.drivers) : Value());
    m.as_map().set("default_port", info.default_port ? Value(*info.default_port) : Value());
    out.push_back(std::move(m));
  }
  return Value::list(std::move(out));
}

}  // namespace vx::adaptors::database
