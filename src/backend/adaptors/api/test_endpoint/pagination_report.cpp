/*
 * Works out where a tested Extract page stands in the whole result by reading the reply again as
 * an Extract page, with the size and offset the request used. The scheme supplies the total and
 * the page its last-page flag and next address. Failures are logged and give no report, so the
 * test can still answer.
 */
#include "backend/adaptors/api/test_endpoint/pagination_report.hpp"

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/test_endpoint/paging.hpp"
#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api::test_endpoint {

std::optional<test_endpoint::PaginationInfo> build_pagination_info(
    const Endpoint& endpoint, APIConnection& connection, const std::shared_ptr<const HTTPResponse>& http_response,
    const std::vector<projects::VariablePtr>& variables, const test_endpoint::TestEndpointRequest& request) {
  const auto* extract = dynamic_cast<const ExtractEndpoint*>(&endpoint);
  if (extract == nullptr || extract->pagination == nullptr) return std::nullopt;
  const Pagination& scheme = *extract->pagination;
  try {
    // The page size and offset the test request itself was sent with.
    const std::int64_t page_size = test_page_size(request, scheme.per_page_value);
    // The offset depends on the size, so the size comes first: page 3 at size 50 starts at (3 - 1)
    // * 50 = 100.
    const std::int64_t offset = test_page_offset(request, page_size);
    const ExtractEndpointResponse page(*extract, &connection, http_response, offset, &variables);
    const std::optional<std::int64_t> total_records = scheme.total_entries(ExtractResponsePageView(page));
    std::optional<std::int64_t> total_pages;
    // pages_for rounds up: 101 records at 25 a page make 5 pages. A size of 0 makes it throw,
    // which ends the report.
    if (total_records) total_pages = pages_for(*total_records, page_size);
    test_endpoint::PaginationInfo info;
    info.has_next_page = !page.is_last_page;
    info.has_previous_page = (request.offset && *request.offset > 0) || request.page_number > 1;
    info.current_page = request.page_number;
    info.total_pages = total_pages;
    info.total_records = total_records;
    info.next_cursor = page.is_last_page ? std::nullopt : page.next_url;
    info.page_size = page_size;
    return info;
  } catch (const ExecutionCancelled&) {
    // Handlers are tried in order, so this one must stand before the general one for a
    // cancellation to reach the caller.
    throw;
  } catch (const std::exception& e) {
    logger.warning(std::string("Error building pagination info: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace vx::adaptors::api::test_endpoint
