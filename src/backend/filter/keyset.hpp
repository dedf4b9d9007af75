#pragma once
// Keyset pagination: each page after the first asks for the records whose
// keyset field (as a rule the primary key) is greater than its value in the
// last record of the previous page, joined by AND to the user's filter.
#include <optional>
#include <string>

#include "backend/core/value.hpp"
#include "backend/filter/query.hpp"

namespace vx {
class Table;
}  // namespace vx

namespace vx::filter {

// [keyset_field] > last_keyset_value, with the value fixed (no formula).
[[nodiscard]] AtomicQueryPtr create_keyset_condition(const std::string& keyset_field, const Value& last_keyset_value,
                                                     const std::optional<std::string>& connection_id = std::nullopt,
                                                     const std::optional<std::string>& table_name = std::nullopt,
                                                     const QueryStep* step = nullptr);

// The condition itself without a user filter; else AND(original, condition).
// ValueError (the stored form's validation) when the user filter is not a
// standard query.
[[nodiscard]] QueryPtr combine_with_keyset(const QueryPtr& original_query, const AtomicQueryPtr& keyset_condition,
                                           const std::optional<std::string>& connection_id = std::nullopt,
                                           const std::optional<std::string>& table_name = std::nullopt,
                                           const QueryStep* step = nullptr);

// A table with a primary-key field, under no language or one that writes
// Greater Than.
[[nodiscard]] bool supports_keyset_pagination(const Table* table, const QueryLanguage* query_language = nullptr);

}  // namespace vx::filter
