#pragma once
// The SQL of one database kind: quoting, paging, savepoints, column type
// names for table creation, LIKE, parameter limits and IN lists, display
// literals, and the catalog queries reflection runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/database/database_types.hpp"
#include "backend/adaptors/database/dialect/table_info.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::database {

// The generic column types tables are created with.
enum class GenericType {
  Text,
  String,
  Boolean,
  Integer,
  Numeric,
  Date,
  DateTime,
  Time,
  Interval,
  Timestamp,
  LongText,
  Json,    // a JSON document
  Binary,  // bytes; of `length` where given
};

struct ColumnDef {
  std::string name;
  GenericType type = GenericType::Text;
  std::optional<int> length;  // String
  bool primary_key = false;
  bool not_null = false;  // implied by primary_key
  // Numeric: the digits in all and after the point, where the kind's own
  // default would not hold the values.
  std::optional<int> precision = std::nullopt;
  std::optional<int> scale = std::nullopt;
};

// The column made for numbers that need `whole` digits before the point and
// `fraction` after it.
struct NumericColumn {
  GenericType type = GenericType::Numeric;  // Text where no decimal column holds them
  std::optional<int> precision = std::nullopt;
  std::optional<int> scale = std::nullopt;
};

// Which placeholder style a transport's statements use.
enum class Placeholders { Dollar, Question };

class Dialect {
 public:
  explicit Dialect(DatabaseType type, Placeholders placeholders);
  // The dialect of a kind as its own transport speaks it.
  [[nodiscard]] static const Dialect& of(DatabaseType type);

  [[nodiscard]] DatabaseType type() const noexcept { return type_; }
  [[nodiscard]] Placeholders placeholders() const noexcept { return placeholders_; }

  // Identifier quoting: every name is quoted, embedded quotes doubled. On
  // Oracle a lower-case name stands for the upper-case one the catalog holds.
  [[nodiscard]] std::string quote(std::string_view identifier) const;
  // A table in statements: its schema, a dot and its name, each quoted; the
  // name alone where the reference has no schema.
  [[nodiscard]] std::string quote_table(const TableRef& table) const;
  // The placeholder of the 1-based parameter `n`.
  [[nodiscard]] std::string placeholder(std::size_t n) const;

  // `select` with ORDER BY `order_by` (SQL text, may be empty) and paging.
  // SQL Server and Oracle page with OFFSET ... FETCH, which SQL Server only
  // accepts after an ORDER BY.
  [[nodiscard]] std::string paginate(std::string_view select, std::string_view order_by, std::optional<std::int64_t> limit,
                                     std::optional<std::int64_t> offset) const;

  [[nodiscard]] std::string savepoint_sql(std::string_view name) const;
  // Empty where the database has no RELEASE (SQL Server, Oracle).
  [[nodiscard]] std::string release_savepoint_sql(std::string_view name) const;
  [[nodiscard]] std::string rollback_to_savepoint_sql(std::string_view name) const;

  [[nodiscard]] std::string type_name(GenericType type, std::optional<int> length = std::nullopt) const;
  // The most digits a decimal column of the kind holds, in all and after
  // the point; none where its bare NUMERIC holds any number of digits.
  struct DecimalLimits {
    int precision;
    int scale;
  };
  [[nodiscard]] std::optional<DecimalLimits> decimal_limits() const;
  // The column for numbers of at most `whole` digits before the point and
  // `fraction` after it: where the kind's decimal columns are of a fixed
  // size, one with at least the room of its default column beside the
  // digits needed (so later rows of the same source fit as before), text
  // where no decimal column holds them.
  // SQLite's NUMERIC column, which keeps a double, holds numbers of up to
  // kSqliteNumericDigits digits; text holds the others.
  [[nodiscard]] NumericColumn numeric_column(std::int64_t whole, std::int64_t fraction) const;
  static constexpr std::int64_t kSqliteNumericDigits = 15;
  // CREATE TABLE with the key columns NOT NULL and one PRIMARY KEY clause.
  [[nodiscard]] std::string create_table_sql(const TableRef& table, const std::vector<ColumnDef>& columns) const;
  // The schema unqualified names are created in (one row, one value), or
  // empty where tables are named without one.
  [[nodiscard]] std::string current_schema_sql() const;

  // `column` LIKE '%' || value || '%' in the database's concatenation.
  [[nodiscard]] std::string contains_sql(std::string_view column_sql, std::string_view value_sql) const;
  // `column` LIKE pattern ESCAPE '\'; escape_like makes a pattern literal.
  [[nodiscard]] std::string like_sql(std::string_view column_sql, std::string_view pattern_sql) const;
  [[nodiscard]] static std::string escape_like(std::string_view text);

  // The most bound parameters one statement may carry.
  [[nodiscard]] std::size_t max_parameters() const noexcept;
  // `column` IN (...) over parameters first_param .. first_param+count-1,
  // in Oracle's ORed groups of 1,000. A list beyond the parameter cap
  // becomes one array parameter on PostgreSQL (`array_param` true) and is an
  // error elsewhere. An empty list is a condition that matches nothing.
  struct InList {
    std::string sql;
    bool array_param = false;
  };
  [[nodiscard]] InList in_list_sql(std::string_view column_sql, std::size_t first_param, std::size_t count) const;

  // A value written inline for display (never for execution).
  [[nodiscard]] std::string literal(const Value& value) const;

  // Catalog queries of the default schema. Each returns rows in the shape
  // the builder below reads:
  //   columns: table, column, data type, character length, precision,
  //            scale, nullable ("YES"/"NO" or 1/0), and where the kind
  //            names one the table's schema, in column order (then, where
  //            the kind gives them, whether the table fills the column,
  //            whether it computes it, and a date-time's digits of a
  //            second);
  //   primary keys: table, column, in key order;
  //   foreign keys: constraint, table, column, referred table, referred
  //            column, in key order.
  [[nodiscard]] std::string columns_catalog_sql() const;
  [[nodiscard]] std::string primary_keys_catalog_sql() const;
  [[nodiscard]] std::string foreign_keys_catalog_sql() const;
  // One row when a table of that name (the one parameter) is in the default schema.
  [[nodiscard]] std::string has_table_sql() const;
  // A name as the catalog holds it: Oracle's lower-case names in upper case.
  [[nodiscard]] std::string denormalize_name(std::string_view name) const;

  // Tables from the three catalog results, in the order tables first appear
  // among the column rows.
  [[nodiscard]] std::vector<TableInfo> tables_from_catalog(const std::vector<std::vector<Value>>& columns,
                                                           const std::vector<std::vector<Value>>& primary_keys,
                                                           const std::vector<std::vector<Value>>& foreign_keys) const;
  // One column's type text and value kind from its catalog entry.
  [[nodiscard]] ColumnInfo column_from_catalog(std::string name, std::string data_type, std::optional<int> length,
                                               std::optional<int> precision, std::optional<int> scale) const;
  // Catalog names as shown: Oracle's upper-case names in lower case.
  [[nodiscard]] std::string normalize_name(std::string_view name) const;

 private:
  [[nodiscard]] bool postgres_like() const noexcept {
    return type_ == DatabaseType::POSTGRESQL || type_ == DatabaseType::COCKROACHDB;
  }
  [[nodiscard]] bool mysql_like() const noexcept {
    return type_ == DatabaseType::MYSQL || type_ == DatabaseType::MARIADB;
  }
  DatabaseType type_;
  Placeholders placeholders_;
};

}  // namespace vx::adaptors::database
