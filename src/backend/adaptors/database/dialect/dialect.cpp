/*
 * Writes the SQL that differs between the seven database kinds and turns their catalogs into one
 * description of tables. One constant Dialect per kind is shared by all callers, and its methods
 * branch on the kind they were built with. Names go through quoting, values through placeholders
 * or literals, and both end up in the statements built here. To read a schema, the caller runs the
 * three catalog queries and hands their rows to tables_from_catalog, which has column_from_catalog
 * interpret each type. The queries and that reader agree by column position and row order alone,
 * so they must be changed together.
 */
#include "backend/adaptors/database/dialect/dialect.hpp"

#include <algorithm>
#include <map>

#include "backend/core/helpers.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"

namespace vx::adaptors::database {

namespace {

// The decimal column of a number whose digits nobody has told, on the kinds
// whose bare NUMERIC has no fraction: 28 digits before the point, 10 after.
constexpr Dialect::DecimalLimits kDefaultDecimal{38, 10};

// Goes byte by byte. The cast matters because toupper is undefined for the negative values a plain
// char may hold.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Doubles the closing character inside the text, which is how SQL tells it from the end: a]b in
// brackets becomes [a]]b]. An opening character that differs from the closing one needs no
// doubling.
std::string quoted_with(std::string_view s, char open, char close) {
  std::string out(1, open);
  for (const char c : s) {
    out.push_back(c);
    if (c == close) out.push_back(c);
  }
  out.push_back(close);
  return out;
}

// An apostrophe is doubled, so O'Neil becomes 'O''Neil'.
std::string string_literal(std::string_view s) { return quoted_with(s, '\'', '\''); }

// Reads a size from a catalog, whatever type the driver returned it as. None, empty text and text
// without a leading number give nullopt, which later code takes as "no size given".
std::optional<int> int_of(const Value& v) {
  // Catalog lengths can exceed an int: MySQL reports 4294967295 for a LONGTEXT, which is held at
  // 2147483647 instead of wrapping to a negative number.
  if (v.is_int()) return static_cast<int>(std::clamp<std::int64_t>(v.as_int(), INT32_MIN, INT32_MAX));
  if (v.is_decimal()) return static_cast<int>(v.as_decimal().to_int64());
  if (v.is_float()) return static_cast<int>(v.as_float());
  if (v.is_string() && !v.as_string().empty()) {
    try {
      return std::stoi(v.as_string());
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// None becomes empty text here, so a NULL in a catalog row and an empty string look the same to
// the code below.
std::string text_of(const Value& v) { return v.is_none() ? std::string() : v.is_string() ? v.as_string() : py_str(v); }

// A catalog's truth value: a boolean, a number or its text.
bool truth_of(const Value& v) {
  if (v.is_none()) return false;
  const std::string t = upper(text_of(v));
  // The false words are the listed ones; anything else, such as YES, t or -1, counts as true.
  return !(t.empty() || t == "0" || t == "F" || t == "FALSE" || t == "NO" || t == "N");
}

}  // namespace

Dialect::Dialect(DatabaseType type, Placeholders placeholders) : type_(type), placeholders_(placeholders) {}

// The array is indexed by the enumeration's value, so its entries must stand in that order. It
// lives until the program ends, so callers may keep the reference.
const Dialect& Dialect::of(DatabaseType type) {
  static const std::array<Dialect, 7> dialects = {
      Dialect(DatabaseType::POSTGRESQL, Placeholders::Dollar), Dialect(DatabaseType::MYSQL, Placeholders::Question),
      Dialect(DatabaseType::MARIADB, Placeholders::Question),  Dialect(DatabaseType::SQL_SERVER, Placeholders::Question),
      Dialect(DatabaseType::ORACLE, Placeholders::Question),   Dialect(DatabaseType::SQLITE, Placeholders::Question),
      Dialect(DatabaseType::COCKROACHDB, Placeholders::Dollar)};
  return dialects[static_cast<std::size_t>(type)];
}

// Oracle folds unquoted names to upper case, and an all-lower-case name here means such a name:
// users is written "USERS", while Users keeps its case. normalize_name does the reverse for names
// read from the catalog, and the two must stay in step.
std::string Dialect::quote(std::string_view identifier) const {
  if (mysql_like()) return quoted_with(identifier, '`', '`');
  if (type_ == DatabaseType::SQL_SERVER) return quoted_with(identifier, '[', ']');
  if (type_ == DatabaseType::ORACLE && lower_ascii(identifier) == identifier) return quoted_with(upper(identifier), '"', '"');
  return quoted_with(identifier, '"', '"');
}

// The parts are quoted one by one, since a dot inside the quotes would belong to a single name.
std::string Dialect::quote_table(const TableRef& table) const {
  if (table.schema.empty()) return quote(table.name);
  return quote(table.schema) + "." + quote(table.name);
}

// Empty text means there is no statement to run for this kind.
std::string Dialect::current_schema_sql() const {
  return postgres_like() ? "SELECT current_schema()" : std::string();
}

// Numbers start at 1. For the question mark n is ignored, so values must be bound in the order
// their marks appear in the statement, and a value used twice must be bound twice.
std::string Dialect::placeholder(std::size_t n) const {
  return placeholders_ == Placeholders::Dollar ? "$" + std::to_string(n) : std::string("?");
}

// The select must come without an ORDER BY of its own, as the ordering is appended here. Limit 10
// and offset 20 give "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY" on SQL Server and Oracle and "LIMIT
// 10 OFFSET 20" elsewhere.
std::string Dialect::paginate(std::string_view select, std::string_view order_by, std::optional<std::int64_t> limit,
                              std::optional<std::int64_t> offset) const {
  std::string sql(select);
  if (type_ == DatabaseType::SQL_SERVER || type_ == DatabaseType::ORACLE) {
    if (!order_by.empty()) {
      sql += " ORDER BY " + std::string(order_by);
    } else if (type_ == DatabaseType::SQL_SERVER && (limit || offset)) {
      // SQL Server takes OFFSET only as a part of ORDER BY. This constant satisfies the grammar
      // but fixes no order, so pages are stable only if the caller passes order_by.
      sql += " ORDER BY (SELECT NULL)";
    }
    // SQL Server needs OFFSET before FETCH, so a limit alone writes OFFSET 0 ROWS.
    if (limit || offset) sql += " OFFSET " + std::to_string(offset.value_or(0)) + " ROWS";
    if (limit) sql += " FETCH NEXT " + std::to_string(*limit) + " ROWS ONLY";
    return sql;
  }
  if (!order_by.empty()) sql += " ORDER BY " + std::string(order_by);
  if (limit) {
    sql += " LIMIT " + std::to_string(*limit);
  } else if (offset && type_ == DatabaseType::SQLITE) {
    // SQLite has no OFFSET without LIMIT; a negative limit means no limit.
    sql += " LIMIT -1";
  } else if (offset && mysql_like()) {
    // MySQL also needs a LIMIT before OFFSET and has no word for "all rows", so the largest
    // unsigned 64-bit number is used.
    sql += " LIMIT 18446744073709551615";
  }
  if (offset) sql += " OFFSET " + std::to_string(*offset);
  return sql;
}

std::string Dialect::savepoint_sql(std::string_view name) const {
  if (type_ == DatabaseType::SQL_SERVER) return "SAVE TRANSACTION " + quote(name);
  return "SAVEPOINT " + quote(name);
}

// SQL Server and Oracle have no statement to release a savepoint; empty text tells the caller to
// send nothing.
std::string Dialect::release_savepoint_sql(std::string_view name) const {
  if (type_ == DatabaseType::SQL_SERVER || type_ == DatabaseType::ORACLE) return {};
  return "RELEASE SAVEPOINT " + quote(name);
}

// The name goes through the same quoting as in savepoint_sql, so both statements mean the same
// savepoint.
std::string Dialect::rollback_to_savepoint_sql(std::string_view name) const {
  if (type_ == DatabaseType::SQL_SERVER) return "ROLLBACK TRANSACTION " + quote(name);
  return "ROLLBACK TO SAVEPOINT " + quote(name);
}

// Gives the column type used in CREATE TABLE. The length counts for String and, on some kinds, for
// Binary; the other types ignore it. Several cases call back into this method, so a change to Text
// also changes LongText, Json and unsized String on the kinds that fall back to it.
std::string Dialect::type_name(GenericType type, std::optional<int> length) const {
  const std::string n = length ? std::to_string(*length) : std::string();
  switch (type) {
    case GenericType::Text:
      if (type_ == DatabaseType::SQL_SERVER) return "VARCHAR(max)";
      if (type_ == DatabaseType::ORACLE) return "CLOB";
      return "TEXT";
    case GenericType::LongText:
      if (mysql_like()) return "LONGTEXT";
      return type_name(GenericType::Text);
    case GenericType::String:
      // A VARCHAR without a length is refused or means something else on several servers, so an
      // unsized string becomes the kind's long text.
      if (!length) return type_name(GenericType::Text);
      // CHAR makes Oracle count characters; by default it may count bytes, and text with accents
      // would then fit fewer than n.
      if (type_ == DatabaseType::ORACLE) return "VARCHAR2(" + n + " CHAR)";
      return "VARCHAR(" + n + ")";
    case GenericType::Boolean:
      if (type_ == DatabaseType::SQL_SERVER) return "BIT";
      if (type_ == DatabaseType::ORACLE) return "SMALLINT";
      // MySQL's BOOL is another name for TINYINT(1), so such a column is listed back as
      // TINYINT(1).
      if (mysql_like()) return "BOOL";
      return "BOOLEAN";
    case GenericType::Integer:
      // An Integer holds 64 bits; a 32-bit column would refuse the larger ones.
      // SQLite's INTEGER is 64 bits (and keeps a sole key the rowid);
      // Oracle's is NUMBER(38).
      if (type_ == DatabaseType::SQLITE || type_ == DatabaseType::ORACLE) return "INTEGER";
      return "BIGINT";
    case GenericType::Numeric:
      // These servers read a bare NUMERIC as scale 0, which would round
      // every fraction away.
      if (mysql_like() || type_ == DatabaseType::SQL_SERVER) {
        return "DECIMAL(" + std::to_string(kDefaultDecimal.precision) + "," + std::to_string(kDefaultDecimal.scale) +
               ")";
      }
      return "NUMERIC";
    case GenericType::Date: return "DATE";
    case GenericType::DateTime:
      if (postgres_like()) return "TIMESTAMP WITHOUT TIME ZONE";
      // Oracle's DATE has no fraction of a second: microseconds need TIMESTAMP.
      if (type_ == DatabaseType::ORACLE) return "TIMESTAMP";
      // Without the (6) these servers keep whole seconds and drop the microseconds.
      if (mysql_like()) return "DATETIME(6)";
      if (type_ == DatabaseType::SQL_SERVER) return "DATETIME2";
      return "DATETIME";
    case GenericType::Time:
      if (postgres_like()) return "TIME WITHOUT TIME ZONE";
      // Oracle has no type for a time of day alone, so the time is kept within a timestamp.
      if (type_ == DatabaseType::ORACLE) return "TIMESTAMP";
      if (mysql_like()) return "TIME(6)";
      return "TIME";
    case GenericType::Interval:
      if (postgres_like()) return "INTERVAL";
      if (type_ == DatabaseType::ORACLE) return "INTERVAL DAY TO SECOND";
      // Elsewhere a duration is kept as the date-time that far after the epoch.
      return type_name(GenericType::DateTime);
    case GenericType::Timestamp: return "TIMESTAMP";
    case GenericType::Json:
      if (postgres_like()) return "JSONB";
      if (mysql_like()) return "JSON";
      // No JSON type to list back as one: the document is kept as text.
      if (type_ == DatabaseType::ORACLE || type_ == DatabaseType::SQL_SERVER) return type_name(GenericType::Text);
      // SQLite keeps a document as text: the TEXT in the name keeps the
      // column's text as written (a bare JSON would turn number documents
      // into numbers), the JSON marks it a document when it is listed.
      return "JSON TEXT";
    case GenericType::Binary:
      if (postgres_like()) return "BYTEA";
      // VARBINARY needs a length here, so binary data without one takes the largest blob type.
      if (mysql_like()) return length ? "VARBINARY(" + n + ")" : "LONGBLOB";
      if (type_ == DatabaseType::SQL_SERVER) return length ? "VARBINARY(" + n + ")" : "VARBINARY(max)";
      return "BLOB";
  }
  return "TEXT";
}

// The most digits in total and after the point that a DECIMAL can declare. nullopt means that
// numeric_column works out no digits for the kind.
std::optional<Dialect::DecimalLimits> Dialect::decimal_limits() const {
  if (mysql_like()) return DecimalLimits{65, 30};
  if (type_ == DatabaseType::SQL_SERVER) return DecimalLimits{38, 38};
  return std::nullopt;
}

// Chooses a column for numbers with up to `whole` digits before the point and `fraction` after it.
// A number that can't be held exactly goes to a text column rather than being rounded. Kinds
// without limits get a default-constructed NumericColumn.
NumericColumn Dialect::numeric_column(std::int64_t whole, std::int64_t fraction) const {
  // SQLite keeps a number of a NUMERIC column as an integer or a double,
  // which holds every number of 15 significant digits: one that may need
  // more keeps its text.
  if (type_ == DatabaseType::SQLITE) {
    if (whole + fraction > kSqliteNumericDigits) return {GenericType::Text, {}, {}};
    return {};
  }
  const std::optional<DecimalLimits> limits = decimal_limits();
  if (!limits) return {};
  // Both limits count. On SQL Server 30 whole and 10 fractional digits make 40, over its 38, so
  // the column is text; on MySQL 31 fractional digits are too many even though the total fits in
  // 65.
  if (fraction > limits->scale || whole + fraction > limits->precision) return {GenericType::Text, {}, {}};
  // The default's digits after the point where they fit beside the whole
  // digits needed, and its digits before the point where they fit.
  const auto scale = static_cast<int>(
      std::max<std::int64_t>(fraction, std::min<std::int64_t>(kDefaultDecimal.scale, limits->precision - whole)));
  // On SQL Server 30 whole and 2 fractional digits give scale max(2, min(10, 8)) = 8, room 30 and
  // precision 38: DECIMAL(38,8). On MySQL 30 and 12 give scale 12, room 30 and precision 42.
  const auto room = std::max<std::int64_t>(whole, kDefaultDecimal.precision - kDefaultDecimal.scale);
  // Cutting to the limit can't take a needed whole digit: the scale is either the fraction, which
  // fits beside the whole digits by the check above, or at most the limit minus those digits.
  const auto precision = static_cast<int>(std::min<std::int64_t>(limits->precision, room + scale));
  return {GenericType::Numeric, precision, scale};
}

namespace {

// Must agree with type_name, which also turns a String without a length into the long text type.
bool unbounded_text(const ColumnDef& c) {
  return c.type == GenericType::Text || c.type == GenericType::LongText ||
         (c.type == GenericType::String && !c.length);
}

// What a key's index holds where a key cannot be of unbounded text: InnoDB
// 3072 bytes, 768 characters of up to four bytes in utf8mb4; SQL Server 900
// bytes of a clustered key; Oracle columns of up to 4000 bytes and a key
// under its block's limit. None where a key can be of any text.
std::optional<int> key_characters(DatabaseType type) {
  if (type == DatabaseType::MYSQL || type == DatabaseType::MARIADB) return 768;
  if (type == DatabaseType::SQL_SERVER) return 900;
  if (type == DatabaseType::ORACLE) return 1000;
  return std::nullopt;
}

}  // namespace

// Goes over the columns twice: first to see how much of the key's index each unbounded key column
// may use, then to write the definitions. The order of `columns` is the order of the table's
// columns and of its primary key.
std::string Dialect::create_table_sql(const TableRef& table, const std::vector<ColumnDef>& columns) const {
  // A text without a length cannot be a key on every kind: there a key
  // column of unbounded text is a string of what the key's index leaves,
  // shared by such columns after the bounded ones of the key.
  std::optional<int> key_share;
  // Postgres, CockroachDB and SQLite give no limit, so their key columns keep the plain text type.
  if (const auto limit = key_characters(type_)) {
    int unbounded = 0;
    int bounded = 0;
    for (const auto& c : columns) {
      if (!c.primary_key) continue;
      if (unbounded_text(c)) {
        ++unbounded;
      } else if (c.type == GenericType::String && c.length) {
        bounded += *c.length;
      }
    }
    // On MySQL a key of VARCHAR(100) and two texts leaves (768 - 100) / 2 = 334, so each text
    // becomes VARCHAR(334). The lower bound of 1 avoids a zero or negative length when the bounded
    // columns already use up the limit.
    if (unbounded > 0) key_share = std::max(1, (*limit - bounded) / unbounded);
  }
  std::string sql = "CREATE TABLE " + quote_table(table) + " (";
  std::vector<std::string> keys;
  bool first = true;
  for (const auto& c : columns) {
    sql += first ? "\n\t" : ", \n\t";
    first = false;
    // key_share is set once for the table, but it applies to unbounded columns of the key alone;
    // other texts keep their full type.
    const bool shared = key_share && c.primary_key && unbounded_text(c);
    std::string type = shared ? type_name(GenericType::String, key_share) : type_name(c.type, c.length);
    // Digits worked out beforehand, as by numeric_column, replace the type name's default. A
    // precision without a scale means scale 0.
    if (c.type == GenericType::Numeric && c.precision) {
      type = "DECIMAL(" + std::to_string(*c.precision) + "," + std::to_string(c.scale.value_or(0)) + ")";
    }
    sql += quote(c.name) + " " + type;
    // Key columns are marked too, because SQLite otherwise lets NULL into a primary key that isn't
    // its integer rowid.
    if (c.primary_key || c.not_null) sql += " NOT NULL";
    if (c.primary_key) keys.push_back(quote(c.name));
  }
  // A table without key columns gets no PRIMARY KEY clause, since an empty one would be a syntax
  // error.
  if (!keys.empty()) {
    sql += ", \n\tPRIMARY KEY (";
    for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? ", " : "") + keys[i];
    sql += ")";
  }
  // A table takes its database's default character set, which may hold no
  // character beyond Latin ones (latin1) or beyond the Basic Multilingual
  // Plane (utf8mb3): every text a record brings is held in utf8mb4.
  if (mysql_like()) return sql + "\n) DEFAULT CHARSET=utf8mb4";
  return sql + "\n)";
}

// Both arguments are SQL text, such as a quoted column and a placeholder, and go in unchanged. The
// way to join strings differs: in MySQL || means OR by default, and SQL Server uses +. A % or _ in
// the value works as a wildcard; for a literal match use like_sql with a pattern built from
// escape_like.
std::string Dialect::contains_sql(std::string_view column_sql, std::string_view value_sql) const {
  const std::string c(column_sql);
  const std::string v(value_sql);
  if (mysql_like()) return c + " LIKE concat('%', " + v + ", '%')";
  if (type_ == DatabaseType::SQL_SERVER) return c + " LIKE '%' + " + v + " + '%'";
  return c + " LIKE '%' || " + v + " || '%'";
}

// Declares the backslash as the escape sign, which is the one escape_like writes, so the two
// belong together. The pattern brings its own % signs; none are added here.
std::string Dialect::like_sql(std::string_view column_sql, std::string_view pattern_sql) const {
  // MySQL reads a backslash in a literal as an escape itself, so it is doubled there.
  const std::string escape = mysql_like() ? "'\\\\'" : "'\\'";
  return std::string(column_sql) + " LIKE " + std::string(pattern_sql) + " ESCAPE " + escape;
}

std::string Dialect::escape_like(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The backslash is escaped as well, or one in the text would act on the character after it:
    // 50%_a becomes 50\%\_a. Wildcards that are meant as such must be added after this call.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The limit holds for a whole statement, while in_list_sql measures its own list alone. Other
// parameters of the same statement need room beside it.
std::size_t Dialect::max_parameters() const noexcept {
  switch (type_) {
    case DatabaseType::SQL_SERVER: return 2100;
    case DatabaseType::SQLITE: return 32766;
    default: return 65535;
  }
}

// Writes a test of the column against `count` values numbered from first_param. The flag in the
// result tells how to bind: false means one parameter per value, true means the whole list as a
// single array.
Dialect::InList Dialect::in_list_sql(std::string_view column_sql, std::size_t first_param, std::size_t count) const {
  const std::string col(column_sql);
  // An empty IN () is a syntax error on most servers. This condition matches no row and takes no
  // parameter.
  if (count == 0) return {"1 != 1", false};
  if (count > max_parameters()) {
    // The array takes one number, so the next free placeholder is first_param + 1 here and
    // first_param + count in the other form.
    if (postgres_like()) return {col + " = ANY(" + placeholder(first_param) + ")", true};
    throw ValueError("An IN list of " + std::to_string(count) + " values exceeds the " +
                     std::to_string(max_parameters()) + " parameters " + database_info(type_).label +
                     " accepts in one statement.");
  }
  // Oracle refuses more than 1000 entries in one list, so 2500 values become three lists of 1000,
  // 1000 and 500. The count isn't 0 at this point, so the loop's step is positive and it ends.
  const std::size_t group = type_ == DatabaseType::ORACLE ? 1000 : count;
  std::string sql;
  std::size_t p = first_param;
  for (std::size_t done = 0; done < count; done += group) {
    const std::size_t n = std::min(group, count - done);
    if (done) sql += " OR ";
    sql += col + " IN (";
    // p runs on across the groups, so numbering doesn't restart with each list.
    for (std::size_t i = 0; i < n; ++i) sql += (i ? ", " : "") + placeholder(p++);
    sql += ")";
  }
  // Several lists are joined by OR, which binds looser than AND; without the parentheses a
  // neighbouring condition would apply to just one of them.
  return {count > group ? "(" + sql + ")" : sql, false};
}

// Writes a value straight into SQL text where no parameter is bound. Numbers stand bare, and
// everything without a case of its own goes in as quoted text.
std::string Dialect::literal(const Value& value) const {
  switch (value.kind()) {
    case ValueKind::None: return "NULL";
    case ValueKind::Bool:
      // These kinds get numbers, matching the BIT and SMALLINT columns type_name chooses for a
      // Boolean and SQLite's own storage of truth values.
      if (type_ == DatabaseType::SQL_SERVER || type_ == DatabaseType::ORACLE || type_ == DatabaseType::SQLITE) {
        return value.as_bool() ? "1" : "0";
      }
      return value.as_bool() ? "true" : "false";
    case ValueKind::Int:
    case ValueKind::BigInt:
    case ValueKind::Float:
    case ValueKind::Decimal: return py_str(value);
    case ValueKind::Bytes: {
      static constexpr char hex[] = "0123456789ABCDEF";
      std::string h;
      for (const unsigned char c : value.as_bytes().data) {
        // Two digits per byte, high half first: the byte 79 is 4 and 15, written 4F.
        h.push_back(hex[c >> 4]);
        h.push_back(hex[c & 15]);
      }
      // Each server has its own form for bytes; for the single byte above they are '\x4F', 0x4F,
      // HEXTORAW('4F') and X'4F'.
      if (postgres_like()) return "'\\x" + h + "'";
      if (type_ == DatabaseType::SQL_SERVER) return "0x" + h;
      if (type_ == DatabaseType::ORACLE) return "HEXTORAW('" + h + "')";
      return "X'" + h + "'";
    }
    // Oracle would read a plain string by the session's date format, which varies; the DATE
    // keyword fixes the year-month-day form. The same holds for TIMESTAMP below.
    case ValueKind::Date: return (type_ == DatabaseType::ORACLE ? "DATE " : "") + string_literal(py_str(value));
    case ValueKind::DateTime:
      return (type_ == DatabaseType::ORACLE ? "TIMESTAMP " : "") + string_literal(py_str(value));
    default: return string_literal(py_str(value));
  }
}

// Oracle's catalog lists a name created without quotes in upper case: USERS becomes users, and a
// mixed-case name is kept. Other kinds pass names through.
std::string Dialect::normalize_name(std::string_view name) const {
  if (type_ == DatabaseType::ORACLE && upper(name) == name) return lower_ascii(name);
  return std::string(name);
}

// Gives the catalog's spelling again, users becoming USERS. It is the form to bind wherever a
// query compares against a name stored by Oracle.
std::string Dialect::denormalize_name(std::string_view name) const {
  if (type_ == DatabaseType::ORACLE && lower_ascii(name) == name) return upper(name);
  return std::string(name);
}

// Takes the table name as its one parameter and returns a row if the table exists in the current
// schema. The name is compared as stored, so on Oracle it has to be passed as denormalize_name
// gives it.
std::string Dialect::has_table_sql() const {
  const std::string p = placeholder(1);
  switch (type_) {
    case DatabaseType::POSTGRESQL:
    case DatabaseType::COCKROACHDB:
      return "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = " + p;
    case DatabaseType::MYSQL:
    case DatabaseType::MARIADB:
      return "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " + p;
    case DatabaseType::SQL_SERVER:
      return "SELECT 1 FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME() AND TABLE_NAME = " + p;
    case DatabaseType::ORACLE: return "SELECT 1 FROM USER_TABLES WHERE TABLE_NAME = " + p;
    case DatabaseType::SQLITE: return "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = " + p;
  }
  return {};
}

namespace {
// After the schema (none here): whether the table fills the column when an
// insert leaves it out, and whether it computes the column itself.
constexpr const char* kMysqlFilledAndGenerated =
    "NULL, c.COLUMN_DEFAULT IS NOT NULL OR c.EXTRA LIKE '%auto_increment%', "
    "c.EXTRA LIKE '%VIRTUAL GENERATED%' OR c.EXTRA LIKE '%STORED GENERATED%'";
}  // namespace

// Each row holds table, column, type, length, precision, scale and nullability, in that order.
// Some kinds add schema, filled on insert and generated, and PostgreSQL adds the digits of a
// second. tables_from_catalog reads these by position, so a new value belongs at the end. Rows are
// sorted by table and then by the column's place, which becomes the order of the columns.
std::string Dialect::columns_catalog_sql() const {
  switch (type_) {
    // For an array the element's type name is taken, such as _int4, whose leading underscore
    // column_from_catalog looks for. An identity column has no default expression, so it is tested
    // for separately. CockroachDB's rows end after the generated flag, one value shorter than
    // PostgreSQL's. Joining the tables leaves views out.
    case DatabaseType::POSTGRESQL:
    case DatabaseType::COCKROACHDB:
      // An enum type and citext are listed as USER-DEFINED: both hold text.
      return "SELECT c.table_name, c.column_name, CASE WHEN c.data_type = 'ARRAY' THEN c.udt_name "
             "WHEN c.data_type = 'USER-DEFINED' AND EXISTS (SELECT 1 FROM pg_catalog.pg_type ty JOIN "
             "pg_catalog.pg_namespace ns ON ns.oid = ty.typnamespace WHERE ty.typname = c.udt_name AND "
             "ns.nspname = c.udt_schema AND ty.typtype = 'e') THEN 'ENUM' "
             "WHEN c.data_type = 'USER-DEFINED' AND c.udt_name = 'citext' THEN 'CITEXT' ELSE c.data_type END, "
             "c.character_maximum_length, c.numeric_precision, c.numeric_scale, c.is_nullable, c.table_schema, " +
             std::string(type_ == DatabaseType::POSTGRESQL
                             ? "c.column_default IS NOT NULL OR c.is_identity = 'YES', "
                               "c.is_generated = 'ALWAYS' OR c.identity_generation = 'ALWAYS', "
                               "c.datetime_precision "
                             : "c.column_default IS NOT NULL, false ") +
             "FROM information_schema.columns c JOIN information_schema.tables t "
             "ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
             "WHERE c.table_schema = current_schema() AND t.table_type = 'BASE TABLE' "
             "ORDER BY c.table_name, c.ordinal_position";
    // COLUMN_TYPE is read instead of DATA_TYPE because it alone shows "unsigned", the 1 in
    // tinyint(1) and the digits in datetime(3).
    case DatabaseType::MYSQL:
      return "SELECT c.TABLE_NAME, c.COLUMN_NAME, c.COLUMN_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
             "c.NUMERIC_SCALE, c.IS_NULLABLE, " + std::string(kMysqlFilledAndGenerated) +
             " FROM information_schema.COLUMNS c JOIN information_schema.TABLES t "
             "ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME "
             "WHERE c.TABLE_SCHEMA = DATABASE() AND t.TABLE_TYPE = 'BASE TABLE' "
             "ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION";
    // The name k.CONSTRAINT_NAME is matched to the column because the server names such a check
    // after its column. A backtick in that name is doubled in the clause, so the query doubles it
    // as well before comparing. Reporting 'json' makes column_from_catalog treat the column as a
    // document.
    case DatabaseType::MARIADB:
      // MariaDB keeps a JSON column as LONGTEXT with the check json_valid(`column`)
      // that it adds itself; the catalog shows only the LONGTEXT. The checks
      // are read once, joined: asked per column, the server fills its list of
      // checks anew each time, opening every table of the schema. Table names
      // are compared as bytes, since the catalog compares them without case
      // while `t` and `T` are two tables; column names have no case. Each
      // joined list is DISTINCT, so each column meets one row of it at most,
      // and the server keeps it once, keyed, where it would compare every
      // column with every table.
      return "SELECT c.TABLE_NAME, c.COLUMN_NAME, CASE WHEN c.DATA_TYPE = 'longtext' AND k.TABLE_NAME IS NOT NULL "
             "THEN 'json' ELSE c.COLUMN_TYPE END, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
             "c.NUMERIC_SCALE, c.IS_NULLABLE, " + std::string(kMysqlFilledAndGenerated) +
             " FROM information_schema.COLUMNS c JOIN (SELECT DISTINCT CAST(TABLE_NAME AS BINARY) TABLE_NAME "
             "FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE') t "
             "ON t.TABLE_NAME = BINARY c.TABLE_NAME "
             "LEFT JOIN (SELECT DISTINCT CAST(TABLE_NAME AS BINARY) TABLE_NAME, CONSTRAINT_NAME "
             "FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() AND CHECK_CLAUSE = "
             "CONCAT('json_valid(`', REPLACE(CONSTRAINT_NAME, '`', '``'), '`)')) k "
             "ON k.TABLE_NAME = BINARY c.TABLE_NAME AND k.CONSTRAINT_NAME = c.COLUMN_NAME "
             "WHERE c.TABLE_SCHEMA = DATABASE() "
             "ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION";
    // Seven values per row, so the filled and generated flags keep the defaults of ColumnInfo. A
    // length of -1 stands for max.
    case DatabaseType::SQL_SERVER:
      return "SELECT c.TABLE_NAME, c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
             "c.NUMERIC_SCALE, c.IS_NULLABLE FROM INFORMATION_SCHEMA.COLUMNS c JOIN INFORMATION_SCHEMA.TABLES t "
             "ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME "
             "WHERE c.TABLE_SCHEMA = SCHEMA_NAME() AND t.TABLE_TYPE = 'BASE TABLE' "
             "ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION";
    // CHAR_LENGTH counts characters, where DATA_LENGTH would count bytes. The USER_ views list
    // what the connected user owns, so no schema filter is needed.
    case DatabaseType::ORACLE:
      return "SELECT c.TABLE_NAME, c.COLUMN_NAME, c.DATA_TYPE, c.CHAR_LENGTH, c.DATA_PRECISION, c.DATA_SCALE, "
             "c.NULLABLE FROM USER_TAB_COLUMNS c JOIN USER_TABLES t ON t.TABLE_NAME = c.TABLE_NAME "
             "ORDER BY c.TABLE_NAME, c.COLUMN_ID";
    // SQLite keeps a type as it was declared, so the sizes are NULL here and column_from_catalog
    // takes them from the brackets of a text such as VARCHAR(50). The underscore in the sqlite_
    // filter is escaped because LIKE would let it stand for any character.
    case DatabaseType::SQLITE:
      // A table's one INTEGER key is its rowid unless the table has none;
      // hidden 2 and 3 are generated columns, 1 a virtual table's hidden ones.
      return "SELECT m.name, p.name, p.type, NULL, NULL, NULL, CASE WHEN p.\"notnull\" THEN 'NO' ELSE 'YES' END, "
             "NULL, p.dflt_value IS NOT NULL OR (p.pk = 1 AND upper(p.type) = 'INTEGER' AND "
             "(SELECT count(*) FROM pragma_table_info(m.name) k WHERE k.pk > 0) = 1 AND "
             "NOT (SELECT l.wr FROM pragma_table_list(m.name) l WHERE l.schema = 'main')), p.hidden IN (2, 3) "
             "FROM sqlite_master m JOIN pragma_table_xinfo(m.name) p "
             "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND p.hidden IN (0, 2, 3) "
             "ORDER BY m.name, p.cid";
  }
  return {};
}

// Gives table and column, sorted by the column's position within the key. The reader appends in
// row order, so without that sorting a composite key would come out in the wrong order.
std::string Dialect::primary_keys_catalog_sql() const {
  switch (type_) {
    // PostgreSQL lets two tables use the same constraint name, so the join compares the table as
    // well.
    case DatabaseType::POSTGRESQL:
    case DatabaseType::COCKROACHDB:
      return "SELECT tc.table_name, k.column_name FROM information_schema.table_constraints tc "
             "JOIN information_schema.key_column_usage k ON k.constraint_schema = tc.constraint_schema "
             "AND k.constraint_name = tc.constraint_name AND k.table_name = tc.table_name "
             "WHERE tc.table_schema = current_schema() AND tc.constraint_type = 'PRIMARY KEY' "
             "ORDER BY tc.table_name, k.ordinal_position";
    // MySQL and MariaDB name every primary key PRIMARY, so no join with the constraints is needed.
    case DatabaseType::MYSQL:
    case DatabaseType::MARIADB:
      return "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
             "WHERE TABLE_SCHEMA = DATABASE() AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY TABLE_NAME, ORDINAL_POSITION";
    case DatabaseType::SQL_SERVER:
      return "SELECT tc.TABLE_NAME, k.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc "
             "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE k ON k.CONSTRAINT_NAME = tc.CONSTRAINT_NAME "
             "AND k.TABLE_SCHEMA = tc.TABLE_SCHEMA AND k.TABLE_NAME = tc.TABLE_NAME "
             "WHERE tc.TABLE_SCHEMA = SCHEMA_NAME() AND tc.CONSTRAINT_TYPE = 'PRIMARY KEY' "
             "ORDER BY tc.TABLE_NAME, k.ORDINAL_POSITION";
    case DatabaseType::ORACLE:
      return "SELECT c.TABLE_NAME, cc.COLUMN_NAME FROM USER_CONSTRAINTS c JOIN USER_CONS_COLUMNS cc "
             "ON cc.CONSTRAINT_NAME = c.CONSTRAINT_NAME AND cc.TABLE_NAME = c.TABLE_NAME "
             "WHERE c.CONSTRAINT_TYPE = 'P' ORDER BY c.TABLE_NAME, cc.POSITION";
    // pk is 0 for a column outside the key and otherwise its place in the key, counted from 1.
    case DatabaseType::SQLITE:
      return "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
             "WHERE m.type = 'table' AND p.pk > 0 ORDER BY m.name, p.pk";
  }
  return {};
}

// Gives constraint, table, column, referred table and referred column, one row per column pair.
// The rows of one constraint must follow each other, in key order, because tables_from_catalog
// starts a new key whenever the name changes.
std::string Dialect::foreign_keys_catalog_sql() const {
  switch (type_) {
    // conkey and confkey are parallel arrays of column numbers. Unnesting them together pairs them
    // entry by entry, and the ordinality keeps the order of the pairs.
    case DatabaseType::POSTGRESQL:
    case DatabaseType::COCKROACHDB:
      return "SELECT con.conname, cl.relname, a.attname, rcl.relname, ra.attname "
             "FROM pg_constraint con JOIN pg_class cl ON cl.oid = con.conrelid "
             "JOIN pg_namespace n ON n.oid = cl.relnamespace "
             "JOIN pg_class rcl ON rcl.oid = con.confrelid "
             "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(col, rcol, pos) "
             "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.col "
             "JOIN pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.rcol "
             "WHERE con.contype = 'f' AND n.nspname = current_schema() ORDER BY cl.relname, con.conname, k.pos";
    // This view lists primary and unique keys too; those have no referenced table and are filtered
    // out.
    case DatabaseType::MYSQL:
    case DatabaseType::MARIADB:
      return "SELECT CONSTRAINT_NAME, TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
             "FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
             "AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION";
    case DatabaseType::SQL_SERVER:
      return "SELECT fk.name, OBJECT_NAME(fkc.parent_object_id), pc.name, OBJECT_NAME(fkc.referenced_object_id), "
             "rc.name FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc "
             "ON fkc.constraint_object_id = fk.object_id "
             "JOIN sys.columns pc ON pc.object_id = fkc.parent_object_id AND pc.column_id = fkc.parent_column_id "
             "JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id "
             "AND rc.column_id = fkc.referenced_column_id "
             "WHERE OBJECT_SCHEMA_NAME(fk.parent_object_id) = SCHEMA_NAME() "
             "ORDER BY OBJECT_NAME(fkc.parent_object_id), fk.name, fkc.constraint_column_id";
    // Matching POSITION pairs each column with its counterpart. Without it a key of two columns
    // would give four rows.
    case DatabaseType::ORACLE:
      return "SELECT c.CONSTRAINT_NAME, c.TABLE_NAME, cc.COLUMN_NAME, rc.TABLE_NAME, rcc.COLUMN_NAME "
             "FROM USER_CONSTRAINTS c JOIN USER_CONS_COLUMNS cc ON cc.CONSTRAINT_NAME = c.CONSTRAINT_NAME "
             "JOIN USER_CONSTRAINTS rc ON rc.CONSTRAINT_NAME = c.R_CONSTRAINT_NAME "
             "JOIN USER_CONS_COLUMNS rcc ON rcc.CONSTRAINT_NAME = rc.CONSTRAINT_NAME AND rcc.POSITION = cc.POSITION "
             "WHERE c.CONSTRAINT_TYPE = 'R' ORDER BY c.TABLE_NAME, c.CONSTRAINT_NAME, cc.POSITION";
    // When a key is declared without naming the parent's columns, "to" is NULL and the parent's
    // primary key is meant. seq counts from 0 and pk from 1, so seq 0 looks up pk 1.
    case DatabaseType::SQLITE:
      // SQLite names no constraint; the key's id within its table stands in.
      return "SELECT 'fk_' || m.name || '_' || f.id, m.name, f.\"from\", f.\"table\", "
             "COALESCE(f.\"to\", (SELECT p.name FROM pragma_table_info(f.\"table\") p WHERE p.pk = f.seq + 1)) "
             "FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
             "ORDER BY m.name, f.id, f.seq";
  }
  return {};
}

// Works in two stages. The type text is split into a bare upper-case name and its arguments, which
// may replace the sizes passed in; then the branch for the database kind maps the name to a
// ColumnKind and a display text. Each branch returns, so the code after the last one serves
// SQLite. Outside SQLite, a name no branch knows gives Unknown with its text kept.
ColumnInfo Dialect::column_from_catalog(std::string name, std::string data_type, std::optional<int> length,
                                        std::optional<int> precision, std::optional<int> scale) const {
  ColumnInfo col;
  col.name = std::move(name);
  std::string t = upper(data_type);
  // MySQL's COLUMN_TYPE carries its own arguments: "varchar(50)", "int(11) unsigned".
  std::string args;
  std::optional<int> first_arg;  // MySQL's "datetime(3)": the digits of a second
  if (const auto open = t.find('('); open != std::string::npos) {
    const auto close = t.find(')', open);
    // If the closing bracket is missing, the rest of the text counts as arguments.
    args = t.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    std::string rest = close == std::string::npos ? std::string() : t.substr(close + 1);
    t = t.substr(0, open);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    // "int(11) unsigned" becomes the name "INT UNSIGNED" with the argument 11. Other trailing
    // words, such as zerofill, are dropped on MySQL.
    if (mysql_like() && rest.find("UNSIGNED") != std::string::npos) t += " UNSIGNED";
    if (!mysql_like() && !rest.empty() && rest.find_first_not_of(' ') != std::string::npos) {
      // "TIMESTAMP(6) WITH TIME ZONE": keep the words after the arguments.
      t += rest;
    }
  }
  if (!args.empty()) {
    std::vector<int> nums;
    std::size_t start = 0;
    // Cuts at commas, so "10,2" gives 10 and 2. A part that doesn't begin with a number, such as
    // an enum's value, is skipped, which means nums may hold fewer entries than there are parts.
    while (start <= args.size()) {
      const auto comma = args.find(',', start);
      std::string part = args.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      try {
        nums.push_back(std::stoi(part));
      } catch (...) {
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!nums.empty()) {
      first_arg = nums[0];
      // Looking for CHAR and BINARY inside the name covers VARCHAR, NVARCHAR2 and VARBINARY as
      // well.
      if (t.find("CHAR") != std::string::npos || t.find("BINARY") != std::string::npos || t == "BIT") {
        length = nums[0];
      } else if (t == "DECIMAL" || t == "NUMERIC" || t == "NUMBER") {
        precision = nums[0];
        // DECIMAL(10) means DECIMAL(10,0) in SQL, so a missing second argument is scale 0 and not
        // an unknown scale.
        scale = nums.size() > 1 ? std::optional<int>(nums[1]) : std::optional<int>(0);
      } else if (t == "TINYINT" || t == "SMALLINT" || t == "MEDIUMINT" || t == "INT" || t == "BIGINT" ||
                 t == "INTEGER") {
        precision = nums[0];  // display width
      }
    }
  }
  // Also stores the length in the column, so a type that doesn't pass through here, such as
  // MySQL's TEXT with its reported 65535, mostly shows no length limit.
  const auto with_length = [&](const std::string& base) {
    col.length = length;
    return length ? base + "(" + std::to_string(*length) + ")" : base;
  };
  // Writes NUMERIC(10, 2), NUMERIC(10) or the bare name, depending on which sizes are known.
  const auto numeric = [&](const std::string& base) {
    if (precision && scale) return base + "(" + std::to_string(*precision) + ", " + std::to_string(*scale) + ")";
    if (precision) return base + "(" + std::to_string(*precision) + ")";
    return base;
  };
  col.precision = precision;
  col.scale = scale;

  if (postgres_like()) {
    // The keys are the catalog's type names in upper case, including the ENUM and CITEXT that
    // columns_catalog_sql puts in place of USER-DEFINED.
    static const std::map<std::string, std::pair<std::string, ColumnKind>> pg = {
        {"CHARACTER VARYING", {"VARCHAR", ColumnKind::Text}},  {"CHARACTER", {"CHAR", ColumnKind::Text}},
        {"TEXT", {"TEXT", ColumnKind::Text}},                  {"INTEGER", {"INTEGER", ColumnKind::Integer}},
        {"SMALLINT", {"SMALLINT", ColumnKind::Integer}},       {"BIGINT", {"BIGINT", ColumnKind::Integer}},
        {"BOOLEAN", {"BOOLEAN", ColumnKind::Boolean}},         {"REAL", {"REAL", ColumnKind::Float}},
        {"DOUBLE PRECISION", {"DOUBLE PRECISION", ColumnKind::Float}},
        {"NUMERIC", {"NUMERIC", ColumnKind::Decimal}},         {"DATE", {"DATE", ColumnKind::Date}},
        {"TIMESTAMP WITHOUT TIME ZONE", {"TIMESTAMP", ColumnKind::DateTime}},
        {"TIMESTAMP WITH TIME ZONE", {"TIMESTAMP", ColumnKind::DateTime}},
        {"TIME WITHOUT TIME ZONE", {"TIME", ColumnKind::Time}}, {"TIME WITH TIME ZONE", {"TIME", ColumnKind::Time}},
        {"INTERVAL", {"INTERVAL", ColumnKind::Interval}},      {"BYTEA", {"BYTEA", ColumnKind::Bytes}},
        {"UUID", {"UUID", ColumnKind::Uuid}},                  {"JSON", {"JSON", ColumnKind::Json}},
        {"JSONB", {"JSONB", ColumnKind::Json}},                {"BIT", {"BIT", ColumnKind::Text}},
        {"BIT VARYING", {"BIT VARYING", ColumnKind::Text}},    {"CITEXT", {"CITEXT", ColumnKind::Text}},
        {"NAME", {"NAME", ColumnKind::Text}},                  {"XML", {"XML", ColumnKind::Text}},
        {"ENUM", {"ENUM", ColumnKind::Text}}};
    if (!t.empty() && t.front() == '_') {  // array element type from udt_name
      col.kind = ColumnKind::Array;
      static const std::map<std::string, std::string> elem = {{"_INT4", "INTEGER"}, {"_INT8", "BIGINT"},
                                                              {"_INT2", "SMALLINT"}, {"_TEXT", "TEXT"},
                                                              {"_VARCHAR", "VARCHAR"}, {"_NUMERIC", "NUMERIC"},
                                                              {"_FLOAT8", "DOUBLE PRECISION"}, {"_BOOL", "BOOLEAN"}};
      const auto it = elem.find(t);
      // _INT4 becomes INTEGER[]. An element type missing from the table loses its underscore and
      // keeps its own name, so _UUID becomes UUID[].
      col.type_text = (it == elem.end() ? t.substr(1) : it->second) + "[]";
      return col;
    }
    if (const auto it = pg.find(t); it != pg.end()) {
      col.kind = it->second.second;
      // "WITHOUT TIME ZONE" doesn't contain this text, so one search tells the two forms apart.
      col.timezone = t.find("WITH TIME ZONE") != std::string::npos;
      const std::string& base = it->second.first;
      if (col.kind == ColumnKind::Text || col.kind == ColumnKind::Bytes) {
        col.type_text = t == "TEXT" ? base : with_length(base);
        // A single bit reads as "BIT", the text that marks a Boolean field.
        if (t == "BIT") col.type_text = length && *length != 1 ? "BIT(" + std::to_string(*length) + ")" : "BIT";
      } else if (col.kind == ColumnKind::Decimal) {
        col.type_text = numeric(base);
      } else if (col.kind == ColumnKind::DateTime && col.timezone) {
        col.type_text = "TIMESTAMP WITH TIME ZONE";
      } else if (col.kind == ColumnKind::Time && col.timezone) {
        col.type_text = "TIME WITH TIME ZONE";
      } else {
        col.type_text = base;
      }
      return col;
    }
    col.kind = ColumnKind::Unknown;
    col.type_text = t;
    return col;
  }

  if (mysql_like()) {
    // The sign is cut off so that the comparisons see the bare name, and is added to the display
    // text afterwards: "INT UNSIGNED" ends as "INTEGER UNSIGNED".
    const bool is_unsigned = t.find(" UNSIGNED") != std::string::npos;
    std::string base = is_unsigned ? t.substr(0, t.find(" UNSIGNED")) : t;
    const std::string suffix = is_unsigned ? " UNSIGNED" : "";
    if (base == "INT") base = "INTEGER";
    if (base == "VARCHAR" || base == "CHAR" || base == "VARBINARY" || base == "BINARY") {
      col.kind = base.find("BINARY") != std::string::npos ? ColumnKind::Bytes : ColumnKind::Text;
      col.type_text = with_length(base);
    } else if (base == "TEXT" || base == "TINYTEXT" || base == "MEDIUMTEXT" || base == "LONGTEXT" || base == "ENUM" ||
               base == "SET") {
      col.kind = ColumnKind::Text;
      col.type_text = base;
    } else if (base.find("BLOB") != std::string::npos) {
      col.kind = ColumnKind::Bytes;
      col.type_text = base;
    } else if (base == "TINYINT" || base == "SMALLINT" || base == "MEDIUMINT" || base == "INTEGER" ||
               base == "BIGINT" || base == "YEAR") {
      col.kind = ColumnKind::Integer;
      // The width is shown for TINYINT because TINYINT(1) is how a BOOL column is listed; for the
      // wider integers it says nothing about the values.
      col.type_text = (base == "TINYINT" && precision ? "TINYINT(" + std::to_string(*precision) + ")" : base) + suffix;
      // An integer's number is a display width or a digit count from the catalog, not a decimal
      // precision, so it is cleared once the text is built.
      col.precision.reset();
    } else if (base == "DECIMAL" || base == "NUMERIC") {
      col.kind = ColumnKind::Decimal;
      col.type_text = numeric(base) + suffix;
    } else if (base == "FLOAT" || base == "DOUBLE" || base == "REAL") {
      col.kind = ColumnKind::Float;
      col.type_text = base + suffix;
    } else if (base == "DATETIME" || base == "TIMESTAMP") {
      col.kind = ColumnKind::DateTime;
      col.type_text = base;
      // MySQL keeps no fraction when the type has no argument, so a missing one is a known 0
      // rather than unknown.
      col.fraction_digits = first_arg.value_or(0);
    } else if (base == "DATE") {
      col.kind = ColumnKind::Date;
      col.type_text = base;
    } else if (base == "TIME") {
      col.kind = ColumnKind::Time;
      col.type_text = base;
      col.fraction_digits = first_arg.value_or(0);
    } else if (base == "BIT") {
      col.kind = ColumnKind::Integer;
      col.type_text = with_length(base);
    } else if (base == "JSON") {
      col.kind = ColumnKind::Json;
      col.type_text = base;
    } else {
      col.kind = ColumnKind::Unknown;
      // Uses the full name and not `base`, so an UNSIGNED stays visible.
      col.type_text = t;
    }
    return col;
  }

  if (type_ == DatabaseType::SQL_SERVER) {
    if (t == "VARCHAR" || t == "NVARCHAR" || t == "CHAR" || t == "NCHAR") {
      col.kind = ColumnKind::Text;
      // The -1 is replaced by the word max and isn't stored as a length, so col.length stays
      // unset.
      if (length && *length == -1) {
        col.type_text = t + "(max)";
      } else {
        col.type_text = with_length(t);
      }
    } else if (t == "TEXT" || t == "NTEXT" || t == "XML") {
      col.kind = ColumnKind::Text;
      col.type_text = t;
    } else if (t == "VARBINARY" || t == "BINARY" || t == "IMAGE") {
      col.kind = ColumnKind::Bytes;
      // The catalog reports a length for IMAGE, although the type takes none in SQL, so it is left
      // out of the text.
      col.type_text = length && *length == -1 ? t + "(max)" : (t == "IMAGE" ? t : with_length(t));
    } else if (t == "INT" || t == "BIGINT" || t == "SMALLINT" || t == "TINYINT") {
      col.kind = ColumnKind::Integer;
      col.type_text = t == "INT" ? "INTEGER" : t;
    } else if (t == "BIT") {
      col.kind = ColumnKind::Boolean;
      col.type_text = "BIT";
    } else if (t == "DECIMAL" || t == "NUMERIC" || t == "MONEY" || t == "SMALLMONEY") {
      col.kind = ColumnKind::Decimal;
      // The money types have fixed digits and take no arguments in SQL.
      col.type_text = t.find("MONEY") != std::string::npos ? t : numeric(t);
    } else if (t == "FLOAT" || t == "REAL") {
      col.kind = ColumnKind::Float;
      col.type_text = t;
    } else if (t == "DATETIME" || t == "DATETIME2" || t == "SMALLDATETIME" || t == "DATETIMEOFFSET") {
      col.kind = ColumnKind::DateTime;
      // Among these types DATETIMEOFFSET alone stores an offset from UTC.
      col.timezone = t == "DATETIMEOFFSET";
      col.type_text = t;
    } else if (t == "DATE") {
      col.kind = ColumnKind::Date;
      col.type_text = t;
    } else if (t == "TIME") {
      col.kind = ColumnKind::Time;
      col.type_text = t;
    } else if (t == "UNIQUEIDENTIFIER") {
      col.kind = ColumnKind::Uuid;
      col.type_text = t;
    } else {
      col.kind = ColumnKind::Unknown;
      col.type_text = t;
    }
    return col;
  }

  if (type_ == DatabaseType::ORACLE) {
    if (t == "VARCHAR2" || t == "NVARCHAR2" || t == "CHAR" || t == "NCHAR") {
      col.kind = ColumnKind::Text;
      col.length = length;
      // Written as type_name writes it, with CHAR after the number, so a String of 50 reads
      // VARCHAR2(50 CHAR).
      col.type_text = length ? t + "(" + std::to_string(*length) + " CHAR)" : t;
      // The national types count characters in any case and accept no CHAR, so their text is built
      // again without it: NVARCHAR2(50).
      if (t.front() == 'N') col.type_text = with_length(t);
    } else if (t == "CLOB" || t == "NCLOB" || t == "LONG") {
      col.kind = ColumnKind::Text;
      col.type_text = t;
    } else if (t == "BLOB" || t == "RAW" || t == "LONG RAW") {
      col.kind = ColumnKind::Bytes;
      col.type_text = t == "RAW" ? with_length(t) : t;
    } else if (t == "NUMBER") {
      // NUMBER(p, 0) holds whole numbers; any other NUMBER keeps its fraction.
      col.kind = (precision && scale && *scale == 0) ? ColumnKind::Integer : ColumnKind::Decimal;
      // NUMBER(10,0) shows as INTEGER and NUMBER(10,2) as NUMBER(10, 2). A NUMBER without digits
      // stays NUMBER and a decimal, because it can hold fractions.
      col.type_text = col.kind == ColumnKind::Integer ? "INTEGER" : numeric("NUMBER");
    } else if (t == "INTEGER") {
      col.kind = ColumnKind::Integer;
      col.type_text = t;
    } else if (t == "FLOAT" || t == "BINARY_FLOAT" || t == "BINARY_DOUBLE") {
      col.kind = ColumnKind::Float;
      col.type_text = t;
    } else if (t == "DATE" || t.rfind("TIMESTAMP", 0) == 0) {
      // An Oracle DATE carries a time of day.
      col.kind = ColumnKind::DateTime;
      // Also true for WITH LOCAL TIME ZONE, which is then shown under the same text as the plain
      // zoned type.
      col.timezone = t.find("TIME ZONE") != std::string::npos;
      col.type_text = t == "DATE" ? "DATE" : (col.timezone ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP");
    } else if (t.rfind("INTERVAL DAY", 0) == 0) {
      // The start of the name is compared because a second argument stays in it: "INTERVAL DAY(2)
      // TO SECOND(6)" has become "INTERVAL DAY TO SECOND(6)". A year-to-month interval doesn't
      // match and ends as Unknown.
      col.kind = ColumnKind::Interval;
      col.type_text = "INTERVAL DAY TO SECOND";
    } else {
      col.kind = ColumnKind::Unknown;
      col.type_text = t;
    }
    return col;
  }

  // SQLite: the declared type decides, then the affinity rules.
  std::string base = t;
  // SQLite allows a column without a type, and such a column can hold anything.
  if (base.empty()) {
    col.kind = ColumnKind::Unknown;
    col.type_text = "NULL";
    return col;
  }
  // Looked up before the affinity rules, which would judge some of these names differently:
  // BOOLEAN and DATETIME would fall through to a decimal, and JSON TEXT would be plain text.
  static const std::map<std::string, ColumnKind> exact = {
      {"VARCHAR", ColumnKind::Text},   {"CHAR", ColumnKind::Text},         {"NVARCHAR", ColumnKind::Text},
      {"NCHAR", ColumnKind::Text},     {"TEXT", ColumnKind::Text},         {"CLOB", ColumnKind::Text},
      {"INTEGER", ColumnKind::Integer}, {"INT", ColumnKind::Integer},      {"BIGINT", ColumnKind::Integer},
      {"SMALLINT", ColumnKind::Integer}, {"BOOLEAN", ColumnKind::Boolean}, {"BOOL", ColumnKind::Boolean},
      {"NUMERIC", ColumnKind::Decimal}, {"DECIMAL", ColumnKind::Decimal},  {"REAL", ColumnKind::Float},
      {"FLOAT", ColumnKind::Float},    {"DOUBLE", ColumnKind::Float},     {"DATE", ColumnKind::Date},
      {"DATETIME", ColumnKind::DateTime}, {"TIMESTAMP", ColumnKind::DateTime}, {"TIME", ColumnKind::Time},
      {"BLOB", ColumnKind::Bytes},     {"JSON", ColumnKind::Json},        {"BIT", ColumnKind::Boolean},
      {"JSON TEXT", ColumnKind::Json}};
  if (const auto it = exact.find(base); it != exact.end()) {
    col.kind = it->second;
  } else if (base.find("INT") != std::string::npos) {
    // INT is tested first, as in SQLite's own rules, so a name that holds both INT and CHAR is an
    // integer.
    col.kind = ColumnKind::Integer;
  } else if (base.find("CHAR") != std::string::npos || base.find("CLOB") != std::string::npos ||
             base.find("TEXT") != std::string::npos) {
    col.kind = ColumnKind::Text;
  } else if (base.find("BLOB") != std::string::npos) {
    col.kind = ColumnKind::Unknown;
  } else if (base.find("REAL") != std::string::npos || base.find("FLOA") != std::string::npos ||
             base.find("DOUB") != std::string::npos) {
    col.kind = ColumnKind::Float;
  } else {
    // SQLite gives NUMERIC affinity to a name that matches none of its words, so a column declared
    // STRING counts as a decimal here.
    col.kind = ColumnKind::Decimal;
  }
  // Done after the kind is chosen, so this changes the display text alone.
  if (base == "INT") base = "INTEGER";
  if (base == "BOOL") base = "BOOLEAN";
  // These four names show and store their length. Any other text type is shown by its bare name.
  if (col.kind == ColumnKind::Text && (base == "VARCHAR" || base == "CHAR" || base == "NVARCHAR" || base == "NCHAR")) {
    col.type_text = with_length(base);
  } else if (col.kind == ColumnKind::Decimal && (base == "NUMERIC" || base == "DECIMAL")) {
    col.type_text = numeric(base);
  } else {
    col.type_text = base;
  }
  return col;
}

// Joins the rows of the three catalog queries into tables. The column rows come first because they
// alone create a table; key rows of a table not seen there are passed over. All names are
// normalised before they are compared, so the three sets meet under one spelling.
std::vector<TableInfo> Dialect::tables_from_catalog(const std::vector<std::vector<Value>>& columns,
                                                    const std::vector<std::vector<Value>>& primary_keys,
                                                    const std::vector<std::vector<Value>>& foreign_keys) const {
  std::vector<TableInfo> tables;
  // Keeps positions and not pointers, since adding a table may move the vector's contents. For the
  // same reason a pointer from table() must not be held across a push_back to tables.
  std::map<std::string, std::size_t> index;
  auto table = [&](const std::string& name) -> TableInfo* {
    const auto it = index.find(name);
    return it == index.end() ? nullptr : &tables[it->second];
  };
  for (const auto& row : columns) {
    // The code below reads seven values without further checks, so a shorter row is skipped.
    if (row.size() < 7) continue;
    const std::string tname = normalize_name(text_of(row[0]));
    if (!index.count(tname)) {
      index.emplace(tname, tables.size());
      // Tables keep the order in which they first appear. The schema stays empty when the row has
      // none or holds NULL.
      tables.push_back(TableInfo{tname, row.size() > 7 ? text_of(row[7]) : std::string(), {}, {}, {}});
    }
    ColumnInfo col = column_from_catalog(normalize_name(text_of(row[1])), text_of(row[2]), int_of(row[3]),
                                         int_of(row[4]), int_of(row[5]));
    const std::string nullable = upper(text_of(row[6]));
    // Drivers report this as words, letters or numbers. Whatever isn't a known "no" counts as
    // nullable, a missing value included.
    col.nullable = !(nullable == "NO" || nullable == "N" || nullable == "0" || nullable == "FALSE");
    // SQL Server and Oracle rows stop at seven values, so their columns keep ColumnInfo's defaults
    // for both flags.
    if (row.size() > 9) {
      col.filled_on_insert = truth_of(row[8]);
      col.generated = truth_of(row[9]);
    }
    // Only PostgreSQL's rows are this long. Its catalog also gives this number for dates and
    // intervals, so the kind is checked first.
    if (row.size() > 10 && (col.kind == ColumnKind::DateTime || col.kind == ColumnKind::Time)) {
      col.fraction_digits = int_of(row[10]);
    }
    table(tname)->columns.push_back(std::move(col));
  }
  for (const auto& row : primary_keys) {
    if (row.size() < 2) continue;
    // Appends in row order, which the query has made the order of the key.
    if (TableInfo* t = table(normalize_name(text_of(row[0])))) t->primary_key.push_back(normalize_name(text_of(row[1])));
  }
  for (const auto& row : foreign_keys) {
    if (row.size() < 5) continue;
    TableInfo* t = table(normalize_name(text_of(row[1])));
    if (t == nullptr) continue;
    const std::string name = normalize_name(text_of(row[0]));
    // Compares with the last key alone, so a two-column key makes one entry from its first row and
    // extends it with the second. The table is looked up for each row, so equal names on different
    // tables stay separate.
    if (t->foreign_keys.empty() || t->foreign_keys.back().name != name) {
      t->foreign_keys.push_back(ForeignKeyInfo{name, {}, normalize_name(text_of(row[3])), {}});
    }
    // Both lists grow by one for each row, so entries at the same position belong together.
    t->foreign_keys.back().columns.push_back(normalize_name(text_of(row[2])));
    t->foreign_keys.back().referred_columns.push_back(normalize_name(text_of(row[4])));
  }
  return tables;
}

}  // namespace vx::adaptors::database
