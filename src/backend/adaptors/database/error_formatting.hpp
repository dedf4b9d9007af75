#pragma once
// One short English sentence for the failure to write one record: what went
// wrong, with column, value, limit and constraint as far as the driver's
// text names them, then the error code and reference link.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adaptors/database/dialect/table_info.hpp"

namespace vx {
class ValueMap;
}

namespace vx::adaptors::database {

// Never throws: any failure of its own yields the error's full text.
[[nodiscard]] std::string format_record_error(const std::exception& error, const TableInfo* table = nullptr,
                                              const ValueMap* record_data = nullptr,
                                              std::optional<std::string_view> db_label = std::nullopt) noexcept;

// The same on an error already taken apart (text and the driver's error
// code), for callers that hold no exception object.
[[nodiscard]] std::string format_record_error_text(std::string_view error_str, std::optional<std::int64_t> error_code,
                                                   const TableInfo* table, const ValueMap* record_data,
                                                   std::optional<std::string_view> db_label);

// Whether the server refused a statement for naming a column its table
// lacks (a column dropped since the table was read): PostgreSQL's SQLSTATE
// 42703, MariaDB's and MySQL's error 1054, SQLite's fixed wording, which is
// all it gives. Any other statement of the table's rows fails the same way.
[[nodiscard]] bool names_missing_column(const std::exception& error) noexcept;

// The error text without its "[SQL:" and "[parameters:" lines, trimmed.
[[nodiscard]] std::string trim_raw_error(std::string_view error_str);

// What a failed record's report says of `error`: the server's or driver's
// own words, without the statement that failed and its values (a batch's
// statement holds every row's placeholders). Any other error's text as it
// is, but for such lines of a database error it quotes.
[[nodiscard]] std::string error_without_statement(const std::exception& error);

}  // namespace vx::adaptors::database
