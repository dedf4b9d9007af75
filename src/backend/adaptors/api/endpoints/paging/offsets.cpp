/*
 * Places pages by pagination_offset_value plus their row count. The caller owns handed_until, the
 * exclusive end of the rows handed on, and must pass pages in offset order, since whatever lies
 * below that mark is cut.
 */
#include "backend/adaptors/api/endpoints/paging/offsets.hpp"

#include <algorithm>
#include <exception>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/paging/rows.hpp"
#include "backend/adaptors/api/pagination.hpp"

namespace vx::adaptors::api::paging {

bool positions_by_offset(const Pagination& scheme) {
  return scheme.offset_parameter && !scheme.offset_parameter->empty();
}

std::int64_t offset_after(const ExtractEndpointResponse& page) {
  return page.pagination_offset_value + static_cast<std::int64_t>(row_count(page));
}

bool more_rows_follow(const ExtractEndpointResponse& last) {
  return last.is_success && !last.is_last_page && row_count(last) != 0;
}

void drop_rows_handed_on(ExtractEndpointResponse& page, std::int64_t& handed_until) {
  // With handed_until at 120, a page at 100 with 50 rows loses 20, then starts at 120 and moves
  // the mark to 150.
  if (page.pagination_offset_value < handed_until) {
    drop_leading_rows(page, handed_until - page.pagination_offset_value);
  }
  // The maximum stops a page that ends below the mark from moving it back.
  handed_until = std::max(handed_until, offset_after(page));
}

std::optional<std::int64_t> total_reached(const Pagination& scheme, const ExtractEndpointResponse& page,
                                          std::int64_t handed_until) {
  try {
    const auto total = scheme.total_entries(ExtractResponsePageView(page));
    // A total that throws when read counts as not stated.
    if (total && handed_until >= *total) return total;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool kept_rows_reach(std::int64_t handed_until, std::int64_t left_out, std::int64_t total) {
  return handed_until - left_out >= total;
}

}  // namespace vx::adaptors::api::paging
