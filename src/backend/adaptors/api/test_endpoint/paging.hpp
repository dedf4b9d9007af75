#pragma once
// The page an Extract test asks for: the page size and record offset that
// its request, its reading of the reply and its pagination report use, and
// the number of pages a reported total fills. A page number comes from the
// editor's dialog, so its offset is computed checked: a page whose first
// record lies past the largest offset is refused, never sent wrapped round.
#include <cstdint>
#include <string>
#include <utility>

#include "backend/adaptors/api/test_endpoint/messages.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::api {

struct Endpoint;

namespace test_endpoint {

// The page size the reading of an Extract reply falls back to when the
// request gives none; the request and the report use the scheme's instead.
inline constexpr std::int64_t READING_PAGE_SIZE = 100;

// A request field that gives no page to ask for: the field and why. The
// adaptors router answers it as a refused request body.
class PagingRefused : public ValueError {
 public:
  PagingRefused(std::string field, const std::string& message) : ValueError(message), field_(std::move(field)) {}
  [[nodiscard]] const std::string& field() const noexcept { return field_; }

 private:
  std::string field_;
};

// The request's page size, or `fallback` when it gives none (null or 0).
[[nodiscard]] std::int64_t test_page_size(const test_endpoint::TestEndpointRequest& request,
                                          std::int64_t fallback);

// The request's own offset when it gives one; else where its page starts at
// `page_size` records per page, (page_number - 1) * page_size. Raises
// PagingRefused naming page_number for a page number below 1 and for an
// offset beyond the 64-bit range.
[[nodiscard]] std::int64_t test_page_offset(const test_endpoint::TestEndpointRequest& request,
                                            std::int64_t page_size);

// The offset the request of `endpoint` will carry, computed once before
// anything is sent: PagingRefused when it cannot be.
void check_test_paging(const test_endpoint::TestEndpointRequest& request, const Endpoint& endpoint);

// The pages `total` records fill at `page_size` per page: the quotient
// rounded up, exactly, whatever the signs. ZeroDivisionError for a page
// size of 0, OverflowError for the one quotient past the 64-bit range.
[[nodiscard]] std::int64_t pages_for(std::int64_t total, std::int64_t page_size);

}  // namespace test_endpoint
}  // namespace vx::adaptors::api
