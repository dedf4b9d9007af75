#pragma once
// Keyset paging: each page after the first asks for the records whose
// keyset field is greater than its value in the last row of the page
// before, joined to the read's own filter; a page whose last key does not
// advance past the one before ends the paging, and a page short of the
// page size is the last.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/core/value.hpp"
#include "backend/filter/query.hpp"

namespace vx::adaptors::api {
class ExtractEndpointResponse;
}

namespace vx::adaptors::api::paging {

// The keyset field's value in the page's last row; none when the row has
// none (or is not an object).
[[nodiscard]] std::optional<Value> last_key(const ExtractEndpointResponse& page, const std::string& field);

// Whether the key `now` lies past the key `before` (differs, for keys
// that do not order).
[[nodiscard]] bool advances(const Value& before, const Value& now);

// Whether more pages follow a page of `rows` rows in pages of `per_page`.
[[nodiscard]] bool keys_follow(std::int64_t rows, std::int64_t per_page);

// The read's filter `original` joined to the condition that `field` lies
// past `key`, on the filter's own table, else on `table`.
[[nodiscard]] filter::QueryPtr query_past_key(const std::string& field, const Value& key,
                                              const filter::QueryPtr& original, std::optional<std::string> table,
                                              const std::optional<std::string>& connection_id);

}  // namespace vx::adaptors::api::paging
