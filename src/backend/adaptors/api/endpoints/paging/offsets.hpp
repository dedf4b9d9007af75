#pragma once
// Paging by offsets: each request names the place of its first record.
// A batch that comes back short while more rows follow is completed before
// anything after it is handed on, rows a service sent beyond its batch
// leave the later page, and a read whose reader leaves rows out ends at
// the total only once the rows it kept reach it.
#include <cstdint>
#include <optional>

namespace vx::adaptors::api {
class ExtractEndpointResponse;
struct Pagination;
}

namespace vx::adaptors::api::paging {

[[nodiscard]] bool positions_by_offset(const Pagination& scheme);

// The place of the record after `page`.
[[nodiscard]] std::int64_t offset_after(const ExtractEndpointResponse& page);

// Whether rows follow `last`, the last page of a batch that came back
// short of its planned size: a successful page, not the last, with rows.
[[nodiscard]] bool more_rows_follow(const ExtractEndpointResponse& last);

// A service that sends more rows than a batch asked for sends the first
// rows of the batches planned after it as well: those rows were handed on
// already (up to `handed_until`), and leave the later page. `handed_until`
// moves past the rows of `page`.
void drop_rows_handed_on(ExtractEndpointResponse& page, std::int64_t& handed_until);

// The scheme's total of `page` when the rows handed on reach it; none when
// the page states no total or the rows fall short of it.
[[nodiscard]] std::optional<std::int64_t> total_reached(const Pagination& scheme, const ExtractEndpointResponse& page,
                                                        std::int64_t handed_until);

// Whether the rows kept of those handed on (all but the `left_out` the
// reader left out) reach `total`.
[[nodiscard]] bool kept_rows_reach(std::int64_t handed_until, std::int64_t left_out, std::int64_t total);

}  // namespace vx::adaptors::api::paging
