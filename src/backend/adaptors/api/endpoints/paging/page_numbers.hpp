#pragma once
// Paging by page numbers: each request names a page of one page size,
// since a page index means nothing under another size. A page-numbered
// service answers whole pages, so a read from an offset inside a page
// starts at that page and drops the rows before the offset; a page number
// advances one page whatever the page held; and a page number says where
// a page is, not how many records came before it, so an end by a total is
// judged on the records the service sent so far.
#include <cstdint>
#include <optional>

namespace vx::adaptors::api {
class ExtractEndpointResponse;
struct Pagination;
}

namespace vx::adaptors::api::paging {

// A scheme that positions a page by its number (and not by an offset).
[[nodiscard]] bool positions_by_page_number(const Pagination& scheme);

// The rows to drop of the first page for a read from `offset`, with pages
// of `per_page` rows; 0 for a scheme that positions by offset.
[[nodiscard]] std::int64_t rows_before(const Pagination& scheme, std::int64_t per_page, std::int64_t offset);

// Whether `page`, the first of a read asked for pages of `per_page` rows,
// shows the service's own page size: a full page (not the last) of another
// number of rows.
[[nodiscard]] bool shows_own_page_rows(const ExtractEndpointResponse& page, std::int64_t per_page);

// The place of the first record of the page at `offset` in pages of
// `size`, for a service whose full pages hold `service_page_rows`.
[[nodiscard]] std::int64_t first_record_of_page(std::int64_t offset, std::int64_t size,
                                                std::int64_t service_page_rows);

// Whether the page of `size` at `offset` halves into two pages on page
// boundaries.
[[nodiscard]] bool halves_on_page_boundaries(std::int64_t offset, std::int64_t size);

// The position of the page after the one asked for at `position`.
[[nodiscard]] std::int64_t next_page_position(std::int64_t position, std::int64_t per_page);

// Whether `page` is the last, `received_before` records having come in the
// pages before it.
[[nodiscard]] bool ends_after(const Pagination& scheme, const ExtractEndpointResponse& page,
                              std::int64_t received_before);

// Where the batches planned ahead stop for a first page's `total`: the page
// number after the pages of `page_size` that hold the rest, the first
// pages having given `received - start` rows and the next page planned at
// `next`. None when the first pages gave no rows.
[[nodiscard]] std::optional<std::int64_t> pages_end_at(std::int64_t next, std::int64_t total, std::int64_t received,
                                                       std::int64_t start, std::int64_t page_size);

}  // namespace vx::adaptors::api::paging
