/*
 * Does the arithmetic of paging by number, where positions are still kept as record offsets in
 * steps of the page size. An offset parameter takes precedence over a page number when a scheme
 * has both.
 */
#include "backend/adaptors/api/endpoints/paging/page_numbers.hpp"

#include <algorithm>
#include <exception>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/paging/rows.hpp"
#include "backend/adaptors/api/pagination.hpp"

namespace vx::adaptors::api::paging {

bool positions_by_page_number(const Pagination& scheme) {
  const bool offset = scheme.offset_parameter && !scheme.offset_parameter->empty();
  const bool page = scheme.page_number_parameter && !scheme.page_number_parameter->empty();
  return !offset && page;
}

std::int64_t rows_before(const Pagination& scheme, std::int64_t per_page, std::int64_t offset) {
  if (!positions_by_page_number(scheme) || per_page <= 0 || offset <= 0) return 0;
  // Offset 250 in pages of 100 lies 50 rows into its page.
  return offset % per_page;
}

bool shows_own_page_rows(const ExtractEndpointResponse& page, std::int64_t per_page) {
  const auto rows = static_cast<std::int64_t>(row_count(page));
  return page.is_success && !page.is_last_page && rows > 0 && rows != per_page;
}

std::int64_t first_record_of_page(std::int64_t offset, std::int64_t size, std::int64_t service_page_rows) {
  // Dividing first gives the page index, so the order matters: offset 200 in size 100 is index 2,
  // which is record 100 when the service's pages hold 50. The size must not be 0.
  return offset / size * service_page_rows;
}

bool halves_on_page_boundaries(std::int64_t offset, std::int64_t size) {
  return size % 2 == 0 && offset % (size / 2) == 0;
}

std::int64_t next_page_position(std::int64_t position, std::int64_t per_page) { return position + per_page; }

bool ends_after(const Pagination& scheme, const ExtractEndpointResponse& page, std::int64_t received_before) {
  try {
    return scheme.is_last_page(ExtractResponsePageView(page), received_before);
  } catch (const std::exception&) {
    return page.is_last_page;
  }
}

std::optional<std::int64_t> pages_end_at(std::int64_t next, std::int64_t total, std::int64_t received,
                                         std::int64_t start, std::int64_t page_size) {
  const std::int64_t rows = received - start;
  if (rows <= 0) return std::nullopt;
  // Rounds up: next 100, total 230, 50 rows received from 0 and page_size 100 leave 180 rows, or 4
  // pages, ending at 500. A total already reached gives next itself.
  return next + (std::max<std::int64_t>(total - received, 0) + rows - 1) / rows * page_size;
}

}  // namespace vx::adaptors::api::paging
