#pragma once
// Paging that a service bounds by a total of records or a page count, and
// the bound on the requests of any paged read past the end its service
// stated (VX_MAX_REST_PAGES): a service whose every page is full and new
// and that says nothing of its end (no total, no page count, no last-page
// flag; a next address each time) would otherwise be read until memory
// runs out; the repeat checks catch only services that repeat themselves.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/adaptors/api/endpoints/extract_paging.hpp"

namespace vx::adaptors::api {
struct Pagination;
}

namespace vx::adaptors::api::paging {

// The bound of VX_MAX_REST_PAGES, 100,000 when unset; raises for a value
// that is not a positive whole number.
[[nodiscard]] std::uint64_t configured_max_rest_pages();

// The pages of `size` records the answer `page` says the read needs: by
// its total of records (`by_total` set), else by its page count; none when
// it says neither.
[[nodiscard]] std::optional<std::uint64_t> stated_pages(const Pagination& scheme, const ExtractEndpointResponse& page,
                                                        std::int64_t size, bool& by_total);

// The sender of one paged read, counting its requests. The bound holds
// for the requests past the end the service stated: a read whose answers
// carry a last-page flag ends by that flag, one whose first answer gives a
// total or a page count may send those pages and the bound on top (a
// total that keeps growing meets it), and any other read sends at most the
// bound. The request past it is not sent, and the read fails with the
// endpoint's name, the bound and what the answers lacked. Batches sent in
// parallel share the count.
[[nodiscard]] PageSender bounded_sender(PageSender send, const std::string& endpoint, const Pagination& scheme,
                                        std::uint64_t bound);

}  // namespace vx::adaptors::api::paging
