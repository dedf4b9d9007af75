/*
 * Counts and trims a page's data_list. Both cuts replace the list with a window of itself, but
 * only the cut at the front moves pagination_offset_value, since the remaining rows then start
 * later.
 */
#include "backend/adaptors/api/endpoints/paging/rows.hpp"

#include <algorithm>
#include <limits>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"

namespace vx::adaptors::api::paging {

std::size_t row_count(const ExtractEndpointResponse& page) { return page.data_list.size(); }

std::size_t success_rows(const std::vector<std::shared_ptr<ExtractEndpointResponse>>& pages) {
  std::size_t n = 0;
  for (const auto& p : pages) {
    if (p->is_success) n += row_count(*p);
  }
  return n;
}

std::int64_t record_count(const ExtractEndpointResponse& page) {
  return static_cast<std::int64_t>(page.data_list.objects());
}

void keep_leading_rows(ExtractEndpointResponse& page, std::int64_t records) {
  // A negative count becomes 0 first, as the cast would turn it into a huge size.
  const std::size_t rows = page.data_list.rows_holding(static_cast<std::size_t>(std::max<std::int64_t>(records, 0)));
  page.data_list = page.data_list.window(0, rows);
}

std::int64_t drop_leading_rows(ExtractEndpointResponse& page, std::int64_t rows) {
  if (rows <= 0 || !page.data_list.is_list()) return 0;
  // Asking for 5 rows of a page of 3 drops 3, moves the offset by 3 and returns 3.
  const auto dropped = std::min<std::int64_t>(rows, static_cast<std::int64_t>(page.data_list.size()));
  page.data_list = page.data_list.window(static_cast<std::size_t>(dropped), std::numeric_limits<std::size_t>::max());
  page.pagination_offset_value += dropped;
  return dropped;
}

}  // namespace vx::adaptors::api::paging
