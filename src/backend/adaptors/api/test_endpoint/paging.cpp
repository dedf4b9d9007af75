#include "backend/adaptors/api/test_endpoint/paging.hpp"

#include <limits>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/pagination.hpp"

namespace vx::adaptors::api::test_endpoint {

using test_endpoint::TestEndpointRequest;

namespace {

bool gives_page_size(const TestEndpointRequest& request) { return request.page_size && *request.page_size != 0; }

}  // namespace

std::int64_t test_page_size(const TestEndpointRequest& request, std::int64_t fallback) {
  return gives_page_size(request) ? *request.page_size : fallback;
}

std::int64_t test_page_offset(const TestEndpointRequest& request, std::int64_t page_size) {
  if (request.offset) return *request.offset;
  // Page 0 and below would start before the first record; the check also
  // keeps page_number - 1 from wrapping round.
  if (request.page_number < 1) throw PagingRefused("page_number", "page_number must be 1 or more");
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(request.page_number - 1, page_size, &offset)) {
    const std::string size = gives_page_size(request) ? "page_size " + std::to_string(page_size)
                                                      : "the default page size " + std::to_string(page_size);
    throw PagingRefused("page_number", "page_number " + std::to_string(request.page_number) + " at " + size +
                                           " starts past the largest record offset, " +
                                           std::to_string(std::numeric_limits<std::int64_t>::max()));
  }
  return offset;
}

void check_test_paging(const TestEndpointRequest& request, const Endpoint& endpoint) {
  // Only a paged Extract request carries an offset. The reading of an
  // Extract reply computes its own at READING_PAGE_SIZE; where that one
  // cannot be, the reading says so in its error form.
  const auto* extract = dynamic_cast<const ExtractEndpoint*>(&endpoint);
  if (extract == nullptr || extract->pagination == nullptr) return;
  (void)test_page_offset(request, test_page_size(request, extract->pagination->per_page_value));
}

std::int64_t pages_for(std::int64_t total, std::int64_t page_size) {
  if (page_size == 0) throw ZeroDivisionError("division by zero");
  if (page_size == -1 && total == std::numeric_limits<std::int64_t>::min()) {
    throw OverflowError("integer division result too large for a 64-bit integer");
  }
  std::int64_t pages = total / page_size;
  // Division truncates toward zero: the exact quotient lies above the
  // truncated one when the remainder has the page size's sign. With a
  // remainder the page size is 2 or more in size, so there is room for one
  // more.
  const std::int64_t rest = total % page_size;
  if (rest != 0 && (rest > 0) == (page_size > 0)) ++pages;
  return pages;
}

}  // namespace vx::adaptors::api::test_endpoint
