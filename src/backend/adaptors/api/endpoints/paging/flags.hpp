#pragma once
// Paging that the service ends by a flag of its last page (or of more
// pages, its opposite) in the body or a header.
namespace vx::adaptors::api {
class ExtractEndpointResponse;
struct Pagination;
}

namespace vx::adaptors::api::paging {

// Whether the answer `page` carries the scheme's flag of the last page (or
// of more pages, its opposite).
[[nodiscard]] bool flags_last_page(const Pagination& scheme, const ExtractEndpointResponse& page);

// Whether `page` is the last whatever records came before it: empty, or
// so flagged, or so counted by its page number.
[[nodiscard]] bool ends_wherever(const Pagination& scheme, const ExtractEndpointResponse& page);

}  // namespace vx::adaptors::api::paging
