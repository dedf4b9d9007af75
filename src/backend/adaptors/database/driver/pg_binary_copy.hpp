#pragma once
// PostgreSQL's binary COPY rows for the column types whose binary form
// holds exactly what the server would read from the value's text: the
// server then skips parsing numbers, dates and times, the larger part of
// its work in a bulk load. A value whose text the server would read in any
// other way (or refuse) has no binary form here, and its rows go as text.
#include <string>
#include <string_view>

#include "backend/adaptors/database/dialect/table_info.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::database {

enum class PgBinaryType {
  None,  // no binary form: the rows go as text
  Int2,
  Int4,
  Int8,
  Bool,
  Float8,
  Numeric,
  Text,  // text, varchar(n), char(n): the server applies the length itself
  Bytea,
  Date,
  Timestamp,
  TimestampTz,
};

// The binary form of a reflected PostgreSQL column (domains reflect as
// their base type, whose binary form they take).
[[nodiscard]] PgBinaryType pg_binary_type(const ColumnInfo& column);

// The signature, flags and header extension that open the data, and the
// field count of -1 that ends it.
[[nodiscard]] std::string_view pg_binary_copy_header();
[[nodiscard]] std::string_view pg_binary_copy_trailer();

// Appends `v` as one field (its length, then its bytes; -1 for NULL); false,
// with `out` as it was, where the value has no binary form for `type`.
bool append_pg_binary_value(std::string& out, PgBinaryType type, const Value& v);

// A number's text as numeric_in reads it ("-12.50", "1E+5", "1e-07") in
// numeric's binary form: the same digits, weight and display scale. False
// for text it would not read, or read only as NaN or infinity, and for
// values beyond a thousand digits.
bool append_pg_numeric(std::string& out, std::string_view text);

}  // namespace vx::adaptors::database
