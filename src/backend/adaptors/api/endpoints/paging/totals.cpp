/*
 * Limits how many requests one paged read may send. bounded_sender wraps a sender in a function
 * that checks and counts each request, sends it, then notes what a successful answer says of the
 * end. That state sits behind a shared_ptr, so copies of the function share one count. The scheme
 * is held by address and must outlive the function.
 */
#include "backend/adaptors/api/endpoints/paging/totals.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/paging/flags.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::api::paging {
namespace {

constexpr std::uint64_t kDefaultMaxRestPages = 100'000;

// What the answers of one paged read said of its end, shared by its
// requests: the pages that the first total of records or page count
// needed, and whether the service marks its last page by a flag.
struct PageBound {
  std::mutex mu;
  std::uint64_t sent = 0;
  std::optional<std::uint64_t> stated;
  bool stated_by_total = false;
  bool flagged = false;
};

}  // namespace

std::uint64_t configured_max_rest_pages() {
  const auto text = get_environment("VX_MAX_REST_PAGES");
  if (!text || text->empty()) return kDefaultMaxRestPages;
  std::uint64_t n = 0;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(text->data(), end, n);
  // Parsing stops at the first character that does not fit, so the end check refuses text such as
  // 100x, while a number too large sets ec.
  if (ec != std::errc() || stop != end || n == 0) {
    throw ValueError("VX_MAX_REST_PAGES must be a positive whole number of pages, got '" + *text + "'");
  }
  return n;
}

std::optional<std::uint64_t> stated_pages(const Pagination& scheme, const ExtractEndpointResponse& page,
                                          std::int64_t size, bool& by_total) {
  try {
    if (const auto total = scheme.total_entries(ExtractResponsePageView(page))) {
      by_total = true;
      // Zero pages still counts as a statement, which leaves the read with the bound alone.
      if (*total <= 0 || size <= 0) return 0;
      // 250 records in pages of 100 need 3 pages, the last one partly filled.
      return static_cast<std::uint64_t>(*total / size + (*total % size != 0 ? 1 : 0));
    }
  } catch (const std::exception&) {
  }
  by_total = false;
  if (page.total_pages) return static_cast<std::uint64_t>(std::max<std::int64_t>(*page.total_pages, 0));
  return std::nullopt;
}

PageSender bounded_sender(PageSender send, const std::string& endpoint, const Pagination& scheme,
                          std::uint64_t bound) {
  auto state = std::make_shared<PageBound>();
  return [send = std::move(send), endpoint, scheme = &scheme, bound, state](const PageRequest& request) -> PagePtr {
    {
      std::lock_guard lock(state->mu);
      // With a bound of 10 and 3 stated pages, the 13th request goes out and the 14th throws. Once
      // a flag has been seen, this limit no longer applies.
      if (!state->flagged && state->sent >= bound + state->stated.value_or(0)) {
        if (state->stated) {
          throw Error("Paging of endpoint '" + endpoint + "' stopped after " + std::to_string(state->sent) +
                      " pages, " + std::to_string(bound) + " (VX_MAX_REST_PAGES) past the " +
                      std::to_string(*state->stated) + " that the service's first " +
                      (state->stated_by_total ? "total of records" : "page count") +
                      " stated: the service kept answering with more pages.");
        }
        throw Error("Paging of endpoint '" + endpoint + "' stopped after " + std::to_string(bound) +
                    " pages (VX_MAX_REST_PAGES): the service kept answering with more pages, and no answer gave a "
                    "total of records, a page count or a last-page flag.");
      }
      // Counting under the same lock as the check, before sending, keeps parallel requests from
      // passing the bound together. Failed requests count too.
      ++state->sent;
    }
    // The lock is released here, so parallel sends do not wait for each other.
    PagePtr page = send(request);
    if (page && page->is_success) {
      bool by_total = false;
      const auto stated = stated_pages(*scheme, *page, request.options.limit.value_or(scheme->per_page_value), by_total);
      const bool flagged = flags_last_page(*scheme, *page);
      std::lock_guard lock(state->mu);
      // Only the first statement is kept, so a total that grows with each page cannot push the
      // limit along.
      if (stated && !state->stated) {
        state->stated = stated;
        state->stated_by_total = by_total;
      }
      state->flagged = state->flagged || flagged;
    }
    return page;
  };
}

}  // namespace vx::adaptors::api::paging
