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

// The error text without its "[SQL:" and "[parameters:" lines, trimmed.
[[nodiscard]] std::string trim_raw_error(std::string_view error_str);

}  // namespace vx::adaptors::database
