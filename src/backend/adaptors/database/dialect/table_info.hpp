#pragma once
// A database table as reflection describes it: columns with the SQL type
// text the toolkit renders ("VARCHAR(50)", "NUMERIC(12, 2)", "BIT"), the
// declared length, the host value kind, and the key constraints.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::adaptors::database {

// The host type values of a column are read into.
enum class ColumnKind {
  Text,
  Bytes,
  Boolean,
  Integer,
  Float,
  Decimal,
  DateTime,
  Date,
  Time,
  Interval,
  Uuid,
  Json,
  Array,
  Unknown,  // a type the layer does not recognise: no value type
};

// Python's name of the host type ("str", "Decimal", "dict"), for messages.
[[nodiscard]] std::string_view column_kind_python_name(ColumnKind kind);

struct ColumnInfo {
  std::string name;
  std::string type_text;
  std::optional<int> length;
  ColumnKind kind = ColumnKind::Text;
  bool nullable = true;
  bool timezone = false;  // date-times: aware values
  std::optional<int> precision;
  std::optional<int> scale;
  // Date-times and times: the digits of a second the column keeps (0 to 6); none
  // where the kind keeps what it is given or the catalog does not say.
  std::optional<int> fraction_digits;
  // The table gives the column a value when an insert leaves it out: a
  // default, a sequence, an identity, AUTO_INCREMENT or a rowid.
  bool filled_on_insert = false;
  // The table computes every value itself (generated columns, identities
  // GENERATED ALWAYS) and refuses one an insert gives.
  bool generated = false;
};

struct ForeignKeyInfo {
  std::string name;
  std::vector<std::string> columns;
  std::string referred_table;
  std::vector<std::string> referred_columns;
};

// A table as statements name it: in its schema where the catalog gave one
// (PostgreSQL searches its own catalog, and temporary tables, before the
// schema a table was listed from), else by its name alone.
struct TableRef {
  std::string_view schema;
  std::string_view name;
  TableRef(std::string_view table_name) : name(table_name) {}  // NOLINT: a bare name is a reference
  TableRef(const std::string& table_name) : name(table_name) {}  // NOLINT
  TableRef(const char* table_name) : name(table_name) {}  // NOLINT
  TableRef(std::string_view schema_name, std::string_view table_name) : schema(schema_name), name(table_name) {}
};

struct TableInfo {
  std::string name;
  std::string schema;  // where the catalog listed the table; empty where the kind names none
  std::vector<ColumnInfo> columns;
  std::vector<std::string> primary_key;
  std::vector<ForeignKeyInfo> foreign_keys;

  [[nodiscard]] TableRef ref() const { return TableRef(schema, name); }

  [[nodiscard]] const ColumnInfo* column(std::string_view column_name) const {
    for (const auto& c : columns) {
      if (c.name == column_name) return &c;
    }
    return nullptr;
  }
};

}  // namespace vx::adaptors::database
