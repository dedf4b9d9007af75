#pragma once
// Rows in the text MariaDB's LOAD DATA reads by default: values separated
// by tabs, a line per row, backslash escapes, \N for null.
#include <vector>

#include "backend/adaptors/database/dialect/table_info.hpp"
#include "backend/adaptors/database/driver/session.hpp"

namespace vx::adaptors::database {

// Appends `rows` (one value per column) to `out`, a line each, and returns
// true; false (`out` then to be let go) at the first column or value whose
// text the server might read otherwise than the value bound to a statement:
// a column of a kind whose text means something else (BIT, YEAR, ENUM,
// SET, binary, JSON) or unknown, a value of another kind than its column's,
// a float that is not finite, a date-time or time with more digits of a
// second than its column keeps.
[[nodiscard]] bool encode_mariadb_load_rows(const std::vector<Row>& rows,
                                            const std::vector<const ColumnInfo*>& columns, BulkText& out);

// Whether a MariaDB column holds whole numbers as given and compares them as
// numbers: TINYINT to BIGINT, signed or not; not BIT or YEAR, which read
// digits otherwise.
[[nodiscard]] bool mariadb_whole_number_column(const ColumnInfo& column);

}  // namespace vx::adaptors::database
