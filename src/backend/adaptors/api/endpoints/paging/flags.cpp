/*
 * Reads a page's end signals through the paths and headers of the scheme. Both functions catch
 * std::exception and answer with a fallback, so a signal that cannot be read does not fail the
 * read.
 */
#include "backend/adaptors/api/endpoints/paging/flags.hpp"

#include <cstdint>
#include <exception>
#include <limits>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/pagination.hpp"

namespace vx::adaptors::api::paging {

bool flags_last_page(const Pagination& scheme, const ExtractEndpointResponse& page) {
  try {
    const ExtractResponsePageView view(page);
    // Presence alone counts: a flag whose value is false is still not none.
    return !Pagination::fetch_value_helper(view, scheme.is_last_page_path, scheme.is_last_page_header).is_none() ||
           !Pagination::fetch_value_helper(view, scheme.has_more_pages_path, scheme.has_more_pages_header).is_none();
  } catch (const std::exception&) {
    return false;
  }
}

bool ends_wherever(const Pagination& scheme, const ExtractEndpointResponse& page) {
  try {
    // Half the minimum keeps the earlier count far below any total, with room for arithmetic
    // before it overflows.
    return scheme.is_last_page(ExtractResponsePageView(page), std::numeric_limits<std::int64_t>::min() / 2);
  } catch (const std::exception&) {
    return page.is_last_page;
  }
}

}  // namespace vx::adaptors::api::paging
