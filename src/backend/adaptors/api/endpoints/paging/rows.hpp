#pragma once
// The rows of a page as every paging kind counts and cuts them: the rows a
// page holds, the records they make, and the cuts at either end that keep a
// page's offset telling where the next page starts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vx::adaptors::api {
class ExtractEndpointResponse;
}

namespace vx::adaptors::api::paging {

// The rows of a page: a list's items, a map's keys; 0 without a record list.
[[nodiscard]] std::size_t row_count(const ExtractEndpointResponse& page);

// The rows of the successful pages of a batch.
[[nodiscard]] std::size_t success_rows(const std::vector<std::shared_ptr<ExtractEndpointResponse>>& pages);

// The records `page` makes: its rows that are objects (a row that is not
// one is passed over, and takes no part of a limit).
[[nodiscard]] std::int64_t record_count(const ExtractEndpointResponse& page);

// Cuts the rows of `page` to the first that make `records` records.
void keep_leading_rows(ExtractEndpointResponse& page, std::int64_t records);

// Drops up to `rows` leading rows of `page`, its offset moved on by as many,
// so that its offset and its rows still tell where the next page starts.
// The rows dropped.
std::int64_t drop_leading_rows(ExtractEndpointResponse& page, std::int64_t rows);

}  // namespace vx::adaptors::api::paging
